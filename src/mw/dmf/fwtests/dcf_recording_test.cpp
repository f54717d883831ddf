// Recordings under the default date-stamped names: names handed out while
// earlier recordings are still being written across refreshes, sizes,
// stepping and checked deletion; totals through a ring overwrite of a
// split object.
#include <gtest/gtest.h>

#include <algorithm>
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
using dcfcard::record;

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Names handed out while earlier ones are still being written (size 0),
// with refreshes between: none names a file on the card, none is handed
// out twice.
void recordings_across_refreshes(bool segment_after_refresh, std::vector<std::u16string>& names) {
  const int id = dmf_get_impl_id(dmf_active_drive, 2);
  auto refresh = [id] { return mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")); };
  std::vector<ff_file_t*> open;
  auto start = [&](std::uint32_t kind) {
    char16_t out[64] = {};
    ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, kind), 0) << kind;
    EXPECT_EQ(dcfu_exists(out), 0) << narrow(out) << " handed out while it exists";
    ff_file_t* f = ff_fopen(out, u"w");
    ASSERT_NE(f, nullptr);
    open.push_back(f);
    names.emplace_back(out);
  };
  ASSERT_NO_FATAL_FAILURE(start(0));
  ASSERT_EQ(refresh(), 0);
  ASSERT_NO_FATAL_FAILURE(start(0));  // same minute: the stamp is the same
  ASSERT_NO_FATAL_FAILURE(start(1));  // its first segment, being written
  ASSERT_EQ(refresh(), 0);
  ASSERT_NO_FATAL_FAILURE(start(0));
  if (segment_after_refresh) {
    ASSERT_EQ(refresh(), 0);
    ASSERT_NO_FATAL_FAILURE(start(1));  // the next segment of the last movie: not the one being written
  }
  static std::uint8_t data[512];
  for (ff_file_t* f : open) {
    ff_fwrite(data, 1, sizeof data, f);
    ff_fclose(f);
  }
  std::vector<std::u16string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a name handed out twice";
}

// Refreshes while recordings of the same minute are written (size 0 on the
// card): no stamped name is handed out twice or names an existing file.
TEST(DcfRecording, StampedNamesAcrossRefreshesDuringRecordings) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfrec2.img", 64, 32, "DCFREC2");
  std::vector<std::u16string> names;
  fwh::Run r = dcfcard::run_stamped(img, [&] {
    ASSERT_NE(G_dcf->cfg.flags & 0x10000u, 0u);
    recordings_across_refreshes(false, names);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(names, (std::vector<std::u16string>{
                       u"D:\\DCIM\\101MEDIA\\202401011020_0001.MP4", u"D:\\DCIM\\101MEDIA\\202401011020_0002.MP4",
                       u"D:\\DCIM\\101MEDIA\\20240101102010002.MP4", u"D:\\DCIM\\101MEDIA\\202401011020_0003.MP4"}));
  std::remove(img.c_str());
}

// The object commands on stamped names beyond protection: size of a split
// movie, stepping over both kinds, a checked deletion of a protected movie,
// a segment deleted alone.
TEST(DcfRecording, StampedObjectsSizeStepAndCheckedDelete) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfrec3.img", 64, 32, "DCFREC3");
  fwh::Run r = dcfcard::run_stamped(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    const std::u16string m1 = record(2, u"MP4", 0), s1 = record(2, u"MP4", 1), m2 = record(2, u"MP4", 0);
    const std::u16string p1 = record(0, u"JPG", 0);
    ASSERT_FALSE(s1.empty());
    ASSERT_FALSE(p1.empty());
    std::uint32_t size = 0;
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_SIZE, {2, nm(m1.c_str()), reinterpret_cast<VP_INT>(&size)}), 0);
    EXPECT_EQ(size, 1024u);
    std::uint64_t total = 0;
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FSIZE, {2, reinterpret_cast<VP_INT>(&total)}), 0);
    EXPECT_EQ(total, 3u * 512);
    char16_t out[DCF_NAME_OUT] = {};
    const VP_INT o = reinterpret_cast<VP_INT>(out);
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_FIRST_FILE, {3, o, 0}), 2);
    EXPECT_EQ(std::u16string(out), m1);
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_NEXT_FILE, {3, o, 0}), 1);
    EXPECT_EQ(std::u16string(out), m2);
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_NEXT_FILE, {3, o, 0}), 1);
    EXPECT_EQ(std::u16string(out), p1);
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_LAST_FILE, {2, o, 0}), 1);
    EXPECT_EQ(std::u16string(out), m2);
    // Protected: a checked deletion answers 1 and keeps the object.
    EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(m1.c_str()), 1}), 0);
    EXPECT_EQ(dcf_cmd(MW_DMF_DEL_OBJ, {2, nm(m1.c_str()), 1}), 1);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
    EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(m1.c_str()), 0}), 0);
    // Its segment deleted alone: the main file stays, its size shrinks.
    EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(s1.c_str())}), 0);
    for (int i = 0; i < 300 && dcfu_exists(s1.c_str()) == 1; ++i) dly_tsk(10);
    EXPECT_EQ(dcfu_exists(s1.c_str()), 0);
    EXPECT_EQ(dcfu_exists(m1.c_str()), 1);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
    total = 0;
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FSIZE, {2, reinterpret_cast<VP_INT>(&total)}), 0);
    EXPECT_EQ(total, 2u * 512);
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(m1.c_str())}), 1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// A ring overwrite of an object of many files takes all its bytes out of
// the totals; the new object's come in once it is written.
TEST(DcfRecording, RingOverwriteOfASplitObjectKeepsTheTotals) {
  dcfcard::require_tools();
  const std::string img =
      dcfcard::one_dir_card("dcfrec5.img", "101MEDIA", {"MOVI0001.MP4", "MOVI0002.MP4", "MOVI0003.MP4"});
  {
    const std::string dir = tsup::temp_path("dcfrec5.segs");
    int st = 0;
    std::string out = tsup::run("rm -rf " + dir + " && mkdir -p " + dir +
                                    " && for k in $(seq -w 1 30); do printf abcd > " + dir + "/MO${k}0001.MP4; done",
                                &st);
    ASSERT_EQ(st, 0) << out;
    out = tsup::mtools("mcopy " + dir + "/* ::DCIM/101MEDIA/", img, &st);
    ASSERT_EQ(st, 0) << out;
    tsup::run("rm -rf " + dir, &st);
  }
  fwh::Run r = fwh::boot(
      [&] {
        dcfcard::ready(img, true);
        dcf_wait_refresh(50);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        for (int type : {2, 3}) {
          std::uint64_t t = 0;
          EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FSIZE, {type, reinterpret_cast<VP_INT>(&t)}), 0);
          EXPECT_EQ(t, 33u * 4) << type;
        }
        ASSERT_NO_FATAL_FAILURE(dcfcard::ring_of_three(id, dcfu_make_index(101, 3)));
        static std::uint8_t data[64];
        char16_t out[64];
        ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4");
        ff_file_t* f = ff_fopen(out, u"w");
        ASSERT_NE(f, nullptr);
        ff_fwrite(data, 1, sizeof data, f);
        ff_fclose(f);
        dmf_add_obj(2, out);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_UPDATE_FSIZE, id, 2), 0);
        for (int type : {2, 3}) {
          std::uint64_t t = 0;
          EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FSIZE, {type, reinterpret_cast<VP_INT>(&t)}), 0);
          EXPECT_EQ(t, 2u * 4 + 64) << type;
        }
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// A refresh while a split recording is being made: its next segment is
// still named (the last movie survives the refresh), never the segment
// being written.
TEST(DcfRecording, SegmentAfterARefreshDuringTheRecording) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfrec1.img", 64, 32, "DCFREC1");
  std::vector<std::u16string> names;
  fwh::Run r = dcfcard::run_on_card(img, [&] { recordings_across_refreshes(true, names); });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(names,
            (std::vector<std::u16string>{u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4", u"D:\\DCIM\\101MEDIA\\MOVI0002.MP4",
                                         u"D:\\DCIM\\101MEDIA\\MO010002.MP4", u"D:\\DCIM\\101MEDIA\\MOVI0003.MP4",
                                         u"D:\\DCIM\\101MEDIA\\MO010003.MP4"}));
  std::remove(img.c_str());
}

