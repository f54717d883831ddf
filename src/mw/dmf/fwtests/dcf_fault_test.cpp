// DCF on awkward cards: shortened aliases among the names, a card the
// firmware formatted itself (partition table), a scan given up for a new
// activation, and a card pulled out under the tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../dcf.h"
#include "card_insert.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using dcfcard::dcf_cmd;
using dcfcard::nm;

// Byte offset of the first partition of an image with a partition table.
std::uint64_t first_partition(const std::string& img) {
  const std::vector<std::uint8_t> mbr = tsup::read_file(img, 0, 512);
  if (mbr.size() < 512 || mbr[510] != 0x55 || mbr[511] != 0xaa) return 0;
  return 512ull * (mbr[454] | mbr[455] << 8 | mbr[456] << 16 | static_cast<std::uint32_t>(mbr[457]) << 24);
}

// Lets the firmware see the card go: DCF gives up the active drive.
void wait_card_gone() {
  for (int i = 0; i < 100 && dcf_act_drive() >= 0; ++i) dly_tsk(10);
}

// A creation with the card gone answers -1 and hands out an empty name.
void expect_create_refused() {
  char16_t out[64];
  out[0] = u'?';
  EXPECT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), -1);
  EXPECT_EQ(out[0], 0);
}

// Puts the card back, waits until DCF has a drive again and refreshes it.
void put_card_back(int id) {
  fwh::board().cards().insert();
  for (int i = 0; i < 2000 && dcf_act_drive() < 0; ++i) dly_tsk(10);
  EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
}

// Names, scans and deletions on a card the firmware formatted: fsck.fat and
// mdir read the partition it made.
TEST(DcfFault, FirmwareFormattedCardWithAPartitionTable) {
  dcfcard::require_tools();
  const std::string img = tsup::temp_path("dcffmt.img");
  std::remove(img.c_str());
  tsup::write_file(img, std::vector<std::uint8_t>(64u << 20, 0));
  std::vector<std::u16string> names;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        ASSERT_EQ(ff_format('D', ""), 0);
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        G_dcf->cfg.flags &= ~0x10000u;  // numbered names
        ASSERT_EQ(AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&dcfcard::kTestCfg)), 0);
        dcf_wait_refresh(50);
        static std::uint8_t data[512];
        char16_t out[64];
        for (int i = 0; i < 4; ++i) {
          ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
          ff_file_t* f = ff_fopen(out, u"w");
          ASSERT_NE(f, nullptr);
          ff_fwrite(data, 1, sizeof data, f);
          ff_fclose(f);
          // The file id: the index without bit 30, root 10 (drive D's movies).
          EXPECT_EQ(dmf_add_obj(2, out), static_cast<int>(10u << 27 | 101u << 17 | static_cast<std::uint32_t>(i + 1)));
          names.emplace_back(out);
        }
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(names[1].c_str())}), 0);
        for (int i = 0; i < 300 && dcfu_exists(names[1].c_str()); ++i) dly_tsk(10);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4");
  const std::uint64_t at = first_partition(img);
  ASSERT_GT(at, 0u);
  tsup::expect_fsck_clean(img, at);
  int st = 0;
  const std::string listing = tsup::mtools("mdir -/ -b ::DCIM", img + "@@" + std::to_string(at), &st);
  EXPECT_EQ(st, 0) << listing;
  EXPECT_EQ(listing,
            "::/DCIM/101MEDIA/\n::/DCIM/101MEDIA/MOVI0001.MP4\n::/DCIM/101MEDIA/MOVI0003.MP4\n"
            "::/DCIM/101MEDIA/MOVI0004.MP4\n")
      << listing;
  std::remove(img.c_str());
}

