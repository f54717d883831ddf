// The board program with a card carrying system files (made by mtools): the
// clock file sets the clock the clip is named by, the identity file is taken
// and goes, the logos reach drive G and the power-off shows its one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "camera_run.h"

namespace {

using namespace camtest;

// A file of the given bytes copied onto the card at path (below the root).
void put(const std::string& card, const std::string& path, const std::string& bytes) {
  const std::string host = temp_path("sysfiles_run_put");
  std::FILE* f = std::fopen(host.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  int st = 0;
  const std::string out = tsup::mtools("mcopy " + host + " ::" + path, card, &st);
  ASSERT_EQ(st, 0) << out;
  std::remove(host.c_str());
}

TEST(CameraSysFiles, CardFilesSetTheClockTakeTheIdentityAndGiveTheLogos) {
  tsup::require_tool("ffmpeg");
  const std::string nand = temp_path("sysfiles_run_nand.img");
  std::remove(nand.c_str());
  const CameraRun flashed = run_camera("--nand " + nand + " --flash " + flashing_bin());
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  // The first start formats the NAND drives A and G.
  const CameraRun first = run_script("30s quit\n", "--nand " + nand);
  ASSERT_TRUE(has(first.out, "G drive is not formatted: format g")) << first.out;
  const std::string card = fat16_card("sysfiles_run.img");
  int st = 0;
  tsup::mtools("mmd ::sys", card, &st);
  ASSERT_EQ(st, 0);
  // No newline after the last line; the label (dcf_type9 naming of the
  // boot options) big-endian behind its byte-order mark.
  put(card, "sys/time.txt", "time 2014 03 05 10 20 30");
  put(card, "sys/ID.txt", std::string("\xfe\xff\x00L\x00U\x00M", 8));
  const std::string jpg = temp_path("sysfiles_run_logo.jpg");
  tsup::run("ffmpeg -v error -y -f lavfi -i color=c=red:s=320x240 -frames:v 1 " + jpg, &st);
  ASSERT_EQ(st, 0);
  for (const char* name : {"on_logo.jpg", "off_logo.jpg"}) {
    int cp = 0;
    tsup::mtools("mcopy " + jpg + " ::sys/" + name, card, &cp);
    ASSERT_EQ(cp, 0) << name;
  }

  // A clip recorded from 10 s to 16 s.
  const CameraRun r = run_script("10s key 12 hold 300ms\n16s key 12 hold 300ms\n20s quit\n",
                                 "--nand " + nand + " --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "---time: 2014-3-5--10:20:30---")) << r.out;
  EXPECT_TRUE(has(r.out, "Read 8 bytes OK,ID.txt")) << r.out;
  EXPECT_TRUE(has(r.out, "[LOGO] Target 'G' drive OK")) << r.out;
  EXPECT_TRUE(has(r.out, "\nG on logo exist")) << r.out;
  const std::string listing = tsup::mtools("mdir -/ -b -a ::/", card);
  // Named by the clock the file set (the start comes a few seconds after).
  EXPECT_TRUE(has(listing, "::/DCIM/101MEDIA/20140305-1020_0001.MP4")) << listing;
  EXPECT_FALSE(has(listing, "time.txt")) << listing;
  EXPECT_FALSE(has(listing, "ID.txt")) << listing;
  EXPECT_TRUE(has(listing, "::/sys/on_logo.jpg")) << "the logo stays: " << listing;
  tsup::expect_fsck_clean(card);

  // Without the card, the power key held: the power-off finds the goodbye
  // logo on drive G.
  const CameraRun off = run_script("3s key 12 hold 2500ms\n60s quit\n", "--nand " + nand);
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(has(off.out, "\nG off logo exist")) << off.out;
  EXPECT_TRUE(has(off.out, "======= Power Off =======")) << off.out;
  for (const std::string& f : {nand, card, jpg}) std::remove(f.c_str());
}

}  // namespace
