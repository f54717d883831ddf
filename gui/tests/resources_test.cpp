// Resource loaders on the build's ROM files and on damaged copies of them.
#include <cstring>

#include "gui_fixture.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using guitest::GuiTest;

std::uint32_t rd32(const std::vector<std::uint8_t>& b, std::size_t o) {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
}
void wr32(std::vector<std::uint8_t>& b, std::size_t o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void wr16(std::vector<std::uint8_t>& b, std::size_t o, std::uint16_t v) {
  b[o] = static_cast<std::uint8_t>(v);
  b[o + 1] = static_cast<std::uint8_t>(v >> 8);
}

// An independent reader checks the built files: offsets inside the file,
// terminated UTF-16LE strings, RLE rows of exactly width pixels, offset-0
// fallback of the translated tables.
TEST(GuiRomFiles, IndependentReaderAcceptsTheBuiltFiles) {
  tsup::require_tool(tsup::python3());
  int status = -1;
  const std::string out =
      tsup::run(tsup::python3() + " " + std::string(LUMORA_GUI_TEST_DIR) + "/res_reader.py " + std::string(LUMORA_GUI_ROM_DIR), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("fonts 5 heights [12, 16, 20, 24, 27]"), std::string::npos) << out;
  EXPECT_NE(out.find("strings 10 x 768 t0[2]=English t1[2]=英语 t1[12]=S012"), std::string::npos) << out;
  EXPECT_NE(out.find("bitmaps 2 x 452 checked 904"), std::string::npos) << out;
}

class Resources : public GuiTest {};

TEST_F(Resources, UntranslatedStringsReadAsTableZeroAndLoadedTablesAreNotReadAgain) {
  run([] {
    ASSERT_EQ(gobj_load_strings_rom(), 10);
    EXPECT_EQ(str(0, 0), u"null");
    ASSERT_EQ(gobj_select_strtable(9), 0);
    EXPECT_EQ(gobj_ctx.str_current_index, 9);
    // Offset 0 in a translated table, string 0 included, is table 0's string.
    EXPECT_EQ(gobj_string(9, 0), gobj_string(0, 0));
    EXPECT_EQ(gobj_string(9, 38), gobj_string(0, 38));
    EXPECT_EQ(gobj_string(9, 767), gobj_string(0, 767));
    EXPECT_EQ(str(9, 11), u"日本語");
    EXPECT_EQ(str(0, 767), u"CAR LAMP OPEN");  // the last id, with its text
    const int reads = fake::s().rom_reads;
    EXPECT_EQ(gobj_load_one_strtable_rom(9), 0);
    EXPECT_EQ(fake::s().rom_reads, reads);
    // Past the table and past the tables.
    EXPECT_EQ(gobj_string(0, 768), nullptr);
    EXPECT_EQ(gobj_select_strtable(10), -1);
    EXPECT_EQ(gobj_ctx.str_current_index, 9);
  });
}

TEST_F(Resources, ReplacedStringIsCutToTheLengthOfTheOldOne) {
  run([] {
    ASSERT_EQ(gobj_load_strings_rom(), 10);
    const char16_t* before41 = gobj_string(0, 42);
    ASSERT_EQ(str(0, 41), u"00");
    ASSERT_EQ(gobj_replace_string(0, 41, u"59"), 0);
    EXPECT_EQ(str(0, 41), u"59");
    ASSERT_EQ(gobj_replace_string(0, 41, u"1234"), 0);
    EXPECT_EQ(str(0, 41), u"12");
    EXPECT_EQ(gobj_string(0, 42), before41);
    EXPECT_EQ(str(0, 42), u"S042");  // the next string is untouched
    // A string of table 3 that falls back to table 0 changes table 0's text.
    ASSERT_EQ(gobj_replace_string(3, 40, u"12:34:"), 0);
    EXPECT_EQ(str(0, 40), u"12:34:");
  });
}

// Strings without an English text are the ones the applications fill in
// at run time (a file name in the pop-up, 734; the version, 305): their
// placeholder takes texts of up to 31 characters, and a short text in
// between leaves that room. Real texts keep theirs after a shorter one too.
TEST_F(Resources, ReplacementKeepsTheRoomTheStringWasLoadedWith) {
  run([] {
    ASSERT_EQ(gobj_load_strings_rom(), 10);
    ASSERT_EQ(str(0, 734), u"S734");
    const std::u16string name31 = u"20130101-0000_0001.MP4 00:00:59";
    ASSERT_EQ(name31.size(), 31u);
    struct Case {
      int table, id;
      std::u16string text, shown;
    } cases[] = {
        {0, 734, name31, name31},
        {0, 734, u"x", u"x"},
        {0, 734, name31, name31},
        {0, 734, name31 + u"!", name31},  // one past the room
        {0, 305, u" 1.00 build 20130101", u" 1.00 build 20130101"},
        {4, 305, u"abc", u"abc"},  // table 4 falls back to table 0's string
        {4, 305, name31, name31},
        {0, 41, u"5", u"5"},       // "00"
        {0, 41, u"59", u"59"},
        {0, 41, u"591", u"59"},
    };
    for (const Case& c : cases) {
      ASSERT_EQ(gobj_replace_string(c.table, c.id, c.text.c_str()), 0);
      EXPECT_EQ(str(c.table, c.id), c.shown) << c.id << " after " << c.text.size() << " units";
      const std::u16string next = c.id == 734 ? u"S735" : c.id == 305 ? u"S306" : u"S042";
      EXPECT_EQ(str(0, c.id + 1), next) << "the next string is untouched";
    }
  });
}

TEST_F(Resources, FontLookupFallsBackToFontZeroPageZero) {
  run([] {
    ASSERT_EQ(gobj_load_fonts_rom(), 5);
    int font = -1, covered = -1;
    struct Case {
      int height, code, font, covered, first;
    } cases[] = {
        {16, 'A', 1, 1, 0x20},
        {27, 0x44f, 4, 1, 0x400},
        {16, 0x7f, 1, 1, 0xa0},    // 0x7f: inside, no glyph
        {16, 0x2000, 1, 1, -1},    // between pages: the next page, whose range
                                   // leaves it out
        {16, 0xfffe, 0, 0, 0x20},  // past every font's range
        {13, 'A', 0, 0, 0x20},     // no font of that height
        {12, 0xffff, 0, 0, 0x20},
    };
    for (const auto& c : cases) {
      gobj_page_t* p = gobj_find_page(c.height, c.code, &font, &covered);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(font, c.font) << c.height << " " << c.code;
      EXPECT_EQ(covered, c.covered) << c.height << " " << c.code;
      if (c.first >= 0) {
        EXPECT_EQ(p->first, c.first) << c.height << " " << c.code;
      } else {
        EXPECT_GT(p->first, c.code);
        EXPECT_EQ(gobj_glyph_width(p, c.code), 0);
      }
      if (!c.covered) {
        EXPECT_EQ(p, &gobj_ctx.pages[0]);
      }
    }
    EXPECT_EQ(gobj_glyph_width(gobj_find_page(16, 0x7f, nullptr, nullptr), 0x7f), 0);
  });
}

TEST_F(Resources, LayoutFontChainAndPagesLoadOnFirstUse) {
  run([] {
    ASSERT_EQ(gobj_load_fonts_rom(), 5);
    ASSERT_EQ(gobj_load_font_page(1, GOBJ_SRC_ROM, 24, '?'), 0);
    const gobj_font_t& f = gobj_ctx.fonts[3];
    EXPECT_EQ(f.height, 24);
    EXPECT_EQ(f.state, 3);
    EXPECT_EQ(gobj_first_font_page(1), &gobj_ctx.pages[f.first_page]);
    EXPECT_EQ(gobj_ctx.chain_last[1], &gobj_ctx.pages[f.last_page]);
    EXPECT_EQ(gobj_ctx.pages[f.first_page].loaded, 24);
    EXPECT_EQ(gobj_ctx.pages[f.first_page + 1].loaded,
              0);  // only the page holding '?'
    EXPECT_GT(gobj_glyph_width(&gobj_ctx.pages[f.first_page], '?'), 0);
    // A font already linked: the chain is taken as it stands, nothing loaded.
    const int reads = fake::s().rom_reads;
    ASSERT_EQ(gobj_load_font_page(0, GOBJ_SRC_ROM, 24, 'A'), 0);
    EXPECT_EQ(fake::s().rom_reads, reads);
    EXPECT_EQ(gobj_first_font_page(0), &gobj_ctx.pages[f.first_page]);
    EXPECT_EQ(gobj_ctx.chain_last[0], &gobj_ctx.pages[f.last_page]);
  });
}

TEST_F(Resources, BitmapLoadedTwiceIsReadOnceAndOneUnloadReleasesIt) {
  run([] {
    const std::uint32_t free0 = pool1_free();
    ASSERT_EQ(gobj_load_bitmaps_rom(), 2);
    gobj_ctx.cur_layout[0] = 0;
    const std::uint32_t free1 = pool1_free();
    const int reads = fake::s().rom_reads;
    std::uint8_t* b = gobj_load_one_bmp_rom(0, 451);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(fake::s().rom_reads, reads + 1);
    EXPECT_EQ(gobj_load_one_bmp_rom(0, 451), b);
    EXPECT_EQ(fake::s().rom_reads, reads + 1);
    const gobj_bmp_entry_t& e = gobj_ctx.bmp_current[0][451];
    EXPECT_EQ(e.state, 1);
    EXPECT_EQ(e.refs, 1);
    EXPECT_EQ(gobj_bmp_width(b), 32);
    EXPECT_LT(pool1_free(), free1);
    EXPECT_EQ(gobj_unload_one_bmp(0, 451), 0);
    EXPECT_EQ(e.state, 0);
    EXPECT_EQ(e.bitmap, nullptr);
    EXPECT_EQ(pool1_free(), free1);
    EXPECT_EQ(gobj_load_one_bmp_rom(0, 452), nullptr);  // one past the table
    EXPECT_EQ(gobj_load_one_bmp_rom(0, -1), nullptr);
    EXPECT_LT(pool1_free(), free0);
  });
}

TEST_F(Resources, EveryRomBitmapDecodesToWholeRows) {
  run([] {
    ASSERT_EQ(gobj_load_bitmaps_rom(), 2);
    for (int t = 0; t < 2; ++t) {
      gobj_ctx.bmp_current[0] = gobj_ctx.bmp_table[t];
      for (int id = 0; id < 452; ++id) {
        const std::uint8_t* b = gobj_load_one_bmp_rom(0, id);
        ASSERT_NE(b, nullptr) << t << " " << id;
        const gobj_bmp_entry_t& e = gobj_ctx.bmp_current[0][id];
        EXPECT_EQ(rd32({b + 12, b + 16}, 0), e.size - 16);
        EXPECT_EQ(gobj_bmp_check(b, e.size), 0);
        gobj_unload_one_bmp(0, id);
      }
    }
  });
}

// Damaged resource files: the loader refuses them and leaves the resource
// empty instead of reading or writing past what the file holds.
TEST_F(Resources, DamagedFilesAreRefusedAndLeaveTheResourceEmpty) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"font page count past the file", "fonts.bin", [](auto& b) { wr16(b, 128, 0xffff); }},
      {"font page outside its font", "fonts.bin", [](auto& b) { wr16(b, 146 + 4, 0x7fff); }},
      {"font page data past the end", "fonts.bin",
       [](auto& b) { wr32(b, 146 + 48 * 5 + 12, static_cast<std::uint32_t>(b.size() - 10)); }},
      {"font page size not its rows", "fonts.bin", [](auto& b) { wr32(b, 146 + 48 * 5 + 20, 4); }},
      {"fonts cut short", "fonts.bin", [](auto& b) { b.resize(100); }},
      {"string table past the end", "strings.bin", [](auto& b) { wr32(b, 32 + 40 + 4, 0x7ffffff0); }},
      {"string data size past the end", "strings.bin", [](auto& b) { wr32(b, 32, 0x10000000); }},
      {"string table count", "strings.bin", [](auto& b) { wr16(b, 6, 0x400); }},
      {"bitmap tables past the end", "bitmaps.bin", [](auto& b) { wr16(b, 10, 0x7fff); }},
      {"no file", "strings.bin", [](auto& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    guitest::load_build_rom();
    auto& bytes = fake::s().rom[c.file];
    c.damage(bytes);
    if (bytes.empty()) fake::s().rom.erase(c.file);
    run([&c] {
      const std::uint32_t free0 = pool1_free();
      if (std::strcmp(c.file, "fonts.bin") == 0) {
        EXPECT_EQ(gobj_load_fonts_rom(), -1);
        EXPECT_EQ(gobj_ctx.font_count, 0);
        EXPECT_EQ(gobj_find_page(16, 'A', nullptr, nullptr), nullptr);
      } else if (std::strcmp(c.file, "strings.bin") == 0) {
        EXPECT_EQ(gobj_load_strings_rom(), -1);
        EXPECT_EQ(gobj_ctx.str_current, nullptr);
        EXPECT_EQ(gobj_string(0, 0), nullptr);
      } else {
        EXPECT_EQ(gobj_load_bitmaps_rom(), -1);
        EXPECT_EQ(gobj_ctx.bmp_table[0], nullptr);
        EXPECT_EQ(gobj_load_one_bmp_rom(0, 0), nullptr);
      }
      EXPECT_EQ(pool1_free(), free0);
    });
  }
}

