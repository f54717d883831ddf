// Date sorting on a card: one index file per recording date in the hidden
// directory MISC\D\, read back after the run by an independent python3
// reader of the files copied out with mcopy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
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
#include "storage/ff.h"
#include "storage/sdprf.h"
#include "storage/sdsm.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using dcfcard::dcf_cmd;
using dcfcard::nm;

// The reader: names against date codes, ascending little-endian 32-bit
// entries with bit 30 set, each naming a card file of that date (from mdir).
const char* kReader = R"(import os, re, struct, sys
dbx, listing = sys.argv[1], sys.argv[2]
dates, cur = {}, None
for line in open(listing, encoding='latin-1'):
    m = re.match(r'Directory for ::/DCIM/([1-9][0-9]{2})[0-9A-Z_]{5}\s*$', line)
    if m:
        cur = int(m.group(1)); continue
    if line.startswith('Directory for'):
        cur = None; continue
    m = re.match(r'^[0-9A-Z_]{4}([0-9]{4})\s+[A-Z0-9]{3}\s+[0-9 ]+\s(\d{4})-(\d{2})-(\d{2})', line)
    if m and cur is not None:
        y, mo, d = int(m.group(2)), int(m.group(3)), int(m.group(4))
        dates[(cur, int(m.group(1)))] = ((y - 1980) << 9) | (mo << 5) | d
