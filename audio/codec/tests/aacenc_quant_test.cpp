#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "aacenc_quant.h"

namespace {

// The quantiser in double: nearest of the levels q^(4/3) 2^(a/4) below 4,
// floor(m^(3/4) 2^(-3a/16) + 0.4054) from the level between 3 and 4 on.
// *near_edge when m lies so close to a decision that rounding may tip it.
// The firmware's power is a quadratic in the normalised line, within
// 5.3e-4 of the value: values that near a step are not compared.
std::int32_t reference(double m, int a, bool* near_edge) {
  const double step = std::pow(2.0, a / 4.0);
  const auto level = [&](int q) { return std::pow(q, 4.0 / 3.0) * step; };
  *near_edge = false;
  for (int q = 0; q < 4; ++q) {
    const double d = (level(q) + level(q + 1)) / 2;
    if (std::abs(m - d) <= 1e-6 * d + 2.0 / 2147483648.0) *near_edge = true;
    if (m < d) return q;
  }
  const double v = std::pow(m, 0.75) * std::pow(2.0, -3.0 * a / 16) + 0.4054;
  if (std::abs(v - std::round(v)) < 5.5e-4 * v) *near_edge = true;
  return static_cast<std::int32_t>(std::floor(v));
}

TEST(AacQuantiser, MatchesTheExactQuantiserOverGainsAndMagnitudes) {
  std::uint32_t seed = 99;
  int compared = 0;
  for (int a = -160; a <= 12; ++a) {
    std::vector<std::int32_t> lines;
    for (int i = 0; i < 64; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double e = -static_cast<double>((seed >> 8) % 3000) / 100.0;  // 2^0 .. 2^-30
      lines.push_back(static_cast<std::int32_t>(std::min(2147483647.0, std::ldexp(1.0, 31) * std::exp2(e))));
      if (i % 2) lines.back() = -lines.back();
    }
    std::vector<std::int16_t> out(lines.size());
    const std::int32_t largest = aacenc_quantize_lines(a, static_cast<int>(lines.size()), lines.data(), out.data());
    std::int32_t want_largest = 0;
    bool beyond = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      bool edge = false;
      const std::int32_t q = reference(std::abs(static_cast<double>(lines[i])) / 2147483648.0, a, &edge);
      if (q > 32767) {
        beyond = true;
        continue;
      }
      want_largest = std::max(want_largest, q);
      if (edge) continue;
      ++compared;
      EXPECT_EQ(lines[i] < 0 ? -q : q, out[i]) << "gain " << a << " line " << lines[i];
    }
    if (!beyond) {
      EXPECT_NEAR(want_largest, largest, 1 + 5.5e-4 * want_largest) << a;
    }
  }
  EXPECT_GT(compared, 3000);
}

TEST(AacQuantiser, DecisionLevelsGoToTheUpperValue) {
  // Gain -8: half levels 0.125 q^(4/3) without shift.
  struct Case {
    std::int32_t m, q;
  };
  constexpr Case cases[] = {{0x0FFFFFFF, 0}, {0x10000000, 1}, {0x385145F2, 1}, {0x385145F3, 2},
                            {0x6D8BA2CD, 2}, {0x6D8BA2CE, 3}, {0, 0},          {-0x10000000, -1}};
  for (const auto& c : cases) {
    std::int16_t out = 99;
    aacenc_quantize_lines(-8, 1, &c.m, &out);
    EXPECT_EQ(c.q, out) << std::hex << c.m;
  }
}

TEST(AacQuantiser, ExtremesHoldTheirLimits) {
  const std::int32_t lines[] = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
  std::int16_t out[2];
  // A very fine step: far beyond 16 bits, held at 32767 with its sign.
  EXPECT_GT(aacenc_quantize_lines(-200, 2, lines, out), 8191);
  EXPECT_EQ(-32767, out[0]);
  EXPECT_EQ(32767, out[1]);
  // A coarse step: all zero.
  EXPECT_EQ(0, aacenc_quantize_lines(60, 2, lines, out));
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(0, aacenc_quantize_lines(0, 0, lines, out));
}

TEST(AacQuantiser, SpectrumUsesGlobalGainMinusScalefactorAndSkipsUncodedBands) {
  // Two groups of three 2-line bands, two coded per group.
  const std::int32_t offsets[] = {0, 2, 4, 6, 8, 10, 12};
  std::vector<std::int32_t> spectrum(12, 0x10000000);
  const std::int16_t sf[] = {0, 8, 0, 12, 0, 0};
  std::vector<std::int16_t> q(12, 77);
  std::vector<std::uint16_t> mv(6, 77);
  const std::int32_t largest = aacenc_quantize_spectrum(6, 2, 3, offsets, spectrum.data(), -8, sf, q.data(), mv.data());
  // 0.125 at gain -8 lies on the 0|1 decision: 1; at -16 nearest to 2^(4/3); at -20, 4^(3/4) + 0.4054 -> 3.
  const std::vector<std::int16_t> want_q{1, 1, 2, 2, 77, 77, 3, 3, 1, 1, 77, 77};
  const std::vector<std::uint16_t> want_mv{1, 2, 77, 3, 1, 77};
  EXPECT_EQ(want_q, q);
  EXPECT_EQ(want_mv, mv);
  EXPECT_EQ(3, largest);
}

}  // namespace

