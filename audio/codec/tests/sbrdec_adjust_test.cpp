// HF adjustment per envelope: gains, noise and sinusoid levels with the
// limiter and the boost against the same formulas in doubles; the placement
// of sinusoids across frames; the history reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sbrdec_adjust.h"

namespace {

// A mantissa is a fraction of 2^31 and the exponent a power of two on top, so 0x40000000 with
// exponent 1 is 0.5 * 2 = 1.0.
double val(std::int32_t m, std::int32_t e) { return std::ldexp(m / 2147483648.0, e); }
// The bias must be the one the word was packed with: kPfEnvBias for envelope words and
// kPfNoiseBias for noise words.
double packed(std::int32_t w, int bias) {
  std::int32_t m = 0, e = 0;
  pf_unpack(static_cast<std::uint32_t>(w), bias, &m, &e);
  return val(m, e);
}

struct Case {
  const char* what;
  int limiter_gains;
  bool transient;
  // Counted from kx, not from subband 0.
  int sine_subband;  // -1: none
  bool uneven;       // current energies spread over 60 dB
};

TEST(SbrdecAdjust, GainsLimiterAndBoostFollowTheFormulas) {
  const Case cases[] = {
      {"plain, limiter off", 3, false, -1, false},
      {"transient: no noise in the gain", 3, true, -1, false},
      {"a sinusoid", 3, false, 5, false},
      {"limiter at -3 dB on uneven energies", 0, false, -1, true},
      {"limiter at 0 dB with a sinusoid", 1, false, 9, true},
  };
  // The real kernels meet the envelope at half its energy (real subband
  // samples carry half the power of complex ones).
  for (int complex_mode : {1, 0})
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.what << (complex_mode ? "" : ", real kernels"));
    // Selected before any table or gain is computed, and the model's envelope_scale must follow
    // the same mode.
    sbr_kernels_select(complex_mode);
    const double envelope_scale = complex_mode ? 1.0 : 0.5;
    sbr_common_t c{};
    sbrdec_header_defaults(&c, 22050, 1024);
    c.limiter_gains = static_cast<std::uint8_t>(cs.limiter_gains);
    ASSERT_EQ(0, sbrdec_calc_freq_tables(&c));
    sbr_patch_t patch{};
    ASSERT_EQ(0, sbrdec_calc_patches(&patch, c.freq_tables->kx, c.freq_tables->f_master, c.freq_tables->n_master,
                                     c.freq_tables->f_noise, c.freq_tables->n_q, c.freq_tables->k_end, c.sbr_rate));
    // Comes last of the three table steps: it takes the low resolution bands from the frequency
    // tables and the patches just computed.
    ASSERT_EQ(0, sbrdec_calc_limiter_table(c.freq_tables->lim_table, &c.freq_tables->n_lim, c.freq_tables->f_low,
                                           c.freq_tables->n_low, &patch, c.limiter_bands));
    const sbr_freq_tables_t& t = *c.freq_tables;
    const int kx = t.kx, m = t.k_end - t.kx;
    sbr_frame_data_t f{};
    // One envelope over slots 0 to 16 at high resolution, no transient and one noise floor. High
    // resolution is why the values and the model below run over n_high and f_high.
    f.grid = sbr_grid_t{0, 1, {0, 16}, {1}, -1, 1, {0, 16}};
    f.amp_res = 1;
    f.env_value_count = t.n_high;
    for (int b = 0; b < t.n_high; ++b) f.env[b] = 10 + (b % 5);
    // Works in place: from here on f.env holds packed words, which the model reads back through
    // packed().
    sbrdec_dequant_env(&f);
    // The exponent falls by 3 per noise band, a factor of 8, so neighbouring bands have clearly
    // different noise levels.
    for (int q = 0; q < t.n_q; ++q)
      f.noise[q] = static_cast<std::int32_t>(pf_pack(0x40000000, 45 - (4 + 3 * q) - kPfNoiseBias, kPfNoiseBias));
    std::vector<std::int32_t> ec_m(64), ec_e(64);
    for (int k = 0; k < m; ++k) {
      // Mantissas run from 0.5 up by 1/128 per step, to 0.546875 at k % 7 == 6.
      ec_m[k] = 0x40000000 + 0x01000000 * (k % 7);
      // Exponents 4 and 24 are 20 doublings apart, about 60 dB. The weak third of the subbands
      // asks for gains far above its neighbours' average, which is what the limiter cuts.
      ec_e[k] = cs.uneven ? (k % 3 == 0 ? 4 : 24) : 12 + (k % 2);
    }
    ec_m[2] = 0;  // no energy at all: still a finite gain
    ec_e[2] = 0;
    // 5 lies past the last possible envelope index, so it means no sinusoid. The -1 set below is
    // at or before envelope 0 and so counts as active.
    std::vector<std::int8_t> start(64, 5);
    if (cs.sine_subband >= 0) start[static_cast<std::size_t>(cs.sine_subband)] = -1;
    sbr_env_gains_t out{};
    sbrdec_calc_gains(&c, &f, 0, 0, 0, ec_m.data(), ec_e.data(), start.data(), cs.transient, &out);

