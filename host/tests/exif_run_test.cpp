// A photo's EXIF shooting values on the whole camera: a flashed NAND with
// the default preferences, a grey card under a dim light (--scene-light -2),
// the mode key to the photo capturer and the shutter. exiftool reads the
// exposure the sensor held, the lens's values and the ISO of the still.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "camera_run.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

TEST(CameraExifRun, APhotosExifTellsTheExposureItWasTakenWith) {
  for (const char* t : {"exiftool", "mcopy", "mdir", "mkfs.fat"}) tsup::require_tool(t);
  const std::string scene = patches_scene("exifrun_patches.y4m");
  const std::string nand = default_nand("exifrun_nand.img");
  const std::string card = fat16_card("exifrun_card.img");
  const std::string outputs = temp_path("exifrun_outputs.txt");
  const CameraRun r = run_script("0s gpio 47 1\n6s key 15 hold 300ms\n12s key 12 hold 300ms\n18s quit\n",
                                 "--nand " + nand + " --card " + card + " --scene " + scene +
                                     " --scene-light -2 --outputs " + outputs);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string listed = tsup::mtools("mdir -/ -b ::/DCIM", card);
  const std::size_t at = listed.find(".JPG");
  ASSERT_NE(at, std::string::npos) << listed;
  const std::size_t start = listed.rfind('\n', at) + 1;
  const std::string photo = temp_path("exifrun.jpg");
  tsup::mtools("mcopy -o " + listed.substr(start, at + 4 - start) + " " + photo, card);
  // The last exposure the sensor took before the shutter.
  long long us = 0, lines = 0;
  {
    std::istringstream in(tsup::read_text(outputs));
    for (std::string line; std::getline(in, line);) {
      long long t = 0, e = 0, n = 0;
      if (std::sscanf(line.c_str(), "%lld sensor exposure %lld gain %*d lines %lld", &t, &e, &n) == 3 && t < 12000000)
        us = e, lines = n;
    }
  }
  ASSERT_GT(lines, 0);
  const std::string v = tsup::run("exiftool -s3 -n -ExposureTime -FNumber -FocalLength -ISO -ExposureCompensation " +
                                  photo + " 2>&1");
  std::istringstream in(v);
  double exposure = 0, f = 0, mm = 0, iso = 0, bias = -99;
  in >> exposure >> f >> mm >> iso >> bias;
  // The sensor driver exposes 3 lines less than the shutter time's whole
  // lines: the EXIF time is the shutter's, within 4 lines of the sensor's.
  EXPECT_NEAR(exposure * 1e6, static_cast<double>(us), 4.0 * us / lines + 1) << v;
  EXPECT_NE(exposure, 1.0 / 60) << "not the start value";
  EXPECT_DOUBLE_EQ(f, 3.6);
  EXPECT_DOUBLE_EQ(mm, 5.0);
  // A dim scene: the still takes gain, so its ISO figure is above the base.
  EXPECT_GT(iso, 100) << v;
  EXPECT_LE(iso, 6400) << v;
  EXPECT_EQ(bias, 0);
  EXPECT_EQ(tsup::run("exiftool -s3 -Flash -FlashpixVersion -ColorSpace " + photo),
            "No flash function\n0100\nsRGB\n");
  EXPECT_EQ(tsup::run("exiftool -validate -warning -a " + photo), "Validate                        : OK\n");
  std::remove(photo.c_str());
  std::remove(outputs.c_str());
  std::remove(scene.c_str());
  std::remove(nand.c_str());
  std::remove(card.c_str());
}

}  // namespace
