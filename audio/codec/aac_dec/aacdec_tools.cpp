// After a channel element is read: M/S and intensity stereo, alignment of the
// band exponents to one exponent per window, noise substitution and TNS.
#include <algorithm>
#include <cstring>

#include "aacdec_internal.h"
#include "codec/codec.h"

using codec::add_sat;
using codec::double_sat;
using codec::mul_hi;
using codec::sat32;

// Shared by every channel and stream; only a reset of the whole module's
// statics (test programs) starts it again.
aacdec_noise_gen_t aacdec_noise = {0, 0};

// Zero gets no shift, so silent input leaves the scaling of the callers unchanged.
int aacdec_fx_norm(std::int32_t x) { return x == 0 ? 0 : codec::norm32(x); }

std::int32_t aacdec_shift(std::int32_t x, int s) {
  // Shifting a 32-bit value by 32 or more is undefined, hence the cap. A negative x ends at -1,
  // not 0: -5 shifted by 40 gives -1.
  if (s >= 0) return x >> std::min(s, 31);
  const int l = std::min(-s, 31);
  return sat32(static_cast<std::int64_t>(x) * (std::int64_t{1} << l));
}

// Returns n / d in Q31, using nine bits of d below its leading one. For n = 2^28 and d = 2^30 the
// result is 2^29, a quarter. A divisor of zero or less gives the largest value.
std::int32_t aacdec_fx_div_recip(std::int32_t n, std::int32_t d) {
  if (d <= 0) return codec::kMax32;
  const int c = __builtin_clz(static_cast<std::uint32_t>(d));
  const int lead = 31 - c;
  const std::uint32_t norm = lead >= 9 ? static_cast<std::uint32_t>(d) >> (lead - 9)
                                       : static_cast<std::uint32_t>(d) << (9 - lead);
  const std::uint32_t v = norm & 0x1FFu;
  // Normalised before the reciprocal's product, so small numerators keep
  // their precision.
  const int z = aacdec_fx_norm(n);
  n = aacdec_shift(n, -z);
  if (v != 0) n = double_sat(mul_hi(n, aacdec_tables().recip[(v - 1) >> 1]));
  return aacdec_shift(n, z - c);
}

// Finds the Q31 root bit by bit from the top, keeping a candidate while its square stays strictly
// below x. An exact root therefore comes out just under: 2^29 gives 2^30 - 1. Zero and negative
// input give 0.
std::int32_t aacdec_fx_sqrt(std::int32_t x) {
  std::int32_t r = 0;
  std::int32_t step = 1 << 30;
  std::int32_t c = step;
  for (int i = 0; i < 31; ++i) {
    if (static_cast<std::int64_t>(x) - 2 * static_cast<std::int64_t>(mul_hi(c, c)) > 0) r = c;
    step /= 2;
    c = add_sat(r, step);
  }
  return r;
}

