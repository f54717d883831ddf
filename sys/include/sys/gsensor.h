// The LIS33DE accelerometer on the bit-banged I2C bus (0x38 / 0x39), the
// G-sensor level monitor that the file-system monitor runs, and the motion
// data log "ffmdl.dat".
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define LIS33DE_ATTEMPTS 10
#define GSENSOR_OFFSET_X 34
#define GSENSOR_OFFSET_Y 20
#define GSENSOR_OFFSET_Z 40

void lis33de_init(void);
// 0 with the corrected axes (reading - board offset, -255..255 after the
// correction: callers take the difference as it is); 1 with zeros while the
// sensor is not initialised or a reading fails.
int gsensor_read(int* x, int* y, int* z);
// The three output registers as signed counts; 0, or 1 with zeros.
int gsensor_read_raw(int* x, int* y, int* z);
int gsensor_initialised(void);
int gsensor_attempts(void);
void gsensor_set_x_mv(int value);
void gsensor_set_y_mv(int value);
void gsensor_set_z_mv(int value);
void __triax_sen_enable(void);
void __triax_sen_disable(void);

// ------------------------------------------------------------ level monitor
#define TRIAX_CALLBACKS 8
#define TRIAX_HISTORY 1001
#define TRIAX_NONE 0
#define TRIAX_ABOVE 1
#define TRIAX_BELOW 2

// The level sample the reader fills: bytes 24, 25, 26 are x, y, z.
typedef struct triax_sample {
  UB raw[32];
} triax_sample_t;

// A callback of the level monitor: runs in the file-system monitor's task
// with the event (TRIAX_ABOVE or TRIAX_BELOW).
typedef void (*triax_callback_t)(INT event);

// Held in the file-system monitor's context; the cyclic handler gets it as
// its extended information.
typedef struct triax_monitor {
  float threshold;
  UW period_ms;
  UW min_below_ms;
  UW min_above_ms;
  triax_callback_t callback[TRIAX_CALLBACKS];  // posted as {callback, event} pairs
  ID dtq;
  ID cyc;
  UW state;
  UW below_count;
  UW above_count;
  float history[TRIAX_HISTORY];
  UW history_index;
} triax_monitor_t;

float triax_read_level(triax_sample_t* sample);
// Cyclic handler; exinf is the triax_monitor_t.
void triax_level_monitor(VP_INT exinf);

// ------------------------------------------------------------ motion log
#define GSENSOR_LOG_BANK_WORDS 512
#define GSENSOR_TAG_SAMPLE 0u
#define GSENSOR_TAG_BELOW 3u
#define GSENSOR_TAG_ABOVE 4u

int gsensor_log_init(void);
int gsensor_log_open(void);
int gsensor_log_close(void);
// Any context: -1 while logging is off or when both banks wait for the
// writer (the record is dropped and counted); 1 when a bank was completed,
// else 0.
int gsensor_log_put(UW word);
int gsensor_log_write_bank(void);
void gsensor_log_set_enable(int flag);
int gsensor_log_enabled(void);
int gsensor_log_status(void);
// Records dropped because the writer fell two banks behind.
UW gsensor_log_overruns(void);
