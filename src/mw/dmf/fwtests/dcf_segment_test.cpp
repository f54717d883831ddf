// Split recordings as the firmware names them (main, MO01, MO02...), long
// ones, recordings still being written, and a restored numbering position.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "../dcf.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "test_support/card_image.h"

namespace {

using dcfcard::dcf_cmd;
using dcfcard::nm;

// A file of the kind named, written with 4 KiB; a new object is entered.
std::u16string record(std::uint32_t kind) {
  static std::uint8_t data[4096];
  char16_t out[64];
  if (dmf_create_file(2, u"MP4", out, 64, kind) != 0) return u"";
  ff_file_t* f = ff_fopen(out, u"w");
  if (f == nullptr) return u"";
  ff_fwrite(data, 1, sizeof data, f);
  ff_fclose(f);
  if (kind == 0) dmf_add_obj(2, out);
  return out;
}

bool gone_soon(const std::u16string& path) {
  for (int i = 0; i < 300 && dcfu_exists(path.c_str()) == 1; ++i) dly_tsk(10);
  return dcfu_exists(path.c_str()) == 0;
}

TEST(DcfSegments, DeletingAndMergingRecordedSplitMovies) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfsplit.img", 64, 32, "DCFSPLIT");
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const std::u16string a = record(0);
    // The companion of the current segment right after creation is the main
    // file's own.
    char16_t side[64];
    ASSERT_EQ(dmf_create_file(2, u"MP4", side, 64, 3), 0);
    EXPECT_EQ(std::u16string(side), u"D:\\DCIM\\101MEDIA\\MOVI0001_SMALL.MP4");
    const std::u16string a1 = record(1), a2 = record(1);
    ASSERT_EQ(a1, u"D:\\DCIM\\101MEDIA\\MO010001.MP4");
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(a.c_str())}), 3);
    // Deleting segment 1 takes it and the later ones, never the main file.
    EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(a1.c_str())}), 0);
    EXPECT_TRUE(gone_soon(a1));
    EXPECT_TRUE(gone_soon(a2));
    EXPECT_EQ(dcfu_exists(a.c_str()), 1);
    // Two recorded split movies merge into one whose every segment is
    // reachable by its number.
    const std::u16string b = record(0), b1 = record(1);
    const std::u16string c = record(0), c1 = record(1);
    ASSERT_EQ(dcf_cmd(MW_DMF_MERGE_FILE, {2, nm(b.c_str()), nm(c.c_str())}), 0);
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(b.c_str())}), 4);
    for (int k = 1; k < 4; ++k) {
      char16_t o[64] = {};
      EXPECT_EQ(dcf_cmd(MW_DMF_GET_SPLIT_FILE, {2, nm(b.c_str()), reinterpret_cast<VP_INT>(o), k, 64}), 0) << k;
      EXPECT_EQ(dcfu_exists(o), 1) << k;
    }
    EXPECT_EQ(dcfu_exists(c.c_str()), 0);
    EXPECT_EQ(dcfu_exists(c1.c_str()), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(dcfcard::card_files(img, "DCIM/101MEDIA"), (std::vector<std::string>{"::/DCIM/101MEDIA/MO010002.MP4", "::/DCIM/101MEDIA/MO020002.MP4",
                                             "::/DCIM/101MEDIA/MO030002.MP4", "::/DCIM/101MEDIA/MOVI0001.MP4",
                                             "::/DCIM/101MEDIA/MOVI0002.MP4"}));
  std::remove(img.c_str());
}

