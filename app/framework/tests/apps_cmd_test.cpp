// The "apps" debug command called as the shell would call it: HMI codes and
// batch scripts reach the queue (the script from a FAT card made by
// mkfs.fat and mtools), the pool statistics print their three lines with
// the kernel's own numbers, and every sub-command missing an argument
// prints its usage and gives -1 without acting.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/apps_cmd.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "kernel/itron.h"
#include "sys/hmi.h"
#include "sys/memmap.h"
#include "test_support/card_image.h"

namespace {

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

INT apps(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return apps_cmd(nullptr, static_cast<INT>(argv.size()), argv.data());
}

std::vector<UW> drain(int ms) {
  std::vector<UW> v;
  std::uint32_t c = 0;
  while (hmi_trcv_msg(&c, ms) == E_OK) v.push_back(c);
  return v;
}

TEST(AppsCmd, HmiMempoolAndMissingArguments) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  fwh::Run r = fwh::boot(
      [&] {
        drain(0);
        EXPECT_EQ(apps({"apps", "hmi", "0xf1000001"}), 0);
        EXPECT_EQ(apps({"apps", "hmi", "017"}), 0);  // octal
        EXPECT_EQ(drain(50), (std::vector<UW>{0xf1000001u, 15u}));
        EXPECT_EQ(apps({"apps", "mempool"}), 0);
        T_RMPL heap{};
        ASSERT_EQ(ref_mpl(HEAP_MPLID, &heap), E_OK);
        // Nothing at all, and a sub-command without its arguments.
        EXPECT_EQ(apps({"apps"}), 0);
        EXPECT_EQ(apps_cmd(nullptr, 0, nullptr), 0);
        for (std::vector<std::string> missing :
             {std::vector<std::string>{"apps", "hmi"}, {"apps", "sleep"}, {"apps", "key", "12"}, {"apps", "batch"},
              {"apps", "csc", "0", "1"}, {"apps", "ptk_lv"}, {"apps", "vdspmon"}, {"apps", "nvd", "rd"}}) {
          SCOPED_TRACE(missing[1]);
          EXPECT_EQ(apps(missing), -1);
        }
        EXPECT_TRUE(drain(50).empty()) << "a refused sub-command posted something";
        EXPECT_EQ(apps({"apps", "nvd", "rd", "flash", "0x10"}), -1);
        EXPECT_EQ(apps({"apps", "nvd", "rd", "pref", "0x10"}), 0);
        EXPECT_EQ(apps({"apps", "ptk_lv", "5"}), 0);
        EXPECT_EQ(apps({"apps", "unknown"}), 0);
        fwh::drain_log();
        const std::string line = "HEAP: total_remain = " + std::to_string(heap.fmplsz) +
                                 " bytes, max_free_block = " + std::to_string(heap.fblksz) + " bytes, fragment = " +
                                 std::to_string(heap.fmplsz - heap.fblksz) + " bytes";
        EXPECT_TRUE(has(fwh::console(), line)) << line;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "---===== MEMORY POOL STATISTICS =====---"));
  EXPECT_TRUE(has(r.console, "\nNON-HEAP: total_remain = "));
  EXPECT_TRUE(has(r.console, "\nIAV: max_free_block = "));
  EXPECT_TRUE(has(r.console, "usage: apps hmi CODE"));
  EXPECT_TRUE(has(r.console, " Don't have this level!"));
}

// "batch FILE" runs the script in the caller's task: its codes are in the
// queue when the command returns, no 0xfffe8888 follows; a nested loop
// says so; a missing file is -1.
TEST(AppsCmd, BatchRunsAScriptSynchronously) {
  const std::string img = tsup::fat_image("apps_batch.img", 64, 32, "APPS");
  const std::string host = tsup::temp_path("script.txt");
  const std::string script = "loop 2\nhmi 1\nloop 2\nhmi 2\nend\nhmi 3";
  tsup::write_file(host, std::vector<std::uint8_t>(script.begin(), script.end()));
  int st = 0;
  tsup::mtools("mcopy -n " + host + " ::script.txt", img, &st);
  ASSERT_EQ(st, 0);
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 300 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        drain(0);
        EXPECT_EQ(apps({"apps", "batch", "D:\\script.txt"}), 0);
        std::vector<UW> got;
        std::uint32_t c = 0;
        while (hmi_trcv_msg(&c, 0) == E_OK) got.push_back(c);
        EXPECT_EQ(got, (std::vector<UW>{1, 2, 2, 3}));
        EXPECT_EQ(apps({"apps", "batch", "D:\\none.txt"}), -1);
        fwh::drain_log();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "t apps didn't support nest loop"));
}

// "stream_thruput D file BS" on a small card: 20 s of writes (back to
// the start when the card is full), 20 s of reads, its report lines, the
// file deleted and the card clean; a slot without a medium, an unknown
// kind, a block of 0 or a missing argument print the usage and give -1.
TEST(AppsCmd, StreamThroughputOnTheCard) {
  const std::string img = tsup::fat_image("apps_thru.img", 16, 16, "THRU");
  fwh::Options o;
  o.bootopt = "app=disable";  // the middleware with its streams, no applications
  o.until = 300 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        for (std::vector<std::string> bad :
             {std::vector<std::string>{"apps", "stream_thruput", "d", "file"}, {"apps", "stream_thruput"},
              {"apps", "stream_thruput", "h", "file"}}) {
          EXPECT_EQ(apps(bad), -1);
        }
        ASSERT_TRUE(fwcard::insert_card(img));
        EXPECT_EQ(apps({"apps", "stream_thruput", "d", "disk", "0x10000"}), -1);
        EXPECT_EQ(apps({"apps", "stream_thruput", "d", "file", "0"}), -1);
        EXPECT_EQ(apps({"apps", "stream_thruput", "D", "file", "0x10000"}), 0);
        fwh::drain_log();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "Usage: stream_thruput [slot] [bs]")) << r.console.substr(0, 3000);
  EXPECT_TRUE(has(r.console, "--- file write size=65536 ---"));
  EXPECT_TRUE(has(r.console, "(bs=65536) write time elapsed : 20."));
  EXPECT_TRUE(has(r.console, "(bs=65536) read time elapsed : 20."));
  EXPECT_TRUE(has(r.console, "(bs=65536) write throughput : "));
  EXPECT_TRUE(has(r.console, "(bs=65536) read throughput : "));
  EXPECT_FALSE(has(r.console, "open file fail"));
  EXPECT_FALSE(has(r.console, "fread failed"));
  // More than the card holds was written: the file went back to its start.
  const std::size_t at = r.console.find("(bs=65536) wrote ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoull(r.console.substr(at + 17)), 16ull << 20);
  const std::string dir = tsup::mtools("mdir -/ -b ::/", img);
  EXPECT_FALSE(has(dir, "THROUGHP")) << dir;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

}  // namespace
