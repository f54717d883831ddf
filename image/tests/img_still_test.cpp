// Still-capture sequences on a bare board with the OV2710 model: the frames
// of the generic sequence and its variants, bursts, a busy recorder, the
// hold limit, the dispatcher's choice by sensor kind, the raw-capture poll,
// the flash handler and the tasks of the still set-up.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/core.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "image/img_stat.h"
#include "image/img_still.h"
#include "image/img_tables.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "still_board.h"
#include "sim/sim.h"
#include "soc/bus.h"
#include "soc/gpio.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/hmi.h"
#include "sys/idc.h"
#include "sys/irq.h"
#include "sys/pending.h"
#include "sys/task_name.h"
#include "sys/vin.h"

namespace {

// The DSP as the poll reads it. Scripted: g_dsp as set. Automatic: each
// picture the recorder was asked for reads busy at one poll and idle (in
// RJPEG_MODE, two more JPEG pictures counted) at the next.
img_raw_reading_t g_dsp{};
bool g_auto = true;
int g_pictures_done = 0;
bool g_busy_seen = false;
void dsp_reading(img_raw_reading_t* out) {
  if (g_auto) still_auto_dsp_step(g_dsp, g_pictures_done, g_busy_seen);
  *out = g_dsp;
}

fwh::Run on_board(const std::function<void()>& body) {
  g_dsp = {};
  g_auto = true;
  g_pictures_done = 0;
  g_busy_seen = false;
  return still_on_board(dsp_reading, [&] {
    img_ctx.capture_flags = 1;
    body();
  });
}

// One frame of the capture as the frame step runs it.
int frame() {
  ++img_ctx.step_counter;
  return img_still_capture_step(&img_ctx, &img_aaa_result);
}

// Frames until the capture finishes (at most limit).
int run_capture(int limit, std::vector<UW>* posted = nullptr) {
  for (int i = 0; i < limit; ++i) {
    if (frame() != 0) return i + 1;
    UW m = 0;
    while (posted != nullptr && hmi_trcv_msg(&m, 0) == E_OK) posted->push_back(m);
  }
  return -1;
}

img_exposure_t exposure(UH shutter, UB flash) {
  img_exposure_t e{0, shutter, 3, 0, 1024, 0, 0};
  reinterpret_cast<UB*>(&e)[12] = flash;
  return e;
}

int sensor_mode() {
  sensor_status_t st{};
  sensor_get_status(&st);
  return st.mode;
}

}  // namespace

