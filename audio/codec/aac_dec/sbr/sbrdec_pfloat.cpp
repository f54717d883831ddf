// Pseudo-float arithmetic of the SBR decoder and the small integer helpers
// its pieces share. Division and square root take one table look-up and one
// multiply; the division uses the core's reciprocal table, the square root
// and log2 tables are built at compile time from their definitions.
#include <algorithm>
#include <array>
#include <cstdint>

#include "aacdec_internal.h"
#include "codec/codec.h"
#include "sbrdec_internal.h"

namespace {

using codec::add_sat;
using codec::mul_q31;

constexpr std::uint64_t isqrt_round(std::uint64_t n) {
  std::uint64_t r = 0;
  for (int b = 31; b >= 0; --b) {
    const std::uint64_t c = r | (std::uint64_t{1} << b);
    if (c * c <= n) r = c;
  }
  return (n - r * r > r) ? r + 1 : r;
}

// round(2^31 x sqrt((257 + j) / 512)) = round(sqrt((257 + j) x 2^53)),
// saturated: the last entry (exactly 1.0) is 0x7FFFFFFF.
constexpr std::array<std::int32_t, 256> make_sqrt() {
  std::array<std::int32_t, 256> t{};
  for (int j = 0; j < 256; ++j) {
    const std::uint64_t r = isqrt_round((257u + static_cast<std::uint64_t>(j)) << 53);
    t[static_cast<std::size_t>(j)] = r > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(r);
  }
  return t;
}

// log2(i) in Q28 by repeated squaring of the mantissa (Q62); entry 0 stands
// for minus infinity.
constexpr std::array<std::int32_t, 65> make_log2() {
  std::array<std::int32_t, 65> t{};
  t[0] = INT32_MIN;
  for (int i = 1; i <= 64; ++i) {
    int ip = 0;
    while ((2 << ip) <= i) ++ip;
    using u128 = unsigned __int128;
    u128 x = (static_cast<u128>(static_cast<unsigned>(i)) << 62) >> ip;  // in [1, 2), Q62
    std::uint64_t frac = 0;
    for (int b = 0; b < 30; ++b) {  // 30 fraction bits, then round to 28
      x = (x * x) >> 62;
      frac <<= 1;
      if (x >= (static_cast<u128>(2) << 62)) {
        frac |= 1;
        x >>= 1;
      }
    }
    t[static_cast<std::size_t>(i)] = static_cast<std::int32_t>((static_cast<std::uint64_t>(ip) << 28) + ((frac + 2) >> 2));
  }
  return t;
}

constexpr auto kSqrt = make_sqrt();
constexpr auto kLog2 = make_log2();
static_assert(kSqrt[255] == 0x7FFFFFFF);
static_assert(kLog2[64] == 0x60000000 && kLog2[2] == 0x10000000 && kLog2[1] == 0);

constexpr std::int32_t kSqrtHalf = 0x5A82799A;
// The odd-exponent factor is sqrt(0.5) rounded down: 1.0 comes out as
// 0x3FFFFFFE x 2^1, just below 1.0, never above.
constexpr std::int32_t kSqrtHalfDown = 0x5A827999;

// The first nine fraction bits after the leading one of a word whose
// headroom is n (22 significant bits kept).
int lookup_index(std::int32_t m, int n) {
  const std::uint32_t u = static_cast<std::uint32_t>(m);
  const std::uint32_t v = n <= 21 ? (u >> (21 - n)) : (u << (n - 21));
  return static_cast<int>(v & 0x1FFu);
}

std::int32_t shr_clamped(std::int32_t x, int n) { return x >> (n > 31 ? 31 : n); }  // n >= 0

std::int32_t to_exp8(std::int32_t e) { return static_cast<std::int8_t>(static_cast<std::uint8_t>(e & 0xFF)); }

}  // namespace

void pf_add(std::int32_t m1, std::int32_t e1, std::int32_t m2, std::int32_t e2, std::int32_t* m_out,
            std::int32_t* e_out) {
  const std::int32_t d = to_exp8(e1 - e2);
  std::int32_t e;
  if (d > 0) {
    m2 = shr_clamped(m2, d);
    e = e1;
  } else {
    m1 = shr_clamped(m1, -d);
    e = e2;
  }
  const std::int32_t h = add_sat(m1 >> 1, m2 >> 1);
  if (h > -(1 << 30) && h < (1 << 30) - 1) {
    *m_out = add_sat(m1, m2);
    *e_out = e;
  } else {
    *m_out = h;
    *e_out = e + 1;
  }
}

