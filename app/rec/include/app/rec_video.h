// The video recorder applications: 17 "Recorder dv" and 16 "Recorder dsc"
// (the DSC key layout). Both run one recorder core; each has its own record,
// context and timer handlers.
#pragma once

#include "app/app.h"
#include "app/protect_popup.h"
#include "kernel/itron.h"

// Bits of the recorders' state word (app_info_t.attr).
#define REC_ST_RUN 0x01u
#define REC_ST_CAPTURE 0x02u
#define REC_ST_BG_SOUND 0x04u
#define REC_ST_PREVIEW_READY 0x08u  // line-in: the input signal is locked
#define REC_ST_PHOTO 0x10u
#define REC_ST_REVIEW 0x20u
#define REC_ST_STOPPING 0x40u
#define REC_ST_ZOOM_PANEL 0x80u
#define REC_ST_SELFTIMER 0x100u
#define REC_ST_SELFTIMER_COUNTING 0x200u
#define REC_ST_SELFTIMER_ELAPSED 0x400u
#define REC_ST_CAPTURE_SEQ 0x800u
#define REC_ST_MOTION 0x1000u
#define REC_ST_KEY_STOP 0x2000u
#define REC_ST_SIGNAL_LOST_STOP 0x4000u  // line-in: the encoding ended on a lost signal
#define REC_ST_STOP_GUARD 0x40000u
#define REC_ST_TO_SOUND 0x80000u
#define REC_ST_PROTECT_POPUP APP_ST_PROTECT_POPUP

// The context of one recorder (rec_dv_ctx, rec_dsc_ctx).
typedef struct rec_ctx {
  UW seconds;
  UW selftimer_count;
  UW last_capture_kind;  // 1 video, 2 photo
  UW face_detect_on;
  UW audio_channels;
  UW timer_armed;
  UW pause_state;  // 1 recording, 2 paused
  UW lock_key_time;
  UW lock_key_seen;  // 1 once a lock key was accepted
  UW zoom_enable;
  UW start_trigger;  // the start's trigger while the recorder has not answered
  UW start_pending;  // 1 from the record request to the recorder's answer
  UW tired_warned;   // 1 once this run's three-hour warning was armed
  // The run's recording seconds across its loop and split clips (seconds
  // starts again with each clip): the driving time the warning counts.
  UW drive_seconds;
  UW last_linein_mode;  // line-in: the mode of the last locked signal
  // Time-lapse counters (milliseconds of the system clock): the stretch's
  // start, the last tick, the milliseconds of earlier stretches, and the
  // record time shown (seconds). A time-lapse ticks every 1, 5 or 30 s and
  // its frames play back faster: the screen shows how long it has recorded.
  UW lapse_start_ms;
  UW lapse_now_ms;
  UW lapse_acc_ms;
  UW lapse_shown;
} rec_ctx_t;

extern app_info_t rec_dv_app;
extern app_info_t rec_dsc_app;
extern rec_ctx_t rec_dv_ctx;
extern rec_ctx_t rec_dsc_ctx;
extern app_info_t rec_linein_app;
extern rec_ctx_t rec_linein_ctx;

INT rec_dv_on_message(UW msg);
INT rec_dv_start(void);
INT rec_dv_stop(void);
INT rec_dv_start_recording(UW trigger);
INT rec_dv_stop_recording(UW trigger);
INT rec_dv_osd(UW step);
INT rec_dv_rec_timer(INT event);
INT rec_dv_zoom_hold_tick(INT event);
INT rec_dv_selftimer_tick(INT event);
// Timer 4 while the audio meter is on: each tick draws the input levels.
INT rec_dv_audio_meter_tick(INT event);
INT rec_dv_plug_event(UW msg);
void rec_dv_capture_done(app_info_t* rec);

INT rec_dsc_on_message(UW msg);
INT rec_dsc_start(void);
INT rec_dsc_stop(void);
INT rec_dsc_start_recording(UW trigger);
INT rec_dsc_rec_2_preview(UW trigger);
INT rec_dsc_osd(UW step);
INT rec_dsc_rec_timer(INT event);
INT rec_dsc_zoom_hold_tick(INT event);
INT rec_dsc_selftimer_tick(INT event);
INT rec_dsc_audio_meter_tick(INT event);
INT rec_dsc_plug_event(UW msg);

// 18 "Recorder line-in": the video recorder fed by a YUV line input, with
// the signal's lock and loss on top.
INT rec_linein_on_message(UW msg);
INT rec_linein_start(void);
INT rec_linein_stop(void);
INT rec_linein_start_recording(UW trigger);
INT rec_linein_stop_recording(UW trigger);
INT rec_linein_osd(UW step);
INT rec_linein_rec_timer(INT event);
INT rec_linein_signal_tick(INT event);
INT rec_linein_plug_event(UW msg);
void rec_linein_capture_done(void);
// The recorder core's part of the line-in start (the pattern's start and
// the preview set-up), and of a lost signal.
INT rec_linein_core_start(void);
void rec_linein_signal_lost(void);
// One answer of the line-in device: its current input mode (0, 0x80 or -1:
// none).
INT rec_linein_query_mode(void);

// The record time shown within the current loop clip: seconds modulo
// (L + extension) while loop recording is on, L the split length in
// seconds; plain seconds when no split length applies.
UW rec_loop_clip_time(UW seconds);
// The split extension that puts an event's seconds into the running clip:
// 0 when none is needed or no split time applies, else clamped to 255.
UB rec_split_extension(UW recorded, UW event_seconds);
