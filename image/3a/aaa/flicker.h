// Anti-flicker detection: a detector that band-pass filters the top tile
// row's brightness frame by frame, and the state machine the AE loop steps
// while the anti-flicker setting is automatic. Image manager task only.
#pragma once

#include "image/imgr.h"

// Detector control: enable, running, result (0, 50, 60), spare.
struct flicker_ctrl_t {
  UB enable, running, result, spare;
};

// The detection state machine: the new flicker state (10 waiting for a
// scene, 11 running or rebuilding, 20 idle, 22 verdict applied).
int flicker_detect_step(int state);
// 1 starts the detector; 0 stops it, clears running and result and resets
// the filters.
void flicker_set_enable(int on);
void flicker_get_status(UB out[4]);
// The per-frame detector (run 1 while enabled); reset 1 clears its record.
void flicker_detector_run(int run, int reset);
// Clears the control bytes and the record.
void flicker_detector_reset(void);
// Starts the detector and clears the detection frame counter.
void flicker_start_detection(void);

// The detector's record (tests and the bench).
struct flicker_view {
  UB result;
  UW frame, pass;
  double e1, e2;  // energy sums of the last evaluation
  double y1, y2;  // the newest output of each filter
  int counter;    // frames of the state machine since a start
};
flicker_view flicker_state_view(void);
