// Tables and arithmetic of the decoder core: windows against their
// definitions, the inverse-quantisation tables and values, band tables, the
// transform against a double-precision DCT-IV, the stereo tools, TNS and the
// bounded shifts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "aacdec_internal.h"

namespace {

// Q31 scale: dividing a table entry by 2^31 gives its real value, so 1073741824 (2^30) reads as
// 0.5.
constexpr double kQ31 = 2147483648.0;

// Modified Bessel function of order zero by its power series: each term is the one before times (x
// / 2k)^2. The largest argument used here is 6π, about 18.8, whose terms peak near k = 9 and are
// negligible long before k = 80.
double i0(double x) {
  double s = 1, t = 1;
  for (int k = 1; k < 80; ++k) {
    t *= (x / (2 * k)) * (x / (2 * k));
    s += t;
  }
  return s;
}

// Rising half of a Kaiser-Bessel-derived window: the root of the running kernel sum over the
// total. The half + 1 kernel values are symmetric, so the sums behind w[j] and w[half - 1 - j] add
// up to the total and the two squares add up to 1.
std::vector<double> kbd_ref(int half, double alpha) {
  std::vector<double> w(half), k(half + 1);
  double total = 0;
  for (int j = 0; j <= half; ++j) {
    // r runs from -1 to 1 over the half + 1 points, so the root below has no negative argument and
    // is 0 at both ends.
    const double r = (j - half / 2.0) / (half / 2.0);
    k[j] = i0(M_PI * alpha * std::sqrt(1 - r * r));
    total += k[j];
  }
  double acc = 0;
  for (int j = 0; j < half; ++j) {
    acc += k[j];
    w[j] = std::sqrt(acc / total);
  }
  return w;
}

TEST(AacdecTables, WindowsWithinTwoToMinusTwentyOne) {
  const auto& t = aacdec_tables();
  // 2^-21 of full scale is 1024 steps of a Q31 entry.
  const double tol = std::ldexp(1.0, -21);
  const auto kl = kbd_ref(1024, 4), ks = kbd_ref(128, 6);
  for (int n = 0; n < 1024; ++n) {
    ASSERT_NEAR(t.long_sine[n] / kQ31, std::sin(M_PI * (n + 0.5) / 2048), tol) << n;
    ASSERT_NEAR(t.long_kbd[n] / kQ31, kl[n], tol) << n;
    // Perfect reconstruction: the rising half and its mirror are power complementary.
    const double a = t.long_kbd[n] / kQ31, b = t.long_kbd[1023 - n] / kQ31;
    // An error of tol in a and in b moves the sum of squares by about 2(a + b) tol, at most 2.83
    // tol as a + b peaks at the root of 2; hence the factor 4.
    ASSERT_NEAR(a * a + b * b, 1.0, 4 * tol) << n;
  }
  for (int n = 0; n < 128; ++n) {
    ASSERT_NEAR(t.short_sine[n] / kQ31, std::sin(M_PI * (n + 0.5) / 256), tol) << n;
    ASSERT_NEAR(t.short_kbd[n] / kQ31, ks[n], tol) << n;
  }
}

TEST(AacdecTables, InverseQuantisationTables) {
  const auto& t = aacdec_tables();
  // In Q31 the ends are 0.5^(4/3), about 0.39685, and 1.0, which has no Q31 value and is held as
  // INT32_MAX.
  EXPECT_EQ(t.power[0], 852229440);
  EXPECT_EQ(t.power[256], 2147483647);
  EXPECT_EQ(t.multiplier[0][0], 1073741824);
  EXPECT_EQ(t.multiplier[0][1], 1352829952);
  EXPECT_EQ(t.multiplier[0][2], 1704458880);
  // Each expected entry is floor(4n/3 + f/4) + 1, the exponent that leaves a mantissa in [0.5, 1).
  // For f = 3, n = 1 that is floor(2.083) + 1 = 3, while f = 0, n = 1 gives 2.
  const std::int8_t exp[4][14] = {{1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18},
                                  {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18},
                                  {1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18},
                                  {1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 19}};
  for (int f = 0; f < 4; ++f)
    for (int n = 0; n < 14; ++n) EXPECT_EQ(t.exponent[f][n], exp[f][n]) << f << "," << n;
  // The ends are -sin(4π/9) and sin(3π/7) in Q31; the slack of 64 steps allows for rounding in how
  // the entries are made.
  EXPECT_NEAR(t.tns3[0], -2114858539, 64);
  EXPECT_NEAR(t.tns3[7], 2093641723, 64);
  // The two ends are 256/257 and 256/512 in Q31.
  EXPECT_EQ(t.recip[0], 2139127680);
  EXPECT_EQ(t.recip[255], 1073741824);
}

// q = 1 and 2 at stored scale factor 0, then every magnitude against
// |q|^(4/3) 2^(sf/4).
TEST(AacdecTables, DequantisedValuesAndBandExponents) {
  // A value is mantissa * 2^(e - 31). For q = 1 the exponent 1 and a mantissa near 2^30 give 1.0;
  // for q = 2 the exponent 2 and 1352829892 give about 2.52, which is 2^(4/3).
  EXPECT_EQ(aacdec_band_exponent(1, 0), 1);
  EXPECT_EQ(aacdec_dequant_value(1, 0, 1), 1073741828);
  EXPECT_EQ(aacdec_band_exponent(2, 0), 2);
  EXPECT_EQ(aacdec_dequant_value(2, 0, 2), 1352829892);
  EXPECT_EQ(aacdec_dequant_value(-2, 0, 2), -1352829892);
  // Magnitude 0 has no normalised mantissa and gets the fixed exponent -32, whatever the scale
  // factor remainder.
  EXPECT_EQ(aacdec_band_exponent(0, 3), -32);
  for (int f = 0; f < 4; ++f) {
    for (int q = 1; q <= 8191; ++q) {
      const int e = aacdec_band_exponent(q, f);
      const std::int32_t m = aacdec_dequant_value(q, f, e);
      // With the exponent chosen from the value itself the mantissa keeps its top magnitude bit
      // set, so no precision is lost to headroom.
      ASSERT_GE(m, 1 << 30);
      const double v = m * std::ldexp(1.0, e - 31);
      const double want = std::pow(q, 4.0 / 3.0) * std::pow(2.0, f / 4.0);
      ASSERT_NEAR(v / want, 1.0, 1e-4) << q << " f " << f;
    }
  }
}

TEST(AacdecTables, BandTablesEndAtTheFrameAndCountAsTheStandard) {
  const int longs[12] = {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40};
  const int shorts[12] = {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15};
  for (int i = 0; i < 12; ++i) {
    const aac_band_row_t* r = aacdec_band_row(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rate, aacdec_rates[i]);
    EXPECT_EQ(r->n_long, longs[i]);
    EXPECT_EQ(r->n_short, shorts[i]);
    // The offset tables hold one entry more than the band count. The last is the window length,
    // and strictly rising offsets rule out bands of zero width.
    EXPECT_EQ(r->lng[r->n_long], 1024);
    EXPECT_EQ(r->shrt[r->n_short], 128);
    for (int b = 0; b < r->n_long; ++b) EXPECT_LT(r->lng[b], r->lng[b + 1]);
    for (int b = 0; b < r->n_short; ++b) EXPECT_LT(r->shrt[b], r->shrt[b + 1]);
  }
  // The sampling index has four bits, so 12 to 15 can be asked for; they yield null and callers
  // have to test for it.
  for (int i = 12; i < 16; ++i) EXPECT_EQ(aacdec_band_row(i), nullptr);
}

// The transform of both sizes against a double DCT-IV, for inputs from a
// single line to full-scale noise.
TEST(AacdecTables, TransformMatchesADoubleReference) {
  std::mt19937 rng(5);
  for (const int n : {1024, 128}) {
    for (const int kind : {0, 1, 2, 3, 4}) {
      SCOPED_TRACE(n * 10 + kind);
      std::vector<std::int32_t> x(n);
      std::uniform_int_distribution<std::int32_t> full(-(1 << 30), 1 << 30);
      for (int i = 0; i < n; ++i) {
        // Kinds 3 and 4: one basis vector at full scale, a single peak of the
        // transform (its butterflies meet the largest sums).
        const double basis = std::cos(M_PI / n * (i + 0.5) * ((kind == 3 ? 14 : n / 3) + 0.5));
        // Kind 0 is one line of 2^29, kind 1 noise up to 2^24, kind 2 noise up to 2^30. The basis
        // factor stays just under 2^31 so that the cast cannot overflow.
        x[i] = kind == 0 ? (i == 7 ? (1 << 29) : 0)
                         : (kind == 1 ? full(rng) >> 6 : (kind == 2 ? full(rng) : static_cast<std::int32_t>(basis * 2147483000.0)));
      }
      std::vector<double> ref(n, 0.0);
      for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i) ref[k] += x[i] * std::cos(M_PI / n * (i + 0.5) * (k + 0.5));
      double peak = 0;
      for (const double v : ref) peak = std::max(peak, std::fabs(v));
      // The transform overwrites x and returns a block exponent, so line k stands for x[k] * 2^e
      // and is compared at that scale with the unnormalised sum.
      const int e = aacdec_imdct(x.data(), n);
      double worst = 0;
      for (int k = 0; k < n; ++k) worst = std::max(worst, std::fabs(std::ldexp(x[k], e) - ref[k]));
      // The error is taken relative to the largest line, since lines near zero have no useful
      // relative error of their own.
      EXPECT_LT(worst / peak, 1e-5);
    }
  }
}

