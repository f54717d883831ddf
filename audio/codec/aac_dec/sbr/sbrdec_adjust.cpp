// HF adjustment pieces: the adjustment history and its reset, the placement
// of sinusoids, and the gains, noise and sinusoid levels of one envelope with
// the limiter and the boost, in pseudo-floats.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "aacdec_internal.h"
#include "codec/codec.h"
#include "sbrdec_adjust.h"

namespace {

// Works out for one envelope how much each subband is amplified and how much noise and sinusoid
// joins it. Values are m / 2^31 * 2^e, so that very large and very small energies fit the same
// arithmetic. sbrdec_map_sinusoids runs once per frame, as it replaces the flags kept from the
// last one, and its start_env then feeds sbrdec_calc_gains for each envelope. There, raw gains
// come per envelope band, followed by limiting and boost per limiter band.
struct Pf {
  std::int32_t m, e;
};

constexpr Pf kOne{0x40000000, 1};
// Starting the sums from a tiny nonzero value keeps their quotients defined in silent bands.
constexpr Pf kTiny{1, -32};
// Energy ratios of about 0.501, 1, 1.995 and 1e20; the last is in effect no limit beyond kGainCap,
// which is 2^33.
constexpr Pf kLimiterGain[4] = {{0x4027194E, 0}, {0x40000000, 1}, {0x7FB27DCD, 1}, {0x56BC75E3, 67}};
constexpr Pf kGainCap{0x40000000, 34};
// About 2.51, or 4 dB in energy.
constexpr Pf kBoostCap{0x50615F96, 2};

Pf norm(Pf x) {
  if (x.m == 0) return {0, -32};
  const int n = aacdec_fx_norm(x.m);
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(x.m) << n), x.e - n};
}
Pf add(Pf a, Pf b) {
  Pf r{};
  pf_add(a.m, a.e, b.m, b.e, &r.m, &r.e);
  return r;
}
Pf div(Pf a, Pf b) {
  if (a.m == 0) return {0, -32};
  Pf r{};
  pf_div(a.m, a.e, b.m, b.e, &r.m, &r.e);
  return r;
}
Pf mul(Pf a, Pf b) { return norm({codec::mul_q31(a.m, b.m), a.e + b.e}); }
bool greater(Pf a, Pf b) {
  a = norm(a);
  b = norm(b);
  // Zero carries the exponent -32, which could outrank a smaller nonzero value, so zeros are
  // decided by mantissa.
  if (a.m == 0 || b.m == 0) return a.m > b.m;
  return a.e > b.e || (a.e == b.e && a.m > b.m);
}
Pf unpack(std::int32_t word, int bias) {
  Pf r{};
  pf_unpack(static_cast<std::uint32_t>(word), bias, &r.m, &r.e);
  return r;
}

}  // namespace

void sbrdec_reset_adjust(sbr_adjust_state_t* s) {
  s->cleared = 0;
  s->noise_level_exp = 0;
  if (s->prev_noise_level != nullptr) std::memset(s->prev_noise_level, 0, 48 * sizeof(std::int32_t));
  s->reset = 1;
}

void sbrdec_map_sinusoids(sbr_adjust_state_t* s, const sbr_frame_data_t* f, const sbr_freq_tables_t* t,
                          std::int8_t* start_env) {
  const int m = t->k_end - t->kx;
  // Envelope indices end at 4, so 5 is never reached and means no sinusoid.
  for (int k = 0; k < m && k < 64; ++k) start_env[k] = 5;
  const int n = std::min<int>(t->n_high, 48);
  std::uint32_t mask[3] = {};
  for (int i = 0; i < n; ++i) {
    // Sixteen bands a word, from the top band downward.
    const int j = n - 1 - i;
    // With 20 bands, band 3 has j = 16 and lands in word 1, bit 0.
    const std::uint32_t bit = 1u << (j & 15);
    if (!f->add_harmonic[i]) continue;
    const int mid = (t->f_high[i] + t->f_high[i + 1] - 2 * t->kx) / 2;
    // A sinusoid already present in the last frame goes on from envelope 0; a new one waits for
    // l_a, where -1 also lets it start at once.
    if (mid >= 0 && mid < 64) start_env[mid] = static_cast<std::int8_t>((s->prev_sine_mask[j >> 4] & bit) ? 0 : f->grid.l_a);
    mask[j >> 4] |= bit;
  }
  // Stored only after the loop, which still reads the last frame's flags.
  std::memcpy(s->prev_sine_mask, mask, sizeof mask);
}

