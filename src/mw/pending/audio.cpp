// Placeholder of the audio input: sample adjustments are only noted (no
// audio input runs).
#include "mw/deps.h"
#include "mw/pending.h"

void ain_adjust_samples(int mode, int n) { mw_pending_answer("ain_adjust_samples", static_cast<std::uint32_t>(mode), n, 0, 0); }
