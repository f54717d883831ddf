// The DCF name and directory utilities on the real card path: mkfs.fat
// images filled with mtools, read and changed by the firmware, checked by
// fsck.fat and mtools afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdio>
#include <string>
#include <vector>

#include "../dcf.h"
#include "card_insert.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "mw/amp_dmf.h"
#include "mw/async_op.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/index.h"
#include "storage/ff.h"
#include "storage/storage.h"
#include "mw/registry.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using namespace dcfcard;



// A FAT16 card with two DCF directories and a file named like a third.
std::string dcf_card(const std::string& name) {
  std::string img = tsup::fat_image(name, 64, 16, "DCFCARD");
  std::string src = tsup::temp_path(name + ".f");
  tsup::write_file(src, {1, 2, 3, 4});
  int st = 0;
  for (const char* cmd : {"mmd ::DCIM ::DCIM/100MEDIA ::DCIM/105ABCDE"}) {
    std::string out = tsup::mtools(cmd, img, &st);
    EXPECT_EQ(st, 0) << out;
  }
  for (const char* target : {"::DCIM/100MEDIA/MOVI0001.MP4", "::DCIM/100MEDIA/MOVI0001.THM",
                             "::DCIM/105ABCDE/MOVI0042.MP4", "::DCIM/105ABCDE/ABCD0043.JPG", "::DCIM/103MEDIA"}) {
    std::string out = tsup::mtools("mcopy " + src + " " + target, img, &st);
    EXPECT_EQ(st, 0) << out;
  }
  std::remove(src.c_str());
  return img;
}



