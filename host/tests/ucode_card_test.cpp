// The microcode from a card: with "ucode=disable" the loader reads the three
// images from d:\u_code_release on a card made by mkfs.fat and mcopy.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "camera_run.h"

namespace {

using namespace camtest;

// A FAT32 card image with the stand-in microcode files (all but `skip`);
// `grow` bytes are added to code.bin.
std::string ucode_card(const std::string& skip = "", unsigned grow = 0) {
  tsup::require_tool("mkfs.fat");
  tsup::require_tool("mcopy");
  std::string dir = temp_path("ucode");
  int st = 0;
  tsup::run("rm -rf " + dir + " && mkdir -p " + dir + " && " + UCODE_IMAGE_BIN + " --out " + dir, &st);
  EXPECT_EQ(st, 0);
  if (grow != 0) {
    tsup::run("head -c " + std::to_string(grow) + " /dev/zero >> " + dir + "/code.bin", &st);
    EXPECT_EQ(st, 0);
  }
  std::string img = tsup::fat_image("ucode.img", 64, 32);
  tsup::mtools("mmd ::u_code_release", img, &st);
  EXPECT_EQ(st, 0);
  for (const char* f : {"code.bin", "memd.bin", "default_binary.1Gbit.bin"}) {
    if (skip == f) continue;
    tsup::mtools("mcopy " + dir + "/" + f + " ::u_code_release/", img, &st);
    EXPECT_EQ(st, 0) << f;
  }
  return img;
}

TEST(UcodeCard, LoadsTheThreeImagesFromTheCard) {
  std::string img = ucode_card();
  CameraRun r = run_camera("--card " + img + " --bootopt \"ucode=disable iav=disable\" --until 15s");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "ucode load from card or JTAG\r\n")) << r.out;
  for (const char* line : {"Load d:\\u_code_release\\code.bin to 0xc7e00000 successful, size = 98304\r\n",
                           "Load d:\\u_code_release\\memd.bin to 0xc7f00000 successful, size = 65536\r\n",
                           "Load d:\\u_code_release\\default_binary.1Gbit.bin to 0xc7eb9c00 successful, size = 16384\r\n"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
  EXPECT_LT(r.out.find("default_binary.1Gbit.bin to"), r.out.find("**** UCODE DONE"));
}

TEST(UcodeCard, AMissingFileIsReportedAndTheLoadFails) {
  std::string img = ucode_card("memd.bin");
  CameraRun r = run_camera("--card " + img + " --bootopt \"ucode=disable iav=disable\" --until 15s");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "ucode loader fstat err of d:\\u_code_release\\memd.bin\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Load d:\\u_code_release\\code.bin to 0xc7e00000 successful")) << r.out;
  EXPECT_FALSE(has(r.out, "**** UCODE DONE")) << r.out;
}

// code.bin one byte larger than the room before the default binary: refused
// before anything is read into DRAM, and the load fails.
TEST(UcodeCard, AnOversizedFileIsRefusedAndTheLoadFails) {
  std::string img = ucode_card("", 0xb9c01 - 98304);
  CameraRun r = run_camera("--card " + img + " --bootopt \"ucode=disable iav=disable\" --until 15s");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "UCLD: ERR ucode id 0 size 760833 is over its room 760832\r\n")) << r.out;
  EXPECT_FALSE(has(r.out, "code.bin to 0xc7e00000 successful")) << r.out;
  EXPECT_TRUE(has(r.out, "Load d:\\u_code_release\\memd.bin to 0xc7f00000 successful")) << r.out;
  EXPECT_FALSE(has(r.out, "**** UCODE DONE")) << r.out;
}

// The card leaves its slot while memd.bin is being read: the read fails with
// its message, no later file is reported loaded, and the load fails.
TEST(UcodeCard, ACardPulledMidLoadFailsTheLoad) {
  std::string img = ucode_card();
  std::string script = temp_path("pull.txt");
  {
    std::ofstream f(script);
    f << "0s card fault remove after 2300\n";  // a block of memd.bin (the mount and code.bin come first)
  }
  CameraRun r = run_camera("--card " + img + " --script " + script +
                           " --bootopt \"ucode=disable iav=disable\" --until 15s");
  std::remove(script.c_str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Load d:\\u_code_release\\code.bin to 0xc7e00000 successful")) << r.out;
  EXPECT_TRUE(has(r.out, "ucode loader fread err of d:\\u_code_release\\memd.bin\r\n")) << r.out;
  EXPECT_FALSE(has(r.out, "memd.bin to 0xc7f00000 successful")) << r.out;
  EXPECT_FALSE(has(r.out, "default_binary.1Gbit.bin to 0xc7eb9c00 successful")) << r.out;
  EXPECT_FALSE(has(r.out, "**** UCODE DONE")) << r.out;
}

}  // namespace
