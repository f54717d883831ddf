// Services of the applications' shared layers that the framework calls.
// Until each layer lands, app/pending/ holds one placeholder file per layer:
// it records the call (sys/pending.h: pending_note) and answers as the
// framework expects. Test seams at the end.
#pragma once

#include <cstdint>

#include "app/audio.h"
#include "app/capture.h"
#include "app/card.h"
#include "app/dzoom.h"
#include "app/indicators.h"
#include "app/loop_space.h"
#include "app/osd_text.h"
#include "app/rec_config.h"
#include "app/rec_policy.h"
#include "app/status_osd.h"
#include "app/sys_files.h"
#include "app/vout.h"
#include "kernel/itron.h"


// ---- image and capture settings (app/capture.h)

// ---- audio input, beeps and routing (app/audio.h)

// ---- video output (app/vout.h; the G-sensor orientation in
// app/status_osd.h)

// ---- indicators, battery and power saving (app/indicators.h)

// ---- card insertion and removal (app/card.h)

// ---- recording start policy
// (app/rec_policy.h)

// ---- recorder configuration (app/rec_config.h)

// ---- status messages, indicators and OSD display modes (app/status_osd.h;
// the progress bar is app/osd_text.h's)

// ---- the music player
// The current audio file's path (drive, ":\AUDIO\", name; 64 units):
// 0 when found.
INT app_audio_cur_file_path(char16_t* out);

// ---- the applications' picture services
INT app_picture_setup(const UW rec[5]);
INT app_picture_set_invalid(const UH* path);
INT app_picture_set_logo(const UH* path);
// Stops a running digital zoom and waits until it has stopped.
INT app_check_dzoom_stop(void);
