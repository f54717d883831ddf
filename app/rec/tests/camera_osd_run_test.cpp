// What the recorder's OSD shows on the board program: OSD snaps of the
// preview and of a recording, on the LCD and on a 1080p TV over HDMI, held
// object by object against the layouts and the oracle renderer of the
// resource files (gui/tests/osd_snap_check.py): the whole clock and date,
// the card, battery, resolution and GPS icons, the record and recordable
// times, and nothing drawn anywhere else.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "camera_prefs.h"
#include "camera_run.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

std::string flashed_nand(const std::string& name) {
  const std::string nand = default_nand(name);
  // The default 1080p clips, whose size has its label; the GPS receiver on,
  // so its signal icon shows.
  save_prefs(nand, {{pref_f::gps_power, 0}});
  return nand;
}

// Runs the snap check of one PNG against the expectation (JSON).
void expect_snap(const std::string& png, int layout, const std::string& expect) {
  const std::string json = temp_path("osd_expect.json");
  std::ofstream(json) << expect;
  int st = -1;
  const std::string said = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) +
                                         "/gui/tests/osd_snap_check.py " + std::string(CMAKE_SOURCE_DIR) + " " +
                                         std::string(OSD_ROM_DIR) + " " + png + " " + std::to_string(layout) + " " +
                                         json + " 2>&1",
                                     &st);
  EXPECT_EQ(st, 0) << png << "\n" << said;
  std::remove(json.c_str());
}

// The clock at the snap (whole seconds since power-on at 2013-01-01 00:00)
// shows the tick before it or that second.
std::string clock_texts(int second) {
  std::string s;
  for (int t = second - 2; t <= second; ++t) {
    char b[16];
    std::snprintf(b, sizeof b, "\"00:00:%02d\"", t);
    s += (s.empty() ? "" : ", ") + std::string(b);
  }
  return s;
}

// The record time a snap taken `into` seconds after the record key's press
// shows: the recorder starts on the key's release (0.3 s) and its time
// ticks once a second, so the tick before or that second.
std::string rec_time_texts(double into) {
  std::string s;
  for (int t = static_cast<int>(into) - 1; t <= static_cast<int>(into); ++t) {
    char b[16];
    std::snprintf(b, sizeof b, "\"00:00:%02d\"", t);
    s += (s.empty() ? "" : ", ") + std::string(b);
  }
  return s;
}

// Objects the recorder shows in preview (53 the resolution label, 22 the
// recordable time) and while recording (51 the recording mark, 19 the
// record time), with the clock, date, card, battery and GPS icons; the
// status line (79), the microphone and motion icons may show.
std::string expectation(bool recording, double second, bool exact) {
  const std::string clock =
      exact ? "{\"id\": 27, \"texts\": [" + clock_texts(static_cast<int>(second)) + "]}" : "{\"id\": 27}";
  const std::string date = exact ? "{\"id\": 26, \"texts\": [\"01/01/2013\"]}" : "{\"id\": 26}";
  std::string shown = clock + ", " + date + ", {\"id\": 486}, {\"id\": 43}, {\"id\": 541}";
  if (recording) {
    shown += exact ? ", {\"id\": 51, \"bitmap\": 305}, {\"id\": 19, \"texts\": [" + rec_time_texts(second - 10) + "]}"
                   : ", {\"id\": 51}, {\"id\": 19}";
  } else {
    shown += exact ? ", {\"id\": 53, \"bitmap\": 15}, {\"id\": 22}" : ", {\"id\": 53}, {\"id\": 22}";
  }
  return "{\"shown\": [" + shown + "], \"maybe\": [79, 85, 532, 499, 500, 12, 13, 529, 530, 531]}";
}

