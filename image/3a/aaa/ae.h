// Auto exposure: the EV-index scale, the exposure program that turns an
// index into shutter, gain, iris and digital gain, and the per-frame loop
// that moves the index toward the luma target. Runs in the image manager
// task only (no locks).
#pragma once

#include <array>
#include <cstdint>

#include "image/imgr.h"

// Exchange record of the 3A frame control with the AE loop.
struct ae_io_t {
  UB ae_state;  // in: last state; out: 1 still exposure ready
  UB awb_state, af_state;
  UB update;  // out: 1 when the video exposure must be applied
  img_exposure_t video;
  img_exposure_t still[5];
};

// Q10 power-of-two tables: up[i] = round(1024 x 2^(i/N)), down[i] =
// round(1024 x 2^(-i/N)).
const UW* ae_up16();    // 97
const UW* ae_down16();  // 97
const UH* ae_up32();    // 97
const UH* ae_down32();  // 97
const UH* ae_up64();    // 193
const UH* ae_down64();  // 193
const UW* ae_up128();   // 769
const UW* ae_down128(); // 769

// Signed steps between two lumas at resolution n (16, 32, 64, 128; other
// resolutions 0): negative when ref < cur.
int ae_ratio_to_steps(int n, UW cur, UW ref);

void ae_algo_init(void);
void ae_algo_run(ae_io_t* io);
// Maps an EV index (kind 0 a frame, 1 a first application) into out; -1
// while no program is built (out untouched).
int ae_map_index(int kind, int index, img_exposure_t* out);
// Calibration sweeps and fixed-target metering: (0, 0) ends both.
void ae_calib_set(int mode, int value);

// AE trick: set != 0 stores (value != 0); set 0 writes it to *out.
void ae_config_trick(int set, UW value, UB* out);
// The luma statistics minimum of the low-light gain ramp (negative: the
// unbiased target / 10).
void ae_set_luma_stat_min(H v);
// The still EV index image control keeps and the maximum index base.
void ae_get_ev_idx(UH* index, UH* base);
// The 3A library's version record {0, 6, AF version low byte, 0}; 0.
int aaa_get_ver_info(UW* out4);

// What the program builder made (tests and the debug dumps).
struct ae_program_view {
  bool built;
  int rate_key;
  int r1, r2;
  int min_index, min_low, min_mid, max_index;
  int region[3][2];
  int n, p[4];  // gain positions: the top and each variant's lowest usable one
  const std::int16_t* shutter[2];  // lines A, B (4000 entries)
  const std::int16_t* agc[2];
  const std::int16_t* dgain[2];
  const std::int16_t* iris;
  int active;  // 0 A, 1 B
  int dgain_start, dgain_count;
};
ae_program_view ae_program(void);

// Loop state read by the frame control and the tests.
struct ae_view {
  UW luma, target, target_unbiased, luma_peak;
  int max_index;
  UB at_floor, settle, flicker_state, step_mode, skip, flicker_base;
  int tolerance;
  UB ae_trick;
  H luma_stat_min;
  UB speed;
  UB frame_rate;  // the AE frame rate (15 counts as 30)
};
ae_view ae_state_view(void);
void ae_set_speed(UB speed);
// The flicker state and, when base is 1 or 2, the flicker base (the
// detection's verdict).
void ae_set_flicker(int state, int base);
// AE tile t's luma: the 8-bit tile mean x 64 (0 without statistics).
int ae_tile_luma(int t);
// Toggles the mapping print (0) or the speed print (1).
void ae_toggle_debug(int which);
// 1 while the mapping print (0) or the speed print (1) is on.
int ae_debug_on(int which);
// Back to power-on state (tests).
void ae_reset(void);

// The luma weight curve and metering rows of the tuning record.
const std::array<std::array<UB, 96>, 3>& ae_metering_rows(void);
