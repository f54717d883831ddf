// The format application (11): two questions, the format of the active
// drive with a progress popup, the result notice, and the return to the
// application of the camera mode. The return services serve it and the
// menu's FORMAT item.
#pragma once

#include "app/app.h"
#include "app/popup.h"
#include "kernel/itron.h"

// State bits of the application's popup word (its record's `attr`).
#define FORMAT_Q1_UP 0x01u
#define FORMAT_Q2_UP 0x02u
#define FORMAT_RUNNING 0x04u
#define FORMAT_FAIL_UP 0x08u
#define FORMAT_DONE_UP 0x10u

extern app_info_t app_format;

INT format_app_start(void);
INT format_app_stop(void);
INT format_app_on_message(UW msg);

// The popups' option handlers.
INT format_q1_yes(void);
INT format_q2_yes(void);
INT format_no(void);
INT format_fail_ok(void);
INT format_done_ok(void);

// Timer handlers of the progress popup (timer 3: the marks; timer 2: the
// title text).
INT format_mark_tick(INT event);
INT format_title_tick(INT event);

// The return services: the second question opened as a confirmation; the
// format started (-1 when refused: the failure notice is up); the request
// of the camera mode's application (the id requested, -1 for none); the
// notices' ends.
INT app_format_confirm(void);
INT app_format_run(void);
INT app_return_to_camera(void);
INT app_format_popup_done(void);
INT app_format_popup_cancel(void);

// The popups (tests).
const popup_t* format_popup_q1(void);
const popup_busy_t* format_popup_busy(void);
