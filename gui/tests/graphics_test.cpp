// The graphics class through its command entry: registration, selectors,
// layers, object lists and redraws, rotation, the OSD saved as a bitmap.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gui/display.h"
#include "gui_fixture.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using guitest::GuiTest;

// A display that owns one OSD buffer per vout in DRAM and reports it, and
// notes the commands it was sent.
struct FakeDisplay {
  std::uint32_t base[2] = {0xc3200000u, 0xc3600000u};
  int w[2] = {}, h[2] = {};
  int second = 0;
  int out_w = 0, out_h = 0;  // no output set up: planes take their layout's size
  int hzoom = 1, vzoom = 1;
  std::array<std::uint8_t, 768> rgb{};
  std::array<std::uint8_t, 256> blend{};
  std::vector<std::uint32_t> cmds;
  bool dbl = false;  // reports a second OSD buffer after the first
  int shown = 1;
  int active = 0;  // the vouts' activity report
  int flip = 0;    // the output's flip setting
};
FakeDisplay* g_disp = nullptr;

int d_init() { return 0; }
int d_op(VP_INT, VP_INT) { return 0; }
int d_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  FakeDisplay& d = *g_disp;
  d.cmds.push_back(cmd);
  const int v = static_cast<int>(p1);
  switch (cmd) {
    case 0xb7000005u: *reinterpret_cast<std::uint32_t*>(p2) = static_cast<std::uint32_t>(d.second); return 0;
    case 0xb7000008u: return d.active;
    case 0xb7000010u: {
      const auto* s = reinterpret_cast<const std::int32_t*>(p2);
      d.w[v] = s[0];
      d.h[v] = s[1];
      return 0;
    }
    case 0xb700002au: *reinterpret_cast<std::uint32_t*>(p2) = d.base[v]; return 0;
    case 0xb7000029u: {
      auto* r = reinterpret_cast<disp_osd_record_t*>(p2);
      *r = disp_osd_record_t{};
      r->width = d.w[v];
      r->height = d.h[v];
      r->hzoom = d.hzoom;
      r->vzoom = d.vzoom;
      r->shown = d.shown;
      if (d.dbl) {
        r->pitch = d.w[v] < 1024 ? 1024 : (d.w[v] + 31) / 32 * 32;
        r->addr0 = d.base[v];
        r->addr1 = d.base[v] + static_cast<std::uint32_t>(d.h[v] * r->pitch);
        r->size = 2 * d.h[v] * r->pitch;
      }
      r->rgb = d.rgb.data();
      r->blend = d.blend.data();
      return 0;
    }
    case 0xb700001du: {
      auto* c = reinterpret_cast<disp_config_t*>(p2);
      std::memset(c, 0, sizeof *c);
      c->b[DISP_CONFIG_OUT_WIDTH] = static_cast<std::uint8_t>(d.out_w);
      c->b[DISP_CONFIG_OUT_WIDTH + 1] = static_cast<std::uint8_t>(d.out_w >> 8);
      c->b[DISP_CONFIG_OUT_HEIGHT] = static_cast<std::uint8_t>(d.out_h);
      c->b[DISP_CONFIG_OUT_HEIGHT + 1] = static_cast<std::uint8_t>(d.out_h >> 8);
      c->b[320] = static_cast<std::uint8_t>(d.flip);  // flip, after clock mode at 316
      return 0;
    }
    default: return 0;
  }
}
int d_op6() { return 0; }
const mw_display_ops kFakeDisplay{d_init, d_op, d_op, d_op, d_op, d_func, d_op6};

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// Layout 0 (720 x 480) and layout 1 (320 x 240, fewer objects): filled
// rectangles drawn as bitmaps from memory would need tables; text objects
// over a one-table string set do instead.
class Graphics : public GuiTest {
 protected:
  FakeDisplay disp;
  std::vector<gui_object_t> objs0, objs1;
  std::vector<gui_object_t*> l0, l1;
  gui_layout_t layouts[2]{};
  std::vector<std::u16string> texts{u"null", u"A", u"BB", u"CCC"};
  std::vector<char16_t*> ptrs;
  char16_t** table = nullptr;

  void SetUp() override {
    GuiTest::SetUp();
    g_disp = &disp;
    disp.rgb.fill(0);
    for (int i = 0; i < 256; ++i) {
      disp.rgb[3 * i] = static_cast<std::uint8_t>(i);
      disp.rgb[3 * i + 1] = static_cast<std::uint8_t>(255 - i);
      disp.rgb[3 * i + 2] = static_cast<std::uint8_t>(i / 2);
    }
    disp.blend.fill(15);
    disp.blend[0x20] = 0;  // a see-through colour
    objs0.assign(12, gui_object_t{0x2000, 0x0f0f, 1, 0, 0, 40, 30, 0, 0});
    objs0[0] = gui_object_t{0x0004, '?', 16, 0, 0, 720, 480, 0, 0};
    for (int i = 1; i < 12; ++i) {
      objs0[i].x = static_cast<std::uint16_t>(50 * i);
      objs0[i].y = static_cast<std::uint16_t>(20 * i);
      objs0[i].value = static_cast<std::uint32_t>(1 + i % 3);
    }
    objs0[5].type = 0x2300;                                         // layer 3
    objs0[6] = gui_object_t{0x4003, 0, 7, 300, 300, 32, 32, 0, 0};  // a bitmap
    objs1.assign(4, gui_object_t{0x2000, 0x0e0e, 2, 10, 10, 30, 20, 0, 0});
    objs1[0] = gui_object_t{0x0004, '?', 16, 0, 0, 320, 240, 0, 0};
    for (auto& o : objs0) l0.push_back(&o);
    for (auto& o : objs1) l1.push_back(&o);
    l0.push_back(nullptr);
    l1.push_back(nullptr);
    layouts[0] = l0.data();
    layouts[1] = l1.data();
    for (auto& t : texts) ptrs.push_back(t.data());
    table = ptrs.data();
  }
  void TearDown() override { g_disp = nullptr; }

