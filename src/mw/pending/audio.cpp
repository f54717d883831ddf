// Placeholders of the audio clock and the audio input: the external audio
// oscillator keeps its power-on frequency, and sample adjustments are only
// noted (no audio input runs).
#include "mw/deps.h"
#include "mw/pending.h"

std::uint32_t get_ext_audio_clk_freq(void) { return 12288000u; }

void ain_adjust_samples(int mode, int n) { mw_pending_answer("ain_adjust_samples", static_cast<std::uint32_t>(mode), n, 0, 0); }
