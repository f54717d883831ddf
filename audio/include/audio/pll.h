// The clock controller's audio PLL: the master clock from the 27 MHz
// crystal (source 0) or the video clock (sources 1 and 2).
#pragma once

#include "kernel/itron.h"

#define AUDIO_PLL_SOURCES 3
#define AUDIO_PLL_RATES 15

// Programs the PLL for master clock `rate_index` (0..14) from `source`
// (0..2); another source or index is refused with a message.
void audio_pll_config(UB source, UB rate_index);
void audio_pll_write_ctrl_a(void);
void audio_pll_reset(void);
void audio_pll_write_ctrl_b(void);
// The master clock and reference in Hz that the last configuration set.
UW audio_pll_master_clock(void);
UW audio_pll_reference(void);
// The master clock's ratio to the sample rate in use (x fs, e.g. 256 for
// 12288000 Hz at 48 kHz).
int aud_get_oversampling(void);
// The PLL mode a service asks for: a source (0..2) for the current rate;
// another mode is told and runs from the crystal.
void aud_set_pll_mode(UB mode);
