// Placeholders of the OSD services not built yet (the scene icon and the
// busy animation): each call recorded.
#include "app/services.h"
#include "sys/pending.h"

INT app_osd_scene_icon_refresh(void) { pending_note("app_osd_scene_icon_refresh"); return 0; }
INT app_busy_anim_tick(INT event) { pending_note("app_busy_anim_tick", event); return 0; }
