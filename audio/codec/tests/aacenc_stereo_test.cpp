#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aacenc_fx.h"
#include "aacenc_stereo.h"

namespace {

aacenc_element_t pair() {
  aacenc_element_t e{};
  e.type = AACENC_ID_CPE;
  e.channel_count = 2;
  e.channel_index[0] = 0;
  e.channel_index[1] = 1;
  return e;
}

// At 48000 Hz the angle factor's divisor, bit rate - 48000^2 / 72000, is 0
// for a 32000 bit/s pair: the factor takes 1 as for a negative divisor.
TEST(AacencStereoWidth, OpenAndReopenParameters) {
  struct Case {
    std::int32_t bit_rate, rate, angle_factor;
  };
  const Case cases[] = {{32000, 48000, 1}, {31000, 48000, 1}, {48000, 24000, 400000 / (48000 - 8000)},
                        {40000, 44100, 400000 / (40000 - 27011)}, {20000, 32000, 400000 / (20000 - 14222)}};
  for (const auto& c : cases) {
    aacenc_stereo_width_t s;
    aacenc_stereo_width_open(&s, 2, c.bit_rate, c.rate, 80, c.rate * 652 / 2048);
    EXPECT_EQ(c.angle_factor, s.angle_factor) << c.bit_rate << "@" << c.rate;
    const std::int64_t avg = static_cast<std::int64_t>(c.bit_rate) * 1024 / c.rate;
    EXPECT_EQ(882000000 / (avg * c.rate), s.release_rate);
    EXPECT_EQ(441000000 / (avg * c.rate), s.attack_rate);
    EXPECT_EQ(std::max<std::int64_t>(0, 100 - avg / 26) * 1200 / 100, s.angle);
    EXPECT_EQ(1, s.enabled);
    EXPECT_EQ(7000, s.smoothed_pe);
    EXPECT_EQ(-10, s.smoothed_side_mid);
    EXPECT_EQ(1200, s.max_angle);
    EXPECT_EQ(50000, s.max_pe_excess);
  }
  aacenc_stereo_width_t s;
  aacenc_stereo_width_open(&s, 2, 48000, 24000, 80, 7640);
  s.max_angle = 600;
  s.left_energy = 77;
  aacenc_stereo_width_reopen(&s, 2, 40000, 24000, 80, 7640);
  EXPECT_EQ(std::max<std::int64_t>(0, 100 - 40000LL * 1024 / 24000 / 26) * 600 / 100, s.angle);
  EXPECT_EQ(77, s.left_energy) << "statistics survive";
  aacenc_stereo_width_open(&s, 1, 48000, 24000, 80, 100);
  EXPECT_EQ(0, s.enabled);
}

TEST(AacencStereoWidth, FixedAnglesMixTowardMid) {
  struct Case {
    std::int32_t angle;
    std::int16_t l, r, want_l, want_r;
  };
  const Case cases[] = {
      {602, 1000, -1000, 500, -500},     // a = 0.75, b = 0.25
      {602, 32767, 32767, 32767, 32767},  // limited to 32767
      {602, -32768, -32768, -32768, -32768},
      {1204, 1000, 0, 625, 375},          // width 1/4: a = 0.625
  };
  for (const auto& c : cases) {
    aacenc_stereo_width_t s;
    aacenc_stereo_width_open(&s, 2, 32000, 24000, 80, 7640);
    s.fixed_angle = c.angle;
    std::vector<std::int16_t> pcm = {c.l, c.r, c.l, c.r};
    const auto e = pair();
    aacenc_stereo_width(&s, 2, &e, pcm.data(), 2);
    EXPECT_EQ(c.angle, s.angle);
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(c.want_l, pcm[2 * i], 1) << c.angle << " " << c.l << "," << c.r;
      EXPECT_NEAR(c.want_r, pcm[2 * i + 1], 1) << c.angle << " " << c.l << "," << c.r;
    }
  }
}

