// Parametric stereo synthesis, slot by slot: the mono QMF slot in the PS
// exponent, the hybrid split of the three lowest bands, the decorrelator
// with its transient attenuation, the stereo mix and the hybrid merge.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "../../common/sbr_tables.h"
#include "../sbr/sbrdec_internal.h"
#include "../sbr/sbrdec_kernels.h"
#include "codec/codec.h"
#include "psdec_internal.h"

namespace {

using codec::add_sat;
using codec::double_sat;
using codec::mul_hi;
using codec::mul_q31;
using codec::sat32;

// Parameter band of each hybrid subband (centres -3/8, -1/8, 1/8, 3/8, 5/8,
// 7/8, then 5/4, 7/4, 9/4, 11/4 of a QMF band).
constexpr std::uint8_t kHybridBand[kPsHybrid] = {1, 0, 0, 1, 2, 3, 4, 5, 6, 7};
// QMF borders of parameter bands 8..19.
constexpr std::uint8_t kQmfBorder[13] = {3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35, 64};

constexpr std::int32_t kPeakDecay = 0x6209F096;
constexpr std::int32_t kSmooth = 0x60000000;  // 0.75
constexpr int kLinkDelay[3] = {3, 4, 5};
constexpr int kLinkBase[3] = {2, 5, 9};  // ring entries 0..1 are the input delay

// All-pass link coefficients: a(m) for the hybrid subbands (row 0 .. also
// QMF band 3), a(m) x (1 - 0.05 (k - 3)) for QMF band k.
constexpr auto kLinkCoef = [] {
  constexpr double a[3] = {0.65143905753106, 0.56471812200776, 0.48954165955695};
  std::array<std::array<std::int32_t, 3>, 20> t{};
  for (int k = 0; k < 20; ++k)
    for (int m = 0; m < 3; ++m) {
      const double v = a[m] * (1.0 - 0.05 * k) * 2147483648.0;
      t[static_cast<std::size_t>(k)][static_cast<std::size_t>(m)] = static_cast<std::int32_t>(v + (v < 0 ? -0.5 : 0.5));
    }
  return t;
}();

struct Cx {
  std::int32_t re, im;
};

Cx cmul(Cx a, const std::int32_t* b) {
  const std::int64_t r = (std::int64_t{a.re} * b[0] - std::int64_t{a.im} * b[1]) >> 31;
  const std::int64_t i = (std::int64_t{a.re} * b[1] + std::int64_t{a.im} * b[0]) >> 31;
  return {sat32(r), sat32(i)};
}

Cx scale(Cx a, std::int32_t g) { return {mul_q31(a.re, g), mul_q31(a.im, g)}; }

// sin(k pi / 8) for any k, from the sine table.
std::int32_t sin_eighth(int k) {
  k &= 15;
  const int i = 128 * (k & 7);
  const std::int32_t v = ps_sine_table[i <= 512 ? i : 1024 - i];
  return k >= 8 ? -v : v;
}

// x shifted by s places: positive left with saturation, negative right.
std::int32_t shift_to(std::int32_t x, int s) { return sbrdec_shift_sat(x, s); }

void shift_words(std::int32_t* x, int count, int s) {
  if (s == 0) return;
  for (int i = 0; i < count; ++i) x[i] = shift_to(x[i], s);
}

struct Span {
  std::int32_t* words;
  int count;
};

// Every delay word of the PS state, area by area.
std::array<Span, 5> delay_spans(ps_dec_t* ps) {
  return {{{&ps->allpass_ring[0][0][0], kPsRingBands * kPsRingLen * 2},
           {&ps->allpass_hyb[0][0][0], kPsHybrid * kPsRingLen * 2},
           {&ps->delay14[0][0][0], kPsDelay14Bands * 14 * 2},
           {&ps->delay1[0][0], kPsDelay1Bands * 2},
           {&ps->hyb_delay[0][0][0], 3 * kPsHybridTaps * 2}}};
}

// One sample through the chain of band `band` (hybrid rows first).
Cx allpass(ps_dec_t* ps, std::int32_t (*ring)[2], const std::int32_t (*phase)[2], const std::array<std::int32_t, 3>& g,
           Cx in) {
  const std::uint32_t n = ps->slot_count;
  std::int32_t* head = ring[n % 2];
  Cx ag = cmul({head[0], head[1]}, phase[0]);
  head[0] = in.re;
  head[1] = in.im;
  for (int m = 0; m < 3; ++m) {
    std::int32_t* cell = ring[kLinkBase[m] + static_cast<int>(n % static_cast<std::uint32_t>(kLinkDelay[m]))];
    const Cx apd = cmul({cell[0], cell[1]}, phase[1 + m]);
    const Cx out{sat32(std::int64_t{apd.re} - mul_q31(ag.re, g[static_cast<std::size_t>(m)])),
                 sat32(std::int64_t{apd.im} - mul_q31(ag.im, g[static_cast<std::size_t>(m)]))};
    cell[0] = add_sat(ag.re, mul_q31(out.re, g[static_cast<std::size_t>(m)]));
    cell[1] = add_sat(ag.im, mul_q31(out.im, g[static_cast<std::size_t>(m)]));
    ag = out;
  }
  return ag;
}

std::int32_t energy(Cx x) {
  return add_sat(mul_hi(x.re, x.re), mul_hi(x.im, x.im));
}

// Left and right of one subband under a group's coefficients, which hold
// half their value (c(i) carries a factor 1/2).
std::int32_t mix_one(std::int32_t h1, std::int32_t a, std::int32_t h2, std::int32_t b) {
  return sat32((std::int64_t{h1} * a + std::int64_t{h2} * b) >> 30);
}

void mix(const std::int32_t* h, Cx m, Cx d, Cx* l, Cx* r) {
  *l = {mix_one(h[0], m.re, h[2], d.re), mix_one(h[0], m.im, h[2], d.im)};
  *r = {mix_one(h[1], m.re, h[3], d.re), mix_one(h[1], m.im, h[3], d.im)};
}

}  // namespace

