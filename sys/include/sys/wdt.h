// The hardware watchdog (block 0x7000c000) and, above it, the task
// watchdog: up to ten dogs each promise to report within a limit; a cyclic
// check restarts the hardware watchdog only while every active dog is
// within its limit, so one silent task ends in a chip reset.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define WDT_BASE 0x7000c000u
#define WDT_CTRL_OFF 0u
#define WDT_CTRL_RESET 3u
#define WDT_CTRL_IRQ 5u
#define TASK_WATCHDOG_DOGS 10
#define TASK_WATCHDOG_MIN_MS 10u

// ------------------------------------------------------------------ hardware watchdog
UW wdt_start(UW ms);
UW wdt_start_count(UW count);
// 0 reset mode, 1 interrupt mode; -1 for another value.
int wdt_set_mode(int mode);
int wdt_get_mode(void);
void wdt_reload(UW ms);
void wdt_restart(void);
// 0 once the control register reads 0; -1 when it never does (bounded).
int wdt_stop(void);
UW wdt_remaining_ms(void);
UW wdt_is_expired(void);
void wdt_clear_expired(void);
UW wdt_get_reset_flag(void);
void wdt_set_reset_pulse(UW width);
UW wdt_get_reset_pulse(void);

// ------------------------------------------------------------------ task watchdog
typedef void (*dog_callback_t)(void* arg);

typedef struct dog_slot {
  UB allocated;
  UB active;
  UW kicks;
  UW limit;    // ms, at least 10
  UW counter;  // ms of silence
  dog_callback_t callback;
  void* arg;
} dog_slot_t;

typedef struct task_watchdog_state {
  UW interval;
  UW restarts;
  dog_slot_t slot[TASK_WATCHDOG_DOGS];
} task_watchdog_state_t;

int task_watchdog_init(void);
void task_watchdog_set_interval(UW ms);
void task_watchdog_enable(int on);
// The cyclic check (exinf: the record).
void task_watchdog_check(VP_INT exinf);
int dog_register(UW limit_ms);
int dog_activate(int slot, int flag);
int dog_release(int slot);
int dog_set_callback(int slot, dog_callback_t fn, void* arg);
int dog_clear_callback(int slot);
void dog_kick(int slot);
void dog_get_state(task_watchdog_state_t* out);
