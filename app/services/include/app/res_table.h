// The resolution catalogue's sensor-input frame codes: for each `mres`
// (0-27) of each video system (0: 60 Hz family, 1: 50 Hz) the index of the
// recorder's encode configuration.
#pragma once

#include "kernel/itron.h"

// -1 for a resolution or video system outside the catalogue.
INT app_res_frame_code(UW video_system, UW mres);
