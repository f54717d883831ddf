// Tone curves, colour matrices and black level: what the pipeline keeps and
// what reaches the video input's black-level registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "image/img_dsp.h"
#include "image/img_stat.h"
#include "image/pending_rest.h"
#include "image/img_tables.h"
#include "image/imgr.h"
#include "mw/pending.h"
#include "ov2710_internal.h"
#include "sys/vin.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

void neutral() {
  imgr_reset();
  img_ctx.tone[1] = 64;
  img_ctx.tone[2] = 64;
  img_ctx.blend = 128;
  img_ctx.bayer = 1;
}

std::array<UB, IMG_TONE_CURVE_BYTES> curve_of(UH base, UH step) {
  std::array<UB, IMG_TONE_CURVE_BYTES> c{};
  for (int i = 0; i < 768; ++i) {
    UH v = static_cast<UH>(base + step * (i % 256));
    std::memcpy(c.data() + 2 * i, &v, 2);
  }
  return c;
}

TEST(ImgTables, HueTablesEndsAndMiddle) {
  EXPECT_EQ(img_cos_tab[0], 1774);
  EXPECT_EQ(img_cos_tab[30], 1774);
  EXPECT_EQ(img_cos_tab[15], 2048);
  EXPECT_EQ(img_sin_tab[0], -1024);
  EXPECT_EQ(img_sin_tab[30], 1024);
  EXPECT_EQ(img_sin_tab[15], 0);
}

TEST(ImgTables, ToneCurveBlendsBetweenDarkAndBrightAndPosterizes) {
  struct Case {
    UB blend;
    UB stat3;  // the fourth statistics enable switches blending on
    UB effect;
    UH want0, want1;  // entries 0 and 1 of the kept curve
  };
  // Input 1000 + 4i, dark 200 + 2i, bright 3000 + 2i.
  const Case cases[] = {
      {64, 1, 0, (200 + 1000) / 2, (202 + 1004) / 2},  // halfway to the dark curve
      {128, 1, 0, 1000, 1004},                          // neutral
      {0, 1, 0, 200, 202},                              // dark whole
      {255, 1, 0, 3000, 3002},                          // bright whole
      {192, 1, 0, (1000 * 64 + 3000 * 64) / 128, (1004 * 64 + 3002 * 64) / 128},
      {64, 0, 0, 1000, 1004},                           // blending off
      {128, 1, 1, 1000, 1000},                          // posterized: 4k+1 takes 4k
  };
  for (const Case& c : cases) {
    neutral();
    auto dark = curve_of(200, 2), bright = curve_of(3000, 2), in = curve_of(1000, 4);
    std::memcpy(img_ctx.curve_dark, dark.data(), 1536);
    std::memcpy(img_ctx.curve_bright, bright.data(), 1536);
    img_ctx.blend = c.blend;
    img_ctx.stat_enables[3] = c.stat3;
    img_ctx.color_select = c.effect;
    img_set_tone_curve(1, in.data());
    EXPECT_EQ(img_ctx.curve_video[0], c.want0) << int(c.blend);
    EXPECT_EQ(img_ctx.curve_video[1], c.want1) << int(c.blend);
    EXPECT_EQ(img_ctx.curve_cur[1], c.want1) << int(c.blend);
    // The last entry of the third curve is blended too.
    if (c.effect == 0 && c.stat3 == 1 && c.blend == 64) {
      EXPECT_EQ(img_ctx.curve_video[767], (710 + 2020) / 2);
    }
  }
}

