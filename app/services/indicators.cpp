/*
 * Arbitrates the status indicator, runs the low-battery warning and countdown, and times out the
 * LCD backlight and the OSD. A requested pattern is ranked by class against the current one;
 * sys_status keeps the current pattern and the steady one to return to. Battery samples collect in
 * a histogram that decides the saved level. At level 0 without external power, each battery tick
 * warns, ends recordings and counts down, with patterns 12 and 26 opening and closing the warning.
 * The two idle handlers count down from preferences and reload when removed from their timer.
 */
#include "app/indicators.h"

#include <array>

#include "app/app.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "app/vout.h"
#include "sys/adc.h"
#include "sys/bsp.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

// Class of each pattern id: 0 and 5 pass through, 1 forced, 2 temporary
// event, 3 steady state, 4 end of event, 10 never.
constexpr std::array<UB, APP_INDICATOR_MAX + 1> kClass = [] {
  std::array<UB, APP_INDICATOR_MAX + 1> c{};
  for (UW id : {0, 1, 23, 36}) c[id] = 0;
  c[24] = 1;
  for (UW id : {12, 13, 14, 15, 16, 17, 18, 19, 30}) c[id] = 2;
  for (UW id : {3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 22, 28, 29, 39, 40, 41, 42, 47}) c[id] = 3;
  for (UW id : {2, 26}) c[id] = 4;
  for (UW id : {21, 25, 27, 31, 32, 33, 34, 35, 37, 38, 43, 44, 45, 46, 48, 49, 50, 51, 52}) c[id] = 5;
  c[53] = 10;
  return c;
}();

// Highest ADC reading of levels 0 to 3, inclusive: 691 is level 0, 692 is level 1, and 768 or more
// is level 4.
constexpr std::array<UW, 4> kLevelTop{691, 719, 747, 767};
constexpr int kPowerOffTicks = 100;
constexpr int kEvalTicks = 40;
constexpr UW kLowBatteryObject = 0x50;

// power_off at kPowerOffTicks means no countdown has begun; eval counts the ticks left until the
// histogram is judged and cleared.
struct Battery {
  std::array<UH, 5> histogram{};
  int power_off = kPowerOffTicks;
  int eval = kEvalTicks;
};
Battery g;

UB class_of(UW id) { return id <= APP_INDICATOR_MAX ? kClass[id] : 10; }

// With current false the board shows the pattern but indicator_cur stays, so later requests are
// still ranked against the earlier one.
INT show(UW id, bool current) {
  printk("!!! set this indicator %d", static_cast<int>(id));
  if (current) sys_status.indicator_cur = static_cast<UB>(id);
  bsp_set_system_indicator(static_cast<int>(id));
  return 0;
}

INT refuse() {
  printk("can't  set this indicator ");
  return -1;
}

bool external_power() { return pref_get(pref_f::dc_power) == 1 || sys_status.usb_connect == 1; }

INT battery_idle_tick(INT) { return 0; }

// The applications that show no battery icon.
bool without_battery_icon(UW id) {
  for (UW a : {1u, 56u, 4u, 3u, 37u, 44u, 7u, 38u, 64u})
    if (a == id) return true;
  return false;
}

constexpr UW kOsdGroups = 7;
constexpr UW kBatteryIconObject = 0x2b;

}  // namespace

