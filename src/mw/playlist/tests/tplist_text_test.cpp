// The text playlist's hex fields, names and numbers, and the playlist class
// entry's registration rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "mw_fixture.h"
#include "tplist.h"

namespace {

using mwtest::MwTest;

// Checks the helpers that turn numbers and names into text and back, then drives the class entry
// by command number. The helper tests call the functions directly and need no playlist context.
// The last test depends on its order: it sends commands while nothing is registered, registers the
// text playlist, and then reads and changes the configuration through it.
TEST(TplistText, HexFieldsAreLowerCaseFixedWidthAndRefuseWhatDoesNotFit) {
  struct Case {
    std::uint32_t v;
    int nbytes;
    int result;
    const char16_t* text;
  };
  const Case cases[] = {
      {0x4f, 0, 8, u"0000004f"},     {0xffffffffu, 0, 8, u"ffffffff"}, {0xabcd, 2, 4, u"abcd"},
      {0xff, 1, 2, u"ff"},           {0x100, 1, -1, nullptr},          {0xfff, 1, -1, nullptr},
      {0x10000, 2, -1, nullptr},     {0, 2, 4, u"0000"},
  };
  for (const Case& c : cases) {
    char16_t out[12];
    // Each unit becomes 0x5555, so a refused value such as 0x100 in one byte can be seen to leave
    // the buffer untouched.
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(uitohex(c.v, out, c.nbytes), c.result) << c.v;
    if (c.text != nullptr) {
      EXPECT_EQ(std::u16string(out), c.text);
    } else {
      EXPECT_EQ(out[0], 0x5555) << "nothing written";
    }
  }
  // Parsing stops at the separator, which lets the list reader pass a pointer into the middle of a
  // line.
  EXPECT_EQ(hextoui(u"ab|"), 0xabu);
  EXPECT_EQ(hextoui(u"AB"), 0xabu);
  EXPECT_EQ(hextoui(u""), 0u);
  EXPECT_EQ(hextoui(u"123456789"), 0x12345678u);  // at most eight digits
  char16_t r[20];
  EXPECT_EQ(uitohex64(0x3e40000000000000ull, r, 0), 16);
  EXPECT_EQ(std::u16string(r), u"3e40000000000000");
  EXPECT_EQ(hextoui64(u"3E40000000000000|"), 0x3e40000000000000ull);
}

// The digits are counted back from the full stop, so 0007 gives 7. Zero means no number: letters
// in the digit places or a missing full stop both end there.
TEST(TplistText, NumbersComeFromTheDigitsBeforeTheLastFullStop) {
  EXPECT_EQ(tplist_fn_to_id(u"D:\\MISC\\pPist0007.pls", 0, 4), 7u);
  EXPECT_EQ(tplist_fn_to_id(u"D:\\MISC\\pPist0999.pls", 0, 4), 999u);
  EXPECT_EQ(tplist_fn_to_id(u"D:\\MISC\\pPistABCD.pls", 0, 4), 0u);
  EXPECT_EQ(tplist_fn_to_id(u"D:\\MISC\\nodot", 0, 4), 0u);
  // With the directory's digits: F | D << 17.
  EXPECT_EQ(tplist_fn_to_id(u"D:\\DCIM\\123MEDIA\\MOVI0042.MP4", 3, 4), 42u | (123u << 17));
  // The three units that open the directory name are MED, not digits, so the whole answer is 0
  // even though 0042 would parse.
  EXPECT_EQ(tplist_fn_to_id(u"D:\\DCIM\\MEDIA\\MOVI0042.MP4", 3, 4), 0u);
}

// Two decimal digits take the place of two name units, so 99 is the highest segment and 100 is
// refused. The full name has 29 characters, so a capacity of 20 is refused too.
TEST(TplistText, SegmentNamesReplaceTheTwoUnitsBeforeTheFileNumber) {
  char16_t out[64];
  ASSERT_EQ(tplist_segment_name(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", 4, 2, out, 64), 0);
  EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\100MEDIA\\MO020001.MP4");
  ASSERT_EQ(tplist_segment_name(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", 4, 99, out, 64), 0);
  EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\100MEDIA\\MO990001.MP4");
  EXPECT_EQ(tplist_segment_name(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", 4, 100, out, 64), -1);
  EXPECT_EQ(tplist_segment_name(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", 4, 2, out, 20), -1);  // no room
}

class TplistClass : public MwTest {};

TEST_F(TplistClass, RegistrationIsOnceAndUnregisteredCommandsSaySo) {
  run([] {
    mw_pending_set_hook(nullptr);  // the class entry's own answers
    EXPECT_EQ(mw_playlist_cmd(0xbd000002u, 0, 0), -1);
    EXPECT_EQ(mw_playlist_cmd(0xbd000003u, 0, 0), -1);
    EXPECT_FALSE(fake::logged("No Playlist was registered."));  // 2 and 3 are silent
    EXPECT_EQ(mw_playlist_cmd(0xbd000004u, 0, 0), -1);
    EXPECT_TRUE(fake::logged("No Playlist was registered."));
    // The earlier message would satisfy the next check, so the log is emptied first.
    fake::s().log.clear();
    EXPECT_EQ(mw_playlist_cmd(0xbd000011u, 0, 0), -1);
    EXPECT_TRUE(fake::logged("No Playlist was registered."));
    EXPECT_EQ(mw_playlist_cmd(0xbd000001u, reinterpret_cast<VP_INT>(&plist_text_ops), 0), 0);
    // A second registration is refused while one stands, and the registry must still point at the
    // first table.
    EXPECT_EQ(mw_playlist_cmd(0xbd000001u, reinterpret_cast<VP_INT>(&plist_avchd_ops), 0), -1);
    EXPECT_EQ(mw_registry.playlist, &plist_text_ops);
    for (std::uint32_t id : {0xbd000002u, 0xbd000003u, 0xbd000004u, 0xbd000005u})
      EXPECT_EQ(mw_playlist_cmd(id, 0, 0), 0) << std::hex << id;
    // No text playlist operation for these.
    for (std::uint32_t id : {0xbd00002fu, 0xbd000032u, 0xbd000036u, 0xbd000037u})
      EXPECT_EQ(mw_playlist_cmd(id, 0, 0), -1) << std::hex << id;
    // The configuration needs its three strings; read back as set.
    const VP_INT bad[4] = {reinterpret_cast<VP_INT>(u"MISC"), 0, reinterpret_cast<VP_INT>(u"pls"), 4};
    // The second string is null, which is enough to refuse the record.
    EXPECT_EQ(mw_playlist_cmd(0xbd000010u, reinterpret_cast<VP_INT>(bad), 0), -1);
    EXPECT_TRUE(fake::logged("invalid parameters for Text playlist configuration"));
    const VP_INT good[4] = {reinterpret_cast<VP_INT>(u"LISTS"), reinterpret_cast<VP_INT>(u"pl"),
                            reinterpret_cast<VP_INT>(u"txt"), 3};
    EXPECT_EQ(mw_playlist_cmd(0xbd000010u, reinterpret_cast<VP_INT>(good), 0), 0);
    // The sizes match the context's own arrays, since the strings are copied out without a
    // capacity.
    char16_t dir[32] = {}, pre[9] = {}, ext[4] = {};
    std::int32_t digits = 0;
    const VP_INT out[4] = {reinterpret_cast<VP_INT>(dir), reinterpret_cast<VP_INT>(pre),
                           reinterpret_cast<VP_INT>(ext), reinterpret_cast<VP_INT>(&digits)};
    EXPECT_EQ(mw_playlist_cmd(0xbd000038u, reinterpret_cast<VP_INT>(out), 0), 0);
    EXPECT_EQ(std::u16string(dir), u"LISTS");
    EXPECT_EQ(std::u16string(pre), u"pl");
    EXPECT_EQ(std::u16string(ext), u"txt");
    EXPECT_EQ(digits, 3);
  });
}

}  // namespace
