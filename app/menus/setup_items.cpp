// The desktop's setup items: one static table of 37 rows, each a title, its
// selections or range, a read of the preference field and an apply of a
// confirmed value. The desktop picks the rows of each of its menus and the
// menu widget draws and steps them; the items never draw.
#include <algorithm>
#include <array>
#include <cstring>

#include "app/app_pattern.h"
#include "app/apps.h"
#include "app/audio.h"
#include "app/capture.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/loop_space.h"
#include "app/menus.h"
#include "app/settings_files.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/services.h"
#include "app/stamp.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_img.h"
#include "sys/extdev.h"
#include "sys/hmi.h"
#include "sys/printk.h"
#include "sys/rtc.h"

// Backs each row of the setup table with two functions: one gives the widget the current value,
// the other takes a confirmed value, typically stores it in the preference record and passes it on
// to the sensor, display, audio or timers. Many setters return early on an unchanged value, which
// spares that follow-up work. FORMAT takes a longer path: its setter opens a popup, whose options
// clear the marks set on the desktop and start or drop the format. The password popup likewise
// marks its host when opened and clears the mark when confirmed. sys_status and the preference
// record are shared by these steps.
W setup_blink_count = 0;
// The menu value last given to the widget or last confirmed. resolution_on_set_bn compares against
// it, because the record holds an id and a family rather than the menu value.
W setup_res_cache = 0;
// The desktop's popup word as the FORMAT item marks it (0x01 the format
// question is up, 0x02 the password popup).
UW setup_desktop_popup = 0;

