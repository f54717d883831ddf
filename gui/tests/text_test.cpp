// Text and bitmap objects drawn into an OSD plane, against an independent
// renderer of the resource files (osd_oracle.py), and the line-break rules.
#include "gui_fixture.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using guitest::GuiTest;
using guitest::oracle;
using guitest::Scene;

gui_object_t text(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t id, int align = 0,
                  std::uint16_t colour = 0x0b0f) {
  return gui_object_t{static_cast<std::uint16_t>(0x2000 | (align << 4)), colour, id, x, y, w, h, 0, 0};
}
gui_object_t bitmap(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t id) {
  return gui_object_t{0x4004, 0, id, x, y, w, h, 0, 0};
}

// Strings handed over in memory (one table), mutable as the loaders' are.
struct MemStrings {
  std::vector<std::u16string> texts;
  std::vector<char16_t*> ptrs;
  char16_t** table = nullptr;
  explicit MemStrings(std::vector<std::u16string> t) : texts(std::move(t)) {
    for (auto& s : texts) ptrs.push_back(s.data());
    table = ptrs.data();
  }
};

class TextRender : public GuiTest {
 protected:
  // Draws the scene through the object library into plane 0 and returns the
  // plane.
  static std::vector<std::uint8_t> draw(Scene& sc) {
    std::vector<std::uint8_t> out;
    run([&sc, &out] {
      ASSERT_EQ(gobj_load_fonts_rom(), 5);
      ASSERT_EQ(gobj_load_bitmaps_rom(), 2);
      MemStrings strings(sc.strings);
      ASSERT_EQ(gobj_set_strings(&strings.table, 1, static_cast<int>(sc.strings.size())), 0);
      gui_object_t header{0x0004,
                          '?',
                          static_cast<std::uint32_t>(sc.font),
                          0,
                          0,
                          static_cast<std::uint16_t>(sc.width),
                          static_cast<std::uint16_t>(sc.height),
                          0,
                          0};
      std::vector<gui_object_t*> layout{&header};
      for (auto& o : sc.objects) layout.push_back(&o);
      layout.push_back(nullptr);
      gui_layout_t layouts[1] = {layout.data()};
      gobj_ctx.layouts = layouts;
      gobj_ctx.layout_count = 1;
      ASSERT_EQ(gobj_set_layout(0, 0), 0);
      plane(0, sc.width, sc.height);
      gobj_ctx.cur_plane = 0;
      gobj_ctx.clip = {0, 0, static_cast<std::uint16_t>(sc.clip_right >= 0 ? sc.clip_right : 0xffff),
                       static_cast<std::uint16_t>(sc.clip_bottom >= 0 ? sc.clip_bottom : 0xffff)};
      for (std::size_t i = 1; i < layout.size() - 1; ++i) EXPECT_EQ(gobj_draw_object(0, static_cast<int>(i)), 0);
      EXPECT_TRUE(guard_intact(0)) << "a writer went past the plane";
      EXPECT_EQ(gobj_draw_object(0, static_cast<int>(layout.size() - 1)),
                -1);  // the end marker
      EXPECT_EQ(gobj_draw_object(0, -1), -1);
      const gobj_plane_t& p = gobj_ctx.plane[0];
      for (int r = 0; r < p.height; ++r) out.insert(out.end(), p.rows[r], p.rows[r] + p.width);
      sc.strings.clear();
      for (auto& s : strings.texts) sc.strings.push_back(s.c_str());  // as prepared
      gobj_ctx.layouts = nullptr;
    });
    return out;
  }
};

TEST_F(TextRender, PlaneEqualsTheOracleByteForByte) {
  const std::vector<std::u16string> strings = {
      u"null",
      u"Hello, world - a line that breaks after the last separator that fits",
      u"Supercalifragilisticexpialidocious",
      u"CR\r\nLF\nCR only\rend\n",
      u"centred",
      u"right",
      u"odd \u5000 and \u2000 and \ufffe",
      u"Русский текст",
      u"edge of the plane",
      u"no room",
      u"outline only",
  };
  Scene sc{720, 480, 24, {}, strings};
  sc.objects = {
      text(10, 10, 200, 120, 1),      text(240, 10, 120, 100, 2),
      text(380, 10, 200, 130, 3),     text(10, 150, 300, 30, 4, 8),
      text(10, 190, 300, 30, 5, 0xb), text(10, 230, 400, 30, 6),
      text(10, 270, 400, 30, 7, 7),   text(600, 300, 200, 60, 8),
      text(10, 320, 200, 20, 9),      text(10, 360, 300, 30, 10, 0, 0x0bff),
      bitmap(400, 300, 32, 32, 5),    bitmap(450, 300, 20, 10, 17),
      bitmap(700, 460, 32, 32, 450),
  };
  const auto plane = draw(sc);
  ASSERT_EQ(plane.size(), 720u * 480u);
  // The prepared strings keep their replacements.
  EXPECT_EQ(sc.strings[6], u"odd ? and ? and ?");
  const auto expect = oracle(sc, strings);
  ASSERT_EQ(expect.size(), plane.size());
  std::size_t diff = 0, first = 0;
  for (std::size_t i = 0; i < plane.size(); ++i)
    if (plane[i] != expect[i] && diff++ == 0) first = i;
  EXPECT_EQ(diff, 0u) << "first at x " << first % 720 << " y " << first / 720;
  // Something of each kind was drawn: body, outline and bitmap pixels.
  int body = 0, outline = 0, frame = 0;
  for (auto b : plane) {
    body += b == 0x0f;
    outline += b == 0x0b;
    frame += b == 15;
  }
  EXPECT_GT(body, 1000);
  EXPECT_GT(outline, 1000);
  // A line that does not fit in its box (20 rows for a 24-row font) is not
  // drawn.
  for (int y = 320; y < 340; ++y)
    for (int x = 10; x < 210; ++x) ASSERT_EQ(plane[720 * y + x], 0) << x << "," << y;
}

