// Application 34, the edit play bar: plays one movie with speed control,
// marks point A (and B) on it and crops, partly deletes or divides it there
// through the movie editor, by the edit-action byte of sys_status.
#pragma once

#include "kernel/itron.h"

// The application's own state word (the record's attr).
#define PBAR_ST_CONFIRM 0x02u
#define PBAR_ST_EDITING 0x04u
#define PBAR_ST_POINT_A 0x08u
#define PBAR_ST_POINT_B 0x10u
#define PBAR_ST_RESULT 0x20u
#define PBAR_ST_STARTED 0x40u
#define PBAR_ST_END 0x80u

typedef struct pbar_state {
  UW mode;   // 1 forward, 2 backward
  UW trick;  // 0 normal, 1 paused, 2 stepping
  UW speed;  // 1/256 units
  UW elapsed_s, duration_s;
  UW point_a, point_b;  // ms
  UW fast_scan;
  char16_t name[64];
} pbar_state_t;

extern pbar_state_t pbar_state;

INT editor_video_pbar_on_message(UW msg);
INT editor_video_pbar_start(void);
INT editor_video_pbar_stop(void);
INT pbar_osd(UW mode);
INT pbar_tick(INT event);
INT pbar_play(UW mode);
INT pbar_stop_play(UW keep);
// The popups (tests read their titles).
struct popup;
extern struct popup pbar_popup_confirm;
extern struct popup pbar_popup_result;
