/*
 * Narrows a channel pair toward its mid signal by an angle recomputed on each aacenc_stereo_width
 * call. The energies and smoothed PE it works from were left in the state by the latest
 * aacenc_stereo_width_stats, so the decision follows audio already coded, not the samples being
 * mixed. A target angle is derived from PE, side level and channel difference, then held back by
 * attack and release steps and a slow limit, and turned into the two mixing gains. Opening must
 * come first, since it clears the state and sets the limits; for anything but two channels it
 * leaves the state disabled and the other calls return early.
 */
#include "aacenc_stereo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aacenc_fx.h"
#include "codec/codec.h"

namespace {

using codec::add_sat;
using codec::mul_q31;
using codec::sat32;

// A divisor that is not positive takes 1 (at 48 kHz the angle factor's
// divisor is 0 for a 32000 bit/s pair).
std::int64_t div_or_one(std::int64_t a, std::int64_t b) { return b > 0 ? a / b : a; }

// avg is the bits per 1024-sample frame. For 128000 bit/s at 48 kHz it is 2730, giving release 6,
// attack 3, angle factor 400000 / 96000 = 4 and a start angle of 0. A 32000 bit/s pair has avg 682
// and starts at 74% of angle_scale, 888 for 1200.
void rate_words(aacenc_stereo_width_t* s, std::int32_t bit_rate, std::int32_t rate, std::int32_t a, std::int32_t b,
                std::int32_t angle_scale) {
  const std::int64_t avg = static_cast<std::int64_t>(bit_rate) * 1024 / rate;
  const std::int64_t k = rate <= 24000 ? 1250000 : 3100000;
  s->pe_weight = static_cast<std::int32_t>(div_or_one(a * k, b * avg));
  s->release_rate = static_cast<std::int32_t>(div_or_one(882000000, avg * rate));
  s->attack_rate = static_cast<std::int32_t>(div_or_one(441000000, avg * rate));
  const std::int64_t d = bit_rate - static_cast<std::int64_t>(rate) * rate / 72000;
  s->angle_factor = d > 0 ? static_cast<std::int32_t>(std::max<std::int64_t>(1, 400000 / d)) : 1;
  s->angle = static_cast<std::int32_t>(std::max<std::int64_t>(0, 100 - avg / 26) * angle_scale / 100);
}

std::int32_t ld(std::int32_t x) { return fx_log2_quarter(x); }  // -128 for 0 and below

// 0x38E38E39 is 2^33 / 9 rounded up, so the high word shifted down once more is x / 9.
std::int32_t div9(std::int32_t x) { return codec::mul_hi(0x38E38E39, x) >> 1; }

// Energies are squares, so one step of spectrum scale is two bits; scale 11 means no shift. A left
// shift is capped at 32, which already saturates any nonzero value and still fits 64 bits.
std::int32_t energy_shift(std::int32_t e, std::int32_t scale) {
  const std::int32_t sh = 22 - 2 * scale;
  if (sh >= 0) return sh > 31 ? 0 : e >> sh;
  const int left = -sh;
  return sat32(static_cast<std::int64_t>(e) << std::min(left, 32));
}

}  // namespace

void aacenc_stereo_width_open(aacenc_stereo_width_t* s, std::int32_t element_channels, std::int32_t bit_rate,
                              std::int32_t rate, std::int32_t a_share, std::int32_t lowpass_hz) {
  std::memset(s, 0, sizeof *s);
  if (element_channels != 2) return;
  s->smoothed_pe = 7000;
  s->smoothed_side_mid = -10;
  rate_words(s, bit_rate, rate, a_share, lowpass_hz, 1200);
  s->enabled = 1;
  s->max_angle = 1200;
  s->lr_low = 10;
  s->lr_high = 30;
  s->sm_low = 0;
  s->sm_high = 15;
  s->pe_low = 700;
  s->pe_high = 1200;
  s->max_pe_excess = 50000;
}