TEST(ImgTables, ColourAdjustHueContrastBrightnessAndEffects) {
  struct Case {
    H bright, contrast, sat, hue;
    UB effect;
    std::array<H, 12> want;
  };
  const std::array<H, 12> bt601 = {77, 150, 29, -43, -85, 128, 128, -107, -21, 0, 128, 128};
  const Case cases[] = {
      // Neutral: unchanged.
      {0, 64, 64, 0, 0, bt601},
      // Negative: every coefficient negated, Y offset + (256 x 145) >> 10.
      {0, 64, 64, 0, 3, {-77, -150, -29, 43, 85, -128, -128, 107, 21, 36, 128, 128}},
      // Black and white: chroma rows cleared.
      {0, 64, 64, 0, 4, {77, 150, 29, 0, 0, 0, 0, 0, 0, 0, 128, 128}},
      // Sepia: chroma cleared, U - 25, V + 25.
      {0, 64, 64, 0, 2, {77, 150, 29, 0, 0, 0, 0, 0, 0, 0, 103, 153}},
      // Brightness and contrast x2.
      {10, 128, 64, 0, 0, {154, 300, 58, -43, -85, 128, 128, -107, -21, 10, 128, 128}},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    neutral();
    img_ctx.tone[0] = c.bright;
    img_ctx.tone[1] = c.contrast;
    img_ctx.tone[2] = c.sat;
    img_ctx.tone[3] = c.hue;
    img_ctx.color_select = c.effect;
    img_apply_color_adjust(1, bt601.data());
    std::array<H, 12> got{};
    std::memcpy(got.data(), img_ctx.yuv_video, 24);
    EXPECT_EQ(got, c.want) << n;
    std::memcpy(got.data(), img_ctx.yuv_cur, 24);
    EXPECT_EQ(got, c.want) << n;
  }
  // Hue +15 on the rows: U' = (U x cs + V x ss) >> 6, V' = (-U x ss + V x cs) >> 6
  // with cs = 1774 x 64 / 2048 = 55, ss = 1024 x 64 / 2048 = 32.
  neutral();
  img_ctx.tone[3] = 15;
  img_apply_color_adjust(1, bt601.data());
  EXPECT_EQ(img_ctx.yuv_video[3], static_cast<H>((-43 * 55 + 128 * 32) >> 6));
  EXPECT_EQ(img_ctx.yuv_video[6], static_cast<H>((43 * 32 + 128 * 55) >> 6));
  EXPECT_EQ(img_ctx.yuv_video[8], static_cast<H>((-128 * 32 + -21 * 55) >> 6));
  // The still mode keeps its own copy.
  neutral();
  img_apply_color_adjust(IMG_MODE_STILL, bt601.data());
  EXPECT_EQ(img_ctx.yuv_still[0], 77);
  EXPECT_EQ(img_ctx.yuv_video[0], 0);
}

TEST(ImgTables, BlackLevelOrderByBayerPatternAndCalibrationOffsets) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    struct Case {
      UB bayer;
      std::array<UH, 4> regs;
    };
    const H levels[4] = {10, 20, 30, 40};  // R, Gr, Gb, B
    const Case cases[] = {{0, {40, 30, 20, 10}}, {1, {10, 20, 30, 40}}, {2, {30, 40, 10, 20}},
                          {3, {20, 10, 40, 30}}, {4, {0, 0, 0, 0}}};
    for (const Case& c : cases) {
      neutral();
      img_ctx.bayer = c.bayer;
      ASSERT_EQ(img_set_black_level(levels), 0);
      std::array<UH, 4> got{};
      vin_get_black_level(&got[0], &got[1], &got[2], &got[3]);
      EXPECT_EQ(got, c.regs) << int(c.bayer);
    }
    // Calibration: video level 50 gives offsets 50 - (-33) = 83 per channel.
    neutral();
    UB cal[32] = {};
    cal[4] = 50;
    cal[24] = 60;
    ASSERT_EQ(img_set_blc_cal(cal), 0);
    ASSERT_EQ(img_set_black_level(levels), 0);
    std::array<UH, 4> got{};
    vin_get_black_level(&got[0], &got[1], &got[2], &got[3]);
    EXPECT_EQ(got, (std::array<UH, 4>{93, 103, 113, 123}));
    UB back[32] = {};
    img_get_blc_cal(back);
    EXPECT_EQ(back[4], 50u);
    EXPECT_EQ(back[24], 60u);
    // A video level of 0 clears both offset sets whatever the still level.
    cal[4] = 0;
    img_set_blc_cal(cal);
    img_get_blc_cal(back);
    EXPECT_EQ(static_cast<H>(back[4] | back[5] << 8), -33);
    EXPECT_EQ(static_cast<H>(back[24] | back[25] << 8), -33);
    // Levels beyond 15 bits saturate instead of wrapping.
    const H high[4] = {32000, -32000, 0, 0};
    img_set_black_level(high);
    vin_get_black_level(&got[0], &got[1], &got[2], &got[3]);
    EXPECT_EQ(static_cast<H>(got[0]), 16383);
    EXPECT_EQ(static_cast<H>(got[1]), -16384);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

