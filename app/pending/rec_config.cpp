// Placeholder of the line-in signal check: records the call.
#include "app/services.h"
#include "sys/pending.h"

INT app_linein_check_signal(void) { pending_note("app_linein_check_signal"); return 0; }
