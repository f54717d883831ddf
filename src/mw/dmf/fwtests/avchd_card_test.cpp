// The AVCHD database on the real card path: mkfs.fat images scanned by the
// firmware, the tree and the fixed files checked with mtools, fsck.fat,
// tools/avchd_reader.py, mediainfo and libbluray; forged database files
// refused and left byte-identical.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../avchd.h"
#include "avchd_clip.h"
#include "../../fmt/fmt_snapshot.h"
#include "board/board.h"
#include "card_insert.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/dmf.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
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

namespace {

// A playlist as the database writes one: items of one H.264 and one AC-3
// stream, a mark on each recording's first item.
Bytes playlist(const std::vector<std::pair<std::uint32_t, std::uint8_t>>& clips) {
  std::vector<pitem_detail_t> items;
  std::vector<mark_detail_t> marks;
  for (const auto& [clip, cc] : clips) {
    pitem_detail_t d{};
    d.clip = clip;
    std::memcpy(d.codec, "M2TS", 4);
    d.cc = cc;
    d.out_time = 45000 * 4;
    d.count[AVCHD_VIDEO] = d.count[AVCHD_AUDIO] = 1;
    d.group[AVCHD_VIDEO].ent[0] = {1, 0, 0x1011};
    d.group[AVCHD_VIDEO].attr[0] = {0x1B, 4, 4, 0};
    d.group[AVCHD_AUDIO].ent[0] = {1, 0, 0x1100};
    d.group[AVCHD_AUDIO].attr[0] = {0x81, 3, 1, 0x656e67};
    if (cc == 1) marks.push_back({0, 1, static_cast<std::uint16_t>(items.size()), 0, 0x1011, 0});
    items.push_back(d);
  }
  std::vector<emark_detail_t> em(marks.size());
  const std::uint8_t date[7] = {0x20, 0x26, 0x12, 0x16, 0x10, 0x20, 0x30};
  for (std::size_t k = 0; k < marks.size(); ++k) aplist_new_emark(&em[k], marks[k].pitem, 0x1122, 0, date);
  aplist_doc_t doc{};
  doc.items = items;
  doc.marks = marks;
  doc.emarks = em;
  doc.plex = true;
  aplist_new_meta(&doc.meta, 0x1122, 0);
  Bytes out(16384);
  const std::int32_t n = aplist_compose(out, doc);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Bytes index_naming(const std::vector<std::uint32_t>& plists) {
  std::vector<std::uint32_t> titles;
  std::vector<avchd_name_t> movies;
  for (std::size_t k = 0; k < plists.size(); ++k) {
    titles.push_back(static_cast<std::uint32_t>(k + 1));
    movies.push_back({plists[k], 1, static_cast<std::uint16_t>(k)});
  }
  avchd_index_doc_t d{};
  d.fp_mobj = 0;
  d.top_menu_mobj = 2;
  d.titles = titles;
  d.block = true;
  d.info.ui_maker_id = 0x1122;
  d.info.ui_thumb_ref = 0xFFFF;
  d.names[AVCHD_NAMES_MOVIE] = movies;
  Bytes out(avchd_index_size(d));
  avchd_put_index(out, d);
  return out;
}

void put(const std::string& img, const Bytes& b, const std::string& to) {
  const std::string src = tsup::temp_path("avchd_put.bin");
  ASSERT_TRUE(tsup::write_file(src, b));
  int st = 0;
  const std::string said = tsup::mtools("mcopy -o " + src + " ::/PRIVATE/AVCHD/" + to, img, &st);
  ASSERT_EQ(st, 0) << said;
}

// A card holding two playlists: 00000 of a recording of two segments and
// one of one, 00003 of two recordings; one stream file deleted by a
// computer (the default flags take items without looking for their
// streams) and one malformed playlist that the index names.
TEST(AvchdCard, ScanLoadsThePlaylistsTheIndexNames) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_plists.img", 64, 16, "AVCHDPL");
  const fwh::Run made = fwh::boot([&] { ready(img); }, dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.console;
  ASSERT_NO_FATAL_FAILURE(put(img, index_naming({0, 3, 7}), "BDMV/INDEX.BDM"));
  ASSERT_NO_FATAL_FAILURE(put(img, playlist({{0, 1}, {1, 6}, {2, 1}}), "BDMV/PLAYLIST/00000.MPL"));
  ASSERT_NO_FATAL_FAILURE(put(img, playlist({{5, 1}, {6, 1}}), "BDMV/PLAYLIST/00003.MPL"));
  Bytes bad = playlist({{8, 1}});
  avchd_put16(bad.data() + 68, 0xfff0);  // the item runs past the file
  ASSERT_NO_FATAL_FAILURE(put(img, bad, "BDMV/PLAYLIST/00007.MPL"));
  for (const char* s : {"00000", "00001", "00002", "00005", "00008"})
    ASSERT_NO_FATAL_FAILURE(put(img, {0x47, 0, 0, 0}, std::string("BDMV/STREAM/") + s + ".MTS"));
  // 00006.MTS is gone.
  std::vector<avchd_tid_ent_t> thumbs{{0, 0, 3, 11, 12}, {1, 9, 4, 21, 22}};
  Bytes tid(avchd_tid_size(2));
  avchd_put_tid(tid, thumbs, 2, 16);
  ASSERT_NO_FATAL_FAILURE(put(img, tid, "AVCHDTN/THUMB.TID"));

  int clips = -2, recordings = -2, cur = -2;
  std::uint32_t block = 0xdead;
  std::int16_t v1 = 7, v2 = 7;
  std::uint32_t untouched = 0xdead;
  bool bit3 = false, bit7 = false, bit4 = true, clip6 = false;
  int checked_scan = -2, checked_clips = -2, checked_cur = -2;
  const fwh::Run run = fwh::boot(
      [&] {
        ready(img);
        clips = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 2);
        recordings = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 0);
        cur = mw_dmf_cmd(MW_DMF_GET_CUR_ID, avchd_id(), 0);
        const VP_INT q[4] = {9, reinterpret_cast<VP_INT>(&block), reinterpret_cast<VP_INT>(&v1),
                             reinterpret_cast<VP_INT>(&v2)};
        mw_dmf_cmd(MW_DMF_GET_THUMB_BLOCKINFO, avchd_id(), reinterpret_cast<VP_INT>(q));
        const VP_INT none[4] = {5, reinterpret_cast<VP_INT>(&untouched), 0, 0};
        mw_dmf_cmd(MW_DMF_GET_THUMB_BLOCKINFO, avchd_id(), reinterpret_cast<VP_INT>(none));
        const avchd_drive_t* d = avchd_drive_of_slot(3);
        if (d != nullptr) {
          bit3 = avchd_bit(d->plist_bits, 3);
          bit7 = avchd_bit(d->plist_bits, 7);  // named by the index, though not loaded
          bit4 = avchd_bit(d->plist_bits, 4);
          clip6 = avchd_bit(d->clip_bits, 6);
        }
        // With the stream check on, the rescan leaves the item out.
        avchd_cfg_t c{};
        dmf_avchd_ops.cmd(MW_DMF_GET_CONFIG, reinterpret_cast<VP_INT>(&c));
        c.flags &= ~AVCHD_NO_STREAM_CHECK;
        checked_scan = dmf_avchd_ops.cmd(MW_DMF_SET_CONFIG, reinterpret_cast<VP_INT>(&c));
        checked_clips = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 2);
        checked_cur = mw_dmf_cmd(MW_DMF_GET_CUR_ID, avchd_id(), 0);
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(clips, 5) << run.console;       // 0, 1, 2, 5 and 6
  EXPECT_EQ(recordings, 4) << run.console;  // 0 (with 1), 2, 5, 6
  EXPECT_EQ(cur, 1000000000 + 3 * 100000 + 6);
  EXPECT_EQ(block, 4u);
  EXPECT_EQ(v1, 21);
  EXPECT_EQ(v2, 22);
  EXPECT_EQ(untouched, 0xdeadu);
  EXPECT_TRUE(bit3);
  EXPECT_TRUE(bit7);
  EXPECT_FALSE(bit4);
  EXPECT_TRUE(clip6);
  EXPECT_EQ(checked_scan, 0);
  EXPECT_EQ(checked_clips, 4);
  EXPECT_EQ(checked_cur, 1000000000 + 3 * 100000 + 5);
  EXPECT_NE(run.console.find("playlist 00007 is left out"), std::string::npos) << run.console;
  EXPECT_NE(run.console.find("@@@ SEARCH file time is"), std::string::npos);
  // The malformed playlist is never rewritten or deleted.
  const std::string back = tsup::temp_path("avchd_pl.back");
  tsup::run("rm -f " + back);
  int st = 0;
  tsup::mtools("mcopy -n ::/PRIVATE/AVCHD/BDMV/PLAYLIST/00007.MPL " + back, img, &st);
  EXPECT_EQ(tsup::read_file(back), bad);
  tsup::expect_fsck_clean(img);
}

}  // namespace

