// Placeholder of the indicator, battery and power-saving services: records
// each call.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

INT app_battery_sample(void) { pending_note("app_battery_sample"); return 0; }
INT app_indicator_setting(UW service, UW value) {
  pending_note("app_indicator_setting", service, value);
  return 0;
}
