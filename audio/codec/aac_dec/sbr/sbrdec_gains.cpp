// Gain application of the HF adjustment: one QMF slot of the high band
// scaled by its gains, with the noise floor or the sinusoids added. The real
// mode spills each sinusoid into its neighbours at the odd phases.
#include <cstdint>

#include "../../common/sbr_tables.h"
#include "codec/codec.h"
#include "sbrdec_kernels.h"

namespace {

using codec::add_sat;
using codec::mul_q31;

constexpr std::int32_t kSpill = 17501992;  // 0.00815
constexpr int kMaxSpilled = 16;

// Left with saturation for s >= 0, arithmetic right (at most 31) otherwise.
std::int32_t shift_sat(std::int32_t x, int s) {
  if (s <= 0) return x >> (-s > 31 ? 31 : -s);
  if (x == 0) return 0;
  if (s >= 31) return x < 0 ? codec::kMin32 : codec::kMax32;
  // Multiplies in 64 bits, where s up to 30 cannot overflow, so the limits can be checked on the
  // exact result.
  const std::int64_t v = static_cast<std::int64_t>(x) * (std::int64_t{1} << s);
  return v > codec::kMax32 ? codec::kMax32 : (v < codec::kMin32 ? codec::kMin32 : static_cast<std::int32_t>(v));
}

std::int32_t sub_sat(std::int32_t a, std::int32_t b) { return codec::sat32(std::int64_t{a} - b); }

std::int32_t spill(std::int32_t x) { return mul_q31(x, kSpill); }

}  // namespace

// Scales one slot by the gains, then adds either a sinusoid or noise to a subband. phase steps
// through 0 to 3 from slot to slot, so a sinusoid goes in turn to +re, im, -re and im, with the
// imaginary sign alternating between neighbouring subbands.
void sbr_hf_apply_gains_complex(std::int32_t* re, std::int32_t* im, const std::int32_t* smooth_gain,
                                const std::int32_t* smooth_noise, std::int32_t w, const std::int32_t* gain,
                                const std::int8_t* gain_exp, const std::int32_t* noise, const std::int32_t* sine,
                                const std::int8_t* sine_exp, const sbr_gain_refs_t& refs, int kx, int m,
                                int noise_off, sbr_gain_state_t* st) {
  int idx = st->noise_index;
  const int p = st->phase;
  bool parity = (kx & 1) != 0;
  for (int i = 0; i < m; ++i, parity = !parity) {
    std::int32_t g = gain[i], q = noise[i];
    if (w > 0) {
      // Blends history and current value with weights w and one minus w. Both gain mantissas are
      // read at the same gain_exp, so the caller must align them first.
      g = add_sat(mul_q31(w, smooth_gain[i]), mul_q31(0x7FFFFFFF - w, gain[i]));
      q = add_sat(mul_q31(w, smooth_noise[i]), mul_q31(0x7FFFFFFF - w, noise[i]));
    }
    const int h = gain_exp[i] - refs.gain;
    re[i] = shift_sat(mul_q31(re[i], g), h);
    im[i] = shift_sat(mul_q31(g, im[i]), h);
    // Advances for sinusoid subbands too, so the noise sequence does not depend on where the
    // sinusoids are.
    idx = (idx + 1) & 511;
    if (sine[i] != 0) {
      const std::int32_t s = shift_sat(sine[i], sine_exp[i] - refs.sine);
      switch (p) {
        case 0: re[i] = add_sat(re[i], s); break;
        case 1: im[i] = parity ? sub_sat(im[i], s) : add_sat(im[i], s); break;
        case 2: re[i] = sub_sat(re[i], s); break;
        default: im[i] = parity ? add_sat(im[i], s) : sub_sat(im[i], s); break;
      }
    } else if (!noise_off) {
      re[i] = add_sat(re[i], mul_q31(sbr_noise_table[idx][0], q));
      im[i] = add_sat(im[i], mul_q31(q, sbr_noise_table[idx][1]));
    }
  }
  st->noise_index = idx;
  st->phase = (p + 1) & 3;
}

// Works without an imaginary part and without smoothing. A sinusoid is added in full at phases 0
// and 2; at phases 1 and 3 a small part of it goes into the subbands on either side instead, which
// reaches re[-1] and, under the conditions at the end, re[m].
void sbr_hf_apply_gains_real(std::int32_t* re, std::int32_t*, const std::int32_t*, const std::int32_t*, std::int32_t,
                             const std::int32_t* gain, const std::int8_t* gain_exp, const std::int32_t* noise,
                             const std::int32_t* sine, const std::int8_t* sine_exp, const sbr_gain_refs_t& refs,
                             int kx, int m, int noise_off, sbr_gain_state_t* st) {
  int idx = st->noise_index;
  const int p = st->phase;
  const bool odd_phase = (p & 1) != 0;
  // +1 at phase 1 for an odd absolute subband, -1 at phase 3; the opposite
  // for an even one.
  auto sign_of = [&](int k) { return ((k & 1) != 0) == (p == 1) ? 1 : -1; };
  auto level = [&](int j) -> std::int32_t {
    if (j < 0 || j >= m || sine[j] == 0) return 0;
    return shift_sat(sine[j], sine_exp[j] - refs.sine);
  };
  int count = 0;
  bool last_spilled = true;
  for (int i = 0; i < m; ++i) {
    std::int32_t g = shift_sat(mul_q31(re[i], gain[i]), gain_exp[i] - refs.gain);
    idx = (idx + 1) & 511;
    const std::int32_t s = level(i);
    // Tests the shifted level, so a sinusoid that shifts away to zero gets noise instead.
    if (s == 0 && !noise_off) g = add_sat(g, mul_q31(sbr_noise_table[idx][0], noise[i]));
    if (p == 0) g = add_sat(g, s);
    if (p == 2) g = sub_sat(g, s);
    if (s != 0) ++count;
    // From the seventeenth sinusoid upward subbands take no spill, except that the first one
    // always does. The last subband's result also decides whether the one above the range gets
    // any.
    const bool spilled = i == 0 || count <= kMaxSpilled;
    if (odd_phase && spilled) {
      const int sg = sign_of(kx + i);
      if (i == 0) {
        const std::int32_t t = spill(level(1));
        g = sub_sat(g, sg > 0 ? t : -t);
      } else {
        const std::int32_t t = spill(sub_sat(level(i - 1), level(i + 1)));
        g = add_sat(g, sg > 0 ? t : -t);
      }
    }
    last_spilled = spilled;
    re[i] = g;
  }
  if (odd_phase && m > 0) {
    // The top of the low band, at its own exponent.
    const int da = refs.low - refs.sine;
    // re[-1] belongs to the low band, whose words sit at refs.low, so the spill moves from
    // refs.sine to that exponent before it is added: da = 2 shifts it right by 2.
    std::int32_t below = spill(level(0));
    below = da >= 0 ? below >> (da > 31 ? 31 : da) : shift_sat(below, -da);
    re[-1] = sign_of(kx - 1) > 0 ? sub_sat(re[-1], below) : add_sat(re[-1], below);
    if (m >= 2 && kx + m <= 62 && last_spilled) {
      const std::int32_t above = spill(level(m - 1));
      re[m] = sign_of(kx + m) > 0 ? add_sat(re[m], above) : sub_sat(re[m], above);
    }
  }
  // Both carry over to the next slot, which keeps the noise sequence and the sinusoid phase
  // continuous.
  st->noise_index = idx;
  st->phase = (p + 1) & 3;
}
