// The shape every application shares: the start steps (one-time set-up,
// per-start work, ready flags, timer handlers), the message routing (refusal
// before start, the open overlay first, then the application's dispatch),
// the stop's release of timers and popups, and the overlay flag. An
// application describes what differs in one app_pattern_t and calls these
// from its three slots.
#pragma once

#include "app/app.h"
#include "app/keys.h"
#include "app/popup.h"
#include "kernel/itron.h"

#define APP_FLAG_INITIALISED 0x02u
#define APP_FLAG_CARD_ERROR 0x10u

// No AMP_config in the default per-start work.
#define APP_PATTERN_NO_CONFIG (-1)

typedef struct app_timer_slot {
  UW timer;
  app_timer_handler_t handler;
} app_timer_slot_t;

typedef struct app_pattern {
  app_info_t* rec;
  // Name in the refusal line "<name> handles message for other application!".
  const char* name;
  // Once, when flag 0x02 is clear (it is set first). Optional.
  INT (*first_start)(void);
  // Per start, when flag 0x04 was clear (it is set first). Null: the default
  // work, the output layout then AMP_config(amp_mode, amp_flags) unless
  // amp_mode is APP_PATTERN_NO_CONFIG.
  INT (*fresh_start)(void);
  // Per start, when flag 0x04 was still set: the application comes back
  // from one opened on top of it. Optional.
  INT (*resume)(void);
  int amp_mode;
  UW amp_flags;
  // Flags set at once at every start (0x100 for the applications that are
  // ready without waiting for the middleware).
  UW start_flags;
  // Handlers attached at every start (after the steps above) and detached by
  // app_pattern_stop.
  const app_timer_slot_t* timers;
  UW timer_count;
  // While 0x40 is set every message goes here first; 0 consumes it. Null:
  // popup_msg_on_message with `popup`.
  INT (*overlay)(UW msg);
  popup_t* popup;
  // The application's own handling; -1 or 0.
  INT (*dispatch)(UW msg);
} app_pattern_t;

// The start slot's common steps; 0.
INT app_pattern_start(const app_pattern_t* p);
// The message slot's routing: -1 and the refusal line while not started,
// 0 when the overlay consumed the message, else the dispatch's answer.
INT app_pattern_on_message(const app_pattern_t* p, UW msg);
// The stop slot's common release: the pattern's timer handlers detached and
// every popup closed; 0.
INT app_pattern_stop(const app_pattern_t* p);

// Opens the overlay routing: flag 0x40, the state bit naming which overlay,
// and the seven OSD groups shown again so the overlay is visible even when
// the display mode or the auto-hide took them away.
void app_overlay_open(app_info_t* a, UW state_bit);
// Closes it: flag 0x40 and the state bit cleared.
void app_overlay_close(app_info_t* a, UW state_bit);
