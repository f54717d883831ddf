// SBR envelope adjustment kernels: energies of the generated high band per
// subband or per band, and the low-power mode's aliasing reduction of the
// gains. One headroom measurement per subband or band sets the shift before
// squaring, so squares never overflow.
#include <algorithm>
#include <array>
#include <cstdint>

#include "aacdec_internal.h"
#include "codec/codec.h"
#include "sbrdec_internal.h"
#include "sbrdec_kernels.h"

namespace {

using codec::add_sat;
using codec::double_sat;
using codec::mul_hi;
using codec::mul_q31;

// Entry i is 2^31 / i, so a Q31 multiplication by it divides by i; entry 3 is 715827882. Entry 1
// would be 2^31, which does not fit, so it holds the largest positive value. Entry 0 holds the
// same and avoids a division by zero.
constexpr std::array<std::int32_t, 49> make_recip_count() {
  std::array<std::int32_t, 49> t{};
  t[0] = 0x7FFFFFFF;
  t[1] = 0x7FFFFFFF;
  for (int i = 2; i <= 48; ++i) t[static_cast<std::size_t>(i)] = static_cast<std::int32_t>((std::int64_t{1} << 31) / i);
  return t;
}

constexpr auto kRecipCount = make_recip_count();

// Sum of doubled squares of one subband's samples over the slots, each
// shifted by h first.
std::int32_t square_sum(std::int32_t* const* re, std::int32_t* const* im, int k, int s_begin, int s_end, int h) {
  std::int32_t acc = 0;
  for (int s = s_begin; s < s_end; ++s) {
    const std::int32_t v = sbrdec_shift_sat(re[s][k], h);
    acc = add_sat(acc, double_sat(mul_hi(v, v)));
    if (im != nullptr) {
      const std::int32_t w = sbrdec_shift_sat(im[s][k], h);
      acc = add_sat(acc, double_sat(mul_hi(w, w)));
    }
  }
  return acc;
}

// Keeps three bits free below full scale, so that many squares can be added before the sum
// saturates. The result can be negative: a block with one bit of headroom gives -2, and its
// samples are shifted down.
int headroom_less3(std::int32_t* const* re, std::int32_t* const* im, int k_begin, int k_end, int s_begin, int s_end) {
  const int h = sbr_block_headroom({re, im, k_begin, k_end, s_begin, s_end}) - 3;
  return static_cast<std::int8_t>(h);
}

struct Pf {
  std::int32_t m, e;
};

// The mantissa is a Q31 fraction scaled by 2^e. The product is not normalised again, so small
// factors lose leading bits.
Pf pf_mul(Pf a, Pf b) { return {mul_q31(a.m, b.m), a.e + b.e}; }

Pf pf_sum(Pf a, Pf b) {
  Pf r{};
  pf_add(a.m, a.e, b.m, b.e, &r.m, &r.e);
  return r;
}

Pf pf_quot(Pf a, Pf b) {
  Pf r{};
  pf_div(a.m, a.e, b.m, b.e, &r.m, &r.e);
  return r;
}

}  // namespace

const std::int32_t* sbr_recip_count() { return kRecipCount.data(); }

// Gives the mean energy over the slots for each subband, with results indexed from k_begin. Real
// and imaginary squares are both summed, yet the divisor is the slot count alone.
void sbr_energy_per_subband(std::int32_t* const* re, std::int32_t* const* im, int k_begin, int k_end, int s_begin,
                            int s_end, int e, std::int32_t* mant, std::int32_t* exp) {
  for (int k = k_begin; k < k_end; ++k) {
    const int h = headroom_less3(re, im, k, k + 1, s_begin, s_end);
    const std::int32_t acc = square_sum(re, im, k, s_begin, s_end, h);
    const int n = aacdec_fx_norm(acc);
    const std::int32_t m = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc) << n);
    const int i = k - k_begin;
    // A silent subband gets exponent 0 as well, so no meaningless scale is passed on.
    if (m == 0) {
      mant[i] = 0;
      exp[i] = 0;
      continue;
    }
    mant[i] = mul_q31(m, kRecipCount[static_cast<std::size_t>(std::clamp(s_end - s_begin, 0, 48))]);
    // Squaring doubles both the sample exponent and the headroom shift. With e 3, h 2 and n 4 the
    // result is 6 - 4 - 4 = -2.
    exp[i] = 2 * e - n - 2 * h;
  }
}

