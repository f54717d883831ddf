// The photo capturer on the board program: the mode key in the recorder
// opens it, the record key (its shutter) takes a picture: one DCF-named JPEG
// with EXIF, the capture time, the receiver's position and a 160 x 120
// thumbnail that exiftool validates, on a card that checks clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_prefs.h"
#include "camera_run.h"
#include "clip_check.h"

namespace {

using namespace camtest;

std::string tool(const std::string& cmd) {
  int st = 0;
  std::string out = tsup::run(cmd + " 2>&1", &st);
  EXPECT_EQ(st, 0) << cmd << ": " << out;
  return out;
}

std::vector<std::string> photos_on(const std::string& card) {
  std::vector<std::string> out;
  for (const std::string& f : rectest::lines_of(tsup::mtools("mdir -/ -b -a ::/", card)))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".JPG") == 0) out.push_back(f);
  return out;
}

TEST(CameraPhotoRun, ModeKeyThenShutterLeavesOneValidJpeg) {
  rectest::require_tools();
  for (const char* t : {"exiftool", "jpeginfo"}) tsup::require_tool(t);
  const std::string nand = temp_path("photorun_nand.img");
  std::remove(nand.c_str());
  const CameraRun flashed =
      run_camera("--nand " + nand + " --flash " + std::string(std::getenv("LUMORA_BUILD_DIR")) + "/flashing.bin");
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  save_prefs(nand, {{pref_f::mres, 10}, {pref_f::gps_power, 0}});  // GPS on
  // The receiver's fix: position and altitude sentences once a second.
  const std::string played = temp_path("photorun_fix.nmea");
  const char* gen = R"PY(
import sys, pynmea2
with open(sys.argv[1], 'w') as f:
    for s in range(40):
        t = '0000%02d.000' % s
        gga = pynmea2.GGA('GP', 'GGA', (t, '3541.3758', 'N', '13941.5025', 'E', '1', '08', '0.9', '40.7', 'M', '39.4',
                                       'M', '', ''))
        rmc = pynmea2.RMC('GP', 'RMC', (t, 'A', '3541.3758', 'N', '13941.5025', 'E', '000.0', '000.0', '010113', '', '',
                                       'A'))
        f.write(str(gga) + '\n' + str(rmc) + '\n\n')
)PY";
  int gst = 0;
  const std::string gsaid = tsup::run(tsup::python3() + " -c \"$(cat <<'EOF'\n" + gen + "\nEOF\n)\" " + played + " 2>&1",
                                      &gst);
  ASSERT_EQ(gst, 0) << gsaid;
  const std::string card = temp_path("photorun.img");
  std::remove(card.c_str());
  int st = 0;
  const std::string said = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 524288", &st);
  ASSERT_EQ(st, 0) << said;
  const CameraRun r = run_script("1s gps play " + played + "\n12s key 15 hold 300ms\n18s key 12 hold 300ms\n26s quit\n",
                                 "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("photo_app_start"), std::string::npos);
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> photos = photos_on(card);
  // The recorder's preview sets the clock from the first fix, in the
  // preferred time zone (+4): the fix's 00:00 UTC is 04:00 on the camera.
  ASSERT_EQ(photos, std::vector<std::string>{"::/DCIM/101MEDIA/20130101-0400_0001.JPG"})
      << tsup::mtools("mdir -/ -a ::/", card);
  const std::string file = rectest::copy_out(card, photos[0].substr(2));
  EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n");
  // Taken at 18 s, when the receiver's time reads about 00:00:17 UTC.
  const std::string when = tool("exiftool -s3 -DateTimeOriginal -ModifyDate " + file);
  ASSERT_EQ(when.size(), 40u) << when;
  EXPECT_EQ(when.substr(0, 17), "2013:01:01 04:00:");
  const int second = std::atoi(when.substr(17, 2).c_str());
  EXPECT_GE(second, 15) << when;
  EXPECT_LE(second, 20) << when;
  EXPECT_EQ(when.substr(0, 20), when.substr(20, 20));
  // The receiver's position, and the fix sentence's altitude in whole metres.
  EXPECT_EQ(tool("exiftool -s3 -c \"%d %d %.1f\" -GPSLatitude -GPSLatitudeRef -GPSLongitude -GPSLongitudeRef " + file),
            "35 41 22.5 N\nNorth\n139 41 30.1 E\nEast\n");
  EXPECT_EQ(tool("exiftool -s3 -n -GPSAltitude -GPSAltitudeRef " + file), "40\n0\n");
  EXPECT_EQ(tool("exiftool -s3 -Model " + file), "Veltora RZ-4\n");
  EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos);
  const std::string thumb = file + ".thm.jpg";
  tool("exiftool -b -ThumbnailImage " + file + " > " + thumb);
  EXPECT_EQ(tool("exiftool -s3 -ImageWidth -ImageHeight " + thumb), "160\n120\n");
  std::remove(thumb.c_str());
  std::remove(file.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
  std::remove(played.c_str());
}

}  // namespace
