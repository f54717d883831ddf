// The SBR analysis bank over whole frames against the standard's analysis in
// doubles (the same prototype), both kernel modes, the delay line carried
// from frame to frame.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "sbr_tables.h"
#include "sbrdec_qmf.h"

namespace {

TEST(SbrdecQmfAnalysis, FramesMatchTheStandardAnalysisInBothModes) {
  for (int complex_mode : {1, 0}) {
    SCOPED_TRACE(complex_mode ? "complex" : "real");
    sbr_kernels_select(complex_mode);
    std::vector<std::int32_t> delay(320, 77);
    sbr_qmf_ana_t a{};
    sbr_qmf_scale_t scale{};
    const int kx = 20;
    sbr_qmf_ana_init(&a, &scale, 32, 1024, 0, delay.data(), 0, kx, 48);
    for (int v : delay) ASSERT_EQ(0, v);
    // A 1 kHz tone and a 5 kHz one at 22050 Hz, 2^24 peak.
    std::vector<std::int32_t> in(2048);
    for (int i = 0; i < 2048; ++i)
      in[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(
          8388608.0 * (std::sin(2 * M_PI * 1000 * i / 22050.0) + std::cos(2 * M_PI * 5000 * i / 22050.0)));
    std::vector<std::vector<std::int32_t>> re(32, std::vector<std::int32_t>(64)), im = re;
    std::vector<std::int32_t*> rp(32), ip(32);
    for (int s = 0; s < 32; ++s) {
      rp[static_cast<std::size_t>(s)] = re[static_cast<std::size_t>(s)].data();
      ip[static_cast<std::size_t>(s)] = im[static_cast<std::size_t>(s)].data();
    }
    std::vector<double> x(320, 0.0);  // the reference's delay line, newest first
    double worst = 0, peak = 0;
    for (int frame = 0; frame < 2; ++frame) {
      scale.exp_low = 0;
      sbrdec_qmf_analysis(in.data() + 1024 * frame, &scale, rp.data(), complex_mode ? ip.data() : nullptr, &a);
      EXPECT_EQ(-7, scale.exp_low);
      for (int s = 0; s < 32; ++s) {
        for (int n = 319; n >= 32; --n) x[static_cast<std::size_t>(n)] = x[static_cast<std::size_t>(n - 32)];
        for (int n = 0; n < 32; ++n)
          x[static_cast<std::size_t>(31 - n)] = in[static_cast<std::size_t>(1024 * frame + 32 * s + n)];
        double u[64];
        for (int n = 0; n < 64; ++n) {
          u[n] = 0;
          for (int j = 0; j < 5; ++j)
            u[n] += x[static_cast<std::size_t>(n + 64 * j)] * sbr_qmf_window[2 * (n + 64 * j)] / 2147483648.0;
        }
        // The standard's subband samples, here at 1/128 of its scale.
        const int bands = complex_mode ? kx : 32;
        for (int k = 0; k < bands; ++k) {
          std::complex<double> X = 0;
          for (int n = 0; n < 64; ++n) {
            const double ang = M_PI * (k + 0.5) * (complex_mode ? (2 * n - 0.5) : (2 * n - 96)) / 64.0;
            X += complex_mode ? u[n] * std::polar(1.0, ang) : std::complex<double>(u[n] * std::cos(ang), 0);
          }
          X *= 2.0 / 128.0;
          const auto ks = static_cast<std::size_t>(k);
          const std::complex<double> got(re[static_cast<std::size_t>(s)][ks],
                                         complex_mode ? im[static_cast<std::size_t>(s)][ks] : 0.0);
          worst = std::max(worst, std::abs(got - X));
          peak = std::max(peak, std::abs(X));
        }
      }
    }
    EXPECT_GT(peak, 1e5);
    // Fixed-point rounding only: 100 dB below the peak.
    EXPECT_LT(worst, peak * 1e-5) << "peak " << peak;
  }
  sbr_kernels_select(1);
}

}  // namespace
