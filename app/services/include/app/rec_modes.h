// The recorders' other recording modes: background sound (video off, sound
// recorded by the sound recorder) and pre-recording.
#pragma once

#include "kernel/itron.h"

// Starts background sound recording for the current application: 1 started,
// 0 refused (the reason shown as a status message).
INT app_bg_sound_start(void);
// Stops it and brings the video preview back for the application whose id
// is given; 0.
INT app_bg_sound_stop(const UW* app_id);
// Enters (start != 0) or leaves (start 0) pre-recording for application id
// with the whole recording configuration; -1 with pre-record off, else 0.
INT app_rec_apply_config(UW id, UW start);