TEST(DcfCard, ObjectNamesAndDirectoriesOnACard) {
  require_tools();
  const std::string img = dcf_card("dcfnames.img");
  fwh::Run r = fwh::boot(
      [&] {
        ready(img);
        // The last instance created (drive I) is the active slot until drive D
        // is activated; these utilities only need D selected.
        G_dcf->act_drive = 2;  // drive D took the third slot
        ASSERT_EQ(dcf_act_drive(), 2);
        char16_t out[DCF_NAME_OUT];
        struct Case {
          std::uint32_t dir, file;
          int type;
          const char16_t* want;  // nullptr: none
        } cases[] = {
            {100, 1, 2, u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4"},   // not the .THM beside it
            {105, 42, 2, u"D:\\DCIM\\105ABCDE\\MOVI0042.MP4"},  // by number when the suffix differs
            {105, 43, 0, u"D:\\DCIM\\105ABCDE\\ABCD0043.JPG"},  // by number when the prefix differs
            {105, 43, 3, u"D:\\DCIM\\105ABCDE\\ABCD0043.JPG"},
            {100, 2, 2, nullptr},
            {105, 43, 2, nullptr},  // a photo is not a movie
        };
        for (const Case& c : cases) {
          out[0] = u'?';
          int got = dcfu_index_to_fn(dcfu_make_index(c.dir, c.file), out, DCF_NAME_OUT, c.type);
          EXPECT_EQ(got, c.want ? 0 : -1) << c.dir << " " << c.file;
          EXPECT_EQ(std::u16string(out), c.want ? c.want : u"") << c.dir << " " << c.file;
        }
        // The same through the command DPOF sends.
        VP_INT rec[3] = {static_cast<VP_INT>(dcfu_make_index(100, 1)), reinterpret_cast<VP_INT>(out), 2};
        int id = dmf_get_impl_id(dmf_active_drive, 2);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_INDEX_TO_FN, id, reinterpret_cast<VP_INT>(rec)), 0);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4");
        // A name that does not fit the caller's buffer is refused whole.
        EXPECT_EQ(dcfu_index_to_fn(dcfu_make_index(100, 1), out, 20, 2), -1);
        EXPECT_EQ(out[0], 0);

        dcf_root_t* movies = dcf_get_root(2, 2);
        ASSERT_NE(movies, nullptr);
        EXPECT_EQ(dcfu_obj_dir_exists(movies, dcfu_make_index(100, 1)), 1);
        EXPECT_EQ(dcfu_obj_dir_exists(movies, dcfu_make_index(101, 1)), 0);
        EXPECT_EQ(dcfu_create_obj_dir(movies, dcfu_make_index(101, 1)), 0);
        EXPECT_EQ(G_dcf->dir_names[1], 101);
        EXPECT_EQ(dcfu_create_obj_dir(movies, dcfu_make_index(101, 1)), 1);
        EXPECT_EQ(dcfu_create_obj_dir(movies, dcfu_make_index(103, 1)), -1);  // a file holds the name
        G_dcf->cfg.flags &= ~0x1u;
        EXPECT_EQ(dcfu_create_obj_dir(movies, dcfu_make_index(104, 1)), -3);
        G_dcf->cfg.flags |= 0x1u;
        EXPECT_EQ(dcfu_mkdir_path(u"D:\\MISC\\D\\"), 0);
        EXPECT_EQ(dcfu_mkdir_path(u"D:\\MISC\\D\\"), 1);
        EXPECT_EQ(dcfu_mkdir_path(u"D:\\DCIM\\103MEDIA\\X"), -1);
        EXPECT_EQ(dcfu_is_dir(u"D:\\MISC\\D"), 1);
        EXPECT_EQ(dcfu_is_dir(u"D:\\DCIM\\103MEDIA"), -1);
        EXPECT_EQ(dcfu_is_dir(u"D:\\NOPE"), 0);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -b ::", img, &st);
  EXPECT_EQ(st, 0) << listing;
  EXPECT_NE(listing.find("::/DCIM/101MEDIA/"), std::string::npos) << listing;
  EXPECT_NE(listing.find("::/MISC/D/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("104MEDIA"), std::string::npos) << listing;
  std::remove(img.c_str());
}

// Objects with segments, side files and protection.
std::string object_card(const std::string& name) {
  std::string img = tsup::fat_image(name, 64, 32, "DCFOBJ");
  std::string src = tsup::temp_path(name + ".f");
  tsup::write_file(src, {1, 2, 3, 4});
  int st = 0;
  std::string out = tsup::mtools("mmd ::DCIM ::DCIM/100MEDIA", img, &st);
  EXPECT_EQ(st, 0) << out;
  for (const char* f : {"MOVI0001.MP4", "MO020001.MP4", "MOVI0001.THM", "MOVI0002.MP4", "MOVI0002.THM",
                        "MOVI0003.MOV", "MOVI0003.THM"}) {
    out = tsup::mtools(std::string("mcopy ") + src + " ::DCIM/100MEDIA/" + f, img, &st);
    EXPECT_EQ(st, 0) << out;
  }
  out = tsup::mtools("mattrib +r ::DCIM/100MEDIA/MOVI0002.MP4", img, &st);
  EXPECT_EQ(st, 0) << out;
  std::remove(src.c_str());
  return img;
}

TEST(DcfCard, ObjectsAreReadFromTheCard) {
  require_tools();
  tsup::require_tool("mattrib");
  const std::string img = object_card("dcfobj.img");
  fwh::Run r = fwh::boot(
      [&] {
        ready(img);
        G_dcf->act_drive = 2;
        G_dcf->cfg.flags &= ~0x10000u;  // numbered names
        dcf_root_t* m = dcf_get_root(2, 2);
        ASSERT_NE(m, nullptr);
        dcf_obj_info_t info{};
        char16_t name[DCF_NAME_OUT];
        ASSERT_EQ(dcfu_get_obj_info(m, &info, dcfu_make_index(100, 1), name, DCF_NAME_OUT), 0);
        EXPECT_EQ(std::u16string(name), u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4");
        EXPECT_EQ(info.count, 2);  // the main file and segment 2
        EXPECT_EQ(info.size, 8u);
        EXPECT_EQ(info.thm, 1);
        EXPECT_EQ(info.readonly, 0);
        ASSERT_EQ(dcfu_get_obj_info(m, &info, dcfu_make_index(100, 2), nullptr, 0), 0);
        EXPECT_EQ(info.readonly, 1);
        EXPECT_EQ(dcfu_get_obj_info(m, &info, dcfu_make_index(100, 9), name, DCF_NAME_OUT), -1);
        EXPECT_EQ(name[0], 0);
        EXPECT_EQ(dcf_ele_exists(m, dcfu_make_index(100, 3)), 0);
        std::uint64_t size = 0;
        EXPECT_EQ(dcfu_get_obj_size(m, dcfu_make_index(100, 1), &size), 0);
        EXPECT_EQ(size, 8u);
        // The same object found by its name.
        EXPECT_EQ(check_dcf_ele_by_fn(m, u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", &info), 0);
        EXPECT_EQ(info.count, 2);
        EXPECT_EQ(check_dcf_ele_by_fn(m, u"D:\\DCIM\\100MEDIA\\MOVI0001", &info), -1);
        EXPECT_EQ(check_dcf_ele_by_fn(m, u"MOVI0001.MP4", &info), -1);
        // A protected main file makes its side files read-only too.
        EXPECT_EQ(dcfu_get_obj_mode(m, dcfu_make_index(100, 2)), 1);
        EXPECT_EQ(dcfu_get_obj_mode(m, dcfu_make_index(100, 1)), 0);
        EXPECT_EQ(dcfu_get_obj_mode(m, dcfu_make_index(100, 9)), -1);
        // A new extension for the main files; the side file keeps its own.
        m->files = 3;
        EXPECT_EQ(dcf_ele_change_ext(m, dcfu_make_index(100, 3), u".MP4"), 0);
        // Sizes of objects written meanwhile reach the root at the flush.
        dcfu_reset_root(m, 1);
        ASSERT_EQ(dcf_ring_push(&m->ring, dcfu_make_index(100, 1)), 0);
        ASSERT_EQ(dcf_ele_flush_pending(m, nullptr), 0);
        EXPECT_EQ(m->size, 8u);
        EXPECT_EQ(m->ring.head, m->ring.tail);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  int st = 0;
  std::string attrs = tsup::mtools("mattrib -/ ::DCIM/100MEDIA", img, &st);
  EXPECT_EQ(st, 0) << attrs;
  for (const char* f : {"MOVI0002.MP4", "MOVI0002.THM"}) {
    std::size_t at = attrs.find(f);
    ASSERT_NE(at, std::string::npos) << attrs;
    std::size_t line = attrs.rfind('\n', at);
    std::string head = attrs.substr(line == std::string::npos ? 0 : line + 1, at - (line == std::string::npos ? 0 : line + 1));
    EXPECT_NE(head.find('R'), std::string::npos) << f << ": " << attrs;
  }
  std::string listing = tsup::mtools("mdir -/ -b ::", img, &st);
  EXPECT_NE(listing.find("MOVI0003.MP4"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("MOVI0003.MOV"), std::string::npos) << listing;
  EXPECT_NE(listing.find("MOVI0003.THM"), std::string::npos) << listing;
  std::remove(img.c_str());
}

// A card a PC filled: numbered directories, a cut-off recording of size 0,
// two directories of one number, an empty newest directory and junk.
std::string filled_card(const std::string& name) {
  std::string img = tsup::fat_image(name, 64, 32, "DCFFILL");
  std::string src = tsup::temp_path(name + ".f"), empty = tsup::temp_path(name + ".e");
  tsup::write_file(src, {1, 2, 3, 4});
  tsup::write_file(empty, {});
  int st = 0;
  std::string out = tsup::mtools(
      "mmd ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA ::DCIM/105MEDIA ::DCIM/105ABCDE ::DCIM/106MEDIA ::DCIM/12XMEDIA",
      img, &st);
  EXPECT_EQ(st, 0) << out;
  const std::string long_name(70, 'L');
  struct F {
    const std::string& from;
    std::string to;
  } files[] = {
      {src, "100MEDIA/MOVI0001.MP4"}, {src, "100MEDIA/MOVI0002.MP4"}, {src, "100MEDIA/MOVI0003.MP4"},
      {src, "101MEDIA/MOVI0001.MP4"}, {empty, "101MEDIA/MOVI0005.MP4"}, {src, "101MEDIA/MOVIABCD.MP4"},
      {src, "101MEDIA/" + long_name + ".MP4"}, {src, "105MEDIA/MOVI0001.JPG"}, {src, "105ABCDE/MOVI0002.MP4"},
      {src, "12XMEDIA/MOVI0001.MP4"}, {src, "107MEDIA"},
  };
  for (const F& f : files) {
    out = tsup::mtools("mcopy " + f.from + " ::DCIM/" + f.to, img, &st);
    EXPECT_EQ(st, 0) << out;
  }
  std::remove(src.c_str());
  std::remove(empty.c_str());
  return img;
}


TEST(DcfCard, ActivationScansTheNewestDirectoryThenTheRest) {
  require_tools();
  const std::string img = filled_card("dcffill.img");
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        std::uint32_t c = 0;
        while (hmi_trcv_msg(&c, 0) == E_OK) {
        }
        ASSERT_EQ(AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&kTestCfg)), 0);
        std::vector<std::uint32_t> codes = hmi_until(HMSG_DCF_REFRESH_DONE, 20000);
        std::vector<std::uint32_t> dcf;
        for (std::uint32_t code : codes)
          if ((code & 0xffff0000u) == 0x40060000u) dcf.push_back(code);
        EXPECT_EQ(dcf, (std::vector<std::uint32_t>{HMSG_DCF_DRIVE_ACTIVATED, HMSG_DCF_REFRESH_DONE}));
        EXPECT_EQ(dcf_act_drive(), 2);
        auto check = [](const char* when) {
          dcf_root_t* all = dcf_get_root(2, 3);
          dcf_root_t* movies = dcf_get_root(2, 2);
          dcf_root_t* photos = dcf_get_root(2, 0);
          ASSERT_TRUE(all && movies && photos) << when;
          EXPECT_EQ(all->files, 5) << when;  // 105ABCDE loses to the configured suffix
          EXPECT_EQ(movies->files, 4) << when;
          EXPECT_EQ(photos->files, 1) << when;
          EXPECT_EQ(all->dirs, 3) << when;
          EXPECT_EQ(all->dir_count[0], 3) << when;
          EXPECT_EQ(all->dir_count[1], 1) << when;
          EXPECT_EQ(all->dir_count[5], 1) << when;
          // The empty newest directory stays current with the default flags.
          EXPECT_EQ(all->last_created, dcfu_make_index(106, 0)) << when;
          EXPECT_EQ(movies->last_created, dcfu_make_index(106, 0)) << when;
          EXPECT_EQ(all->set_new->dir, 106) << when;
          EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(G_dcf->dir_names) + 105 * 9), u"MEDIA")
              << when;
          EXPECT_EQ(G_dcf->dir_names[7], 0) << when;  // 107MEDIA is a file
          EXPECT_EQ(all->highest, dcfu_make_index(105, 1)) << when;
          EXPECT_EQ(all->lowest, dcfu_make_index(100, 1)) << when;
        };
        check("activation");
        // A refresh returns when the whole scan is done and posts nothing.
        int id = dmf_get_impl_id(dmf_active_drive, 2);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
        EXPECT_EQ(G_dcf->busy, 0);
        EXPECT_TRUE(hmi_until(HMSG_DCF_REFRESH_DONE, 200).empty());
        check("refresh");
        // Without flag 0x8 the first scan goes down to the newest directory with files.
        dcf_config_t cfg = G_dcf->cfg;
        cfg.flags &= ~0x8u;
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)), 0);
        EXPECT_EQ(dcf_get_root(2, 3)->last_created, dcfu_make_index(105, 1));
        EXPECT_EQ(dcf_get_root(2, 3)->set_new->dir, 105);
        // A drive that holds no slot is refused and D stays active.
        EXPECT_EQ(dcf_activate_drive(u"Q:", 1), -1);
        EXPECT_EQ(dcf_act_drive(), 2);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -b ::DCIM", img, &st);
  EXPECT_EQ(listing.find("101MEDIA/MOVI0005.MP4"), std::string::npos) << listing;  // size 0: deleted
  EXPECT_NE(listing.find("101MEDIA/MOVI0001.MP4"), std::string::npos) << listing;
  EXPECT_NE(listing.find("105ABCDE/MOVI0002.MP4"), std::string::npos) << listing;
  std::remove(img.c_str());
}

TEST(DcfCard, NavigationWalksThreeDirectoriesWithWrap) {
  require_tools();
  const std::string img = filled_card("dcfnav.img");
  fwh::Run r = fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        dcf_root_t* all = dcf_get_root(2, 3);
        ASSERT_NE(all, nullptr);
        auto ix = [](std::uint32_t d, std::uint32_t f) { return static_cast<int>(dcfu_make_index(d, f)); };
        dcf_obj_info_t info{};
        ASSERT_EQ(dcf_ele_first(all, &info), ix(100, 1));
        EXPECT_EQ(info.size, 4u);
        const int forward[] = {ix(100, 2), ix(100, 3), ix(101, 1), ix(105, 1), ix(100, 1), ix(100, 2)};
        for (int want : forward) EXPECT_EQ(dcf_ele_next(all, &info), want);
        const int backward[] = {ix(100, 1), ix(105, 1), ix(101, 1), ix(100, 3)};
        for (int want : backward) EXPECT_EQ(dcf_ele_prev(all, &info), want);
        // 0-based positions over the directories.
        const int order[] = {ix(100, 1), ix(100, 2), ix(100, 3), ix(101, 1), ix(105, 1)};
        for (int pos = 0; pos < 5; ++pos) {
          ASSERT_EQ(dcf_ele_set_cur(all, static_cast<std::uint32_t>(order[pos])), 0) << pos;
          EXPECT_EQ(dcf_ele_pos(all, static_cast<std::uint32_t>(order[pos])), pos) << pos;
        }
        EXPECT_EQ(dcf_ele_set_cur(all, dcfu_make_index(100, 7)), -1);  // no such object
        // A deleted object leaves the walk; its directory is empty now.
        ASSERT_EQ(dcf_ele_set_cur(all, dcfu_make_index(100, 3)), 0);
        ASSERT_EQ(del_dcf_ele(all, dcfu_make_index(101, 1), u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4", 4), 0);
        EXPECT_EQ(all->files, 4);
        EXPECT_EQ(all->dir_count[1], 0);
        EXPECT_EQ(dcf_ele_next(all, &info), ix(105, 1));
        EXPECT_EQ(all->highest, dcfu_make_index(105, 1));
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}



// Commands of the players and applications over the same card: stepping
// with wrap in the all-kinds root keeps the kind's root in step, ends,
// positions, counts, sizes and directory navigation.
TEST(DcfCard, NavigationCommandsStepCountAndWalkDirectories) {
  require_tools();
  const std::string img = filled_card("dcfnavcmd.img");
  fwh::Run r = fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        char16_t out[DCF_NAME_OUT];
        const VP_INT o = reinterpret_cast<VP_INT>(out);
        const std::u16string m1 = u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", m2 = u"D:\\DCIM\\100MEDIA\\MOVI0002.MP4",
                             m3 = u"D:\\DCIM\\100MEDIA\\MOVI0003.MP4", m4 = u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4",
                             p1 = u"D:\\DCIM\\105MEDIA\\MOVI0001.JPG";
        struct Step {
          std::uint32_t cmd;
          int type;
          std::u16string want;  // empty: the step fails
        } steps[] = {
            {MW_DMF_GET_FIRST_FILE, 3, m1}, {MW_DMF_GET_NEXT_FILE, 3, m2}, {MW_DMF_GET_LAST_FILE, 3, p1},
            {MW_DMF_GET_NEXT_FILE, 3, m1},  // wrap forward
            {MW_DMF_GET_PREV_FILE, 3, p1},  // wrap back
            {MW_DMF_GET_PREV_FILE, 3, m4}, {MW_DMF_GET_CUR_FILE, 2, m4},  // the movie root followed
            {MW_DMF_GET_PREV_FILE, 2, m3}, {MW_DMF_GET_LAST_FILE, 2, m4}, {MW_DMF_GET_NEXT_FILE, 2, m1},
            {MW_DMF_GET_FIRST_FILE, 0, p1}, {MW_DMF_GET_FIRST_FILE, 1, u""},  // no sound root on this drive
        };
        for (const Step& s : steps) {
          out[0] = u'?';
          int got = dcf_cmd(s.cmd, {s.type, o, 0});
          EXPECT_EQ(got, s.want.empty() ? -1 : 1) << std::hex << s.cmd << " " << s.type;
          EXPECT_EQ(std::u16string(out), s.want) << std::hex << s.cmd << " " << s.type;
        }
        // Ends and 0-based positions.
        EXPECT_EQ(dcf_cmd(MW_DMF_IS_FIRST_FILE, {3, nm(m1.c_str())}), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_IS_FIRST_FILE, {3, nm(m2.c_str())}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_IS_LAST_FILE, {3, nm(p1.c_str())}), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_IS_LAST_FILE, {2, nm(m4.c_str())}), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_IS_FIRST_FILE, {3, nm(u"D:\\DCIM\\100MEDIA\\MOVIABCD.MP4")}), -1);
        const std::u16string order[] = {m1, m2, m3, m4, p1};
        for (int pos = 0; pos < 5; ++pos) {
          ASSERT_EQ(dcf_cmd(MW_DMF_SET_CUR_FILE, {3, nm(order[pos].c_str())}), 0) << pos;
          EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_POS, {3, nm(order[pos].c_str())}), pos) << pos;
        }
        // A name that is not numeric leaves the current object as it is.
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_CUR_FILE, {3, nm(u"D:\\DCIM\\100MEDIA\\MOVIABCD.MP4")}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_CUR_FILE, {3, o, 0}), 1);
        EXPECT_EQ(std::u16string(out), p1);
        // Setting a movie current in the all-kinds root sets it in the movie root too.
        ASSERT_EQ(dcf_cmd(MW_DMF_SET_CUR_FILE, {3, nm(m3.c_str())}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_CUR_FILE, {2, o, 0}), 1);
        EXPECT_EQ(std::u16string(out), m3);
        EXPECT_EQ(dcf_set_cur_file_at_real_root(3, u"D:\\DCIM\\100MEDIA\\MOVI0001.XYZ"), 0);
        EXPECT_EQ(dcf_set_cur_file_at_real_root(4, m1.c_str()), -1);
        // Counts and sizes.
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 5);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 4);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_DIR_FILE_AMOUNT, {3, 0}), 3);  // directory 100
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_DIR_FILE_AMOUNT, {3, 5}), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_DIR_FILE_AMOUNT, {3, 900}), -1);
        std::uint32_t size = 0;
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_SIZE, {3, nm(m2.c_str()), reinterpret_cast<VP_INT>(&size)}), 0);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_SIZE, {3, nm(u"D:\\DCIM\\100MEDIA\\MOVI0009.MP4"), reinterpret_cast<VP_INT>(&size)}), -1);
        std::uint64_t total = 0;
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FSIZE, {2, reinterpret_cast<VP_INT>(&total)}), 0);
        EXPECT_EQ(total, 16u);
        std::int32_t mode = -1;
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FMODE, {2, reinterpret_cast<VP_INT>(&mode)}), 0);
        EXPECT_EQ(mode, 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_UPDATE_FSIZE, id, 2), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_UPDATE_FSIZE, id, 3), -1);
        // Directories: 100, 101, 105 and the empty 106.
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_DIR_AMOUNT, id, 3), 4);
        struct DirStep {
          std::uint32_t cmd;
          int files;
          std::u16string want;
        } dirs[] = {
            {MW_DMF_GET_FIRST_DIR, 3, u"D:\\DCIM\\100MEDIA"}, {MW_DMF_GET_NEXT_DIR, 1, u"D:\\DCIM\\101MEDIA"},
            {MW_DMF_GET_NEXT_DIR, 1, u"D:\\DCIM\\105MEDIA"},  {MW_DMF_GET_CUR_DIR, 1, u"D:\\DCIM\\105MEDIA"},
            {MW_DMF_GET_LAST_DIR, 0, u"D:\\DCIM\\106MEDIA"},  {MW_DMF_GET_NEXT_DIR, -1, u""},
            {MW_DMF_GET_CUR_DIR, 0, u"D:\\DCIM\\106MEDIA"},   {MW_DMF_GET_PREV_DIR, 1, u"D:\\DCIM\\105MEDIA"},
        };
        for (const DirStep& s : dirs) {
          out[0] = u'?';
          EXPECT_EQ(dcf_cmd(s.cmd, {3, o}), s.files) << std::hex << s.cmd;
          EXPECT_EQ(std::u16string(out), s.want) << std::hex << s.cmd;
        }
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_CUR_DIR, {3, nm(u"D:\\DCIM\\101MEDIA")}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_CUR_DIR, {3, o}), 1);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA");
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_CUR_DIR, {3, nm(u"D:\\DCIM\\104MEDIA")}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_CUR_DIR, {3, nm(u"D:\\DCIM\\12XMEDIA")}), -1);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// Loop recording frees space oldest first: deleting the newest object
// leaves its predecessor the last one, deleting the only object of the
// lowest directory makes the next directory's first the first, and so on
// until the root is empty.
TEST(DcfCard, DeletingAtBothEndsKeepsFirstLastAndCurrent) {
  require_tools();
  const std::string img = tsup::fat_image("dcfends.img", 64, 32, "DCFENDS");
  ASSERT_NO_FATAL_FAILURE(add_dcf_files(img, {"100MEDIA", "101MEDIA", "102MEDIA"},
                                        {"100MEDIA/MOVI0001.MP4", "101MEDIA/MOVI0001.MP4", "101MEDIA/MOVI0002.MP4",
                                         "102MEDIA/MOVI0001.MP4", "102MEDIA/MOVI0002.MP4"}));
  fwh::Run r = run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    char16_t out[DCF_NAME_OUT];
    const VP_INT o = reinterpret_cast<VP_INT>(out);
    auto name = [](int d, int f) {
      std::u16string n = u"D:\\DCIM\\1";
      n += static_cast<char16_t>(u'0' + d / 10);
      n += static_cast<char16_t>(u'0' + d % 10);
      n += u"MEDIA\\MOVI000";
      n += static_cast<char16_t>(u'0' + f);
      return n + u".MP4";
    };
    // Whatever is current names a file of the card.
    auto current_is_real = [&](const char* when) {
      out[0] = 0;
      EXPECT_EQ(dcf_cmd(MW_DMF_GET_CUR_FILE, {3, o, 0}), 1) << when;
      EXPECT_EQ(dcfu_exists(out), 1) << when;
    };
    for (int type : {3, 2}) {
      EXPECT_EQ(dcf_cmd(MW_DMF_GET_LAST_FILE, {type, o, 0}), 1);
      EXPECT_EQ(std::u16string(out), name(2, 2)) << type;
    }
    ASSERT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(name(2, 2).c_str())}), 0);
    for (int type : {3, 2}) {
      EXPECT_EQ(dcf_cmd(MW_DMF_GET_LAST_FILE, {type, o, 0}), 1) << type;
      EXPECT_EQ(std::u16string(out), name(2, 1)) << type;
      EXPECT_EQ(dcf_cmd(MW_DMF_IS_LAST_FILE, {type, nm(name(2, 1).c_str())}), 1) << type;
      EXPECT_EQ(dcf_cmd(MW_DMF_GET_FIRST_FILE, {type, o, 0}), 1) << type;
      EXPECT_EQ(std::u16string(out), name(0, 1)) << type;
    }
    current_is_real("after the newest went");
    // Oldest first, across the directories.
    const std::u16string order[] = {name(0, 1), name(1, 1), name(1, 2), name(2, 1)};
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(dcf_cmd(MW_DMF_GET_FIRST_FILE, {3, o, 0}), 1) << k;
      EXPECT_EQ(std::u16string(out), order[k]) << k;
      EXPECT_EQ(dcf_cmd(MW_DMF_IS_FIRST_FILE, {3, nm(order[k].c_str())}), 1) << k;
      EXPECT_EQ(dcf_cmd(MW_DMF_GET_LAST_FILE, {2, o, 0}), 1) << k;
      EXPECT_EQ(std::u16string(out), name(2, 1)) << k;
      ASSERT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(order[k].c_str())}), 0) << k;
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3 - k) << k;
      if (k < 3) current_is_real("after the current oldest went");
    }
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_FIRST_FILE, {3, o, 0}), -1);
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_LAST_FILE, {3, o, 0}), -1);
    EXPECT_EQ(dcf_cmd(MW_DMF_IS_FIRST_FILE, {3, nm(name(2, 1).c_str())}), 0);
    for (int t = 0; t < 300 && mw_async_op_idle() == 0; ++t) dly_tsk(10);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// Deleting the only object of a directory that is not the newest: the