  // Registration as the middleware start makes it, resources, layouts.
  void start() {
    ASSERT_EQ(mw_display_cmd(0xb7000001u, w(&kFakeDisplay), 0), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb5000001u, w(&mw_graphics_gobj), 0), 1);
    ASSERT_EQ(gobj_load_fonts_rom(), 5);
    ASSERT_EQ(gobj_set_strings(&table, 1, static_cast<int>(texts.size())), 0);
  }
  // Layouts installed; started says start() has run already.
  void install(bool started = false) {
    if (!started) start();
    ASSERT_EQ(mw_graphics_cmd(0xb5000004u, 0xb5008001u, 0), 0);  // redraw at once
    ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 2, w(layouts)), 0);
    ASSERT_TRUE(gobj_plane_ready(0));
  }
  static std::uint8_t px(int x, int y) { return gobj_ctx.plane[0].rows[y][x]; }
  static std::vector<int> listed(int layer) {
    std::vector<int> out;
    const gobj_layer_t& l = gobj_ctx.layer[0][layer];
    for (int k = 0; k < l.count; ++k)
      if (l.slot[k] >= 0) out.push_back(l.slot[k]);
    return out;
  }
};

TEST_F(Graphics, RegistrationSelectorsAndParameters) {
  run([this] {
    EXPECT_EQ(mw_graphics_cmd(0xb500000cu, 0, 1), -1);
    EXPECT_TRUE(fake::logged("No Graphics was registered."));
    start();
    const mw_graphics_ops other{};
    EXPECT_EQ(mw_graphics_cmd(0xb5000001u, w(&other), 0), -1);
    EXPECT_TRUE(fake::logged("Graphics has been registered."));
    EXPECT_EQ(mw_registry.graphics, &mw_graphics_gobj);
    ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 2, w(layouts)), 0);
    // Selector 1 is accepted and ignored; 3 is refused with its message.
    EXPECT_EQ(mw_graphics_cmd(0xb500000cu, 1, 1), 0);
    EXPECT_EQ(objs0[1].flags & 4u, 0u);
    EXPECT_EQ(mw_graphics_cmd(0xb500000cu, 3, 1), -1);
    EXPECT_TRUE(fake::logged("Graphics implementation dose not support this channel, 3"));
    EXPECT_EQ(objs0[1].flags & 4u, 0u);
    // Parameters: defaults, the directory copied in at most 15 units.
    std::uint32_t v = 0;
    EXPECT_EQ(mw_graphics_cmd(0xb5000005u, 0xb5008009u, w(&v)), 0);
    EXPECT_EQ(v, 1280u);
    EXPECT_EQ(mw_graphics_cmd(0xb5000005u, 0xb5008008u, w(&v)), -1);
    EXPECT_EQ(mw_graphics_cmd(0xb5000004u, 0xb500800fu, 1), -1);
    const char16_t longdir[] = u"e:\\a_directory_name_far_too_long\\";
    EXPECT_EQ(mw_graphics_cmd(0xb5000004u, 0xb5008006u, w(longdir)), 0);
    char16_t back[40];
    std::fill(std::begin(back), std::end(back), u'#');
    EXPECT_EQ(mw_graphics_cmd(0xb5000005u, 0xb5008006u, w(back)), 0);
    EXPECT_EQ(std::u16string(back), std::u16string(longdir, 15));
    // Ids outside the table.
    EXPECT_EQ(mw_graphics_cmd(0xb500002au, 0, 0), -1);
    EXPECT_EQ(mw_graphics_cmd(0xb5000006u, 0, 0), 0);
  });
}

// The colour pair as the applications send it (AMP_gobj_set_color): the
// first colour in the high byte, the second in the low one, or a first word
// that holds the whole 16-bit pair ("SNAP DONE" in 0x100f), on the object of
// every layout; a bitmap keeps its colours.
TEST_F(Graphics, ColourPairReachesTheObjectAsSent) {
  run([&] {
    install();
    const struct {
      VP_INT a, b;
      std::uint16_t pair;
    } cases[] = {{0xed, 7, 0xed07}, {0x100f, 0, 0x100f}, {0xffff, 0, 0xffff}, {0xff, 0xff, 0xffff},
                 {0, 0x0f, 0x000f}, {0x10, 0x0f, 0x100f}};
    for (const auto& c : cases) {
      ASSERT_EQ(AMP_gobj_set_color(3, c.a, c.b), 0);
      EXPECT_EQ(objs0[3].color, c.pair) << std::hex << c.a << " " << c.b;
      EXPECT_EQ(objs1[3].color, c.pair) << std::hex << c.a << " " << c.b;
    }
    EXPECT_EQ(objs0[4].color, 0x0f0f);
    ASSERT_EQ(AMP_gobj_set_color(6, 1, 2), 0);
    EXPECT_EQ(objs0[6].color, 0);
    EXPECT_EQ(mw_graphics_cmd(0xb5000013u, 3, 0), -1);
  });
}