    // The model.
    std::vector<double> eo(64), ec(64), g(64), qm(64), sm(64);
    // Not reset per band: k + kx only rises over the whole walk, so the noise band index only has
    // to move forward.
    int q = 0;
    for (int b = 0; b < t.n_high; ++b) {
      const int lo = t.f_high[b] - kx, hi = t.f_high[b + 1] - kx;
      // One active sinusoid changes the gain formula for every subband of its band, though only
      // its own subband gets a sine level.
      bool sine_band = false;
      for (int k = lo; k < hi; ++k) sine_band = sine_band || start[static_cast<std::size_t>(k)] <= 0;
      for (int k = lo; k < hi; ++k) {
        while (q + 1 < t.n_q && t.f_noise[q + 1] <= k + kx) ++q;
        const double e = envelope_scale * packed(f.env[b], kPfEnvBias), nq = packed(f.noise[q], kPfNoiseBias);
        const double ck = val(ec_m[static_cast<std::size_t>(k)], ec_e[static_cast<std::size_t>(k)]);
        const auto i = static_cast<std::size_t>(k);
        eo[i] = e;
        ec[i] = ck;
        // The envelope energy is split by the noise ratio. With e = 8 and nq = 1, noise takes 4
        // and the remaining e / (1 + nq) = 4 goes to the signal, or to the sinusoid if there is
        // one.
        qm[i] = e * nq / (1 + nq);
        sm[i] = 0;
        if (sine_band) {
          g[i] = e * nq / ((1 + nq) * (1 + ck));
          if (start[i] <= 0) sm[i] = e / (1 + nq);
        } else {
          // A transient envelope gets no noise added, so the signal keeps the whole envelope
          // energy instead of the 1 / (1 + nq) share.
          g[i] = cs.transient ? e / (1 + ck) : e / ((1 + ck) * (1 + nq));
        }
      }
    }
    // Power ratios indexed by limiter_gains: about 0.5 (-3 dB), 1 (0 dB), 2 (+3 dB), and a value
    // so large that only the 2^33 cap is left.
    const double lim[4] = {std::pow(10.0, -0.3), 1.0, std::pow(10.0, 0.3), 1e20};
    bool limited = false;
    for (int l = 0; l < t.n_lim; ++l) {
      double se = 0, sc = 0;
      for (int k = t.lim_table[l]; k < t.lim_table[l + 1]; ++k) {
        se += eo[static_cast<std::size_t>(k)];
        sc += ec[static_cast<std::size_t>(k)];
      }
      const double gmax = std::min(se / sc * lim[cs.limiter_gains], std::ldexp(1.0, 33));
      double so = 0;
      for (int k = t.lim_table[l]; k < t.lim_table[l + 1]; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (g[i] > gmax) {
          // Must precede the write to g[i], which would turn the ratio into 1. With g = 8 and gmax
          // = 2 the noise drops to a quarter, as the gain does.
          qm[i] *= gmax / g[i];
          g[i] = gmax;
          limited = true;
        }
        // Energy after limiting. A subband holding a sinusoid counts that instead of noise, and a
        // transient envelope counts no noise at all.
        so += g[i] * ec[i] + (sm[i] != 0 ? sm[i] : (cs.transient ? 0 : qm[i]));
      }
      // Makes up for energy lost to the limiter, by at most 4 dB (10^0.4). With se = 10 and so = 2
      // the ratio 5 is cut to 2.511886.
      const double boost = std::min(se / so, 2.511886);
      for (int k = t.lim_table[l]; k < t.lim_table[l + 1]; ++k) {
        const auto i = static_cast<std::size_t>(k);
        g[i] *= boost;
        qm[i] *= boost;
        sm[i] *= boost;
      }
    }
    // Guards the test itself: without a limited subband the uneven cases would pass and prove
    // nothing about the limiter.
    if (cs.uneven) {
      EXPECT_TRUE(limited);
    }
    for (int k = 0; k < m; ++k) {
      const auto i = static_cast<std::size_t>(k);
      // Compared as ratios because the levels span many powers of two, so one absolute tolerance
      // would not fit them all.
      EXPECT_NEAR(1.0, val(out.g_m[k], out.g_e[k]) / g[i], 0.01) << k;
      EXPECT_NEAR(1.0, val(out.q_m[k], out.q_e[k]) / qm[i], 0.01) << k;
      if (sm[i] != 0) {
        EXPECT_NEAR(1.0, val(out.s_m[k], out.s_e[k]) / sm[i], 0.01) << k;
      } else {
        EXPECT_EQ(0, out.s_m[k]) << k;
      }
      EXPECT_TRUE(std::isfinite(val(out.g_m[k], out.g_e[k])));
    }
  }
  // The selection is not tied to any object here, so mode 1 is put back after the loop ends on the
  // real kernels.
  sbr_kernels_select(1);
}