void psdec_clear_delays(ps_dec_t* ps) {
  for (const Span& d : delay_spans(ps)) std::memset(d.words, 0, static_cast<std::size_t>(d.count) * sizeof(std::int32_t));
}

void psdec_hybrid_init(ps_dec_t* ps) {
  std::memset(ps->hyb_delay, 0, 3 * sizeof ps->hyb_delay[0]);
  // Tap n of filter q: g8(n) exp(i (2q + 1)(n - 6) pi / 8).
  for (int q = 0; q < 8; ++q)
    for (int n = 0; n < kPsHybridTaps; ++n) {
      const int k = (2 * q + 1) * (n - 6);
      const std::int32_t g = ps_hybrid_g8[n];
      ps->hyb_g8[q][n][0] = mul_q31(g, sin_eighth(k + 4));
      ps->hyb_g8[q][n][1] = mul_q31(g, sin_eighth(k));
    }
}

void psdec_rescale(ps_dec_t* ps, sbr_qmf_scale_t* sc) {
  int h = 31;
  const auto delays = delay_spans(ps);
  for (const Span& d : delays) h = std::min(h, sbrdec_headroom32(d.words, d.count));
  const int x = ps->ps_exp + h;
  const int target = std::min({sc->exp_low, sc->exp_ovl_low, sc->exp_high, x}) - 1;
  // Words shift left by at most h - 1 places here, never by 32 or more.
  const int s = std::clamp(target - ps->ps_exp, -31, 31);
  for (const Span& d : delays) shift_words(d.words, d.count, s);
  const int s2 = std::clamp(2 * s, -31, 31);
  shift_words(ps->peak, kPsParBands, s2);
  shift_words(ps->smooth, kPsParBands, s2);
  shift_words(ps->peak_diff, kPsParBands, s2);
  ps->ps_exp = target;
  sc->exp_ps = target;
}

