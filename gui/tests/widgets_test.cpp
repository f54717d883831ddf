// UI widgets over the real graphics implementation: what each key does to
// the objects of the layout (shown, string, bitmap, colour, position) and to
// the application's items.
#include <cstring>
#include <string>
#include <vector>

#include "gui/display.h"
#include "gui/widgets.h"
#include "gui_fixture.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"

namespace {

using guitest::GuiTest;

// A display that owns one OSD buffer per vout in DRAM.
struct Display {
  // One address per vout index, handed out by command 0xb700002a in d_func. They lie 0x400000
  // bytes apart, so with two vouts the index passed in must be 0 or 1.
  std::uint32_t base[2] = {0xc3200000u, 0xc3600000u};
  // Zero until command 0xb7000010 stores a size; the record command 0xb7000029 then reports the
  // same numbers back.
  int w[2] = {}, h[2] = {};
};
// The driver callbacks are plain functions without a context argument, so they reach the fixture's
// display through this pointer. SetUp sets it and TearDown clears it; d_func dereferences it
// unchecked, so display commands belong between the two.
Display* g_disp = nullptr;

int d_init() { return 0; }
int d_op(VP_INT, VP_INT) { return 0; }
// Answers the commands that carry data: p1 is the vout index and p2 the address of the caller's
// record, passed as an integer. Other commands succeed with 0 and leave the display as it was.
int d_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const int v = static_cast<int>(p1);
  switch (cmd) {
    case 0xb7000010u: {
      const auto* s = reinterpret_cast<const std::int32_t*>(p2);
      g_disp->w[v] = s[0];
      g_disp->h[v] = s[1];
      return 0;
    }
    case 0xb700002au: *reinterpret_cast<std::uint32_t*>(p2) = g_disp->base[v]; return 0;
    case 0xb7000029u: {
      auto* r = reinterpret_cast<disp_osd_record_t*>(p2);
      *r = disp_osd_record_t{};
      // The record was zeroed just above, so whatever is not assigned from here on reads as 0 to
      // the caller.
      r->width = g_disp->w[v];
      r->height = g_disp->h[v];
      r->hzoom = r->vzoom = 1;
      r->shown = 1;
      return 0;
    }
    default: return 0;
  }
}
int d_op6() { return 0; }
// The entries are matched by position: init, four plain operations, the data function, then the
// operation without arguments. A reordered mw_display_ops would need the same reordering here.
const mw_display_ops kDisplay{d_init, d_op, d_op, d_op, d_op, d_func, d_op6};

// The driver calls take integer arguments, so a pointer goes through this cast and is cast back on
// the other side, as d_func does with p2.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// Object indices of the test resources.
constexpr int kTitle = 20, kText = 21, kThird = 22, kBar = 30, kLabel = 40, kFrame = 50, kValue = 60;
constexpr int kCarItem = 70, kCarLabel = 71, kSlot0 = 72, kSlot1 = 73;
// Both bounds must stay above the highest index a test uses: the date panel reaches object 480
// (473 + 7), and a menu label uses string 749.
constexpr int kObjects = 490, kStrings = 800;

// These record each call of the two hooks, so tests can look at the latest one with back(). SetUp
// empties them.
std::vector<int> g_focus;
std::vector<std::pair<int, int>> g_scroll;
void on_focus(int id) { g_focus.push_back(id); }
void on_scroll(int i, int n) { g_scroll.emplace_back(i, n); }

// SetUp prepares memory only: objects, layout, strings and menu resource. A test that draws must
// call install() first to hand these to the real drivers; the tests of plain widgets and of date
// arithmetic do without it.
class Widgets : public GuiTest {
 protected:
  Display disp;
  std::vector<gui_object_t> objs;
  // Holds pointers into objs, and layouts[0] points into this vector in turn. Neither may be
  // resized once SetUp has filled them.
  std::vector<gui_object_t*> lay;
  gui_layout_t layouts[1]{};
  std::vector<std::u16string> texts;
  std::vector<char16_t*> ptrs;
  char16_t** table = nullptr;
  ui_menu_res_t res{};
  std::uint8_t exit_flag = 0;

  void SetUp() override {
    GuiTest::SetUp();
    g_disp = &disp;
    g_focus.clear();
    g_scroll.clear();
    objs.assign(kObjects, gui_object_t{0x2000, 0x0f0f, 1, 0, 0, 20, 10, 0, 0});
    objs[0] = gui_object_t{0x0004, '?', 16, 0, 0, 720, 480, 0, 0};
    // Spreads the objects over a grid with 30 in a row, 22 by 12 apart, so that 20 by 10 objects
    // do not overlap. Object 479 lands at x = 29 * 22 = 638, y = 15 * 12 = 180. Object 0 is left
    // out and keeps the full 720 by 480 area.
    for (int i = 1; i < kObjects; ++i) {
      objs[i].x = static_cast<std::uint16_t>(i % 30 * 22);
      objs[i].y = static_cast<std::uint16_t>(i / 30 * 12);
    }
    for (int i : {kTitle, kThird, kBar, kBar + 1, kBar + 2, kBar + 3, kFrame, kFrame + 1, kFrame + 2, kFrame + 3, kSlot0,
                  kSlot1})
      objs[i].type = 0x4001;  // bitmaps from memory
    // The object index the widgets use is the position in this list, and a null pointer ends it.
    for (auto& o : objs) lay.push_back(&o);
    lay.push_back(nullptr);
    layouts[0] = lay.data();
    // Gives each string id a text of its own, such as "str_100_", so a text that a widget has
    // replaced is easy to tell from an untouched one.
    for (int i = 0; i < kStrings; ++i) {
      char b[24];
      std::snprintf(b, sizeof b, "str_%03d_", i);
      texts.emplace_back(b, b + std::strlen(b));
    }
    // The pointers are collected in a second loop because a growing vector may move its strings,
    // which would leave earlier pointers dangling.
    for (auto& t : texts) ptrs.push_back(t.data());
    table = ptrs.data();
    res.menu_id = 7;
    res.language = 1;
    res.title = {kTitle, 0, 0, 0, 0, 0, 0, 0};
    res.text = {kText, 100, 0, 0x0304, 10, 20, 200, 24};
    res.third = {kThird, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint32_t r = 0; r < 4; ++r) {
      const auto y = static_cast<std::uint16_t>(60 + 40 * r);
      res.bar[r] = {kBar + r, 0, 11, 12, 0, y, 300, 30};
      res.label[r] = {kLabel + r, 0, 0x0102, 0x0304, 10, y, 150, 24};
      res.frame[r] = {kFrame + r, 0, 21, 22, 0, 0, 0, 0};
      res.value[r] = {kValue + r, 500 + r, 0x0506, 0x0708, 170, y, 100, 24};
    }
    // The exit flag is passed by address, so the widgets write straight into the fixture's member.
    ui_app_hooks = ui_app_hooks_t{on_focus, on_scroll, 1, &exit_flag};
  }
  // The hooks hold the address of exit_flag and the display pointer that of disp; both die with
  // the fixture, so they are reset before the next test.
  void TearDown() override {
    g_disp = nullptr;
    ui_app_hooks = ui_app_hooks_t{};
  }
  // Registers the display before the graphics implementation, then the strings, and the layout
  // last, when what it draws with is in place. It returns void because the ASSERT macros need
  // that.
  void install() {
    ASSERT_EQ(mw_display_cmd(0xb7000001u, w(&kDisplay), 0), 0);
    // This registration answers 1 on success, while the other calls here answer 0.
    ASSERT_EQ(mw_graphics_cmd(0xb5000001u, w(&mw_graphics_gobj), 0), 1);
    ASSERT_EQ(gobj_set_strings(&table, 1, kStrings), 0);
    ASSERT_EQ(mw_graphics_cmd(0xb5000004u, 0xb5008001u, 0), 0);  // redraw at once
    ASSERT_EQ(mw_graphics_cmd(0xb5000008u, 1, w(layouts)), 0);
    ASSERT_TRUE(gobj_plane_ready(0));
  }
  // Bit 2 (value 4) of an object's flags is its shown state, so the tests read visibility from the
  // object and not from the widget.
  bool shown(int i) const { return (objs[i].flags & 4u) != 0; }
  // Looks up the text now stored under a string id. An object's value holds only the id, so a test
  // of displayed text checks both.
  std::u16string text(int id) const { return gobj_ctx.str_current[id]; }
};

