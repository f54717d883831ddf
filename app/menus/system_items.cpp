// The system items of the setup page: TV system, clock, format, default
// settings, stamp, power saving, language, firmware version, car mode,
// sound, microphone, WDR, flicker, quick record, laser and GPS OSD.
#include <algorithm>
#include <array>
#include <cstdio>

#include "app/app.h"
#include "app/audio.h"
#include "app/hmsg.h"
#include "app/indicators.h"
#include "app/menus.h"
#include "app/settings_files.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/stamp.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "sys/hmi.h"
#include "sys/printk.h"
#include "sys/rtc.h"
#include "sys/start.h"

namespace {

W pf(pref_field f) { return pref_get(f); }

struct Entry {
  W value;
  UW string;
};

// The first entry holding v; the table's length when none does.
template <std::size_t N>
UW search(const std::array<Entry, N>& t, W v) {
  for (std::size_t i = 0; i < N; ++i)
    if (t[i].value == v) return static_cast<UW>(i);
  // A miss gives an index one past the end, not an error. With kFlicker a stored 0 matches neither
  // entry, so the result is 2, which flicker_get then passes through bound and shows as entry 0.
  return static_cast<UW>(N);
}
// An index out of the item's range reads as 0.
template <std::size_t N>
UW bound(UW i) {
  // This wraps to the first entry and does not clamp to the last: bound<6>(5) is 5, bound<6>(6) is
  // 0.
  return i < N ? i : 0;
}

UW step1(UW) { return 1; }
// Any index but 1 gives 593, so callers need no bound first.
UW off_on(UW i) { return i == 1 ? 595 : 593; }

// ---- TV TYPE
UW tv_init() { return sys_status.tv_type_cur; }
UW tv_get(UW i) { return bound<2>(i) == 1 ? 100 : 99; }
// The status byte is read back from the preference, so the write has to come first. An index above
// 1 skips that write, yet the output reload and the message still happen. The message goes to the
// parent of application 3, and only when both are found and the parent has a handler.
INT tv_set(menu_item_t* it, UW i) {
  if (i <= 1) pref_set(pref_f::tv_type, static_cast<W>(i));
  sys_status.tv_type_cur = static_cast<UB>(pf(pref_f::tv_type));
  app_vout_tv_reload();
  const app_info_t* menu = app_lookup(3);
  const app_info_t* parent = menu ? app_lookup(menu->parent) : nullptr;
  if (parent && parent->on_message) parent->on_message(HMSG_TV_TYPE_CHANGED);
  it->cur = bound<2>(i);
  return 0;
}

// ---- TIME AND DATE: its row shows the clock; OK opens the date page
UW time_date_init() { return 0; }
// Asking for the string has a side effect: string 113 is rebuilt from the clock on each call, and
// a clock out of range is reset on the way.
UW time_date_get(UW) {
  sys_time_date_text();
  return 113;
}
INT time_date_set(menu_item_t* it, UW) {
  it->cur = 0;
  return 0;
}

// ---- FORMAT: the setup page hands "YES" to the format application
UW no_yes(UW i) { return bound<2>(i) == 1 ? 60 : 61; }
UW zero_init() { return 0; }
// Only the choice is recorded here; nothing is formatted and no preference changes.
INT format_set(menu_item_t* it, UW i) {
  it->cur = bound<2>(i);
  return 0;
}

// ---- DEFAULT SETTING
UW default_init() { return pf(pref_f::default_reset) == 1 ? 1 : 0; }
// The cursor is stored before the checks, so the row keeps YES even when the busy check turns the
// reset down. In that case the notice opens, objects 182 and 183 are hidden, and the settings are
// left alone.
INT default_set(menu_item_t* it, UW i) {
  it->cur = bound<2>(i);
  if (i != 1) return 0;
  app_set_indicator(25);
  if (app_find_busy1() != 0) {
    menu_notice_open(130);
    AMP_gobj_hide(182);
    AMP_gobj_hide(183);
    return 0;
  }
  app_default_setting_apply("default_set:");
  return 0;
}

// ---- table items
constexpr std::array<Entry, 2> kStamp = {{{0, 593}, {3, 595}}};
constexpr std::array<Entry, 6> kPowerOff = {{{0, 593}, {2, 575}, {4, 577}, {8, 578}, {12, 579}, {20, 580}}};
// Each value is three times the one kPowerOff pairs with the same string, for example 6 against 2
// for string 575, so values cannot be carried from one table to the other.
constexpr std::array<Entry, 6> kLcdOff = {{{0, 593}, {6, 575}, {12, 577}, {24, 578}, {36, 579}, {60, 580}}};
// Value 3 takes string 6 and value 4 takes string 5, so the string cannot be computed as value
// plus 2.
constexpr std::array<Entry, 10> kLanguage = {
    {{0, 2}, {1, 3}, {2, 4}, {3, 6}, {4, 5}, {5, 7}, {6, 8}, {7, 9}, {8, 10}, {9, 11}}};
constexpr std::array<Entry, 2> kFlicker = {{{1, 600}, {2, 601}}};
// The values are not in ascending order; the position sets the index, so a stored 11 is index 3
// and shows string 149.
constexpr std::array<Entry, 4> kGpsOsd = {{{0, 593}, {8, 148}, {14, 147}, {11, 149}}};

UW stamp_init() { return search(kStamp, pf(pref_f::stamp)); }
UW stamp_get(UW i) { return kStamp[bound<2>(i)].string; }
INT stamp_set(menu_item_t* it, UW i) {
  i = bound<2>(i);
  const W v = kStamp[i].value;
  pref_set(pref_f::stamp, v);
  if (v == 0) app_stamp_reset();
  it->cur = i;
  return 0;
}

UW power_off_init() { return search(kPowerOff, pf(pref_f::auto_off)); }
UW power_off_get(UW i) { return kPowerOff[bound<6>(i)].string; }
// Two preferences change together: index 3 stores 8 and clears auto_off_none, while index 0 stores
// 0 and sets it to 1.
INT power_off_set(menu_item_t* it, UW i) {
  i = bound<6>(i);
  const W v = kPowerOff[i].value;
  pref_set(pref_f::auto_off, v);
  pref_set(pref_f::auto_off_none, v == 0 ? 1 : 0);
  it->cur = i;
  return 0;
}

UW lcd_off_init() { return search(kLcdOff, pf(pref_f::lcd_off)); }
UW lcd_off_get(UW i) { return kLcdOff[bound<6>(i)].string; }
INT lcd_off_set(menu_item_t* it, UW i) {
  i = bound<6>(i);
  pref_set(pref_f::lcd_off, kLcdOff[i].value);
  printk("lcd_off_set=%d", static_cast<int>(kLcdOff[i].value));
  it->cur = i;
  return 0;
}

UW language_init() { return search(kLanguage, pf(pref_f::language)); }
UW language_get(UW i) { return kLanguage[bound<10>(i)].string; }
// The order matters: the string table is loaded first, then the two texts built at run time are
// written again, and the redraw comes last, when the strings and the cursor are both new.
INT language_set(menu_item_t* it, UW i) {
  i = bound<10>(i);
  pref_set(pref_f::language, kLanguage[i].value);
  AMP_gobj_load_strtable(static_cast<VP_INT>(kLanguage[i].value));
  sys_time_date_text();
  sys_language_version_text();
  it->cur = i;
  menu_redraw();
  return 0;
}

UW firmware_init() { return 0; }
// String 651 is also written by sys_language_version_text in another layout, so it is rebuilt here
// before its number is returned.
UW firmware_get(UW) {
  sys_firmware_text();
  return 651;
}
INT firmware_set(menu_item_t* it, UW) {
  it->cur = 0;
  return 0;
}

// Only a stored 1 counts as on; any other value reads as index 0.
UW car_mode_init() { return pf(pref_f::car_mode) == 1 ? 1 : 0; }
INT car_mode_set(menu_item_t* it, UW i) {
  i = bound<2>(i);
  pref_set(pref_f::car_mode, static_cast<W>(i));
  // The status flag is the inverse of the preference: index 1 stores 1 and clears car_mode_off.
  sys_status.car_mode_off = i != 1 ? 1 : 0;
  it->cur = i;
  return 0;
}

// The field holds 0-63 when a settings file wrote it; every use takes 0-3.
UW volume_init() { return static_cast<UW>(std::clamp<W>(pf(pref_f::volume), 0, 3)); }
UW volume_get(UW i) { return i == 0 ? 593 : static_cast<UW>(std::clamp<W>(pf(pref_f::volume), 0, 3)); }
INT volume_set(menu_item_t* it, UW i) {
  // Unlike bound, this holds a large index at the top: 7 becomes 3, not 0.
  i = std::min<UW>(i, 3);
  app_set_speaker_volume(i);
  it->cur = i;
  return 0;
}

UW mic_init() { return pf(pref_f::mic_mute_saved) == 1 ? 1 : 0; }
// The index means muted, so the strings are the reverse of off_on: index 1 shows 593.
UW mic_get(UW i) { return bound<2>(i) == 1 ? 593 : 595; }
INT mic_set(menu_item_t* it, UW i) {
  i = bound<2>(i);
  pref_set(pref_f::mic_mute_saved, static_cast<W>(i));
  sys_status.adc_mute = static_cast<UB>(i);
  it->cur = i;
  return 0;
}

UW wdr_init() { return pf(pref_f::wdr_on) == 1 ? 1 : 0; }
INT wdr_set(menu_item_t* it, UW i) {
  i = bound<2>(i);
  pref_set(pref_f::wdr_on, static_cast<W>(i));
  it->cur = i;
  return 0;
}

UW flicker_init() { return search(kFlicker, pf(pref_f::flicker)); }
UW flicker_get(UW i) { return kFlicker[bound<2>(i)].string; }
INT flicker_set(menu_item_t* it, UW i) {
  i = bound<2>(i);
  pref_set(pref_f::flicker, kFlicker[i].value);
  it->cur = i;
  return 0;
}

UW quick_init() { return pf(pref_f::quick_record) == 1 ? 1 : 0; }
INT quick_set(menu_item_t* it, UW i) {
  i = bound<2>(i);
  pref_set(pref_f::quick_record, static_cast<W>(i));
  it->cur = i;
  return 0;
}

UW laser_init() { return pf(pref_f::led_setting_7) == 1 ? 1 : 0; }
INT laser_set(menu_item_t* it, UW i) {
  i = bound<2>(i);
  pref_set(pref_f::led_setting_7, static_cast<W>(i));
  // The indicator service is told at once, so the change does not wait for the preference to be
  // read again.
  app_set_indicator_service(7, i);
  it->cur = i;
  return 0;
}

UW gps_osd_init() { return search(kGpsOsd, pf(pref_f::gps_osd)); }
UW gps_osd_get(UW i) { return kGpsOsd[bound<4>(i)].string; }

// The initialiser is positional, so its order must follow the fields of menu_item_t. The items
// built from it are not const because their setters write cur.
constexpr menu_item_t item(UW rule, UW title, UW count, UW (*init)(), UW (*get)(UW), INT (*set)(menu_item_t*, UW)) {
  return menu_item_t{rule, {0, 0, 0}, title, 0, count, 0, 0, 0, 0, init, get, set, step1};
}


}  // namespace

