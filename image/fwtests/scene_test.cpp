// A video before the sensor: the source selection starts the OV2710 model,
// the DSP codes what the sensor sees of the scene through the sensor's crop
// and the capture window, and ffmpeg's decoding of the card file matches
// ffmpeg's own crop and scale of the scene frames.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dsp_util.h"
#include "image/sensor.h"
#include "mw/registry.h"
#include "record_util.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

struct SceneCase {
  const char* name;
  std::string make;       // shell command writing the scene to $S
  int source;             // video source selected before the encode
  dsprec::Format format;  // what the DSP codes
  int shown_w, shown_h;   // the decoded picture
  std::string reference;  // ffmpeg filter from the scene to the decoded picture
  bool barcode;           // frames matched by their bar codes
  int slow_fps = 0;       // the sensor's slow-shutter rate, 0 its own
};

// PSNR of each decoded frame against its scene frame: {bar code, dB}.
std::vector<std::pair<long, double>> compare(const SceneCase& c, std::uint32_t frames) {
  std::vector<std::pair<long, double>> out;
  const std::string scene = tsup::temp_path(std::string(c.name) + ".y4m");
  int st = 0;
  std::string make = c.make;
  for (std::size_t p; (p = make.find("$S")) != std::string::npos;) make.replace(p, 2, scene);
  std::string log = tsup::run(make + " 2>&1", &st);
  EXPECT_EQ(st, 0) << log;
  if (st != 0) return out;

  std::string img = dsptest::test_card(std::string(c.name) + ".img");
  dsprec::Source src;
  src.scene = scene;
  const int source = c.source, slow_fps = c.slow_fps;
  src.start = [source, slow_fps]() -> std::string {
    if (mw_simgmgr_cmd(0xb6000849u, source, 0) != 0) return "the source selection failed";
    if (slow_fps != 0 && sensor_set_slow_shutter(0, slow_fps) != 0) return "the slow shutter was refused";
    return "";
  };
  dsprec::Result r = dsprec::record(img, frames, c.format, src);
  EXPECT_EQ(r.error, "") << r.run.console;
  EXPECT_EQ(r.frames, frames);
  const std::string file = tsup::temp_path(std::string(c.name) + ".h264");
  tsup::run("rm -f " + file);
  tsup::mtools("mcopy ::rec.h264 " + file, img, &st);
  EXPECT_EQ(st, 0);
  std::remove(img.c_str());

  const std::string dec = tsup::temp_path(std::string(c.name) + ".dec"), ref = tsup::temp_path(std::string(c.name) + ".ref");
  std::string err = tsup::run("ffmpeg -v error -xerror -y -i " + file + " -pix_fmt yuv420p -f rawvideo " + dec, &st);
  EXPECT_EQ(st, 0) << err;
  err = tsup::run("ffmpeg -v error -y -i " + scene + " -vf " + c.reference + " -pix_fmt yuv420p -f rawvideo " + ref, &st);
  EXPECT_EQ(st, 0) << err;
  std::string lines = tsup::run(tsup::python3() + " " + IMAGE_TEST_TOOLS + "/scene_psnr.py " + dec + " " + ref + " " +
                                    std::to_string(c.shown_w) + " " + std::to_string(c.shown_h) +
                                    (c.barcode ? " barcode" : ""),
                                &st);
  EXPECT_EQ(st, 0) << lines;
  std::istringstream in(lines);
  long code;
  double db;
  while (in >> code >> db) out.emplace_back(code, db);
  for (const std::string& f : {scene, file, dec, ref}) std::remove(f.c_str());
  return out;
}

TEST(Scene, TheCodedPicturesAreTheScenesFramesThroughTheSensorAndTheCaptureWindow) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("mcopy");
  tsup::require_tool(tsup::python3());
  const std::string gen = tsup::python3() + " " + SCENE_TOOL + " $S ";
  dsprec::Format p720;
  p720.width = 1280;
  p720.height = 720;
  p720.crop_bottom = 0;
  const SceneCase cases[] = {
      // 1080p30: the array's 1088 lines, the window's 1080 from line 4, coded
      // as 1088 and shown as 1080.
      {"scene_1080", gen + "1920 1080 40 bars", 1, {}, 1920, 1080,
       "scale=1920:1088:flags=bilinear,crop=1920:1080:0:4,scale=1920:1088:flags=bilinear,crop=1920:1080:0:0", true},
      // 720p60: the sensor's centred 1280 x 728 output, the window from line 4.
      {"scene_720", "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 1 -pix_fmt yuv420p $S", 3,
       p720, 1280, 720, "scale=1920:1088:flags=bilinear,crop=1280:720:320:184", false},
  };
  for (const SceneCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<long, double>> got = compare(c, 30);
    ASSERT_EQ(got.size(), 30u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_GE(got[i].second, 30.0) << "frame " << i;
      if (c.barcode && i > 0) {
        EXPECT_EQ(got[i].first, got[i - 1].first + 1) << "frame " << i;
      }
    }
  }
}

// At the 1080p30 mode's 15 fps slow shutter the sensor's frame lasts 66.79
// ms, so each scene frame is the latest whole sensor frame for two 30 fps DSP
// frames (rarely three where the periods drift apart): the bar codes rise by
// one from run to run and each run is two frames long.
TEST(Scene, AtFifteenFpsSlowShutterEachSceneFrameLastsTwoFrames) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("mcopy");
  tsup::require_tool(tsup::python3());
  const SceneCase c{"scene_1080_15", tsup::python3() + " " + SCENE_TOOL + " $S 1920 1080 40 bars", 1, {}, 1920, 1080,
                    "scale=1920:1088:flags=bilinear,crop=1920:1080:0:4,scale=1920:1088:flags=bilinear,crop=1920:1080:0:0",
                    true, 15};
  std::vector<std::pair<long, double>> got = compare(c, 24);
  ASSERT_EQ(got.size(), 24u);
  // Runs of equal codes: {code, length}.
  std::vector<std::pair<long, int>> runs;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i].second, 30.0) << "frame " << i;
    if (runs.empty() || runs.back().first != got[i].first) runs.push_back({got[i].first, 0});
    ++runs.back().second;
  }
  ASSERT_GE(runs.size(), 9u);
  int threes = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (k > 0) {
      EXPECT_EQ(runs[k].first, runs[k - 1].first + 1) << "run " << k;
    }
    // The first and the last run may be cut by the recording's ends.
    if (k == 0 || k + 1 == runs.size()) {
      EXPECT_LE(runs[k].second, 3) << "run " << k;
      continue;
    }
    EXPECT_GE(runs[k].second, 2) << "run " << k;
    EXPECT_LE(runs[k].second, 3) << "run " << k;
    if (runs[k].second == 3) ++threes;
  }
  EXPECT_LE(threes, 2) << "three-frame runs are rare";
}

}  // namespace