// ------------------------------------------------------------------ base, items

TEST_F(Widgets, BaseRecordStates) {
  ui_widget_t wd{};
  int param = 0;
  EXPECT_EQ(ui_widget_init(nullptr, 1, &param), -1);
  EXPECT_EQ(ui_widget_init(&wd, 1, nullptr), -1);
  // Both refused calls above must leave the record untouched.
  EXPECT_EQ(wd.state, 0u);
  EXPECT_EQ(ui_widget_get_state(&wd), -1);  // not created
  EXPECT_EQ(ui_widget_set_state(&wd, ~0u, 2), -1);
  EXPECT_EQ(ui_widget_init(&wd, 9, &param), -1);  // the base init answers -1 ...
  EXPECT_EQ(wd.state, UI_STATE_CREATED);          // ... and the widget is created all the same
  EXPECT_EQ(wd.id, 9u);
  EXPECT_EQ(wd.on_key(&wd, UI_KEY_OK), 0);
  EXPECT_EQ(wd.show(&wd, 0), 0);
  // 3 is the created bit (1) together with the shown bit (2); hiding brings it back to 1.
  EXPECT_EQ(wd.get_state(&wd), 3);
  EXPECT_EQ(wd.hide(&wd, 0), 0);
  EXPECT_EQ(wd.get_state(&wd), 1);
  // The first argument is a mask of the bits to keep and the second the bits to add. A mask of 0
  // drops the created bit, and only 0x10 remains.
  EXPECT_EQ(wd.set_state(&wd, 0, 0x10), 0);
  EXPECT_EQ(ui_widget_get_state(&wd), -1);  // created bit cleared: refused from now on
  EXPECT_EQ(wd.show(&wd, 0), -1);
  EXPECT_EQ(ui_widget_get_state(nullptr), -1);
}

TEST_F(Widgets, ItemsReachTheirObjects) {
  run([this] {
    install();
    ui_gobj_item_t it{}, bm{};
    ASSERT_EQ(ui_gobj_item_create(&it, 5, nullptr), 0);
    // kSlot0 is among the objects SetUp gave the bitmap type, while object 5 kept the default
    // type.
    ASSERT_EQ(ui_gobj_bitmap_create(&bm, kSlot0, nullptr), 0);
    EXPECT_EQ(it.show(&it), 0);
    EXPECT_TRUE(shown(5));
    EXPECT_EQ(it.move(&it, 100, 200), 0);
    EXPECT_EQ(objs[5].x, 100);
    EXPECT_EQ(objs[5].y, 200);
    EXPECT_EQ(it.resize(&it, 33, 17), 0);
    EXPECT_EQ(objs[5].w, 33);
    EXPECT_EQ(objs[5].h, 17);
    EXPECT_EQ(it.set_string(&it, 42), 0);
    EXPECT_EQ(objs[5].value, 42u);
    EXPECT_EQ(it.set_color(&it, 0xab, 0x12), 0);
    // The first colour argument goes to the high byte and the second to the low byte: 0xab and
    // 0x12 give 0xab12.
    EXPECT_EQ(objs[5].color, 0xab12);
    // A plain item has no string of its own to rewrite, so this answers -1; the label further down
    // accepts the same call.
    EXPECT_EQ(it.update_text(&it, u"x"), -1);
    EXPECT_EQ(it.hide(&it), 0);
    EXPECT_FALSE(shown(5));
    EXPECT_EQ(bm.set_bitmap(&bm, 77), 0);
    EXPECT_EQ(objs[kSlot0].value, 77u);
    EXPECT_EQ(bm.set_string(&bm, 3), -1);
    // A label re-texts its string and prints numbers into it.
    ui_gobj_label_t lb{};
    EXPECT_EQ(ui_gobj_label_create(&lb, 6, 300, nullptr, 0), -1);  // no language
    ASSERT_EQ(ui_gobj_label_create(&lb, 6, 300, nullptr, 1), 0);
    EXPECT_EQ(lb.item.set_bitmap(&lb.item, 1), -1);
    EXPECT_EQ(lb.item.update_text(&lb.item, u"hello"), 0);
    EXPECT_EQ(text(300), u"hello");
    EXPECT_EQ(lb.format4(&lb, 2016), 0);
    EXPECT_EQ(text(300), u"2016");
    // The object still refers to string 300. The label changes the text behind the id and not the
    // id.
    EXPECT_EQ(objs[6].value, 300u);
    EXPECT_EQ(lb.format2(&lb, 7), 0);
    EXPECT_EQ(text(300), u"07");
    // Not created: every forwarding operation refuses.
    it.state = 0;
    EXPECT_EQ(it.show(&it), -1);
    EXPECT_EQ(it.move(&it, 1, 1), -1);
    // Object 5 was hidden before the state was cleared, so this also shows that the refused show()
    // did not reach it.
    EXPECT_FALSE(shown(5));
  });
}

