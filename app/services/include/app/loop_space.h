// Loop-recording space: what loop recording can use on the active drive,
// the recordable time on it, and the loop clip length that fits.
#pragma once

#include "kernel/itron.h"

// Free space of the active drive in K; 0 without a usable drive or when the
// drive reports an impossible value.
INT app_get_active_free_space(void);
// Seconds recordable on space K at `rec_bitrate` (the quality's fallback
// rate while it is 0).
UW app_loop_record_seconds(UW space_k);
// Stores and returns `total_recording_times` (on `writable_space`).
UW app_calc_total_record_time(void);
// Stores `rec_time_left` (on the free space).
INT app_calc_record_time(void);
// The loop clip length in minutes suggested for the total time (0 while the
// writable space is being recomputed).
INT app_loop_rec_reserve_check(void);
// Lowers *len to the cap the total time allows.
INT app_limit_split_time(UB* len, UW value);
// 0 fewer than two loop clips fit, 1 two, 2 three or more, 3 protected
// numbering nearly exhausted.
INT app_min_overwrite_time_check(void);
// Whether three loop clips fit (true when the test does not apply).
INT app_overwrite_space_check(void);