out, bad = [], []
for name in sorted(os.listdir(dbx)):
    m = re.fullmatch(r'([1-9][0-9]*)\.DBX', name)
    if not m:
        bad.append('name ' + name); continue
    code = int(m.group(1))
    data = open(os.path.join(dbx, name), 'rb').read()
    if len(data) % 4:
        bad.append('size ' + name)
    vals = [struct.unpack_from('<I', data, 4 * i)[0] for i in range(len(data) // 4)]
    if any(b <= a for a, b in zip(vals, vals[1:])):
        bad.append('order ' + name)
    for v in vals:
        if not v & (1 << 30):
            bad.append('bit30 %s %x' % (name, v))
        key = ((v & 0x7ffffff) >> 17, v & 0x1ffff)
        if dates.get(key) != code:
            bad.append('date %s %s %s' % (name, key, dates.get(key)))
    out.append('%d:%d' % (code, len(vals)))
print(' '.join(out + bad))
)";

// Copies MISC/D out of the image and runs the reader; its one line.
std::string read_dates(const std::string& img, const std::string& tag) {
  namespace fs = std::filesystem;
  const std::string dir = tsup::temp_path(tag + ".dbx");
  fs::remove_all(dir);
  fs::create_directories(dir);
  int st = 0;
  std::string out = tsup::mtools("mcopy -n ::MISC/D/*.DBX " + dir + "/", img, &st);
  EXPECT_EQ(st, 0) << out;
  const std::string listing = tsup::temp_path(tag + ".mdir");
  out = tsup::mtools("mdir -/ -a ::DCIM", img, &st);
  EXPECT_EQ(st, 0) << out;
  tsup::write_file(listing, std::vector<std::uint8_t>(out.begin(), out.end()));
  const std::string py = tsup::temp_path(tag + ".py");
  tsup::write_file(py, std::vector<std::uint8_t>(kReader, kReader + std::char_traits<char>::length(kReader)));
  std::string res = tsup::run(tsup::python3() + " " + py + " " + dir + " " + listing, &st);
  EXPECT_EQ(st, 0) << res;
  fs::remove_all(dir);
  std::remove(listing.c_str());
  std::remove(py.c_str());
  if (!res.empty() && res.back() == '\n') res.pop_back();
  return res;
}

void set_day(int day) {
  sys_tm t{0, 0, 10, day, 0, 2024, 0, 0, 0};
  sys_set_time(&t);
}

std::u16string make_movie() {
  static std::uint8_t data[4096];
  char16_t out[64];
  if (dmf_create_file(2, u"MP4", out, 64, 0) != 0) return u"";
  ff_file_t* f = ff_fopen(out, u"w");
  if (f == nullptr) return u"";
  ff_fwrite(data, 1, sizeof data, f);
  ff_fclose(f);
  dmf_add_obj(2, out);
  return out;
}

// In the body: the card in and scanned on 2024-01-01, date sorting on with
// drive D as the date-sort drive; drive D's record, null when that failed.
dcf_drive_t* date_sorted_card(const std::string& img) {
  dcfcard::ready(img, true);
  dcf_wait_refresh(50);
  set_day(1);
  EXPECT_EQ(AMP_dmf_set_date_sort_mode(1, u'D'), 0);
  return dcf_ds_enabled() ? dcf_get_drive(2) : nullptr;
}

std::vector<std::int32_t> entries(dcf_drive_t* drv, int date) {
  std::vector<std::int32_t> v(512);
  int n = ds_read_date(drv, date, v.data(), 512);
  v.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return v;
}

TEST(DcfDateSort, DateFilesFollowCreationDeletionRefreshAndDateDeletion) {
  dcfcard::require_tools();
  tsup::require_tool("mattrib");
  tsup::require_tool(tsup::python3());
  const std::string img = tsup::fat_image("dcfdates.img", 64, 32, "DCFDATE");
  fwh::Run r = fwh::boot(
      [&] {
        dcf_drive_t* drv = date_sorted_card(img);
        ASSERT_NE(drv, nullptr);
        EXPECT_EQ(std::u16string(drv->ds_dir), u"D:\\MISC\\D\\");
        EXPECT_EQ(dcf_ds_code(2024, 1, 1), 22561);
        EXPECT_EQ(dcf_ds_code(1980, 1, 1), 33);
        std::vector<std::u16string> day1, day2;
        for (int i = 0; i < 3; ++i) day1.push_back(make_movie());
        set_day(2);
        for (int i = 0; i < 3; ++i) day2.push_back(make_movie());
        EXPECT_EQ(dcfu_exists(u"D:\\MISC\\D\\22561.DBX"), 1);
        EXPECT_EQ(dcfu_exists(u"D:\\MISC\\D\\22562.DBX"), 1);
        EXPECT_EQ(drv->seg_count, 2);
        EXPECT_EQ(drv->date_table[0], 22561);
        EXPECT_EQ(drv->date_table[1], 22562);
        EXPECT_EQ(drv->date_table[2], -1);

        // Segments: first, next (no wrap), previous, last, positions.
        std::int32_t y = 0, m = 0, d = 0, count = 0;
        auto ymd = [&](std::uint32_t c) {
          return dcf_cmd(c, {2, reinterpret_cast<VP_INT>(&y), reinterpret_cast<VP_INT>(&m), reinterpret_cast<VP_INT>(&d)});
        };
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_DATE_SEG_AMOUNT, {2, reinterpret_cast<VP_INT>(&count)}), 0);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(ymd(MW_DMF_GET_FIRST_DATE_SEG), 3);
        EXPECT_EQ(y * 10000 + m * 100 + d, 20240101);
        EXPECT_EQ(ymd(MW_DMF_GET_NEXT_DATE_SEG), 3);
        EXPECT_EQ(d, 2);
        EXPECT_EQ(ymd(MW_DMF_GET_NEXT_DATE_SEG), -1);
        EXPECT_EQ(ymd(MW_DMF_GET_CUR_DATE_SEG), 3);
        EXPECT_EQ(d, 2);
        EXPECT_EQ(ymd(MW_DMF_GET_PREV_DATE_SEG), 3);
        EXPECT_EQ(d, 1);
        EXPECT_EQ(ymd(MW_DMF_GET_PREV_DATE_SEG), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_DATE_SEG_POS, {2, 2024, 1, 2}), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_DATE_SEG_POS, {2, 2024, 1, 3}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_CUR_DATE_SEG, {2, 2024, 1, 1}), 3);
        // The same records through the AMP wrappers.
        EXPECT_EQ(AMP_dmf_get_last_date_seg(2, reinterpret_cast<VP_INT>(&y), reinterpret_cast<VP_INT>(&m),
                                            reinterpret_cast<VP_INT>(&d)),
                  3);
        EXPECT_EQ(y * 10000 + m * 100 + d, 20240102);
        EXPECT_EQ(AMP_dmf_get_date_seg_pos(2, 2024, 1, 1), 0);
        EXPECT_EQ(AMP_dmf_set_cur_date_seg(2, 2024, 1, 1), 3);
        // And as the direct functions.
        EXPECT_EQ(dcf_ds_get_last_date_seg(&y, &m, &d), 3);
        EXPECT_EQ(d, 2);
        EXPECT_EQ(dcf_ds_get_date_seg_pos(2024, 1, 1), 0);
        EXPECT_EQ(dcf_ds_set_cur_date_seg(2024, 1, 1), 3);

        // Files of the current date, in date order with wrap; root type 3 only.
        char16_t out[DCF_NAME_OUT];
        const VP_INT o = reinterpret_cast<VP_INT>(out);
        struct Step {
          std::uint32_t cmd;
          const std::u16string& want;
        } steps[] = {
            {MW_DMF_DS_GET_FIRST_FILE, day1[0]}, {MW_DMF_DS_GET_NEXT_FILE, day1[1]},
            {MW_DMF_DS_GET_LAST_FILE, day1[2]},  {MW_DMF_DS_GET_NEXT_FILE, day1[0]},
            {MW_DMF_DS_GET_PREV_FILE, day1[2]},  {MW_DMF_DS_GET_CUR_FILE, day1[2]},
        };
        for (const Step& s : steps) {
          out[0] = u'?';
          EXPECT_EQ(dcf_cmd(s.cmd, {3, o, DCF_NAME_OUT}), 1) << std::hex << s.cmd;
          EXPECT_EQ(std::u16string(out), s.want) << std::hex << s.cmd;
        }
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_GET_FIRST_FILE, {2, o, DCF_NAME_OUT}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_IS_FIRST_FILE, {3, nm(day1[0].c_str())}), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_IS_LAST_FILE, {3, nm(day1[0].c_str())}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_GET_FILE_POS, {3, nm(day1[1].c_str())}), 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_SET_CUR_FILE, {3, nm(day2[1].c_str())}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_GET_CUR_FILE, {3, o, DCF_NAME_OUT}), 1);
        EXPECT_EQ(std::u16string(out), day2[1]);

        // Across dates: the last of the first date is followed by the first
        // of the second; after the last of all comes the first of all.
        const auto ix = [](const std::u16string& n) {
          return static_cast<std::int64_t>(dcfu_fn_to_index(n.c_str(), 3, 4));
        };
        EXPECT_EQ(get_first_file_date_seg(drv), ix(day1[0]));
        EXPECT_EQ(ds_is_first_of_all(drv, static_cast<std::uint32_t>(ix(day1[0]))), 1);
        EXPECT_EQ(get_prev_file_date_seg(drv), ix(day2[2]));
        EXPECT_EQ(ds_is_last_of_all(drv, static_cast<std::uint32_t>(ix(day2[2]))), 1);
        EXPECT_EQ(ds_global_pos(drv), 5);
        EXPECT_EQ(get_next_file_date_seg(drv), ix(day1[0]));
        EXPECT_EQ(get_last_file_date_seg(drv), ix(day2[2]));
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_CUR_DATE_SEG, {2, 2024, 1, 1}), 3);
        EXPECT_EQ(get_next_file_date_seg(drv), ix(day1[1]));
        EXPECT_EQ(get_next_file_date_seg(drv), ix(day1[2]));
        EXPECT_EQ(get_next_file_date_seg(drv), ix(day2[0]));
        EXPECT_EQ(ds_global_pos(drv), 3);
        EXPECT_EQ(get_prev_file_date_seg(drv), ix(day1[2]));
        // Insertion keeps the order: a smaller index from the middle goes
        // first; its removal (the file never existed) finds it by index.
        const std::vector<std::int32_t> before = entries(drv, 22562);
        ASSERT_EQ(before.size(), 3u);
        const auto small = static_cast<std::int32_t>(dcfu_make_index(100, 7));
        drv->seg_pos = 4;
        EXPECT_EQ(ds_insert_file(drv, static_cast<std::uint32_t>(small), 22562), 0);
        EXPECT_EQ(entries(drv, 22562), (std::vector<std::int32_t>{small, before[0], before[1], before[2]}));
        EXPECT_EQ(drv->seg_pos, 0);
        EXPECT_EQ(delete_from_data_seg(drv, static_cast<std::uint32_t>(small), nullptr), 3);
        EXPECT_EQ(entries(drv, 22562), before);

        // Deleting a file takes its entry; a refresh rebuilds the same files.
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(day2[0].c_str())}), 0);
        EXPECT_EQ(entries(drv, 22562), (std::vector<std::int32_t>{before[1], before[2]}));
        for (int i = 0; i < 300 && dcfu_exists(day2[0].c_str()); ++i) dly_tsk(10);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")), 0);
        EXPECT_EQ(drv->seg_count, 2);
        EXPECT_EQ(entries(drv, 22562), (std::vector<std::int32_t>{before[1], before[2]}));
        EXPECT_EQ(entries(drv, 22561).size(), 3u);
        EXPECT_EQ(dcfu_exists(u"D:\\MISC\\D\\rtmp.DBX"), 0);

        // Deleting a date keeps its protected object.
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(day1[1].c_str()), 1}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_DATE_SEG, {3, 22561}), 0);
        EXPECT_EQ(entries(drv, 22561), (std::vector<std::int32_t>{static_cast<std::int32_t>(dcfu_make_index(101, 2))}));
        EXPECT_EQ(dcfu_exists(day1[0].c_str()), 0);
        EXPECT_EQ(dcfu_exists(day1[1].c_str()), 1);
        EXPECT_EQ(dcfu_exists(day1[2].c_str()), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
        // Through the asynchronous operation manager: the whole second date.
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_DATE_DIR, {3, 2024, 1, 2}), 0);
        for (int i = 0; i < 300 && ds_table_find(drv, 22562) >= 0; ++i) dly_tsk(10);
        EXPECT_EQ(ds_table_find(drv, 22562), -1);
        EXPECT_EQ(drv->seg_count, 1);
        EXPECT_EQ(dcfu_exists(u"D:\\MISC\\D\\22562.DBX"), 0);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 1);
        // A new recording of that date brings its file back.
        const std::u16string again = make_movie();
        EXPECT_EQ(entries(drv, 22562).size(), 1u);
        // A move and a rename take the entry to the new number.
        const char16_t* moved = u"D:\\DCIM\\101MEDIA\\MOVI0050.MP4";
        const char16_t* renamed = u"D:\\DCIM\\101MEDIA\\MOVI0051.MP4";
        EXPECT_EQ(dcf_cmd(MW_DMF_MOV_FILE, {2, nm(again.c_str()), nm(moved)}), 0);
        EXPECT_EQ(entries(drv, 22562), (std::vector<std::int32_t>{static_cast<std::int32_t>(dcfu_make_index(101, 50))}));
        for (int i = 0; i < 300 && dcfu_exists(moved) != 1; ++i) dly_tsk(10);
        EXPECT_EQ(dcf_cmd(MW_DMF_MODIFY_FILENAME, {2, nm(moved), nm(renamed)}), 0);
        EXPECT_EQ(entries(drv, 22562), (std::vector<std::int32_t>{static_cast<std::int32_t>(dcfu_make_index(101, 51))}));
        // Switched off, the date-order file commands answer -1.
        EXPECT_EQ(AMP_dmf_set_date_sort_mode(0, u'D'), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_GET_CUR_FILE, {3, o, DCF_NAME_OUT}), -1);
        out[0] = u'?';
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_GET_FIRST_FILE, {3, o, DCF_NAME_OUT}), -1);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(dcf_ds_get_first_date_seg(&y, &m, &d), -1);
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  int st = 0;
  const std::string attrs = tsup::mtools("mattrib ::MISC/D ::MISC", img, &st);
  EXPECT_EQ(st, 0) << attrs;
  EXPECT_NE(attrs.find("H      ::/MISC/D"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("H      ::/MISC\n"), std::string::npos) << attrs;
  EXPECT_EQ(read_dates(img, "dcfdates"), "22561:1 22562:1");
  std::remove(img.c_str());
}