namespace {

// A full card: the rewrite of INDEX.BDM finds no room for its temporary
// file, and the old file stays whole; nothing is left behind.
TEST(AvchdCard, FullCardKeepsTheOldIndex) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_full.img", 64, 16, "AVCHDFULL");
  const fwh::Run made = fwh::boot(
      [&] {
        sys_tm t{30, 20, 10, 16, 11, 2026, 0, 0, 0};
        sys_set_time(&t);
        ready(img);
      },
      dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.console;
  const std::string before = copy_out(img, "avchd_full_before");
  const Bytes idx = tsup::read_file(before + "/BDMV/INDEX.BDM");
  const Bytes tid = tsup::read_file(before + "/AVCHDTN/THUMB.TID");
  const Bytes mobj = tsup::read_file(before + "/BDMV/MOVIEOBJ.BDM");
  ASSERT_GT(idx.size(), 200u);
  // Fill every free cluster.
  const std::string listing = tsup::mtools("mdir ::/", img);
  const auto at = listing.rfind(" bytes free");
  ASSERT_NE(at, std::string::npos) << listing;
  std::string digits;
  for (std::size_t i = listing.rfind('\n', at) + 1; i < at; ++i)
    if (listing[i] >= '0' && listing[i] <= '9') digits += listing[i];
  const std::string fill = tsup::temp_path("avchd_fill.bin");
  tsup::run("rm -f " + fill + " && truncate -s " + digits + " " + fill);
  int st = 0;
  const std::string said = tsup::mtools("mcopy " + fill + " ::/FILL.BIN", img, &st);
  ASSERT_EQ(st, 0) << said;
  ASSERT_NE(tsup::mtools("mdir ::/", img).find(" 0 bytes free"), std::string::npos) << tsup::mtools("mdir ::/", img);
  int scan = -2;
  const fwh::Run run = fwh::boot(
      [&] {
        sys_tm t{45, 21, 11, 17, 11, 2026, 0, 0, 0};
        sys_set_time(&t);
        ready(img);
        scan = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(scan, 0) << run.console;
  const std::string after = copy_out(img, "avchd_full_after");
  EXPECT_EQ(tsup::read_file(after + "/BDMV/INDEX.BDM"), idx);
  EXPECT_EQ(tsup::read_file(after + "/AVCHDTN/THUMB.TID"), tid);
  EXPECT_EQ(tsup::read_file(after + "/BDMV/MOVIEOBJ.BDM"), mobj);
  const std::string tree = tsup::mtools("mdir -/ -b ::/PRIVATE/AVCHD", img);
  EXPECT_EQ(tree.find("tmp"), std::string::npos) << tree;
  tsup::expect_fsck_clean(img);
}

}  // namespace

namespace {

// The names a recording asks for: the first clip on an empty drive is
// STREAM\00000.MTS of playlist 0; a number whose stream is still on the
// card is not given again; the clip information and the side file carry the
// clip's number; refusals leave an empty name.
TEST(AvchdCard, RecordingNamesItsStreamClipInformationAndSideFile) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_names.img", 256, 16, "AVCHDCARD");
  struct Got {
    int result;
    std::u16string name;
  };
  std::vector<Got> got;
  std::uint16_t dirty_index = 0, dirty_mobj = 0, titles = 0, mobjs = 0, fp = 0, top = 0;
  const fwh::Run run = fwh::boot(
      [&] {
        ready(img);
        dcfcard::hmi_until(HMSG_AVCHD_SCAN_DONE, 5000);
        auto ask = [&](std::uint32_t format, const char16_t* ext = u"MTS", int units = 64) {
          char16_t out[64] = {u'x'};
          const int r = dmf_create_file(2, ext, out, units, format);
          got.push_back({r, out});
        };
        ask(1u << 16);
        const avchd_drive_t* d = avchd_drive_of_slot(3);
        ASSERT_NE(d, nullptr);
        dirty_index = G_avchd->index_dirty, dirty_mobj = G_avchd->mobj_dirty;
        titles = d->title_count, mobjs = d->mobj_count, fp = d->fp_mobj, top = d->top_menu_mobj;
        // The muxer writes the stream: the next clip takes the next number.
        ff_file_t* f = ff_fopen(got[0].name.c_str(), u"w");
        ASSERT_NE(f, nullptr);
        ff_fclose(f);
        ask(1u << 16 | 1);
        char16_t out[64] = {};
        got.push_back({AMP_dmf_get_cor_file(2, got[1].name.c_str(), 2, out, 64, 0), out});
        std::memset(out, 0, sizeof out);
        got.push_back({dmf_get_tmp_file(out, 64, got[1].name.c_str()), out});
        ask(0xffffu << 16);       // no format
        ask(1u << 16 | 2, u"");   // a side file without its extension
        ask(1u << 16 | 2, u"JPG");
        ask(1u << 16 | 5);        // no such type
        ask(1u << 16, u"MTS", 20);  // a buffer too short for the path
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0].result, 0);
  EXPECT_EQ(got[0].name, u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00000.MTS");
  EXPECT_EQ(dirty_index, 1);
  EXPECT_EQ(dirty_mobj, 1);
  EXPECT_EQ(titles, 1);
  EXPECT_EQ(mobjs, 3);
  EXPECT_EQ(fp, 0);
  EXPECT_EQ(top, 2);
  EXPECT_EQ(got[1].result, 0);
  EXPECT_EQ(got[1].name, u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00001.MTS");
  EXPECT_EQ(got[2].result, 0);
  EXPECT_EQ(got[2].name, u"D:\\PRIVATE\\AVCHD\\BDMV\\CLIPINF\\00001.CPI");
  EXPECT_EQ(got[3].result, 0);
  EXPECT_EQ(got[3].name, u"D:\\PRIVATE\\AVCHD\\BDMV\\00001.IDX");
  EXPECT_EQ(got[4].result, -1);
  EXPECT_EQ(got[4].name, u"");
  EXPECT_NE(run.console.find("ERROR: format is undefined !!!"), std::string::npos);
  EXPECT_EQ(got[5].result, -1);
  EXPECT_EQ(got[5].name, u"");
  EXPECT_EQ(got[6].result, 0);
  EXPECT_EQ(got[6].name, u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00001_VLTAA.JPG");
  EXPECT_EQ(got[7].result, -1);
  EXPECT_EQ(got[7].name, u"");
  EXPECT_NE(run.console.find("This Create file Type (5) is not support!"), std::string::npos);
  EXPECT_EQ(got[8].result, -1);
  EXPECT_EQ(got[8].name, u"");
  tsup::expect_fsck_clean(img);
}


// The recording road as the movie muxer drives it: three clips named by
// MW_DMF_CREATE_FILE, each entered by playlist command 0xbd00002f when it
// closes ((1, 1) a recording, (0, 6) its further segment, (1, 1) the next
// recording). The card then holds playlist 00000 with three items, two
// chapter marks and its extension block, the movie objects and the index
// that libbluray and mediainfo read. Deleting the first recording takes its
// two clips with their clip information; deleting the last clip takes the
// playlist, its title and objects and the first-play and top-menu
// references.
TEST(AvchdCard, RecordedClipsEnterThePlaylistAndDeletesTakeThemOut) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_road.img", 1024, 16, "AVCHDCARD");
  std::vector<std::u16string> names;
  std::vector<int> entered;
  std::u16string cur_path;
  int del_first = -2, del_last = -2, del_again = -2;
  Bytes mpl, index, mobj;
  std::vector<Bytes> mpls;
  std::vector<bool> after_first;
  std::uint32_t clips_left = 99, recs_left = 99;
  const fwh::Run run = fwh::boot(
      [&] {
        sys_tm t{30, 20, 10, 16, 11, 2026, 0, 0, 0};
        sys_set_time(&t);
        ready(img);
        dcfcard::hmi_until(HMSG_AVCHD_SCAN_DONE, 5000);
        ASSERT_EQ(mw_playlist_cmd(0xbd000001u, reinterpret_cast<VP_INT>(&plist_avchd_ops), 0), 0);
        const struct {
          int mark, cc;
          std::uint32_t in, out;
        } road[] = {{1, 1, 45000, 45000 + 15 * 45045}, {0, 6, 45000 + 15 * 45045, 45000 + 25 * 45045},
                    {1, 1, 90000, 90000 + 9 * 45045}};
        for (const auto& c : road) {
          char16_t out[64] = {};
          ASSERT_EQ(dmf_create_file(2, u"MTS", out, 64, 6u << 16), 0);
          names.emplace_back(out);
          // The muxer's stream and clip information.
          for (const char16_t* n : {out}) {
            ff_file_t* f = ff_fopen(n, u"w");
            ASSERT_NE(f, nullptr);
            const std::uint8_t pkt[192] = {0, 0, 0, 0, 0x47};
            ff_fwrite(pkt, 1, sizeof pkt, f);
            ff_fclose(f);
          }
          char16_t cpi[64] = {};
          ASSERT_EQ(AMP_dmf_get_cor_file(2, out, 2, cpi, 64, 0), 0);
          ff_file_t* f = ff_fopen(cpi, u"w");
          ASSERT_NE(f, nullptr);
          ff_fclose(f);
          char16_t list[64] = {};
          ASSERT_EQ(mw_playlist_cmd(0xbd000037u, reinterpret_cast<VP_INT>(list), 64), 0);
          cur_path = list;
          fmt_movie_t m{};
          mw_wcscpy(m.name, out);
          m.height = 1080;
          m.mode = 1;
          m.rate = 30000;
          m.scale = 1001;
          m.audio_fmt = 0x2000;
          m.channels = 2;
          m.sample_rate = 48000;
          m.intime = c.in;
          m.outtime = c.out;
          const std::uint8_t bcd[7] = {0x20, 0x26, 0x12, 0x16, 0x10, 0x20, 0x30};
          std::memcpy(m.rec_bcd, bcd, 7);
          entered.push_back(AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), c.mark, c.cc,
                                             reinterpret_cast<VP_INT>(&m), 0));
          mpls.push_back(read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL"));
        }
        mpl = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL");
        index = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\INDEX.BDM");
        mobj = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\MOVIEOBJ.BDM");
        del_first = AMP_dmf_del_file(2, names[0].c_str());
        dly_tsk(300);  // the operation manager's deletes
        for (const char16_t* n : {u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00000.MTS",
                                  u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00001.MTS",
                                  u"D:\\PRIVATE\\AVCHD\\BDMV\\CLIPINF\\00000.CPI",
                                  u"D:\\PRIVATE\\AVCHD\\BDMV\\CLIPINF\\00001.CPI",
                                  u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00002.MTS",
                                  u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL"}) {
          ff_stat_t sst{};
          after_first.push_back(ff_stat(n, &sst) >= 0);
        }
        del_last = AMP_dmf_del_file(2, names[2].c_str());
        del_again = AMP_dmf_del_file(2, names[2].c_str());
        dly_tsk(300);
        const avchd_drive_t* d = avchd_drive_of_slot(3);
        clips_left = d->clip_count;
        recs_left = d->rec_count;
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  ASSERT_EQ(names.size(), 3u) << run.console;
  EXPECT_EQ(names[0], u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00000.MTS");
  EXPECT_EQ(names[2], u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00002.MTS");
  EXPECT_EQ(cur_path, u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL");
  EXPECT_EQ(entered, (std::vector<int>{0, 0, 0})) << run.console;
  // The database after the road.
  const std::string road = tsup::temp_path("avchd_road_db");
  tsup::run("rm -rf " + road + " && mkdir -p " + road + "/AVCHD/BDMV/PLAYLIST " + road + "/AVCHD/BDMV/CLIPINF " +
            road + "/AVCHD/BDMV/STREAM");
  tsup::write_file(road + "/AVCHD/BDMV/PLAYLIST/00000.MPL", mpl);
  tsup::write_file(road + "/AVCHD/BDMV/INDEX.BDM", index);
  tsup::write_file(road + "/AVCHD/BDMV/MOVIEOBJ.BDM", mobj);
  int rst = -1;
  auto pl = reader(road + "/AVCHD/BDMV/PLAYLIST/00000.MPL", &rst);
  EXPECT_EQ(rst, 0) << pl["fault"];
  EXPECT_EQ(pl["playlist.items"], "3");
  for (int k = 0; k < 3; ++k) {
    const std::string p = "item" + std::to_string(k);
    EXPECT_EQ(pl[p + ".length"], "80");
    EXPECT_EQ(pl[p + ".clip"], "0000" + std::to_string(k));
    EXPECT_EQ(pl[p + ".codec"], "M2TS");
    EXPECT_EQ(pl[p + ".streams"], "video=1 audio=1 pg=0 ig=0");
  }
  EXPECT_EQ(pl["item0.cc"], "1");
  EXPECT_EQ(pl["item1.cc"], "6");
  EXPECT_EQ(pl["item2.cc"], "1");
  EXPECT_EQ(pl["item0.in"], "45000");
  EXPECT_EQ(pl["item1.out"], std::to_string(45000 + 25 * 45045));
  EXPECT_EQ(pl["marks.count"], "2");
  EXPECT_EQ(pl["mark0.item"], "0");
  EXPECT_EQ(pl["mark0.time"], "45000");
  EXPECT_EQ(pl["mark1.item"], "2");
  EXPECT_EQ(pl["mark1.time"], "90000");
  EXPECT_EQ(pl["ext.entries"], "1");
  // Each append changes only the new item, the sections' lengths and
  // addresses, and the time of the write: every other field reads as before.
  ASSERT_EQ(mpls.size(), 3u);
  for (std::size_t k = 1; k < mpls.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string a = road + "/before.MPL", b = road + "/after.MPL";
    tsup::write_file(a, mpls[k - 1]);
    tsup::write_file(b, mpls[k]);
    int sa = -1, sb = -1;
    auto before = reader(a, &sa), after = reader(b, &sb);
    EXPECT_EQ(sa, 0) << before["fault"];
    EXPECT_EQ(sb, 0) << after["fault"];
    for (const auto& [key, value] : before) {
      const auto ends = [&](const char* tail) {
        const std::string t(tail);
        return key.size() >= t.size() && key.compare(key.size() - t.size(), t.size(), t) == 0;
      };
      if (key == "file" || key == "size" || key == "playlist.items" || key == "marks.count" || key.rfind("_start") != std::string::npos ||
          ends(".length") || ends(".offset") || ends(".start") || ends("_offset") || ends("meta.time") ||
          ends(".count"))
        continue;
      EXPECT_EQ(after[key], value) << key;
    }
  }
  auto ix = reader(road + "/AVCHD/BDMV/INDEX.BDM", &rst);
  EXPECT_EQ(rst, 0) << ix["fault"];
  EXPECT_EQ(ix["index.fp_mobj"], "0x0000");
  EXPECT_EQ(ix["index.top_menu_mobj"], "0x0002");
  EXPECT_EQ(ix["index.titles"], "1");
  EXPECT_EQ(ix["index.title0.mobj"], "1");
  EXPECT_EQ(ix["idex0.movie.count"], "1");
  EXPECT_EQ(ix["idex0.movie0"], "00000");
  auto mo = reader(road + "/AVCHD/BDMV/MOVIEOBJ.BDM", &rst);
  EXPECT_EQ(rst, 0) << mo["fault"];
  EXPECT_EQ(mo["count"], "3");
  EXPECT_EQ(mo["mobj0.cmd0"], "218100000000000100000000");
  EXPECT_EQ(mo["mobj1.cmd0"], "228000000000000000000000");
  EXPECT_EQ(mo["mobj2.cmd0"], "218100000000000100000000");
  for (int k = 0; k < 3; ++k) EXPECT_EQ(mo["mobj" + std::to_string(k) + ".cmd1"], "000200000000000000000000");
  const std::string bd = tsup::run("bd_info " + road + "/AVCHD 2>&1");
  EXPECT_NE(bd.find("First Play supported: yes"), std::string::npos) << bd;
  EXPECT_NE(bd.find("Top menu supported  : yes"), std::string::npos) << bd;
  EXPECT_NE(bd.find("HDMV titles         : 1"), std::string::npos) << bd;
  const std::string mi = tsup::run("mediainfo " + road + "/AVCHD/BDMV/PLAYLIST/00000.MPL 2>&1");
  EXPECT_NE(mi.find("Blu-ray Playlist"), std::string::npos) << mi;
  EXPECT_NE(mi.find("AC-3"), std::string::npos) << mi;
  EXPECT_NE(mi.find("AVC"), std::string::npos) << mi;
  // The first recording's delete: its two clips and their clip information.
  EXPECT_EQ(after_first, (std::vector<bool>{false, false, false, false, true, true}));
  EXPECT_EQ(del_first, 0) << run.console;
  EXPECT_EQ(del_last, 0) << run.console;
  EXPECT_EQ(del_again, -1);
  EXPECT_EQ(clips_left, 0u);
  EXPECT_EQ(recs_left, 0u);
  tsup::expect_fsck_clean(img);
  const std::string listing = tsup::mtools("mdir -/ -b -a ::/PRIVATE/AVCHD", img);
  for (const char* gone : {".MTS", ".CPI", ".MPL", "tmp"}) EXPECT_EQ(listing.find(gone), std::string::npos) << listing;
  const std::string tree = copy_out(img, "avchd_road_out");
  int st = -1;
  auto kv = reader(tree + "/BDMV/INDEX.BDM", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["index.fp_mobj"], "0xffff");
  EXPECT_EQ(kv["index.top_menu_mobj"], "0xffff");
  EXPECT_EQ(kv["index.titles"], "0");
  EXPECT_EQ(kv["idex0.movie.count"], "0");
  kv = reader(tree + "/BDMV/MOVIEOBJ.BDM", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["count"], "0");
}


// In the body: one clip named, written and entered as the muxer does; the
// result of 0xbd00002f (-9 when a step before it failed).
int record_clip(int mark, int cc, std::uint32_t in, std::uint32_t out, std::u16string* name = nullptr) {
  fmt_movie_t m{};
  char16_t list[64] = {};
  if (!avchd_name_clip(in, out, &m, list, 6u << 16)) return -9;
  if (name != nullptr) *name = m.name;
  return AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), mark, cc, reinterpret_cast<VP_INT>(&m), 0);
}

std::vector<Bytes> database_files() {
  std::vector<Bytes> all;
  for (const char16_t* n : {u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL", u"D:\\PRIVATE\\AVCHD\\BDMV\\INDEX.BDM",
                            u"D:\\PRIVATE\\AVCHD\\BDMV\\MOVIEOBJ.BDM", u"D:\\PRIVATE\\AVCHD\\AVCHDTN\\THUMB.TID",
                            u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00000.MTS"})
    all.push_back(read_card_file(n));
  return all;
}

// A playlist the scan loaded from the card takes the next recording: the
// old items, mark and extension are copied from the file as they were. An
// index whose protect bit a computer set refuses every delete and the card
// stays as it is.
TEST(AvchdCard, ARescannedPlaylistTakesTheNextClipAndAProtectedIndexRefusesDeletes) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_rescan.img", 256, 16, "AVCHDCARD");
  Bytes before, after;
  std::vector<int> entered;
  int refresh = -2, del = -2, del_seg = -2;
  std::vector<Bytes> kept, now;
  const fwh::Run run = fwh::boot(
      [&] {
        ready(img);
        dcfcard::hmi_until(HMSG_AVCHD_SCAN_DONE, 5000);
        ASSERT_EQ(mw_playlist_cmd(0xbd000001u, reinterpret_cast<VP_INT>(&plist_avchd_ops), 0), 0);
        std::u16string first, second;
        entered.push_back(record_clip(1, 1, 1000, 91000, &first));
        entered.push_back(record_clip(0, 6, 91000, 181000, &second));
        before = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL");
        refresh = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
        entered.push_back(record_clip(1, 1, 200000, 290000));
        after = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL");
        // A computer sets the protect bit of the index's first block.
        Bytes idx = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\INDEX.BDM");
        ASSERT_GT(idx.size(), 200u);
        idx[avchd_get32(idx.data() + 12) + 24 + 40 + 41] |= 1;
        ff_file_t* f = ff_fopen(u"D:\\PRIVATE\\AVCHD\\BDMV\\INDEX.BDM", u"w");
        ASSERT_NE(f, nullptr);
        ff_fwrite(idx.data(), 1, static_cast<std::uint32_t>(idx.size()), f);
        ff_fclose(f);
        mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
        kept = database_files();
        del = AMP_dmf_del_file(2, first.c_str());
        del_seg = AMP_dmf_del_file(2, second.c_str());
        dly_tsk(300);
        now = database_files();
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(entered, (std::vector<int>{0, 0, 0})) << run.console;
  EXPECT_EQ(refresh, 0);
  const std::string dir = tsup::temp_path("avchd_rescan_db");
  tsup::run("rm -rf " + dir + " && mkdir -p " + dir);
  tsup::write_file(dir + "/before.MPL", before);
  tsup::write_file(dir + "/after.MPL", after);
  int sa = -1, sb = -1;
  auto a = reader(dir + "/before.MPL", &sa), b = reader(dir + "/after.MPL", &sb);
  EXPECT_EQ(sa, 0) << a["fault"];
  EXPECT_EQ(sb, 0) << b["fault"];
  EXPECT_EQ(b["playlist.items"], "3");
  EXPECT_EQ(b["item2.cc"], "1");
  EXPECT_EQ(b["item2.in"], "200000");
  EXPECT_EQ(b["marks.count"], "2");
  EXPECT_EQ(b["mark1.item"], "2");
  for (const char* key : {"item0.clip", "item0.cc", "item0.in", "item0.out", "item1.clip", "item1.cc", "item1.in",
                          "item1.out", "item1.stream1.coding", "mark0.item", "mark0.time"})
    EXPECT_EQ(b[key], a[key]) << key;
  EXPECT_EQ(a["plex0.emark0.maker_id"], "0x1122");
  EXPECT_EQ(b["plex0.meta.v3"], "0xffff");
  for (const auto& [key, value] : a)
    if (key.find("emark0.") != std::string::npos || (key.find(".meta.") != std::string::npos && key != "plex0.meta.time")) {
      EXPECT_EQ(b[key], value) << key;
    }
  // Protected: both deletes refused, every database file and the stream kept.
  EXPECT_EQ(del, -1);
  EXPECT_EQ(del_seg, -1);
  EXPECT_NE(run.console.find("The plist is protected"), std::string::npos);
  ASSERT_EQ(kept.size(), now.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    EXPECT_FALSE(kept[k].empty()) << k;
    EXPECT_EQ(kept[k], now[k]) << k;
  }
  tsup::expect_fsck_clean(img);
}


// A second start in the same program (as after a power cut) registers the
// playlist implementation afresh: its context is not the one of the memory
// pools before, and the next clip joins the card's playlist.
TEST(AvchdCard, ASecondStartEntersItsClipIntoTheSamePlaylist) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_restart.img", 64, 16, "AVCHDRST");
  std::vector<int> entered;
  Bytes mpl;
  for (int boot = 0; boot < 2; ++boot) {
    const fwh::Run run = fwh::boot(
        [&] {
          ready(img);
          dcfcard::hmi_until(HMSG_AVCHD_SCAN_DONE, 5000);
          entered.push_back(mw_playlist_cmd(0xbd000001u, reinterpret_cast<VP_INT>(&plist_avchd_ops), 0));
          entered.push_back(record_clip(1, 1, 1000 + boot * 100000u, 91000 + boot * 100000u));
          mpl = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL");
        },
        dcfcard::options());
    ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  }
  EXPECT_EQ(entered, (std::vector<int>{0, 0, 0, 0}));
  const std::string f = tsup::temp_path("avchd_restart.MPL");
  tsup::write_file(f, mpl);
  int st = -1;
  auto kv = reader(f, &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["playlist.items"], "2");
  EXPECT_EQ(kv["item1.in"], "101000");
  EXPECT_EQ(kv["marks.count"], "2");
  tsup::expect_fsck_clean(img);
}

}  // namespace

namespace {

// In the body: a clip named and its stream and clip information written as
// the muxer does; its movie record and the playlist path for 0xbd00002f.
bool name_clip(std::uint32_t in, std::uint32_t out, fmt_movie_t* m, char16_t list[64],
               std::uint32_t format = 6u << 16) {
  return avchd_name_clip(in, out, m, list, format);
}

void start_db(const std::string& img) {
  ready(img);
  dcfcard::hmi_until(HMSG_AVCHD_SCAN_DONE, 5000);
  mw_playlist_cmd(0xbd000001u, reinterpret_cast<VP_INT>(&plist_avchd_ops), 0);
}

// The power fails at each card write of the playlist rewrite that enters a
// second clip. A cut inside the move of 00000.MPLtmp over 00000.MPL leaves
// both names on one cluster chain; the next scan must finish the move, not
// remove the temporary name and with it the clusters 00000.MPL still names.
TEST(AvchdCard, ACutInsideThePlaylistMoveKeepsThePlaylistsClusters) {
  require_tools();
  const std::string base = tsup::fat_image("avchd_cut_base.img", 64, 16, "AVCHDCUT");
  const fwh::Run made = fwh::boot(
      [&] {
        start_db(base);
        ASSERT_EQ(record_clip(1, 1, 1000, 91000), 0);
      },
      dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.detail << made.console;
  bool both_names = false;
  for (std::uint64_t writes = 0; writes < 80; ++writes) {
    SCOPED_TRACE("cut at card write " + std::to_string(writes + 1));
    const std::string img = tsup::temp_path("avchd_cut.img");
    ASSERT_TRUE(tsup::copy_file(base, img));
    const fwh::Run cut = fwh::boot(
        [&] {
          start_db(img);
          fmt_movie_t m{};
          char16_t list[64] = {};
          ASSERT_TRUE(name_clip(200000, 290000, &m, list));
          fwh::board().world().faults().arm("card.power_cut", writes, 1);
          AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), 1, 1, reinterpret_cast<VP_INT>(&m), 0);
          fwh::board().world().faults().disarm("card.power_cut");
        },
        dcfcard::options());
    if (cut.why != sim::StopReason::PowerOff) break;  // the rewrite ended before this write
    const std::string cut_listing = tsup::mtools("mdir -/ -b -a ::/PRIVATE/AVCHD/BDMV/PLAYLIST", img);
    const bool twice = cut_listing.find("00000.MPLtmp") != std::string::npos &&
                       cut_listing.find("00000.MPL\n") != std::string::npos;
    both_names |= twice;
    std::string fsck_cut;
    tsup::fsck(img, &fsck_cut);
    // The next start scans the card: each file whole, on its own clusters.
    int scan = -2;
    const fwh::Run again = fwh::boot(
        [&] {
          start_db(img);
          scan = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
        },
        dcfcard::options());
    ASSERT_TRUE(again.body_finished) << again.detail << again.console;
    EXPECT_EQ(scan, 0) << again.console;
    std::string fsck_out;
    tsup::fsck(img, &fsck_out);
    EXPECT_EQ(fsck_out.find("00000.MPL"), std::string::npos)
        << "after the cut: " << cut_listing << "\nfsck after the cut: " << fsck_cut
        << "\nfsck after the scan: " << fsck_out;
    // And a third clip recorded on that card joins the playlist whole.
    int entered = -2;
    const fwh::Run third = fwh::boot(
        [&] {
          start_db(img);
          entered = record_clip(1, 1, 400000, 490000);
        },
        dcfcard::options());
    ASSERT_TRUE(third.body_finished) << third.detail << third.console;
    EXPECT_EQ(entered, 0) << third.console;
    const std::string tree = copy_out(img, "avchd_cut_out");
    int st = -1;
    auto kv = reader(tree + "/BDMV/PLAYLIST/00000.MPL", &st);
    EXPECT_EQ(st, 0) << kv["fault"];
    EXPECT_EQ(kv["item0.clip"], "00000");
    EXPECT_GE(std::atoi(kv["playlist.items"].c_str()), 2) << "after the cut: " << cut_listing;
    std::remove(img.c_str());
  }
  EXPECT_TRUE(both_names) << "no cut fell inside the playlist's move";
}

// The delete calls as their senders build them: AMP_dmf_del_file sends
// {name}, dmf_del_obj {name, x2} (the editors' discard, the operation
// manager's delete-all), and the unfinished-movie delete of the recovery
// screen {2, name} with the name the recorder's side file holds in the raw
// index store. Each reaches its clip.
TEST(AvchdCard, TheFrontEndsDeleteCallsReachTheClip) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_front_del.img", 64, 16, "AVCHDDEL");
  fwh::Options o = dcfcard::options();
  board::NandGeometry g;
  std::string nerr;
  ASSERT_TRUE(board::nand_chip_by_id("ecdc1095", &g, &nerr)) << nerr;
  o.nand = std::make_shared<board::NandChip>(g);
  std::u16string a, b, c;
  int del_file = -2, del_obj = -2, del_unsaved = -2;
  std::vector<int> clips;
  std::vector<bool> streams;
  const fwh::Run run = fwh::boot(
      [&] {
        start_db(img);
        ASSERT_EQ(record_clip(1, 1, 1000, 91000, &a), 0);
        ASSERT_EQ(record_clip(1, 1, 100000, 190000, &b), 0);
        ASSERT_EQ(record_clip(1, 1, 200000, 290000, &c), 0);
        auto note = [&] {
          dly_tsk(300);  // the operation manager's deletes
          clips.push_back(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 2));
        };
        note();
        del_file = AMP_dmf_del_file(2, a.c_str());
        note();
        // The muxer's side file in the raw store: the snapshot of the movie
        // whose clip the power loss cut off.
        ASSERT_EQ(AMP_index_setup(5), 0);
        INDEX_CONTEXT h{};
        ASSERT_GT(idx_raw_ops.open(&h, c.c_str(), 8192), 0);
        fmt_movie_t m{};
        mw_wcscpy(m.name, c.c_str());
        std::vector<std::uint8_t> head(1536);
        fmtsnap::SnapWriter sw{head.data()};
        fmtsnap::movie_fields(sw, &m);
        ASSERT_GE(idx_raw_ops.write(&h, 0, static_cast<std::uint32_t>(head.size()), head.data()), 0);
        idx_raw_ops.func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(&h), 0);
        del_unsaved = app_video_unsaved_movie_delete();
        note();
        del_obj = dmf_del_obj(2, b.c_str(), 0, 0);
        note();
        for (const std::u16string* n : {&a, &b, &c}) {
          ff_stat_t st{};
          streams.push_back(ff_stat(n->c_str(), &st) >= 0);
        }
      },
      o);
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(del_file, 0) << run.console;
  EXPECT_EQ(del_unsaved, 0) << run.console;
  EXPECT_EQ(del_obj, 0) << run.console;
  EXPECT_EQ(clips, (std::vector<int>{3, 2, 1, 0}));
  // dmf_del_obj leaves the files to its caller.
  EXPECT_EQ(streams, (std::vector<bool>{false, true, false}));
  tsup::expect_fsck_clean(img);
}

// The only clip of the card removed from the tables (MW_DMF_DEL_OBJ, as a
// discarded edit does), then the next recording: its playlist gets its
// title, movie objects and index name again, so libbluray and the next scan
// find it.
TEST(AvchdCard, TheRecordingAfterTheLastClipsObjectDeleteGetsItsTitle) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_delobj.img", 64, 16, "AVCHDOBJ");
  std::u16string a;
  int del = -2, entered = -2, refresh = -2, clips_after_scan = -2;
  const fwh::Run run = fwh::boot(
      [&] {
        start_db(img);
        ASSERT_EQ(record_clip(1, 1, 1000, 91000, &a), 0);
        del = dmf_del_obj(2, a.c_str(), 0, 0);
        entered = record_clip(1, 1, 100000, 190000);
        refresh = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
        clips_after_scan = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 2);
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(del, 0) << run.console;
  EXPECT_EQ(entered, 0) << run.console;
  EXPECT_EQ(refresh, 0);
  EXPECT_EQ(clips_after_scan, 1) << "the new recording is not in the scanned database";
  const std::string tree = copy_out(img, "avchd_delobj_out");
  int st = -1;
  auto ix = reader(tree + "/BDMV/INDEX.BDM", &st);
  EXPECT_EQ(st, 0) << ix["fault"];
  EXPECT_EQ(ix["index.titles"], "1");
  EXPECT_EQ(ix["idex0.movie.count"], "1");
  EXPECT_EQ(ix["index.fp_mobj"], "0x0000");
  auto mo = reader(tree + "/BDMV/MOVIEOBJ.BDM", &st);
  EXPECT_EQ(mo["count"], "3");
  const std::string bd = tsup::run("bd_info " + tree + " 2>&1");
  EXPECT_NE(bd.find("HDMV titles         : 1"), std::string::npos) << bd;
}

// A playlist whose play-item table is full: the next clip is named in a new
// playlist and enters it, whether it starts a recording or continues one.
// (The limit is lowered to two items through MW_DMF_SET_CONFIG so that two
// clips fill the table; with the default 999 the 1000th clip meets the same.)
TEST(AvchdCard, AClipPastAFullPlaylistEntersTheNextPlaylist) {
  require_tools();
  struct Row {
    const char* what;
    std::vector<int> cc;
  };
  for (const Row& row : {Row{"three recordings", {1, 1, 1}}, Row{"one recording of three segments", {1, 6, 6}}}) {
    SCOPED_TRACE(row.what);
    const std::string img = tsup::fat_image("avchd_fullpl.img", 64, 16, "AVCHDFULL");
    std::vector<int> entered;
    int config = -2, clips = -2;
    const fwh::Run run = fwh::boot(
        [&] {
          start_db(img);
          avchd_cfg_t c{};
          dmf_avchd_ops.cmd(MW_DMF_GET_CONFIG, reinterpret_cast<VP_INT>(&c));
          c.max_items = 2;
          config = dmf_avchd_ops.cmd(MW_DMF_SET_CONFIG, reinterpret_cast<VP_INT>(&c));
          std::uint32_t t = 1000;
          for (int cc : row.cc) {
            entered.push_back(record_clip(cc == 1 ? 1 : 0, cc, t, t + 90000));
            t += 90000;
          }
          clips = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 2);
        },
        dcfcard::options());
    ASSERT_TRUE(run.body_finished) << run.detail << run.console;
    EXPECT_EQ(config, 0);
    EXPECT_EQ(entered, (std::vector<int>{0, 0, 0})) << run.console;
    EXPECT_EQ(clips, 3);
    // The third clip starts the next playlist, with its chapter mark.
    const std::string tree = copy_out(img, "avchd_fullpl_out");
    int st = -1;
    auto kv = reader(tree + "/BDMV/PLAYLIST/00001.MPL", &st);
    EXPECT_EQ(st, 0) << kv["fault"];
    EXPECT_EQ(kv["playlist.items"], "1");
    EXPECT_EQ(kv["item0.clip"], "00002");
    EXPECT_EQ(kv["item0.cc"], "1");
    EXPECT_EQ(kv["marks.count"], "1");
    kv = reader(tree + "/BDMV/PLAYLIST/00000.MPL", &st);
    EXPECT_EQ(kv["playlist.items"], "2");
    tsup::expect_fsck_clean(img);
  }
}

// An index a computer damaged is refused by the scan and must stay as it
// is; a recording made on that card must not replace the index nor the
// playlist that holds the earlier recordings.
TEST(AvchdCard, ARecordingOnACardWithARefusedIndexKeepsTheOldDatabase) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_badidx.img", 64, 16, "AVCHDBAD");
  const fwh::Run made = fwh::boot(
      [&] {
        start_db(img);
        ASSERT_EQ(record_clip(1, 1, 1000, 91000), 0);
        ASSERT_EQ(record_clip(1, 1, 100000, 190000), 0);
      },
      dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.detail << made.console;
  const std::string before = copy_out(img, "avchd_badidx_before");
  Bytes idx = tsup::read_file(before + "/BDMV/INDEX.BDM");
  ASSERT_GT(idx.size(), 200u);
  avchd_put16(idx.data() + 78 + 28, 9);  // a title count past the end of the section
  ASSERT_NO_FATAL_FAILURE(put(img, idx, "BDMV/INDEX.BDM"));
  int scan = -2, entered = -2;
  const fwh::Run run = fwh::boot(
      [&] {
        start_db(img);
        scan = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
        entered = record_clip(1, 1, 200000, 290000);
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(scan, -1) << run.console;
  // No clip is named into a database the scan could not read.
  EXPECT_EQ(entered, -9) << run.console;
  EXPECT_NE(run.console.find("avchd: the database on this card could not be read"), std::string::npos);
  const std::string after = copy_out(img, "avchd_badidx_after");
  EXPECT_EQ(tsup::read_file(after + "/BDMV/INDEX.BDM"), idx) << "entered " << entered << "\n" << run.console;
  int st = -1;
  auto kv = reader(after + "/BDMV/PLAYLIST/00000.MPL", &st);
  EXPECT_EQ(kv["item0.clip"], "00000") << "entered " << entered;
  EXPECT_EQ(kv["item1.clip"], "00001");
  tsup::expect_fsck_clean(img);
}

// A playlist the scan leaves out because its second play item runs past the
// file: none of its clips counts as held (the first item was read before the
// fault was found).
TEST(AvchdCard, APlaylistLeftOutLeavesNoClipCounted) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_leftout.img", 64, 16, "AVCHDOUT");
  const fwh::Run made = fwh::boot([&] { ready(img); }, dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.console;
  ASSERT_NO_FATAL_FAILURE(put(img, index_naming({0}), "BDMV/INDEX.BDM"));
  Bytes bad = playlist({{0, 1}, {1, 1}});
  const std::uint32_t second = 58 + 10 + 2 + avchd_get16(bad.data() + 68);
  avchd_put16(bad.data() + second, 0xfff0);  // the second item runs past the file
  ASSERT_NO_FATAL_FAILURE(put(img, bad, "BDMV/PLAYLIST/00000.MPL"));
  for (const char* s : {"00000", "00001"})
    ASSERT_NO_FATAL_FAILURE(put(img, {0x47, 0, 0, 0}, std::string("BDMV/STREAM/") + s + ".MTS"));
  int clips = -2, recordings = -2;
  const fwh::Run run = fwh::boot(
      [&] {
        ready(img);
        dcfcard::hmi_until(HMSG_AVCHD_SCAN_DONE, 5000);
        clips = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 2);
        recordings = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 0);
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_NE(run.console.find("playlist 00000 is left out"), std::string::npos) << run.console;
  EXPECT_EQ(clips, 0);
  EXPECT_EQ(recordings, 0);
}

// A clip of another frame size starts a second playlist: object 3 [B, N]
// runs title 2, the index names 00001; a refresh rebuilds the clip id, the
// counters and both bitmaps as the recordings left them.
TEST(AvchdCard, ASecondFrameSizeStartsASecondPlaylistWithItsTitle) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_second.img", 64, 16, "AVCHDTWO");
  struct State {
    int cur, clips, recs;
    std::vector<std::uint8_t> clip_bits, plist_bits;
  };
  State before{}, after{};
  std::vector<int> entered;
  char16_t second_list[64] = {};
  auto state = [] {
    State st{mw_dmf_cmd(MW_DMF_GET_CUR_ID, avchd_id(), 0), mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 2),
             mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 0), {}, {}};
    const avchd_drive_t* d = avchd_drive_of_slot(3);
    if (d != nullptr) {
      st.clip_bits.assign(d->clip_bits, d->clip_bits + d->clip_bytes);
      st.plist_bits.assign(d->plist_bits, d->plist_bits + d->plist_bytes);
    }
    return st;
  };
  const fwh::Run run = fwh::boot(
      [&] {
        start_db(img);
        entered.push_back(record_clip(1, 1, 1000, 91000));
        entered.push_back(record_clip(0, 6, 91000, 181000));
        fmt_movie_t m{};
        if (name_clip(200000, 290000, &m, second_list, 4u << 16))
          entered.push_back(AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(second_list), 1, 1,
                                             reinterpret_cast<VP_INT>(&m), 0));
        before = state();
        entered.push_back(mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:")));
        after = state();
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(entered, (std::vector<int>{0, 0, 0, 0})) << run.console;
  EXPECT_EQ(std::u16string(second_list), u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00001.MPL");
  EXPECT_EQ(before.cur, 1000000000 + 100000 + 2);
  EXPECT_EQ(before.clips, 3);
  EXPECT_EQ(before.recs, 2);
  EXPECT_EQ(after.cur, before.cur);
  EXPECT_EQ(after.clips, before.clips);
  EXPECT_EQ(after.recs, before.recs);
  EXPECT_EQ(after.clip_bits, before.clip_bits);
  EXPECT_EQ(after.plist_bits, before.plist_bits);
  const std::string tree = copy_out(img, "avchd_second_out");
  int st = -1;
  auto ix = reader(tree + "/BDMV/INDEX.BDM", &st);
  EXPECT_EQ(st, 0) << ix["fault"];
  EXPECT_EQ(ix["index.fp_mobj"], "0x0000");
  EXPECT_EQ(ix["index.top_menu_mobj"], "0x0002");
  EXPECT_EQ(ix["index.titles"], "2");
  EXPECT_EQ(ix["index.title0.mobj"], "1");
  EXPECT_EQ(ix["index.title1.mobj"], "3");
  EXPECT_EQ(ix["idex0.movie.count"], "2");
  EXPECT_EQ(ix["idex0.movie1"], "00001");
  auto mo = reader(tree + "/BDMV/MOVIEOBJ.BDM", &st);
  EXPECT_EQ(st, 0) << mo["fault"];
  EXPECT_EQ(mo["count"], "4");
  EXPECT_EQ(mo["mobj3.cmd0"], "228000000000000000000000");
  EXPECT_EQ(mo["mobj3.cmd1"], "000200000000000000000000");
  auto pl = reader(tree + "/BDMV/PLAYLIST/00001.MPL", &st);
  EXPECT_EQ(st, 0) << pl["fault"];
  EXPECT_EQ(pl["playlist.items"], "1");
  EXPECT_EQ(pl["item0.clip"], "00002");
  const std::string bd = tsup::run("bd_info " + tree + " 2>&1");
  EXPECT_NE(bd.find("HDMV titles         : 2"), std::string::npos) << bd;
  tsup::expect_fsck_clean(img);
}

// The clip id after a recording in a later playlist whose clip number is
// below one of an earlier playlist (the lowest free number, freed by a
// delete): a refresh raises the playlist part and the clip part each to the
// highest entered, and the recording must leave the same id.
TEST(AvchdCard, ARefreshKeepsTheClipIdTheRecordingsLeft) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_curid.img", 64, 16, "AVCHDCUR");
  int cur_recorded = -2, cur_scanned = -2, del = -2, entered = -2;
  const fwh::Run run = fwh::boot(
      [&] {
        start_db(img);
        std::u16string a;
        ASSERT_EQ(record_clip(1, 1, 1000, 91000, &a), 0);
        ASSERT_EQ(record_clip(1, 1, 100000, 190000), 0);
        del = AMP_dmf_del_file(2, a.c_str());
        dly_tsk(300);  // the operation manager's deletes
        fmt_movie_t m{};
        char16_t list[64] = {};
        ASSERT_TRUE(name_clip(200000, 290000, &m, list, 4u << 16));
        entered = AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), 1, 1, reinterpret_cast<VP_INT>(&m), 0);
        cur_recorded = mw_dmf_cmd(MW_DMF_GET_CUR_ID, avchd_id(), 0);
        mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
        cur_scanned = mw_dmf_cmd(MW_DMF_GET_CUR_ID, avchd_id(), 0);
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(del, 0) << run.console;
  EXPECT_EQ(entered, 0) << run.console;
  EXPECT_EQ(cur_scanned, 1000000000 + 100000 + 1);  // playlist 1, clip 1
  EXPECT_EQ(cur_recorded, cur_scanned);
}

// A card with room for the next clip's stream but none for the playlist's
// temporary file: the entry answers the write's failure, and the playlist,
// the index and the thumbnail index stay as they were, nothing left behind.
TEST(AvchdCard, AFullCardRefusesTheEntryAndKeepsThePlaylist) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_fullwrite.img", 64, 16, "AVCHDFULL");
  const fwh::Run made = fwh::boot(
      [&] {
        start_db(img);
        ASSERT_EQ(record_clip(1, 1, 1000, 91000), 0);
      },
      dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.detail << made.console;
  const std::string before = copy_out(img, "avchd_fullwrite_before");
  const Bytes mpl = tsup::read_file(before + "/BDMV/PLAYLIST/00000.MPL");
  ASSERT_GT(mpl.size(), 100u);
  // Fill every free cluster but one (2 KiB clusters).
  const std::string listing = tsup::mtools("mdir ::/", img);
  const auto at = listing.rfind(" bytes free");
  ASSERT_NE(at, std::string::npos) << listing;
  std::string digits;
  for (std::size_t i = listing.rfind('\n', at) + 1; i < at; ++i)
    if (listing[i] >= '0' && listing[i] <= '9') digits += listing[i];
  const std::string fill = tsup::temp_path("avchd_fullwrite_fill.bin");
  tsup::run("rm -f " + fill + " && truncate -s " + std::to_string(std::stoull(digits) - 2048) + " " + fill);
  int st = 0;
  const std::string said = tsup::mtools("mcopy " + fill + " ::/FILL.BIN", img, &st);
  ASSERT_EQ(st, 0) << said;
  int entered = -2;
  bool named = false;
  const fwh::Run run = fwh::boot(
      [&] {
        start_db(img);
        fmt_movie_t m{};
        char16_t list[64] = {};
        named = name_clip(100000, 190000, &m, list);
        if (named)
          entered = AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), 1, 1, reinterpret_cast<VP_INT>(&m), 0);
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  ASSERT_TRUE(named) << run.console;
  EXPECT_EQ(entered, -1) << run.console;
  EXPECT_NE(run.console.find("avchd: clip entered, database write -1"), std::string::npos) << run.console;
  const std::string after = copy_out(img, "avchd_fullwrite_after");
  EXPECT_EQ(tsup::read_file(after + "/BDMV/PLAYLIST/00000.MPL"), mpl);
  const std::string tree = tsup::mtools("mdir -/ -b -a ::/PRIVATE/AVCHD", img);
  EXPECT_EQ(tree.find("tmp"), std::string::npos) << tree;
  tsup::expect_fsck_clean(img);
}

// The power fails at each card write of the first clip's database write
// (its new 00000.MPL, then the index that names it). Where the cut left a
// playlist file on the card that names the clip, the clip recorded on the
// next start must not take that playlist away (a clip whose entry the cut
// prevented altogether is the repair's subject, not this test's).
TEST(AvchdCard, ACutFirstEntryIsNotOverwrittenByTheNextClip) {
  require_tools();
  const std::string base = tsup::fat_image("avchd_cut1_base.img", 64, 16, "AVCHDCUT1");
  const fwh::Run made = fwh::boot([&] { start_db(base); }, dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.detail << made.console;
  // Whether a playlist file on the card names clip 00000.
  auto names_first = [](const std::string& img) {
    const std::string out = tsup::temp_path("avchd_cut1_pl");
    tsup::run("rm -rf " + out + " && mkdir -p " + out);
    tsup::mtools("mcopy -n ::/PRIVATE/AVCHD/BDMV/PLAYLIST/*.MPL " + out + "/", img);
    bool named = false;
    for (const char* n : {"00000", "00001", "00002"}) {
      int st = -1;
      auto kv = reader(out + "/" + n + ".MPL", &st);
      for (int k = 0; k < 4; ++k) named |= kv["item" + std::to_string(k) + ".clip"] == "00000";
    }
    return named;
  };
  std::vector<std::uint64_t> lost;
  std::string said;
  int orphans = 0;
  for (std::uint64_t writes = 0; writes < 80; ++writes) {
    const std::string img = tsup::temp_path("avchd_cut1.img");
    ASSERT_TRUE(tsup::copy_file(base, img));
    const fwh::Run cut = fwh::boot(
        [&] {
          start_db(img);
          fmt_movie_t m{};
          char16_t list[64] = {};
          if (!name_clip(1000, 91000, &m, list)) return;
          fwh::board().world().faults().arm("card.power_cut", writes, 1);
          AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), 1, 1, reinterpret_cast<VP_INT>(&m), 0);
          fwh::board().world().faults().disarm("card.power_cut");
        },
        dcfcard::options());
    if (cut.why != sim::StopReason::PowerOff) break;
    if (!names_first(img)) continue;
    ++orphans;
    const fwh::Run again = fwh::boot(
        [&] {
          start_db(img);
          record_clip(1, 1, 100000, 190000);
        },
        dcfcard::options());
    if (again.body_finished && !names_first(img)) {
      lost.push_back(writes + 1);
      said += "write " + std::to_string(writes + 1) + ": " +
              tsup::mtools("mdir -/ -b ::/PRIVATE/AVCHD/BDMV/PLAYLIST", img) + again.console.substr(
                  again.console.find("avchd: clip entered") == std::string::npos ? again.console.size()
                                                                                 : again.console.find("avchd: clip entered"), 40) + "\n";
    }
    std::remove(img.c_str());
  }
  EXPECT_GT(orphans, 0) << "no cut left a playlist naming the clip";
  EXPECT_TRUE(lost.empty()) << "cut at card writes " << ::testing::PrintToString(lost)
                            << ": the playlist naming 00000 was replaced by the next clip's\n" << said;
}

}  // namespace

namespace {

// In the body: what the thumbnail writer does after a clip: a block
// appended to THUMB.TDT, the block number asked of the database (kind 8),
// the playlist's name, then the entry {name, block, size, v1, v2} for
// extension block `ext`. The block number, or -9 / the entry's refusal.
int write_thumb(const std::u16string& clip, std::uint32_t size, std::int16_t v1, std::int16_t v2, int ext = 0,
                int* entered = nullptr) {
  char16_t tdt[64] = {};
  if (AMP_dmf_get_cor_file(2, clip.c_str(), 6, tdt, 64, 0) < 0) return -9;
  ff_file_t* f = ff_fopen(tdt, u"a");
  if (f == nullptr) return -9;
  std::vector<std::uint8_t> block(16000, 0);
  ff_fwrite(block.data(), 1, 16000, f);
  ff_fclose(f);
  char16_t unused[64] = {};
  const int b = AMP_dmf_get_cor_file(2, clip.c_str(), 8, unused, 64, 0);
  if (b < 0) return b;
  char16_t name[64] = {};
  mw_playlist_cmd(0xbd000037u, reinterpret_cast<VP_INT>(name), 64);
  VP_INT entry[5] = {reinterpret_cast<VP_INT>(name), b, static_cast<VP_INT>(size), v1, v2};
  const int r = mw_playlist_cmd(0xbd00003bu, reinterpret_cast<VP_INT>(entry), ext);
  if (entered != nullptr) *entered = r;
  return b;
}

struct BlockInfo {
  std::uint32_t size = 0xdead;
  std::int16_t v1 = 7, v2 = 7;
  bool operator==(const BlockInfo&) const = default;
};
BlockInfo block_info(std::uint32_t n) {
  BlockInfo i;
  dmf_get_thumb_blockinfo(2, n, reinterpret_cast<VP_INT>(&i.size), reinterpret_cast<VP_INT>(&i.v1),
                          reinterpret_cast<VP_INT>(&i.v2));
  return i;
}

}  // namespace

// Two recordings each get their thumbnail: the block numbers are the blocks'
// places in THUMB.TDT (0, then 1: asking for a number and entering it use
// one number), the index holds both with the pictures' sizes and values,
// each chapter's mark extension names its thumbnail, a rescan keeps them;
// an entry for another extension block is refused and changes nothing, and
// the thumbnail after the rescan still gets the number of its block (3).
TEST(AvchdCard, EachRecordingsThumbnailIsEnteredAtItsBlock) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_thumb.img", 256, 16, "AVCHDCARD");
  std::vector<int> entered, blocks, results(2, -2);
  int refused_block = -2, refused = -2, refresh = -2;
  std::vector<BlockInfo> infos;
  Bytes tid_before, tid_after;
  const fwh::Run run = fwh::boot(
      [&] {
        ready(img);
        dcfcard::hmi_until(HMSG_AVCHD_SCAN_DONE, 5000);
        ASSERT_EQ(mw_playlist_cmd(0xbd000001u, reinterpret_cast<VP_INT>(&plist_avchd_ops), 0), 0);
        std::u16string first, second;
        entered.push_back(record_clip(1, 1, 1000, 91000, &first));
        blocks.push_back(write_thumb(first, 16000, 3, -4, 0, &results[0]));
        entered.push_back(record_clip(1, 1, 100000, 190000, &second));
        blocks.push_back(write_thumb(second, 5123, 9, 10, 0, &results[1]));
        tid_before = read_card_file(u"D:\\PRIVATE\\AVCHD\\AVCHDTN\\THUMB.TID");
        refused_block = write_thumb(second, 77, 1, 1, 1, &refused);
        tid_after = read_card_file(u"D:\\PRIVATE\\AVCHD\\AVCHDTN\\THUMB.TID");
        refresh = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
        std::u16string third;
        entered.push_back(record_clip(1, 1, 200000, 290000, &third));
        blocks.push_back(write_thumb(third, 900, 0, 0));
        for (std::uint32_t n : {0u, 1u, 2u, 0x10001u}) infos.push_back(block_info(n));
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(entered, (std::vector<int>{0, 0, 0})) << run.console;
  EXPECT_EQ(blocks, (std::vector<int>{0, 1, 3})) << run.console;
  EXPECT_EQ(results, (std::vector<int>{0, 0})) << run.console;
  EXPECT_EQ(refused_block, 2);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(tid_after, tid_before);
  EXPECT_EQ(refresh, 0);
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0], (BlockInfo{16000, 3, -4}));
  EXPECT_EQ(infos[1], (BlockInfo{5123, 9, 10}));
  EXPECT_EQ(infos[2], BlockInfo{});             // no such thumbnail: the outputs stay
  EXPECT_EQ(infos[3], (BlockInfo{5123, 9, 10}));  // the low 16 bits
  const std::string tree = copy_out(img, "avchd_thumb_tree");
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> files{
      {"/AVCHDTN/THUMB.TID",
       {{"count", "3"},
        {"next", "4"},
        {"tn0", "number=0 key=0 block=16000 val1=3 val2=65532"},
        {"tn1", "number=1 key=1 block=5123 val1=9 val2=10"},
        {"tn2", "number=3 key=3 block=900 val1=0 val2=0"}}},
      {"/BDMV/PLAYLIST/00000.MPL",
       {{"marks.count", "3"},
        {"plex0.emark0.thumb", "0x0000"},
        {"plex0.emark1.thumb", "0x0001"},
        {"plex0.emark2.thumb", "0x0003"},
        {"plex0.emark1.maker_id", "0x1122"}}}};
  for (const auto& [file, want] : files) {
    int st = -1;
    auto kv = reader(tree + file, &st);
    EXPECT_EQ(st, 0) << file << ": " << kv["fault"];
    for (const auto& [key, value] : want) EXPECT_EQ(kv[key], value) << file << " " << key;
  }
  std::FILE* f = std::fopen((tree + "/AVCHDTN/THUMB.TDT").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(std::ftell(f), 4 * 16000);
  std::fclose(f);
  tsup::expect_fsck_clean(img);
  tsup::run("rm -rf " + tree);
}

namespace {

// In the body: a clip named, written and entered with the format word of
// its recording; the result of 0xbd00002f (-9 when a step before failed).
int enter_clip(std::uint32_t format, int mark, int cc, std::uint32_t in, std::uint32_t out) {
  fmt_movie_t m{};
  char16_t list[64] = {};
  if (!name_clip(in, out, &m, list, format)) return -9;
  return AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), mark, cc, reinterpret_cast<VP_INT>(&m), 0);
}

std::u16string stream(const char* number) {
  std::u16string s = u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\";
  for (const char* c = number; *c != 0; ++c) s += static_cast<char16_t>(*c);
  return s + u".MTS";
}

// A navigation command as a player sends it: {name out, bytes, mode}; the
// result and the name it wrote.
struct Step {
  int result;
  std::u16string name;
};
Step nav(std::uint32_t cmd, VP_INT mode, VP_INT bytes = 128) {
  char16_t out[64] = {u'?'};
  const VP_INT rec[3] = {reinterpret_cast<VP_INT>(out), bytes, mode};
  const int r = mw_dmf_cmd(cmd, avchd_id(), reinterpret_cast<VP_INT>(rec));
  return {r, out};
}

// Players walk the clips of every playlist: recordings (mode 0), further
// segments (mode 1) or every item (mode 2), wrapping over the playlists at
// both ends; a mode that no item fits ends after one pass.
TEST(AvchdCard, NavigationWalksTheClipsOfEveryPlaylist) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_nav.img", 64, 16, "AVCHDNAV");
  std::vector<int> entered;
  struct Row {
    const char* what;
    Step got;
    int result;
    const char* clip;  // null: the name is made empty
  };
  std::vector<Row> rows;
  std::vector<std::pair<const char*, std::pair<int, int>>> values;
  Step empty_first{};
  const fwh::Run run = fwh::boot(
      [&] {
        start_db(img);
        empty_first = nav(MW_DMF_GET_FIRST_FILE, 0);
        // Playlist 0: a recording of three files and a single one;
        // playlist 1 (another frame size): a recording of two files.
        entered.push_back(enter_clip(6u << 16, 1, 1, 1000, 91000));
        entered.push_back(enter_clip(6u << 16, 0, 6, 91000, 181000));
        entered.push_back(enter_clip(6u << 16, 0, 6, 181000, 271000));
        entered.push_back(enter_clip(6u << 16, 1, 1, 300000, 390000));
        entered.push_back(enter_clip(4u << 16, 1, 1, 1000, 91000));
        entered.push_back(enter_clip(4u << 16, 0, 6, 91000, 181000));
        rows.push_back({"first", nav(MW_DMF_GET_FIRST_FILE, 0), 0, "00000"});
        rows.push_back({"next rec", nav(MW_DMF_GET_NEXT_FILE, 0), 0, "00003"});
        rows.push_back({"next rec into playlist 1", nav(MW_DMF_GET_NEXT_FILE, 0), 1, "00004"});
        rows.push_back({"next rec wraps", nav(MW_DMF_GET_NEXT_FILE, 0), 0, "00000"});
        rows.push_back({"next any", nav(MW_DMF_GET_NEXT_FILE, 2), 0, "00001"});
        rows.push_back({"next segment", nav(MW_DMF_GET_SPLIT_FILE2, 1), 0, "00002"});
        rows.push_back({"next segment over playlists", nav(MW_DMF_GET_NEXT_FILE, 1), 1, "00005"});
        rows.push_back({"current is the recording's head", nav(MW_DMF_GET_CUR_FILE, 0), 1, "00004"});
        rows.push_back({"prev any wraps back", nav(MW_DMF_GET_PREV_FILE, 2), 0, "00003"});
        rows.push_back({"prev segment", nav(MW_DMF_GET_PREV_FILE, 1), 0, "00002"});
        rows.push_back({"prev rec", nav(MW_DMF_GET_PREV_FILE, 0), 0, "00000"});
        rows.push_back({"prev rec wraps", nav(MW_DMF_GET_PREV_FILE, 0), 1, "00004"});
        rows.push_back({"last rec", nav(MW_DMF_GET_LAST_FILE, 0), 1, "00004"});
        rows.push_back({"last segment", nav(MW_DMF_GET_LAST_FILE, 1), 1, "00005"});
        rows.push_back({"last any", nav(MW_DMF_GET_LAST_FILE, 2), 1, "00005"});
        // The path needs 39 code units with its terminator: 78 bytes.
        rows.push_back({"buffer one short", nav(MW_DMF_GET_FIRST_FILE, 0, 77), -1, nullptr});
        rows.push_back({"buffer just right", nav(MW_DMF_GET_FIRST_FILE, 0, 78), 0, "00000"});
        const std::u16string c0 = stream("00000"), c1 = stream("00001"), c3 = stream("00003"),
                             c4 = stream("00004"), c5 = stream("00005"), c9 = stream("00009");
        auto value = [](std::uint32_t cmd, const std::u16string& s) {
          return cmd == MW_DMF_IS_FIRST_FILE ? AMP_dmf_is_first_file(2, s.c_str()) : AMP_dmf_is_last_file(2, s.c_str());
        };
        auto pos = [](const std::u16string& s, VP_INT plist) {
          const VP_INT rec[3] = {reinterpret_cast<VP_INT>(s.c_str()), plist, 0};
          return mw_dmf_cmd(MW_DMF_GET_FILE_POS, avchd_id(), reinterpret_cast<VP_INT>(rec));
        };
        auto split = [](const std::u16string& s, int index, std::u16string* out) {
          char16_t buf[64] = {};
          const int r = dmf_get_split_file(2, s.c_str(), buf, index, 64);
          *out = buf;
          return r;
        };
        values.push_back({"is first 00000", {value(MW_DMF_IS_FIRST_FILE, c0), 0}});
        values.push_back({"is first 00001", {value(MW_DMF_IS_FIRST_FILE, c1), -1}});
        values.push_back({"is last 00003", {value(MW_DMF_IS_LAST_FILE, c3), 0}});
        values.push_back({"is last 00005", {value(MW_DMF_IS_LAST_FILE, c5), 0}});
        values.push_back({"is last 00004", {value(MW_DMF_IS_LAST_FILE, c4), -1}});
        values.push_back({"position 00003", {pos(c3, 0), 3}});
        values.push_back({"position 00004 after playlist 0's two recordings", {pos(c4, 1), 2}});
        values.push_back({"position 00005", {pos(c5, 1), 3}});
        values.push_back({"position in the wrong playlist", {pos(c0, 1), -1}});
        values.push_back({"position as the players ask", {AMP_dmf_get_file_pos(2, c5.c_str()), 3}});
        values.push_back({"segments 00000", {dmf_get_segment_num(2, c0.c_str()), 3}});
        values.push_back({"segments from 00001", {dmf_get_segment_num(2, c1.c_str()), 2}});
        values.push_back({"segments 00003", {dmf_get_segment_num(2, c3.c_str()), 1}});
        values.push_back({"segments 00004", {dmf_get_segment_num(2, c4.c_str()), 2}});
        values.push_back({"segments of no clip", {dmf_get_segment_num(2, c9.c_str()), -1}});
        std::u16string s2, s3, s0;
        values.push_back({"split file 2", {split(c0, 2, &s2), 0}});
        values.push_back({"split file 2 is 00002", {s2 == stream("00002") ? 1 : 0, 1}});
        values.push_back({"split file 3 of 3", {split(c0, 3, &s3), -1}});
        values.push_back({"split file 0", {split(c0, 0, &s0), 0}});
        values.push_back({"split file 0 is the name", {s0 == c0 ? 1 : 0, 1}});
        const VP_INT set[2] = {1, reinterpret_cast<VP_INT>(c5.c_str())};
        values.push_back({"set current 00005", {mw_dmf_cmd(MW_DMF_SET_CUR_FILE, avchd_id(), reinterpret_cast<VP_INT>(set)), 0}});
        rows.push_back({"current after set", nav(MW_DMF_GET_CUR_FILE, 0), 1, "00004"});
        values.push_back({"set current as the players ask", {AMP_dmf_set_cur_file(2, c3.c_str()), 0}});
        char16_t cur[64] = {};
        values.push_back({"the players' current", {AMP_dmf_get_cur_file(2, cur, sizeof cur), 0}});
        values.push_back({"is 00003", {std::u16string(cur) == c3 ? 1 : 0, 1}});
        values.push_back({"the players' next", {AMP_dmf_get_next_file(2, cur, sizeof cur), 1}});
        values.push_back({"is 00004", {std::u16string(cur) == c4 ? 1 : 0, 1}});
        const VP_INT wrong[2] = {0, reinterpret_cast<VP_INT>(c5.c_str())};
        values.push_back({"set current in the wrong playlist", {mw_dmf_cmd(MW_DMF_SET_CUR_FILE, avchd_id(), reinterpret_cast<VP_INT>(wrong)), -1}});
        // Every further segment leaves the table: stepping to one ends.
        const std::u16string c2 = stream("00002");
        for (const std::u16string* c : {&c5, &c1, &c2}) {
          for (VP_INT plist : {0, 1}) {
            const VP_INT sel[2] = {plist, reinterpret_cast<VP_INT>(c->c_str())};
            mw_dmf_cmd(MW_DMF_SET_CUR_FILE, avchd_id(), reinterpret_cast<VP_INT>(sel));
          }
          mw_dmf_cmd(MW_DMF_DEL_OBJ, avchd_id(), reinterpret_cast<VP_INT>(std::array<VP_INT, 2>{reinterpret_cast<VP_INT>(c->c_str()), 0}.data()));
        }
        rows.push_back({"no segment left", nav(MW_DMF_GET_NEXT_FILE, 1), -1, nullptr});
        rows.push_back({"no segment left backwards", nav(MW_DMF_GET_PREV_FILE, 1), -1, nullptr});
        rows.push_back({"recordings still walk", nav(MW_DMF_GET_NEXT_FILE, 0), -2, nullptr});
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(entered, (std::vector<int>{0, 0, 0, 0, 0, 0})) << run.console;
  EXPECT_EQ(empty_first.result, -1);
  EXPECT_EQ(empty_first.name, u"?") << "untouched without a recording";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.result == -2) {
      EXPECT_GE(r.got.result, 0);
      continue;
    }
    EXPECT_EQ(r.got.result, r.result);
    EXPECT_EQ(r.got.name, r.clip == nullptr ? u"" : stream(r.clip));
  }
  for (const auto& [what, v] : values) EXPECT_EQ(v.first, v.second) << what;
}

// A recording divided: the caller has made the clip that holds the part
// after the division and entered it as the playlist's last recording; the
// divide puts it behind the divided item (at the end with bit 0x100 clear)
// as the head of a second recording of itself and the items that followed,
// their times running on from its out-time. The card's playlist is read by
// the python reader and libbluray, again after a rescan.
TEST(AvchdCard, ADivideMakesTheLastClipTheHeadOfTheRecordingsSecondPart) {
  require_tools();
  tsup::require_tool("bd_list_titles");
  struct Case {
    const char* what;
    const char* divided;
    bool behind;
    std::vector<std::string> clips, cc, in, out;
    std::vector<std::string> mark_items;
    int first_segments, second_segments;
  };
  const std::vector<Case> cases{
      {"at the head", "00000", true, {"00000", "00004", "00001", "00002", "00003"}, {"1", "1", "6", "6", "1"},
       {"1000", "50000", "95000", "185000", "300000"}, {"91000", "95000", "185000", "275000", "390000"},
       {"0", "1", "4"}, 1, 3},
      {"at the second item", "00001", true, {"00000", "00001", "00004", "00002", "00003"}, {"1", "6", "1", "6", "1"},
       {"1000", "91000", "50000", "95000", "300000"}, {"91000", "181000", "95000", "185000", "390000"},
       {"0", "2", "4"}, 2, 2},
      {"at the head, the second part at the end", "00000", false, {"00000", "00003", "00004", "00001", "00002"},
       {"1", "1", "1", "6", "6"}, {"1000", "300000", "50000", "95000", "185000"},
       {"91000", "390000", "95000", "185000", "275000"}, {"0", "1", "2"}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = tsup::fat_image("avchd_divide.img", 64, 16, "AVCHDDIV");
    std::vector<int> got;
    Bytes refused_before, refused_after;
    const fwh::Run run = fwh::boot(
        [&] {
          start_db(img);
          if (!c.behind) G_avchd->flags &= ~AVCHD_DIVIDE_BEHIND;
          got.push_back(enter_clip(6u << 16, 1, 1, 1000, 91000));
          got.push_back(enter_clip(6u << 16, 0, 6, 91000, 181000));
          got.push_back(enter_clip(6u << 16, 0, 6, 181000, 271000));
          got.push_back(enter_clip(6u << 16, 1, 1, 300000, 390000));
          got.push_back(enter_clip(6u << 16, 1, 1, 50000, 95000));
          // The last recording has nothing after it to divide off.
          refused_before = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL");
          const std::u16string last = stream("00004");
          got.push_back(dmf_divide_file(2, reinterpret_cast<VP_INT>(last.c_str()), 0));
          refused_after = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL");
          const std::u16string divided = stream(c.divided);
          got.push_back(dmf_divide_file(2, reinterpret_cast<VP_INT>(divided.c_str()), 0));
          got.push_back(dmf_get_segment_num(2, stream("00000").c_str()));
          got.push_back(dmf_get_segment_num(2, stream("00004").c_str()));
          got.push_back(mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:")));
          got.push_back(dmf_get_segment_num(2, stream("00000").c_str()));
          got.push_back(dmf_get_segment_num(2, stream("00004").c_str()));
          got.push_back(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, avchd_id(), 0));
        },
        dcfcard::options());
    ASSERT_TRUE(run.body_finished) << run.detail << run.console;
    const int f = c.first_segments, s = c.second_segments;
    EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 0, 0, -1, 0, f, s, 0, f, s, 3})) << run.console;
    EXPECT_EQ(refused_before, refused_after);
    const std::string tree = copy_out(img, "avchd_divide_out");
    int st = -1;
    auto pl = reader(tree + "/BDMV/PLAYLIST/00000.MPL", &st);
    ASSERT_EQ(st, 0) << pl["fault"];
    EXPECT_EQ(pl["playlist.items"], "5");
    for (std::size_t k = 0; k < 5; ++k) {
      const std::string i = "item" + std::to_string(k);
      EXPECT_EQ(pl[i + ".clip"], c.clips[k]) << i;
      EXPECT_EQ(pl[i + ".cc"], c.cc[k]) << i;
      EXPECT_EQ(pl[i + ".in"], c.in[k]) << i;
      EXPECT_EQ(pl[i + ".out"], c.out[k]) << i;
    }
    EXPECT_EQ(pl["marks.count"], "3");
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(pl["mark" + std::to_string(k) + ".item"], c.mark_items[k]) << k;
    const std::string titles = tsup::run("bd_list_titles -a " + tree + " 2>&1");
    EXPECT_NE(titles.find("chapters:   3 "), std::string::npos) << titles;
    EXPECT_NE(titles.find("clips:   5 "), std::string::npos) << titles;
    tsup::expect_fsck_clean(img);
  }
}

