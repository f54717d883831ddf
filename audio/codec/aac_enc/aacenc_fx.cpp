/*
 * Does the encoder's integer arithmetic: division, powers, logarithms and roots by table seeds and
 * iteration, bit packing, and a scaled complex FFT. Sums and left shifts go through unsigned types
 * so that overflow wraps in a defined way, and saturation is applied only where a result can reach
 * full scale. fx_sqrt normalises its input for fx_inv_sqrt, and fx_div_sat filters the cases
 * fx_div cannot represent. The FFT reorders its input during a first radix-8 or radix-4 pass, then
 * finishes in place with radix-4 passes.
 */
#include "aacenc_fx.h"

#include <bit>

#include "codec/codec.h"

#include "fx_tables.inc"

// Entry i is 262144 / (9 + i), the reciprocal in Q14 of the upper end of the divisor interval from
// (8 + i)/16 to (9 + i)/16. Using the upper end keeps the scaled divisor from passing 1.0.
const std::int16_t fx_recip_seed[8] = {29127, 26214, 23831, 21845, 20164, 18724, 17476, 16384};

namespace {

using codec::mul_32x16;
using codec::mul_hi;
using codec::sat32;

std::int32_t shl(std::int32_t v, int s) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << s); }
std::int32_t wadd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wsub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
int clz(std::int32_t v) { return std::countl_zero(static_cast<std::uint32_t>(v)); }
// The most negative value has no positive counterpart, so it becomes the largest positive one.
std::int32_t abs_sat(std::int32_t v) { return v == codec::kMin32 ? codec::kMax32 : (v < 0 ? -v : v); }

}  // namespace

// Gives a / b in Q31, so |a| must be below |b| and b must not be zero. Both magnitudes get the
// shift that normalises the divisor, which leaves the quotient unchanged; the sign is put back at
// the end.
std::int32_t fx_div(std::int32_t a, std::int32_t b) {
  const bool neg = (a < 0) != (b < 0);
  const std::int32_t ua = abs_sat(a);
  const std::int32_t ub = abs_sat(b);
  const int s = clz(ub) - 1;
  std::int32_t d = shl(ub, s);
  std::int32_t n = shl(ua, s);
  // With the top bit of d fixed by the normalisation, the next three bits select the seed.
  const std::int16_t seed = fx_recip_seed[(d >> 27) & 7];
  n = shl(mul_32x16(n, seed), 2);
  d = shl(mul_32x16(d, seed), 2);
  // Multiplies numerator and divisor by 2 - d, driving d towards 1.0 and n towards the quotient.
  // The error squares on each pass: a divisor of 0.5 starts at 8/9, so 1/9 becomes 1/81, then
  // 1/6561.
  for (int i = 0; i < 3; ++i) {
    const std::int32_t f = codec::kMax32 - (d >> 1);
    n = shl(mul_hi(n, f), 2);
    d = shl(mul_hi(d, f), 2);
  }
  const std::int32_t f = codec::kMax32 - (d >> 1);
  const std::int32_t r = shl(mul_hi(n, f), 2);
  return neg ? -r : r;
}

// A quotient of 1.0 or more does not fit Q31. The comparison is signed, so it is meant for a
// positive b.
std::int32_t fx_div_sat(std::int32_t a, std::int32_t b) { return a >= b ? codec::kMax32 : fx_div(a, b); }

// Splits the exponent a / b, for a at most 0 and b above 0, into a whole shift q and a fraction in
// 1/256 steps. For a = -3 and b = 2, q is 1, r is 1 and the index 128, so the entry is shifted
// right once. Since r stays below b, the index stays below 256.
std::int32_t fx_pow2_frac(std::int32_t a, std::int32_t b) {
  const std::int32_t q = (-a) / b;
  const std::int32_t r = (-a) - q * b;
  const std::int32_t i = static_cast<std::int32_t>((static_cast<std::int64_t>(r) * 256) / b);
  return fx_pow2_table[i] >> (q < 31 ? q : 31);
}

// Gives 4 x log2 of a Q31 value, rounded down. Raising the normalised value to the fourth power
// turns quarter steps into leading zeros: 0x40000000 (0.5) has s = 0 and a fourth power of 1/16
// with 4 leading zeros, so the result is -4. The smallest positive input gives -124, so -128 is
// distinct from every real result.
std::int32_t fx_log2_quarter(std::int32_t x) {
  if (x <= 0) return -128;
  const int s = clz(x) - 1;
  const std::int32_t y = shl(x, s);
  const std::int32_t y2 = shl(mul_hi(y, y), 1);
  const std::int32_t y4 = shl(mul_hi(y2, y2), 1);
  return -(4 * s + clz(y4));
}