TEST_F(Graphics, LayersRefuseRepeatsAndRangeWithoutRedraw) {
  run([this] {
    install();
    const auto before = disp.cmds.size();
    EXPECT_EQ(mw_graphics_cmd(0xb5000016u, 0, 2), -1);  // enabled already
    EXPECT_EQ(mw_graphics_cmd(0xb5000016u, 0, 8), -1);
    EXPECT_EQ(mw_graphics_cmd(0xb5000015u, 0, 8), -1);
    EXPECT_EQ(mw_graphics_cmd(0xb5000015u, 0, -1), -1);
    EXPECT_EQ(disp.cmds.size(), before);  // no refresh ran
    EXPECT_EQ(mw_graphics_cmd(0xb5000015u, 0, 2), 0);
    EXPECT_EQ(mw_graphics_cmd(0xb5000015u, 0, 2), -1);  // disabled already
    EXPECT_EQ(mw_graphics_cmd(0xb5000016u, 0, 2), 0);
  });
}

TEST_F(Graphics, ShowHideListsAndRepaints) {
  run([this] {
    install();
    gobj_ctx.clear_color = 0x11;
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 2), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 2), 0);  // shown twice, listed once
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 3), 0);
    EXPECT_EQ(listed(0), (std::vector<int>{2, 3}));
    const auto& o2 = objs0[2];
    int drawn = 0;
    for (int y = o2.y; y < o2.y + o2.h; ++y)
      for (int x = o2.x; x < o2.x + o2.w; ++x) drawn += px(x, y) == 0x0f;
    EXPECT_GT(drawn, 20);
    // Hide: its rectangle is repainted with the clear colour, the object
    // overlapping it (3) drawn again.
    ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, 2), 0);
    EXPECT_EQ(listed(0), (std::vector<int>{3}));
    EXPECT_EQ(objs0[2].flags & 4u, 0u);
    for (int y = o2.y; y < objs0[3].y; ++y)
      for (int x = o2.x; x < o2.x + o2.w; ++x) ASSERT_EQ(px(x, y), 0x11) << x << "," << y;
    EXPECT_EQ(mw_graphics_cmd(0xb500000du, 0, 2), 0);  // not shown: nothing
    // Indices outside the layout are refused.
    EXPECT_EQ(mw_graphics_cmd(0xb500000cu, 0, 12), -1);
    EXPECT_EQ(mw_graphics_cmd(0xb500000cu, 0, -1), -1);
    // The hit test finds the topmost object holding a point.
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 5), 0);
    const std::int32_t at5[2] = {objs0[5].x + 1, objs0[5].y + 1};
    EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, w(at5)), 5);
    const std::int32_t none[2] = {719, 479};
    EXPECT_EQ(mw_graphics_cmd(0xb5000018u, 0, w(none)), -1);
  });
}

TEST_F(Graphics, CompactionAndFullLayers) {
  std::vector<gui_object_t> many(200, gui_object_t{0x2000, 0x0f0f, 1, 0, 0, 1, 1, 0, 0});
  many[0] = gui_object_t{0x0004, '?', 16, 0, 0, 720, 480, 0, 0};
  std::vector<gui_object_t*> lay;
  for (auto& o : many) lay.push_back(&o);
  lay.push_back(nullptr);
  gui_layout_t big[1] = {lay.data()};
  run([&] {
    start();
    ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, w(big)), 0);
    // Redraws at once: the 127th add compacts, keeping the order.
    ASSERT_EQ(mw_graphics_cmd(0xb5000004u, 0xb5008001u, 0), 0);
    for (int i = 1; i <= 60; ++i) ASSERT_EQ(gobj_list_add(0, 0, i), i - 1);
    for (int i = 1; i <= 60; i += 2) ASSERT_GE(gobj_list_remove(0, 0, i), 0);
    for (int i = 61; i <= 127; ++i) ASSERT_GE(gobj_list_add(0, 0, i), 0);
    const gobj_layer_t& l = gobj_ctx.layer[0][0];
    EXPECT_EQ(l.count, 97);
    EXPECT_EQ(l.holes, 0);
    std::vector<int> want;
    for (int i = 2; i <= 60; i += 2) want.push_back(i);
    for (int i = 61; i <= 127; ++i) want.push_back(i);
    EXPECT_EQ(listed(0), want);
    // Deferred: the layer fills to 128 slots; the next add compacts or is refused.
    gobj_list_clear(0);
    ASSERT_EQ(mw_graphics_cmd(0xb5000004u, 0xb5008001u, 1), 0);
    for (int i = 1; i <= 128; ++i) ASSERT_EQ(gobj_list_add(0, 0, i), i - 1);
    EXPECT_EQ(gobj_list_add(0, 0, 129), -1);
    EXPECT_EQ(many[129].flags & 4u, 0u);
    ASSERT_GE(gobj_list_remove(0, 0, 5), 0);
    EXPECT_EQ(gobj_list_add(0, 0, 129), 127);  // compacted into the freed slot
    // A saved set stops at 128 indices; restoring shows them in the same order.
    for (int i = 130; i <= 160; ++i) ASSERT_GE(gobj_list_add(0, 1, i), 0);
    ASSERT_EQ(gobj_save_shown(0, 5), 0);
    EXPECT_EQ(gobj_ctx.saved[5][127], 129);
    EXPECT_EQ(gobj_ctx.saved[5][128], -1);
    EXPECT_EQ(gobj_save_shown(0, 6), -1);
    EXPECT_EQ(gobj_restore_shown(0, 6), -1);
    std::vector<int> saved(gobj_ctx.saved[5], gobj_ctx.saved[5] + 128);
    ASSERT_EQ(gobj_restore_shown(0, 5), 0);
    std::vector<int> now = listed(0);
    for (int i : listed(1)) now.push_back(i);
    EXPECT_EQ(now, saved);
  });
}

