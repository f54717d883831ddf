// The object commands (protect, read the protection, delete) under every
// naming the boot options choose: numbered names and the date-stamped
// templates, on a card checked with mattrib and mdir afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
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
#include "test_support/card_image.h"

namespace {

using dcfcard::dcf_cmd;
using dcfcard::nm;
using dcfcard::record;

// Runs one scenario against a freshly made card image for a table of naming configurations. A row
// supplies the layout, prefix and flags that are set before the drive is configured, plus the
// exact path the first movie must get. Inside the booted body, objects are recorded, protected,
// unprotected, deleted and merged; the surviving paths are carried out in captured strings. After
// the run, host tools read the same image, so the result is judged from the card as well as from
// the command answers.
struct Naming {
  // The first word must differ between rows, because it becomes both the test name and part of the
  // image file name.
  const char* what;
  int impl;  // 0 strict layout, 2 free layout (templates longer than four)
  const char16_t* prefix;
  // False makes the test clear flag 0x10000; true leaves the flag as the boot set it.
  bool stamped;
  std::uint8_t pfix_mode;
  const char16_t* first;  // the first movie named at 2024-01-01 10:20:30
};

// GoogleTest finds this overload by argument lookup and prints the label instead of the struct's
// raw bytes.
void PrintTo(const Naming& n, std::ostream* os) { *os << n.what; }

// Date letters in a template are filled from the clock and other characters stay: YYYYMMDD-HHMM_
// gives 20240101-1020_ and then 0001. One underscore stands before the number whether the template
// ends in one or not, as dcf_type4 and dcf_type5 show. In the stamped row of layout 0 the prefix
// MOVI does not appear in the name.
const Naming kNamings[] = {
    {"numbered", 0, u"MOVI", false, 7, u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4"},
    {"dcf_type2 (default)", 0, u"MOVI", true, 7, u"D:\\DCIM\\101MEDIA\\202401011020_0001.MP4"},
    {"dcf_type4", 2, u"YYYYMMDDHHMMSS", true, 5, u"D:\\DCIM\\101MEDIA\\20240101102030_0001.MP4"},
    {"dcf_type5", 2, u"YYYYMMDDHHMMSS_A1234N_", true, 5, u"D:\\DCIM\\101MEDIA\\20240101102030_A1234N_0001.MP4"},
    {"dcf_type6", 2, u"000000001_000001_YYYYMMDDHHMMSS_", true, 6,
     u"D:\\DCIM\\101MEDIA\\000000001_000001_20240101102030_0001.MP4"},
    {"dcf_type7", 2, u"YYYYMMDDHHMMSSS_", true, 5, u"D:\\DCIM\\101MEDIA\\20240101102030S_0001.MP4"},
    {"dcf_type9", 2, u"YYYYMMDD-HHMM_", true, 7, u"D:\\DCIM\\101MEDIA\\20240101-1020_0001.MP4"},
    {"dcf_cardv", 2, u"YYYYMMDDHHMMSS_000000001_", true, 5,
     u"D:\\DCIM\\101MEDIA\\20240101102030_000000001_0001.MP4"},
};

// Polls because a file may outlast the delete command's return. The wait is bounded at 300 delays,
// and an answer other than 0 or 1 ends it early and counts as failure.
bool gone_soon(const std::u16string& path) {
  for (int i = 0; i < 300 && dcfu_exists(path.c_str()) == 1; ++i) dly_tsk(10);
  return dcfu_exists(path.c_str()) == 0;
}

// Cuts each UTF-16 unit to a char, which is right only for ASCII names such as those used here.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The naming's first word, as a test and file name.
std::string tag(const Naming& n) {
  // Stops at the first space, so "dcf_type2 (default)" gives dcf_type2. Characters other than
  // lowercase letters and digits become underscores, since GoogleTest accepts only alphanumerics
  // and underscores in parameter names.
  std::string s;
  for (const char* p = n.what; *p != 0 && *p != ' '; ++p) s += (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ? *p : '_';
  return s;
}

class DcfNaming : public testing::TestWithParam<Naming> {};

TEST_P(DcfNaming, ProtectReadModeAndDeleteObjects) {
  dcfcard::require_tools();
  tsup::require_tool("mattrib");
  const Naming& n = GetParam();
  const std::string img =
      tsup::fat_image("dcfnaming_" + tag(n) + ".img", 64, 32, "DCFNAMES");
  // Declared outside the body because they are filled during the boot and kept_files is compared
  // with the card afterwards.
  std::u16string movie, segment, kept, photo;
  std::vector<std::u16string> kept_files;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        if (!n.stamped) G_dcf->cfg.flags &= ~0x10000u;
        G_dcf->cfg.file_pfix_mode = n.pfix_mode;
        const dcf_cfg0_t c0{nullptr, u"DCIM", u"MEDIA", n.prefix};
        const dcf_cfg2_t c2{u"DCIM", u"MEDIA", n.prefix, nullptr, 0, 3, 4};
        // The two layouts take different structures through one untyped argument, so the pointer
        // must match n.impl.
        const void* cfg = n.impl == 0 ? static_cast<const void*>(&c0) : static_cast<const void*>(&c2);
        ASSERT_EQ(AMP_config_dmf(n.impl, 3, reinterpret_cast<VP_INT>(cfg)), 0);
        dcf_wait_refresh(50);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        // Fields run seconds, minutes, hours, day, month, year, with January as 0. The clock is
        // set just before the first recording so that its stamp matches n.first.
        sys_tm t{30, 20, 10, 1, 0, 2024, 0, 0, 0};
        sys_set_time(&t);
        movie = record(2, u"MP4", 0);
        ASSERT_EQ(movie, n.first);
        segment = record(2, u"MP4", 1);
        ASSERT_FALSE(segment.empty());
        kept = record(2, u"MP4", 0);
        photo = record(0, u"JPG", 0);
        ASSERT_FALSE(photo.empty());
        // Movie, kept and photo make three; the segment belongs to movie and is not counted.
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 3);
        dcf_root_t* all = dcf_get_root(2, 3);
        // The movie goes first and the photo second. Each pass ends with its object unprotected
        // and deleted, so the protected count starts again from 0.
        for (const std::u16string* obj : {&movie, &photo}) {
          const int type = obj == &movie ? 2 : 0;
          const VP_INT name = nm(obj->c_str());
          const std::string what = narrow(*obj);
          EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_MODE, {type, name}), 0) << what;
          EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {type, name, 1}), 0) << what;
          EXPECT_EQ(dcfu_is_readonly(obj->c_str()), 1) << what;
          if (type == 2) {
            // Protection is set through the main file's name but must reach the segment as well.
            EXPECT_EQ(dcfu_is_readonly(segment.c_str()), 1) << what;
          }
          EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_MODE, {type, name}), 1) << what;
          // One, although the movie has two read-only files: the counter counts objects.
          EXPECT_EQ(all->protected_count, 1) << what;
          // Protected: not deleted.
          EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {type, name}), -1) << what;
          EXPECT_EQ(dcfu_exists(obj->c_str()), 1) << what;
          EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {type, name, 0}), 0) << what;
          EXPECT_EQ(dcfu_is_readonly(obj->c_str()), 0) << what;
          EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_MODE, {type, name}), 0) << what;
          EXPECT_EQ(all->protected_count, 0) << what;
          // Unprotected: deleted with its segments.
          EXPECT_EQ(dcf_cmd(MW_DMF_DEL_FILE, {type, name}), 0) << what;
          EXPECT_TRUE(gone_soon(*obj)) << what;
          if (type == 2) {
            EXPECT_TRUE(gone_soon(segment)) << what;
          }
        }
        // Of the three objects only kept remains.
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 1);
        // A split movie merged into the one left: its main file and segment
        // continue that one's segment numbers.
        const std::u16string second = record(2, u"MP4", 0), second_seg = record(2, u"MP4", 1);
        ASSERT_FALSE(second_seg.empty());
        EXPECT_EQ(dcf_cmd(MW_DMF_MERGE_FILE, {2, nm(kept.c_str()), nm(second.c_str())}), 0);
        // Kept's own file plus the two files of the merged movie make 3, reachable as segments 1
        // and 2 below.
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_SEGMENT_NUM, {2, nm(kept.c_str())}), 3);
        EXPECT_EQ(dcfu_exists(second.c_str()), 0);
        EXPECT_EQ(dcfu_exists(second_seg.c_str()), 0);
        for (int k = 1; k <= 2; ++k) {
          char16_t seg[DCF_NAME_OUT] = {};
          EXPECT_EQ(dcf_cmd(MW_DMF_GET_SPLIT_FILE, {2, nm(kept.c_str()), reinterpret_cast<VP_INT>(seg), k, DCF_NAME_OUT}),
                    0);
          kept_files.push_back(seg);
        }
        kept_files.push_back(kept);
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3), 1);
        // What is left is protected and stays so, every file of it.
        EXPECT_EQ(dcf_cmd(MW_DMF_SET_FILE_MODE, {2, nm(kept.c_str()), 1}), 0);
        EXPECT_EQ(dcf_cmd(MW_DMF_GET_FILE_MODE, {2, nm(kept.c_str())}), 1);
      },
      dcfcard::options());
  // A failed ASSERT inside the body returns only from the lambda, so the outcome of the run is
  // checked here separately.
  ASSERT_TRUE(r.body_finished) << r.detail;
  tsup::expect_fsck_clean(img);
  // The merged object's three files are all that is left, all read-only.
  std::vector<std::string> want;
  // Keeps what follows the last backslash and puts the mtools form of the directory before it, so
  // both sides compare as the same kind of path.
  for (const std::u16string& f : kept_files) want.push_back("::/DCIM/101MEDIA/" + narrow(f.substr(f.rfind(u'\\') + 1)));
  // The main file was appended after its segments, so the list needs sorting before the
  // comparison.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dcfcard::card_files(img, "DCIM/101MEDIA"), want);
  int st = 0;
  const std::string attrs = tsup::mtools("mattrib -/ ::DCIM/101MEDIA", img, &st);
  EXPECT_EQ(st, 0) << attrs;
  for (const std::string& f : want) {
    const std::size_t at = attrs.find(f);
    ASSERT_NE(at, std::string::npos) << attrs;
    // The match begins at the path, so the attribute letters lie between the line's start and that
    // point. Searching only there keeps an R in a file name from passing as the read-only mark. On
    // the first line there is no earlier newline and the start is 0.
    const std::size_t line = attrs.rfind('\n', at), begin = line == std::string::npos ? 0 : line + 1;
    EXPECT_NE(attrs.substr(begin, at - begin).find('R'), std::string::npos) << f;
  }
  // Reached only when no fatal assertion returned earlier; otherwise the image stays on disk.
  std::remove(img.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryBootNaming, DcfNaming, testing::ValuesIn(kNamings),
                         [](const testing::TestParamInfo<Naming>& i) { return tag(i.param); });

}  // namespace
