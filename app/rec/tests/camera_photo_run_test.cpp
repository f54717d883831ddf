// The photo capturer on the board program: the mode key in the recorder
// opens it, the record key (its shutter) takes a picture: one DCF-named JPEG
// with EXIF, the capture time, the receiver's position and a 160 x 120
// thumbnail that exiftool validates, on a card that checks clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

std::vector<std::string> photos_on(const std::string& card) { return rectest::card_files(card, ".JPG"); }

// A python3 walk of a JPEG's markers: the quantisation tables of the main
// picture (APPn segments, the EXIF thumbnail among them, skipped by their
// length), one line per table: its number and its 64 values.
const char* const kDqtWalk = R"PY(
import sys
d = open(sys.argv[1], 'rb').read()
assert d[:2] == b'\xff\xd8', 'no SOI'
i, out = 2, []
while i + 4 <= len(d):
    assert d[i] == 0xff, 'no marker at %d' % i
    m, n = d[i + 1], d[i + 2] << 8 | d[i + 3]
    if m == 0xda:
        break
    if m == 0xdb:
        j = i + 4
        while j < i + 2 + n:
            pq, tq = d[j] >> 4, d[j] & 15
            size = 128 if pq else 64
            v = d[j + 1:j + 1 + size]
            vals = [v[k] << 8 | v[k + 1] for k in range(0, 128, 2)] if pq else list(v)
            out.append('%d %s' % (tq, ' '.join(map(str, vals))))
            j += 1 + size
    i += 2 + n
print('\n'.join(sorted(out)))
)PY";

std::string dqt_of(const std::string& jpeg) {
  const std::string script = temp_path("photorun_dqt.py");
  std::ofstream(script) << kDqtWalk;
  std::string out = tool(tsup::python3() + " " + script + " " + jpeg);
  std::remove(script.c_str());
  return out;
}