// Example: with steady 5 current, event 12 saves 5 and takes over; 26 then brings 5 back instead
// of showing itself.
INT app_set_indicator(UW id) {
  printk("want to set indicator %d", static_cast<int>(id));
  const UW cur = sys_status.indicator_cur;
  if (id == cur) return refuse();
  const UB cc = class_of(cur);
  switch (class_of(id)) {
    case 0: case 5: return show(id, false);
    case 1: return show(id, true);
    case 2:
      if (cc == 1) return refuse();
      // Only a steady pattern is saved, so event 15 arriving during event 12 still leaves the
      // earlier steady one to resume.
      if (cc == 3) sys_status.indicator_saved = static_cast<UB>(cur);
      return show(id, true);
    case 3:
      // Saved even if refused below, so a steady change made during an event appears once the
      // event ends. Event 13 gives way at once, and 28 overrides any event.
      sys_status.indicator_saved = static_cast<UB>(id);
      if (cur == 13 || cc != 2 || id == 28) return show(id, true);
      return refuse();
    case 4:
      if (cc == 2 && class_of(sys_status.indicator_saved) == 3) {
        printk("### resume mode %d", sys_status.indicator_saved);
        return show(sys_status.indicator_saved, true);
      }
      if (cc == 2) return show(id, false);
      if (cc == 3) return refuse();
      return show(id, true);
    default: return refuse();
  }
}

UW app_battery_level_of(UW adc) {
  for (UW level = 0; level < kLevelTop.size(); ++level)
    if (adc <= kLevelTop[level]) return level;
  return 4;
}

INT app_battery_sample_once(void) {
  UW v = 0;
  if (adc_read_ch(1, &v) != 0) return -1;
  UH& n = g.histogram[app_battery_level_of(v)];
  // Saturates instead of wrapping to 0: on external power samples can pile up without an
  // evaluation clearing them.
  if (n < 0xffff) ++n;
  return 0;
}

INT app_battery_countdown(void) { return g.power_off; }

INT app_battery_tick(INT event) {
  if (event != 1) return 0;
  app_battery_sample_once();
  if (external_power()) return 0;
  if (--g.eval <= 0) {
    for (UW level = 0; level < g.histogram.size(); ++level) {
      // A level needs a majority of the 40-tick window: 21 samples move the preference, an even
      // 20/20 split leaves it alone.
      if (g.histogram[level] > 20 && static_cast<W>(level) != pref_get(pref_f::battery_level)) {
        printk("--- new battery range detected, update it-%d--", static_cast<int>(level));
        pref_set(pref_f::battery_level, static_cast<W>(level));
      }
    }
    g.histogram = {};
    g.eval = kEvalTicks;
  }
  return app_battery_low_tick();
}

INT app_battery_low_tick(void) {
  if (pref_get(pref_f::battery_level) != 0 || external_power()) {
    if (g.power_off > 99) g.power_off = kPowerOffTicks;
    else {
      app_set_indicator(26);
      AMP_gobj_hide(kLowBatteryObject);
    }
    return 0;
  }
  // Posts the record key, which ends a running recording; checked again on each low tick until the
  // state changes.
  if (sys_status.rec_state == 3) {
    printk("## low power stop recoding");
    hmi_send_msg(0xfffe000cu);
  } else if (sys_status.rec_state == 2) {
    printk("## low power stop prerecord recoding");
    hmi_send_msg(0xfffe0048u);
  } else if (sys_status.file_copied == 1) {
    hmi_send_msg(0xfffe0015u);
  }
  // True only before the first decrement, so event 12 is requested once. The count then reads 99:
  // odd counts show the warning and beep, even ones hide it.
  if (g.power_off == kPowerOffTicks) app_set_indicator(12);
  if (--g.power_off <= 0) {
    hmi_send_msg(0xfffe000au);
  } else if (g.power_off % 2) {
    AMP_gobj_set_string(kLowBatteryObject, 487);
    AMP_gobj_set_color(kLowBatteryObject, 1, 15);
    AMP_gobj_show(kLowBatteryObject);
    app_beep(4);
  } else {
    AMP_gobj_hide(kLowBatteryObject);
  }
  if (app_cur_id == 16 || app_cur_id == 17 || app_cur_id == 18) {
    if (app_info_t* a = app_lookup(app_cur_id)) a->attr &= ~0x1000u;
    AMP_gobj_hide(0x1f3);
  }
  return 0;
}

INT app_set_indicator_service(UW service, UW value) {
  bsp_change_indicator_state(static_cast<int>(service), static_cast<int>(value));
  return 0;
}

