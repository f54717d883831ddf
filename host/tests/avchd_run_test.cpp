// The camera started for AVCHD ("3lapp=avchd"): the card becomes active
// with its AVCHD database, checked with mtools, fsck.fat and
// tools/avchd_reader.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "camera_run.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

// One camera run on a newly flashed NAND and a new FAT16 card feeds all the checks. The console
// output is searched first, then the card image is examined from the host: its file system, its
// directory tree, and last the index, movie object and thumbnail files, which are copied out and
// given to the Python reader.
TEST(CameraAvchd, StartMakesTheCardActiveWithItsDatabase) {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mdir", "mcopy"}) tsup::require_tool(tool);
  const std::string nand = default_nand("camavchd_nand.img");
  const std::string card = fat16_card("camavchd.img");
  const CameraRun r = run_script(
      "8s key 12 hold 300ms\n14s key 12 hold 300ms\n18s quit\n",
      "--nand " + nand + " --direct --card " + card +
          " --bootopt \"mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=avchd\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "DemoApp file system set to AVCHD")) << r.out;
  EXPECT_FALSE(has(r.out, "Set root Fail")) << r.out;
  EXPECT_FALSE(has(r.out, "card_act=-1")) << r.out;
  EXPECT_TRUE(has(r.out, "sys_status.card_act=4, sys_status.card_format=6")) << r.out;
  tsup::expect_fsck_clean(card);
  // The brief recursive listing prints full paths, so each wanted entry can be found as a piece of
  // a path.
  const std::string listing = tsup::mtools("mdir -/ -b ::/PRIVATE/AVCHD", card);
  for (const char* want : {"BDMV/INDEX.BDM", "BDMV/MOVIEOBJ.BDM", "AVCHDTN/THUMB.TID", "AVCHDTN/THUMB.TDT",
                           "BDMV/STREAM", "BDMV/CLIPINF", "BDMV/PLAYLIST"})
    EXPECT_TRUE(has(listing, want)) << want << "\n" << listing;
  const std::string out = temp_path("camavchd_out");
  // Emptied first, so that files left by an earlier run can't stand in for ones missing on this
  // card.
  tsup::run("rm -rf " + out + " && mkdir -p " + out);
  int st = 0;
  tsup::mtools("mcopy -s -n ::/PRIVATE/AVCHD " + out + "/", card, &st);
  // Fatal, unlike the checks above: without the copied files the reader has nothing to parse.
  ASSERT_EQ(st, 0);
  const std::string read = tsup::run(tsup::python3_stdlib() + " " + LUMORA_TOOLS_DIR + "/avchd_reader.py " + out +
                                         "/AVCHD/BDMV/INDEX.BDM " + out + "/AVCHD/BDMV/MOVIEOBJ.BDM " + out +
                                         "/AVCHD/AVCHDTN/THUMB.TID",
                                     &st);
  EXPECT_EQ(st, 0) << read;
  tsup::run("rm -rf " + out);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

}  // namespace