// The segments of a movie already entered are named alike before and
// after a refresh (the counter goes on); once the movie has left the card,
// a refresh forgets it and no segment is named.
TEST(DcfRecording, SegmentsOfTheLastMovieAcrossRefreshes) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfrec5.img", 64, 32, "DCFREC5");
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    auto refresh = [id] { return mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")); };
    const std::u16string movie = record(2, u"MP4", 0);
    ASSERT_FALSE(movie.empty());
    char16_t out[64] = {};
    ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 1), 0);
    EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MO010001.MP4");
    ASSERT_EQ(refresh(), 0);
    ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 1), 0);
    EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MO020001.MP4");
    ASSERT_EQ(ff_remove(movie.c_str()), 0);
    ASSERT_EQ(refresh(), 0);
    EXPECT_EQ(dmf_create_file(2, u"MP4", out, 64, 1), -1);
    EXPECT_EQ(out[0], 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::remove(img.c_str());
}

// Totals after recordings of two kinds, the roots asked in several orders
// (the all-kinds root first, last, each root twice), then once more after a
// further movie: every root counts each object written exactly once.
TEST(DcfRecording, AllKindsTotalCountsEveryRecording) {
  dcfcard::require_tools();
  const std::vector<std::vector<int>> orders = {{0, 2, 3}, {3, 0, 2}, {3, 3, 2, 2, 0, 0}, {2, 3, 0, 2, 3}};
  for (const std::vector<int>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    const std::string img = tsup::fat_image("dcfrec4.img", 64, 32, "DCFREC4");
    fwh::Run r = dcfcard::run_on_card(img, [&] {
      auto ask_all = [&](std::uint64_t photos, std::uint64_t movies) {
        for (int type : order) {
          std::uint64_t t = ~0ull;
          EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FSIZE, {type, reinterpret_cast<VP_INT>(&t)}), 0);
          EXPECT_EQ(t, 512u * (type == 0 ? photos : type == 2 ? movies : photos + movies)) << "root " << type;
        }
      };
      ASSERT_FALSE(record(2, u"MP4", 0).empty());
      ASSERT_FALSE(record(2, u"MP4", 0).empty());
      ASSERT_FALSE(record(0, u"JPG", 0).empty());
      ask_all(1, 2);
      ASSERT_FALSE(record(2, u"MP4", 0).empty());
      ask_all(1, 3);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    std::remove(img.c_str());
  }
}
}  // namespace