void psdec_apply_slot(ps_dec_t* ps, std::int32_t* const* re, std::int32_t* const* im, int s, std::int32_t* right_re,
                      std::int32_t* right_im, const sbr_qmf_scale_t* sc, int kx) {
  const int bands = std::min<int>(ps->last_bands, 64);
  std::int32_t* lr = re[s];
  std::int32_t* li = im[s];
  // 1. The slot in the PS exponent.
  const int low_exp = s < 6 ? sc->exp_ovl_low : sc->exp_low;
  for (int k = 0; k < bands; ++k) {
    const int shift = ps->ps_exp - (k >= kx ? sc->exp_high : low_exp);
    lr[k] = shift_to(lr[k], shift);
    li[k] = shift_to(li[k], shift);
  }

  // 2. Hybrid analysis of bands 0..2 six slots ahead: its filters' delay of
  // six slots lines the hybrid subbands up with this slot.
  Cx hyb[kPsHybrid];
  const int in_shift = ps->ps_exp - sc->exp_low;
  for (int b = 0; b < 3; ++b) {
    std::memmove(ps->hyb_delay[b][1], ps->hyb_delay[b][0], (kPsHybridTaps - 1) * sizeof ps->hyb_delay[b][0]);
    ps->hyb_delay[b][0][0] = shift_to(re[s + 6][b], in_shift);
    ps->hyb_delay[b][0][1] = shift_to(im[s + 6][b], in_shift);
  }
  Cx y8[8];
  for (int q = 0; q < 8; ++q) {
    std::int64_t ar = 0, ai = 0;
    for (int n = 0; n < kPsHybridTaps; ++n) {
      const std::int64_t xr = ps->hyb_delay[0][n][0], xi = ps->hyb_delay[0][n][1];
      const std::int64_t cr = ps->hyb_g8[q][n][0], ci = ps->hyb_g8[q][n][1];
      ar += xr * cr - xi * ci;
      ai += xr * ci + xi * cr;
    }
    y8[q] = {sat32(ar >> 31), sat32(ai >> 31)};
  }
  hyb[0] = y8[6];
  hyb[1] = y8[7];
  hyb[2] = y8[0];
  hyb[3] = y8[1];
  hyb[4] = {add_sat(y8[2].re, y8[5].re), add_sat(y8[2].im, y8[5].im)};
  hyb[5] = {add_sat(y8[3].re, y8[4].re), add_sat(y8[3].im, y8[4].im)};
  for (int b = 1; b < 3; ++b) {
    std::int64_t sr = 0, si = 0;
    for (int n = 0; n < kPsHybridTaps; ++n) {
      if (n == 6) continue;
      sr += std::int64_t{ps->hyb_delay[b][n][0]} * ps_hybrid_g2[n];
      si += std::int64_t{ps->hyb_delay[b][n][1]} * ps_hybrid_g2[n];
    }
    const std::int64_t cr = std::int64_t{ps->hyb_delay[b][6][0]} * ps_hybrid_g2[6];
    const std::int64_t ci = std::int64_t{ps->hyb_delay[b][6][1]} * ps_hybrid_g2[6];
    const Cx sum{sat32((cr + sr) >> 31), sat32((ci + si) >> 31)};
    const Cx diff{sat32((cr - sr) >> 31), sat32((ci - si) >> 31)};
    // An odd QMF band's spectrum runs downwards: its low half is the sum.
    hyb[2 * b + 4] = b == 1 ? diff : sum;
    hyb[2 * b + 5] = b == 1 ? sum : diff;
  }

  // 3. Transient detection per parameter band.
  std::int64_t p[kPsParBands] = {};
  for (int h = 0; h < kPsHybrid; ++h) p[kHybridBand[h]] += energy(hyb[h]);
  for (int b = 0; b < 12; ++b)
    for (int k = kQmfBorder[b]; k < kQmfBorder[b + 1] && k < bands; ++k) p[8 + b] += energy({lr[k], li[k]});
  for (int b = 0; b < kPsParBands; ++b) {
    const std::int32_t e = double_sat(sat32(p[b]));
    ps->peak[b] = std::max(mul_q31(ps->peak[b], kPeakDecay), e);
    ps->smooth[b] = add_sat(mul_q31(ps->smooth[b], kSmooth), e >> 2);
    ps->peak_diff[b] = add_sat(mul_q31(ps->peak_diff[b], kSmooth), sat32((std::int64_t{ps->peak[b]} - e) >> 2));
    const std::int32_t limit = add_sat(ps->peak_diff[b], ps->peak_diff[b] >> 1);
    ps->trans_gain[b] = ps->smooth[b] >= limit ? 0x7FFFFFFF : sbrdec_div_frac(ps->smooth[b], limit, 16);
  }

  // 4 and 5. Decorrelate, attenuate at transients and mix, group by group.
  const std::uint32_t n = ps->slot_count;
  Cx hl[kPsHybrid], hr[kPsHybrid];
  for (int h = 0; h < kPsHybrid; ++h) {
    auto* hc = ps->h_cur[h];
    for (int i = 0; i < 4; ++i) hc[i] = add_sat(hc[i], ps->h_inc[h][i]);
    const Cx d = scale(allpass(ps, ps->allpass_hyb[h], ps_phase_hybrid[h], kLinkCoef[0], hyb[h]),
                       ps->trans_gain[kHybridBand[h]]);
    mix(hc, hyb[h], d, &hl[h], &hr[h]);
  }
  for (int g = kPsHybrid; g < kPsGroups; ++g) {
    const int b = g - kPsHybrid;
    auto* hc = ps->h_cur[g];
    for (int i = 0; i < 4; ++i) hc[i] = add_sat(hc[i], ps->h_inc[g][i]);
    const std::int32_t gain = ps->trans_gain[8 + b];
    for (int k = kQmfBorder[b]; k < kQmfBorder[b + 1] && k < bands; ++k) {
      const Cx m{lr[k], li[k]};
      Cx d;
      if (k <= 22) {
        d = allpass(ps, ps->allpass_ring[k - 3], ps_phase_qmf[k - 3], kLinkCoef[static_cast<std::size_t>(k - 3)], m);
      } else if (k <= 34) {
        std::int32_t* cell = ps->delay14[k - 23][n % 14];
        d = {cell[0], cell[1]};
        cell[0] = m.re;
        cell[1] = m.im;
      } else {
        std::int32_t* cell = ps->delay1[k - 35];
        d = {cell[0], cell[1]};
        cell[0] = m.re;
        cell[1] = m.im;
      }
      Cx l, r;
      mix(hc, m, scale(d, gain), &l, &r);
      lr[k] = l.re;
      li[k] = l.im;
      right_re[k] = r.re;
      right_im[k] = r.im;
    }
  }
  for (int k = std::max(bands, 3); k < 64; ++k) right_re[k] = right_im[k] = 0;

  // 6. Hybrid merge into QMF bands 0..2 of both sides.
  constexpr int kFirst[4] = {0, 6, 8, 10};
  for (int b = 0; b < 3; ++b) {
    Cx l{0, 0}, r{0, 0};
    for (int h = kFirst[b]; h < kFirst[b + 1]; ++h) {
      l = {add_sat(l.re, hl[h].re), add_sat(l.im, hl[h].im)};
      r = {add_sat(r.re, hr[h].re), add_sat(r.im, hr[h].im)};
    }
    lr[b] = l.re;
    li[b] = l.im;
    right_re[b] = r.re;
    right_im[b] = r.im;
  }
  // Every ring length divides 420: the positions run on without a jump.
  ps->slot_count = (ps->slot_count + 1) % 420;
}
