// Gain application of one QMF slot, both kernel modes, against double
// arithmetic: gains at their exponents, smoothing, the noise table walk, the
// sinusoid phases and the real mode's spill into the neighbouring subbands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "sbr_tables.h"
#include "sbrdec_kernels.h"

namespace {

constexpr double kQ31 = 2147483648.0;

struct Slot {
  int m;
  std::vector<std::int32_t> re, im, gain, noise, sine, sg, sn;
  std::vector<std::int8_t> gexp, sexp;
  explicit Slot(int n)
      : m(n), re(static_cast<std::size_t>(n + 2)), im(static_cast<std::size_t>(n + 2)),
        gain(static_cast<std::size_t>(n)), noise(static_cast<std::size_t>(n)), sine(static_cast<std::size_t>(n)),
        sg(static_cast<std::size_t>(n)), sn(static_cast<std::size_t>(n)), gexp(static_cast<std::size_t>(n)),
        sexp(static_cast<std::size_t>(n)) {}
  // Rows from subband kx sit one word in, so re[-1] is the low band's top.
  std::int32_t* r() { return re.data() + 1; }
  std::int32_t* i() { return im.data() + 1; }
  void apply(int complex, std::int32_t w, const sbr_gain_refs_t& refs, int kx, int noise_off, sbr_gain_state_t* st) {
    (complex ? sbr_hf_apply_gains_complex : sbr_hf_apply_gains_real)(r(), i(), sg.data(), sn.data(), w, gain.data(),
                                                                      gexp.data(), noise.data(), sine.data(),
                                                                      sexp.data(), refs, kx, m, noise_off, st);
  }
};

TEST(SbrdecGains, ComplexGainsNoiseWalkAndSmoothing) {
  const int m = 4;
  for (std::int32_t w : {0, 0x40000000}) {
    Slot s(m);
    for (int k = 0; k < m; ++k) {
      s.r()[k] = 0x04000000 * (k + 1);
      s.i()[k] = -0x02000000 * (k + 1);
      s.gain[k] = 0x60000000;
      s.sg[k] = 0x20000000;
      s.gexp[k] = static_cast<std::int8_t>(k - 1);  // shifts -1, 0, 1, 2 against reference 0
      s.noise[k] = 0x01000000;
      s.sn[k] = 0x03000000;
    }
    sbr_gain_state_t st{510, 2};
    s.apply(1, w, {0, 0, 0}, 33, 0, &st);
    EXPECT_EQ(2, st.noise_index);  // 510 + 4 wraps
    EXPECT_EQ(3, st.phase);
    const double wd = w / kQ31;
    for (int k = 0; k < m; ++k) {
      const int idx = (511 + k) % 512;
      const double g = wd * 0x20000000 / kQ31 + (1 - wd) * 0x60000000 / kQ31;
      const double q = wd * 0x03000000 / kQ31 + (1 - wd) * 0x01000000 / kQ31;
      const double scale = std::ldexp(1.0, k - 1);
      const double want_re = 0x04000000 * (k + 1) * g * scale + sbr_noise_table[idx][0] * q;
      const double want_im = -0x02000000 * (k + 1) * g * scale + sbr_noise_table[idx][1] * q;
      EXPECT_NEAR(want_re, s.r()[k], 8 * (scale + 1)) << k << " w " << w;
      EXPECT_NEAR(want_im, s.i()[k], 8 * (scale + 1)) << k << " w " << w;
    }
  }
}

TEST(SbrdecGains, ComplexSinusoidTakesItsPhaseAndNoNoise) {
  // Phase p adds the level to re (0), to im with the parity's sign (1, 3),
  // or takes it from re (2); the subband gets no noise whatever the flag.
  const std::int32_t level = 0x01000000;
  for (int p = 0; p < 4; ++p) {
    for (int kx : {32, 33}) {
      Slot s(2);
      s.gain = {0, 0};
      s.noise = {0x7FFFFFFF, 0x7FFFFFFF};
      s.sine = {level, 0};
      s.sexp = {1, 0};  // one above the reference: doubled
      sbr_gain_state_t st{0, p};
      s.apply(1, 0, {0, 0, 0}, kx, 0, &st);
      const bool parity = (kx & 1) != 0;
      const std::int32_t want_re = p == 0 ? 2 * level : (p == 2 ? -2 * level : 0);
      const std::int32_t want_im =
          p == 1 ? (parity ? -2 * level : 2 * level) : (p == 3 ? (parity ? 2 * level : -2 * level) : 0);
      EXPECT_EQ(want_re, s.r()[0]) << p << " " << kx;
      EXPECT_EQ(want_im, s.i()[0]) << p << " " << kx;
      EXPECT_NE(0, s.r()[1]);  // subband 1 has noise at full level
      Slot off(2);
      off.noise = {0x7FFFFFFF, 0x7FFFFFFF};
      sbr_gain_state_t st2{0, p};
      off.apply(1, 0, {0, 0, 0}, kx, 1, &st2);
      EXPECT_EQ(0, off.r()[1]);
      EXPECT_EQ(0, off.i()[1]);
    }
  }
}

// Real mode with zero gains and no noise: only sinusoids and their spill
// show.
TEST(SbrdecGains, RealModeSpillRows) {
  const int m = 8, kx = 20;
  const std::int32_t level = 0x10000000;
  const double spill = 17501992 / kQ31;
  for (int p = 0; p < 4; ++p) {
    Slot s(m);
    s.r()[-1] = 1000;
    s.sine[3] = level;
    sbr_gain_state_t st{0, p};
    s.apply(0, 0, {0, 0, 0}, kx, 1, &st);
    if (p == 0 || p == 2) {
      for (int k = 0; k < m; ++k) EXPECT_EQ(k == 3 ? (p == 0 ? level : -level) : 0, s.r()[k]) << p << " " << k;
      continue;
    }
    // Odd phases: the sinusoid's own subband stays 0, its neighbours move by
    // 0.00815 of it with opposite signs (same parity, opposite differences).
    EXPECT_EQ(0, s.r()[3]);
    const int sign = (((kx + 2) & 1) != 0) == (p == 1) ? 1 : -1;
    EXPECT_NEAR(-sign * level * spill, s.r()[2], 2) << p;
    EXPECT_NEAR(sign * level * spill, s.r()[4], 2) << p;
    for (int k : {0, 1, 5, 6, 7}) EXPECT_EQ(0, s.r()[k]) << p << " " << k;
    EXPECT_EQ(1000, s.r()[-1]);  // no sinusoid at subband 0
    EXPECT_EQ(0, s.r()[m]);
    EXPECT_EQ((p + 1) & 3, st.phase);
  }
  // The edges: a sinusoid at subband 0 reaches the low band's top at its
  // own exponent (4 below: a 16th), one at the last subband reaches kx + M.
  Slot e(m);
  e.sine[0] = level;
  e.sine[m - 1] = level;
  sbr_gain_state_t st{0, 1};
  e.apply(0, 0, {0, 0, 4}, kx, 1, &st);
  const int s_low = (((kx - 1) & 1) != 0) ? 1 : -1;
  const int s_high = (((kx + m) & 1) != 0) ? 1 : -1;
  EXPECT_NEAR(-s_low * level * spill / 16, e.r()[-1], 2);
  EXPECT_NEAR(s_high * level * spill, e.r()[m], 2);
  EXPECT_EQ(0, e.r()[0]);
  // kx + M above 62: the word past the range is left alone.
  Slot top(m);
  top.sine[m - 1] = level;
  sbr_gain_state_t st_top{0, 1};
  top.apply(0, 0, {0, 0, 0}, 56, 1, &st_top);
  EXPECT_EQ(0, top.r()[m]);
}

TEST(SbrdecGains, RealModeSpillStopsAfterSixteenSinusoids) {
  const int m = 24, kx = 16;
  Slot s(m);
  for (int k = 0; k < m; ++k) {
    s.sine[k] = 0x00100000 * (k + 1);  // every neighbour difference non-zero
    s.noise[k] = 0x7FFFFFFF;
  }
  sbr_gain_state_t st{0, 1};
  s.apply(0, 0, {0, 0, 0}, kx, 0, &st);
  for (int k = 0; k < m; ++k) {
    if (k < 16)
      EXPECT_NE(0, s.r()[k]) << k;
    else
      EXPECT_EQ(0, s.r()[k]) << k;  // the 17th sinusoid on: no spill, no noise
  }
  EXPECT_EQ(0, s.r()[m]);  // the last subband did not spill, so nor does kx + M
  EXPECT_EQ(m, st.noise_index);
}

}  // namespace
