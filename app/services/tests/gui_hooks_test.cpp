// The applications' hooks of the UI widgets, run against the real graphics
// class with the camera's own layouts: the focus animation of objects
// 408-412, the menu's scroll mark (object 18) and the GUI-layout flag the
// widgets place the date-and-time panel's labels by.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "app/gui_hooks.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "gui/gobj.h"
#include "gui/widgets.h"
#include "layouts.h"
#include "mw/disp_gobj.h"
#include "svc_fixture.h"

namespace {

// Graphics commands as the class receives them: show (0xc), hide (0xd),
// move (0xe, with the x and y it reads), flush (0x19) and layout selection
// (0xb: the layout, with the vout as x).
struct Call {
  UW cmd;
  long obj;
  int x = -1, y = -1;
  bool operator==(const Call&) const = default;
};
std::vector<Call>& calls() {
  static std::vector<Call> v;
  return v;
}
bool g_hdmi = false;

int hook(const mw_pending_call_t* c, int* answer) {
  if (g_hdmi && std::strcmp(c->who, "display") == 0) {
    // The board has no HDMI sink: the display is answered for one that
    // takes every mode.
    if (c->cmd == 0xb7000017u) {
      if (c->p1 != 0) *reinterpret_cast<UW*>(c->p1) = ~0u;
      *answer = 0;
      return 1;
    }
    if (c->cmd == 0xb700000au && reinterpret_cast<const VP_INT*>(c->p2)[0] == 2) {
      *answer = 0;
      return 1;
    }
    return 0;
  }
  if (std::strcmp(c->who, "graphics") != 0) return 0;
  switch (c->cmd) {
    case 0xb500000cu:
    case 0xb500000du: calls().push_back({c->cmd & 0xff, static_cast<long>(c->p2)}); break;
    case 0xb500000eu: {
      const auto* r = reinterpret_cast<const VP_INT*>(c->p2);
      calls().push_back({0x0e, static_cast<long>(r[0]), *reinterpret_cast<const std::int16_t*>(r[1]),
                         *reinterpret_cast<const std::int16_t*>(r[2])});
      break;
    }
    case 0xb5000019u: calls().push_back({0x19, 0}); break;
    case 0xb500000bu: calls().push_back({0x0b, static_cast<long>(c->p2), static_cast<int>(c->p1)}); break;
    default: break;
  }
  return 0;  // the real class answers
}

int get_dt(void* out, int, int) {
  *static_cast<ui_dt_state_t*>(out) = ui_dt_state_t{0, 59, 23, 31, 0, 2013};
  return 0;
}

// A date-and-time panel on menu row 0 whose value labels sit at y 110,
// bound to a date item: where the widgets placed its eight labels.
std::vector<Call> bind_date_panel() {
  static ui_menu_res_t res{};
  res.language = 1;
  res.value[0].y = 110;
  static ui_datetime_panel_t panel{};
  EXPECT_EQ(ui_datetime_panel_create(&panel, 0, &res), 0);
  static ui_menu_item_t item{};
  item.kind = UI_ITEM_DATETIME;
  item.get = get_dt;
  calls().clear();
  EXPECT_EQ(ui_datetime_panel_bind(&panel, &item), 0);
  std::vector<Call> moves;
  for (const Call& c : calls())
    if (c.cmd == 0x0e) moves.push_back(c);
  return moves;
}
std::vector<Call> label_moves(const std::array<int, 8>& xs) {
  std::vector<Call> v;
  for (int k = 0; k < 8; ++k) v.push_back({0x0e, 473 + k, xs[static_cast<std::size_t>(k)], 110});
  return v;
}

// The LCD with the camera's layouts, as the start sets it up.
void lcd_with_layouts() {
  VP_INT key[4] = {0, 0x26, 0, 0};
  ASSERT_EQ(mw_display_cmd(0xb700000au, 0, reinterpret_cast<VP_INT>(key)), 0);
  ASSERT_EQ(mw_display_cmd(0xb700000bu, 0, 3), 0);
  static const struct {
    std::uint32_t flags;
    std::int32_t source;
    void* ptr;
  } res{0x7000, GOBJ_SRC_ROM, nullptr};
  mw_graphics_cmd(0xb5000007u, reinterpret_cast<VP_INT>(&res), 0);
  ASSERT_EQ(mw_graphics_cmd(0xb5000008u, GUI_LAYOUT_COUNT, reinterpret_cast<VP_INT>(gui_layouts)), 0);
  ASSERT_TRUE(gobj_plane_ready(0));
  app_gui_install_widget_hooks();
}

// The show-and-hide sequence of the animation, with the moves given.
std::vector<Call> animation(const std::vector<Call>& moves) {
  std::vector<Call> v;
  for (long k = 0; k < 5; ++k) {
    if (!moves.empty()) v.push_back(moves[static_cast<std::size_t>(k)]);
    v.push_back({0x0c, 408 + k});
    v.push_back({0x19, 0});
    v.push_back({0x0d, 408 + k});
  }
  for (long o = 412; o >= 408; --o) {
    v.push_back({0x0c, o});
    v.push_back({0x19, 0});
  }
  for (long o = 408; o <= 412; ++o) v.push_back({0x0d, o});
  return v;
}

TEST(GuiHooks, FocusFramesMoveOntoTheRowOnTheLcdLayoutAndEndHidden) {
  g_hdmi = false;
  svc::in_firmware(
      [] {
        lcd_with_layouts();
        ASSERT_EQ(app_vout_gui_layout_flag(), 1u);
        EXPECT_EQ(ui_app_hooks.layout_flag, 1);
        ASSERT_NE(ui_app_hooks.move_focus, nullptr);
        ASSERT_NE(ui_app_hooks.scroll_update, nullptr);
        const std::array<int, 5> inset{2, 4, 6, 9, 11};
        // Index 5 is row 1 (index mod 4); -1 is row 3.
        for (auto [index, row] : {std::pair{5, 1}, {-1, 3}, {0, 0}}) {
          SCOPED_TRACE(index);
          calls().clear();
          ui_app_hooks.move_focus(index);
          std::vector<Call> moves;
          for (int k = 0; k < 5; ++k) moves.push_back({0x0e, 408 + k, 32, inset[k] + row * 39 + 63});
          EXPECT_EQ(calls(), animation(moves));
          for (int k = 0; k < 5; ++k) {
            const gui_object_t* o = gobj_object(0, 408 + k);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->x, 32);
            EXPECT_EQ(o->y, inset[static_cast<std::size_t>(k)] + row * 39 + 63);
            EXPECT_EQ(o->flags & 4u, 0u) << "hidden at the end";
          }
        }
        // The scroll mark on the LCD: x 293, 66 + index x 128 / (count - 1), at most 194.
        for (auto [index, count, y] : {std::array{0, 5, 66}, {2, 5, 130}, {4, 5, 194}, {6, 4, 194}, {0, 1, 66}}) {
          calls().clear();
          ui_app_hooks.scroll_update(index, count);
          EXPECT_EQ(calls(), (std::vector<Call>{{0x0e, 18, 293, y}, {0x0c, 18}})) << index << "/" << count;
          EXPECT_EQ(app_menu_scroll_index(), index);
          const gui_object_t* mark = gobj_object(0, 18);
          ASSERT_NE(mark, nullptr);
          EXPECT_EQ(mark->x, 293);
          EXPECT_EQ(mark->y, y);
          EXPECT_NE(mark->flags & 4u, 0u);
        }
        // The date panel places its labels at the LCD's positions.
        EXPECT_EQ(bind_date_panel(), label_moves({137, 89, 101, 125, 65, 191, 215, 227}));
        EXPECT_EQ(gobj_object(0, 473)->x, 137);
        EXPECT_EQ(gobj_object(0, 480)->y, 110);
      },
      hook);
}