void pf_div(std::int32_t m1, std::int32_t e1, std::int32_t m2, std::int32_t e2, std::int32_t* m_out,
            std::int32_t* e_out) {
  const int n = aacdec_fx_norm(m2);
  const int i = lookup_index(m2, n);
  const std::int32_t q = i == 0 ? m1 : mul_q31(m1, aacdec_tables().recip[(i - 1) / 2]);
  const int k = aacdec_fx_norm(q);
  *m_out = static_cast<std::int32_t>(static_cast<std::uint32_t>(q) << k);
  *e_out = e1 - e2 + n - k + 1;
}

void pf_sqrt(std::int32_t* m, std::int32_t* e) {
  if (*m <= 0) {
    *m = 0;
    *e = -32;
    return;
  }
  const int n = aacdec_fx_norm(*m);
  std::int32_t ex = *e - n;
  const int i = lookup_index(*m, n);
  std::int32_t r = i == 0 ? kSqrtHalf : kSqrt[static_cast<std::size_t>((i - 1) / 2)];
  if (ex & 1) {
    r = mul_q31(r, kSqrtHalfDown);
    ex += 1;
  }
  *m = r;
  *e = ex >> 1;
}

// The rounding add saturates: a mantissa within 128 of the top stays
// positive instead of wrapping to the most negative word.
std::uint32_t pf_pack(std::int32_t m, std::int32_t e, int bias) {
  const std::uint32_t hi = static_cast<std::uint32_t>(add_sat(m, 128)) & ~0xFFu;
  return hi | (static_cast<std::uint32_t>(e + bias) & 0xFFu);
}

void pf_unpack(std::uint32_t word, int bias, std::int32_t* m, std::int32_t* e) {
  *m = static_cast<std::int32_t>(word & ~0xFFu);
  *e = to_exp8(static_cast<std::int32_t>(word & 0xFFu) - bias);
}

std::int32_t sbrdec_div_frac(std::int32_t a, std::int32_t b, int bits) {
  const bool neg = (a < 0) != (b < 0);
  std::int64_t an = (a < 0 ? -static_cast<std::int64_t>(a) : a) / 2;
  const std::int64_t bn = (b < 0 ? -static_cast<std::int64_t>(b) : b) / 2;
  if (an == 0 || bits <= 1) return 0;
  if (bits > 32) bits = 32;
  std::uint32_t q = 0;
  for (int s = 1; s < bits; ++s) {
    an <<= 1;
    q <<= 1;
    if (an >= bn) {
      q |= 1;
      an -= bn;
    }
  }
  const std::int32_t r = static_cast<std::int32_t>(q << (32 - bits));
  return neg ? -r : r;
}

// A zero divisor answers the largest quotient instead of never ending.
std::int32_t sbrdec_int_div(std::int32_t a, std::int32_t b) {
  if (b == 0) return 0x7FFFFFFF;
  if (a < 0 || b < 0) return 0;
  std::int64_t rest = a;
  std::int32_t q = 0;
  while (rest >= b) {
    int s = 0;
    while ((static_cast<std::int64_t>(b) << (s + 1)) <= rest) ++s;
    q = add_sat(q, static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{1} << s, 0x7FFFFFFF)));
    rest -= static_cast<std::int64_t>(b) << s;
  }
  return q;
}

std::int32_t sbrdec_log2_int(int i) { return kLog2[static_cast<std::size_t>(i < 0 ? 0 : (i > 64 ? 64 : i))]; }

std::int32_t sbrdec_log2_ratio(int a, int b) {
  return codec::sat32(static_cast<std::int64_t>(sbrdec_log2_int(b)) - sbrdec_log2_int(a));
}

int sbrdec_headroom32(const std::int32_t* x, int count) {
  int h = 31;
  for (int i = 0; i < count; ++i)
    if (x[i] != 0 && aacdec_fx_norm(x[i]) < h) h = aacdec_fx_norm(x[i]);
  return h;
}

int sbrdec_headroom16(const std::int16_t* x, int count, int stride) {
  int h = 31;
  for (int i = 0; i < count; ++i) {
    const std::int32_t w = static_cast<std::int32_t>(static_cast<std::uint32_t>(x[i * stride]) << 16);
    if (w != 0 && aacdec_fx_norm(w) < h) h = aacdec_fx_norm(w);
  }
  return h;
}

std::int32_t sbrdec_shift_sat(std::int32_t x, int count) { return aacdec_shift(x, count < -31 ? 31 : -count); }

std::int32_t sbrdec_shift_plain(std::int32_t x, int s) {
  if (s > 0) return s > 31 ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << s);
  return shr_clamped(x, -s);
}

void sbrdec_shift_array(std::int32_t* x, int count, int shift) {
  for (int i = 0; i < count; ++i) x[i] = sbrdec_shift_plain(x[i], shift);
}
