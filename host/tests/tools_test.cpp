// What the image tools and the checkers beside the board program say to a
// person calling them by hand.
#include <gtest/gtest.h>

#include <string>

#include "camera_run.h"
#include "test_support/python.h"

namespace {

using camtest::temp_path;

// The microcode goes into a folder made for it, missing parents too; a
// folder that cannot be made is named.
TEST(Tools, UcodeImageMakesItsOutputFolder) {
  const std::string top = temp_path("ucode_out");
  int st = -1;
  tsup::run("rm -rf " + top, &st);
  std::string out = tsup::run(std::string(UCODE_IMAGE_BIN) + " --out " + top + "/a/b", &st);
  EXPECT_EQ(st, 0) << out;
  for (const char* f : {"code.bin", "memd.bin", "default_binary.1Gbit.bin", "dsp_part.bin"})
    EXPECT_FALSE(tsup::read_file(top + "/a/b/" + f).empty()) << f;
  tsup::run("touch " + top + "/file", &st);
  out = tsup::run(std::string(UCODE_IMAGE_BIN) + " --out " + top + "/file/x", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("ucode_image: cannot make the folder " + top + "/file/x"), std::string::npos) << out;
  tsup::run("rm -rf " + top, &st);
}

TEST(Tools, CheckFlashWithoutArgumentsPrintsItsUsage) {
  int st = -1;
  for (const std::string args : {"", " a b c"}) {
    std::string out = tsup::run(tsup::python3() + " " + CHECK_FLASH_PY + args, &st);
    EXPECT_EQ(st, 2) << args;
    EXPECT_EQ(out, "usage: check_flash.py FLASHING NAND REPORT PAGE SPARE PAGES_PER_BLOCK BLOCKS\n") << args;
  }
}

}  // namespace
