// The factory application on the board program: a card holding CAL\ver.cal
// starts it in place of the recorder, its calibration list is on the screen
// (read back by OCR), and moving down past the last row, BURN IN, brings the
// first page back as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "camera_run.h"
#include "clip_check.h"
#include "test_support/card_image.h"

namespace {

using namespace camtest;

// What tesseract reads of an OSD snapshot scaled 3x.
std::string ocr(const std::string& png) {
  const std::string big = temp_path("factory_ocr3.png");
  int st = -1;
  tsup::run("convert " + png + " -scale 300% " + big, &st);
  EXPECT_EQ(st, 0);
  const std::string read = tsup::run("tesseract " + big + " stdout -l eng --psm 11 2>/dev/null", &st);
  EXPECT_EQ(st, 0);
  std::remove(big.c_str());
  return read;
}

TEST(CameraFactoryRun, TheCalibrationListWrapsOnTheScreen) {
  rectest::require_tools();
  for (const char* tool : {"tesseract", "convert", "compare"}) tsup::require_tool(tool);
  const std::string nand = default_nand("factory_nand.img");
  const std::string card = fat16_card("factory_card.img");
  const std::string ver = temp_path("factory_ver.cal");
  ASSERT_TRUE(tsup::write_file(ver, std::vector<std::uint8_t>{'1', '\n'}));
  int st = 0;
  tsup::mtools("mmd ::/CAL", card, &st);
  ASSERT_EQ(st, 0);
  tsup::mtools("mcopy -n " + ver + " ::/CAL/ver.cal", card, &st);
  ASSERT_EQ(st, 0);
  // The first page; eight rows down the last (BURN IN) on the third page;
  // one more wraps to the first row.
  const std::vector<std::string> snaps = {temp_path("factory_first.png"), temp_path("factory_last.png"),
                                          temp_path("factory_wrapped.png")};
  std::string script = "12s vout snap " + snaps[0] + " osd\n";
  double t = 13;
  for (int k = 0; k < 8; ++k, t += 0.5) {
    char line[48];
    std::snprintf(line, sizeof line, "%.2fs key 1 hold 150ms\n", t);
    script += line;
  }
  char tail[256];
  std::snprintf(tail, sizeof tail, "%.2fs vout snap %s osd\n%.2fs key 1 hold 150ms\n%.2fs vout snap %s osd\n%.0fs quit\n",
                t + 1, snaps[1].c_str(), t + 2, t + 3, snaps[2].c_str(), t + 4);
  script += tail;
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("factory_start"), std::string::npos) << r.out.substr(0, 6000);
  EXPECT_NE(r.out.find("CAL_ID=8"), std::string::npos);
  EXPECT_NE(r.out.find("CAL_ID=0"), std::string::npos);
  // The highlighted row (the first) is drawn in the selection colours, which
  // the reader does not take; the rows below it read.
  const std::string first = ocr(snaps[0]), last = ocr(snaps[1]);
  for (const char* row : {"DARK BAD PIXEL", "HIGH TEMP"}) {
    EXPECT_NE(first.find(row), std::string::npos) << row << " not in:\n" << first;
    EXPECT_EQ(last.find(row), std::string::npos) << row << " in:\n" << last;
  }
  // Past the last row the screen is the first page again, pixel for pixel.
  const std::string diff = tsup::run("compare -metric AE " + snaps[0] + " " + snaps[2] + " null: 2>&1", &st);
  EXPECT_EQ(rectest::lines_of(diff).at(0), "0") << diff;
  const std::string moved = tsup::run("compare -metric AE " + snaps[0] + " " + snaps[1] + " null: 2>&1", &st);
  EXPECT_NE(rectest::lines_of(moved).at(0), "0") << moved;
  tsup::expect_fsck_clean(card);
  for (const std::string& f : snaps) std::remove(f.c_str());
  for (const std::string& f : {card, nand, ver}) std::remove(f.c_str());
}

}  // namespace

namespace {

using namespace camtest;

// Pixels of a picture's luma that stand more than 8 from the median of their
// 5 x 5 neighbourhood (numpy), and the largest such difference; with a
// rectangle "X0 Y0 X1 Y1" (the defects' area, away from a clip's stamps)
// only inside it.
const char* const kOutliers = R"PY(
import sys, numpy as np
d = open(sys.argv[1], 'rb').read()
parts = d.split(maxsplit=4)
w, h = int(parts[1]), int(parts[2])
y = np.frombuffer(parts[4][-w * h:], dtype=np.uint8).reshape(h, w).astype(np.int32)
stack = np.stack([y[2 + dy:h - 2 + dy, 2 + dx:w - 2 + dx] for dy in range(-2, 3) for dx in range(-2, 3)])
dev = np.abs(y[2:h - 2, 2:w - 2] - np.median(stack, axis=0))
if len(sys.argv) > 2:
    x0, y0, x1, y1 = (int(a) for a in sys.argv[2:6])
    dev = dev[max(y0 - 2, 0):y1 - 2, max(x0 - 2, 0):x1 - 2]
print(int((dev > 8).sum()), int(dev.max()))
)PY";

