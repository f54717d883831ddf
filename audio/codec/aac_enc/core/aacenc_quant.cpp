/*
 * Quantises spectral lines with a power law, q near (|x| * 2^(-a/4))^(3/4) at gain a, and measures
 * the error this leaves. Magnitudes up to 3 come from comparing with decision levels worked out
 * once per band, larger ones from a fixed-point formula. The distortion path rebuilds a value from
 * q and sums squared errors, while the output path restores the sign and stores 16 bits. Both
 * paths share one quantiser, so they must be given the same gain for a measured distortion to
 * describe the written values.
 */
#include "aacenc_quant.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace {

// 0.125 * q^(4/3) * 2^(-k/4) in Q31, row k, column q - 1.
constexpr std::int32_t kHalfLevels[4][4] = {
    {0x10000000, 0x285145F3, 0x453A5CDB, 0x6597FA95},
    {0x0D744FCD, 0x21E71F26, 0x3A36ABD9, 0x556E0424},
    {0x0B504F33, 0x1C823E07, 0x30F39A55, 0x47D66B0F},
    {0x09837F05, 0x17F910D7, 0x2929C7A9, 0x3C686FCE},
};

// 2^(-k/16) in Q31.
constexpr std::int32_t kPow2Sixteenth[17] = {
    0x7FFFFFFF, 0x7A92BE8B, 0x75606374, 0x70666F76, 0x6BA27E65, 0x6712460B, 0x62B39509, 0x5E8451D0, 0x5A82799A,
    0x56AC1F75, 0x52FF6B55, 0x4F7A9930, 0x4C1BF829, 0x48E1E9BA, 0x45CAE0F2, 0x42D561B4, 0x40000000};

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

std::int32_t sat_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, -kMax - 1, kMax));
}

// Decision levels between 0|1, 1|2, 2|3 and 3|4 at gain a.
struct Levels {
  std::int32_t d[4];
};

// A level is the midpoint of two neighbouring reconstruction values, hence the sum of their
// halves. At gain 0, row is 0 and s is -2, so 0x10000000 becomes 0x40000000, half of 1.0. Very low
// gains shift the levels to 0 and high ones saturate at kMax.
Levels decision_levels(std::int32_t a) {
  // The second modulo keeps the row in 0..3 for positive gains: a = 1 gives row 3 with s = -3, and
  // 2^(-3/4) equals half of 2^(1/4).
  const int row = ((-a) % 4 + 4) % 4;
  const std::int32_t s = ((-a) >> 2) - 2;
  std::int32_t h[4];
  for (int q = 0; q < 4; ++q) {
    const std::int64_t v = kHalfLevels[row][q];
    if (s >= 0) {
      h[q] = s >= 31 ? 0 : static_cast<std::int32_t>(v >> s);
    } else {
      h[q] = -s >= 31 || (v << -s) > kMax ? kMax : static_cast<std::int32_t>(v << -s);
    }
  }
  return {{h[0], sat_add(h[0], h[1]), sat_add(h[1], h[2]), sat_add(h[2], h[3])}};
}

// floor((m / 2^31)^(3/4) * 2^(-3a/16) + 0.4054) for m at or above the last level.
std::int32_t quantize_large(std::int32_t m, std::int32_t a) {
  // Scales m into 0.5..1, the range the polynomial below is used on; m must be positive.
  const int z = std::countl_zero(static_cast<std::uint32_t>(m)) - 1;
  const std::int64_t x = std::int64_t{m} << z;
  const std::int64_t xh = x >> 16;
  // A quadratic in x that approximates x^(3/4), in Q31 after the shift by 3.
  std::int64_t p = 0x20935979 + ((std::int64_t{static_cast<std::int32_t>(0xF71B5419)} * xh) >> 16);
  p = 0x01EE3822 + ((p * xh) >> 16);
  p <<= 3;
  // Splits the power of two into whole shifts t and sixteenths k, with z undone here. For m =
  // 0x40000000 and a = -16, e is 448, so t = 28 and k = 0; the result is floor(0.5946 * 8 +
  // 0.4054) = 5.
  const std::int32_t e = 3 * (a + 4 * z) + 0x1F0;
  const int k = e & 15;
  const int t = e >> 4;
  p = (p * (kPow2Sixteenth[k] >> 16)) >> 16;
  if (t <= 1) return kMax;  // far beyond any codable value
  if (t > 32) return 0;
  return static_cast<std::int32_t>((p + (0x33E425C0 >> (32 - t))) >> (t - 1));
}

// 2^(k/4) in Q30.
constexpr std::int64_t kPow2Quarter[4] = {0x40000000, 0x4C1BF829, 0x5A82799A, 0x6BA27E65};

