// The ISO edit manager's table: kind, probe, the free-space gate and the
// edit-list checks of the edits.
#include <gtest/gtest.h>

#include "mw/editor.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "free_space.h"
#include "mw_fixture.h"
#include "storage/ff.h"
#include "../isoedit_priv.h"

#include <cstdio>

namespace {

class IsoEdit : public mwtest::MwTest {};

TEST_F(IsoEdit, KindAndProbeOfTheEditManager) {
  run([] {
    EXPECT_EQ(fmt_isoedit.func(MW_FMT_GET_KIND, 0), 4);
    struct Probe {
      const char16_t* name;
      int want;
    };
    for (const Probe& p : {Probe{u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", 0}, Probe{u"D:\\A\\CLIP.mov", 0},
                           Probe{u"D:\\A\\CLIP.MP4", 0}, Probe{u"D:\\A\\CLIP.3gp", 0}, Probe{u"D:\\A\\CLIP.avi", -1},
                           Probe{u"D:\\A\\CLIP", -1}})
      EXPECT_EQ(fmt_isoedit.func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(p.name)), p.want)
          << static_cast<int>(p.name[10]);
    EXPECT_EQ(fmt_isoedit.func(0xb3000112u, 0), -1);
    EXPECT_TRUE(fake::logged("ISODEMUX fmt_isoedit_func() no such command 0xb3000112"));
  });
}

TEST_F(IsoEdit, UnknownCodesFailAndMakerDataAndThumbnailNeedAnEntry) {
  run([] {
    mw_editor_inst_t ed{};
    for (std::uint32_t code : {3u, 0x17u}) {
      EXPECT_EQ(fmt_isoedit.process(nullptr, code, reinterpret_cast<VP_INT>(&ed), 0), -1) << code;
    }
    EXPECT_FALSE(fake::logged("isoedit: not built"));
    EXPECT_EQ(fmt_isoedit.process(nullptr, 0x30, reinterpret_cast<VP_INT>(&ed), 0), -1);
    EXPECT_TRUE(fake::logged("fmt_isoedit_process: unknown function"));
    EXPECT_EQ(fmt_isoedit.open(nullptr), 0);
    EXPECT_EQ(fmt_isoedit.close(nullptr), 0);
  });
}

using mwtest::set_free_kb;

struct GateCase {
  std::uint32_t code;
  const char* fn;
  const char* verb;
};
constexpr GateCase kGateCases[] = {{0x11, "edtmgr_iso_divide()", "divided"},
                                   {0x12, "edtmgr_iso_crop()", "cropped"},
                                   {0x13, "edtmgr_iso_partial_delete()", "partial deleted"},
                                   {0x14, "edtmgr_iso_merge()", nullptr}};

TEST_F(IsoEdit, EditsNeed12288KbFreeAndAnEditList) {
  run([] {
    char16_t list[2][64] = {u"D:\\DCIM\\100MEDIA\\MOV_0001.MP4", u"D:\\DCIM\\100MEDIA\\MOV_0002.MP4"};
    mw_editor_inst_t ed{};
    ed.list = &list[0][0];
    for (const GateCase& g : kGateCases) {
      char want[160];
      SCOPED_TRACE(g.fn);
      // One KB short: refused before anything is looked at.
      set_free_kb(12287);
      ed.list_count = 2;
      EXPECT_EQ(fmt_isoedit.process(nullptr, g.code, reinterpret_cast<VP_INT>(&ed), 0), -2);
      std::snprintf(want, sizeof want, "%s: Not enough space. Required: 12288 free: 12287 KB", g.fn);
      EXPECT_TRUE(fake::logged(want));
      fake::s().log.clear();
      // Exactly enough: past the gate, on to the movie (none here).
      set_free_kb(12288);
      EXPECT_EQ(fmt_isoedit.process(nullptr, g.code, reinterpret_cast<VP_INT>(&ed), 0), -1);
      std::snprintf(want, sizeof want, "%s: Not enough space. Required: 12288 free: 12288 KB", g.fn);
      EXPECT_FALSE(fake::logged(want));
      if (g.verb != nullptr) {
        std::snprintf(want, sizeof want, "%s: Warning! Edit list entry = 2, only 1st entry will be %s!", g.fn, g.verb);
        EXPECT_TRUE(fake::logged(want));
        ed.list_count = 0;
        EXPECT_EQ(fmt_isoedit.process(nullptr, g.code, reinterpret_cast<VP_INT>(&ed), 0), -1);
        std::snprintf(want, sizeof want, "%s: Edit list empty", g.fn);
        EXPECT_TRUE(fake::logged(want));
      } else {
        ed.list_count = 1;
        EXPECT_EQ(fmt_isoedit.process(nullptr, g.code, reinterpret_cast<VP_INT>(&ed), 0), -1);
        EXPECT_TRUE(fake::logged("edtmgr_iso_merge(): Edit list index = 0"));
      }
      fake::s().log.clear();
    }
  });
}

// The edits read a file's size to form a result's mdat header, to
// cap a physical merge at 3840000 KB and to place a merge's fill frames.
// Sizes past 2^31 come back whole: the edits subtract header offsets from
// them and the merge cap compares them in KB, so a wrapped size would fail
// a result after its source was split, or let an over-large merge through.
TEST_F(IsoEdit, FileSizesOf2GiBAndMoreAreRead) {
  run([] {
    const char16_t* name = u"D:\\DCIM\\100MEDIA\\MOV_0001.MP4";
    EXPECT_EQ(isoedit::file_size(name), -1) << "no file";
    fake::s().files[name] = {};
    for (std::uint64_t size : {0ull, 0x7ffff000ull, 0x80000000ull, 0x80001000ull, 0xffffffffull}) {
      fake::s().stat_sizes[name] = size;
      EXPECT_EQ(isoedit::file_size(name), static_cast<std::int64_t>(size)) << size;
    }
  });
}

}  // namespace