namespace {

constexpr UW kDesktop = 56;
// The thumbnail browser and its state-word bit of the password popup.
constexpr UW kThumbnail = 27, kThumbPasswordBit = 0x20;
// Bits in the desktop's flags: 0x40 while the format question or password popup is up, 0x80 once a
// format has been started.
constexpr UW kDesktopPopupFlag = 0x40, kDesktopFormatting = 0x80;
constexpr VP_INT kCardMsgObject = 0x4f;

W pf(pref_field f) { return pref_get(f); }
void put(void* out, W v) {
  if (out) *static_cast<std::int32_t*>(out) = v;
}

// Selection tables (writable: the settings files may grey or enable rows).
setup_sel_t kQuality[] = {{0, 568, 1}, {1, 569, 1}, {2, 570, 1}};
// Same rows as kQuality but a table of its own, since the photo and video files switch the enabled
// flags separately. In a row the stored value comes first and the flag last.
setup_sel_t kPhotoQuality[] = {{0, 568, 1}, {1, 569, 1}, {2, 570, 1}};
setup_sel_t kPhotoSize[] = {{4, 391, 1}, {3, 390, 1}, {2, 389, 1}, {1, 388, 1}};
setup_sel_t kSelfCapture[] = {{0, 593, 1}, {2, 571, 0}, {3, 572, 1}, {5, 573, 1},
                              {10, 574, 1}, {30, 575, 1}, {60, 576, 1}};
setup_sel_t kContinue[] = {{0, 392, 1}, {1, 393, 0}, {2, 394, 1}};
// These are menu values, not resolution ids: kMenuToRes turns them into ids, and an odd value
// stands for video_system 1.
setup_sel_t kResolution[] = {{0, 546, 1}, {1, 547, 1}, {4, 550, 1}, {5, 551, 1}, {6, 552, 1},
                             {7, 553, 1}, {8, 554, 1}, {9, 555, 1}, {10, 556, 1}, {11, 557, 1}};
setup_sel_t kTvType[] = {{0, 99, 1}, {1, 100, 1}};
setup_sel_t kAutoOff[] = {{0, 593, 1}, {2, 575, 1}, {4, 577, 1}, {12, 579, 1}, {20, 580, 1}};
setup_sel_t kLcdOff[] = {{0, 587, 1}, {6, 575, 1}, {12, 577, 1}, {36, 579, 1}, {60, 580, 1}};
setup_sel_t kSplit[] = {{0, 135, 1}, {2, 578, 1}, {5, 580, 1}, {15, 583, 1}, {30, 584, 1}};
ui_range_t kVolume = {0, 593, 0, 3};
setup_sel_t kTimeZone[] = {{24, 700, 1}, {23, 701, 1}, {22, 702, 1}, {21, 703, 1}, {20, 704, 1}, {19, 705, 1},
                           {18, 706, 1}, {17, 707, 1}, {16, 708, 1}, {15, 709, 1}, {14, 710, 1}, {13, 711, 1},
                           {0, 699, 1},  {1, 698, 1},  {2, 697, 1},  {3, 696, 1},  {4, 695, 1},  {5, 694, 1},
                           {6, 693, 1},  {7, 692, 1},  {8, 691, 1},  {9, 690, 1},  {10, 689, 1}, {11, 688, 1},
                           {12, 687, 1}};
setup_sel_t kNoYes[] = {{0, 61, 1}, {1, 60, 1}};
setup_sel_t kFormat[] = {{0, 61, 1}, {1, 60, 1}};
setup_sel_t kLanguage[] = {{0, 2, 1}, {1, 3, 1}, {2, 4, 1}, {3, 5, 1}, {4, 6, 1},
                           {5, 7, 1}, {6, 8, 1}, {7, 9, 1}, {8, 10, 1}, {9, 11, 1}};
ui_range_t kBrightness = {0, 48, 0, 15};
setup_sel_t kStamp[] = {{0, 593, 1}, {3, 595, 1}};
// The row with value 1 stands first, so position and value are reversed; the beep line of
// default.ini swaps its number for that reason.
setup_sel_t kBeep[] = {{1, 595, 1}, {0, 593, 1}};
setup_sel_t kGpsOsd[] = {{3, 593, 1}, {9, 148, 1}, {16, 147, 1}, {17, 149, 1}};
setup_sel_t kOffOn[] = {{0, 593, 1}, {1, 595, 1}};
setup_sel_t kOffOn2[] = {{0, 593, 1}, {1, 595, 1}};
setup_sel_t kGsensorLevel[] = {{0, 593, 1}, {2, 568, 1}, {4, 569, 1}, {6, 570, 1}};
setup_sel_t kFirmware[] = {{0, 651, 1}};
setup_sel_t kFlicker[] = {{0, 599, 1}, {1, 600, 1}, {2, 601, 1}};
setup_sel_t kContrast[] = {{0, 603, 1}, {1, 604, 1}, {2, 605, 1}};
setup_sel_t kSharpness[] = {{0, 603, 1}, {1, 604, 1}, {2, 605, 1}};
setup_sel_t kIso[] = {{0, 610, 1}, {2, 611, 1}, {3, 612, 1}, {4, 613, 1}};
setup_sel_t kEffect[] = {{0, 593, 1}, {1, 242, 1}, {4, 245, 1}, {2, 243, 1}, {3, 244, 1}};
setup_sel_t kWb[] = {{0, 226, 1}, {2, 228, 1}, {3, 229, 1}, {13, 239, 0}, {4, 230, 1}, {5, 231, 1}, {9, 235, 1},
                     {1, 227, 1}};
setup_sel_t kAeBias[] = {{0, 618, 1}, {1, 619, 1}, {2, 620, 1}, {3, 621, 1}, {4, 622, 1}, {5, 623, 1}, {6, 624, 1},
                         {7, 625, 1}, {8, 626, 1}, {9, 627, 1}, {10, 628, 1}, {11, 629, 1}, {12, 630, 1}};
setup_sel_t kMeter[] = {{0, 257, 1}, {1, 258, 1}, {2, 259, 1}};
setup_sel_t kScene[] = {{0, 215, 1}, {1, 216, 1}, {2, 217, 1}, {3, 218, 1}, {4, 219, 1},
                        {5, 220, 1}, {6, 221, 1}, {7, 222, 1}, {8, 223, 1}, {9, 239, 1}};
setup_sel_t kRotation[] = {{0, 603, 1}, {1, 664, 1}};
setup_sel_t kMic[] = {{0, 593, 1}, {7, 595, 1}};
setup_sel_t kLoop[] = {{0, 593, 1}, {1, 577, 1}, {2, 578, 1}, {3, 579, 1}, {5, 580, 1}, {15, 583, 1}, {30, 584, 1}};
setup_sel_t kMotion[] = {{0, 593, 1}, {2, 595, 1}};

// Menu value to resolution id, and (resolution id, family) back.
constexpr std::array<UW, 17> kMenuToRes = {2, 2, 5, 5, 7, 7, 8, 8, 12, 12, 13, 13, 10, 10, 14, 14, 8};
UW res_to_menu(UW id, UW family) {
  // Id 8 has no case of its own and lands here together with ids the switch does not list: 6, or 7
  // with the family set.
  UW base = 6;
  switch (id) {
    case 2: base = 0; break;
    case 5: base = 2; break;
    case 7: base = 4; break;
    case 10: base = 12; break;
    case 12: base = 8; break;
    case 13: base = 10; break;
    case 14: base = 12; break;
    case 15: base = 14; break;
    default: break;
  }
  return base + (family ? 1 : 0);
}

// ---- get and set of each row

int get_field(void* out, pref_field f) {
  put(out, pf(f));
  return 0;
}
// Defines a getter that copies one preference field unchanged. Rows whose stored value needs
// limiting, scaling or combining have a handwritten getter instead.
#define FIELD_GET(name, field) \
  int name(void* out, int, int) { return get_field(out, pref_f::field); }

FIELD_GET(photo_quality_init, photo_quality)
int photo_quality_on_set_bn(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::photo_quality)) return 0;
  printk("photo_quality_on_set_bn");
  // Stored before the two calls below, as they are not passed the new value.
  pref_set(pref_f::photo_quality, static_cast<W>(v));
  app_set_photo_quality_control();
  app_osd_show_photo_count(nullptr);
  return 0;
}

