// The SBR decoder's pseudo-float arithmetic and integer helpers: the edge
// cases of each operation, the tables against their definitions, and the
// operations against double arithmetic over seeded values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sbrdec_internal.h"

namespace {

// Mantissas are fractions of 2^31, so 1.0 is 0x40000000 with exponent 1.
double pf_value(std::int32_t m, std::int32_t e) { return std::ldexp(static_cast<double>(m) / 2147483648.0, e); }

// One row serves both operand counts: the square root cases use m1 and e1 only and leave m2 and e2
// at 0.
struct PfCase {
  const char* what;
  std::int32_t m1, e1, m2, e2;
  std::int32_t m, e;
};

TEST(SbrdecPfloat, AddDivSqrtEdgeCases) {
  // In the aligned case 4 + 1 = 5 is 0.625 x 2^3, hence 0x50000000. In the last row the distance
  // of 200 wraps to -56 as a signed byte, so the far smaller operand is taken for the larger and
  // the other is lost; exponents must stay within 127 of each other.
  const PfCase adds[] = {
      {"equal exponents carry into the exponent", 0x40000000, 3, 0x40000000, 3, 0x40000000, 4},
      {"smaller operand aligned", 0x40000000, 3, 0x40000000, 1, 0x50000000, 3},
      {"order does not matter", 0x40000000, 1, 0x40000000, 3, 0x50000000, 3},
      {"cancellation stays unnormalised", 0x40000000, 0, -0x3FFFFFFF, 0, 1, 0},
      {"a distance of 40 drops the small one", 0x40000000, 40, 0x40000000, 0, 0x40000000, 40},
      {"exponent distance wraps as a signed byte", 0x40000000, 100, 0x40000000, -100, 0x40000000, -100},
  };
  for (const PfCase& c : adds) {
    std::int32_t m = 0, e = 0;
    pf_add(c.m1, c.e1, c.m2, c.e2, &m, &e);
    EXPECT_EQ(c.m, m) << c.what;
    EXPECT_EQ(c.e, e) << c.what;
  }
  std::int32_t m = 0, e = 0;
  // Equal operands give 1.0, which in normalised form is one half with exponent 1.
  pf_div(0x40000000, 0, 0x40000000, 0, &m, &e);
  EXPECT_EQ(0x40000000, m);
  EXPECT_EQ(1, e);
  // A zero divisor behaves as a mantissa of one half: no fault, a finite answer.
  pf_div(0x40000000, 0, 0, 0, &m, &e);
  EXPECT_EQ(0x40000000, m);
  EXPECT_EQ(1, e);

  // Zero and negative inputs both give mantissa 0 with the fixed exponent -32, whatever exponent
  // came in. The unnormalised row is 2^-9 x 2^9 and must match the normalised 1.0 bit for bit.
  const PfCase roots[] = {
      {"1.0 comes out just below 1.0", 0x40000000, 1, 0, 0, 0x3FFFFFFE, 1},
      {"2.0", 0x40000000, 2, 0, 0, 0x5A82799A, 1},
      {"unnormalised 1.0", 0x00400000, 9, 0, 0, 0x3FFFFFFE, 1},
      {"zero", 0, 5, 0, 0, 0, -32},
      {"negative", -0x40000000, 2, 0, 0, 0, -32},
  };
  for (const PfCase& c : roots) {
    // pf_sqrt overwrites its operand, so it works on copies and the table row stays intact.
    m = c.m1;
    e = c.e1;
    pf_sqrt(&m, &e);
    EXPECT_EQ(c.m, m) << c.what;
    EXPECT_EQ(c.e, e) << c.what;
  }
}

TEST(SbrdecPfloat, OperationsFollowDoubleArithmetic) {
  std::mt19937 rng(37);
  // Mantissas are positive and normalised and exponents differ by at most 60, which keeps the
  // random values clear of the zero, negative and wrapping cases tested above. The distribution's
  // algorithm is up to the standard library, so the tolerances must hold for other sequences too.
  std::uniform_int_distribution<std::int32_t> mant(0x40000000, 0x7FFFFFFF);
  std::uniform_int_distribution<int> exp(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    const std::int32_t m1 = mant(rng), m2 = mant(rng);
    const int e1 = exp(rng), e2 = exp(rng);
    const double a = pf_value(m1, e1), b = pf_value(m2, e2);
    std::int32_t m = 0, e = 0;
    pf_add(m1, e1, m2, e2, &m, &e);
    EXPECT_NEAR(a + b, pf_value(m, e), (a + b) * 1e-8) << m1 << " " << e1 << " " << m2 << " " << e2;
    pf_div(m1, e1, m2, e2, &m, &e);
    // The divisor acts with 8 fraction bits: the quotient is off by less
    // than 2^-8.
    EXPECT_NEAR(1.0, pf_value(m, e) / (a / b), 1.0 / 256);
    // A quotient of normalised operands has to come back normalised, even when the first mantissa
    // is the smaller.
    EXPECT_GE(m, 0x40000000);
    m = m1;
    e = e1;
    pf_sqrt(&m, &e);
    EXPECT_NEAR(1.0, pf_value(m, e) / std::sqrt(a), 1.0 / 500);
  }
}

TEST(SbrdecPfloat, PackedFormRoundsAndKeepsSignedExponent) {
  std::int32_t m = 0, e = 0;
  const std::uint32_t w = pf_pack(0x12345680, -20, kPfEnvBias);
  // Adding 0x80 rounds the mantissa to its upper 24 bits, and the low byte holds the biased
  // exponent, here -4 as 0xFC. Without the cast to a byte its sign bits would flood the mantissa.
  EXPECT_EQ(0x12345700u | static_cast<std::uint8_t>(-20 + 16), w);
  pf_unpack(w, kPfEnvBias, &m, &e);
  EXPECT_EQ(0x12345700, m);
  EXPECT_EQ(-20, e);
  // 0x7F is just under half a unit of the kept bits, so this mantissa rounds down.
  pf_unpack(pf_pack(0x4000007F, 30, kPfNoiseBias), kPfNoiseBias, &m, &e);
  EXPECT_EQ(0x40000000, m);
  EXPECT_EQ(30, e);
  // Rounding at the top saturates instead of turning the mantissa negative.
  pf_unpack(pf_pack(0x7FFFFFF0, 3, kPfEnvBias), kPfEnvBias, &m, &e);
  EXPECT_EQ(0x7FFFFF00, m);
  EXPECT_EQ(3, e);
}

TEST(SbrdecPfloat, IntegerHelpers) {
  // The result is the logarithm of the second argument over the first, with 28 fraction bits: 64 /
  // 16 gives 2, or 0x20000000. With 0 as the first argument, subtracting INT32_MIN would overflow
  // and is held at INT32_MAX.
  EXPECT_EQ(0x20000000, sbrdec_log2_ratio(16, 64));
  EXPECT_EQ(-0x20000000, sbrdec_log2_ratio(64, 16));
  EXPECT_EQ(INT32_MIN, sbrdec_log2_int(0));
  EXPECT_EQ(INT32_MAX, sbrdec_log2_ratio(0, 64));  // saturating subtraction
  for (int i = 1; i <= 64; ++i)
    EXPECT_EQ(std::llround(std::log2(i) * (1 << 28)), sbrdec_log2_int(i)) << i;

  struct DivCase {
    std::int32_t a, b, q;
  };
  // Quotients truncate, and a zero divisor yields the largest value even for 0 / 0.
  const DivCase divs[] = {{7, 2, 3},   {0, 5, 0},  {5, 5, 1},         {4, 5, 0}, {0x7FFFFFFF, 1, 0x7FFFFFFF},
                          {100, 7, 14}, {64, 0, 0x7FFFFFFF}, {0, 0, 0x7FFFFFFF}};
  for (const DivCase& c : divs) EXPECT_EQ(c.q, sbrdec_int_div(c.a, c.b)) << c.a << "/" << c.b;

  EXPECT_EQ(0x40000000, sbrdec_div_frac(2, 4, 32));
  EXPECT_EQ(-0x40000000, sbrdec_div_frac(-2, 4, 32));
  EXPECT_EQ(-0x40000000, sbrdec_div_frac(6, -12, 32));
  // One result bit leaves room for the sign alone, so a half comes out as 0.
  EXPECT_EQ(0, sbrdec_div_frac(2, 4, 1));
  EXPECT_EQ(0, sbrdec_div_frac(1, 2, 32));  // operands are halved first
  EXPECT_EQ(0, sbrdec_div_frac(0, 9, 16));
  std::mt19937 rng(5);
  for (int bits : {8, 16, 24, 32}) {
    for (int i = 0; i < 2000; ++i) {
      // The divisor is at least 2, so its half is never zero, and the dividend stays below it.
      const std::int32_t b = static_cast<std::int32_t>(rng() >> 2) + 2;
      const std::int32_t a = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(b));
      const double exact = static_cast<double>(a / 2) / static_cast<double>(b / 2) * 2147483648.0;
      const std::int32_t got = sbrdec_div_frac(a, b, bits);
      // The result is cut, not rounded: it never exceeds the exact quotient and falls short by at
      // most one step of 2^(32 - bits), which is 2^24 for 8 bits. The low bits below that step
      // must be clear.
      EXPECT_LE(got, exact + 1e-3) << a << "/" << b << " bits " << bits;
      EXPECT_GE(got, exact - std::ldexp(1.0, 32 - bits)) << a << "/" << b << " bits " << bits;
      EXPECT_EQ(0, got & ((std::int64_t{1} << (32 - bits)) - 1));
    }
  }
}

