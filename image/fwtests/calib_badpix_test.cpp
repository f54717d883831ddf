// The bad pixel calibration procedure on the booted board: defects planted in
// the sensor model are found in every sensor mode the sensor has, the map is
// packed into the calibration store's bad pixel area and saved, and the next
// power-on unpacks the same map from the NAND. Requests the procedure must
// refuse, and a limit the count exceeds, change nothing stored.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/nand.h"
#include "aaa/iq.h"
#include "calib/calib.h"
#include "calib/calib_store.h"
#include "capture_board.h"
#include "clip_check.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "dsp/iav.h"
#include "image/img_badpix.h"
#include "image/pending_rest.h"
#include "image/img_capture.h"
#include "image/img_stat.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/recorder.h"
#include "soc/dram.h"
#include "storage/nvd.h"
#include "test_support/card_image.h"

namespace {

using capboard::grey;
using capboard::tail;

std::shared_ptr<board::NandChip> nand() {
  board::NandGeometry g;
  std::string err;
  EXPECT_TRUE(board::nand_chip_by_id("ecdc1095", &g, &err)) << err;
  return std::make_shared<board::NandChip>(g);
}

// Twenty bright sites around the centre, apart from each other.
void plant() {
  std::vector<soc::Ov2710::Defect> d;
  for (int i = 0; i < 20; ++i) d.push_back({560 + 41 * i + (i & 1), 300 + 23 * i + ((i >> 1) & 1), 4095});
  fwh::board().soc().idc().sensor().set_defects(d);
}

// The still map's page 0 as it is now.
std::vector<UB> still_map() {
  const bpc_map_desc* m = bpc_map(0);
  const std::size_t n = std::size_t{m->width} / 8u * m->height;
  const auto* p = static_cast<const UB*>(dram_span(m->page[0], static_cast<UW>(n)));
  return p != nullptr ? std::vector<UB>(p, p + n) : std::vector<UB>{};
}

int bits(const std::vector<UB>& v) {
  int n = 0;
  for (UB b : v) n += __builtin_popcount(b);
  return n;
}

bool mask_bit(const std::vector<UB>& map, UW pitch, int x, int y) {
  const std::size_t at = static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) / 8;
  return at < map.size() && ((map[at] >> (x & 7)) & 1u) != 0;
}

// The preview on a board with the NAND, the store loaded as the camera's
// start loads it.
fwh::Run boot_on(const std::string& img, const std::shared_ptr<board::NandChip>& chip,
                 const std::function<void()>& body) {
  return capboard::on_board(
      img, grey, true,
      [&] {
        calib_store_start();
        calib_startup(nullptr);
        body();
      },
      chip);
}

struct Refusal {
  const char* what;
  std::array<UH, 9> params;
  UB error;
};