int photo_size_init(void* out, int, int) {
  printk("photo_size_init=%d", static_cast<int>(pf(pref_f::photo_size)));
  return get_field(out, pref_f::photo_size);
}
int photo_size_on_set_bn(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::photo_size)) return 0;
  printk("photo_size_on_set_bn %d", static_cast<int>(v));
  pref_set(pref_f::photo_size, static_cast<W>(v));
  // The index counts from 0 where the sizes count from 1, so size 4 becomes 3. The test keeps a 0
  // from wrapping round in the unsigned field.
  sys_status.photo_size_index = v > 0 ? static_cast<UW>(v - 1) : 0;
  app_send_source_mode_record();
  app_set_photo_quality_control();
  app_osd_show_photo_count(nullptr);
  app_osd_show_photo_size();
  return 0;
}

#define STORE_SET(name, field)                                \
  int name(std::uint32_t, std::intptr_t v) {                  \
    pref_set(pref_f::field, static_cast<W>(v));               \
    return 0;                                                 \
  }
// Like STORE_SET, but leaves the record untouched when the confirmed value is the one it already
// holds.
#define STORE_IF_CHANGED_SET(name, field)                     \
  int name(std::uint32_t, std::intptr_t v) {                  \
    if (v != pf(pref_f::field)) pref_set(pref_f::field, static_cast<W>(v)); \
    return 0;                                                 \
  }

FIELD_GET(self_timer_init, self_timer)
STORE_SET(self_timer_set, self_timer)
FIELD_GET(continuous_init, continuous)
STORE_IF_CHANGED_SET(continuous_set, continuous)

FIELD_GET(video_quality_init, video_quality)
int video_quality_on_set_bn(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::video_quality)) return 0;
  printk("video_quality_on_set_bn,rc_qmode=%d", static_cast<int>(v));
  // With rc_manual set, the chosen quality is neither stored nor applied, yet the recording time
  // and the loop reserve are still worked out again below.
  if (pf(pref_f::rc_manual) == 0) {
    pref_set(pref_f::video_quality, static_cast<W>(v));
    app_rc_qmode_selector();
  }
  app_calc_record_time();
  app_loop_rec_reserve_check();
  return 0;
}

bool sensor_input() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }

int resolution_init(void* out, int, int) {
  // In sensor modes 1 to 19 the active resolution is shown, otherwise the one kept in mres_alt.
  UW id = static_cast<UW>(sensor_input() ? pf(pref_f::mres) : pf(pref_f::mres_alt));
  if (id == 0) id = 8;
  // Ids of 16 and above are passed as 0 and so get the default base 6, as id 8 does. Id 13 with
  // video_system 1 gives 10 + 1 = 11.
  const UW v = res_to_menu(id < 16 ? id : 0, static_cast<UW>(pf(pref_f::video_system)));
  setup_res_cache = static_cast<W>(v);
  put(out, static_cast<W>(v));
  return 0;
}

int resolution_on_set_bn(std::uint32_t, std::intptr_t value) {
  const W v = static_cast<W>(value);
  // Written before the unchanged test, so the family is stored even when the rest is skipped. Odd
  // values from 1 to 15 give 1, the others 0.
  pref_set(pref_f::video_system, v >= 1 && v <= 15 && (v & 1) ? 1 : 0);
  printk("param1=%d,sys_status.pref->mode=%d", static_cast<int>(v), static_cast<int>(pf(pref_f::mode)));
  if (v == setup_res_cache) return 0;
  setup_res_cache = v;
  const UW id = v >= 0 && v < static_cast<W>(kMenuToRes.size()) ? kMenuToRes[static_cast<std::size_t>(v)] : 8;
  pref_set(pref_f::mres_alt, static_cast<W>(id));
  // In these sensor modes the choice is kept in mres_alt alone; mres and the running video path
  // stay as they are.
  if (sys_status.sensor_mode >= 100 && sys_status.sensor_mode <= 131) {
    printk("sensor_mres=%d", static_cast<int>(id));
    return 0;
  }
  const UB old = static_cast<UB>(pf(pref_f::mres) & 0xff);
  pref_set(pref_f::mres, static_cast<W>(id));
  if (pf(pref_f::mode) == 2) return 0;
  if (app_find_busy1() != 0 || sys_status.sensor_jack == 0) {
    // The switch cannot be made now. The record already holds the new id, so the previous one, cut
    // to a byte, is noted here.
    sys_status.mres_pending = old;
  } else {
    // The mode tables and sensor mode are brought up to date before the output is told of the
    // change, and the display layer is off while its command is sent. Rate control, the on-screen
    // resolution and the remaining time follow.
    app_load_mode_tables();
    app_update_sensor_mode();
    app_check_dzoom_stop();
    app_vout_resolution_changed(old, id);
    app_disp_layer_off();
    AMP_disp_cmd_09(2);
    app_disp_layer_on();
    app_rc_qmode_selector();
    app_osd_show_video_res();
    app_calc_record_time();
  }
  // Flicker setting 0 needs this command again after a resolution change; flicker_set sends the
  // same one when 0 is chosen.
  if (pf(pref_f::flicker) == 0) AMP_img_cmd_887(1);
  app_loop_rec_reserve_check();
  return 0;
}