// ------------------------------------------------------------------ menu

int g_gets = 0;
// SetUp does not reset the variables of these callbacks, so a test that depends on one has to
// assign it first.
std::int32_t g_value = 0;
// Stands in for the application's read operation. Counting the calls lets a test tell a row that
// was bound again from one whose highlight merely moved.
int get_value(void* out, int, int) {
  ++g_gets;
  *static_cast<std::int32_t*>(out) = g_value;
  return 0;
}
std::vector<std::intptr_t> g_sets;
int g_set_answer = 0;
// Records each committed value and answers g_set_answer, so a test can make the application refuse
// a commit by setting it to -1.
int set_value(std::uint32_t, std::intptr_t v) {
  g_sets.push_back(v);
  return g_set_answer;
}

// The list points into items, and the items point to the entries inside this same object. It has
// to stay where it was built: a copy would still refer to the original.
struct MenuItems {
  std::vector<ui_menu_item_t> items;
  ui_menu_list_t list{};
  // Each entry is a value, its string id and an enabled flag. Value 20 is the disabled one that
  // stepping has to skip.
  ui_list_entry_t entries[4] = {{10, 600, 1}, {20, 601, 0}, {30, 602, 1}, {40, 603, 1}};
  // Minimum 0, the string 650 shown in place of the number at the minimum, and maximum 20 in the
  // last field.
  ui_range_t range{0, 650, 0, 20};
  explicit MenuItems(int n) : items(static_cast<std::size_t>(n)) {
    list.title_string = 100;
    list.bitmap = 9;
    list.count = static_cast<std::uint32_t>(n);
    for (int i = 0; i < n; ++i) {
      items[i] = ui_menu_item_t{static_cast<std::uint32_t>(200 + i), 0, UI_ITEM_LIST, 0, 0, 4, entries,
                                get_value, set_value};
      list.items[i] = &items[i];
    }
  }
};

// Six items on four rows make two pages: item i sits on page i / 4 in row i % 4, so item 5 is on
// page 1 in row 1.
TEST_F(Widgets, MenuOfSixPagesAndWraps) {
  run([this] {
    install();
    MenuItems mi(6);
    ui_menu_widget_t m{};
    ASSERT_EQ(ui_menu_widget_create(&m, &res, &mi.list), 0);
    EXPECT_EQ(m.base.id, 7u);
    EXPECT_EQ(objs[kText].x, 10);  // placements and colours applied
    EXPECT_EQ(objs[kText].color, 0x0304);
    // With -1 the new menu opens at item 0; the show() with 5 near the end of this test opens at
    // that item.
    ASSERT_EQ(m.base.show(&m.base, -1), 0);
    EXPECT_TRUE(shown(kTitle));
    // The title string and the third object's bitmap come from the list (100 and 9), while
    // placements and colours come from the resource.
    EXPECT_EQ(objs[kText].value, 100u);
    EXPECT_EQ(objs[kThird].value, 9u);
    EXPECT_TRUE(shown(kBar));  // row 0 highlighted
    EXPECT_EQ(objs[kBar].value, 11u);
    EXPECT_EQ(objs[kLabel].color, 0x0102);
    for (int r = 1; r < 4; ++r) {
      EXPECT_FALSE(shown(kBar + r));
      EXPECT_TRUE(shown(kLabel + r));
      EXPECT_EQ(objs[kLabel + r].value, 200u + r);
      EXPECT_EQ(objs[kLabel + r].color, 0x0304);
    }
    for (int k = 0; k < 3; ++k) ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    EXPECT_EQ(m.index, 3);
    EXPECT_EQ(m.row, 3);
    // Item 3 (row 3) to item 4: page 1, row 0, only rows 0 and 1 shown.
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN2), 0);
    EXPECT_EQ(m.index, 4);
    EXPECT_EQ(m.row, 0);
    EXPECT_EQ(objs[kLabel].value, 204u);
    EXPECT_EQ(objs[kLabel + 1].value, 205u);
    EXPECT_TRUE(shown(kLabel) && shown(kLabel + 1) && shown(kBar));
    EXPECT_FALSE(shown(kLabel + 2) || shown(kLabel + 3) || shown(kBar + 3));
    // The scroll hook receives the item index and the item count, not the row or the page.
    EXPECT_EQ(g_scroll.back(), std::make_pair(4, 6));
    // Item 5 wraps to item 0 on page 0.
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    EXPECT_EQ(m.index, 0);
    EXPECT_EQ(m.row, 0);
    for (int r = 0; r < 4; ++r) {
      EXPECT_TRUE(shown(kLabel + r));
      EXPECT_EQ(objs[kLabel + r].value, 200u + r);
    }
    EXPECT_EQ(g_scroll.back(), std::make_pair(0, 6));
    // Back from item 0 to item 5: page 1, row 1, row 0 bound to item 4.
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP), 0);
    EXPECT_EQ(m.index, 5);
    EXPECT_EQ(m.row, 1);
    EXPECT_EQ(objs[kLabel].value, 204u);
    EXPECT_TRUE(shown(kBar + 1));
    EXPECT_FALSE(shown(kLabel + 2) || shown(kLabel + 3));
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP2), 0);
    EXPECT_EQ(m.index, 4);
    EXPECT_EQ(m.row, 0);
    // Back closes: everything hidden, the background too, positions reset.
    ASSERT_EQ(AMP_gobj_show(18), 0);
    // Object 18 is not named in the menu resource. It is shown by hand so that its disappearance
    // on closing can be seen.
    ASSERT_TRUE(shown(18));
    EXPECT_EQ(m.base.on_key(&m.base, UI_KEY_LEFT), 1);
    EXPECT_FALSE(ui_widget_shown(&m.base));
    EXPECT_FALSE(shown(kTitle) || shown(kText) || shown(kBar) || shown(kLabel) || shown(kLabel + 1));
    EXPECT_FALSE(shown(18));
    EXPECT_EQ(m.index, 0);
    // Show at a start index: its page bound, its row highlighted.
    ASSERT_EQ(m.base.show(&m.base, 5), 0);
    EXPECT_EQ(m.row, 1);
    EXPECT_TRUE(shown(kBar + 1));
    EXPECT_EQ(objs[kLabel + 1].value, 205u);
    EXPECT_FALSE(shown(kLabel + 2));
    EXPECT_EQ(m.base.on_key(&m.base, UI_KEY_MENU), 1);
  });
}

