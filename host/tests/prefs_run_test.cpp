// camera_prefs on a flashed NAND image: it shows the stored preferences,
// refuses a missing image, unknown names and values out of range without
// touching the image, and what it sets is what the camera then does (the
// automatic power-off after the idle time set).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "camera_run.h"

namespace {

using namespace camtest;

CameraRun run_prefs(const std::string& args) {
  const std::string outf = temp_path("prefs_stdout"), errf = temp_path("prefs_stderr");
  CameraRun r;
  const int st = std::system((std::string(CAMERA_PREFS_BIN) + " " + args + " >" + outf + " 2>" + errf).c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = tsup::read_text(outf);
  r.err = tsup::read_text(errf);
  std::remove(outf.c_str());
  std::remove(errf.c_str());
  return r;
}

TEST(CameraPrefs, SetsTheStoredPreferencesTheCameraStartsWith) {
  const std::string nand = temp_path("prefs_nand.img");
  std::remove(nand.c_str());
  CameraRun r = run_prefs(nand + " gps_power=0");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "camera_prefs: no NAND image " + nand + ": flash one first")) << r.err;
  const CameraRun flashed = run_camera("--nand " + nand + " --flash " + flashing_bin());
  ASSERT_EQ(flashed.status, 0) << flashed.err;

  // The defaults a new camera has.
  r = run_prefs(nand);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"auto_off=12\n", "gps_power=1\n", "gsensor_level=0\n", "car_mode=0\n", "rec_overwrite=1\n"})
    EXPECT_TRUE(has(r.out, line)) << line << r.out;

  // Refused, the image untouched.
  struct Bad {
    const char* arg;
    const char* says;
  };
  const Bad bad[] = {
      {"gps_power=2", "camera_prefs: gps_power=2 is out of range: 0-1"},
      {"gsensor_level=3", "camera_prefs: gsensor_level=3 is out of range: 0-6, even"},
      {"auto_off=65536", "camera_prefs: auto_off=65536 is out of range: 0-65535"},
      {"auto_off=-1", "out of range"},
      {"auto_off=", "out of range"},
      {"car_mode=1x", "out of range"},
      {"gps=on", "camera_prefs: unknown preference \"gps\""},
  };
  for (const Bad& b : bad) {
    r = run_prefs(nand + " auto_off=4 " + b.arg);
    EXPECT_EQ(r.status, 2) << b.arg;
    EXPECT_TRUE(has(r.err, b.says)) << b.arg << ": " << r.err;
  }
  r = run_prefs(nand + " auto_off");
  EXPECT_EQ(r.out, "auto_off=12\n") << "a refused run sets nothing";

  r = run_prefs(nand + " auto_off=4 gps_power=0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "auto_off=4\ngps_power=0\n");
  r = run_prefs(nand + " gps_power auto_off gsensor_level");
  EXPECT_EQ(r.out, "gps_power=0\nauto_off=4\ngsensor_level=0\n");

  // The camera powers off by itself after 4 x 15 s idle in preview.
  const CameraRun off = run_camera("--nand " + nand + " --until 150s");
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(has(off.out, "======= Power Off =======")) << off.out;
  EXPECT_TRUE(has(off.err, "power off")) << off.err;
  // The NAND drives are still being formatted then: nothing of theirs to write back.
  EXPECT_FALSE(has(off.out, "drive sync failed")) << off.out;
  std::remove(nand.c_str());
}

}  // namespace