// The camera's own run: the clock set at power-on (--rtc), the car's power
// on from the start, a receiver that sends position sentences only (no
// date, so the clock stays the counter's), the mode key, then the shutter.
TEST(CameraPhotoRun, ModeKeyThenShutterLeavesOneValidJpeg) {
  rectest::require_tools();
  for (const char* t : {"exiftool", "jpeginfo", "cjpeg", "djpeg"}) tsup::require_tool(t);
  const std::string nand = temp_path("photorun_nand.img");
  std::remove(nand.c_str());
  const CameraRun flashed =
      run_camera("--nand " + nand + " --flash " + std::string(std::getenv("LUMORA_BUILD_DIR")) + "/flashing.bin");
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  // Photo size id 3 is the sensor's 3M, 2304 x 1296 (larger than its
  // 1920 x 1080 still window); quality M is 90.
  save_prefs(nand, {{pref_f::mres, 10}, {pref_f::gps_power, 0}, {pref_f::photo_size, 3}, {pref_f::photo_quality, 1}});
  const std::string played = temp_path("photorun_fix.nmea");
  const char* gen = R"PY(
import sys, pynmea2
with open(sys.argv[1], 'w') as f:
    for s in range(40):
        gga = pynmea2.GGA('GP', 'GGA', ('0000%02d.000' % s, '3541.3758', 'N', '13941.5025', 'E', '1', '08', '0.9',
                                       '40.7', 'M', '39.4', 'M', '', ''))
        f.write(str(gga) + '\n\n')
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
  // 2023-11-14 22:13:20 on the counter.
  constexpr long kRtc = 1700000000;
  const CameraRun r =
      run_script("0s gpio 47 1\n1s gps play " + played + "\n12s key 15 hold 300ms\n18s key 12 hold 300ms\n26s quit\n",
                 "--nand " + nand + " --direct --card " + card + " --rtc " + std::to_string(kRtc));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("photo_app_start"), std::string::npos);
  // The shutter's picture runs the image side's still sequence: the DSP in
  // timer mode, the sensor in its still mode 14, the raw picture, the
  // capture's end ("Consumption time is", once) and the sensor back in its
  // video mode.
  {
    std::size_t at = r.out.find("photo_app_start");
    for (const char* step : {"entering timer mode successfully", "[OV2710]:set_sensor_mode : 14",
                             "send raw_addr_ready_msg", "Consumption time is ", "[OV2710]:set_sensor_mode : "}) {
      at = at == std::string::npos ? at : r.out.find(step, at + 1);
      EXPECT_NE(at, std::string::npos) << "no \"" << step << "\" in its place";
    }
    if (at != std::string::npos) {
      EXPECT_NE(r.out.compare(at, 30, "[OV2710]:set_sensor_mode : 14"), 0) << "the video mode after the still";
    }
    const std::size_t done = r.out.find("Consumption time is ");
    EXPECT_EQ(r.out.find("Consumption time is ", done == std::string::npos ? done : done + 1), std::string::npos);
  }
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> photos = photos_on(card);
  ASSERT_EQ(photos, std::vector<std::string>{"::/DCIM/101MEDIA/20231114-2213_0001.JPG"})
      << tsup::mtools("mdir -/ -a ::/", card);
  // The car's power at the start does not start a recording here: the
  // mode key reaches the photo capturer, and the card holds no clip.
  EXPECT_EQ(tsup::mtools("mdir -/ -b -a ::/", card).find(".MP4"), std::string::npos);
  const std::string file = rectest::copy_out(card, photos[0].substr(2));
  EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n");
  // The counter holds the camera's local time (the zone only corrects a
  // receiver's date and time, and position sentences carry no date), so the
  // picture's time is the counter's plus the virtual time of the capture.
  const std::string mark = "send raw_addr_ready_msg, time = ";
  const std::size_t at = r.out.find(mark);
  ASSERT_NE(at, std::string::npos) << r.out;
  const long shot_ms = std::atol(r.out.c_str() + at + mark.size());
  EXPECT_GE(shot_ms, 18000);
  const std::string when = tool("TZ=UTC exiftool -s3 -d %s -DateTimeOriginal -ModifyDate " + file);
  const std::vector<std::string> stamps = rectest::lines_of(when);
  ASSERT_EQ(stamps.size(), 2u) << when;
  EXPECT_EQ(stamps[0], stamps[1]);
  const long taken = std::atol(stamps[0].c_str());
  EXPECT_LE(std::labs(taken * 1000 - (kRtc * 1000 + shot_ms)), 2000) << when << " capture at " << shot_ms << " ms";
  // The receiver's position, and the fix sentence's altitude in whole metres.
  EXPECT_EQ(tool("exiftool -s3 -c \"%d %d %.1f\" -GPSLatitude -GPSLatitudeRef -GPSLongitude -GPSLongitudeRef " + file),
            "35 41 22.5 N\nNorth\n139 41 30.1 E\nEast\n");
  EXPECT_EQ(tool("exiftool -s3 -n -GPSAltitude -GPSAltitudeRef " + file), "40\n0\n");
  EXPECT_EQ(tool("exiftool -s3 -Model " + file), "Veltora RZ-4\n");
  EXPECT_NE(tool("jpeginfo -c " + file).find(" OK"), std::string::npos);
  // The still size of the preference's photo size, in the picture itself.
  EXPECT_EQ(tool("exiftool -s3 -File:ImageWidth -File:ImageHeight " + file), "2304\n1296\n");
  EXPECT_EQ(tool("exiftool -s3 -ExifImageWidth -ExifImageHeight " + file), "2304\n1296\n");
  const std::string thumb = file + ".thm.jpg";
  tool("exiftool -b -ThumbnailImage " + file + " > " + thumb);
  EXPECT_EQ(tool("exiftool -s3 -ImageWidth -ImageHeight " + thumb), "160\n120\n");
  // The main picture's quantisation tables are cjpeg's at quality 90.
  const std::string ref = file + ".q90.jpg";
  tool("djpeg " + file + " | cjpeg -quality 90 > " + ref);
  const std::string want = dqt_of(ref), got = dqt_of(file);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 2) << want;
  EXPECT_EQ(got, want);
  std::remove(ref.c_str());
  std::remove(thumb.c_str());
  std::remove(file.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
  std::remove(played.c_str());
}

// Every file the run left on the card under DCIM (its path, as mtools
// names it), directories aside.
std::vector<std::string> files_on(const std::string& card) {
  std::vector<std::string> out;
  for (const std::string& f : rectest::lines_of(tsup::mtools("mdir -/ -b -a ::/DCIM", card)))
    if (!f.empty() && f.back() != '/' && f.find('.') != std::string::npos) out.push_back(f);
  return out;
}

std::string flashed_photo_nand(const std::string& name, std::initializer_list<std::pair<pref_field, W>> prefs) {
  const std::string nand = default_nand(name);
  save_prefs(nand, prefs);
  return nand;
}