FIELD_GET(tv_type_init, tv_type)
int tv_type_on_set_bn(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::tv_type)) return 0;
  // Other values are not stored, but the steps below still run and reload the output with the type
  // the record already has.
  if (v == 0 || v == 1) pref_set(pref_f::tv_type, static_cast<W>(v));
  sys_status.tv_type_cur = static_cast<UB>(pf(pref_f::tv_type));
  app_vout_tv_reload();
  printk("message=%x", static_cast<unsigned>(HMSG_TV_TYPE_CHANGED));
  const app_info_t* d = app_lookup(kDesktop);
  // The desktop's parent is told, not the desktop itself, and by a direct call rather than through
  // the message queue. Either lookup may find nothing.
  const app_info_t* parent = d ? app_lookup(d->parent) : nullptr;
  if (parent && parent->on_message) parent->on_message(HMSG_TV_TYPE_CHANGED);
  return 0;
}

FIELD_GET(auto_off_init, auto_off)
int auto_off_on_set_bn(std::uint32_t, std::intptr_t v) {
  pref_set(pref_f::auto_off, static_cast<W>(v));
  // A separate flag for "no automatic switch-off", kept in step with the value 0.
  pref_set(pref_f::auto_off_none, v == 0 ? 1 : 0);
  if (pf(pref_f::no_reset_timer_by_button) == 1) {
    printk("------------SYSSET_NO_RESET_TIMER_BY_BUTTON------------");
    app_timer_remove(0, app_auto_off_tick);
    app_timer_add(0, app_auto_off_tick);
  }
  return 0;
}

FIELD_GET(lcd_off_init, lcd_off)
STORE_SET(lcd_off_set, lcd_off)

// The stored value when an enabled row holds it; a greyed match gives the
// nearest enabled row before it, no match the last enabled row.
W nearest_enabled(const setup_sel_t* sels, std::size_t n, W v) {
  std::size_t i = 0;
  while (i < n && sels[i].value != v) ++i;
  if (i < n && sels[i].enabled) return v;
  // Needs n of at least 1, as n - 1 would wrap. In kSplit, a stored 5 whose row is greyed walks
  // back to row 1 and gives 2; a stored 7 matches no row and starts from the last, giving 30.
  // Callers only show the result and leave the record as it is.
  std::size_t k = i < n ? i : n - 1;
  for (;;) {
    if (sels[k].enabled) return sels[k].value;
    if (k == 0) break;
    --k;
  }
  return sels[0].value;  // nothing enabled at or before the start: the first row
}

int split_init(void* out, int, int) {
  put(out, nearest_enabled(kSplit, std::size(kSplit), pf(pref_f::split_time)));
  return 0;
}
int split_on_set_bn(std::uint32_t, std::intptr_t v) {
  // Compared before the store below, while the record still has the old length. Going from 5 to 15
  // raises the flag, going from 15 to 5 does not.
  if (pf(pref_f::split_select) == 1 && v > pf(pref_f::split_time)) sys_status.overwritable_need_to_update = 1;
  pref_set(pref_f::split_time, static_cast<W>(v));
  return 0;
}

// The date: the widget's date record, never a word.
int time_date_init(void* out, int, int) {
  if (out == nullptr) return 0;
  sys_tm t{};
  sys_get_time(&t);
  auto* st = static_cast<ui_dt_state_t*>(out);
  st->second = t.sec;
  st->minute = t.min;
  st->hour = t.hour;
  st->day = t.mday;
  st->month = t.mon;
  // The clock may hold a year outside the menu's range; clamping it lets the widget start from one
  // that time_date_on_set_bn accepts.
  st->year = std::clamp(t.year, MENU_YEAR_FIRST, MENU_YEAR_LAST);
  return 0;
}
int time_date_on_set_bn(std::uint32_t, std::intptr_t v) {
  // Here v carries the address of the widget's date record, not a number.
  const auto* st = reinterpret_cast<const ui_dt_state_t*>(v);
  if (st == nullptr) return -1;
  // One field out of range rejects the whole date and the clock is left alone. The month is tested
  // before the day, so menu_month_days is asked for months 1 to 12; the record counts them from 0.
  if (st->year < MENU_YEAR_FIRST || st->year > MENU_YEAR_LAST || st->month < 0 || st->month > 11 || st->day < 1 ||
      st->day > menu_month_days(st->month + 1, st->year) || st->hour < 0 || st->hour > 23 || st->minute < 0 ||
      st->minute > 59)
    return -1;
  sys_tm t{};
  t.sec = std::clamp(st->second, 0, 59);
  t.min = st->minute;
  t.hour = st->hour;
  t.mday = st->day;
  t.mon = st->month;
  t.year = st->year;
  sys_set_time(&t);
  return 0;
}