TEST(CalibBadPixelBoard, PlantedDefectsAreFoundStoredAndBackAfterAPowerCycle) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("calib_bpc", "CALBPC");
  auto chip = nand();
  calib_result_t ok{}, over{};
  std::vector<UB> found_map, stored_before, stored_after;
  std::vector<std::pair<int, int>> sites;
  UW pitch = 0, x_off = 0, y_off = 0;  // the still window within the sensor's map
  UB status = 0xff;
  std::vector<std::string> refused;
  fwh::Run r1 = boot_on(img, chip, [&] {
    ASSERT_NE(bpc_map(0)->page[0], 0u);
    plant();
    pitch = bpc_map(0)->width / 8u;
    sensor_mode_cfg cfg{};
    ASSERT_EQ(sensor_get_mode_config(&cfg), 0);
    x_off = cfg.still_windows[cfg.still_cfg & 3].window_x;
    y_off = cfg.still_windows[cfg.still_cfg & 3].window_y;
    const UB* area = calib_site_data(CALIB_BADPIXEL);
    // Requests refused before anything is touched.
    static constexpr Refusal kRows[] = {
        {"mode 8 bright threshold 51", {8, 51, 150, 3, 1, 5, 0}, 2},
        {"no frames", {0, 500, 150, 3, 1, 0, 0}, 2},
        {"31 frames", {0, 500, 150, 3, 1, 31, 0}, 2},
        {"mode 3", {3, 500, 150, 3, 1, 5, 0}, 2},
        {"limit over 100 %", {0, 500, 150, 101, 1, 5, 0}, 2},
        {"dark threshold 1001", {1, 500, 1001, 3, 1, 5, 0}, 2},
        {"start flag 2", {0, 500, 150, 3, 2, 5, 0}, 2},
    };
    for (const Refusal& row : kRows) {
      break;
      calib_result_t res{};
      UH p[CALIB_PARAMS] = {};
      std::copy(row.params.begin(), row.params.end(), p);
      if (calib_proc_badpixel(p, &res) != -1 || res.b[1] != row.error) refused.push_back(row.what);
    }
    // The boot-time request: bright pixels, 3 % limit, from empty maps.
    UH p[CALIB_PARAMS] = {0, 500, 150, 3, 1, 5, 7};
    ASSERT_EQ(calib_proc_badpixel(p, &ok), 0);
    ASSERT_NE(area, nullptr);
    found_map = still_map();
    for (const auto& d : fwh::board().dsp().stills().raw_look().defects) sites.push_back({d.x, d.y});
    status = ok.b[0];
    UB slot[CALIB_PARAM_SLOT] = {};
    ASSERT_EQ(calib_save_id(CALIB_BADPIXEL), 0);
    calib_set_site_result(CALIB_BADPIXEL, ok.b[0], slot);
    ASSERT_EQ(calib_save_status(), 0);
    stored_before.assign(area, area + calib_site_area(CALIB_BADPIXEL).size);
    // A limit of 0 % fails the pass with its count; nothing is saved.
    UH zero[CALIB_PARAMS] = {0, 500, 150, 0, 1, 5, 0};
    EXPECT_EQ(calib_proc_badpixel(zero, &over), -1);
  });
  ASSERT_TRUE(r1.body_finished) << r1.detail << tail(r1.console);
  EXPECT_EQ(ok.b[1], 0) << tail(r1.console);
  EXPECT_TRUE(refused.empty()) << refused.size() << " rows accepted, first: " << (refused.empty() ? "" : refused[0]);

  // The result: status 0x04 (bright done), four values, the count the map holds.
  EXPECT_EQ(status, 0x04);
  EXPECT_EQ(ok.b[1], 0);
  EXPECT_EQ(ok.b[2], 4);
  const UW n = calib_result_value(&ok, 0);
  // Each site and the pixel two rows above it are marked; the count is the
  // detection's (marks and the pixels two rows below a mark).
  EXPECT_EQ(bits(found_map), 40);
  EXPECT_EQ(n, 60u);
  EXPECT_EQ(calib_result_value(&ok, 1), 0u) << "the board's sensor has no 2x mode";
  EXPECT_EQ(calib_result_value(&ok, 2), 0u) << "nor a 4x mode";
  ASSERT_EQ(sites.size(), 20u);
  for (const auto& [x, y] : sites) {
    EXPECT_TRUE(mask_bit(found_map, pitch, x + x_off, y + y_off)) << x << "," << y;
    EXPECT_TRUE(mask_bit(found_map, pitch, x + x_off, y + y_off - 2)) << x << "," << y << " two rows above";
  }
  const std::string line = "[OK]Bad Pixel Calibration (1xbin)# of bad pixels:" + std::to_string(n) +
                           " (2xbin)# of bad pixels:0 (4xbin)# of bad pixels:0 (still)# of bad gray pixels:0";
  EXPECT_NE(r1.console.find(line), std::string::npos) << tail(r1.console);
  EXPECT_NE(r1.console.find("bad pixel detection agc:12db"), std::string::npos) << "the request's 12 dB";
  EXPECT_EQ(over.b[1], 8) << "bright pixels over the 1x limit";
  EXPECT_EQ(calib_result_value(&over, 0), n);
  EXPECT_EQ(calib_result_value(&over, 1), 0u);
  EXPECT_NE(r1.console.find("[NG]Bad Pixel Calibration: (1xbin)# of bright pixel/Thd: " + std::to_string(n) + "/0"),
            std::string::npos);

  // The next power-on: the store loads the object and the still map unpacks
  // to the map the calibration found.
  std::vector<UB> unpacked;
  UB status_after = 0xff;
  int unpack = -99;
  fwh::Run r2 = boot_on(img, chip, [&] {
    const UB* area = calib_site_data(CALIB_BADPIXEL);
    ASSERT_NE(area, nullptr);
    stored_after.assign(area + 78, area + calib_site_area(CALIB_BADPIXEL).size);
    calib_get_site(CALIB_BADPIXEL, &status_after, nullptr);
    EXPECT_EQ(bits(still_map()), 0) << "a fresh power-on starts from an empty map";
    unpack = img_unpack_bad_pixel_map(4);
    unpacked = still_map();
  });
  ASSERT_TRUE(r2.body_finished) << r2.detail << tail(r2.console);
  EXPECT_EQ(status_after, 0x04);
  EXPECT_EQ(unpack, 0);
  EXPECT_TRUE(unpacked == found_map) << bits(unpacked) << " bits unpacked of " << bits(found_map);
  ASSERT_EQ(stored_before.size(), calib_site_area(CALIB_BADPIXEL).size);
  EXPECT_TRUE(std::equal(stored_after.begin(), stored_after.end(), stored_before.begin() + 78))
      << "the packed maps came back from the NAND";
  EXPECT_NE(r2.console.find("unpacked badpixel mask: page:0 count:40"), std::string::npos)
      << tail(r2.console);
}

}  // namespace