TEST_F(Graphics, LayoutSwitchKeepsIndicesAndDropsThoseTheNewLayoutLacks) {
  run([this] {
    disp.second = 0;
    install();
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 2), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 9), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb500000bu, 0, 1), 0);
    EXPECT_EQ(gobj_ctx.cur_layout[0], 1);
    EXPECT_EQ(disp.w[0], 320);
    EXPECT_EQ(disp.h[0], 240);
    EXPECT_EQ(listed(0), (std::vector<int>{2}));  // 9 is past layout 1
    EXPECT_NE(objs1[2].flags & 4u, 0u);
    EXPECT_EQ(objs0[2].flags & 4u, 0u);
    EXPECT_EQ(mw_graphics_cmd(0xb500000bu, 1, 0), -1);  // no second vout
    EXPECT_EQ(mw_graphics_cmd(0xb500000bu, 0, 2), -1);  // no layout 2
    ASSERT_EQ(mw_graphics_cmd(0xb500000bu, 0, 0), 0);
    EXPECT_EQ(listed(0), (std::vector<int>{2}));
    EXPECT_NE(objs0[2].flags & 4u, 0u);
    // Setting a string id on a bitmap object changes nothing in that layout.
    ASSERT_EQ(mw_graphics_cmd(0xb5000010u, 6, 3), 0);
    EXPECT_EQ(objs0[6].value, 7u);
    ASSERT_EQ(mw_graphics_cmd(0xb5000012u, 2, 9), 0);
    EXPECT_EQ(objs0[2].value, 3u);
    EXPECT_EQ(objs1[2].value, 2u);
  });
}

// A layout wider than the plane tables is refused, and the plane it would
// have replaced is gone with it: no rows into memory the display may have
// given back, nothing drawn until a layout that fits.
TEST_F(Graphics, TooWideLayoutLeavesNoStaleRows) {
  run([this] {
    install();
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 2), 0);
    objs1[0].w = 1921;  // one column past the tables
    EXPECT_EQ(mw_graphics_cmd(0xb500000bu, 0, 1), -1);
    EXPECT_FALSE(gobj_plane_ready(0));
    EXPECT_EQ(gobj_ctx.plane[0].rows0[0], nullptr);
    EXPECT_EQ(gobj_ctx.plane[0].rows[0], nullptr);
    const std::uint8_t before = *static_cast<std::uint8_t*>(dram_ptr(disp.base[0] + 10 * 1024 + 10));
    EXPECT_EQ(mw_graphics_cmd(0xb500000cu, 0, 1), 0);  // accepted, nothing drawn
    EXPECT_EQ(*static_cast<std::uint8_t*>(dram_ptr(disp.base[0] + 10 * 1024 + 10)), before);
    // The last column that fits, and one row past the 1440 of the tables.
    objs1[0].w = 1920;
    EXPECT_EQ(mw_graphics_cmd(0xb500000bu, 0, 1), 0);
    EXPECT_TRUE(gobj_plane_ready(0));
    EXPECT_EQ(gobj_ctx.plane[0].width, 1920);
    objs1[0].h = 1441;
    EXPECT_EQ(mw_graphics_cmd(0xb500000bu, 0, 1), -1);
    EXPECT_FALSE(gobj_plane_ready(0));
  });
}

// Resources handed over in memory (source 1): the record {count, tables,
// font pages} installs the caller's string tables, bitmap tables and fonts.
TEST_F(Graphics, ResourcesFromMemoryAreInstalled) {
  run([this] {
    ASSERT_EQ(mw_display_cmd(0xb7000001u, w(&kFakeDisplay), 0), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb5000001u, w(&mw_graphics_gobj), 0), 1);
    struct {
      std::int32_t count;
      void* tables;
      void* pages;
    } mem{1, &table, nullptr};
    struct {
      std::uint32_t flags;
      std::int32_t source;
      void* ptr;
    } req{0x2000, 1, &mem};
    ASSERT_EQ(mw_graphics_cmd(0xb5000007u, w(&req), 0), 0);
    EXPECT_EQ(gobj_ctx.str_source, GOBJ_SRC_MEMORY);
    EXPECT_EQ(str(0, 3), u"CCC");
    // Bitmaps: one table per layout.
    std::uint8_t* bmps[2] = {nullptr, nullptr};
    std::uint8_t** bmp_tables[1] = {bmps};
    mem = {1, bmp_tables, nullptr};
    req.flags = 0x4000;
    ASSERT_EQ(mw_graphics_cmd(0xb5000007u, w(&req), 0), 0);
    EXPECT_EQ(gobj_ctx.mem_bmp, bmp_tables);
    EXPECT_EQ(gobj_ctx.mem_bmp_count, 1);
    // Fonts: two fonts over three pages.
    std::uint8_t rows[64] = {};
    gobj_page_t pages[3]{};
    for (int i = 0; i < 3; ++i) {
      pages[i].flags = 2;
      pages[i].height = i == 2 ? 24 : 16;
      pages[i].first = static_cast<std::uint16_t>(i == 1 ? 0x80 : 0x20);
      pages[i].last = static_cast<std::uint16_t>(i == 1 ? 0xff : 0x7f);
      pages[i].data = rows;
    }
    gobj_font_t fonts[2]{};
    fonts[0] = gobj_font_t{16, 0, 1, 0x20, 0xff, "LCD", 0};
    fonts[1] = gobj_font_t{24, 2, 2, 0x20, 0x7f, "TV", 0};
    mem = {2, fonts, pages};
    req.flags = 0x1000;
    ASSERT_EQ(mw_graphics_cmd(0xb5000007u, w(&req), 0), 0);
    EXPECT_EQ(gobj_ctx.font_count, 2);
    EXPECT_EQ(gobj_ctx.page_count, 3);
    int font = -1, covered = -1;
    EXPECT_EQ(gobj_find_page(16, 0xe9, &font, &covered), &pages[1]);
    EXPECT_EQ(covered, 1);
    EXPECT_EQ(gobj_find_page(24, 'A', &font, &covered), &pages[2]);
    EXPECT_EQ(font, 1);
    // A record without tables loads nothing.
    mem = {0, nullptr, nullptr};
    EXPECT_EQ(mw_graphics_cmd(0xb5000007u, w(&req), 0), -1);
    EXPECT_EQ(gobj_ctx.font_count, 2);
    req.ptr = nullptr;
    EXPECT_EQ(mw_graphics_cmd(0xb5000007u, w(&req), 0), -1);
  });
}