menu_item_t sys_tv_type = item(0, 563, 2, tv_init, tv_get, tv_set);
menu_item_t sys_time_date = item(2, 107, 5, time_date_init, time_date_get, time_date_set);
menu_item_t sys_format = item(7, 124, 2, zero_init, no_yes, format_set);
menu_item_t sys_default_setting = item(0, 135, 2, default_init, no_yes, default_set);
menu_item_t sys_time_stamp = item(4, 144, 2, stamp_init, stamp_get, stamp_set);
menu_item_t sys_power_off = item(0, 478, 6, power_off_init, power_off_get, power_off_set);
menu_item_t sys_lcd_off = item(0, 674, 6, lcd_off_init, lcd_off_get, lcd_off_set);
menu_item_t sys_language = item(0, 1, 10, language_init, language_get, language_set);
menu_item_t sys_firmware = item(0, 650, 2, firmware_init, firmware_get, firmware_set);
menu_item_t sys_car_mode = item(0, 677, 2, car_mode_init, off_on, car_mode_set);
menu_item_t sys_volume = item(0, 596, 4, volume_init, volume_get, volume_set);
menu_item_t sys_microphone = item(0, 753, 2, mic_init, mic_get, mic_set);
menu_item_t sys_wdr = item(0, 765, 2, wdr_init, off_on, wdr_set);
menu_item_t sys_flicker = item(0, 598, 2, flicker_init, flicker_get, flicker_set);
menu_item_t sys_quick_record = item(0, 754, 2, quick_init, off_on, quick_set);
menu_item_t sys_laser = item(0, 672, 2, laser_init, off_on, laser_set);
menu_item_t sys_gps_osd = item(0, 119, 4, gps_osd_init, gps_osd_get, car_gps_osd_set);

