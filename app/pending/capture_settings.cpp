// Placeholder of the scene's AE record and the flash light: records each
// call.
#include "app/services.h"
#include "sys/pending.h"

INT app_set_ae(void) { pending_note("app_set_ae"); return 0; }
INT app_flashlight_set(void) { pending_note("app_flashlight_set"); return 0; }