TEST(ImgTables, TuningTablesLoadOnceThroughTheDispatcher) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    neutral();
    mw_pending_reset();
    struct Case {
      UW cmd;
      img_tuning table;
      const char* after;  // what the manager runs on the first load
    };
    const Case cases[] = {{0xb6000820u, img_tuning::style, nullptr},
                          {0xb6000821u, img_tuning::adj, nullptr},
                          {0xb6000822u, img_tuning::aaa, "aaa_params_loaded"},
                          {0xb6000823u, img_tuning::noise, nullptr}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.cmd);
      const UW n = IMG_TUNING_SIZE[static_cast<int>(c.table)];
      std::vector<UB> first(n), second(n, 0x55);
      for (UW i = 0; i < n; ++i) first[i] = static_cast<UB>(i * 7 + 1);
      EXPECT_EQ(img_dispatch(c.cmd, 0, 0), -1);  // no block: refused, nothing loaded
      EXPECT_EQ(img_dispatch(c.cmd, reinterpret_cast<VP_INT>(first.data()), 0), 0);
      EXPECT_EQ(img_dispatch(c.cmd, reinterpret_cast<VP_INT>(second.data()), 0), -1);
      EXPECT_EQ(std::memcmp(img_tuning_table(c.table), first.data(), n), 0);
      if (c.after != nullptr) {
        EXPECT_EQ(mw_pending_count(c.after, 0), 1u);
      }
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(r.console.find("unknown command"), std::string::npos);
}

}  // namespace

namespace {

// A style table whose sets differ: set k's colour correction bytes 10k + i,
// its curves 100 k + i, its matrix the BT.601 one with Y offset k.
std::vector<UB> style_table() {
  std::vector<UB> t(IMG_TUNING_SIZE[0], 0);
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < IMG_CC_BYTES; ++i) t[IMG_STYLE_CC + IMG_CC_BYTES * k + i] = static_cast<UB>(10 * k + i);
    for (int i = 0; i < 768; ++i) {
      const UH v = static_cast<UH>(100 * k + i);
      std::memcpy(t.data() + IMG_STYLE_CURVE + IMG_TONE_CURVE_BYTES * k + 2 * i, &v, 2);
    }
    const H m[12] = {77, 150, 29, -43, -85, 128, 128, -107, -21, static_cast<H>(k), 128, 128};
    std::memcpy(t.data() + IMG_STYLE_YUV + 24 * k, m, 24);
  }
  return t;
}

