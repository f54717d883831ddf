// The video resolution stepped by keys: the next entry of the sensor's list
// of offered resolutions, a step either way with the saved resolution past
// the ends, and the display's reconfiguration for a resolution change.
#pragma once

#include "kernel/itron.h"

// The next offered resolution (wrapping), stored with its frame family and
// as the saved resolution, then applied; 0, or -1 with no list.
INT app_next_video_resolution(void);
// One entry forwards (dir > 0) or backwards through the offered list; past
// either end the saved resolution is taken again. Applied; 0, or -1 with no
// list.
INT app_step_video_resolution(INT dir);
// The display's reconfiguration when the resolution changes from old to
// new_id (ids 0-27): the order depends on the two pictures' classes. 0.
INT app_vout_resolution_changed(UW old, UW new_id);
