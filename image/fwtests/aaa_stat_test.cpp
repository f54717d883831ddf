// 3A statistics from the scene: the DSP model's entry for each message, as
// the statistics block lays it out, over the capture window's tiles.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp_util.h"
#include "image/img_dsp.h"
#include "image/img_stat.h"
#include "kernel/itron.h"
#include "mw/registry.h"
#include "record_util.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

std::uint16_t u16(const UB* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const UB* p) { return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16; }

// 12 x 8 tiles of 160 x 135 fill the 1920 x 1080 capture window.
constexpr int kCols = 12, kRows = 8, kTw = 160, kTh = 135, kShift = 8;

struct Seen {
  int before = 0;                         // the block before any entry
  UW first = 0, second = 0;               // two entries a frame apart
  std::array<UB, 2560> blk{};
  int foreign = 0;                        // against a FIFO the entry is not in
  int tail = 1;                           // an entry running past the FIFO's end (1: none seen)
  UH rows = 0, cols = 0;
  std::array<UH, 96> y{}, y709{};
  std::array<img_tile_rgb, 96> rgb{};
  UH zone = 0;
  UB bins = 0;
  std::array<UW, 64> yhist3{};
  int bad_n = 0, zero_gain = 0;
  int fetch = -1;
  std::array<UB, 2560> fetched{};  // the block 0xb6000853 fetched
  std::array<UB, 210> zones{};
};

Seen statistics_of(const std::string& scene_args) {
  Seen s;
  const std::string scene = tsup::temp_path("aaa_scene.y4m");
  int st = 0;
  std::string log = tsup::run(tsup::python3() + " " + SCENE_TOOL + " " + scene + " 1920 1080 1 " + scene_args, &st);
  EXPECT_EQ(st, 0) << log;
  std::string img = dsptest::test_card("aaa_stat.img");
  dsprec::Source src;
  src.scene = scene;
  src.start = [&s]() -> std::string {
    if (mw_simgmgr_cmd(0xb6000849u, 1, 0) != 0) return "the source selection failed";
    int fifo = iavobj_create(2 * 2560, 0);
    int other = iavobj_create(2 * 2560, 0);
    if (fifo <= 0 || other <= 0) return "no statistics FIFO";
    img_set_stat_fifo_obj(fifo);
    std::array<UB, 2560> scratch{};
    s.before = img_dsp_get_aaa_stat(scratch.data());
    img_aeawb_setup_t ae{kCols, kRows, 0, 0, kTw, kTh, 100, 16300, kShift, kShift, 0, fifo};
    if (img_dsp_aeawb_setup(&ae) != 0) return "AE/AWB set-up refused";
    if (img_dsp_aaa_stat_enable(1, 0, 1) != 0) return "statistics enable refused";
    dly_tsk(200);
    s.first = iav_get_aaa_stat_entry();
    // The next message names the other half.
    for (int i = 0; i < 20 && (s.second = iav_get_aaa_stat_entry()) == s.first; ++i) dly_tsk(10);
    if (img_dsp_get_aaa_stat(s.blk.data()) != 0) return "no statistics block";
    // The readers over the block: gains R 2048, G 1024, B 512 halve red and
    // double blue; the AE zone table puts each tile of the top row in zone 0.
    s.fetch = mw_simgmgr_cmd(0xb6000853u, reinterpret_cast<VP_INT>(s.fetched.data()), 0);
    img_set_applied_wb_gains(0, 1024, 512);
    s.zero_gain = img_calc_tile_rgb();
    img_set_applied_wb_gains(2048, 1024, 512);
    aaa_tile_cfg cfg{0, 0, kTw, kTh, kCols, kRows, 16300, 100, kShift, kShift, 0};
    if (img_set_aeawb_video_cfg(&cfg) != 0 || img_calc_tile_rgb() != 0) return "post-processing refused";
    img_get_tile_stat(1, &s.rows, &s.cols, s.y.data());
    img_get_tile_stat(0, &s.rows, &s.cols, s.y709.data());
    img_get_tile_rgb(&s.rows, &s.cols, s.rgb.data());
    // Zone 0 the top row (weight 1), zone 1 the left column (weight 3).
    std::array<UB, 210>& zones = s.zones;
    for (int t = 0; t < kCols; ++t) zones[2 + 2 * t] = 1;
    for (int t = 0; t < kCols * kRows; t += kCols) zones[2 + 2 * t] |= 2;
    zones[2 + 2 * 96] = 1;
    zones[2 + 2 * 96 + 1] = 3;
    img_set_ae_zone_cfg(zones.data());
    img_calc_ae_zone(&s.zone);
    img_get_y_histogram(3, &s.bins, s.yhist3.data());
    UB b = 0;
    s.bad_n = img_get_y_histogram(0, &b, s.yhist3.data()) + img_get_y_histogram(65, &b, s.yhist3.data());
    img_set_stat_fifo_obj(other);
    s.foreign = img_dsp_get_aaa_stat(scratch.data());
    img_set_stat_fifo_obj(fifo);
    // The FIFO given back and a shorter object made where it was (first fit
    // from the lowest address): the DSP still names entries in the old FIFO,
    // and one in its first half now starts inside the shorter object but
    // runs past its end (2048 bytes against 96 x 12 + 1024). A second
    // object takes the rest of the old FIFO's memory, so the model's writes
    // land in memory that is taken.
    const UW old_base = iavobj_get_bits_base(fifo);
    if (iavobj_delete(fifo) != 0) return "the FIFO could not be given back";
    const int shorter = iavobj_create(2048, 0);
    if (shorter <= 0 || iavobj_get_bits_base(shorter) != old_base) return "the shorter object is not where the FIFO was";
    // Its block: 2048 + 32 bytes; the rest of the FIFO's 5120 + 32.
    const int rest = iavobj_create(2 * 2560 - 2048 - 32, 0);
    if (rest <= 0 || iavobj_get_bits_base(rest) >= old_base + 2 * 2560) return "the rest of the FIFO is not taken";
    img_set_stat_fifo_obj(shorter);
    constexpr UW kPhys = 0x0fffffffu;
    for (int i = 0; i < 20 && s.tail == 1; ++i) {
      const UW e = iav_get_aaa_stat_entry();
      if ((e & kPhys) == (old_base & kPhys)) {
        const int got = img_dsp_get_aaa_stat(scratch.data());
        if (iav_get_aaa_stat_entry() == e) s.tail = got;
      }
      if (s.tail == 1) dly_tsk(10);
    }
    return "";
  };
  dsprec::Result r = dsprec::record(img, 3, {}, src);
  EXPECT_EQ(r.error, "") << r.run.console;
  std::remove(img.c_str());
  std::remove(scene.c_str());
  return s;
}

