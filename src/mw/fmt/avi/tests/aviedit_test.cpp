// The AVI edit manager's command layer: the free-space gate and the edit
// list checks in the AVI editor's own words, and a merge list of one movie.
#include <gtest/gtest.h>

#include <cstdio>

#include "mw/editor.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "free_space.h"
#include "mw_fixture.h"
#include "storage/ff.h"

namespace {

class AviEdit : public mwtest::MwTest {};

using mwtest::set_free_kb;

struct GateCase {
  std::uint32_t code;
  const char* fn;
  const char* verb;
};
constexpr GateCase kGateCases[] = {{0x11, "edtmgr_avi_divide()", "divided"},
                                   {0x12, "edtmgr_avi_crop()", "cropped"},
                                   {0x13, "edtmgr_avi_partial_delete()", "partial deleted"},
                                   {0x14, "edtmgr_avi_merge()", nullptr}};

TEST_F(AviEdit, EditsNeed12288KbFreeAndAnEditListAndAMergeOfOneMovieIsDone) {
  run([] {
    char16_t list[2][64] = {u"D:\\DCIM\\100MEDIA\\MOVI0001.AVI", u"D:\\DCIM\\100MEDIA\\MOVI0002.AVI"};
    mw_editor_inst_t ed{};
    ed.list = &list[0][0];
    for (const GateCase& g : kGateCases) {
      char want[160];
      SCOPED_TRACE(g.fn);
      set_free_kb(12287);
      ed.list_count = 2;
      EXPECT_EQ(fmt_aviedit.process(nullptr, g.code, reinterpret_cast<VP_INT>(&ed), 0), -2);
      std::snprintf(want, sizeof want, "%s: Not enough space. Required: 12288 free: 12287 KB", g.fn);
      EXPECT_TRUE(fake::logged(want));
      fake::s().log.clear();
      // Exactly enough: past the gate, on to the movie (none here).
      set_free_kb(12288);
      EXPECT_EQ(fmt_aviedit.process(nullptr, g.code, reinterpret_cast<VP_INT>(&ed), 0), -1);
      std::snprintf(want, sizeof want, "%s: Not enough space. Required: 12288 free: 12288 KB", g.fn);
      EXPECT_FALSE(fake::logged(want));
      if (g.verb != nullptr) {
        std::snprintf(want, sizeof want, "%s: Warning! Edit list entry = 2, only 1st entry will be %s!", g.fn, g.verb);
        EXPECT_TRUE(fake::logged(want));
        ed.list_count = 0;
        EXPECT_EQ(fmt_aviedit.process(nullptr, g.code, reinterpret_cast<VP_INT>(&ed), 0), -1);
        std::snprintf(want, sizeof want, "%s: Edit list empty", g.fn);
        EXPECT_TRUE(fake::logged(want));
      } else {
        // Nothing to merge into the one movie: done, unlike the ISO editor.
        ed.list_count = 1;
        EXPECT_EQ(fmt_aviedit.process(nullptr, g.code, reinterpret_cast<VP_INT>(&ed), 0), 0);
        EXPECT_TRUE(fake::logged("edtmgr_avi_merge(): Edit list index = 0"));
      }
      fake::s().log.clear();
    }
  });
}

}  // namespace
