// G-blending: the pool, area configuration, shortage reports, stamp draws
// against the independent renderer, chroma packing.
#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "gui/display.h"
#include "gui_fixture.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"

namespace {

using guitest::GuiTest;

constexpr std::uint32_t kStampAttr = 0x0000ff00;  // alpha 0, background alpha 0xff, colour 0, 4:2:0
const gb_size_t kNineAreas[9] = {{kStampAttr, 618096}, {kStampAttr, 255671}, {kStampAttr, 199120}};
constexpr std::uint32_t kBlendSize = 0x11ebb7;

// Lines printed since mark.
std::vector<std::string> printed_since(std::size_t mark) {
  const auto& log = fake::s().log;
  return {log.begin() + static_cast<std::ptrdiff_t>(mark), log.end()};
}

std::string fmt(const char* f, int a, int b, int c, int d = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

const std::string kSep = "ERR: =================================================";

// A whole shortage report holding one line.
std::vector<std::string> report(bool config, const std::string& line) {
  return {kSep,
          config ? "ERR: --------- Gblend_Config Shortage Report ---------"
                 : "ERR: ------ Gblend_Set_Max_Size Shortage Report ------",
          kSep,
          config ? "ERR:  Gblend ID   Require(total)  Allocated Shortage  "
                 : "ERR:  Gblend ID   Require(total)    Remain  Shortage  ",
          line,
          kSep,
          ""};
}

// A test palette whose Y, Cb and Cr differ from each other and from the index.
std::array<std::uint8_t, 768> test_ycc() {
  std::array<std::uint8_t, 768> t{};
  for (int i = 0; i < 256; ++i) {
    t[3 * i] = static_cast<std::uint8_t>(16 + (i * 7) % 220);
    t[3 * i + 1] = static_cast<std::uint8_t>(255 - i);
    t[3 * i + 2] = static_cast<std::uint8_t>(i ^ 0x55);
  }
  return t;
}

// A display whose vout 0 OSD record points at g_disp_ycc as its YCbCr table.
const std::uint8_t* g_disp_ycc = nullptr;
int dd_init() { return 0; }
int dd_op(VP_INT, VP_INT) { return 0; }
int dd_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd != 0xb7000029u) return 0;
  if (p1 != 0) return -1;
  auto* r = reinterpret_cast<disp_osd_record_t*>(p2);
  *r = disp_osd_record_t{};
  r->ycc = const_cast<std::uint8_t*>(g_disp_ycc);
  return 0;
}
int dd_op6() { return 0; }
const mw_display_ops kTableDisplay{dd_init, dd_op, dd_op, dd_op, dd_op, dd_func, dd_op6};

// The Y, chroma and alpha planes of a finished draw, copied out.
std::vector<std::uint8_t> planes_of(const gb_request_t& r) {
  std::vector<std::uint8_t> out;
  const std::uint32_t n = r.out_w * r.out_h, c = r.out_w * (r.out_h / 2);
  for (auto [addr, len] : {std::pair{r.y_addr, n}, {r.c_addr, c}, {r.a_addr, n}}) {
    const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, len));
    out.insert(out.end(), p, p + len);
  }
  return out;
}

class Gblend : public GuiTest {
 protected:
  // Layout 0 with the date-and-time stamp object (29) and a text of one
  // space (48), as the stamp uses them; fonts and strings from the ROM.
  struct Stamp {
    gui_object_t header{0x0004, '?', 24, 0, 0, 720, 480, 0, 0};
    gui_object_t filler{0x2000, 0x0707, 1, 0, 0, 10, 10, 0, 0};
    gui_object_t date{0x2000 | 0x40, 0xed07, 39, 100, 400, 560, 40, 0, 0x01006464};
    gui_object_t space{0x2000, 0xed07, 48, 0, 0, 100, 40, 0, 0};
    gui_object_t shape{0x8001, 0x0101, 1, 0, 0, 10, 10, 0, 0};
    std::vector<gui_object_t*> objects;
    gui_layout_t layouts[1];
    std::array<std::uint8_t, 768> ycc = test_ycc();
    Stamp() {
      objects.assign(50, &filler);
      objects[0] = &header;
      objects[29] = &date;
      objects[30] = &shape;
      objects[48] = &space;
      objects.push_back(nullptr);
      layouts[0] = objects.data();
    }
    void install() {
      ASSERT_EQ(gobj_load_fonts_rom(), 5);
      ASSERT_EQ(gobj_load_strings_rom(), 10);
      gobj_ctx.layouts = layouts;
      gobj_ctx.layout_count = 1;
      ASSERT_EQ(gobj_set_layout(0, 0), 0);
      gobj_ctx.ycc = ycc.data();
      ASSERT_EQ(gblend_init(), 0);
    }
  };