// 300 files of one date on 512-byte clusters: 128 entries a buffer, three
// sorted runs merged into one complete file, no run file left.
TEST(DcfDateSort, ExternalSortMergesEveryRun) {
  dcfcard::require_tools();
  tsup::require_tool(tsup::python3());
  namespace fs = std::filesystem;
  const std::string img = tsup::temp_path("dcfsort.img");
  std::remove(img.c_str());
  int st = 0;
  std::string out = tsup::run("mkfs.fat -C -F 32 -s 1 -S 512 -n DCFSORT " + img + " 65536", &st);
  ASSERT_EQ(st, 0) << out;
  const std::string src = tsup::temp_path("dcfsort.files");
  fs::remove_all(src);
  fs::create_directories(src);
  for (int i = 1; i <= 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "MOVI%04d.MP4", i);
    tsup::write_file(src + "/" + name, {1, 2, 3, 4});
  }
  out = tsup::run("touch -d '2024-01-01 12:00' " + src + "/*", &st);
  ASSERT_EQ(st, 0) << out;
  out = tsup::mtools("mmd ::DCIM ::DCIM/100MEDIA", img, &st);
  ASSERT_EQ(st, 0) << out;
  out = tsup::mtools("mcopy -m " + src + "/* ::DCIM/100MEDIA/", img, &st);
  ASSERT_EQ(st, 0) << out;
  fs::remove_all(src);
  fwh::Run r = fwh::boot(
      [&] {
        dcf_drive_t* drv = date_sorted_card(img);
        ASSERT_NE(drv, nullptr);
        EXPECT_EQ(drv->seg_count, 1);
        EXPECT_EQ(ds_count_of_date(drv, 22561), 300);
        // Many runs: a buffer of 16 entries makes 19, merged eight at a time.
        for (int i = 0; i < 300; ++i)
          ASSERT_EQ(ds_scan_add(drv, dcfu_make_index(100, static_cast<std::uint32_t>(i * 7 % 300 + 1)), 34), 0);
        ASSERT_EQ(ff_fseek(drv->open_file, 0, 2), 0);
        drv->build_bytes = static_cast<std::uint32_t>(ff_ftell(drv->open_file));
        std::vector<std::int32_t> buffer(16);
        EXPECT_EQ(sort_in_file(drv, 34, 64, 300 / 16 + 1, buffer.data()), 0);
        std::vector<std::int32_t> got(400);
        got.resize(static_cast<std::size_t>(std::max(0, ds_read_date(drv, 34, got.data(), 400))));
        ASSERT_EQ(got.size(), 300u);
        for (int i = 0; i < 300; ++i)
          EXPECT_EQ(got[static_cast<std::size_t>(i)], static_cast<std::int32_t>(dcfu_make_index(100, static_cast<std::uint32_t>(i + 1))));
        EXPECT_EQ(dcfu_exists(u"D:\\MISC\\D\\34_0000.DBX"), 0);
        EXPECT_EQ(dcfu_exists(u"D:\\MISC\\D\\34_0019.DBX"), 0);
        ff_fclose(drv->open_file);
        drv->open_file = nullptr;
        EXPECT_EQ(ff_remove(u"D:\\MISC\\D\\rtmp.DBX"), 0);
        EXPECT_EQ(ff_remove(u"D:\\MISC\\D\\34.DBX"), 0);
        ds_table_remove(drv, ds_table_find(drv, 34));
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  out = tsup::mtools("mdir -/ -b -a ::MISC/D", img, &st);
  EXPECT_EQ(out, "::/MISC/D/22561.DBX\n") << out;
  EXPECT_EQ(read_dates(img, "dcfsort"), "22561:300");
  std::remove(img.c_str());
}

// A removable date-sort medium without a file system is not the firmware's
// to format: the date state says unusable and the card stays as it was.
TEST(DcfDateSort, UnformattedRemovableMediumIsLeftUntouched) {
  const std::string img = tsup::temp_path("dcfblank.img");
  std::remove(img.c_str());
  tsup::write_file(img, std::vector<std::uint8_t>(4u << 20, 0));
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&dcfcard::kTestCfg));
        dcf_drive_t* drv = dcf_get_drive(2);
        ASSERT_NE(drv, nullptr);
        ASSERT_EQ(drv->drive[0], u'D');
        G_dcf->cfg.flags |= DCF_DS_ENABLED;
        G_dcf->ds_param = u'D';
        EXPECT_EQ(init_date_sort_file(drv), -1);
        EXPECT_EQ(drv->flags & DCF_DS_STATE, DCF_DS_BAD);
        // Every date operation refuses until the next set-up.
        EXPECT_EQ(ds_insert_file(drv, dcfu_make_index(100, 1), 22561), -1);
        EXPECT_EQ(ds_seg_set(drv, 22561), -1);
        // No medium at all in the date-sort slot: the same.
        G_dcf->ds_param = u'Q';
        EXPECT_EQ(init_date_sort_file(drv), -1);
        EXPECT_EQ(drv->flags & DCF_DS_STATE, DCF_DS_BAD);
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  const std::vector<std::uint8_t> after = tsup::read_file(img);
  EXPECT_EQ(after.size(), 4u << 20);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0; }));
  std::remove(img.c_str());
}

