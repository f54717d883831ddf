// Application 22, the video player: plays the card's movies one at a time
// through the player middleware, with pause, frame steps, scans in powers
// of two, capture of the paused frame and the repeat modes at a file's end.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/amp.h"

// Play state of the shared video players.
typedef struct vplay_state {
  UW direction;  // 1 forward, 2 backward
  UW play;       // 0 playing, 1 paused, 2 stepping
  UW speed;      // 1/256 units: 0x100 normal
  UW elapsed_s;  // 0 before the first play of a file
  UW duration_s;
} vplay_state_t;

typedef struct vplay_ctx {
  INT blink_count;
  UW single_file;
  UW file_index;
  UW fast_scan;
  INT pan_step;
  INT zoom;
  UW out_kind, out_layout;
  UW last_height, last_width;
  char16_t cur_name[64];
  char16_t ref_name[64];
  media_info_t info;
} vplay_ctx_t;

// The application's own state word (the record's attr).
#define VPLAY_ST_DEL_CONFIRM 0x02u
#define VPLAY_ST_DELETING 0x04u
#define VPLAY_ST_ZOOMED 0x08u
#define VPLAY_ST_PAN 0x10u
#define VPLAY_ST_RO_MSG 0x20u
#define VPLAY_ST_RUNNING 0x40u
#define VPLAY_ST_VOLUME 0x80u
#define VPLAY_ST_STEP 0x100u

extern vplay_state_t vplay_state;
extern vplay_ctx_t vplay_ctx;

INT vplay_on_message(UW msg);
INT vplay_start(void);
INT vplay_stop(void);
INT vplay_play_file(UW mode);
INT vplay_stop_file(UW keep);
INT vplay_toggle_play(void);
INT vplay_osd(UW mode);
// The output layout for the file's picture; its size, scan and rate kept in
// sys_status.
void vplay_apply_layout(const media_info_t* info);
INT vplay_bar_tick(INT event);
INT vplay_running_tick(INT event);
INT vplay_msg_blink_tick(INT event);
// The scan interval for AVCHD trick play; never divides by zero.
INT vplay_trick_interval_cb(INT frames, INT a, INT b, INT speed);
