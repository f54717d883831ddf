// Declarations of the board drivers that peripheral_init and the
// file-system monitor call and that this firmware does not carry yet (IDC,
// PWM, board operations, software I2C, GPS, G-sensor). Their placeholders
// live in sys/src/pending_board_drivers.cpp; both files go when the drivers
// land.
#pragma once

#include "kernel/itron.h"

int idc_init(void);
int pwm_init(void);
int bsp_ops_init(void);
int bsp_gpio_init(void);
int gpio_i2c_init(void);
int pwm_pattern_init(void);
int gps_init(void);
int lis33de_init(void);
// The two board start hooks (empty on this board).
void bsp_board_start_hook(void);
void bsp_board_late_hook(void);
// G-sensor level monitor and motion data log.
int gsensor_log_init(void);
void triax_level_monitor(VP_INT exinf);
void __triax_sen_enable(void);
void __triax_sen_disable(void);
void gsensor_set_x_mv(int value);
void gsensor_set_y_mv(int value);
void gsensor_set_z_mv(int value);
float triax_read_level(void* sample);
