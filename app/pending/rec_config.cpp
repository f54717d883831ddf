// Placeholder of the recorder configuration: records each call. The sensor
// mode index stays as a test sets it (0: no sensor mode).
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

namespace {
UB g_sensor_mode = 0;
}  // namespace

INT app_rec_config_startup(UW arg) { pending_note("app_rec_config_startup", arg); return 0; }
INT app_sensor_mode_update(void) {
  pending_note("app_sensor_mode_update");
  sys_status.sensor_mode = g_sensor_mode;
  return 0;
}
void app_pending_set_sensor_mode(UB mode) { g_sensor_mode = mode; }
INT app_rec_apply_pending_mres(UW old) { pending_note("app_rec_apply_pending_mres", old); return 0; }
INT app_linein_check_signal(void) { pending_note("app_linein_check_signal"); return 0; }
