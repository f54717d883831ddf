// The menu application (3): two tabs, the media page and the setup page,
// each a list of items shown five rows at a time. The user walks the list,
// enters an item, steps its value and confirms it; the item applies the
// value at once and the record is saved when the menu is left.
#include <algorithm>
#include <array>
#include <cstdio>

#include "app/app.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "app/loop_space.h"
#include "app/menus.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/pending_app.h"
#include "sys/printk.h"
#include "sys/rtc.h"

// The code runs a two-tab menu whose messages enter at menu_app_on_message. While the list is
// active they go first to list_handler, which feeds an open notice, steps the value being edited,
// or moves the cursor; whatever it declines falls through to tab and focus handling and then to
// the parent application. Confirming a value runs the page's confirm hook, which picks by the
// item's rule between applying it, showing a notice and opening another application. Items hold a
// committed value in cur and a candidate in shown, and leaving an edit brings the two together. A
// page must be prepared before its list is entered, because the highlighted row is derived there.
UW menu_popup_word = 0;
menu_state_t menu_state{};

namespace {

// Each page owns one bit, so menu_state.list_mask can tell for which page the list is active.
constexpr UW kStartedOnce = 0x02, kPageBitMedia = 1, kPageBitSetup = 2;
constexpr VP_INT kPosObject = 0xbc, kPosString = 0x33;
// The first three are the first ids of runs with one object per row, and kNumberString starts a
// like run of string slots; row r uses base + r, so row 2 has its title in 0xd9 and its value in
// 0xdf.
constexpr UW kTitleObj = 0xd7, kValueObj = 0xdd, kBarObj = 0xcb, kNumberString = 0x2f3;
constexpr UW kTab0 = 0xb6;
// Each pair holds the two colour arguments in the order AMP_gobj_set_color receives them.
constexpr UW kNormal[2] = {0x10, 0xf}, kGreyed[2] = {0x10, 8}, kEdit[2] = {0xf, 1};

INT media_init(menu_page_t* p);
INT media_confirm(menu_page_t* p, UW cursor);
INT setup_init(menu_page_t* p);
INT setup_confirm(menu_page_t* p, UW cursor);
INT no_leave(menu_page_t*) { return 0; }
// The tick serves the setup page alone, so it is dropped when the tab changes. menu_app_stop
// removes it itself, as it does not call this hook.
INT setup_leave(menu_page_t*) {
  app_timer_remove(1, menu_clock_tick);
  return 0;
}

W pf(pref_field f) { return pref_get(f); }
UW flags() { return app_menu.flags; }
// The mask keeps the index inside the two-page array whatever value is stored in sys_status.
menu_page_t* cur_page() { return &menu_pages[sys_status.menu_page & 1u]; }
bool editing() { return (menu_popup_word & MENU_POPUP_EDITING) != 0; }

void colour(UW obj, const UW (&c)[2]) {
  AMP_gobj_set_color(static_cast<VP_INT>(obj), static_cast<VP_INT>(c[0]), static_cast<VP_INT>(c[1]));
}

// Clearing the bit is how list_handler learns that the message it has just passed on closed the
// notice.
INT notice_closed() {
  menu_popup_word &= ~MENU_POPUP_NOTICE;
  return 0;
}
popup_option_t kNoticeSet{POPUP_LABEL_SET, notice_closed};
// One notice serves every refusal. menu_notice_open replaces the title at each opening, so the 130
// here is only a starting value; the single option with an action sits in the third slot.
popup_t g_notice{POPUP_KIND_ONE, 130, 3, 2, 2, {&popup_option_none, &popup_option_none, &kNoticeSet}};

void request_parent() { app_request(app_menu.parent); }
// This hands the message over without switching applications, and gives -1 when the parent is not
// found or has no handler.
INT to_parent(UW msg) {
  const app_info_t* p = app_lookup(app_menu.parent);
  return p && p->on_message ? p->on_message(msg) : -1;
}

// ---- drawing

void draw_position() {
  const menu_page_t* p = cur_page();
  // With 21 items and five rows, cursor 7 gives 7 / 5 + 1 = 2 and 21 / 5 + 1 = 5, shown as 02/05.
  menu_state.pos = p->cursor / MENU_ROWS + 1;
  menu_state.total = p->count / MENU_ROWS + (p->count % MENU_ROWS ? 1 : 0);
  char t[24];  // room for two ints of any value, so the compiler can prove no cut
  std::snprintf(t, sizeof t, "%02d/%02d", static_cast<int>(menu_state.pos), static_cast<int>(menu_state.total));
  menu_put_string(kPosString, t);
  AMP_gobj_set_string(kPosObject, kPosString);
  AMP_gobj_show(kPosObject);
}

// The value text of row r for item it (numbers into the row's slot).
void draw_value(UW r, menu_item_t* it, UW index) {
  const UW obj = kValueObj + r;
  if (menu_item_numeric(it, index)) {
    // Numbers have no fixed string, so each row prints into its own slot. With one shared slot,
    // two numeric rows on the same screen would overwrite each other.
    char t[16];
    std::snprintf(t, sizeof t, "%d", static_cast<int>(index));
    menu_put_string(kNumberString + r, t);
    AMP_gobj_set_string(static_cast<VP_INT>(obj), static_cast<VP_INT>(kNumberString + r));
  } else {
    AMP_gobj_set_string(static_cast<VP_INT>(obj), static_cast<VP_INT>(it->get ? it->get(index) : 0));
  }
}

void draw_screen(UW first) {
  menu_page_t* p = cur_page();
  for (UW r = 0; r < MENU_ROWS; ++r) {
    // Both objects are hidden before the slot is looked at, so rows past the end of a short last
    // screen stay blank instead of keeping the previous screen's text.
    AMP_gobj_hide(static_cast<VP_INT>(kTitleObj + r));
    AMP_gobj_hide(static_cast<VP_INT>(kValueObj + r));
    const UW i = first + r;
    if (i >= p->count || p->items[i] == nullptr) continue;
    menu_item_t* it = p->items[i];
    draw_value(r, it, menu_item_numeric(it, it->shown) ? it->shown : it->cur);
    AMP_gobj_set_string(static_cast<VP_INT>(kTitleObj + r), static_cast<VP_INT>(it->title));
    const auto& c = it->greyed ? kGreyed : kNormal;
    colour(kTitleObj + r, c);
    colour(kValueObj + r, c);
    AMP_gobj_show(static_cast<VP_INT>(kTitleObj + r));
    AMP_gobj_show(static_cast<VP_INT>(kValueObj + r));
  }
  draw_position();
}

// Unlike draw_screen this also hides the bars, since a tab change must not leave the old page's
// highlight behind.
void hide_rows() {
  for (UW r = 0; r < MENU_ROWS; ++r) {
    AMP_gobj_hide(static_cast<VP_INT>(kTitleObj + r));
    AMP_gobj_hide(static_cast<VP_INT>(kValueObj + r));
    AMP_gobj_hide(static_cast<VP_INT>(kBarObj + r));
  }
}

// Draws every enabled tab unselected, then overdraws the current one with its selected bitmap.
// This also assigns tab_obj, which switch_page relies on later.
void draw_tabs() {
  for (VP_INT o : {VP_INT{1}, VP_INT{0xbd}, VP_INT{0xbe}, kPosObject}) AMP_gobj_show(o);
  UW obj = kTab0;
  for (UW k = 0; k < 2; ++k) {
    menu_page_t& p = menu_pages[k];
    if (!p.enabled) continue;
    // Ids are dealt out to enabled pages only: with both enabled they are 0xb6 and 0xb7, and a
    // lone setup page would get 0xb6.
    p.tab_obj = obj++;
    AMP_gobj_set_bitmap(static_cast<VP_INT>(p.tab_obj), static_cast<VP_INT>(p.tab_bitmap));
    AMP_gobj_show(static_cast<VP_INT>(p.tab_obj));
  }
  // If the stored page is disabled, the selection moves to the other one before it is drawn as
  // selected.
  if (!cur_page()->enabled) sys_status.menu_page = menu_pages[0].enabled ? 0 : 1;
  menu_page_t* c = cur_page();
  AMP_gobj_set_bitmap(static_cast<VP_INT>(c->tab_obj), static_cast<VP_INT>(c->tab_bitmap_sel));
  AMP_gobj_show(static_cast<VP_INT>(c->tab_obj));
}

// The init hook runs on every call, but the list is counted and the items' values are read only
// while prepared is 0. The cursor therefore survives tab changes and reopening, unless the hook
// clears prepared to force a rebuild.
void prepare_and_draw(menu_page_t* p) {
  if (p->init) p->init(p);
  if (!p->prepared) {
    p->prepared = 1;
    p->cursor = p->row = 0;
    // A gap among the first five slots is closed from the rest of them.
    for (UW i = 0; i < MENU_ROWS; ++i) {
      if (p->items[i] != nullptr) continue;
      for (UW j = i + 1; j < MENU_ROWS; ++j)
        if (p->items[j] != nullptr) {
          p->items[i] = p->items[j];
          p->items[j] = nullptr;
          break;
        }
    }
    p->count = 0;
    for (menu_item_t* it : p->items)
      if (it != nullptr) ++p->count;
    // The count serves as an index bound here, so the filled slots must come first; both page
    // lists are laid out that way.
    for (UW i = 0; i < p->count; ++i) {
      menu_item_t* it = p->items[i];
      if (it == nullptr) continue;
      // Both values start equal, so no candidate is pending; an item without an init hook starts
      // at 0.
      it->cur = it->shown = it->init ? it->init() : 0;
    }
  }
  // Row and screen are derived from the cursor, never the other way round: cursor 12 gives row 2
  // of screen 2, whose first item is 10.
  if (p->count > 0 && p->cursor >= p->count) p->cursor = p->count - 1;
  p->row = p->cursor % MENU_ROWS;
  menu_state.screen = p->cursor / MENU_ROWS;
  draw_screen(MENU_ROWS * menu_state.screen);
}

// The flag is set in either focus, but the page bit only when focus is 1. in_list_mode needs both,
// so with the focus on the tabs the keys stay with menu_app_on_message.
void enter_list() {
  app_menu.flags |= MENU_FLAG_LIST;
  menu_page_t* p = cur_page();
  if (menu_state.focus == 1) {
    menu_state.list_mask |= p->bit;
    menu_state.list_active = 1;
    AMP_gobj_show(static_cast<VP_INT>(kBarObj + p->row));
  }
  draw_position();
}

// This works on the current page, so it must run before sys_status.menu_page changes; otherwise
// the wrong bit would be cleared and the wrong row's bar hidden.
void leave_list() {
  app_menu.flags &= ~MENU_FLAG_LIST;
  menu_page_t* p = cur_page();
  menu_state.list_mask &= ~p->bit;
  menu_state.list_active = 0;
  AMP_gobj_hide(static_cast<VP_INT>(kBarObj + p->row));
}

bool in_list_mode() { return (flags() & MENU_FLAG_LIST) && (menu_state.list_mask & cur_page()->bit); }

// The order matters: the list is left and the old page's leave hook is run while that page is
// still current, and only then is the index changed and the new page's init run. enter_list at the
// end also restores the list when the other page is disabled and nothing was switched.
void switch_page(int dir) {
  leave_list();
  const UW from = sys_status.menu_page & 1u;
  (void)dir;  // two pages: either way is the other one
  const UW to = 1 - from;
  if (to != from && menu_pages[to].enabled) {
    menu_page_t* old = &menu_pages[from];
    AMP_gobj_set_bitmap(static_cast<VP_INT>(old->tab_obj), static_cast<VP_INT>(old->tab_bitmap));
    AMP_gobj_show(static_cast<VP_INT>(old->tab_obj));
    hide_rows();
    if (old->leave) old->leave(old);
    sys_status.menu_page = static_cast<UH>(to);
    menu_page_t* p = cur_page();
    AMP_gobj_set_bitmap(static_cast<VP_INT>(p->tab_obj), static_cast<VP_INT>(p->tab_bitmap_sel));
    AMP_gobj_show(static_cast<VP_INT>(p->tab_obj));
    prepare_and_draw(p);
  }
  enter_list();
}

// ---- the list and the value being edited

void move_cursor(int dir) {
  menu_page_t* p = cur_page();
  if (p->count == 0) return;
  const UW old_screen = p->cursor / MENU_ROWS;
  AMP_gobj_hide(static_cast<VP_INT>(kBarObj + p->row));
  UW c = p->cursor;
  // The loop is bounded by the count, so a page whose items are all greyed ends up back where it
  // began instead of looping for ever.
  for (UW n = 0; n < p->count; ++n) {
    // Adding the count before subtracting keeps the unsigned sum from wrapping below zero: from
    // item 0 of 21, up gives (0 + 21 - 1) % 21 = 20, which is row 0 of screen 4.
    c = dir > 0 ? (c + 1) % p->count : (c + p->count - 1) % p->count;
    if (p->items[c] == nullptr || !p->items[c]->greyed) break;
    printk("cur disable=%d,sel=%d", static_cast<int>(c), static_cast<int>(p->cursor));
  }
  p->cursor = c;
  p->row = c % MENU_ROWS;
  // The rows are redrawn only when the cursor crosses to another screen; within one screen the bar
  // and the position text are enough.
  if (c / MENU_ROWS != old_screen) {
    menu_state.screen = c / MENU_ROWS;
    draw_screen(MENU_ROWS * menu_state.screen);
  } else {
    draw_position();
  }
  AMP_gobj_show(static_cast<VP_INT>(kBarObj + p->row));
}

// Ends an edit and, unless keep_shown is set, drops the candidate by copying cur back to shown.
// menu_state.item is left pointing at the item, so the editing bit, not the pointer, tells whether
// an edit is open.
void end_edit(bool keep_shown) {
  menu_page_t* p = cur_page();
  menu_item_t* it = menu_state.item;
  menu_popup_word &= ~MENU_POPUP_EDITING;
  if (it == nullptr) return;
  if (!keep_shown) it->shown = it->cur;
  const UW r = p->row;
  // Nothing is drawn once a page application or the parent took the screen.
  if (app_cur_id == app_menu.id && (app_menu.flags & APP_FLAG_READY) && p->items[p->cursor] == it) {
    draw_value(r, it, menu_item_numeric(it, it->shown) ? it->shown : it->cur);
    colour(kValueObj + r, it->greyed ? kGreyed : kNormal);
    AMP_gobj_show(static_cast<VP_INT>(kValueObj + r));
  }
}

// Expects keys already turned by quarter_turn. It returns -1 for keys it does not use, which lets
// menu_app_on_message apply its own meaning to back and menu during an edit.
INT value_edit(UW msg) {
  menu_page_t* p = cur_page();
  menu_item_t* it = menu_state.item;
  if (it == nullptr) return -1;
  switch (msg) {
    case HMSG_USER_UP:
    case HMSG_USER_DOWN:
      // Moving to another item abandons the candidate; only OK goes through the confirm hook.
      end_edit(false);
      move_cursor(msg == HMSG_USER_DOWN ? 1 : -1);
      return 0;
    case HMSG_USER_LEFT:
    case HMSG_USER_RIGHT: {
      // Values run from min to count - 1, so count is an exclusive upper bound rather than the
      // number of values when min is above 0.
      const UW lo = it->min, n = it->count;
      if (n == 0) return 0;
      // The arithmetic is signed so that a step below zero can be seen. With min 0 and count 4,
      // left from 0 gives -1 and wraps to 3, and right from 3 gives 4 and wraps to 0.
      W s = static_cast<W>(it->shown);
      if (msg == HMSG_USER_LEFT) {
        // The step hook is told the direction, 1 for down and 0 for up, so an item may use
        // different strides each way.
        s -= static_cast<W>(it->step ? it->step(1) : 1);
        if (s < static_cast<W>(lo)) s = static_cast<W>(n) - 1;
      } else {
        s += static_cast<W>(it->step ? it->step(0) : 1);
        if (s >= static_cast<W>(n)) s = static_cast<W>(lo);
      }
      it->shown = static_cast<UW>(s);
      printk("title=%d,sel=%d,num=%d", static_cast<int>(it->title), static_cast<int>(it->shown),
             static_cast<int>(n));
      draw_value(p->row, it, it->shown);
      colour(kValueObj + p->row, kEdit);
      AMP_gobj_show(static_cast<VP_INT>(kValueObj + p->row));
      it->row = it->shown;
      return 0;
    }
    case HMSG_USER_OK:
      // The hook reads the candidate from shown, so it has to run before end_edit overwrites that
      // with cur.
      if (p->confirm) p->confirm(p, p->cursor);
      // A refused value stays as it was; an applied one is the committed one.
      end_edit(false);
      return 0;
    default: return -1;
  }
}

// During an edit the keys change roles: up and down step the value, while left and right leave the
// edit and move the cursor.
UW quarter_turn(UW msg) {
  switch (msg) {
    case HMSG_USER_UP: return HMSG_USER_LEFT;
    case HMSG_USER_DOWN: return HMSG_USER_RIGHT;
    case HMSG_USER_LEFT: return HMSG_USER_UP;
    case HMSG_USER_RIGHT: return HMSG_USER_DOWN;
    default: return msg;
  }
}

// Returns 0 when the message is used up and -1 to let menu_app_on_message go on with it. An open
// notice comes first, then an open edit, then the plain list.
INT list_handler(UW msg) {
  // A framework message may have closed the notice under the menu.
  if ((menu_popup_word & MENU_POPUP_NOTICE) && popup_current() == nullptr) menu_popup_word &= ~MENU_POPUP_NOTICE;
  if (menu_popup_word & MENU_POPUP_NOTICE) {
    const INT r = popup_msg_on_message(&g_notice, msg);
    // refuse hides the tab objects under its notice, so they are drawn again once this message has
    // closed it.
    if (!(menu_popup_word & MENU_POPUP_NOTICE)) draw_tabs();
    return r;
  }
  if (editing()) return value_edit(quarter_turn(msg));
  menu_page_t* p = cur_page();
  switch (msg) {
    case HMSG_USER_UP: move_cursor(-1); return 0;
    case HMSG_USER_DOWN: move_cursor(1); return 0;
    case HMSG_USER_OK: {
      // On an empty page OK is used up without starting an edit, which keeps value_edit from
      // working on a missing item.
      if (p->cursor >= p->count || p->items[p->cursor] == nullptr) return 0;
      menu_item_t* it = p->items[p->cursor];
      menu_state.page = p;
      menu_state.item = it;
      it->row = it->shown;
      colour(kValueObj + p->row, kEdit);
      AMP_gobj_show(static_cast<VP_INT>(kValueObj + p->row));
      menu_popup_word |= MENU_POPUP_EDITING;
      // Items with these two titles have no value to step through first, so the same key press
      // goes straight on to the confirm hook.
      if (it->title == 107 || it->title == 276) return value_edit(HMSG_USER_OK);
      return 0;
    }
    default: return -1;
  }
}

// The messages listed here make menu_app_on_message leave the menu and pass the event to the
// parent.
bool is_card_event(UW msg) {
  switch (msg) {
    case HMSG_CARD_REMOVED_BUSY:
    case HMSG_CARD_INSERT_DONE:
    case HMSG_NO_USABLE_CARD:
    case 0x40060003u:
    case 0x40060004u:
    case 0x40060006u:
    case 0x40060007u:
    case 0x40060008u:
    case 0x40060009u:
    case 0x4006000au:
    case 0x4006000cu:
    case 0x40060011u: return true;
    default: return false;
  }
}

const char* event_text(UW msg) {
  switch (msg) {
    case HMSG_CARD_REMOVED_BUSY: return "menu: card removed";
    case HMSG_CARD_INSERT_DONE: return "menu: card inserted";
    case HMSG_NO_USABLE_CARD: return "menu: no usable card";
    default: return "menu: storage event";
  }
}

// ---- pages

bool busy() { return app_find_busy1() != 0 || app_find_busy80() != 0; }

// The two ids are the tab objects dealt out by draw_tabs, which list_handler calls to bring them
// back.
void refuse(UW title) {
  menu_notice_open(title);
  AMP_gobj_hide(0xb6);
  AMP_gobj_hide(0xb7);
}

void set_now(menu_item_t* it, UW index) {
  if (it->set) it->set(it, index);
}

INT media_init(menu_page_t* p) {
  static bool line_in_seen = false;
  // While the mode lies in 100 to 131 the page is rebuilt at each init, and the static flag forces
  // one more rebuild after the mode has left that range. A rebuild also puts the cursor back on
  // the first item.
  const bool line_in = sys_status.sensor_mode >= 100 && sys_status.sensor_mode <= 131;
  if (line_in) {
    p->prepared = 0;
    line_in_seen = true;
  } else if (line_in_seen) {
    line_in_seen = false;
    p->prepared = 0;
  }
  if (sys_status.overwritable_need_to_update == 1) app_check_writable_space_attribute_minus_method();
  static menu_item_t* const kList[] = {
      &media_resolution,     &media_rec_scene,   &media_quality,       &media_anti_glare,    &media_split_mode,
      &media_record_loop,    &media_video_rotation, &media_photo_size, &media_capture_scene, &media_self_capture,
      &media_interval_cap,   &media_continue_cap, &media_white_balance, &media_digital_effect, &media_ae_iso,
      &media_ae_bias,        &media_contrast,    &media_sharpness,     &media_motion_detect, &media_gsensor,
      &media_gps_switch,     &media_time_zone,   &media_stamp_speed_off, &media_edit,        &media_protect};
  static_assert(std::size(kList) == MENU_PAGE_SLOTS, "the media page fills its slots");
  for (UW i = 0; i < MENU_PAGE_SLOTS; ++i) p->items[i] = kList[i];
  // The number of choices follows the resolution table but is held within 1 to 16: 20 entries give
  // 16, and an empty table still gives 1, so the item never has a count of zero.
  const UW n = std::min<UW>(app_res_menu.video_count, 16);
  media_resolution.count = n > 0 ? n : 1;
  // Read again on every init, because prepare_and_draw asks the items for their values only when
  // it rebuilds the page.
  media_record_loop.cur = media_record_loop.shown = media_record_loop.init();
  return 0;
}

// Rules 1 to 3 test for a conflicting mode, each with its own notice, before falling back to rule
// 0, which applies the value unless something is busy. Rule 4 opens the exposure-bias page. A
// refusal leaves cur alone, so end_edit afterwards restores the old value.
INT media_confirm(menu_page_t* p, UW cursor) {
  menu_item_t* it = cursor < p->count ? p->items[cursor] : nullptr;
  if (it == nullptr) return 0;
  if (app_find_busy1() != 0 && pf(pref_f::mode) == 1) {
    menu_notice_open(130);
    return 0;
  }
  const auto rule0 = [&] {
    if (!busy()) set_now(it, it->shown);
    else refuse(130);
  };
  switch (it->rule) {
    case 0: rule0(); break;
    case 1:
      if (pf(pref_f::time_lapse) != 0) menu_notice_open(200);
      else rule0();
      break;
    case 2:
      if (pf(pref_f::pre_record) == 1) menu_notice_open(198);
      else if (pf(pref_f::dual_stream) == 1) menu_notice_open(201);
      else rule0();
      break;
    case 3:
      if (pf(pref_f::time_lapse) != 0) menu_notice_open(200);
      else if (pf(pref_f::pre_record) == 1 && (sys_status.rec_state == 2 || sys_status.rec_state == 3))
        menu_notice_open(198);
      else rule0();
      break;
    case 4: app_request(9); break;
    default: break;
  }
  return 0;
}

INT setup_init(menu_page_t* p) {
  static menu_item_t* const kList[] = {
      &car_id,          &sys_quick_record, &sys_car_mode, &car_storage_select, &sys_gps_osd,  &sys_time_stamp,
      &car_rec_led,     &sys_lcd_off,      &sys_power_off, &sys_microphone,    &sys_volume,   &sys_flicker,
      &sys_tv_type,     &sys_time_date,    &sys_wdr,      &sys_format,         &sys_default_setting, &car_lamp_open,
      &car_driver_fatigue, &sys_firmware,  &sys_language};
  // The list has 21 entries, so the remaining slots are cleared explicitly and the count comes out
  // as 21.
  for (UW i = 0; i < MENU_PAGE_SLOTS; ++i) p->items[i] = i < std::size(kList) ? kList[i] : nullptr;
  sys_tm t{};
  sys_get_time(&t);
  // The time is stored before the tick is added, so the first tick redraws only if the minute,
  // hour or day has changed since.
  menu_state.clock_min = static_cast<UW>(t.min);
  menu_state.clock_hour = static_cast<UW>(t.hour);
  menu_state.clock_mday = static_cast<UW>(t.mday);
  app_timer_add(1, menu_clock_tick);
  // These two are refreshed on each visit, as a page that is already prepared does not call its
  // items' init hooks again.
  sys_volume.cur = sys_volume.shown = sys_volume.init();
  car_storage_select.cur = car_storage_select.shown = car_storage_select.init();
  return 0;
}

// Parents 22 and 23 are exempt, so under them the setting can be changed even when the first two
// tests hold.
bool busy_in_recorder() {
  const UW parent = app_menu.parent;
  return app_find_busy1() != 0 && pf(pref_f::mode) == 1 && parent != 22 && parent != 23;
}

INT setup_confirm(menu_page_t* p, UW cursor) {
  app_timer_remove(1, menu_clock_tick);
  menu_item_t* it = cursor < p->count ? p->items[cursor] : nullptr;
  if (it == nullptr) return 0;
  switch (it->rule) {
    case 0:
    case 3: set_now(it, it->shown); break;
    case 1:
      // The bytes are compared as signed, so a stored 0xff counts as -1 and fails. When either
      // test fails the confirmation does nothing and shows no notice.
      if (static_cast<B>(sys_status.card_act) > 0 && static_cast<B>(sys_status.card_format) > 0) {
        if (!busy()) set_now(it, it->shown);
        else refuse(130);
      }
      break;
    case 2:
      if (busy_in_recorder()) refuse(130);
      else app_request(7);
      break;
    case 4:
      if (busy_in_recorder()) refuse(130);
      else if (pf(pref_f::eis_mode) == 1) menu_notice_open(155);
      else set_now(it, it->shown);
      break;
    case 5:
      if (pf(pref_f::continuous) == 1 || pf(pref_f::continuous) == 2 || pf(pref_f::bracketing) == 1 ||
          pf(pref_f::bracketing) == 2)
        menu_notice_open(496);
      else set_now(it, it->shown);
      break;
    case 6: app_request(10); break;
    case 7:
      // Only the value 1 starts the action, and only with card_act above zero; anything else just
      // ends the edit.
      if (static_cast<B>(sys_status.card_act) <= 0 || it->shown != 1) break;
      if (app_card_write_protect() != 0) {
        // The parent id is kept in a local so that the command choice, the lookup and the delivery
        // below use the same application whatever the switch does.
        const UW parent = app_menu.parent;
        const UW cmd = parent == 16 || parent == 18 ? HMSG_USER_RECORD
                       : parent == 17               ? HMSG_USER_RECORD_REMAPPED
                                                    : HMSG_USER_PASSWORD_OK;
        it->shown = 0;
        // The edit is closed while the menu is still the current application, because end_edit
        // draws nothing after a switch. The candidate has already been set to 0 and is kept.
        end_edit(true);
        const app_info_t* pa = app_lookup(parent);
        request_parent();
        if (pa && pa->on_message) pa->on_message(cmd);
      } else if (!busy()) {
        end_edit(false);
        app_timer_remove(2, app_status_blink_tick);
        it->shown = 0;
        app_request(11);
      } else {
        refuse(130);
      }
      break;
    default: break;
  }
  return 0;
}

}  // namespace

