/*
 * Checks the TNS stage, which filters a spectrum along frequency so that a decoder can undo it
 * with the inverse filter. Analysis takes a spectrum with its band energies and leaves an active
 * flag, a gain and reflection coefficients; applying then quantises those coefficients, fills in
 * the coded side information and filters the spectrum in place. Analysis has to come first,
 * because applying uses and overwrites its coefficients. Synthetic correlated spectra and a
 * floating-point decoder filter serve as references that do not depend on the fixed-point code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "aacenc_fx.h"
#include "aacenc_tns.h"

namespace {

#include "tns_tables.inc"

double q31(std::int32_t v) { return v / 2147483648.0; }

TEST(AacencTns, CoefficientTablesAndQuantisation) {
  for (int res : {3, 4}) {
    const int n = 1 << (res - 1);
    double prev = 0;
    for (int i = -n; i < n; ++i) {
      // Positive and negative indices have different step angles, 90 / (n - 0.5) and 90 / (n +
      // 0.5) degrees, which keeps both end values short of 1 and -1. At 3 bits (n = 4) the steps
      // are 25.7 and 20 degrees.
      const double angle = i * (M_PI / 2) / (i >= 0 ? n - 0.5 : n + 0.5);
      EXPECT_NEAR(std::sin(angle), q31(aacenc_tns_coef_value(i, res)), 1e-9) << res << " " << i;
      const std::int32_t border = res == 3 ? aacenc_tns_border3[i + n] : aacenc_tns_border4[i + n];
      // Entry i + n is the lower border of index i, halfway in angle from its lower neighbour.
      // Index -n has no such neighbour, so its border is -1 and prev is not used.
      EXPECT_NEAR(i == -n ? -1.0 : std::sin((prev + angle) / 2), q31(border), 1e-9) << res << " " << i;
      prev = angle;
    }
  }
  struct Case {
    double c;
    int res, index;
  };
  // Several values sit right beside a border. At 4 bits the border between 2 and 3 is sin(2.5 * 12
  // degrees) = 0.5 exactly, and a value on it takes the lower index; at 3 bits the border above 0
  // is sin(12.86 degrees), about 0.2225.
  const Case cases[] = {{-0.999, 3, -4}, {-0.95, 3, -4}, {-0.93, 3, -3}, {0.0, 3, 0},   {0.2226, 3, 1},
                        {0.2224, 3, 0},  {0.99, 3, 3},   {0.0, 4, 0},    {-0.0922, 4, 0}, {-0.0924, 4, -1},
                        {0.5, 4, 2},     {0.5001, 4, 3}, {0.99, 4, 7},   {-0.99, 4, -8}};
  for (const auto& c : cases)
    EXPECT_EQ(c.index, aacenc_tns_quant_index(static_cast<std::int32_t>(c.c * 2147483648.0), c.res))
        << c.c << " at " << c.res << " bits";
}

TEST(AacencTns, InverseSquareRoot) {
  for (double x : {0.25, 0.3, 0.5, 0.7, 0.999}) {
    const auto v = static_cast<std::int32_t>(x * 2147483648.0);
    EXPECT_NEAR(1 / std::sqrt(x), fx_inv_sqrt(v) / 1073741824.0, 1e-6) << x;
  }
}

// A spectrum that follows x[i] = 0.9 x[i-1] + noise along frequency.
std::vector<std::int32_t> ar1_spectrum(std::uint32_t seed, double amp) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, amp);
  std::vector<std::int32_t> s(1024, 0);
  double x = 0;
  for (int i = 0; i < 1024; ++i) {
    x = 0.9 * x + noise(rng);
    s[i] = static_cast<std::int32_t>(x);
  }
  return s;
}

std::vector<std::int32_t> band_energies(const aacenc_psy_config_t& c, const std::vector<std::int32_t>& s) {
  std::vector<std::int32_t> e(c.band_count);
  for (int b = 0; b < c.band_count; ++b) {
    std::int64_t sum = 0;
    // Each square loses 20 bits before it is added, so a line below 1024 in magnitude adds
    // nothing; the sum is then capped to fit 32 bits.
    for (int i = c.band_offsets[b]; i < c.band_offsets[b + 1]; ++i) sum += (static_cast<std::int64_t>(s[i]) * s[i]) >> 20;
    e[b] = static_cast<std::int32_t>(std::min<std::int64_t>(sum, INT32_MAX));
  }
  return e;
}

// The decoder's side: reflection coefficients stepped up to an all-pole
// filter that undoes the encoder's lattice.
void undo(std::vector<double>& y, int from, int to, const std::vector<double>& k) {
  std::vector<double> a;
  for (std::size_t m = 0; m < k.size(); ++m) {
    std::vector<double> next(a.size() + 1);
    // Step-up recursion: each new coefficient mixes the old filter with its own reverse.
    // Coefficients k0 and k1 give a = {k0 + k1 * k0, k1}.
    for (std::size_t i = 0; i < a.size(); ++i) next[i] = a[i] + k[m] * a[a.size() - 1 - i];
    next[a.size()] = k[m];
    a = next;
  }
  std::vector<double> out(y);
  for (int n = from; n < to; ++n) {
    double v = y[n];
    // Feeds back lines already restored, and none below from, because the filter starts there with
    // empty memory.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (n - 1 - static_cast<int>(i) >= from) v -= a[i] * out[n - 1 - i];
    out[n] = v;
  }
  y = out;
}

TEST(AacencTns, CorrelatedSpectrumIsShapedAndTheDecoderUndoesIt) {
  aacenc_psy_config_t cfg;
  ASSERT_EQ(0, aacenc_psy_config_build(&cfg, 0, 48000, 128000, 2, 1, 15300));
  auto spec = ar1_spectrum(9, 300000);
  const auto original = spec;
  const auto energy = band_energies(cfg, spec);
  aacenc_tns_analysis_t data{};
  std::vector<std::int32_t> scratch(1024);
  aacenc_tns_analyse(&data, &cfg, spec.data(), energy.data(), 0, 0, scratch.data());
  EXPECT_EQ(1, data.long_block.active);
  // Band weighting flattens the envelope and blurs the band edges: the
  // first coefficient stays near the process's -0.9, the gain well above 1.41.
  EXPECT_GT(data.long_block.pred_gain, 200);
  EXPECT_NEAR(-0.85, q31(data.long_block.coef[0]), 0.1);
  const std::int32_t first = data.long_block.coef[0];
  aacenc_tns_coded_t info{};
  // Setting every flag first makes it visible that applying clears the seven a long block does not
  // use.
  for (auto& a : info.active) a = 1;
  aacenc_tns_apply(&info, &data, cfg.band_count, &cfg, spec.data(), 0, 0);
  EXPECT_EQ(1, info.active[0]);
  for (int k = 1; k < 8; ++k) EXPECT_EQ(0, info.active[k]);
  EXPECT_EQ(4, info.coef_res[0]);
  EXPECT_EQ(cfg.band_count - cfg.tns.start_band, info.length[0]);
  ASSERT_GE(info.order[0], 1);
  EXPECT_EQ(aacenc_tns_quant_index(first, 4), info.coef[0]);
  EXPECT_EQ(aacenc_tns_coef_value(info.coef[0], 4), data.long_block.coef[0]) << "replaced by its quantised value";
  // The filtered range is whitened: its energy falls well below the input's.
  double in_e = 0, out_e = 0;
  for (int i = cfg.tns.start_line; i < cfg.lowpass_line; ++i) {
    in_e += double(original[i]) * original[i];
    out_e += double(spec[i]) * spec[i];
  }
  EXPECT_LT(out_e, in_e / 3);
  for (int i = 0; i < cfg.tns.start_line; ++i) ASSERT_EQ(original[i], spec[i]) << "below the start line";
  std::vector<double> k;
  // Rebuilt from the coded indices, as a decoder has to do, not from the analysis data.
  for (int m = 0; m < info.order[0]; ++m) k.push_back(q31(aacenc_tns_coef_value(info.coef[m], 4)));
  std::vector<double> y(spec.begin(), spec.end());
  undo(y, cfg.tns.start_line, std::min(cfg.tns.max_line, cfg.lowpass_line), k);
  double err = 0, ref = 0;
  for (int i = cfg.tns.start_line; i < cfg.lowpass_line; ++i) {
    err += (y[i] - original[i]) * (y[i] - original[i]);
    ref += double(original[i]) * original[i];
  }
  EXPECT_LT(err, ref * 1e-6) << "the decoder's all-pole filter restores the spectrum";
}

TEST(AacencTns, SilenceAndDisabledStayInactive) {
  aacenc_psy_config_t cfg;
  ASSERT_EQ(0, aacenc_psy_config_build(&cfg, 0, 48000, 128000, 2, 1, 15300));
  std::vector<std::int32_t> spec(1024, 0), energy(cfg.band_count, 0), scratch(1024);
  aacenc_tns_analysis_t data{};
  // Starts set, so the test shows that silence clears the flag rather than leaving it.
  data.long_block.active = 1;
  aacenc_tns_analyse(&data, &cfg, spec.data(), energy.data(), 0, 0, scratch.data());
  EXPECT_EQ(0, data.long_block.active);
  EXPECT_EQ(0, data.long_block.pred_gain);
  cfg.tns.enabled = 0;
  auto s2 = ar1_spectrum(4, 300000);
  const auto e2 = band_energies(cfg, s2);
  aacenc_tns_analyse(&data, &cfg, s2.data(), e2.data(), 0, 0, scratch.data());
  EXPECT_EQ(0, data.long_block.active);
  aacenc_tns_coded_t info{};
  info.active[0] = 1;
  const auto before = s2;
  aacenc_tns_apply(&info, &data, cfg.band_count, &cfg, s2.data(), 0, 0);
  EXPECT_EQ(0, info.active[0]);
  EXPECT_EQ(before, s2);
}

TEST(AacencTns, OrderDropsTrailingZerosAndPairsShareCloseFilters) {
  aacenc_psy_config_t cfg;
  ASSERT_EQ(0, aacenc_psy_config_build(&cfg, 2, 48000, 128000, 2, 1, 15300));
  aacenc_tns_analysis_t data{};
  auto& e = data.short_window[3];
  e.active = 1;
  e.coef[0] = static_cast<std::int32_t>(0.6 * 2147483648.0);
  e.coef[1] = static_cast<std::int32_t>(-0.5 * 2147483648.0);
  e.coef[2] = static_cast<std::int32_t>(0.05 * 2147483648.0);  // quantises to 0
  aacenc_tns_coded_t info{};
  std::vector<std::int32_t> spec(1024, 1000);
  aacenc_tns_apply(&info, &data, cfg.band_count, &cfg, spec.data(), 3, 2);
  EXPECT_EQ(1, info.active[3]);
  EXPECT_EQ(3, info.coef_res[3]);
  EXPECT_EQ(2, info.order[3]);
  // Window 3 starts at slot 15, so each short window has five coefficient slots. At 3 bits 0.6
  // lies below the border at 0.6235 and codes as index 1.
  EXPECT_EQ(aacenc_tns_quant_index(static_cast<std::int32_t>(0.6 * 2147483648.0), 3), info.coef[15]);
  for (int i = 0; i < 3 * 128; ++i) ASSERT_EQ(1000, spec[i]) << "other windows untouched";
  // All coefficients zero: active with order 0, nothing filtered but the halving round trip.
  aacenc_tns_analysis_t zero{};
  zero.short_window[0].active = 1;
  aacenc_tns_apply(&info, &zero, cfg.band_count, &cfg, spec.data(), 0, 2);
  EXPECT_EQ(1, info.active[0]);
  EXPECT_EQ(0, info.order[0]);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(1000, spec[i]);

  struct Case {
    std::int32_t g0, g1;
    bool shared;
  };
  // Gains 2 and 2.5 percent apart share, 4 percent apart do not, and neither do two zero gains.
  // Sharing copies both the coefficients and the active flag from the second argument into the
  // first.
  for (const Case c : {Case{1000, 1020, true}, Case{1000, 1040, false}, Case{1000, 975, true}, Case{0, 0, false}}) {
    aacenc_tns_analysis_t d0{}, d1{};
    d0.long_block = {1, {123}, c.g0};
    d1.long_block = {0, {456}, c.g1};
    aacenc_tns_pair_match(&d1, &d0, 0, 0);
    EXPECT_EQ(c.shared ? 123 : 456, d1.long_block.coef[0]) << c.g0 << " vs " << c.g1;
    EXPECT_EQ(c.shared ? 1 : 0, d1.long_block.active);
  }
  std::int32_t thr[10] = {40, 40, 40, 40, 40, 40, 40, 40, 40, 40};
  // The band range is half open: bands 2 to 4 drop from 40 to 10. A zero third argument leaves the
  // thresholds alone.
  aacenc_tns_threshold_ratio(2, 5, 1, thr);
  EXPECT_EQ((std::vector<std::int32_t>{40, 40, 10, 10, 10, 40, 40, 40, 40, 40}), std::vector<std::int32_t>(thr, thr + 10));
  aacenc_tns_threshold_ratio(0, 9, 0, thr);
  EXPECT_EQ(40, thr[0]);
}

}  // namespace

namespace {

// The prediction gain of a filter of no order (or more than the recursion
// holds) is 0, and no coefficient is written; the recursion's terms never
// start unset.
TEST(AacencTnsLpc, OrdersOutsideOneToTwelveGiveNoGain) {
  std::vector<std::int32_t> window(13, 0x7fffffff);
  for (int order : {0, -1, 13}) {
    std::vector<std::int32_t> lines(64);
    // The subtraction wraps in size_t and the cast to 32 bits makes it negative again, so the
    // lines run from -300000 to 300000. Input that is not silent shows that the zero gain comes
    // from the order.
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = static_cast<std::int32_t>((i % 7) * 100000 - 300000);
    // The pattern reveals a stray write, and 16 slots keep one for order 13 inside the vector.
    std::vector<std::int32_t> coef(16, 0x5a5a5a5a);
    EXPECT_EQ(aacenc_tns_lpc(lines.data(), 64, 0, window.data(), order, coef.data()), 0) << order;
    EXPECT_EQ(coef, std::vector<std::int32_t>(16, 0x5a5a5a5a)) << order;
  }
}

}  // namespace