// The power fails at each card write of a divide's database write. The
// next scan finds the playlist whole, before or after the divide, naming
// only clips on the card, and the volume clean.
TEST(AvchdCard, APowerCutDuringADivideLeavesTheOldOrTheNewPlaylist) {
  require_tools();
  const std::string base = tsup::fat_image("avchd_divcut_base.img", 64, 16, "AVCHDDCUT");
  const fwh::Run made = fwh::boot(
      [&] {
        start_db(base);
        ASSERT_EQ(enter_clip(6u << 16, 1, 1, 1000, 91000), 0);
        ASSERT_EQ(enter_clip(6u << 16, 0, 6, 91000, 181000), 0);
        ASSERT_EQ(enter_clip(6u << 16, 1, 1, 50000, 95000), 0);
      },
      dcfcard::options());
  ASSERT_TRUE(made.body_finished) << made.detail << made.console;
  int old_seen = 0, new_seen = 0;
  std::uint64_t writes = 0;
  for (; writes < 60; ++writes) {
    SCOPED_TRACE("cut at card write " + std::to_string(writes + 1));
    const std::string img = tsup::temp_path("avchd_divcut.img");
    ASSERT_TRUE(tsup::copy_file(base, img));
    // Built outside the body: a cut ends it without unwinding.
    const std::u16string head = stream("00000");
    const fwh::Run cut = fwh::boot(
        [&] {
          start_db(img);
          fwh::board().world().faults().arm("card.power_cut", writes, 1);
          dmf_divide_file(2, reinterpret_cast<VP_INT>(head.c_str()), 0);
          fwh::board().world().faults().disarm("card.power_cut");
        },
        dcfcard::options());
    if (cut.why != sim::StopReason::PowerOff) break;  // the divide ended before this write
    int scan = -2, segments = -2;
    const fwh::Run again = fwh::boot(
        [&] {
          start_db(img);
          scan = mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:"));
          segments = dmf_get_segment_num(2, stream("00000").c_str());
        },
        dcfcard::options());
    ASSERT_TRUE(again.body_finished) << again.detail << again.console;
    EXPECT_EQ(scan, 0) << again.console;
    tsup::expect_fsck_clean(img);
    const std::string tree = copy_out(img, "avchd_divcut_out");
    int st = -1;
    auto kv = reader(tree + "/BDMV/PLAYLIST/00000.MPL", &st);
    EXPECT_EQ(st, 0) << kv["fault"];
    EXPECT_EQ(kv["playlist.items"], "3");
    const std::string order = kv["item0.clip"] + kv["item1.clip"] + kv["item2.clip"];
    if (order == "000000000100002") {
      ++old_seen;
      EXPECT_EQ(segments, 2);
    } else {
      EXPECT_EQ(order, "000000000200001");
      EXPECT_EQ(kv["item2.cc"], "6");
      EXPECT_EQ(segments, 1);
      ++new_seen;
    }
    std::remove(img.c_str());
  }
  EXPECT_GT(writes, 2u) << "the divide wrote nothing";
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

// The files that belong to a clip: its clip information and side file by
// its playlist, its chapter's thumbnail by the mark (the thumbnail's key is
// the answer); kinds without a directory and clips not held find nothing.
// New times for a clip reach its play item and its chapter mark, on the
// card and after a rescan; a clip without a chapter keeps the marks.
TEST(AvchdCard, AClipsFilesAreFoundAndItsTimesSet) {
  require_tools();
  const std::string img = tsup::fat_image("avchd_cor.img", 64, 16, "AVCHDCOR");
  struct Cor {
    const char* what;
    int kind;
    std::uint32_t mark;
    const char* clip;
    int result;
    std::u16string name;
  };
  std::vector<Cor> cors{
      {"clip information", 2, 0, "00001", 0, u"D:\\PRIVATE\\AVCHD\\BDMV\\CLIPINF\\00001.CPI"},
      {"side file", 9, 0, "00000", 0, u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00000_VLTAA"},
      {"thumbnail of the clip's chapter", 6, 0xFFFF, "00002", 1, u"D:\\PRIVATE\\AVCHD\\AVCHDTN\\THUMB.TDT"},
      {"thumbnail of mark 0", 6, 0, "00002", 0, u"D:\\PRIVATE\\AVCHD\\AVCHDTN\\THUMB.TDT"},
      {"a segment has no chapter", 6, 0xFFFF, "00001", -1, u""},
      {"mark past the last", 6, 2, "00000", -1, u""},
      {"kind 10", 10, 0, "00000", -1, u""},
      {"kind 11", 11, 0, "00000", -1, u""},
      {"kind 4 is not checked", 4, 0, "00000", -1, u""},
      {"no such clip", 2, 0, "00007", -1, u""},
  };
  std::vector<int> got, modified;
  std::vector<std::pair<int, std::u16string>> answers;
  int tmp = -2;
  Bytes before_bad, after_bad;
  const fwh::Run run = fwh::boot(
      [&] {
        start_db(img);
        std::u16string first, third;
        got.push_back(record_clip(1, 1, 1000, 91000, &first));
        got.push_back(write_thumb(first, 4000, 1, 1));
        got.push_back(record_clip(0, 6, 91000, 181000));
        got.push_back(record_clip(1, 1, 200000, 290000, &third));
        got.push_back(write_thumb(third, 5000, 2, 2));
        for (const Cor& c : cors) {
          char16_t out[64] = {u'?'};
          const std::u16string clip = stream(c.clip);
          const VP_INT rec[4] = {c.kind, reinterpret_cast<VP_INT>(out), static_cast<VP_INT>(64u << 16 | c.mark),
                                 reinterpret_cast<VP_INT>(clip.c_str())};
          const int r = mw_dmf_cmd(MW_DMF_CHECK_COR_FILE, avchd_id(), reinterpret_cast<VP_INT>(rec));
          answers.push_back({r, out});
        }
        char16_t out[64] = {};
        tmp = dmf_check_tmp_file(out, 64, stream("00000").c_str());
        before_bad = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL");
        auto modify = [](const char* clip, VP_INT in, VP_INT out_time) {
          const std::u16string s = stream(clip);
          return dmf_modify_file(2, reinterpret_cast<VP_INT>(s.c_str()), in, out_time);
        };
        modified.push_back(modify("00009", 5000, 6000));
        modified.push_back(modify("00000", 6000, 5000));
        after_bad = read_card_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL");
        modified.push_back(modify("00000", 5000, 85000));
        modified.push_back(modify("00001", 85000, 170000));
        modified.push_back(mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"D:")));
        modified.push_back(modify("00002", 210000, 280000));
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 0, 1})) << run.console;
  ASSERT_EQ(answers.size(), cors.size());
  for (std::size_t k = 0; k < cors.size(); ++k) {
    SCOPED_TRACE(cors[k].what);
    EXPECT_EQ(answers[k].first, cors[k].result);
    EXPECT_EQ(answers[k].second, cors[k].name);
  }
  EXPECT_EQ(tmp, -1);
  EXPECT_EQ(modified, (std::vector<int>{-1, -1, 0, 0, 0, 0})) << run.console;
  EXPECT_EQ(before_bad, after_bad);
  const std::string tree = copy_out(img, "avchd_cor_out");
  int st = -1;
  auto pl = reader(tree + "/BDMV/PLAYLIST/00000.MPL", &st);
  ASSERT_EQ(st, 0) << pl["fault"];
  const std::map<std::string, std::string> want{
      {"item0.in", "5000"},     {"item0.out", "85000"}, {"item1.in", "85000"}, {"item1.out", "170000"},
      {"item2.in", "210000"},   {"item2.out", "280000"}, {"marks.count", "2"},  {"mark0.time", "5000"},
      {"mark1.time", "210000"}, {"mark1.item", "2"}};
  for (const auto& [key, value] : want) EXPECT_EQ(pl[key], value) << key;
  tsup::expect_fsck_clean(img);
}

