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

// Remembers the record and the opener, then draws it; 0.
INT popup_open(popup_t* p);
// The opener's messages while the popup is up: 0 handled, -1 not handled
// (the opener goes on with its own handling).
INT popup_msg_on_message(popup_t* p, UW msg);
// Hides every popup object; 0.
INT popup_hide_all(void);
