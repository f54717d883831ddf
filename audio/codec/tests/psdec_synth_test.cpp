// PS slot processing on hand-made QMF rows: the hybrid split and merge
// hand the mono signal through unchanged when IID and ICC are 0, the
// transient detector leaves a stationary band alone and ducks one after a
// burst, and the rescale keeps every word in range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "psdec_internal.h"
#include "sbrdec_kernels.h"

namespace {

// 38 rows of 64 complex samples; row pointers as the synthesis driver has.
struct Matrix {
  std::vector<std::int32_t> words = std::vector<std::int32_t>(38 * 128);
  std::int32_t* re[38];
  std::int32_t* im[38];
  Matrix() {
    for (int s = 0; s < 38; ++s) {
      re[s] = words.data() + s * 128;
      im[s] = re[s] + 64;
    }
  }
};

// A complex tone in each listed band, amplitude amp(slot), continuing
// across frames (global slot index g = 32 f + row - 6).
template <typename Amp>
void fill(Matrix& m, int frame, const std::vector<int>& bands, Amp amp) {
  for (int row = 0; row < 38; ++row) {
    const int g = 32 * frame + row - 6;
    for (int k = 0; k < 64; ++k) m.re[row][k] = m.im[row][k] = 0;
    for (int k : bands) {
      const double a = amp(g), ph = 0.37 * g * (k + 1);
      m.re[row][k] = static_cast<std::int32_t>(a * std::cos(ph));
      m.im[row][k] = static_cast<std::int32_t>(a * std::sin(ph));
    }
  }
}

struct Rig {
  ps_area_store_t store{};
  ps_dec_t ps{};
  sbr_qmf_scale_t sc{};
  std::int32_t right[2][64] = {};
  Rig() {
    psdec_open(&ps, store.areas());
    ps.num_env = 1;
    ps.border[1] = 32;
    sc.exp_low = sc.exp_ovl_low = sc.exp_high = 4;
    ps.ps_exp = 3;
  }
  // One frame of 32 slots; left in the matrix rows, right[] per slot kept.
  void frame(Matrix& m, std::vector<std::vector<std::int32_t>>* rights = nullptr) {
    psdec_calc_mixing(&ps, 0, 64);
    for (int s = 0; s < 32; ++s) {
      psdec_apply_slot(&ps, m.re, m.im, s, right[0], right[1], &sc, 20);
      if (rights != nullptr) rights->emplace_back(std::begin(right[0]), std::end(right[0]));
    }
  }
};

TEST(PsdecSynth, NoDifferencesPassTheMonoSignalThroughTheHybridBank) {
  Rig rig;
  // Frames 0 and 1 fade the coefficients in; frame 2 is compared.
  Matrix m;
  const std::vector<int> bands = {0, 1, 2, 5, 30, 50};
  auto amp = [](int) { return 3.0e7; };
  for (int f = 0; f < 2; ++f) {
    fill(m, f, bands, amp);
    rig.frame(m);
  }
  fill(m, 2, bands, amp);
  Matrix mono;
  fill(mono, 2, bands, amp);
  std::vector<std::vector<std::int32_t>> rights;
  rig.frame(m, &rights);
  // The slot is moved from exponent 4 to 3 (one place right), then mixed at
  // 0.5 x 2: left and right are the mono words halved, give or take the
  // filters' rounding.
  for (int s = 0; s < 32; ++s) {
    for (int k : bands) {
      const std::int32_t want = mono.re[s][k] >> 1;
      // Within 1e-5 of the amplitude: the hybrid taps' rounding.
      EXPECT_NEAR(want, m.re[s][k], 150) << "left slot " << s << " band " << k;
      EXPECT_NEAR(want, rights[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)], 150)
          << "right slot " << s << " band " << k;
    }
  }
}

TEST(PsdecSynth, TransientGainStaysAtOneForAStationaryBandAndDucksAfterABurst) {
  Rig rig;
  Matrix m;
  // Band 10 (parameter band 14): steady, then one slot 8 times louder at
  // global slot 70; band 40 (parameter band 19) steady throughout.
  auto burst = [](int g) { return g == 70 ? 4.0e7 : 5.0e6; };
  std::vector<std::int32_t> gain14, gain19;
  for (int f = 0; f < 5; ++f) {
    fill(m, f, {10}, burst);
    for (int row = 0; row < 38; ++row) {
      const double ph = 0.11 * (32 * f + row);
      m.re[row][40] = static_cast<std::int32_t>(5.0e6 * std::cos(ph));
      m.im[row][40] = static_cast<std::int32_t>(5.0e6 * std::sin(ph));
    }
    psdec_calc_mixing(&rig.ps, 0, 64);
    for (int s = 0; s < 32; ++s) {
      psdec_apply_slot(&rig.ps, m.re, m.im, s, rig.right[0], rig.right[1], &rig.sc, 20);
      gain14.push_back(rig.ps.trans_gain[14]);
      gain19.push_back(rig.ps.trans_gain[19]);
    }
  }
  // Slot i of the run holds row i - 32 f, global slot i - 6: the burst is
  // seen at slot 76.
  for (int i = 8; i < 76; ++i) EXPECT_EQ(0x7FFFFFFF, gain14[static_cast<std::size_t>(i)]) << i;
  EXPECT_EQ(0x7FFFFFFF, gain14[76]) << "the burst itself is its own peak";
  EXPECT_LT(gain14[77], 0x7FFFFFFF) << "ducked the next slot";
  EXPECT_LT(gain14[78], 0x40000000) << "below one half two slots on";
  EXPECT_EQ(0x7FFFFFFF, gain14.back()) << "recovered";
  for (std::size_t g = 8; g < gain19.size(); ++g) EXPECT_EQ(0x7FFFFFFF, gain19[g]) << g;
}

TEST(PsdecSynth, RescaleLeavesHeadroomBelowTheChannelExponents) {
  Rig rig;
  Matrix m;
  fill(m, 0, {0, 3, 25, 40}, [](int) { return 2.0e9; });
  rig.sc.exp_low = rig.sc.exp_ovl_low = rig.sc.exp_high = 0;
  rig.ps.ps_exp = -1;
  rig.frame(m);
  // The channel drops to exponent -3: the state follows, one below.
  rig.sc.exp_low = -3;
  psdec_rescale(&rig.ps, &rig.sc);
  EXPECT_EQ(-4, rig.ps.ps_exp);
  EXPECT_EQ(-4, rig.sc.exp_ps);
  // Full-scale words never wrap: a large exponent gap shifts by at most 31.
  rig.sc.exp_low = rig.sc.exp_ovl_low = rig.sc.exp_high = -200;
  psdec_rescale(&rig.ps, &rig.sc);
  EXPECT_EQ(-201, rig.ps.ps_exp);
  for (int b = 0; b < kPsDelay14Bands; ++b)
    for (const auto& x : rig.ps.delay14[b]) EXPECT_TRUE(x[0] == 0 || x[0] == -1) << x[0];
}

}  // namespace