namespace {

// Distortion in double: the band's lines against the reconstruction of the
// values the quantiser picks.
double reference_distortion(const std::vector<std::int32_t>& m, std::int32_t gain) {
  std::vector<std::int16_t> q(m.size());
  aacenc_quantize_lines(gain, static_cast<int>(m.size()), m.data(), q.data());
  double sum = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    const double r = std::pow(std::abs(q[i]), 4.0 / 3.0) * std::pow(2.0, gain / 4.0) * 2147483648.0;
    sum += (std::abs(static_cast<double>(m[i])) - r) * (std::abs(static_cast<double>(m[i])) - r) / 2147483648.0;
  }
  return std::min(sum, 2147483647.0);
}

TEST(AacQuantiser, BandDistortionIsTheSquaredErrorOfTheChosenLevels) {
  std::uint32_t seed = 5;
  for (int gain = -120; gain <= 0; gain += 3) {
    std::vector<std::int32_t> m(16);
    for (auto& v : m) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<std::int32_t>(std::ldexp(1.0, 31) * std::exp2(-static_cast<double>((seed >> 8) % 2400) / 100.0) * 0.999);
    }
    const double want = reference_distortion(m, gain);
    const double got = aacenc_band_distortion(m.data(), 16, gain);
    EXPECT_NEAR(want, got, 16 + 1e-6 * want) << "gain " << gain;
  }
  // A line on a reconstruction level costs nothing; an empty band is worst.
  const std::int32_t on_level[] = {0x20000000, 0};  // level 1 at gain -8
  EXPECT_EQ(0, aacenc_band_distortion(on_level, 2, -8));
  EXPECT_EQ(0x7FFFFFFF, aacenc_band_distortion(on_level, 0, -8));
  // A finer step never costs more on the same lines.
  const std::int32_t lines[] = {123456789, 98765432, 5555555, 700000000};
  EXPECT_LT(aacenc_band_distortion(lines, 4, -60), aacenc_band_distortion(lines, 4, -40));
}

// Every gain the rate loop and the scalefactor search can reach, on the
// magnitudes at the edges of the shifts (2^30 - 1, 2^30, the largest, the
// smallest, zero): no shift by a negative count or by 32 and more (the
// sanitiser stops the program on one), a zero line stays 0 and coarser steps
// never give larger values (from gain -120 down to where a line of 1 still
// rounds on the truncated decision levels).
TEST(AacQuantiser, EveryGainOnEdgeMagnitudesStaysDefinedAndMonotone) {
  const std::int32_t lines[] = {std::numeric_limits<std::int32_t>::max(), (1 << 30), (1 << 30) - 1, 1, 0,
                                -(1 << 30), std::numeric_limits<std::int32_t>::min() + 1, 3};
  constexpr int kCount = static_cast<int>(std::size(lines));
  std::int16_t prev[kCount];
  for (int gain = -400; gain <= 400; ++gain) {
    std::int16_t out[kCount];
    aacenc_quantize_lines(gain, kCount, lines, out);
    std::int32_t mags[kCount];
    for (int i = 0; i < kCount; ++i) mags[i] = lines[i] < 0 ? -lines[i] : lines[i];
    const std::int32_t dist = aacenc_band_distortion(mags, kCount, gain);
    EXPECT_GE(dist, 0) << "gain " << gain;
    if (gain > -120) {
      for (int i = 0; i < kCount; ++i)
        EXPECT_LE(std::abs(out[i]), std::abs(prev[i])) << "gain " << gain << " line " << i;
    }
    EXPECT_EQ(0, out[4]) << "gain " << gain;
    std::copy(std::begin(out), std::end(out), std::begin(prev));
  }
}

}  // namespace

namespace {

// Far below the first level every decision level is 0: a line of 0 still
// quantises to 0 and costs no distortion.
TEST(AacQuantiser, ZeroLinesStayZeroAtVeryLowGains) {
  const std::int32_t zeros[4] = {0, 0, 0, 0};
  for (const std::int32_t gain : {-132, -160, -200, -260}) {
    std::int16_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(0, aacenc_quantize_lines(gain, 4, zeros, out)) << gain;
    for (const std::int16_t v : out) EXPECT_EQ(0, v) << gain;
    EXPECT_EQ(0, aacenc_band_distortion(zeros, 4, gain)) << gain;
  }
}

}  // namespace
