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

Levels decision_levels(std::int32_t a) {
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
  const int z = std::countl_zero(static_cast<std::uint32_t>(m)) - 1;
  const std::int64_t x = std::int64_t{m} << z;
  const std::int64_t xh = x >> 16;
  std::int64_t p = 0x20935979 + ((std::int64_t{static_cast<std::int32_t>(0xF71B5419)} * xh) >> 16);
  p = 0x01EE3822 + ((p * xh) >> 16);
  p <<= 3;
  const std::int32_t e = 3 * (a + 4 * z) + 0x1F0;
  const int k = e & 15;
  const int t = e >> 4;
  p = (p * (kPow2Sixteenth[k] >> 16)) >> 16;
  if (t <= 1) return kMax;  // far beyond any codable value
  if (t > 32) return 0;
  return static_cast<std::int32_t>((p + (0x33E425C0 >> (32 - t))) >> (t - 1));
}

}  // namespace

std::int32_t aacenc_quantize_lines(std::int32_t gain, int count, const std::int32_t* lines, std::int16_t* out) {
  if (count <= 0) return 0;
  const Levels lv = decision_levels(gain);
  std::int32_t largest = 0;
  for (int i = 0; i < count; ++i) {
    const std::int32_t x = lines[i];
    const std::int32_t m = x == std::numeric_limits<std::int32_t>::min() ? kMax : (x < 0 ? -x : x);
    std::int32_t q;
    if (m < lv.d[0]) {
      q = 0;
    } else if (m < lv.d[1]) {
      q = 1;
    } else if (m < lv.d[2]) {
      q = 2;
    } else if (m < lv.d[3]) {
      q = 3;
    } else {
      q = quantize_large(m, gain);
    }
    largest = std::max(largest, q);
    const std::int16_t held = static_cast<std::int16_t>(std::min(q, 32767));
    out[i] = x < 0 ? static_cast<std::int16_t>(-held) : held;
  }
  return largest;
}

std::int32_t aacenc_quantize_spectrum(std::int32_t band_count, std::int32_t max_sfb_per_group,
                                      std::int32_t sfb_per_group, const std::int32_t* offsets,
                                      const std::int32_t* spectrum, std::int32_t global_gain,
                                      const std::int16_t* scalefactors, std::int16_t* quantized,
                                      std::uint16_t* max_values) {
  std::int32_t largest = 0;
  if (sfb_per_group <= 0) return 0;
  for (std::int32_t g = 0; g < band_count; g += sfb_per_group) {
    for (std::int32_t b = 0; b < max_sfb_per_group; ++b) {
      const std::int32_t band = g + b;
      const std::int32_t m = aacenc_quantize_lines(global_gain - scalefactors[band], offsets[band + 1] - offsets[band],
                                                   spectrum + offsets[band], quantized + offsets[band]);
      max_values[band] = static_cast<std::uint16_t>(std::min(m, 0xFFFF));
      largest = std::max(largest, m);
    }
  }
  return largest;
}
