// Board operations: the record through which the applications drive the
// LEDs, read the power key, jacks and board inputs; the bit-banged I2C bus
// (data GPIO 49, clock GPIO 41); OSD colour conversion; board version.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

typedef struct bsp_gpio_ops {
  int (*gpio_init)(void);
  int (*indicator_start)(void);
  int (*power_key)(UW start_ms);
  int (*jack_state)(int jack);
  void (*set_indicator)(int id, int mode);
  void (*get_indicator)(int id, UB* out);
  void (*enable_indicator)(int id, int flag);
  void (*hook_a)(void);
  void (*hook_b)(void);
  void (*hook_c)(UW value);
  void (*hook_d)(void);
  void (*system_indicator)(int state);
  void (*set_jack_msg)(int line, UW msg);
  void (*hook_e)(void);
  int (*hook_f)(void);
  void (*aux_hook)(void);
  void (*change_indicator_state)(int id, int state);
} bsp_gpio_ops_t;

// LED modes.
#define IND_OFF 0
#define IND_ON 1
#define IND_BLINK 2
#define IND_TOGGLE 3
#define IND_DELAY_TOGGLE 4

// Registration: -1 for a null record, else 0.
int bsp_ops_register(const bsp_gpio_ops_t* ops);
void bsp_ops_clear(void);
// Registers this board's operations (peripheral start list).
int bsp_ops_init(void);

// Wrappers: the operation when set, else the documented fallback.
int bsp_gpio_init(void);                       // -1
int bsp_indicator_start(void);                 // -1
int bsp_get_power_key(UW start_ms);            // -1
int bsp_get_jack_state(int jack);              // 0
void bsp_set_indicator(int id, int mode);
void bsp_get_indicator(int id, UB* out);       // writes 0xff
void bsp_enable_indicator(int id, int flag);
void bsp_hook_a(void);
void bsp_hook_b(void);
void bsp_hook_c(UW value);
void bsp_hook_d(void);
void bsp_set_system_indicator(int state);
void bsp_set_jack_msg(int line, UW msg);
void bsp_hook_e(void);
void bsp_hook_f(void);
void bsp_aux_hook(void);
void bsp_change_indicator_state(int id, int state);

// The two board start hooks of the peripheral start list (before the GPIO
// start and after the G-sensor): empty on this board.
void board_start_hook_early(void);
void board_start_hook_late(void);

// This board's operations.
int board_gpio_setup(void);
int board_indicator_start(void);
// 0 not pressed, 1 pressed, 2 pressed and confirmed by a second reading.
int board_power_key(UW start_ms);
int board_jack_state(int jack);
void board_set_indicator(int id, int mode);
void board_get_indicator(int id, UB* out);
void board_enable_indicator(int id, int flag);
void board_system_indicator(int state);
void board_set_jack_msg(int line, UW msg);
void gpio_indicator_change_indicator_state(int id, int state);
void board_indicator_poll(VP_INT exinf);
void board_indicator_update(int id);
// The video subsystem's status query of a video device (jack 4); none
// until that subsystem sets it.
void bsp_set_vout_query(int (*query)(int device));

// Bit-banged I2C. Modes 2-5: register 8/8/16/16 bits, data 8/16/8/16 bits.
// 0 when every byte was acknowledged; -1 for another mode or a missing
// acknowledge (the transfer still runs to its STOP).
void gpio_i2c_init(void);
int gpio_i2c_write(int mode, UW addr, UW reg, const UH* words, int count);
int gpio_i2c_read(int mode, UW addr, UW reg, UH* buf, int count);
void soft_i2c_delay(UW units);

// alpha << 28 | Y << 16 | Cb << 8 | Cr (BT.601, video range).
UW osd_rgb_to_ycbcr(const UB rgb[3], UW alpha, int raw);
void bsp_version_info(const char** text, UW* date, UW* tag);

// The USB driver's cable state.
int usb_cable_inserted(void);
ID usb_cable_poll_id(void);
void usb_cable_set_inserted(int inserted);
void usb_cable_set_poll_id(ID id);