FIELD_GET(volume_init, volume)
int volume_on_set_bn(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::volume)) return 0;
  printk("volume set to:%d", static_cast<int>(v));
  // Clamped to the 0 to 3 that kVolume offers before the unsigned cast, so a negative value
  // becomes 0 and not a huge level.
  app_set_speaker_volume(static_cast<UW>(std::clamp<std::intptr_t>(v, 0, 3)));
  return 0;
}

FIELD_GET(time_zone_init, time_zone)
int time_zone_on_set_bn(std::uint32_t, std::intptr_t v) {
  if (v != pf(pref_f::time_zone)) {
    printk("timezone set to:%d", static_cast<int>(v));
    pref_set(pref_f::time_zone, static_cast<W>(v));
  }
  // Cleared even when the same zone is confirmed again.
  sys_status.gps_time_synced = 0;
  return 0;
}

FIELD_GET(default_init, default_reset)
int default_on_set_bn(std::uint32_t, std::intptr_t v) {
  if (v == 1) app_default_setting_apply("");
  return 0;
}

int format_init(void* out, int, int) {
  // Nothing is stored for FORMAT, so the row starts at value 0, which format_on_set_bn ignores;
  // only 1 acts.
  put(out, 0);
  return 0;
}

popup_option_t kFormatYes{POPUP_LABEL_YES, setup_format_yes};
popup_option_t kFormatNo{POPUP_LABEL_NO, setup_format_no};
popup_t g_format_popup{POPUP_KIND_TWO, 127, 2, 2, 2, {&kFormatYes, &popup_option_none, &kFormatNo}};

// Keeps two marks in step: the desktop's 0x40 flag and bit 0x01 of the popup word. If the desktop
// is not found the word still changes. The password popup uses the same flag but bit 0x02.
void desktop_marks(bool on) {
  app_info_t* d = app_lookup(kDesktop);
  if (on) {
    if (d) d->flags |= kDesktopPopupFlag;
    setup_desktop_popup |= 0x01;
  } else {
    if (d) d->flags &= ~kDesktopPopupFlag;
    setup_desktop_popup &= ~0x01u;
  }
}

void card_message(UW string_id) {
  AMP_gobj_set_string(kCardMsgObject, static_cast<VP_INT>(string_id));
  AMP_gobj_show(kCardMsgObject);
  // Set before the timer is added, because setup_card_msg_blink does nothing while the count is 0
  // or less. Keys stay blocked until that function receives event 2.
  setup_blink_count = 1;
  app_key_block = 1;
  app_timer_add(2, setup_card_msg_blink);
}

int format_on_set_bn(std::uint32_t, std::intptr_t v) {
  if (v != 1) return 0;
  // Read as a signed byte, so 0xff counts as -1 and is refused like 0. Write protection is asked
  // about only after this test has passed.
  if (static_cast<B>(sys_status.card_act) <= 0) {
    card_message(13);
  } else if (app_card_write_protect() != 0) {
    card_message(57);
  } else {
    desktop_marks(true);
    // The popup is static and keeps its last position, so it is put back on index 2, the NO
    // option, before opening.
    g_format_popup.selection = g_format_popup.highlight = 2;
    popup_open(&g_format_popup);
  }
  return 0;
}

FIELD_GET(language_init, language)
int language_on_set_bn(std::uint32_t, std::intptr_t v) {
  printk("set language %d", static_cast<int>(v));
  pref_set(pref_f::language, static_cast<W>(v));
  AMP_gobj_load_strtable(static_cast<VP_INT>(v));
  sys_firmware_text();
  return 0;
}

// The record holds 0 to 63 and the row shows 0 to 15, so 35 is shown as step 8. A larger stored
// value is shown as 8 and replaced by 32, the value of that step; reading the row can thus change
// the record.
int brightness_init(void* out, int, int) {
  const W b = pf(pref_f::lcd_brightness);
  put(out, b > 63 ? 8 : b / 4);
  printk("lcd_brightness=%d", static_cast<int>(b));
  if (b > 63) pref_set(pref_f::lcd_brightness, 32);
  return 0;
}
int brightness_on_set_bn(std::uint32_t, std::intptr_t v) {
  printk("setup_brightness_selection_on_set_bn param1=%d", static_cast<int>(v));
  const W b = static_cast<W>(v * 4) & 0xff;
  // Compared after scaling. A stored 35 is shown as 8, and confirming 8 gives 32, so the record
  // and the panel do change although the step did not.
  if (pf(pref_f::lcd_brightness) != b) {
    pref_set(pref_f::lcd_brightness, b);
    sys_status.lcd_brightness_cur[0] = static_cast<UB>(b);
    lcd_set_brightness(0, b);
  }
  return 0;
}