TEST(AacencStereoWidth, AngleZeroAndDisabledLeaveTheInput) {
  std::vector<std::int16_t> pcm(2048);
  for (int i = 0; i < 2048; ++i) pcm[i] = static_cast<std::int16_t>((i * 7919) % 60000 - 30000);
  const auto e = pair();
  aacenc_stereo_width_t s;
  aacenc_stereo_width_open(&s, 2, 32000, 24000, 80, 7640);
  s.pe_weight = 0;  // no PE excess: the target angle stays 0
  s.angle = 0;
  auto copy = pcm;
  aacenc_stereo_width(&s, 2, &e, copy.data(), 1024);
  EXPECT_EQ(0, s.angle);
  for (int i = 0; i < 2048; ++i) ASSERT_NEAR(pcm[i], copy[i], 1) << i;
  s.enabled = 0;
  const aacenc_stereo_width_t before = s;
  copy = pcm;
  EXPECT_EQ(0, aacenc_stereo_width(&s, 2, &e, copy.data(), 1024));
  EXPECT_EQ(pcm, copy);
  EXPECT_EQ(0, std::memcmp(&before, &s, sizeof s));
}

// Pre-mix energies can go negative (a mid energy above the channels'):
// their logarithm is the floor value -128, the frame goes on. Both floored,
// the left/right level difference is 0 though the channels differ by 6 dB;
// a side energy of 0 is floored the same in the side/mid ratio.
TEST(AacencStereoWidth, NegativePreMixEnergiesAndStatistics) {
  aacenc_stereo_width_t s;
  aacenc_stereo_width_open(&s, 2, 32000, 24000, 80, 7640);
  aacenc_stereo_width_stats(&s, 1 << 20, 1 << 24, 18454938, 0, 11, 11, 5000, 100);
  EXPECT_EQ(1 << 20, s.left_energy) << "scale 11: shifted by 0";
  EXPECT_EQ((100LL * 5000 + 900LL * 7000) / 1000, s.smoothed_pe);
  s.width = 0x40000000;  // w = 0.5: eL = 0.75 L + 0.25 R - 0.75 mid < 0, eR likewise
  s.prev_lr_ratio = 50;
  const std::int32_t side_mid_before = s.smoothed_side_mid;
  std::vector<std::int16_t> pcm(2048, 100);
  const auto e = pair();
  aacenc_stereo_width(&s, 2, &e, pcm.data(), 1024);
  EXPECT_EQ(0, s.prev_lr_ratio) << "|3 (ld eL - ld eR) / 4| with both at -128";
  EXPECT_EQ((10 * (3 * (-128 - fx_log2_quarter(18454938)) / 4) + 90 * side_mid_before) / 100, s.smoothed_side_mid);
  EXPECT_GE(s.angle, 0);
  EXPECT_LE(s.angle, s.max_angle);
  aacenc_stereo_width_stats(&s, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 20, 5, 0, 0);
  EXPECT_EQ(0x7FFFFFFF, s.left_energy) << "shifted left with saturation";
  EXPECT_EQ((1 << 20) >> 12, s.right_energy);
}

}  // namespace

namespace {

// Near the rate where the angle factor's divisor reaches 1 the factor is
// 400000: PE excess x 100 x factor x n is far past 32 bits, and the angle
// must follow the same capped target as with a small factor.
TEST(AacencStereoWidth, LargeAngleFactorTargetsAsASmallOne) {
  std::vector<std::int16_t> pcm(2048);
  for (int i = 0; i < 1024; ++i) {
    pcm[2 * i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
    pcm[2 * i + 1] = static_cast<std::int16_t>((i * 104729) % 16000 - 8000);
  }
  const auto e = pair();
  std::int32_t angles[2][3] = {};
  const std::int32_t factors[2] = {2000, 400000};
  for (int k = 0; k < 2; ++k) {
    aacenc_stereo_width_t s;
    aacenc_stereo_width_open(&s, 2, 8001, 24000, 80, 7640);
    ASSERT_EQ(400000, s.angle_factor);
    s.angle_factor = factors[k];
    for (int f = 0; f < 3; ++f) {
      aacenc_stereo_width_stats(&s, 1 << 24, 1 << 23, 1 << 22, 1 << 21, 11, 11, 60000, 100);
      auto copy = pcm;
      aacenc_stereo_width(&s, 2, &e, copy.data(), 1024);
      angles[k][f] = s.angle;
    }
  }
  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(angles[0][f], angles[1][f]) << "frame " << f;
    EXPECT_GT(angles[1][f], 0) << "frame " << f;
  }
}

}  // namespace
