// The page applications the menu opens over itself: the time-and-date page
// (7), the exposure-bias page (9), and the value list (5), value bar (6) and
// reset confirmation (12) that no item of this camera's pages opens. Each
// takes the menu's current item when it starts and returns to the menu.
#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "app/capture.h"
#include "app/hmsg.h"
#include "app/menus.h"
#include "app/osd_text.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/hmi.h"
#include "sys/printk.h"
#include "sys/rtc.h"

namespace {

// The pages cover the menu: it is stopped under them and redrawn whole
// from its stored state when they return.
constexpr UW kPageFlags = APP_FLAG_COVERING;
// The start functions set both flags at once, before drawing. The message handlers test STARTED
// and answer -1 until their page has been started.
constexpr UW kActive = APP_FLAG_STARTED | APP_FLAG_READY;

void colour(UW obj, UW a, UW b) {
  AMP_gobj_set_color(static_cast<VP_INT>(obj), static_cast<VP_INT>(a), static_cast<VP_INT>(b));
}
void back(const app_info_t& a) { app_request(a.parent); }
INT to_parent(const app_info_t& a, UW msg) {
  const app_info_t* p = app_lookup(a.parent);
  return p && p->on_message ? p->on_message(msg) : -1;
}
// The pages find their item through the menu's own page index and cursor, so both must stay
// untouched between the menu's request and the page's start. The result is null when the cursor is
// outside the list, as on an empty page.
menu_item_t* current_item() {
  const menu_page_t& p = menu_pages[sys_status.menu_page & 1u];
  return p.cursor < p.count ? p.items[p.cursor] : nullptr;
}

// ------------------------------------------------------------ 7: time and date

// Rows year, month, day, hour, minute over the date panel's record.
constexpr int kRowField[5] = {2, 1, 0, 3, 4};
// Each constant is the first of five consecutive object ids, one per row, so the value of row 3 is
// object 0x144.
constexpr UW kRowFrame = 0x12d, kRowLabel = 0x132, kRowValue = 0x141, kArrowUp = 0x137, kArrowDown = 0x13c;
constexpr UW kRowString[5] = {631, 633, 635, 636, 638};

// This is a working copy of the date; the clock itself is not written until OK.
struct DatePage {
  ui_dt_state_t dt{};
  UW row = 0;
} g_date;

void date_write(UW r) {
  const ui_dt_state_t& d = g_date.dt;
  // The month is held from 0, so January is stored as 0 and shown as 01. date_on_message writes it
  // back to the clock without the added 1.
  const int v = r == 0 ? d.year : r == 1 ? d.month + 1 : r == 2 ? d.day : r == 3 ? d.hour : d.minute;
  char t[8];
  std::snprintf(t, sizeof t, r == 0 ? "%04d" : "%02d", v);
  menu_put_string(kRowString[r], t);
  AMP_gobj_set_string(static_cast<VP_INT>(kRowValue + r), static_cast<VP_INT>(kRowString[r]));
  AMP_gobj_show(static_cast<VP_INT>(kRowValue + r));
}

// Only the selected row shows its arrows, so a move must switch the old row off before switching
// the new one on.
void date_highlight(UW r, bool on) {
  colour(kRowValue + r, on ? 0xf : 0x10, on ? 1 : 0xf);
  AMP_gobj_show(static_cast<VP_INT>(kRowValue + r));
  for (UW a : {kArrowUp + r, kArrowDown + r})
    on ? AMP_gobj_show(static_cast<VP_INT>(a)) : AMP_gobj_hide(static_cast<VP_INT>(a));
}

INT date_start() {
  app_date_page.flags |= kActive;
  menu_item_t* it = current_item();
  sys_tm t{};
  sys_get_time(&t);
  g_date.dt = ui_dt_state_t{0, t.min, t.hour, t.mday, t.mon, std::clamp(t.year, MENU_YEAR_FIRST, MENU_YEAR_LAST)};
  // A clock before the first year shows the first year's date as it is.
  const int days = menu_month_days(g_date.dt.month + 1, g_date.dt.year);
  // Moving the year into range can make the day invalid: 29 February moved to a year without a
  // leap day becomes 28.
  if (g_date.dt.day > days) g_date.dt.day = days;
  // The item's value is used as the first selected row when it is below 5; otherwise, or without
  // an item, the page opens on the year.
  g_date.row = it && it->shown < 5 ? it->shown : 0;
  AMP_gobj_hide_all();
  for (UW r = 0; r < 5; ++r) {
    AMP_gobj_show(static_cast<VP_INT>(kRowFrame + r));
    AMP_gobj_show(static_cast<VP_INT>(kRowLabel + r));
    date_write(r);
    date_highlight(r, r == g_date.row);
  }
  AMP_gobj_reset_osd();
  return 0;
}

INT date_stop() {
  AMP_gobj_hide_all();
  return 0;
}

INT date_on_message(UW msg) {
  if (!(app_date_page.flags & APP_FLAG_STARTED)) return -1;
  switch (msg) {
    case HMSG_USER_UP:
    case HMSG_USER_DOWN: {
      date_highlight(g_date.row, false);
      // Adding 4 modulo 5 steps back by one without going negative: row 0 becomes 4 and row 3
      // becomes 2.
      g_date.row = msg == HMSG_USER_DOWN ? (g_date.row + 1) % 5 : (g_date.row + 4) % 5;
      date_highlight(g_date.row, true);
      return 0;
    }
    case HMSG_USER_LEFT:
    case HMSG_USER_RIGHT: {
      const ui_dt_change_t c = ui_dt_adjust(kRowField[g_date.row], &g_date.dt, msg == HMSG_USER_RIGHT ? 1 : -1);
      (void)c;
      // All five rows are rewritten, not just the edited one, so that any other field the
      // adjustment has altered is shown as well.
      for (UW r = 0; r < 5; ++r) date_write(r);
      date_highlight(g_date.row, true);
      return 0;
    }
    case HMSG_USER_OK: {
      sys_tm t{};
      // The page has no seconds row, so confirming sets the clock to the start of the chosen
      // minute.
      t.sec = 0;
      t.min = g_date.dt.minute;
      t.hour = g_date.dt.hour;
      t.mday = g_date.dt.day;
      t.mon = g_date.dt.month;
      t.year = g_date.dt.year;
      sys_set_time(&t);
      printk("date set %04d-%02d-%02d %02d:%02d", static_cast<int>(t.year), static_cast<int>(t.mon + 1),
             static_cast<int>(t.mday), static_cast<int>(t.hour), static_cast<int>(t.min));
      back(app_date_page);
      return 0;
    }
    // Leaving this way drops the working copy and leaves the clock as it was.
    case HMSG_USER_MENU: back(app_date_page); return 0;
    default: return to_parent(app_date_page, msg);
  }
}

// ------------------------------------------------------------ 9: exposure bias

constexpr VP_INT kBiasObject = 0x0e;
// The exposure service stores what it applies: the page keeps the value
// in force when it opened and puts it back unless the user confirms.
struct BiasPage {
  // The index runs from 0 to 12, so the default of 6 is the middle step.
  W index = 6;
  W kept = 6;
  bool confirmed = false;
} g_bias;

// The bar takes a percentage: index 6 gives 50, and index 8 gives 800 / 12 = 66 after truncation.
// The value is applied at the same time, which gives a live preview.
void bias_show() {
  app_osd_progress_bar(0, static_cast<UW>(g_bias.index * 100 / 12), 1);
  app_set_ae_bias(g_bias.index);
}

INT bias_start() {
  app_ae_bias_page.flags |= kActive;
  // The stored value is clamped before it is copied to both fields, so a restore also writes back
  // a value within 0 to 12.
  g_bias.index = g_bias.kept = std::clamp<W>(pref_get(pref_f::ae_bias), 0, 12);
  g_bias.confirmed = false;
  AMP_gobj_hide_all();
  bias_show();
  AMP_gobj_show(kBiasObject);
  AMP_gobj_reset_osd();
  return 0;
}

INT bias_stop() {
  // This covers every way out, not just the menu key: if another application takes over before OK,
  // the preview is undone here.
  if (!g_bias.confirmed) {
    app_set_ae_bias(g_bias.kept);
    pref_set(pref_f::ae_bias, g_bias.kept);
  }
  app_osd_progress_bar(0, 0, 0);
  AMP_gobj_hide(kBiasObject);
  return 0;
}

INT bias_on_message(UW msg) {
  if (!(app_ae_bias_page.flags & APP_FLAG_STARTED)) return -1;
  switch (msg) {
    case HMSG_USER_LEFT:
    case HMSG_USER_RIGHT:
      // Left raises the index and right lowers it, and both stop at the ends instead of wrapping.
      g_bias.index = msg == HMSG_USER_LEFT ? std::min<W>(g_bias.index + 1, 12) : std::max<W>(g_bias.index - 1, 0);
      printk("rval = %d, step = %d", static_cast<int>(g_bias.index), 1);
      bias_show();
      return 0;
    case HMSG_USER_OK:
      pref_set(pref_f::ae_bias, g_bias.index);
      // The flag must be set before leaving, or bias_stop would put the old value back over the
      // confirmed one.
      g_bias.confirmed = true;
      back(app_ae_bias_page);
      return 0;
    case HMSG_USER_MENU:
      // bias_stop repeats this restore with the same value, since confirmed is still false.
      app_set_ae_bias(g_bias.kept);
      pref_set(pref_f::ae_bias, g_bias.kept);
      back(app_ae_bias_page);
      return 0;
    case HMSG_USER_UP:
    // Up and down are used up here so that they do not reach the parent.
    case HMSG_USER_DOWN: return 0;
    default: return to_parent(app_ae_bias_page, msg);
  }
}

// ------------------------------------------------------------ 5: value list

struct ListPage {
  // This points at the menu's own item, so the list moves the item's shown value directly.
  // start_value keeps what it was at opening, for the menu key to restore.
  menu_item_t* item = nullptr;
  UW start_value = 0;
} g_list;

constexpr UW kListIcon = 0xe8, kListTitle = 0xe9, kListText = 0xf6, kListFrame = 0xf1;

// Keeps the candidate in view by placing it on the last row once it is four or more above the
// minimum. With min 0, shown 6 gives first 2 and rows 2 to 6, while shown 3 gives first 0.
UW list_first(const menu_item_t* it) { return it->shown >= it->min + 4 ? it->shown - 4 : it->min; }

void list_draw() {
  menu_item_t* it = g_list.item;
  const UW first = list_first(it);
  for (UW r = 0; r < 5; ++r) {
    const UW i = first + r;
    // With fewer than five values the spare rows are hidden, frame included.
    if (i >= it->count) {
      AMP_gobj_hide(static_cast<VP_INT>(kListText + r));
      AMP_gobj_hide(static_cast<VP_INT>(kListFrame + r));
      continue;
    }
    AMP_gobj_set_string(static_cast<VP_INT>(kListText + r), static_cast<VP_INT>(it->get ? it->get(i) : 0));
    colour(kListText + r, i == it->shown ? 0xf : 0x10, i == it->shown ? 1 : 0xf);
    AMP_gobj_show(static_cast<VP_INT>(kListFrame + r));
    AMP_gobj_show(static_cast<VP_INT>(kListText + r));
  }
  // The row is relative to the window: shown 6 with first 2 is row 4.
  it->row = it->shown - first;
}

INT list_start() {
  app_value_list.flags |= kActive;
  g_list.item = current_item();
  // Without an item nothing is drawn, and list_on_message then passes its messages to the parent.
  if (g_list.item == nullptr) return 0;
  g_list.start_value = g_list.item->shown;
  AMP_gobj_hide_all();
  AMP_gobj_set_bitmap(static_cast<VP_INT>(kListIcon), static_cast<VP_INT>(g_list.item->icon[0]));
  AMP_gobj_show(static_cast<VP_INT>(kListIcon));
  AMP_gobj_set_string(static_cast<VP_INT>(kListTitle), static_cast<VP_INT>(g_list.item->title));
  AMP_gobj_show(static_cast<VP_INT>(kListTitle));
  list_draw();
  AMP_gobj_reset_osd();
  return 0;
}
INT list_stop() {
  AMP_gobj_hide_all();
  return 0;
}
INT list_on_message(UW msg) {
  if (!(app_value_list.flags & APP_FLAG_STARTED)) return -1;
  menu_item_t* it = g_list.item;
  if (it == nullptr) return to_parent(app_value_list, msg);
  switch (msg) {
    case HMSG_USER_UP: it->shown = it->shown <= it->min ? it->count - 1 : it->shown - 1; list_draw(); return 0;
    case HMSG_USER_DOWN: it->shown = it->shown + 1 >= it->count ? 0 : it->shown + 1; list_draw(); return 0;
    case HMSG_USER_OK:
      // The value is applied before the setting message is sent, so whoever receives that message
      // finds the item's set hook already run.
      if (it->set) it->set(it, it->shown);
      hmi_send_msg(hmsg_setting(sys_status.menu_page, it->rule));
      back(app_value_list);
      return 0;
    case HMSG_USER_MENU:
      // The set hook has not run yet, so putting shown back is all that is needed to cancel.
      it->shown = g_list.start_value;
      back(app_value_list);
      return 0;
    default: return to_parent(app_value_list, msg);
  }
}

// ------------------------------------------------------------ 6: value bar

constexpr UW kBarIcon = 0x10b, kBarTitle = 0x10c, kBarFill = 0x116, kBarText = 0x117;
menu_item_t* g_bar_item = nullptr;

void bar_draw() {
  menu_item_t* it = g_bar_item;
  // The divisor is the number of values and is at least 1, which avoids a division by zero. With
  // min 0 and count 8, shown 3 gives 200 * 4 / 8 = 100 and shown 7 gives the full 200; the lowest
  // value still shows 25.
  const UW n = it->count > it->min ? it->count - it->min : 1;
  const std::uint16_t full = 200;
  const auto w = static_cast<std::uint16_t>(full * (it->shown - it->min + 1) / n);
  const std::uint16_t ws[3] = {w, w, w}, hs[3] = {8, 8, 8};
  AMP_gobj_resize(static_cast<VP_INT>(kBarFill), ws, hs);
  AMP_gobj_show(static_cast<VP_INT>(kBarFill));
  char t[16];
  std::snprintf(t, sizeof t, "%d", static_cast<int>(it->shown));
  menu_put_string(kBarText, t);
  // The same number names both the object and the string slot holding its text.
  AMP_gobj_set_string(static_cast<VP_INT>(kBarText), static_cast<VP_INT>(kBarText));
  AMP_gobj_show(static_cast<VP_INT>(kBarText));
}

INT bar_start() {
  app_value_bar.flags |= kActive;
  g_bar_item = current_item();
  if (g_bar_item == nullptr) return 0;
  AMP_gobj_hide_all();
  AMP_gobj_set_bitmap(static_cast<VP_INT>(kBarIcon), static_cast<VP_INT>(g_bar_item->icon[0]));
  AMP_gobj_show(static_cast<VP_INT>(kBarIcon));
  AMP_gobj_set_string(static_cast<VP_INT>(kBarTitle), static_cast<VP_INT>(g_bar_item->title));
  AMP_gobj_show(static_cast<VP_INT>(kBarTitle));
  bar_draw();
  AMP_gobj_reset_osd();
  return 0;
}
INT bar_stop() {
  AMP_gobj_hide_all();
  return 0;
}
INT bar_on_message(UW msg) {
  if (!(app_value_bar.flags & APP_FLAG_STARTED)) return -1;
  menu_item_t* it = g_bar_item;
  if (it == nullptr) return to_parent(app_value_bar, msg);
  const UW s = it->step ? it->step(0) : 1;
  switch (msg) {
    case HMSG_USER_UP:
    // Raising stops at the last value instead of wrapping as the menu's own edit does.
    case HMSG_USER_RIGHT: it->shown = std::min(it->shown + s, it->count - 1); bar_draw(); return 0;
    case HMSG_USER_DOWN:
    // The test comes before the subtraction because the values are unsigned: with min 0, step 5
    // and shown 3, subtracting first would wrap to a huge number, whereas this gives 0.
    case HMSG_USER_LEFT: it->shown = it->shown >= it->min + s ? it->shown - s : it->min; bar_draw(); return 0;
    case HMSG_USER_OK:
      if (it->set) it->set(it, it->shown);
      back(app_value_bar);
      return 0;
    case HMSG_USER_MENU: back(app_value_bar); return 0;
    default: return to_parent(app_value_bar, msg);
  }
}

// ------------------------------------------------------------ 12: reset

INT reset_yes();
INT reset_no();
INT reset_done() {
  back(app_reset_page);
  return 0;
}
popup_option_t kResetYes{POPUP_LABEL_YES, reset_yes}, kResetNo{POPUP_LABEL_NO, reset_no},
    kResetOk{POPUP_LABEL_OK, reset_done};
popup_t g_reset_q{POPUP_KIND_TWO, 136, 2, 2, 2, {&kResetYes, &popup_option_none, &kResetNo}};
popup_t g_reset_notice{POPUP_KIND_ONE, 367, 3, 2, 2, {&popup_option_none, &popup_option_none, &kResetOk}};
// Names the popup that gets the page's messages; null means that none is open and the page handles
// them itself.
popup_t* g_reset_open = nullptr;

// Nothing is reset at this point: the choice is only recorded and saved as a preference. The page
// then stays open under the notice, whose own option returns to the parent.
INT reset_yes() {
  pref_set(pref_f::default_reset, 1);
  pref_save();
  g_reset_open = &g_reset_notice;
  popup_open(&g_reset_notice);
  return 0;
}
// The preference is written back as 0 and saved, so no earlier request stays recorded after a
// refusal.
INT reset_no() {
  g_reset_open = nullptr;
  pref_set(pref_f::default_reset, 0);
  pref_save();
  back(app_reset_page);
  return 0;
}
INT reset_start() {
  app_reset_page.flags |= kActive;
  // Selection and highlight are put back on slot 2, which holds kResetNo, so an earlier choice of
  // yes does not carry over to the next opening.
  g_reset_q.selection = g_reset_q.highlight = 2;
  g_reset_open = &g_reset_q;
  popup_open(&g_reset_q);
  return 0;
}
INT reset_stop() {
  if (g_reset_open) popup_hide_all();
  g_reset_open = nullptr;
  AMP_gobj_hide_all();
  return 0;
}
INT reset_on_message(UW msg) {
  if (!(app_reset_page.flags & APP_FLAG_STARTED)) return -1;
  if (g_reset_open != nullptr) {
    // The pointer is copied first because reset_yes and reset_no change g_reset_open while the
    // message is being handled.
    popup_t* p = g_reset_open;
    if (p == &g_reset_notice) g_reset_open = nullptr;  // its OK leaves
    const INT r = popup_msg_on_message(p, msg);
    if (p == &g_reset_notice && r != 0) g_reset_open = p;
    return r;
  }
  // The mask drops the low 12 bits, so a whole family is matched at once: 0xfffea123 becomes
  // 0xfffea000. These four families are used up here and the rest go to the parent.
  const UW fam = msg & 0xfffff000u;
  if (fam == 0xfffea000u || fam == 0xfffeb000u || fam == 0xfffee000u || fam == 0xfffef000u) return 0;
  return to_parent(app_reset_page, msg);
}

}  // namespace