// Takes a sample, then picks the timer 1 handler by power source: the do-nothing one on external
// power, the battery tick otherwise.
INT app_battery_sample(void) {
  app_battery_sample_once();
  app_osd_show_power_icon();
  if (external_power()) {
    app_set_indicator(26);
    app_timer_remove(1, app_battery_tick);
    app_timer_add(1, battery_idle_tick);
  } else {
    app_timer_add(1, app_battery_tick);
    app_timer_remove(1, battery_idle_tick);
  }
  if (without_battery_icon(app_cur_id)) {
    AMP_gobj_hide(kBatteryIconObject);
  } else {
    app_osd_show_power_icon();
    AMP_gobj_hide(kLowBatteryObject);
  }
  return 0;
}

INT app_battery_hide_warning(void) {
  app_osd_show_power_icon();
  AMP_gobj_hide(kLowBatteryObject);
  AMP_gobj_show(kBatteryIconObject);
  return 0;
}

// The count pauses while the backlight is off. A preference of 60 darkens the LCD on the 60th
// tick; removal restores the full time.
INT app_lcd_off_tick(INT event) {
  if (event == APP_TIMER_REMOVED) {
    sys_status.lcd_off_countdown = static_cast<H>(pref_get(pref_f::lcd_off));
    return 0;
  }
  if (sys_status.lcd_backlight != 1 || pref_get(pref_f::lcd_off) == 0 || sys_status.lcd_off_countdown < 0) return 0;
  if (--sys_status.lcd_off_countdown == 0) app_lcd_backlight_set(0);
  return 0;
}

// Despite the name, 0 starts the countdown and 1 stops it and lights the LCD; other values, or
// another output than the LCD, do nothing. In application 1 the caller blocks in dly_tsk first.
INT app_lcd_timer_start(UW arg) {
  if (sys_status.vout != 0) return 0;
  if (arg == 0) return app_timer_add(5, app_lcd_off_tick);
  if (arg != 1) return 0;
  app_timer_remove(5, app_lcd_off_tick);
  if (sys_status.lcd_backlight_hold != 0 || app_cur_id == APP_ID_POWER_OFF) return 0;
  if (app_cur_id == 1) dly_tsk(300);
  return app_lcd_backlight_set(1);
}

INT app_osd_hide_tick(INT event) {
  if (event == APP_TIMER_REMOVED) {
    sys_status.osd_hide_countdown = static_cast<B>(pref_get(pref_f::osd_auto_hide));
    return 0;
  }
  bool hides = false;
  for (UW a : {22u, 16u, 17u, 18u, 20u, 23u, 21u}) hides = hides || a == app_cur_id;
  if (!hides || sys_status.osd_hide_countdown < 0) return 0;
  // Acts only on the step from 1 to 0. A start value of 0 goes to -1 and never hides; if a file
  // operation blocks the hide, it is not retried until the count is reloaded.
  if (--sys_status.osd_hide_countdown != 0) return 0;
  const app_info_t* cur = app_lookup(app_cur_id);
  if (cur != nullptr && (cur->flags & APP_FLAG_FILE_OP) != 0) return 0;
  for (UW g = 0; g < kOsdGroups; ++g) AMP_gobj_cmd_15(static_cast<VP_INT>(g));
  return 0;
}

// 1 stops the countdown and sends command 16 to the seven groups, the counterpart of the tick's
// 15; other values start it unless the preference forbids.
INT app_osd_hide_ctl(UW arg) {
  if (arg == 1) {
    app_timer_remove(1, app_osd_hide_tick);
    for (UW g = 0; g < kOsdGroups; ++g) AMP_gobj_cmd_16(static_cast<VP_INT>(g));
    return 0;
  }
  if (pref_get(pref_f::osd_auto_hide_off) != 0) return 0;
  return app_timer_add(1, app_osd_hide_tick);
}