TEST(AaaStatistics, TilesAndHistogramsShowTheScene) {
  tsup::require_tool(tsup::python3());
  struct Case {
    const char* scene;
    int grey_of_tile_step;  // 0: flat 100
  };
  for (Case c : {Case{"flat 100", 0}, Case{"tiles 12 8", 1}}) {
    SCOPED_TRACE(c.scene);
    Seen s = statistics_of(c.scene);
    EXPECT_EQ(s.before, -1);
    EXPECT_EQ(s.foreign, -1);
    EXPECT_EQ(s.tail, -1) << "1: no entry in the first half of the old FIFO was seen";
    ASSERT_NE(s.first, 0u);
    ASSERT_NE(s.second, 0u);
    EXPECT_EQ(std::abs(static_cast<int>(s.first) - static_cast<int>(s.second)), 2560);  // the halves in turn
    std::array<std::uint32_t, 64> yhist{};
    for (int t = 0; t < kCols * kRows; ++t) {
      const UB* e = s.blk.data() + 12 * t;
      const int grey = c.grey_of_tile_step != 0 ? 16 + 219 * t / (kCols * kRows - 1) : 100;
      const double per = static_cast<double>(kTw * kTh) / (1 << kShift);
      // Neutral chroma: G, R, Y and B sums alike, the tile's grey per pixel.
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(u16(e + 2 * k) / per, grey, 1.0) << "tile " << t << " field " << k;
      EXPECT_EQ(u16(e + 8), 0u) << t;
      EXPECT_EQ(u16(e + 10), 0u) << t;
    }
    // The post-processing: tile luma and luma 709 the grey, red halved, blue
    // doubled; the zone the top row's mean; 21 bins of three.
    EXPECT_EQ(s.zero_gain, -1);
    EXPECT_EQ(s.rows, kRows);
    EXPECT_EQ(s.cols, kCols);
    int top = 0;
    for (int t = 0; t < kCols * kRows; ++t) {
      const int grey = c.grey_of_tile_step != 0 ? 16 + 219 * t / (kCols * kRows - 1) : 100;
      EXPECT_NEAR(s.y[t], grey, 1) << t;
      EXPECT_NEAR(s.y709[t], grey * 1019 / 1024.0, 2) << t;  // weights of 1019/1024, means truncated
      EXPECT_NEAR(s.rgb[t].r, grey / 2.0, 1) << t;
      EXPECT_NEAR(s.rgb[t].g, grey, 1) << t;
      EXPECT_NEAR(s.rgb[t].b, grey * 2.0, 2) << t;
      if (t < kCols) top += s.y[t];
    }
    int left = 0;
    for (int t = 0; t < kCols * kRows; t += kCols) left += s.y[t];
    EXPECT_EQ(s.zone, (top / kCols + 3 * (left / kRows)) / 4);
    // A python3 reader of the block 0xb6000853 fetched gives the readers'
    // values.
    ASSERT_EQ(s.fetch, 0);
    EXPECT_EQ(s.fetched, s.blk);
    const std::string blk = tsup::temp_path("aaa_block.bin"), zf = tsup::temp_path("aaa_zones.bin");
    ASSERT_TRUE(tsup::write_file(blk, std::vector<std::uint8_t>(s.fetched.begin(), s.fetched.end())));
    ASSERT_TRUE(tsup::write_file(zf, std::vector<std::uint8_t>(s.zones.begin(), s.zones.end())));
    int st = 0;
    const std::string said =
        tsup::run(tsup::python3() + " " + IMAGE_TEST_TOOLS + "/aaa_stat_reader.py " + blk + " " +
                      std::to_string(kCols) + " " + std::to_string(kRows) + " " + std::to_string(kTw) + " " +
                      std::to_string(kTh) + " " + std::to_string(kShift) + " " + std::to_string(kShift) + " 0 2048 1024 512 " +
                      zf + " 3",
                  &st);
    ASSERT_EQ(st, 0) << said;
    std::string want[4];
    for (int t = 0; t < kCols * kRows; ++t) {
      const std::string sep = t == 0 ? "" : " ";
      want[0] += sep + std::to_string(s.y[t]);
      want[1] += sep + std::to_string(s.y709[t]);
      want[2] += sep + std::to_string(s.rgb[t].r) + "/" + std::to_string(s.rgb[t].g) + "/" + std::to_string(s.rgb[t].b);
    }
    want[3] = std::to_string(s.zone);
    for (int i = 0; i < 21; ++i) (want[3] += ' ') += std::to_string(s.yhist3[static_cast<std::size_t>(i)]);
    EXPECT_EQ(said, want[0] + "\n" + want[1] + "\n" + want[2] + "\n" + want[3] + "\n");
    std::remove(blk.c_str());
    std::remove(zf.c_str());
    EXPECT_EQ(s.bins, 21);
    EXPECT_EQ(s.bad_n, -2);
    std::uint64_t total = 0;
    for (int i = 0; i < 64; ++i) {
      yhist[static_cast<std::size_t>(i)] = u32(s.blk.data() + 0x5c0 + 4 * i);
      total += yhist[static_cast<std::size_t>(i)];
    }
    EXPECT_EQ(total, std::uint64_t{kCols * kRows * kTw * kTh});
    if (c.grey_of_tile_step == 0) {
      EXPECT_EQ(yhist[25], total);
      EXPECT_EQ(s.yhist3[8], total);  // bin 25 is in the ninth group of three
      for (int h = 1; h < 4; ++h) EXPECT_EQ(u32(s.blk.data() + 0x5c0 + 256 * h + 4 * 25), total) << "histogram " << h;
    }
  }
}

}  // namespace
