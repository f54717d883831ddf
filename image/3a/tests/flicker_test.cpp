// Anti-flicker detection on a statistics double: the top tile row written
// frame by frame (8 x 8 pixel tiles, no shift, so a tile's sum is its luma),
// the detector against a python3 reader of its description, and the state
// machine the AE loop steps under the automatic setting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "aaa/ae.h"
#include "aaa/flicker.h"
#include "image/sensor.h"
#include "image_bare.h"
#include "ov2710_internal.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

// Every AE tile's luma (its sum with 8 x 8 tiles); the top row's first.
void tiles(int top, int rest) {
  UB* blk = static_cast<UB*>(img_stat_block());
  for (int t = 0; t < 96; ++t) {
    const int v = t < 12 ? top : rest;
    blk[12 * t + 4] = static_cast<UB>(v);
    blk[12 * t + 5] = static_cast<UB>(v >> 8);
  }
}

void start(int fps) {
  ae_reset();
  sensor_drv.status.base_fps = static_cast<UH>(fps);
  sensor_drv.status.cur_fps = static_cast<UH>(fps);
  img_ctx.ae_ctrl[0] = 0;  // automatic anti-flicker
  img_ctx.ae_ctrl[2] = 1;
  img_ctx.byte_c = 0;
  img_ctx.pipeline_state = 1;
  img_ctx.pipeline_substate = 1;
  img_ctx.aeawb_video = {0, 0, 8, 8, 12, 8, 0, 0, 0, 0, 0};
  ae_algo_init();
}

// The top row's swing: mains of hz flickering seen at fps (0: steady).
int top_row(int hz, int fps, int n) {
  if (hz == 0) return 2944;
  return static_cast<int>(std::lround(2944 + 150 * std::cos(2 * M_PI * 2 * hz * n / fps + 0.3)));
}

struct RefRun {
  std::vector<double> y1, y2;
  int hz = 0, frame = -1;
  double e1 = 0, e2 = 0;
};

RefRun reference(const std::vector<int>& xs, int fps) {
  const std::string in = tsup::temp_path("flicker_in.txt");
  FILE* f = std::fopen(in.c_str(), "w");
  for (int x : xs) std::fprintf(f, "%d\n", x);
  std::fclose(f);
  int status = -1;
  const std::string out = tsup::run(tsup::python3_stdlib() + " " + FLICKER_REF + " " + std::to_string(fps) + " < " + in, &status);
  std::remove(in.c_str());
  EXPECT_EQ(status, 0) << out;
  RefRun r;
  std::istringstream s(out);
  std::string word;
  while (s >> word) {
    if (word == "verdict") {
      s >> r.hz >> r.e1 >> r.e2 >> r.frame;
      break;
    }
    double a = 0, b = 0;
    s >> a >> b;
    r.y1.push_back(a);
    r.y2.push_back(b);
  }
  return r;
}

// Each filter output, the energies and the verdict equal the reader's, and
// the verdict comes on frame 100 counted from 0, never before.
TEST(FlickerDetector, FiltersAndVerdictFollowTheReader) {
  struct Case {
    int fps, hz, want;
  } const cases[] = {
      {30, 50, 50},  // 100 Hz beats at 10 Hz: filter 2
      {30, 60, 60},  // 120 Hz is 4 whole cycles a frame: nothing seen, the 30 fps default
      {30, 0, 60},   {25, 0, 50},  // E1 = E2 = 0
      {25, 60, 60},  // 120 Hz beats at 5 Hz: filter 1
      {60, 50, 50},  {50, 60, 60},
  };
  tsup::require_tool(tsup::python3());
  image_on_stat_pools(kServices, [&] {
    ASSERT_EQ(sensor_init(0), 0);
    for (const Case& c : cases) {
      start(c.fps);
      flicker_start_detection();
      std::vector<int> xs;
      std::vector<double> y1, y2;
      UB st[4] = {};
      int n = 0;
      for (; n < 200; ++n) {
        xs.push_back(top_row(c.hz, c.fps, n));
        tiles(xs.back(), 2944);
        flicker_detector_run(1, 0);
        y1.push_back(flicker_state_view().y1);
        y2.push_back(flicker_state_view().y2);
        flicker_get_status(st);
        if (st[1] == 0) break;
      }
      EXPECT_EQ(n, 100) << c.fps << " fps " << c.hz << " Hz";
      EXPECT_EQ(st[2], c.want) << c.fps << " fps " << c.hz << " Hz";
      const RefRun r = reference(xs, c.fps);
      EXPECT_EQ(r.hz, c.want);
      EXPECT_EQ(r.frame, n);
      ASSERT_EQ(r.y1.size(), y1.size());
      for (std::size_t i = 6; i < y1.size(); ++i) {
        EXPECT_NEAR(y1[i], r.y1[i], 1e-9 * (1 + std::fabs(r.y1[i]))) << i;
        EXPECT_NEAR(y2[i], r.y2[i], 1e-9 * (1 + std::fabs(r.y2[i]))) << i;
      }
      EXPECT_NEAR(flicker_state_view().e1, r.e1, 1e-9 * (1 + r.e1));
      EXPECT_NEAR(flicker_state_view().e2, r.e2, 1e-9 * (1 + r.e2));
      // A stop clears the verdict and the filters.
      flicker_set_enable(0);
      flicker_get_status(st);
      EXPECT_EQ(st[0] | st[1] | st[2], 0);
      EXPECT_EQ(flicker_state_view().frame, 0u);
    }
  });
}