TEST(CameraOsd, PreviewAndRecordingShowTheirObjectsWholeOnTheLcdAndTheTv) {
  tsup::require_tool(tsup::python3());
  const std::string nand = flashed_nand("camosd_nand.img");
  const std::string edid_dir = temp_path("camosd_edid");
  int st = -1;
  tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/tools/edid_make.py " + edid_dir, &st);
  ASSERT_EQ(st, 0);
  struct Output {
    const char* name;
    std::string options;
    int layout;
  };
  for (const Output& o : {Output{"lcd", "", 0}, Output{"tv", "--hdmi " + edid_dir + "/tv1080.bin", 1}}) {
    SCOPED_TRACE(o.name);
    const std::string card = fat16_card(std::string("camosd_card_") + o.name + ".img");
    const std::string preview = temp_path(std::string("camosd_preview_") + o.name + ".png");
    const std::string rec = temp_path(std::string("camosd_rec_") + o.name + ".png");
    const std::string rec_early = temp_path(std::string("camosd_rec_early_") + o.name + ".png");
    const CameraRun r = run_script("9s vout snap " + preview + " osd\n10s key 12 hold 300ms\n12500ms vout snap " +
                                       rec_early + " osd\n14500ms vout snap " + rec +
                                       " osd\n15s key 12 hold 300ms\n17s quit\n",
                                   "--nand " + nand + " --card " + card + " --mic tone:1000 " + o.options);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_snap(preview, o.layout, expectation(false, 9, o.layout == 0));
    expect_snap(rec_early, o.layout, expectation(true, 12.5, o.layout == 0));
    expect_snap(rec, o.layout, expectation(true, 14.5, o.layout == 0));
    // The record time moves on between the two snaps on every output (on a
    // scaled output, its box's pixels change).
    int same = -1;
    const std::string said =
        tsup::run(tsup::python3() + " -c 'import sys; sys.path.insert(0, sys.argv[1] + \"/tools\"); "
                                    "import gui_layouts as L; from PIL import Image; "
                                    "a, b = (Image.open(p).convert(\"RGB\") for p in sys.argv[2:4]); "
                                    "lw, lh, _ = L.LAYOUTS[int(sys.argv[4])]; x, y, w, h = L.box(19, int(sys.argv[4])); "
                                    "sx, sy = a.size[0] / lw, a.size[1] / lh; "
                                    "r = (int(x * sx), int(y * sy), int((x + w) * sx), int((y + h) * sy)); "
                                    "sys.exit(a.crop(r).tobytes() == b.crop(r).tobytes())' " +
                      std::string(CMAKE_SOURCE_DIR) + " " + rec_early + " " + rec + " " + std::to_string(o.layout) +
                      " 2>&1",
                  &same);
    EXPECT_EQ(same, 0) << "the record time stood still between " << rec_early << " and " << rec << "\n" << said;
  }
}

// A TV plugged while the camera runs and pulled again: the OSD follows the
// picture each time, the TV's layout on the TV after the plug and the LCD's
// on the LCD after the pull, whole.
TEST(CameraOsd, ATvPluggedAndPulledWhileRunningShowsTheOsdOnEachOutput) {
  tsup::require_tool(tsup::python3());
  const std::string nand = flashed_nand("camosd_plug_nand.img");
  const std::string edid_dir = temp_path("camosd_plug_edid");
  int st = -1;
  tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/tools/edid_make.py " + edid_dir, &st);
  ASSERT_EQ(st, 0);
  const std::string card = fat16_card("camosd_plug_card.img");
  const std::string before = temp_path("camosd_plug_lcd_before.png");
  const std::string tv = temp_path("camosd_plug_tv.png");
  const std::string after = temp_path("camosd_plug_lcd_after.png");
  const CameraRun r = run_script("7s vout snap " + before + " osd\n9s hdmi plug " + edid_dir +
                                     "/tv1080.bin\n13s vout snap " + tv + " osd\n15s hdmi unplug\n19s vout snap " +
                                     after + " osd\n20s quit\n",
                                 "--nand " + nand + " --card " + card);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_snap(before, 0, expectation(false, 7, true));
  expect_snap(tv, 1, expectation(false, 13, false));
  expect_snap(after, 0, expectation(false, 19, true));
  for (const std::string& f : {nand, card, before, tv, after}) std::remove(f.c_str());
}

}  // namespace
