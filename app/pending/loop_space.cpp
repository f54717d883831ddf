// Placeholder of the loop-recording space services: records each call.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

INT app_locked_file_tick(INT event) { pending_note("app_locked_file_tick", event); return 0; }
INT app_locked_file_warning_show(void) { pending_note("app_locked_file_warning_show"); return 0; }
