// Placeholder of the text stamp: records its start-up.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

INT app_stamp_startup(void) { pending_note("app_stamp_startup"); return 0; }
