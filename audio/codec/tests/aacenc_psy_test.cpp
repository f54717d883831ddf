#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "aacenc_psy.h"
#include "psy_rig.h"

namespace {

std::vector<std::int16_t> noise_pairs(std::mt19937& rng, int amp, int mode) {
  std::vector<std::int16_t> p(2048);
  for (int i = 0; i < 1024; ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<int>(rng() % (2u * amp + 1)) - amp);
    p[2 * i] = v;
    p[2 * i + 1] = mode == 0 ? v : static_cast<std::int16_t>(-v);
  }
  return p;
}

TEST(AacencPsy, SilenceCodesNoBandsLongButOneShort) {
  PsyRig rig(1);
  const std::vector<std::int16_t> quiet(2048, 0);
  rig.run(quiet);
  EXPECT_EQ(AACENC_ONLY_LONG, rig.out[0].window_sequence);
  EXPECT_EQ(0, rig.out[0].max_sfb);
  EXPECT_EQ(49, rig.out[0].band_count);
  EXPECT_EQ(1, rig.out[0].window_shape);
  rig.ch[0].bs.next_window_sequence = AACENC_EIGHT_SHORT;  // as after an attack
  rig.run(quiet);
  EXPECT_EQ(AACENC_EIGHT_SHORT, rig.out[0].window_sequence);
  EXPECT_EQ(1, rig.out[0].max_sfb);
  EXPECT_EQ(0, rig.out[0].window_shape);
  EXPECT_EQ(14 * rig.ch[0].bs.group_count, rig.out[0].band_count);
  EXPECT_EQ(14, rig.out[0].bands_per_group);
  EXPECT_EQ(1024, rig.out[0].band_offsets[rig.out[0].band_count]);
}

// Identical channels: the side is silent, every coded band goes M/S and the
// pair's lines become mid (the input) and side (zero).
TEST(AacencPsy, IdenticalAndOppositeChannelsGoMidSide) {
  for (int mode : {0, 1}) {
    PsyRig rig(2);
    std::mt19937 rng(8);
    for (int f = 0; f < 3; ++f) rig.run(noise_pairs(rng, 8000, mode));
    EXPECT_EQ(1, rig.el.common_window);
    ASSERT_GT(rig.out[0].max_sfb, 30);
    EXPECT_EQ(rig.out[0].max_sfb, rig.out[1].max_sfb);
    EXPECT_EQ(2, rig.el.ms_mode) << (mode == 0 ? "L = R" : "L = -R");
    // L = R leaves the side empty; L = -R the mid, up to the transform's
    // rounding of a negated input.
    const std::vector<std::int32_t>& empty = mode == 0 ? rig.spectrum[1] : rig.spectrum[0];
    const std::vector<std::int32_t>& full = mode == 0 ? rig.spectrum[0] : rig.spectrum[1];
    const int lines = rig.out[0].band_offsets[rig.out[0].max_sfb];
    double peak = 0;
    for (int i = 0; i < lines; ++i) peak = std::max(peak, std::abs(double(full[i])));
    ASSERT_GT(peak, 1e6);
    for (int i = 0; i < lines; ++i) ASSERT_LE(std::abs(empty[i]), mode == 0 ? 0 : peak * 1e-4) << mode << " line " << i;
  }
}

TEST(AacencPsy, PreEchoControlAndSpreading) {
  struct Case {
    std::int32_t prev, thr, scale, prev_scale, want;
  };
  const Case cases[] = {
      {0x7FFFFFFF, 5000, 3, 0, 5000},  // after a start or stop: not limited
      {1000, 5000, 3, 3, 2000},        // twice the previous threshold
      {10, 5000, 3, 3, 48},            // but not below 0.01 of this one (truncated)
      {1000, 5000, 4, 3, 500},         // previous at a coarser scale: 2 x 1000 / 4
      {1000, 50000, 2, 3, 8000},       // finer scale: 2 x 1000 x 4
  };
  for (const auto& c : cases) {
    std::int32_t prev = c.prev, thr = c.thr;
    aacenc_pre_echo_limit(&prev, 1, 0x147AE14, &thr, c.scale, c.prev_scale);
    EXPECT_NEAR(c.want, thr, 1) << c.prev << " " << c.thr;
    EXPECT_EQ(c.thr, prev) << "the previous threshold becomes this one";
  }
  std::int32_t v[5] = {0, 1000000, 0, 0, 0};
  const std::int32_t half = 0x40000000;
  const std::int32_t low[5] = {half, half, half, half, half}, high[5] = {half, half, half, half, half};
  aacenc_spread_by_max(5, low, high, v);
  EXPECT_EQ((std::vector<std::int32_t>{500000, 1000000, 500000, 250000, 125000}), std::vector<std::int32_t>(v, v + 5));
}

TEST(AacencPsy, StereoMeasureCurve) {
  for (int r : {-20000, -5000, -100, -99, -10, 0, 10, 99, 100, 400, 20000}) {
    // sum / count chosen so that 37 x sum / count - 241 = r.
    const std::int64_t sum = r + 241;
    const std::int32_t got = aacenc_stereo_measure(sum * 1, 37);
    const double rr = std::clamp<double>(std::trunc(37.0 * sum / 37) - 241, -10000, 10000);
    double y;
    if (std::abs(rr) < 100) {
      y = 100 * rr / (std::floor(rr * rr * 0.7191 / 256) + 100);
    } else {
      y = (rr > 0 ? 157 : -157) - 100 * rr / (std::floor(rr * rr / 100) + 28);
    }
    EXPECT_NEAR(28 * y / 100 + 125, got, 1.5) << r;
  }
}

}  // namespace