FIELD_GET(stamp_init, stamp)
int stamp_on_set_bn(std::uint32_t, std::intptr_t v) {
  printk("setup_stamp_selection_on_set_bn param1=%d", static_cast<int>(v));
  if (v == pf(pref_f::stamp)) return 0;
  pref_set(pref_f::stamp, static_cast<W>(v));
  if (v == 0) app_stamp_reset();
  return 0;
}

FIELD_GET(beep_init, beep)
STORE_IF_CHANGED_SET(beep_set, beep)
FIELD_GET(gps_osd_init, gps_osd)
STORE_SET(gps_osd_set, gps_osd)
FIELD_GET(car_mode_init, car_mode)
int car_mode_set(std::uint32_t, std::intptr_t v) {
  pref_set(pref_f::car_mode, static_cast<W>(v));
  sys_status.car_mode_off = v != 1 ? 1 : 0;
  return 0;
}
FIELD_GET(gsensor_rec_init, gsensor_rec)
STORE_SET(gsensor_rec_set, gsensor_rec)
FIELD_GET(gsensor_level_init, gsensor_level)
STORE_IF_CHANGED_SET(gsensor_level_set, gsensor_level)

int firmware_init(void* out, int, int) {
  put(out, 0);
  sys_firmware_text();
  return 0;
}
int firmware_set(std::uint32_t, std::intptr_t) { return 0; }

FIELD_GET(flicker_init, flicker)
int flicker_set(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::flicker)) return 0;
  pref_set(pref_f::flicker, static_cast<W>(v));
  app_set_ae();
  if (v == 0) AMP_img_cmd_887(1);
  return 0;
}
FIELD_GET(contrast_init, contrast)
int contrast_set(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::contrast)) return 0;
  pref_set(pref_f::contrast, static_cast<W>(v));
  app_set_contrast();
  return 0;
}
FIELD_GET(sharpness_init, sharpness)
int sharpness_set(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::sharpness)) return 0;
  pref_set(pref_f::sharpness, static_cast<W>(v));
  app_set_sharpness();
  return 0;
}
FIELD_GET(iso_init, iso)
int iso_set(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::iso)) return 0;
  pref_set(pref_f::iso, static_cast<W>(v));
  printk("sys_status.pref->iso=%d", static_cast<int>(v));
  app_set_ae();
  return 0;
}
FIELD_GET(effect_init, effect)
int effect_set(std::uint32_t, std::intptr_t v) {
  // No test for an unchanged value here: confirming the same effect applies it again.
  pref_set(pref_f::effect, static_cast<W>(v));
  app_set_effect();
  return 0;
}
FIELD_GET(wb_init, white_balance)
int wb_set(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::white_balance)) return 0;
  pref_set(pref_f::white_balance, static_cast<W>(v));
  printk("sys_status.pref->white_balance=%d", static_cast<int>(v));
  app_set_wb();
  return 0;
}
int ae_bias_init(void* out, int, int) {
  printk("sys_status.pref->ae_bias=%d", static_cast<int>(pf(pref_f::ae_bias)));
  return get_field(out, pref_f::ae_bias);
}
int ae_bias_set(std::uint32_t, std::intptr_t v) {
  static constexpr std::array<W, 13> kBias = {-32, -27, -21, -16, -11, -5, 0, 5, 11, 16, 21, 27, 32};
  // The range test protects the index into kBias, whose 13 entries match the rows of kAeBias.
  // Value 6 is the middle and sends 0, value 9 sends 16.
  if (v == pf(pref_f::ae_bias) || v < 0 || v > 12) return 0;
  pref_set(pref_f::ae_bias, static_cast<W>(v));
  printk("sys_status.pref->ae_bias=%d", static_cast<int>(v));
  AMP_img_cmd_861(static_cast<VP_INT>(kBias[static_cast<std::size_t>(v)]));
  return 0;
}
FIELD_GET(meter_init, meter_mode)
STORE_SET(meter_set, meter_mode)
FIELD_GET(scene_init, scene)
int scene_set(std::uint32_t, std::intptr_t v) {
  pref_set(pref_f::scene, static_cast<W>(v));
  app_set_ae();
  return 0;
}
FIELD_GET(rotation_init, rotation)
int rotation_set(std::uint32_t, std::intptr_t v) {
  if (v == pf(pref_f::rotation)) return 0;
  pref_set(pref_f::rotation, static_cast<W>(v));
  hmi_send_msg(v == 1 ? HMSG_USER_ROTATE_INVERTED : HMSG_USER_ROTATE_STANDARD);
  return 0;
}
FIELD_GET(mic_init, mic_volume)
int mic_set(std::uint32_t, std::intptr_t v) {
  // Keeps the low three bits, so the stored value and the level sent below agree. Row value 7 is
  // sent as 0x17 and 0 as 0x10.
  const W low = static_cast<W>(v & 7);
  if (low == pf(pref_f::mic_volume)) return 0;
  pref_set(pref_f::mic_volume, low);
  app_set_ain_volume(0x10u | static_cast<UW>(low));
  return 0;
}
int loop_init(void* out, int, int) {
  // The record may hold a value whose row a file or table has greyed; an enabled row is shown in
  // its place.
  put(out, nearest_enabled(kLoop, std::size(kLoop), pf(pref_f::rec_overwrite)));
  return 0;
}
int loop_set(std::uint32_t, std::intptr_t v) {
  pref_set(pref_f::rec_overwrite, static_cast<W>(v));
  if (v != 0) sys_status.overwritable_need_to_update = 1;
  return 0;
}
FIELD_GET(motion_init, motion_detect)
int motion_set(std::uint32_t, std::intptr_t v) {
  pref_set(pref_f::motion_detect, static_cast<W>(v));
  // Automatic recording rules out motion detection: whatever was just stored is replaced by 0.
  if (pf(pref_f::auto_record) == 1) pref_set(pref_f::motion_detect, 0);
  return 0;
}