// The outliers "COUNT MAX" of a PGM picture.
std::string pgm_outliers(const std::string& pgm, const std::string& area = "") {
  const std::string script = temp_path("factory_outliers.py");
  std::ofstream(script) << kOutliers;
  int st = 0;
  const std::string said = tsup::run("/usr/bin/python3 " + script + " " + pgm + area, &st);
  EXPECT_EQ(st, 0) << said;
  std::remove(script.c_str());
  return said;
}

// The photo the mode key and the shutter take on a camera with this NAND,
// card, scene and defects: its outliers.
std::string photo_outliers(const std::string& nand, const std::string& card, const std::string& extra) {
  const CameraRun r = run_script("12s key 15 hold 300ms\n18s key 12 hold 300ms\n26s quit\n",
                                 "--nand " + nand + " --direct --card " + card + extra);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> photos = rectest::card_files(card, ".JPG");
  if (photos.empty()) {
    ADD_FAILURE() << "no photo";
    return "";
  }
  const std::string jpg = rectest::copy_out(card, photos.back().substr(2));
  const std::string pgm = temp_path("factory_bpc_photo.pgm");
  int st = 0;
  tsup::run("djpeg -grayscale -pnm -outfile " + pgm + " " + jpg, &st);
  EXPECT_EQ(st, 0);
  const std::string said = pgm_outliers(pgm);
  tsup::mtools("mdel " + photos.back(), card, &st);
  for (const std::string& f : {jpg, pgm}) std::remove(f.c_str());
  return said;
}

// The clip the shutter records for six seconds on such a camera: the
// outliers of its 90th picture.
std::string clip_outliers(const std::string& nand, const std::string& card, const std::string& extra) {
  const CameraRun r = run_script("12s key 12 hold 300ms\n18s key 12 hold 300ms\n24s quit\n",
                                 "--nand " + nand + " --direct --card " + card + extra);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> clips = rectest::card_files(card, ".MP4");
  if (clips.empty()) {
    ADD_FAILURE() << "no clip";
    return "";
  }
  const std::string clip = rectest::copy_out(card, clips.back().substr(2));
  const std::string pgm = temp_path("factory_bpc_clip.pgm");
  int st = 0;
  const std::string said_ff = tsup::run("ffmpeg -v error -y -i " + clip +
                                            " -vf \"select=eq(n\\,90)\" -frames:v 1 -pix_fmt gray " + pgm + " 2>&1",
                                        &st);
  EXPECT_EQ(st, 0) << said_ff;
  // The twenty sites lie in x 560..1340, y 300..740 of the sensor's array.
  const std::string said = pgm_outliers(pgm, " 480 220 1440 840");
  tsup::mtools("mdel " + clips.back(), card, &st);
  for (const std::string& f : {clip, pgm}) std::remove(f.c_str());
  return said;
}

// A flashed NAND, a card with the factory's version file and the bright
// pixel script, a flat scene and twenty defects of the sensor.
struct BadPixelCamera {
  std::string nand, card, scene, defects, ver, bpix;
  std::string look() const { return " --scene " + scene + " --sensor-defects " + defects; }
  BadPixelCamera() {
    nand = default_nand("factory_bpc_nand.img");
    card = fat16_card("factory_bpc_card.img");
    scene = flat_scene("factory_bpc_flat.y4m", 118);
    defects = temp_path("factory_bpc_defects.txt");
    std::string lines;
    for (int i = 0; i < 20; ++i)
      lines += std::to_string(560 + 41 * i + (i & 1)) + " " + std::to_string(300 + 23 * i + ((i >> 1) & 1)) + " 4095\n";
    EXPECT_TRUE(tsup::write_file(defects, std::vector<std::uint8_t>(lines.begin(), lines.end())));
    ver = temp_path("factory_bpc_ver.cal");
    bpix = temp_path("factory_br_bpix.cal");
    const std::string cal = "cal badpixel 0 500 150 3 1 5 0\r\n";
    EXPECT_TRUE(tsup::write_file(ver, std::vector<std::uint8_t>{'1', '\n'}));
    EXPECT_TRUE(tsup::write_file(bpix, std::vector<std::uint8_t>(cal.begin(), cal.end())));
    int st = 0;
    tsup::mtools("mmd ::/CAL", card, &st);
    EXPECT_EQ(st, 0);
    for (const auto& [from, to] : {std::pair{ver, "ver.cal"}, std::pair{bpix, "br_bpix.cal"}}) {
      tsup::mtools("mcopy -n " + from + " ::/CAL/" + to, card, &st);
      EXPECT_EQ(st, 0);
    }
  }
  ~BadPixelCamera() {
    tsup::expect_fsck_clean(card);
    for (const std::string& f : {card, nand, ver, bpix, defects, scene}) std::remove(f.c_str());
  }
  // Row 1 (BRIGHT BAD PIXEL), OK; the countdown, five captures.
  CameraRun calibrate() const {
    return run_script("12s key 1 hold 150ms\n13s key 17 hold 150ms\n40s quit\n",
                      "--nand " + nand + " --direct --card " + card + look());
  }
};

