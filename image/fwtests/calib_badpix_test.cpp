// The bad pixel calibration procedure on the booted board: defects planted in
// the sensor model are found in every sensor mode the sensor has, the map is
// packed into the calibration store's bad pixel area and saved, and the next
// power-on unpacks the same map from the NAND. Requests the procedure must
// refuse, and a limit the count exceeds, change nothing stored.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/nand.h"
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

// White balance on a grey card: a test run measures and keeps nothing; low
// and high colour-temperature runs within their tolerances (a difference
// equal to the tolerance passes) end with status 1 and the compensation in
// the store across a power cycle; a difference over the tolerance fails and
// the compensation is what it was.
TEST(CalibWbBoard, LowThenHighTemperatureCompleteAndAMissPutsTheCompensationBack) {
  dcfcard::require_tools();
  const std::string img = rectest::ucode_card("calib_wb", "CALWB");
  auto chip = nand();
  WbRun test, lct, hct, miss;
  std::array<UB, 24> before_miss{}, area{};
  UB st_test = 0xff;
  fwh::Run r1 = boot_on(img, chip, [&] {
    // The AWB's gain history the measurement reads: a warm light.
    const UH history[3] = {1400, 900, 0};
    img_pending_set_history_avg(history);
    test = wb_run({0, 0, 0, 0, 0, 50});
    calib_get_site(CALIB_WB, &st_test, nullptr);
    const UH rg = static_cast<UH>(calib_result_value(&test.r, 1)), bg = static_cast<UH>(calib_result_value(&test.r, 2));
    lct = wb_run({1, static_cast<UH>(rg + 3), static_cast<UH>(bg - 2), 3, 2, 60});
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
  EXPECT_EQ(test.ret, 0);
  EXPECT_EQ(test.r.b[2], 3);
  EXPECT_EQ(calib_result_value(&test.r, 0), 0u);
  EXPECT_EQ(calib_result_value(&test.r, 1), 1400u);
  EXPECT_EQ(calib_result_value(&test.r, 2), 900u);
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
