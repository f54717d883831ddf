/*
 * Checks how the encoder raises masking thresholds until a frame's PE suits the bits it has. Fit
 * is the shared harness: its PsyRig turns PCM into per-channel results, line counts are taken from
 * those, and the threshold fit then changes the results in place. The control state, its PE window
 * and the last PE live in Fit, so a test can set or read them around a call. The last test skips
 * the PCM and feeds two hand-made bands to the PE formula.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "aacenc_fx.h"
#include "aacenc_thr_adjust.h"
#include "psy_rig.h"

namespace {

#include "thr_tables.inc"

TEST(AacencThrAdjust, TablesAndInitialState) {
  for (int k = 32; k < 128; ++k)
    EXPECT_EQ(static_cast<std::int64_t>(std::floor(std::sqrt((k + 0.5) * 2147483648.0))), aacenc_root_table[k - 32]);
  for (int i = 0; i < 32; ++i)
    EXPECT_NEAR(2147483648.0 / std::sqrt(4.0 * (i + 1)), aacenc_inv_width_table[i], 64) << i;
  aacenc_element_budget_t b[2] = {};
  b[0].element_rate = 16000;
  b[1].element_rate = 64000;
  aacenc_thr_ctrl_t t{};
  aacenc_element_pe_t pe{};
  aacenc_thr_ctrl_init(&t, 6528, b, 2, &pe);
  // The window starts 20 percent either side of 6528, cut to whole numbers: 5222 to 7833.
  EXPECT_EQ(6528 * 80 / 100, t.element[0].pe_low);
  EXPECT_EQ(6528 * 120 / 100, t.element[0].pe_high);
  EXPECT_EQ(50, t.element[0].pe_bonus);
  EXPECT_EQ(0, t.element[0].snr_shaping);
  EXPECT_EQ(0, t.element[0].drop_from_long);
  EXPECT_EQ(0, t.element[1].pe_bonus);
  EXPECT_EQ(1, t.element[1].snr_shaping);
  EXPECT_EQ(15, t.element[1].drop_from_long);
  EXPECT_EQ(3, t.element[1].drop_from_short);
  EXPECT_EQ(100, t.element[1].usage_trim);
  EXPECT_EQ(95, t.curve_long.save_fill_hi);
  EXPECT_EQ(75, t.curve_short.save_fill_hi);
  b[0].element_rate = 24000;
  aacenc_thr_ctrl_init(&t, 6528, b, 1, &pe);
  // 100 * 24000 / 32000 is 75, the remaining 25 is below 50, and so the expected bonus is 50, the
  // same as at 16000.
  EXPECT_EQ(100 - 100 * 24000 / 32000 < 50 ? 50 : 25, t.element[0].pe_bonus);
}

// Owns everything one fit needs. The address of pe goes to the controller at init and is not
// passed again, yet a later fit updates pe, so the object has to stay where it was built; a copy
// would still lead to the old pe.
struct Fit {
  explicit Fit(int channels) : rig(channels) {
    aacenc_element_budget_t b[1] = {};
    b[0].element_rate = 64000;
    aacenc_thr_ctrl_init(&t, 6528, b, 1, &pe);
  }
  std::int32_t fit(const aacenc_fit_args_t& a) {
    aacenc_band_root_sums(root, lines, rig.out, rig.n);
    return aacenc_fit_thresholds(&t, &t.element[0], rig.out, &rig.el, permille, lines, rig.n, a);
  }
  PsyRig rig;
  aacenc_thr_ctrl_t t{};
  aacenc_element_pe_t pe{};
  std::int32_t root[2][60] = {}, lines[2][60] = {}, permille[2] = {};
};

std::vector<std::int16_t> stereo_noise(std::mt19937& rng, int amp) {
  std::vector<std::int16_t> p(2048);
  // The modulus 2 * amp + 1 makes both ends reachable: amp 12000 gives 0..24000, shifted to
  // -12000..12000.
  for (auto& v : p) v = static_cast<std::int16_t>(static_cast<int>(rng() % (2u * amp + 1)) - amp);
  return p;
}

TEST(AacencThrAdjust, SilenceHasOnlyTheOffsetAndEvenShares) {
  Fit f(2);
  f.rig.run(std::vector<std::int16_t>(2048, 0));
  const std::vector<std::int32_t> thr0(f.rig.out[0].thr, f.rig.out[0].thr + 49);
  const std::int32_t pe = f.fit({2700, 9552, 12288, 395, 40});
  EXPECT_EQ(f.t.element[0].pe_bonus, pe);
  // Each channel gets a fixed 200 of 1000. The other 600 follow PE, and silence has none to share
  // by, so they stay unassigned.
  EXPECT_EQ(200, f.permille[0]);
  EXPECT_EQ(200, f.permille[1]);
  EXPECT_EQ(100, f.t.element[0].usage_trim) << "no bits used before: no correction";
  EXPECT_EQ(thr0, std::vector<std::int32_t>(f.rig.out[0].thr, f.rig.out[0].thr + 49));
}

TEST(AacencThrAdjust, RichInputWithFewBitsRaisesThresholdsTowardTheTarget) {
  Fit f(2);
  std::mt19937 rng(21);
  for (int i = 0; i < 3; ++i) f.rig.run(stereo_noise(rng, 12000));
  // A PE well above what 300 bits buy.
  aacenc_band_root_sums(f.root, f.lines, f.rig.out, 2);
  // Bonus 0 matches the element, whose rate of 64000 earns none, so this PE can be compared
  // directly with the value the fit returns.
  aacenc_band_pe_inputs(&f.pe, f.rig.out, f.lines, 2, 0);
  aacenc_band_pe(&f.pe, f.rig.out, 2);
  const std::int32_t before = f.pe.pe;
  ASSERT_GT(before, 1000);
  std::vector<std::int32_t> thr_before(f.rig.out[0].thr, f.rig.out[0].thr + 49);
  const std::int32_t pe = f.fit({300, 0, 12288, 395, 40});
  EXPECT_EQ(before, pe) << "the element's PE is the one before the reduction";
  EXPECT_LT(f.pe.pe, before / 2) << "thresholds went up";
  int raised = 0;
  for (int k = 0; k < f.rig.out[0].max_sfb; ++k) {
    if (f.rig.out[0].thr[k] > thr_before[k]) ++raised;
  }
  EXPECT_GT(raised, 10);
  EXPECT_NEAR(1000, f.permille[0] + f.permille[1], 2) << "200 each plus the rest by PE";
  EXPECT_GE(f.permille[0], 200);
  EXPECT_GE(f.permille[1], 200);
  // Plenty of bits: nothing changes.
  Fit g(2);
  // The same seed replays the same three frames, so only the fit arguments set g apart from f.
  std::mt19937 rng2(21);
  for (int i = 0; i < 3; ++i) g.rig.run(stereo_noise(rng2, 12000));
  std::vector<std::int32_t> thr_g(g.rig.out[1].thr, g.rig.out[1].thr + 49);
  g.fit({100000, 9552, 12288, 395, 40});
  EXPECT_EQ(thr_g, std::vector<std::int32_t>(g.rig.out[1].thr, g.rig.out[1].thr + 49));
}

// A collapsed PE window and no available bits skip their terms instead of
// dividing by zero: a window collapsed below the PE opens again around it;
// one collapsed on the PE itself leaves nothing below or above it to share
// out (lo + up = 0) and stays where it is.
TEST(AacencThrAdjust, CollapsedWindowAndNoBitsDoNotDivideByZero) {
  for (const bool on_the_pe : {false, true}) {
    SCOPED_TRACE(on_the_pe ? "collapsed on the PE" : "collapsed at 0");
    Fit f(1);
    std::mt19937 rng(5);
    for (int i = 0; i < 2; ++i) f.rig.run(stereo_noise(rng, 8000));
    aacenc_band_root_sums(f.root, f.lines, f.rig.out, 1);
    aacenc_band_pe_inputs(&f.pe, f.rig.out, f.lines, 1, f.t.element[0].pe_bonus);
    aacenc_band_pe(&f.pe, f.rig.out, 1);
    const std::int32_t pe_x = f.pe.pe;  // no static or ancillary bits
    // Below 6 the integer PE / 6 would be 0 and could not force the window open.
    ASSERT_GE(pe_x, 6) << "a window narrower than PE / 6 is widened";
    auto& e = f.t.element[0];
    e.pe_low = e.pe_high = on_the_pe ? pe_x : 0;
    EXPECT_EQ(pe_x, f.fit({0, 0, 6144, 395, 0}));
    EXPECT_EQ(0, e.last_target);
    if (on_the_pe) {
      EXPECT_EQ(pe_x, e.pe_low);
      EXPECT_EQ(pe_x, e.pe_high);
    } else {
      EXPECT_LE(e.pe_low, pe_x);
      EXPECT_GE(e.pe_high, pe_x);
      EXPECT_GT(e.pe_high, e.pe_low) << "the window opens again around the PE";
    }
    f.fit({-50, 100, 6144, 395, 0});
    EXPECT_LE(e.last_target, 0);
  }
}

TEST(AacencThrAdjust, PeOfBandsFollowsItsTwoRegimes) {
  PsyRig rig(1);
  aacenc_psy_channel_result_t& o = rig.out[0];
  o.band_count = 2;
  o.bands_per_group = 2;
  o.max_sfb = 2;
  std::int32_t en[2] = {1 << 30, 1 << 20}, thr[2] = {1 << 29, 1 << 4};
  o.energy = en;
  o.thr = thr;
  std::int32_t lines[2][60] = {{8, 8}};
  aacenc_element_pe_t pe{};
  aacenc_band_pe_inputs(&pe, &o, lines, 1, 7);
  aacenc_band_pe(&pe, &o, 1);
  // Band 0: ratio 2 (r = 4 < 12); band 1: ratio 2^16 (r = 64).
  const std::int64_t e0 = fx_log2_quarter(1 << 30), r0 = e0 - fx_log2_quarter(1 << 29);
  // The two formulas meet at r = 12, where (573 * 12 + 5415) / 4096 and 12 / 4 both come to about
  // 3 per line. Here band 0 gives (8 * 7707 + 2048) >> 12 = 15 with 4 active lines, band 1 gives
  // 128, and with the offset 7 the total is 150.
  EXPECT_EQ((8 * (573 * r0 + 5415) + 2048) >> 12, pe.ch[0].pe[0]);
  EXPECT_EQ((573 * 8 + 512) >> 10, pe.ch[0].active[0]);
  const std::int64_t r1 = fx_log2_quarter(1 << 20) - fx_log2_quarter(1 << 4);
  EXPECT_EQ((8 * r1 + 2) >> 2, pe.ch[0].pe[1]);
  EXPECT_EQ(8, pe.ch[0].active[1]);
  EXPECT_EQ(7 + pe.ch[0].pe[0] + pe.ch[0].pe[1], pe.pe);
}

}  // namespace
