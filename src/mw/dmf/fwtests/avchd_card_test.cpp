// The AVCHD database on the real card path: mkfs.fat images scanned by the
// firmware, the tree and the fixed files checked with mtools, fsck.fat,
// tools/avchd_reader.py, mediainfo and libbluray; forged database files
// refused and left byte-identical.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../avchd.h"
#include "card_insert.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdir", "bd_info", "mediainfo"})
    tsup::require_tool(tool);
}

std::map<std::string, std::string> fields(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

std::map<std::string, std::string> reader(const std::string& path, int* st) {
  return fields(tsup::run(tsup::python3_stdlib() + " " + LUMORA_TOOLS_DIR + "/avchd_reader.py " + path + " 2>&1", st));
}

// The card's AVCHD tree copied out; its path.
std::string copy_out(const std::string& img, const std::string& name) {
  const std::string out = tsup::temp_path(name);
  tsup::run("rm -rf " + out + " && mkdir -p " + out);
  int st = 0;
  const std::string said = tsup::mtools("mcopy -s -n ::/PRIVATE/AVCHD " + out + "/", img, &st);
  EXPECT_EQ(st, 0) << said;
  return out + "/AVCHD";
}

const avchd_create_cfg_t kCfg{u"BDMV", u"VLTAA", 0};

// In the body: the card in, D the root, AVCHD serving movies (the instance
// creation scans the root drive).
void ready(const std::string& img) {
  ASSERT_TRUE(fwcard::insert_card(img));
  std::uint32_t slot = 3;
  ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
  AMP_config_dmf(1, 2, reinterpret_cast<VP_INT>(&kCfg));
}

int avchd_id() { return dmf_get_impl_id(dmf_active_drive, 2); }

Bytes read_card_file(const char16_t* path) {
  Bytes b;
  ff_file_t* f = ff_fopen(path, u"r");
  if (f == nullptr) return b;
  std::uint8_t buf[512];
  for (std::uint32_t n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  ff_fclose(f);
  return b;
}

TEST(AvchdCard, FreshCardGetsTheTreeAndTheFixedFiles) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_fresh.img", 1024, 16, "AVCHDCARD");
  Bytes first, second;
  int scan_again = -2;
  std::vector<std::uint32_t> hmi;
  const fwh::Run run = fwh::boot(
      [&] {
        sys_tm t{30, 20, 10, 16, 11, 2026, 0, 0, 0};
        sys_set_time(&t);
        ready(img);
        hmi = dcfcard::hmi_until(HMSG_AVCHD_SCAN_DONE, 5000);
        first = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\INDEX.BDM");
        sys_tm later{45, 21, 11, 17, 11, 2026, 0, 0, 0};
        sys_set_time(&later);
        scan_again = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
        second = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\INDEX.BDM");
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(scan_again, 0) << run.console;
  ASSERT_GE(hmi.size(), 2u);
  EXPECT_EQ(hmi[hmi.size() - 2], HMSG_AVCHD_DRIVE_ACTIVATED);
  EXPECT_EQ(hmi.back(), HMSG_AVCHD_SCAN_DONE);
  // A rescan rewrites the index byte for byte but the time of the write.
  ASSERT_EQ(first.size(), second.size());
  ASSERT_GT(first.size(), 200u);
  const std::size_t e = avchd_get32(first.data() + 12);
  const std::size_t time_at = e + 24 + 40 + 45;
  for (std::size_t i = 0; i < first.size(); ++i)
    if (i < time_at || i >= time_at + 7) {
      EXPECT_EQ(first[i], second[i]) << "byte " << i;
    }
  EXPECT_NE(std::memcmp(first.data() + time_at, second.data() + time_at, 7), 0);

  tsup::expect_fsck_clean(img);
  const std::string listing = tsup::mtools("mdir -/ -b ::/PRIVATE/AVCHD", img);
  for (const char* want : {"AVCHDTN", "BDMV/STREAM", "BDMV/CLIPINF", "BDMV/PLAYLIST", "BDMV/INDEX.BDM",
                           "BDMV/MOVIEOBJ.BDM", "AVCHDTN/THUMB.TID", "AVCHDTN/THUMB.TDT"})
    EXPECT_NE(listing.find(want), std::string::npos) << want << "\n" << listing;
  EXPECT_EQ(listing.find("tmp"), std::string::npos) << listing;
  const std::string tree = copy_out(img, "avchd_fresh_out");
  int st = -1;
  auto kv = reader(tree + "/BDMV/INDEX.BDM", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["index.length"], "26");
  EXPECT_EQ(kv["index.fp_mobj"], "0xffff");
  EXPECT_EQ(kv["index.top_menu_mobj"], "0xffff");
  EXPECT_EQ(kv["ext.entries"], "1");
  EXPECT_EQ(kv["ext.entry0.id1"], "0x1000");
  EXPECT_EQ(kv["ext.entry0.id2"], "0x0100");
  EXPECT_EQ(kv["idex0.maker.entry0.id1"], "0x1122");
  EXPECT_EQ(kv["idex0.maker.entry0.id2"], "0x0000");
  EXPECT_EQ(kv["idex0.maker.entry0.data"], "6161616161616100");
  EXPECT_EQ(kv["idex0.time"], "20261217112145");
  kv = reader(tree + "/BDMV/MOVIEOBJ.BDM", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["count"], "0");
  kv = reader(tree + "/AVCHDTN/THUMB.TID", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["length"], "28");
  EXPECT_EQ(kv["count"], "0");
  EXPECT_EQ(kv["next"], "0");
  EXPECT_EQ(kv["aux"], "16");
  EXPECT_EQ(tsup::read_file(tree + "/AVCHDTN/THUMB.TDT").size(), 0u);
  const std::string mi = tsup::run("mediainfo --Details=1 " + tree + "/BDMV/INDEX.BDM 2>&1");
  EXPECT_NE(mi.find("number_of_Titles"), std::string::npos) << mi;
  // libbluray takes the tree for AVCHD and stops at a disc without titles.
  const std::string bd = tsup::run("bd_info " + tree + " 2>&1");
  EXPECT_NE(bd.find("detected AVCHD 8.3 filenames"), std::string::npos) << bd;
  EXPECT_NE(bd.find("empty index"), std::string::npos) << bd;
}

// Database files that the scan must not trust: each gives a message, no
// sanitizer report, and stays byte-identical on the card.
TEST(AvchdCard, ForgedDatabaseFilesAreKeptAsTheyAre) {
  require_tools();
  // A well-formed set to forge from, written by the firmware on a first card.
  const std::string base = tsup::fat_image("avchd_base.img", 64, 16, "AVCHDBASE");
  const fwh::Run made = fwh::boot([&] { ready(base); }, dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.console;
  const std::string tree = copy_out(base, "avchd_base_out");
  const Bytes idx = tsup::read_file(tree + "/BDMV/INDEX.BDM");
  const Bytes mobj = tsup::read_file(tree + "/BDMV/MOVIEOBJ.BDM");
  ASSERT_GT(idx.size(), 200u);
  const std::uint32_t e = avchd_get32(idx.data() + 12);

  // MOVIEOBJ.BDM with eleven objects of [B, N].
  Bytes eleven(50 + 11 * 28);
  std::memcpy(eleven.data(), "MOBJ0100", 8);
  avchd_put32(eleven.data() + 40, static_cast<std::uint32_t>(eleven.size() - 44));
  avchd_put16(eleven.data() + 48, 11);
  for (int k = 0; k < 11; ++k) {
    std::uint8_t* o = eleven.data() + 50 + 28 * k;
    o[0] = 0x80;
    avchd_put16(o + 2, 2);
    o[4] = 0x22;
    o[5] = 0x80;
    o[17] = 0x02;
  }
  // THUMB.TID of 2001 entries.
  std::vector<avchd_tid_ent_t> ents;
  for (std::uint16_t k = 0; k < 2001; ++k) ents.push_back({k, k, k, 0, 0});
  Bytes tid(avchd_tid_size(2001));
  avchd_put_tid(tid, ents, 2001, 16);

  struct Case {
    const char* what;
    const char* file;  // below AVCHD/
    Bytes bytes;
    const char* says;
    bool scan_fails;
  };
  auto forged = [&](std::function<void(Bytes&)> f) {
    Bytes b = idx;
    f(b);
    return b;
  };
  const std::vector<Case> cases{
      {"index truncated", "BDMV/INDEX.BDM", forged([](Bytes& b) { b.resize(60); }), "INDEX.BDM", true},
      {"index type indicator", "BDMV/INDEX.BDM", forged([](Bytes& b) { std::memcpy(b.data(), "INDX0200", 8); }),
       "wrong type indicator", true},
      {"title count past the end", "BDMV/INDEX.BDM", forged([](Bytes& b) { avchd_put16(b.data() + 78 + 28, 9); }),
       "title table", true},
      {"extension address past the end", "BDMV/INDEX.BDM",
       forged([](Bytes& b) { avchd_put32(b.data() + 12, static_cast<std::uint32_t>(b.size() + 4)); }),
       "extension data", true},
      {"maker-data length past the block", "BDMV/INDEX.BDM",
       forged([&](Bytes& b) { avchd_put32(b.data() + e + 24 + avchd_get32(b.data() + e + 24 + 12), 0x400); }),
       "maker data", true},
      {"index of five titles", "BDMV/INDEX.BDM", forged([](Bytes& b) {
         // five titles in a longer index section
         Bytes t(b.begin(), b.begin() + 78 + 30);
         for (int k = 0; k < 5; ++k) {
           std::uint8_t r[12] = {0x40, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(k), 0, 0, 0, 0};
           t.insert(t.end(), r, r + 12);
         }
         avchd_put32(t.data() + 78, 26 + 60);
         avchd_put16(t.data() + 78 + 28, 5);
         const std::uint32_t ext = avchd_get32(b.data() + 12);
         avchd_put32(t.data() + 12, static_cast<std::uint32_t>(t.size()));
         t.insert(t.end(), b.begin() + ext, b.end());
         b = t;
       }),
       "Exceed max number of movie title in idx table", false},
      {"eleven movie objects", "BDMV/MOVIEOBJ.BDM", eleven, "Error: Too many mobj", false},
      {"movie objects past the end", "BDMV/MOVIEOBJ.BDM",
       [&] {
         Bytes b = mobj;
         avchd_put16(b.data() + 48, 3);
         return b;
       }(),
       "MOVIEOBJ.BDM", true},
      {"2001 thumbnails", "AVCHDTN/THUMB.TID", tid, "Exceed max number of movie title in idx table", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = tsup::temp_path("avchd_forged.img");
    ASSERT_TRUE(tsup::copy_file(base, img));
    const std::string src = tsup::temp_path("avchd_forged.bin");
    ASSERT_TRUE(tsup::write_file(src, c.bytes));
    int st = 0;
    const std::string put = tsup::mtools("mcopy -o " + src + " ::/PRIVATE/AVCHD/" + c.file, img, &st);
    ASSERT_EQ(st, 0) << put;
    int scan = -2;
    const fwh::Run run = fwh::boot(
        [&] {
          ready(img);
          scan = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
        },
        dcfcard::options());
    ASSERT_TRUE(run.body_finished) << run.detail << run.console;
    EXPECT_EQ(scan, c.scan_fails ? -1 : 0) << run.console;
    EXPECT_NE(run.console.find(c.says), std::string::npos) << run.console;
    const std::string back = tsup::temp_path("avchd_forged.back");
    tsup::run("rm -f " + back);
    tsup::mtools("mcopy -n ::/PRIVATE/AVCHD/" + std::string(c.file) + " " + back, img, &st);
    EXPECT_EQ(tsup::read_file(back), c.bytes) << "the forged file was rewritten";
    tsup::expect_fsck_clean(img);
  }
}

// A rewrite cut short: the temporary file of a database file whose main
// file is gone is taken as the file; one beside its main file is dropped.
TEST(AvchdCard, ScanAdoptsAnUnfinishedRewrite) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_tmp.img", 64, 16, "AVCHDTMP");
  const fwh::Run made = fwh::boot([&] { ready(img); }, dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.console;
  const std::string tree = copy_out(img, "avchd_tmp_out");
  const Bytes idx = tsup::read_file(tree + "/BDMV/INDEX.BDM");
  int st = 0;
  // INDEX.BDM moved aside as its temporary file; a stale MOVIEOBJ.BDMtmp.
  tsup::mtools("mren ::/PRIVATE/AVCHD/BDMV/INDEX.BDM INDEX.BDMtmp", img, &st);
  ASSERT_EQ(st, 0);
  const std::string junk = tsup::temp_path("avchd_junk.bin");
  tsup::write_file(junk, {1, 2, 3});
  tsup::mtools("mcopy " + junk + " ::/PRIVATE/AVCHD/BDMV/MOVIEOBJ.BDMtmp", img, &st);
  ASSERT_EQ(st, 0);
  int scan = -2;
  const fwh::Run run = fwh::boot(
      [&] {
        ready(img);
        scan = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.console;
  EXPECT_EQ(scan, 0) << run.console;
  EXPECT_NE(run.console.find("adopted an unfinished rewrite"), std::string::npos) << run.console;
  const std::string listing = tsup::mtools("mdir -/ -b ::/PRIVATE/AVCHD", img);
  EXPECT_EQ(listing.find("tmp"), std::string::npos) << listing;
  const std::string again = copy_out(img, "avchd_tmp_out2");
  const Bytes now = tsup::read_file(again + "/BDMV/INDEX.BDM");
  ASSERT_EQ(now.size(), idx.size());
  auto kv = reader(again + "/BDMV/INDEX.BDM", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  tsup::expect_fsck_clean(img);
}

}  // namespace