// Picture styles through the dispatcher: style k's colour correction is
// the current, video and still one, its curve the video curve and its
// matrix the video matrix, adjusted by the tone parameters; styles past 2
// are style 0; the getter answers the style kept.
TEST(ImgTables, PictureStylesTakeTheirPresetsFromTheStyleTable) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    neutral();
    const std::vector<UB> table = style_table();
    ASSERT_EQ(img_dispatch(0xb6000820u, reinterpret_cast<VP_INT>(table.data()), 0), 0);
    struct Case {
      int asked, style;
    } cases[] = {{2, 2}, {1, 1}, {0, 0}, {3, 0}, {255, 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.asked);
      img_ctx.style = 9;
      img_ctx.tone[0] = 5;  // brightness: the matrix is adjusted
      EXPECT_EQ(img_dispatch(0xb6000889u, c.asked, 0), 0);
      UB got = 0xff;
      EXPECT_EQ(img_dispatch(0xb600088au, reinterpret_cast<VP_INT>(&got), 0), 0);
      EXPECT_EQ(got, c.style);
      const UB* cc = table.data() + IMG_STYLE_CC + IMG_CC_BYTES * c.style;
      EXPECT_EQ(std::memcmp(img_ctx.cc_cur, cc, IMG_CC_BYTES), 0);
      EXPECT_EQ(std::memcmp(img_ctx.cc_video, cc, IMG_CC_BYTES), 0);
      EXPECT_EQ(std::memcmp(img_ctx.cc_still, cc, IMG_CC_BYTES), 0);
      EXPECT_EQ(img_ctx.curve_video[0], 100 * c.style);
      EXPECT_EQ(img_ctx.curve_video[767], 100 * c.style + 767);
      EXPECT_EQ(img_ctx.curve_cur[5], 100 * c.style + 5);
      EXPECT_EQ(img_ctx.yuv_src_video[9], c.style);
      EXPECT_EQ(img_ctx.yuv_video[9], c.style + 5) << "brightness on the style's offset";
      EXPECT_EQ(img_ctx.yuv_video[0], 77);
      EXPECT_EQ(img_ctx.curve_still[0], 0) << "the still curve stays";
    }
    EXPECT_EQ(img_dispatch(0xb600088au, 0, 0), -1) << "no out record";
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(r.console.find("unknown command"), std::string::npos);
}

// One tone parameter changes only its own value and applies matrix and curve
// of the current mode again, the curve's trailing bytes kept. The colour
// effect re-applies video's kept tables, or for a still the style table's
// still set; an effect past 5 is refused.
TEST(ImgTables, ToneParametersAndColourSelectApplyTheCurrentModesTablesAgain) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    neutral();
    const std::vector<UB> table = style_table();
    ASSERT_EQ(img_dispatch(0xb6000820u, reinterpret_cast<VP_INT>(table.data()), 0), 0);
    const H bt601[12] = {77, 150, 29, -43, -85, 128, 128, -107, -21, 0, 128, 128};
    std::memcpy(img_ctx.yuv_src_video, bt601, sizeof bt601);
    auto in = curve_of(1000, 4);
    std::memcpy(img_ctx.curve_video, in.data(), 1536);
    const UB tail[4] = {1, 2, 3, 4};
    std::memcpy(img_ctx.curve_tail[0], tail, 4);
    std::fill(std::begin(img_ctx.curve_still), std::end(img_ctx.curve_still), UH{0xaaaa});

    // No DSP on this board: the setters answer its refusal, the tables are kept.
    img_set_tone_param0(10);
    img_set_tone_param1(128);
    const H want_tone[4] = {10, 128, 64, 0};
    EXPECT_EQ(std::memcmp(img_ctx.tone, want_tone, sizeof want_tone), 0);
    EXPECT_EQ(img_ctx.yuv_video[0], 154) << "contrast x2";
    EXPECT_EQ(img_ctx.yuv_cur[9], 10) << "brightness on the Y offset";
    EXPECT_EQ(img_ctx.curve_cur[1], 1004);
    EXPECT_EQ(std::memcmp(img_ctx.curve_tail[0], tail, 4), 0) << "the video curve's own trailing bytes";
    EXPECT_EQ(img_set_tone_param(4, 1), -1);

    img_set_color_select(4);  // black and white
    EXPECT_EQ(img_ctx.color_select, 4);
    EXPECT_EQ(img_ctx.yuv_cur[3], 0);
    EXPECT_EQ(img_ctx.yuv_cur[8], 0);
    img_set_color_select(1);  // posterize: 4k+1 takes 4k
    EXPECT_EQ(img_ctx.curve_cur[1], 1000);
    EXPECT_EQ(img_set_color_select(6), -1);
    UB effect = 0xee;
    EXPECT_EQ(img_get_color_select(&effect), 0);
    EXPECT_EQ(effect, 1) << "a refused effect changes nothing";

    // A still: the style table's still set (k = 3), not the kept tables.
    img_ctx.pipeline_state = IMG_MODE_STILL;
    img_set_tone_param0(0);
    img_set_tone_param1(64);
    img_set_color_select(0);
    EXPECT_EQ(img_ctx.curve_still[0], 300);
    EXPECT_EQ(img_ctx.curve_still[767], 300 + 767);
    EXPECT_EQ(img_ctx.curve_cur[5], 305);
    EXPECT_EQ(img_ctx.yuv_still[9], 3);
    EXPECT_EQ(img_ctx.yuv_cur[0], 77);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Noise levels scale the sharpening of the noise table's ten rows from the