// Every subband of a band receives the same mean over slots and subbands. The headroom is measured
// over the whole band, so that the subband sums share one scale and can be added.
void sbr_energy_per_band(std::int32_t* const* re, std::int32_t* const* im, int n_bands, const std::uint8_t* borders,
                         int s_begin, int s_end, int e, std::int32_t* mant, std::int32_t* exp) {
  for (int b = 0; b < n_bands; ++b) {
    const int lo = borders[b], hi = borders[b + 1];
    const int h = headroom_less3(re, im, lo, hi, s_begin, s_end);
    std::int32_t total = 0;
    // The shift by 4 leaves room to add 16 full-scale subbands; the + 4 in the exponent below
    // makes up for it.
    for (int k = lo; k < hi; ++k) total = add_sat(total, square_sum(re, im, k, s_begin, s_end, h) >> 4);
    const int n = aacdec_fx_norm(total);
    const std::int32_t m = static_cast<std::int32_t>(static_cast<std::uint32_t>(total) << n);
    std::int32_t bm = 0, be = 0;
    if (m != 0) {
      bm = mul_q31(mul_q31(m, kRecipCount[static_cast<std::size_t>(std::clamp(s_end - s_begin, 0, 48))]),
                   kRecipCount[static_cast<std::size_t>(std::clamp(hi - lo, 0, 48))]);
      be = 2 * e - n + 4 - 2 * h;
    }
    for (int k = lo; k < hi; ++k) {
      mant[k - borders[0]] = bm;
      exp[k - borders[0]] = be;
    }
  }
}

// Evens out the gains inside each group without changing the group's total energy. The gains
// multiply energies here, not amplitudes.
void sbr_alias_reduce(const std::int32_t* degree, std::int32_t* g_mant, std::int32_t* g_exp,
                      const std::int32_t* e_mant, const std::int32_t* e_exp, const std::uint8_t* no_sine, int m) {
  // Groups of at most four subbands whose upper neighbour is aliased.
  std::array<std::pair<int, int>, 64> groups{};
  int n_groups = 0, start = -1;
  for (int k = 0; k + 1 < m; ++k) {
    const bool qualifies = degree[k + 1] != 0 && no_sine[k];
    if (qualifies) {
      if (start < 0) start = k;
      // Closes a full group. With m 8, degrees nonzero at 1 to 6 and no sines, the groups are 0 to
      // 3 and 4 to 6.
      if (k == start + 3) {
        groups[static_cast<std::size_t>(n_groups++)] = {start, k + 1};
        start = -1;
      }
    } else if (start >= 0) {
      // Subband k ends the run but is still aliased with the one below it, so it joins the group
      // unless it carries a sine.
      groups[static_cast<std::size_t>(n_groups++)] = {start, no_sine[k] ? k + 1 : k};
      start = -1;
    }
  }
  if (start >= 0) groups[static_cast<std::size_t>(n_groups++)] = {start, m};

  for (int gi = 0; gi < n_groups; ++gi) {
    const auto [a, b] = groups[static_cast<std::size_t>(gi)];
    if (b <= a) continue;
    auto energy = [&](int k) { return Pf{e_mant[k], e_exp[k]}; };
    auto gain = [&](int k) { return Pf{g_mant[k], g_exp[k]}; };
    Pf s1 = energy(a), s2 = pf_mul(energy(a), gain(a));
    for (int k = a + 1; k < b; ++k) {
      s1 = pf_sum(s1, energy(k));
      s2 = pf_sum(s2, pf_mul(energy(k), gain(k)));
    }
    // The energy-weighted mean gain: energies 1 and 3 with gains 4 and 0 give 4 / 4 = 1.
    const Pf ga = pf_quot(s2, s1);
    Pf s3{};
    for (int k = a; k < b; ++k) {
      // The stronger degree of the two borders sets how far a gain moves towards the mean. The top
      // subband has no upper neighbour to read.
      const std::int32_t d = k == m - 1 ? degree[k] : std::max(degree[k], degree[k + 1]);
      const Pf g = pf_sum({mul_q31(d, ga.m), ga.e}, {mul_q31(codec::kMax32 - d, g_mant[k]), g_exp[k]});
      g_mant[k] = g.m;
      g_exp[k] = g.e;
      const Pf eg = pf_mul(energy(k), g);
      s3 = k == a ? eg : pf_sum(s3, eg);
    }
    // The blend can change the group energy, so this ratio restores it. In the example above,
    // degrees of about 0.5 and 1 give gains 2.5 and 1 and energy 5.5, so both are scaled by 4 /
    // 5.5.
    const Pf r = pf_quot(s2, s3);
    for (int k = a; k < b; ++k) {
      g_mant[k] = mul_q31(g_mant[k], r.m);
      g_exp[k] += r.e;
    }
  }
}
