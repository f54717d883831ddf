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
#define PHOTO_ST_SEQUENCE 0x800u    // a capture sequence runs

typedef struct photo_ctx {
  UW last_capture_kind;  // 2 after a capture
  UW start_ms, end_ms;   // the capture's start and end
} photo_ctx_t;

extern app_info_t photo_app;
extern photo_ctx_t photo_ctx;

INT photo_app_on_message(UW msg);
INT photo_app_start(void);
INT photo_app_stop(void);
// The end of a capture: the sequence ends, busy and writing clear.
void photo_capture_done(void);