// An object of 31 files is protected, renamed and deleted whole.
TEST(DcfSegments, LongSplitRecordingIsHandledWhole) {
  dcfcard::require_tools();
  tsup::require_tool("mattrib");
  const std::string img = tsup::fat_image("dcflong.img", 64, 32, "DCFLONG");
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const std::u16string m = record(0);
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(record(1).empty()) << i;
    auto read_only = [](std::uint32_t number, int* total) {
      int ro = 0;
      *total = 0;
      for (int k = 0; k <= 30; ++k) {
        std::u16string name = k == 0 ? u"D:\\DCIM\\101MEDIA\\MOVI" : u"D:\\DCIM\\101MEDIA\\MO";
        if (k > 0) name += static_cast<char16_t>(u'0' + k / 10), name += static_cast<char16_t>(u'0' + k % 10);
        for (std::uint32_t p = 1000; p > 0; p /= 10) name += static_cast<char16_t>(u'0' + number / p % 10);
        name += u".MP4";
        ff_stat_t st{};
        if (ff_stat(name.c_str(), &st) == 0) {
          ++*total;
          if (st.attr & 1) ++ro;
        }
      }
      return ro;
    };
    EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(m.c_str()), 1}), 0);
    int total = 0;
    EXPECT_EQ(read_only(1, &total), 31);
    EXPECT_EQ(total, 31);
    EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(m.c_str()), 0}), 0);
    EXPECT_EQ(read_only(1, &total), 0);
    EXPECT_EQ(dcf_cmd(MW_DMF_MODIFY_FILENAME, {2, nm(m.c_str()), nm(u"D:\\DCIM\\101MEDIA\\MOVI0009.MP4")}), 0);
    EXPECT_EQ(read_only(1, &total), 0);
    EXPECT_EQ(total, 0);
    read_only(9, &total);
    EXPECT_EQ(total, 31);
    EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(u"D:\\DCIM\\101MEDIA\\MOVI0009.MP4"), 1}), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  // mattrib shows R on every file of the protected object.
  int st = 0;
  const std::string attrs = tsup::mtools("mattrib -/ ::DCIM/101MEDIA", img, &st);
  EXPECT_EQ(st, 0) << attrs;
  int lines = 0;
  for (std::size_t at = 0, nl; (nl = attrs.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = attrs.substr(at, nl - at);
    if (line.find("::/DCIM/101MEDIA/") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.substr(0, line.find(':')).find('R'), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 31) << attrs;
  std::remove(img.c_str());
}

// A recording still empty survives every refresh while it is made; once
// entered, a later empty leftover is deleted as usual.
TEST(DcfSegments, RecordingInProgressSurvivesRepeatedRefreshes) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfinprog.img", 64, 32, "DCFPROG");
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    record(0);
    char16_t out[64];
    ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
    ff_file_t* f = ff_fopen(out, u"w");
    ASSERT_NE(f, nullptr);
    ff_fclose(f);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
      EXPECT_EQ(dcfu_exists(out), 1) << i;
    }
    // The same for a segment being written while its main file is closed
    // (and not entered yet).
    static std::uint8_t data[4096];
    char16_t main2[64];
    ASSERT_EQ(dmf_create_file(2, u"MP4", main2, 64, 0), 0);
    f = ff_fopen(main2, u"w");
    ASSERT_NE(f, nullptr);
    ff_fwrite(data, 1, sizeof data, f);
    ff_fclose(f);
    char16_t seg[64];
    ASSERT_EQ(dmf_create_file(2, u"MP4", seg, 64, 1), 0);
    f = ff_fopen(seg, u"w");
    ASSERT_NE(f, nullptr);
    ff_fclose(f);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
      EXPECT_EQ(dcfu_exists(seg), 1) << i;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// With settings flag 0x4 (position plus one) a restored position below the