// tables empty the directory before its files are gone, and the removal that
// asks for then finds it full. The application hears one answer, the
// delete's, and the directory leaves the card after its files.
TEST(DcfCard, DeletingADirectorysLastObjectAnswersDoneOnceAndTheDirectoryGoes) {
  require_tools();
  const std::string img = tsup::fat_image("dcflastobj.img", 64, 32, "DCFLAST");
  ASSERT_NO_FATAL_FAILURE(add_dcf_files(img, {"100MEDIA", "101MEDIA"},
                                        {"100MEDIA/MOVI0001.MP4", "100MEDIA/MOVI0001.nmea", "101MEDIA/MOVI0001.MP4"}));
  std::vector<std::uint32_t> codes;
  fwh::Run r = run_on_card(img, [&] {
    ASSERT_NE(G_dcf->cfg.flags & 0x1000u, 0u) << "empty directories are removed with the default flags";
    std::uint32_t c = 0;
    while (hmi_trcv_msg(&c, 0) == E_OK) {
    }
    ASSERT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4")}), 0);
    codes = hmi_until(MW_MSG_OP_DONE, 5000);
    for (int t = 0; t < 300 && mw_async_op_idle() == 0; ++t) dly_tsk(10);
    while (hmi_trcv_msg(&c, 0) == E_OK) codes.push_back(c);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(codes, std::vector<std::uint32_t>{MW_MSG_OP_DONE});
  tsup::expect_fsck_clean(img);
  int st = 0;
  const std::string listing = tsup::mtools("mdir -/ -b ::DCIM", img, &st);
  EXPECT_EQ(st, 0) << listing;
  EXPECT_EQ(listing, "::/DCIM/101MEDIA/\n::/DCIM/101MEDIA/MOVI0001.MP4\n") << listing;
  std::remove(img.c_str());
}

// Attribute of a card file as mattrib shows it ("" when not listed).
std::string mattr(const std::string& img, const std::string& path) {
  int st = 0;
  std::string out = tsup::mtools("mattrib ::" + path, img, &st);
  if (st != 0 || out.find(path.substr(path.rfind('/') + 1)) == std::string::npos) return "";
  return out.substr(0, out.find(':'));
}

// The file id MW_DMF_ADD_OBJ answers for a movie of drive D (root 10).
int movie_id(const char16_t* name) {
  return static_cast<int>((dcfu_fn_to_index(name, 3, 4) & ~0x40000000u) | 10u << 27);
}

bool gone_soon(const char16_t* path) {
  for (int i = 0; i < 300 && dcfu_exists(path); ++i) dly_tsk(10);
  return !dcfu_exists(path);
}

// Protection, deletion of one object, renaming and deletion of all on a
// card; mattrib and mdir check the card afterwards.
TEST(DcfCard, ProtectDeleteRenameAndDeleteAll) {
  require_tools();
  tsup::require_tool("mattrib");
  const std::string img =
      one_dir_card("dcfmod.img", "100MEDIA",
                   {"MOVI0001.MP4", "MO010001.MP4", "MO020001.MP4", "MOVI0001.THM", "MOVI0001_SMALL.MP4",
                    "MOVI0002.MP4", "MOVI0002.THM", "MOVI0003.MP4", "MOVI0004.MP4", "MOVI0005.MP4"});

  fwh::Run r = fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        const char16_t* m1 = u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4";
        const char16_t* m2 = u"D:\\DCIM\\100MEDIA\\MOVI0002.MP4";
        dcf_root_t* movies = dcf_get_root(2, 2);
        ASSERT_NE(movies, nullptr);
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 5);
        // Protecting an object marks every file of it; twice counts once.
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(m1), 1}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(m1), 1}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_MODE, {2, nm(m1)}), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_MODE, {2, nm(m2)}), 0);
        EXPECT_EQ(movies->protected_count, 1);
        std::int32_t mode = -1;
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_TOTAL_FMODE, {2, reinterpret_cast<VP_INT>(&mode)}), 0);
        EXPECT_EQ(mode, 1);
        // A locked object is neither removed with the check nor deleted.
        EXPECT_EQ(dmf_del_obj(2, m1, 0, 1), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(m1)}), -1);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 5);
        // An unlocked one leaves the card with its thumbnail.
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(m2)}), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 4);
        EXPECT_TRUE(gone_soon(m2));
        EXPECT_TRUE(gone_soon(u"D:\\DCIM\\100MEDIA\\MOVI0002.THM"));
        // Renaming gives each file of the object its own new name.
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(m1), 0}), 0);
        EXPECT_EQ(movies->protected_count, 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_MODIFY_FILENAME, {2, nm(m1), nm(u"D:\\DCIM\\100MEDIA\\MOVI0008.MP4")}), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 4);
        char16_t out[DCF_NAME_OUT];
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_LAST_FILE, {2, reinterpret_cast<VP_INT>(out), 0}), 3);  // main and segments 2, 3
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\100MEDIA\\MOVI0008.MP4");
        // Deleting all keeps protected files unless asked to delete them too.
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(u"D:\\DCIM\\100MEDIA\\MOVI0004.MP4"), 1}), 0);
        std::uint32_t c = 0;
        while (hmi_trcv_msg(&c, 0) == E_OK) {
        }
        // Through the asynchronous operation manager (all at once, protected
        // files kept), which rescans after.
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_ALL_FILES, {2, 0, 1}), 0);
        std::vector<std::uint32_t> codes = hmi_until(MW_MSG_OP_DONE, 5000);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), MW_MSG_OP_DONE);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 1);
        EXPECT_EQ(movies->protected_count, 1);
        EXPECT_EQ(dcfu_exists(u"D:\\DCIM\\100MEDIA\\MOVI0004.MP4"), 1);
        EXPECT_EQ(dcfu_exists(u"D:\\DCIM\\100MEDIA\\MOVI0003.MP4"), 0);
        EXPECT_EQ(dcfu_exists(u"D:\\DCIM\\100MEDIA\\MOVI0008.THM"), 0);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -b ::DCIM/100MEDIA", img, &st);
  EXPECT_EQ(st, 0) << listing;
  EXPECT_EQ(listing, "::/DCIM/100MEDIA/MOVI0004.MP4\n") << listing;
  EXPECT_NE(mattr(img, "/DCIM/100MEDIA/MOVI0004.MP4").find('R'), std::string::npos);
  std::remove(img.c_str());
}