namespace {

// The row is used without a null check, so sf_index must be 0 to 11. The loops read entry b + 1 as
// the end of band b.
const std::int16_t* offsets_of(const aacdec_ics_t* ch) {
  const aac_band_row_t* row = aacdec_band_row(ch->info.sf_index);
  return ch->info.window_sequence == EIGHT_SHORT ? row->shrt : row->lng;
}

int windows_of(const aacdec_ics_t* ch) { return ch->info.window_sequence == EIGHT_SHORT ? 8 : 1; }

bool flag(const std::uint8_t* bits, int i) { return ((bits[i >> 3] >> (i & 7)) & 1u) != 0; }

// Calls fn(group, window, band) for every band below max_sfb of every window.
template <class Fn>
void each_band(const aacdec_ics_t* ch, Fn fn) {
  int w = 0;
  for (int g = 0; g < ch->info.num_groups; ++g) {
    for (int k = 0; k < ch->info.group_len[g]; ++k, ++w)
      for (int b = 0; b < ch->info.max_sfb; ++b) fn(g, w, b);
  }
}

// Must run before aacdec_ms_stereo. It marks the M/S bands as correlated for the noise step and
// clears the M/S bit where both channels are noise, so that no sum and difference is formed there.
void pns_ms_prepare(aacdec_ics_t* ch) {
  for (int g = 0; g < ch[0].info.num_groups; ++g) {
    for (int b = 0; b < ch[0].info.max_sfb; ++b) {
      if (((ch[0].ms->band[b] >> g) & 1u) == 0) continue;
      const int i = g * 16 + b;
      ch[0].corr->flags[i >> 3] = static_cast<std::uint8_t>(ch[0].corr->flags[i >> 3] | (1u << (i & 7)));
      if (flag(ch[0].pns_flags, i) && flag(ch[1].pns_flags, i))
        ch[0].ms->band[b] = static_cast<std::uint8_t>(ch[0].ms->band[b] & ~(1u << g));
    }
  }
}

// The result wraps to 16 bits: from 0 the sequence goes 14975, 5078.
std::int16_t lcg(std::int16_t s) { return static_cast<std::int16_t>(1321 * static_cast<std::int32_t>(s) + 14975); }

// Fills the band with raw noise, measures its energy and scales it by g / root(energy), so the
// loudness follows g whatever the random values were. The final right shift is d plus the
// corrections gathered on the way.
void pns_band(std::int32_t g, int d, std::int32_t* line, int count, std::int16_t* state) {
  const int w = count / 2;
  // Headroom for the energy sum, growing with the band width: 4 lines give 2 bits, 16 lines give
  // 4.
  const int L = w == 0 ? 0 : 32 - __builtin_clz(static_cast<std::uint32_t>(w));
  std::int32_t energy = 0;
  for (int k = 0; k < count; ++k) {
    *state = lcg(*state);
    line[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(*state)) << 13);
    const std::int32_t y = line[k] >> L;
    energy = add_sat(energy, 2 * mul_hi(y, y));
  }
  int n = aacdec_fx_norm(energy);
  if (n > 0) {
    // The root halves the exponent, so the normalising shift must be even. Raising the energy by n
    // bits raises the root by n / 2, and d drops by the same amount.
    n &= ~1;
    energy = aacdec_shift(energy, -n);
    d -= n / 2;
  }
  // The energy was measured on lines shifted down by L, which makes the ratio 2^L too large; this
  // takes it back.
  const int s = d + L;
  const std::int32_t r = aacdec_fx_sqrt(energy);
  const std::int32_t scale = g >= r ? codec::kMax32 : aacdec_fx_div_recip(g, r);
  for (int k = 0; k < count; ++k) line[k] = aacdec_shift(double_sat(mul_hi(line[k], scale)), s);
}

// Turns reflection coefficients into direct-form ones by sending an impulse through the lattice
// and recording the response: order 1 with coefficient k gives 1, k. If a sum saturates,
// everything is repeated with the impulse halved, so the results are scaled by 2^-s.
void tns_lpc(const std::int32_t* k, int order, std::int32_t* a, int* shift) {
  int s = 0;
  for (;; ++s) {
    std::int32_t f[13] = {};
    std::int32_t gs[14] = {};
    bool saturated = false;
    auto sat_add = [&saturated](std::int32_t x, std::int32_t y) {
      const std::int32_t r = add_sat(x, y);
      if (r == codec::kMax32 || r == codec::kMin32) saturated = true;
      return r;
    };
    for (int i = 0; i <= order && !saturated; ++i) {
      // One below the largest value, so that the impulse itself is not taken for a saturated sum.
      std::int32_t x = i == 0 ? (0x7FFFFFFE >> s) : 0;
      const std::int32_t x0 = x;
      for (int j = 0; j < order; ++j) {
        f[j] = x;
        x = sat_add(x, double_sat(mul_hi(k[j], gs[j])));
      }
      for (int j = order - 1; j >= 0; --j) {
        const std::int32_t t = sat_add(gs[j], double_sat(mul_hi(k[j], f[j])));
        if (!saturated) gs[j + 1] = t;
      }
      if (!saturated) {
        gs[0] = x0;
        a[i] = x;
      }
    }
    if (!saturated || s >= 30) break;
  }
  *shift = s;
}