TEST_F(Graphics, RotationAnglesAndAnchors) {
  run([this] {
    install();
    struct {
      std::int32_t angle, mode, a, b;
    } r{};
    const struct { int in, out; } angles[] = {{-90, 270}, {450, 90}, {89, 0}, {270, 270}, {-450, 270}, {360, 0}};
    for (const auto& c : angles) {
      r = {c.in, 10, 3, 4};
      ASSERT_EQ(mw_graphics_cmd(0xb5000023u, 0, w(&r)), 0);
      EXPECT_EQ(gobj_ctx.angle[0], c.out) << c.in;
      EXPECT_EQ(gobj_ctx.rot_x[0], 3);
    }
    // Anchors 1-9: Wd = output height / h zoom, Hd = output width / v zoom.
    disp.out_w = 400;
    disp.out_h = 300;
    const int wd = 300, hd = 400, wp = 720, hp = 480;
    const int x90[] = {wd, wd, wd, (wd + wp) / 2, (wd + wp) / 2, (wd + wp) / 2, wp, wp, wp};
    const int y90[] = {0, (hp - hd) / 2, hp - hd, 0, (hp - hd) / 2, hp - hd, 0, (hp - hd) / 2, hp - hd};
    const int x270[] = {0, 0, 0, (wp - wd) / 2, (wp - wd) / 2, (wp - wd) / 2, wp - wd, wp - wd, wp - wd};
    const int y270[] = {hd, hd - (hd - hp) / 2, hp, hd, hd - (hd - hp) / 2, hp, hd, hd - (hd - hp) / 2, hp};
    for (int a = 1; a <= 9; ++a) {
      r = {90, a, 0, 0};
      ASSERT_EQ(mw_graphics_cmd(0xb5000023u, 0, w(&r)), 0);
      EXPECT_EQ(gobj_ctx.rot_x[0], x90[a - 1]) << a;
      EXPECT_EQ(gobj_ctx.rot_y[0], y90[a - 1]) << a;
      r = {270, a, 0, 0};
      ASSERT_EQ(mw_graphics_cmd(0xb5000023u, 0, w(&r)), 0);
      EXPECT_EQ(gobj_ctx.rot_x[0], x270[a - 1]) << a;
      EXPECT_EQ(gobj_ctx.rot_y[0], y270[a - 1]) << a;
    }
    r = {180, 5, 0, 0};
    ASSERT_EQ(mw_graphics_cmd(0xb5000023u, 0, w(&r)), 0);
    EXPECT_EQ(gobj_ctx.rot_x[0], wp);
    EXPECT_EQ(gobj_ctx.rot_y[0], hp);
    EXPECT_EQ(mw_graphics_cmd(0xb5000023u, 0, 0), -1);  // no record
  });
}

// Pixels of colour c in the rectangle (x0, y0) - (x1, y1) of rows.
int count_colour(std::uint8_t* const* rows, int x0, int y0, int x1, int y1, std::uint8_t c) {
  int n = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) n += rows[y][x] == c;
  return n;
}