// The first number in each entry is the id used with app_request: the media page's rule 4 asks for
// 9 and the setup page's rule 2 for 7.
app_info_t app_value_list = {5, 3, 0, 0, 0, kPageFlags, 0, list_on_message, app_request, list_start, list_stop};
app_info_t app_value_bar = {6, 3, 0, 0, 0, kPageFlags, 0, bar_on_message, app_request, bar_start, bar_stop};
app_info_t app_date_page = {7, 3, 0, 0, 0, kPageFlags, 0, date_on_message, app_request, date_start, date_stop};
app_info_t app_ae_bias_page = {9, 3, 0, 0, 0, kPageFlags, 0, bias_on_message, app_request, bias_start, bias_stop};
app_info_t app_reset_page = {12, 3, 0, 0, 0, kPageFlags, 0, reset_on_message, app_request, reset_start, reset_stop};

// Widens the text byte by byte and stores it under the current language, so it has to be written
// again after a language change. At most 63 characters are copied, and the zeroed array supplies
// the terminator.
void menu_put_string(UW string_id, const char* text) {
  char16_t w[64] = {};
  for (std::size_t i = 0; text[i] != '\0' && i + 1 < std::size(w); ++i)
    w[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  AMP_gobj_update_string(static_cast<VP_INT>(pref_get(pref_f::language)), static_cast<VP_INT>(string_id), w);
}

// The month counts from 1, so callers holding a month from 0 must add 1; anything outside 1 to 12
// gives 31. February has 29 days in 2024 and 2000 but 28 in 2100, which is divisible by 100 and
// not by 400.
int menu_month_days(int month, int year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}