  static gb_request_t request(int object, int height, int w = 0, int h = 0, int scale = 0) {
    gb_request_t r{};
    r.object = object;
    r.height_or_layout = height;
    r.width = w;
    r.height = h;
    r.scale = scale;
    return r;
  }
};

TEST_F(Gblend, DateStampEqualsTheOracleAndFramesAlternate) {
  Stamp st;
  std::vector<std::uint8_t> frames[3];
  gb_request_t reqs[3];
  int natural = 0;
  std::string pri_note;
  run([&] {
    st.install();
    ASSERT_EQ(gobj_replace_string(0, 39, u"2013/01/01 00:00:10"), 0);
    const std::size_t mark = fake::s().log.size();
    ASSERT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);
    auto lines = printed_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("@@@@@@ (G-Blending Buffer) Remain HEAP_MPLID: ", 0), 0u) << lines[0];
    ASSERT_EQ(Gblend_Config(9, kNineAreas), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gblend_area(i)->allocated, 1) << i;
    for (int i = 3; i < 9; ++i) EXPECT_EQ(gblend_area(i)->allocated, 0) << i;
    EXPECT_EQ(gblend_major()->allocated, 1);
    natural = gobj_string_width(39, 27);
    ASSERT_GT(natural, 100);
    PRI before = 0;
    get_pri(TSK_SELF, &before);
    for (int i = 0; i < 3; ++i) {
      reqs[i] = request(29, 27);
      ASSERT_EQ(gblend_draw(0, &reqs[i]), 0) << i;
      const std::uint32_t n = reqs[i].out_w * reqs[i].out_h;
      const std::uint32_t c = reqs[i].out_w * (reqs[i].out_h / 2);
      for (auto [addr, len] : {std::pair{reqs[i].y_addr, n}, {reqs[i].c_addr, c}, {reqs[i].a_addr, n}}) {
        const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, len));
        frames[i].insert(frames[i].end(), p, p + len);
      }
    }
    PRI after = 0;
    get_pri(TSK_SELF, &after);
    EXPECT_EQ(after, before);
    // The object's own fields and the drawing state are back.
    EXPECT_EQ(st.date.x, 100);
    EXPECT_EQ(st.date.y, 400);
    EXPECT_EQ(st.date.type, 0x2040);
    EXPECT_EQ(st.date.draw_mode, 0x01006464u);
    EXPECT_EQ(gobj_ctx.cur_area, 0xff);
  });
  const std::uint32_t w32 = (static_cast<std::uint32_t>(natural) + 31) & ~31u;
  EXPECT_EQ(reqs[0].out_w, w32);
  EXPECT_EQ(reqs[0].out_h, 32u);
  EXPECT_NE(reqs[0].y_addr, reqs[1].y_addr);
  EXPECT_NE(reqs[0].c_addr, reqs[1].c_addr);
  EXPECT_NE(reqs[0].a_addr, reqs[1].a_addr);
  EXPECT_EQ(reqs[0].y_addr, reqs[2].y_addr);
  EXPECT_EQ(frames[0], frames[1]);

  guitest::Scene sc{natural, 27, 27, {st.date}, {}};
  sc.objects[0].x = sc.objects[0].y = 0;
  sc.objects[0].type = 0x2000;
  std::ostringstream g;
  g << "{\"ycc\":[";
  for (int i = 0; i < 768; ++i) g << (i ? "," : "") << int(st.ycc[i]);
  g << "],\"alpha\":0,\"bg_alpha\":255,\"bg_color\":0,\"chroma_mode\":0,\"w32\":" << w32 << ",\"h32\":32}";
  sc.gblend = g.str();
  std::vector<std::u16string> strings(40, u"");
  strings[39] = u"2013/01/01 00:00:10";
  const auto expect = guitest::oracle(sc, strings);
  ASSERT_EQ(expect.size(), frames[0].size());
  EXPECT_TRUE(expect == frames[0]);
  // The text is there: alpha 0 (the area shows) on its glyphs, 0xff elsewhere.
  const std::size_t n = w32 * 32;
  const auto zeros = std::count(frames[0].end() - static_cast<std::ptrdiff_t>(n), frames[0].end(), 0);
  EXPECT_GT(zeros, 500);
  EXPECT_LT(zeros, static_cast<long>(n) / 2);
}

