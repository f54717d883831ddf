// The AE loop on a statistics double: the AE tiles of the statistics block
// written directly (8 x 8 pixel tiles, no shift, so a tile's sum is its mean
// x 64), the sensor at 30 frames per second, the loop stepped frame by
// frame: settling, convergence, the zones at their edges and the ramp.
#include <gtest/gtest.h>

#include <cstring>

#include "aaa/ae.h"
#include "image/sensor.h"
#include "image_bare.h"
#include "ov2710_internal.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

struct Loop {
  ae_io_t io{};
  // Every AE tile's 8-bit mean (a weighted mean of them is mean x 4 x 16
  // before the loop's / 16).
  void tiles(int mean8) {
    UB* blk = static_cast<UB*>(img_stat_block());
    for (int t = 0; t < 96; ++t) {
      const UW sum = static_cast<UW>(64 * mean8);
      blk[12 * t + 4] = static_cast<UB>(sum);
      blk[12 * t + 5] = static_cast<UB>(sum >> 8);
    }
  }
  int frame(int mean8) {
    tiles(mean8);
    ae_algo_run(&io);
    return io.video.index;
  }
};

void start(Loop& l) {
  ae_reset();
  sensor_drv.status.base_fps = 30;
  sensor_drv.status.cur_fps = 30;
  img_ctx.ae_ctrl[0] = 2;
  img_ctx.ae_ctrl[2] = 1;  // uniform metering
  img_ctx.pipeline_state = 1;
  img_ctx.pipeline_substate = 1;
  img_ctx.aeawb_video = {0, 0, 8, 8, 12, 8, 0, 0, 0, 0, 0};
  ae_algo_init();
  l.io = {};
  l.io.video.index = 1000;
}

// Lets the smoothed target reach the settings' 184 on a scene that follows
// it (the luma is 4 x the tile mean), so that the index stays.
void settle_at_target(Loop& l) {
  for (int i = 0; i < 200; ++i) l.frame(static_cast<int>(ae_state_view().target / 4));
  ASSERT_EQ(ae_state_view().target, 184u);
  for (int i = 0; i < 20; ++i) l.frame(46);
}

TEST(AeLoop, SettlesThenHoldsInsideTheTolerance) {
  image_on_stat_pools(kServices, [] {
    ASSERT_EQ(sensor_init(0), 0);
    Loop l;
    start(l);
    settle_at_target(l);
    const int at = l.io.video.index;
    // Inside [lo1, hi1] nothing moves, whatever the frames.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(l.frame(46), at);
    EXPECT_EQ(ae_state_view().luma, 184u);
    // A rebuild (another anti-flicker setting): six frames re-apply the
    // exposure without moving the index, dark as the scene is.
    img_ctx.ae_ctrl[0] = 1;
    ae_algo_init();
    EXPECT_EQ(ae_state_view().settle, 6);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(l.frame(10), at) << i;
      EXPECT_EQ(l.io.update, 1);
    }
    EXPECT_EQ(ae_state_view().settle, 0);
    int moved = at;
    for (int i = 0; i < 20 && moved == at; ++i) moved = l.frame(10);
    EXPECT_LT(moved, at);
  });
}

TEST(AeLoop, ZoneEdgesAndStepModes) {
  struct Case {
    int mean8;       // the scene's tile mean
    int min, max;    // the index step of the first moving frame
  } const cases[] = {
      {46 * 6, 1, 12},         // L = 6T: zone 4, a ramped step (not the large step)
      {46 * 6 + 1, 20, 60},    // L > 6T: step / 16 of some 330 steps
      {46 / 6 + 1, -12, -1},   // L just above T/6 (7 x 4 = 28 >= 184 / 6): zone 12, ramped
      {0, -130, -100},         // nothing metered: luma 0, the very dark step (-768 / 6)
  };
  for (const Case& c : cases) {
    image_on_stat_pools(kServices, [&] {
      ASSERT_EQ(sensor_init(0), 0);
      Loop l;
      start(l);
      settle_at_target(l);
      const int before = l.io.video.index;
      int after = before;
      for (int i = 0; i < 12 && after == before; ++i) after = l.frame(c.mean8);
      EXPECT_GE(after - before, c.min) << c.mean8;
      EXPECT_LE(after - before, c.max) << c.mean8;
    });
  }
}

TEST(AeLoop, OppositeStepsRestartTheRamp) {
  image_on_stat_pools(kServices, [] {
    ASSERT_EQ(sensor_init(0), 0);
    Loop l;
    start(l);
    settle_at_target(l);
    // Bright (zone 1): the ramp grows 1, 2, 3... toward the zone's step.
    int prev = l.io.video.index;
    for (int i = 0; i < 25; ++i) l.frame(46 * 3 / 2 + 5);
    const int bright = l.io.video.index;
    EXPECT_GT(bright, prev);
    // Dark the next frame: the first step of the other sign is 0.
    prev = bright;
    EXPECT_EQ(l.frame(46 * 2 / 3 - 3), prev);
    EXPECT_LT(l.frame(46 * 2 / 3 - 3), prev);
  });
}

}  // namespace