void sbrdec_calc_gains(const sbr_common_t* c, const sbr_frame_data_t* f, int env, int env_offset, int noise_floor,
                       const std::int32_t* ec_m, const std::int32_t* ec_e, const std::int8_t* start_env,
                       int transient, sbr_env_gains_t* out) {
  const sbr_freq_tables_t& t = *c->freq_tables;
  const int kx = t.kx;
  const int m = std::min(t.k_end - kx, 64);
  const bool high = f->grid.freq_res[env] != 0;
  const std::uint8_t* table = high ? t.f_high : t.f_low;
  const int bands = high ? t.n_high : t.n_low;
  Pf eo[64], g[64], qm[64], sm[64];
  int q = 0;
  for (int b = 0; b < bands; ++b) {
    const int lo = table[b] - kx, hi = std::min(table[b + 1] - kx, m);
    bool sine_band = false;
    // One started sinusoid switches the whole envelope band to the sinusoid formula for its gains.
    for (int k = lo; k < hi; ++k) sine_band = sine_band || start_env[k] <= env;
    Pf e_orig = unpack(f->env[env_offset + b], kPfEnvBias);
    // Real subband samples carry half the power of complex ones and the real
    // synthesis doubles them back: gains, noise and sinusoids meet them at
    // half the transmitted energy, else the high band plays 3 dB loud.
    if (sbr_kernels.complex_mode == 0 && e_orig.m != 0) e_orig.e -= 1;
    // Subbands only go upwards here, so q never has to step back to find its noise band.
    for (int k = lo; k < hi; ++k) {
      while (q + 1 < t.n_q && t.f_noise[q + 1] <= k + kx) ++q;
      const Pf nq = unpack(f->noise[noise_floor * t.n_q + q], kPfNoiseBias);
      const Pf one_q = add(kOne, nq);
      const Pf one_e = add(kOne, {ec_m[k], ec_e[k]});
      eo[k] = e_orig;
      qm[k] = div(mul(e_orig, nq), one_q);
      sm[k] = {0, -32};
      if (sine_band) {
        g[k] = div(mul(e_orig, nq), mul(one_q, one_e));
        if (start_env[k] <= env) sm[k] = div(e_orig, one_q);
      } else {
        // Noise is left out at a transient, so the gain is not lowered for it: energy 8, noise
        // ratio 1 and current energy 3 give 8 / 4 = 2 there, otherwise 8 / 8 = 1.
        g[k] = transient ? div(e_orig, one_e) : div(e_orig, mul(one_e, one_q));
      }
    }
  }
  const Pf lim_gain = kLimiterGain[c->limiter_gains & 3];
  for (int l = 0; l < t.n_lim; ++l) {
    // Limiter borders already count from kx, unlike the envelope tables above.
    const int lo = t.lim_table[l], hi = std::min<int>(t.lim_table[l + 1], m);
    Pf sum_eo = kTiny, sum_ec = kTiny;
    for (int k = lo; k < hi; ++k) {
      sum_eo = add(sum_eo, eo[k]);
      sum_ec = add(sum_ec, {ec_m[k], ec_e[k]});
    }
    Pf gmax = mul(div(sum_eo, sum_ec), lim_gain);
    if (gmax.m != 0 && gmax.e > 33) gmax = kGainCap;
    for (int k = lo; k < hi; ++k) {
      if (greater(g[k], gmax)) {
        // Noise shrinks by the same ratio as the gain, so it must be scaled before g[k] is
        // overwritten: gain 8 limited to 2 turns noise 4 into 1.
        qm[k] = div(mul(qm[k], gmax), g[k]);
        g[k] = gmax;
      }
    }
    // The boost brings the band's energy back to the envelope's.
    Pf sum_out = kTiny;
    for (int k = lo; k < hi; ++k) {
      sum_out = add(sum_out, mul(g[k], {ec_m[k], ec_e[k]}));
      if (sm[k].m != 0)
        sum_out = add(sum_out, sm[k]);
      else if (!transient)
        sum_out = add(sum_out, qm[k]);
    }
    Pf boost = div(sum_eo, sum_out);
    // An envelope sum of 10 against an output of 5 gives a boost of 2; against 2 it would be 5 and
    // is cut to about 2.51.
    if (greater(boost, kBoostCap)) boost = kBoostCap;
    for (int k = lo; k < hi; ++k) {
      g[k] = mul(g[k], boost);
      qm[k] = mul(qm[k], boost);
      if (sm[k].m != 0) sm[k] = mul(sm[k], boost);
    }
  }
  for (int k = 0; k < m; ++k) {
    out->g_m[k] = g[k].m;
    out->g_e[k] = g[k].e;
    out->q_m[k] = qm[k].m;
    out->q_e[k] = qm[k].e;
    out->s_m[k] = sm[k].m;
    out->s_e[k] = sm[k].e;
  }
}