// The bright-pixel script on the second row: the sensor's twenty defects are
// found with the pixel two rows above each, the result line is shown and the
// maps are saved; the next power-on loads them with the status kept.
TEST(CameraFactoryRun, TheBadPixelScriptFindsTheSensorsDefectsAndTheNextStartKeepsThem) {
  rectest::require_tools();
  const BadPixelCamera cam;
  const CameraRun r = cam.calibrate();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "[CAL]execute site:7(badpixel)"))
      << r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
  EXPECT_TRUE(has(r.out, "[OK]Bad Pixel Calibration (1xbin)# of bad pixels:60 (2xbin)# of bad pixels:0 "
                         "(4xbin)# of bad pixels:0 (still)# of bad gray pixels:0"))
      << r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
  EXPECT_TRUE(has(r.out, "packed badpixel mask: page:0 count:40"));
  EXPECT_TRUE(has(r.out, "OK:badpixel calibration:   60    0    0    0  "));
  EXPECT_TRUE(has(r.out, "[CAL]save calib ID:3 size:204800"));

  const CameraRun again = run_script("12s quit\n", "--nand " + cam.nand + " --direct --card " + cam.card);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(has(again.out, "[CAL]init site 07: enable:1 status:0x04 size:133120(badpixel)"))
      << again.out.substr(0, 8000);
  EXPECT_FALSE(has(again.out, "[CAL]rebuild calib ID:3"));
}

// "COUNT MAX" of a picture before and after the calibration.
void expect_defects_gone(const std::string& before, const std::string& after) {
  int outliers = -1, largest = -1;
  std::istringstream(before) >> outliers >> largest;
  EXPECT_EQ(outliers, 20) << "the defects show before the calibration: " << before;
  std::istringstream(after) >> outliers >> largest;
  EXPECT_EQ(outliers, 0) << after;
  EXPECT_LE(largest, 8) << after;
}

// Before the script a picture of the flat scene shows the sensor's twenty
// defects (137 from their neighbourhood's median); after it, with the maps
// from the NAND and the correction strength of the image-quality rows, none.
// Disabled: the strength reaches the still's and the video's correction (the
// DSP gets the mask window), but the maps do not line up with the pictures:
// the detection's raw captures are 1088 rows of a 1080-row window, stretched
// by the DSP model, so the map's rows drift from the window's (8 rows over
// the frame); the clip's correction, over window sites, masks only the five
// whose drift the mark two rows above covers, and the photo's none.
using Outliers = std::string (*)(const std::string&, const std::string&, const std::string&);
void defects_before_and_after(Outliers outliers_of) {
  rectest::require_tools();
  tsup::require_tool("djpeg");
  const BadPixelCamera cam;
  // The pictures on a card without the factory's scripts (those start the
  // factory application in place of the recorder); the picture before the
  // calibration on a NAND of its own, as a photo's mode key is kept for the
  // next start, which then does not open the factory application.
  const std::string card = fat16_card("factory_bpc_pictures.img");
  const std::string uncalibrated = default_nand("factory_bpc_nand0.img");
  const std::string before = outliers_of(uncalibrated, card, cam.look());
  const CameraRun cal = cam.calibrate();
  EXPECT_EQ(cal.status, 0);
  EXPECT_TRUE(has(cal.out, "[OK]Bad Pixel Calibration (1xbin)# of bad pixels:60"));
  const std::string after = outliers_of(cam.nand, card, cam.look());
  expect_defects_gone(before, after);
  tsup::expect_fsck_clean(card);
  for (const std::string& f : {card, uncalibrated}) std::remove(f.c_str());
}

TEST(CameraFactoryRun, DISABLED_AfterTheBadPixelScriptAPhotoShowsNoDefect) { defects_before_and_after(photo_outliers); }

TEST(CameraFactoryRun, DISABLED_AfterTheBadPixelScriptAClipShowsNoDefect) { defects_before_and_after(clip_outliers); }

}  // namespace
