// Audio rates and the digital interface mode.
#pragma once

#include "kernel/itron.h"

typedef struct audio_rate_entry_t {
  UW rate;
  UB group;  // 0 48 kHz, 1 44.1 kHz, 2 32 kHz
  UB code;
  UB ratio;  // base rate of the group / rate
} audio_rate_entry_t;

// The row of a rate the codec chip uses; another rate gets group 0, code 0,
// ratio 48000 / rate (at least 1) and a message.
audio_rate_entry_t audio_rate_lookup(UW rate);
void audio_set_sample_rate(UW rate);
// The rate the chip and the audio clock use.
UW audio_get_used_rate(void);
void audio_set_interface_mode(UB mode);
// The interface's channel mode (the third mode byte; 0 for mode 2).
UB audio_interface_channel_mode(void);
void audio_rate_reset(void);
