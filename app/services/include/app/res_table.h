// The resolution catalogue: for each `mres` (0-27) of each video system (0:
// 60 Hz family, 1: 50 Hz) the sensor-input frame code (the index of the
// recorder's encode configuration) and the record's frame-rate code; the
// sensor read-out each resolution needs.
#pragma once

#include "kernel/itron.h"

// -1 for a resolution or video system outside the catalogue.
INT app_res_frame_code(UW video_system, UW mres);
// The record's frame-rate code; -1 outside the catalogue.
INT app_res_rate_code(UW video_system, UW mres);
// The rank (0-6) in a family's list of seven sensor modes of the read-out
// that `mres` needs; -1 outside the catalogue.
INT app_res_sensor_rank(UW mres);
