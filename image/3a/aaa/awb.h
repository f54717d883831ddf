// Auto white balance: classifies the AWB tiles against white regions of the
// sensor's lights, averages the white ones and steers the video gains
// toward them at an adaptive speed; in still capture it hands over the
// still gains. Runs in the image manager task only (no locks).
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Exchange record of the 3A frame control with AWB. Gains R, G, B in Q10.
struct awb_io_t {
  UB ae_state;   // 1 AE converged
  UB awb_state;  // out: 1 when the still gains are ready
  UB af_state;
  UB update;     // out: 1 when the video gains changed
  UH video[3];   // in: current video gains; out: new ones
  UH still[3];   // out: still-capture gains
};

constexpr int AWB_PARAM_SIZE = 586;
constexpr int AWB_REGIONS = 12;

void awb_algo_init(void);
void awb_algo_run(awb_io_t* io);
// White-region estimate over regions [first, end): 0 with gains in out, 1
// when no tile qualified (out untouched).
int awb_estimate(int first, int end, UH* out3);

// What the run keeps (tests and the debug command).
struct awb_view {
  UB preset, skip, first, still_done;
  UH fail_count;
  std::int32_t counter;
  std::int16_t w;
  UW t_big, t_mid, last_diff;
  UH ct_points[4];
  UB white[96];  // per tile: region + 1, or 0
};
awb_view awb_state_view(void);
void awb_toggle_debug(void);
// The parameter block in use (586 bytes).
const UB* awb_params(void);
// The estimate method (1 grey mean, 2 white regions, 3 none, 4 one-push);
// answers the one it replaces.
UB awb_set_method(UB method);
// The one-push history averaged: three little-endian u16, R/G and B/G in Q10
// around G = 1024 (the five entries always divided by 5).
void aaa_get_history_avg(UB* out6);
// One-push entries stored since power-on (a reader waits for fresh ones).
UW awb_history_pushes(void);
// Test seam: one-push history entry 0..4 as {R/G, G, B/G}.
void awb_set_history(int entry, const UH* rgb3);
// Back to power-on state (tests).
void awb_reset(void);
