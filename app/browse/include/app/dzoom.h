// Digital zoom of the recorders: the zoom keys, the zoom bar on the OSD, the
// stop of a running zoom before mode changes and the lock of the zoom keys.
#pragma once

#include "kernel/itron.h"

#define APP_DZOOM_HELD_IN 0x8000u    // state-word bit: zoom-in key held
#define APP_DZOOM_HELD_OUT 0x10000u  // state-word bit: zoom-out key held
#define APP_DZOOM_PANEL 0x80u        // state-word bit: zoom bar shown

// 0 handled, 1 refused, -1 not a zoom message (or zoom not allowed).
INT app_dzoom_key(UW msg);
INT app_dzoom_allowed(void);
// Stops a running digital zoom and waits until it has stopped; clears the
// zoom lock in any case.
INT app_check_dzoom_stop(void);
INT app_dzoom_wait_stopped(void);
INT app_dzoom_bar_tick(INT event);
INT app_dzoom_bar_redraw(void);
INT app_dzoom_bar_hide(INT event);
INT app_dzoom_bar_show(void);
INT app_dzoom_keys_lock(void);
INT app_dzoom_keys_unlock(void);