// values loaded: bytes 6 and 7 by factor / 32 (at most 255), the level at
// byte 8 half as much again above 32 and back as loaded at 32 or less; the
// CFA values stay; level 0 is refused and changes nothing.
TEST(ImgTables, NoiseLevelsScaleTheLoadedSharpening) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    neutral();
    std::vector<UB> noise(IMG_TUNING_SIZE[3], 0);
    noise[0] = IMG_NOISE_ROWS;
    for (int i = 0; i < IMG_NOISE_ROWS; ++i) {
      UB* row = noise.data() + IMG_NOISE_ROW_BYTES * i;
      for (int k = 1; k <= 5; ++k) row[k] = static_cast<UB>(k + i);  // CFA values and level
      row[6] = static_cast<UB>(40 + i);
      row[7] = static_cast<UB>(200 + i);
      const UH level = static_cast<UH>(1000 + i);
      std::memcpy(row + 8, &level, 2);
    }
    ASSERT_EQ(img_load_noise_params(noise.data()), 0);
    const UB* t = img_tuning_table(img_tuning::noise);
    struct Case {
      int level;
      int result;
      UH factor;
    } cases[] = {{1, 0, 16}, {5, 0, 64}, {3, 0, 32}, {4, 0, 48}, {2, 0, 24}, {0, -1, 24}, {100, 0, 100}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.level);
      EXPECT_EQ(img_set_noise_level(c.level), c.result);
      EXPECT_EQ(img_ctx.noise_factor, c.factor);
      for (int i : {0, IMG_NOISE_ROWS - 1}) {
        const UB* row = t + IMG_NOISE_ROW_BYTES * i;
        EXPECT_EQ(row[6], std::min(255, c.factor * (40 + i) / 32)) << i;
        EXPECT_EQ(row[7], std::min(255, c.factor * (200 + i) / 32)) << i;
        const int level = c.factor > 32 ? (1000 + i) * 3 / 2 : 1000 + i;
        EXPECT_EQ(row[8] | row[9] << 8, level) << i;
        for (int k = 1; k <= 5; ++k) EXPECT_EQ(row[k], k + i) << i << " " << k;
      }
      EXPECT_EQ(t[IMG_NOISE_ROW_BYTES * IMG_NOISE_ROWS + 6], 0) << "past the last row";
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Loading the adjustment-parameter table copies its records into the image
// context (the AE zone table at 0x46c, the AF zone table at 0x96e among
// them), and the zone averages then weigh with the loaded weights.
TEST(ImgTables, AnAdjustmentTableLoadCopiesItsZoneTablesIntoTheContext) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    neutral();
    mw_pending_reset();
    std::vector<UB> adj(IMG_TUNING_SIZE[static_cast<int>(img_tuning::adj)]);
    auto put16 = [&](std::size_t at, UH v) {
      adj[at] = static_cast<UB>(v);
      adj[at + 1] = static_cast<UB>(v >> 8);
    };
    put16(0x46c, 0x1234);
    for (int t = 0; t < IMG_MAX_TILES; ++t) put16(0x46c + 2 + 2 * static_cast<std::size_t>(t), static_cast<UH>(1u << (t % 16)));
    for (int z = 0; z < 16; ++z) adj[0x46c + 2 + 2 * IMG_MAX_TILES + static_cast<std::size_t>(z)] = static_cast<UB>(z + 1);
    put16(0x96e, 0x5678);
    for (int t = 0; t < IMG_MAX_AF_TILES; ++t) put16(0x96e + 2 + 2 * static_cast<std::size_t>(t), static_cast<UH>(0x8000u >> (t % 16)));
    // Record J at 0xc (its last byte just before the AE zone table) and the
    // single values around the zone tables.
    adj[0xc] = 0x11;
    adj[0xc + 1119] = 0x22;
    put16(0x53e, 0xabcd);
    put16(0x548, 0x0102);
    adj[0x846] = 0x77;
    put16(0x70, 0x4321);
    adj[1094] = 0x5a;
    ASSERT_EQ(img_dispatch(0xb6000821u, reinterpret_cast<VP_INT>(adj.data()), 0), 0);
    EXPECT_EQ(img_ctx.ae_zone.header, 0x1234);
    EXPECT_EQ(img_ctx.ae_zone.mask[5], 1u << 5);
    EXPECT_EQ(img_ctx.ae_zone.weight[15], 16u);
    EXPECT_EQ(img_ctx.af_zone.header, 0x5678);
    EXPECT_EQ(img_ctx.af_zone.mask[3], 0x8000u >> 3);
    EXPECT_EQ(img_ctx.record_j[0], 0x11);
    EXPECT_EQ(img_ctx.record_j[1119], 0x22);
    EXPECT_EQ(img_ctx.adj.w53e, 0xabcd);
    EXPECT_EQ(img_ctx.adj.w548, 0x0102);
    EXPECT_EQ(img_ctx.adj.b846, 0x77);
    EXPECT_EQ(img_ctx.adj.w70, 0x4321);
    EXPECT_EQ(img_ctx.adj.rec446[0], 0x5a);
    // Tile t in zone t % 16 with luma 100 (t % 16); zone k weighs k + 1:
    // sum 100 k (k + 1) / sum (k + 1) = 1000.
    img_ctx.tile_count = 32;
    for (int t = 0; t < 32; ++t) img_ctx.tile_y[t] = static_cast<UH>(100 * (t % 16));
    UH avg = 0;
    ASSERT_EQ(img_calc_ae_zone(&avg), 0);
    EXPECT_EQ(avg, 1000);
    EXPECT_EQ(img_ctx.zone_y[15], 1500);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The adjustment load marks a 15 fps sensor mode in the context's rate
