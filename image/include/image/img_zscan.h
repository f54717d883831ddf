// The digital-zoom scan test: the rows of a zoom table tested one step per
// boot, each outcome kept in a status file on the card, the camera
// restarting itself between steps so that a step that hangs it is recorded
// as hung when the test is started again.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// The step states of the status file.
enum img_zscan_state : UB {
  ZS_NOT_TESTED = 0, ZS_ZOOM = 1, ZS_ZOOM_PASS = 2, ZS_ZOOM_FAIL = 3, ZS_ZOOM_HANG = 4, ZS_RECORD = 5,
  ZS_RECORD_PASS = 6, ZS_RECORD_FAIL = 7, ZS_RECORD_HANG = 8, ZS_VIDEO_CAPTURE = 9, ZS_VIDEO_CAPTURE_PASS = 10,
  ZS_VIDEO_CAPTURE_HANG = 11, ZS_STILL = 12, ZS_STILL_PASS = 13, ZS_STILL_HANG = 14, ZS_ASSERT = 15,
};
constexpr int IMG_ZSCAN_ROW = 26;
constexpr int IMG_ZSCAN_MAX_STEPS = 41;

// What a step does outside the test's own records. The board's are the
// firmware's (img_zscan_board_ops); a test hands its own.
struct img_zscan_ops_t {
  void (*wait_ms)(int ms);
  void (*watchdog)(int ms);   // reload with ms; 0 stops it
  int (*zoom_init)(int step);
  int (*config)(int mode, UW flag);
  UW (*dsp_error)(void);      // the DSP's assert word
  int (*pipeline_state)(void);
  int (*delete_all)(void);
  int (*set_still_window)(const UB* row26);
  void (*video_capture_config)(int vin);
  void (*restart)(void);      // does not come back on the board
};
const img_zscan_ops_t& img_zscan_board_ops(void);

// 0xb60008f0: args {vin, lcd, kind}. 0 at the end of the table (or when
// the camera restarts for the next step), -1 for missing or unusable files.
int img_zoom_scan_test(const UB* args3);
int img_zoom_scan_run(const UB* args3, const img_zscan_ops_t& ops);