TEST_F(Gblend, BufferWidthsRoundUpToMultiplesOf32WithAtLeast64) {
  Stamp st;
  run([&] {
    st.install();
    ASSERT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);
    ASSERT_EQ(Gblend_Config(9, kNineAreas), 0);
    ASSERT_LT(gobj_string_width(48, 27), 20);
    const struct {
      int w, h;
      std::uint32_t w32, h32;
    } cases[] = {{20, 27, 64, 32}, {33, 27, 64, 32}, {65, 27, 96, 32}, {64, 33, 64, 64}, {96, 64, 96, 64}};
    for (const auto& c : cases) {
      gb_request_t r = request(48, 27, c.w, c.h);
      ASSERT_EQ(gblend_draw(1, &r), 0) << c.w;
      EXPECT_EQ(r.out_w, c.w32) << c.w;
      EXPECT_EQ(r.out_h, c.h32) << c.w;
    }
  });
}

TEST_F(Gblend, ChromaRulesOfA2x2Block) {
  const struct {
    int a, b, c, d, out;
    const char* rule;
  } cases[] = {
      {0x40, 0x40, 0x40, 0x90, 0x40, "1: a = b = c"},
      {0x40, 0x40, 0x90, 0x40, 0x40, "1: a = b = d"},
      {0x40, 0x90, 0x40, 0x40, 0x40, "2: a = c = d"},
      {0x90, 0x40, 0x40, 0x40, 0x40, "3: b = c = d"},
      {0x80, 0x80, 0x40, 0x40, 0x40, "4: pairs, a is 0x80"},
      {0x40, 0x40, 0x80, 0x80, 0x40, "4: pairs, c is 0x80"},
      {0x40, 0x40, 0x20, 0x20, 0x30, "4: pairs, average"},
      {0x80, 0x40, 0x80, 0x40, 0x40, "5: a = c, b = d, a is 0x80"},
      {0x40, 0x80, 0x40, 0x80, 0x40, "5: a = c, b = d, b is 0x80"},
      {0x10, 0x30, 0x10, 0x30, 0x20, "5: a = c, b = d, average"},
      {0x40, 0x80, 0x80, 0x40, 0x40, "4: a = d, b = c, c is 0x80"},
      {0x01, 0x02, 0x03, 0x07, 0x03, "6: average truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(gblend_block_chroma(c.a, c.b, c.c, c.d), c.out) << c.rule;
}

TEST_F(Gblend, HundredByteAreaPrintsItsReportAndDrawsNothing) {
  Stamp st;
  run([&] {
    st.install();
    ASSERT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);
    const gb_size_t small[1] = {{kStampAttr, 100}};
    ASSERT_EQ(Gblend_Config(1, small), 0);
    ASSERT_EQ(gobj_replace_string(0, 39, u"2013/01/01 00:00:10"), 0);
    const int natural = gobj_string_width(39, 27);
    const int w32 = (natural + 31) & ~31;
    const std::size_t mark = fake::s().log.size();
    gb_request_t r = request(29, 27);
    EXPECT_EQ(gblend_draw(0, &r), -1);
    EXPECT_EQ(r.y_addr, 0u);
    const int required = 6 * w32 * 32 + 96, got = 100 + 96;
    const std::vector<std::string> want = report(
        true, fmt("ERR: [G_BLEND%2d]   %8d      %8d  %8d         ", 0, required, got, (required - got + 31) & ~31));
    EXPECT_EQ(printed_since(mark), want);
    EXPECT_EQ(gobj_ctx.cur_area, 0xff);
  });
}

TEST_F(Gblend, FirstOfTwoAreasShortPrintsOneReportAndLeavesTheMajorAreaUnset) {
  Stamp st;
  run([&] {
    st.install();
    ASSERT_EQ(Gblend_Set_Max_Size(200000), 0);
    T_RMPL r{};
    ASSERT_EQ(ref_mpl(gobj_ctx.gb_pool, &r), E_OK);
    const int free_before = static_cast<int>(r.fblksz);
    // Area 0 wants three blocks each larger than the pool.
    const gb_size_t sizes[2] = {{kStampAttr, 1200000}, {kStampAttr, 6000}};
    const std::size_t mark = fake::s().log.size();
    EXPECT_EQ(Gblend_Config(2, sizes), -1);
    const int q = (1200000 / 6) & ~3;
    const int required = 3 * (2 * q + 32), remain = free_before - 96;
    const std::vector<std::string> want = report(false, fmt("ERR: [G_BLEND%2d]   %8d      %8d  %8d         ", 0,
                                                            required, remain, (required - remain + 31) & ~31));
    EXPECT_EQ(printed_since(mark), want);
    EXPECT_EQ(gblend_area(0)->allocated, 0);
    EXPECT_EQ(gblend_area(1)->allocated, 1);
    EXPECT_EQ(gblend_major()->allocated, 0);
    EXPECT_EQ(gblend_major()->size, 0u);
    // The short area kept no block: the pool holds only area 1's three.
    ASSERT_EQ(ref_mpl(gobj_ctx.gb_pool, &r), E_OK);
    EXPECT_GE(static_cast<int>(r.fmplsz), free_before - 3 * (2 * 1000 + 32) - 3 * 64);
  });
}

TEST_F(Gblend, PoolTooSmallForTheMajorAreaReportsZeros) {
  Stamp st;
  run([&] {
    st.install();
    ASSERT_EQ(Gblend_Set_Max_Size(0), 0);  // 1920 bytes
    // One area takes all but about 300 bytes: too little for the work planes.
    const gb_size_t sizes[1] = {{kStampAttr, 6 * 252}};
    const std::size_t mark = fake::s().log.size();
    EXPECT_EQ(Gblend_Config(1, sizes), -1);
    EXPECT_EQ(gblend_area(0)->allocated, 1);
    const std::vector<std::string> want =
        report(false, "ERR: [G_MAJOR]            0             0         0            ");
    EXPECT_EQ(printed_since(mark), want);
  });
}

// A new pool takes every area with the old one: draws fail until the areas
// are configured again, instead of writing into released memory.
TEST_F(Gblend, NewPoolForgetsEveryAreaUntilConfiguredAgain) {
  Stamp st;
  run([&] {
    st.install();
    ASSERT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);
    ASSERT_EQ(Gblend_Config(9, kNineAreas), 0);
    gb_request_t r = request(48, 27, 20, 27);
    ASSERT_EQ(gblend_draw(0, &r), 0);
    EXPECT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);  // not larger than needed: a new pool
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(gblend_area(i)->allocated, 0) << i;
      EXPECT_EQ(gblend_area(i)->size, 0u) << i;
    }
    EXPECT_EQ(gblend_major()->allocated, 0);
    EXPECT_EQ(gblend_draw(0, &r), -1);
    ASSERT_EQ(Gblend_Config(9, kNineAreas), 0);
    EXPECT_EQ(gblend_draw(0, &r), 0);
    // Areas past the configured count and past the array.
    EXPECT_EQ(gblend_draw(9, &r), -1);
    EXPECT_EQ(gblend_draw(-1, &r), -1);
    EXPECT_EQ(gblend_draw(0, nullptr), -1);
  });
}