// A stamp object is drawn at its natural size into the stamp plane and
// scaled from there into its box; ordinary objects never touch that plane.
TEST_F(Graphics, StampObjectsAreDrawnIntoTheStampPlaneAndScaledIntoTheirBox) {
  run([this] {
    start();
    ASSERT_EQ(mw_graphics_cmd(0xb5000004u, 0xb500800du, 1), 0);  // stamp plane wanted
    install(true);
    const gobj_plane_t& st = gobj_ctx.plane[GOBJ_STAMP_PLANE];
    ASSERT_EQ(st.width, 720);  // the largest layout
    ASSERT_EQ(st.height, 480);
    gobj_ctx.transparent = 0xff;
    auto& o = objs0[2];  // "BB" at (100, 40), 40 x 30
    o.draw_mode = 0x02000000u;
    o.w = 120;
    o.h = 48;
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 2), 0);
    // The stamp plane holds the text one line (16 rows) tall at the corner.
    const int line = gobj_ctx.chain_first[0]->height;
    EXPECT_GT(count_colour(st.rows, o.x, o.y, o.x + o.w - 1, o.y + line - 1, 0x0f), 20);
    EXPECT_EQ(st.rows[o.y + line][o.x], 0xff);  // cleared to the transparent colour
    // On the vout the text is stretched over the whole box: rows far below
    // one line hold text pixels, and nothing is drawn outside the box.
    const gobj_plane_t& p0 = gobj_ctx.plane[0];
    EXPECT_GT(count_colour(p0.rows, o.x, o.y + 2 * line, o.x + o.w - 1, o.y + o.h - 1, 0x0f), 20);
    EXPECT_EQ(count_colour(p0.rows, o.x, o.y + o.h, o.x + o.w - 1, o.y + o.h + 20, 0x0f), 0);
    EXPECT_EQ(count_colour(p0.rows, o.x + o.w, o.y, o.x + o.w + 20, o.y + o.h - 1, 0x0f), 0);
    // Mode 1 is a stamp only with the scaler and double buffering on: at
    // 200 % x 200 % the text is twice a line tall, centred in its box.
    auto& m = objs0[4];  // "BB" at (200, 80)
    m.draw_mode = 0x0100c8c8u;
    m.type = 0x2070;  // centred, middle
    m.w = 200;
    m.h = 60;
    ASSERT_EQ(mw_graphics_cmd(0xb5000004u, 0xb5008005u, 1), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 4), 0);
    const int top = m.y + (m.h - 2 * line) / 2;
    EXPECT_EQ(count_colour(p0.rows, m.x, m.y, m.x + m.w - 1, top - 1, 0x0f), 0);
    EXPECT_GT(count_colour(p0.rows, m.x, top + line, m.x + m.w - 1, top + 2 * line - 1, 0x0f), 20);
    EXPECT_TRUE(std::all_of(st.rows[m.y + line] + m.x, st.rows[m.y + line] + m.x + m.w,
                            [](std::uint8_t b) { return b == 0xff; }));
  });
}

// Without stamp memory a stamp object is still shown, in place and unscaled.
TEST_F(Graphics, StampWithoutStampPlaneIsDrawnInPlace) {
  run([this] {
    install();
    ASSERT_EQ(gobj_ctx.plane[GOBJ_STAMP_PLANE].width, 0);
    objs0[2].draw_mode = 0x02000000u;
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 2), 0);
    const auto& o = objs0[2];
    EXPECT_GT(count_colour(gobj_ctx.plane[0].rows, o.x, o.y, o.x + o.w - 1, o.y + o.h - 1, 0x0f), 20);
  });
}

// With double buffering on, the buffer not drawn into starts clear whatever
// the memory held, and the one drawn into is the one not shown.
TEST_F(Graphics, DoubleBufferedPlaneClearsTheBufferNotCurrent) {
  for (const int shown : {1, 2}) {
    run([this, shown] {
      disp.dbl = true;
      disp.shown = shown;
      std::memset(dram_ptr(disp.base[0]), 0x77, 2u * 480 * 1024);
      start();
      gobj_ctx.clear_color = 0x11;
      ASSERT_EQ(mw_graphics_cmd(0xb5000004u, 0xb5008005u, 1), 0);
      install(true);
      const gobj_plane_t& p = gobj_ctx.plane[0];
      ASSERT_NE(p.rows1[0], nullptr);
      EXPECT_EQ(p.cur, shown == 2 ? 0 : 1);
      const auto& other = p.cur == 1 ? p.rows0 : p.rows1;
      EXPECT_EQ(count_colour(other.data(), 0, 0, 719, 479, 0x11), 720 * 480) << shown;
    });
  }
}

// A turned vout is drawn at the layout's size into its scaling source plane
// and turned from there into its own plane.
TEST_F(Graphics, TurnedVoutIsRedrawnThroughTheScaler) {
  run([this] {
    install();
    disp.active = 1;
    const gobj_plane_t& src = gobj_ctx.plane[2];
    EXPECT_EQ(src.width, 0);  // not needed yet: no memory taken
    struct {
      std::int32_t angle, mode, a, b;
    } r{180, 5, 0, 0};
    ASSERT_EQ(mw_graphics_cmd(0xb5000023u, 0, w(&r)), 0);
    ASSERT_EQ(src.width, 720);
    ASSERT_EQ(src.height, 480);
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 2), 0);
    const auto& o = objs0[2];
    EXPECT_GT(count_colour(src.rows, o.x, o.y, o.x + o.w - 1, o.y + o.h - 1, 0x0f), 20);
    // 180 degrees: (x, y) lands on (719 - x, 479 - y).
    const gobj_plane_t& p0 = gobj_ctx.plane[0];
    const int n = count_colour(src.rows, o.x, o.y, o.x + o.w - 1, o.y + o.h - 1, 0x0f);
    EXPECT_EQ(count_colour(p0.rows, 719 - (o.x + o.w - 1), 479 - (o.y + o.h - 1), 719 - o.x, 479 - o.y, 0x0f), n);
    EXPECT_EQ(count_colour(p0.rows, o.x, o.y, o.x + o.w - 1, o.y + o.h - 1, 0x0f), 0);
    for (int y = o.y; y < o.y + o.h; ++y)
      for (int x = o.x; x < o.x + o.w; ++x)
        if (src.rows[y][x] == 0x0f) {
          ASSERT_EQ(p0.rows[479 - y][719 - x], 0x0f) << x << "," << y;
        }
  });
}

