/*
 * Animates the menu's focus marker, places its scroll mark and lends both actions to the widgets
 * as callbacks. Positions here follow the GUI-layout flag, read again on each call, while the
 * widgets keep a copy taken at installation, which has to be handed over again when the layout
 * changes.
 */
#include "app/gui_hooks.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "app/vout.h"
#include "gui/widgets.h"
#include "mw/amp.h"

namespace {

constexpr VP_INT kFocusFirst = 408, kFocusLast = 412;
// Indexed by object id less kFocusFirst, so it needs one entry for each id up to kFocusLast.
constexpr std::array<std::int16_t, 5> kFocusInset{2, 4, 6, 9, 11};
constexpr std::int16_t kFocusX = 32, kFocusTop = 63, kRowPitch = 39;

constexpr VP_INT kScrollMark = 18;
struct ScrollBar {
  int base, step, cap;
  std::int16_t x;
};
// By the GUI-layout flag: 0 the TV's 720 x 480 layout, 1 the LCD's.
constexpr std::array<ScrollBar, 2> kScrollBar{{{132, 256, 388, 586}, {66, 128, 194, 293}}};

INT g_scroll_index = 0;

bool lcd_layout() { return app_vout_gui_layout_flag() == 1; }

// Flushes what changed to the outputs.
void refresh_osd() { AMP_gobj_reset_osd(); }

}  // namespace

void app_gui_move_focus_objs(INT index) {
  const bool move = lcd_layout();
  // The second modulo brings negative indices into 0 to 3: -1 gives row 3, 6 gives row 2.
  const int row = static_cast<int>(((index % 4) + 4) % 4);
  for (VP_INT obj = kFocusFirst; obj <= kFocusLast; ++obj) {
    if (move) {
      const std::int16_t x = kFocusX;
      // In row 2, object 410 lands at 6 + 2 * 39 + 63 = 147.
      const auto y = static_cast<std::int16_t>(kFocusInset[static_cast<std::size_t>(obj - kFocusFirst)] +
                                               row * kRowPitch + kFocusTop);
      AMP_gobj_move(obj, &x, &y);
    }
    AMP_gobj_show(obj);
    refresh_osd();
    AMP_gobj_hide(obj);
  }
  for (VP_INT obj = kFocusLast; obj >= kFocusFirst; --obj) {
    AMP_gobj_show(obj);
    refresh_osd();
  }
  for (VP_INT obj = kFocusFirst; obj <= kFocusLast; ++obj) AMP_gobj_hide(obj);
}

void app_menu_scroll_update(INT index, INT count) {
  // Stored unclamped; only the mark's position is limited below.
  g_scroll_index = index;
  const ScrollBar& b = kScrollBar[lcd_layout() ? 1 : 0];
  // A list of one entry has no travel: its mark stays at the top.
  const std::int64_t travel =
      count >= 2 ? std::int64_t{std::max<INT>(index, 0)} * b.step / (std::int64_t{count} - 1) : 0;
  // On the LCD, index 3 of 5 gives 66 + 3 * 128 / 4 = 162; an index past the last entry stops at
  // 194.
  const auto y = static_cast<std::int16_t>(std::min<std::int64_t>(b.base + travel, b.cap));
  AMP_gobj_move(kScrollMark, &b.x, &y);
  AMP_gobj_show(kScrollMark);
}

INT app_menu_scroll_index(void) { return g_scroll_index; }

void app_gui_install_widget_hooks(void) {
  ui_app_hooks.move_focus = [](int i) { app_gui_move_focus_objs(i); };
  ui_app_hooks.scroll_update = [](int i, int n) { app_menu_scroll_update(i, n); };
  ui_app_hooks.layout_flag = static_cast<std::int32_t>(app_vout_gui_layout_flag());
}

void app_gui_set_widget_layout_flag(UW flag) { ui_app_hooks.layout_flag = static_cast<std::int32_t>(flag); }