void sys_time_date_text(void) {
  sys_tm t{};
  sys_get_time(&t);
  // The years 2013 and 2050 themselves are accepted; anything outside them resets the clock
  // itself, not just the text.
  if (t.year < 2013 || t.year > 2050) {
    printk("reset max time\n");
    t = sys_tm{};
    t.year = 2013;
    // Clearing the structure leaves day 0, so the day is set to 1. The month stays 0, which prints
    // as 1, and the row then reads "1-1-2013 00:00".
    t.mday = 1;
    sys_set_time(&t);
  }
  char s[40];
  std::snprintf(s, sizeof s, "%d-%d-%4d %02d:%02d", static_cast<int>(t.mday), static_cast<int>(t.mon + 1),
                static_cast<int>(t.year), static_cast<int>(t.hour), static_cast<int>(t.min));
  menu_put_string(113, s);
}

void sys_firmware_text(void) {
  const char* name = verinfo_get_text("lumora");
  const std::uint32_t b = verinfo_get_build("lumora");
  char s[64];
  // The build number is split into pairs of digits, printed last pair first: 20230615 gives
  // "150623" after the name.
  std::snprintf(s, sizeof s, "%s%02u%02u%02u", name ? name : "", static_cast<unsigned>(b % 100),
                static_cast<unsigned>(b / 100 % 100), static_cast<unsigned>(b / 10000 % 100));
  menu_put_string(651, s);
}

void sys_language_version_text(void) {
  const char* name = verinfo_get_text("lumora");
  const char* code = verinfo_make_release_code();
  const std::uint32_t b = verinfo_get_build("lumora");
  char s[64];
  // The first two characters of the code are skipped, but only once both are known to exist, so
  // the pointer cannot pass the terminator: "AB12" gives "12" and "A" gives nothing. A build of
  // 20230615 prints as 130615.
  std::snprintf(s, sizeof s, "%sAD%s/%05d", name ? name : "", code && code[0] && code[1] ? code + 2 : "",
                static_cast<int>(b - 20100000u));
  menu_put_string(651, s);
  // Object 496 is pointed at string 651 after the text has been written.
  AMP_gobj_set_string(496, 651);
}