TEST_F(Gblend, UnsupportedObjectKindIsRefusedWithoutTouchingTheArea) {
  Stamp st;
  run([&] {
    st.install();
    ASSERT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);
    ASSERT_EQ(Gblend_Config(9, kNineAreas), 0);
    const gb_area_t before = *gblend_area(0);
    gb_request_t r = request(30, 27, 20, 27);
    EXPECT_EQ(gblend_draw(0, &r), -1);
    EXPECT_TRUE(fake::logged("ERR: unsupported GUI type 8000 in gblend_draw"));
    EXPECT_EQ(std::memcmp(&before, gblend_area(0), sizeof before), 0);
    r = request(50, 27, 20, 27);  // past the layout
    EXPECT_EQ(gblend_draw(0, &r), -1);
  });
}

// The draw command as the applications send it (AMP_gblend_draw's nested
// record): the parameters reach the draw and the planes and size come back
// through the two out records, frames alternating like direct draws.
TEST_F(Gblend, DrawCommandTakesTheNestedRecordAndFillsBothOutRecords) {
  Stamp st;
  run([&] {
    ASSERT_EQ(mw_graphics_cmd(0xb5000001u, reinterpret_cast<VP_INT>(&mw_graphics_gobj), 0), 1);
    st.install();
    ASSERT_EQ(gobj_replace_string(0, 39, u"2013/01/01 00:00:10"), 0);
    ASSERT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);
    ASSERT_EQ(Gblend_Config(9, kNineAreas), 0);
    const auto natural = static_cast<std::uint32_t>(gobj_string_width(39, 27));
    std::array<std::uint32_t, 3> planes{};
    std::array<std::uint32_t, 2> size{};
    auto draw = [&](int area, int w, int h, int scale) {
      planes = {};
      size = {};
      return AMP_gblend_draw(area, 29, 27, w, h, scale, reinterpret_cast<VP_INT>(planes.data()),
                             reinterpret_cast<VP_INT>(size.data()));
    };
    ASSERT_EQ(draw(0, 0, 0, 0), 0);
    const gb_area_t* a = gblend_area(0);
    EXPECT_EQ(size[0], (natural + 31) & ~31u);
    EXPECT_EQ(size[1], 32u);
    const std::array<std::uint32_t, 3> first = planes;
    EXPECT_TRUE(first[0] == a->y[0] || first[0] == a->y[1]);
    gb_request_t r = request(29, 27);
    ASSERT_EQ(gblend_draw(0, &r), 0);
    EXPECT_EQ(r.out_w, size[0]);
    EXPECT_NE(r.y_addr, first[0]);
    ASSERT_EQ(draw(0, 0, 0, 0), 0);
    EXPECT_EQ(planes, first);
    EXPECT_EQ(planes[1], first[0] == a->y[0] ? a->c[0] : a->c[1]);
    EXPECT_EQ(planes[2], first[0] == a->y[0] ? a->a[0] : a->a[1]);
    // The scale flag and the requested size come through: 100 x 40 scaled.
    ASSERT_EQ(draw(1, 100, 40, 1), 0);
    EXPECT_EQ(size[0], 128u);
    EXPECT_EQ(size[1], 64u);
    // A refused draw leaves the out records alone; a null record is refused.
    planes = {7, 7, 7};
    EXPECT_EQ(AMP_gblend_draw(0, 30, 27, 20, 27, 0, reinterpret_cast<VP_INT>(planes.data()), 0), -1);
    EXPECT_EQ(planes, (std::array<std::uint32_t, 3>{7, 7, 7}));
    EXPECT_EQ(mw_graphics_cmd(0xb5000027u, 0, 0), -1);
  });
}

