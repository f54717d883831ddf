// Digital zoom on a bare board with the OV2710 model: the guards of a
// request, the speed index and delays, a zoom in and out through the four
// step jobs with the 3A hold and its recovery three VDSP frames later, the
// recorder notices at position 0, and the zoom ratio.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsp/core.h"
#include "dsp/transport.h"
#include "full_zoom_rows.h"
#include "fw_harness.h"
#include "image_bare.h"
#include "image/img_aaa.h"
#include "image/img_dzoom.h"
#include "image/img_still.h"
#include "image/img_vignette.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/fmt_exif.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "sys/hmi.h"
#include "sys/idc.h"
#include "sys/pending.h"
#include "sys/vin.h"
#include "vig_calibration.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kHmi;

struct Notice {
  UW cmd;
  VP_INT p1;
};
std::vector<Notice> g_notices;

int core_init() { return 0; }
int core_set_param(std::uint32_t id, std::uint32_t) {
  g_notices.push_back({0xba000005u, static_cast<VP_INT>(id)});
  return 0;
}
int core_cmd(std::uint32_t cmd, VP_INT p1, VP_INT) {
  g_notices.push_back({cmd, p1});
  return 0;
}
const rec_core_ops_t kCore{core_init, nullptr, nullptr, core_set_param, nullptr, core_cmd};

int count(UW cmd, VP_INT p1) {
  int n = 0;
  for (const Notice& c : g_notices) n += c.cmd == cmd && c.p1 == p1 ? 1 : 0;
  return n;
}

fwh::Run on_board(const std::function<void()>& body) {
  g_notices.clear();
  return image_on_bare(kServices, [&] {
    ASSERT_EQ(sensor_init(0), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba000001u, reinterpret_cast<VP_INT>(&kCore), 0), 0);
    image_dzoom_pipeline_running();
    body();
    mw_registry.recorder_core = nullptr;
  });
}

std::array<UB, 8> request(UB dir, UH speed, UW steps) {
  return {dir, 0, static_cast<UB>(speed), static_cast<UB>(speed >> 8), static_cast<UB>(steps),
          static_cast<UB>(steps >> 8), static_cast<UB>(steps >> 16), static_cast<UB>(steps >> 24)};
}

// Frames of the zoom task until the zoom has ended (HMI 0x40080006) or
// limit frames have passed: the frames it took, -1 when it never ended.
int frames_to_end(int limit, std::vector<int>* stats_off = nullptr) {
  for (int i = 1; i <= limit; ++i) {
    iav_vdsp_isr_count_inc();
    img_dzoom_step();
    img_3a_recovery();
    if (stats_off != nullptr) stats_off->push_back(img_ctx.aaa_any_enabled == 0 ? 1 : 0);
    UW m = 0;
    if (hmi_trcv_msg(&m, 0) == E_OK && m == 0x40080006u) return i;
  }
  return -1;
}

}  // namespace