TEST_F(Widgets, MenuOfThreeWrapsWithoutRebinding) {
  run([this] {
    install();
    MenuItems mi(3);
    ui_menu_widget_t m{};
    ASSERT_EQ(ui_menu_widget_create(&m, &res, &mi.list), 0);
    // Rows without an item are not created, so a list of three leaves the fourth row's widget
    // untouched.
    EXPECT_FALSE(ui_widget_created(&m.rows[3].base));
    ASSERT_EQ(m.base.show(&m.base, -1), 0);
    ASSERT_EQ(ui_menu_next(&m), 0);
    ASSERT_EQ(ui_menu_next(&m), 0);
    // Binding a row reads its item through get_value. An unchanged count after the wraps therefore
    // proves that only the highlight moved.
    const int gets = g_gets;
    ASSERT_EQ(ui_menu_next(&m), 0);
    EXPECT_EQ(m.index, 0);
    EXPECT_EQ(m.row, 0);
    EXPECT_EQ(g_gets, gets);  // no row bound again
    EXPECT_TRUE(shown(kBar));
    EXPECT_FALSE(shown(kBar + 2));
    ASSERT_EQ(ui_menu_previous(&m), 0);
    EXPECT_EQ(m.index, 2);
    EXPECT_EQ(m.row, 2);
    EXPECT_EQ(g_gets, gets);
    // The count grows to 30 and no further.
    int marker = 0;
    // A null item is refused. The marker serves only as a non-null address, and from 3 the loop
    // adds 27 items to reach 30.
    EXPECT_EQ(ui_menu_count_increment(&m, nullptr), -1);
    while (m.count < 30) ASSERT_EQ(ui_menu_count_increment(&m, &marker), 0);
    EXPECT_EQ(ui_menu_count_increment(&m, &marker), -1);
  });
}

// ------------------------------------------------------------------ value selector

TEST_F(Widgets, RangeSelectorStepsByFiveForItsItem) {
  run([this] {
    install();
    MenuItems mi(1);
    // The item's label id decides the step size: 749 steps by 5, the 748 used further down by 1.
    mi.items[0].label = 749;
    // The kind decides how entries is read, as a list of entries or as a single range, so the two
    // must be changed together.
    mi.items[0].kind = UI_ITEM_RANGE;
    mi.items[0].entries = &mi.range;
    g_value = 0;
    g_sets.clear();
    ui_menu_widget_t m{};
    ASSERT_EQ(ui_menu_widget_create(&m, &res, &mi.list), 0);
    ASSERT_EQ(m.base.show(&m.base, -1), 0);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);  // the row opens its selector
    // The keys below still go to the menu. It passes them to the row, and the row to its open
    // selector, so 0 is the menu's answer even when the selector closes.
    ui_value_selector_t& s = m.rows[0].selector;
    EXPECT_TRUE(ui_widget_shown(&s.base));
    EXPECT_EQ(g_focus.back(), 0);
    EXPECT_EQ(objs[kFrame].value, 21u);
    EXPECT_EQ(objs[kValue].color, 0x0506);
    EXPECT_FALSE(shown(kBar));
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP), 0);
    EXPECT_EQ(mi.items[0].value, 5);
    EXPECT_EQ(text(500), u"05");
    // Away from the minimum the object shows the row's own string 500, which holds the printed
    // number. At the minimum it switches to string 650.
    EXPECT_EQ(objs[kValue].value, 500u);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    EXPECT_EQ(mi.items[0].value, 0);
    EXPECT_EQ(objs[kValue].value, 650u);  // the minimum shows the range's string
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    EXPECT_EQ(mi.items[0].value, 20);  // below the minimum: the maximum
    mi.items[0].value = 3;
    // 3 - 5 = -2 lies below the minimum, so the value stops at 0. It takes a second step, starting
    // from 0 itself, to wrap to 20.
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    EXPECT_EQ(mi.items[0].value, 0);  // a step past the minimum stops at it
    EXPECT_EQ(objs[kValue].value, 650u);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    EXPECT_EQ(mi.items[0].value, 20);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP), 0);
    EXPECT_EQ(mi.items[0].value, 0);  // past the maximum: the minimum
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP), 0);
    EXPECT_EQ(m.base.on_key(&m.base, UI_KEY_RIGHT), 0);  // consumed
    EXPECT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);     // commit closes: the row takes it back
    // Exactly one call: the steps changed the item's copy, and the application heard of the value
    // 5 only at the commit.
    EXPECT_EQ(g_sets, std::vector<std::intptr_t>{5});
    EXPECT_FALSE(ui_widget_shown(&s.base));
    EXPECT_TRUE(shown(kBar));  // the row highlighted again
    EXPECT_EQ(objs[kFrame].value, 22u);
    // Another item steps by 1; an out-of-range value is not valid and does not move.
    mi.items[0].label = 748;
    g_value = 3;
    // Binding reads the application's value again, so the item now holds 3 and one step up gives
    // 4.
    ASSERT_EQ(ui_value_selector_bind(&s, &mi.items[0]), 0);
    ASSERT_EQ(s.base.show(&s.base, 0), 0);
    EXPECT_EQ(s.base.on_key(&s.base, UI_KEY_UP2), 0);
    EXPECT_EQ(mi.items[0].value, 4);
    g_value = 99;
    ASSERT_EQ(ui_value_selector_bind(&s, &mi.items[0]), 0);
    // 99 lies outside 0 to 20. The item keeps the number but loses its valid bit, and without that
    // bit a step changes nothing.
    EXPECT_EQ(mi.items[0].flags & UI_ITEM_VALID, 0u);
    ASSERT_EQ(s.base.show(&s.base, 0), 0);
    EXPECT_EQ(s.base.on_key(&s.base, UI_KEY_UP), 0);
    EXPECT_EQ(mi.items[0].value, 99);
  });
}