// The date table's limit, a write-protected date-sort drive and a small
// platform.
TEST(DcfDateSort, TableLimitWriteProtectionAndSmallPlatform) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfdslimit.img", 64, 32, "DCFLIMIT");
  fwh::Run r = fwh::boot(
      [&] {
        dcf_drive_t* drv = date_sorted_card(img);
        ASSERT_NE(drv, nullptr);
        // 256 dates fit; the 257th is refused and the order holds.
        for (int i = 256; i >= 1; --i) ASSERT_EQ(ds_scan_add(drv, dcfu_make_index(101, 1), 33 + i), 0) << i;
        EXPECT_EQ(ds_scan_add(drv, dcfu_make_index(101, 1), 33), -1);
        // A recording on a 257th date is still made; only the date view
        // leaves it out.
        char16_t name[64];
        EXPECT_EQ(dmf_create_file(2, u"MP4", name, 64, 0), 0);
        EXPECT_EQ(std::u16string(name), u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4");
        EXPECT_EQ(ds_table_find(drv, 22561), -1);
        EXPECT_EQ(drv->seg_count, 256);
        EXPECT_EQ(drv->date_table[0], 34);
        EXPECT_EQ(drv->date_table[255], 33 + 256);
        // The next set-up starts empty and leaves no date file.
        EXPECT_EQ(init_date_sort_file(drv), 0);
        EXPECT_EQ(drv->seg_count, 0);
        EXPECT_EQ(drv->date_table[0], -1);
        EXPECT_EQ(dcfu_exists(u"D:\\MISC\\D\\rtmp.DBX"), 0);
        // Removing a date's only entry removes the date; later ones move down.
        EXPECT_EQ(ds_append_file(drv, dcfu_make_index(101, 1), 40), 0);
        EXPECT_EQ(ds_append_file(drv, dcfu_make_index(101, 2), 50), 0);
        EXPECT_EQ(dcfu_exists(u"D:\\MISC\\D\\40.DBX"), 1);
        EXPECT_EQ(delete_from_data_seg(drv, dcfu_make_index(101, 1), nullptr), 0);
        EXPECT_EQ(dcfu_exists(u"D:\\MISC\\D\\40.DBX"), 0);
        EXPECT_EQ(drv->seg_count, 1);
        EXPECT_EQ(drv->date_table[0], 50);
        EXPECT_EQ(drv->date_table[1], -1);
        EXPECT_EQ(delete_from_data_seg(drv, dcfu_make_index(101, 9), nullptr), -1);
        EXPECT_EQ(init_date_sort_file(drv), 0);
        // Write-protected: the set-up says so and every date operation refuses.
        fwh::board().cards().set_write_protect(true);
        blkdrv_disk_info info{};
        // The driver reads the tab when asked about the medium.
        sd_drive_get_ops(0)->kit.get_info(sdprf_disk(0), &info);
        EXPECT_EQ(init_date_sort_file(drv), -1);
        EXPECT_EQ(drv->flags & DCF_DS_STATE, DCF_DS_WP);
        EXPECT_EQ(ds_scan_add(drv, dcfu_make_index(101, 1), 34), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_FIRST_DATE_SEG, {2, 0, 0, 0}), -1);
        EXPECT_EQ(AMP_dmf_set_date_sort_mode(0, u'D'), 0);
        EXPECT_EQ(AMP_dmf_set_date_sort_mode(1, u'D'), -1);  // the flag is set all the same
        EXPECT_NE(G_dcf->cfg.flags & DCF_DS_ENABLED, 0u);
        fwh::board().cards().set_write_protect(false);
        sd_drive_get_ops(0)->kit.get_info(sdprf_disk(0), &info);
        // Below 128 MiB there is no date sorting.
        const auto total = memmap.total;
        memmap.total = 0x4000000u;
        EXPECT_EQ(AMP_dmf_set_date_sort_mode(1, u'D'), -1);
        EXPECT_EQ(dcf_ds_enabled(), 0);
        memmap.total = total;
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

// Ring mode overwrites the oldest number: its entry moves to the new date.
TEST(DcfDateSort, RingOverwriteMovesTheEntry) {
  dcfcard::require_tools();
  tsup::require_tool(tsup::python3());
  const std::string img = tsup::fat_image("dcfdsring.img", 64, 32, "DCFRING");
  fwh::Run r = fwh::boot(
      [&] {
        dcf_drive_t* drv = date_sorted_card(img);
        ASSERT_NE(drv, nullptr);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        dcf_config_t cfg = G_dcf->cfg;
        cfg.max_file_num = 3;
        cfg.create_mode = 3;
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)), 0);
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(make_movie().empty());
        set_day(2);
        EXPECT_EQ(make_movie(), u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4");
        const auto ix = [](std::uint32_t f) { return static_cast<std::int32_t>(dcfu_make_index(101, f)); };
        EXPECT_EQ(entries(drv, 22561), (std::vector<std::int32_t>{ix(2), ix(3)}));
        EXPECT_EQ(entries(drv, 22562), (std::vector<std::int32_t>{ix(1)}));
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(read_dates(img, "dcfdsring"), "22561:2 22562:1");
  std::remove(img.c_str());
}

// A recording named before midnight and closed after it: its entry, filed
// under the day it was named, is found by the date view and goes when the
// object is deleted.
TEST(DcfDateSort, MidnightRecordingLeavesNoStaleEntry) {
  dcfcard::require_tools();
  const std::string img = tsup::fat_image("dcfdsmid.img", 64, 32, "DCFMID");
  fwh::Run r = fwh::boot(
      [&] {
        dcf_drive_t* drv = date_sorted_card(img);
        ASSERT_NE(drv, nullptr);
        static std::uint8_t data[4096];
        char16_t out[64];
        ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);  // named on day 1
        set_day(2);                                            // written after midnight
        ff_file_t* f = ff_fopen(out, u"w");
        ASSERT_NE(f, nullptr);
        ff_fwrite(data, 1, sizeof data, f);
        ff_fclose(f);
        dmf_add_obj(2, out);
        ASSERT_EQ(entries(drv, 22561).size(), 1u);
        // The date view finds it under the day that lists it.
        const std::u16string next_day = make_movie();  // named on day 2: a date of its own
        ASSERT_EQ(entries(drv, 22562).size(), 1u);
        ASSERT_EQ(dcf_cmd(MW_DMF_DS_SET_CUR_FILE, {3, nm(next_day.c_str())}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_SET_CUR_FILE, {3, nm(out)}), 0);
        std::int32_t y = 0, m = 0, d = 0;
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_CUR_DATE_SEG,
                          {2, reinterpret_cast<VP_INT>(&y), reinterpret_cast<VP_INT>(&m), reinterpret_cast<VP_INT>(&d)}),
                  1);
        EXPECT_EQ(d, 1);
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_GET_FILE_POS, {3, nm(out)}), 0);
        char16_t cur[64] = {};
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_GET_CUR_FILE, {3, reinterpret_cast<VP_INT>(cur)}), 1);
        EXPECT_EQ(std::u16string(cur), std::u16string(out));
        // A file of no listed date is still refused.
        EXPECT_EQ(dcf_cmd(MW_DMF_DS_SET_CUR_FILE, {3, nm(u"D:\\DCIM\\101MEDIA\\MOVI0099.MP4")}), -1);
        EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {2, nm(out)}), 0);
        EXPECT_TRUE(entries(drv, 22561).empty());
        EXPECT_EQ(ds_table_find(drv, 22561), -1);
      },
      dcfcard::options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  std::remove(img.c_str());
}

}  // namespace
