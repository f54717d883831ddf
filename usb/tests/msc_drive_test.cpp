// The mass-storage drive glue on the firmware with a FAT32 card in the SD
// slot: the mount list becomes units at class start (the card leaves the
// camera's file system), the host's sectors are the card's, and the class
// end gives the card back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "card_insert.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/printk.h"
#include "test_support/card_image.h"
#include "usb/desc.h"
#include "usb/msc.h"

namespace {

fwh::Options options() {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 300 * sim::kSec;
  return o;
}

std::string card_with_file() {
  const std::string img = tsup::fat_image("msc_drive.img", 64);
  const std::string txt = tsup::temp_path("hello.txt");
  std::ofstream(txt) << "hello from the host side\n";
  int st = 0;
  const std::string said = tsup::mtools("mcopy " + txt + " ::/HELLO.TXT", img, &st);
  EXPECT_EQ(st, 0) << said;
  return img;
}

std::vector<std::uint8_t> file_bytes(const std::string& path, std::size_t n) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> b(n);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  return b;
}

std::string camera_hello() {
  ff_file_t* f = ff_fopen(u"D:\\HELLO.TXT", u"r");
  if (f == nullptr) return "";
  char buf[32] = {};
  ff_fread(buf, 1, sizeof buf - 1, f);
  ff_fclose(f);
  return buf;
}
bool camera_reads_hello() { return camera_hello().rfind("hello from the host side", 0) == 0; }

// The sector of the image holding the file's text.
std::uint32_t sector_of_text(const std::string& img) {
  std::ifstream f(img, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t at = all.find("hello from the host side");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(at % 512, 0u);
  return static_cast<std::uint32_t>(at / 512);
}

std::string log_text() {
  printk_flush();
  return fwh::console();
}

TEST(MscDrive, TheDefaultMountServesTheCardAndTheClassEndGivesItBack) {
  const std::string img = card_with_file();
  const std::vector<std::uint8_t> sector0 = file_bytes(img, 512);
  const std::uint32_t text_sector = sector_of_text(img);
  const fwh::Run run = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        ASSERT_TRUE(camera_reads_hello());
        ASSERT_EQ(msc_class_init(), 0);
        // Drives 2 and 3 by default; slot 2 holds no storage device here.
        EXPECT_NE(log_text().find("[msc] drive 2 is not valid..."), std::string::npos);
        ASSERT_EQ(usb_msc_lun_count(), 1);
        EXPECT_EQ(usb_msc_lun_record(0)->letter, 'D');
        EXPECT_STREQ(usb_msc_lun_record(0)->vendor, "VLTA");
        EXPECT_STREQ(usb_msc_lun_record(0)->product, "Storage");
        EXPECT_STREQ(usb_msc_lun_record(0)->revision, "v1.0");
        EXPECT_EQ(usb_msc_lun_record(0)->removable, 1);
        EXPECT_FALSE(camera_reads_hello()) << "the host alone has the card now";
        EXPECT_EQ(usb_msc_lun_refresh_all(), 0);
        EXPECT_EQ(usb_msc_lun_record(0)->status & (MSC_ST_PRESENT | MSC_ST_CHANGED), MSC_ST_PRESENT | MSC_ST_CHANGED);
        EXPECT_EQ(usb_msc_lun_record(0)->capacity, 64u * 2048u);
        EXPECT_EQ(usb_msc_lun_record(0)->block_size, 512u);
        std::vector<std::uint8_t> got(512);
        ASSERT_EQ(msc_lun_read(0, got.data(), 0, 1), 1);
        EXPECT_EQ(got, sector0);
        // The list is locked while the class runs.
        EXPECT_EQ(msc_mount(3), -1);
        EXPECT_EQ(msc_unmount(3), -1);
        EXPECT_EQ(msc_clear_mount_list(), -1);
        EXPECT_NE(log_text().find("[msc] mount table is locked..."), std::string::npos);

        // The camera takes the drive: the host sees no medium, the camera
        // its files; given back, the host sees it again.
        ASSERT_EQ(msc_set_drive_local_access(3, 1), 0);
        EXPECT_EQ(usb_msc_lun_status(0) & MSC_ST_PRESENT, 0u);
        EXPECT_EQ(msc_lun_read(0, got.data(), 0, 1), 0);
        EXPECT_TRUE(camera_reads_hello());
        ASSERT_EQ(msc_set_drive_local_access(3, 0), 0);
        EXPECT_NE(usb_msc_lun_status(0) & MSC_ST_PRESENT, 0u);
        EXPECT_FALSE(camera_reads_hello());

        // A host write is on the card when the camera mounts it again.
        ASSERT_EQ(msc_lun_read(0, got.data(), text_sector, 1), 1);
        ASSERT_EQ(std::string(got.begin(), got.begin() + 5), "hello");
        const std::string shout = "HELLO FROM THE HOST SIDE";
        std::copy(shout.begin(), shout.end(), got.begin());
        ASSERT_EQ(msc_lun_write(0, got.data(), text_sector, 1), 1);
        ASSERT_EQ(msc_class_finalize(), 0);
        EXPECT_EQ(usb_msc_lun_count(), 0);
        EXPECT_EQ(camera_hello().substr(0, shout.size()), shout);

        // A second start uses the application's list only.
        ASSERT_EQ(msc_clear_mount_list(), 0);
        ASSERT_EQ(msc_mount(3), 0);
        EXPECT_EQ(msc_mount(3), -1);
        EXPECT_NE(log_text().find("[msc] drive 3 has mounted..."), std::string::npos);
        EXPECT_EQ(msc_mount(14), -1);
        ASSERT_EQ(msc_set_drive_wp(3, 1), 0);
        ASSERT_EQ(msc_class_init(), 0);
        ASSERT_EQ(usb_msc_lun_count(), 1);
        EXPECT_EQ(usb_msc_lun_record(0)->write_protect, 1);
        EXPECT_NE(usb_msc_lun_status(0) & MSC_ST_WP, 0u);
        ASSERT_EQ(msc_class_finalize(), 0);
        EXPECT_FALSE(camera_hello().empty());
      },
      options());
  EXPECT_TRUE(run.body_finished) << run.detail;
  tsup::expect_fsck_clean(img);
  int st = 0;
  EXPECT_EQ(tsup::mtools("mtype ::/HELLO.TXT", img, &st).substr(0, 24), "HELLO FROM THE HOST SIDE");
  EXPECT_EQ(st, 0);
}

