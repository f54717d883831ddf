// The blinking "Protect files reached limit!!!" warning on application
// timer 1.
#include "app/app.h"
#include "app/audio.h"
#include "app/keys.h"
#include "app/loop_space.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"

namespace {
UW g_ticks = 0;
constexpr UW kTicks = 10;
constexpr VP_INT kWarningObject = 4, kWarningFrame = 5;
constexpr VP_INT kStrProtectLimit = 732;  // "Protect files reached limit!!!"
}  // namespace

INT app_locked_file_warning_show(void) {
  AMP_gobj_hide(kWarningObject);
  AMP_gobj_hide(kWarningFrame);
  AMP_gobj_set_string(kWarningObject, kStrProtectLimit);
  AMP_gobj_show(kWarningFrame);
  AMP_gobj_show(kWarningObject);
  return 0;
}

INT app_locked_limit_warning_tick(INT event) {
  if (event == APP_TIMER_REMOVED) {
    AMP_gobj_hide(kWarningObject);
    AMP_gobj_hide(kWarningFrame);
    sys_status.lcd_off_countdown = static_cast<H>(pref_get(pref_f::lcd_off));
    app_lcd_timer_start(0);
    if (pref_get(pref_f::osd_auto_hide_off) == 0) app_osd_hide_ctl(0);
    g_ticks = 0;
    return 0;
  }
  ++g_ticks;
  if (sys_status.vout == 0) {
    if (sys_status.display_power_state != 2) app_lcd_backlight_set(1);
    app_osd_hide_ctl(1);
  }
  if (g_ticks & 1u) app_beep(4);
  app_locked_file_warning_show();
  // Drive A holds no protected clips of its own: one blink is enough.
  if (g_ticks >= kTicks || sys_status.card_act == 1) app_timer_remove(1, app_locked_limit_warning_tick);
  return 0;
}
