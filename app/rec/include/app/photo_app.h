// Application 20 "Photo capturer": the still camera's screen over the
// middleware's photo recorder: preview, the two-stage shutter (still
// preview, then the capture) and the card checks before a capture.
#pragma once

#include "app/app.h"
#include "kernel/itron.h"

// Flags beside the framework's (busy 0x01, ready 0x100).
#define PHOTO_FLAG_WRITING 0x80u  // a capture writes its files

// State word bits.
#define PHOTO_ST_CAPTURE 0x02u      // a capture is in progress
#define PHOTO_ST_STILL_PREVIEW 0x10u // the still preview is shown (half press)
#define PHOTO_ST_REVIEW 0x20u       // the still review is shown
#define PHOTO_ST_ZOOM_PANEL 0x80u   // the zoom bar is open
#define PHOTO_ST_SELFTIMER 0x100u   // the self-timer (or interval) is armed
#define PHOTO_ST_SELFTIMER_COUNTING 0x200u
#define PHOTO_ST_SELFTIMER_ELAPSED 0x400u
#define PHOTO_ST_SEQUENCE 0x800u    // a capture sequence runs
// 0x100000 (APP_ST_PROTECT_POPUP): the protected-files question is up.

typedef struct photo_ctx {
  UW selftimer_count;    // seconds left of the count
  UW last_capture_kind;  // 2 after a capture
  UB face_detect_on;
  UW start_ms, end_ms;   // the capture's start and end
} photo_ctx_t;

extern app_info_t photo_app;
extern photo_ctx_t photo_ctx;

INT photo_app_on_message(UW msg);
INT photo_app_start(void);
INT photo_app_stop(void);
// The end of a capture: the sequence ends, busy and writing clear.
void photo_capture_done(void);
// Timer-1 handler of the self-timer and interval count.
INT photo_selftimer_tick(INT event);
// Arms (1) the self-timer with its count shown, or disarms it (0): count
// hidden, tick removed, a counting capture back to the preview.
void photo_selftimer_set(UW on);
// The AMP_config flags of a capture: the burst kind (preference byte 73),
// the pictures per press and whether the lens reports a flash.
UW photo_capture_flags(UW burst_kind, INT capture_number, bool flash);
// The flash check before a picture: the flash mode (preference byte 93),
// whether the lens reports a flash fitted, and the board's answer whether
// the flash is ready (0: not). False holds the picture back.
bool photo_flash_precheck_passes(UW flash_mode, bool flash_fitted, INT answer);
// Timer-4 handler of the smile shutter: while it waits for a smile, each
// tick asks the face detection and a smile takes the picture (0xfffe0042).
INT photo_face_detect_tick(INT event);
// The face detection's smile answer (> 0: a smile); replaceable by tests.
extern INT (*photo_smile_detector)(void);
// Pictures one shutter press takes: three or five for the burst kinds 1
// and 2, else the continuous count.
INT photo_shots_per_press(void);