// A shortened alias (MOVI00~1.MP4 of a long name) is not a DCF file; an
// activation while the background scan runs makes it give up at its next
// directory, and the new scan completes the tables.
TEST(DcfFault, AliasesAreSkippedAndANewActivationAbortsTheScan) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfabort.img", 64, 32, "DCFABORT");
  ASSERT_NO_FATAL_FAILURE(dcfcard::add_dcf_files(
      img, {"100MEDIA", "101MEDIA", "102MEDIA"},
      {"100MEDIA/MOVI0001.MP4", "101MEDIA/MOVI0001.MP4", "102MEDIA/MOVI0001.MP4", "102MEDIA/MOVI0002 copy.MP4",
       "102MEDIA/MOVI0003.MP4"}));
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 4);
    EXPECT_EQ(dcf_get_root(2, 3)->dir_count[2], 2);  // not the alias MOVI00~1.MP4
    // An abort request stops the background scan before its next
    // directory and is cleared: the older directories stay uncounted.
    dcf_root_t* all = dcf_get_root(2, 3);
    const int before = all->files;
    dcfu_reset_root(all, 0);
    G_dcf->abort = 1;
    EXPECT_EQ(dcf_refresh_root_function(2, 0), -1);
    EXPECT_EQ(G_dcf->abort, 0);
    // Inside a directory the scan gives up too, leaving the request for
    // the directory loop.
    const std::uint8_t types[4] = {3, 0, 1, 2};
    G_dcf->abort = 1;
    EXPECT_EQ(dcf_scan_dir_files(2, types, all, 100, u"100", u"MEDIA", 2), -1);
    EXPECT_EQ(G_dcf->abort, 1);
    G_dcf->abort = 0;
    // A configured root type whose root is gone is named in the log.
    dcf_drive_t* drv = dcf_get_drive(2);
    drv->roots[3] = nullptr;
    EXPECT_EQ(dcf_refresh_root_function(2, 0), -1);
    fwh::drain_log();  // the daemon sends at the line rate
    EXPECT_NE(fwh::console().find("(dcf_refresh_root_function): invalid dcfr, act_drive=2, root_type=3"),
              std::string::npos);
    drv->roots[3] = all;
    EXPECT_EQ(all->files, 0);
    // A refresh right behind an activation: whichever scan is running
    // gives up, the last one completes the tables.
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_SET_ACTIVE_DRIVE, id, reinterpret_cast<VP_INT>(u"D:")), 0);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
    EXPECT_EQ(G_dcf->busy, 0);
    EXPECT_EQ(dcf_get_root(2, 3)->files, before);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_DIR_AMOUNT, id, 3), 3);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// With the card pulled out, every command and a creation answer -1 and
// nothing is written; put back, the card is scanned again.
TEST(DcfFault, CardRemovalAnswersMinusOne) {
  dcfcard::require_tools();
  const std::string img = dcfcard::one_dir_card("dcfpull.img", "100MEDIA", {"MOVI0001.MP4", "MOVI0002.MP4"});
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 2);
    fwh::board().cards().remove();
    wait_card_gone();
    expect_create_refused();
    char16_t out[64];
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), -1);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), -1);
    EXPECT_EQ(dcf_cmd(MW_DMF_GET_FIRST_FILE, {3, reinterpret_cast<VP_INT>(out), 64}), -1);
    EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4")}), -1);
    EXPECT_EQ(dmf_add_obj(2, u"D:\\DCIM\\100MEDIA\\MOVI0003.MP4"), -1);
    put_card_back(id);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 2);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  int st = 0;
  const std::string listing = tsup::mtools("mdir -/ -b ::DCIM", img, &st);
  EXPECT_EQ(listing, "::/DCIM/100MEDIA/\n::/DCIM/100MEDIA/MOVI0001.MP4\n::/DCIM/100MEDIA/MOVI0002.MP4\n") << listing;
  std::remove(img.c_str());
}

