// Placeholder of the status messages, indicators and OSD display modes:
// records each call.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

INT app_osd_auto_hide(UW arg) { pending_note("app_osd_auto_hide", arg); return 0; }
INT app_osd_progress_bar(UW percent) { pending_note("app_osd_progress_bar", percent); return 0; }
INT app_status_msg_show(UW id, UW blink) { pending_note("app_status_msg_show", id, blink); return 0; }
INT app_card_status_refresh(void) { pending_note("app_card_status_refresh"); return 0; }
INT app_osd_mic_state_show(UW muted) { pending_note("app_osd_mic_state_show", muted); return 0; }
INT app_osd_scene_icon_refresh(void) { pending_note("app_osd_scene_icon_refresh"); return 0; }
// Noted with the mode it shows.
INT app_osd_apply_display_mode(void) {
  pending_note("app_osd_apply_display_mode", sys_status.osd_mode);
  return 0;
}