// byte; other base rates leave it as it was. No mode of this sensor runs at
// 15, so the driver's status stands in for one.
TEST(ImgTables, AnAdjustmentLoadOnAFifteenFpsSensorSetsTheRateByte) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    struct Case {
      UH base_fps;
      UB before, after;
    };
    const Case cases[] = {{15, 0, 15}, {30, 0, 0}, {60, 7, 7}, {16, 0, 0}, {14, 0, 0}};
    std::vector<UB> adj(IMG_TUNING_SIZE[static_cast<int>(img_tuning::adj)]);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.base_fps);
      neutral();
      sensor_drv.status.base_fps = c.base_fps;
      img_ctx.frame_rate = c.before;
      ASSERT_EQ(img_load_adj_params(adj.data()), 0);
      EXPECT_EQ(img_ctx.frame_rate, c.after);
      // A refused second load changes nothing.
      img_ctx.frame_rate = c.before;
      sensor_drv.status.base_fps = 15;
      EXPECT_EQ(img_load_adj_params(adj.data()), -1);
      EXPECT_EQ(img_ctx.frame_rate, c.before);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A style-preset table whose every byte tells its offset's low bits.
std::vector<UB> offset_table() {
  std::vector<UB> t(IMG_TUNING_SIZE[static_cast<int>(img_tuning::style)]);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<UB>(i * 7 + (i >> 8));
  return t;
}