TEST(SbrdecPfloat, HeadroomAndShifts) {
  const std::vector<std::int32_t> zeros(7, 0);
  EXPECT_EQ(31, sbrdec_headroom32(zeros.data(), 7));
  const std::int32_t mixed[] = {0, 0x100, -0x10000, 0};
  // The tightest word decides: 0x100 can move up 22 bits, but -0x10000 only 15, which lands
  // exactly on INT32_MIN. Zeros set no limit.
  EXPECT_EQ(15, sbrdec_headroom32(mixed, 4));
  EXPECT_EQ(22, sbrdec_headroom32(mixed, 2));  // the last word counts only when in range
  const std::int16_t h16[] = {1, 0x4000, 2, 0x4000, 0x10, 0x4000};
  EXPECT_EQ(10, sbrdec_headroom16(h16, 3, 2));  // every other entry: 1, 2, 0x10
  EXPECT_EQ(0, sbrdec_headroom16(h16, 2, 1));

  struct ShiftCase {
    std::int32_t x;
    int n;
    std::int32_t want;
  };
  // Positive counts shift left and saturate, so 0x100 by 22 still fits and by 23 does not.
  // Negative counts shift right with the sign kept, ending at -1 or 0. Counts of 32 and more are
  // undefined for a plain C++ shift and need their own handling.
  const ShiftCase shifts[] = {{0x100, 4, 0x1000},         {0x100, 22, 0x40000000}, {0x100, 23, INT32_MAX},
                              {-0x100, 24, INT32_MIN},    {-0x100, 22, -0x40000000}, {5, 32, INT32_MAX},
                              {0, 40, 0},                 {-8, -2, -2},            {-8, -40, -1},
                              {8, -32, 0},                {INT32_MIN, -31, -1}};
  for (const ShiftCase& c : shifts) EXPECT_EQ(c.want, sbrdec_shift_sat(c.x, c.n)) << c.x << " by " << c.n;

  // Unlike the saturating shift, 0x40000000 turns negative here, so a left shift must not exceed
  // the array's headroom.
  std::int32_t arr[] = {1, -1, 0x40000000, -0x40000000};
  sbrdec_shift_array(arr, 4, 1);
  EXPECT_EQ(2, arr[0]);
  EXPECT_EQ(-2, arr[1]);
  EXPECT_EQ(INT32_MIN, arr[2]);  // no saturation by design
  EXPECT_EQ(INT32_MIN, arr[3]);
  std::int32_t far[] = {5, -5};
  sbrdec_shift_array(far, 2, -32);
  EXPECT_EQ(0, far[0]);
  EXPECT_EQ(-1, far[1]);
  std::int32_t far_left[] = {5, -5};
  // A left shift by 32 clears the words, where sbrdec_shift_sat would return INT32_MAX for 5.
  sbrdec_shift_array(far_left, 2, 32);
  EXPECT_EQ(0, far_left[0]);
  EXPECT_EQ(0, far_left[1]);
}

}  // namespace
