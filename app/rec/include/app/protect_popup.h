// The protected-files question of the recorder and photo applications: once
// the protected numbering is nearly used up, the record and shutter keys
// open "Delete file?" instead; YES unlocks and deletes every protected
// clip, NO (the first selection) leaves them. Either answer closes the
// overlay routing of the application that is current.
#pragma once

#include "app/app.h"
#include "app/popup.h"

// State-word bit of an application while the question is up.
#define APP_ST_PROTECT_POPUP 0x100000u
// Above this protect index the keys ask instead of recording.
#define APP_PROTECT_INDEX_LIMIT 9989u

extern popup_t app_protect_popup;

// Opens the question over `a` (overlay flag and the state bit).
void app_protect_popup_open(app_info_t* a);
// True when the protect index has passed the limit.
bool app_protect_index_full(void);