// files on the card still never names one of them.
TEST(DcfSegments, PositionPlusOneNeverNamesAnExistingFile) {
  dcfcard::require_tools();
  const std::string img =
      dcfcard::one_dir_card("dcfflag4.img", "101MEDIA", {"MOVI0001.MP4", "MOVI0002.MP4", "MOVI0003.MP4"});
  std::u16string got;
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    dcf_config_t cfg = G_dcf->cfg;
    cfg.flags |= 0x4u;
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)), 0);
    std::array<VP_INT, 2> pos{2, static_cast<VP_INT>(dcfu_make_index(101, 1))};
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_SET_CUR_ID, id, reinterpret_cast<VP_INT>(pos.data())), 0);
    char16_t out[64];
    EXPECT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
    got = out;
    // A file entered in a directory no window holds: nothing entered, 0.
    ASSERT_EQ(ff_mkdir(u"D:\\DCIM\\150MEDIA"), 0);
    ff_file_t* f = ff_fopen(u"D:\\DCIM\\150MEDIA\\MOVI0001.MP4", u"w");
    ASSERT_NE(f, nullptr);
    ff_fwrite("data", 1, 4, f);
    ff_fclose(f);
    const int before = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3);
    EXPECT_EQ(dmf_add_obj(2, u"D:\\DCIM\\150MEDIA\\MOVI0001.MP4"), 0);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), before);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(got, u"D:\\DCIM\\101MEDIA\\MOVI0004.MP4");
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// A directory holding more files than `max_file_num` lists only that many;
// deleting one of them brings in the first left out.
TEST(DcfSegments, DeletingFromAFullDirectoryEntersTheFileLeftOut) {
  dcfcard::require_tools();
  const std::string img = dcfcard::one_dir_card("dcfleftout.img", "101MEDIA",
                                                {"MOVI0001.MP4", "MOVI0002.MP4", "MOVI0003.MP4", "MOVI0004.MP4"});
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    dcf_config_t cfg = G_dcf->cfg;
    cfg.max_file_num = 3;
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)), 0);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
    EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(u"D:\\DCIM\\101MEDIA\\MOVI0002.MP4")}), 0);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
    char16_t out[64];
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_LAST_FILE, {3, reinterpret_cast<VP_INT>(out), 64}), 1);
    EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MOVI0004.MP4");
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// A creation that needs a new directory while the background scan runs
// waits for the scan without holding what the scan needs.
TEST(DcfSegments, CreationDuringTheBackgroundScanMovesToANewDirectory) {
  dcfcard::require_tools();
  namespace fs = std::filesystem;
  const std::string img = tsup::fat_image("dcfbusy.img", 64, 32, "DCFBUSY");
  const std::string tree = tsup::temp_path("dcfbusy.tree");
  fs::remove_all(tree);
  for (int d = 100; d <= 160; ++d) {
    const std::string dir = tree + "/DCIM/" + std::to_string(d) + "MEDIA";
    fs::create_directories(dir);
    for (int f = 1; f <= (d == 160 ? 2 : 3); ++f)
      tsup::write_file(dir + "/MOVI000" + std::to_string(f) + ".MP4", {1, 2, 3, 4});
  }
  int st = 0;
  const std::string out = tsup::run("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + img + " " + tree + "/DCIM ::", &st);
  ASSERT_EQ(st, 0) << out;
  fs::remove_all(tree);
  std::vector<std::u16string> names;
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    dcf_config_t cfg = G_dcf->cfg;
    cfg.max_file_num = 3;
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)), 0);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_ACTIVE_DRIVE, id, reinterpret_cast<VP_INT>(u"D:")), 0);
    // Names only: entering a written file would wait for the scan first.
    for (int i = 0; i < 3; ++i) {
      char16_t out[64] = {};
      EXPECT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0) << i;
      names.emplace_back(out);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(names, (std::vector<std::u16string>{u"D:\\DCIM\\160MEDIA\\MOVI0003.MP4", u"D:\\DCIM\\161MEDIA\\MOVI0001.MP4",
                                                 u"D:\\DCIM\\161MEDIA\\MOVI0002.MP4"}));
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// The scan's limit counts objects, not their segments: a directory whose
// segments filled the count is still read whole, and no name handed out
// names a file the scan passed over.
TEST(DcfSegments, SegmentsDoNotCountTowardTheScanLimit) {
  dcfcard::require_tools();
  const std::string img = dcfcard::one_dir_card("dcfsegcount.img", "101MEDIA",
                                                {"MOVI0001.MP4", "MO010001.MP4", "MOVI0002.MP4", "MOVI0003.MP4"});
  std::u16string got;
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    dcf_config_t cfg = G_dcf->cfg;
    cfg.max_file_num = 3;
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)), 0);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
    char16_t out[64];
    EXPECT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
    got = out;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(got, u"D:\\DCIM\\102MEDIA\\MOVI0001.MP4");
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// With the default flags names carry the date and time. A refresh keeps
// such recordings with their numbers, and segment and companion names come
// from the main file's own name after the clock has moved on.
TEST(DcfSegments, DateStampedNamesSurviveARefresh) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfdated.img", 64, 32, "DCFDATED");
  std::u16string main_name, seg, side, split, next;
  int before = -1, after = -1, segs = -1;
  fwh::Run r = fwh::boot(
      [&] {
        sys_tm t{30, 20, 10, 1, 0, 2024, 0, 0, 0};
        sys_set_time(&t);
        dcfcard::ready(img);
        dcf_wait_refresh(50);
        ASSERT_NE(G_dcf->cfg.flags & 0x10000u, 0u);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        main_name = record(0);
        sys_tm later{0, 5, 11, 1, 0, 2024, 0, 0, 0};
        sys_set_time(&later);
        seg = record(1);
        side = record(3);
        before = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
        after = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3);
        segs = dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(main_name.c_str())});
        char16_t o[64] = {};
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SPLIT_FILE, {2, nm(main_name.c_str()), reinterpret_cast<VP_INT>(o), 1, 64}), 0);
        split = o;
        next = record(0);
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(main_name, u"D:\\DCIM\\101MEDIA\\202401011020_0001.MP4");
  EXPECT_EQ(seg, u"D:\\DCIM\\101MEDIA\\20240101102010001.MP4");
  EXPECT_EQ(side, u"D:\\DCIM\\101MEDIA\\20240101102010001_SMALL.MP4");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(segs, 2);
  EXPECT_EQ(split, seg);
  EXPECT_EQ(next, u"D:\\DCIM\\101MEDIA\\202401011105_0002.MP4");
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(dcfcard::card_files(img, "DCIM/101MEDIA"), (std::vector<std::string>{
                       "::/DCIM/101MEDIA/20240101102010001.MP4", "::/DCIM/101MEDIA/20240101102010001_SMALL.MP4",
                       "::/DCIM/101MEDIA/202401011020_0001.MP4", "::/DCIM/101MEDIA/202401011105_0002.MP4"}));
  std::remove(img.c_str());
}