// Deleting all with the full filter takes protected files too.
TEST(DcfCard, DeleteAllWithTheFullFilterTakesProtectedFiles) {
  require_tools();
  const std::string img =
      one_dir_card("dcfdelall.img", "101MEDIA", {"MOVI0001.MP4", "MOVI0002.MP4", "MOVI0002.THM"}, {"MOVI0002.MP4"});
  fwh::Run r = fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        std::uint32_t c = 0;
        while (hmi_trcv_msg(&c, 0) == E_OK) {
        }
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_ALL_FILES, {2, 1, 1}), 0);
        std::vector<std::uint32_t> codes = hmi_until(MW_MSG_OP_DONE, 5000);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), MW_MSG_OP_DONE);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, dmf_get_impl_id(dmf_active_drive, 2), 2), 0);
        EXPECT_EQ(dcf_get_root(2, 2)->protected_count, 0);
        // The cached FAT and FSInfo sectors go back once the card has been idle for a second.
        dly_tsk(2500);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -b ::", img, &st);
  EXPECT_EQ(listing.find("MOVI"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("101MEDIA"), std::string::npos) << listing;  // the emptied directory goes too
  std::remove(img.c_str());
}

// Ring numbering cycles the numbers of one directory and deletes what it
// overwrites; a protected object is skipped, never overwritten.
TEST(DcfCard, RingCreationOverwritesAndSkipsProtectedObjects) {
  require_tools();
  tsup::require_tool("mattrib");
  const std::string img = one_dir_card("dcfring.img", "101MEDIA",
                                       {"MOVI0001.MP4", "MOVI0001.THM", "MOVI0002.THM", "MOVI0002.MP4", "MOVI0003.MP4"},
                                       {"MOVI0002.MP4"});

  std::vector<std::u16string> names;
  fwh::Run r = fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        ASSERT_NO_FATAL_FAILURE(ring_of_three(id, dcfu_make_index(101, 3)));
        static std::uint8_t data[64];
        char16_t out[64];
        for (int i = 0; i < 3; ++i) {
          ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0) << i;
          names.emplace_back(out);
          ff_file_t* f = ff_fopen(out, u"w");
          ASSERT_NE(f, nullptr) << i;
          EXPECT_EQ(ff_fwrite(data, 1, sizeof data, f), sizeof data);
          ff_fclose(f);
          EXPECT_EQ(dmf_add_obj(2, out), movie_id(out)) << i;
        }
        // Three objects in the tables all along: each overwrite replaced one.
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 3);
        EXPECT_EQ(dcf_get_root(2, 2)->protected_count, 1);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  const std::vector<std::u16string> want = {u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4", u"D:\\DCIM\\101MEDIA\\MOVI0003.MP4",
                                            u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4"};
  EXPECT_EQ(names, want);
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(card_files(img, "DCIM/101MEDIA"), (std::vector<std::string>{"::/DCIM/101MEDIA/MOVI0001.MP4", "::/DCIM/101MEDIA/MOVI0002.MP4",
                                             "::/DCIM/101MEDIA/MOVI0002.THM", "::/DCIM/101MEDIA/MOVI0003.MP4"}));  // the overwritten thumbnail went, the protected object's stays
  EXPECT_NE(mattr(img, "/DCIM/101MEDIA/MOVI0002.MP4").find('R'), std::string::npos);
  std::remove(img.c_str());
}

