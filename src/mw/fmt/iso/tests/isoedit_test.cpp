// The ISO edit manager's table: kind, probe and the commands not built yet.
#include <gtest/gtest.h>

#include "mw/editor.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "mw_fixture.h"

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
                           Probe{u"D:\\A\\CLIP.MP4", 0}, Probe{u"D:\\A\\CLIP.avi", -1}, Probe{u"D:\\A\\CLIP", -1}})
      EXPECT_EQ(fmt_isoedit.func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(p.name)), p.want)
          << static_cast<int>(p.name[10]);
    EXPECT_EQ(fmt_isoedit.func(0xb3000112u, 0), -1);
    EXPECT_TRUE(fake::logged("ISODEMUX fmt_isoedit_func() no such command 0xb3000112"));
  });
}

TEST_F(IsoEdit, EditsStillToComeAnswerNotBuiltAndUnknownCodesFail) {
  run([] {
    mw_editor_inst_t ed{};
    for (std::uint32_t code : {3u, 0x11u, 0x12u, 0x13u, 0x14u, 0x17u}) {
      EXPECT_EQ(fmt_isoedit.process(nullptr, code, reinterpret_cast<VP_INT>(&ed), 0), -1) << code;
    }
    EXPECT_TRUE(fake::logged("isoedit: not built"));
    EXPECT_EQ(fmt_isoedit.process(nullptr, 0x30, reinterpret_cast<VP_INT>(&ed), 0), -1);
    EXPECT_TRUE(fake::logged("fmt_isoedit_process: unknown function"));
    EXPECT_EQ(fmt_isoedit.open(nullptr), 0);
    EXPECT_EQ(fmt_isoedit.close(nullptr), 0);
  });
}

}  // namespace
