// Two page applications that no item of this camera's pages opens: the
// encoder tuning page (8), which edits a group of preference bytes by the
// title of the menu's current item, and the LCD adjustment page (10), which
// edits the three LCD values. Both edit a copy: OK stores and applies it,
// the menu key leaves the preference as it was.
#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "app/app.h"
#include "app/hmsg.h"
#include "app/menus.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "sys/extdev.h"
#include "sys/printk.h"

namespace {

// Lets the user step through rows of byte values with the keys and raise or lower them in a
// working copy. Each page's start function fills its copy, g_tune or g_lcd, from the preferences
// and draws it; the message handler changes the row or value and redraws, and OK writes the copy
// back before requesting the parent. Both pages draw through draw_rows and pass unused messages to
// the parent. Start has to run first: the handlers answer -1 until the STARTED flag is set.
constexpr UW kActive = APP_FLAG_STARTED | APP_FLAG_READY;
// The rows of the value list (application 5), which never runs beside these.
constexpr UW kTitle = 0xe9, kRowText = 0xf6, kRowFrame = 0xf1, kRows = 5;
// Row r uses base + r for its string, text and frame ids. The frames take 0xf1-0xf5 and the texts
// begin at 0xf6, so a sixth row would run a frame id into the first text id.
constexpr UW kRowString = 0x2f3;  // the texts 755-759
constexpr UW kBar = 0x116, kBarText = 0x117;

void back(const app_info_t& a) { app_request(a.parent); }
INT to_parent(const app_info_t& a, UW msg) {
  const app_info_t* p = app_lookup(a.parent);
  return p && p->on_message ? p->on_message(msg) : -1;
}
// Null when the cursor is past the page's item count, so callers have to test the result. The mask
// keeps the page index at 0 or 1.
menu_item_t* current_item() {
  const menu_page_t& p = menu_pages[sys_status.menu_page & 1u];
  return p.cursor < p.count ? p.items[p.cursor] : nullptr;
}
void colour(UW obj, bool on) {
  AMP_gobj_set_color(static_cast<VP_INT>(obj), on ? 0xf : 0x10, on ? 1 : 0xf);
}

// Rows from `first` of a list of texts; row `sel` highlighted.
template <typename Text>
void draw_rows(UW count, UW sel, Text&& text) {
  // Scrolls just far enough to keep the selected row on the bottom line: sel 7 gives first 3 and
  // shows items 3 to 7, while sel 0 to 4 leaves the list at its top.
  const UW first = sel >= kRows ? sel - (kRows - 1) : 0;
  for (UW r = 0; r < kRows; ++r) {
    const UW i = first + r;
    const auto obj_t = static_cast<VP_INT>(kRowText + r), obj_f = static_cast<VP_INT>(kRowFrame + r);
    if (i >= count) {
      AMP_gobj_hide(obj_t);
      AMP_gobj_hide(obj_f);
      continue;
    }
    char t[40];
    text(i, t, sizeof t);
    menu_put_string(kRowString + r, t);
    AMP_gobj_set_string(obj_t, static_cast<VP_INT>(kRowString + r));
    colour(kRowText + r, i == sel);
    AMP_gobj_show(obj_f);
    AMP_gobj_show(obj_t);
  }
}

// ------------------------------------------------------------ 8: encoder tuning

enum class Apply { gop, loop_filter, rc, mctf };
struct Group {
  UW title;
  Apply apply;
  std::span<const UB> bytes;  // offsets in the preference record
};
constexpr UB kGopBytes[] = {29, 30, 31, 32};
constexpr UB kLoopFilterBytes[] = {33, 34, 35};
// Offset 20 is not in this group, so row 1 edits byte 21.
constexpr UB kRcBytes[] = {19, 21, 22, 23, 24, 25, 26, 27, 28};
constexpr UB kMctfBytes[] = {36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53};
constexpr Group kGroups[] = {
    {182, Apply::gop, kGopBytes},
    {280, Apply::loop_filter, kLoopFilterBytes},
    {286, Apply::rc, kRcBytes},
    {318, Apply::mctf, kMctfBytes},
};

struct Tuning {
  const Group* group = nullptr;
  // Sized for the longest group, the 18 offsets of kMctfBytes; a longer group needs a larger
  // array.
  std::array<UB, 18> value{};
  UW row = 0;
} g_tune;

void tune_draw() {
  const Group* gr = g_tune.group;
  draw_rows(static_cast<UW>(gr->bytes.size()), g_tune.row, [gr](UW i, char* t, std::size_t n) {
    std::snprintf(t, n, "%3u: %3u", static_cast<unsigned>(gr->bytes[i]), static_cast<unsigned>(g_tune.value[i]));
  });
  AMP_gobj_reset_osd();
}

void tune_apply() {
  const Group* gr = g_tune.group;
  // The gop and rc calls below get no values as arguments, so the record has to hold the new bytes
  // before they run.
  for (std::size_t i = 0; i < gr->bytes.size(); ++i) pref.b[gr->bytes[i]] = g_tune.value[i];
  switch (gr->apply) {
    case Apply::gop:
      // The stored structure is used instead of the mode's own from now on.
      sys_status.gop_custom = 1;
      app_set_high_fps_gop();
      break;
    case Apply::loop_filter: AMP_rec_cmd_200e(g_tune.value[0], g_tune.value[1], g_tune.value[2]); break;
    case Apply::rc: app_rc_qmode_selector(); break;
    case Apply::mctf: break;  // read by the encoder's next configuration
  }
  printk("tuning %d applied", static_cast<int>(gr->title));
}

INT tune_start() {
  app_tuning_page.flags |= kActive;
  // Drops the group and row of an earlier visit; group then stays null unless a title matches.
  g_tune = Tuning{};
  const menu_item_t* it = current_item();
  for (const Group& gr : kGroups)
    if (it != nullptr && it->title == gr.title) g_tune.group = &gr;
  AMP_gobj_hide_all();
  if (it != nullptr) {
    AMP_gobj_set_string(kTitle, static_cast<VP_INT>(it->title));
    AMP_gobj_show(kTitle);
  }
  // Without a group the page stays up with at most a title. The handler then sees n as 0 and
  // ignores the arrows, while OK and the menu key still leave.
  if (g_tune.group == nullptr) {
    printk("tuning: nothing to tune for %d", it != nullptr ? static_cast<int>(it->title) : -1);
    AMP_gobj_reset_osd();
    return 0;
  }
  for (std::size_t i = 0; i < g_tune.group->bytes.size(); ++i) g_tune.value[i] = pref.b[g_tune.group->bytes[i]];
  tune_draw();
  return 0;
}

INT tune_stop() {
  AMP_gobj_hide_all();
  return 0;
}

INT tune_on_message(UW msg) {
  if (!(app_tuning_page.flags & APP_FLAG_STARTED)) return -1;
  const Group* gr = g_tune.group;
  const UW n = gr != nullptr ? static_cast<UW>(gr->bytes.size()) : 0;
  switch (msg) {
    case HMSG_USER_UP:
    case HMSG_USER_DOWN:
      // With no group the modulo below would divide by zero. Adding n before taking 1 away keeps
      // the unsigned row from going below zero: with n 4, up from row 0 gives 3.
      if (n == 0) return 0;
      g_tune.row = msg == HMSG_USER_DOWN ? (g_tune.row + 1) % n : (g_tune.row + n - 1) % n;
      tune_draw();
      return 0;
    case HMSG_USER_LEFT:
    case HMSG_USER_RIGHT: {
      if (n == 0) return 0;
      UB& v = g_tune.value[g_tune.row];
      // The sum is an int, so 255 becomes 256 and is cut to 255; the cast alone would turn it into
      // 0.
      v = msg == HMSG_USER_RIGHT ? static_cast<UB>(std::min(v + 1, 255)) : static_cast<UB>(std::max(v - 1, 0));
      tune_draw();
      return 0;
    }
    case HMSG_USER_OK:
      if (gr != nullptr) tune_apply();
      back(app_tuning_page);
      return 0;
    case HMSG_USER_MENU: back(app_tuning_page); return 0;
    default: return to_parent(app_tuning_page, msg);
  }
}

// ------------------------------------------------------------ 10: LCD adjustment

constexpr UW kLcdMax = 63;
constexpr const char* kLcdName[3] = {"BRIGHTNESS", "LEVEL 2", "LEVEL 3"};

struct Lcd {
  std::array<UB, 3> value{};
  UW row = 0;
} g_lcd;

// The bar width is 200 * (value + 1) / 64, so a bar remains even at the bottom of the range: 0
// gives 3, 31 gives 100, 63 gives 200. lcd_start and the handler keep the values within 0 to 63.
void lcd_draw() {
  draw_rows(3, g_lcd.row, [](UW i, char* t, std::size_t n) {
    std::snprintf(t, n, "%-12s%3u", kLcdName[i], static_cast<unsigned>(g_lcd.value[i]));
  });
  // The bar of the row being adjusted.
  const auto w = static_cast<std::uint16_t>(200u * (g_lcd.value[g_lcd.row] + 1u) / (kLcdMax + 1u));
  const std::uint16_t ws[3] = {w, w, w}, hs[3] = {8, 8, 8};
  AMP_gobj_resize(kBar, ws, hs);
  AMP_gobj_show(kBar);
  char t[8];
  std::snprintf(t, sizeof t, "%u", static_cast<unsigned>(g_lcd.value[g_lcd.row]));
  menu_put_string(kBarText, t);
  AMP_gobj_set_string(kBarText, kBarText);
  AMP_gobj_show(kBarText);
  AMP_gobj_reset_osd();
}

INT lcd_start() {
  app_lcd_page.flags |= kActive;
  g_lcd.row = 0;
  // A stored value past the range (an old record's) starts at the top.
  g_lcd.value = {static_cast<UB>(std::min<W>(pref_get(pref_f::lcd_brightness), kLcdMax)),
                 static_cast<UB>(std::min<W>(pref_get(pref_f::lcd_level_2), kLcdMax)),
                 static_cast<UB>(std::min<W>(pref_get(pref_f::lcd_level_3), kLcdMax))};
  AMP_gobj_hide_all();
  lcd_draw();
  return 0;
}

INT lcd_stop() {
  AMP_gobj_hide_all();
  return 0;
}

INT lcd_on_message(UW msg) {
  if (!(app_lcd_page.flags & APP_FLAG_STARTED)) return -1;
  switch (msg) {
    case HMSG_USER_UP:
    case HMSG_USER_DOWN:
      // Up adds 2, which modulo 3 is one step back: row 0 goes to 2.
      g_lcd.row = msg == HMSG_USER_DOWN ? (g_lcd.row + 1) % 3 : (g_lcd.row + 2) % 3;
      lcd_draw();
      return 0;
    case HMSG_USER_LEFT:
    case HMSG_USER_RIGHT: {
      UB& v = g_lcd.value[g_lcd.row];
      v = msg == HMSG_USER_RIGHT ? static_cast<UB>(std::min<UW>(v + 1u, kLcdMax)) : static_cast<UB>(v > 0 ? v - 1 : 0);
      lcd_draw();
      return 0;
    }
    case HMSG_USER_OK:
      // Until here the arrows changed only g_lcd, so the menu key has nothing to undo. The same
      // three numbers go to the LCD calls, the preferences and the values in force, which keeps
      // them in agreement.
      lcd_set_brightness(0, g_lcd.value[0]);
      lcd_set_param2(0, g_lcd.value[1]);
      lcd_set_param3(0, g_lcd.value[2]);
      pref_set(pref_f::lcd_brightness, g_lcd.value[0]);
      pref_set(pref_f::lcd_level_2, g_lcd.value[1]);
      pref_set(pref_f::lcd_level_3, g_lcd.value[2]);
      for (std::size_t i = 0; i < 3; ++i) sys_status.lcd_brightness_cur[i] = g_lcd.value[i];
      back(app_lcd_page);
      return 0;
    case HMSG_USER_MENU: back(app_lcd_page); return 0;
    default: return to_parent(app_lcd_page, msg);
  }
}

}  // namespace

app_info_t app_tuning_page = {8, 3, 0, 0, 0, APP_FLAG_COVERING, 0, tune_on_message, app_request, tune_start, tune_stop};
app_info_t app_lcd_page = {10, 3, 0, 0, 0, APP_FLAG_COVERING, 0, lcd_on_message, app_request, lcd_start, lcd_stop};
