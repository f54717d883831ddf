// Placeholder of the applications' picture services that app_init sets up:
// records each call.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

INT app_picture_setup(const UW rec[5]) { pending_note("app_picture_setup", rec ? static_cast<std::intptr_t>(rec[0]) : -1); return 0; }
INT app_picture_set_invalid(const UH*) { pending_note("app_picture_set_invalid"); return 0; }
INT app_picture_set_logo(const UH*) { pending_note("app_picture_set_logo"); return 0; }
