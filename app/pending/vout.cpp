// Placeholder of the LCD auto-off countdown and the G-sensor orientation:
// records each call. The auto-off's disarm switches the backlight on so that
// the main loop sees it; the orientation answers "rotation off" unless a test
// set an angle.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

namespace {
INT g_orient_result = 1;
UB g_orient_angle = 0;
}  // namespace

INT app_lcd_auto_off(UW arg) {
  pending_note("app_lcd_auto_off", arg);
  if (arg == 1) app_lcd_backlight_set(1);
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