TEST(SbrdecAdjust, SinusoidsStartAtTheTransientThenAtTheFirstEnvelope) {
  sbr_common_t c{};
  sbrdec_header_defaults(&c, 22050, 1024);
  ASSERT_EQ(0, sbrdec_calc_freq_tables(&c));
  const sbr_freq_tables_t& t = *c.freq_tables;
  // Carried through all the calls below: which bands were flagged in the previous frame decides
  // where a sinusoid starts in the next.
  sbr_adjust_state_t s{};
  sbr_frame_data_t f{};
  f.grid.l_a = 2;
  f.add_harmonic[1] = 1;
  f.add_harmonic[t.n_high - 1] = 1;
  // A sinusoid sits in the middle subband of its band, counted from kx. Borders 12 and 15 with kx
  // = 10 give (27 - 20) / 2 = 3.
  const int mid1 = (t.f_high[1] + t.f_high[2] - 2 * t.kx) / 2;
  const int top = (t.f_high[t.n_high - 1] + t.f_high[t.n_high] - 2 * t.kx) / 2;
  std::int8_t start[64];
  sbrdec_map_sinusoids(&s, &f, &t, start);
  EXPECT_EQ(2, start[mid1]);
  EXPECT_EQ(2, start[top]);
  EXPECT_EQ(5, start[0]);
  // Still flagged next frame: from envelope 0; newly flagged with no
  // transient: every envelope.
  f.grid.l_a = -1;
  f.add_harmonic[3] = 1;
  const int mid3 = (t.f_high[3] + t.f_high[4] - 2 * t.kx) / 2;
  sbrdec_map_sinusoids(&s, &f, &t, start);
  EXPECT_EQ(0, start[mid1]);
  EXPECT_EQ(0, start[top]);
  EXPECT_EQ(-1, start[mid3]);
  // Dropped for a frame: new again after it.
  sbr_frame_data_t none{};
  sbrdec_map_sinusoids(&s, &none, &t, start);
  for (int k = 0; k < t.k_end - t.kx; ++k) EXPECT_EQ(5, start[k]);
  // Envelope 1 tells the two outcomes apart: a sinusoid still remembered from before the gap would
  // start at 0.
  f.grid.l_a = 1;
  sbrdec_map_sinusoids(&s, &f, &t, start);
  EXPECT_EQ(1, start[mid1]);
}

TEST(SbrdecAdjust, ResetInvalidatesTheHistory) {
  std::int32_t noise[48];
  std::fill(noise, noise + 48, 123);
  sbr_adjust_state_t s{};
  // The state only points at the caller's array, so the reset has to clear all 48 entries through
  // this pointer. Every field starts nonzero except reset, so the expected values can only come
  // from the call.
  s.prev_noise_level = noise;
  s.noise_level_exp = 7;
  s.cleared = 5;
  sbrdec_reset_adjust(&s);
  EXPECT_EQ(1, s.reset);
  EXPECT_EQ(0, s.cleared);
  EXPECT_EQ(0, s.noise_level_exp);
  for (int v : noise) EXPECT_EQ(0, v);
}

}  // namespace
