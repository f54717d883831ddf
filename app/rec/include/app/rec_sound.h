// Application 19 "Recorder sound": sound alone into a WAV file behind a
// still screen, through the middleware's sound recorder.
#pragma once

#include "app/app.h"
#include "kernel/itron.h"

// State word bits.
#define REC_SOUND_ST_RUN 0x04u     // a sound recording runs
#define REC_SOUND_FLAG_CARD_ERR 0x10u  // the last recording ended on a card error

typedef struct rec_sound_ctx {
  UW kind;        // 4 after a sound recording
  UW start_ms;    // when the recording started
  UW blink_count; // card-wait blink
  UW seconds;     // record time shown
} rec_sound_ctx_t;

extern app_info_t rec_sound_app;
extern rec_sound_ctx_t rec_sound_ctx;

INT rec_sound_on_message(UW msg);
INT rec_sound_start(void);
INT rec_sound_stop(void);
INT rec_sound_rec_timer(INT event);
INT rec_sound_card_wait_tick(INT event);
INT rec_sound_plug_event(UW msg);
