// What the framework keeps for a recorder until its preview is back: a
// message that came while it was not ready, and a turn of the G-sensor.
#pragma once

#include "kernel/itron.h"

// A recorder's first preview: the message the framework kept for the
// current application while it was not ready (`pending_msg`) is posted
// again, once; 1 when there was one, else 0.
INT app_repost_kept_msg(void);
// An orientation change of the G-sensor that waits (`gsensor_rotated`) is
// applied in the recorders (16, 17, 20): upside down (`rotate_state` 2) or
// upright (0); 1 when one was applied, else 0.
INT app_apply_waiting_rotation(void);
