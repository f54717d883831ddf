// File-system monitor: runs the G-sensor level monitor as a cyclic handler
// for mechanical drives and hands its "above" / "below" events to the
// registered callbacks in its own task, "ffmon_task".
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define FFMON_CALLBACKS 8
#define FFMON_QUEUE_WORDS 32
#define FFMON_EVENT_ABOVE 1
#define FFMON_EVENT_BELOW 2

typedef struct ffmon_cfg {
  float threshold;
  UW period_ms;
  UW min_below_ms;
  UW min_above_ms;
} ffmon_cfg_t;

typedef void (*ffmon_callback_t)(INT event);

// The monitor's record. The level monitor (cyclic handler) posts each event
// as two words into the queue: the callback, then the event value.
typedef struct ffmon_ctx {
  UB stack[1024];
  VP_INT queue[FFMON_QUEUE_WORDS];
  ID task;
  ID dtq;
  ffmon_cfg_t cfg;
  ffmon_callback_t callback[FFMON_CALLBACKS];
  ID cyc;  // 0: none
} ffmon_ctx_t;

ffmon_ctx_t* ffmon_get_ctx(void);
// Once per run (peripheral start list); later calls do nothing.
INT ffmon_init(void);
INT ffmon_start(const ffmon_cfg_t* cfg);
// The card manager's configuration: threshold 1.0, 5 ms, 300 ms, 300 ms.
INT ffmon_start_default(void);
INT ffmon_stop(void);
INT ffmon_is_running(void);
void ffmon_get_config(ffmon_cfg_t* out);
INT ffmon_register_callback(ffmon_callback_t cb);
INT ffmon_unregister_callback(ffmon_callback_t cb);
void ffmon_set_x_mv(int value);
void ffmon_set_y_mv(int value);
void ffmon_set_z_mv(int value);
void ffmon_set_mv(int x, int y, int z);
float ffmon_read_level(void);
// Back to power-on state (a new run on the host).
void ffmon_reset(void);