// A quadratic in y gives the first estimate, then three Newton steps add r x (1 - y x r x r) / 2.
std::int32_t fx_inv_sqrt(std::int32_t y) {
  std::int32_t t = mul_32x16(y, 14809);
  t = wadd(static_cast<std::int32_t>(0x900EBEE0u), shl(t, 1));
  t = mul_32x16(y, static_cast<std::int16_t>(static_cast<std::uint32_t>(t) >> 16));
  std::int32_t r = shl(wadd(0x573B645A, shl(t, 1)), 1);
  for (int i = 0; i < 3; ++i) {
    const std::int32_t a = shl(mul_hi(y, r), 1);
    const std::int32_t b = mul_hi(a, r);
    const std::int32_t c = wsub(0x40000000, shl(b, 2));
    // At y = 0.25 the true result 2.0 is just out of Q30 range, so the sum saturates instead of
    // turning negative.
    r = sat32(static_cast<std::int64_t>(r) + sat32(2 * static_cast<std::int64_t>(mul_hi(c, r))));
  }
  return r;
}

std::int32_t fx_sqrt(std::int32_t x) {
  if (x <= 0) return 0;
  // The shift is kept even so that its square root is the whole shift e. For x = 1/16 the shift is
  // 2 and y is 0.25; z is 0.5 in Q30, whose bits already read as 0.25 in Q31, so e = 1 needs no
  // further shift.
  const int s = (clz(x) - 1) & ~1;
  const std::int32_t y = shl(x, s);
  const int e = s / 2;
  const std::int32_t r = fx_inv_sqrt(y);
  const std::int32_t z = sat32(2 * static_cast<std::int64_t>(mul_hi(r, y)));
  return e >= 1 ? z >> (e - 1) : sat32(2 * static_cast<std::int64_t>(z));
}

// size counts bytes from buffer, and end is the last byte itself. A start_bit of 11 begins in byte
// 1 at bit position 4; a wrap returns to that byte, not to buffer.
bitbuf_t* bitbuf_init(std::uint8_t* buffer, bitbuf_t* bb, std::int32_t size, std::int32_t start_bit) {
  bb->start = buffer + start_bit / 8;
  bb->end = buffer + size - 1;
  bb->read_ptr = bb->start;
  bb->write_ptr = bb->start;
  bb->read_bit = 7 - start_bit % 8;
  bb->write_bit = bb->read_bit;
  bb->bit_count = 0;
  bb->capacity_bits = 8 * size - start_bit;
  return bb;
}

// Writes the low n bits of value, most significant first, and leaves neighbouring bits of a shared
// byte alone. With write_bit 2, ten bits go out as 3 and then 7. Writing past the last byte wraps
// to the start, so the caller keeps the total within capacity_bits.
int bitbuf_put(bitbuf_t* bb, std::uint32_t value, int n) {
  bb->bit_count += n;
  int left = n;
  while (left > 0) {
    const int k = left < bb->write_bit + 1 ? left : bb->write_bit + 1;
    const std::uint32_t bits = (value >> (left - k)) & ((1u << k) - 1u);
    const int low = bb->write_bit + 1 - k;  // lowest bit position written in this byte
    const std::uint32_t mask = ((1u << k) - 1u) << low;
    *bb->write_ptr = static_cast<std::uint8_t>((*bb->write_ptr & ~mask) | (bits << low));
    bb->write_bit -= k;
    left -= k;
    if (bb->write_bit < 0) {
      bb->write_bit += 8;
      bb->write_ptr = bb->write_ptr == bb->end ? bb->start : bb->write_ptr + 1;
    }
  }
  return n;
}

