// The Factory application (58): the production line's calibration menu.
// Nine procedures (seven scripts on the card's CAL folder, the reset list,
// the burn-in batch), four rows a page; a row's script goes to the
// calibration manager, which runs it on timer 1.
#pragma once

#include "app/app.h"
#include "kernel/itron.h"

extern app_info_t app_factory;

INT factory_start(void);
INT factory_stop(void);
INT factory_on_message(UW msg);
void factory_draw_list(void);
INT factory_fixed_focus_tick(INT event);

// The state the tests read: which list (0 calibration, 1 reset), the
// index on it, the mode (0 a procedure running, 1 finished, 2 the menu).
typedef struct factory_view {
  UW list;
  UW index;
  UW mode;
  UW rows;
} factory_view_t;
factory_view_t factory_view(void);
// Power-on state: the first row of each list, the menu.
void factory_reset(void);
// The reset row the calibration manager's reset handler reads.
UW factory_reset_id(void);

// The application's own message: a procedure finished.
#define FACTORY_MSG_DONE 1u
