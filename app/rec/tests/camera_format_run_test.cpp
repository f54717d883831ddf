// The format application on the board program: a 1 GiB card made by
// `mkfs.fat -F 32` (4 KB clusters) asks for a format at the start; YES at
// both questions formats it as the camera wants it (fsck.fat clean, FAT16
// with 32 sectors per cluster, the old files gone), and the next start on
// the same card asks nothing. NO at the first question leaves the card as
// it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "camera_run.h"
#include "test_support/card_image.h"

namespace {

using namespace camtest;

std::string fat32_card(const std::string& name) {
  const std::string card = temp_path(name);
  std::remove(card.c_str());
  int st = 0;
  std::string said = tsup::run("mkfs.fat -C -F 32 -s 8 " + card + " 1048576", &st);
  EXPECT_EQ(st, 0) << said;
  const std::string old = temp_path(name + "_old");
  tsup::run("rm -f " + old + " && truncate -s 70000 " + old, &st);
  said = tsup::mtools("mmd ::/DCIM 2>&1", card, &st);
  EXPECT_EQ(st, 0) << said;
  said = tsup::mtools("mcopy " + old + " ::/DCIM/OLDCLIP.MP4 2>&1", card, &st);
  EXPECT_EQ(st, 0) << said;
  std::remove(old.c_str());
  return card;
}

// Byte offset of the volume: the firmware's format writes a partition
// table; mkfs.fat -C made none.
std::uint64_t volume_offset(const std::string& img) {
  const auto mbr = tsup::read_file(img, 0, 512);
  const bool fat_boot = mbr.size() == 512 && (mbr[0] == 0xeb || mbr[0] == 0xe9);
  if (mbr.size() < 512 || fat_boot || mbr[510] != 0x55 || mbr[511] != 0xaa) return 0;
  return (mbr[454] | mbr[455] << 8 | mbr[456] << 16 | std::uint64_t{mbr[457]} << 24) * 512;
}

std::string on_volume(const std::string& cmd, const std::string& img) {
  return tsup::run(cmd + " -i " + img + "@@" + std::to_string(volume_offset(img)) + " :: 2>&1");
}

std::string run_keys(const std::string& nand, const std::string& card, const std::string& keys) {
  const CameraRun r = run_script(keys, "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(CameraFormatRun, AOneGibFat32CardIsFormattedFromTheStartQuestion) {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "minfo", "mdir"}) tsup::require_tool(tool);
  const std::string nand = default_nand("format_nand.img");
  const std::string card = fat32_card("format_card.img");
  // Key 0 moves to YES, key 17 confirms; the same at the second question;
  // key 17 again on "FORMAT SUCCESSFUL.".
  const std::string out = run_keys(nand, card,
                                   "14s key 0 hold 300ms\n15s key 17 hold 300ms\n16s key 0 hold 300ms\n"
                                   "17s key 17 hold 300ms\n40s key 17 hold 300ms\n45s quit\n");
  EXPECT_NE(out.find("application id=11 user command 0xFFFE0000, rematch to 0xfffe0002"), std::string::npos) << out;
  EXPECT_NE(out.find("mw_async_format() start formating"), std::string::npos) << out;
  EXPECT_EQ(out.find("sd1prf2_format_drive failed"), std::string::npos) << out;
  tsup::expect_fsck_clean(card, volume_offset(card));
  const std::string info = on_volume("minfo", card);
  EXPECT_NE(info.find("cluster size: 32 sectors\n"), std::string::npos) << info;
  EXPECT_NE(info.find("FAT16"), std::string::npos) << info;
  const std::string dir = on_volume("mdir -/ -b", card);
  EXPECT_EQ(dir.find("OLDCLIP"), std::string::npos) << dir;
  // The next start: no question.
  const std::string again = run_keys(nand, card, "20s quit\n");
  EXPECT_EQ(again.find("application id=11"), std::string::npos);
  EXPECT_EQ(again.find("mw_async_format()"), std::string::npos);
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

TEST(CameraFormatRun, NoAtTheFirstQuestionFormatsNothing) {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "minfo", "mdir"}) tsup::require_tool(tool);
  const std::string nand = default_nand("format_no_nand.img");
  const std::string card = fat32_card("format_no_card.img");
  const std::string out = run_keys(nand, card, "15s key 17 hold 300ms\n20s quit\n");
  EXPECT_NE(out.find("application id=11 user command 0xFFFE0011"), std::string::npos) << out;
  EXPECT_EQ(out.find("mw_async_format()"), std::string::npos);
  const std::string dir = on_volume("mdir -/ -b", card);
  EXPECT_NE(dir.find("OLDCLIP"), std::string::npos) << dir;
  const std::string info = on_volume("minfo", card);
  EXPECT_NE(info.find("cluster size: 8 sectors\n"), std::string::npos) << info;
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

}  // namespace
