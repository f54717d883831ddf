// The popup dialogs the applications open over themselves: the choice
// popup's record and options, and the calls an opener makes.
#pragma once

#include "kernel/itron.h"

typedef struct popup_option {
  UW label;  // ROM string id of the button label
  INT (*callback)(void);
} popup_option_t;

typedef struct popup {
  UW kind;  // 1, 8 one option; 2 two; 3 three; 5 password entry
  UW title;
  UW count;
  UW selection;
  UW highlight;
  const popup_option_t* option[3];
} popup_t;

// The busy popup: title, dots and texts that step while a long operation runs.
typedef struct popup_busy {
  UW title;
  UW dot_count;
  UW dot_index;
  UW text_count;
  UW text_index;
  const UW* option_label;
} popup_busy_t;

// The blank option (label 48, does nothing).
extern const popup_option_t popup_option_none;

// Remembers the record and the opener, then draws it; 0.
INT popup_open(popup_t* p);
// The opener's messages while the popup is up: 0 handled, -1 not handled
// (the opener goes on with its own handling).
INT popup_msg_on_message(popup_t* p, UW msg);
// Hides every popup object; 0.
INT popup_hide_all(void);
INT popup_busy_open(popup_busy_t* b);
INT popup_close(popup_busy_t* b);