TEST(ImgDzoomRequest, SpeedIndexAndDelayTable) {
  struct Case {
    UH speed;
    UB index;
  };
  fwh::Run r = on_board([] {
    for (Case c : {Case{0, 2}, Case{1, 0}, Case{2, 1}, Case{5, 4}, Case{6, 2}}) {
      img_dzoom_reset_state();
      dzoom_jobs_reset();
      const auto rec = request(0, c.speed, 0);
      img_dzoom_request(rec.data());
      img_dzoom_state_t st{};
      img_dzoom_get_state(&st);
      EXPECT_EQ(st.speed, c.index) << c.speed;
    }
    // Speed index 0: no delay without class changes, 2 after a change.
    img_dzoom_reset_state();
    dzoom_jobs_reset();
    const auto rec = request(0, 1, 0);
    img_dzoom_request(rec.data());
    EXPECT_EQ(dzoom_delay(0, 0), 0);
    EXPECT_EQ(dzoom_delay(0, 1), 0);
    EXPECT_EQ(dzoom_delay(1, 0), 2);
    EXPECT_EQ(dzoom_delay(1, 1), 2);
    const auto slow = request(0, 5, 0);
    img_dzoom_request(slow.data());
    EXPECT_EQ(dzoom_delay(0, 0), 4);
    EXPECT_EQ(dzoom_delay(1, 0), 6);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgDzoomRequest, GuardsRefuseWithTheirMessages) {
  struct Case {
    const char* name;
    UB state, substate;
    UW frames;
    int result;
    const char* message;
  };
  const Case cases[] = {
      {"video, frame 6", 1, 1, 6, 0, nullptr},
      {"video, frame 5", 1, 1, 5, -1, "Not allow dzoom right after mode switch"},
      {"still", 4, 4, 20, -1, "Not allow dzoom in capturing"},
      {"still requested", 1, 4, 20, -1, "Not allow dzoom in capturing"},
      {"capture", 2, 1, 20, -1, "Not allow dzoom in capturing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      img_ctx.pipeline_state = c.state;
      img_ctx.pipeline_substate = c.substate;
      img_ctx.step_counter = c.frames;
      EXPECT_EQ(img_dzoom_guard(), c.result);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    if (c.message != nullptr) {
      EXPECT_NE(r.console.find(c.message), std::string::npos);
    }
  }
  // A slow-shutter change in progress refuses too.
  fwh::Run r = on_board([] {
    img_ctx.aaa_enable[0] = 1;
    ASSERT_EQ(img_set_slowshutter(0, 15), 0);
    EXPECT_EQ(img_dzoom_guard(), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("Not allow dzoom in slowshutter changing"), std::string::npos);
}

TEST(ImgDzoomSteps, ZoomInHoldsThe3AMovesTheWindowAndRecoversThreeFramesLater) {
  fwh::Run r = on_board([] {
    const auto in = request(0, 1, 5);
    ASSERT_EQ(img_dzoom_request(in.data()), 0);
    EXPECT_EQ(count(0xba000005u, static_cast<VP_INT>(0xba00800cu)), 1);  // from position 0
    EXPECT_EQ(img_ctx.aaa_any_enabled, 0);
    UB st[4] = {};
    img_get_dzoom_status(st);
    EXPECT_EQ(st[1], 1);
    std::vector<int> off;
    const int frames = frames_to_end(40, &off);
    ASSERT_GT(frames, 0);
    // Held while the jobs run, back on at the end.
    EXPECT_EQ(off.front(), 1);
    EXPECT_EQ(img_ctx.aaa_any_enabled, 1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(img_ctx.stat_enables[k], 1) << k;
    img_get_dzoom_status(st);
    EXPECT_EQ(st[1], 0);
    // Five steps from 0 land on step 5, and the window is its row's.
    EXPECT_EQ(st[2] | st[3] << 8, 5);
    sensor_status_t ss{};
    sensor_get_status(&ss);
    const sensor_zoom_row& row = ss.window_table[5];
    UH x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    vin_get_window(&x0, &y0, &x1, &y1);
    EXPECT_EQ(x0, row.window_x);
    EXPECT_EQ(y0, row.window_y);
    EXPECT_EQ(x1, row.window_x + row.window_width - 1);
    EXPECT_EQ(y1, row.window_y + row.window_height - 1);
    // The recovery came three VDSP frames after the last job finished:
    // the statistics were off for those frames.
    int held = 0;
    for (int v : off) held += v;
    EXPECT_GE(held, 3);
    EXPECT_EQ(off.back(), 0);

    // Out 4 stops at row 1, then out 9 ends at 0: the recorder hears of
    // position 0.
    const auto out4 = request(1, 1, 4);
    ASSERT_EQ(img_dzoom_request(out4.data()), 0);
    ASSERT_GT(frames_to_end(40), 0);
    img_get_dzoom_status(st);
    EXPECT_EQ(st[2] | st[3] << 8, 1);
    EXPECT_EQ(count(0xba000005u, static_cast<VP_INT>(0xba00800bu)), 0);
    const auto out = request(1, 1, 9);
    ASSERT_EQ(img_dzoom_request(out.data()), 0);
    ASSERT_GT(frames_to_end(40), 0);
    img_get_dzoom_status(st);
    EXPECT_EQ(st[2] | st[3] << 8, 0);
    EXPECT_EQ(count(0xba000005u, static_cast<VP_INT>(0xba00800bu)), 1);
    // The request from 0 and slot 0 at each row it walked (5, 4 and 1).
    EXPECT_EQ(count(0xba000005u, static_cast<VP_INT>(0xba00800cu)), 11);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("3A Disable"), std::string::npos);
  EXPECT_NE(r.console.find("3A Recovery"), std::string::npos);
}

TEST(ImgDzoomSteps, ARequestToTheCurrentPositionMovesNothingAndTheTopIsTheLastRow) {
  fwh::Run r = on_board([] {
    const auto none = request(1, 1, 3);  // out from 0
    ASSERT_EQ(img_dzoom_request(none.data()), 0);
    img_dzoom_state_t st{};
    img_dzoom_get_state(&st);
    EXPECT_EQ(st.moving, 0);
    EXPECT_EQ(st.in_progress, 0);
    EXPECT_EQ(img_ctx.aaa_any_enabled, 1);
    img_dzoom_reset_state();
    dzoom_jobs_reset();
    const auto far = request(0, 1, 1000);
    ASSERT_EQ(img_dzoom_request(far.data()), 0);
    img_dzoom_get_state(&st);
    EXPECT_EQ(st.target, 40);
    ASSERT_GT(frames_to_end(60), 0);
    UW ratio = 0;
    ASSERT_EQ(img_get_dzoom_ratio(&ratio), 0);
    EXPECT_EQ(ratio, 2000u);  // 1920 wide at row 0, 960 at row 40
    // A still taken now says so in its EXIF.
    img_init_exif_info();
    img_ctx.pipeline_state = 1;
    img_ctx.burst_flag = 0;
    ASSERT_EQ(img_update_exif_info(), 0);
    img_exif_info_t e{};
    exif_info_get(0, &e);
    EXPECT_EQ(e.digital_zoom[0], 2000u);
    EXPECT_EQ(e.digital_zoom[1], 1000u);
    img_ctx.pipeline_state = 0;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgDzoomSteps, StopAndWaitReturnsWhenTheZoomEnds) {
  fwh::Run r = on_board([] {
    EXPECT_EQ(img_dzoom_wait_end(), 0);  // nothing in progress
    const auto in = request(0, 5, 3);
    ASSERT_EQ(img_dzoom_request(in.data()), 0);
    ASSERT_EQ(img_dzoom_stop(), 0);
    // Never stepped: the wait gives up after its limit.
    EXPECT_EQ(img_dzoom_wait_end(), -1);
    ASSERT_GT(frames_to_end(60), 0);
    EXPECT_EQ(img_dzoom_wait_end(), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

namespace {

UH zoom_position() {
  UB st[4] = {};
  img_get_dzoom_status(st);
  return static_cast<UH>(st[2] | st[3] << 8);
}

void expect_window_of_row(int pos) {
  sensor_status_t ss{};
  sensor_get_status(&ss);
  const sensor_zoom_row& row = ss.window_table[pos];
  UH x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  vin_get_window(&x0, &y0, &x1, &y1);
  EXPECT_EQ(x0, row.window_x) << pos;
  EXPECT_EQ(y0, row.window_y) << pos;
  EXPECT_EQ(x1, row.window_x + row.window_width - 1) << pos;
  EXPECT_EQ(y1, row.window_y + row.window_height - 1) << pos;
}

}  // namespace

// A held key asks for every step left in one request: the zoom walks one
// row per job step at the speed table's pace, and a stop ends it on the
// row reached, not at the top.
TEST(ImgDzoomSteps, AHeldKeysRequestWalksRowByRowAndAStopEndsOnTheRowReached) {
  struct Case {
    const char* name;
    UH speed;
    int frames_before_stop;  // 0: never stopped
    int end;
  };
  // Job 0 joins on the first frame and steps from the second. Speed 1:
  // a row a frame; speed 5: four frames' wait after each row (no class
  // change on the first rows).
  const Case cases[] = {
      {"speed 1, stopped after 6 frames", 1, 6, 5},
      {"speed 5, stopped after 11 frames", 5, 11, 2},
      {"speed 1, never stopped", 1, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      const auto all = request(0, c.speed, 40);
      ASSERT_EQ(img_dzoom_request(all.data()), 0);
      std::vector<int> seen;
      for (int f = 0; f < c.frames_before_stop; ++f) {
        iav_vdsp_isr_count_inc();
        img_dzoom_step();
        img_3a_recovery();
        seen.push_back(zoom_position());
      }
      if (c.frames_before_stop > 0) {
        // Never more than a row a frame on the way.
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i] - seen[i - 1], 1) << i;
        ASSERT_EQ(img_dzoom_stop(), 0);
      }
      ASSERT_GT(frames_to_end(400), 0);
      EXPECT_EQ(zoom_position(), c.end);
      EXPECT_EQ(sensor_get_zoom_step(), c.end);
      expect_window_of_row(c.end);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(ImgDzoomMoves, GotoResetAndInitStepTheWindowWhileEncoding) {
  struct Case {
    const char* name;
    int (*call)(void);
    int end;
  };
  const Case cases[] = {
      {"goto 20 from 0", [] { return img_dzoom_goto(20, 1); }, 20},
      {"goto 1 from 20 (out)", [] { return img_dzoom_goto(1, 1); }, 1},
      {"goto 40 from 1", [] { return img_dzoom_goto(40, 1); }, 40},
      {"reset from 40", [] { return img_dzoom_reset(); }, 0},
      {"init 20 from 0", [] { return img_dzoom_init(20); }, 20},
      {"init away from 0: one step in", [] { return img_dzoom_init(5); }, 21},
      {"reset again: the last one's mark was cleared", [] { return img_dzoom_reset(); }, 0},
  };
  fwh::Run r = on_board([&] {
    iav_set_dsp_op_mode(0);
    // The mode set-up ends by refreshing the 3A parameters: counted.
    const auto setups = mw_pending_count("aaa_params_loaded", 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(c.call(), 0);
      img_dzoom_state_t st{};
      img_dzoom_get_state(&st);
      EXPECT_EQ(st.in_progress, 1);
      EXPECT_EQ(st.target, c.end);
      EXPECT_EQ(st.speed, 2);  // speed 3
      EXPECT_EQ(img_ctx.aaa_any_enabled, 0);
      ASSERT_GT(frames_to_end(60), 0);
      EXPECT_EQ(zoom_position(), c.end);
      expect_window_of_row(c.end);
      EXPECT_EQ(img_ctx.aaa_any_enabled, 1);
    }
    // Two ends at 0, each heard by the recorder; nothing of the restart.
    EXPECT_EQ(count(0xba000005u, static_cast<VP_INT>(0xba00800bu)), 2);
    EXPECT_EQ(count(0xba00200bu, 0), 0);
    EXPECT_EQ(mw_pending_count("aaa_params_loaded", 0), setups);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgDzoomMoves, NothingMovesForAKeptPositionTheSameStepAStepOutsideOrAResetAtZero) {
  fwh::Run r = on_board([] {
    iav_set_dsp_op_mode(0);
    struct Case {
      const char* name;
      int step, apply, result;
    };
    const Case cases[] = {
        {"kept, not applied", 20, 0, 0},   {"applied 2", 20, 2, 0},      {"the step in force", 0, 1, 0},
        {"one past the table", 41, 1, -1}, {"below the table", -1, 1, -1}, {"2^31", INT32_MIN, 1, -1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(img_dzoom_goto(c.step, c.apply), c.result);
      img_dzoom_state_t st{};
      img_dzoom_get_state(&st);
      EXPECT_EQ(st.in_progress, 0);
      EXPECT_EQ(st.target, 0);
    }
    EXPECT_EQ(img_dzoom_reset(), 0);
    img_dzoom_state_t st{};
    img_dzoom_get_state(&st);
    EXPECT_EQ(st.in_progress, 0);
    EXPECT_EQ(img_ctx.aaa_any_enabled, 1);
    EXPECT_EQ(g_notices.size(), 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgDzoomMoves, OutsideEncodingResetAndGotoRestartTheSensorAtStepZero) {
  for (bool use_goto : {false, true}) {
    SCOPED_TRACE(use_goto ? "goto" : "reset");
    fwh::Run r = on_board([&] {
      iav_set_dsp_op_mode(0);
      ASSERT_EQ(img_dzoom_goto(20, 1), 0);
      ASSERT_GT(frames_to_end(60), 0);
      ASSERT_EQ(zoom_position(), 20);
      iav_set_dsp_op_mode(1);
      g_notices.clear();
      const auto setups = mw_pending_count("aaa_params_loaded", 0);
      ASSERT_EQ(use_goto ? img_dzoom_goto(40, 1) : img_dzoom_reset(), 0);
      EXPECT_EQ(sensor_get_zoom_step(), 0);
      EXPECT_EQ(zoom_position(), 0);
      img_dzoom_state_t st{};
      img_dzoom_get_state(&st);
      EXPECT_EQ(st.in_progress, 0);
      EXPECT_EQ(st.target, 0);
      EXPECT_EQ(count(0xba00200bu, 0), 1);
      EXPECT_EQ(mw_pending_count("aaa_params_loaded", 0), setups + 1);
      // Mode 0 again: the start rows of column 1, the window of row 0.
      sensor_status_t ss{};
      sensor_get_status(&ss);
      EXPECT_EQ(ss.mode, 0);
      iav_set_dsp_op_mode(0);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

namespace {

// The pipeline commands sent while the default-command list is on: their
// codes in order.
std::array<std::uint8_t, DSP_DEFAULT_LIST_SIZE> g_list{};

void collect_dsp_commands() {
  dsp_default_cmd_init(g_list.data(), 32);
  dsp_default_cmd_mode_set(1);
}

std::vector<UW> dsp_commands() {
  std::uint32_t n = 0;
  std::memcpy(&n, g_list.data() + 4, 4);
  std::vector<UW> codes;
  for (std::uint32_t k = 0; k < n; ++k) {
    UW c = 0;
    std::memcpy(&c, g_list.data() + 8 + k * DSP_CMD_SLOT, 4);
    codes.push_back(c);
  }
  return codes;
}

void stop_collecting() {
  dsp_default_cmd_mode_set(0);
  dsp_default_cmd_init(nullptr, 0);
}

}  // namespace

// A sensor that refuses the restart (stopped: no mode to start again) ends
// it there: -1, no pipeline command, no recorder notice, the zoom and the
// sensor at the step in force. Once the sensor runs again a restart
// completes.
TEST(ImgDzoomMoves, ARefusedSensorRestartSetsNothingUpAndALaterOneCompletes) {
  for (bool use_goto : {false, true}) {
    SCOPED_TRACE(use_goto ? "goto" : "reset");
    const auto restart = [&] { return use_goto ? img_dzoom_goto(40, 1) : img_dzoom_reset(); };
    fwh::Run r = on_board([&] {
      iav_set_dsp_op_mode(0);
      ASSERT_EQ(img_set_cur_mode(1), 0);
      ASSERT_EQ(img_dzoom_goto(20, 1), 0);
      ASSERT_GT(frames_to_end(60), 0);
      ASSERT_EQ(zoom_position(), 20);
      sensor_stop();
      iav_set_dsp_op_mode(1);
      g_notices.clear();
      const auto setups = mw_pending_count("aaa_params_loaded", 0);
      collect_dsp_commands();
      EXPECT_EQ(restart(), -1);
      EXPECT_EQ(dsp_commands(), std::vector<UW>{});
      EXPECT_EQ(count(0xba00200bu, 0), 0);
      EXPECT_EQ(mw_pending_count("aaa_params_loaded", 0), setups);
      EXPECT_EQ(zoom_position(), 20);
      EXPECT_EQ(sensor_get_zoom_step(), 20);
      sensor_status_t ss{};
      sensor_get_status(&ss);
      EXPECT_EQ(ss.mode, SENSOR_MODE_NONE);

      // The sensor streams mode 0 again (at the zoomed window in force):
      // the restart goes through to step 0 and the pipeline set-up.
      ASSERT_EQ(sensor_init(0), 0);
      expect_window_of_row(20);
      EXPECT_EQ(restart(), 0);
      const std::vector<UW> sent = dsp_commands();
      EXPECT_NE(std::find(sent.begin(), sent.end(), 0x2001u), sent.end()) << "no sensor input set-up";
      EXPECT_EQ(count(0xba00200bu, 0), 1);
      EXPECT_EQ(mw_pending_count("aaa_params_loaded", 0), setups + 1);
      EXPECT_EQ(zoom_position(), 0);
      EXPECT_EQ(sensor_get_zoom_step(), 0);
      expect_window_of_row(0);
      stop_collecting();
      iav_set_dsp_op_mode(0);
      img_set_cur_mode(0);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_NE(r.console.find("img_dzoom: sensor restart in mode 255 refused"), std::string::npos);
  }
}

TEST(ImgDzoomCrop, RecordsOfTheVideoAndStillRowsAtEachPosition) {
  struct Case {
    const char* name;
    int pos, mode, result;
    UB map;
    std::array<UH, 8> words;  // x, y, w, h, capture x, y, w, h
  };
  // Video rows of mode 0, still rows of the 1080p still table.
  const Case cases[] = {
      {"video 0", 0, 1, 0, 0, {4, 0, 1920, 1088, 0, 4, 1920, 1080}},
      {"video 0, mode 5", 0, 5, 0, 0, {4, 0, 1920, 1088, 0, 4, 1920, 1080}},
      {"video 20", 20, 1, 0, 0, {4, 0, 1920, 1088, 240, 140, 1440, 810}},
      {"video 40", 40, 1, 0, 0, {380, 212, 1168, 666, 104, 64, 960, 540}},
      {"still 0", 0, 4, 0, 0, {4, 0, 1920, 1088, 0, 4, 1920, 1080}},
      {"still 40", 40, 4, 0, 0, {4, 0, 1920, 1088, 480, 274, 960, 540}},
      {"still 20", 20, 4, 0, 0, {4, 0, 1920, 1088, 240, 140, 1440, 810}},
      {"mode 0", 0, 0, -1, 0, {}},
      {"mode 2", 0, 2, -1, 0, {}},
      {"mode 3", 0, 3, -1, 0, {}},
      {"mode 6", 0, 6, -1, 0, {}},
  };
  fwh::Run r = on_board([&] {
    iav_set_dsp_op_mode(0);
    sensor_mode_info cal{};
    ASSERT_EQ(sensor_get_mode_info(0, &cal), 0);
    ASSERT_NE(cal.window_width, 0u);
    EXPECT_EQ(img_get_dzoom_crop(1, nullptr), -1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (zoom_position() != c.pos) {
        ASSERT_EQ(img_dzoom_goto(c.pos, 1), 0);
        ASSERT_GT(frames_to_end(60), 0);
        ASSERT_EQ(zoom_position(), c.pos);
      }
      std::array<UB, IMG_DZOOM_CROP_SIZE + 1> out{};
      out.fill(0xee);
      ASSERT_EQ(img_get_dzoom_crop(c.mode, out.data()), c.result);
      EXPECT_EQ(out[IMG_DZOOM_CROP_SIZE], 0xee);  // one past the record
      if (c.result != 0) {
        EXPECT_EQ(out[0], 0xee);
        continue;
      }
      std::array<UH, 8> want = c.words;
      if (want[2] == 0xffff) {
        want[2] = static_cast<UH>(cal.window_width);
        want[3] = static_cast<UH>(cal.window_height);
      }
      EXPECT_EQ(out[0], c.map);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(out[1 + 2 * i] | out[2 + 2 * i] << 8, want[i]) << i;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgDzoomMoves, TheInPlaceCommandsReachGotoAndReset) {
  fwh::Run r = on_board([] {
    iav_set_dsp_op_mode(0);
    EXPECT_EQ(img_dispatch(0xb60008aeu, 41, 1), -1);
    EXPECT_EQ(img_dispatch(0xb60008aeu, 20, 1), 0);
    img_dzoom_state_t st{};
    img_dzoom_get_state(&st);
    EXPECT_EQ(st.target, 20);
    ASSERT_GT(frames_to_end(60), 0);
    EXPECT_EQ(img_dispatch(0xb60008a6u, 0, 0), 0);
    img_dzoom_get_state(&st);
    EXPECT_EQ(st.target, 0);
    ASSERT_GT(frames_to_end(60), 0);
    EXPECT_EQ(zoom_position(), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgDzoomCrop, RowAccessorsReadTheRowOfTheMode) {
  fwh::Run r = on_board([] {
    iav_set_dsp_op_mode(0);
    ASSERT_EQ(img_dzoom_goto(40, 1), 0);
    ASSERT_GT(frames_to_end(60), 0);
    // Video row 40 of mode 0: 2000, 960x540 at (104, 64), sensor window
    // (380, 212) 1168x666, timing 3912 x 683, column 3.
    const std::vector<UB> video = {0xd0, 0x07, 0xc0, 0x03, 0x1c, 0x02, 104, 0, 64, 0, 1, 0x7c, 0x01, 0xd4, 0,
                                   0x90, 0x04, 0x9a, 0x02, 0x48, 0x0f, 0xab, 0x02, 0, 6, 3};
    for (int mode : {1, 5}) {
      std::vector<UB> row(IMG_DZOOM_ROW_SIZE + 1, 0xee);
      ASSERT_EQ(img_get_dzoom_row(mode, row.data()), 0) << mode;
      EXPECT_EQ(std::vector<UB>(row.begin(), row.end() - 1), video) << mode;
      EXPECT_EQ(row.back(), 0xee);
    }
    UH x = 1, y = 1, w = 1, h = 1;
    ASSERT_EQ(img_get_dzoom_window(1, &x, &y, &w, &h), 0);
    EXPECT_EQ(std::vector<UH>({x, y, w, h}), std::vector<UH>({380, 212, 1168, 666}));
    ASSERT_EQ(img_get_dzoom_window(4, &x, &y, &w, &h), 0);  // still row 40
    EXPECT_EQ(std::vector<UH>({x, y, w, h}), std::vector<UH>({4, 0, 1920, 1088}));
    ASSERT_EQ(img_get_dzoom_window(2, &x, &y, &w, &h), 0);
    EXPECT_EQ(std::vector<UH>({x, y, w, h}), std::vector<UH>({0, 0, 0, 0}));
    struct Size {
      int mode, index, result;
      std::array<UH, 4> want;
    };
    for (Size c : {Size{1, 20, 0, {240, 140, 1440, 810}}, Size{4, 40, 0, {480, 274, 960, 540}},
                   Size{1, 40, 0, {104, 64, 960, 540}}, Size{1, 41, -1, {}}, Size{1, -1, -1, {}},
                   Size{3, 0, -1, {}}}) {
      std::array<UH, 4> got{};
      EXPECT_EQ(img_get_dzoom_sizes(c.mode, c.index, &got[0], &got[1], &got[2], &got[3]), c.result) << c.index;
      if (c.result == 0) {
        EXPECT_EQ(got, c.want) << c.mode << " " << c.index;
      }
    }
    UB v = 0;
    EXPECT_EQ(img_get_dzoom_step_value(1, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(img_get_dzoom_step_value(0, &v), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

namespace {

// A change of the vignette mirror code takes the calibrated tables again
// under the video crop, mirrored the new way, and makes them the kept video
// compensation; the same code again, or the calibrated vignette off, takes
// nothing.
TEST(ImgDzoomCrop, AMirrorChangeTakesTheCalibratedVignetteAgain) {
  std::unique_ptr<Calibration> cal;
  fwh::Run r = on_board([&] {
    iav_set_dsp_op_mode(0);
    cal = std::make_unique<Calibration>(2);
    std::memset(img_ctx.vig_enable, 1, sizeof img_ctx.vig_enable);
    // Zoom 0's 1920-wide video crop with two levels: the half level, 16 x 10
    // points of 128 pixels; mirror 1 reverses the rows.
    EXPECT_EQ(img_dispatch(0xb60008b9u, 1, 0), 0);
    const img_vig_transfer_t* v = img_vig_calibrated(1);
    ASSERT_EQ(v->columns, 16);
    ASSERT_EQ(v->rows, 10);
    EXPECT_EQ(v->table[0][0], cal_value(1, 0, 9, 0));
    EXPECT_EQ(v->table[1][0], cal_value(1, 2, 9, 0)) << "greens exchanged";
    img_vig_comp_t kept{};
    img_vig_kept(1, &kept);
    EXPECT_EQ(kept.table[0], v->table[0]);
    EXPECT_EQ(kept.flags, 3);
    EXPECT_EQ(kept.enable, 1);
    // The same code: nothing taken again.
    cal->t[1][0][9 * 16] = 0xab;
    EXPECT_EQ(img_dispatch(0xb60008b9u, 1, 0), 0);
    EXPECT_EQ(v->table[0][0], cal_value(1, 0, 9, 0));
    // Back to 0: taken again, the rows in order.
    EXPECT_EQ(img_dispatch(0xb60008b9u, 0, 0), 0);
    EXPECT_EQ(v->table[0][0], cal_value(1, 0, 0, 0));
    EXPECT_EQ(v->table[0][9 * IMG_VIG_STRIDE], 0xab);
    // With the calibrated vignette off the code is only kept.
    img_ctx.vig_enable[2] = 0;
    EXPECT_EQ(img_dispatch(0xb60008b9u, 2, 0), 0);
    EXPECT_EQ(img_ctx.vig_mirror, 2u);
    EXPECT_EQ(v->table[0][0], cal_value(1, 0, 0, 0));
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// A refresh after a sensor mode change takes the calibrated tables again
// and makes them the video compensation only in the camera's pipeline
// modes (1..19, a refused value kept too) with the tables enabled and the
// calibrated data on; otherwise it leaves the tables as they were.
TEST(ImgDzoomCrop, AVignetteRefreshTakesTheCalibrationOnlyInPipelineModesWithItOn) {
  std::unique_ptr<Calibration> cal;
  fwh::Run r = on_board([&] {
    iav_set_dsp_op_mode(0);
    cal = std::make_unique<Calibration>(2);
    img_ctx.pipeline_state = 0;  // kept, not sent: no DSP here
    struct Case {
      const char* what;
      int mode;
      UB table_enable, calibrated;
      bool taken;
    };
    const Case cases[] = {{"mode 1", 1, 1, 1, true},
                          {"mode 19, refused but kept", 19, 1, 1, true},
                          {"mode 20", 20, 1, 1, false},
                          {"no mode", 0, 1, 1, false},
                          {"an auxiliary mode", 100, 1, 1, false},
                          {"tables disabled", 1, 0, 1, false},
                          {"calibrated data off", 1, 1, 0, false}};
    UB mark = 200;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      img_set_cur_mode(k.mode);
      ASSERT_EQ(img_get_cur_mode(), k.mode);
      img_vig_cal().enable = k.table_enable;
      std::memset(img_ctx.vig_enable, 1, sizeof img_ctx.vig_enable);
      img_ctx.vig_enable[2] = k.calibrated;
      const UB before = img_vig_calibrated(1)->table[0] != nullptr ? img_vig_calibrated(1)->table[0][0] : 0;
      cal->t[1][0][0] = ++mark;
      EXPECT_EQ(img_refresh_vignette(), 0);
      const img_vig_transfer_t* v = img_vig_calibrated(1);
      if (k.taken) {
        ASSERT_NE(v->table[0], nullptr);
        EXPECT_EQ(v->table[0][0], mark);
        EXPECT_EQ(v->columns, 16);
        img_vig_comp_t kept{};
        img_vig_kept(1, &kept);
        EXPECT_EQ(kept.table[0], v->table[0]) << "the video compensation";
      } else if (v->table[0] != nullptr) {
        EXPECT_EQ(v->table[0][0], before) << "nothing taken";
      }
    }
    img_set_cur_mode(0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

std::array<sensor_zoom_row, SENSOR_ZOOM_STEPS> g_full_rows{};

void fill_full_rows() {
  for (int k = 0; k < SENSOR_ZOOM_STEPS; ++k) g_full_rows[static_cast<std::size_t>(k)] = full_zoom_row(k);
}

}  // namespace

// The manager starts before the sensor runs (no zoom table); the pipeline
// mode switch of a source selection hands the zoom the table of the sensor
// mode now running, so a zoom-in moves the window. A later switch to
// another mode takes that mode's rows.
TEST(ImgDzoomMoves, AModeSwitchGivesTheZoomTheTableOfTheSensorModeNowRunning) {
  fwh::Run r = on_board([] {
    sensor_zoom_set kept{};
    ASSERT_EQ(sensor_get_zoom_tables(&kept), 0);
    // As at the manager's start: no sensor mode yet, so no table.
    img_dzoom_reset_state();
    sensor_reset_driver();
    dzoom_jobs_reset();
    // The source selection starts the sensor in mode 0, then switches the
    // pipeline to mode 1.
    ASSERT_EQ(sensor_init(0), 0);
    ASSERT_EQ(img_set_cur_mode(1), 0);
    const auto in = request(0, 1, 1);
    ASSERT_EQ(img_dzoom_request(in.data()), 0);
    img_dzoom_state_t st{};
    img_dzoom_get_state(&st);
    EXPECT_EQ(st.target, 1);
    ASSERT_GT(frames_to_end(40), 0) << "the zoom never ended";
    EXPECT_EQ(zoom_position(), 1);
    expect_window_of_row(1);

    // Sensor mode 1 with a table of its own: one step more is its row 2.
    fill_full_rows();
    sensor_zoom_set set = kept;
    set.table[sensor_zoom_entry_of_mode(1)] = g_full_rows.data();
    ASSERT_EQ(sensor_set_zoom_tables(&set), 0);
    ASSERT_EQ(sensor_init(1), 0);
    ASSERT_EQ(img_set_cur_mode(3), 0);
    ASSERT_EQ(img_dzoom_request(in.data()), 0);
    ASSERT_GT(frames_to_end(40), 0);
    EXPECT_EQ(zoom_position(), 2);
    expect_window_of_row(2);
    sensor_status_t ss{};
    sensor_get_status(&ss);
    EXPECT_EQ(ss.window_table, g_full_rows.data());
    ASSERT_EQ(sensor_set_zoom_tables(&kept), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

namespace {

// The window slots of the mode configuration, field by field.
std::vector<UH> window_slots() {
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  std::vector<UH> v;
  const auto add = [&](const sensor_window_slot& s) {
    for (UH f : {s.window_x, s.window_y, s.window_width, s.window_height}) v.push_back(f);
  };
  for (const sensor_window_slot& s : cfg.video_windows) add(s);
  for (const sensor_window_slot& s : cfg.still_windows) add(s);
  return v;
}

}  // namespace

// A refused restart leaves the sensor as it was: every mode's window slot
// in the mode configuration too, not only the zoom step. (The restart sets
// step 0's rows into the slots before the start and, refused, puts the kept
// step's rows back: a mode whose row at the kept step is unfilled keeps
// step 0's window, not the one it had: at kept steps 1 and 20 the slots of
// modes 8 and 9 went from (0, 0) 0x0 to (0, 4) 1920x1080.)
TEST(ImgDzoomMoves, ARefusedSensorRestartLeavesEveryModesWindowSlot) {
  for (int start : {1, 20, 40}) {
    SCOPED_TRACE(start);
    fwh::Run r = on_board([&] {
      iav_set_dsp_op_mode(0);
      ASSERT_EQ(img_set_cur_mode(1), 0);
      ASSERT_EQ(img_dzoom_goto(start, 1), 0);
      ASSERT_GT(frames_to_end(120), 0);
      ASSERT_EQ(zoom_position(), start);
      sensor_stop();
      iav_set_dsp_op_mode(1);
      const std::vector<UH> before = window_slots();
      EXPECT_EQ(img_dzoom_reset(), -1);
      const std::vector<UH> after = window_slots();
      for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(after[i], before[i]) << "slot " << i / 4 << " field " << i % 4;
      iav_set_dsp_op_mode(0);
      img_set_cur_mode(0);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

namespace {

std::array<sensor_zoom_row, SENSOR_ZOOM_STEPS> g_short_rows{};

}  // namespace

// A zoom table whose filled rows end before its last row: a zoom in of any
// length stops at the last filled row (its target, its end position and
// its window), and a stop while moving in aims no further than that row.
TEST(ImgDzoomMoves, AZoomInStopsAtTheTablesLastFilledRow) {
  struct Case {
    const char* name;
    std::vector<int> filled;
  };
  const Case cases[] = {
      {"rows 0 to 10", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"rows 0 to 39 (one before the last)", {}},
      {"rows 0, 1 and 5", {0, 1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> filled = c.filled;
    if (filled.empty())
      for (int k = 0; k < SENSOR_ZOOM_STEPS - 1; ++k) filled.push_back(k);
    const int last = filled.back();
    fwh::Run r = on_board([&] {
      img_dzoom_reset_state();
      sensor_reset_driver();
      dzoom_jobs_reset();
      sensor_zoom_set kept{};
      ASSERT_EQ(sensor_get_zoom_tables(&kept), 0);
      g_short_rows.fill(sensor_zoom_row{});
      for (int k : filled) g_short_rows[static_cast<std::size_t>(k)] = full_zoom_row(k);
      sensor_zoom_set set = kept;
      set.table[sensor_zoom_entry_of_mode(0)] = g_short_rows.data();
      ASSERT_EQ(sensor_set_zoom_tables(&set), 0);
      ASSERT_EQ(sensor_init(0), 0);
      ASSERT_EQ(img_set_cur_mode(1), 0);
      const auto far = request(0, 1, 1000);
      ASSERT_EQ(img_dzoom_request(far.data()), 0);
      img_dzoom_state_t st{};
      img_dzoom_get_state(&st);
      EXPECT_EQ(st.target, last);
      ASSERT_GT(frames_to_end(80), 0) << "the zoom never ended";
      EXPECT_EQ(zoom_position(), last);
      expect_window_of_row(last);
      // From the last row, one step more: nothing moves.
      const auto one = request(0, 1, 1);
      ASSERT_EQ(img_dzoom_request(one.data()), 0);
      img_dzoom_get_state(&st);
      EXPECT_EQ(st.in_progress, 0);
      EXPECT_EQ(zoom_position(), last);
      // Back to row 0, then in again and stopped at once: the stop aims at
      // a filled row no further than the last.
      img_dzoom_reset_state();
      dzoom_jobs_reset();
      ASSERT_EQ(img_set_cur_mode(1), 0);
      ASSERT_EQ(img_dzoom_request(far.data()), 0);
      ASSERT_EQ(img_dzoom_stop(), 0);
      img_dzoom_get_state(&st);
      EXPECT_LE(st.target, last);
      ASSERT_GT(frames_to_end(80), 0);
      EXPECT_LE(zoom_position(), last);
      ASSERT_EQ(sensor_set_zoom_tables(&kept), 0);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

namespace {

// The sensor's zoom tables with mode 0's entry taken away, handed to the
// zoom as a mode switch does.
void mode_zero_without_table(const sensor_zoom_set& kept) {
  sensor_zoom_set set = kept;
  set.table[sensor_zoom_entry_of_mode(0)] = nullptr;
  ASSERT_EQ(sensor_set_zoom_tables(&set), 0);
  ASSERT_EQ(img_dzoom_load_tables(), 0);
}

struct Window {
  UH x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Window&) const = default;
};
Window window() {
  Window w;
  vin_get_window(&w.x0, &w.y0, &w.x1, &w.y1);
  return w;
}

// Frames of the zoom task as it runs them (zoom step, 3A recovery,
// preflash step) until the zoom has ended (HMI 0x40080006): the frames it
// took, -1 when it never ended within limit.
int task_frames_to_end(int limit) {
  for (int i = 1; i <= limit; ++i) {
    iav_vdsp_isr_count_inc();
    img_dzoom_frame();
    UW m = 0;
    if (hmi_trcv_msg(&m, 0) == E_OK && m == 0x40080006u) return i;
  }
  return -1;
}

}  // namespace

// In a sensor mode without zoom tables the zoom task runs only the 3A
// recovery and the preflash: a zoom whose jobs ended before the switch
// recovers three frames later and a preflash goes on, with no window,
// sensor step or recorder traffic. A request there moves nothing and holds
// no statistics, and a zoom under way when the table goes ends where it is,
// so its statistics come back.
TEST(ImgDzoomNoTable, TheZoomTaskRunsOnlyTheRecoveryAndThePreflash) {
  fwh::Run r = on_board([] {
    sensor_zoom_set kept{};
    ASSERT_EQ(sensor_get_zoom_tables(&kept), 0);
    const auto in = request(0, 1, 1);
    ASSERT_EQ(img_dzoom_request(in.data()), 0);
    img_dzoom_state_t st{};
    for (int i = 0; i < 40; ++i) {
      iav_vdsp_isr_count_inc();
      img_dzoom_step();
      img_dzoom_get_state(&st);
      if (st.moving == 0) break;
    }
    ASSERT_EQ(st.moving, 0);
    ASSERT_EQ(zoom_position(), 1);
    ASSERT_EQ(img_ctx.aaa_any_enabled, 0) << "held until the recovery";

    mode_zero_without_table(kept);
    img_ctx.pipeline_state = 3;  // a preflash under way
    img_ctx.preflash_state = 1;
    const Window before = window();
    const int step_before = sensor_get_zoom_step();
    g_notices.clear();
    std::vector<int> preflash;
    for (int i = 0; i < 5; ++i) {
      iav_vdsp_isr_count_inc();
      img_dzoom_frame();
      preflash.push_back(img_ctx.preflash_state);
    }
    EXPECT_EQ(preflash, (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_EQ(img_ctx.aaa_any_enabled, 1) << "the recovery ran";
    img_dzoom_get_state(&st);
    EXPECT_EQ(st.in_progress, 0);
    UW m = 0;
    EXPECT_EQ(hmi_trcv_msg(&m, 0), E_OK);
    EXPECT_EQ(m, 0x40080006u);
    EXPECT_TRUE(window() == before);
    EXPECT_EQ(sensor_get_zoom_step(), step_before);
    EXPECT_TRUE(g_notices.empty());
    img_ctx.pipeline_state = 1;
    img_ctx.preflash_state = 0;

    // A request with no table: nothing moves and nothing is held.
    for (UB dir : {UB{0}, UB{1}}) {
      const auto req = request(dir, 1, 1);
      ASSERT_EQ(img_dzoom_request(req.data()), 0);
      img_dzoom_get_state(&st);
      EXPECT_EQ(st.moving, 0) << int{dir};
      EXPECT_EQ(st.in_progress, 0) << int{dir};
      EXPECT_EQ(img_ctx.aaa_any_enabled, 1) << int{dir};
      EXPECT_GT(task_frames_to_end(10), 0) << int{dir};
      EXPECT_EQ(zoom_position(), 1) << int{dir};
    }
    EXPECT_TRUE(window() == before);
    EXPECT_TRUE(g_notices.empty());

    // The table back, a zoom under way, the table gone: the zoom ends
    // where it is and the statistics come back three frames later.
    ASSERT_EQ(sensor_set_zoom_tables(&kept), 0);
    ASSERT_EQ(sensor_init(0), 0);
    ASSERT_EQ(img_dzoom_load_tables(), 0);
    const auto far = request(0, 5, 39);
    ASSERT_EQ(img_dzoom_request(far.data()), 0);
    for (int i = 0; i < 3; ++i) {
      iav_vdsp_isr_count_inc();
      img_dzoom_frame();
    }
    img_dzoom_get_state(&st);
    ASSERT_EQ(st.moving, 1);
    mode_zero_without_table(kept);
    const int frames = task_frames_to_end(20);
    EXPECT_GT(frames, 0) << "the 3A held for ever";
    EXPECT_GE(frames, 4) << "three VDSP frames after the move ended";
    EXPECT_EQ(img_ctx.aaa_any_enabled, 1);
    ASSERT_EQ(sensor_set_zoom_tables(&kept), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A reset whose move is cut by the zoom table going away (a mode switch)
// ends where its sensor step is: the zoom's position is the sensor's step,
// not the target it never reached, and nothing is left that refuses the
// next reset or goto once the table is back: each moves the zoom again.
TEST(ImgDzoomNoTable, AResetCutByTheTableGoingAwayEndsAtTheSensorStepAndRefusesNothingAfter) {
  struct Case {
    const char* name;
    int (*call)(void);
    int end;
  };
  const Case cases[] = {
      {"reset", [] { return img_dzoom_reset(); }, 0},
      {"goto 1", [] { return img_dzoom_goto(1, 1); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = on_board([&] {
      iav_set_dsp_op_mode(0);
      sensor_zoom_set kept{};
      ASSERT_EQ(sensor_get_zoom_tables(&kept), 0);
      // At 40 first.
      ASSERT_EQ(img_dzoom_goto(40, 1), 0);
      ASSERT_GT(task_frames_to_end(60), 0);
      ASSERT_EQ(zoom_position(), 40);
      // A reset under way, its jobs not all through, then the table goes.
      ASSERT_EQ(img_dzoom_reset(), 0);
      img_dzoom_state_t st{};
      img_dzoom_get_state(&st);
      ASSERT_EQ(st.in_progress, 1);
      iav_vdsp_isr_count_inc();
      img_dzoom_frame();
      img_dzoom_get_state(&st);
      ASSERT_EQ(st.moving, 1);
      mode_zero_without_table(kept);
      ASSERT_GT(task_frames_to_end(20), 0) << "the cut move recovers";
      EXPECT_EQ(zoom_position(), sensor_get_zoom_step()) << "where the zoom is";
      // The table back.
      ASSERT_EQ(sensor_set_zoom_tables(&kept), 0);
      ASSERT_EQ(sensor_init(0), 0);
      ASSERT_EQ(img_dzoom_load_tables(), 0);
      EXPECT_EQ(c.call(), 0);
      img_dzoom_get_state(&st);
      EXPECT_EQ(st.in_progress, 1);
      EXPECT_EQ(st.target, c.end);
      EXPECT_GT(task_frames_to_end(60), 0);
      EXPECT_EQ(zoom_position(), c.end);
      EXPECT_EQ(sensor_get_zoom_step(), c.end);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}
