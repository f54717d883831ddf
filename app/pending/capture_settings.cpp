// Placeholder of the scene's AE record: records the call.
#include "app/services.h"
#include "sys/pending.h"

INT app_set_ae(void) { pending_note("app_set_ae"); return 0; }
