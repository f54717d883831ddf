// Statistics set-up and readers of the image context: tile layouts against
// the capture window, the statistics enables, and the values derived from
// the statistics block (white balance from tiles, centre colour, AF
// statistics and zones, histogram tails, ranges).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "dspm/le.h"
#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_stat.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "mw/amp_img.h"
#include "mw/pending.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using dspm::put16;
using dspm::put32;

bool same(const aaa_tile_cfg& a, const aaa_tile_cfg& b) {
  return a.col_start == b.col_start && a.row_start == b.row_start && a.tile_width == b.tile_width &&
         a.tile_height == b.tile_height && a.num_col == b.num_col && a.num_row == b.num_row &&
         a.pix_max == b.pix_max && a.pix_min == b.pix_min && a.rgb_shift == b.rgb_shift && a.y_shift == b.y_shift &&
         a.min_max_shift == b.min_max_shift;
}

UB* block() { return static_cast<UB*>(img_stat_block()); }

void fresh(UH win_w, UH win_h) {
  imgr_reset();
  mw_pending_reset();
  std::memset(block(), 0, IMG_STAT_BLOCK_SIZE);
  img_set_capture_window_size(win_w, win_h);
}

// Fills tile t's block entry with sums that give means r, g, b (shift 0,
// 1 x 1 tiles, nothing out of range).
void tile_means(int t, UH r, UH g, UH b) {
  UB* e = block() + 12 * t;
  put16(e, g);
  put16(e + 2, r);
  put16(e + 4, g);
  put16(e + 6, b);
}

void unity_grid(UH cols, UH rows) {
  aaa_tile_cfg c{0, 0, 1, 1, cols, rows, 4095, 0, 0, 0, 0};
  ASSERT_EQ(img_set_aeawb_video_cfg(&c), 0);
  img_set_applied_wb_gains(1024, 1024, 1024);
}

