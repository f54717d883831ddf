// The desktop (56): the setup items of its pages in the menu widgets, over
// the camera application that opened it. Messages the widgets and the
// desktop do not take go to that parent. A format started by the desktop's
// FORMAT item ends here with 0x40060000 or 0x40060001; the same codes end
// the middleware's file deletions too, so the desktop takes them only while
// its own format runs and passes them on otherwise.
#include "app/desktop.h"

#include <array>

#include "app/card.h"
#include "app/capture.h"
#include "app/gui_hooks.h"
#include "app/hcm.h"
#include "app/keys.h"
#include "app/loop_space.h"
#include "app/menus.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/settings_files.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_rec.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kReady = 0x100, kActive = 0x04;
constexpr UW kPopupFormat = 0x01, kPopupPassword = 0x02, kPopupOther = 0x20;
constexpr VP_INT kMessageBox = 5;
constexpr UW kLockedTimer = 1, kBusyTimer = 4;
constexpr UW kFirstIndex = 0x40ca0000u;  // directory 101, file 0, bit 30
constexpr UW kAutoRecord = 0x150004u;
constexpr UW kUsbHost = 0x30001u;
constexpr UW kFormatDone = 0x40060000u, kFormatFailed = 0x40060001u;
constexpr UW kLeaveKeys[] = {0xfffe0002u, 0xfffe000bu, 0xfffe0010u};
constexpr UW kIgnoredKeys[] = {0xfffe0000u, 0xfffe0001u, 0xfffe0003u, 0xfffe0008u,
                               0xfffe0009u, 0xfffe000cu, 0xfffe0011u, 0xfffe001cu};

// Page lists of the menu files (video, photo, setup, effect) by the
// shortcut's menu index.
constexpr INT kListOfIndex[6] = {-1, 1, 0, 2, 3, -1};
// The page titles (the pages' own names in the string table).
constexpr UW kPageTitle[4] = {406, 407, 733, 737};
constexpr UW kPageBitmap[4] = {408, 408, 399, 399};

// GUI objects of the desktop's widgets.
constexpr UW kTitleBand = 448, kTitleText = 449, kTitleIcon = 450;
constexpr UW kRowBar = 451, kRowLabel = 455, kRowFrame = 459, kRowValue = 463;
constexpr UW kListItem = 467, kListLabel = 468, kListSlot = 469;
constexpr std::uint16_t kNormal = 0x100f, kHighlight = 0x0f01;
// Row tops by the GUI-layout flag: 0 the TV's layout, 1 the LCD's.
constexpr std::uint16_t kRowTop[2] = {126, 63}, kRowPitch[2] = {78, 39}, kValueDrop[2] = {40, 20};

ui_menu_res_t menu_res_for(UW flag) {
  ui_menu_res_t r{};
  r.menu_id = 1;
  r.language = static_cast<std::uint32_t>(pref_get(pref_f::language));
  r.title.index = kTitleBand;
  r.text = ui_obj_res_t{kTitleText, 48, kHighlight, kNormal, 0, 0, 0, 0};
  r.third.index = kTitleIcon;
  const UW f = flag == 1 ? 1 : 0;
  for (UW k = 0; k < 4; ++k) {
    const auto y = static_cast<std::uint16_t>(kRowTop[f] + kRowPitch[f] * k);
    r.bar[k] = ui_obj_res_t{kRowBar + k, 0, 0, 0, 0, 0, 0, 0};
    r.label[k] = ui_obj_res_t{kRowLabel + k, 48, kHighlight, kNormal, 0, 0, 0, 0};
    r.frame[k] = ui_obj_res_t{kRowFrame + k, 0, 0, 0, 0, 0, 0, 0};
    // The date panel reads its row's line from the value's y.
    r.value[k] = ui_obj_res_t{kRowValue + k, 755 + k, kHighlight, kNormal, 0,
                              static_cast<std::uint16_t>(y + kValueDrop[f]), 0, 0};
  }
  return r;
}

struct Desktop {
  bool files_loaded = false;
  UW desktop_id = 0;
  UW menu_index = 0;  // 0: the normal desktop
  INT kept_index = 0;
  ui_menu_res_t res{};
  ui_carousel_res_t list_res{};
  std::array<ui_menu_widget_t, 2> menus{};
  ui_carousel_t pages{};
  ui_item_widget_t items{};
  bool active = false;  // the item widget has a focused child
} g;

app_info_t& me() { return app_desktop; }

app_info_t* parent() { return me().parent != APP_ID_ROOT ? app_lookup(me().parent) : nullptr; }