TEST_F(Resources, DamagedEntriesInsideASoundFileAreUnusable) {
  auto& s = fake::s().rom["strings.bin"];
  const std::uint32_t t0 = rd32(s, 32 + 40);
  wr32(s, t0 + 4 * 5, 3);         // odd offset
  wr32(s, t0 + 4 * 6, 0x100000);  // past the data
  auto& b = fake::s().rom["bitmaps.bin"];
  wr32(b, 32 + 16 * 7,
       static_cast<std::uint32_t>(b.size() - 8));  // bitmap 7 past the end
  const std::uint32_t off8 = rd32(b, 32 + 16 * 8);
  b[off8 + 16] = 0x7f;  // bitmap 8: a run of 128 pixels in a 32-pixel row
  const std::uint32_t off9 = rd32(b, 32 + 16 * 9);
  wr32(b, off9 + 12, 5);  // bitmap 9: pixel data length not its size - 16
  auto& f = fake::s().rom["fonts.bin"];
  const std::uint32_t page0 = rd32(f, 146 + 48 * 5 + 12);
  wr16(f, page0 + 2, 0xffff);  // column table of page 0 past its rows
  run([] {
    ASSERT_EQ(gobj_load_strings_rom(), 10);
    EXPECT_EQ(gobj_string(0, 5), nullptr);
    EXPECT_EQ(gobj_string(0, 6), nullptr);
    EXPECT_EQ(str(0, 7), u"Deutsch");
    ASSERT_EQ(gobj_load_bitmaps_rom(), 2);
    gobj_ctx.cur_layout[0] = 0;
    EXPECT_EQ(gobj_load_one_bmp_rom(0, 7), nullptr);
    EXPECT_EQ(gobj_load_one_bmp_rom(0, 8), nullptr);
    EXPECT_EQ(gobj_load_one_bmp_rom(0, 9), nullptr);
    EXPECT_NE(gobj_load_one_bmp_rom(0, 10), nullptr);
    ASSERT_EQ(gobj_load_fonts_rom(), 5);
    EXPECT_EQ(gobj_load_page(&gobj_ctx.pages[0], GOBJ_SRC_ROM), -1);
    EXPECT_EQ(gobj_ctx.pages[0].loaded, 0);
    EXPECT_EQ(gobj_glyph_width(&gobj_ctx.pages[0], 'A'), 0);
  });
}