// On an HDMI output the flag is 0: the widgets get it, the frames run the
// same sequence without moving and the scroll mark uses the TV layout's bar.
TEST(GuiHooks, OnTheTvLayoutTheFramesStayAndTheScrollMarkUsesTheTvBar) {
  g_hdmi = true;
  svc::in_firmware(
      [] {
        app_gui_install_widget_hooks();
        pref_set(pref_f::tv_type, 0);
        app_vout_init_mode_vars();
        pref_set(pref_f::mres, 1);
        sys_status.sensor_mode = 1;
        sys_status.hdmi_plugin_flag = 1;
        sys_status.vout_mode_cur = 0xff;
        calls().clear();
        ASSERT_EQ(app_vout_change(0), 0);
        // The graphics switch vout 0 to the TV's layout.
        EXPECT_EQ(svc::of_cmd(calls(), 0x0b), (std::vector<Call>{{0x0b, 1, 0}}));
        ASSERT_EQ(app_vout_gui_layout_flag(), 0u);
        EXPECT_EQ(ui_app_hooks.layout_flag, 0);
        calls().clear();
        ui_app_hooks.move_focus(2);
        EXPECT_EQ(calls(), animation({}));
        for (auto [index, count, y] : {std::array{0, 5, 132}, {1, 5, 196}, {4, 5, 388}, {9, 5, 388}}) {
          calls().clear();
          ui_app_hooks.scroll_update(index, count);
          EXPECT_EQ(calls(), (std::vector<Call>{{0x0e, 18, 586, y}, {0x0c, 18}})) << index << "/" << count;
        }
        EXPECT_EQ(bind_date_panel(), label_moves({262, 174, 196, 240, 130, 382, 426, 448}));
      },
      hook);
  g_hdmi = false;
}

}  // namespace
