// Placeholder of the image and capture settings: records each call.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

INT app_set_ae(void) { pending_note("app_set_ae"); return 0; }
INT app_set_ae_bias(W bias) { pending_note("app_set_ae_bias", bias); return 0; }
INT app_flashlight_set(void) { pending_note("app_flashlight_set"); return 0; }
