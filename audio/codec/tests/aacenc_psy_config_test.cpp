/*
 * Checks the configuration of the psychoacoustic model: the scalefactor band and TNS tables of
 * each sample rate, the struct that aacenc_psy_config_build fills for one block type, and the
 * helpers for barks, band borders and the TNS lag window. Expected values are either fixed numbers
 * or the formula worked in double with a tolerance. The tests share no state, and each builds its
 * own struct or arrays. A result of 0 means success; the band and build calls answer 1 for a rate
 * without a table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "aacenc_fx.h"
#include "aacenc_psy_config.h"

namespace {

#include "psy_tables.inc"

TEST(AacencPsyConfig, BandTablesOfEveryRate) {
  // The n_ fields are band counts and the tns_ fields the TNS band limits, for block types 0
  // (long) and 2 (short).
  struct Case {
    std::int32_t rate;
    int n_long, n_short, tns_long, tns_short;
  };
  const Case cases[] = {{96000, 41, 12, 31, 9},  {88200, 41, 12, 31, 9},  {64000, 47, 12, 34, 10},
                        {48000, 49, 14, 40, 14}, {44100, 49, 14, 42, 14}, {32000, 51, 14, 51, 14},
                        {24000, 47, 15, 46, 14}, {22050, 47, 15, 46, 14}, {16000, 43, 15, 42, 14},
                        {12000, 43, 15, 42, 14}, {11025, 43, 15, 42, 14}, {8000, 40, 15, 39, 14}};
  for (const auto& c : cases) {
    // 52 entries are the least that hold the 51 bands at 32000 Hz, because off[n] stores the
    // closing border as well.
    std::int32_t off[52], n = 0;
    ASSERT_EQ(0, aacenc_band_offsets(c.rate, 0, off, &n));
    EXPECT_EQ(c.n_long, n) << c.rate;
    EXPECT_EQ(0, off[0]);
    EXPECT_EQ(1024, off[n]) << c.rate;
    for (int i = 0; i < n; ++i) ASSERT_LT(off[i], off[i + 1]);
    for (int bt : {1, 3}) {
      std::int32_t o2[52], n2 = 0;
      aacenc_band_offsets(c.rate, bt, o2, &n2);
      EXPECT_EQ(n, n2) << "start and stop frames use the long bands";
    }
    ASSERT_EQ(0, aacenc_band_offsets(c.rate, 2, off, &n));
    EXPECT_EQ(c.n_short, n) << c.rate;
    EXPECT_EQ(128, off[n]);
    EXPECT_EQ(c.tns_long, aacenc_tns_max_bands(c.rate, 0));
    EXPECT_EQ(c.tns_short, aacenc_tns_max_bands(c.rate, 2));
  }
  std::int32_t off[52], n = 0;
  // A rate must match a table exactly: 47999 is refused, not taken as 48000.
  EXPECT_EQ(1, aacenc_band_offsets(47999, 0, off, &n));
  EXPECT_EQ(-1, aacenc_tns_max_bands(50000, 0));
  // Entry k is log2(1 + 2^-k) scaled by 2^31. k = 0 would give 2^31 itself, one more than a signed
  // 32-bit value can hold.
  for (int k = 1; k < 32; ++k)
    EXPECT_EQ(std::llround(std::log2(1 + std::ldexp(1.0, -k)) * 2147483648.0), aacenc_log2_1p_table[k]) << k;
}

TEST(AacencPsyConfig, At48kHzWithBandwidth15300) {
  aacenc_psy_config_t lng, shrt;
  ASSERT_EQ(0, aacenc_psy_config_build(&lng, 0, 48000, 128000, 2, 1, 15300));
  ASSERT_EQ(0, aacenc_psy_config_build(&shrt, 2, 48000, 128000, 2, 1, 15300));
  // The cutoff line is truncated: 15300 x 1024 / 24000 = 652.8 gives 652, and for a short block
  // 15300 x 128 / 24000 = 81.6 gives 81.
  EXPECT_EQ(652, lng.lowpass_line);
  EXPECT_EQ(40, lng.active_bands);
  EXPECT_EQ(81, shrt.lowpass_line);
  EXPECT_EQ(12, shrt.active_bands);
  EXPECT_EQ(12, lng.tns.start_band) << "1275 Hz lies at line 54, nearest border 56";
  EXPECT_EQ(56, lng.tns.start_line);
  EXPECT_EQ(40, lng.tns.max_band);
  EXPECT_EQ(12, lng.tns.max_order);
  EXPECT_EQ(5, shrt.tns.max_order);
  EXPECT_EQ(141, lng.tns.pred_gain_threshold);
  EXPECT_EQ(1, lng.tns.enabled);
  EXPECT_LE(lng.tns.lpc_stop_band, lng.active_bands);
  EXPECT_EQ(2000000000, lng.energy_ceiling);
  // 2000000000 / 64: the divisor is the square of the 8 : 1 ratio between 1024 and 128 lines.
  EXPECT_EQ(31250000, shrt.energy_ceiling);
  ASSERT_EQ(1, aacenc_psy_config_build(&lng, 0, 47000, 128000, 2, 1, 15300));
}

TEST(AacencPsyConfig, SpreadEnergyFactorTurnsAt22000PerChannel) {
  // The build gets 2 * q for two channels, so 22000 is the last rate per channel with the factor
  // 15 and 22001 the first with 20. The downward factor stays at 30.
  for (const auto& [q, h] : {std::pair{22000, 15}, std::pair{22001, 20}}) {
    aacenc_psy_config_t c;
    ASSERT_EQ(0, aacenc_psy_config_build(&c, 0, 48000, 2 * q, 2, 0, 15300));
    for (int i = 1; i < c.band_count; ++i) {
      const std::int32_t d = c.barks[i] - c.barks[i - 1];
      ASSERT_EQ(fx_pow2_frac(-h * d, 301), c.spread_up_energy[i]) << q << " band " << i;
      ASSERT_EQ(fx_pow2_frac(-30 * d, 301), c.spread_down_energy[i - 1]);
    }
    // The outermost bands have no neighbour on that side, so their factor is 0.
    EXPECT_EQ(0, c.spread_up_energy[0]);
    EXPECT_EQ(0, c.spread_down[c.band_count - 1]);
  }
}

TEST(AacencPsyConfig, MinimumSnrStaysWithinItsBoundsAtEveryRate) {
  for (std::int32_t rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
    for (std::int32_t q : {8000, 20000, 64000, 160000}) {
      for (int bt : {0, 2}) {
        aacenc_psy_config_t c;
        // At 8000 Hz the requested 15300 lies far above half the rate, and the build must still
        // succeed.
        ASSERT_EQ(0, aacenc_psy_config_build(&c, bt, rate, q, 1, 0, 15300));
        for (int i = 0; i < c.band_count; ++i) {
          // As fractions of 2^31 the bounds are 0.003 and 0.8.
          ASSERT_GE(c.min_snr[i], 0x00624DD3) << rate << " " << q << " " << i;
          ASSERT_LE(c.min_snr[i], 0x66666680) << rate << " " << q << " " << i;
          ASSERT_GT(c.thr_quiet[i], 0);
        }
        for (int i = 1; i < c.band_count; ++i) ASSERT_GE(c.barks[i], c.barks[i - 1]);
      }
    }
  }
}

TEST(AacencPsyConfig, BarkScaleAndBandOfFrequency) {
  // About 13.3 atan(0.00076 f) + 3.5 atan(f / 7500)^2 barks, in hundredths.
  for (std::int32_t f : {100, 500, 1000, 4000, 10000, 16000, 24000}) {
    const double z = 13.3 * std::atan(0.00076 * f) + 3.5 * std::pow(std::atan(f / 7500.0), 2);
    // The tolerance is 3 percent plus 5 hundredths of a bark, which leaves room at the low end:
    // 100 Hz gives about 101, plus or minus 8.
    EXPECT_NEAR(100 * z, aacenc_bark_of_freq(f), 0.03 * 100 * z + 5) << f;
  }
  std::int32_t off[52], n = 0;
  aacenc_band_offsets(48000, 0, off, &n);
  EXPECT_EQ(12, aacenc_freq_to_band(1275, 48000, n, off));
  // Half the sample rate maps to the closing border, so the result can be n, one past the last
  // band index.
  EXPECT_EQ(n, aacenc_freq_to_band(24000, 48000, n, off));
  EXPECT_EQ(0, aacenc_freq_to_band(0, 48000, n, off));
  // Line 6 lies halfway between borders 4 and 8: the tie stays low.
  EXPECT_EQ(1, aacenc_freq_to_band(140, 48000, n, off));
}

TEST(AacencPsyConfig, TnsWindowFallsAsItsGaussian) {
  std::int32_t w[13];
  aacenc_tns_acf_window(w, 13, 48000, 0, 1073741824);
  EXPECT_NEAR(0.9993, w[0] / 2147483648.0, 0.0005);
  EXPECT_NEAR(0.6547, w[12] / 2147483648.0, 0.002);
  for (int j = 1; j < 13; ++j) EXPECT_LT(w[j], w[j - 1]) << j;
  // The last argument, 2^30, enters as 0.5. The exponent is 23184^2 / 2^37 = 0.00391 per squared
  // lag, so at j = 12 it is 12.5^2 x 0.00391 = 0.611, and 2^-0.611 = 0.655 as expected above.
  const double c = -std::pow(0.966 * 48000 * 0.5, 2) / std::ldexp(1.0, 37);
  for (int j = 0; j < 13; ++j) EXPECT_NEAR(std::exp2(c * (j + 0.5) * (j + 0.5)), w[j] / 2147483648.0, 0.002) << j;
  std::int32_t r[4] = {-7, -7, -7, -7};
  aacenc_tns_rate_params(3999, 1, 0, r);
  EXPECT_EQ(-7, r[0]) << "outside every row nothing is written";
  aacenc_tns_rate_params(30000, 1, 0, r);
  EXPECT_EQ(1717986944, r[3]);
  aacenc_tns_rate_params(30000, 2, 2, r);
  EXPECT_EQ(644245120, r[3]);
  EXPECT_EQ(3750, r[1]);
}

}  // namespace
