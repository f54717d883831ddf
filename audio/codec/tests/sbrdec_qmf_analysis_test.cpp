// The SBR analysis bank over whole frames against the standard's analysis in
// doubles (the same prototype), both kernel modes, the delay line carried
// from frame to frame.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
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

namespace {

// The synthesis bank over frames against the window sums in doubles of the
// transform the kernels deliver (their stated result), both modes, both
// sizes, the overlap slots at their own exponent.
TEST(SbrdecQmfSynthesis, FramesMatchTheWindowedTransformInEveryMode) {
  struct Mode {
    int complex_mode, downsampled;
  } modes[] = {{1, 0}, {0, 0}, {1, 1}, {0, 1}};
  for (const Mode& md : modes) {
    SCOPED_TRACE(std::to_string(md.complex_mode) + " " + std::to_string(md.downsampled));
    sbr_kernels_select(md.complex_mode);
    const int m = md.downsampled ? 32 : 64;
    const int kx = 20, k_end = 48;
    std::vector<std::int32_t> delay(576, 55);
    sbr_qmf_syn_t syn{};
    sbr_qmf_scale_t scale{};
    sbr_qmf_syn_init(&syn, &scale, 32, 1024, 0, delay.data(), md.downsampled, kx, k_end);
    EXPECT_EQ(-6, scale.exp_out);
    EXPECT_EQ(m, syn.bank.bands);
    EXPECT_EQ(10 * m, syn.length);
    for (int i = 0; i < 9 * m; ++i) ASSERT_EQ(0, delay[static_cast<std::size_t>(i)]);
    scale.exp_low = -4;
    scale.exp_ovl_low = -2;
    scale.exp_high = -3;
    const int c = 2 - scale.exp_out - (md.downsampled ? 1 : 0);
    const int k_top = md.downsampled ? 32 : k_end;
    std::uint32_t seed = 7;
    auto rnd = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<std::int32_t>(seed >> 12) - (1 << 19);
    };
    std::vector<std::vector<double>> hist;  // each slot's 2M window values, newest last
    double worst = 0, peak = 0;
    for (int frame = 0; frame < 2; ++frame) {
      std::vector<std::vector<std::int32_t>> re(32, std::vector<std::int32_t>(64)), im = re;
      std::vector<std::int32_t*> rp(32), ip(32);
      std::vector<std::vector<double>> xr(32, std::vector<double>(64)), xi = xr;
      for (int s = 0; s < 32; ++s) {
        const auto ss = static_cast<std::size_t>(s);
        for (int k = 0; k < 64; ++k) {
          const auto ks = static_cast<std::size_t>(k);
          re[ss][ks] = rnd();
          im[ss][ks] = rnd();
          const int shift = k < kx ? scale.exp_out - (s < 6 ? scale.exp_ovl_low : scale.exp_low)
                                   : scale.exp_out - scale.exp_high;
          xr[ss][ks] = k < k_top ? std::ldexp(re[ss][ks], shift) : 0;
          xi[ss][ks] = k < k_top ? std::ldexp(im[ss][ks], shift) : 0;
        }
        rp[ss] = re[ss].data();
        ip[ss] = im[ss].data();
      }
      std::vector<std::int32_t> out(static_cast<std::size_t>(32 * m));
      sbrdec_qmf_synthesis(rp.data(), ip.data(), 6, &scale, out.data(), &syn, md.downsampled);
      for (int s = 0; s < 32; ++s) {
        const auto ss = static_cast<std::size_t>(s);
        std::vector<double> v(static_cast<std::size_t>(2 * m));
        for (int j = 0; j < 2 * m; ++j) {
          double sum = 0;
          for (int k = 0; k < m; ++k) {
            const auto ks = static_cast<std::size_t>(k);
            if (md.complex_mode) {
              const double ang = M_PI * (k + 0.5) * (2 * j + 1) / (2.0 * m);
              sum += xr[ss][ks] * std::cos(ang) - xi[ss][ks] * std::sin(ang);
            } else {
              sum += xr[ss][ks] * std::cos(M_PI * (k + 0.5) * (2 * j - m) / (2.0 * m));
            }
          }
          v[static_cast<std::size_t>(j)] =
              md.complex_mode ? -std::ldexp(1.0, c - 2) / m * sum : std::ldexp(1.0, c - 1) / m * sum;
        }
        hist.push_back(v);
        const std::size_t t = hist.size() - 1;
        for (int k = 0; k < m; ++k) {
          double y = 0;
          for (int j = 0; j < 5; ++j) {
            const int step = md.downsampled ? 2 : 1;
            if (t >= static_cast<std::size_t>(2 * j))
              y += hist[t - static_cast<std::size_t>(2 * j)][static_cast<std::size_t>(k)] *
                   sbr_qmf_window[step * (2 * m * j + k)] / 2147483648.0;
            if (t >= static_cast<std::size_t>(2 * j + 1))
              y += hist[t - static_cast<std::size_t>(2 * j + 1)][static_cast<std::size_t>(m + k)] *
                   sbr_qmf_window[step * (2 * m * j + m + k)] / 2147483648.0;
          }
          worst = std::max(worst, std::abs(y - out[static_cast<std::size_t>(s * m + k)]));
          peak = std::max(peak, std::abs(y));
        }
      }
    }
    EXPECT_GT(peak, 1e4);
    // The transforms' fixed-point rounding, scaled up by the output shift:
    // 60 dB below the peak (a wrong tap or slot would be near the peak).
    EXPECT_LT(worst, peak * 1e-3) << "peak " << peak;
  }
  sbr_kernels_select(1);
}

}  // namespace

