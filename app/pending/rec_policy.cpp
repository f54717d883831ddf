// Placeholder of the recording start policy: its timer handlers record
// their events.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

INT app_rec_start_retry_tick(INT event) { pending_note("app_rec_start_retry_tick", event); return 0; }
INT app_force_rec_clear_tick(INT event) { pending_note("app_force_rec_clear_tick", event); return 0; }