// Takes the row count from the array itself, so a selection added to a table is counted without a
// change here.
template <std::size_t N>
constexpr setup_item_t list(UW title, setup_sel_t (&s)[N], int (*g)(void*, int, int),
                            int (*st)(std::uint32_t, std::intptr_t)) {
  return setup_item_t{title, 0, UI_ITEM_LIST, 0, 0, static_cast<UW>(N), s, g, st};
}

}  // namespace

// A row's position is its identity: settings_files.cpp picks rows by number, 23 being firmware and
// 29 white balance, so inserting a row means changing its lists. Range rows point to a ui_range_t
// and the date row has no entries, so entries may be read as selections only for UI_ITEM_LIST.
setup_item_t setup_items[SETUP_ITEM_COUNT] = {
    list(384, kPhotoQuality, photo_quality_init, photo_quality_on_set_bn),
    list(518, kPhotoSize, photo_size_init, photo_size_on_set_bn),
    list(22, kSelfCapture, self_timer_init, self_timer_set),
    list(386, kContinue, continuous_init, continuous_set),
    list(384, kQuality, video_quality_init, video_quality_on_set_bn),
    list(156, kResolution, resolution_init, resolution_on_set_bn),
    list(563, kTvType, tv_type_init, tv_type_on_set_bn),
    list(567, kAutoOff, auto_off_init, auto_off_on_set_bn),
    list(673, kLcdOff, lcd_off_init, lcd_off_set),
    list(675, kSplit, split_init, split_on_set_bn),
    setup_item_t{107, 0, UI_ITEM_DATETIME, 0, 0, 0, nullptr, time_date_init, time_date_on_set_bn},
    setup_item_t{596, 0, UI_ITEM_RANGE, 0, 0, 2, &kVolume, volume_init, volume_on_set_bn},
    list(686, kTimeZone, time_zone_init, time_zone_on_set_bn),
    list(135, kNoYes, default_init, default_on_set_bn),
    list(124, kFormat, format_init, format_on_set_bn),
    list(1, kLanguage, language_init, language_on_set_bn),
    setup_item_t{138, 0, UI_ITEM_RANGE, 0, 0, 2, &kBrightness, brightness_init, brightness_on_set_bn},
    list(144, kStamp, stamp_init, stamp_on_set_bn),
    list(24, kBeep, beep_init, beep_set),
    list(119, kGpsOsd, gps_osd_init, gps_osd_set),
    list(677, kOffOn, car_mode_init, car_mode_set),
    list(681, kOffOn2, gsensor_rec_init, gsensor_rec_set),
    list(682, kGsensorLevel, gsensor_level_init, gsensor_level_set),
    list(650, kFirmware, firmware_init, firmware_set),
    list(598, kFlicker, flicker_init, flicker_set),
    list(602, kContrast, contrast_init, contrast_set),
    list(606, kSharpness, sharpness_init, sharpness_set),
    list(609, kIso, iso_init, iso_set),
    list(241, kEffect, effect_init, effect_set),
    list(225, kWb, wb_init, wb_set),
    list(276, kAeBias, ae_bias_init, ae_bias_set),
    list(256, kMeter, meter_init, meter_set),
    list(214, kScene, scene_init, scene_set),
    list(662, kRotation, rotation_init, rotation_set),
    list(666, kMic, mic_init, mic_set),
    list(667, kLoop, loop_init, loop_set),
    list(670, kMotion, motion_init, motion_set),
};

namespace {
// Returns how many enabled values there are, stopping at 10, so a buffer of ten is enough. With a
// null out it only counts. The limit is tested before the write.
INT copy_enabled(const setup_sel_t* sels, std::size_t n, W* out) {
  INT k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!sels[i].enabled) continue;
    if (k >= 10) {
      printk("reslution table too long!!!!");
      return k;
    }
    if (out) out[k] = sels[i].value;
    ++k;
  }
  return k;
}
}  // namespace