// The style presets copied whole (keep 0): black levels, the gain record
// three times, the colour records, both curves, the matrices, the filters
// and the fixed AE records; the exposure records start over.
TEST(ImgTables, StylePresetsCopyTheirRecordsIntoTheContext) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    neutral();
    const std::vector<UB> t = offset_table();
    auto at16 = [&](std::size_t o) { return static_cast<UH>(t[o] | t[o + 1] << 8); };
    img_ctx.exp_video.agc = 99;
    ASSERT_EQ(img_apply_style_presets(t.data(), 0), 0);
    EXPECT_EQ(static_cast<UH>(img_ctx.black_level[3]), at16(6));
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(img_ctx.gain_rec[3 * k], at16(0x1a));
      EXPECT_EQ(img_ctx.gain_rec[3 * k + 2], at16(0x1e));
    }
    EXPECT_EQ(std::memcmp(img_ctx.wb_cal, &t[0x20], 24), 0);
    EXPECT_EQ(std::memcmp(img_ctx.cc_video, &t[0x38], 18), 0);
    EXPECT_EQ(std::memcmp(img_ctx.cc_cur, &t[0x38], 18), 0);
    EXPECT_EQ(std::memcmp(img_ctx.cc_still, &t[0x6e], 18), 0);
    EXPECT_EQ(img_ctx.curve_video[767], at16(0x80 + 1534));
    EXPECT_EQ(img_ctx.curve_tail[0][3], t[0x80 + 1539]);
    EXPECT_EQ(img_ctx.curve_still[0], at16(0x128c));
    EXPECT_EQ(img_ctx.curve_tail[1][0], t[0x128c + 1536]);
    EXPECT_EQ(static_cast<UH>(img_ctx.yuv_src_video[11]), at16(0x1890 + 22));
    EXPECT_EQ(static_cast<UH>(img_ctx.yuv_src_still[0]), at16(0x18d8));
    EXPECT_EQ(std::memcmp(img_ctx.cfa_noise, &t[0x18f0], 10), 0);
    EXPECT_EQ(img_ctx.dgain_sat, at16(0x18fa));
    EXPECT_EQ(img_ctx.chroma_median, t[0x18fc]);
    EXPECT_EQ(img_ctx.luma_dir, t[0x18fd]);
    EXPECT_EQ(std::memcmp(img_ctx.luma_sharp, &t[0x18fe], 11), 0);
    EXPECT_EQ(img_ctx.resampler[1], t[0x190a]);
    EXPECT_EQ(std::memcmp(img_ctx.cfa_leak, &t[0x190b], 9), 0);
    const std::size_t fixed[6] = {0x1928, 0x1950, 0x1950, 0x19dc, 0x19f0, 0x19f0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(std::memcmp(img_ctx.ae_fixed_rec[i], &t[fixed[i]], 20), 0) << i;
    EXPECT_EQ(img_ctx.exp_video.agc, 0);
    EXPECT_EQ(img_ctx.presets_applied, 1);
    EXPECT_EQ(img_apply_style_presets(nullptr, 0), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Keep 1 takes only the AE record pair of the pipeline mode; a mode
// without a pair takes nothing.
TEST(ImgTables, KeptPresetsTakeOnlyTheModesAeRecords) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    struct Case {
      int mode;
      std::size_t first, second;  // 0: none
    };
    const Case cases[] = {{1, 0x1914, 0x193c}, {6, 0x1914, 0x193c}, {3, 0x1964, 0x1978}, {10, 0x198c, 0x19a0},
                          {12, 0x19b4, 0x19c8}, {13, 0x1a04, 0x1a18}, {16, 0x1a2c, 0x1a40}, {0, 0, 0},
                          {2, 0, 0},           {100, 0, 0}};
    const std::vector<UB> t = offset_table();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.mode);
      neutral();
      img_set_cur_mode(c.mode);
      ASSERT_EQ(img_apply_style_presets(t.data(), 1), 0);
      if (c.first == 0) {
        for (const auto& rec : img_ctx.ae_mode_rec) EXPECT_TRUE(std::all_of(rec, rec + 20, [](UB b) { return b == 0; }));
      } else {
        EXPECT_EQ(std::memcmp(img_ctx.ae_mode_rec[0], &t[c.first], 20), 0);
        EXPECT_EQ(std::memcmp(img_ctx.ae_mode_rec[1], &t[c.first], 20), 0);
        EXPECT_EQ(std::memcmp(img_ctx.ae_mode_rec[2], &t[c.second], 20), 0);
        EXPECT_EQ(std::memcmp(img_ctx.ae_mode_rec[3], &t[c.second], 20), 0);
      }
      EXPECT_EQ(img_ctx.presets_applied, 0);
      EXPECT_EQ(img_ctx.black_level[0], 0);
      EXPECT_EQ(img_ctx.curve_video[0], 0);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