// The colours come from the table the display holds for vout 0 (the one
// the colour-table command loaded last), as a draw with that table set by
// hand gives them; without a display the table in use stays.
TEST_F(Gblend, DrawTakesItsColoursFromTheDisplaysTable) {
  Stamp st;
  run([&] {
    ASSERT_EQ(mw_display_cmd(0xb7000001u, reinterpret_cast<VP_INT>(&kTableDisplay), 0), 0);
    st.install();
    ASSERT_EQ(gobj_replace_string(0, 39, u"2013/01/01 00:00:10"), 0);
    ASSERT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);
    ASSERT_EQ(Gblend_Config(9, kNineAreas), 0);
    auto draw = [] {
      gb_request_t r = request(29, 27);
      EXPECT_EQ(gblend_draw(0, &r), 0);
      return planes_of(r);
    };
    // By hand, the display giving none.
    g_disp_ycc = nullptr;
    const std::vector<std::uint8_t> by_hand = draw();
    // No table in the context, or another one: the display's is taken.
    const std::array<std::uint8_t, 768> other{};
    for (const std::uint8_t* before : {static_cast<const std::uint8_t*>(nullptr), other.data()}) {
      gobj_ctx.ycc = before;
      g_disp_ycc = st.ycc.data();
      EXPECT_TRUE(draw() == by_hand) << (before == nullptr ? "none" : "another");
    }
    // The glyphs carry the text colours' Y: not only the background's.
    const std::size_t n = by_hand.size() * 2 / 5;  // the Y plane of Y + Y/2 + Y
    const auto bg = std::count(by_hand.begin(), by_hand.begin() + static_cast<std::ptrdiff_t>(n), st.ycc[0]);
    EXPECT_LT(bg, static_cast<long>(n));
    g_disp_ycc = nullptr;
  });
}