// q^(4/3) * 2^(a/4) in Q31 (held below 2^62), from an integer cube root in
// Q36; q is held to 16 bits as the quantiser holds it.
std::int64_t reconstruction(std::int32_t q, std::int32_t a) {
  q = std::min(q, 32767);
  if (q <= 0) return 0;
  const __int128 target = static_cast<__int128>(q) << 108;  // q in Q108: cube root in Q36
  // Doubling until the cube reaches the target gives a start at or above the root, which the
  // falling iteration needs.
  std::int64_t c = std::int64_t{1} << 36;
  while (static_cast<__int128>(c) * c * c < target) c <<= 1;
  for (int i = 0; i < 80; ++i) {  // Newton from above; stops once it no longer falls
    const __int128 cc = static_cast<__int128>(c) * c;
    const std::int64_t next = static_cast<std::int64_t>((2 * static_cast<__int128>(c) + target / cc) / 3);
    if (next >= c) break;
    c = next;
  }
  // For negative a, a & 3 and a >> 2 still fit together: -1 gives 2^(3/4) * 2^(-1). With q = 8 and
  // a = -16 the shift is 39 and the result is 2^31, which is 1.0 and already too wide for 32 bits.
  __int128 v = static_cast<__int128>(q) * c * kPow2Quarter[a & 3];  // Q66
  const int shift = 66 - 31 - (a >> 2);
  constexpr std::int64_t kHeld = std::int64_t{1} << 62;
  if (shift <= 0) return kHeld;
  if (shift >= 127) return 0;
  v >>= shift;
  return v > kHeld ? kHeld : static_cast<std::int64_t>(v);
}

std::int32_t square_q31(std::int64_t d) {
  // An error beyond full scale counts as the largest distortion, which also bounds the square.
  if (d > kMax || d < -kMax) return kMax;
  const __int128 sq = (static_cast<__int128>(d) * d) >> 31;
  return sq > kMax ? kMax : static_cast<std::int32_t>(sq);
}

std::int32_t quantize_one(std::int32_t m, const Levels& lv, std::int32_t gain) {
  // At very low gains every level falls to 0; a line of 0 must still be 0.
  if (m == 0 || m < lv.d[0]) return 0;
  if (m < lv.d[1]) return 1;
  if (m < lv.d[2]) return 2;
  if (m < lv.d[3]) return 3;
  return quantize_large(m, gain);
}

// The smallest 32-bit value has no positive counterpart, so it becomes kMax.
std::int32_t magnitude(std::int32_t x) {
  return x == std::numeric_limits<std::int32_t>::min() ? kMax : (x < 0 ? -x : x);
}

}  // namespace

std::int32_t aacenc_band_distortion(const std::int32_t* magnitudes, int count, std::int32_t gain) {
  // An empty band reports the worst distortion, so no gain can look good for it.
  if (count <= 0) return kMax;
  const Levels lv = decision_levels(gain);
  std::int32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const std::int32_t m = magnitude(magnitudes[i]);
    const std::int32_t q = quantize_one(m, lv, gain);
    sum = sat_add(sum, square_q31(std::int64_t{m} - reconstruction(q, gain)));
  }
  return sum;
}

std::int32_t aacenc_quantize_lines(std::int32_t gain, int count, const std::int32_t* lines, std::int16_t* out) {
  if (count <= 0) return 0;
  const Levels lv = decision_levels(gain);
  std::int32_t largest = 0;
  for (int i = 0; i < count; ++i) {
    const std::int32_t x = lines[i];
    const std::int32_t q = quantize_one(magnitude(x), lv, gain);
    largest = std::max(largest, q);
    const std::int16_t held = static_cast<std::int16_t>(std::min(q, 32767));
    out[i] = x < 0 ? static_cast<std::int16_t>(-held) : held;
  }
  // The largest magnitude is returned before the 32767 limit, so it can exceed what was stored in
  // out.
  return largest;
}

std::int32_t aacenc_quantize_spectrum(std::int32_t band_count, std::int32_t max_sfb_per_group,
                                      std::int32_t sfb_per_group, const std::int32_t* offsets,
                                      const std::int32_t* spectrum, std::int32_t global_gain,
                                      const std::int16_t* scalefactors, std::int16_t* quantized,
                                      std::uint16_t* max_values) {
  std::int32_t largest = 0;
  // A stride of zero or less would keep the group loop from advancing.
  if (sfb_per_group <= 0) return 0;
  for (std::int32_t g = 0; g < band_count; g += sfb_per_group) {
    for (std::int32_t b = 0; b < max_sfb_per_group; ++b) {
      const std::int32_t band = g + b;
      // Recovers the band's gain from its scalefactor; offsets needs one entry past the last band.
      const std::int32_t m = aacenc_quantize_lines(global_gain - scalefactors[band], offsets[band + 1] - offsets[band],
                                                   spectrum + offsets[band], quantized + offsets[band]);
      max_values[band] = static_cast<std::uint16_t>(std::min(m, 0xFFFF));
      largest = std::max(largest, m);
    }
  }
  return largest;
}