TEST_F(Widgets, ListSelectorSkipsDisabledEntriesAndRefusedCommits) {
  run([this] {
    install();
    MenuItems mi(1);
    g_value = 40;
    g_sets.clear();
    ui_menu_widget_t m{};
    ASSERT_EQ(ui_menu_widget_create(&m, &res, &mi.list), 0);
    ASSERT_EQ(m.base.show(&m.base, -1), 0);
    ui_value_selector_t& s = m.rows[0].selector;
    // Binding turns the application's value into a position in the list: 40 is the fourth entry,
    // index 3.
    EXPECT_EQ(mi.items[0].index, 3u);
    EXPECT_NE(mi.items[0].flags & UI_ITEM_VALID, 0u);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_RIGHT), 0);
    ASSERT_TRUE(ui_widget_shown(&s.base));
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);  // 40 wraps to the first entry
    EXPECT_EQ(mi.items[0].index, 0u);
    EXPECT_EQ(objs[kValue].value, 600u);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);  // 20 is disabled
    EXPECT_EQ(mi.items[0].index, 2u);
    EXPECT_EQ(objs[kValue].value, 602u);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP), 0);
    EXPECT_EQ(mi.items[0].index, 0u);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP), 0);  // wraps to the last
    EXPECT_EQ(mi.items[0].index, 3u);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP), 0);
    EXPECT_EQ(mi.items[0].index, 2u);
    // Refused: the first entry comes back.
    g_set_answer = -1;
    EXPECT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);
    g_set_answer = 0;
    // The commit did reach the application with 30, the value of entry 2. After the refusal the
    // selector shows entry 0, not the application's 40.
    EXPECT_EQ(g_sets, std::vector<std::intptr_t>{30});
    EXPECT_EQ(mi.items[0].index, 0u);
    EXPECT_EQ(objs[kValue].value, 600u);
    // Cancel re-reads the application's value.
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    EXPECT_EQ(m.base.on_key(&m.base, UI_KEY_LEFT), 0);
    // The step had moved to entry 2; index 3 comes from reading 40 through get_value again.
    EXPECT_EQ(mi.items[0].index, 3u);
    EXPECT_FALSE(ui_widget_shown(&s.base));
    // Still just the refused commit. The later OK opened the selector, which the refused one had
    // closed, and cancelling sets nothing.
    EXPECT_EQ(g_sets.size(), 1u);
    // Without a set operation the commit answers 0 and leaves the selector open to the row.
    mi.items[0].set = nullptr;
    // The selector is driven directly from here on, so the answers are its own and not the menu's.
    ASSERT_EQ(s.base.show(&s.base, 0), 0);
    EXPECT_EQ(s.base.on_key(&s.base, UI_KEY_OK), 0);
    EXPECT_EQ(s.base.on_key(&s.base, 0xfffe0005u), -1);
  });
}

// ------------------------------------------------------------------ date and time

TEST_F(Widgets, DateAdjustments) {
  // Fields are numbered 0 day, 1 month, 2 year, 3 hour, 4 minute. The record runs second, minute,
  // hour, day, month, year, and its month counts from 0, so 1 is February.
  const struct {
    int field, delta;
    ui_dt_state_t in;
    // The number of fields the step changed. January 31 plus a month changes month and day, which
    // makes 2; the seconds going from 5 to 0 in the first case are not counted. A field holding -1
    // is left alone and gives 0.
    int count;
    ui_dt_state_t out;
  } cases[] = {
      {1, 1, {5, 0, 0, 31, 0, 2013}, 2, {0, 0, 0, 28, 1, 2013}},     // Jan 31 + month: Feb 28
      {1, 1, {0, 0, 0, 31, 0, 2016}, 2, {0, 0, 0, 29, 1, 2016}},     // leap year
      {1, 1, {0, 0, 0, 31, 0, 2000}, 2, {0, 0, 0, 29, 1, 2000}},     // divisible by 400
      {1, 1, {0, 0, 0, 31, 0, 2100}, 2, {0, 0, 0, 28, 1, 2100}},     // by 100 only
      {1, -1, {0, 0, 0, 15, 0, 2013}, 1, {0, 0, 0, 15, 11, 2013}},   // month wraps back
      {2, -1, {0, 0, 0, 1, 0, 2013}, 1, {0, 0, 0, 1, 0, 2037}},      // year 2013 - 1: 2037, the clock's last
      {2, 1, {0, 0, 0, 1, 0, 2036}, 1, {0, 0, 0, 1, 0, 2037}},
      {2, 1, {0, 0, 0, 1, 0, 2037}, 1, {0, 0, 0, 1, 0, 2013}},       // no year the clock cannot keep
      {2, 1, {0, 0, 0, 29, 1, 2016}, 2, {0, 0, 0, 28, 1, 2017}},     // 29 February into a common year
      {0, 1, {0, 0, 0, 31, 0, 2013}, 1, {0, 0, 0, 1, 0, 2013}},      // day wraps in its month
      {0, -1, {0, 0, 0, 1, 1, 2016}, 1, {0, 0, 0, 29, 1, 2016}},
      {3, 1, {0, 0, 23, 1, 0, 2013}, 1, {0, 0, 0, 1, 0, 2013}},
      {4, -1, {0, 0, 0, 1, 0, 2013}, 1, {0, 59, 0, 1, 0, 2013}},
      {0, 1, {0, 0, 0, -1, 0, 2013}, 0, {0, 0, 0, -1, 0, 2013}},     // a stored -1 stays
  };
  for (const auto& c : cases) {
    ui_dt_state_t st = c.in;
    const ui_dt_change_t ch = ui_dt_adjust(c.field, &st, c.delta);
    EXPECT_EQ(ch.count, c.count) << c.field << " " << c.in.day << "/" << c.in.month << "/" << c.in.year;
    // Comparing whole records also catches a change in a field that the step should have left
    // alone.
    EXPECT_EQ(std::memcmp(&st, &c.out, sizeof st), 0)
        << c.field << ": " << st.day << "/" << st.month << "/" << st.year << " " << st.hour << ":" << st.minute;
  }
}

// 23:59:30 on 31 January 2013. The last day of a long month makes the month step cut the day as
// well.
ui_dt_state_t g_dt{30, 59, 23, 31, 0, 2013};
ui_dt_state_t g_dt_set{};
int get_dt(void* out, int, int) {
  *static_cast<ui_dt_state_t*>(out) = g_dt;
  return 0;
}
int set_dt(std::uint32_t, std::intptr_t v) {
  // For a date item the integer is the address of a record, not a value, so the contents are
  // copied during the call.
  g_dt_set = *reinterpret_cast<const ui_dt_state_t*>(v);
  return 0;
}

