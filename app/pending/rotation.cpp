// Placeholder of the rotation, flip and image-mode services: records each
// call; nothing is rotated.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"

INT app_rotate_video_osd(UW on) { pending_note("app_rotate_video_osd", on); return 0; }
INT app_lcd_flip_apply(void) { pending_note("app_lcd_flip_apply"); return 0; }
