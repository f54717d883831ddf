// AWB on a statistics double: the per-tile R, G, B and luma that image
// control's post-processing leaves in the context (the sensor's own colours,
// the applied gains taken out), for a grey card under a light of cast
// (cr, 1, cb) on the board's sensor, whose native response reads a grey as
// G/R = 1750 and G/B = 1400 (Q10).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "aaa/awb.h"
#include "image/sensor.h"
#include "image_bare.h"
#include "ov2710_internal.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

// Every tile a grey of 8-bit luma y under the cast; tiles in `other` take
// colour (r, g, b) instead.
void tiles(double cr, double cb, int y = 46) {
  img_ctx.tile_count = 96;
  img_ctx.grid[0] = img_ctx.grid[2] = 8;
  img_ctx.grid[1] = img_ctx.grid[3] = 12;
  for (int t = 0; t < 96; ++t) {
    img_ctx.tile_g[t] = static_cast<UH>(16 * y);
    img_ctx.tile_r[t] = static_cast<UH>(std::lround(16 * y * cr * 1024 / 1750.0));
    img_ctx.tile_b[t] = static_cast<UH>(std::lround(16 * y * cb * 1024 / 1400.0));
    img_ctx.tile_y[t] = static_cast<UH>(y);
  }
}

void start() {
  awb_reset();
  sensor_drv.status.base_fps = 30;
  sensor_drv.status.cur_fps = 30;
  img_ctx.pipeline_state = 1;
  img_ctx.pipeline_substate = 1;
  // A calibrated unit equal to the reference: factors 1.0.
  const UH cal[12] = {600, 1024, 730, 410, 1024, 1100, 600, 1024, 730, 410, 1024, 1100};
  for (int i = 0; i < 12; ++i) img_ctx.wb_cal[2 * i] = static_cast<UB>(cal[i]), img_ctx.wb_cal[2 * i + 1] = static_cast<UB>(cal[i] >> 8);
  awb_algo_init();
}

TEST(AwbInit, ThresholdsColourPointsAndPreset) {
  image_on_stat_pools(kServices, [] {
    start();
    const awb_view v = awb_state_view();
    EXPECT_EQ(v.t_big, 716u);
    EXPECT_EQ(v.t_mid, 400u);
    // p0 = (3 P1 + 2 P2) / 5 ... on the R gains of presets 1, 2, 4, 5.
    EXPECT_EQ(v.ct_points[0], (3 * 1000 + 2 * 1250) / 5);
    EXPECT_EQ(v.ct_points[1], (3 * 1250 + 2 * 1000) / 5);
    EXPECT_EQ(v.ct_points[2], (1750 + 1825) / 2);
    EXPECT_EQ(v.ct_points[3], 1825);
    EXPECT_EQ(v.preset, 0);
    EXPECT_EQ(img_ctx.wb_video[0], 1750);
    EXPECT_EQ(img_ctx.wb_video[2], 1400);
    // Positive region weights took the preference weights of their index.
    const UB* blk = awb_params();
    EXPECT_EQ(static_cast<signed char>(blk[2 + 26 * 2 + 24]), 2);
    EXPECT_EQ(static_cast<signed char>(blk[2 + 26 * 3 + 24]), 3);
    EXPECT_EQ(static_cast<signed char>(blk[2 + 26 * 7 + 24]), 1);
  });
}