namespace {

using C = aacenc_cplx_t;

C add(C a, C b) { return {wadd(a.re, b.re), wadd(a.im, b.im)}; }
C sub(C a, C b) { return {wsub(a.re, b.re), wsub(a.im, b.im)}; }
C sar(C a, int s) { return {a.re >> s, a.im >> s}; }

unsigned bit_reverse(unsigned v, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
  return r;
}

// Complex product with a packed twiddle, cosine in the low half and sine in the high half.
C rot(C v, std::uint32_t w) {
  const auto c = static_cast<std::int16_t>(w & 0xFFFFu);
  const auto s = static_cast<std::int16_t>(w >> 16);
  return {wsub(mul_32x16(v.re, c), mul_32x16(v.im, s)), wadd(mul_32x16(v.re, s), mul_32x16(v.im, c))};
}

// Reads x in bit-reversed group order while writing y in sequence, so the two arrays must not
// overlap. Every term ends up scaled by 1/8, which is this pass's share of the 1/N.
void radix8_first(const C* x, C* y, int n) {
  const int groups = n / 8;
  const int bits = std::countr_zero(static_cast<unsigned>(groups));
  const auto m = [](std::int32_t v) { return mul_32x16(v, kFftCosQuarterPi); };
  for (int i = 0; i < groups; ++i) {
    const unsigned g = bit_reverse(static_cast<unsigned>(i), bits);
    C z[8];
    for (int k = 0; k < 8; ++k) z[k] = x[g + k * groups];
    const C p = add(z[1], z[5]), q = sub(z[1], z[5]), r = add(z[3], z[7]), d = sub(z[3], z[7]);
    const C o0 = add(p, r), o2 = sub(p, r);
    const C u{wadd(q.re, d.im), wsub(q.im, d.re)};
    const C v{wsub(q.re, d.im), wadd(q.im, d.re)};
    // The product with 11585 already includes a division by 4, so o1 and o3 need only one more
    // shift where the other terms take three.
    const C o1{m(wsub(v.re, v.im)), m(wadd(v.re, v.im))};
    const C o3{m(wsub(-u.re, u.im)), m(wsub(u.re, u.im))};
    const C e = add(sar(z[0], 3), sar(z[4], 3));
    const C f = sub(e, sar(z[4], 2));
    const C s = add(z[2], z[6]), t = sub(z[2], z[6]);
    const C e0 = add(e, sar(s, 3));
    const C e2 = sub(e0, sar(s, 2));
    const C e1{wadd(f.re, t.im >> 3), wsub(f.im, t.re >> 3)};
    const C e3{wsub(f.re, t.im >> 3), wadd(f.im, t.re >> 3)};
    C* out = y + 8 * i;
    out[0] = add(e0, sar(o0, 3));
    out[4] = sub(out[0], sar(o0, 2));
    out[1] = add(e3, sar(o1, 1));
    // out[1] holds e3 + o1/2, so subtracting the whole o1 gives e3 - o1/2 without a second
    // rounding.
    out[5] = sub(out[1], o1);
    out[2] = {wsub(e2.re, o2.im >> 3), wadd(e2.im, o2.re >> 3)};
    out[6] = {wadd(out[2].re, o2.im >> 2), wsub(out[2].im, o2.re >> 2)};
    out[3] = add(e1, sar(o3, 1));
    out[7] = sub(out[3], o3);
  }
}

void radix4_first(const C* x, C* y, int n) {
  const int groups = n / 4;
  const int bits = std::countr_zero(static_cast<unsigned>(groups));
  for (int i = 0; i < groups; ++i) {
    const unsigned g = bit_reverse(static_cast<unsigned>(i), bits);
    const C z0 = x[g], z1 = x[g + groups], z2 = x[g + 2 * groups], z3 = x[g + 3 * groups];
    const C m0 = add(sar(z0, 2), sar(z2, 2)), m1 = sub(sar(z0, 2), sar(z2, 2));
    const C s = add(z1, z3), d = sub(z1, z3);
    C* out = y + 4 * i;
    out[0] = add(m0, sar(s, 2));
    out[1] = {wsub(m1.re, d.im >> 2), wadd(m1.im, d.re >> 2)};
    out[2] = sub(m0, sar(s, 2));
    out[3] = {wadd(m1.re, d.im >> 2), wsub(m1.im, d.re >> 2)};
  }
}

}  // namespace

// Returns 1 with y untouched for a size it does not support. Sizes 8, 32, 128 and 512 start with
// radix 8; 4, 16 and 64 start with radix 4; 256 falls in the second group and is refused by its
// limit of 64.
int aacenc_fft(const aacenc_cplx_t* x, aacenc_cplx_t* y, int n) {
  const bool radix8 = (n & (8 | 32 | 128 | 512)) != 0;
  if (n <= 0 || !std::has_single_bit(static_cast<unsigned>(n)) || n < 4) return 1;
  if (radix8 ? n > 512 : n > 64) return 1;
  const std::uint32_t* tw = radix8 ? aacenc_fft_twiddles_a : aacenc_fft_twiddles_b;
  int len = radix8 ? 8 : 4;
  if (radix8) {
    radix8_first(x, y, n);
  } else {
    radix4_first(x, y, n);
  }
  // Each pass joins four blocks of len: 128 points go from 8 to 32 to 128. A pass uses 3 x len
  // twiddles, so 512 points need 24 + 96 + 384 = 504, the full length of the first table.
  for (; 4 * len <= n; len *= 4) {
    for (int b = 0; b < n; b += 4 * len) {
      const std::uint32_t* w = tw;
      for (int j = 0; j < len; ++j, w += 3) {
        const C t0 = sar(y[b + j], 2);
        const C t1 = rot(y[b + len + j], w[0]);
        const C t2 = rot(y[b + 2 * len + j], w[1]);
        const C t3 = rot(y[b + 3 * len + j], w[2]);
        // The blocks lie in bit-reversed order 0, 2, 1, 3, which is why t0 pairs with t1 and t2
        // with t3.
        const C m0 = add(t0, t1), m1 = sub(t0, t1), m2 = add(t2, t3), m3 = sub(t2, t3);
        y[b + j] = add(m0, m2);
        y[b + len + j] = {wsub(m1.re, m3.im), wadd(m1.im, m3.re)};
        y[b + 2 * len + j] = sub(m0, m2);
        y[b + 3 * len + j] = {wadd(m1.re, m3.im), wsub(m1.im, m3.re)};
      }
    }
    tw += 3 * len;
  }
  return 0;
}
