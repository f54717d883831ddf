// Clocks of the clock and reset controller, the hardware timers, the
// clock-change notifier and the cache maintenance that DMA users need.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// ------------------------------------------------------------------ clocks
UW get_core_freq(void);
UW get_apb_freq(void);

UW rct_get_uart_clk(void);
void rct_set_uart_div(void);
UW rct_get_spi_clk(void);
void rct_set_spi_div(void);
UW rct_get_pwm_clk(void);
void rct_set_pwm_div(UW hz);
UW rct_get_ir_clk(void);
void rct_set_ir_div(void);
UW rct_get_sd_clk(void);
void rct_set_sd_clk(void);
UW rct_get_sd2_clk(void);
void rct_set_sd2_div(void);
UW rct_get_sensor_clk(void);
// 0, or -1 when the PLL did not lock in time.
int rct_set_sensor_clk(UW hz);
UW rct_get_sensor_sub_clk(void);
void rct_set_sensor_sub_div(UW hz);
int rct_set_vout_pll(int channel, UW hz);
void rct_set_vout_freq(UW hz);
UW rct_get_vout_freq(void);
int rct_set_vout_freq_pll(UW hz);
// 0 once the video output reports its clock, -1 after ten tries.
int rct_set_vout_freq_retry(int channel, UW hz);
// PLL 0 video, 3 sensor. 0, or -1 for another PLL.
int rct_adjust_pll_fraction(int pll, W offset_hz);
void rct_set_vout_clk_src(UW source);
void rct_set_sensor_clk_cfg(UB value);
// The sensor mode's pixel clock and the sensor reference clock: the board
// has no divider for them, the last setting is recorded (pending_note).
void rct_set_mode_clk(UW hz);
void rct_set_ref_clk(UW hz);
void rct_set_hdmi_clk_mode(int mode);
int rct_get_hdmi_clk_mode(void);
UW rct_get_audio_clk(void);
void rct_record_audio_clk(UW hz);  // the audio clock code's last setting
void rct_set_usb_phy_clk(void);
void rct_usb_enable(void);
void rct_power_off(void);
void rct_soft_reset(void);
void rct_reset_flash_ctrl(void);
UW get_boot_config(void);
void get_dram_config(UW* type, UW* size, UW* width);
// Waits (bounded) until every bit of mask is set in the PLL status
// register; 0, or -1 on time-out.
int rct_wait_status(UW mask);

// Rows of the fixed PLL tables (exposed for the tests and the video code).
typedef struct rct_sensor_pll {
  UW hz;
  UW ctrl;
  UW frac;
  UW postdiv;
  UW div;
} rct_sensor_pll_t;
typedef struct rct_vout_pll {
  UW hz;
  UW ctrl;
  UW frac;
  UW reg1c;
  UW rega0;
  UW extra;
} rct_vout_pll_t;
const rct_sensor_pll_t* rct_sensor_pll_row(UW hz);  // the terminating row when absent
const rct_vout_pll_t* rct_vout_pll_row(UW hz);
int rct_sensor_pll_rows(void);  // rows before the terminating row

// ------------------------------------------------------------------ timers
// Timer ids 1 and 2 are hardware timers 2 and 3 (timer 1 is the tick).
int timer_enable(int id);
int timer_disable(int id);
int timer_set(int id, UW counter, UW reload);
UW timer_get(int id);   // current count (0 for a bad id)
ID timer_flag(int id);  // event flag set by the timer's interrupt (0 before tick_timer_init)
void tick_timer_init(void);
UW tick_count(void);    // ticks taken by the tick handler

// ------------------------------------------------------------------ notifier
#define CLK_NOTIFY_SLOTS 8
#define CLK_EVENT_CORE 0x1u  // the core clock changed; parameter = new core Hz
typedef void (*clk_notify_fn)(void* arg, UW events, UW param);
int clk_notify_register(clk_notify_fn fn, void* arg, UW mask);  // 0, or -1 when full
int clk_notify_unregister(clk_notify_fn fn);                     // 0, or -1 when absent
void clk_notify(UW events, UW param);

// ------------------------------------------------------------------ caches
#define CACHE_LINE 32u
#define CACHE_WHOLE_LIMIT (64u * 1024u)
void clean_d_cache_region(const void* addr, UW size);
void invalidate_d_cache_region(const void* addr, UW size);
void flush_d_cache_region(const void* addr, UW size);
void dcache_disable(void);
void icache_disable(void);

// What the maintenance did (the host has no cache to show it).
typedef struct cache_stats {
  UW clean_lines;
  UW inval_lines;
  UW flush_lines;
  UW whole_cleans;
  UW whole_flushes;
  UW drains;
  UW skipped;  // calls on the non-cached heap
  UW dcache_on;
  UW icache_on;
} cache_stats_t;
void cache_get_stats(cache_stats_t* out);
void cache_clear_stats(void);