// The order is fixed by sys_status.menu_page: index 0 is the media page and index 1 the setup
// page, which menu_clock_tick also relies on.
menu_page_t menu_pages[2] = {
    {kPageBitMedia, 407, 408, 1, 0, 0, 0, 0, 0, media_init, media_confirm, no_leave, {}},
    {kPageBitSetup, 398, 399, 1, 0, 0, 0, 0, 0, setup_init, setup_confirm, setup_leave, {}},
};

app_info_t app_menu = {3, 2, 0, 0, 0, 0, 0, menu_app_on_message, app_request, menu_app_start, menu_app_stop};

// Title 749 is a number at every index. Titles 596 and 682 are numbers except at index 0, which
// gets its text from the item's get hook: index 5 prints "5", index 0 prints a named string.
bool menu_item_numeric(const menu_item_t* it, UW index) {
  if (it == nullptr) return false;
  if (it->title == 749) return true;
  return (it->title == 596 || it->title == 682) && index != 0;
}

// Setting the bit makes list_handler route the following messages to the notice before the list
// sees them.
void menu_notice_open(UW title) {
  g_notice.title = title;
  g_notice.selection = g_notice.highlight = 2;
  menu_popup_word |= MENU_POPUP_NOTICE;
  popup_open(&g_notice);
}

