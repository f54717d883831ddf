// The stereo-to-mono fold of two channels' decoded SBR frames: merged time
// grid, resolution, flags and the mean of packed energies and noise floors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "sbrdec_internal.h"

namespace {

// Tables are computed from the defaults for 22050 Hz and 1024 samples, and every test builds its
// channels on them. A failure here is only reported and the test runs on, because gtest's ASSERT
// macros cannot return from a function that yields a value.
sbr_common_t header() {
  sbr_common_t c{};
  sbrdec_header_defaults(&c, 22050, 1024);
  EXPECT_EQ(0, sbrdec_calc_freq_tables(&c));
  return c;
}

// The mantissa is a fraction of 2^31, scaled by the exponent. Bias 0 has to match the one in
// word(), or every expected mean would be off by a power of two.
double value(std::int32_t word) {
  std::int32_t m = 0, e = 0;
  pf_unpack(static_cast<std::uint32_t>(word), 0, &m, &e);
  return std::ldexp(m / 2147483648.0, e);
}

// frexp puts m in [0.5, 1), so a positive v scales to a normalised mantissa that still fits 32
// bits: 3.0 becomes 0x60000000 with exponent 2.
std::int32_t word(double v) {
  int e = 0;
  const double m = std::frexp(v, &e);
  return static_cast<std::int32_t>(pf_pack(static_cast<std::int32_t>(m * 2147483648.0), e, 0));
}

// A channel with the given borders (all high resolution unless said), each
// band's energy = base x (envelope + 1) x (band + 1), one noise floor.
sbr_frame_data_t channel(const sbr_common_t& c, const std::vector<int>& borders, double base,
                         const std::vector<int>& res = {}) {
  sbr_frame_data_t f{};
  const int n = static_cast<int>(borders.size()) - 1;
  f.grid.num_env = static_cast<std::uint8_t>(n);
  for (int i = 0; i <= n; ++i) f.grid.t_env[i] = static_cast<std::uint8_t>(borders[static_cast<std::size_t>(i)]);
  f.grid.l_a = -1;
  f.grid.num_noise = 1;
  f.grid.t_noise[0] = f.grid.t_env[0];
  f.grid.t_noise[1] = f.grid.t_env[n];
  // The index runs on across envelopes, so they lie back to back without padding: a low resolution
  // envelope takes n_low words and the next one starts right after them.
  int idx = 0;
  for (int e = 0; e < n; ++e) {
    f.grid.freq_res[e] = static_cast<std::uint8_t>(res.empty() ? 1 : res[static_cast<std::size_t>(e)]);
    const int bands = f.grid.freq_res[e] ? c.freq_tables->n_high : c.freq_tables->n_low;
    for (int b = 0; b < bands; ++b) f.env[idx++] = word(base * (e + 1) * (b + 1));
  }
  f.env_value_count = idx;
  // Only the first noise floor is filled; a test that raises num_noise afterwards leaves the
  // second one at zero words.
  for (int k = 0; k < c.freq_tables->n_q; ++k) f.noise[k] = word(base / 8 * (k + 1));
  return f;
}

std::vector<int> borders_of(const sbr_frame_data_t& f) {
  return std::vector<int>(f.grid.t_env, f.grid.t_env + f.grid.num_env + 1);
}

// The merged grid begins at the later start and ends at the later end: 0 and 2 give 2, 16 and 18
// give 18. A border one slot after a kept one is dropped, as 5, 9 and 13 are in the third row, but
// near the end 16 goes so that 17 can stay. In the last row, dropping 14 brings six envelopes down
// to five.
TEST(SbrdecMerge, GridRows) {
  const sbr_common_t c = header();
  struct Row {
    std::vector<int> a, b, merged;
  } rows[] = {
      {{0, 8, 16}, {0, 8, 16}, {0, 8, 16}},
      {{0, 8, 16}, {0, 9, 16}, {0, 8, 16}},
      {{0, 4, 8, 12, 16}, {1, 5, 9, 13, 17}, {1, 4, 8, 12, 17}},
      {{0, 16}, {2, 18}, {2, 16, 18}},
      // Six envelopes after the 2-slot rule: the start of the highest short
      // one goes.
      {{0, 3, 6, 9, 12, 16}, {0, 2, 5, 10, 14, 16}, {0, 2, 5, 9, 12, 16}},
  };
  for (const auto& r : rows) {
    sbr_frame_data_t f0 = channel(c, r.a, 1.0), f1 = channel(c, r.b, 1.0);
    // The merge writes its result into the first channel, so the checks read f0.
    sbrdec_merge_channels(&f0, &f1, &c);
    EXPECT_EQ(r.merged, borders_of(f0)) << r.a.size() << " " << r.b.size();
    EXPECT_EQ(1, f0.grid.num_noise);
    EXPECT_EQ(r.merged.front(), f0.grid.t_noise[0]);
    EXPECT_EQ(r.merged.back(), f0.grid.t_noise[1]);
  }
}

TEST(SbrdecMerge, SameGridsGiveTheMeanOfEveryValue) {
  const sbr_common_t c = header();
  sbr_frame_data_t f0 = channel(c, {0, 8, 16}, 1.0), f1 = channel(c, {0, 8, 16}, 3.0);
  // channel() filled envelope 1 at high resolution. Its words start at n_high either way and
  // depend only on the band number, so switching it to low just leaves the tail unused, and the
  // count below must shrink to match.
  f0.grid.freq_res[1] = 0;
  f1.grid.freq_res[1] = 0;
  f0.env_value_count = f1.env_value_count = c.freq_tables->n_high + c.freq_tables->n_low;
  f0.add_harmonic[3] = 1;
  f1.add_harmonic[7] = 1;
  f0.invf_mode[0] = 2;
  f1.invf_mode[0] = 1;
  f1.invf_mode[1] = 3;
  sbrdec_merge_channels(&f0, &f1, &c);
  EXPECT_EQ(c.freq_tables->n_high + c.freq_tables->n_low, f0.env_value_count);
  EXPECT_EQ(1, f0.grid.freq_res[0]);
  EXPECT_EQ(0, f0.grid.freq_res[1]);
  // Bases 1 and 3 average to 2; envelope 1 doubles that to 4, and the noise floors of 1/8 and 3/8
  // average to 1/4.
  for (int b = 0; b < c.freq_tables->n_high; ++b) EXPECT_NEAR(2.0 * (b + 1), value(f0.env[b]), 1e-5 * (b + 1)) << b;
  for (int b = 0; b < c.freq_tables->n_low; ++b)
    EXPECT_NEAR(4.0 * (b + 1), value(f0.env[c.freq_tables->n_high + b]), 1e-5 * (b + 1)) << b;
  for (int k = 0; k < c.freq_tables->n_q; ++k) EXPECT_NEAR(0.25 * (k + 1), value(f0.noise[k]), 1e-6);
  // Sinusoid flags of either channel survive. For the inverse filtering modes the larger wins: 2
  // with 1 gives 2, where combining the bits would give 3.
  for (int k = 0; k < 48; ++k) EXPECT_EQ(k == 3 || k == 7 ? 1 : 0, f0.add_harmonic[k]) << k;
  EXPECT_EQ(2, f0.invf_mode[0]);
  EXPECT_EQ(3, f0.invf_mode[1]);
}

TEST(SbrdecMerge, TransientAndNoiseBordersAndResolution) {
  const sbr_common_t c = header();
  sbr_frame_data_t f0 = channel(c, {0, 4, 16}, 1.0), f1 = channel(c, {0, 16}, 1.0);
  f0.grid.l_a = 2;
  f0.grid.num_noise = 2;
  f0.grid.t_noise[1] = 4;
  f0.grid.t_noise[2] = 16;
  // Only grid fields are checked in this test, so the energy words, laid out for a high resolution
  // first envelope, carry no expectation.
  f0.grid.freq_res[0] = 0;
  f1.grid.freq_res[0] = 0;
  f0.env_value_count = c.freq_tables->n_low + c.freq_tables->n_high;
  sbrdec_merge_channels(&f0, &f1, &c);
  EXPECT_EQ(2, f0.grid.l_a);
  EXPECT_EQ(2, f0.grid.num_env);
  EXPECT_EQ(2, f0.grid.num_noise);
  // Channel 0's inner noise border survives although channel 1 has a single floor over the whole
  // frame.
  EXPECT_EQ(4, f0.grid.t_noise[1]);
  // Both channels are low over slots 0 to 4, so the merged envelope is low; one high channel is
  // enough to make the next one high.
  EXPECT_EQ(0, f0.grid.freq_res[0]);
  EXPECT_EQ(1, f0.grid.freq_res[1]);  // channel 0's second envelope is high
}

TEST(SbrdecMerge, LowResolutionChannelBandsFollowTheHighResolutionMergedBands) {
  // Channel 0 low, channel 1 high: each merged high band takes the mean with
  // the low band that holds it, up to channel 0's last band and no further.
  const sbr_common_t c = header();
  const sbr_freq_tables_t& t = *c.freq_tables;
  sbr_frame_data_t f0 = channel(c, {0, 16}, 1.0, {0}), f1 = channel(c, {0, 16}, 1.0, {1});
  sbrdec_merge_channels(&f0, &f1, &c);
  // The loop below reads n_high words, so a wrong count ends the test here.
  ASSERT_EQ(t.n_high, f0.env_value_count);
  for (int j = 0; j < t.n_high; ++j) {
    // Finds the last low band whose lower border is not above that of high band j. If band 3 lay
    // in low band 1, the mean would be (2 + 4) / 2 = 3.
    int low = 0;
    while (low + 1 < t.n_low && t.f_low[low + 1] <= t.f_high[j]) ++low;
    EXPECT_NEAR(((low + 1) + (j + 1)) / 2.0, value(f0.env[j]), 1e-5 * (j + 1)) << j;
  }
}

}  // namespace
