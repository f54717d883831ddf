// The AE scale and exposure program on the board's sensor driver: the
// power-of-two tables, steps between lumas, the program of each rate key
// (every index of the low-light run covered, one step of exposure per index)
// and the EV-index mapping at its ends.
#include <gtest/gtest.h>

#include <cmath>

#include "aaa/ae.h"
#include "image/sensor.h"
#include "image_bare.h"
#include "ov2710_internal.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

TEST(AeTables, PowersOfTwoAreRoundedQ10) {
  struct Case {
    int n, entries;
    std::function<double(int)> up, down;
  };
  const Case cases[] = {
      {16, 97, [](int i) { return double(ae_up16()[i]); }, [](int i) { return double(ae_down16()[i]); }},
      {32, 97, [](int i) { return double(ae_up32()[i]); }, [](int i) { return double(ae_down32()[i]); }},
      {64, 193, [](int i) { return double(ae_up64()[i]); }, [](int i) { return double(ae_down64()[i]); }},
      {128, 769, [](int i) { return double(ae_up128()[i]); }, [](int i) { return double(ae_down128()[i]); }},
  };
  for (const Case& c : cases)
    for (int i = 0; i < c.entries; ++i) {
      ASSERT_EQ(c.up(i), std::round(1024 * std::exp2(double(i) / c.n))) << c.n << " up " << i;
      ASSERT_EQ(c.down(i), std::round(1024 * std::exp2(-double(i) / c.n))) << c.n << " down " << i;
    }
}

TEST(AeTables, RatioToSteps) {
  struct Case {
    int n;
    UW cur, ref;
    int steps;
  } const cases[] = {
      {16, 100, 100, 0},    {16, 200, 100, -16},   {128, 200, 100, -128}, {128, 100, 200, 128},
      {32, 400, 100, -64},  {64, 100, 800, 192},   {16, 6400, 100, -96},  // beyond the table: its end
      {24, 200, 100, 0},    {128, 0, 0, 768},  // nothing against nothing: the whole table
  };
  for (const Case& c : cases) EXPECT_EQ(ae_ratio_to_steps(c.n, c.cur, c.ref), c.steps) << c.n << " " << c.cur << "/" << c.ref;
}

// The picture's exposure of a program entry in 1/128 EV: a longer shutter
// (smaller index) and more gain (smaller AGC row, larger digital gain) give
// more.
double exposure_steps(int shutter, int agc, int dgain) {
  return -shutter + (96 - agc) * 8 + 128 * std::log2(dgain / 1024.0);
}

void check_program(int key_rate, int want_key) {
  const ae_program_view p = ae_program();
  ASSERT_TRUE(p.built);
  EXPECT_EQ(p.rate_key, want_key) << key_rate;
  ASSERT_GT(p.r1 + p.r2, 0);
  for (int i = 0; i < p.r1; ++i)
    ASSERT_TRUE(p.shutter[0][i] != 0 || p.shutter[1][i] != 0) << "key " << want_key << " index " << i;
  // Each index one step less exposure than the one before, within a step,
  // in the line that covers both.
  for (int i = 1; i < p.r1 + p.r2; ++i) {
    bool ok = false;
    for (int l = 0; l < 2 && !ok; ++l)
      for (int m = 0; m < 2 && !ok; ++m) {
        if (p.shutter[l][i] == 0 || p.shutter[m][i - 1] == 0) continue;
        const double d = exposure_steps(p.shutter[m][i - 1], p.agc[m][i - 1], p.dgain[m][i - 1]) -
                         exposure_steps(p.shutter[l][i], p.agc[l][i], p.dgain[l][i]);
        ok = std::fabs(d - 1) <= 1.05;
      }
    ASSERT_TRUE(ok) << "key " << want_key << " index " << i;
  }
  EXPECT_EQ(p.region[0][0], 0);
  EXPECT_EQ(p.region[0][1], p.r1);
  EXPECT_EQ(p.region[1][0], p.r1 + 1);
  EXPECT_EQ(p.region[2][0], p.r1 + p.r2 + 2);
  EXPECT_EQ(p.max_index, p.r1 + p.r2 - 1 - (p.r2 > 256 ? 256 : 0));
  // The bright end reaches the shortest shutter.
  const int last = p.r1 + p.r2 - 1;
  EXPECT_EQ(std::max(p.shutter[0][last], p.shutter[1][last]), 2047) << want_key;
}

// The sensor's rate as read, the anti-flicker setting, and the rate key the
// program must be built for.
TEST(AeProgram, EveryRateKeyCoversItsIndicesInSteps) {
  struct Case {
    int rate, setting, key;
  } const cases[] = {
      {30, 1, 30}, {30, 2, 50}, {25, 2, 25}, {25, 1, 30}, {60, 1, 60}, {60, 2, 100}, {50, 2, 50}, {50, 1, 60},
      {15, 1, 30}, {120, 1, 120}, {120, 2, 120},
  };
  for (const Case& c : cases) {
    ae_reset();
    image_on_sensor(kServices, [&] {
      sensor_drv.status.base_fps = static_cast<UH>(c.rate);
      sensor_drv.status.cur_fps = static_cast<UH>(c.rate);
      img_ctx.ae_ctrl[0] = static_cast<UB>(c.setting);
      ae_algo_init();
      check_program(c.rate, c.key);
    });
  }
}

TEST(AeProgram, UnsupportedRatesBuildNothing) {
  for (int rate : {45, 240}) {
    ae_reset();
    image_on_sensor(kServices, [&] {
      sensor_drv.status.base_fps = static_cast<UH>(rate);
      img_ctx.ae_ctrl[0] = 2;
      ae_algo_init();
      EXPECT_FALSE(ae_program().built) << rate;
      img_exposure_t e{};
      EXPECT_EQ(ae_map_index(0, 100, &e), -1);
      // The loop then leaves the kept exposure as it is.
      ae_io_t io{};
      io.video = {7, 1000, 50, 0, 1024, 0, 0};
      ae_algo_run(&io);
      EXPECT_EQ(io.update, 0);
      EXPECT_EQ(io.video.shutter, 1000);
    });
  }
}

TEST(AeProgram, MappingClampsToItsEnds) {
  ae_reset();
  image_on_sensor(kServices, [&] {
    sensor_drv.status.base_fps = 30;
    img_ctx.ae_ctrl[0] = 2;
    ae_algo_init();
    const ae_program_view p = ae_program();
    img_exposure_t lo{}, floor{}, hi{}, top{};
    ASSERT_EQ(ae_map_index(0, 0, &lo), 0);
    EXPECT_EQ(ae_state_view().at_floor, 1);
    ASSERT_EQ(ae_map_index(0, p.min_index, &floor), 0);
    EXPECT_EQ(lo.shutter, floor.shutter);
    EXPECT_EQ(lo.agc, floor.agc);
    EXPECT_EQ(lo.index, p.min_index);
    ASSERT_EQ(ae_map_index(0, p.max_index + 500, &hi), 0);
    ASSERT_EQ(ae_map_index(0, p.max_index, &top), 0);
    EXPECT_EQ(ae_state_view().at_floor, 0);
    EXPECT_EQ(hi.shutter, top.shutter);
    EXPECT_EQ(hi.index, p.max_index);
    // A second init with the same inputs keeps the program and the settling.
    ae_algo_init();
    EXPECT_EQ(ae_program().r1, p.r1);
  });
}

}  // namespace
