// Placeholder of the video-output services: records each call. The
// backlight follows its calls so that the main loop sees it; the G-sensor
// orientation answers "rotation off" unless a test set an angle.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

namespace {
INT g_orient_result = 1;
UB g_orient_angle = 0;
}  // namespace

INT app_vout_setup(void) { pending_note("app_vout_setup"); return 0; }
INT app_vout_tv_reload(void) { pending_note("app_vout_tv_reload"); return 0; }
INT app_lcd_auto_off(UW arg) {
  pending_note("app_lcd_auto_off", arg);
  if (arg == 1) sys_status.lcd_backlight = 1;
  return 0;
}
INT app_lcd_backlight(UW on) {
  pending_note("app_lcd_backlight", on);
  sys_status.lcd_backlight = on ? 1 : 0;
  return 0;
}
INT app_gsensor_orientation(UB* angle) {
  pending_note("app_gsensor_orientation");
  if (angle) *angle = g_orient_angle;
  return g_orient_result;
}
void app_pending_set_orientation(INT result, UB angle) {
  g_orient_result = result;
  g_orient_angle = angle;
}
void app_vout_layout_ids(UB out[4]) {
  pending_note("app_vout_layout_ids");
  for (int i = 0; i < 4; ++i) out[i] = 0xff;  // no output mode known yet
}
INT app_vout_change_apply(void) { pending_note("app_vout_change_apply"); return 0; }
INT app_vout_change_gui_layout(void) { pending_note("app_vout_change_gui_layout"); return 0; }
INT app_vout_change(UW flag) { pending_note("app_vout_change", flag); return 0; }
