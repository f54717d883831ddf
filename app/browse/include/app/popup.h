// Popups drawn over the current application: the choice popup (one to three
// options), the password popup with its on-screen keyboard (kind 5) and the
// busy popup. The opener keeps the records and feeds the popup its messages
// while it is up.
#pragma once

#include "kernel/itron.h"

#define POPUP_KIND_ONE 1u
#define POPUP_KIND_TWO 2u
#define POPUP_KIND_THREE 3u
#define POPUP_KIND_PASSWORD 5u
#define POPUP_KIND_ONE_B 8u

// Button labels (ROM string ids).
#define POPUP_LABEL_BLANK 48u
#define POPUP_LABEL_YES 60u
#define POPUP_LABEL_NO 61u
#define POPUP_LABEL_SET 62u
#define POPUP_LABEL_OK 64u

typedef struct popup_option {
  UW label;  // ROM string id
  INT (*callback)(void);
} popup_option_t;

typedef struct popup {
  UW kind;
  UW title;  // ROM string id
  UW count;  // 3, or 2 for kind 2
  UW selection;
  UW highlight;  // kept equal to the selection
  const popup_option_t* options[3];
} popup_t;

typedef struct popup_busy {
  UW title;
  UW dot_count;
  UW dot_index;
  UW text_count;
  UW text_index;
  const UW* option_label;
} popup_busy_t;

// The blank option: label 48, a callback that does nothing.
extern const popup_option_t popup_option_none;

INT popup_open(popup_t* p);
// 0 handled, -1 not handled (or closed by a framework event), or the parent
// application's answer to a card removal.
INT popup_msg_on_message(popup_t* p, UW msg);
INT popup_hide_all(void);
// Redraws the popup that is up (nothing when none is).
INT popup_redraw(void);

INT popup_busy_open(popup_busy_t* b);
UW popup_busy_step_dots(popup_busy_t* b);
INT popup_busy_step_text(popup_busy_t* b);
INT popup_close(popup_busy_t* b);

// 1 once a password popup accepted a password in this power cycle (or the
// skip byte lets its option through), else 0.
INT popup_password_accepted(void);

// The popup that is up and the keyboard's entry (tests).
const popup_t* popup_current(void);
UW popup_keyboard_selection(void);
const char* popup_entry_display(void);