// A recording copied and moved from the card (D) into the NAND drive A's
// database: the head takes the destination's number, further segments
// fresh ones, the chapter mark comes along; the files follow through the
// operation manager. A's playlist is read by the python reader and
// libbluray; a copy within one drive, onto a number in use or of a clip
// that heads no recording is refused and changes nothing.
TEST(AvchdCard, ARecordingIsCopiedAndMovedIntoAnotherDrivesDatabase) {
  require_tools();
  tsup::require_tool("bd_list_titles");
  const std::string img = tsup::fat_image("avchd_copy.img", 64, 16, "AVCHDCPY");
  std::vector<int> got;
  Bytes a_mpl, a_index, a_mobj, d_mpl, d_before, d_after;
  std::vector<int> there;
  const std::u16string dlist = u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL";
  const std::u16string alist = u"A:\\AVCHD\\BDMV\\PLAYLIST\\00000.MPL";
  auto astream = [](const char* n) {
    std::u16string s = u"A:\\AVCHD\\BDMV\\STREAM\\";
    for (const char* c = n; *c != 0; ++c) s += static_cast<char16_t>(*c);
    return s + u".MTS";
  };
  const fwh::Run run = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::nand_drive_ready(SCM_SLOT_NAND, u"A:\\PROBE.TXT"));
        start_db(img);
        got.push_back(mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"A:")));
        got.push_back(enter_clip(6u << 16, 1, 1, 1000, 91000));
        got.push_back(enter_clip(6u << 16, 0, 6, 91000, 181000));
        got.push_back(enter_clip(6u << 16, 0, 6, 181000, 271000));
        got.push_back(enter_clip(6u << 16, 1, 1, 300000, 390000));
        auto send = [](std::uint32_t cmd, const std::u16string& from, const std::u16string& to) {
          const VP_INT rec[2] = {reinterpret_cast<VP_INT>(from.c_str()), reinterpret_cast<VP_INT>(to.c_str())};
          return mw_dmf_cmd(cmd, avchd_id(), reinterpret_cast<VP_INT>(rec));
        };
        d_before = read_card_file(dlist.c_str());
        // Refusals: within one drive, a clip inside a recording.
        avchd_set_copy_paths(dlist.c_str(), dlist.c_str(), 0);
        got.push_back(send(MW_DMF_COPY_FILE, stream("00000"), stream("00007")));
        avchd_set_copy_paths(dlist.c_str(), alist.c_str(), 0);
        got.push_back(send(MW_DMF_COPY_FILE, stream("00001"), astream("00007")));
        // The copy; the same number again is refused.
        got.push_back(send(MW_DMF_COPY_FILE, stream("00000"), astream("00005")));
        got.push_back(send(MW_DMF_COPY_FILE, stream("00003"), astream("00005")));
        // The move of the single clip joins A's playlist.
        got.push_back(send(MW_DMF_MOV_FILE, stream("00003"), astream("00009")));
        dly_tsk(1500);
        auto on_card = [](const std::u16string& path) {
          ff_stat_t st{};
          return ff_stat(path.c_str(), &st) == 0 ? 1 : 0;
        };
        for (const char* n : {"00005", "00000", "00001", "00009"}) there.push_back(on_card(astream(n)));
        for (const char* n : {"00000", "00001", "00002", "00003"}) there.push_back(on_card(stream(n)));
        a_mpl = read_card_file(alist.c_str());
        a_index = read_card_file(u"A:\\AVCHD\\BDMV\\INDEX.BDM");
        a_mobj = read_card_file(u"A:\\AVCHD\\BDMV\\MOVIEOBJ.BDM");
        d_after = read_card_file(dlist.c_str());
        // A's database as its own scan reads it.
        got.push_back(mw_dmf_cmd(MW_DMF_REFRESH, avchd_id(), reinterpret_cast<VP_INT>(u"A:")));
        got.push_back(avchd_drive_of_slot(0) != nullptr ? static_cast<int>(avchd_drive_of_slot(0)->clip_count) : -1);
      },
      dcfcard::options());
  ASSERT_TRUE(run.body_finished) << run.detail << run.console;
  EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 0, 0, -1, -1, 0, -1, 0, 0, 4})) << run.console;
  EXPECT_NE(run.console.find("can't copy in two real plists in the same root"), std::string::npos);
  EXPECT_NE(run.console.find("wrong file index , copy failed !!!"), std::string::npos);
  EXPECT_EQ(there, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 0}));
  const std::string dir = tsup::temp_path("avchd_copy_a");
  tsup::run("rm -rf " + dir + " && mkdir -p " + dir + "/BDMV/PLAYLIST " + dir + "/BDMV/CLIPINF " + dir + "/BDMV/STREAM");
  tsup::write_file(dir + "/BDMV/PLAYLIST/00000.MPL", a_mpl);
  tsup::write_file(dir + "/BDMV/INDEX.BDM", a_index);
  tsup::write_file(dir + "/BDMV/MOVIEOBJ.BDM", a_mobj);
  tsup::write_file(dir + "/d_after.MPL", d_after);
  int st = -1;
  auto pl = reader(dir + "/BDMV/PLAYLIST/00000.MPL", &st);
  ASSERT_EQ(st, 0) << pl["fault"];
  const std::vector<std::vector<std::string>> items{{"00005", "1", "1000", "91000"},
                                                    {"00000", "6", "91000", "181000"},
                                                    {"00001", "6", "181000", "271000"},
                                                    {"00009", "1", "300000", "390000"}};
  EXPECT_EQ(pl["playlist.items"], "4");
  for (std::size_t k = 0; k < items.size(); ++k) {
    const std::string i = "item" + std::to_string(k);
    EXPECT_EQ(pl[i + ".clip"], items[k][0]) << i;
    EXPECT_EQ(pl[i + ".cc"], items[k][1]) << i;
    EXPECT_EQ(pl[i + ".in"], items[k][2]) << i;
    EXPECT_EQ(pl[i + ".out"], items[k][3]) << i;
  }
  EXPECT_EQ(pl["marks.count"], "2");
  EXPECT_EQ(pl["mark0.item"], "0");
  EXPECT_EQ(pl["mark1.item"], "3");
  auto ix = reader(dir + "/BDMV/INDEX.BDM", &st);
  EXPECT_EQ(st, 0) << ix["fault"];
  EXPECT_EQ(ix["index.titles"], "1");
  auto dl = reader(dir + "/d_after.MPL", &st);
  EXPECT_EQ(st, 0) << dl["fault"];
  EXPECT_EQ(dl["playlist.items"], "3") << "the moved clip left the card's playlist";
  EXPECT_EQ(dl["marks.count"], "1");
  const std::string titles = tsup::run("bd_list_titles -a " + dir + " 2>&1");
  EXPECT_NE(titles.find("chapters:   2 "), std::string::npos) << titles;
  EXPECT_NE(titles.find("clips:   4 "), std::string::npos) << titles;
  tsup::expect_fsck_clean(img);
}

}  // namespace