// A card of 40 directories of three movies each, made with one mcopy -s.
std::string many_dirs_card(const std::string& name) {
  const std::string img = tsup::fat_image(name, 64, 32, "DCFMANY");
  const std::string tree = tsup::temp_path(name + ".d");
  int st = 0;
  std::string out = tsup::run("rm -rf " + tree + " && for d in $(seq 101 140); do mkdir -p " + tree +
                                  "/DCIM/${d}MEDIA && for f in 1 2 3; do printf abcd > " + tree +
                                  "/DCIM/${d}MEDIA/MOVI000$f.MP4; done; done",
                              &st);
  EXPECT_EQ(st, 0) << out;
  out = tsup::mtools("mcopy -s " + tree + "/DCIM ::", img, &st);
  EXPECT_EQ(st, 0) << out;
  tsup::run("rm -rf " + tree);
  return img;
}

// The card goes away at a block the background scan reads: the scan ends,
// commands answer -1, and put back the card is scanned whole again.
TEST(DcfFault, CardPulledDuringTheBackgroundScan) {
  dcfcard::require_tools();
  const std::string img = many_dirs_card("dcfpullscan.img");
  std::uint64_t hits_at_arm = 0;
  std::uint8_t busy_at_arm = 0;
  fwh::Run r = fwh::boot(
      [&] {
        dcfcard::ready(img, true);
        busy_at_arm = G_dcf->busy;
        hits_at_arm = fwh::board().world().faults().hits("card.remove");
        fwh::board().world().faults().arm("card.remove", 8, 1);
        dcf_wait_refresh(50);
        EXPECT_GT(fwh::board().world().faults().hits("card.remove"), hits_at_arm + 8);
        wait_card_gone();
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), -1);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), -1);
        expect_create_refused();
        char16_t out[64];
        put_card_back(id);
        dcf_wait_refresh(50);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 120);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_DIR_AMOUNT, id, 3), 40);
        ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
        EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\140MEDIA\\MOVI0004.MP4");
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(busy_at_arm, 1);  // the scan of the older directories was running
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// The card goes away inside a creation that makes a new directory: the
// creation answers -1 with an empty name, and put back the card is clean
// and scans to the same tables.
TEST(DcfFault, CardPulledInsideACreation) {
  dcfcard::require_tools();
  const std::string img = dcfcard::one_dir_card("dcfpullmk.img", "101MEDIA", {"MOVI0001.MP4", "MOVI9999.MP4"});
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 2);
    const std::uint64_t hits = fwh::board().world().faults().hits("card.remove");
    fwh::board().world().faults().arm("card.remove", 0, 1);
    expect_create_refused();
    char16_t out[64];
    EXPECT_GT(fwh::board().world().faults().hits("card.remove"), hits);  // the card went inside the call
    wait_card_gone();
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), -1);
    fwh::board().world().faults().disarm("card.remove");
    put_card_back(id);
    dcf_wait_refresh(50);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 2);
    ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
    EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\102MEDIA\\MOVI0001.MP4");
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// Protecting an object lists its files in pool-1 memory: with the pool
// holding one hole of a directory search record and a little more (room for
// the search, not for the list) the call answers -1, no file changes, and
// nothing stays taken.
TEST(DcfFault, ObjectFileListComesFromPoolOne) {
  dcfcard::require_tools();
  const std::string img =
      dcfcard::one_dir_card("dcfpool.img", "101MEDIA", {"MOVI0001.MP4", "MO010001.MP4", "MO020001.MP4"});
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const char16_t* movie = u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4";
    std::vector<void*> held;
    void* p = nullptr;
    // Holes of a search record and a little more, the crumbs between
    // them taken too, then one hole given back.
    const std::uint32_t hole = sizeof(FF_DTA) + 256;
    while (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, hole) == 0) held.push_back(p);
    ASSERT_FALSE(held.empty());
    void* big = held.back();
    held.pop_back();
    while (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, 16) == 0) held.push_back(p);
    mw_mpl_rel(MW_MPL_HEAP, big);
    const std::uint32_t free_before = mw_mpl_chk(MW_MPL_HEAP);
    ASSERT_LT(free_before, sizeof(FF_DTA) + 2048);
    EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(movie), 1}), -1);
    EXPECT_EQ(mw_mpl_chk(MW_MPL_HEAP), free_before);
    EXPECT_EQ(dcfu_is_readonly(movie), 0);
    for (void* q : held) mw_mpl_rel(MW_MPL_HEAP, q);
    EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(movie), 1}), 0);
    EXPECT_EQ(dcfu_is_readonly(movie), 1);
    EXPECT_EQ(dcfu_is_readonly(u"D:\\DCIM\\101MEDIA\\MO020001.MP4"), 1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// A corrupt card: a directory whose cluster chain loops and a file whose
// clusters lie outside the volume. The scan ends, commands answer, and
// nothing is written to the card.
TEST(DcfFault, CorruptCardIsScannedWithoutWrites) {
  dcfcard::require_tools();
  tsup::require_tool(tsup::python3());
  const std::string img = tsup::fat_image("dcfcorrupt.img", 64, 16, "DCFBAD");
  ASSERT_NO_FATAL_FAILURE(dcfcard::add_dcf_files(
      img, {"100MEDIA", "101MEDIA"}, {"100MEDIA/MOVI0001.MP4", "100MEDIA/MOVI0002.MP4", "101MEDIA/MOVI0001.MP4"}));
  // The damage, made in place by a python3 script that reads the boot sector
  // itself.
  const std::string py = tsup::temp_path("dcfcorrupt.py");
  const std::string script = R"(import struct, sys
f = open(sys.argv[1], 'r+b')
def read(off, n):
    f.seek(off)
    return f.read(n)
def write(off, fmt, v):
    f.seek(off)
    f.write(struct.pack(fmt, v))
bps, spc, rsv, nfats, nroot = struct.unpack_from('<HBHBH', read(11, 8))
fatsz = struct.unpack_from('<H', read(22, 2))[0]
fat0, root = rsv * bps, (rsv + nfats * fatsz) * bps
data, cs = root + nroot * 32, bps * spc
def find(off, n, name):
    b = read(off, 32 * n)
    for i in range(n):
        if b[32 * i:32 * i + 11] == name:
            return off + 32 * i, struct.unpack_from('<H', b, 32 * i + 26)[0]
    raise SystemExit('missing ' + name.decode())
_, dcim = find(root, nroot, b'DCIM       ')
_, m100 = find(data + (dcim - 2) * cs, cs // 32, b'100MEDIA   ')
fe, _ = find(data + (m100 - 2) * cs, cs // 32, b'MOVI0002MP4')
write(fe + 26, '<H', 0xFFE0)
_, m101 = find(data + (dcim - 2) * cs, cs // 32, b'101MEDIA   ')
for k in range(nfats):
    write(fat0 + k * fatsz * bps + 2 * m101, '<H', m101)
f.close()
)";
  tsup::write_file(py, std::vector<std::uint8_t>(script.begin(), script.end()));
  int st = 0;
  const std::string out = tsup::run(tsup::python3() + " " + py + " " + img, &st);
  ASSERT_EQ(st, 0) << out;
  std::remove(py.c_str());
  const std::string before = img + ".before";
  ASSERT_TRUE(tsup::copy_file(img, before));
  fwh::Run r = dcfcard::run_on_card(img, [&] {
    const int id = dmf_get_impl_id(dmf_active_drive, 2);
    const int amount = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3);
    EXPECT_GE(amount, -1);
    EXPECT_LE(amount, 3);
    char16_t name[64];
    const int first = dcf_cmd(MW_DMF_GET_FIRST_FILE, {3, reinterpret_cast<VP_INT>(name), 64});
    EXPECT_GE(first, -1);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
    EXPECT_LE(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::string where;
  EXPECT_TRUE(tsup::same_content(img, before, &where)) << where;
  std::remove(before.c_str());
  std::remove(img.c_str());
}

}  // namespace