TEST(MscDrive, ACardInsertedWhileTheHostOwnsTheDriveIsTheHostsAndAUnitAttention) {
  const std::string img = card_with_file();
  const fwh::Run run = fwh::boot(
      [&] {
        ASSERT_EQ(msc_class_init(), 0);
        ASSERT_EQ(usb_msc_lun_count(), 1);
        EXPECT_EQ(usb_msc_lun_refresh_all(), 1) << "no card yet";
        EXPECT_EQ(usb_msc_lun_record(0)->status, 0u);
        ASSERT_TRUE(fwcard::insert_card(img));
        EXPECT_NE(msc_get_drive(3)->state & MSC_DRV_PRESENT, 0u);
        EXPECT_FALSE(camera_reads_hello()) << "unmounted from the camera at once";
        const std::uint32_t st = usb_msc_lun_status(0);
        EXPECT_EQ(st & (MSC_ST_PRESENT | MSC_ST_CHANGED), MSC_ST_PRESENT | MSC_ST_CHANGED);
        ASSERT_EQ(msc_class_finalize(), 0);
        EXPECT_TRUE(camera_reads_hello());
      },
      options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

TEST(MscDrive, TheMountListKeepsOrderAndInquiryStringsAreCopies) {
  const fwh::Run run = fwh::boot(
      [&] {
        ASSERT_EQ(msc_clear_mount_list(), 0);
        for (int d : {0, 3, 11}) {
          if (scardmgr_get_slot_dev(d) == nullptr) continue;
          ASSERT_EQ(msc_mount(d), 0) << d;
        }
        const int listed = msc_is_mounted(0) + msc_is_mounted(3) + msc_is_mounted(11);
        ASSERT_GE(listed, 2);
        const int first = msc_is_mounted(0) ? 0 : 3;
        ASSERT_EQ(msc_unmount(first), 0);
        EXPECT_EQ(msc_is_mounted(first), 0);
        EXPECT_EQ(msc_unmount(first), -1);
        EXPECT_NE(log_text().find("[msc] drive " + std::to_string(first) + " is not mounted..."), std::string::npos);

        msc_drive_info_t* info = nullptr;
        ASSERT_EQ(msc_get_drive_inquiry(4, &info), 0);
        EXPECT_EQ(usb_string_is_default(info->vendor), 1);
        // The drive's own strings handed back, then new ones, then the
        // built-in ones: copies each time, the built-in strings kept.
        ASSERT_EQ(msc_set_drive_inquiry(4, info->vendor, info->product, info->revision, info->vendor_specific), 0);
        EXPECT_EQ(usb_string_is_default(info->vendor), 0);
        EXPECT_STREQ(info->vendor, "VLTA");
        ASSERT_EQ(msc_set_drive_inquiry(4, "ACME", "Disk", "2.0", "x"), 0);
        EXPECT_STREQ(info->product, "Disk");
        msc_drive_info_t* table = msc_get_inquiry_table();
        EXPECT_STREQ(table[5].vendor, "VLTA");
        EXPECT_EQ(msc_set_drive_inquiry(14, "a", "b", "c", "d"), -1);
        EXPECT_EQ(msc_get_drive(13)->slot, 25u);
        EXPECT_EQ(msc_get_drive(12)->slot, 12u);
        EXPECT_EQ(msc_get_drive(14), nullptr);
      },
      options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

}  // namespace

namespace {

// A card swapped while the host sends nothing: the host's cached view of
// the old card must not reach the new one, so its next command has to see
// a unit attention even though a medium is present before and after.
TEST(MscDrive, ACardSwappedBetweenTwoHostCommandsIsAUnitAttention) {
  const std::string first = tsup::fat_image("msc_swap_a.img", 64);
  const std::string second = tsup::fat_image("msc_swap_b.img", 32);
  const fwh::Run run = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(first));
        // The card's drive alone, whatever list an earlier boot left.
        ASSERT_EQ(msc_clear_mount_list(), 0);
        ASSERT_EQ(msc_mount(3), 0);
        ASSERT_EQ(msc_class_init(), 0);
        ASSERT_EQ(usb_msc_lun_count(), 1);
        ASSERT_EQ(usb_msc_lun_refresh_all(), 0);
        msc_lun_clear_status(0, MSC_ST_CHANGED);  // the host's first command took the attention
        ASSERT_EQ(usb_msc_lun_status(0) & (MSC_ST_PRESENT | MSC_ST_CHANGED), MSC_ST_PRESENT);
        EXPECT_EQ(usb_msc_lun_record(0)->capacity, 64u * 2048u);
        fwh::board().cards().remove();
        for (int waited = 0; waited < 5000 && (msc_get_drive(3)->state & MSC_DRV_PRESENT) != 0; waited += 10)
          dly_tsk(10);
        ASSERT_EQ(msc_get_drive(3)->state & MSC_DRV_PRESENT, 0u) << "the removal reached the drive";
        ASSERT_TRUE(fwcard::insert_card(second));
        ASSERT_NE(msc_get_drive(3)->state & MSC_DRV_PRESENT, 0u);
        const std::uint32_t st = usb_msc_lun_status(0);
        EXPECT_EQ(usb_msc_lun_record(0)->capacity, 32u * 2048u) << "another card";
        EXPECT_EQ(st & (MSC_ST_PRESENT | MSC_ST_CHANGED), MSC_ST_PRESENT | MSC_ST_CHANGED)
            << "no unit attention for the new card";
        ASSERT_EQ(msc_class_finalize(), 0);
      },
      options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

}  // namespace