TEST(AwbEstimate, WhiteRegionsAcrossTheBoardsLights) {
  struct Case {
    const char* name;
    double cr, cb;
    int y;
    int result;
  } const cases[] = {
      {"own light", 1.0, 1.0, 46, 0},      {"warm lamp", 1.35, 0.65, 46, 0}, {"cool shade", 0.7, 1.3, 46, 0},
      {"warmest", 1.6, 0.5, 46, 0},        {"coolest", 0.55, 1.5, 46, 0},    {"red, not a light", 4.0, 1.0, 46, 1},
      {"blue, not a light", 1.0, 4.0, 46, 1}, {"too dark (luma 7)", 1.0, 1.0, 7, 1}, {"clipped (luma 240)", 1.0, 1.0, 240, 1},
      {"darkest kept (luma 8)", 1.0, 1.0, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_on_stat_pools(kServices, [&] {
      start();
      tiles(c.cr, c.cb, c.y);
      UH out[3] = {7, 7, 7};
      ASSERT_EQ(awb_estimate(0, 11, out), c.result);
      if (c.result != 0) {
        EXPECT_EQ(out[0], 7) << "untouched";
        return;
      }
      EXPECT_NEAR(out[0], 1750 / c.cr, 1750 / c.cr * 0.01);
      EXPECT_EQ(out[1], 1024);
      EXPECT_NEAR(out[2], 1400 / c.cb, 1400 / c.cb * 0.01);
    });
  }
}

TEST(AwbEstimate, ZeroSumTilesAreNeverWhiteAndColourTilesDoNotCount) {
  image_on_stat_pools(kServices, [] {
    start();
    tiles(1.35, 0.65);
    img_ctx.tile_b[0] = 0;  // a zero colour sum
    img_ctx.tile_r[95] = 0;
    for (int t = 72; t < 80; ++t) img_ctx.tile_r[t] = static_cast<UH>(img_ctx.tile_g[t] * 4);  // red patches
    UH out[3];
    ASSERT_EQ(awb_estimate(0, 11, out), 0);
    const awb_view v = awb_state_view();
    EXPECT_EQ(v.white[0], 0);
    EXPECT_EQ(v.white[95], 0);
    EXPECT_EQ(v.white[72], 0);
    EXPECT_NE(v.white[1], 0);
    EXPECT_NEAR(out[0], 1296, 13);
    EXPECT_NEAR(out[2], 2154, 22);
  });
}

// The run on a scene that does not change: fast start, then the video
// gains reach the estimate and stay; the speed saturates at 64 and the
// settled AWB stops updating.
TEST(AwbRun, ConvergesOnACastThenSettles) {
  for (const double* cast : {(const double[]){1.35, 0.65}, (const double[]){0.7, 1.3}, (const double[]){1.0, 1.0}}) {
    image_on_stat_pools(kServices, [&] {
      start();
      tiles(cast[0], cast[1]);
      awb_io_t io{};
      std::memcpy(io.video, img_ctx.wb_video, 6);
      int updates = 0, last_update = -1;
      for (int f = 0; f < 600; ++f) {
        awb_algo_run(&io);
        if (io.update != 0) ++updates, last_update = f;
      }
      EXPECT_NEAR(io.video[0], 1750 / cast[0], 1750 / cast[0] * 0.02);
      EXPECT_EQ(io.video[1], 1024);
      EXPECT_NEAR(io.video[2], 1400 / cast[1], 1400 / cast[1] * 0.02);
      EXPECT_GT(updates, 3);
      EXPECT_LT(last_update, 500) << "settled: no update for the last frames";
      EXPECT_EQ(awb_state_view().w, 64);
      const UH before[3] = {io.video[0], io.video[1], io.video[2]};
      for (int f = 0; f < 60; ++f) {
        awb_algo_run(&io);
        EXPECT_EQ(io.update, 0);
      }
      EXPECT_EQ(std::memcmp(before, io.video, 6), 0);
    });
  }
}

// Nothing white: the first updates put the preset in; from then on the
// gains stay until 61 failed estimates, when the preset comes back.
TEST(AwbRun, AllTilesRejectedFallsBackToThePreset) {
  image_on_stat_pools(kServices, [] {
    start();
    tiles(4.0, 1.0);
    awb_io_t io{};
    const UH off[3] = {1200, 1024, 1900};
    std::memcpy(io.video, off, 6);
    awb_algo_run(&io);  // the first frame settles the mode
    awb_algo_run(&io);
    EXPECT_EQ(io.update, 1);
    EXPECT_EQ(io.video[0], 1750) << "the preset stands during the first updates";
    EXPECT_EQ(io.video[2], 1400);
    // Past the first three: counted failures, no update, until the 61st.
    std::memcpy(io.video, off, 6);
    int updates_at_61 = 0, frames = 0;
    for (; frames < 2000 && awb_state_view().first < 3; ++frames) awb_algo_run(&io);
    std::memcpy(io.video, off, 6);
    for (; frames < 2000; ++frames) {
      awb_algo_run(&io);
      if (io.update == 1) {
        ++updates_at_61;
        break;
      }
      EXPECT_EQ(io.video[0], 1200);
    }
    EXPECT_EQ(updates_at_61, 1);
    EXPECT_EQ(awb_state_view().fail_count, 0);
    EXPECT_NE(io.video[0], 1200) << "moved toward the preset";
  });
}

TEST(AwbRun, ACalibrationWordOfZeroPrintsTheErrorAndCorrectsNothing) {
  const fwh::Run r = image_on_stat_pools(kServices, [] {
    start();
    img_ctx.wb_cal[4] = img_ctx.wb_cal[5] = 0;  // this unit's B under light 1
    tiles(1.35, 0.65);
    awb_io_t io{};
    std::memcpy(io.video, img_ctx.wb_video, 6);
    for (int f = 0; f < 300; ++f) awb_algo_run(&io);
    EXPECT_NEAR(io.video[0], 1296, 26);
    EXPECT_NEAR(io.video[2], 2154, 44);
  });
  EXPECT_NE(r.console.find("----*****---- WB calibration value error ----*****----"), std::string::npos) << r.console;
}

// A unit whose ratios read 10 % below the reference's under both lights:
// the correction lifts a tile's ratios by 10 % before the regions see them,
// so a grey this unit sees 10 % off reads as the reference's grey.
TEST(AwbEstimate, CalibrationFactorsScaleTheRatios) {
  image_on_stat_pools(kServices, [] {
    start();
    const UH cal[12] = {660, 1024, 803, 451, 1024, 1210, 600, 1024, 730, 410, 1024, 1100};
    for (int i = 0; i < 12; ++i) img_ctx.wb_cal[2 * i] = static_cast<UB>(cal[i]), img_ctx.wb_cal[2 * i + 1] = static_cast<UB>(cal[i] >> 8);
    tiles(1.1, 1.1);
    awb_io_t io{};
    std::memcpy(io.video, img_ctx.wb_video, 6);
    awb_algo_run(&io);
    awb_algo_run(&io);  // calibrates, then estimates
    UH out[3];
    ASSERT_EQ(awb_estimate(0, 11, out), 0);
    EXPECT_NEAR(out[0], 1750, 20);
    EXPECT_NEAR(out[2], 1400, 16);
  });
}

// Still pre-capture: nothing while AE is not converged, then the still
// gains from the estimate and the done mark.
TEST(AwbRun, PreCaptureHandsOverStillGainsOnceAeConverged) {
  const fwh::Run r = image_on_stat_pools(kServices, [] {
    start();
    tiles(0.7, 1.3);
    awb_io_t io{};
    std::memcpy(io.video, img_ctx.wb_video, 6);
    awb_algo_run(&io);
    img_ctx.pipeline_substate = 4;
    io.ae_state = 0;
    awb_algo_run(&io);
    EXPECT_EQ(io.awb_state, 0);
    EXPECT_EQ(io.update, 0);
    io.ae_state = 1;
    awb_algo_run(&io);
    EXPECT_EQ(io.awb_state, 1);
    EXPECT_NEAR(io.still[0], 2500, 50);
    EXPECT_EQ(io.still[1], 1024);
    EXPECT_NEAR(io.still[2], 1077, 22);
    // Back in preview the still mark clears.
    img_ctx.pipeline_substate = 1;
    for (int f = 0; f < 30; ++f) awb_algo_run(&io);
    EXPECT_EQ(awb_state_view().still_done, 0);
  });
  EXPECT_NE(r.console.find("----------- AWB : "), std::string::npos) << r.console;
}

// The parameter block the firmware carries is the generator's output.
TEST(AwbTuning, TheBlockIsTheGeneratorsOutput) {
  const std::string out = tsup::temp_path("awb_tuning.inc");
  int st = -1;
  const std::string said =
      tsup::run(tsup::python3() + " -S " + tsup::source_path("tools/awb_tuning.py") + " " + out + " 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  EXPECT_EQ(tsup::read_text(out), tsup::read_text(tsup::source_path("image/3a/awb_tuning.inc")));
  std::remove(out.c_str());
}

}  // namespace
