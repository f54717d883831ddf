// Keys, application timers and batch scripts: the APP Button Task that turns
// raw key events into user commands, the eight shared application timers,
// the per-application remap of key commands, and the batch task that replays
// a script of keys, messages and pauses from the card.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// ------------------------------------------------------------------ APP Button Task
#define APP_BUTTON_TASK_PRI 100
#define APP_BUTTON_TASK_RUN_PRI 102
#define APP_BUTTON_TASK_STACK 0x2000
#define APP_BUTTON_QUEUE_WORDS 20
#define APP_BUTTON_SCAN_MS 10
#define APP_BUTTON_COMBOS 6
#define APP_BUTTON_FLAG_ENABLE 0x01u
#define APP_BUTTON_INSTALLED 70  // entries of the table app_button_setup installs

// Button types.
#define APP_BTN_COMBO 0xf1      // combination key
#define APP_BTN_DEBOUNCE 0xf2   // debounced press and release
#define APP_BTN_PLAIN 0xf3
#define APP_BTN_LONG 0xf4       // short press at release, partner code after time1
#define APP_BTN_SILENT 0xf5     // release inferred from silence
#define APP_BTN_SILENT_LONG 0xf6
#define APP_BTN_REPEAT 0xf7     // auto-repeat
#define APP_BTN_THROTTLE 0xf8
#define APP_BTN_STAGES 0xf9     // three-stage key

// Parameter codes of app_button_set_table / app_button_get_table (the low 12
// bits name the button where one is addressed).
#define APP_BTN_P_TABLE 0xb9012000u
#define APP_BTN_P_TYPE 0xb9022000u
#define APP_BTN_P_TIME1 0xb9032000u
#define APP_BTN_P_LINK 0xb9042000u
#define APP_BTN_P_ENABLED 0xb9052000u
#define APP_BTN_P_ENABLE_ALL 0xb9062000u
#define APP_BTN_P_COUNT 0xb9072000u
#define APP_BTN_P_STATE 0xb9082000u
#define APP_BTN_P_COMBO_HOLD 0xb9092000u
#define APP_BTN_P_REPEAT 0xb90a2000u

// Combination commands of app_button_combkey / app_button_cmd.
#define APP_BTN_COMBKEY_ADD 0xb9011000u
#define APP_BTN_COMBKEY_DEL 0xb9021000u
#define APP_BTN_COMBKEY_CLEAR 0xb9031000u

typedef struct app_button_entry {
  UB type;
  UB enabled;
  UH time1;
  UH link;
  UH state;    // 0 pressed, 1 released
  UW t_press;  // ms of the last accepted event; type 0xf9: the stage 1-3
  UW t_event;  // ms of the last forwarded event (types 0xf6, 0xf9)
} app_button_entry_t;
static_assert(sizeof(app_button_entry_t) == 16, "16-byte button entries");

typedef struct app_button_combo {
  UW key_a;  // 0xffffffff ends the rows
  UW key_b;
  UW code;
} app_button_combo_t;

typedef struct app_button_table {
  app_button_entry_t* entries;
  app_button_combo_t* combos;  // at most APP_BUTTON_COMBOS rows
} app_button_table_t;

INT app_button_init(void);
INT app_button_enable(void);
INT app_button_disable(void);
// Values are pointer-sized: the table parameter carries the record's address.
INT app_button_set_table(UW code, std::uintptr_t value);
INT app_button_get_table(UW code, std::uintptr_t* value);
// cmd & 0xffff1000 selects; the first key is cmd & 0xfff, the second key
// keys >> 16, the code keys & 0xffff.
INT app_button_combkey(UW cmd, UW keys);
INT app_button_cmd(UW cmd, UW keys);
// The camera's table: 70 buttons, combination hold 1500 ms, repeat 500 ms;
// then the module is enabled.
INT app_button_setup(void);
// The key driver's callback (runs in the key driver's task).
void app_button_key_cb(int index, int event);

// ------------------------------------------------------------------ application timers
#define APP_TIMERS 8
#define APP_TIMER_HANDLERS 8
#define APP_TIMER_TICK 1
#define APP_TIMER_REMOVED 2

typedef INT (*app_timer_handler_t)(INT event);

typedef struct app_timer {
  UW count;
  UW period;  // ms
  app_timer_handler_t handlers[APP_TIMER_HANDLERS];
} app_timer_t;

extern app_timer_t app_timers[APP_TIMERS];

INT app_timer_init(void);
INT app_timer_add(UW id, app_timer_handler_t h);
INT app_timer_remove(UW id, app_timer_handler_t h);
INT app_timer_tick(UW id);
INT app_timer_reset(void);

// ------------------------------------------------------------------ user-command remap
#define APP_REMAP_PAIRS 18
#define APP_REMAP_END_ID 0x41u

typedef struct app_cmd_remap {
  UW app_id;
  UW pairs[APP_REMAP_PAIRS][2];  // {command, replacement}; a command 0 ends them
} app_cmd_remap_t;
static_assert(sizeof(app_cmd_remap_t) == 37 * 4, "37 words per record");

UW app_remap_user_cmd(UW app_id, UW cmd);
// The remap walk over a given table (the camera's is app_cmd_remap_table).
UW app_remap_user_cmd_in(const app_cmd_remap_t* table, UW app_id, UW cmd);
UW app_rec_remap_key(UW cmd);
extern const app_cmd_remap_t app_cmd_remap_table[];

// ------------------------------------------------------------------ batch scripts
#define APP_BATCH_TASK_PRI 60
#define APP_BATCH_TASK_STACK 0x2000
#define APP_BATCH_STEP_MS 100  // pause after every record

// Record kinds.
#define APP_BATCH_SLEEP 1u
#define APP_BATCH_KEY 2u
#define APP_BATCH_HMI 3u
#define APP_BATCH_LOOP 0xc9u
#define APP_BATCH_END 0xcau

typedef struct app_batch_cmd {
  UW kind;
  UW a;
  UW b;
} app_batch_cmd_t;

// The script the task runs: d:\t_app_batch.txt.
extern const char16_t app_batch_file[];

// Body of the batch task (one script, then it posts 0xfffe8888 and ends).
void batch_task(VP_INT exinf);
// For 0xfffe7777: creates the task unless one exists; its id or -1.
ER_ID app_batch_task_start(void);
// For 0xfffe8888: terminates and deletes the task, frees what it still
// holds; 0, or -1 when none exists.
INT app_batch_task_stop(void);
// The batch task's id, -1 when none exists.
ID app_batch_task_id(void);
// Runs the script `path` in the calling task, as the batch task runs its
// own, the nested-loop line being `nest_msg`; 0, or -1 when the file does
// not exist.
INT app_batch_run_file(const char16_t* path, const char* nest_msg);
// Parses a script buffer of len bytes (text may end without "\n"); at most
// cap records go to out; the number of records parsed.
UW app_batch_parse(const char* text, UW len, app_batch_cmd_t* out, UW cap);