// The same files from the resource directory of a card, through the file API.
TEST_F(Resources, ResourceDirectoryIsReadThroughTheFileApi) {
  for (const char* n : {"fonts.bin", "strings.bin", "bitmaps.bin"})
    fake::s().files[u"d:\\resource\\" + fake::u(n)] = fake::s().rom[n];
  fake::s().rom.clear();
  run([] {
    EXPECT_EQ(gobj_load_fonts_pack(), 5);
    ASSERT_EQ(gobj_load_strings_pack(), 10);
    EXPECT_EQ(gobj_ctx.str_source, GOBJ_SRC_DIR);
    EXPECT_EQ(gobj_select_strtable(1), 0);
    EXPECT_EQ(str(1, 3), u"简体中文");
    ASSERT_EQ(gobj_load_bitmaps_pack(), 2);
    gobj_ctx.cur_layout[0] = 1;
    gobj_ctx.bmp_current[0] = gobj_ctx.bmp_table[1];
    EXPECT_NE(gobj_load_one_bmp_pack(0, 3), nullptr);
    ASSERT_EQ(gobj_load_font_page(0, GOBJ_SRC_DIR, 16, 'A'), 0);
    EXPECT_GT(gobj_glyph_width(gobj_first_font_page(0), 'A'), 0);
    EXPECT_EQ(gobj_load_strings_rom(), -1);  // the ROM holds none now
    EXPECT_EQ(gobj_ctx.str_current, nullptr);
  });
}

}  // namespace

