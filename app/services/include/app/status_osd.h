// Status messages, card and small icons, the live clock and GPS display,
// and the OSD display modes: what the applications put on the LCD's OSD
// through the graphics class.
#pragma once

#include "kernel/itron.h"
#include "sys/gps.h"
#include "sys/rtc.h"

// Shows status message id on object 79 (0 steady, 1 blink five ticks, 2
// blink until stopped) with its side effects (card error, indicator, beep).
INT app_status_msg_show(UW id, UW blink);
// The blink handler on application timer 1.
INT app_status_blink_tick(INT event);
INT app_status_blink_stop(void);
// Re-shows a pending space message once the space changed.
INT app_update_writable_space(void);
INT app_status_snap_done_show(void);
INT app_status_snap_done_hide(void);

// The card condition in the message box and the card icon: 1 when there is
// none to show, 0 while one is shown.
INT app_osd_show_card_status(void);
INT app_osd_show_card_icon(void);
INT app_osd_show_msgbox(void);
INT app_osd_hide_obj4_obj5(void);

INT app_osd_nop(void);
INT app_osd_icon_nop(UW object);
// The power source or battery level on object 43.
INT app_osd_show_power_icon(void);
INT app_osd_set_flash_icon(UW object, UW capture);
// The resolution and frame-rate icons on the object (shown first): in
// preference modes 0 and 1 the preferred resolution's encode configuration
// while the stream kept is another application's, else (and in mode 3) the
// stream's size, scan class and rate; the empty icon for other modes and
// for sizes and rates without an icon. 0.
INT app_osd_show_res_icon(UW object);
// The recorders' resolution label (object 0x35): the resolution icon of the
// picture the preferences record.
INT app_osd_show_video_res(void);
INT app_osd_show_rate_icon(UW object);
INT app_osd_show_mic_icon(void);
// The scene icon (object 0x210) for the scene in use, the night scene's while
// night mode is on, then the scene's name as app_osd_show_scene_text; 0.
INT app_osd_scene_icon_refresh(void);
// The name of the scene in use on object 498 ("AUTO" .. "SPOTLIGHT", scenes
// 0-8; hidden for others) until the next tick of timer 7; 0.
INT app_osd_show_scene_text(void);
// Timer handler (timer 4): each tick shows the next of twelve bitmaps on
// object 427, round; removal hides it and starts again at the first.
INT app_busy_anim_tick(INT event);

// The local time of a GPS fix (UTC) in time zone zone (0-12 ahead, 13-24 one
// to twelve hours behind).
void app_gps_local_time(const gps_info_t& gi, UW zone, sys_tm* out);
// The clock on objects 26 and 27 each timer tick (the clock reset to 2013
// outside 2013-2050); the GPS display in the video recorder.
INT app_osd_clock_tick(INT event);
INT app_osd_show_clock_texts(const char* date, const char* time);
// GPS position, speed and signal icon; the clock set once from the GPS.
INT app_osd_show_gps(void);
INT app_osd_hide_obj529_531_541(void);
// Warning pictures on object 543 (timer 1 of the recorders, LCD only): the
// fatigue warning from the first tick for ten more; the night warning after
// six ticks of a detected night, for more than ten more. Removal puts the
// OSD auto-hide and the LCD auto-off back.
INT app_fatigue_warn_tick(INT event);
INT app_night_warn_tick(INT event);
// Jack 16 into rotate_state: 0 when it gave a state, else 1.
INT app_check_rotate_jack(void);
// The orientation from jack 16: 0 and the angle (2 upside down, 0 upright),
// or 1 while rotation is off or the jack reports neither.
INT app_gsensor_orientation(UB* angle);

// Shows and hides the OSD layers for sys_status.osd_mode.
INT app_osd_apply_display_mode(void);
INT app_osd_cycle_display_mode(void);
INT app_osd_toggle_display(void);
// 0 shows all seven layers, 1 hides them.
INT app_osd_show_all_layers(UW flag);
