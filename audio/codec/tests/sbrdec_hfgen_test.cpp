// SBR HF generation: chirp factors, the covariance against doubles, and the
// patched high band of both modes against a double model of the predictor.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "sbrdec_internal.h"
#include "sbrdec_kernels.h"

namespace {

using cd = std::complex<double>;

sbr_patch_t make_patch(int src_start, int src_end, int shift, int n_q, const std::vector<int>& noise_borders) {
  sbr_patch_t p{};
  p.num_patches = 1;
  p.src_low = static_cast<std::uint8_t>(src_start);
  p.src_high = static_cast<std::uint8_t>(src_end);
  p.patch[0] = {static_cast<std::uint8_t>(src_start), static_cast<std::uint8_t>(src_end),
                static_cast<std::uint8_t>(src_start + shift), static_cast<std::uint8_t>(src_start + shift),
                static_cast<std::uint8_t>(shift), static_cast<std::uint8_t>(src_end - src_start)};
  for (int i = 0; i < n_q; ++i) p.noise_borders[i] = static_cast<std::uint8_t>(noise_borders[static_cast<std::size_t>(i)]);
  const std::int32_t chirp[] = {0, 0x4CCCCCCD, 0x60000000, 0x73333333, 0x7D70A3D7};
  for (int i = 0; i < 5; ++i) p.chirp[i] = chirp[i];
  return p;
}

// 38 rows of 64 subbands, real and imaginary, and the two history rows.
struct Rows {
  std::vector<std::array<std::int32_t, 64>> re{kSbrRows}, im{kSbrRows};
  std::array<std::array<std::int32_t, 64>, 2> hre{}, him{};
  std::array<std::int32_t*, kSbrRows> rp{}, ip{};
  sbr_hfgen_t gen{};
  Rows(sbr_patch_t* p) {
    for (int l = 0; l < kSbrRows; ++l) {
      rp[static_cast<std::size_t>(l)] = re[static_cast<std::size_t>(l)].data();
      ip[static_cast<std::size_t>(l)] = im[static_cast<std::size_t>(l)].data();
    }
    gen = {p, {hre[0].data(), hre[1].data()}, {him[0].data(), him[1].data()}};
  }
  // Sample l (-2..37) of subband j.
  cd at(int l, int j) const {
    if (l < 0) return {double(hre[static_cast<std::size_t>(l + 2)][static_cast<std::size_t>(j)]),
                       double(him[static_cast<std::size_t>(l + 2)][static_cast<std::size_t>(j)])};
    return {double(re[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)]),
            double(im[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)])};
  }
  void set(int l, int j, cd v) {
    if (l < 0) {
      hre[static_cast<std::size_t>(l + 2)][static_cast<std::size_t>(j)] = static_cast<std::int32_t>(v.real());
      him[static_cast<std::size_t>(l + 2)][static_cast<std::size_t>(j)] = static_cast<std::int32_t>(v.imag());
    } else {
      re[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)] = static_cast<std::int32_t>(v.real());
      im[static_cast<std::size_t>(l)][static_cast<std::size_t>(j)] = static_cast<std::int32_t>(v.imag());
    }
  }
};

// The covariance method's terms over 38 samples after two of history.
template <typename Sample>
std::tuple<double, double, cd, cd, cd> covariance(const Sample& s) {
  cd p01, p02, p12;
  double p11 = 0, p22 = 0;
  for (int m = -1; m <= 36; ++m) p11 += std::norm(s(m));
  for (int m = -2; m <= 35; ++m) p22 += std::norm(s(m));
  for (int m = 0; m < 38; ++m) {
    p01 += s(m) * std::conj(s(m - 1));
    p02 += s(m) * std::conj(s(m - 2));
    p12 += s(m - 1) * std::conj(s(m - 2));
  }
  return {p11, p22, p01, p02, p12};
}

TEST(SbrdecHfgen, ChirpFactors) {
  struct Case {
    const char* what;
    int invf, prev_invf;
    std::int32_t prev_bw, want;
  };
  const Case cases[] = {
      {"off after off", 0, 0, 0, 0},
      {"off after light keeps 0.6", 0, 1, 0, 1167694233},
      {"strong from silence rises by 29/32", 3, 0, 0, 1907233914},
      {"falling mixes 24/32 and 8/32", 1, 0, 0x7D70A3D7, 1492501135},
      {"medium after 0.75", 2, 2, 0x60000000, 1902536294},
      {"below 0.015625 becomes 0", 0, 0, 0x5000000, 0},
      {"at 0.015625 stays", 0, 0, 0x8000000, 0x2000000},
  };
  for (const Case& c : cases) {
    sbr_patch_t p = make_patch(2, 8, 18, 1, {64});
    p.prev_bw[0] = c.prev_bw;
    const std::uint8_t invf = static_cast<std::uint8_t>(c.invf), prev = static_cast<std::uint8_t>(c.prev_invf);
    std::int32_t bw = -1;
    sbr_chirp_factors(&p, 1, &invf, &prev, &bw);
    EXPECT_EQ(c.want, bw) << c.what;
  }
}

