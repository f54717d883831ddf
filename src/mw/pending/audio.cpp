// The recorder's audio output selection and volumes reach the codec chip
// through the audio services' locked codec calls.
#include "audio/adda.h"
#include "audio/audio.h"
#include "mw/deps.h"
#include "mw/pending.h"

namespace {
// Each request also goes into the middleware's call record, where a run
// (and the applications' tests) can see what was asked.
void note(const char* who, UW value) {
  int answer = 0;
  mw_pending_note(who, 0, static_cast<VP_INT>(value), 0, &answer);
}
}  // namespace

// Without the audio service (audio=disable) the codec chip is left alone.
// The output drivers change with the DAC muted, so the switch makes no click.
int mw_audio_set_output(UW route) {
  note("mw_audio_set_output", route);
  if (!audio_service_running()) return 0;
  aud_adda_dac_mute();
  aud_adda_set_output(static_cast<UB>(route));
  aud_adda_dac_unmute();
  return 0;
}

// The post-process volume first, then the codec's DAC volume (its low byte;
// the chip clamps above full level).
int mw_audio_set_volume(UW level) {
  note("mw_audio_set_volume", level);
  if (!audio_service_running()) return 0;
  aout_set_volume(level);
  aud_adda_set_volume(level & 0xffu);
  return 0;
}

// The ADC's input gain: bits 4-6 choose inputs A, B, C, bits 0-3 the level.
int mw_audio_set_ain_volume(UW level) {
  note("mw_audio_set_ain_volume", level);
  if (!audio_service_running()) return 0;
  aud_adda_set_input_gain(static_cast<UB>(level));
  return 0;
}