// Ring numbering over an object of 30 files (main file, thumbnail and 28
// segments): the object is overwritten whole, never skipped for the newer
// object after it.
TEST(DcfCard, RingCreationOverwritesAnObjectOfManyFiles) {
  require_tools();
  const std::string img = one_dir_card("dcfringbig.img", "101MEDIA",
                                       {"MOVI0001.MP4", "MOVI0001.THM", "MOVI0002.MP4", "MOVI0003.MP4"});
  {
    const std::string dir = tsup::temp_path("dcfringbig.segs");
    std::string mk = "rm -rf " + dir + " && mkdir -p " + dir + " && for k in $(seq -w 1 28); do printf abcd > " + dir +
                     "/MO${k}0001.MP4; done";
    int st = 0;
    std::string out = tsup::run(mk, &st);
    ASSERT_EQ(st, 0) << out;
    out = tsup::mtools("mcopy " + dir + "/* ::DCIM/101MEDIA/", img, &st);
    ASSERT_EQ(st, 0) << out;
    tsup::run("rm -rf " + dir, &st);
  }
  std::u16string name;
  fwh::Run r = fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 3);
        ASSERT_NO_FATAL_FAILURE(ring_of_three(id, dcfu_make_index(101, 3)));
        static std::uint8_t data[64];
        char16_t out[64];
        ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
        name = out;
        ff_file_t* f = ff_fopen(out, u"w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ff_fwrite(data, 1, sizeof data, f), sizeof data);
        ff_fclose(f);
        EXPECT_EQ(dmf_add_obj(2, out), movie_id(out));
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 3);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(out)}), 1);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(name, u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4");
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(card_files(img, "DCIM/101MEDIA"), (std::vector<std::string>{"::/DCIM/101MEDIA/MOVI0001.MP4", "::/DCIM/101MEDIA/MOVI0002.MP4",
                                             "::/DCIM/101MEDIA/MOVI0003.MP4"}));
  std::remove(img.c_str());
}

// Names of a movie's segments, side files and temporary index, and the
// cleanup of a temporary index whose movie is empty.
TEST(DcfCard, SideTemporaryAndSplitFiles) {
  require_tools();
  const std::string img = one_dir_card("dcfside.img", "101MEDIA",
                                       {"MOVI0005.MP4", "MO010005.MP4", "MO020005.MP4", "MOVI0005_SMALL.MOV"});

  fwh::Run r = fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        char16_t out[DCF_NAME_OUT], ref[DCF_NAME_OUT];
        const VP_INT o = reinterpret_cast<VP_INT>(out);
        const char16_t* movie = u"D:\\DCIM\\101MEDIA\\MOVI0005.MP4";
        struct Split {
          int k, size;
          int result;
          std::u16string want;
        } splits[] = {
            {0, 64, 0, movie},
            {1, 64, 0, u"D:\\DCIM\\101MEDIA\\MO010005.MP4"},
            {2, 64, 0, u"D:\\DCIM\\101MEDIA\\MO020005.MP4"},
            {3, 64, -1, u""},  // the object has three files
            {2, 20, -1, u""},  // does not fit
        };
        for (const Split& sp : splits) {
          out[0] = u'?';
          EXPECT_EQ(dcf_cmd(MW_DMF_GET_SPLIT_FILE, {2, nm(movie), o, sp.k, sp.size}), sp.result) << sp.k;
          EXPECT_EQ(std::u16string(out), sp.want) << sp.k;
        }
        // Through the front end's order (vrtype, name, name out, index, size).
        EXPECT_EQ(dmf_get_split_file(2, movie, out, 2, DCF_NAME_OUT), 0);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MO020005.MP4");
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(movie)}), 3);
        // The second forms: the split file as 0x2a; the segment count is the
        // format class's when it gives one (here 1: it reads the file alone).
        out[0] = u'?';
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SPLIT_FILE2, {2, nm(movie), o, 2, DCF_NAME_OUT}), 0);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MO020005.MP4");
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM2, {2, nm(movie)}), mw_format_cmd(0xb3000115u, nm(movie), 0));
        EXPECT_NE(dcf_cmd(MW_DMF_GET_SEGMENT_NUM2, {2, nm(movie)}), -1);
        // Companions are counted on the card; none found is an error.
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(u"D:\\DCIM\\101MEDIA\\MOVI0005_SMALL.MOV")}), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(u"D:\\DCIM\\101MEDIA\\MOVI0009_SMALL.MOV")}), -1);
        // A volume label goes to the storage stack for the next format.
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_VOLUME_LABEL, {2, nm(u"DASHCAM")}), 0);
        EXPECT_STREQ(stk_get_volume_label()->label, "DASHCAM");
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(u"E:\\DCIM\\101MEDIA\\MOVI0005.MP4")}), 0);
        // Side files.
        EXPECT_EQ(dcf_cmd(MW_DMF_CHECK_COR_FILE, {9, o, 0, nm(movie)}), 1);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MOVI0005_SMALL.MOV");
        out[0] = u'?';
        EXPECT_EQ(dcf_cmd(MW_DMF_CHECK_COR_FILE, {6, o, 0, nm(movie)}), 0);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_COR_FILE, {6, o, 0, nm(movie)}), 0);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MOVI0005.THM");
        // The same through the AMP wrappers, whose records the DCF reads.
        out[0] = u'?';
        EXPECT_EQ(AMP_dmf_get_cor_file(2, movie, 2, out, 0, 0), 0);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MOVI0005.IFO");
        EXPECT_EQ(AMP_dmf_check_cor_file(2, movie, 9, out), 0);  // found: 1 answered minus 1
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MOVI0005_SMALL.MOV");
        EXPECT_EQ(AMP_dmf_check_cor_file(2, movie, 6, out), -1);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_COR_FILE, {6, o, 0, nm(u"D:\\DCIM\\101MEDIA\\MO020005.MP4")}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_COR_FILE, {7, o, 0, nm(movie)}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_TMP_FILE, {o, DCF_NAME_OUT, nm(movie)}), 0);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MOVI0005.IDX");
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_TMP_FILE, {o, 20, nm(movie)}), -1);
        EXPECT_EQ(out[0], 0);
        // A leftover index beside an empty movie: both go.
        for (const char16_t* f : {u"D:\\DCIM\\101MEDIA\\MOVI0007.IDX", u"D:\\DCIM\\101MEDIA\\MOVI0007.MP4"}) {
          ff_file_t* h = ff_fopen(f, u"w");
          ASSERT_NE(h, nullptr);
          if (f[dcf_wcsnlen(f, 64) - 1] == u'X') {
            EXPECT_EQ(ff_fwrite("IDX0", 1, 4, h), 4u);
          }
          ff_fclose(h);
        }
        ref[0] = 0;
        EXPECT_EQ(dcf_cmd(MW_DMF_CHECK_TMP_FILE, {o, DCF_NAME_OUT, reinterpret_cast<VP_INT>(ref)}), -1);
        EXPECT_EQ(dcfu_exists(u"D:\\DCIM\\101MEDIA\\MOVI0007.IDX"), 0);
        EXPECT_EQ(dcfu_exists(u"D:\\DCIM\\101MEDIA\\MOVI0007.MP4"), 0);
        // A leftover index beside a movie with data: both names come back.
        for (const char16_t* f : {u"D:\\DCIM\\101MEDIA\\MOVI0008.IDX", u"D:\\DCIM\\101MEDIA\\MOVI0008.MP4"}) {
          ff_file_t* h = ff_fopen(f, u"w");
          ASSERT_NE(h, nullptr);
          EXPECT_EQ(ff_fwrite("DATA", 1, 4, h), 4u);
          ff_fclose(h);
        }
        ref[0] = 0;
        EXPECT_EQ(dcf_cmd(MW_DMF_CHECK_TMP_FILE, {o, DCF_NAME_OUT, reinterpret_cast<VP_INT>(ref)}), 0);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MOVI0008.IDX");
        EXPECT_EQ(std::u16string(ref), u"D:\\DCIM\\101MEDIA\\MOVI0008.MP4");
        // The index store's recovery check: not a recording, so only the
        // temporary file goes; every movie stays.
        EXPECT_EQ(idx_temp_ops.func(0xb4000006u, 0, 0), -1);
        EXPECT_EQ(dcfu_exists(u"D:\\DCIM\\101MEDIA\\MOVI0008.IDX"), 0);
        EXPECT_EQ(dcfu_exists(u"D:\\DCIM\\101MEDIA\\MOVI0008.MP4"), 1);
        EXPECT_EQ(dcfu_exists(movie), 1);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

