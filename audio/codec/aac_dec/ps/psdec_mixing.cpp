// Parametric stereo mixing: per envelope the four coefficients of each of
// the 22 groups from its band's IID and ICC, reached slot by slot.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "../../common/sbr_tables.h"
#include "codec/codec.h"
#include "psdec_internal.h"

namespace {

using codec::mul_q31;

// Turns one envelope's decoded indices into a start value, a per-slot step and an end value for
// each mixing coefficient. Both angle functions fold onto one quarter-wave table with entries 0 to
// 512. The end values of one call are the start of the next, so envelopes have to be calculated in
// order, each before psdec_apply_slot adds its steps.
constexpr std::uint8_t kGroupBand[kPsGroups] = {1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
constexpr std::int32_t kInvSqrt2 = 0x5A828000;

// Steps of pi / 1024, the low 10 bits (0..pi).
int steps(std::int32_t angle) {
  // Full scale is about 4 radians: 0x40000000 gives 10432, then 652 steps, about 2 radians.
  // Widening first lets the lowest 32-bit value be negated.
  const std::int64_t a = angle < 0 ? -static_cast<std::int64_t>(angle) : angle;
  return static_cast<int>((((a * 0x5180) >> 31) + 8) / 16) & 1023;
}

}  // namespace

std::int32_t psdec_sin(std::int32_t angle) {
  const int u = steps(angle);
  const std::int32_t v = ps_sine_table[u <= 512 ? u : 1024 - u];
  return angle < 0 ? -v : v;
}

std::int32_t psdec_cos(std::int32_t angle) {
  const int u = steps(angle);
  // Cosine is even, so the angle's sign plays no part; 652 steps read entry 140, negated.
  return u < 512 ? ps_sine_table[512 - u] : -ps_sine_table[u - 512];
}

void psdec_calc_mixing(ps_dec_t* ps, int e, int bands) {
  if (e == 0) {
    const int old = ps->last_bands;
    if (old != 0 && bands > old) {
      // Bands that join would otherwise play stale delay contents; going from 20 to 30 bands
      // clears 20 to 29.
      for (int k = std::max(old, 3); k < bands && k < 64; ++k) {
        if (k <= 22)
          std::memset(ps->allpass_ring[k - 3], 0, sizeof ps->allpass_ring[0]);
        else if (k <= 34)
          std::memset(ps->delay14[k - 23], 0, sizeof ps->delay14[0]);
        else
          std::memset(ps->delay1[k - 35], 0, sizeof ps->delay1[0]);
      }
    }
    ps->last_bands = static_cast<std::uint8_t>(bands);
  }
  const int range = ps->iid_fine ? 15 : 7;
  const std::int32_t* scale = ps->iid_fine ? ps_iid_scale_fine : ps_iid_scale_coarse;
  const int slots = std::clamp(ps->border[e + 1] - ps->border[e], 1, 33);
  for (int g = 0; g < kPsGroups; ++g) {
    const int b = kGroupBand[g];
    const int i = std::clamp<int>(ps->iid[e][b], -range, range);
    const std::int32_t c1 = scale[range - i], c2 = scale[range + i];
    const std::int32_t a = ps_icc_angle[std::clamp<int>(ps->icc[e][b], 0, 7)];
    // Equal levels (i of 0) make beta 0, leaving the two angles at plus and minus a / 2.
    const std::int32_t beta = mul_q31(mul_q31(codec::sat32(std::int64_t{c2} - c1), a), kInvSqrt2);
    const std::int32_t plus = beta + a / 2, minus = beta - a / 2;
    const std::int32_t h[4] = {mul_q31(c1, psdec_cos(plus)), mul_q31(c2, psdec_cos(minus)),
                               mul_q31(c1, psdec_sin(plus)), mul_q31(c2, psdec_sin(minus))};
    for (int n = 0; n < 4; ++n) {
      // Starting from the exact old target drops the rounding gathered by the slot-wise additions.
      ps->h_cur[g][n] = ps->h_target[g][n];
      ps->h_inc[g][n] = mul_q31(codec::sat32(std::int64_t{h[n]} - ps->h_target[g][n]), ps_recip[slots]);
      ps->h_target[g][n] = h[n];
    }
  }
}