INT to_parent(UW msg) {
  app_info_t* p = parent();
  return p != nullptr && p->on_message != nullptr ? p->on_message(msg) : -1;
}

bool one_of(UW msg, const UW* set, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (set[i] == msg) return true;
  return false;
}

bool card_event(UW msg) {
  switch (msg) {
    case 0xf0010001u:
    case 0xf0020003u:
    case 0xf0020004u:
    case 0x40060003u:
    case 0x40060004u:
    case 0x4006000cu:
    case 0x40060011u: return true;
    default: return msg >= 0x40060006u && msg <= 0x4006000au;
  }
}

// The menu widget that has the keys now, if any.
ui_menu_widget_t* shown_menu() {
  for (ui_menu_widget_t& m : g.menus)
    if (ui_widget_created(&m.base) && ui_widget_shown(&m.base)) return &m;
  return nullptr;
}

ui_widget_t* focused_child() {
  ui_item_widget_t& w = g.items;
  if (!g.active || !ui_widget_created(&w.base) || w.focused >= w.count) return nullptr;
  return w.children[w.focused];
}

void remember_index() {
  if (const ui_menu_widget_t* m = shown_menu()) g.kept_index = m->index;
}

// The parent that stays underneath (the leave request clears the link).
app_info_t* leave() {
  remember_index();
  app_info_t* p = parent();
  app_request(me().parent);
  if (pref_get(pref_f::auto_record) == 1) hmi_send_msg(kAutoRecord);
  return p;
}

void page_titles() {
  for (UW i = 0; i < MENU_FILE_PAGES; ++i) {
    desktop_page_list[i].title_string = kPageTitle[i];
    desktop_page_list[i].bitmap = kPageBitmap[i];
  }
}

// The normal desktop: the video and the setup page on the page list.
void normal_widgets() {
  g.list_res = ui_carousel_res_t{};
  g.list_res.id = 2;
  g.list_res.language = g.res.language;
  g.list_res.item.index = kListItem;
  g.list_res.item.second = kNormal;
  g.list_res.label.index = kListLabel;
  g.list_res.label.second = kNormal;
  g.list_res.slot[0].index = kListSlot;
  g.list_res.slot[1].index = kListSlot + 1;
  g.list_res.count = 2;
  constexpr UW kPages[2] = {0, 2};
  for (UW k = 0; k < 2; ++k) {
    ui_menu_widget_create(&g.menus[k], &g.res, &desktop_page_list[kPages[k]]);
    const UW page = kPages[k];
    g.list_res.values[k] = ui_carousel_value_t{kPageTitle[page], kPageBitmap[page] + 0, kPageBitmap[page] - 1,
                                               &g.menus[k].base, 0};
  }
  ui_carousel_create(&g.pages, &g.list_res);
  ui_item_widget_create(&g.items, APP_ID_DESKTOP);
  ui_item_widget_add(&g.items, &g.pages.base);
  g.active = ui_item_widget_focus(&g.items, static_cast<int>(g.list_res.id)) >= 0 || ui_widget_shown(&g.pages.base);
}

void shortcut_widgets(INT list) {
  ui_menu_widget_create(&g.menus[0], &g.res, &desktop_page_list[list]);
  ui_item_widget_create(&g.items, APP_ID_DESKTOP);
  ui_item_widget_add(&g.items, &g.menus[0].base);
  g.items.focused = 0;
  g.active = true;
  const INT n = static_cast<INT>(desktop_page_list[list].count);
  const INT at = g.kept_index >= 0 && g.kept_index < n ? g.kept_index : 0;
  g.menus[0].base.show(&g.menus[0].base, at);
  app_menu_scroll_update(at, n);
}

// The player program from the ROM onto the card, through a pool block;
// 0, or -1 with nothing left half-written.
INT copy_player(const char16_t* from, const char16_t* to) {
  constexpr UW kChunk = 16 * 1024;
  ff_file_t* in = ff_fopen(from, u"r");
  if (in == nullptr) return -1;
  void* block = app_pool_get(kChunk);
  ff_file_t* out = block != nullptr ? ff_fopen(to, u"w") : nullptr;
  INT r = out != nullptr ? 0 : -1;
  while (r == 0) {
    const std::uint32_t got = ff_fread(block, 1, kChunk, in);
    if (got == 0) break;
    if (ff_fwrite(block, 1, got, out) != got) r = -1;
  }
  ff_fclose(in);
  if (out != nullptr) {
    ff_fclose(out);
    if (r < 0) ff_remove(to);
  }
  app_pool_free(&block);
  return r;
}

