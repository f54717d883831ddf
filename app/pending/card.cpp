// Placeholder of the storage task's parameter set at start-up: records the
// call.
#include "app/services.h"
#include "sys/pending.h"

INT app_card_set_stk_param(UW param, UW value) { pending_note("app_card_set_stk_param", param, value); return 0; }
