// PWM outputs 0-4: PWM 0 (0x70008000, GPIO 16) and the two pairs of the
// block at 0x70004000 (ids 1/2 on GPIO 45/46, ids 3/4 on GPIO 50/51), and
// the pattern-generator channels of that block.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define PWM_COUNT 5

typedef struct pwm_cfg {
  UH on;             // ticks
  UH off;            // ticks
  UH period;         // ticks
  UW clk_div;        // PWM clock = APB / divider (0 taken as 1)
  UW prescaler;      // PWM 0 only (0 taken as 1)
  UB ctrl;           // PWM 0 control bits
  UH complementary;  // 1: the pair's other pin is the complementary output
} pwm_cfg_t;

// Peripheral start list; once only.
void pwm_init(void);
// 0; -1 before pwm_init or for an id above 4.
int pwm_config(int id, const pwm_cfg_t* cfg);
int pwm_get_config(int id, pwm_cfg_t* out);
int pwm_set_wave(int id, UH on, UH off, UH period);
int pwm_set_clock(int id, UW divider, UW prescaler, UB ctrl);
// Callable from tasks and handlers (LED poll).
int pwm_enable(int id);
int pwm_disable(int id);
int pwm_set_lvl(int id, UH level);
// The level last set (the wave register's on field + 1); -1 on error.
int pwm_get_lvl(int id);

// Pattern generator (nothing in this firmware starts one).
void pwm_pattern_init(void);
// table: 4 bytes (first step byte first) and 5 step pairs of two 32-bit
// words at offsets 4 and 8, stride 8. 0, -1 for a channel above 3.
int pwm_pattern_config(int channel, const UB* table, UW rate, UW flag, UW a, UW b);
int pwm_pattern_start(int channel, UW value);
int pwm_pattern_stop(int channel);