// One shutter press of each multi-picture mode: the card holds one whole
// JPEG per shot the mode takes (exiftool and ffprobe take each without a
// word) and nothing else, on a card that checks clean.
TEST(CameraPhotoRun, BurstAndBracketingPressesLeaveOneWholeJpegPerShot) {
  rectest::require_tools();
  tsup::require_tool("exiftool");
  tsup::require_tool("ffprobe");
  struct Case {
    const char* name;
    pref_field mode;
    W value;
    std::size_t shots;
  };
  const Case cases[] = {
      {"burst of 3", pref_f::continuous, 2, 3},
      {"bracketing of 3", pref_f::bracketing, 1, 3},
      {"bracketing of 5", pref_f::bracketing, 2, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string nand = flashed_photo_nand("photoburst_nand.img", {{pref_f::mres, 10}, {k.mode, k.value}});
    const std::string card = temp_path("photoburst.img");
    std::remove(card.c_str());
    int st = 0;
    const std::string made = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 524288 2>&1", &st);
    ASSERT_EQ(st, 0) << made;
    const CameraRun r =
        run_script("12s key 15 hold 300ms\n18s key 12 hold 300ms\n45s quit\n", "--nand " + nand + " --direct --card " + card);
    EXPECT_EQ(r.status, 0) << r.err;
    tsup::expect_fsck_clean(card);
    const std::vector<std::string> files = files_on(card);
    EXPECT_EQ(files.size(), k.shots) << tsup::mtools("mdir -/ -a ::/", card);
    for (const std::string& f : files) {
      SCOPED_TRACE(f);
      EXPECT_EQ(f.substr(f.size() - 4), ".JPG");
      const std::string file = rectest::copy_out(card, f.substr(2));
      std::ifstream in(file, std::ios::binary | std::ios::ate);
      EXPECT_GT(static_cast<long>(in.tellg()), 0) << "an empty file";
      EXPECT_EQ(tool("exiftool -validate -warning -a " + file), "Validate                        : OK\n");
      EXPECT_EQ(tool("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + file), "mjpeg\n");
      std::remove(file.c_str());
    }
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

// A picture whose card writes fail: the camera says so, and the card keeps
// no part of it (no empty or broken file, no lost cluster).
TEST(CameraPhotoRun, APictureWhoseWritesFailLeavesACleanCardAndAnError) {
  rectest::require_tools();
  const std::string nand = flashed_photo_nand("photofail_nand.img", {{pref_f::mres, 10}});
  const std::string card = temp_path("photofail.img");
  std::remove(card.c_str());
  int st = 0;
  const std::string made = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 524288 2>&1", &st);
  ASSERT_EQ(st, 0) << made;
  const CameraRun r = run_script("12s key 15 hold 300ms\n17s card fault data_crc times 100000\n18s key 12 hold 300ms\n"
                                 "28s card fault data_crc off\n30s quit\n",
                                 "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("REC: STORAGE IO ERROR"), std::string::npos) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  tsup::expect_fsck_clean(card);
  EXPECT_EQ(files_on(card), std::vector<std::string>{}) << tsup::mtools("mdir -/ -a ::/", card);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// The switch moved on while the card is in: the shutter reads it and shows
// "CARD PROTECTED" (status message 7) before anything is written; the card
// is left as it was.
TEST(CameraPhotoRun, TheShutterOnAWriteProtectedCardShowsCardProtectedAndWritesNothing) {
  rectest::require_tools();
  const std::string nand = flashed_photo_nand("photowp_nand.img", {});
  const std::string card = temp_path("photowp.img");
  std::remove(card.c_str());
  int st = 0;
  const std::string made = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " 524288 2>&1", &st);
  ASSERT_EQ(st, 0) << made;
  const CameraRun r = run_script("12s card wp on\n13s key 15 hold 300ms\n18s key 12 hold 300ms\n26s quit\n",
                                 "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t shutter = r.out.find("application id=20 user command 0xFFFE000C");
  ASSERT_NE(shutter, std::string::npos) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  EXPECT_NE(r.out.find("##status msg id is 7", shutter), std::string::npos) << r.out.substr(shutter);
  EXPECT_EQ(r.out.find("STORAGE IO ERROR"), std::string::npos);
  EXPECT_EQ(files_on(card), std::vector<std::string>{}) << tsup::mtools("mdir -/ -a ::/", card);
  tsup::expect_fsck_clean(card);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

}  // namespace