// Runs one all-pole filter over a band range of window w, in place and starting from a zero state.
void tns_window(aacdec_ics_t* ch, int w, const aacdec_tns_filter_t& t) {
  const aacdec_tables_t& tb = aacdec_tables();
  const bool is_short = ch->info.window_sequence == EIGHT_SHORT;
  const int max_bands = aacdec_tns_max_bands[ch->info.sf_index][(is_short ? 1 : 0) + (ch->info.object_type == 2 ? 2 : 0)];
  const int lim = std::min<int>(max_bands, ch->info.max_sfb);
  const int b0 = std::min<int>(t.start, lim);
  const int b1 = std::min<int>(t.end, lim);
  const std::int16_t* off = offsets_of(ch);
  const int lo = off[b0];
  const int hi = off[b1];
  if (hi <= lo || t.order == 0) return;
  std::int32_t k[12];
  for (int i = 0; i < t.order; ++i) k[i] = t.coef_res == 3 ? tb.tns3[t.coef[i] + 4] : tb.tns4[t.coef[i] + 8];
  std::int32_t a[13] = {};
  int s = 0;
  tns_lpc(k, t.order, a, &s);
  std::int32_t* x = ch->spec + w * 128;
  std::int32_t m = 0;
  // The absolute value of the smallest 32-bit number is undefined, so it is replaced by the
  // largest.
  for (int i = lo; i < hi; ++i) m = std::max(m, x[i] == codec::kMin32 ? codec::kMax32 : std::abs(x[i]));
  // Leaves s + 3 spare bits above the peak. With 10 spare bits and s = 1 the lines go up by 6 and
  // come down by 6 at the end; with 3 spare bits they go down by 1 first.
  const int u = aacdec_fx_norm(m) - (s + 3);
  for (int i = lo; i < hi; ++i) x[i] = aacdec_shift(x[i], -u);
  std::int32_t st[12] = {};
  const int n = hi - lo;
  for (int j = 0; j < n; ++j) {
    std::int32_t& line = x[t.direction < 0 ? hi - 1 - j : lo + j];
    std::int32_t y = double_sat(mul_hi(line, a[0]));
    for (int l = 0; l < t.order; ++l) y = add_sat(y, -double_sat(mul_hi(a[l + 1], st[l])));
    // The coefficients carry a factor 2^-s, so the output is scaled back before it enters the
    // filter state.
    y = aacdec_shift(y, -s);
    for (int l = t.order - 1; l > 0; --l) st[l] = st[l - 1];
    st[0] = y;
    line = y;
  }
  for (int i = lo; i < hi; ++i) x[i] = aacdec_shift(x[i], u);
}

}  // namespace

void aacdec_ms_stereo(aacdec_ics_t* ch) {
  const std::int16_t* off = offsets_of(&ch[0]);
  each_band(&ch[0], [&](int g, int w, int b) {
    if (((ch[0].ms->band[b] >> g) & 1u) == 0) return;
    std::int16_t& le = ch[0].band_exp[w * 16 + b];
    std::int16_t& re = ch[1].band_exp[w * 16 + b];
    // Both channels need one exponent before they can be added, and the extra one leaves a bit for
    // the sum. Exponents 5 and 3 give 6, with shifts of 1 and 3.
    const int e = std::max(le, re) + 1;
    std::int32_t* l = ch[0].spec + w * 128;
    std::int32_t* r = ch[1].spec + w * 128;
    for (int k = off[b]; k < off[b + 1]; ++k) {
      const std::int32_t m = aacdec_shift(l[k], e - le);
      const std::int32_t s = aacdec_shift(r[k], e - re);
      l[k] = add_sat(m, s);
      r[k] = sat32(static_cast<std::int64_t>(m) - s);
    }
    le = static_cast<std::int16_t>(e);
    re = static_cast<std::int16_t>(e);
  });
}

// Rebuilds the right channel's intensity bands from the left spectrum. It must run before
// aacdec_align, which rescales the lines without updating band_exp.
void aacdec_intensity_stereo(aacdec_ics_t* ch, int common_window) {
  const std::int16_t* off = offsets_of(&ch[1]);
  const aacdec_tables_t& tb = aacdec_tables();
  each_band(&ch[1], [&](int g, int w, int b) {
    const int cb = ch[1].cb[g * 16 + b];
    if (cb != 14 && cb != 15) return;
    // The gain is 2^(a/4). A stored -95 means position 5 and a = -5, which splits into a fraction
    // of 3 and a whole part of -2, so 2^(3/4 - 2) = 2^(-5/4).
    const int a = -(ch[1].sf[g * 16 + b] + 100);
    std::int32_t gain = tb.multiplier[a & 3][0];
    const bool ms = common_window != 0 && ((ch[0].ms->band[b] >> g) & 1u) != 0;
    // Codebook 14 inverts the phase and 15 keeps it; a set M/S bit swaps the two.
    if (ms ? cb == 15 : cb == 14) gain = -gain;
    // The extra one makes up for the multiplier table holding half the factor.
    ch[1].band_exp[w * 16 + b] = static_cast<std::int16_t>(ch[0].band_exp[w * 16 + b] + (a >> 2) + 1);
    const std::int32_t* l = ch[0].spec + w * 128;
    std::int32_t* r = ch[1].spec + w * 128;
    for (int k = off[b]; k < off[b + 1]; ++k) r[k] = double_sat(mul_hi(l[k], gain));
  });
}