// A scaled draw fills the whole buffer: where the scaler's steps leave a
// column or row out, the background shows (alpha 0xff), never what the
// buffer held before.
TEST_F(Gblend, ScaledDrawLeavesNoStaleBytes) {
  Stamp st;
  run([&] {
    st.install();
    ASSERT_EQ(gobj_replace_string(0, 39, u"2013/01/01 00:00:10"), 0);
    ASSERT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);
    ASSERT_EQ(Gblend_Config(9, kNineAreas), 0);
    const gb_area_t* a = gblend_area(0);
    const std::uint32_t q = a->size / 6 / 4 * 4;
    const struct {
      int w, h;
    } cases[] = {{100, 40}, {150, 12}, {226, 50}, {300, 27}, {64, 64}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.w);
      for (std::uint32_t base : {a->y[0], a->c[0], a->a[0]})
        std::memset(dram_span(base, 2 * q), 0x5a, 2 * q);
      gb_request_t r = request(29, 27, c.w, c.h, 1);
      ASSERT_EQ(gblend_draw(0, &r), 0);
      const std::uint32_t n = r.out_w * r.out_h;
      const auto* alpha = static_cast<const std::uint8_t*>(dram_span(r.a_addr, n));
      const auto* y = static_cast<const std::uint8_t*>(dram_span(r.y_addr, n));
      EXPECT_EQ(std::count_if(alpha, alpha + n, [](std::uint8_t v) { return v != 0 && v != 0xff; }), 0);
      EXPECT_EQ(std::count(y, y + n, 0x5a), 0);
      // The text is there.
      EXPECT_GT(std::count(alpha, alpha + n, 0), 0);
    }
  });
}

}  // namespace

namespace {

// A scaled draw that the resizer cannot make (a bitmap one pixel wide: the
// resizer takes at least two columns) answers -1; a draw without the scale
// flag of the same object succeeds.
TEST_F(Gblend, ScaledDrawWhoseResizeFailsIsRefused) {
  Stamp st;
  gui_object_t thin{0x4001, 0, 1, 0, 0, 1, 10, 0, 0};  // from memory: the placeholder
  run([&] {
    st.objects[31] = &thin;
    st.install();
    ASSERT_EQ(Gblend_Set_Max_Size(kBlendSize), 0);
    ASSERT_EQ(Gblend_Config(9, kNineAreas), 0);
    gb_request_t r = request(31, 0, 64, 32, 1);
    EXPECT_EQ(gblend_draw(0, &r), -1);
    EXPECT_EQ(gobj_ctx.cur_area, 0xff);
    r = request(31, 0, 64, 32, 0);
    EXPECT_EQ(gblend_draw(0, &r), 0);
    EXPECT_EQ(r.out_w, 64u);
  });
}

}  // namespace
