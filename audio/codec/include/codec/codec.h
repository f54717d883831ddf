// What every module of the codec library shares: the version record that
// each set-up fills, and the fixed-point operations of the per-sample code.
// Modules own one static configuration record each, take their buffers from
// the caller and run to completion in the caller's task.
#pragma once

#include <cstdint>

struct codec_version_t {
  char revision[8];
  char repository_path[128];
};
static_assert(sizeof(codec_version_t) == 136);

// Copies both strings up to (not including) their terminating zero; the
// record's zero fill ends them. Over-long strings are cut at the field size.
void codec_version_set(codec_version_t* v, const char* revision, const char* path);

// The repository paths of the modules share this stem; the module name and
// "/ARM_9" follow it.
#define CODEC_REPOSITORY_ROOT "svn://lumora.local/svn/audio/trunk/"

// Messages of the library go to the system log when the firmware links it;
// host tools that link the library alone drop them.
void codec_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace codec {

constexpr std::int32_t kMax32 = INT32_MAX;
constexpr std::int32_t kMin32 = INT32_MIN;

constexpr std::int32_t sat32(std::int64_t v) {
  return v > kMax32 ? kMax32 : (v < kMin32 ? kMin32 : static_cast<std::int32_t>(v));
}

// Saturating 32-bit sum.
constexpr std::int32_t add_sat(std::int32_t a, std::int32_t b) {
  return sat32(static_cast<std::int64_t>(a) + b);
}

// Saturating doubling (a + a).
constexpr std::int32_t double_sat(std::int32_t a) { return add_sat(a, a); }

// Upper word of the signed 64-bit product.
constexpr std::int32_t mul_hi(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(a) * b) >> 32);
}

// Q31 product: the upper word doubled with saturation.
constexpr std::int32_t mul_q31(std::int32_t a, std::int32_t b) { return double_sat(mul_hi(a, b)); }

// 32 x 16 product keeping the upper 32 of its 48 bits (the low 16 dropped).
constexpr std::int32_t mul_32x16(std::int32_t a, std::int16_t b) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(a) * b) >> 16);
}

// Count of redundant sign bits: how far a value can be shifted left without
// changing its sign (31 for 0 and -1).
constexpr int norm32(std::int32_t v) {
  std::uint32_t u = static_cast<std::uint32_t>(v < 0 ? ~v : v);
  int n = 0;
  while (n < 31 && (u & 0x40000000u) == 0) {
    u <<= 1;
    ++n;
  }
  return n;
}

// Q15 gain applied to a sample: 16 x 16 product shifted right by 15.
constexpr std::int32_t gain_q15(std::int16_t sample, std::int16_t gain) {
  return (static_cast<std::int32_t>(sample) * gain) >> 15;
}

// Two weighted samples summed: the products' sum doubled with saturation,
// its high half the saturated Q15 result.
constexpr std::int16_t mix_q15(std::int16_t a, std::int16_t ga, std::int16_t b, std::int16_t gb) {
  const std::int32_t sum = add_sat(static_cast<std::int32_t>(a) * ga, static_cast<std::int32_t>(b) * gb);
  return static_cast<std::int16_t>(double_sat(sum) >> 16);
}

// Clamp to the 16-bit sample range.
constexpr std::int16_t clamp16(std::int32_t v) {
  return static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Stereo pair word: left in the low half, right in the high half.
constexpr std::int16_t pair_left(std::uint32_t w) { return static_cast<std::int16_t>(w & 0xFFFFu); }
constexpr std::int16_t pair_right(std::uint32_t w) { return static_cast<std::int16_t>(w >> 16); }
constexpr std::uint32_t pair_make(std::int16_t l, std::int16_t r) {
  return static_cast<std::uint16_t>(l) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(r)) << 16);
}

// Modified Bessel function of the first kind, order 0, for building the
// Kaiser-Bessel derived windows' tables.
double bessel_i0(double x);

}  // namespace codec