INT setup_get_resolution_list(W* out) { return copy_enabled(kResolution, std::size(kResolution), out); }
INT setup_get_photo_size_list(W* out) { return copy_enabled(kPhotoSize, std::size(kPhotoSize), out); }

// Splits a menu value into family and id: 11 gives family 1 and id 13, 16 gives family 0 and id 8.
// From 17 on the result is 0 and res_id is left alone, though family has been set to 0. Either
// pointer may be null.
INT setup_split_mix_resolution(UW v, UB* family, UW* res_id) {
  if (family) *family = v <= 15 && (v & 1) ? 1 : 0;
  if (v >= 17) return 0;
  const UW id = kMenuToRes[v];
  if (res_id) *res_id = id;
  printk("mix_resolution=%d,system=%d,pure_resolution=%d", static_cast<int>(v), static_cast<int>(v & 1),
         static_cast<int>(id));
  return 1;
}

// The marks go first, so they are cleared even if the format does not start. In that case -1 is
// returned before keys are blocked or the busy animation is added.
INT setup_format_yes(void) {
  desktop_marks(false);
  app_timer_reset();
  if (app_card_format_active() < 0) {
    printk("show failed gui");
    return -1;
  }
  app_key_block = 1;
  if (app_info_t* d = app_lookup(kDesktop)) d->flags |= kDesktopFormatting;
  AMP_gobj_set_string(0x16c, 351);
  app_timer_add(4, app_busy_anim_tick);
  // Formatting empties the card, so what was noted about its recordings is dropped: free space is
  // to be worked out again and the saved movie file is forgotten.
  sys_status.overwritable_need_to_update = 1;
  sys_status.first_unlocked_noted = 0;
  AMP_clear_saved_movie_file();
  return 0;
}

INT setup_format_no(void) {
  desktop_marks(false);
  return 0;
}

popup_t* setup_format_popup(void) { return &g_format_popup; }

namespace {

const popup_option_t kPasswordOk{POPUP_LABEL_BLANK, setup_password_ok};
// Kind 5: the option runs only once the keyboard's entry matched.
popup_t g_password_popup{POPUP_KIND_PASSWORD, 678, 3, 2, 2, {&popup_option_none, &popup_option_none, &kPasswordOk}};

}  // namespace

popup_t* setup_password_popup(void) { return &g_password_popup; }

// The popup has two possible hosts. The thumbnail browser gets an overlay bit, anything else is
// treated as the desktop and gets the 0x40 flag and popup bit 0x02. Returns what popup_open
// returns.
INT setup_password_open(void) {
  if (app_cur_id == kThumbnail) {
    if (app_info_t* t = app_lookup(kThumbnail)) app_overlay_open(t, kThumbPasswordBit);
  } else {
    if (app_info_t* d = app_lookup(kDesktop)) d->flags |= kDesktopPopupFlag;
    setup_desktop_popup |= 0x02u;
  }
  // 0 while the entry is open; setup_password_ok turns it into 0xff.
  sys_status.password_state = 0;
  g_password_popup.selection = g_password_popup.highlight = 2;
  return popup_open(&g_password_popup);
}

// Undoes the marks of setup_password_open. The host is found from app_cur_id again, so the current
// app must still be the one that was current at opening.
INT setup_password_ok(void) {
  if (app_cur_id == kThumbnail) {
    if (app_info_t* t = app_lookup(kThumbnail)) app_overlay_close(t, kThumbPasswordBit);
  } else {
    if (app_info_t* d = app_lookup(kDesktop)) d->flags &= ~kDesktopPopupFlag;
    setup_desktop_popup &= ~0x02u;
  }
  printk("password_ok_set");
  // Set before the browser is sent its message, so the handler finds the password already
  // accepted.
  sys_status.password_state = 0xff;
  if (app_cur_id == kThumbnail)
    if (app_info_t* t = app_lookup(kThumbnail); t && t->on_message) t->on_message(HMSG_USER_PASSWORD_OK);
  return 0;
}

// Timer callback started by card_message with a count of 1. Odd counts hide the message and even
// ones show it, so it disappears at 1, 3 and 5. At 5 the count moves on to 6 and the timer is
// removed. Event 2 resets the count, frees the keys and hides the message.
INT setup_card_msg_blink(INT event) {
  if (event == 2) {
    setup_blink_count = 0;
    app_key_block = 0;
    AMP_gobj_hide(kCardMsgObject);
    return 0;
  }
  const app_info_t* d = app_lookup(kDesktop);
  // Blinking pauses, with the count kept, while another app is open on top of the desktop.
  if (setup_blink_count <= 0 || (d && d->child != 0)) return 0;
  if (setup_blink_count & 1) {
    AMP_gobj_hide(kCardMsgObject);
    if (setup_blink_count >= 5) {
      ++setup_blink_count;
      app_timer_remove(2, setup_card_msg_blink);
      return 0;
    }
  } else {
    AMP_gobj_show(kCardMsgObject);
  }
  ++setup_blink_count;
  return 0;
}