void menu_redraw(void) {
  if (!(app_menu.flags & APP_FLAG_READY)) return;
  draw_screen(MENU_ROWS * menu_state.screen);
}

// Redraws the setup page when the minute, hour or day differs from the stored one, so ticks within
// the same minute cost no drawing. Event 2 is ignored.
INT menu_clock_tick(INT event) {
  if (event == 2) return 0;
  sys_tm t{};
  sys_get_time(&t);
  if (static_cast<UW>(t.min) == menu_state.clock_min && static_cast<UW>(t.hour) == menu_state.clock_hour &&
      static_cast<UW>(t.mday) == menu_state.clock_mday)
    return 0;
  menu_state.clock_min = static_cast<UW>(t.min);
  menu_state.clock_hour = static_cast<UW>(t.hour);
  menu_state.clock_mday = static_cast<UW>(t.mday);
  // During an edit the redraw is skipped, because draw_screen would repaint the row in its normal
  // colours and could replace the candidate with the committed value.
  if ((sys_status.menu_page & 1u) == 1 && !editing()) menu_redraw();
  return 0;
}

// STARTED is set first so that messages are accepted, but READY only after the page is drawn,
// since menu_redraw and end_edit take READY as leave to draw. enter_list comes after
// prepare_and_draw because it shows the bar at the row computed there.
INT menu_app_start(void) {
  menu_pages[0].enabled = menu_pages[1].enabled = 1;
  app_menu.flags |= kStartedOnce | APP_FLAG_STARTED;
  // A saved mode of 0 means that nothing is saved. A start that finds the mode already 0 therefore
  // leaves an earlier saved value intact for menu_app_stop.
  if (sys_status.osd_mode != 0) {
    menu_state.saved_osd_mode = sys_status.osd_mode;
    sys_status.osd_mode = 0;
    for (VP_INT layer = 0; layer <= 6; ++layer) AMP_gobj_cmd_16(layer);
  }
  const UW parent = app_menu.parent;
  if (parent != 16 && parent != 17 && parent != 20) AMP_disp_cmd_19(0);
  draw_tabs();
  sys_status.thumb_state[0] = sys_status.thumb_state[1] = 0xff;
  sys_status.vout_saved = sys_status.vout;
  for (UW o = 0xbf; o <= 0xc3; ++o) AMP_gobj_show(static_cast<VP_INT>(o));
  for (UW o = 0xc5; o <= 0xc9; ++o) AMP_gobj_show(static_cast<VP_INT>(o));
  for (UW o = 0xe3; o <= 0xe7; ++o) AMP_gobj_show(static_cast<VP_INT>(o));
  prepare_and_draw(cur_page());
  app_menu.flags |= APP_FLAG_READY;
  enter_list();
  AMP_gobj_cmd_15(0);
  AMP_gobj_reset_osd();
  return 0;
}

