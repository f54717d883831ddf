// The board program with the system applications: the power key held powers
// the camera off cleanly (the card's file system checks clean), and taking
// the car's power away before the start powers it off from the boot splash.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "camera_run.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

// Each line after the one before it.
void expect_in_order(const std::string& out, std::initializer_list<const char*> lines) {
  std::size_t at = 0;
  for (const char* line : lines) {
    const std::size_t p = out.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << out.substr(at);
    at = p;
  }
}

TEST(CameraSysApps, PowerKeyHeldPowersOffAndTheCardChecksClean) {
  tsup::require_tool("mkfs.fat");
  const std::string card = tsup::fat_image("sysapps_off.img", 64, 32);
  const CameraRun r = run_script("3s key 12 hold 2500ms\n60s quit\n", "--card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "power off")) << r.err;
  expect_in_order(r.out, {"user command 0xFFFE000A", "No G off logo exist", "=========================\r\n"
                          "======= Power Off =======\r\n=========================\r\n",
                          "@Shutdown System\r\n"});
  EXPECT_FALSE(has(r.out, "power key not held"));
  tsup::expect_fsck_clean(card);
  std::remove(card.c_str());
}

TEST(CameraSysApps, NoCarPowerAtTheStartGoesStraightToPowerOff) {
  const CameraRun r = run_script("0s gpio 47 0\n60s quit\n", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "power off")) << r.err;
  expect_in_order(r.out, {"boot_splash_on_message drive_letter=", ">>>>>> low power,..power off\r\n",
                          "======= Power Off =======\r\n", "@Shutdown System\r\n"});
  EXPECT_FALSE(has(r.out, "---> bootup to app:")) << "no boot application";

  // With the car's power the same start stays up.
  const CameraRun up = run_script("20s quit\n", "");
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_FALSE(has(up.out, "low power")) << up.out;
  EXPECT_FALSE(has(up.out, "Power Off"));
  EXPECT_TRUE(has(up.out, "---> bootup to app:"));
}

// The boot splash's logo (Z:\\logo.jpg of the ROM) through the photo player
// on the LCD while the backlight is on: the snapshot against djpeg's decode.
TEST(CameraSysApps, TheBootSplashShowsTheRomLogo) {
  tsup::require_tool("djpeg");
  tsup::require_tool(tsup::python3());
  const std::string nand = default_nand("splash_nand.bin");
  const std::string snap = temp_path("splash_logo.png"), ppm = temp_path("splash_logo.ppm");
  tsup::remove_after_test(snap);
  tsup::remove_after_test(ppm);
  const CameraRun r = run_script("1500ms vout snap " + snap + "\n4s quit\n", "--nand " + nand);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"Player photo pipeline controller ready", "Boot splash: turn on LCD"});
  int st = 0;
  std::string said = tsup::run(std::string("djpeg -pnm -outfile ") + ppm + " " + tsup::build_path("rom/logo.jpg") + " 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  said = tsup::run(tsup::python3() + " " + tsup::source_path("src/mw/player/fwtests/tools/photo_psnr.py") + " " + snap +
                       " " + ppm + " 2>&1",
                   &st);
  ASSERT_EQ(st, 0) << said;
  double psnr = 0;
  std::sscanf(said.c_str(), "psnr %lf", &psnr);
  EXPECT_GE(psnr, 30.0) << said;
}

}  // namespace