TEST(DcfCard, NewNamesFillDirectoriesOfThreeAndNameSegmentsAndCompanions) {
  require_tools();
  tsup::require_tool(tsup::python3());
  const std::string img = tsup::fat_image("dcfnew.img", 64, 32, "DCFNEW");
  std::vector<std::u16string> names;
  fwh::Run r = fwh::boot(
      [&] {
        ready(img);
        dcf_wait_refresh(50);
        int id = dmf_get_impl_id(dmf_active_drive, 2);
        dcf_config_t cfg = G_dcf->cfg;
        cfg.flags &= ~0x10000u;
        cfg.max_file_num = 3;
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)), 0);
        static std::uint8_t data[4096];
        char16_t out[64];
        // A numbering position in directory 100 continues in 101.
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CUR_ID, id, reinterpret_cast<VP_INT>(std::array<VP_INT, 2>{2, static_cast<VP_INT>(dcfu_make_index(100, 1))}.data())), 0);
        for (int i = 0; i < 7; ++i) {
          ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0x10000u), 0) << i;
          names.emplace_back(out);
          ff_file_t* f = ff_fopen(out, u"w");
          ASSERT_NE(f, nullptr) << i;
          EXPECT_EQ(ff_fwrite(data, 1, sizeof data, f), sizeof data);
          ff_fclose(f);
          EXPECT_EQ(dmf_add_obj(2, out), movie_id(out)) << i;
        }
        // The file being recorded is the newest segment; a companion leaves
        // it as it was.
        struct Next {
          std::uint32_t kind;
          const char16_t* recording;
        } const next[] = {{1u, u"D:\\DCIM\\103MEDIA\\MO010001.MP4"},
                          {1u, u"D:\\DCIM\\103MEDIA\\MO020001.MP4"},
                          {2u, u"D:\\DCIM\\103MEDIA\\MO020001.MP4"}};
        for (const Next& k : next) {
          ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, k.kind), 0) << k.kind;
          EXPECT_EQ(std::u16string(dcf_get_cur_recording_file()), std::u16string(k.recording)) << names.size();
          names.emplace_back(out);
          ff_file_t* f = ff_fopen(out, u"w");
          ASSERT_NE(f, nullptr);
          EXPECT_EQ(ff_fwrite(data, 1, sizeof data, f), sizeof data);
          ff_fclose(f);
        }
        // A name that does not fit the caller's buffer: -1 and an empty name.
        out[0] = u'?';
        EXPECT_EQ(dmf_create_file(2, u"MP4", out, 20, 0), -1);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(dcf_get_root(2, 3)->files, 7);
        // A refused name leaves the recording's name.
        EXPECT_EQ(std::u16string(dcf_get_cur_recording_file()), u"D:\\DCIM\\103MEDIA\\MO020001.MP4");
        // A locked object stays with the check; an unlocked one leaves the tables.
        ASSERT_EQ(ff_setattr(u"D:\\DCIM\\101MEDIA\\MOVI0002.MP4", 0x01), 0);
        EXPECT_EQ(dmf_del_obj(2, u"D:\\DCIM\\101MEDIA\\MOVI0002.MP4", 0, 1), 1);
        EXPECT_EQ(dcf_get_root(2, 3)->files, 7);
        EXPECT_EQ(dmf_del_obj(2, u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4", 0, 1), 0);
        EXPECT_EQ(dcf_get_root(2, 3)->files, 6);
        EXPECT_EQ(dcf_get_root(2, 2)->files, 6);
        EXPECT_EQ(dmf_del_obj(2, u"D:\\DCIM\\101MEDIA\\MOVI0009.MP4", 0, 1), -1);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_CUR_ID, id, 2), static_cast<int>(dcfu_make_index(103, 1)));
        // A recording in progress (handed out, still empty) survives a rescan.
        ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
        names.emplace_back(out);
        ff_file_t* f = ff_fopen(out, u"w");
        ASSERT_NE(f, nullptr);
        ff_fclose(f);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
        EXPECT_EQ(dcfu_is_dir(out), -1);  // still there
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  const std::vector<std::u16string> want = {
      u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4", u"D:\\DCIM\\101MEDIA\\MOVI0002.MP4", u"D:\\DCIM\\101MEDIA\\MOVI0003.MP4",
      u"D:\\DCIM\\102MEDIA\\MOVI0001.MP4", u"D:\\DCIM\\102MEDIA\\MOVI0002.MP4", u"D:\\DCIM\\102MEDIA\\MOVI0003.MP4",
      u"D:\\DCIM\\103MEDIA\\MOVI0001.MP4", u"D:\\DCIM\\103MEDIA\\MO010001.MP4", u"D:\\DCIM\\103MEDIA\\MO020001.MP4",
      u"D:\\DCIM\\103MEDIA\\MOVI0001_SMALL.MP4", u"D:\\DCIM\\103MEDIA\\MOVI0002.MP4"};
  EXPECT_EQ(names, want);
  tsup::expect_fsck_clean(img);
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -b ::DCIM", img, &st);
  EXPECT_EQ(st, 0) << listing;
  // Every main and segment name follows the DCF rules; the listing holds
  // exactly the names handed out.
  std::string list_file = tsup::temp_path("dcfnew.list");
  tsup::write_file(list_file, std::vector<std::uint8_t>(listing.begin(), listing.end()));
  std::string script =
      "import re,sys\n"
      "rx=re.compile(r'^::/DCIM/(?P<d>[1-9][0-9]{2})[0-9A-Z_]{5}/[0-9A-Z_]{4}(?P<n>[0-9]{4})\\.MP4$')\n"
      "files=[l.strip() for l in open(sys.argv[1]) if l.strip() and not l.strip().endswith('/')]\n"
      "main=[f for f in files if '_SMALL' not in f]\n"
      "bad=[f for f in main if not rx.match(f) or rx.match(f).group('n')=='0000']\n"
      "print('bad', bad) if bad else None\n"
      "print(len(files))\n";
  std::string py = tsup::temp_path("dcfnew.py");
  tsup::write_file(py, std::vector<std::uint8_t>(script.begin(), script.end()));
  std::string res = tsup::run(tsup::python3() + " " + py + " " + list_file, &st);
  EXPECT_EQ(st, 0) << res;
  EXPECT_EQ(res, "11\n") << listing;
  // Name by name: the card holds the handed-out files and nothing else.
  std::vector<std::string> on_card, handed_out;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line.back() != '/') on_card.push_back(line);
    pos = end + 1;
  }
  for (const std::u16string& w : want) {
    std::string p = "::/";
    for (char16_t c : w.substr(3)) p += c == u'\\' ? '/' : static_cast<char>(c);
    handed_out.push_back(p);
  }
  std::sort(on_card.begin(), on_card.end());
  std::sort(handed_out.begin(), handed_out.end());
  EXPECT_EQ(on_card, handed_out) << listing;
  EXPECT_EQ(listing.find("100MEDIA"), std::string::npos) << listing;
  std::remove(list_file.c_str());
  std::remove(py.c_str());
  std::remove(img.c_str());
}

}  // namespace