INT menu_app_stop(void) {
  AMP_gobj_hide_all();
  if (menu_popup_word & (MENU_POPUP_NOTICE | MENU_POPUP_REBOOT)) popup_hide_all();
  menu_popup_word &= ~(MENU_POPUP_NOTICE | MENU_POPUP_REBOOT);
  // An edit cut short by the stop is dropped here without end_edit, as the objects have just been
  // hidden and nothing should be drawn.
  if (editing()) {
    menu_popup_word &= ~MENU_POPUP_EDITING;
    if (menu_state.item) menu_state.item->shown = menu_state.item->cur;
  }
  if (!(app_menu.flags & APP_FLAG_READY)) leave_list();
  app_timer_remove(1, menu_clock_tick);
  if (menu_state.saved_osd_mode != 0) {
    sys_status.osd_mode = menu_state.saved_osd_mode;
    menu_state.saved_osd_mode = 0;
    app_osd_apply_display_mode();
  }
  AMP_gobj_cmd_16(0);
  return 0;
}

// Returns -1 if the menu is not started. Otherwise the list has the first say, and the cases below
// handle what it declined or what arrives while the focus is on the tabs.
INT menu_app_on_message(UW msg) {
  if (!(app_menu.flags & APP_FLAG_STARTED)) {
    printk("Menu handles message for other application!");
    return -1;
  }
  if (in_list_mode() && list_handler(msg) == 0) return 0;
  switch (msg) {
    case HMSG_USER_MENU_NOP: return 0;
    // Left and right change the tab from inside the list too, because list_handler declines them
    // unless a value is being edited.
    case HMSG_USER_LEFT: switch_page(-1); return 0;
    case HMSG_USER_RIGHT: switch_page(1); return 0;
    case HMSG_USER_UP:
      if (menu_state.focus == 0) switch_page(1);
      else if (in_list_mode()) list_handler(HMSG_USER_OK);
      return 0;
    case HMSG_USER_OK:
      if (menu_state.focus == 0) {
        menu_state.focus = 1;
        enter_list();
      } else if (in_list_mode()) {
        list_handler(HMSG_USER_DOWN);
      }
      return 0;
    case HMSG_USER_DOWN:
      if (menu_state.focus == 0) switch_page(-1);
      return 0;
    case HMSG_USER_BACK:
      if (menu_state.focus == 1) {
        menu_state.focus = 0;
        // Back confirms a pending value, while the menu key below discards it. This must precede
        // leave_list so that the row is still drawn as part of the active list.
        if (editing()) value_edit(HMSG_USER_OK);
        leave_list();
      } else {
        app_switch_mode();
      }
      return 0;
    case HMSG_USER_MENU:
      if (editing()) end_edit(false);
      request_parent();
      return 0;
    default: break;
  }
  if (is_card_event(msg)) {
    printk("%s", event_text(msg));
    // The flag works once: it swallows a single card event and is cleared, so the next one takes
    // the menu down.
    if (sys_status.card_event_skip == 1) {
      sys_status.card_event_skip = 0;
      return 0;
    }
    // The switch to the parent is requested first and the event delivered afterwards, so the
    // parent handles it as the application being returned to.
    const UW parent = app_menu.parent;
    request_parent();
    const app_info_t* p = app_lookup(parent);
    return p && p->on_message ? p->on_message(msg) : -1;
  }
  if ((menu_popup_word & MENU_POPUP_NOTICE) && msg == HMSG_CARD_REMOVED_BUSY) {
    menu_popup_word &= ~MENU_POPUP_NOTICE;
    popup_redraw();
    draw_tabs();
  }
  return to_parent(msg);
}
