// Placeholder of the audio input, beep and routing services: records each
// call; no sound.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

INT app_beep(UW sound) { pending_note("app_beep", sound); return 0; }
INT app_set_volume(UW level) { pending_note("app_set_volume", level); return 0; }
INT app_audio_codec_setup(UW mic, UW out_level) { pending_note("app_audio_codec_setup", mic, out_level); return 0; }
INT app_audio_route_update(void) { pending_note("app_audio_route_update"); return 0; }
INT app_audio_dac_mute(UW mute) { pending_note("app_audio_dac_mute", mute); return 0; }
INT app_audio_adc_mute(UW mute) { pending_note("app_audio_adc_mute", mute); return 0; }
INT app_set_audio_in_channel(void) { pending_note("app_set_audio_in_channel"); return 0; }
