// The 4-channel, 10-bit ADC (low offsets of block 0x7000d000): one-shot
// reads, periodic sampling by a cyclic handler, change watches reported
// through the peripheral event task, and buffer clients woken by their own
// event flag once they have collected the samples they asked for.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "sys/peri_task.h"

#define ADC_CHANNELS 4
#define ADC_WATCH_SLOTS 8
#define ADC_DEFAULT_PERIOD_MS 30
#define ADC_BASE 0x7000d000u

// A change watch: the callback gets a mask of the channels whose sample
// moved by at least their threshold since the previous sample (0 = do not
// watch that channel) and the four samples.
typedef struct adc_watch {
  peri_adc_cb_t callback;
  UW threshold[ADC_CHANNELS];
} adc_watch_t;

// One channel of a buffer client: samples are stored at `index`, which
// advances modulo `length`; a null buffer skips the channel. `spare` is the
// client's own.
typedef struct adc_chan_buf {
  UH* buffer;
  UW length;
  UW index;
  UW spare;
} adc_chan_buf_t;

typedef struct adc_client {
  adc_chan_buf_t ch[ADC_CHANNELS];
} adc_client_t;

// Counts of adc_get_stats, in this order.
enum adc_stat {
  ADC_STAT_WATCHES,
  ADC_STAT_EVENTS,
  ADC_STAT_NODES,
  ADC_STAT_BUFFERS,
  ADC_STAT_RUNNING,
  ADC_STAT_SAMPLES,
  ADC_STAT_PERIOD,
  ADC_STAT_COUNT
};

// Once only: enables the ADC and makes the sampling handler (30 ms, not
// started until the ADC runs). 0, or a negative kernel code.
int adc_init(void);
void adc_resume(void);
void adc_suspend(void);
// 0 stops sampling; another period restarts it at that period.
void adc_start_periodic(UW period_ms);

// One-shot conversions. 0, or -1 when the ADC does not finish a conversion
// in time (the outputs are then left as they were).
int adc_read(UW out[ADC_CHANNELS]);
int adc_read_all(UW* ch0, UW* ch1, UW* ch2, UW* ch3);
int adc_read_ch0(UW* out);
int adc_read_ch1(UW* out);
int adc_read_ch2(UW* out);
int adc_read_ch3(UW* out);
// A channel above 3 leaves out unchanged and answers -1.
int adc_read_ch(UW channel, UW* out);

// 0, or -1 when all slots are taken / no slot has that callback.
int adc_add_watch(const adc_watch_t* watch);
int adc_remove_watch(const adc_watch_t* watch);

// Buffer clients. register: 0, or -1 (null, no memory, no flag); wait: 0
// once n samples were collected (at once without a node); unregister: 0, or
// -1 for an unknown client.
int adc_register_cb(adc_client_t* client);
int adc_wait_cb(adc_client_t* client, UW n);
int adc_unregister_cb(adc_client_t* client);

void adc_get_stats(UW out[ADC_STAT_COUNT]);