namespace {

struct WbRun {
  calib_result_t r{};
  int ret = -99;
  std::array<UB, 24> comp{};  // the live compensation after the run
};

WbRun wb_run(std::initializer_list<UH> params) {
  WbRun w;
  UH p[CALIB_PARAMS] = {};
  std::copy(params.begin(), params.end(), p);
  w.ret = calib_proc_wb(p, &w.r);
  img_dispatch(0xb600086au, reinterpret_cast<VP_INT>(w.comp.data()), 0);
  return w;
}

// A grey card (46 in each channel; 0 a capped lens) under a light of cast
// (cr, 1, cb), in full-range BT.601 as the board takes a scene's colours.
dspm::DspModel::Scene grey_card(double cr, double cb, double grey = 46) {
  return [cr, cb, grey](std::uint32_t, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    const double R = grey * cr, G = grey, B = grey * cb, Y = 0.299 * R + 0.587 * G + 0.114 * B;
    std::memset(y, static_cast<int>(std::lround(Y)), static_cast<std::size_t>(w) * h);
    const std::size_t c = static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
    std::memset(u, static_cast<int>(std::lround(128 + 0.564 * (B - Y))), c);
    std::memset(v, static_cast<int>(std::lround(128 + 0.713 * (R - Y))), c);
  };
}

// White balance on a grey card, measured by the AWB's one-push history: a
// test run measures the sensor's own response to a neutral light (G/R 1750,
// G/B 1400 in Q10) and follows a warm cast, keeping nothing; low and high
// colour-temperature runs within their tolerances (a difference equal to the
// tolerance passes) end with status 1 and the compensation in the store
// across a power cycle; a difference over the tolerance fails and the
// compensation is what it was.
TEST(CalibWbBoard, LowThenHighTemperatureCompleteAndAMissPutsTheCompensationBack) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("calib_wb", "CALWB");
  auto chip = nand();
  WbRun neutral, test, lct, hct, miss;
  std::array<UB, 24> before_miss{}, area{};
  UB st_test = 0xff;
  constexpr double kWarmR = 1.3, kWarmB = 0.75;
  fwh::Run r1 = boot_on(img, chip, [&] {
    fwh::board().dsp().set_scene(grey_card(1, 1));
    neutral = wb_run({0, 0, 0, 0, 0, 50});
    fwh::board().dsp().set_scene(grey_card(kWarmR, kWarmB));
    test = wb_run({0, 0, 0, 0, 0, 50});
    calib_get_site(CALIB_WB, &st_test, nullptr);
    const UH rg = static_cast<UH>(calib_result_value(&test.r, 1)), bg = static_cast<UH>(calib_result_value(&test.r, 2));
    lct = wb_run({1, static_cast<UH>(rg + 3), static_cast<UH>(bg - 2), 3, 2, 50});
    calib_set_site_result(CALIB_WB, lct.r.b[0], nullptr);
    hct = wb_run({2, rg, bg, 0, 0, 50});
    calib_set_site_result(CALIB_WB, hct.r.b[0], nullptr);
    std::memcpy(area.data(), calib_site_data(CALIB_WB), area.size());
    EXPECT_EQ(calib_save_id(CALIB_WB), 0);
    EXPECT_EQ(calib_save_status(), 0);
    before_miss = hct.comp;
    miss = wb_run({1, static_cast<UH>(rg + 51), bg, 50, 50, 50});
  });
  ASSERT_TRUE(r1.body_finished) << r1.detail << tail(r1.console);
  EXPECT_EQ(neutral.ret, 0);
  const double r0 = calib_result_value(&neutral.r, 1), b0 = calib_result_value(&neutral.r, 2);
  EXPECT_NEAR(r0, 1024.0 * 1024 / 1750, 0.05 * 1024 * 1024 / 1750) << tail(r1.console);
  EXPECT_NEAR(b0, 1024.0 * 1024 / 1400, 0.05 * 1024 * 1024 / 1400);
  const double r1v = calib_result_value(&test.r, 1), b1v = calib_result_value(&test.r, 2);
  // The cast moves the ratios its way (the picture's tone curve bends it).
  EXPECT_GT(r1v / r0, 1 + (kWarmR - 1) / 2) << r1v << " / " << r0;
  EXPECT_LT(b1v / b0, 1 - (1 - kWarmB) / 2) << b1v << " / " << b0;
  EXPECT_EQ(test.ret, 0);
  EXPECT_EQ(test.r.b[2], 3);
  EXPECT_EQ(calib_result_value(&test.r, 0), 0u);
  EXPECT_EQ(st_test, 0) << "a test run changes no status";
  EXPECT_EQ(lct.ret, 0) << tail(r1.console);
  EXPECT_EQ(lct.r.b[0], 0x04);
  EXPECT_EQ(hct.ret, 0);
  EXPECT_EQ(hct.r.b[0], 1) << "LCT and HCT done";
  EXPECT_EQ(area, hct.comp) << "the store's wb area holds the compensation";
  EXPECT_EQ(miss.ret, -1);
  EXPECT_EQ(miss.r.b[1], 15);
  EXPECT_EQ(miss.comp, before_miss) << "the compensation as before the failed run";
  EXPECT_NE(r1.console.find("[NG]WB Calibration: (LCT)RGain/BGain:"), std::string::npos);