// One AE frame with the detector stepped as the frame control does.
int frame(ae_io_t& io, int top, int rest) {
  tiles(top, rest);
  UB st[4];
  flicker_get_status(st);
  if (st[0] == 1) flicker_detector_run(1, 0);
  ae_algo_run(&io);
  return ae_state_view().flicker_state;
}

// The AE loop with the target settled at 184 (a luma of 4 x the tile mean /
// 64), then a re-detect request.
void settled(ae_io_t& io, int fps) {
  start(fps);
  io = {};
  io.video.index = 1000;
  for (int i = 0; i < 200; ++i) {
    const int t = static_cast<int>(ae_state_view().target / 4);
    frame(io, 64 * t, 64 * t);
  }
  ASSERT_EQ(ae_state_view().target, 184u);
}

// Settled, then in state 11 past the loop's wait, so that the next frame
// steps the detection.
void detecting(ae_io_t& io) {
  settled(io, 30);
  ae_set_flicker(11, 0);
  while (ae_state_view().skip > 0) frame(io, 46 * 64, 46 * 64);
}

TEST(FlickerDetection, ARequestRebuildsThenDetectsAndAppliesTheVerdict) {
  image_on_stat_pools(kServices, [] {
    ASSERT_EQ(sensor_init(0), 0);
    ae_io_t io{};
    settled(io, 30);
    EXPECT_EQ(ae_state_view().flicker_state, 20);
    EXPECT_EQ(ae_state_view().flicker_base, 1);  // the 30 fps default
    img_ctx.byte_c = 1;
    int n = 0, started = -1, verdict = -1;
    for (; n < 400 && verdict < 0; ++n) {
      const int s = frame(io, top_row(50, 30, n), 46 * 64);
      UB st[4];
      flicker_get_status(st);
      if (started < 0 && st[0] == 1) started = n;
      if (s == 22) verdict = n;
    }
    EXPECT_EQ(img_ctx.byte_c, 0);
    ASSERT_GE(started, 0);
    ASSERT_GE(verdict, 0);
    EXPECT_GE(verdict - started, 101);
    EXPECT_EQ(ae_state_view().flicker_base, 2);
    EXPECT_EQ(img_ctx.flicker_base, 2);
    EXPECT_EQ(ae_program().rate_key, 50);  // the 50 Hz program at 30 fps
    // Past the rebuild's settling the detection is done.
    for (int i = 0; i < 10; ++i) frame(io, 46 * 64, 46 * 64);
    EXPECT_EQ(ae_state_view().flicker_state, 20);
  });
}

TEST(FlickerDetection, EdgeCases) {
  image_on_stat_pools(kServices, [] {
    ASSERT_EQ(sensor_init(0), 0);
    ae_io_t io{};
    // 120 frames per second never starts on a request.
    start(120);
    img_ctx.byte_c = 1;
    EXPECT_EQ(flicker_detect_step(20), 20);
    EXPECT_EQ(img_ctx.byte_c, 0);
    EXPECT_EQ(ae_state_view().flicker_state, 20);

    // Luma exactly 3 x target is no scene for detection; just under it is,
    // and so is just over target / 3 (61).
    struct Scene {
      int mean8;
      bool starts;
    } const scenes[] = {{138, false}, {137, true}, {16, true}, {15, false}};
    for (const Scene& sc : scenes) {
      detecting(io);
      UB st[4] = {};
      for (int i = 0; i < 5; ++i) frame(io, 64 * sc.mean8, 64 * sc.mean8);
      flicker_get_status(st);
      EXPECT_EQ(st[0] == 1, sc.starts) << sc.mean8 << " luma " << ae_state_view().luma;
      EXPECT_EQ(ae_state_view().flicker_state, sc.starts ? 11 : 10) << sc.mean8;
    }

    // An unusable scene gives up after 5 x frame rate frames.
    detecting(io);
    int n = 0;
    while (n < 400 && frame(io, 64 * 200, 64 * 200) != 20) ++n;
    EXPECT_EQ(flicker_state_view().counter, 5 * 30 + 1);

    // Still capture while detecting stops it and asks for a re-detect.
    detecting(io);
    frame(io, 64 * 46, 64 * 46);
    UB st[4];
    flicker_get_status(st);
    ASSERT_EQ(st[1], 1);
    img_ctx.pipeline_substate = 4;
    frame(io, 64 * 46, 64 * 46);
    EXPECT_EQ(ae_state_view().flicker_state, 20);
    flicker_get_status(st);
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(img_ctx.byte_c, 1);

    // A detector still running after 10 x frame rate frames is an error.
    settled(io, 30);
    ae_set_flicker(11, 0);
    flicker_start_detection();
    flicker_detector_run(0, 1);
    n = 0;
    while (n < 400 && flicker_detect_step(11) == 11) ++n;
    EXPECT_EQ(n, 10 * 30);
  });
}

}  // namespace