TEST_F(TextRender, ClipRectangleLimitsEveryWriter) {
  const std::vector<std::u16string> strings = {u"null", u"clipped text runs on and on", u"second line\nthird line"};
  Scene sc{320, 240, 16, {}, strings};
  sc.clip_right = 100;
  sc.clip_bottom = 25;
  sc.objects = {text(0, 0, 300, 60, 1), text(50, 10, 200, 60, 2), bitmap(80, 0, 32, 32, 3)};
  const auto plane = draw(sc);
  const auto expect = oracle(sc, strings);
  ASSERT_EQ(expect.size(), plane.size());
  EXPECT_TRUE(plane == expect);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      if (x > 100 || y > 25) {
        ASSERT_EQ(plane[320 * y + x], 0) << x << "," << y;
      }
}

// Line breaks measured in the 16-row font: widths of the text itself set
// the limits, so each case sits exactly at its edge.
TEST_F(TextRender, LineBreakRules) {
  run([] {
    ASSERT_EQ(gobj_load_fonts_rom(), 5);
    ASSERT_EQ(gobj_load_font_page(0, GOBJ_SRC_ROM, 16, 'a'), 0);
    const gobj_page_t* chain = gobj_first_font_page(0);
    auto w = [&](const char16_t* s) {
      int n = 0;
      for (; *s; ++s) n += gobj_glyph_width(chain, *s);
      return n;
    };
    struct Case {
      const char16_t* s;
      int max;
      int brk;  // -1: the rest fits
    } cases[] = {
        {u"ab cd ef", w(u"ab cd "), 6},  // after the last space that fits
        {u"ab cd ef", w(u"ab cd e") - 1, 6},
        {u"ab,cd ef", w(u"ab,c"), 3},  // comma
        {u"a-bcd", w(u"a-b"), 2},      // hyphen
        {u"abcdef", w(u"abc"), 3},     // a long word is cut where it exceeds
        {u"abcdef", 0, 1},             // a line takes at least one character
        {u"ab\r\ncd", 1000, 4},        // CR LF
        {u"ab\rcd", 1000, 3},          // CR
        {u"ab\ncd", 1000, 3},          // LF
        {u"ab\n", 1000, -1},           // a trailing LF ends the text
        {u"abc", w(u"abc"), -1},       // exactly the width fits
        {u"", 10, -1},
    };
    for (const auto& c : cases) {
      const char16_t* b = gobj_find_break(chain, c.s, c.s, c.max, 1);
      EXPECT_EQ(b == nullptr ? -1 : static_cast<int>(b - c.s), c.brk) << fake::narrow(c.s) << " max " << c.max;
    }
  });
}

TEST_F(TextRender, UncoveredCharactersBecomeQuestionMarkOrTheProbeOnce) {
  run([] {
    ASSERT_EQ(gobj_load_fonts_rom(), 5);
    std::u16string a = u"x\ufffey\u2000z";
    char16_t* t[] = {nullptr, a.data()};
    char16_t** table = t;
    ASSERT_EQ(gobj_set_strings(&table, 1, 2), 0);
    ASSERT_EQ(gobj_load_font_page(0, GOBJ_SRC_ROM, 20, 'A'), 0);
    gobj_ctx.probe = u'#';
    EXPECT_EQ(std::u16string(gobj_prepare_string(0, 1, 20, GOBJ_SRC_ROM)), u"x?y#z");
    EXPECT_EQ(a, u"x?y#z");  // written into the table
    EXPECT_EQ(std::u16string(gobj_prepare_string(0, 0, 20, GOBJ_SRC_ROM)),
              u"");  // null entry
    EXPECT_EQ(std::u16string(gobj_prepare_string(0, 2, 20, GOBJ_SRC_ROM)),
              u"");  // past the table
    // Measured in a height no font has: a warning and -1.
    EXPECT_EQ(gobj_string_width(1, 13), -1);
    EXPECT_TRUE(fake::logged("WARNING: Cannot get string width by given font height 13"));
  });
}

}  // namespace
