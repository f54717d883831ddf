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
    lin = d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h);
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
    lin = d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h);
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

// The RGB-to-YUV stage rounds each Q10 sum to the nearest whole value,
// halves away from zero, before its offset: checked at the halves, on
// both sides of zero, through a tone curve whose top clips at 1023.
TEST(Develop, TheYuvStageRoundsHalvesAwayFromZeroAfterTheCurve) {
  struct Case {
    std::int16_t coef;  // of R in the Y row (the other rows zero)
    std::uint16_t r12;  // the linear R sample
    int curve;          // 0 none, 1 doubling everything (10 bits, clipped at 1023), 2 falling
                        // from 1000 to 0 at its last entry
    int off, want;
  } const cases[] = {
      {2048, 4, 0, 10, 11},    // 0.5 -> 1
      {-2048, 4, 0, 10, 9},    // -0.5 -> -1
      {-2048, 12, 0, 10, 8},   // -1.5 -> -2
      {1024, 4000, 0, 0, 250},  // 250 exactly
      {1023, 4000, 0, 0, 250},  // 249.76
      {1024, 2000, 1, 0, 250},   // 1000 / 4 through the curve
      {1024, 4095, 1, 0, 255},   // the curve's top: 1023 / 4 = 255.75 -> 256, clipped
      {-4096, 4095, 1, 300, 0},  // far below zero: clipped
      {-1024, 4095, 2, 10, 10},     // past the last entry the falling line goes below 0: taken as 0
  };
  std::vector<std::uint8_t> t(512), falling(512);
  for (int k = 0; k < 256; ++k) dspm::put16(t.data() + 2 * k, static_cast<std::uint16_t>(std::min(1023, 8 * k)));
  for (int k = 0; k < 255; ++k) dspm::put16(falling.data() + 2 * k, 1000);
  for (const Case& c : cases) {
    Develop d;
    d.on = true;
    if (c.curve == 1) d.tone_curve(t.data(), t.data(), t.data());
    if (c.curve == 2) d.tone_curve(falling.data(), falling.data(), falling.data());
    std::uint8_t rec[128] = {};
    dspm::put16(rec + 4, static_cast<std::uint16_t>(c.coef) & 0x1fffu);
    dspm::put16(rec + 4 + 2 * 4, 1);  // U row: a sliver of G, so the stage is set whatever the case
    dspm::put16(rec + 0x16, static_cast<std::uint16_t>(c.off));
    d.rgb_to_yuv(rec);
    ASSERT_TRUE(d.yuv_set);
    std::vector<std::uint16_t> lin(48);
    for (std::size_t i = 0; i < 16; ++i) lin[3 * i] = c.r12;
    std::vector<std::uint8_t> y(16), u(4), v(4);
    d.output(lin, 4, 4, y.data(), u.data(), v.data());
    for (std::uint8_t got : y) EXPECT_EQ(got, c.want) << c.coef << " " << c.r12 << " curve " << c.curve;
  }
}

// A second picture of the same scene is developed again whenever anything
// that makes it changed: the gains, the light, a chroma sample.
TEST(Develop, TheSameSceneUnderAnotherLightOrGainIsDevelopedAgain) {
  double factor = 1;
  Develop d;
  d.on = true;
  d.sensor_factor = [&factor] { return factor; };
  start_gains(d);
  Flat f(100, 128, 128);
  const auto fresh = [&] {
    Develop e;
    e.on = true;
    e.wb = d.wb;
    e.sensor_factor = d.sensor_factor;
    return e.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h);
  };
  const std::vector<std::uint16_t> first = d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h);
  EXPECT_EQ(d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h), first);
  std::uint32_t words[4] = {65536, 65536, 65536, 2 * 65536};
  d.wb_words(words);
  EXPECT_NE(d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h), first);
  EXPECT_EQ(d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h), fresh());
  factor = 0.5;
  EXPECT_EQ(d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h), fresh());
  f.v[3] = 200;  // the last chroma sample only
  const std::vector<std::uint16_t> reddish = d.linear(f.y.data(), f.u.data(), f.v.data(), f.w, f.h);
  EXPECT_EQ(reddish, fresh());
  EXPECT_GT(reddish[3 * 15], reddish[0]) << "the bottom right pixel takes the redder sample";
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