// The format's end: the drive is the middleware's root again, the indexes
// start afresh, and the card is examined as at an insertion.
void format_succeeded() {
  printk("format succeed,output GUI");
  sys_status.locked_files_number = 0;
  sys_status.too_many_files_resume_valid = 0;
  sys_status.first_unlocked_noted = 0;
  const INT act = app_card_act();
  if (act > 0 && AMP_sys_cmd_84() == act - 1) {
    std::array<char16_t, 3> root{u'A', u':', 0};
    root[0] = static_cast<char16_t>(u'A' + act - 1);
    AMP_sys_cmd_83(0xffffffffu);
    if (AMP_sys_cmd_82(root.data()) < 0) sys_status.card_ready_state = 2;
  }
  if (pref_get(pref_f::dmf_cfg_flag) == 1) {
    pref_set(pref_f::dmf_video_last_index, static_cast<W>(kFirstIndex));
    pref_set(pref_f::dmf_photo_last_index, static_cast<W>(kFirstIndex));
    pref_set(pref_f::dmf_sound_last_index, static_cast<W>(kFirstIndex));
    pref_save();
    AMP_dmf_set_cur_id(2, static_cast<VP_INT>(kFirstIndex));
    AMP_dmf_set_cur_id(0, static_cast<VP_INT>(kFirstIndex));
    AMP_dmf_set_cur_id(1, static_cast<VP_INT>(kFirstIndex));
  }
  const W card_act = sys_status.card_act;
  if (card_act == 1 || card_act == 12) pref_set(pref_f::dmf_internal_last_index, static_cast<W>(kFirstIndex));
  else if (card_act == 4) pref_set(pref_f::dmf_video_last_index, static_cast<W>(kFirstIndex));
  pref_save();
  sys_status.dmf_video_last_protect_index = 0;
  sys_status.overwritable_need_to_update = 1;
  app_card_check_format();
  if (app_check_vout_available() != 0) {
    app_status_blink_stop();
    app_calc_record_time();
    app_osd_show_photo_count(nullptr);
  } else {
    app_vout_check_no_vout();
  }
  if (pref_get(pref_f::player_copy) == 1) {
    const INT r = copy_player(u"Z:\\player.exe", u"d:\\MISC\\player.exe");
    if (r < 0) printk("player file create failed %d", static_cast<int>(r));
  }
  app_timer_remove(kBusyTimer, app_busy_anim_tick);
  me().flags &= ~DESKTOP_FLAG_FORMATTING;
  app_key_block = 0;
  popup_hide_all();
  if (sys_status.usb_connect == 0xff) {
    app_usb_detect();
    if (sys_status.usb_connect == 1) hmi_send_msg(kUsbHost);
  }
}

void format_failed() {
  printk("format failed,output GUI");
  app_timer_remove(kBusyTimer, app_busy_anim_tick);
  me().flags &= ~DESKTOP_FLAG_FORMATTING;
  app_key_block = 0;
  popup_hide_all();
  app_vout_check_no_vout();
}

INT sensor_plug(UW msg) {
  const UW pid = me().parent;
  if (pid == 16 || pid == 17 || pid == 20) return to_parent(msg);
  if (sys_status.sensor_mode == 0) return 0;
  if (msg == 0x12001bu) {
    VP_INT v = 0;
    AMP_rec_get_param_8014(&v);
  } else {
    AMP_rec_cmd_008a();
    sys_status.sensor_jack = 0;
  }
  return 0;
}

}  // namespace

app_info_t app_desktop = {APP_ID_DESKTOP, 2, 0, 0, 0, 0x10c, 0, desktop_app_on_message, app_request,
                          desktop_normal_init, desktop_app_stop};

void desktop_shortcut_set(UW desktop_id, UW menu_index) {
  g.desktop_id = desktop_id;
  g.menu_index = menu_index;
}

void desktop_reset(void) {
  g.files_loaded = false;
  g.desktop_id = g.menu_index = 0;
  g.kept_index = 0;
  g.active = false;
  me().flags = 0x10c;
  setup_desktop_popup = 0;
}

desktop_view_t desktop_view(void) {
  const ui_menu_widget_t* m = shown_menu();
  return desktop_view_t{m != nullptr ? m->list : nullptr, m != nullptr ? m->index : -1, g.kept_index};
}