namespace {

// Pages a walk from vout v's first page passes before the end of its chain;
// -1 when it loops.
int chain_length(int v) {
  int n = 0;
  for (const gobj_page_t* p = gobj_ctx.chain_first[v]; p != nullptr; p = p->next)
    if (++n > gobj_ctx.page_count) return -1;
  return n;
}

// A damaged fonts.bin whose fonts share a page (font 1 starting at font 0's
// last page) is refused: linking the second font behind the first would make
// the shared page point back into the chain, and the next layout switch to
// the first font (which follows the next pointers to the chain's end) would
// never return. Tables handed over in memory are held to the same rule.
TEST_F(Resources, FontsSharingAPageLeaveNoLoopInThePageChain) {
  guitest::load_build_rom();
  wr16(fake::s().rom["fonts.bin"], 146 + 48 * 1 + 2, 5);  // font 1 (16) from page 5, font 0's last
  run([] {
    if (gobj_load_fonts_rom() < 0) {
      EXPECT_EQ(gobj_ctx.font_count, 0);  // refused: nothing installed
      return;
    }
    ASSERT_EQ(gobj_load_strings_rom(), 10);
    ASSERT_EQ(gobj_load_font_page(0, GOBJ_SRC_ROM, 12, 'A'), 0);
    gobj_prepare_string(0, 2, 16, GOBJ_SRC_ROM);  // links font 16 behind font 12
    EXPECT_GE(chain_length(0), 1);
    if (chain_length(0) < 0) return;  // the switch below would never return
    EXPECT_EQ(gobj_load_font_page(0, GOBJ_SRC_ROM, 12, 'A'), 0);
    EXPECT_GE(chain_length(0), 1);
  });
  run([] {
    EXPECT_LT(gobj_load_fonts_rom(), 0);
    static gobj_page_t pages[4]{};
    static gobj_font_t fonts[2]{};
    fonts[0].height = 12, fonts[0].first_page = 0, fonts[0].last_page = 1;
    fonts[1].height = 16, fonts[1].first_page = 1, fonts[1].last_page = 3;
    EXPECT_EQ(gobj_set_fonts(2, fonts, pages, 4), -1);
    EXPECT_EQ(gobj_ctx.font_count, 0);
    fonts[1].first_page = 2;  // apart: accepted
    EXPECT_EQ(gobj_set_fonts(2, fonts, pages, 4), 2);
    fonts[1].first_page = 0, fonts[1].last_page = 3;  // one range holding the other
    EXPECT_EQ(gobj_set_fonts(2, fonts, pages, 4), -1);
  });
}

}  // namespace