TEST_F(Widgets, DatePanelThroughTheMenuRow) {
  run([this] {
    install();
    MenuItems mi(2);
    mi.items[1].kind = UI_ITEM_DATETIME;
    mi.items[1].get = get_dt;
    mi.items[1].set = set_dt;
    ui_menu_widget_t m{};
    ASSERT_EQ(ui_menu_widget_create(&m, &res, &mi.list), 0);
    ASSERT_EQ(m.base.show(&m.base, -1), 0);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    ui_datetime_panel_t& p = m.rows[1].panel;
    // Bound with layout flag 1: the labels at their positions, y from the resource.
    const int xs[8] = {137, 89, 101, 125, 65, 191, 215, 227};
    // Object 473 + k goes with string 631 + k: 475 and 633 are the month, 477 and 635 the day. The
    // positions are not ascending because the numbering starts with the year while the day stands
    // leftmost, at 65. The row is 1, hence y = 60 + 40 = 100.
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(objs[473 + k].x, xs[k]) << k;
      EXPECT_EQ(objs[473 + k].y, 100);
    }
    EXPECT_EQ(p.base.on_key(&p.base, UI_KEY_UP), -1);  // not shown: no keys
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);
    ASSERT_TRUE(ui_widget_shown(&p.base));
    EXPECT_EQ(text(631), u"2013");
    // The stored month 0 is printed as 01.
    EXPECT_EQ(text(633), u"01");
    EXPECT_EQ(text(635), u"31");
    EXPECT_EQ(text(636), u"23");
    EXPECT_EQ(text(638), u"59");
    for (int k = 0; k < 8; ++k) EXPECT_TRUE(shown(473 + k)) << k;
    EXPECT_EQ(objs[477].color, 0x0506);  // the day field highlighted
    // Day up, then month up: Feb 28 shown in both changed labels.
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP), 0);
    EXPECT_EQ(text(635), u"01");
    // Returns the day to 31, so that the month step below has something to cut.
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN), 0);
    EXPECT_EQ(text(635), u"31");
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_RIGHT), 0);
    EXPECT_EQ(objs[477].color, 0x0708);
    EXPECT_EQ(objs[475].color, 0x0506);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_UP), 0);
    EXPECT_EQ(text(633), u"02");
    EXPECT_EQ(text(635), u"28");
    // Year down from 2013: 2037; OK walks to the last field and confirms.
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_DOWN2), 0);
    EXPECT_EQ(text(631), u"2037");
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);
    // Each OK before the last field moves one field on: from day to month to year, then hour, then
    // minute, which is field 4. Only the next OK confirms.
    EXPECT_EQ(p.field, 4);
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);
    EXPECT_FALSE(ui_widget_shown(&p.base));
    // The edited date with the seconds at 0 instead of the 30 that was read; month 1 is February.
    const ui_dt_state_t want{0, 59, 23, 28, 1, 2037};
    EXPECT_EQ(std::memcmp(&g_dt_set, &want, sizeof want), 0);
    EXPECT_FALSE(shown(473));
    // Closing returns the panel to the day field, so the next opening starts there.
    EXPECT_EQ(p.field, 0);
    EXPECT_TRUE(shown(kBar + 1));  // the row highlighted again
    // Back at field 0 leaves the panel without setting anything.
    g_dt_set = {};
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);
    ASSERT_TRUE(ui_widget_shown(&p.base));
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_LEFT), 0);
    EXPECT_FALSE(ui_widget_shown(&p.base));
    // g_dt_set was cleared before the panel was reopened, so a year of 0 means the set operation
    // was not called.
    EXPECT_EQ(g_dt_set.year, 0);
    EXPECT_TRUE(ui_widget_shown(&m.base));
  });
}

// ------------------------------------------------------------------ carousel and group

TEST_F(Widgets, CarouselAlternatesItsSlots) {
  run([this] {
    install();
    ui_carousel_res_t cr{};
    cr.id = 3;
    cr.language = 1;
    cr.item = {kCarItem, 0, 0, 0x0a0b, 0, 0, 0, 0};
    cr.label = {kCarLabel, 400, 0, 0x0c0d, 5, 6, 100, 20};
    cr.slot[0] = {kSlot0, 0, 0, 0, 0, 0, 0, 0};
    cr.slot[1] = {kSlot1, 0, 0, 0, 0, 0, 0, 0};
    cr.count = 1;
    ui_carousel_t c{};
    EXPECT_EQ(ui_carousel_create(&c, &cr), -1);  // fewer than two values
    ui_widget_t own{};
    int param = 0;
    // The base init answers -1 even on success, so its result is not checked. The parameter only
    // has to be a non-null pointer.
    ui_widget_init(&own, 55, &param);
    cr.count = 3;
    // Each value holds its label string, the highlighted bitmap, the normal bitmap and the widget
    // it opens, if it has one.
    cr.values[0] = {410, 1, 2, nullptr, 0};
    cr.values[1] = {411, 3, 4, &own, 0};
    cr.values[2] = {412, 5, 6, nullptr, 0};
    ASSERT_EQ(ui_carousel_create(&c, &cr), 0);
    EXPECT_EQ(objs[kCarItem].color, 0x0a0b);
    EXPECT_EQ(objs[kCarLabel].x, 5);
    ASSERT_EQ(c.base.show(&c.base, 0), 0);
    EXPECT_EQ(objs[kSlot0].value, 1u);  // the current value highlighted
    EXPECT_EQ(objs[kSlot1].value, 4u);  // the next one normal
    EXPECT_EQ(objs[kCarLabel].value, 410u);
    EXPECT_TRUE(shown(kSlot0) && shown(kSlot1) && shown(kCarItem) && shown(kCarLabel));
    ASSERT_EQ(c.base.on_key(&c.base, UI_KEY_RIGHT), 0);
    EXPECT_EQ(c.slot, 1);
    EXPECT_EQ(c.index, 1);
    // The slots swap roles instead of contents: slot 0 keeps value 0 but changes to its normal
    // bitmap 2, while slot 1 turns value 1 to the highlighted 3.
    EXPECT_EQ(objs[kSlot0].value, 2u);
    EXPECT_EQ(objs[kSlot1].value, 3u);
    EXPECT_EQ(objs[kCarLabel].value, 411u);
    ASSERT_EQ(c.base.on_key(&c.base, UI_KEY_LEFT), 0);
    ASSERT_EQ(c.base.on_key(&c.base, UI_KEY_LEFT), 0);  // wraps to the last
    EXPECT_EQ(c.index, 2);
    EXPECT_EQ(objs[kCarLabel].value, 412u);
    // Open: value 1 has its own widget; the carousel hides and shows it.
    ASSERT_EQ(c.base.on_key(&c.base, UI_KEY_RIGHT), 0);
    ASSERT_EQ(c.base.on_key(&c.base, UI_KEY_RIGHT), 0);
    // From index 2 the first step wraps to 0 and the second reaches 1, the value that has its own
    // widget.
    EXPECT_EQ(c.index, 1);
    ASSERT_EQ(c.base.on_key(&c.base, UI_KEY_OK), 0);
    EXPECT_TRUE(ui_widget_shown(&own));
    EXPECT_FALSE(shown(kSlot0) || shown(kCarLabel));
    EXPECT_EQ(c.base.on_key(&c.base, UI_KEY_RIGHT), 0);  // the open widget takes the key
    EXPECT_EQ(c.index, 1);
    EXPECT_EQ(c.base.on_key(&c.base, 0xfffe0005u), 0);
  });
}

