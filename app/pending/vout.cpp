// Placeholder of the G-sensor orientation: records each call and answers
// "rotation off" unless a test set an angle.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

namespace {
INT g_orient_result = 1;
UB g_orient_angle = 0;
}  // namespace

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
