// Placeholder of the recorder's audio output selection and volumes: only
// noted; they answer done.
#include "mw/deps.h"
#include "mw/pending.h"

int mw_audio_set_output(UW route) { return mw_pending_answer("mw_audio_set_output", 0, static_cast<VP_INT>(route), 0, 0); }
int mw_audio_set_volume(UW level) { return mw_pending_answer("mw_audio_set_volume", 0, static_cast<VP_INT>(level), 0, 0); }
int mw_audio_set_ain_volume(UW level) {
  return mw_pending_answer("mw_audio_set_ain_volume", 0, static_cast<VP_INT>(level), 0, 0);
}