INT desktop_normal_init(void) {
  me().flags |= kActive | kReady;
  if (!g.files_loaded) {
    me().flags |= DESKTOP_FLAG_FILES;
    load_desktop_setting();
    page_titles();
    g.files_loaded = true;
  }
  const UW flag = app_vout_gui_layout_flag();
  g.res = menu_res_for(flag);
  g.active = false;
  AMP_gobj_hide_all();
  if (g.menu_index == 0) {
    printk(">>>desktop_normal_init: sys_status.vout = %d", static_cast<int>(sys_status.vout));
    normal_widgets();
  } else {
    printk("desktop_xxx_shortcut_init,desktop_id=%d,menu_index=%d,parent id =%d", static_cast<int>(g.desktop_id),
           static_cast<int>(g.menu_index), static_cast<int>(me().parent));
    const INT list = g.menu_index < 6 ? kListOfIndex[g.menu_index] : -1;
    if (list < 0) {
      // The system items are the menu application's own (application 3),
      // which the widgets cannot show: the normal desktop opens instead.
      printk("desktop_xxx_shortcut_init wrong menu_index");
      normal_widgets();
    } else {
      shortcut_widgets(list);
    }
  }
  AMP_gobj_cmd_15(0);
  AMP_gobj_reset_osd();
  app_timer_remove(kLockedTimer, app_locked_limit_warning_tick);
  return 0;
}

INT desktop_app_stop(void) {
  remember_index();
  // Left while its format ran (a card pulled): the end that may still come
  // is the parent's, and the parent needs its keys.
  if (me().flags & DESKTOP_FLAG_FORMATTING) {
    me().flags &= ~DESKTOP_FLAG_FORMATTING;
    app_key_block = 0;
  }
  for (ui_menu_widget_t& m : g.menus)
    if (ui_widget_created(&m.base)) ui_menu_close(&m);
  if (ui_widget_created(&g.pages.base)) g.pages.base.hide(&g.pages.base, 0);
  g.active = false;
  if (me().flags & DESKTOP_FLAG_POPUP) popup_hide_all();
  AMP_gobj_hide_all();
  me().flags &= ~DESKTOP_FLAG_POPUP;
  setup_desktop_popup &= ~(kPopupFormat | kPopupPassword | kPopupOther);
  AMP_gobj_cmd_16(0);
  return 0;
}

INT desktop_app_on_message(UW msg) {
  if (!(me().flags & kActive)) return -1;
  // 1. A popup of the items takes the message first.
  if (me().flags & DESKTOP_FLAG_POPUP) {
    INT r = -1;
    if (setup_desktop_popup & kPopupFormat) r = popup_msg_on_message(setup_format_popup(), msg);
    else if (setup_desktop_popup & kPopupPassword) r = popup_msg_on_message(setup_password_popup(), msg);
    if (r == 0) return 0;
    r = to_parent(msg);
    AMP_gobj_show(kMessageBox);
    return r;
  }
  // 2. The widgets. A menu that closes forgets its row: the index is
  // kept before the key and after it.
  remember_index();
  if (ui_widget_t* w = focused_child(); w != nullptr && ui_widget_created(w)) {
    const int r = w->on_key(w, msg);
    remember_index();
    if (r == 0 && msg != 0xfffe0010u && msg != 0xfffe000bu) return 0;
  }
  // 3-4. Plugs.
  if (msg == 0x120000u || msg == 0x120001u) {
    sys_status.avin_plugin_flag = msg == 0x120000u ? 1 : 0;
    return 0;
  }
  if (msg == 0x12001bu || msg == 0x12001cu) return sensor_plug(msg);
  // 5-6. Keys.
  if (one_of(msg, kLeaveKeys, std::size(kLeaveKeys))) {
    leave();
    return 0;
  }
  if (one_of(msg, kIgnoredKeys, std::size(kIgnoredKeys))) return 0;
  // 7. Cards.
  if (card_event(msg)) {
    printk(msg == 0xf0020003u ? "AMSG_CARD_CHANGE" : "AMSG_CARD_REMOVED");
    if (sys_status.card_event_skip == 1) {
      sys_status.card_event_skip = 0;
      return 0;
    }
    app_info_t* p = leave();
    return p != nullptr && p->on_message != nullptr ? p->on_message(msg) : -1;
  }
  // 8-9. The end of the desktop's own format.
  if ((msg == kFormatDone || msg == kFormatFailed) && (me().flags & DESKTOP_FLAG_FORMATTING)) {
    if (msg == kFormatDone) format_succeeded();
    else format_failed();
    return 0;
  }
  return to_parent(msg);
}