namespace {

// Analysis then synthesis with no high band (plain upsampling): the core's
// tone comes out at twice the rate, clean, at the same scale in both modes:
// with the analysis starting from exponent 0 and the synthesis target at -6
// the words come out at half the input's (the channel driver's exponent
// start and headroom shift set the final scale).
TEST(SbrdecQmfBanks, PlainUpsamplingKeepsTheToneClean) {
  double gains[2] = {0, 0};
  for (int complex_mode : {1, 0}) {
    SCOPED_TRACE(complex_mode ? "complex" : "real");
    sbr_kernels_select(complex_mode);
    std::vector<std::int32_t> ana_delay(320), syn_delay(576);
    sbr_qmf_ana_t ana{};
    sbr_qmf_syn_t syn{};
    sbr_qmf_scale_t scale{};
    sbr_qmf_ana_init(&ana, &scale, 32, 1024, 0, ana_delay.data(), 0, 32, 32);
    sbr_qmf_syn_init(&syn, &scale, 32, 1024, 0, syn_delay.data(), 0, 32, 32);
    const double amp = 1000.0 * 32768.0, f = 1000.0;
    std::vector<double> out;
    for (int frame = 0; frame < 4; ++frame) {
      std::vector<std::int32_t> in(1024);
      for (int i = 0; i < 1024; ++i)
        in[static_cast<std::size_t>(i)] =
            static_cast<std::int32_t>(amp * std::sin(2 * M_PI * f * (1024 * frame + i) / 22050.0));
      std::vector<std::vector<std::int32_t>> re(32, std::vector<std::int32_t>(64)), im = re;
      std::vector<std::int32_t*> rp(32), ip(32);
      for (int s = 0; s < 32; ++s) {
        rp[static_cast<std::size_t>(s)] = re[static_cast<std::size_t>(s)].data();
        ip[static_cast<std::size_t>(s)] = im[static_cast<std::size_t>(s)].data();
      }
      scale.exp_low = 0;
      sbrdec_qmf_analysis(in.data(), &scale, rp.data(), ip.data(), &ana);
      scale.exp_ovl_low = scale.exp_high = scale.exp_low;
      std::vector<std::int32_t> o(2048);
      sbrdec_qmf_synthesis(rp.data(), ip.data(), 0, &scale, o.data(), &syn, 0);
      for (std::int32_t v : o) out.push_back(v);
    }
    // Best fit of a*sin + b*cos at 1 kHz over the last two frames.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0, yy = 0;
    for (std::size_t n = 4096; n < out.size(); ++n) {
      const double s = std::sin(2 * M_PI * f * static_cast<double>(n) / 44100.0);
      const double c = std::cos(2 * M_PI * f * static_cast<double>(n) / 44100.0);
      ss += s * s;
      sc += s * c;
      cc += c * c;
      ys += out[n] * s;
      yc += out[n] * c;
      yy += out[n] * out[n];
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    const double gain = std::sqrt(a * a + b * b) / amp;
    const double fit = a * ys + b * yc;
    const double snr = 10 * std::log10(fit / std::max(yy - fit, 1e-9));
    // Output words carry the PCM one bit higher than the core words in.
    EXPECT_NEAR(1.0, gain, 0.01);
    EXPECT_GT(snr, 60.0);
    gains[complex_mode] = gain;
  }
  EXPECT_NEAR(gains[0], gains[1], 1e-4);
  sbr_kernels_select(1);
}

}  // namespace