TEST(SbrdecHfgen, CovarianceAgainstDoubles) {
  std::mt19937 rng(126);
  std::normal_distribution<double> d(0, 1 << 22);
  for (int cx = 0; cx < 2; ++cx) {
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<std::int32_t> x(40), y(40);
      for (int i = 0; i < 40; ++i) {
        x[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(d(rng));
        y[static_cast<std::size_t>(i)] = cx ? static_cast<std::int32_t>(d(rng)) : 0;
      }
      auto s = [&](int m) { return cd(x[static_cast<std::size_t>(m + 2)], y[static_cast<std::size_t>(m + 2)]); };
      const auto [p11, p22, p01, p02, p12] = covariance(s);
      sbr_cov_t c{};
      (cx ? sbr_hf_autocorr_complex : sbr_hf_autocorr_real)(&c, x.data() + 2, y.data() + 2, 38);
      // The common scale; every product drops its low 32 bits, less than one
      // unit before the normalising shift, and a term sums at most 76.
      const double f = c.r11 / p11;
      const double tol = 80 * f * 4294967296.0;
      EXPECT_GE(std::max({std::abs(c.r11), std::abs(c.r22), std::abs(c.r01_re)}), 1 << 29) << "normalised";
      EXPECT_NEAR(p22 * f, c.r22, tol);
      EXPECT_NEAR(p01.real() * f, c.r01_re, tol);
      EXPECT_NEAR(p01.imag() * f, c.r01_im, tol);
      EXPECT_NEAR(p02.real() * f, c.r02_re, tol);
      EXPECT_NEAR(p02.imag() * f, c.r02_im, tol);
      EXPECT_NEAR(p12.real() * f, c.r12_re, tol);
      EXPECT_NEAR(p12.imag() * f, c.r12_im, tol);
      const double det = (p11 * p22 - std::norm(p12)) * f * f / 2147483648.0;
      EXPECT_NEAR(det, c.det, 1e-4 * std::fabs(det) + 4);
    }
  }
}

// With the chirp off the patch is the low band at a quarter, gathered at the
// smaller of the two low-band exponents; rows outside the frame's borders are
// left alone and the band above the last patch is cleared.
TEST(SbrdecHfgen, ChirpOffCopiesAQuarterAtTheCommonExponent) {
  sbr_patch_t p = make_patch(4, 10, 16, 2, {23, 26});
  Rows r(&p);
  std::mt19937 rng(3);
  for (int l = -2; l < kSbrRows; ++l)
    for (int j = 0; j < 64; ++j) r.set(l, j, cd(static_cast<std::int32_t>(rng() >> 4) - (1 << 27), static_cast<std::int32_t>(rng() >> 4) - (1 << 27)));
  const Rows before = r;
  sbr_qmf_scale_t sc{5, 0, 3, 0, 0, -6, 0};
  const std::uint8_t invf[2] = {0, 0}, prev[2] = {0, 0};
  std::array<std::int32_t, 64> degree{};
  sbr_hf_generate_complex(&r.gen, &sc, r.rp.data(), r.ip.data(), degree.data(), 2, 1, 2, 2, invf, prev);
  EXPECT_EQ(1, sc.exp_high);
  for (int l = 0; l < kSbrRows; ++l) {
    const bool in_frame = l >= 2 && l < 36;
    for (int j = 4; j < 10; ++j) {
      const cd src = before.at(l, j);
      const int gather = l < 6 ? 0 : 2;
      const cd want = in_frame ? cd(double((std::int32_t(src.real()) >> gather) >> 2), double((std::int32_t(src.imag()) >> gather) >> 2))
                               : before.at(l, j + 16);
      EXPECT_EQ(want, r.at(l, j + 16)) << l << " " << j;
    }
    for (int k = 26; k < 64; ++k) EXPECT_EQ(in_frame ? cd(0, 0) : before.at(l, k), r.at(l, k)) << l << " " << k;
    for (int k = 0; k < 20; ++k) EXPECT_EQ(before.at(l, k), r.at(l, k)) << "low band untouched";
  }
  EXPECT_EQ(0, p.prev_bw[0]);
}

