// The physical picture's stages: the raw law of the sensor's light, the
// DSP's black level and gains, and the pass-through of stages never set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dspm/develop.h"
#include "dspm/le.h"

namespace {

using dspm::Develop;

// A flat w x h I420 picture of one BT.601 colour (Y, U, V).
struct Flat {
  int w = 4, h = 4;
  std::vector<std::uint8_t> y, u, v;
  Flat(int Y, int U, int V) : y(16, static_cast<std::uint8_t>(Y)), u(4, static_cast<std::uint8_t>(U)), v(4, static_cast<std::uint8_t>(V)) {}
};

// The start gains of image control {1750, 1024, 1400} in Q16.
void start_gains(Develop& d) {
  std::uint8_t rec[128] = {};
  dspm::put32(rec + 4, 1750u * 64);
  dspm::put32(rec + 8, 1024u * 64);
  dspm::put32(rec + 12, 1024u * 64);
  dspm::put32(rec + 16, 1400u * 64);
  d.rgb_gain(rec);
}

TEST(Develop, TheStartGainsGiveTheSceneBackAtEvZero) {
  Develop d;
  d.on = true;
  start_gains(d);
  // (White, 255, is past the raw range: 64 + 16 x 255 clips at 4095.)
  for (int luma : {0, 16, 46, 118, 200, 250}) {
    Flat f(luma, 128, 128);
    std::vector<std::uint16_t> lin;
    d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h, lin);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(lin[static_cast<std::size_t>(c)], 16.0 * luma, 16.0) << luma << " channel " << c;
    std::vector<std::uint8_t> y(16), u(4), v(4);
    d.output(lin, f.w, f.h, y.data(), u.data(), v.data());
    EXPECT_NEAR(y[0], luma, 1) << luma;
    EXPECT_NEAR(u[0], 128, 1);
    EXPECT_NEAR(v[0], 128, 1);
  }
}

TEST(Develop, LightGainAndExposureScaleTheRawSampleUntilItClips) {
  struct Case {
    double ev, factor;
    int luma;
    double want;  // the green channel after the black level
  } const cases[] = {
      {0, 1, 46, 736},     {-3, 1, 46, 92},      {3, 1, 46, 4031},  // 64 + 5888 clips at 4095
      {0, 0.5, 100, 800},  {1, 0.25, 100, 800},  {0, 2, 200, 4031},
  };
  for (const Case& c : cases) {
    Develop d;
    d.on = true;
    d.ev = c.ev;
    d.sensor_factor = [&c] { return c.factor; };
    Flat f(c.luma, 128, 128);
    std::vector<std::uint16_t> lin;
    d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h, lin);
    EXPECT_NEAR(lin[1], c.want, 1.0) << c.ev << " " << c.factor << " " << c.luma;
  }
}

TEST(Develop, AZeroTableLeavesItsStageOut) {
  Develop d;
  d.on = true;
  std::uint8_t rec[128] = {};
  d.rgb_to_yuv(rec);
  d.rgb_to_rgb(rec);
  std::vector<std::uint8_t> zeros(512, 0);
  d.tone_curve(zeros.data(), zeros.data(), zeros.data());
  EXPECT_FALSE(d.yuv_set);
  EXPECT_FALSE(d.cc_set);
  EXPECT_FALSE(d.tone_set);
  // A curve of 10 bits doubling everything up to its top.
  std::vector<std::uint8_t> t(512);
  for (int k = 0; k < 256; ++k) dspm::put16(t.data() + 2 * k, static_cast<std::uint16_t>(std::min(1023, 8 * k)));
  d.tone_curve(t.data(), t.data(), t.data());
  EXPECT_TRUE(d.tone_set);
  std::vector<std::uint16_t> lin(48, 16 * 50);
  std::vector<std::uint8_t> y(16), u(4), v(4);
  d.output(lin, 4, 4, y.data(), u.data(), v.data());
  EXPECT_NEAR(y[0], 100, 1);
}

}  // namespace

// Mains flicker as a row integrates it: a whole number of half periods sees
// none, a shorter exposure swings with the row's read-out time, and the
// swing shrinks as the window grows toward a half period.
TEST(Develop, FlickerFactorIsTheLightsMeanOverTheExposureWindow) {
  struct Case {
    double hz, exposure;
    bool flat;
  } const cases[] = {
      {50, 0.010, true},  {50, 0.020, true},  {50, 0.030, true},  {60, 1.0 / 120, true}, {60, 1.0 / 60, true},
      {50, 0.005, false}, {50, 0.015, false}, {60, 0.010, false}, {50, 0.0, false},
  };
  for (const Case& c : cases) {
    double lo = 10, hi = -10, sum = 0;
    constexpr int kSteps = 400;
    for (int i = 0; i < kSteps; ++i) {
      const double t = 1.0 + i / (kSteps * 2.0 * c.hz);  // one half period of end times
      // A numeric mean of 1 + 0.5 cos(4 pi hz t) over the window.
      double want = 1 + 0.5 * std::cos(4 * M_PI * c.hz * t);
      if (c.exposure > 0) {
        double acc = 0;
        constexpr int kN = 2000;
        for (int k = 0; k < kN; ++k) acc += 1 + 0.5 * std::cos(4 * M_PI * c.hz * (t - c.exposure * (k + 0.5) / kN));
        want = acc / kN;
      }
      const double got = dspm::flicker_factor(c.hz, 0.5, t, c.exposure);
      EXPECT_NEAR(got, want, 1e-5) << c.hz << " Hz " << c.exposure << " s at " << t;
      lo = std::min(lo, got), hi = std::max(hi, got), sum += got;
    }
    EXPECT_NEAR(sum / kSteps, 1.0, 1e-3);
    if (c.flat) EXPECT_LT(hi - lo, 1e-9) << c.hz << " Hz " << c.exposure;
    else EXPECT_GT(hi - lo, 0.1) << c.hz << " Hz " << c.exposure;
  }
  EXPECT_DOUBLE_EQ(dspm::flicker_factor(50, 0, 1.234, 0.003), 1.0);
}