TEST_F(Widgets, FocusGroupOfSixChildren) {
  ui_item_widget_t g{};
  ASSERT_EQ(ui_item_widget_create(&g, 77), 0);
  // 0xff marks that no child has the focus; otherwise this is the child's position in the group,
  // not its id.
  EXPECT_EQ(g.focused, 0xff);
  EXPECT_EQ(g.base.on_key(&g.base, UI_KEY_OK), -1);  // no focus
  ui_widget_t kids[7]{};
  int param = 0;
  for (int k = 0; k < 7; ++k) ui_widget_init(&kids[k], static_cast<std::uint32_t>(100 + k), &param);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(ui_item_widget_add(&g, &kids[k]), 0);
  EXPECT_EQ(ui_item_widget_add(&g, &kids[6]), -1);  // a seventh is refused
  EXPECT_EQ(g.count, 6);
  // Child 106 was refused above, so its id is unknown to the group.
  EXPECT_EQ(ui_item_widget_focus(&g, 106), -1);
  // Focus is asked for by id: 102 is the third child, position 2. Moving it on to 105 hides that
  // child and shows the new one.
  ASSERT_EQ(ui_item_widget_focus(&g, 102), 0);
  EXPECT_TRUE(ui_widget_shown(&kids[2]));
  ASSERT_EQ(ui_item_widget_focus(&g, 105), 0);
  EXPECT_FALSE(ui_widget_shown(&kids[2]));
  EXPECT_TRUE(ui_widget_shown(&kids[5]));
  // The child handles the key (base: 0): the group still answers -1.
  EXPECT_EQ(g.base.on_key(&g.base, UI_KEY_LEFT), -1);
  EXPECT_EQ(g.focused, 5);
  // A child that does not handle back: the group leaves it.
  kids[5].on_key = [](ui_widget_t*, std::uint32_t) { return -1; };
  EXPECT_EQ(g.base.on_key(&g.base, UI_KEY_UP), -1);
  EXPECT_EQ(g.focused, 5);
  EXPECT_EQ(g.base.on_key(&g.base, UI_KEY_MENU), -1);
  // The unhandled UP left the focus in place. MENU clears it and hides the child, though the
  // answer is -1 both times.
  EXPECT_EQ(g.focused, 0xff);
  EXPECT_FALSE(ui_widget_shown(&kids[5]));
  // A focused child that lost its created bit answers -1 at once.
  ASSERT_EQ(ui_item_widget_focus(&g, 101), 0);
  kids[1].state = 0;
  EXPECT_EQ(g.base.on_key(&g.base, UI_KEY_LEFT), -1);
  EXPECT_EQ(g.focused, 1);
  // An id of -1 clears the focus and counts as success, unlike an id that is not in the group.
  EXPECT_EQ(ui_item_widget_focus(&g, -1), 0);
  EXPECT_EQ(g.focused, 0xff);
}

TEST_F(Widgets, IconAndExitRow) {
  run([this] {
    install();
    // Shown beforehand so that the hiding done by the icon's init can be seen.
    ASSERT_EQ(AMP_gobj_show(9), 0);
    ASSERT_TRUE(shown(9));
    ui_gobj_item_t it{};
    ASSERT_EQ(ui_gobj_item_create(&it, 9, nullptr), 0);
    ui_widget_t icon{};
    ASSERT_EQ(ui_icon_widget_create(&icon, 1, &it), 0);
    EXPECT_FALSE(shown(9));  // init hides it
    EXPECT_EQ(icon.show(&icon, 0), 0);
    EXPECT_TRUE(shown(9));
    EXPECT_EQ(icon.on_key(&icon, UI_KEY_OK), -1);
    EXPECT_EQ(icon.hide(&icon, 0), 0);
    EXPECT_FALSE(shown(9));
    // The exit row posts the mode key and sets the application's flag.
    MenuItems mi(2);
    // The row is recognised as the exit row by its label id 276; its kind is still the ordinary
    // list.
    mi.items[1].label = 276;
    ui_menu_widget_t m{};
    ASSERT_EQ(ui_menu_widget_create(&m, &res, &mi.list), 0);
    ASSERT_EQ(m.base.show(&m.base, 1), 0);
    // Only the difference is checked, so messages queued earlier do not matter.
    const auto before = fake::s().hmi.size();
    ASSERT_EQ(m.base.on_key(&m.base, UI_KEY_OK), 0);
    ASSERT_EQ(fake::s().hmi.size(), before + 1);
    EXPECT_EQ(fake::s().hmi.back(), 0xfffe000fu);
    EXPECT_EQ(exit_flag, 1);
  });
}