// A resonant source predicted with the strong chirp: each patched sample is
// x/4 + (bw^2 a1 x[-2] + bw a0 x[-1]) / 4 with the predictor of the
// covariance method, in both modes.
TEST(SbrdecHfgen, PredictorFollowsTheDoubleModel) {
  for (int cx = 0; cx < 2; ++cx) {
    sbr_patch_t p = make_patch(3, 5, 14, 1, {40});
    p.prev_bw[0] = 0x7D70A3D7;
    Rows r(&p);
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0, 1 << 18);
    for (int j = 3; j < 5; ++j) {
      const double w = j == 3 ? 0.4 : 2.1;
      for (int l = -2; l < kSbrRows; ++l) {
        const double a = (1 << 26) * std::pow(0.97, l + 2);
        r.set(l, j, cd(a * std::cos(w * l) + noise(rng), cx ? a * std::sin(w * l) + noise(rng) : 0));
      }
    }
    const Rows before = r;
    sbr_qmf_scale_t sc{0, 0, 0, 0, 0, -6, 0};
    const std::uint8_t invf = 3, prev = 3;
    std::array<std::int32_t, 64> degree{};
    (cx ? sbr_hf_generate_complex : sbr_hf_generate_real)(&r.gen, &sc, r.rp.data(), r.ip.data(), degree.data(), 2, 0,
                                                          0, 1, &invf, &prev);
    const double bw = ((0x7D70A3D7LL * 29 + 0x7D70A3D7LL * 3) >> 5) / 2147483648.0;
    for (int j = 3; j < 5; ++j) {
      auto s = [&](int m) { return before.at(m, j); };
      const auto [p11, p22, p01, p02, p12] = covariance(s);
      const cd a1 = (p01 * p12 - p02 * p11) / (p11 * p22 - std::norm(p12));
      const cd a0 = -(p01 + a1 * std::conj(p12)) / p11;
      ASSERT_LT(std::abs(a1), 4.0);
      double peak = 0, err = 0;
      for (int l = 0; l < 32; ++l) {
        const cd want = (s(l) + bw * bw * a1 * s(l - 2) + bw * a0 * s(l - 1)) / 4.0;
        peak = std::max(peak, std::abs(s(l)) / 4);
        err = std::max(err, std::abs(want - r.at(l, j + 14)));
      }
      // The prediction cancels most of the source: the error is measured
      // against the copied source, the reciprocal table's 8 bits bound it.
      EXPECT_LT(err / peak, 1e-2) << (cx ? "complex " : "real ") << j;
    }
    EXPECT_EQ(-2, sc.exp_high);
    EXPECT_EQ((0x7D70A3D7LL * 32) >> 5, p.prev_bw[0]);
  }
}

// Real mode: j odd with r1(j) > 0, r1(j-1) > 0, r1(j-2) < 0 marks j fully
// aliased and j-1 by 1 - r1(j-1)^2; the degrees follow the patch except at
// its first target.
TEST(SbrdecHfgen, AliasingDegreesOfTheRealMode) {
  sbr_patch_t p = make_patch(2, 8, 18, 1, {64});
  Rows r(&p);
  for (int l = -2; l < kSbrRows; ++l) {
    r.set(l, 3, cd(1 << 24, 0));                                          // r1 = -1: negative
    r.set(l, 4, cd((1 << 24) * std::cos(2 * 3.14159265358979 / 3 * l), 0));  // r1 = +0.5
    r.set(l, 5, cd((l & 1) ? -(1 << 24) : (1 << 24), 0));                 // r1 = +1
  }
  sbr_qmf_scale_t sc{0, 0, 0, 0, 0, -6, 0};
  const std::uint8_t invf = 0, prev = 0;
  std::array<std::int32_t, 64> degree{};
  degree.fill(0x11111111);
  sbr_hf_generate_real(&r.gen, &sc, r.rp.data(), nullptr, degree.data(), 2, 0, 0, 1, &invf, &prev);
  EXPECT_EQ(0x7FFFFFFF, degree[5]);
  EXPECT_NEAR(0.75, degree[4] / 2147483648.0, 0.03);
  EXPECT_EQ(0, degree[3]);
  EXPECT_EQ(0, degree[6]);
  EXPECT_EQ(0, degree[7]);
  EXPECT_EQ(degree[5], degree[23]);
  EXPECT_EQ(degree[4], degree[22]);
  EXPECT_EQ(0x11111111, degree[20]);  // the patch's first target keeps its value
}

}  // namespace
