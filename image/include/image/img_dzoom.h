// Digital zoom: request and guards, the step jobs, the per-frame zoom step,
// the 3A hold and recovery, the stop and the zoom-table accessors.
#pragma once

#include "kernel/itron.h"

// A stop-and-wait gives up after this long (-1).
constexpr TMO IMG_DZOOM_STOP_WAIT_MS = 5000;

// 0 when a request may be posted, else -1 with the reason printed.
int img_dzoom_guard(void);
// The 8-byte request {direction, -, 16-bit speed 1-5, 32-bit steps}.
int img_dzoom_request(const UB* rec8);
int img_dzoom_stop(void);
// Waits for the end of a zoom in progress: 0, or -1 when it never ends.
int img_dzoom_wait_end(void);
int img_dzoom_step(void);
int img_3a_recovery(void);
int dzoom_delay(int prev_changed, int now_changed);
int dzoom_update_tiles(UH pos);
int dzoom_jobs_reset(void);
int img_get_dzoom_ratio(UW* out);

struct img_dzoom_state_t {
  UB active, moving, held, in_progress;
  H cur, target;
  UB speed;
  H flag;
};
void img_dzoom_get_state(img_dzoom_state_t* out);
void img_dzoom_reset_state(void);