// Refreshes the rate-dependent words and restarts the angle, but keeps the smoothed history and
// energies that an open would clear.
void aacenc_stereo_width_reopen(aacenc_stereo_width_t* s, std::int32_t element_channels, std::int32_t bit_rate,
                                std::int32_t rate, std::int32_t a_share, std::int32_t lowpass_hz) {
  if (element_channels != 2) return;
  rate_words(s, bit_rate, rate, a_share, lowpass_hz, s->max_angle);
}

std::int32_t aacenc_stereo_width(aacenc_stereo_width_t* s, int stride, const aacenc_element_t* element,
                                 std::int16_t* input, int count) {
  if (!s->enabled) return 0;
  // s->width is still the width of the previous mix. With l' = m + w*s, the sum a*L' + b*R' - (1 -
  // w^2)*M equals w^2 times the left energy before narrowing, and likewise for the right. The
  // common factor cancels in d_lr, so earlier narrowing does not hide the input's real channel
  // difference.
  const std::int32_t half_w = s->width >> 1;
  std::int32_t a = add_sat(0x40000000, half_w);
  std::int32_t b = add_sat(0x40000000, -half_w);
  const std::int32_t c = mul_q31(s->mid_energy, add_sat(codec::kMax32, -mul_q31(s->width, s->width)));
  const std::int32_t el = add_sat(add_sat(mul_q31(s->left_energy, a), mul_q31(s->right_energy, b)), -c);
  const std::int32_t er = add_sat(add_sat(mul_q31(s->right_energy, a), mul_q31(s->left_energy, b)), -c);

  // ld counts quarter octaves, so 3/4 of it is roughly dB: a factor of 2 is 4 steps and gives 3.
  const std::int32_t d_lr = std::abs(3 * (ld(el) - ld(er)) / 4);
  // prev_mean_energy is half of a sum, one octave or 4 steps lower; taking off 4 makes a steady
  // level read as 0.
  const std::int32_t d_level =
      std::abs(3 * (ld(add_sat(s->left_energy, s->right_energy)) - ld(s->prev_mean_energy) - 4) / 4);
  s->smoothed_side_mid =
      (10 * (3 * (ld(s->side_energy) - ld(s->mid_energy)) / 4) + 90 * s->smoothed_side_mid) / 100;

  // n / d is a fade factor built from two linear ramps. A side-to-mid level of 5 gives 10 / 15,
  // and a channel difference of 20 multiplies that by 10 / 20; above 15 or 30 the factor is 0 and
  // no narrowing is wanted.
  std::int64_t n = 1, d = 1;
  if (s->smoothed_side_mid > s->sm_low) {
    if (s->smoothed_side_mid > s->sm_high) {
      n = 0;
    } else {
      n = s->sm_high - s->smoothed_side_mid;
      d = s->sm_high - s->sm_low;
    }
  }
  if (d_lr > s->lr_low) {
    if (d_lr > s->lr_high) {
      n = 0;
    } else {
      d *= s->lr_high - s->lr_low;
      n *= s->lr_high - d_lr;
    }
  }
  const std::int64_t p = static_cast<std::int64_t>(s->pe_weight) * s->smoothed_pe / 100;
  std::int64_t e = 0;
  // With p = 1200, angle factor 4 and no fade, the target is 500 * 100 * 4 / 500 = 400.
  if (p > s->pe_low) {
    e = p - s->pe_low;
    d *= s->pe_high - s->pe_low;
  }
  e = std::min<std::int64_t>(e, s->max_pe_excess);
  std::int64_t target = d != 0 ? e * 100 * s->angle_factor * n / d : 0;
  target = std::min<std::int64_t>(target, s->max_angle);
  // Changes under 100 are ignored to keep the image still, except a target of 0, which must be
  // able to end the narrowing.
  if (std::llabs(target - s->angle) < 100 && target != 0) target = s->angle;

  // The angle may fall by u and rise by v per call. A level jump enlarges both steps; a growing
  // channel difference enlarges u, a shrinking one v. From angle 0 with steady, equal channels and
  // release 6, t is 60 and v is 3, so narrowing builds up slowly.
  const std::int64_t t = std::max<std::int32_t>(d_level, 5) * static_cast<std::int64_t>(s->angle + 600) /
                         ((static_cast<std::int64_t>(d_lr) + 10) * 5);
  const std::int64_t up = std::max<std::int32_t>(d_lr - s->prev_lr_ratio, 3);
  std::int64_t u = std::min<std::int64_t>(div9(sat32(up * up * t)), 500);
  u = std::min<std::int64_t>(s->attack_rate * u / 100, static_cast<std::int64_t>(s->angle) * 8 / 10);
  const std::int64_t down = std::max<std::int32_t>(s->prev_lr_ratio - d_lr, 3);
  std::int64_t v = std::min<std::int64_t>(div9(sat32(down * down * t)), 500);
  v = s->release_rate * v / 100;
  target = std::min<std::int64_t>(target, s->angle + v);
  target = std::max<std::int64_t>(target, s->angle - u);

  const std::int32_t hi = std::max(s->left_energy, s->right_energy);
  const std::int32_t lo = std::min(s->left_energy, s->right_energy);
  const std::int32_t r = (hi == 0 || hi == lo) ? codec::kMax32 : fx_div(add_sat(lo, 21475), add_sat(hi, 21475));
  // Once the quieter channel has over about 3% of the louder one's energy, q sits at its floor of
  // 0.0001 and the limit is highest. Stronger imbalance raises q and pulls the limit down,
  // smoothed 7 to 3.
  const std::int32_t q = std::max(add_sat(2147484, -mul_q31(r, r)), 214748);
  s->angle_limit = static_cast<std::int32_t>((7LL * s->angle_limit + 3LL * (-347LL * ld(q) - 13816)) / 10);
  target = std::min<std::int64_t>(target, s->angle_limit);

  s->angle = s->fixed_angle != 0 ? s->fixed_angle : static_cast<std::int32_t>(std::max<std::int64_t>(target, 0));
  // 602 units halve the width, so the angle is an attenuation of the side signal in 0.01 dB: 1200
  // is 12 dB, a width of about a quarter.
  s->width = fx_pow2_frac(-s->angle, 602);
  a = add_sat(0x40000000, s->width >> 1);
  b = add_sat(0x40000000, -(s->width >> 1));

  std::int16_t* lp = input + element->channel_index[0];
  std::int16_t* rp = input + element->channel_index[1];
  const auto mix = [](std::int32_t ga, std::int16_t x, std::int32_t gb, std::int16_t y) {
    const std::int32_t acc = codec::double_sat(add_sat(codec::mul_32x16(ga, x), codec::mul_32x16(gb, y)));
    // Rounding can reach 32768, which would wrap in 16 bits, hence the min.
    const std::int32_t r16 = (acc >> 16) + ((acc >> 15) & 1);
    return static_cast<std::int16_t>(std::min(r16, 32767));
  };
  for (int i = 0; i < count; ++i) {
    // Both samples are read before either is written, as each output needs both inputs.
    const std::int16_t l = lp[i * stride], rr = rp[i * stride];
    lp[i * stride] = mix(a, l, b, rr);
    rp[i * stride] = mix(b, l, a, rr);
  }
  s->prev_lr_ratio = d_lr;
  s->prev_mean_energy = (s->left_energy >> 1) + (s->right_energy >> 1);
  return s->prev_mean_energy;
}

void aacenc_stereo_width_stats(aacenc_stereo_width_t* s, std::int32_t energy0, std::int32_t energy1,
                               std::int32_t ms_energy0, std::int32_t ms_energy1, std::int32_t scale0,
                               std::int32_t scale1, std::int32_t element_pe, std::int32_t stereo_measure) {
  if (!s->enabled) return;
  s->left_energy = energy_shift(energy0, scale0);
  s->right_energy = energy_shift(energy1, scale1);
  s->mid_energy = energy_shift(ms_energy0, scale0);
  s->side_energy = energy_shift(ms_energy1, scale1);
  // A stereo_measure of 100 makes this a plain 10% average: 7000 followed by a PE of 5000 becomes
  // 6800.
  s->smoothed_pe = static_cast<std::int32_t>(
      (static_cast<std::int64_t>(stereo_measure) * element_pe + 900LL * s->smoothed_pe) / 1000);
}