// What every key answers, per widget, each from a fresh shown widget:
// 0 handled, 1 handled and closed, -1 not handled (the caller may act).
TEST_F(Widgets, KeyTables) {
  run([this] {
    install();
    const std::uint32_t keys[] = {UI_KEY_UP,   UI_KEY_UP2, UI_KEY_DOWN, UI_KEY_DOWN2, UI_KEY_LEFT,
                                  UI_KEY_RIGHT, UI_KEY_MENU, UI_KEY_OK,   0xfffe0004u};
    // The columns of want follow the order of keys. The last key is none of the named ones, and no
    // widget here handles it.
    const struct {
      const char* widget;
      int want[9];
    } table[] = {
        {"menu", {0, 0, 0, 0, 1, 0, 1, 0, -1}},
        {"selector", {0, 0, 0, 0, 1, 0, -1, 1, -1}},
        {"panel", {0, 0, 0, 0, -1, 0, -1, 0, -1}},
        {"carousel", {-1, -1, -1, -1, 0, 0, -1, -1, -1}},
        {"group", {-1, -1, -1, -1, -1, -1, -1, -1, -1}},
    };
    MenuItems mi(2);
    mi.items[1].kind = UI_ITEM_DATETIME;
    mi.items[1].get = get_dt;
    mi.items[1].set = set_dt;
    // 10 is the first, enabled entry of the list, so the selector starts from a valid value.
    g_value = 10;
    ui_carousel_res_t cr{};
    cr.language = 1;
    cr.item = {kCarItem, 0, 0, 0, 0, 0, 0, 0};
    cr.label = {kCarLabel, 400, 0, 0, 0, 0, 0, 0};
    cr.slot[0] = {kSlot0, 0, 0, 0, 0, 0, 0, 0};
    cr.slot[1] = {kSlot1, 0, 0, 0, 0, 0, 0, 0};
    cr.count = 2;
    cr.values[0] = {410, 1, 2, nullptr, 0};
    cr.values[1] = {411, 3, 4, nullptr, 0};
    for (const auto& row : table) {
      // The widgets are built anew for each key, because a key may close them or move their focus
      // and so change the answer to the next one.
      for (int k = 0; k < 9; ++k) {
        SCOPED_TRACE(std::string(row.widget) + " key " + std::to_string(k));
        ui_menu_widget_t m{};
        ASSERT_EQ(ui_menu_widget_create(&m, &res, &mi.list), 0);
        ASSERT_EQ(m.base.show(&m.base, -1), 0);
        ui_widget_t* w = &m.base;
        ui_carousel_t c{};
        ui_item_widget_t g{};
        ui_widget_t child{};
        const std::string name = row.widget;
        if (name == "selector") {
          // Called directly to see the selector's own answer: OK gives 1 for closed here, while
          // the same key sent through the menu gives 0.
          w = &m.rows[0].selector.base;
          ASSERT_EQ(w->show(w, 0), 0);
        } else if (name == "panel") {
          // The date item is the second one, so the menu moves to row 1 before its panel is shown.
          ASSERT_EQ(ui_menu_next(&m), 0);
          w = &m.rows[1].panel.base;
          ASSERT_EQ(w->show(w, -1), 0);
          // Previous field answers -1 at the first field; from the second it is handled.
          if (keys[k] == UI_KEY_LEFT) {
            EXPECT_EQ(w->on_key(w, keys[k]), -1);
            ASSERT_EQ(w->on_key(w, UI_KEY_RIGHT), 0);
            EXPECT_EQ(w->on_key(w, keys[k]), 0);
            // Both answers for this key have been checked, so the table comparison below is
            // skipped.
            continue;
          }
        } else if (name == "carousel") {
          ASSERT_EQ(ui_carousel_create(&c, &cr), 0);
          w = &c.base;
          ASSERT_EQ(w->show(w, 0), 0);
        } else if (name == "group") {
          int param = 0;
          ASSERT_EQ(ui_item_widget_create(&g, 1), 0);
          // The child itself would answer 0 to the keys; the -1 in the table is the group's
          // answer.
          ui_widget_init(&child, 5, &param);
          ASSERT_EQ(ui_item_widget_add(&g, &child), 0);
          ASSERT_EQ(ui_item_widget_focus(&g, 5), 0);
          w = &g.base;
        }
        EXPECT_EQ(w->on_key(w, keys[k]), row.want[k]);
      }
    }
    // Null or not-created widgets answer -1 to every operation.
    ui_menu_widget_t dead{};
    EXPECT_EQ(ui_menu_widget_create(nullptr, &res, &mi.list), -1);
    EXPECT_EQ(ui_menu_widget_create(&dead, nullptr, &mi.list), -1);
    EXPECT_EQ(ui_menu_next(&dead), -1);
    EXPECT_EQ(ui_menu_previous(nullptr), -1);
    ui_value_selector_t sel{};
    EXPECT_EQ(ui_value_selector_create(&sel, 4, &res), -1);  // rows 0-3 only
    ui_datetime_panel_t panel{};
    EXPECT_EQ(ui_datetime_panel_create(&panel, -1, &res), -1);
    EXPECT_EQ(ui_item_widget_add(nullptr, &dead.base), -1);
  });
}

}  // namespace

namespace {

// A range whose maximum is the largest 32-bit value: stepping up from it
// wraps to the minimum, stepping down from the smallest value above the
// minimum stops at it; no arithmetic leaves the 32-bit range.
TEST_F(Widgets, RangeAtTheLargestValueWrapsWithoutOverflow) {
  run([this] {
    install();
    MenuItems mi(1);
    // The smallest 32-bit value is written as a subtraction because the literal 2147483648 does
    // not fit an int.
    mi.range = ui_range_t{-2147483647 - 1, 650, 0, 2147483647};
    mi.items[0].kind = UI_ITEM_RANGE;
    mi.items[0].entries = &mi.range;
    ui_menu_widget_t m{};
    ASSERT_EQ(ui_menu_widget_create(&m, &res, &mi.list), 0);
    ui_value_selector_t& s = m.rows[0].selector;
    g_value = 2147483647;
    ASSERT_EQ(ui_value_selector_bind(&s, &mi.items[0]), 0);
    ASSERT_NE(mi.items[0].flags & UI_ITEM_VALID, 0u);
    ASSERT_EQ(s.base.show(&s.base, 0), 0);
    EXPECT_EQ(s.base.on_key(&s.base, UI_KEY_UP), 0);
    EXPECT_EQ(mi.items[0].value, -2147483647 - 1);  // past the maximum: the minimum
    mi.items[0].label = 749;                          // steps of 5
    // Two above the minimum, less than one step of 5. Subtracting first would leave the 32-bit
    // range, so the step has to end at the minimum.
    mi.items[0].value = -2147483647 + 1;
    EXPECT_EQ(s.base.on_key(&s.base, UI_KEY_DOWN), 0);
    EXPECT_EQ(mi.items[0].value, -2147483647 - 1);
  });
}

}  // namespace

namespace {

// A list whose entries are all disabled: a step walks the list once and
// keeps the value it had.
TEST_F(Widgets, ListOfDisabledEntriesStopsAfterOnePass) {
  run([this] {
    install();
    MenuItems mi(1);
    for (auto& e : mi.entries) e.enabled = 0;
    g_value = 30;
    ui_menu_widget_t m{};
    ASSERT_EQ(ui_menu_widget_create(&m, &res, &mi.list), 0);
    ui_value_selector_t& s = m.rows[0].selector;
    ASSERT_EQ(ui_value_selector_bind(&s, &mi.items[0]), 0);
    // Being disabled does not make an entry invalid: 30 is still found at index 2. The steps below
    // therefore do run, and find no entry to stop at.
    ASSERT_NE(mi.items[0].flags & UI_ITEM_VALID, 0u);
    ASSERT_EQ(s.base.show(&s.base, 0), 0);
    // Both directions are tried, since each walks the list its own way and has to end after one
    // round.
    for (std::uint32_t key : {UI_KEY_DOWN, UI_KEY_UP, UI_KEY_DOWN2, UI_KEY_UP2}) {
      EXPECT_EQ(s.base.on_key(&s.base, key), 0);
      EXPECT_EQ(mi.items[0].index, 2u);
      EXPECT_EQ(mi.items[0].value, 30);
    }
  });
}

}  // namespace