namespace {

// A card whose sentence files lost their clips (deleted or moved without
// them, a power cut between the two): MOVI0002 and MOVI0003 in 101MEDIA
// (hidden, and not hidden as a cut recording leaves it) and MOVI0004 in
// the older 100MEDIA. MOVI0001 and MOVI0005 keep their clips.
std::string orphan_card(const std::string& name) {
  std::string img = tsup::fat_image(name, 64, 16, "ORPHANS");
  std::string src = tsup::temp_path(name + ".f");
  tsup::write_file(src, {1, 2, 3, 4});
  int st = 0;
  std::string cmds = "mmd ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA";
  for (const char* f : {"101MEDIA/MOVI0001.MP4", "101MEDIA/MOVI0001.nmea", "101MEDIA/MOVI0002.nmea",
                        "101MEDIA/MOVI0003.nmea", "100MEDIA/MOVI0004.nmea", "100MEDIA/MOVI0005.MP4",
                        "100MEDIA/MOVI0005.nmea"})
    cmds += " && mcopy -i " + img + " " + src + " ::DCIM/" + f;
  for (const char* f : {"101MEDIA/MOVI0001.nmea", "101MEDIA/MOVI0002.nmea", "100MEDIA/MOVI0004.nmea",
                        "100MEDIA/MOVI0005.nmea"})
    cmds += " && mattrib -i " + img + " +h ::DCIM/" + f;
  std::string out = tsup::mtools(cmds + " 2>&1", img, &st);
  EXPECT_EQ(st, 0) << out;
  std::remove(src.c_str());
  return img;
}

bool exists(const char16_t* path) {
  ff_stat_t s{};
  return ff_stat(path, &s) >= 0;
}

// The card's scan removes a sentence file whose clip is gone, in the newest
// directory and in the older ones, hidden or not; sentence files beside
// their clips stay. While a file operation waits (the asynchronous manager
// held up), a scan removes none of them: a clip moved before its sentence
// file, or a sentence file queued to go, is in flight. The next scan after
// the operation has run removes them. The async manager answers idle only
// with nothing queued or running.
TEST(DcfCard, TheScanRemovesSentenceFilesWithoutTheirClipsUnlessOperationsWait) {
  require_tools();
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "an operation waiting" : "idle");
    const std::string img = orphan_card(busy ? "orphans_busy.img" : "orphans.img");
    bool before[3] = {}, after[3] = {};
    int idle_waiting = -1, idle_after = -1;
    fwh::Run r = fwh::boot(
        [&] {
          ID manager = 0;
          for (ID id = 1; id <= TASK_NAME_ENTRIES; ++id)
            if (std::string(task_get_name(id)) == "Async Operation Manager") manager = id;
          ASSERT_NE(manager, 0);
          ASSERT_EQ(mw_async_op_idle(), 1);
          if (busy) {
            ASSERT_EQ(sus_tsk(manager), E_OK);
            // Any operation: one the manager has not run yet.
            ASSERT_EQ(mw_async_op_cmd(MW_ASYNC_SYNC, 0, 0), 0);
            idle_waiting = mw_async_op_idle();
          }
          ready(img, true);
          dcf_wait_refresh(50);
          const int id = dmf_get_impl_id(dmf_active_drive, 2);
          EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
          const char16_t* orphans[3] = {u"D:\\DCIM\\101MEDIA\\MOVI0002.nmea", u"D:\\DCIM\\101MEDIA\\MOVI0003.nmea",
                                        u"D:\\DCIM\\100MEDIA\\MOVI0004.nmea"};
          for (int i = 0; i < 3; ++i) before[i] = exists(orphans[i]);
          if (busy) {
            ASSERT_EQ(rsm_tsk(manager), E_OK);
            for (int t = 0; t < 200 && mw_async_op_idle() == 0; ++t) dly_tsk(10);
            idle_after = mw_async_op_idle();
            EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
          }
          for (int i = 0; i < 3; ++i) after[i] = exists(orphans[i]);
        },
        options());
    ASSERT_TRUE(r.body_finished) << r.detail;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(before[i], busy) << i;
      EXPECT_FALSE(after[i]) << i;
    }
    if (busy) {
      EXPECT_EQ(idle_waiting, 0);
      EXPECT_EQ(idle_after, 1);
    }
    tsup::expect_fsck_clean(img);
    int st = 0;
    const std::string listing = tsup::mtools("mdir -/ -b -a ::DCIM", img, &st);
    std::vector<std::string> left;
    for (std::size_t at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1)
      if (nl > at && listing[nl - 1] != '/') left.push_back(listing.substr(at, nl - at));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"::/DCIM/100MEDIA/MOVI0005.MP4", "::/DCIM/100MEDIA/MOVI0005.nmea",
                                              "::/DCIM/101MEDIA/MOVI0001.MP4", "::/DCIM/101MEDIA/MOVI0001.nmea"}))
        << listing;
    std::remove(img.c_str());
  }
}

}  // namespace

namespace {

// A clip and its hidden sentence file in 101MEDIA, made together, and an
// older protected clip with its own in 100MEDIA.
std::string move_card(const std::string& name) {
  std::string img = tsup::fat_image(name, 64, 16, "MOVECUT");
  std::string src = tsup::temp_path(name + ".f");
  tsup::write_file(src, std::vector<std::uint8_t>(3000, 7));
  int st = 0;
  std::string cmds = "mmd ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA";
  for (const char* f : {"100MEDIA/MOVI0002.MP4", "100MEDIA/MOVI0002.nmea", "101MEDIA/MOVI0001.MP4",
                        "101MEDIA/MOVI0001.nmea"})
    cmds += " && mcopy -i " + img + " " + src + " ::DCIM/" + f;
  for (const char* f : {"100MEDIA/MOVI0002.nmea", "101MEDIA/MOVI0001.nmea"})
    cmds += " && mattrib -i " + img + " +h ::DCIM/" + f;
  std::string out = tsup::mtools(cmds + " 2>&1", img, &st);
  EXPECT_EQ(st, 0) << out;
  std::remove(src.c_str());
  return img;
}

// Every file under DCIM, hidden ones too, as "::/DCIM/101MEDIA/MOVI0001.MP4".
std::vector<std::string> all_files(const std::string& img) {
  int st = 0;
  const std::string listing = tsup::mtools("mdir -/ -b -a ::DCIM", img, &st);
  EXPECT_EQ(st, 0) << listing;
  std::vector<std::string> out;
  for (std::size_t at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1)
    if (nl > at && listing[nl - 1] != '/') out.push_back(listing.substr(at, nl - at));
  std::sort(out.begin(), out.end());
  return out;
}

bool listed(const std::vector<std::string>& files, const std::string& f) {
  return std::find(files.begin(), files.end(), f) != files.end();
}

// The clip moved into 100MEDIA as a protect moves it (the clip first, its
// sentence file last), the power cut at each card write of the move in
// turn. After the restart's scan the clip's sentence file stands beside the
// clip wherever the clip is: a cut between the two moves leaves it in
// 101MEDIA, and the scan finishes its move rather than removing it as a
// file whose clip is gone. The card checks clean.
TEST(DcfCard, ACutBetweenAClipsMoveAndItsSentenceFilesKeepsThemTogether) {
  require_tools();
  bool between = false;  // some cut fell between the clip's move and its sentence file's
  for (std::uint64_t writes = 0; writes < 60; ++writes) {
    SCOPED_TRACE("cut at card write " + std::to_string(writes + 1));
    const std::string img = move_card("movecut.img");
    const fwh::Run cut = fwh::boot(
        [&] {
          ready(img, true);
          dcf_wait_refresh(50);
          fwh::board().world().faults().arm("card.power_cut", writes, 1);
          ASSERT_EQ(dcf_cmd(MW_DMF_MOV_FILE, {2, nm(u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4"),
                                              nm(u"D:\\DCIM\\100MEDIA\\MOVI0003.MP4")}),
                    0);
          for (int t = 0; t < 300 && (dcfu_exists(u"D:\\DCIM\\100MEDIA\\MOVI0003.nmea") != 1 || mw_async_op_idle() == 0);
               ++t)
            dly_tsk(10);
          fwh::board().world().faults().disarm("card.power_cut");
        },
        options());
    const bool was_cut = cut.why == sim::StopReason::PowerOff;
    const std::vector<std::string> left = all_files(img);
    const std::string from = "::/DCIM/101MEDIA/MOVI0001", to = "::/DCIM/100MEDIA/MOVI0003";
    // A cut inside one file's move may leave that file under both names
    // (never none: the file system writes the new entry first), which
    // fsck.fat reports as shared clusters: that state is the file system's,
    // not this test's.
    const bool twice = (listed(left, from + ".MP4") && listed(left, to + ".MP4")) ||
                       (listed(left, from + ".nmea") && listed(left, to + ".nmea"));
    between |= was_cut && !listed(left, from + ".MP4") && listed(left, from + ".nmea") && !twice;
    if (twice) {
      std::remove(img.c_str());
      continue;
    }
    const fwh::Run again = fwh::boot(
        [&] {
          ready(img, true);
          dcf_wait_refresh(50);
          const int id = dmf_get_impl_id(dmf_active_drive, 2);
          EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
          dcf_wait_refresh(50);
        },
        options());
    ASSERT_TRUE(again.body_finished) << again.detail;
    // The clip is under one name, its sentence file beside it, and no
    // sentence file stands without its clip.
    tsup::expect_fsck_clean(img);
    const std::vector<std::string> files = all_files(img);
    const bool at_from = listed(files, from + ".MP4"), at_to = listed(files, to + ".MP4");
    EXPECT_NE(at_from, at_to) << again.console;
    EXPECT_TRUE(listed(files, (at_to ? to : from) + ".nmea")) << again.console;
    // No mark of the move is left on it.
    EXPECT_NE(mattr(img, (at_to ? to : from).substr(2) + ".nmea").find('A'), std::string::npos) << again.console;
    for (const std::string& f : files)
      if (f.size() > 5 && f.compare(f.size() - 5, 5, ".nmea") == 0) {
        EXPECT_TRUE(listed(files, f.substr(0, f.size() - 5) + ".MP4")) << f << " without its clip";
      }
    EXPECT_TRUE(listed(files, "::/DCIM/100MEDIA/MOVI0002.MP4") && listed(files, "::/DCIM/100MEDIA/MOVI0002.nmea"));
    std::remove(img.c_str());
    if (HasFailure() || !was_cut) break;
  }
  EXPECT_TRUE(between) << "no cut fell between the two moves";
}

}  // namespace

namespace {

// The clip of 101MEDIA's sentence file is gone (deleted, no move cut off);
// 100MEDIA holds a clip of another recording, made in the same seconds,
// that has no sentence file (recorded without a fix). The orphan is that
// deleted clip's route: it goes, and the other clip gets no route that is
// not its own.
TEST(DcfCard, AnOrphanSentenceFileGoesToNoOtherRecordingsClip) {
  require_tools();
  std::string img = tsup::fat_image("orphanother.img", 64, 16, "ORPHAN");
  std::string src = tsup::temp_path("orphanother.f");
  tsup::write_file(src, std::vector<std::uint8_t>(3000, 7));
  int st = 0;
  std::string cmds = "mmd ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA";
  for (const char* f : {"100MEDIA/MOVI0002.MP4", "101MEDIA/MOVI0001.nmea"})
    cmds += " && mcopy -i " + img + " " + src + " ::DCIM/" + f;
  cmds += " && mattrib -i " + img + " +h ::DCIM/101MEDIA/MOVI0001.nmea";
  std::string out = tsup::mtools(cmds + " 2>&1", img, &st);
  ASSERT_EQ(st, 0) << out;
  std::remove(src.c_str());
  const fwh::Run run = fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
        dcf_wait_refresh(50);
      },
      options());
  ASSERT_TRUE(run.body_finished) << run.detail;
  const std::vector<std::string> files = all_files(img);
  std::string listing;
  for (const std::string& f : files) listing += f + "\n";
  EXPECT_FALSE(listed(files, "::/DCIM/100MEDIA/MOVI0002.nmea")) << listing << run.console;
  EXPECT_FALSE(listed(files, "::/DCIM/101MEDIA/MOVI0001.nmea")) << listing;
  EXPECT_TRUE(listed(files, "::/DCIM/100MEDIA/MOVI0002.MP4")) << listing;
  std::remove(img.c_str());
}

}  // namespace