// The OSD as D:\OSD_nnnn.bmp, checked by `file`, PIL and ImageMagick.
TEST_F(Graphics, SavedOsdBitmapOpensInIndependentReaders) {
  tsup::require_tool("file");
  tsup::require_tool("identify");
  tsup::require_tool(tsup::python3());
  struct Case {
    int width;
    const char* file_says;
  } cases[] = {{720, "PC bitmap, Windows 3.x format, 720 x 480 x 8"},
               {718, "PC bitmap, Windows 3.x format, 718 x 480 x 8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<std::uint8_t> bmp;
    objs0[0].w = static_cast<std::uint16_t>(c.width);
    run([&] {
      install();
      fake::s().answer = nullptr;
      gobj_ctx.save_counter = 12;
      ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 3), 0);
      // Pixels of the transparent index and of a blend-0 colour are saved as 0.
      gobj_ctx.plane[0].rows[0][0] = 0xff;
      gobj_ctx.plane[0].rows[0][1] = 0x20;
      gobj_ctx.plane[0].rows[0][2] = 0x21;
      gobj_ctx.plane[0].rows[479][c.width - 1] = 0x42;
      EXPECT_EQ(mw_graphics_cmd(0xb5000024u, 2, 0), -1);  // no such vout
      ASSERT_EQ(mw_graphics_cmd(0xb5000024u, 0, 0), 0);
      EXPECT_TRUE(fake::logged("Save OSD as bitmap successfully. (D:\\OSD_0012.bmp)"));
      EXPECT_EQ(gobj_ctx.save_counter, 13);
      ASSERT_EQ(fake::s().files.count(u"D:\\OSD_0012.bmp"), 1u);
      bmp = fake::s().files[u"D:\\OSD_0012.bmp"];
    });
    const std::string path = ::testing::TempDir() + "/osd_" + std::to_string(getpid()) + ".bmp";
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(bmp.data(), 1, bmp.size(), f);
      std::fclose(f);
    }
    const std::uint32_t row = (static_cast<std::uint32_t>(c.width) + 3) & ~3u;
    EXPECT_EQ(bmp.size(), 1078u + row * 480u);
    EXPECT_NE(tsup::run("file -b " + path).find(c.file_says), std::string::npos) << tsup::run("file -b " + path);
    int status = -1;
    const std::string id = tsup::run("identify " + path, &status);
    EXPECT_EQ(status, 0) << id;
    const std::string py =
        tsup::run(tsup::python3() + " -c \"from PIL import Image; im = Image.open('" + path +
                      "'); p = im.getpalette(); print(im.mode, im.size, im.getpixel((0, 0)), im.getpixel((1, 0)), "
                      "im.getpixel((2, 0)), im.getpixel((" +
                      std::to_string(c.width - 1) + ", 479)), p[3 * 0x42:3 * 0x42 + 3])\"",
                  &status);
    EXPECT_EQ(status, 0) << py;
    EXPECT_NE(py.find("P (" + std::to_string(c.width) + ", 480) 0 0 33 66 [66, 189, 33]"), std::string::npos) << py;
    std::remove(path.c_str());
  }
}

TEST_F(Graphics, SaveFailuresReportMinusOneWithoutSuccess) {
  run([this] {
    install();
    gobj_ctx.save_counter = 9999;
    fake::s().write_hook = [](std::uint32_t) { return -1; };
    EXPECT_EQ(mw_graphics_cmd(0xb5000024u, 0, 0), -1);
    EXPECT_FALSE(fake::logged("successfully"));
    EXPECT_EQ(gobj_ctx.save_counter, 9999);
    fake::s().write_hook = nullptr;
    fake::s().refuse_open = u"D:\\OSD_9999.bmp";
    EXPECT_EQ(mw_graphics_cmd(0xb5000024u, 0, 0), -1);
    EXPECT_TRUE(fake::logged("Cannot open file when save osd as bitmap!"));
    fake::s().refuse_open.clear();
    // Every byte written, but the card refuses the close (the directory
    // entry may never have been updated).
    fake::s().log.clear();
    fake::s().close_result = -1;
    EXPECT_EQ(mw_graphics_cmd(0xb5000024u, 0, 0), -1);
    EXPECT_FALSE(fake::logged("successfully"));
    EXPECT_EQ(gobj_ctx.save_counter, 9999);
    fake::s().close_result = 0;
    ASSERT_EQ(mw_graphics_cmd(0xb5000024u, 0, 0), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb5000024u, 0, 0), 0);  // the counter wraps
    EXPECT_TRUE(fake::logged("(D:\\OSD_0000.bmp)"));
    EXPECT_EQ(gobj_ctx.save_counter, 1);
  });
}

}  // namespace

namespace {

// Bytes of the plane that differ from before, all inside one of boxes.
int changed_outside(const std::vector<std::uint8_t>& before, const std::vector<gobj_rect_t>& boxes, int* changed) {
  const gobj_plane_t& p = gobj_ctx.plane[0];
  int outside = 0;
  *changed = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      if (p.rows[y][x] == before[static_cast<std::size_t>(y * p.width + x)]) continue;
      ++*changed;
      bool in = false;
      for (const auto& b : boxes) in = in || (x >= b.left && x <= b.right && y >= b.top && y <= b.bottom);
      outside += !in;
    }
  return outside;
}

std::vector<std::uint8_t> snapshot() {
  const gobj_plane_t& p = gobj_ctx.plane[0];
  std::vector<std::uint8_t> out;
  for (int y = 0; y < p.height; ++y) out.insert(out.end(), p.rows[y], p.rows[y] + p.width);
  return out;
}

