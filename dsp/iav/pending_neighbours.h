// Neighbours of the DSP interface that are not in this firmware yet: the
// DSP helper task. Its placeholder prints one line and records the call. Audio capture, decode
// and output are the audio service's (audio/api.h, audio/dec.h).
#pragma once

#include <cstdint>

#include "audio/api.h"
#include "audio/dec.h"
#include "audio/extaud.h"
#include "audio/pll.h"

// The system's DSP helper task (stopped, deleted and started again by the
// DSP boot and by the switch to encode mode); the last arguments it got.
void jack_detect_init(std::uint32_t code, std::uint32_t memd, std::uint32_t spare, std::uint32_t default_binary);
void dsp_pending_jack_detect_args(std::uint32_t out[4]);

// Calls recorded since the last reset, by name.
unsigned dsp_pending_calls(const char* name);
void dsp_pending_reset(void);