TEST(AacdecTables, ShiftsStayBounded) {
  struct Case {
    std::int32_t x;
    int s;
    std::int32_t want;
  };
  // A positive count shifts right with sign fill, even past 31 where the plain operator is
  // undefined: -5 by 40 gives -1. A negative count shifts left and clamps: 0x4000 by -2 is
  // 0x10000, 2^30 by -1 would be 2^31 and becomes INT32_MAX, while -2^30 by -1 is exactly
  // INT32_MIN.
  const Case cases[] = {
      {-5, 40, -1},        {5, 40, 0},          {5, 31, 0},        {-1, 63, -1},     {1, -31, INT32_MAX},
      {-1, -40, INT32_MIN}, {0x4000, -2, 0x10000}, {1 << 30, -1, INT32_MAX}, {-(1 << 30), -1, INT32_MIN},
      {12, 2, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(aacdec_shift(c.x, c.s), c.want) << c.x << " by " << c.s;
  // The count is the left shift that normalises a value without changing its sign: 1 reaches 2^30
  // after 30, -1 reaches -2^31 after 31. Zero cannot be normalised and gives 0.
  EXPECT_EQ(aacdec_fx_norm(0), 0);
  EXPECT_EQ(aacdec_fx_norm(1), 30);
  EXPECT_EQ(aacdec_fx_norm(-1), 31);
  EXPECT_NEAR(aacdec_fx_sqrt(1 << 29) / kQ31, std::sqrt(0.25), 1e-6);
  // The quotient comes back in Q31 and depends only on the ratio, so the small operands 300 and
  // 1000 give 0.3 just as large ones would.
  EXPECT_NEAR(aacdec_fx_div_recip(1 << 28, 1 << 30) / kQ31, 0.25, 1e-3);
  EXPECT_NEAR(aacdec_fx_div_recip(300, 1000) / kQ31, 0.3, 1e-3);
}

// Two channel records over buffers of their own, one long window at 48 kHz.
struct Pair {
  std::int16_t win_exp[2][8]{}, band_exp[2][128]{}, sf[2][128]{};
  std::uint8_t cb[2][128]{};
  std::int32_t spec[2][1024]{};
  aacdec_ms_mask_t ms{};
  aacdec_corr_noise_t corr{};
  aacdec_noise_gen_t noise{};
  aacdec_ics_t ch[2]{};
  // The records point into this object's own arrays, so a Pair has to be built in place: a copy
  // would still point at the buffers of its source. Both channels share one mask, one correlation
  // record and one noise generator.
  explicit Pair(int max_sfb) {
    for (int c = 0; c < 2; ++c) {
      aacdec_ics_t& x = ch[c];
      x.win_exp = win_exp[c];
      x.band_exp = band_exp[c];
      x.sf = sf[c];
      x.cb = cb[c];
      x.spec = spec[c];
      x.ms = &ms;
      x.corr = &corr;
      x.noise = &noise;
      // Index 3 goes with 49 long bands, matching the band table checked above.
      x.info.sf_index = 3;
      x.info.num_bands = 49;
      x.info.max_sfb = static_cast<std::uint8_t>(max_sfb);
      x.info.num_groups = 1;
      x.info.group_len[0] = 1;
      x.info.valid = 1;
    }
    ch[0].common_window = 1;
  }
};

TEST(AacdecTables, MidSideOfEqualChannelsLeavesTheRightSilent) {
  Pair p(2);
  p.ms.present = 2;
  std::memset(p.ms.band, 0xFF, sizeof p.ms.band);
  for (int k = 0; k < 8; ++k) p.spec[0][k] = p.spec[1][k] = (k + 1) << 24;
  p.band_exp[0][0] = p.band_exp[1][0] = 3;
  p.band_exp[0][1] = p.band_exp[1][1] = -32;  // a coded band of zeros
  aacdec_ms_stereo(p.ch);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(p.spec[1][k], 0);
  // Equal inputs of 2^24 at exponent 3 sum to 2^25, which is stored as 2^24 at exponent 4; the
  // difference is zero.
  EXPECT_EQ(p.band_exp[0][0], 4);
  EXPECT_EQ(p.spec[0][0], 1 << 24);  // (m + s) at one exponent higher
}

TEST(AacdecTables, IntensityCopiesOrNegatesTheLeftBand) {
  struct Case {
    int cb;
    bool ms;
    int sign;
  };
  // Codebook 15 keeps the sign and 14 inverts it; a set mid/side flag inverts once more, so 14
  // with the flag is positive again.
  const Case cases[] = {{15, false, 1}, {14, false, -1}, {15, true, -1}, {14, true, 1}};
  for (const Case& c : cases) {
    Pair p(1);
    p.cb[1][0] = static_cast<std::uint8_t>(c.cb);
    p.sf[1][0] = -100;  // position 0
    p.ms.band[0] = c.ms ? 1 : 0;
    for (int k = 0; k < 4; ++k) p.spec[0][k] = (k + 1) << 26;
    p.band_exp[0][0] = 5;
    aacdec_intensity_stereo(p.ch, 1);
    for (int k = 0; k < 4; ++k) {
      // Left and right may carry different band exponents, so they are compared as real values,
      // not as mantissas.
      const double left = p.spec[0][k] * std::ldexp(1.0, p.band_exp[0][0] - 31);
      const double right = p.spec[1][k] * std::ldexp(1.0, p.band_exp[1][0] - 31);
      EXPECT_NEAR(right, c.sign * left, std::fabs(left) * 1e-8) << c.cb << c.ms;
    }
  }
}

TEST(AacdecTables, NoiseInBothChannelsUnderMidSideIsShared) {
  Pair p(1);
  p.ms.band[0] = 1;
  for (int c = 0; c < 2; ++c) {
    p.cb[c][0] = 13;
    p.sf[c][0] = 40;
    p.ch[c].pns_flags[0] = 1;
    p.ch[c].pns_started = 1;
  }
  aacdec_reconstruct_cpe(p.ch);
  // The flag has to be cleared for such a band: a mid/side step over two equal noise bands would
  // leave the right one silent.
  EXPECT_EQ(p.ms.band[0], 0);
  bool any = false;
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(p.spec[0][k], p.spec[1][k]);
    // Two silent bands would also be equal, so at least one line must be non-zero.
    any = any || p.spec[0][k] != 0;
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(p.noise.counter, 1);
}

TEST(AacdecTables, TnsOfOrderZeroOrAnEmptyRangeChangesNothing) {
  Pair p(40);
  for (int k = 0; k < 1024; ++k) p.spec[0][k] = (k * 7919) % 4001 - 2000;
  std::vector<std::int32_t> before(p.spec[0], p.spec[0] + 1024);
  p.ch[0].tns_present = 1;
  p.ch[0].n_filt[0] = 2;
  p.ch[0].tns[0][0] = {45, 49, 1, 4, 3, {1, -2, 3}};  // above TNS_MAX_BANDS and max_sfb: empty
  p.ch[0].tns[0][1] = {0, 45, 1, 4, 0, {}};          // order 0
  aacdec_tns_channel(&p.ch[0]);
  EXPECT_EQ(std::vector<std::int32_t>(p.spec[0], p.spec[0] + 1024), before);
  // Counter-check: the same filter with an order and a non-zero coefficient must alter the
  // spectrum, which shows that the unchanged result above was not due to TNS being skipped
  // altogether.
  p.ch[0].tns[0][1].order = 2;
  p.ch[0].tns[0][1].coef[0] = 3;
  aacdec_tns_channel(&p.ch[0]);
  EXPECT_NE(std::vector<std::int32_t>(p.spec[0], p.spec[0] + 1024), before);
}

}  // namespace

namespace {

// One channel's filterbank run over successive frames. The state and the overlap carry over from
// one frame() to the next, so the order of calls matters, while the spectrum and window exponents
// in channel 0 are set by the test before each call.
struct Bank {
  std::int32_t overlap[512]{};
  std::int32_t out[1024]{};
  aacdec_fb_state_t fb{};
  Pair p{0};
  Bank() { aacdec_fb_open(&fb, overlap); }
  void frame(int seq, int shape) {
    p.ch[0].info.window_sequence = static_cast<std::uint8_t>(seq);
    p.ch[0].info.window_shape = static_cast<std::uint8_t>(shape);
    aacdec_filterbank(&fb, &p.ch[0], out);
  }
};

bool all_zero(const std::int32_t* x, int n) {
  for (int i = 0; i < n; ++i)
    if (x[i] != 0) return false;
  return true;
}

// A loud frame, then zero spectra: the old frame's windowed tail, then silence.
TEST(AacdecFilterbank, ZeroSpectrumAfterALoudFrameGivesTheTailThenSilence) {
  Bank b;
  b.p.spec[0][10] = 1 << 30;
  b.p.win_exp[0][0] = 12;
  b.frame(ONLY_LONG, 0);
  EXPECT_FALSE(all_zero(b.out, 1024));
  std::memset(b.p.spec[0], 0, sizeof b.p.spec[0]);
  b.frame(ONLY_LONG, 1);
  EXPECT_FALSE(all_zero(b.out, 1024));
  b.frame(ONLY_LONG, 0);
  EXPECT_TRUE(all_zero(b.out, 1024));
  // The saved half must be exactly zero too, or a rounding residue would leak into later frames.
  EXPECT_TRUE(all_zero(b.overlap, 512));
}

// Long then eight short without a start window, and every other pair of
// sequences: they overlap without touching anything past the frame.
TEST(AacdecFilterbank, AnyPairOfSequencesOverlaps) {
  for (int a = 0; a < 4; ++a) {
    for (int c = 0; c < 4; ++c) {
      Bank b;
      for (int k = 0; k < 1024; k += 37) b.p.spec[0][k] = (k & 1) ? (1 << 28) : -(1 << 28);
      // All eight exponents are set because a sequence of short windows has one for each window.
      for (int w = 0; w < 8; ++w) b.p.win_exp[0][w] = 10;
      b.frame(a, 0);
      // The spectrum is written again so that the second frame does not depend on what the first
      // call left in the buffer.
      for (int k = 0; k < 1024; k += 37) b.p.spec[0][k] = (k & 1) ? (1 << 28) : -(1 << 28);
      b.frame(c, 1);
      EXPECT_FALSE(all_zero(b.out, 1024)) << a << "->" << c;
    }
  }
}

// Full scale with a large exponent saturates; no sample wraps to the other
// sign (one long block: no saturated tail or neighbouring short block is
// added in, whose sums of saturated parts may take either sign).
TEST(AacdecFilterbank, FullScaleSaturatesWithoutWrapping) {
  for (const int seq : {ONLY_LONG, LONG_START}) {
    // Both banks get the same spectrum, but soft is 48 powers of two lower; it stays clear of the
    // limits and supplies the sign that each loud sample must have.
    Bank loud, soft;
    for (int k = 0; k < 1024; ++k) loud.p.spec[0][k] = soft.p.spec[0][k] = (k % 3 == 0) ? 0x7FFFFFFF : -0x7FFFFFFF;
    for (int w = 0; w < 8; ++w) {
      loud.p.win_exp[0][w] = 40;
      soft.p.win_exp[0][w] = -8;
    }
    loud.frame(seq, 0);
    soft.frame(seq, 0);
    int saturated = 0;
    for (int k = 0; k < 1024; ++k) {
      if (soft.out[k] > 0) {
        EXPECT_GT(loud.out[k], 0) << k;
      }
      if (soft.out[k] < 0) {
        EXPECT_LT(loud.out[k], 0) << k;
      }
      saturated += std::abs(loud.out[k]) > (1 << 30) ? 1 : 0;
    }
    // Without samples beyond half scale the sign checks would pass and prove nothing about the
    // limits.
    EXPECT_GT(saturated, 0);
  }
}

}  // namespace
