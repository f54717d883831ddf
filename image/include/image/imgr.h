// The sensor image manager: the implementation table of class 0xb6, its
// command dispatcher, the "Image Manager" task with its message switch, and
// the image manager start.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/amp_img.h"

// What the dispatcher reaches the task through; -1 until the start has run.
struct imgr_ids_t {
  H queue;
  H pool;
};
extern imgr_ids_t imgr_ids;

// The image context (the fields that the manager and its tables use).
struct img_ctx_t {
  UB pipeline_state;     // 0..5; 4 still capture
  UB pipeline_substate;
  UH capture_flags;
  UB color_select;
  UB wb_cal[24];         // white-balance calibration record
  UB ext_params[10];
  UB vig_enable[3];      // video, still, calibration flag
  UW vig_mirror;         // 0..3
  UB style;
};
extern img_ctx_t img_ctx;

// The AAA parameter records (764 bytes each, first byte the enable).
constexpr int IMG_AAA_PARAM_SIZE = 764;
extern UB img_aaa_param[2][IMG_AAA_PARAM_SIZE];

// Message codes of the task that the manager itself posts.
constexpr UW IMGR_MSG_TICK = 0xfffe;
constexpr UW IMGR_MSG_SET_CUR_MODE = 56;

// The image manager start (slot init): creates the pool, the queue and the
// tasks; reports failure only by its message.
void img_manager_start(void);
// The command dispatcher (slot func).
int img_dispatch(UW cmd, VP_INT p1, VP_INT p2);
// 0xb6000849: starts the sensor for a video source and waits until the
// task has switched the pipeline mode.
int vlta_img_select_video_source(UB source, UB arg);
// 0xb6000812: the window record of the current pipeline mode.
int img_get_vig_window(img_vig_window_t* rec);
// The mode the pipeline runs in (0 none selected).
int img_get_cur_mode(void);

// Test seams. The spy sees every message the task takes, before its
// handler runs (blocks still valid); null removes it.
using imgr_spy_fn = void (*)(UW code, VP_INT w1, VP_INT w2);
void imgr_set_spy(imgr_spy_fn fn);
// Back to power-on state (a new board in the same process).
void imgr_reset(void);
// Longest wait of the video-source selection for the pipeline mode.
constexpr int IMGR_SOURCE_POLL_MAX_MS = 2000;