// A step that meets a background scan another task started after the step
// found the refresh task idle: the scan needs the root's mutex the step
// holds, so the step must not wait for the scan while holding it.
TEST(DcfSegments, NavigationDuringAScanStartedByAnotherTask) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfnavscan.img", 64, 32, "DCFNAV");
  ASSERT_NO_FATAL_FAILURE(dcfcard::add_dcf_files(
      img, {"101MEDIA", "102MEDIA", "103MEDIA"},
      {"101MEDIA/MOVI0001.MP4", "102MEDIA/MOVI0001.MP4", "103MEDIA/MOVI0001.MP4"}));
  static volatile int stepped;
  static volatile int answer;
  static char16_t name[64];
  stepped = 0;
  answer = 0;
  name[0] = 0;
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
    ASSERT_NE(drv, nullptr);
    // The root the background scan locks: the group's first root.
    dcf_root_t* root = dcf_get_root(dcf_act_drive(), 3);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(drv->groups[root->group].types[0], 3);
    dcfu_lock(root->mutex);  // another task's work on the tables
    fwh::spawn(100, [] {
      answer = dcf_cmd(MW_DMF_GET_NEXT_FILE, {3, reinterpret_cast<VP_INT>(name)});
      stepped = 1;
    });
    // The step found the refresh task idle and waits for the mutex; now a
    // background scan of the card starts, as an activation posts it.
    G_dcf->busy = 1;
    auto* req = static_cast<char16_t*>(G_dcf->request);
    req[0] = u'D';
    req[1] = u':';
    req[2] = 0;
    snd_mqueue(G_dcf->queue, static_cast<VP_INT>(DCF_REQ_SCAN_POST), 0, 0);
    dcfu_unlock(root->mutex);
    for (int i = 0; i < 3000 && stepped == 0; ++i) dly_tsk(10);
    EXPECT_EQ(stepped, 1) << "the step and the scan wait for each other";
    EXPECT_EQ(answer, 1);  // one file in the object stepped to
    EXPECT_EQ(dcfu_exists(name), 1);
    for (int i = 0; i < 3000 && G_dcf->busy != 0; ++i) dly_tsk(10);
    EXPECT_EQ(G_dcf->busy, 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// A refresh while a recording is being written (its file still of size 0
// on the card) keeps the recording's number in use: the next name is a new
// one, after a full refresh and after a rescan of its directory alike. The
// recording, finished after the refresh, counts once with its size.
TEST(DcfSegments, RefreshDuringARecordingNeverHandsOutItsName) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfrecname.img", 64, 32, "DCFRECN");
  std::vector<std::u16string> names;
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    static std::uint8_t data[4096];
    auto refresh = [id] { return mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")); };
    // A name handed out and opened for writing, as the recorder does.
    std::vector<ff_file_t*> open;
    auto start = [&]() -> std::u16string {
      char16_t out[64] = {};
      if (dmf_create_file(2, u"MP4", out, 64, 0) != 0) return u"";
      EXPECT_EQ(dcfu_exists(out), 0) << "a new name names a file on the card";
      ff_file_t* f = ff_fopen(out, u"w");
      EXPECT_NE(f, nullptr);
      open.push_back(f);
      names.emplace_back(out);
      return out;
    };
    auto finish = [&](std::size_t k) {
      if (open[k] == nullptr) return -1;
      ff_fwrite(data, 1, sizeof data, open[k]);
      ff_fclose(open[k]);
      return dmf_add_obj(2, names[k].c_str());
    };
    const auto file_id = [](std::uint32_t file) { return static_cast<int>(10u << 27 | 101u << 17 | file); };
    // Written across a refresh: counted once, with its bytes.
    start();
    ASSERT_EQ(refresh(), 0);
    EXPECT_EQ(finish(0), file_id(1));
    std::uint64_t total = 0;
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FSIZE, {2, reinterpret_cast<VP_INT>(&total)}), 0);
    EXPECT_EQ(total, sizeof data);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 1);
    // Named while another recording is being written, after a refresh.
    start();
    ASSERT_EQ(refresh(), 0);
    start();
    // After a rescan of the directory the recordings are written in.
    ASSERT_EQ(dcf_request_dir_refresh(dcf_get_root(2, 3), 101, 1), 0);
    dcf_wait_refresh(50);
    start();
    for (std::size_t k = 1; k < open.size(); ++k) EXPECT_EQ(finish(k), file_id(static_cast<std::uint32_t>(k + 1))) << k;
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 4);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(names, (std::vector<std::u16string>{u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4", u"D:\\DCIM\\101MEDIA\\MOVI0002.MP4",
                                                 u"D:\\DCIM\\101MEDIA\\MOVI0003.MP4", u"D:\\DCIM\\101MEDIA\\MOVI0004.MP4"}));
  tsup::expect_fsck_clean(img);
  int st = 0;
  const std::string listing = tsup::mtools("mdir -/ -b ::DCIM/101MEDIA", img, &st);
  EXPECT_EQ(listing,
            "::/DCIM/101MEDIA/MOVI0001.MP4\n::/DCIM/101MEDIA/MOVI0002.MP4\n::/DCIM/101MEDIA/MOVI0003.MP4\n"
            "::/DCIM/101MEDIA/MOVI0004.MP4\n")
      << listing;
  std::remove(img.c_str());
}