namespace {

// A cut between a clip's move and its sentence file's, the clip recorded
// with a second stream (its name and "_" and a suffix) that moved with it:
// the sentence file is the clip's, beside the pair, not left in 101MEDIA.
// The sentence file carries what the move leaves on it: no archive bit.
TEST(DcfCard, ACutMoveOfAClipWithASecondStreamKeepsItsSentenceFile) {
  require_tools();
  std::string img = tsup::fat_image("orphanpair.img", 64, 16, "ORPHAN");
  std::string src = tsup::temp_path("orphanpair.f");
  tsup::write_file(src, std::vector<std::uint8_t>(3000, 7));
  int st = 0;
  std::string cmds = "mmd ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA";
  for (const char* f : {"100MEDIA/MOVI0003.MP4", "100MEDIA/MOVI0003_REAR1.MP4", "101MEDIA/MOVI0001.nmea"})
    cmds += " && mcopy -i " + img + " " + src + " ::DCIM/" + f;
  cmds += " && mattrib -i " + img + " -a +h ::DCIM/101MEDIA/MOVI0001.nmea";
  std::string out = tsup::mtools(cmds + " 2>&1", img, &st);
  ASSERT_EQ(st, 0) << out;
  std::remove(src.c_str());
  const fwh::Run run = fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
        dcf_wait_refresh(50);
      },
      options());
  ASSERT_TRUE(run.body_finished) << run.detail;
  const std::vector<std::string> files = all_files(img);
  std::string listing;
  for (const std::string& f : files) listing += f + "\n";
  EXPECT_TRUE(listed(files, "::/DCIM/100MEDIA/MOVI0003.nmea")) << listing << run.console;
  // Whole again: the mark goes with the move.
  EXPECT_NE(mattr(img, "/DCIM/100MEDIA/MOVI0003.nmea").find('A'), std::string::npos) << listing;
  EXPECT_FALSE(listed(files, "::/DCIM/101MEDIA/MOVI0001.nmea")) << listing;
  std::remove(img.c_str());
}

}  // namespace

namespace {

// A protect's move cut off by a power loss (a protect follows a shock, when
// the power often goes): where the cut leaves the clip under both names,
// the two share one chain of clusters. The next start finishes the move
// before the scan lists either name: the name in 101MEDIA goes and nothing
// is freed, so the loop, which deletes the oldest unprotected clip, finds
// no second name whose deletion would free the protected clip's clusters
// (the next recording would take them). The protected clip reads back
// whole, and the card checks clean.
TEST(DcfCard, ACutMoveLeavesNoClipUnderTwoNamesForTheLoopToFree) {
  require_tools();
  int both = 0;
  for (std::uint64_t writes = 0; writes < 60; ++writes) {
    SCOPED_TRACE("cut at card write " + std::to_string(writes + 1));
    const std::string img = tsup::fat_image("movetwice.img", 64, 16, "MOVECUT");
    const std::string src = tsup::temp_path("movetwice.clip");
    std::vector<std::uint8_t> clip(300000);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
    tsup::write_file(src, clip);
    int st = 0;
    std::string out = tsup::mtools("mmd ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA && mcopy -i " + img + " " + src +
                                       " ::DCIM/101MEDIA/MOVI0001.MP4 2>&1",
                                   img, &st);
    ASSERT_EQ(st, 0) << out;
    const fwh::Run cut = fwh::boot(
        [&] {
          ready(img, true);
          dcf_wait_refresh(50);
          fwh::board().world().faults().arm("card.power_cut", writes, 1);
          ASSERT_EQ(dcf_cmd(MW_DMF_MOV_FILE, {2, nm(u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4"),
                                              nm(u"D:\\DCIM\\100MEDIA\\MOVI0003.MP4")}),
                    0);
          for (int t = 0; t < 300 && mw_async_op_idle() == 0; ++t) dly_tsk(10);
          fwh::board().world().faults().disarm("card.power_cut");
        },
        options());
    if (cut.why != sim::StopReason::PowerOff) break;  // the move finished before the cut
    const std::vector<std::string> left = all_files(img);
    if (!(listed(left, "::/DCIM/101MEDIA/MOVI0001.MP4") && listed(left, "::/DCIM/100MEDIA/MOVI0003.MP4"))) {
      std::remove(img.c_str());
      continue;
    }
    ++both;
    const std::string at_cut = tsup::run("fsck.fat -n " + img + " 2>&1", &st);
    std::printf("[ audit ] fsck.fat -n after the cut (status %d):\n%s", st, at_cut.c_str());
    // The next start: the scan, then the loop's delete of the oldest
    // unprotected clip, the name left in 101MEDIA.
    const fwh::Run again = fwh::boot(
        [&] {
          ready(img, true);
          dcf_wait_refresh(50);
          const int id = dmf_get_impl_id(dmf_active_drive, 2);
          EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
          dcf_wait_refresh(50);
          if (dcfu_exists(u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4") == 1) {
            dcf_cmd(MW_DMF_DEL_FILE, {2, nm(u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4")});
            for (int t = 0; t < 300 && mw_async_op_idle() == 0; ++t) dly_tsk(10);
          }
        },
        options());
    ASSERT_TRUE(again.body_finished) << again.detail;
    EXPECT_FALSE(listed(all_files(img), "::/DCIM/101MEDIA/MOVI0001.MP4")) << again.console;
    EXPECT_NE(again.console.find("the move to D:\\DCIM\\100MEDIA\\MOVI0003.MP4 finished"), std::string::npos)
        << again.console;
    const std::string got = tsup::temp_path("movetwice.got");
    std::remove(got.c_str());
    tsup::mtools("mcopy -n ::DCIM/100MEDIA/MOVI0003.MP4 " + got, img, &st);
    const std::vector<std::uint8_t> back = tsup::read_file(got);
    std::printf("[ audit ] cut at write %d left the clip under both names; after the loop's delete the "
                "protected clip reads %zu bytes, %s\n",
                static_cast<int>(writes + 1), back.size(), back == clip ? "whole" : "NOT the clip");
    EXPECT_TRUE(back == clip) << "the protected clip lost its bytes";
    tsup::expect_fsck_clean(img);
    std::remove(got.c_str());
    std::remove(src.c_str());
    std::remove(img.c_str());
  }
  EXPECT_GT(both, 0) << "no cut left the clip under both names";
}

}  // namespace
