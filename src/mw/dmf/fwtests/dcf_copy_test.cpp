// Copying, moving, merging and deleting a directory on a card: the tables
// change at once, the files when the asynchronous operation manager has run;
// mdir and fsck.fat check the card afterwards.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "../dcf.h"
#include "card_insert.h"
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

bool there_soon(const char16_t* path) {
  for (int i = 0; i < 300 && dcfu_exists(path) != 1; ++i) dly_tsk(10);
  return dcfu_exists(path) == 1;
}

TEST(DcfCopy, CopyMoveMergeAndDeleteADirectory) {
  dcfcard::require_tools();
  const std::string img = dcfcard::one_dir_card(
      "dcfcopy.img", "100MEDIA",
      {"MOVI0001.MP4", "MO010001.MP4", "MOVI0001.THM", "MOVI0002.MP4", "MOVI0003.MP4", "MOVI0004.MP4"},
      {"MOVI0003.MP4"});
  fwh::Run r = fwh::boot(
      [&] {
        dcfcard::ready(img, true);
        dcf_wait_refresh(50);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        const char16_t* m1 = u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4";
        const char16_t* m2 = u"D:\\DCIM\\100MEDIA\\MOVI0002.MP4";
        const char16_t* m3 = u"D:\\DCIM\\100MEDIA\\MOVI0003.MP4";
        const char16_t* m4 = u"D:\\DCIM\\100MEDIA\\MOVI0004.MP4";
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 4);
        // The mode reaches the AMP wrapper's out word too.
        VP_INT mode = 0;
        EXPECT_EQ(AMP_dmf_get_file_mode(2, m3, &mode), 1);
        EXPECT_EQ(mode, 1);
        mode = 7;
        EXPECT_EQ(AMP_dmf_get_file_mode(2, m2, &mode), 0);
        EXPECT_EQ(mode, 0);
        // So do a file's size and the kind's total.
        std::uint32_t size = 0;
        EXPECT_EQ(AMP_dmf_get_file_size(2, m2, &size), 0);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(AMP_dmf_get_file_size(2, u"D:\\DCIM\\100MEDIA\\MOVI0042.MP4", &size), -1);
        std::uint64_t total = 0;
        EXPECT_EQ(AMP_dmf_get_total_fsize(2, &total), 0);
        EXPECT_EQ(total, 5u * 4);  // four objects, one with a segment
        // A copy takes every file of the object under the new number.
        EXPECT_EQ(AMP_dmf_copy_file(2, m1, u"D:\\DCIM\\101MEDIA\\MOVI0007.MP4"), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 5);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_DIR_AMOUNT, id, 3), 2);
        for (const char16_t* f : {u"D:\\DCIM\\101MEDIA\\MOVI0007.MP4", u"D:\\DCIM\\101MEDIA\\MO010007.MP4",
                                  u"D:\\DCIM\\101MEDIA\\MOVI0007.THM"})
          EXPECT_TRUE(there_soon(f)) ;
        EXPECT_EQ(dcfu_exists(m1), 1);
        // Never onto an existing object, never a non-DCF name or another kind.
        EXPECT_EQ(dcf_cmd(MW_DMF_COPY_FILE, {2, nm(m1), nm(m2)}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_COPY_FILE, {2, nm(m1), nm(u"D:\\DCIM\\100MEDIA\\MOVIXXXX.MP4")}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_COPY_FILE, {2, nm(m1), nm(u"D:\\DCIM\\100MEDIA\\MOVI0009.JPG")}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_COPY_FILE, {2, nm(m1), nm(u"Q:\\DCIM\\100MEDIA\\MOVI0009.MP4")}), -1);
        // A move onto itself keeps the file; onto a protected object it is refused.
        EXPECT_EQ(dcf_cmd(MW_DMF_MOV_FILE, {2, nm(m2), nm(m2)}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_MOV_FILE, {2, nm(m2), nm(m3)}), -1);
        dly_tsk(200);
        EXPECT_EQ(dcfu_exists(m2), 1);
        EXPECT_EQ(dcfu_exists(m3), 1);
        // A move renames; the count stays.
        EXPECT_EQ(dcf_cmd(MW_DMF_MOV_FILE, {2, nm(m2), nm(u"D:\\DCIM\\100MEDIA\\MOVI0009.MP4")}), 0);
        EXPECT_TRUE(there_soon(u"D:\\DCIM\\100MEDIA\\MOVI0009.MP4"));
        EXPECT_EQ(dcfu_exists(m2), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 5);
        // Merging: the second movie becomes segment 2 of the first (main 0, MO01 1).
        EXPECT_EQ(dcf_cmd(MW_DMF_MERGE_FILE, {2, nm(m1), nm(m4)}), 0);
        EXPECT_EQ(dcfu_exists(m4), 0);
        EXPECT_EQ(dcfu_exists(u"D:\\DCIM\\100MEDIA\\MO020001.MP4"), 1);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 4);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(m1)}), 3);
        EXPECT_EQ(dcf_cmd(MW_DMF_MERGE_FILE, {2, nm(m1), nm(m3)}), -1);  // protected
        EXPECT_EQ(dcf_cmd(MW_DMF_MERGE_FILE, {2, nm(m1), nm(m1)}), -1);
        // Only a numbered directory right under the root is taken.
        ASSERT_EQ(ff_mkdir(u"D:\\DCIM\\101MEDIA\\SUB"), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_DIR, {2, nm(u"D:\\DCIM\\101MEDIA\\SUB")}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_DIR, {2, nm(u"D:\\OTHER\\101MEDIA")}), -1);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 4);
        ASSERT_EQ(ff_rmdir(u"D:\\DCIM\\101MEDIA\\SUB"), 0);
        // Deleting directory 101: its files go, then the directory and its number.
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_DIR, {2, nm(u"D:\\DCIM\\101MEDIA")}), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 3);
        for (int i = 0; i < 300 && dcfu_is_dir(u"D:\\DCIM\\101MEDIA") == 1; ++i) dly_tsk(10);
        EXPECT_EQ(dcfu_is_dir(u"D:\\DCIM\\101MEDIA"), 0);
        for (int i = 0; i < 100 && mw_dmf_cmd(MW_DMF_GET_DIR_AMOUNT, id, 3) != 1; ++i) dly_tsk(10);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_DIR_AMOUNT, id, 3), 1);
        // A directory with a protected object keeps it and stays.
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_DIR, {2, nm(u"D:\\DCIM\\100MEDIA")}), -1);
        dly_tsk(300);
        EXPECT_EQ(dcfu_exists(m3), 1);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 1);
        // The tables agree with a fresh scan.
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 2), 1);
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -b ::DCIM", img, &st);
  EXPECT_EQ(st, 0) << listing;
  EXPECT_NE(listing.find("::/DCIM/100MEDIA/MOVI0003.MP4\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("MOVI0001"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("101MEDIA"), std::string::npos) << listing;
  std::remove(img.c_str());
}

}  // namespace