gobj_rect_t box_of(const gui_object_t& o) {
  return {o.x, o.y, static_cast<std::uint16_t>(o.x + o.w - 1), static_cast<std::uint16_t>(o.y + o.h - 1)};
}

// A hide, a move and a change of language repaint only the boxes of the
// objects concerned: the rest of the plane keeps its bytes.
TEST_F(Graphics, HideMoveAndLanguageChangeBytesOnlyInsideTheObjectsBoxes) {
  run([this] {
    install();
    ASSERT_EQ(gobj_load_strings_rom(), 10);
    gobj_ctx.clear_color = 0x11;
    for (int i : {1, 2, 3, 4, 7}) ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, i), 0);
    for (int i : {1, 2, 3, 4, 7}) objs0[i].value = static_cast<std::uint32_t>(2 + i);  // language names
    ASSERT_EQ(mw_graphics_cmd(0xb5000009u, 0, 0), 0);
    int changed = 0;
    auto before = snapshot();
    ASSERT_EQ(mw_graphics_cmd(0xb500000du, 0, 2), 0);
    EXPECT_EQ(changed_outside(before, {box_of(objs0[2])}, &changed), 0);
    EXPECT_GT(changed, 0);
    before = snapshot();
    const gobj_rect_t old3 = box_of(objs0[3]);
    const std::int16_t x = 400, y = 300;
    ASSERT_EQ(AMP_gobj_move(3, &x, &y), 0);
    ASSERT_EQ(objs0[3].x, 400);
    EXPECT_EQ(changed_outside(before, {old3, box_of(objs0[3])}, &changed), 0);
    EXPECT_GT(changed, 0);
    before = snapshot();
    ASSERT_EQ(mw_graphics_cmd(0xb5000009u, 1, 0), 0);
    EXPECT_EQ(changed_outside(before, {box_of(objs0[1]), box_of(objs0[3]), box_of(objs0[4]), box_of(objs0[7])},
                              &changed),
              0);
    EXPECT_GT(changed, 0) << "language 1 translates the language names";
  });
}

}  // namespace

namespace {

// Moves in display pixels (one position per layout) land at layout pixels
// scaled by layout size / display size; on a flipped output x is mirrored:
// x = scale x (display width - xs - object width). A resize is not mirrored.
TEST_F(Graphics, ScaledMoveMirrorsXOnAFlippedOutput) {
  run([this] {
    install();
    disp.out_w = 1440;  // twice the layout: positions halve
    disp.out_h = 960;
    struct {
      std::int32_t object;
      const std::uint16_t* xs;
      const std::uint16_t* ys;
    } m{3, nullptr, nullptr};
    const std::uint16_t xs[2] = {200, 100}, ys[2] = {100, 50};
    m.xs = xs;
    m.ys = ys;
    ASSERT_EQ(mw_graphics_cmd(0xb500001fu, 0, w(&m)), 0);
    EXPECT_EQ(objs0[3].x, 100);
    EXPECT_EQ(objs0[3].y, 50);
    EXPECT_EQ(objs1[3].x, 50);
    disp.flip = 1;
    ASSERT_EQ(mw_graphics_cmd(0xb500001fu, 0, w(&m)), 0);
    EXPECT_EQ(objs0[3].x, (1440 - 200 - objs0[3].w) / 2);
    EXPECT_EQ(objs0[3].y, 50);
    EXPECT_EQ(objs1[3].x, (1440 - 100 - objs1[3].w) / 2);
    const std::uint16_t far[2] = {1440, 1439}, sizes[2] = {40, 20};
    m.xs = far;  // no room left of the object: it stays at the left edge
    ASSERT_EQ(mw_graphics_cmd(0xb500001fu, 0, w(&m)), 0);
    EXPECT_EQ(objs0[3].x, 0);
    EXPECT_EQ(objs1[3].x, 0);
    m.xs = sizes;
    m.ys = sizes;
    ASSERT_EQ(mw_graphics_cmd(0xb5000020u, 0, w(&m)), 0);
    EXPECT_EQ(objs0[3].w, 20);
    EXPECT_EQ(objs1[3].w, 10);
  });
}

}  // namespace

namespace {

// Without any font a shown text object draws nothing and breaks nothing:
// its box keeps the clear colour, its string stays as loaded.
TEST_F(Graphics, TextWithoutFontsDrawsNothing) {
  run([this] {
    ASSERT_EQ(mw_display_cmd(0xb7000001u, w(&kFakeDisplay), 0), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb5000001u, w(&mw_graphics_gobj), 0), 1);
    ASSERT_EQ(gobj_set_strings(&table, 1, static_cast<int>(texts.size())), 0);
    ASSERT_EQ(gobj_ctx.font_count, 0);
    install(true);
    gobj_ctx.clear_color = 0x11;
    ASSERT_EQ(mw_graphics_cmd(0xb5000009u, 0, 0), 0);  // whole vout in the clear colour
    ASSERT_EQ(mw_graphics_cmd(0xb500000cu, 0, 3), 0);
    const auto& o = objs0[3];
    EXPECT_EQ(count_colour(gobj_ctx.plane[0].rows, o.x, o.y, o.x + o.w - 1, o.y + o.h - 1, 0x11), o.w * o.h);
    EXPECT_EQ(texts[3], u"CCC");
    EXPECT_EQ(gobj_string_width(3, 24), -1);
  });
}

}  // namespace
