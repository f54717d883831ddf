/*
 * Checks the filterbank and the window-sequence decision against plain double-precision models.
 * The Q15 tables are recomputed first; the transform model then reads those same tables, so a
 * failure there should be settled before the later ones are judged. The transform test joins the
 * delay line and the new input into one frame, windows it and compares a direct cosine sum with
 * the scaled spectrum. The block-switch tests run frames through one detector state, then align
 * the states of two channels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "aacenc_filterbank.h"

namespace {

#include "filterbank_tables.inc"

// Sums the power series of the modified Bessel function I0. Term k is ((x/2)^k / k!)^2, so it
// follows from the one before by the factor (x/2/k)^2. With x at most 4 pi, the terms shrink from
// k = 7 on.
double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 200; ++k) {
    term *= (x / 2 / k) * (x / 2 / k);
    sum += term;
  }
  return sum;
}

// Rounds to the nearest Q15 step. 1.0 would become 32768, one past the 16-bit range, so it is
// capped at 32767.
int q15(double v) { return std::min(32767, static_cast<int>(std::floor(v * 32768 + 0.5))); }

TEST(AacencFilterbankTables, RecomputedFromTheirDefinitions) {
  std::vector<double> kernel(1025);
  double total = 0;
  for (int n = 0; n <= 1024; ++n) {
    const double r = (n - 512.0) / 512.0;
    kernel[n] = bessel_i0(M_PI * 4 * std::sqrt(1 - r * r));
    total += kernel[n];
  }
  // The window is the square root of a running sum. total includes kernel[1024] while acc stops at
  // kernel[1023]; as the kernel is symmetric, the squares at n and 1023 - n add up to 1, which
  // overlap-add needs.
  double acc = 0;
  for (int n = 0; n < 1024; ++n) {
    acc += kernel[n];
    ASSERT_EQ(q15(std::sqrt(acc / total)), aacenc_kbd_long[n]) << n;
  }
  for (int n = 0; n < 128; ++n) ASSERT_EQ(q15(std::sin(M_PI / 256 * (n + 0.5))), aacenc_sine_short[n]) << n;
  for (int m : {1024, 128}) {
    const std::int16_t* t = m == 1024 ? aacenc_dct4_twiddle_long : aacenc_dct4_twiddle_short;
    for (int n = 0; n < m / 2; ++n) {
      ASSERT_EQ(q15(std::cos(M_PI * (n + 0.125) / m)), t[2 * n]) << m << " " << n;
      ASSERT_EQ(q15(std::sin(M_PI * (n + 0.125) / m)), t[2 * n + 1]) << m << " " << n;
    }
  }
}

double window_value(int ws, int i) {
  if (ws == AACENC_EIGHT_SHORT) return 0;  // handled per short window
  const bool left = i < 1024;
  // The right half is read mirrored, so i = 2047 maps to j = 0. In sequence 1, i = 1599 gives j =
  // 448, the first short sine value, and from i = 1600 (j = 447) on the window is 0.
  const int j = left ? i : 2047 - i;
  const bool kbd = left ? (ws == 0 || ws == 1) : (ws == 0 || ws == 3);
  if (kbd) return aacenc_kbd_long[j] / 32768.0;
  if (j < 448) return 0;
  if (j < 576) return aacenc_sine_short[j - 448] / 32768.0;
  return 1;
}

std::vector<double> mdct_ref(const std::vector<double>& z) {
  const int n = static_cast<int>(z.size());
  const double n0 = (n / 2.0 + 1) / 2;
  std::vector<double> x(n / 2);
  for (int k = 0; k < n / 2; ++k) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += z[i] * std::cos(2 * M_PI / n * (i + n0) * (k + 0.5));
    x[k] = 2 * s;
  }
  return x;
}

// The spectrum with its scale stands for the MDCT of the windowed samples.
TEST(AacencFilterbank, MdctMeetsItsContractForEverySequence) {
  std::mt19937 rng(5);
  for (int ws = 0; ws < 4; ++ws) {
    for (int amp : {32767, 3000, 40}) {
      std::vector<std::int16_t> delay(kAacencDelayLine), input(2 * 1024);
      for (auto& v : delay) v = static_cast<std::int16_t>(static_cast<int>(rng() % (2u * amp + 1)) - amp);
      for (int i = 0; i < 1024; ++i) {
        input[2 * i] = static_cast<std::int16_t>(amp * std::sin(i * 0.05));
        input[2 * i + 1] = static_cast<std::int16_t>(static_cast<int>(rng() % (2u * amp + 1)) - amp);
      }
      // The reference frame has to be copied before the call, because aacenc_mdct moves the delay
      // line. It joins 1600 old samples with the first 448 new ones of the even slots.
      std::vector<double> frame(2048);
      for (int i = 0; i < 1600; ++i) frame[i] = delay[i];
      for (int i = 0; i < 448; ++i) frame[1600 + i] = input[2 * i];
      std::vector<std::int32_t> spec(1024), scratch(4096);
      std::int32_t scale = -99;
      ASSERT_EQ(0, aacenc_mdct(delay.data(), input.data(), 2, spec.data(), &scale, ws, scratch.data()));
      std::vector<double> want;
      if (ws != AACENC_EIGHT_SHORT) {
        std::vector<double> z(2048);
        for (int i = 0; i < 2048; ++i) z[i] = window_value(ws, i) * frame[i];
        want = mdct_ref(z);
      } else {
        for (int w = 0; w < 8; ++w) {
          std::vector<double> z(256);
          // Short window w starts at 448 + 128 * w, so the last one ends at 448 + 896 + 256 = 1600
          // and no new input is used.
          for (int i = 0; i < 256; ++i) z[i] = aacenc_sine_short[i < 128 ? i : 255 - i] / 32768.0 * frame[448 + 128 * w + i];
          const auto part = mdct_ref(z);
          want.insert(want.end(), part.begin(), part.end());
        }
      }
      double peak = 0, worst = 0;
      for (int k = 0; k < 1024; ++k) {
        peak = std::max(peak, std::abs(want[k]));
        // A spectral value stands for spec * 2^(scale - 15): with scale 3, 4096 means 1.
        worst = std::max(worst, std::abs(std::ldexp(spec[k], scale - 15) - want[k]));
      }
      EXPECT_LT(worst, peak * 2e-4 + 4) << "sequence " << ws << " amplitude " << amp << " peak " << peak;
      EXPECT_GT(peak, 0);
      EXPECT_GE(scale, 0);
      // The delay line moved on by the frame.
      for (int i = 0; i < 1024; ++i) ASSERT_EQ(input[2 * i], delay[576 + i]);
    }
  }
}

TEST(AacencFilterbank, SilenceHasFullHeadroomAndScaleZero) {
  for (int ws = 0; ws < 4; ++ws) {
    std::vector<std::int16_t> delay(kAacencDelayLine, 0), input(1024, 0);
    std::vector<std::int32_t> spec(1024, 7), scratch(4096);
    std::int32_t scale = -1;
    aacenc_mdct(delay.data(), input.data(), 1, spec.data(), &scale, ws, scratch.data());
    EXPECT_EQ(0, scale) << ws;
    for (auto v : spec) ASSERT_EQ(0, v);
  }
  // Shape 1 goes with the sequences whose right half is the KBD slope in window_value, 0 and 3.
  EXPECT_EQ(1, aacenc_window_shape(0));
  EXPECT_EQ(0, aacenc_window_shape(1));
  EXPECT_EQ(0, aacenc_window_shape(2));
  EXPECT_EQ(1, aacenc_window_shape(3));
}

// Frames through the detector: returns the window sequence of each call.
std::vector<int> sequences(const std::vector<std::vector<std::int16_t>>& frames) {
  // One state serves the whole run, since a decision also depends on earlier frames; zeroing it
  // keeps runs independent of each other.
  aacenc_block_switch_t s{};
  std::vector<int> out;
  for (const auto& f : frames) {
    aacenc_window_decision(&s, f.data(), 1);
    out.push_back(s.window_sequence);
  }
  return out;
}

// Uniform noise in -amp..amp, so amp 0 gives silence. A click overwrites up to 16 samples and is
// cut at the frame's end; a negative click_at means no click.
std::vector<std::int16_t> noise_frame(std::mt19937& rng, int amp, int click_at = -1) {
  std::vector<std::int16_t> f(1024);
  for (auto& v : f) v = static_cast<std::int16_t>(static_cast<int>(rng() % (2u * amp + 1)) - amp);
  if (click_at >= 0)
    for (int i = click_at; i < click_at + 16 && i < 1024; ++i) f[i] = static_cast<std::int16_t>(i % 2 ? 30000 : -30000);
  return f;
}

TEST(AacencBlockSwitch, ClicksGoShortOneFrameLateAndQuietNeverDoes) {
  std::mt19937 rng(3);
  // A click in the middle of frame 2: start in frame 2, short in 3, stop in 4.
  std::vector<std::vector<std::int16_t>> f;
  for (int i = 0; i < 6; ++i) f.push_back(noise_frame(rng, 50, i == 2 ? 500 : -1));
  EXPECT_EQ((std::vector<int>{0, 0, 1, 2, 3, 0}), sequences(f));
  // A click in the last short window (index 7) keeps the next frame short too.
  f.clear();
  for (int i = 0; i < 6; ++i) f.push_back(noise_frame(rng, 50, i == 2 ? 1000 : -1));
  EXPECT_EQ((std::vector<int>{0, 0, 1, 2, 2, 3}), sequences(f));
  // Quiet input with a relative jump: every filtered energy below the limit.
  f.clear();
  for (int i = 0; i < 6; ++i) f.push_back(noise_frame(rng, i == 2 ? 3 : 0));
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0, 0}), sequences(f));
}

TEST(AacencBlockSwitch, PairAlignmentFollowsTheTableAndSharesGroups) {
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) {
      aacenc_block_switch_t s0{}, s1{};
      s0.window_sequence = a;
      s1.window_sequence = b;
      s0.max_window_energy = 10;
      s1.max_window_energy = 5;
      s0.group_count = 4;
      s0.group_len[0] = 1, s0.group_len[1] = 3, s0.group_len[2] = 3, s0.group_len[3] = 1;
      s1.group_count = 3;
      aacenc_window_pair_align(&s0, &s1, 2, 1);
      // Short wins over the rest, and start against stop also gives short. Otherwise equal
      // sequences stay and a long one yields to the other: 0 with 3 gives 3.
      const int want = (a == 2 || b == 2 || (a == 1 && b == 3) || (a == 3 && b == 1)) ? 2
                       : a == b ? a : (a == 0 ? b : a);
      EXPECT_EQ(want, s0.window_sequence) << a << "," << b;
      EXPECT_EQ(want, s1.window_sequence) << a << "," << b;
      if (want == 2) {
        EXPECT_EQ(4, s1.group_count) << "the quieter channel takes the louder one's groups";
        EXPECT_EQ(3, s1.group_len[1]);
      } else {
        EXPECT_EQ(1, s0.group_count);
        EXPECT_EQ(1, s1.group_len[0]);
        EXPECT_EQ(0, s1.group_len[1]);
      }
    }
  }
}

}  // namespace
