// Placeholder of the audio codec's start-up settings: records the call.
#include "app/services.h"
#include "sys/pending.h"

INT app_audio_codec_setup(UW mic, UW out_level) { pending_note("app_audio_codec_setup", mic, out_level); return 0; }
