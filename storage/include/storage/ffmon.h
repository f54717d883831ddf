// File-system monitor: runs the G-sensor level monitor as a cyclic handler
// for mechanical drives and hands its "above" / "below" events to the
// registered callbacks in its own task, "ffmon_task".
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "sys/gsensor.h"

#define FFMON_CALLBACKS TRIAX_CALLBACKS
#define FFMON_QUEUE_WORDS 32
#define FFMON_EVENT_ABOVE TRIAX_ABOVE
#define FFMON_EVENT_BELOW TRIAX_BELOW

typedef struct ffmon_cfg {
  float threshold;
  UW period_ms;
  UW min_below_ms;
  UW min_above_ms;
} ffmon_cfg_t;

typedef triax_callback_t ffmon_callback_t;

// The monitor's record. The level monitor's part (configuration, callback
// slots, the data queue and cyclic handler ids, its state and history) is
// the G-sensor's triax_monitor_t, which the cyclic handler gets as its
// extended information; it posts each event as two words into the queue:
// the callback, then the event value.
typedef struct ffmon_ctx {
  UB stack[1024];
  VP_INT queue[FFMON_QUEUE_WORDS];
  ID task;
  triax_monitor_t level;  // cyc 0: none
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
