// SBR QMF analysis driver: the delay line, the prototype window and the
// mode's transform kernel, slot by slot.
#include "sbrdec_qmf.h"

#include <cstring>

#include "../../common/sbr_tables.h"
#include "../ps/psdec_internal.h"
#include "codec/codec.h"

void sbr_qmf_ana_init(sbr_qmf_ana_t* a, sbr_qmf_scale_t* scale, int slots, int frame_len, int channel,
                      std::int32_t* delay, int downsampled, int kx, int k_end) {
  std::memset(a, 0, sizeof *a);
  a->window = sbr_qmf_window;
  sbr_rotation_tables(downsampled, a->cos_tab, a->sin_tab);
  a->bank = {32, kx, k_end, a->cos_tab, a->sin_tab};
  a->delay = delay;
  a->length = 320;
  a->slots = static_cast<std::uint8_t>(slots);
  a->frame_len = static_cast<std::uint16_t>(frame_len);
  a->channel = static_cast<std::uint8_t>(channel);
  std::memset(delay, 0, 320 * sizeof(std::int32_t));
  scale->exp_spare = 0;
}

void sbrdec_qmf_analysis(const std::int32_t* in, sbr_qmf_scale_t* scale, std::int32_t* const* re,
                         std::int32_t* const* im, sbr_qmf_ana_t* a) {
  scale->exp_low -= 7;
  scale->exp_spare = 0;
  std::int32_t* x = a->delay;
  std::int32_t u[64];
  for (int s = 0; s < a->slots; ++s, in += 32) {
    std::memmove(x + 32, x, 288 * sizeof(std::int32_t));
    for (int n = 0; n < 32; ++n) x[31 - n] = in[n];
    for (int n = 0; n < 64; ++n) {
      std::int32_t acc = 0;
      for (int j = 0; j < 5; ++j) {
        const int i = n + 64 * j;
        acc = codec::add_sat(acc, codec::mul_hi(x[i], a->window[2 * i]));
      }
      u[n] = codec::double_sat(acc);
    }
    sbr_kernels.qmf_analysis_kernel(u, re[s], im != nullptr ? im[s] : nullptr, a->bank);
  }
}

void sbr_qmf_syn_init(sbr_qmf_syn_t* s, sbr_qmf_scale_t* scale, int slots, int frame_len, int channel,
                      std::int32_t* delay, int downsampled, int kx, int k_end) {
  std::memset(s, 0, sizeof *s);
  const int m = downsampled ? 32 : 64;
  s->window = sbr_qmf_window;
  s->bank = {m, kx, downsampled ? 32 : k_end, nullptr, nullptr};
  s->length = 10 * m;
  s->delay = delay;
  s->slots = static_cast<std::uint8_t>(slots);
  s->frame_len = static_cast<std::uint16_t>(frame_len);
  s->channel = static_cast<std::uint8_t>(channel);
  std::memset(delay, 0, static_cast<std::size_t>(9 * m) * sizeof(std::int32_t));
  scale->exp_out = -6;
}

void sbrdec_qmf_synthesis(std::int32_t* const* re, std::int32_t* const* im, int overlap,
                          const sbr_qmf_scale_t* scale, std::int32_t* out, sbr_qmf_syn_t* s, int downsampled,
                          ps_dec_t* ps, int kx) {
  const int m = s->bank.bands;
  const int step = downsampled ? 2 : 1;  // every second coefficient for 32 bands
  // The PS step leaves every band of a slot at exp_ps.
  const int b = scale->exp_out - (ps != nullptr ? scale->exp_ps : scale->exp_high);
  std::int32_t right[2][64];
  int env = 0;
  // One more than the bank alone: SBR output words carry the PCM one bit
  // higher than the core's (measured against a reference decoder).
  const int c = 2 - scale->exp_out - (downsampled ? 1 : 0);
  std::int32_t w[65];
  std::int32_t* acc = s->delay;  // acc[d][k]: partial sum of output slot t + 1 + d
  auto coef = [&](int i) { return s->window[step * i]; };
  for (int t = 0; t < s->slots; ++t, out += m) {
    const int a = scale->exp_out - (ps != nullptr ? scale->exp_ps : (t < overlap ? scale->exp_ovl_low : scale->exp_low));
    if (ps != nullptr) {
      while (env < ps->num_env && t == ps->border[env]) psdec_calc_mixing(ps, env++, s->bank.k_end);
      psdec_apply_slot(ps, re, im, t, right[0], right[1], scale, kx);
    }
    std::int32_t* first = re[t];
    std::int32_t* second = w;
    if (sbr_kernels.complex_mode) {
      sbr_kernels.qmf_synthesis_kernel(re[t], im[t], a, b, c, s->bank);
      second = im[t];
    } else {
      sbr_kernels.qmf_synthesis_kernel(re[t], w, a, b, c, s->bank);
    }
    // This slot's output, then its contributions to the nine that follow:
    // the first half to every second slot, the second half to the others.
    for (int k = 0; k < m; ++k) out[k] = codec::add_sat(acc[k], codec::double_sat(codec::mul_hi(first[k], coef(k))));
    for (int d = 0; d < 9; ++d) {
      std::int32_t* dst = acc + d * m;
      const std::int32_t* next = d < 8 ? acc + (d + 1) * m : nullptr;
      const int ahead = d + 1;
      const int j = ahead / 2;
      const std::int32_t* v = (ahead & 1) ? second : first;
      const int base = 2 * m * j + ((ahead & 1) ? m : 0);
      for (int k = 0; k < m; ++k) {
        const std::int32_t prev = next != nullptr ? next[k] : 0;
        dst[k] = codec::add_sat(prev, codec::double_sat(codec::mul_hi(v[k], coef(base + k))));
      }
    }
    if (ps != nullptr) {
      std::memcpy(re[t], right[0], sizeof right[0]);
      std::memcpy(im[t], right[1], sizeof right[1]);
    }
  }
}
