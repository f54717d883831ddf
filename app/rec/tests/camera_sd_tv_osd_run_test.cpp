// The recorder's OSD on standard-definition TVs (480 and 576 lines), whose
// OSD buffer is the output's own size: the TV layout (720 x 480) shows
// whole, from its top-left corner, held object by object against the
// layouts and the oracle renderer (gui/tests/osd_snap_check.py). On a
// 480-line output the layout is drawn 1:1, so the clock, the date and the
// labels are compared pixel for pixel with what the oracle draws.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "camera_prefs.h"
#include "camera_run.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

std::pair<int, int> png_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char h[24] = {};
  if (!f.read(reinterpret_cast<char*>(h), 24)) return {0, 0};
  auto be = [&h](int o) { return h[o] << 24 | h[o + 1] << 16 | h[o + 2] << 8 | h[o + 3]; };
  return {be(16), be(20)};
}

std::string check_snap(const std::string& png, const std::string& expect) {
  const std::string json = temp_path("sdtv_osd_expect.json");
  std::ofstream(json) << expect;
  int st = -1;
  const std::string said = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) +
                                         "/gui/tests/osd_snap_check.py " + std::string(CMAKE_SOURCE_DIR) + " " +
                                         std::string(OSD_ROM_DIR) + " " + png + " 1 " + json + " 2>&1",
                                     &st);
  std::remove(json.c_str());
  return st == 0 ? std::string() : said.empty() ? "failed" : said;
}

std::string clock_texts(int second) {
  std::string s;
  for (int t = second - 2; t <= second; ++t) {
    char b[16];
    std::snprintf(b, sizeof b, "\"00:00:%02d\"", t);
    s += (s.empty() ? "" : ", ") + std::string(b);
  }
  return s;
}

// Preview: clock, date, card, battery, GPS icons, the resolution label and
// the recordable time; exact texts where the layout is drawn 1:1.
std::string preview_expectation(int second, bool exact) {
  const std::string clock =
      exact ? "{\"id\": 27, \"texts\": [" + clock_texts(second) + "]}" : "{\"id\": 27}";
  const std::string date = exact ? "{\"id\": 26, \"texts\": [\"01/01/2013\"]}" : "{\"id\": 26}";
  const std::string label = exact ? "{\"id\": 53, \"bitmap\": 15}" : "{\"id\": 53}";
  return "{\"shown\": [" + clock + ", " + date + ", {\"id\": 486}, {\"id\": 43}, {\"id\": 541}, " + label +
         ", {\"id\": 22}], \"maybe\": [79, 85, 532, 499, 500, 12, 13, 529, 530, 531]}";
}

// One TV (its EDID fixture), the preference's TV type (1 PAL): the OSD snap
// in preview at the output's size, each object of the TV layout whole.
void expect_tv_layout_whole(const char* edid, W tv_type, int width, int height) {
  tsup::require_tool(tsup::python3());
  const std::string edid_dir = temp_path(std::string("sdtv_osd_edid_") + edid);
  int st = -1;
  tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/tools/edid_make.py " + edid_dir, &st);
  ASSERT_EQ(st, 0);
  const std::string nand = default_nand(std::string("sdtv_osd_nand_") + edid + ".img");
  save_prefs(nand, {{pref_f::gps_power, 0}, {pref_f::tv_type, tv_type}});
  const std::string card = fat16_card(std::string("sdtv_osd_card_") + edid + ".img");
  const std::string snap = temp_path(std::string("sdtv_osd_") + edid + ".png");
  const CameraRun r = run_script("9s vout snap " + snap + " osd\n10s quit\n",
                                 "--nand " + nand + " --card " + card + " --hdmi " + edid_dir + "/" + edid + ".bin");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::pair<int, int> size = png_size(snap);
  EXPECT_EQ(size, (std::pair<int, int>{width, height}));
  const bool one_to_one = size == std::pair<int, int>{720, 480};
  EXPECT_EQ(check_snap(snap, preview_expectation(9, one_to_one)), "") << snap;
  for (const std::string& f : {nand, card, snap}) std::remove(f.c_str());
}

// A TV that takes 480i alone (VIC 6): the TV layout 1:1, every text whole.
TEST(CameraOsd, A480LineTvShowsTheTvLayoutWhole) { expect_tv_layout_whole("svd6", 0, 720, 480); }

// A PAL camera (preference tv_type 1) with a TV that takes 576p: its start
// resets the windows with the three-word removal record.
TEST(CameraOsd, A576LineTvOfAPalCameraShowsTheTvLayoutWhole) {
  expect_tv_layout_whole("svd6_17", 1, 720, 576);
}

}  // namespace
