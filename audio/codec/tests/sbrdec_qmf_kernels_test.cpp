// The SBR QMF transform kernels against double references at each size and
// mode: transforms, analysis and synthesis, block headroom and rescale.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sbrdec_kernels.h"

namespace {

// Random, full-scale and hand-made words go through the fixed-point kernels, and the results are
// held against direct sine and cosine sums in doubles. Many kernels overwrite their input, so a
// test transforms a copy and lets a lambda compute the reference from the original; rel_error then
// turns the two into one number to bound. Cells the kernels must leave alone are filled with a
// marker word or a large value, so a stray read or write shows. The last test works through the
// global kernel table sbr_kernels, whose mode persists until the next select call.
constexpr double kPi = 3.14159265358979323846;

// Draws n words from -2^bits to 2^bits - 1 inclusive. bits can be at most 30, since 1 << 31
// overflows an int. The generator comes by reference, so successive calls give different words
// while the fixed seeds keep a run repeatable.
std::vector<std::int32_t> random_words(std::mt19937& rng, int n, int bits) {
  std::uniform_int_distribution<std::int32_t> d(-(1 << bits), (1 << bits) - 1);
  std::vector<std::int32_t> v(static_cast<std::size_t>(n));
  for (auto& x : v) x = d(rng);
  return v;
}

// Largest error against the reference, in units of the reference's largest
// magnitude (so a scale or sign fault shows as ~1 or ~2).
template <typename Ref>
double rel_error(const std::vector<std::int32_t>& got, const Ref& ref) {
  // Starting the peak at 1 keeps the division defined for an all-zero reference; the result is
  // then the plain error in words.
  double peak = 1, err = 0;
  for (std::size_t i = 0; i < got.size(); ++i) peak = std::max(peak, std::fabs(ref(i)));
  for (std::size_t i = 0; i < got.size(); ++i) err = std::max(err, std::fabs(got[i] - ref(i)));
  return err / peak;
}

TEST(SbrdecQmfKernels, FftAndDct4Dst4AgainstDoubles) {
  std::mt19937 rng(125);
  for (int n : {8, 16, 32}) {
    for (int rep = 0; rep < 20; ++rep) {
      // 2n words hold n complex points, real and imaginary parts interleaved. With parts up to
      // 2^30 a point's magnitude is at most about 1.52e9, so the mean over n rotated points still
      // fits a 32-bit word.
      const auto in = random_words(rng, 2 * n, 30);
      auto out = in;
      sbr_fft(out.data(), n);
      // Maps a word index to a bin and a part: idx 5 is the imaginary part of bin 2.
      auto ref = [&](std::size_t idx) {
        const int k = static_cast<int>(idx / 2);
        double re = 0, im = 0;
        for (int m = 0; m < n; ++m) {
          const double a = -2 * kPi * m * k / n;
          re += in[2 * m] * std::cos(a) - in[2 * m + 1] * std::sin(a);
          im += in[2 * m] * std::sin(a) + in[2 * m + 1] * std::cos(a);
        }
        // The kernel's output is the forward sum divided by n, and the DCT-IV and DST-IV below are
        // scaled the same way.
        return (idx % 2 ? im : re) / n;
      };
      EXPECT_LT(rel_error(out, ref), 1e-6) << "fft " << n;
    }
  }
  for (int n : {16, 32, 64}) {
    for (int rep = 0; rep < 20; ++rep) {
      const auto in = random_words(rng, n, 30);
      for (int dst = 0; dst < 2; ++dst) {
        auto out = in;
        dst ? sbr_dst4(out.data(), n) : sbr_dct4(out.data(), n);
        auto ref = [&](std::size_t k) {
          double s = 0;
          for (int i = 0; i < n; ++i) {
            const double a = kPi * (i + 0.5) * (static_cast<double>(k) + 0.5) / n;
            s += in[static_cast<std::size_t>(i)] * (dst ? std::sin(a) : std::cos(a));
          }
          return s / n;
        };
        EXPECT_LT(rel_error(out, ref), 1e-6) << (dst ? "dst4 " : "dct4 ") << n;
      }
    }
  }
}

TEST(SbrdecQmfKernels, RealDctsAgainstDoubles) {
  std::mt19937 rng(126);
  for (int n : {32, 64}) {
    for (int rep = 0; rep < 20; ++rep) {
      const auto in = random_words(rng, n, 30);
      auto out = in;
      sbr_real_dct(out.data(), n);
      auto y = [&](int m) {
        double s = 0;
        for (int i = 0; i < n; ++i) s += in[static_cast<std::size_t>(i)] * std::cos(kPi * (2 * i + 1) * m / (2.0 * n));
        return s / n;
      };
      // Grouped order: y[j], y[n-j], y[n/2-j], y[n/2+j]; last group y[0], y[n/2], y[n/4], y[3n/4].
      std::vector<int> order;
      // For n = 32, j = 1 gives 1, 31, 15, 17, and j up to 7 fills 28 places; the last group 0,
      // 16, 8, 24 completes the 32, with each index used once.
      for (int j = 1; j < n / 4; ++j) order.insert(order.end(), {j, n - j, n / 2 - j, n / 2 + j});
      order.insert(order.end(), {0, n / 2, n / 4, 3 * n / 4});
      EXPECT_LT(rel_error(out, [&](std::size_t p) { return y(order[p]); }), 1e-6) << "real dct " << n;
    }
  }
  for (int rep = 0; rep < 20; ++rep) {
    const auto c = random_words(rng, 32, 30);
    // Grouped input: group 0 = c0, c16, c8, c24; group i = ci, c(32-i), c(16-i), c(16+i).
    std::vector<std::int32_t> grouped(32);
    // The group of 0, 16, 8, 24 comes first here but last in sbr_real_dct's output, so the two
    // layouts are not interchangeable.
    grouped[0] = c[0];
    grouped[1] = c[16];
    grouped[2] = c[8];
    grouped[3] = c[24];
    for (int i = 1; i < 8; ++i) {
      grouped[static_cast<std::size_t>(4 * i)] = c[static_cast<std::size_t>(i)];
      grouped[static_cast<std::size_t>(4 * i + 1)] = c[static_cast<std::size_t>(32 - i)];
      grouped[static_cast<std::size_t>(4 * i + 2)] = c[static_cast<std::size_t>(16 - i)];
      grouped[static_cast<std::size_t>(4 * i + 3)] = c[static_cast<std::size_t>(16 + i)];
    }
    sbr_real_dct32(grouped.data());
    auto ref = [&](std::size_t k) {
      // c[0] enters at full weight, not halved as in some DCT-III definitions.
      double s = c[0];
      for (int m = 1; m < 32; ++m) s += c[static_cast<std::size_t>(m)] * std::cos(kPi * m * (2.0 * k + 1) / 64);
      return s / 32;
    };
    EXPECT_LT(rel_error(grouped, ref), 1e-6) << "real dct32";
  }
}

// Full-scale inputs (every word at the rails, in patterns that pile the
// terms onto one output) keep every intermediate in range and come out as
// the doubles do, within the saturation of an output at full scale.
TEST(SbrdecQmfKernels, RealDctsAtFullScaleStayDefined) {
  // The minimum is written as a subtraction because the literal 0x80000000 would be unsigned.
  constexpr std::int32_t kMax = 0x7FFFFFFF, kMin = -0x7FFFFFFF - 1;
  std::mt19937 rng(128);
  auto patterns = [&](int n) {
    std::vector<std::vector<std::int32_t>> out;
    // Equal words pile up on y[0]: n times kMin divided by n is -2^31, exactly the lowest word.
    out.emplace_back(static_cast<std::size_t>(n), kMax);
    out.emplace_back(static_cast<std::size_t>(n), kMin);
    std::vector<std::int32_t> alt(static_cast<std::size_t>(n)), half(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Alternating signs match the cosine signs of y[n-1] at each i, and the half-and-half
      // pattern matches those of y[1], so in both cases all terms add up on one output.
      alt[static_cast<std::size_t>(i)] = i % 2 ? kMin : kMax;
      half[static_cast<std::size_t>(i)] = i < n / 2 ? kMax : kMin;
    }
    out.push_back(alt);
    out.push_back(half);
    for (int rep = 0; rep < 40; ++rep) {
      std::vector<std::int32_t> v(static_cast<std::size_t>(n));
      for (auto& x : v) x = rng() & 1 ? kMax : kMin;
      out.push_back(v);
    }
    return out;
  };
  // A reference clipped to the words, in the outputs' units.
  auto clip = [](double v) { return std::min(2147483647.0, std::max(-2147483648.0, v)); };
  for (int n : {32, 64}) {
    for (const auto& in : patterns(n)) {
      auto out = in;
      sbr_real_dct(out.data(), n);
      std::vector<int> order;
      for (int j = 1; j < n / 4; ++j) order.insert(order.end(), {j, n - j, n / 2 - j, n / 2 + j});
      order.insert(order.end(), {0, n / 2, n / 4, 3 * n / 4});
      auto ref = [&](std::size_t p) {
        double s = 0;
        for (int i = 0; i < n; ++i)
          s += in[static_cast<std::size_t>(i)] * std::cos(kPi * (2 * i + 1) * order[p] / (2.0 * n));
        // A mean of words times cosines cannot exceed 2^31 in size, so the clip only matters at
        // the very top, where +2^31 has no word.
        return clip(s / n);
      };
      EXPECT_LT(rel_error(out, ref), 1e-6) << "real dct " << n << " first word " << in[0];
    }
  }
  for (const auto& c : patterns(32)) {
    std::vector<std::int32_t> grouped(32);
    // The same grouping as the loop in the previous test, written out: position 5 takes c[31],
    // position 6 takes c[15].
    const int at[32] = {0, 16, 8, 24, 1, 31, 15, 17, 2, 30, 14, 18, 3, 29, 13, 19,
                        4, 28, 12, 20, 5, 27, 11, 21, 6, 26, 10, 22, 7, 25, 9, 23};
    for (int p = 0; p < 32; ++p) grouped[static_cast<std::size_t>(p)] = c[static_cast<std::size_t>(at[p])];
    sbr_real_dct32(grouped.data());
    auto ref = [&](std::size_t k) {
      double s = c[0];
      for (int m = 1; m < 32; ++m) s += c[static_cast<std::size_t>(m)] * std::cos(kPi * m * (2.0 * k + 1) / 64);
      return clip(s / 32);
    };
    EXPECT_LT(rel_error(grouped, ref), 1e-6) << "real dct32 first word " << c[0];
  }
}

TEST(SbrdecQmfKernels, AnalysisBothModesAndRates) {
  std::mt19937 rng(127);
  std::array<std::int32_t, 32> cos_tab{}, sin_tab{};
  for (int downsampled = 0; downsampled < 2; ++downsampled) {
    // The tables must be filled before the bank is used, as the bank holds only pointers to them.
    // The flag changes the phase: the reference angle uses 2n - 1 instead of 2n - 0.5.
    sbr_rotation_tables(downsampled, cos_tab.data(), sin_tab.data());
    const sbr_qmf_bank_t bank{32, 20, 32, cos_tab.data(), sin_tab.data()};
    for (int rep = 0; rep < 10; ++rep) {
      const auto u = random_words(rng, 64, 29);
      std::vector<std::int32_t> re(32, 0x5A5A5A5A), im(32, 0x5A5A5A5A);
      sbr_qmf_analysis_complex(u.data(), re.data(), im.data(), bank);
      auto x = [&](int k, bool imag) {
        double s = 0;
        for (int n = 0; n < 64; ++n) {
          const double a = kPi * (k + 0.5) * (2 * n - (downsampled ? 1.0 : 0.5)) / 64;
          s += u[static_cast<std::size_t>(n)] * (imag ? std::sin(a) : std::cos(a));
        }
        return s / 64;
      };
      // Only the 20 subbands below the bank's second field are compared; the rest still hold the
      // marker word.
      std::vector<std::int32_t> low_re(re.begin(), re.begin() + 20), low_im(im.begin(), im.begin() + 20);
      EXPECT_LT(rel_error(low_re, [&](std::size_t k) { return x(static_cast<int>(k), false); }), 1e-6);
      EXPECT_LT(rel_error(low_im, [&](std::size_t k) { return x(static_cast<int>(k), true); }), 1e-6);
      for (int k = 20; k < 32; ++k) {
        EXPECT_EQ(0x5A5A5A5A, re[static_cast<std::size_t>(k)]) << "high band untouched";
        EXPECT_EQ(0x5A5A5A5A, im[static_cast<std::size_t>(k)]);
      }
    }
  }
  // The real kernel needs neither rotation tables nor an imaginary row, and it writes all 32
  // subbands although the second field is still 20.
  const sbr_qmf_bank_t real_bank{32, 20, 32, nullptr, nullptr};
  for (int rep = 0; rep < 10; ++rep) {
    const auto u = random_words(rng, 64, 29);
    std::vector<std::int32_t> re(32);
    sbr_qmf_analysis_real(u.data(), re.data(), nullptr, real_bank);
    auto ref = [&](std::size_t k) {
      double s = 0;
      for (int n = 0; n < 64; ++n) s += u[static_cast<std::size_t>(n)] * std::cos(kPi * (k + 0.5) * (2 * n - 96) / 64);
      return s / 64;
    };
    EXPECT_LT(rel_error(re, ref), 1e-6) << "real analysis, all 32 written";
  }
  // A single u[48] = v gives v / 64 in every subband.
  std::vector<std::int32_t> u(64, 0), re(32, 0);
  // At n = 48 the angle's factor 2n - 96 is zero, so the cosine is 1 for each k. 2^26 / 64 gives
  // 1048576, with 2 words allowed for rounding.
  u[48] = 1 << 26;
  sbr_qmf_analysis_real(u.data(), re.data(), nullptr, real_bank);
  for (int k = 0; k < 32; ++k) EXPECT_NEAR((1 << 26) / 64, re[static_cast<std::size_t>(k)], 2) << k;
}

TEST(SbrdecQmfKernels, SynthesisBothModesAndSizes) {
  std::mt19937 rng(128);
  struct Case {
    // a is the left shift for bands below kx, b the one from kx to k_end, and c scales the output;
    // a and b may be negative.
    int m, kx, k_end, a, b, c;
  };
  const Case cases[] = {{64, 20, 64, 2, 1, 4}, {64, 20, 50, -1, 0, 3}, {32, 12, 32, 1, 2, 5}, {32, 12, 24, 0, -2, 3}};
  for (const Case& k : cases) {
    const sbr_qmf_bank_t bank{k.m, k.kx, k.k_end, nullptr, nullptr};
    const auto xr = random_words(rng, k.m, 22), xi = random_words(rng, k.m, 22);
    // Bands from k_end up count as zero although the input arrays hold random words there, so the
    // kernel must not let them through. In the second case these are bands 50 to 63.
    auto shifted = [&](const std::vector<std::int32_t>& x, int i) {
      if (i >= k.k_end) return 0.0;
      return std::ldexp(static_cast<double>(x[static_cast<std::size_t>(i)]), i < k.kx ? k.a : k.b);
    };
    // The complex kernel works in place: re returns the first M of the 2M outputs and im the other
    // M, hence the joined vector below.
    auto re = xr, im = xi;
    sbr_qmf_synthesis_complex(re.data(), im.data(), k.a, k.b, k.c, bank);
    std::vector<std::int32_t> v(re);
    v.insert(v.end(), im.begin(), im.end());
    auto ref = [&](std::size_t j) {
      double s = 0;
      for (int i = 0; i < k.m; ++i) {
        const double a = kPi * (i + 0.5) * (2.0 * j + 1) / (2 * k.m);
        s += shifted(xr, i) * std::cos(a) - shifted(xi, i) * std::sin(a);
      }
      // With c = 4 and M = 64 the factor is -4/64, or -1/16. The real mode's factor is 2^(c-1)/M,
      // twice as large and positive.
      return -std::ldexp(s, k.c - 2) / k.m;
    };
    // The bound is looser than for the transforms alone: 22-bit inputs leave a lower peak, so
    // rounding takes a larger share of it.
    EXPECT_LT(rel_error(v, ref), 5e-5) << "complex M " << k.m << " k_end " << k.k_end;

    // The complex call has overwritten re, so the input is restored. w is output only, and its
    // marker fill would show up as an error if any word were left unwritten.
    re = xr;
    std::vector<std::int32_t> w(static_cast<std::size_t>(k.m), 0x5A5A5A5A);
    sbr_qmf_synthesis_real(re.data(), w.data(), k.a, k.b, k.c, bank);
    std::vector<std::int32_t> vr(re);
    vr.insert(vr.end(), w.begin(), w.end());
    auto ref_real = [&](std::size_t j) {
      double s = 0;
      for (int i = 0; i < k.m; ++i) s += shifted(xr, i) * std::cos(kPi * (i + 0.5) * (2.0 * j - k.m) / (2 * k.m));
      return std::ldexp(s, k.c - 1) / k.m;
    };
    EXPECT_LT(rel_error(vr, ref_real), 5e-5) << "real M " << k.m << " k_end " << k.k_end;
    // This is output j = 3M/2, where the angle becomes pi * (i + 0.5) and the cosine vanishes for
    // each band, so the word must be exactly zero.
    EXPECT_EQ(0, w[static_cast<std::size_t>(k.m / 2)]);
  }
}

TEST(SbrdecQmfKernels, BlockHeadroomAndRescale) {
  std::array<std::array<std::int32_t, 64>, 4> re{}, im{};
  std::array<std::int32_t*, 4> rp{}, ip{};
  for (int s = 0; s < 4; ++s) {
    rp[static_cast<std::size_t>(s)] = re[static_cast<std::size_t>(s)].data();
    ip[static_cast<std::size_t>(s)] = im[static_cast<std::size_t>(s)].data();
  }
  // Bands 8 to 39 in slots 1 and 2: both upper ends are exclusive. An all-zero block reports 31,
  // the largest headroom.
  const sbr_block_t cx{rp.data(), ip.data(), 8, 40, 1, 3};
  const sbr_block_t rl{rp.data(), nullptr, 8, 40, 1, 3};
  EXPECT_EQ(31, sbr_block_headroom(cx));
  re[0][10] = 0x40000000;  // outside the slots
  im[2][40] = 0x40000000;  // outside the bands
  EXPECT_EQ(31, sbr_block_headroom(cx));
  im[2][39] = -0x100;
  // -2^8 shifted left by 23 is exactly -2^31, which still fits; +2^8 would allow only 22.
  EXPECT_EQ(23, sbr_block_headroom(cx));
  EXPECT_EQ(31, sbr_block_headroom(rl));  // the real mode reads no imaginary rows
  re[1][8] = 0x40000000;
  EXPECT_EQ(0, sbr_block_headroom(rl));

  re[1][8] = 0x20000000;
  re[1][9] = -0x20000000;
  re[2][20] = 5;
  im[1][30] = -1;
  // 2^29 times 8 passes the word range, so both signs saturate instead of wrapping, while small
  // words scale exactly: 5 to 40, -1 to -8.
  sbr_block_rescale(cx, 3);
  EXPECT_EQ(0x7FFFFFFF, re[1][8]);
  EXPECT_EQ(INT32_MIN, re[1][9]);
  EXPECT_EQ(40, re[2][20]);
  EXPECT_EQ(-8, im[1][30]);
  EXPECT_EQ(0x40000000, re[0][10]);  // outside: untouched
  // A shift of 40 exceeds the word width, which a plain C shift leaves undefined. The result has
  // to be the sign fill: -8 becomes -1 and 40 becomes 0.
  sbr_block_rescale(cx, -40);
  EXPECT_EQ(-1, im[1][30]);
  EXPECT_EQ(0, re[2][20]);
}

TEST(SbrdecQmfKernels, SelectionFollowsTheMode) {
  sbr_kernels_select(1);
  EXPECT_EQ(1, sbr_kernels.complex_mode);
  EXPECT_EQ(&sbr_qmf_analysis_complex, sbr_kernels.qmf_analysis_kernel);
  EXPECT_EQ(&sbr_qmf_synthesis_complex, sbr_kernels.qmf_synthesis_kernel);
  EXPECT_EQ(&sbr_hf_generate_complex, sbr_kernels.hf_generate);
  // The entry is null in complex mode, so a call through it has to depend on the mode.
  EXPECT_EQ(nullptr, sbr_kernels.alias_reduce);
  sbr_kernels_select(0);
  EXPECT_EQ(0, sbr_kernels.complex_mode);
  EXPECT_EQ(&sbr_qmf_analysis_real, sbr_kernels.qmf_analysis_kernel);
  EXPECT_EQ(&sbr_qmf_synthesis_real, sbr_kernels.qmf_synthesis_kernel);
  EXPECT_EQ(&sbr_hf_generate_real, sbr_kernels.hf_generate);
  EXPECT_EQ(&sbr_alias_reduce, sbr_kernels.alias_reduce);

  // The real mode's block and energy kernels ignore imaginary rows handed to them.
  std::array<std::array<std::int32_t, 64>, 2> re{}, im{};
  re[0][5] = 0x1000;
  re[1][5] = -0x1000;
  im[0][5] = 0x40000000;
  im[1][5] = 0x40000000;
  std::array<std::int32_t*, 2> rp{re[0].data(), re[1].data()}, ip{im[0].data(), im[1].data()};
  const sbr_block_t b{rp.data(), ip.data(), 5, 6, 0, 2};
  // 2^12 shifted by 18 gives 2^30; one more would reach 2^31 and overflow. The imaginary
  // 0x40000000 would force 0 if it were read.
  EXPECT_EQ(18, sbr_kernels.block_headroom(b));
  std::int32_t m = 0, e = 0;
  sbr_kernels.energy_per_subband(rp.data(), ip.data(), 5, 6, 0, 2, 0, &m, &e);
  // Both slots hold 2^-19 as fractions, so the expected value is 2^-38: the mean of the squares
  // over the slots, not their sum. The result is a mantissa m with exponent e.
  EXPECT_NEAR(std::ldexp(0x1000 / 2147483648.0, 0) * (0x1000 / 2147483648.0), std::ldexp(m / 2147483648.0, e), 1e-20);
  sbr_kernels.block_rescale(b, 2);
  EXPECT_EQ(0x4000, re[0][5]);
  EXPECT_EQ(0x40000000, im[0][5]);
  // The same block now reports 0, because the complex kernel does read the imaginary rows. This
  // also leaves the shared table in complex mode.
  sbr_kernels_select(1);
  EXPECT_EQ(0, sbr_kernels.block_headroom(b));
}

}  // namespace