TEST(ImgStat, TileLayoutsAgainstTheCaptureWindow) {
  struct Case {
    const char* what;
    UH win_w, win_h;
    aaa_tile_cfg in;
    bool af;
    int result;
    UH tw, cs, th, rs;  // the layout afterwards
    int h_warn, v_warn;
  };
  const Case cases[] = {
      // 12 x 64 + 0 overflows 640: tiles 640/12 - 2 = 51 wide, centred at 14.
      {"reset across", 640, 512, {0, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0}, false, 0, 51, 14, 64, 0, 1, 0},
      {"reset down", 768, 480, {0, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0}, false, 0, 64, 0, 58, 8, 0, 1},
      {"exactly fills", 768, 512, {0, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0}, false, 0, 64, 0, 64, 0, 0, 0},
      {"start counts twice", 770, 512, {2, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0}, false, 0, 62, 13, 64, 0, 1, 0},
      // A window narrower than two pixels a tile: width 0, never a wrap.
      {"tiny window", 20, 512, {0, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0}, false, 0, 0, 10, 64, 0, 1, 0},
      {"no columns", 768, 512, {0, 0, 64, 64, 0, 8, 16300, 100, 6, 6, 0}, false, -1, 64, 0, 64, 0, 0, 0},
      {"no rows", 768, 512, {0, 0, 64, 64, 12, 0, 16300, 100, 6, 6, 0}, false, -1, 64, 0, 64, 0, 0, 0},
      {"97 tiles", 2000, 2000, {0, 0, 64, 64, 97, 1, 16300, 100, 6, 6, 0}, false, -1, 64, 0, 64, 0, 0, 0},
      {"AF reset", 640, 470, {0, 0, 90, 96, 8, 5, 640, 470, 7, 12, 0}, true, 0, 78, 8, 92, 5, 1, 1},
      {"AF 41 tiles", 2000, 2000, {0, 0, 16, 16, 41, 1, 0, 0, 0, 0, 0}, true, -1, 16, 0, 16, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    aaa_tile_cfg cfg = c.in;
    int result = 0;
    fwh::Run r = fwh::run_bare(kServices, [&] {
      fresh(c.win_w, c.win_h);
      result = c.af ? img_set_af_tiles(0xff, &cfg) : img_set_aeawb_tiles(0xff, &cfg);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(cfg.tile_width, c.tw);
    EXPECT_EQ(cfg.col_start, c.cs);
    EXPECT_EQ(cfg.tile_height, c.th);
    EXPECT_EQ(cfg.row_start, c.rs);
    EXPECT_EQ(cfg.num_col, c.in.num_col);  // never changed
    const std::string kind = c.af ? "AF" : "AEAWB";
    EXPECT_EQ(count_of(r.console, "WARNING: " + kind + " HORIZONTAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!"),
              c.h_warn);
    EXPECT_EQ(count_of(r.console, "WARNING: " + kind + " VERTICAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!"),
              c.v_warn);
  }
}

TEST(ImgStat, TileLayoutsAreKeptByState) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    fresh(1920, 1080);
    const aaa_tile_cfg a{0, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0};
    aaa_tile_cfg cfg = a;
    ASSERT_EQ(img_set_aeawb_tiles(0xff, &cfg), 0);  // current and video
    EXPECT_TRUE(same(img_ctx.aeawb_cur, a));
    EXPECT_TRUE(same(img_ctx.aeawb_video, a));
    aaa_tile_cfg still = a;
    still.tile_width = 32;
    cfg = still;
    ASSERT_EQ(img_set_aeawb_tiles(4, &cfg), 0);  // state 0 runs: still kept, current untouched
    EXPECT_EQ(img_ctx.aeawb_still.tile_width, 32);
    EXPECT_EQ(img_ctx.aeawb_cur.tile_width, 64);
    EXPECT_EQ(img_ctx.aeawb_video.tile_width, 64);
    aaa_tile_cfg info{};
    img_get_ae_info(&info);
    EXPECT_EQ(info.tile_width, 64);

    // AF for a state that does not run: kept, nothing set up or sent (what
    // reaches the DSP: ImageDsp.ExtendedStatisticsGoAsTheDebugCommand).
    const aaa_tile_cfg f{0, 0, 90, 96, 8, 5, 720, 480, 7, 12, 0};
    cfg = f;
    ASSERT_EQ(img_set_af_tiles(2, &cfg), 0);
    const std::array<UB, 28> zero{};
    EXPECT_EQ(std::memcmp(img_ctx.af_cur_setup, zero.data(), zero.size()), 0);
    aaa_tile_cfg got{};
    img_get_af_cfg(2, &got);
    EXPECT_EQ(got.tile_width, 90);
    img_get_af_cfg(0, &got);
    EXPECT_EQ(got.tile_width, 0);
    // For the running state: the 28-byte set-up kept (strength 1) and the
    // extended set-up sent.
    cfg = f;
    ASSERT_EQ(img_set_af_tiles(0, &cfg), 0);
    UH setup[11] = {};
    std::memcpy(setup, img_ctx.af_cur_setup, sizeof setup);
    const UH want[11] = {8, 5, 0, 0, 90, 96, 720, 480, 7, 12, 1};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(setup[i], want[i]) << i;
    // The unchecked setter also keeps the copy.
    cfg = f;
    cfg.col_start = 5000;  // beyond the window, kept as given
    ASSERT_EQ(img_set_af_tiles_nocheck(0, &cfg), 0);
    EXPECT_EQ(img_ctx.af_video.col_start, 5000);
    EXPECT_EQ(img_ctx.af_video_copy.col_start, 5000);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(count_of(r.console, "WARNING"), 0);
}

TEST(ImgStat, AutomaticLayoutByMode) {
  struct Case {
    int mode;
    UH w, h, fw, fh;
    aaa_tile_cfg want;
    bool full;
  };
  // Mode 1 covers 97 x 96 %; mode 3 keeps the grid within 490 lines.
  const Case cases[] = {
      {1, 1920, 1080, 1920, 1080, {30, 24, 155, 129, 12, 8, 16300, 100, 14, 6, 0}, true},
      {3, 1280, 720, 1920, 1080, {64, 10, 96, 60, 12, 8, 16300, 100, 12, 6, 0}, false},
      {9, 640, 480, 1920, 1080, {32, 48, 48, 48, 12, 8, 16300, 100, 11, 6, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fwh::Run r = fwh::run_bare(kServices, [&] {
      fresh(c.w, c.h);
      img_set_cur_mode(c.mode);
      aaa_tile_cfg v{0, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0};
      ASSERT_EQ(img_set_aeawb_video_cfg(&v), 0);
      aaa_tile_cfg af{96, 54, 180, 180, 8, 5, 1728, 972, 7, 12, 0};
      ASSERT_EQ(img_set_af_tiles_nocheck(0, &af), 0);
      ASSERT_EQ(img_auto_set_tiles(c.w, c.h, c.fw, c.fh), 0);
      const aaa_tile_cfg& g = img_ctx.aeawb_video;
      EXPECT_EQ(g.col_start, c.want.col_start);
      EXPECT_EQ(g.row_start, c.want.row_start);
      EXPECT_EQ(g.tile_width, c.want.tile_width);
      EXPECT_EQ(g.tile_height, c.want.tile_height);
      EXPECT_EQ(g.rgb_shift, c.want.rgb_shift);
      EXPECT_EQ(g.y_shift, 6);
      EXPECT_EQ(g.pix_max, 16300);
      EXPECT_EQ(img_ctx.aeawb_full.tile_width, c.full ? c.want.tile_width : 0);
      // AF: the full-size layout scaled; y shift 7, focus shift 0.
      const aaa_tile_cfg& a = img_ctx.af_video;
      EXPECT_EQ(a.tile_width, c.w * 180 / c.fw);
      EXPECT_EQ(a.tile_height, c.h * 180 / c.fh);
      EXPECT_EQ(a.col_start, c.w * 96 / c.fw);
      EXPECT_EQ(a.pix_max, c.w * 1728 / c.fw);
      EXPECT_EQ(a.rgb_shift, 0);
      EXPECT_EQ(a.y_shift, 7);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

TEST(ImgStat, StatisticsEnablesAndTheAnyFlag) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    fresh(1920, 1080);
    const UB only3[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    img_set_aaa_stat_enable(only3);
    EXPECT_EQ(img_ctx.aaa_any_enabled, 0);
    const UB two[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    img_set_aaa_stat_enable(two);
    EXPECT_EQ(img_ctx.aaa_any_enabled, 1);
    img_set_aaa_stat_enable(only3);
    img_set_aaa_stat_slot0(0, 9);  // a zero enable leaves the flag
    EXPECT_EQ(img_ctx.aaa_any_enabled, 0);
    EXPECT_EQ(img_ctx.stat_enables[4], 9);
    img_set_aaa_stat_slot1(1, 7);
    EXPECT_EQ(img_ctx.aaa_any_enabled, 1);
    EXPECT_EQ(img_ctx.stat_enables[1], 1);
    EXPECT_EQ(img_ctx.stat_enables[5], 7);
    img_set_aaa_stat_slot0(1, 0);
    img_disable_aaa_stat0();  // byte 1 still on
    EXPECT_EQ(img_ctx.stat_enables[0], 0);
    EXPECT_EQ(img_ctx.aaa_any_enabled, 1);
    img_set_aaa_stat_slot1(0, 0);
    img_disable_aaa_stat0();
    EXPECT_EQ(img_ctx.aaa_any_enabled, 0);
    UB ex[80];
    for (int i = 0; i < 80; ++i) ex[i] = static_cast<UB>(i * 3);
    img_set_aaa_stat_ex(ex);
    // 0xb6000884 copies the 80 bytes into p1's record itself.
    UB back[84] = {};
    back[80] = 0xaa;
    ASSERT_EQ(img_dispatch(0xb6000884u, reinterpret_cast<VP_INT>(back), 0), 0);
    EXPECT_EQ(std::memcmp(back, ex, 80), 0);
    EXPECT_EQ(back[80], 0xaa);
    UB en[8] = {};
    ASSERT_EQ(img_dispatch(0xb6000885u, reinterpret_cast<VP_INT>(en), 0), 0);
    EXPECT_EQ(std::memcmp(en, img_ctx.stat_enables, 8), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgStat, WhiteBalanceFromTilesAndCentreColour) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    struct Case {
      const char* what;
      UH cols, rows;
      UW sel;
      int result;
      std::array<UH, 3> gains;  // R', G', B' applied (unity before)
    };
    // Tile t has red 100 + t, green 200, blue 400 - t.
    const Case cases[] = {
        {"last tile", 12, 8, 95, 0, {200 * 1024 / 195, 1024, 200 * 1024 / 305}},
        {"past the last", 12, 8, 96, -1, {1024, 1024, 1024}},
        // Rows 3..5, columns 5..6: tiles 41, 42, 53, 54, 65, 66.
        {"centre", 12, 8, 10001, 0, {1200 * 1024 / (600 + 41 + 42 + 53 + 54 + 65 + 66), 1024,
                                      1200 * 1024 / (2400 - 41 - 42 - 53 - 54 - 65 - 66)}},
        // One row: the window keeps to row 0 (columns 1..2).
        {"centre of one row", 4, 1, 10001, 0, {400 * 1024 / 203, 1024, 400 * 1024 / 797}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      fresh(1920, 1080);
      unity_grid(c.cols, c.rows);
      img_ctx.dgain = 1024;
      img_set_wb_scale(1024);
      for (int t = 0; t < 96; ++t) tile_means(t, static_cast<UH>(100 + t), 200, static_cast<UH>(400 - t));
      // Values of an earlier, larger grid stay beyond the tile count.
      for (int t = 0; t < 96; ++t) img_ctx.tile_r[t] = img_ctx.tile_g[t] = img_ctx.tile_b[t] = 999;
      EXPECT_EQ(img_wb_from_tiles(c.sel), c.result);
      std::array<UH, 3> got{};
      img_get_wb_gain(got.data());
      EXPECT_EQ(got, c.gains);
    }
    // A tile with no red has no gain.
    fresh(1920, 1080);
    unity_grid(12, 8);
    img_ctx.dgain = 1024;
    img_set_wb_scale(1024);
    tile_means(3, 0, 200, 100);
    EXPECT_EQ(img_wb_from_tiles(3), -1);
    std::array<UH, 3> kept{};
    img_get_wb_gain(kept.data());
    EXPECT_EQ(kept, (std::array<UH, 3>{1024, 1024, 1024}));

    // Centre colour: tiles 41, 42, 53, 54; one without blue is skipped, the
    // sums still divide by 4.
    fresh(1920, 1080);
    unity_grid(12, 8);
    tile_means(41, 512, 1024, 256);
    tile_means(42, 512, 1024, 256);
    tile_means(53, 1024, 1024, 1024);
    tile_means(54, 512, 1024, 0);
    ASSERT_EQ(img_calc_tile_rgb(), 0);
    UB out[6] = {};
    ASSERT_EQ(img_dispatch(0xb6000868u, reinterpret_cast<VP_INT>(out), 0), 0);
    EXPECT_EQ(out[0] | out[1] << 8, (2048 + 2048 + 1024) / 4);
    EXPECT_EQ(out[2] | out[3] << 8, 1024);
    EXPECT_EQ(out[4] | out[5] << 8, (4096 + 4096 + 1024) / 4);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgStat, TileRangesAllValuesAndAfStatistics) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    fresh(1920, 1080);
    UH mx = 1, mn = 1, mean = 1;
    img_get_tile_y_range(&mx, &mn, &mean);  // no tiles yet
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(mn, 32767);
    EXPECT_EQ(mean, 0);
    img_get_tile_luma_range(&mx, &mn, &mean);
    EXPECT_EQ(mn, 65535);
    unity_grid(3, 1);
    tile_means(0, 10, 20, 30);
    tile_means(1, 40, 50, 60);
    tile_means(2, 70, 80, 90);
    ASSERT_EQ(img_calc_tile_rgb(), 0);
    img_get_tile_y_range(&mx, &mn, &mean);
    EXPECT_EQ(mx, 80);
    EXPECT_EQ(mn, 20);
    EXPECT_EQ(mean, 50);
    std::array<img_tile_all, 4> all{};
    std::memset(all.data(), 0xee, sizeof all);
    ASSERT_EQ(img_dispatch(0xb6000876u, reinterpret_cast<VP_INT>(all.data()), 0), 0);
    EXPECT_EQ(all[2].y, 80);
    EXPECT_EQ(all[2].r, 70);
    EXPECT_EQ(all[2].g, 80);
    EXPECT_EQ(all[2].b, 90);
    EXPECT_EQ(all[2].y709, (213 * 70 + 732 * 80 + 74 * 90) >> 10);
    EXPECT_EQ(all[2].pad, 0xeeee);  // the entry's last two bytes are not written
    EXPECT_EQ(all[3].y, 0xeeee);    // past the tile count

    // AF statistics: values 1, 2, 0 of each tile of the video AF grid.
    aaa_tile_cfg af{0, 0, 100, 90, 8, 5, 800, 450, 7, 12, 0};
    ASSERT_EQ(img_set_af_tiles_nocheck(0, &af), 0);
    for (int t = 0; t < 41; ++t)
      for (int k = 0; k < 4; ++k) put16(block() + 0x480 + 8 * t + 2 * k, static_cast<UH>(1000 * k + t));
    img_af_stat st{};
    ASSERT_EQ(img_dispatch(0xb600087du, reinterpret_cast<VP_INT>(&st), 0), 0);
    EXPECT_EQ(st.count, 40);
    EXPECT_EQ(st.tile_width, 100);
    EXPECT_EQ(st.num_row, 5);
    EXPECT_EQ(st.v1[39], 1039);
    EXPECT_EQ(st.v2[39], 2039);
    EXPECT_EQ(st.v0[39], 39);
    EXPECT_EQ(st.v0[0], 0);

    // AF zones: tiles 0..19 in zone 0, 20..39 in zone 1 and 2; weights 1, 3.
    img_ctx.af_tile_count = 40;
    for (int t = 0; t < 40; ++t) img_ctx.af_a[t] = static_cast<UH>(t < 20 ? 100 : 300);
    UB zones[98] = {};
    for (int t = 0; t < 40; ++t) put16(zones + 2 + 2 * t, t < 20 ? 1 : 6);
    zones[82] = 1;
    zones[83] = 3;
    img_set_af_zone_cfg(zones);
    UW means[16] = {};
    ASSERT_EQ(img_dispatch(0xb600087eu, reinterpret_cast<VP_INT>(means), 0), 0);
    EXPECT_EQ(means[0], 100u);
    EXPECT_EQ(means[1], 300u);
    EXPECT_EQ(means[2], 300u);
    EXPECT_EQ(means[3], 0u);
    UW avg = 0;
    img_get_af_zone_avg_a(&avg);
    EXPECT_EQ(avg, (100u + 3 * 300) / 4);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(ImgStat, HistogramTailsAndBinsThroughTheDispatcher) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    struct Case {
      UH w, h;
      UH bright, dark;
    };
    // 600 pixels in bins 0..6, 300 in 57..63.
    const Case cases[] = {
        {1920, 1080, static_cast<UH>(10 * 300 / (1920 * 1080 / 1000)), static_cast<UH>(10 * 600 / (1920 * 1080 / 1000))},
        {100, 100, 10000 * 300 / 10000, 10000 * 600 / 10000},  // not above 10000
        {0, 1080, 0, 0},                                      // no size
    };
    for (const Case& c : cases) {
      fresh(1920, 1080);
      UB* h = block() + 0x5c0;
      for (int i = 0; i < 7; ++i) {
        put32(h + 4 * i, 600 / 7 + (i == 0 ? 600 % 7 : 0));
        put32(h + 4 * (57 + i), 300 / 7 + (i == 0 ? 300 % 7 : 0));
      }
      put32(h + 4 * 30, 5000);
      img_ctx.capture_rec[0][2] = c.w;
      img_ctx.capture_rec[0][3] = c.h;
      UH bright = 1, dark = 1;
      ASSERT_EQ(img_get_hist_tails(&bright, &dark), 0);
      EXPECT_EQ(bright, c.bright) << c.w;
      EXPECT_EQ(dark, c.dark) << c.w;
      // 0xb6000877 with its {n, bins, values} record: n = 1 all 64 bins,
      // n = 3 21 sums of three.
      UB bins = 0;
      std::array<UW, 64> out{};
      amp_img_rec8 rec{1, reinterpret_cast<VP_INT>(&bins), reinterpret_cast<VP_INT>(out.data()), 0, 0};
      ASSERT_EQ(img_dispatch(0xb6000877u, reinterpret_cast<VP_INT>(&rec), 0), 0);
      EXPECT_EQ(bins, 64);
      EXPECT_EQ(out[30], 5000u);
      rec.a = 3;
      ASSERT_EQ(img_dispatch(0xb6000877u, reinterpret_cast<VP_INT>(&rec), 0), 0);
      EXPECT_EQ(bins, 21);
      EXPECT_EQ(out[10], 5000u);                        // bins 30..32
      EXPECT_EQ(out[19], 3u * (300 / 7) + 300 % 7);     // bins 57..59
      rec.a = 0;
      EXPECT_EQ(img_dispatch(0xb6000877u, reinterpret_cast<VP_INT>(&rec), 0), -1);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A tile set-up's shifts scale 32-bit sums: 32 or more is refused by every
// set-up, nothing stored; 31 is still taken. The post-processing then ends
// normally with the grid it had.
TEST(ImgStat, ShiftsPastTheWordInATileSetUpAreNotUsed) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    fresh(1920, 1080);
    aaa_tile_cfg c{0, 0, 64, 64, 12, 8, 16300, 100, 0, 40, 0};
    const int set = img_set_aeawb_tiles(0xff, &c);
    EXPECT_EQ(set, -1);
    img_set_applied_wb_gains(1024, 1024, 1024);
    tile_means(0, 10, 20, 30);
    img_calc_tile_rgb();
    if (set == 0) {
      EXPECT_LT(img_ctx.aeawb_video.y_shift, 32);
    }
    struct Case {
      UB aaa_tile_cfg::*field;
      UB value;
      int aeawb, af;  // answers of the AE/AWB and the AF set-ups
    };
    const Case cases[] = {{&aaa_tile_cfg::rgb_shift, 32, -1, -1},     {&aaa_tile_cfg::y_shift, 255, -1, -1},
                          {&aaa_tile_cfg::min_max_shift, 32, -1, 0},  // AF has no min-max shift
                          {&aaa_tile_cfg::rgb_shift, 31, 0, 0},       {&aaa_tile_cfg::min_max_shift, 31, 0, 0}};
    for (const Case& k : cases) {
      SCOPED_TRACE(static_cast<int>(k.value));
      fresh(1920, 1080);
      const aaa_tile_cfg before = img_ctx.aeawb_video;
      aaa_tile_cfg g{0, 0, 64, 64, 12, 8, 16300, 100, 6, 6, 0};
      g.*k.field = k.value;
      aaa_tile_cfg a = g, v = g, f{0, 0, 90, 96, 8, 5, 90, 96, 7, 12, 0};
      f.*k.field = k.value;
      aaa_tile_cfg fn = f;
      EXPECT_EQ(img_set_aeawb_tiles(0xff, &a), k.aeawb);
      EXPECT_EQ(img_set_aeawb_video_cfg(&v), k.aeawb);
      EXPECT_EQ(img_set_af_tiles(0xff, &f), k.af);
      EXPECT_EQ(img_set_af_tiles_nocheck(0xff, &fn), k.af);
      if (k.aeawb != 0) {
        EXPECT_EQ(std::memcmp(&img_ctx.aeawb_video, &before, sizeof before), 0);
      }
      img_set_applied_wb_gains(1024, 1024, 1024);
      img_calc_tile_rgb();
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Through the dispatcher, the in-place readers that answer no result of
// their own (centre colour, AF statistics and zones, the extended set-up,
// the statistics enables, the bad-pixel map address) and the four
// tuning-table loads refuse a null record or out pointer (-1).
TEST(ImgStat, ANullRecordThroughTheDispatcherIsRefused) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    fresh(1920, 1080);
    for (UW cmd : {0xb6000868u, 0xb600087du, 0xb600087eu, 0xb6000884u, 0xb6000885u, 0xb6000826u, 0xb6000820u,
                   0xb6000821u, 0xb6000822u, 0xb6000823u}) {
      EXPECT_EQ(img_dispatch(cmd, 0, 0), -1) << std::hex << cmd;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The gains worked out from the tiles go through the white-balance setter:
// kept as the last applied and video gains.
TEST(ImgStat, WhiteBalanceFromTilesAppliesTheGains) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    fresh(1920, 1080);
    unity_grid(12, 8);
    img_ctx.dgain = 1024;
    img_set_wb_scale(1024);
    for (int t = 0; t < 96; ++t) tile_means(t, static_cast<UH>(100 + t), 200, static_cast<UH>(400 - t));
    ASSERT_EQ(img_wb_from_tiles(95), 0);
    const std::array<UH, 3> want{200 * 1024 / 195, 1024, 200 * 1024 / 305};
    std::array<UH, 3> applied{};
    img_get_wb_gain(applied.data());
    EXPECT_EQ(applied, want);
    EXPECT_EQ(img_ctx.wb_video[0], want[0]);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// More pixels out of range than the tile holds: no valid pixel (not a
// count that wrapped), and no colour from that tile.
TEST(ImgStat, ATileWithMoreOutOfRangeThanPixelsHasNoValidPixels) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    fresh(1920, 1080);
    unity_grid(12, 8);
    tile_means(0, 100, 200, 300);
    tile_means(1, 100, 200, 300);
    put16(block() + 12 * 1 + 8, 3);   // below
    put16(block() + 12 * 1 + 10, 4);  // above
    ASSERT_EQ(img_calc_tile_rgb(), 0);
    EXPECT_EQ(img_ctx.tile_valid[0], 1u);
    EXPECT_EQ(img_ctx.tile_valid[1], 0u);
    EXPECT_EQ(img_ctx.tile_r[1], 0u);
    EXPECT_EQ(img_ctx.tile_g[1], 0u);
    EXPECT_EQ(img_ctx.tile_b[1], 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// An empty histogram (no statistics yet) gives zero shares, not a division
// by its zero total.
TEST(ImgStat, AnEmptyAeHistogramGivesZeroShares) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    fresh(1920, 1080);
    unity_grid(12, 8);
    std::array<UH, 256> out{};
    out.fill(0xffff);
    UH rows = 0, cols = 0;
    EXPECT_EQ(img_get_ae_histogram(&rows, &cols, out.data()), 0);
    EXPECT_EQ(rows, 8u);
    EXPECT_EQ(cols, 12u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 0u) << i;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// Commands that copy a record out to the caller or in from it: a null
// pointer is -1 and nothing is copied (the kept record stays).
TEST(ImgStat, ANullOutOrInPointerThroughTheDispatcherIsRefused) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    fresh(1920, 1080);
    std::array<UB, sizeof img_ctx.wb_cal> wb{};
    for (std::size_t i = 0; i < wb.size(); ++i) wb[i] = static_cast<UB>(0x30 + i);
    ASSERT_EQ(img_dispatch(0xb6000869u, reinterpret_cast<VP_INT>(wb.data()), 0), 0);
    for (UW cmd : {0xb600084eu, 0xb6000851u, 0xb600086au, 0xb6000874u, 0xb600088du, 0xb60008c0u, 0xb60008c3u,
                   0xb6000869u, 0xb6000873u}) {
      EXPECT_EQ(img_dispatch(cmd, 0, 0), -1) << std::hex << cmd;
    }
    EXPECT_EQ(std::memcmp(img_ctx.wb_cal, wb.data(), wb.size()), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// Tiles of no pixels (a grid of zero width or height): zero lumas and no
// valid pixels, not a division by the zero size.
TEST(ImgStat, TilesOfZeroSizeGiveZeroValues) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    for (UH tw : {UH{0}, UH{4}}) {
      SCOPED_TRACE(tw);
      fresh(1920, 1080);
      aaa_tile_cfg c{0, 0, tw, static_cast<UH>(tw == 0 ? 4 : 0), 12, 8, 4095, 0, 0, 0, 0};
      ASSERT_EQ(img_set_aeawb_video_cfg(&c), 0);
      img_set_applied_wb_gains(1024, 1024, 1024);
      for (int t = 0; t < 96; ++t) tile_means(t, 100, 200, 300);
      ASSERT_EQ(img_calc_tile_rgb(), 0);
      for (int t = 0; t < 96; ++t) {
        EXPECT_EQ(img_ctx.tile_y[t], 0u) << t;
        EXPECT_EQ(img_ctx.tile_valid[t], 0u) << t;
        EXPECT_EQ(img_ctx.tile_g[t], 0u) << t;
      }
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
