// The AVI edit manager's command layer: the free-space gate and the edit
// list checks in the AVI editor's own words, and a merge list of one movie.
#include <gtest/gtest.h>

#include "mw/editor.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "free_space.h"
#include "mw_fixture.h"
#include "storage/ff.h"

namespace {

class AviEdit : public mwtest::MwTest {};

using mwtest::set_free_kb;

// One command in the AVI editor's words: free KB, edit-list length, the
// result and the line it prints.
struct Row {
  std::uint32_t code, free_kb, count;
  int result;
  const char* said;
};
constexpr Row kRows[] = {
    {0x11, 12287, 1, -2, "edtmgr_avi_divide(): Not enough space. Required: 12288 free: 12287 KB"},
    {0x12, 12287, 1, -2, "edtmgr_avi_crop(): Not enough space. Required: 12288 free: 12287 KB"},
    {0x13, 12287, 1, -2, "edtmgr_avi_partial_delete(): Not enough space. Required: 12288 free: 12287 KB"},
    {0x14, 12287, 2, -2, "edtmgr_avi_merge(): Not enough space. Required: 12288 free: 12287 KB"},
    {0x11, 12288, 0, -1, "edtmgr_avi_divide(): Edit list empty"},
    {0x12, 12288, 2, -1, "edtmgr_avi_crop(): Warning! Edit list entry = 2, only 1st entry will be cropped!"},
    {0x13, 12288, 2, -1,
     "edtmgr_avi_partial_delete(): Warning! Edit list entry = 2, only 1st entry will be partial deleted!"},
    // Nothing to merge into the one movie: done, where the ISO editor fails.
    {0x14, 12288, 1, 0, "edtmgr_avi_merge(): Edit list index = 0"},
};

TEST_F(AviEdit, TheGateAndTheEditListSpeakAsTheAviEditor) {
  run([] {
    char16_t list[2][64] = {u"D:\\DCIM\\100MEDIA\\MOVI0001.AVI", u"D:\\DCIM\\100MEDIA\\MOVI0002.AVI"};
    mw_editor_inst_t ed{};
    ed.list = &list[0][0];
    for (const Row& r : kRows) {
      SCOPED_TRACE(r.said);
      set_free_kb(r.free_kb);
      ed.list_count = r.count;
      EXPECT_EQ(fmt_aviedit.process(nullptr, r.code, reinterpret_cast<VP_INT>(&ed), 0), r.result);
      EXPECT_TRUE(fake::logged(r.said));
      fake::s().log.clear();
    }
  });
}

}  // namespace