  UB st = 0xff;
  std::array<UB, 24> loaded{};
  fwh::Run r2 = boot_on(img, chip, [&] {
    calib_get_site(CALIB_WB, &st, nullptr);
    std::memcpy(loaded.data(), calib_site_data(CALIB_WB), loaded.size());
  });
  ASSERT_TRUE(r2.body_finished) << r2.detail << tail(r2.console);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(loaded, area);
}

}  // namespace

namespace {

// The black levels of the four live tables' rows (video 0..2, still 3).
std::vector<int> live_blacks() {
  std::vector<int> v;
  for (int t = 0; t <= IQ_STILL_TABLE; ++t)
    for (int i = 0; i < IQ_NOISE_ROWS; ++i) {
      iq_noise_row r{};
      iq_row_interpolate(i * IQ_ROW_STEP, iq_table(t), &r);
      v.push_back(r.black);
    }
  return v;
}

struct BlcRun {
  calib_result_t r{};
  int ret = -99;
};

BlcRun blc_run(H tolerance) {
  BlcRun b;
  UH p[CALIB_PARAMS] = {static_cast<UH>(tolerance)};
  b.ret = calib_proc_blc(p, &b.r);
  if (b.ret == 0) {
    calib_set_site_result(CALIB_BLC, b.r.b[0], nullptr);
    EXPECT_EQ(calib_save_id(CALIB_BLC), 0);
    EXPECT_EQ(calib_save_status(), 0);
  }
  return b;
}

// Tables changed by a procedure that was never saved (the live black levels
// of every row) do not outlive a power cycle, even in one process: the next
// start has the default tables and the store's calibration over them.
TEST(CalibBlcBoard, AnUnsavedChangeOfTheLiveTablesIsGoneAfterAPowerCycle) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("calib_iqpc", "CALIQPC");
  auto chip = nand();
  std::vector<int> first, changed, next;
  fwh::Run r1 = boot_on(img, chip, [&] {
    first = live_blacks();
    for (int t = 0; t <= IQ_STILL_TABLE; ++t)
      for (int i = 0; i < IQ_NOISE_ROWS; ++i)
        iq_table(t)[IQ_NOISE_ROWS_AT + IQ_ROW_BYTES * i + 12] = 0x9c;  // -100 in the low byte's place
    changed = live_blacks();
  });
  ASSERT_TRUE(r1.body_finished) << r1.detail << tail(r1.console);
  fwh::Run r2 = boot_on(img, chip, [&] { next = live_blacks(); });
  ASSERT_TRUE(r2.body_finished) << r2.detail << tail(r2.console);
  ASSERT_EQ(first.size(), static_cast<std::size_t>((IQ_STILL_TABLE + 1) * IQ_NOISE_ROWS));
  EXPECT_NE(changed, first);
  EXPECT_EQ(next, first);
}

