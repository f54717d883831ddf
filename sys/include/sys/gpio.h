// GPIO lines 0-95 in three banks of 32 (bank 0 at 0x70009000, bank 1 at
// 0x7000a000, bank 2 at 0x7000e000). Line n is interrupt line 32 + n.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define GPIO_LINES 96
#define GPIO_FUNC_IN 0
#define GPIO_FUNC_OUT 1
#define GPIO_FUNC_HW 2  // the pin's peripheral function

// Peripheral start list: start values of the banks, bank interrupts.
void gpio_init(void);
// Lines 96 and above (and negative ones) are ignored by all calls.
void gpio_config(int line, int func);
void gpio_set(int line);
void gpio_clr(int line);
// 0 with the level (0 or 1), -1 for a bad line.
int gpio_get(int line, UH* level);
// 0 with 1 in *hw when the line has its peripheral function, and its level.
int gpio_get_state(int line, int* hw, int* level);
int gpio_line_count(void);
// The bank interrupts' handler: line interrupts are served through the
// interrupt manager, so it has nothing to do.
void gpio_bank_isr(void* arg);
