// Placeholders of the board drivers that are not in this firmware yet: each
// notes its call (sys/pending.h) and answers as an absent device does. This
// file goes when the drivers land.
#include "sys/pending.h"
#include "sys/pending_board_drivers.h"

int idc_init(void) { pending_note("idc_init"); return 0; }
int pwm_init(void) { pending_note("pwm_init"); return 0; }
int bsp_ops_init(void) { pending_note("bsp_ops_init"); return 0; }
int bsp_gpio_init(void) { pending_note("bsp_gpio_init"); return -1; }
int gpio_i2c_init(void) { pending_note("gpio_i2c_init"); return 0; }
int pwm_pattern_init(void) { pending_note("pwm_pattern_init"); return 0; }
int gps_init(void) { pending_note("gps_init"); return 0; }
int lis33de_init(void) { pending_note("lis33de_init"); return -1; }
void bsp_board_start_hook(void) { pending_note("bsp_board_start_hook"); }
void bsp_board_late_hook(void) { pending_note("bsp_board_late_hook"); }
int gsensor_log_init(void) { pending_note("gsensor_log_init"); return 0; }
void triax_level_monitor(VP_INT exinf) { pending_note("triax_level_monitor", exinf); }
void __triax_sen_enable(void) { pending_note("__triax_sen_enable"); }
void __triax_sen_disable(void) { pending_note("__triax_sen_disable"); }
void gsensor_set_x_mv(int value) { pending_note("gsensor_set_x_mv", value); }
void gsensor_set_y_mv(int value) { pending_note("gsensor_set_y_mv", value); }
void gsensor_set_z_mv(int value) { pending_note("gsensor_set_z_mv", value); }
float triax_read_level(void* sample) {
  pending_note("triax_read_level", reinterpret_cast<std::intptr_t>(sample));
  return 34.0f;
}