void aacdec_align(aacdec_ics_t* ch) {
  const std::int16_t* off = offsets_of(ch);
  const int bands = ch->info.num_bands;
  for (int w = 0; w < windows_of(ch); ++w) {
    // Starting from 0 keeps the window exponent from going negative.
    int e = 0;
    for (int b = 0; b < bands; ++b) e = std::max<int>(e, ch->band_exp[w * 16 + b]);
    // Two bits of headroom for the TNS filter. Band exponents 3 and 6 then give 8, with shifts of
    // 5 and 2.
    if (ch->tns_present != 0) e += 2;
    ch->win_exp[w] = static_cast<std::int16_t>(e);
    std::int32_t* x = ch->spec + w * 128;
    for (int b = 0; b < bands; ++b) {
      const int s = e - ch->band_exp[w * 16 + b];
      for (int k = off[b]; k < off[b + 1]; ++k) x[k] = aacdec_shift(x[k], s);
    }
  }
}

void aacdec_pns_channel(aacdec_ics_t* ch, int index) {
  if (ch->pns_started != 0) {
    const std::int16_t* off = offsets_of(ch);
    each_band(ch, [&](int g, int w, int b) {
      const int i = g * 16 + b;
      if (!flag(ch->pns_flags, i)) return;
      const int energy = ch->sf[i];
      const std::int32_t gain = aacdec_pns_gain[energy & 3];
      // The gain table sits at 2^-4 in Q31, which the 4 cancels. Window exponent 10 and energy 22
      // give d = 10 - 5 - 4 = 1.
      int d = ch->win_exp[w] - (energy >> 2) - 4;
      std::int32_t* x = ch->spec + w * 128;
      // The noise is too loud for the window's exponent, so the whole window, including noise
      // already written, moves down and its exponent up. Exponent 3 with energy 20 gives d = -6
      // and a new exponent of 9.
      if (d < 0) {
        const int lines = ch->info.window_sequence == EIGHT_SHORT ? 128 : 1024;
        for (int k = 0; k < lines; ++k) x[k] = aacdec_shift(x[k], -d);
        ch->win_exp[w] = static_cast<std::int16_t>(ch->win_exp[w] - d);
        d = 0;
      }
      std::int16_t* state = &ch->noise->state;
      if (flag(ch->corr->flags, i)) {
        if (index == 0) {
          ch->corr->state[i] = ch->noise->state;
        } else {
          // The second channel advances the saved copy, not the shared generator, so channel 0 has
          // to be processed first.
          state = &ch->corr->state[i];
        }
      }
      pns_band(gain, d, x + off[b], off[b + 1] - off[b], state);
    });
    ch->noise->state = static_cast<std::int16_t>(ch->noise->state + ch->noise->counter);
  }
  if (index == 0) ch->noise->counter = static_cast<std::int16_t>(ch->noise->counter + 1);
}

void aacdec_tns_channel(aacdec_ics_t* ch) {
  if (ch->tns_present == 0) return;
  for (int w = 0; w < windows_of(ch); ++w)
    for (int f = 0; f < ch->n_filt[w]; ++f) tns_window(ch, w, ch->tns[w][f]);
}

// The order matters: noise is scaled to the window exponent that alignment sets, and TNS comes
// last so that it shapes the noise as well.
void aacdec_reconstruct_sce(aacdec_ics_t* ch, int index) {
  aacdec_align(ch);
  aacdec_pns_channel(ch, index);
  aacdec_tns_channel(ch);
}

void aacdec_reconstruct_cpe(aacdec_ics_t* ch) {
  if (ch[0].common_window != 0) {
    if (ch[0].pns_started != 0 || ch[1].pns_started != 0) pns_ms_prepare(ch);
    aacdec_ms_stereo(ch);
  }
  // Follows M/S so that the right channel is derived from the finished left spectrum.
  aacdec_intensity_stereo(ch, ch[0].common_window);
  for (int c = 0; c < 2; ++c) aacdec_reconstruct_sce(&ch[c], c);
}