TEST(ImgStillG, OnePictureFramesInOrderAndTheVideoModeComesBack) {
  fwh::Run r = on_board([] {
    img_aaa_result = img_aaa_result_t{};
    img_aaa_result.exp_still[0] = exposure(1200, 0);
    img_aaa_result.wb_video[0] = 1111;
    img_aaa_result.wb_still[0] = 1500, img_aaa_result.wb_still[1] = 1024, img_aaa_result.wb_still[2] = 1300;
    img_ctx.pictures_taken = 1;
    std::vector<UW> posted;

    EXPECT_EQ(frame(), 0);  // n = 1
    EXPECT_EQ(sensor_mode(), 14);
    img_still_state_t st{};
    img_still_get_state(&st);
    EXPECT_EQ(st.pics_left, 1);
    EXPECT_EQ(st.done, 0u);
    EXPECT_EQ(st.strobe_pending, 0);
    EXPECT_EQ(frame(), 0);  // n = 2: the still exposure
    EXPECT_EQ(img_ctx.exp_still.shutter, 1200);
    EXPECT_EQ(frame(), 0);  // n = 3
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(frame(), 0);  // n = 4: busy check, then the raw capture of kind 1
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].cmd, 0xba00203fu);
    EXPECT_EQ(g_calls[1].cmd, 0xba00202cu);
    EXPECT_EQ(g_calls[1].arg, (std::vector<UB>{1, 0}));
    UH x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    vin_get_window(&x0, &y0, &x1, &y1);
    const sensor_zoom_row* row = sensor_get_current_row();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(x1 - x0 + 1, row->window_width);
    EXPECT_EQ(y1 - y0 + 1, row->window_height);
    EXPECT_EQ(frame(), 0);  // n = 5
    UW m = 0;
    EXPECT_NE(hmi_trcv_msg(&m, 0), E_OK);
    EXPECT_EQ(frame(), 0);  // n = 6: exposure done
    ASSERT_EQ(hmi_trcv_msg(&m, 0), E_OK);
    EXPECT_EQ(m, 0x40080009u);
    EXPECT_GT(run_capture(10, &posted), 0);
    EXPECT_TRUE(posted.empty());
    img_still_get_state(&st);
    EXPECT_EQ(st.done, 1u);
    EXPECT_EQ(img_ctx.pictures_taken, 0u);
    EXPECT_EQ(img_ctx.wb_video[0], 1111);
    EXPECT_EQ(sensor_mode(), 0);  // pipeline mode 1 runs on sensor mode 0
    EXPECT_EQ(rec_spy_count(0xba00202cu), 1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(r.console.find("Consumption time is"), r.console.rfind("Consumption time is"));
  EXPECT_NE(r.console.find("Consumption time is"), std::string::npos);
}

// The still set-up (step 2) with a colour selector re-applies the colour
// tables: the style table's still RGB-to-YUV matrix with the selected
// effect becomes the kept still matrix, and the computed colour set-up is
// not asked for. Without one the computed set-up is asked for and the
// kept matrix is left to it.
TEST(ImgStillG, AColourSelectorReappliesTheStillColourTablesAtTheSetUp) {
  const std::array<H, 12> bt601 = {77, 150, 29, -43, -85, 128, 128, -107, -21, 0, 128, 128};
  struct Case {
    const char* name;
    UB effect;
    unsigned computed;  // adj_still_color_setup calls
    std::array<H, 12> kept;
  };
  const Case cases[] = {
      {"no selector: computed", 0, 1, {}},
      {"sepia", 2, 0, {77, 150, 29, 0, 0, 0, 0, 0, 0, 0, 103, 153}},
      {"negative", 3, 0, {-77, -150, -29, 43, 85, -128, -128, 107, 21, 36, 128, 128}},
      {"black and white", 4, 0, {77, 150, 29, 0, 0, 0, 0, 0, 0, 0, 128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      // The style table's still matrix (its fourth set), neutral tone.
      for (int i = 0; i < 12; ++i)
        ASSERT_EQ(img_set_tuning_u16(img_tuning::style, static_cast<int>(IMG_STYLE_YUV) + 24 * 3 + 2 * i,
                                     static_cast<UH>(bt601[static_cast<std::size_t>(i)])),
                  0);
      img_ctx.tone[0] = img_ctx.tone[3] = 0;
      img_ctx.tone[1] = img_ctx.tone[2] = 64;
      img_ctx.pipeline_state = img_ctx.pipeline_substate = IMG_MODE_STILL;
      img_ctx.color_select = c.effect;
      img_aaa_result = img_aaa_result_t{};
      img_aaa_result.exp_still[0] = exposure(1200, 0);
      EXPECT_EQ(frame(), 0);  // n = 1
      EXPECT_EQ(frame(), 0);  // n = 2: the still set-up
      EXPECT_EQ(mw_pending_count("adj_still_color_setup", 0), c.computed);
      std::array<H, 12> kept{};
      std::memcpy(kept.data(), img_ctx.yuv_still, sizeof kept);
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(img_ctx.color_select, c.effect);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(ImgStillG, BurstOfThreeTakesEachExposureRecordAndEndsOnce) {
  fwh::Run r = on_board([] {
    img_aaa_result = img_aaa_result_t{};
    for (int i = 0; i < 5; ++i) img_aaa_result.exp_still[i] = exposure(static_cast<UH>(1000 + 10 * i), 0);
    img_ctx.burst_flag = 1;
    img_ctx.burst_total = 3;
    std::vector<UH> shutters;
    int finished_at = -1;
    for (int i = 0; i < 60 && finished_at < 0; ++i) {
      const UW before = img_ctx.step_counter + 1;
      if (frame() != 0) finished_at = i;
      if (before == 2) shutters.push_back(img_ctx.exp_still.shutter);
    }
    EXPECT_GE(finished_at, 0);
    EXPECT_EQ(shutters, (std::vector<UH>{1000, 1010, 1020}));
    EXPECT_EQ(rec_spy_count(0xba00202cu), 3);
    UW m = 0;
    int done = 0;
    while (hmi_trcv_msg(&m, 0) == E_OK) done += m == 0x40080009u ? 1 : 0;
    EXPECT_EQ(done, 3);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(r.console.find("Consumption time is"), r.console.rfind("Consumption time is"));
}

TEST(ImgStillG, ABurstTotalAboveFiveTakesFivePictures) {
  fwh::Run r = on_board([] {
    img_aaa_result = img_aaa_result_t{};
    img_ctx.burst_flag = 1;
    img_ctx.burst_total = 9;
    EXPECT_EQ(frame(), 0);
    img_still_state_t st{};
    img_still_get_state(&st);
    EXPECT_EQ(st.pics_left, 5);
    EXPECT_EQ(img_ctx.pics_left, 5);
    EXPECT_GT(run_capture(200), 0);
    EXPECT_EQ(rec_spy_count(0xba00202cu), 5);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A bracketing count of 0 with the burst bit (the application's "off"
// record): one picture, as the recorder (pending count 0) expects.
TEST(ImgStillG, ABurstTotalOfZeroTakesOnePicture) {
  fwh::Run r = on_board([] {
    img_aaa_result = img_aaa_result_t{};
    img_ctx.burst_flag = 1;
    img_ctx.burst_total = 0;
    EXPECT_EQ(frame(), 0);
    img_still_state_t st{};
    img_still_get_state(&st);
    EXPECT_EQ(st.pics_left, 1);
    EXPECT_GT(run_capture(200), 0);
    EXPECT_EQ(rec_spy_count(0xba00202cu), 1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgStillG, ABusyRecorderHoldsTheRawCaptureFrameThenTheLimitEndsIt) {
  fwh::Run r = on_board([] {
    img_aaa_result = img_aaa_result_t{};
    g_busy_frames = 7;
    for (int i = 0; i < 3; ++i) frame();
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(frame(), 0);
      EXPECT_EQ(img_ctx.step_counter, 3u) << i;
    }
    EXPECT_EQ(rec_spy_count(0xba00202cu), 0);
    EXPECT_EQ(frame(), 0);
    EXPECT_EQ(rec_spy_count(0xba00202cu), 1);
    EXPECT_EQ(rec_spy_count(0xba00203fu), 8);

    // Never ready: the capture ends after the hold limit, as a finished one.
    g_calls.clear();
    imgr_reset();
    img_still_set_raw_source(dsp_reading);
    img_ctx.aaa_enable[0] = 1;
    img_set_cur_mode(1);
    g_busy_frames = 100000;
    for (int i = 0; i < 3; ++i) frame();
    int frames = 0;
    while (frame() == 0 && frames < 1000) ++frames;
    EXPECT_EQ(frames + 1, static_cast<int>(IMG_STILL_HOLD_FRAMES));
    EXPECT_EQ(rec_spy_count(0xba00202cu), 0);
    img_still_state_t st{};
    img_still_get_state(&st);
    EXPECT_EQ(st.done, 1u);
    EXPECT_EQ(sensor_mode(), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("recorder not ready after 300 frames"), std::string::npos);
}

TEST(ImgStillG, APictureThatNeverArrivesEndsAfterTheHoldLimit) {
  fwh::Run r = on_board([] {
    img_aaa_result = img_aaa_result_t{};
    g_auto = false;
    for (int i = 0; i < 6; ++i) frame();
    int frames = 0;
    while (frame() == 0 && frames < 1000) ++frames;
    EXPECT_EQ(frames + 1, static_cast<int>(IMG_STILL_HOLD_FRAMES));
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("raw picture not finished after 300 frames"), std::string::npos);
}

TEST(ImgStillG, FlashSettingsAboveFiftyArmOnlyTheShortPulse) {
  struct Case {
    UB flash;
    UB pending;
  };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{50, 0}, Case{51, 1}, Case{255, 1}}) {
    SCOPED_TRACE(int{c.flash});
    fwh::Run r = on_board([&] {
      img_aaa_result = img_aaa_result_t{};
      img_aaa_result.exp_still[0] = exposure(1000, c.flash);
      frame();
      img_still_state_t st{};
      img_still_get_state(&st);
      EXPECT_EQ(st.strobe_pending, c.pending);
      // The OV2710 is kind 0x1b: a flash of 1..50 still runs the generic
      // sequence, with the raw capture of kind 1.
      for (int i = 0; i < 3; ++i) frame();
      ASSERT_EQ(rec_spy_count(0xba00202cu), 1);
      EXPECT_EQ(g_calls.back().arg[0], 1);
      EXPECT_GT(run_capture(10), 0);
      img_still_get_state(&st);
      EXPECT_EQ(st.strobe_pending, 0);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

// The dispatcher by sensor kind: which raw-capture kind the sequence asks
// for, on which frame the still mode is set, what is printed.
TEST(ImgStillDispatch, SequenceBySensorKindShutterAndFlash) {
  struct Case {
    const char* name;
    UB kind;
    UH flags;
    UB flash;
    int raw_kind;         // -1: no raw capture asked
    int still_mode_at;    // frame on which the sensor is in mode 14 (0: never)
    const char* message;  // printed once (nullptr: none expected)
  };
  const Case cases[] = {
      {"generic", 0x1b, 1, 0, 1, 1, nullptr},
      {"generic 0x10", 0x10, 1, 0, 1, 1, nullptr},
      {"K6", 6, 1, 0, 0, 2, nullptr},
      {"E1C strobe", 0x1c, 1, 10, 2, 1, nullptr},
      {"E1C no strobe", 0x1c, 1, 60, 1, 1, nullptr},
      {"E1C mechanical", 0x1c, 0x11, 0, -1, 0, "FUNCTION NOT SUPPORTED!!!!!"},
      {"ED", 0x0d, 1, 0, 1, 1, nullptr},
      {"E7", 7, 1, 0, 1, 1, nullptr},
      {"E4", 4, 1, 0, 1, 1, nullptr},
      {"unknown kind", 0x42, 1, 0, -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      sensor_mode_cfg cfg{};
      sensor_get_mode_config(&cfg);
      cfg.cfg1 = c.kind;
      sensor_set_mode_config(&cfg);
      img_ctx.capture_flags = c.flags;
      img_aaa_result = img_aaa_result_t{};
      img_aaa_result.exp_still[0] = exposure(1000, c.flash);
      // The fixed lens has no mechanical-shutter limit: a fitted shutter is
      // usable whenever the exposure is longer than 0 us.
      int mode14_at = 0;
      for (int i = 1; i <= 6; ++i) {
        frame();
        if (mode14_at == 0 && sensor_mode() == 14) mode14_at = i;
      }
      EXPECT_EQ(mode14_at, c.still_mode_at);
      if (c.raw_kind < 0) {
        EXPECT_EQ(rec_spy_count(0xba00202cu), 0);
      } else {
        ASSERT_EQ(rec_spy_count(0xba00202cu), 1);
        for (const RecCall& call : g_calls) {
          if (call.cmd == 0xba00202cu) {
            EXPECT_EQ(call.arg[0], c.raw_kind);
          }
        }
      }
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    if (c.message != nullptr) {
      EXPECT_NE(r.console.find(c.message), std::string::npos);
      EXPECT_EQ(r.console.find(c.message), r.console.rfind(c.message));
    }
  }
}

// The poll reports finished only on the first poll after the encoder falls
// back to idle in RJPEG_MODE with a picture counted.
TEST(ImgRawPoll, FinishedOnlyOnTheFirstIdlePollInRawJpegMode) {
  struct Step {
    int op, state;
    UW pics, counter;
    UB finished;
    UW pictures;
  };
  const Step steps[] = {
      {5, 0, 0, 0, 0, 0},  // idle, nothing yet
      {5, 1, 2, 0, 0, 1},  // busy on the picture
      {5, 0, 2, 1, 1, 1},  // back to idle: finished
      {5, 0, 2, 1, 0, 1},  // still idle: not again
      {1, 1, 4, 1, 0, 2},  // another mode
      {1, 0, 4, 2, 0, 2},  // idle in video mode: not finished
      {5, 1, 6, 2, 0, 3},
      {5, 0, 0, 3, 0, 0},  // no pictures counted: not finished
  };
  fwh::Run r = on_board([&] {
    g_auto = false;
    int i = 0;
    for (const Step& s : steps) {
      g_dsp = {s.op, s.state, s.pics, s.counter};
      img_raw_progress_t p{};
      EXPECT_EQ(img_raw_capture_poll(&p), 0);
      EXPECT_EQ(p.finished, s.finished) << "poll " << i;
      EXPECT_EQ(p.pictures, s.pictures) << "poll " << i;
      ++i;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("@@@@@One more raw captured"), std::string::npos);
}

TEST(ImgRawPoll, WindowRestoreFollowsThePipelineModeTable) {
  struct Case {
    int pipe, sensor;  // sensor -1: the mode stays
  };
  const Case cases[] = {{1, 0}, {3, 1}, {4, 2}, {12, 9}, {14, 11}, {16, 18}, {2, -1}, {7, -1}, {15, -1}, {17, -1}};
  for (Case c : cases) {
    SCOPED_TRACE(c.pipe);
    fwh::Run r = on_board([&] {
      set_sensor_mode(14);
      img_set_cur_mode(c.pipe);
      EXPECT_EQ(img_restore_video_window(), 0);
      EXPECT_EQ(sensor_mode(), c.sensor < 0 ? 14 : c.sensor);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(ImgStillSnapshot, IntervalPicksTheExposureFrameAndShutterTime) {
  struct Case {
    UW diff;
    UB frame;
    UW time;
  };
  constexpr UW base = 0x2000000;
  const Case cases[] = {
      {0, 2, base + 27 * 0x7d000u},
      {26, 2, base + 0x7d000u},
      {27, 3, base + 0x1000000u + 0x1d000u},
      {33, 3, base - 6 * 0x7d000u + 0x1000000u + 0x1d000u},
  };
  for (Case c : cases) {
    UB frame = 0;
    EXPECT_EQ(img_still_snapshot_timing(c.diff, base, &frame), c.time) << c.diff;
    EXPECT_EQ(frame, c.frame) << c.diff;
  }
}

TEST(ImgStillInit, TasksOnceAndTheFlashFiresOncePerCapture) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(img_still_capture_init(), 0);
    img_still_state_t st{};
    img_still_get_state(&st);
    ASSERT_GT(st.snapshot_task, 0);
    ASSERT_GT(st.myflash_task, 0);
    EXPECT_STREQ(task_get_name(st.snapshot_task), "Snapshot");
    EXPECT_STREQ(task_get_name(st.myflash_task), "MYFLASH task");
    T_RTSK rt{};
    ASSERT_EQ(ref_tsk(st.snapshot_task, &rt), E_OK);
    EXPECT_EQ(rt.tskbpri, 14);
    ASSERT_EQ(ref_tsk(st.myflash_task, &rt), E_OK);
    EXPECT_EQ(rt.tskbpri, 112);
    // Again: nothing new.
    ASSERT_EQ(img_still_capture_init(), 0);
    img_still_state_t again{};
    img_still_get_state(&again);
    EXPECT_EQ(again.snapshot_task, st.snapshot_task);
    EXPECT_EQ(again.myflash_task, st.myflash_task);

    // The first trigger edge arms the flash task; the second is ignored.
    loc_cpu();
    img_flash_handler(nullptr);
    img_still_get_state(&st);
    EXPECT_EQ(st.fired, 1);
    EXPECT_EQ(st.myflash_armed, 1u);
    img_flash_handler(nullptr);
    unl_cpu();
    dly_tsk(20);  // the flash task runs its pulse and disarms
    img_still_get_state(&st);
    EXPECT_EQ(st.myflash_armed, 0u);
    EXPECT_EQ(st.fired, 1);
    loc_cpu();
    img_flash_handler(nullptr);
    unl_cpu();
    img_still_get_state(&st);
    EXPECT_EQ(st.myflash_armed, 0u);  // fired is still set: no second flash
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Leaving pipeline state 5 with still detection: the recorder's notice at
// frame 10, then, once another state is asked for at frame 12, the video
// window at 12 + 6 + 3 and the commit with its notice at 12 + 6 + 10.
TEST(ImgState5Exit, RecorderNoticesWindowAndCommitOnTheirFrames) {
  fwh::Run r = on_board([] {
    img_ctx.pipeline_state = img_ctx.pipeline_substate = 5;
    img_ctx.still_detect = 1;
    img_ctx.aaa_any_enabled = 0;
    img_ctx.step_counter = 0;
    std::vector<int> at_2038, at_200b;
    int mode16_at = 0, video_at = 0;
    for (int i = 1; i <= 40 && img_ctx.pipeline_state == 5; ++i) {
      if (i == 12) img_ctx.pipeline_substate = 1;
      const int before_2038 = rec_spy_count(0xba002038u), before_200b = rec_spy_count(0xba00200bu);
      img_frame_step(img_ctx.frame_tag);
      if (rec_spy_count(0xba002038u) > before_2038) at_2038.push_back(i);
      if (rec_spy_count(0xba00200bu) > before_200b) at_200b.push_back(i);
      if (mode16_at == 0 && sensor_mode() == 16) mode16_at = i;
      if (mode16_at != 0 && video_at == 0 && sensor_mode() == 0) video_at = i;
    }
    EXPECT_EQ(at_2038, std::vector<int>{10});
    EXPECT_EQ(mode16_at, 5);
    EXPECT_EQ(video_at, 21);
    EXPECT_EQ(at_200b, std::vector<int>{28});
    EXPECT_EQ(img_ctx.pipeline_state, 1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

namespace {

std::array<int, 11> fields(const aaa_tile_cfg& c) {
  return {c.col_start, c.row_start, c.tile_width, c.tile_height, c.num_col,      c.num_row,
          c.pix_max,   c.pix_min,   c.rgb_shift,  c.y_shift,     c.min_max_shift};
}

}  // namespace

// Leaving pipeline state 5, the frame that commits (12 + 6 + 10) first sets
// the default AE/AWB and AF tile layouts for state 0xff: the DSP's
// statistics set-up takes their grids and they become the current, video
// and video AF layouts; the frame before leaves the layouts in force.
TEST(ImgState5Exit, TheCommitFrameSetsTheDefaultTileLayouts) {
  fwh::Run r = on_board([] {
    // The statistics set-up goes to the DSP, with its FIFO.
    iav_set_dsp_op_mode(0);
    ASSERT_EQ(iav_mpl_init(8u << 20), 0);
    const int fifo = iavobj_create(2 * IMG_STAT_BLOCK_SIZE, 0);
    ASSERT_GT(fifo, 0);
    img_set_stat_fifo_obj(fifo);
    img_set_capture_window_size(1920, 1080);
    aaa_tile_cfg ae{16, 16, 100, 100, 6, 4, 4000, 10, 4, 4, 1}, af{16, 16, 100, 100, 4, 3, 400, 300, 5, 5, 0};
    ASSERT_EQ(img_set_aeawb_tiles(0xff, &ae), 0);
    ASSERT_EQ(img_set_af_tiles(0xff, &af), 0);
    ASSERT_EQ(img_dsp_get_marks().aeawb_tiles, 24u);
    ASSERT_EQ(img_dsp_get_marks().af_tiles, 12u);
    img_ctx.pipeline_state = img_ctx.pipeline_substate = 5;
    img_ctx.still_detect = 1;
    img_ctx.aaa_any_enabled = 0;
    img_ctx.step_counter = 0;
    for (int i = 1; i <= 27; ++i) {
      if (i == 12) img_ctx.pipeline_substate = 1;
      img_frame_step(img_ctx.frame_tag);
    }
    ASSERT_EQ(img_ctx.pipeline_state, 5u);
    EXPECT_EQ(fields(img_ctx.aeawb_cur), fields(ae));
    EXPECT_EQ(fields(img_ctx.af_video), fields(af));
    EXPECT_EQ(img_dsp_get_marks().aeawb_tiles, 24u);
    img_frame_step(img_ctx.frame_tag);  // frame 28
    EXPECT_EQ(img_ctx.pipeline_state, 1u);
    const std::array<int, 11> want_ae{0, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0}, want_af{0, 0, 90, 96, 8, 5, 90, 96, 7, 12, 0};
    EXPECT_EQ(fields(img_ctx.aeawb_cur), want_ae);
    EXPECT_EQ(fields(img_ctx.aeawb_video), want_ae);
    EXPECT_EQ(fields(img_ctx.af_video), want_af);
    const img_dsp_stat_marks m = img_dsp_get_marks();
    EXPECT_EQ(m.aeawb_tiles, 96u);
    EXPECT_EQ(m.af_tiles, 40u);
    iav_set_dsp_op_mode(3);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The mechanical exposure's timer: ((t >> 9) - d) x 108 counts, loaded
// stopped, and once started it ends after that many microseconds of
// virtual time at 108 counts per us.
TEST(ImgStillMshutter, TimerCountsTheExposureLessTheShutterDelay) {
  struct Case {
    const char* name;
    UB burst_flag, total, left;
    bool exposure_over_delay;  // false: d at or past the exposure
    bool adds_frame;           // the burst's last picture
    bool zero;
  };
  const Case cases[] = {
      {"single", 0, 1, 1, true, false, false},
      {"delay equals exposure", 0, 1, 1, false, false, true},
      {"burst first", 1, 3, 3, true, false, false},
      {"burst middle", 1, 3, 2, true, false, true},
      {"burst last", 1, 3, 1, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      constexpr UH kIndex = 1000;
      UW t = 0;
      ASSERT_EQ(sensor_get_shutter_time(kIndex, &t), 0);
      const UW us = t >> 9;
      ASSERT_GT(us, 2000u);
      const UH d = c.exposure_over_delay ? 1500 : static_cast<UH>(us);
      lens_set_mshutter_time(d);
      img_ctx.burst_flag = c.burst_flag;
      img_ctx.burst_total = c.total;
      img_ctx.capture_flags = 0x19;
      img_aaa_result = img_aaa_result_t{};
      // The capture's pictures-left counter: start a picture, then count down.
      img_still_set_pics_left(c.left);
      // Mode 0: line 2420 x 12.5 ns, 1104 lines: 33396 us a frame.
      const UW want_us = c.zero ? 0 : us - d + (c.adds_frame ? 33396u : 0u);
      const UW count = mshutter_program_timer(exposure(kIndex, 0));
      EXPECT_EQ(count, want_us * 108u);
      EXPECT_EQ(timer_get(2), count) << "loaded, not running";
      dly_tsk(5);
      EXPECT_EQ(timer_get(2), count) << "left disabled";
      if (count != 0) {
        const sim::Time t0 = sim::now();
        timer_enable(2);
        FLGPTN p = 0;
        EXPECT_EQ(twai_flg(timer_flag(2), 1, TWF_ORW, &p, static_cast<TMO>(want_us / 1000 + 50)), E_OK);
        timer_disable(2);
        EXPECT_NEAR(static_cast<double>(sim::now() - t0), want_us * 1000.0, 1.1e6);
      }
      lens_set_mshutter_time(0);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_NE(r.console.find("[***M.SHUTTER TEST***] exposure_time = "), std::string::npos);
  }
}

namespace {

// What one frame of a capture did, as text: recorder commands ("203f",
// "202c:k", "202d"), "hmi" for the exposure-done notice, "mode N" for a
// sensor mode change and "strobe E:S-E" for a new video-input strobe word.
struct FrameLog {
  std::size_t calls = 0;
  int mode = -1;
  UW strobe = 0;
  std::string operator()() {
    std::string out;
    auto add = [&out](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
    for (; calls < g_calls.size(); ++calls) {
      const RecCall& c = g_calls[calls];
      char b[24];
      if (c.cmd == 0xba00202cu) {
        std::snprintf(b, sizeof b, "202c:%d", c.arg.empty() ? -1 : int{c.arg[0]});
      } else {
        std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(c.cmd & 0xffffu));
      }
      add(b);
    }
    UW m = 0;
    while (hmi_trcv_msg(&m, 0) == E_OK) add(m == 0x40080009u ? "hmi" : "hmi?");
    if (sensor_mode() != mode) {
      mode = sensor_mode();
      add("mode " + std::to_string(mode));
    }
    const UW w = readl(VIN_BASE + 0x1c);
    if (w != strobe) {
      strobe = w;
      add("strobe " + std::to_string((w >> 29) & 1) + ":" + std::to_string(w & 0xffff) + "-" +
          std::to_string((w >> 16) & 0xfff));
    }
    return out;
  }
};

// The core clock below 180 MHz (162: the PLL multiplier 12 instead of 16).
void slow_core_clock() {
  const UW ctrl = readl(0x70170000u);
  writel(0x70170000u, (ctrl & ~(0x7fu << 24)) | (11u << 24));
}

struct SeqCase {
  const char* name;
  UB kind;
  UH flags;
  UB flash;
  bool slow_clock;
  std::vector<std::string> frames;  // frame 1, 2, ...; the capture ends on the last
  std::vector<const char*> messages;
  UB burst = 0;     // burst total (0: burst off)
  int busy = 0;     // busy-check answers of 1 before the recorder is ready
  // The lens's mechanical-shutter limit, from the threshold (the exposure
  // of the sensor's current shutter index in us); none when not set.
  bool limit_set = false;
  int limit_from_threshold = 0;
  bool mechanical_after = true;  // capture-flags bit 4 at the end
  UB trigger = 0xff;              // the flash trigger's GPIO line (0xff: not wired)
};

// Runs a capture frame by frame with the strobe wired to GPIO 9; on the
// mechanical sequences each frame's step is followed by the sensor's frame
// interrupt to the "Snapshot" task while its handler is enabled, and
// a frame lasts 34 ms.
std::string run_sequence(const SeqCase& c) {
  SCOPED_TRACE(c.name);
  fwh::Run r = on_board([&] {
    if (c.slow_clock) slow_core_clock();
    ASSERT_EQ(get_core_freq() > 180000000u, !c.slow_clock);
    sensor_board_wiring w{};
    std::memset(&w, 0xff, sizeof w);
    w.entry[0][0] = 0;
    w.entry[0][1] = 9;
    if (c.trigger != 0xff) w.entry[2][0] = 0, w.entry[2][1] = c.trigger, w.entry[2][2] = 1;
    sensor_set_board_wiring(&w);
    ASSERT_EQ(img_still_capture_init(), 0);
    sensor_mode_cfg cfg{};
    sensor_get_mode_config(&cfg);
    cfg.cfg1 = c.kind;
    sensor_set_mode_config(&cfg);
    img_ctx.capture_flags = c.flags;
    img_ctx.burst_flag = c.burst != 0 ? 1 : 0;
    img_ctx.burst_total = c.burst;
    g_busy_frames = c.busy;
    img_aaa_result = img_aaa_result_t{};
    for (img_exposure_t& e : img_aaa_result.exp_still) e = exposure(1000, c.flash);
    if (c.limit_set) {
      // The preview's shutter (index 1012, about 33 ms): the threshold.
      ASSERT_EQ(sensor_set_shutter(0, 1012), 0);
      UH idx = 0;
      UW t = 0;
      ASSERT_EQ(sensor_get_shutter_index(&idx), 0);
      ASSERT_EQ(sensor_get_shutter_time(idx, &t), 0);
      const int limit = static_cast<int>(t >> 9) + c.limit_from_threshold;
      ASSERT_EQ(idx, 1012);
      ASSERT_GT(limit, 0);
      ASSERT_LE(limit, 0xffff);
      lens_set_mshutter_limit(static_cast<UH>(limit));
    }
    img_still_state_t st{};
    img_still_get_state(&st);
    const bool mech = (c.flags & 0x10) != 0 && c.kind != 0x0d;
    FrameLog log;
    log();
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.frames.size() + 3; ++i) {
      const int done = frame();
      irq_info_t line{};
      const bool enabled = irq_get_info(&line, 1, 0x41, 1) == 1 && line.enabled != 0;
      if (mech && enabled) set_flg(st.snapshot_flag, 1);
      dly_tsk(34);
      got.push_back(log());
      if (done != 0) break;
    }
    EXPECT_EQ(got, c.frames);
    if (c.limit_set) {
      EXPECT_EQ(img_ctx.capture_flags & 0x10u, c.mechanical_after ? 0x10u : 0u);
    }
    img_still_get_state(&st);
    EXPECT_EQ(st.done, 1u);
    EXPECT_EQ(img_ctx.pictures_taken, 0u);
    sensor_set_board_wiring(nullptr);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  for (const char* m : c.messages) EXPECT_NE(r.console.find(m), std::string::npos) << m;
  return r.console;
}

}  // namespace

// The flash sequences of kinds 4 and 7 (flash 1..50): the strobe off at 1,
// the raw capture at 3 above 180 MHz or at 4 below, the strobe armed over
// {start, start + 1, 2 or 13} at 4, mode 15 and the strobe record cleared
// at 6, the exposure notice at 7, the poll from 6 (fast) or 7 (slow) and the
// end at 9 back in the video mode. The
// driver's strobe timings read as zero: the INVALID message, start 0.
TEST(ImgStillSequences, FlashSequencesAboveAndBelow180MHz) {
  const SeqCase cases[] = {
      {"F4 216 MHz", 4, 1, 10, false,
       {"strobe 0:0-0", "", "202c:0", "strobe 1:0-13", "", "mode 15 strobe 0:0-0", "hmi", "", "mode 0"},
       {"mt9p001_e_shutter_with_flash is INVALID!!!!", "pipe_ctrl->ae_info_still[0].flash=10",
        "Consumption time is"}},
      {"F4 162 MHz", 4, 1, 2, true,
       {"strobe 0:0-0", "", "", "202c:0 strobe 1:0-2", "", "mode 15 strobe 0:0-0", "hmi", "", "mode 0"},
       {"mt9p001_e_shutter_with_flash is INVALID!!!!", "pipe_ctrl->ae_info_still[0].flash=2"}},
      {"F7 216 MHz", 7, 1, 1, false,
       {"strobe 0:0-0", "", "202c:0", "strobe 1:0-1", "", "mode 15 strobe 0:0-0", "hmi", "", "mode 0"},
       {"mt9p401_e_shutter_with_flash is INVALID!!!!"}},
      {"F7 162 MHz", 7, 1, 50, true,
       {"strobe 0:0-0", "", "", "202c:0 strobe 1:0-13", "", "mode 15 strobe 0:0-0", "hmi", "", "mode 0"},
       {"mt9p401_e_shutter_with_flash is INVALID!!!!"}},
  };
  for (const SeqCase& c : cases) run_sequence(c);
}

// The mechanical sequences: M4, M7 and MF7 on their own frame count (the
// "Snapshot" task sets the exposure frame 2 at the first interrupt and
// switches to mode 13 at the third), the capture at the exposure frame
// (kind 0: no shutter delay), the notice two frames later, the end from
// six frames on; MD on the step counter: mode 14 at 2, the capture at 4,
// the trigger and notice at 6, the poll from 7, 0xba00202d at the end.
TEST(ImgStillSequences, MechanicalSequencesFrameByFrame) {
  const char* kTimer = "[***M.SHUTTER TEST***] exposure_time = ";
  const SeqCase cases[] = {
      {"M4", 4, 0x11, 0, false,
       {"", "203f 202c:0", "mode 13", "hmi", "", "", "", "mode 0"}, {kTimer, "vdsp_vsync_diff_time = ", "start exposure @ = ", "ME shutter time is "}},
      {"M7", 7, 0x11, 0, false, {"", "203f 202c:0", "mode 13", "hmi", "", "", "", "mode 0"}, {kTimer}},
      {"MF7", 7, 0x11, 20, false, {"", "203f 202c:0", "mode 13", "hmi", "", "", "", "mode 0"}, {kTimer}},
      {"MD", 0x0d, 0x11, 0, false,
       {"", "mode 14", "", "203f 202c:0", "", "hmi", "", "202d mode 0"},
       {"shutter_index = 1000, delay_us = 0", "---- Trigger SSG ----", "Consumption time is"}},
  };
  for (const SeqCase& c : cases) run_sequence(c);
}

// The flash trigger line comes from the driver's wiring, 0xff meaning
// none. Wired (GPIO 10), the capture set-up takes the line as an input
// with its interrupt handler (line 0x2a), and MD's trigger frame sets the
// flash level (which the OV2710 answers "Function not support") before
// enabling the flash in mode 2. Not wired, the line is left alone and the
// trigger frame only enables the flash in mode 0: no level is set.
TEST(ImgStillSequences, TheFlashTriggerLineComesFromTheWiringAnd0xffIsNone) {
  const std::vector<std::string> md = {"", "mode 14", "", "203f 202c:0", "", "hmi", "", "202d mode 0"};
  for (UB line : {UB{0xff}, UB{10}}) {
    SeqCase c{line == 0xff ? "MD, no trigger line" : "MD, trigger on GPIO 10", 0x0d, 0x11, 0, false, md,
              {"---- Trigger SSG ----"}};
    c.trigger = line;
    const std::string console = run_sequence(c);
    const auto ssg = console.find("---- Trigger SSG ----");
    ASSERT_NE(ssg, std::string::npos) << console;
    const auto level = console.rfind("Function not support", ssg);
    const auto capture = console.rfind("---- Trigger SSG", ssg == 0 ? 0 : ssg - 1);
    EXPECT_EQ(level != std::string::npos && (capture == std::string::npos || level > capture), line != 0xff)
        << c.name << "\n" << console;
  }
  // The line's set-up at the capture's start.
  for (UB line : {UB{0xff}, UB{10}}) {
    SCOPED_TRACE(line);
    fwh::Run r = on_board([&] {
      gpio_config(10, GPIO_FUNC_OUT);
      sensor_board_wiring w{};
      std::memset(&w, 0xff, sizeof w);
      if (line != 0xff) w.entry[2][0] = 0, w.entry[2][1] = line, w.entry[2][2] = 1;
      sensor_set_board_wiring(&w);
      ASSERT_EQ(img_still_capture_init(), 0);
      irq_info_t info{};
      const bool installed = irq_get_info(&info, 1, 0x2a, 1) == 1 && info.installed != 0;
      EXPECT_EQ(installed, line != 0xff) << "the trigger's interrupt handler";
      EXPECT_EQ((fwh::board().soc().gpio(0).direction() >> 10 & 1u) == 0, line != 0xff) << "the trigger line an input";
      sensor_set_board_wiring(nullptr);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

// Bursts of two repeat each sequence from its first frame without going
// back to the video mode; a busy recorder holds the mechanical exposure
// frame while the sensor's interrupts go on.
TEST(ImgStillSequences, BurstsRepeatAndABusyRecorderHoldsTheExposureFrame) {
  const SeqCase cases[] = {
      {"F4 burst of two", 4, 9, 10, false,
       {"strobe 0:0-0", "", "202c:0", "strobe 1:0-13", "", "mode 15 strobe 0:0-0", "hmi", "", "", "", "202c:0",
        "strobe 1:0-13", "", "strobe 0:0-0", "hmi", "", "mode 0"},
       {},
       2},
      {"M4 burst of two", 4, 0x19, 0, false,
       {"", "203f 202c:0", "mode 13", "hmi", "", "", "", "", "", "203f 202c:0", "", "hmi", "", "", "", "mode 0"},
       {},
       2},
      {"MD burst of two", 0x0d, 0x19, 0, false,
       {"", "mode 14", "", "203f 202c:0", "", "hmi", "", "", "", "", "203f 202c:0", "", "hmi", "", "202d mode 0"},
       {},
       2},
      {"M4 busy twice", 4, 0x11, 0, false,
       {"", "203f", "203f mode 13", "203f 202c:0", "", "hmi", "", "", "", "mode 0"},
       {},
       0,
       2},
  };
  for (const SeqCase& c : cases) run_sequence(c);
}

// A fitted mechanical shutter whose lens limit is not below the exposure of
// the current shutter index is not used: the electronic sequence runs (E4
// for kind 4 whatever the flash, the flash sequence F7 for kind 7 with a
// flash of 20, ED for 0x0d) and capture-flags bit 4 is cleared; one below,
// the mechanical sequence runs and the bit stays.
TEST(ImgStillSequences, AMechanicalShutterAtOrPastItsLimitGivesTheElectronicSequence) {
  const std::vector<std::string> e4 = {"mode 14 strobe 0:0-0", "", "", "203f 202c:1", "", "hmi", "", "mode 0"};
  const std::vector<std::string> m4 = {"", "203f 202c:0", "mode 13", "hmi", "", "", "", "mode 0"};
  const SeqCase cases[] = {
      {"M4 limit at the threshold", 4, 0x11, 0, false, e4, {}, 0, 0, true, 0, false},
      {"M4 limit one below", 4, 0x11, 0, false, m4, {"[***M.SHUTTER TEST***] exposure_time = "}, 0, 0, true, -1, true},
      {"M4 with flash, limit past", 4, 0x11, 20, false, e4, {}, 0, 0, true, 100, false},
      {"MF7 limit at the threshold", 7, 0x11, 20, false,
       {"strobe 0:0-0", "", "202c:0", "strobe 1:0-13", "", "mode 15 strobe 0:0-0", "hmi", "", "mode 0"},
       {"mt9p401_e_shutter_with_flash is INVALID!!!!"}, 0, 0, true, 0, false},
      {"MD limit past", 0x0d, 0x11, 0, false,
       {"mode 14 strobe 0:0-0", "", "", "203f 202c:1", "", "hmi", "", "202d mode 0"}, {}, 0, 0, true, 1, false},
      {"M4 burst of two with flash, limit at the threshold", 4, 0x19, 20, false,
       {"mode 14 strobe 0:0-0", "", "", "203f 202c:1", "", "hmi", "", "", "", "", "203f 202c:1", "", "hmi", "",
        "mode 0"},
       {}, 2, 0, true, 0, false},
  };
  for (const SeqCase& c : cases) run_sequence(c);
}

// The electronic sequences frame by frame: G and E4/E7 put the sensor in
// its still mode with the strobe record off at 1, ask the recorder at 4
// (kind 1), post the exposure notice at 6 and end at 8 in the video mode;
// ED ends with 0xba00202d after its flash-level call at 7; K6 has no strobe
// record, reaches the still mode at 2, takes kind 0 and ends with
// 0xba00202d; E1C has no strobe record and takes kind 2 with a strobe
// flash (1..50), kind 1 otherwise. A burst stays in the still mode between
// pictures.
TEST(ImgStillSequences, ElectronicSequencesFrameByFrame) {
  const std::vector<std::string> g = {"mode 14 strobe 0:0-0", "", "", "203f 202c:1", "", "hmi", "", "mode 0"};
  const SeqCase cases[] = {
      {"G", 0x1b, 1, 0, false, g, {"Consumption time is"}},
      {"E4", 4, 1, 0, false, g, {}},
      {"E4 flash 60", 4, 1, 60, false, g, {}},
      {"E7", 7, 1, 0, false, g, {}},
      {"ED", 0x0d, 1, 0, false, {"mode 14 strobe 0:0-0", "", "", "203f 202c:1", "", "hmi", "", "202d mode 0"},
       {"Function not support"}},
      {"K6", 6, 1, 0, false, {"", "mode 14", "", "203f 202c:0", "", "hmi", "", "202d mode 0"}, {}},
      {"K6 flash 20", 6, 1, 20, false, {"", "mode 14", "", "203f 202c:0", "", "hmi", "", "202d mode 0"}, {}},
      {"E1C", 0x1c, 1, 0, false, {"mode 14", "", "", "203f 202c:1", "", "hmi", "", "mode 0"}, {}},
      {"E1C strobe", 0x1c, 1, 20, false, {"mode 14", "", "", "203f 202c:2", "", "hmi", "", "mode 0"},
       {"Function not support"}},
      {"E1C flash 60", 0x1c, 1, 60, false, {"mode 14", "", "", "203f 202c:1", "", "hmi", "", "mode 0"}, {}},
      {"K6 burst of two", 6, 9, 0, false,
       {"", "mode 14", "", "203f 202c:0", "", "hmi", "", "", "", "", "203f 202c:0", "", "hmi", "", "202d mode 0"},
       {},
       2},
  };
  for (const SeqCase& c : cases) run_sequence(c);
}
