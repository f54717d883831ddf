// Placeholders of the audio services that the I2S and audio-clock code
// calls: each notes its call; the audio services replace them.
#include "sys/i2s.h"
#include "sys/pending.h"

// The 27 MHz reference at the default rate until the audio services set it.
UB audio_clk_setting[4] = {0, 0, 0, 0};

void audio_pll_config(UB setting, UB value) { pending_note("audio_pll_config", setting, value); }
void audio_pll_write_ctrl_a(void) { pending_note("audio_pll_write_ctrl_a"); }
void audio_pll_write_ctrl_b(void) { pending_note("audio_pll_write_ctrl_b"); }
void adda_ctrl_start_1(void) { pending_note("adda_ctrl_start_1"); }
void adda_ctrl_start_2(void) { pending_note("adda_ctrl_start_2"); }
void adda_ctrl_start_3(void) { pending_note("adda_ctrl_start_3"); }
