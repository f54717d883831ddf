// Placeholder of the recorder configuration's pending resolution change:
// records the call.
#include "app/services.h"
#include "sys/pending.h"

INT app_rec_apply_pending_mres(UW old) { pending_note("app_rec_apply_pending_mres", old); return 0; }
INT app_linein_check_signal(void) { pending_note("app_linein_check_signal"); return 0; }