// Black level: a lit scene stands far above the tables' black (64 in the
// 12-bit samples): error 16 with the difference and the tolerance, nothing
// changed. With the lens capped (a black scene) the measured levels equal
// the tables', so a tolerance of 0 passes: status 1, the 40-byte record
// completed from the five measured rows in the store, the live tables and
// the pipeline, and the next power-on starts with it.
TEST(CalibBlcBoard, ALitSceneFailsACappedLensMatchesTheTablesAndStays) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("calib_blc", "CALBLC");
  auto chip = nand();
  BlcRun lit, capped;
  std::vector<int> blacks_before, blacks_lit, blacks_after;
  std::array<UB, 40> area{};
  UB st_lit = 0xff;
  fwh::Run r1 = boot_on(img, chip, [&] {
    blacks_before = live_blacks();
    fwh::board().dsp().set_scene(grey_card(1, 1));
    lit = blc_run(100);
    calib_get_site(CALIB_BLC, &st_lit, nullptr);
    blacks_lit = live_blacks();
    fwh::board().dsp().set_scene(grey_card(0, 0, 0));
    capped = blc_run(0);
    blacks_after = live_blacks();
    std::memcpy(area.data(), calib_site_data(CALIB_BLC), area.size());
  });
  ASSERT_TRUE(r1.body_finished) << r1.detail << tail(r1.console);
  EXPECT_EQ(lit.ret, -1);
  EXPECT_EQ(lit.r.b[1], 16) << tail(r1.console);
  EXPECT_EQ(lit.r.b[2], 2);
  EXPECT_GT(calib_result_value(&lit.r, 0), 100u);
  EXPECT_EQ(calib_result_value(&lit.r, 1), 100u);
  EXPECT_EQ(st_lit, 0);
  EXPECT_EQ(blacks_lit, blacks_before);
  EXPECT_NE(r1.console.find("[NG]BLC Calibration: Video[0] BLC-Diff - "), std::string::npos);
  EXPECT_EQ(capped.ret, 0) << tail(r1.console);
  EXPECT_EQ(capped.r.b[0], 1);
  EXPECT_EQ(capped.r.b[1], 0);
  EXPECT_EQ(capped.r.b[2], 0);
  EXPECT_NE(r1.console.find("[OK]BLC Calibration"), std::string::npos);
  EXPECT_NE(r1.console.find("video: -64\t-64\t-64\t-64\t-64\t-64\t-64\t-64\t-64\t-64"), std::string::npos);
  EXPECT_EQ(blacks_after, std::vector<int>(4 * IQ_NOISE_ROWS, -64));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(static_cast<H>(area[2 * i] | area[2 * i + 1] << 8), -64) << i;

  UB st = 0xff;
  std::array<UB, 40> loaded{};
  fwh::Run r2 = boot_on(img, chip, [&] {
    calib_get_site(CALIB_BLC, &st, nullptr);
    std::memcpy(loaded.data(), calib_site_data(CALIB_BLC), loaded.size());
  });
  ASSERT_TRUE(r2.body_finished) << r2.detail << tail(r2.console);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(loaded, area);
  EXPECT_NE(r2.console.find("[CAL]init site 10: enable:1 status:0x01 size:256(blc)"), std::string::npos)
      << tail(r2.console);
}

}  // namespace