// A split movie whose every file is read-only is one protected object:
// unprotected, the root counts none. Segments' bytes count in the totals,
// in the newest directory and in an older one alike.
TEST(DcfSegments, SplitMoviesCountOnceWithEveryByte) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfrosplit.img", 64, 32, "DCFROSPL");
  ASSERT_NO_FATAL_FAILURE(dcfcard::add_dcf_files(
      img, {"100MEDIA", "101MEDIA"},
      {"100MEDIA/MOVI0001.MP4", "100MEDIA/MO010001.MP4", "101MEDIA/MOVI0001.MP4", "101MEDIA/MO010001.MP4",
       "101MEDIA/MO020001.MP4", "101MEDIA/MOVI0002.MP4"}));
  int st = 0;
  const std::string out = tsup::mtools("mattrib +r ::DCIM/101MEDIA/MOVI0001.MP4 ::DCIM/101MEDIA/MO010001.MP4 "
                                       "::DCIM/101MEDIA/MO020001.MP4",
                                       img, &st);
  ASSERT_EQ(st, 0) << out;
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
    for (int type : {3, 2}) {
      std::uint64_t total = 0;
      EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FSIZE, {type, reinterpret_cast<VP_INT>(&total)}), 0);
      EXPECT_EQ(total, 6u * 4) << type;  // every file holds 4 bytes
      EXPECT_EQ(dcf_get_root(2, type)->protected_count, 1) << type;
    }
    EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4"), 0}), 0);
    EXPECT_EQ(dcf_get_root(2, 3)->protected_count, 0);
    EXPECT_EQ(dcf_get_root(2, 2)->protected_count, 0);
    std::int32_t mode = -1;
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FMODE, {2, reinterpret_cast<VP_INT>(&mode)}), 0);
    EXPECT_EQ(mode, 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

}  // namespace
