// Digital zoom on a bare board with the OV2710 model: the guards of a
// request, the speed index and delays, a zoom in and out through the four
// step jobs with the 3A hold and its recovery three VDSP frames later, the
// recorder notices at position 0, and the zoom ratio.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "dsp/transport.h"
#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_dzoom.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "sys/hmi.h"
#include "sys/idc.h"
#include "sys/pending.h"
#include "sys/vin.h"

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
  sensor_reset_driver();
  lens_reset_driver();
  pending_reset();
  mw_pending_reset_all();
  imgr_reset();
  g_notices.clear();
  return fwh::run_bare(kServices, [&] {
    idc_init();
    ASSERT_EQ(sensor_init(0), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba000001u, reinterpret_cast<VP_INT>(&kCore), 0), 0);
    dzoom_jobs_reset();
    img_ctx.pipeline_state = img_ctx.pipeline_substate = 1;
    img_ctx.step_counter = 6;
    for (int k = 0; k < 4; ++k) img_ctx.stat_enables[k] = 1;
    img_ctx.aaa_any_enabled = 1;
    body();
    mw_registry.recorder_core = nullptr;
    fwh::drain_log();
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
    // Mode 0's table has rows 0, 1, 20 and 40: the zoom goes on to 20.
    EXPECT_EQ(st[2] | st[3] << 8, 20);
    sensor_status_t ss{};
    sensor_get_status(&ss);
    const sensor_zoom_row& row = ss.window_table[20];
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

    // Out 9 stops at row 1, then out to 0: the recorder hears of position 0.
    const auto out = request(1, 1, 9);
    ASSERT_EQ(img_dzoom_request(out.data()), 0);
    ASSERT_GT(frames_to_end(40), 0);
    img_get_dzoom_status(st);
    EXPECT_EQ(st[2] | st[3] << 8, 1);
    EXPECT_EQ(count(0xba000005u, static_cast<VP_INT>(0xba00800bu)), 0);
    ASSERT_EQ(img_dzoom_request(out.data()), 0);
    ASSERT_GT(frames_to_end(40), 0);
    img_get_dzoom_status(st);
    EXPECT_EQ(st[2] | st[3] << 8, 0);
    EXPECT_EQ(count(0xba000005u, static_cast<VP_INT>(0xba00800bu)), 1);
    // The request from 0 and slot 0 at each of its three steps.
    EXPECT_EQ(count(0xba000005u, static_cast<VP_INT>(0xba00800cu)), 4);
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
