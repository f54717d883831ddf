// Recorder configuration from the preferences: rate control, GOP, clip size
// and split time, and the recording's seconds from its frame count.
#pragma once

#include "kernel/itron.h"

// Rate control and `rec_bitrate`; 0.
INT app_rc_qmode_selector(void);
// GOP structure; 0.
INT app_set_high_fps_gop(void);
// Clip size and split time (frees the space a loop clip needs first); 0.
INT app_rec_apply_split_config(void);
// Size in units of 1000 K that a loop clip of m minutes at b Mbit/s needs,
// with a 10 % margin.
UW app_rec_loop_clip_need(UW b, UW m);
// Seconds of a recording of f frames at `frame_rate_code`.
UW app_rec_frames_to_seconds(UW frames);
// When *bit is set in *mask, *mask becomes the bit's rank among the set
// bits: 0. Else *bit becomes the lowest set bit (0 for an empty mask) and
// *mask 0: 1.
INT app_bitmask_index(UW* bit, UW* mask);

// DMF naming chosen once at start-up (the boot option "3lapp"): directories
// DCIM\nnnMEDIA (per kind for types 3 and 8), numbered names for types
// 1-3, date-stamped templates for the others. 0, or -1 when the DMF refuses.
INT app_dmf_config_type1(void);
INT app_dmf_config_type2(void);
INT app_dmf_config_type3(void);
INT app_dmf_config_type4(void);
INT app_dmf_config_type5(void);
INT app_dmf_config_type6(void);
INT app_dmf_config_type7(void);
INT app_dmf_config_type8(void);
INT app_dmf_config_type9(void);
INT app_dmf_config_cardv(void);
