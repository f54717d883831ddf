// Anti-flicker detection on the whole camera: a flashed NAND with the
// anti-flicker preference automatic, a grey card under 50 or 60 Hz mains
// light (--flicker HZ with --scene-light): the camera finds the mains, moves
// to its shutter steps (10 ms or 1/120 s), and the rolling bands leave its
// picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "camera_run.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

CameraRun run_prefs(const std::string& args) {
  CameraRun r;
  const std::string errf = temp_path("flk_prefs_err");
  const int st = std::system((std::string(CAMERA_PREFS_BIN) + " " + args + " >/dev/null 2>" + errf).c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = tsup::read_text(errf);
  std::remove(errf.c_str());
  return r;
}

// Banding of a burst of snapped pictures: the standard deviation over the
// pictures of the top eighth's mean luma, over its mean (PIL reads them).
double banding(const std::vector<std::string>& pngs) {
  std::string cmd = tsup::python3() +
                    " -c \"import sys, statistics\nfrom PIL import Image\nm = []\nfor f in sys.argv[1:]:\n"
                    "  im = Image.open(f).convert('L'); w, h = im.size\n"
                    "  px = [im.getpixel((x, y)) for x in range(w // 4, 3 * w // 4, 2) for y in range(h // 16, h // 8)]\n"
                    "  m.append(sum(px) / len(px))\nprint(statistics.pstdev(m) / statistics.mean(m))\"";
  for (const std::string& p : pngs) cmd += " " + p;
  int st = -1;
  const std::string out = tsup::run(cmd + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  return std::atof(out.c_str());
}

struct Exposure {
  long long at_us, us, lines;
};

void mains_light_is_found_and_its_bands_go(int hz) {
  tsup::require_tool(tsup::python3());
  const std::string tag = "flk" + std::to_string(hz);
  const double step_us = 1e6 / (2.0 * hz);
  const std::string scene = patches_scene(tag + "_patches.y4m");
  const std::string nand = default_nand(tag + "_nand.img");
  const CameraRun set = run_prefs(nand + " flicker=0");
  ASSERT_EQ(set.status, 0) << set.err;
  // Two bursts of pictures a frame apart: before the detector can have
  // decided (it needs 101 frames once AE settles) and well after, once the
  // exposure has settled too (the boot splash's logo decode and the DSP's
  // switch to encoding put the preview's start at about 2.2 s, AE's last
  // gain steps just past 9 s).
  constexpr int kAfterMs = 10000;
  std::vector<std::string> before, after;
  std::string script;
  for (int i = 0; i < 12; ++i) {
    before.push_back(temp_path(tag + "_b" + std::to_string(i) + ".png"));
    script += std::to_string(4000 + 34 * i) + "ms vout snap " + before.back() + "\n";
  }
  for (int i = 0; i < 12; ++i) {
    after.push_back(temp_path(tag + "_a" + std::to_string(i) + ".png"));
    script += std::to_string(kAfterMs + 34 * i) + "ms vout snap " + after.back() + "\n";
  }
  script += std::to_string(kAfterMs + 500) + "ms quit\n";
  const std::string outputs = temp_path(tag + "_outputs.txt");
  const CameraRun r =
      run_script(script, "--nand " + nand + " --scene " + scene + " --scene-light 0 --flicker " + std::to_string(hz) + " --outputs " + outputs);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t on = r.out.find("Enable anti flicker detection");
  const std::string mains = std::to_string(hz) + "Hz.";
  const std::size_t verdict = r.out.find("Anti flicker : " + mains);
  ASSERT_NE(on, std::string::npos) << r.out;
  ASSERT_NE(verdict, std::string::npos) << r.out;
  EXPECT_LT(on, verdict);
  // A 30 fps start builds the 60 Hz program: found 60 Hz keeps it, found 50 Hz
  // rebuilds it.
  EXPECT_EQ(r.out.find("Flicker rate : " + mains, verdict) != std::string::npos, hz == 50);
  EXPECT_EQ(r.out.find(hz == 50 ? "Flicker rate : 60Hz." : "Flicker rate : 50Hz.", verdict), std::string::npos);
  EXPECT_EQ(r.out.find("Anti flicker detection error"), std::string::npos);
  // The sensor's exposures: the last one before the burst and all after it of
  // a step or more (less the driver's margin) are whole steps within 4 lines (the sensor
  // driver exposes 3 lines less than the shutter time's whole lines).
  std::vector<Exposure> ex;
  std::istringstream in(tsup::read_text(outputs));
  for (std::string line; std::getline(in, line);) {
    Exposure e{};
    if (std::sscanf(line.c_str(), "%lld sensor exposure %lld gain %*d lines %lld", &e.at_us, &e.us, &e.lines) == 3)
      ex.push_back(e);
  }
  ASSERT_FALSE(ex.empty());
  int checked = 0;
  for (std::size_t i = 0; i < ex.size(); ++i) {
    const long long burst_us = kAfterMs * 1000LL;
    const bool last_before = ex[i].at_us < burst_us && (i + 1 == ex.size() || ex[i + 1].at_us >= burst_us);
    if (!last_before && ex[i].at_us < burst_us) continue;
    const double line_us = static_cast<double>(ex[i].us) / ex[i].lines;
    if (ex[i].us + 4 * line_us < step_us) continue;
    const double off = std::remainder(static_cast<double>(ex[i].us), step_us);
    EXPECT_LE(std::fabs(off), 4 * line_us + 1) << ex[i].at_us << " us: " << ex[i].us << " us exposure";
    ++checked;
  }
  EXPECT_GE(checked, 1);
  // The picture's rolling bands: below 1 % after; under 50 Hz light the
  // first program's bands are above 5 %.
  if (hz == 50) {
    EXPECT_GT(banding(before), 0.05);
  }
  EXPECT_LT(banding(after), 0.01);
  for (const auto* v : {&before, &after})
    for (const std::string& p : *v) std::remove(p.c_str());
  std::remove(outputs.c_str());
  std::remove(scene.c_str());
  std::remove(nand.c_str());
}

TEST(CameraFlickerRun, FiftyHertzLightIsDetectedAndItsBandsLeaveThePicture) { mains_light_is_found_and_its_bands_go(50); }

TEST(CameraFlickerRun, SixtyHertzLightIsDetectedAndItsBandsLeaveThePicture) { mains_light_is_found_and_its_bands_go(60); }

}  // namespace
