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
// The two words of the last request taken (a request during a zoom is not
// taken), 8 little-endian bytes; -1 for a null output.
int img_get_mode_ref(UB* out8);
int img_dzoom_stop(void);
// Waits for the end of a zoom in progress: 0, or -1 when it never ends.
int img_dzoom_wait_end(void);
int img_dzoom_step(void);
int img_3a_recovery(void);
int dzoom_delay(int prev_changed, int now_changed);
int dzoom_update_tiles(UH pos);
int dzoom_jobs_reset(void);
int img_get_dzoom_ratio(UW* out);
// Zoom out to step 0 (at once outside encoding, by steps in it); a reset
// while one is under way is ignored. Outside encoding the sensor restarts:
// -1, nothing changed, when it refuses to start.
int img_dzoom_reset(void);
// Keep step as the zoom position; with apply 1 move there (outside
// encoding as the reset, -1 when the sensor refuses). -1 for a step
// outside the tables.
int img_dzoom_goto(int step, int apply);
// Load the zoom tables and zoom in by steps (by 1 when not at step 0).
int img_dzoom_init(int steps);
int img_dzoom_load_tables(void);
// The crop record of a mode (4 still, 1 and 5 video), 17 bytes, little
// endian: {map index, x, y, w, h of the sensor window, capture x, y, w, h}.
constexpr int IMG_DZOOM_CROP_SIZE = 17;
// Accessors of the zoom rows (mode 4 still, 1 and 5 video): byte 10 of the
// current row; the capture window (row bytes 6, 8, 2, 4) of a row; the
// sensor window (row bytes 11..18) of the current row, zeros for other
// modes; the current row as its 26 little-endian bytes.
constexpr int IMG_DZOOM_ROW_SIZE = 26;
int img_get_dzoom_step_value(int mode, UB* out);
int img_get_dzoom_sizes(int mode, int index, UH* a, UH* b, UH* c, UH* d);
int img_get_dzoom_window(int mode, UH* x, UH* y, UH* w, UH* h);
int img_get_dzoom_row(int mode, UB* out);
int img_get_dzoom_crop(int mode, UB* out);

struct img_dzoom_state_t {
  UB active, moving, held, in_progress;
  H cur, target;
  UB speed;
  H flag;
};
void img_dzoom_get_state(img_dzoom_state_t* out);
void img_dzoom_reset_state(void);
