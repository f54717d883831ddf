// Loop-recording space: what loop recording can use on the active drive.
#pragma once

#include "kernel/itron.h"

// Free space of the active drive in K; 0 without a usable drive or when the
// drive reports an impossible value.
INT app_get_active_free_space(void);
