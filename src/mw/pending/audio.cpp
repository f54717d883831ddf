// Placeholder of the audio input and the recorder's audio selections:
// sample adjustments, input and output selections and volumes are only noted
// (no audio runs); the selections answer done.
#include "mw/deps.h"
#include "mw/pending.h"

void ain_adjust_samples(int mode, int n) { mw_pending_answer("ain_adjust_samples", static_cast<std::uint32_t>(mode), n, 0, 0); }
int mw_audio_set_input(UW flags) { return mw_pending_answer("mw_audio_set_input", 0, static_cast<VP_INT>(flags), 0, 0); }
int mw_audio_set_output(UW route) { return mw_pending_answer("mw_audio_set_output", 0, static_cast<VP_INT>(route), 0, 0); }
int mw_audio_set_volume(UW level) { return mw_pending_answer("mw_audio_set_volume", 0, static_cast<VP_INT>(level), 0, 0); }
int mw_audio_set_ain_volume(UW level) {
  return mw_pending_answer("mw_audio_set_ain_volume", 0, static_cast<VP_INT>(level), 0, 0);
}
