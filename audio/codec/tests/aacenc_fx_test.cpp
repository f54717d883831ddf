/*
 * Pins down the fixed-point helpers, the bit writer and the FFT that the encoder builds on. Tables
 * are recomputed from their formulas, the arithmetic is held to exact values at its edges and to
 * error bounds on random input, and the bit writer is checked byte by byte. The FFT is compared
 * with a direct double-precision DFT, over rising amplitudes and then at the largest input. Fixed
 * seeds make the random cases repeat from run to run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "aacenc_fx.h"

namespace {

TEST(AacencFxTables, RecomputedFromTheirDefinitions) {
  EXPECT_EQ(0x7FFFFFFF, fx_pow2_table[0]);
  for (int i = 1; i < 256; ++i) {
    // The table holds values rounded to float, so the same rounding is repeated here before the
    // cast. Entry 0 is tested apart because 2^31 does not fit an int32.
    const float v = static_cast<float>(std::ldexp(std::exp2(-i / 256.0), 31));
    ASSERT_EQ(static_cast<std::int32_t>(v), fx_pow2_table[i]) << i;
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(16384 * 16 / (9 + i), fx_recip_seed[i]) << i;
  // An entry packs the sine in the high half and the cosine in the low half, scaled by 16384. A
  // length takes 3 * len entries, in the order 2j, j, 3j, so 8, 32 and 128 need 3 * 168 = 504. A
  // mismatch returns -1, which also fails the caller's count.
  const auto check = [](const std::uint32_t* t, std::initializer_list<int> lens) {
    int pos = 0;
    for (int len : lens) {
      const double phi = 2 * M_PI / (4 * len);
      for (int j = 0; j < len; ++j) {
        for (int k : {2 * j, j, 3 * j}) {
          const auto s = static_cast<std::int16_t>(t[pos] >> 16);
          const auto c = static_cast<std::int16_t>(t[pos] & 0xFFFF);
          if (std::lround(16384 * std::sin(k * phi)) != s || std::lround(16384 * std::cos(k * phi)) != c) {
            ADD_FAILURE() << "twiddle L=" << len << " j=" << j;
            return -1;
          }
          ++pos;
        }
      }
    }
    return pos;
  };
  EXPECT_EQ(504, check(aacenc_fft_twiddles_a, {8, 32, 128}));
  EXPECT_EQ(60, check(aacenc_fft_twiddles_b, {4, 16}));
  EXPECT_EQ(11585, std::lround(16384 * std::cos(M_PI / 4)));
}

struct FxCase {
  const char* what;
  std::int32_t got;
  std::int32_t want;
};

TEST(AacencFx, OperationsGiveTheirExactValues) {
  // Values are Q31, with 2^31 standing for 1. fx_log2_quarter rounds 4 * log2 of that fraction
  // down: 0x60000000 is 0.75, whose result of about -1.66 becomes -2. The root of raw 1 is 2^15.5,
  // about 46340.95, cut to 46340. Zero and negative inputs to the logarithm share the floor of
  // -128.
  const FxCase cases[] = {
      {"div a/a", fx_div(12345, 12345), 2147483644},
      {"div -a/a", fx_div(-12345, 12345), -2147483644},
      {"div min/min", fx_div(INT32_MIN, INT32_MIN), 2147483644},
      {"div_sat a>=b", fx_div_sat(7, 5), 0x7FFFFFFF},
      {"pow2 -1/4", fx_pow2_frac(-1, 4), 1805811328},
      {"pow2 -4/4", fx_pow2_frac(-4, 4), 1073741823},
      {"pow2 -1/1", fx_pow2_frac(-1, 1), 1073741823},
      {"pow2 0", fx_pow2_frac(0, 3), 0x7FFFFFFF},
      {"pow2 -124/4 shift capped", fx_pow2_frac(-124, 4), 0},
      {"log2q 0", fx_log2_quarter(0), -128},
      {"log2q negative (a pre-mix energy below 0)", fx_log2_quarter(-5), -128},
      {"log2q min", fx_log2_quarter(INT32_MIN), -128},
      {"log2q max", fx_log2_quarter(0x7FFFFFFF), -1},
      {"log2q 0x60000000", fx_log2_quarter(0x60000000), -2},
      {"log2q 0x40000000", fx_log2_quarter(0x40000000), -4},
      {"log2q 1", fx_log2_quarter(1), -124},
      {"sqrt 0", fx_sqrt(0), 0},
      {"sqrt 0.5", fx_sqrt(0x40000000), 1518500248},
      {"sqrt max", fx_sqrt(0x7FFFFFFF), 2147483644},
      {"sqrt 1", fx_sqrt(1), 46340},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

TEST(AacencFx, DivisionAndSquareRootTrackTheirRealValues) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Setting the low bit keeps the divisor from being 0, and the remainder makes a smaller than
    // b, so the quotient stays below 1.
    const std::int32_t b = static_cast<std::int32_t>(rng() >> 1) | 1;
    const std::int32_t a = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(b));
    const double want = std::ldexp(static_cast<double>(a) / b, 31);
    ASSERT_NEAR(want, fx_div(a, -b) * -1.0, 64.0) << a << "/" << b;
    // The growing shift spreads x from 31 significant bits down to 2, so small values and 0 are
    // tried as well.
    const std::int32_t x = static_cast<std::int32_t>(rng() >> (1 + i % 30));
    ASSERT_NEAR(std::sqrt(std::ldexp(x, 31)), fx_sqrt(x), 8.0 + std::sqrt(std::ldexp(x, 31)) * 2e-8) << x;
    if (x > 0) {
      const int q = fx_log2_quarter(x);
      const double l = 4 * std::log2(std::ldexp(x, -31));
      ASSERT_LE(q, l + 1e-9) << x;
      ASSERT_GT(q, l - 1.01) << x;
    }
  }
}

TEST(AacencBitbuf, WritesFromAMidByteOffsetKeepingTheBitsInFront) {
  std::uint8_t buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  bitbuf_t bb;
  bitbuf_init(buf, &bb, 4, 3);
  // Bits are numbered from the low end and written from the high end: skipping 3 bits leaves bit 4
  // as the next one, and 32 - 3 = 29 bits of room.
  EXPECT_EQ(4, bb.write_bit);
  EXPECT_EQ(29, bb.capacity_bits);
  EXPECT_EQ(1, bitbuf_put(&bb, 0, 1));
  EXPECT_EQ(0xEF, buf[0]);  // bit 4 cleared, bits 7..5 kept
  // The low 12 bits are 0x0A5: the first four, 0, fill the lower half of buf[0] and 0xA5 goes to
  // buf[1].
  bitbuf_put(&bb, 0xFFFF0A5u, 12);  // only the low 12 bits count
  EXPECT_EQ(0xE0, buf[0]);
  EXPECT_EQ(0xA5, buf[1]);
  EXPECT_EQ(13, bb.bit_count);
}

TEST(AacencBitbuf, WrapsFromTheEndBackToTheStart) {
  std::uint8_t buf[3] = {};
  bitbuf_t bb;
  bitbuf_init(buf, &bb, 3, 8);  // circular over bytes 1 and 2
  bitbuf_put(&bb, 0xABCD, 16);
  bitbuf_put(&bb, 0x12, 8);
  EXPECT_EQ(0, buf[0]);
  EXPECT_EQ(0x12, buf[1]);
  EXPECT_EQ(0xCD, buf[2]);
  // Writing resumes at byte 2, so 0x89, 0xAB, 0xCD and 0xEF land in bytes 2, 1, 2, 1 and the later
  // ones replace the earlier.
  EXPECT_EQ(32, bitbuf_put(&bb, 0x89ABCDEFu, 32));
  EXPECT_EQ(0xEF, buf[1]);
}

// The largest distance of the FFT's output from the double DFT with the
// positive exponent and 1/N.
double worst_dft_error(const std::vector<aacenc_cplx_t>& x, const std::vector<aacenc_cplx_t>& y, int n) {
  double worst = 0;
  for (int k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    for (int i = 0; i < n; ++i)
      s += std::complex<double>(x[i].re, x[i].im) * std::polar(1.0, 2 * M_PI * i * k / n);
    s /= n;
    worst = std::max(worst, std::abs(s - std::complex<double>(y[k].re, y[k].im)));
  }
  return worst;
}

TEST(AacencFft, MatchesTheDftAtEverySize) {
  std::mt19937 rng(11);
  for (int n : {4, 8, 16, 32, 64, 128, 512}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<aacenc_cplx_t> x(n), y(n);
      // The rounds use 10, 15, 20 and 26 bits.
      const int bits = 10 + round * 5 + (round == 3 ? 1 : 0);  // up to 2^26 magnitudes
      for (auto& v : x) {
        v.re = static_cast<std::int32_t>(rng() % (2u << bits)) - (1 << bits);
        v.im = static_cast<std::int32_t>(rng() % (2u << bits)) - (1 << bits);
      }
      ASSERT_EQ(0, aacenc_fft(x.data(), y.data(), n));
      // The reference is computed from x after the transform has run, so this relies on aacenc_fft
      // leaving its input unchanged.
      const double worst = worst_dft_error(x, y, n);
      // Truncating passes lose a few units each; 14-bit twiddles a part in 10^4.
      EXPECT_LT(worst, 16.0 + std::ldexp(1.0, bits) * 1e-4) << "N=" << n << " bits=" << bits << " worst " << worst;
    }
  }
}

// Inputs right under 2^27, the bound the callers keep: constant, a
// rotating phasor at the last bin, and random signs at full size.
TEST(AacencFft, MatchesTheDftAtTheInputBound) {
  constexpr std::int32_t kMax = (1 << 27) - 1;
  std::mt19937 rng(3);
  for (int n : {4, 8, 16, 32, 64, 128, 512}) {
    for (int shape = 0; shape < 3; ++shape) {
      std::vector<aacenc_cplx_t> x(n), y(n);
      for (int i = 0; i < n; ++i) {
        // Shapes 0 and 1 gather the whole signal in one bin, the first or the last. The factor 1/N
        // brings that bin back to the input's size, so the output needs as much range as the
        // input.
        if (shape == 0) {
          x[i] = {kMax, -kMax};
        } else if (shape == 1) {
          x[i] = {static_cast<std::int32_t>(std::lround(kMax * std::cos(-2 * M_PI * i * (n - 1) / n))),
                  static_cast<std::int32_t>(std::lround(kMax * std::sin(-2 * M_PI * i * (n - 1) / n)))};
        } else {
          x[i] = {(rng() & 1) ? kMax : -kMax, (rng() & 1) ? kMax : -kMax};
        }
      }
      ASSERT_EQ(0, aacenc_fft(x.data(), y.data(), n));
      const double worst = worst_dft_error(x, y, n);
      EXPECT_LT(worst, 16.0 + std::ldexp(1.0, 27) * 1e-4) << "N=" << n << " shape " << shape;
    }
  }
}

TEST(AacencFft, RefusesSizesAboveItsTablesAndWritesNothing) {
  std::vector<aacenc_cplx_t> x(1024, aacenc_cplx_t{5, 5}), y(1024, aacenc_cplx_t{-1, -1});
  for (int n : {256, 1024, 2048}) {
    // At 2048 the buffers are shorter than the size asked for, so the refusal has to come before
    // any access to them.
    EXPECT_EQ(1, aacenc_fft(x.data(), y.data(), n)) << n;
    EXPECT_EQ(-1, y[0].re);
  }
}

TEST(AacencFft, ImpulsesGiveFlatAndRotatingSpectra) {
  std::vector<aacenc_cplx_t> x(512, aacenc_cplx_t{0, 0}), y(512);
  x[0] = {1 << 20, 0};
  ASSERT_EQ(0, aacenc_fft(x.data(), y.data(), 512));
  // 2^20 / 512 is exactly 2048, so no rounding error is allowed here.
  for (int k = 0; k < 512; ++k) ASSERT_TRUE(y[k].re == 2048 && y[k].im == 0) << k;
  x[0] = {0, 0};
  x[1] = {1 << 20, 0};
  ASSERT_EQ(0, aacenc_fft(x.data(), y.data(), 512));
  EXPECT_NEAR(2048 * std::cos(2 * M_PI / 512), y[1].re, 2.0);
  // The expected value is about +25; the opposite exponent sign would give -25, far outside the
  // tolerance of 2.
  EXPECT_NEAR(2048 * std::sin(2 * M_PI / 512), y[1].im, 2.0);  // positive exponent
  EXPECT_NEAR(2048 * std::sin(2 * M_PI * 100 / 512), y[100].im, 2.0);
}

}  // namespace
