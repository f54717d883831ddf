// HF adjustment driver: per envelope the current energies, the gains, noise
// and sinusoid levels with limiter and boost, the smoothing history, and the
// slot-by-slot application; then one exponent for the whole high band.
//
// Exponents: a high-band block at X holds words at 2^(15 - X) of the block
// exponent record's scale, so a gained slot at X leaves exp_high = 15 - X.
#include <algorithm>
#include <cstring>

#include "aacdec_internal.h"
#include "sbrdec_channel.h"

namespace {

constexpr std::int32_t kSmoothWeight[4] = {0x55555555, 0x2EBDB043, 0x12D0B5DB, 0x04130598};

// x x 2^s with saturation (left) or an arithmetic shift (right, at most 31).
std::int32_t scale_word(std::int32_t x, int s) { return sbrdec_shift_sat(x, s); }

std::int8_t exp8(int e) { return static_cast<std::int8_t>(std::clamp(e, -127, 127)); }

// An empty block reports full headroom, so it does not hold an exponent up.
int headroom(const std::int32_t* x, int count) { return count <= 0 ? 31 : sbrdec_headroom32(x, count); }

}  // namespace

void sbrdec_hf_adjust(sbr_qmf_scale_t* sc, sbr_adjust_state_t* st, const sbr_common_t* c, const sbr_frame_data_t* f,
                      std::int32_t* const* re, std::int32_t* const* im, const std::int32_t* degree) {
  const sbr_freq_tables_t& t = *c->freq_tables;
  const int kx = t.kx;
  const int m = std::clamp(t.k_end - kx, 0, 64 - kx);
  const sbr_grid_t& g = f->grid;
  const int rate = c->rate;
  const int frame_slots = c->num_time_slots;
  const int end_row = frame_slots * rate;
  const int num_env = std::min<int>(g.num_env, 5);
  std::int8_t start_env[64];
  sbrdec_map_sinusoids(st, f, &t, start_env);

  // Exponents of the frame's part and of the overlap part.
  int x_cur = st->noise_level_exp - headroom(st->prev_noise_level, m) + 1;
  int x_ovl = 0;
  {
    int offset = 0;
    for (int l = 0; l < num_env; ++l) {
      const int bands = g.freq_res[l] ? t.n_high : t.n_low;
      int emax = -128;
      for (int b = 0; b < bands; ++b) {
        std::int32_t mant, e;
        pf_unpack(static_cast<std::uint32_t>(f->env[offset + b]), kPfEnvBias, &mant, &e);
        emax = std::max<int>(emax, e);
      }
      offset += bands;
      // The square root halves an energy's exponent, here rounded up, with 6 more as room: emax =
      // 9 gives 11. An envelope that crosses the frame end counts for both parts.
      const int x = ((emax + 1) >> 1) + 6;
      if (g.t_env[l] < frame_slots) x_cur = std::max(x_cur, x);
      if (g.t_env[l + 1] > frame_slots) x_ovl = std::max(x_ovl, x);
    }
  }

  const bool cx = sbr_kernels.complex_mode != 0;
  sbr_env_gains_t gains;
  std::int32_t ec_m[64], ec_e[64];
  std::int32_t q_word[64], s_m[64];
  std::int8_t g_exp[64], s_exp[64];
  std::uint8_t no_sine[64];
  const int e_high = 15 - sc->exp_high;
  int nf = 0, offset = 0;
  for (int l = 0; l < num_env; ++l) {
    // Moves on to the next noise floor at the envelope that starts on its border.
    if (l > 0 && nf + 1 < g.num_noise && g.t_env[l] == g.t_noise[nf + 1]) ++nf;
    // A transient envelope gets neither smoothing nor noise. prev_l_a is 0 when the previous
    // frame's l_a equalled its envelope count, that is, lay on its end border, and this marks
    // envelope 0 here.
    const bool transient = l == g.l_a || l == st->prev_l_a;
    const int smooth_len = transient ? 0 : (c->smoothing_mode == 0 ? 4 : 0);
    const int s0 = rate * g.t_env[l], s1 = std::min(rate * g.t_env[l + 1], kSbrRows);
    const bool high = g.freq_res[l] != 0;
    const std::uint8_t* table = high ? t.f_high : t.f_low;
    const int bands = high ? t.n_high : t.n_low;

    if (c->interpol_freq)
      sbr_kernels.energy_per_subband(re, im, kx, kx + m, s0, s1, e_high, ec_m, ec_e);
    else
      sbr_kernels.energy_per_band(re, im, bands, table, s0, s1, e_high, ec_m, ec_e);
    sbrdec_calc_gains(c, f, l, offset, nf, ec_m, ec_e, start_env, transient ? 1 : 0, &gains);
    offset += bands;

    if (!cx) {
      for (int b = 0; b < bands; ++b) {
        const int lo = table[b] - kx, hi = std::min(table[b + 1] - kx, m);
        bool sine = false;
        for (int k = lo; k < hi; ++k) sine = sine || start_env[k] <= l;
        for (int k = lo; k < hi; ++k) no_sine[k] = sine ? 0 : 1;
      }
      sbr_kernels.alias_reduce(degree + kx, gains.g_m, gains.g_e, ec_m, ec_e, no_sine, m);
    }
    int x = s0 < end_row ? x_cur : x_ovl;
    for (int k = 0; k < m; ++k) {
      pf_sqrt(&gains.g_m[k], &gains.g_e[k]);
      pf_sqrt(&gains.q_m[k], &gains.q_e[k]);
      pf_sqrt(&gains.s_m[k], &gains.s_e[k]);
      q_word[k] = gains.q_m[k] == 0 ? 0 : scale_word(gains.q_m[k], gains.q_e[k] - x);
      s_m[k] = gains.s_m[k];
      s_exp[k] = exp8(gains.s_e[k]);
      // A zero gain has no useful exponent; -32 keeps it from forcing the history to a larger one
      // below.
      if (gains.g_m[k] == 0) gains.g_e[k] = -32;
    }

    // After a reset the history is taken from the current envelope, so smoothing blends equal
    // values.
    if (st->reset) {
      for (int k = 0; k < m; ++k) {
        st->prev_gain[k] = gains.g_m[k];
        st->prev_gain_exp[k] = exp8(gains.g_e[k]);
        st->prev_noise_level[k] = q_word[k];
      }
      st->noise_level_exp = static_cast<std::int8_t>(x);
      st->reset = 0;
    }
    for (int k = 0; k < m; ++k) {
      // Brings history and current gain to one exponent for the blend. With history at 5, current
      // at 2 and two bits of headroom, the history moves to exponent 3 and the current gain shifts
      // right by 1.
      int pe = st->prev_gain_exp[k];
      const int ce = exp8(gains.g_e[k]);
      if (ce > pe) {
        st->prev_gain[k] = scale_word(st->prev_gain[k], pe - ce);
        pe = ce;
      } else if (ce < pe) {
        const int up = std::min(pe - ce, st->prev_gain[k] == 0 ? 31 : aacdec_fx_norm(st->prev_gain[k]));
        st->prev_gain[k] = scale_word(st->prev_gain[k], up);
        pe -= up;
        gains.g_m[k] = scale_word(gains.g_m[k], ce - pe);
      }
      g_exp[k] = exp8(pe);
      st->prev_gain_exp[k] = g_exp[k];
    }

    for (int i = s0; i < s1; ++i) {
      // Rows from end_row on belong to the overlap and use x_ovl, so an envelope that crosses the
      // border has its noise words rescaled midway.
      if (i == end_row && s0 < end_row) {
        for (int k = 0; k < m; ++k) q_word[k] = scale_word(q_word[k], x - x_ovl);
        x = x_ovl;
      }
      if (st->noise_level_exp != x) {
        for (int k = 0; k < m; ++k) st->prev_noise_level[k] = scale_word(st->prev_noise_level[k], st->noise_level_exp - x);
        st->noise_level_exp = static_cast<std::int8_t>(x);
      }
      const int w = i - s0 < smooth_len ? kSmoothWeight[i - s0] : 0;
      // Input words sit at e_high and results at x, so the gain shift has to cover that difference
      // as well.
      const sbr_gain_refs_t refs{x - e_high, x, 15 - sc->exp_low};
      sbr_kernels.hf_apply_gains(re[i] + kx, cx ? im[i] + kx : nullptr, st->prev_gain, st->prev_noise_level, w,
                                 gains.g_m, g_exp, q_word, s_m, s_exp, refs, kx, m, transient ? 1 : 0,
                                 &st->phase_state);
    }
    // History keeps the unsmoothed targets; the gain exponents were already stored during the
    // alignment above.
    for (int k = 0; k < m; ++k) {
      st->prev_gain[k] = gains.g_m[k];
      st->prev_noise_level[k] = q_word[k];
    }
    st->noise_level_exp = static_cast<std::int8_t>(x);
  }

  // One exponent for the high band of rows 0..31.
  const int t0 = std::min(rate * g.t_env[0], end_row);
  // Rows before t0 were finished by the previous frame at its overlap exponent, which is read here
  // before exp_ovl_high is replaced.
  const int x_old = 15 - sc->exp_ovl_high;
  const sbr_block_t before{re, im, kx, kx + m, 0, t0};
  const sbr_block_t frame{re, im, kx, kx + m, t0, end_row};
  const int h1 = t0 > 0 ? sbr_kernels.block_headroom(before) : 31;
  const int h2 = sbr_kernels.block_headroom(frame);
  // The smallest exponent that both parts fit: x_cur = 12 with headroom 3 and x_old = 10 with none
  // give 10, so the frame's rows shift left by 2 and the older ones stay.
  const int common = std::max(x_cur - h2, x_old - h1);
  if (t0 > 0) sbr_kernels.block_rescale(before, x_old - common);
  sbr_kernels.block_rescale(frame, x_cur - common);
  sc->exp_high = 15 - common;
  sc->exp_ovl_high = 15 - x_ovl;
  st->prev_l_a = g.l_a == g.num_env ? 0 : -1;
}
