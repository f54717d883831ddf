// The key, timer and remap services the framework core calls, declared
// here until their own header lands (keys_pending.cpp holds interim bodies).
#pragma once

#include "kernel/itron.h"

// Handler of an application timer: event 1 a tick, 2 being removed.
typedef INT (*app_timer_handler_t)(INT event);

INT app_button_init(void);
INT app_button_setup(void);
INT app_button_set_table(UW code, UW value);

INT app_timer_init(void);
INT app_timer_add(UW id, app_timer_handler_t h);
INT app_timer_remove(UW id, app_timer_handler_t h);
INT app_timer_tick(UW id);
INT app_timer_reset(void);

UW app_remap_user_cmd(UW app_id, UW cmd);

// The batch task (0xfffe7777 creates it, 0xfffe8888 deletes it).
INT app_batch_create(void);
INT app_batch_delete(void);
