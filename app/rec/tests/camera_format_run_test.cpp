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
#include <vector>

#include "camera_run.h"
#include "clip_check.h"
#include "test_support/card_image.h"

namespace {

using namespace camtest;

// A card image (sparse) of `kib` KiB made by mkfs.fat with `options`,
// holding one old clip.
std::string card_with_old_clip(const std::string& name, const std::string& options = "-F 32 -s 8",
                               const char* kib = "1048576") {
  const std::string card = temp_path(name);
  std::remove(card.c_str());
  int st = 0;
  std::string said = tsup::run("mkfs.fat -C " + options + " " + card + " " + kib, &st);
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
  const std::string card = card_with_old_clip("format_card.img");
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
  // The next start: no question, and the recorder records on the card.
  const std::string again = run_keys(nand, card, "12s key 12 hold 300ms\n20s key 12 hold 300ms\n24s quit\n");
  EXPECT_EQ(again.find("application id=11"), std::string::npos);
  EXPECT_EQ(again.find("mw_async_format()"), std::string::npos);
  tsup::expect_fsck_clean(card, volume_offset(card));
  const std::string volume = card + "@@" + std::to_string(volume_offset(card));
  const std::vector<std::string> clips = rectest::card_files(volume, ".MP4");
  ASSERT_EQ(clips.size(), 1u) << on_volume("mdir -/ -a", card);
  const std::string clip = rectest::copy_out(volume, clips[0].substr(2));
  const rectest::Probe p = rectest::probe(clip);
  EXPECT_GT(p.video, 150);
  EXPECT_GT(p.audio, 0);
  std::remove(clip.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

TEST(CameraFormatRun, NoAtTheFirstQuestionFormatsNothing) {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "minfo", "mdir"}) tsup::require_tool(tool);
  const std::string nand = default_nand("format_no_nand.img");
  const std::string card = card_with_old_clip("format_no_card.img");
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

// A short press of a board key at a time (seconds).
std::string press(double at, int key) {
  char line[64];
  std::snprintf(line, sizeof line, "%.2fs key %d hold 150ms\n", at, key);
  return line;
}

// Two more roads to the format, both YES at both questions: a 4 GiB card
// of 4 KB FAT32 clusters asked about at the start comes out FAT32 with 64
// sectors per cluster; the setup page's FORMAT (row 15, "YES") formats a
// card the camera takes as it is, FAT16 with 32 sectors per cluster again.
// Either way the old clip is gone, fsck.fat finds nothing and the next
// start asks nothing.
TEST(CameraFormatRun, TheStartQuestionOnAFourGibCardAndTheSetupPagesFormat) {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "minfo", "mdir"}) tsup::require_tool(tool);
  std::string from_menu = press(10, 15) + press(12, 15) + press(14, 0) + press(15, 17);  // setup page list
  double t = 16;
  for (int k = 0; k < 15; ++k, t += 0.5) from_menu += press(t, 1);
  from_menu += press(t, 17) + press(t + 1, 1) + press(t + 2, 17);  // FORMAT "YES"
  t += 4;
  for (int k : {0, 17, 0, 17}) from_menu += press(t++, k);
  char end[32];
  std::snprintf(end, sizeof end, "%.0fs quit\n", t + 36);
  from_menu += press(t + 30, 17) + end;
  const struct {
    const char* name;
    const char* mkfs;
    const char* kib;
    std::string keys;
    const char* fat;
    const char* cluster;
  } cases[] = {
      {"4 GiB, start", "-F 32 -s 8", "4194304",
       "14s key 0 hold 300ms\n15s key 17 hold 300ms\n16s key 0 hold 300ms\n17s key 17 hold 300ms\n"
       "45s key 17 hold 300ms\n50s quit\n",
       "FAT32", "cluster size: 64 sectors\n"},
      {"1 GiB, setup page", "-F 16 -s 32", "1048576", from_menu, "FAT16", "cluster size: 32 sectors\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nand = default_nand("format_road_nand.img");
    const std::string card = card_with_old_clip("format_road_card.img", c.mkfs, c.kib);
    const std::string out = run_keys(nand, card, c.keys);
    EXPECT_NE(out.find("mw_async_format() start formating"), std::string::npos) << out;
    tsup::expect_fsck_clean(card, volume_offset(card));
    const std::string info = on_volume("minfo", card);
    EXPECT_NE(info.find(c.cluster), std::string::npos) << info;
    EXPECT_NE(info.find(c.fat), std::string::npos) << info;
    const std::string dir = on_volume("mdir -/ -b", card);
    EXPECT_EQ(dir.find("OLDCLIP"), std::string::npos) << dir;
    const std::string again = run_keys(nand, card, "20s quit\n");
    EXPECT_EQ(again.find("application id=11"), std::string::npos);
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

// A blank 1 GiB card image (no file system): the camera says NOT FORMATTED,
// and the setup page's FORMAT, as a user reaches it, does not take the card:
// nothing is formatted and the image stays without a file system.
TEST(CameraFormatRun, ABlankCardIsShownNotFormattedAndTheMenusFormatLeavesIt) {
  tsup::require_tool("fsck.fat");
  std::string keys = press(10, 15) + press(12, 15) + press(14, 0) + press(15, 17);
  double t = 16;
  for (int k = 0; k < 15; ++k, t += 0.5) keys += press(t, 1);
  keys += press(t, 17) + press(t + 1, 1) + press(t + 2, 17) + press(t + 4, 0) + press(t + 5, 17);
  char end[32];
  std::snprintf(end, sizeof end, "%.0fs quit\n", t + 20);
  keys += end;
  const std::string nand = default_nand("format_blank_nand.img");
  const std::string card = temp_path("format_blank_card.img");
  std::remove(card.c_str());
  int st = 0;
  tsup::run("truncate -s 1G " + card, &st);
  ASSERT_EQ(st, 0);
  const std::string out = run_keys(nand, card, keys);
  EXPECT_NE(out.find("NOT FORMATTED !!!"), std::string::npos) << out;
  EXPECT_EQ(out.find("mw_async_format()"), std::string::npos) << out;
  const std::string fsck = tsup::run("fsck.fat -n " + card + " 2>&1", &st);
  EXPECT_NE(st, 0) << fsck;
  std::remove(card.c_str());
}

}  // namespace
