// SBR QMF analysis driver: the delay line, the prototype window and the
// mode's transform kernel, slot by slot.
#include "sbrdec_qmf.h"

#include <cstring>

#include "../../common/sbr_tables.h"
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