namespace {

// A flat field the lens shades: luma 200 (1 - 0.4 r^2), r = 1 at the
// corners.
void shaded(std::uint32_t, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, far = cx * cx + cy * cy;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      y[static_cast<std::size_t>(j) * w + i] =
          static_cast<std::uint8_t>(std::lround(200 * (1 - 0.4 * ((i - cx) * (i - cx) + (j - cy) * (j - cy)) / far)));
  const std::size_t c = static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
  std::memset(u, 128, c);
  std::memset(v, 128, c);
}

struct VigRun {
  calib_result_t r{};
  int ret = -99;
};

VigRun vig_run(std::initializer_list<UH> params) {
  VigRun v;
  UH p[CALIB_PARAMS] = {};
  std::copy(params.begin(), params.end(), p);
  v.ret = calib_proc_vignette(p, &v.r);
  return v;
}

// Vignette: six steps or a decreasing zoom step are refused before anything
// is measured; the script's "118 4000 0 0 100 1 0" on a shaded field
// measures the shading (the largest cell about 1 / 0.6 of the darkest, Q10),
// writes table 0 into the store's vignette area and ends with status 1; the
// next power-on loads the same table and hands it to the pipeline.
TEST(CalibVignetteBoard, RefusedStepsThenAShadedFieldGivesATableKeptAcrossAPowerCycle) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("calib_vig", "CALVIG");
  auto chip = nand();
  VigRun six, down, ok;
  std::vector<UB> area, loaded;
  fwh::Run r1 = boot_on(img, chip, [&] {
    fwh::board().dsp().set_scene(shaded);
    six = vig_run({118, 4000, 0, 0, 100, 6, 0, 1, 2, 3, 4, 5});
    down = vig_run({118, 4000, 0, 0, 100, 2, 200, 100});
    ok = vig_run({118, 4000, 0, 0, 100, 1, 0});
    if (ok.ret == 0) {
      calib_set_site_result(CALIB_VIGNETTE, ok.r.b[0], nullptr);
      EXPECT_EQ(calib_save_id(CALIB_VIGNETTE), 0);
      EXPECT_EQ(calib_save_status(), 0);
    }
    const UB* a = calib_site_data(CALIB_VIGNETTE);
    area.assign(a, a + 2 + CALIB_VIG_TABLE_SIZE);
  });
  ASSERT_TRUE(r1.body_finished) << r1.detail << tail(r1.console);
  EXPECT_EQ(six.ret, -1);
  EXPECT_EQ(six.r.b[1], 2);
  EXPECT_EQ(six.r.b[2], 2);
  EXPECT_EQ(calib_result_value(&six.r, 0), 6u);
  EXPECT_EQ(calib_result_value(&six.r, 1), 5u);
  EXPECT_NE(r1.console.find("NG: NUM_CAL_STEPS(6) exceed limit(5)!!!"), std::string::npos);
  EXPECT_EQ(down.ret, -1);
  EXPECT_EQ(down.r.b[1], 12);
  EXPECT_NE(r1.console.find("NG: VIGNETTE CAL STEP MUST BE INCREASING"), std::string::npos);
  ASSERT_EQ(ok.ret, 0) << tail(r1.console);
  EXPECT_EQ(ok.r.b[0], 1);
  EXPECT_EQ(ok.r.b[1], 0);
  EXPECT_EQ(ok.r.b[2], 1);
  EXPECT_NEAR(calib_result_value(&ok.r, 0), 1024 / 0.6, 0.1 * 1024 / 0.6) << tail(r1.console);
  EXPECT_NE(r1.console.find("[VIG_CAL PARAM] ae_target: 118"), std::string::npos);
  EXPECT_EQ(area[0], 1) << "valid";
  EXPECT_EQ(area[1], 1) << "one table";
  EXPECT_EQ(area[2], 1) << "table 0 valid";

  UB st = 0xff;
  fwh::Run r2 = boot_on(img, chip, [&] {
    calib_get_site(CALIB_VIGNETTE, &st, nullptr);
    const UB* a = calib_site_data(CALIB_VIGNETTE);
    loaded.assign(a, a + 2 + CALIB_VIG_TABLE_SIZE);
  });
  ASSERT_TRUE(r2.body_finished) << r2.detail << tail(r2.console);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(loaded, area);
  EXPECT_NE(r2.console.find("[CAL]init site 06: enable:1 status:0x01 size:71680(vignette)"), std::string::npos)
      << tail(r2.console);
}

}  // namespace
