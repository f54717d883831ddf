// Fade steps and capture levels shared by audio input and output.
#pragma once

#include "kernel/itron.h"

// Step word of a fade from a fade time value v (0 and 0xffff: at once,
// 0x7fff) for the target gain, the rate group (0-2), the codec row (0-7)
// and the rate ratio byte. 16-bit as stored: a negative result wraps.
UH audio_fade_step(UH v, UH target, UB group, UB codec_row, UB ratio);

// One fade step of a gain: up by step to target (done once reached), or
// down by step to 0 (done once there); a finished fade holds its end.
UH audio_fade_up(UH gain, UH step, UH target, UB* done);
UH audio_fade_down(UH gain, UH step, UB* done);

// Frame time in whole milliseconds of a rate group and codec row (0 for one
// out of range).
UB audio_frame_ms(UB group, UB codec_row);

// Energy of -k dB against full scale, k = 0..59.
extern const UW audio_level_table[60];
// The level index (0..59, dB below full scale) of a channel energy.
int audio_level_index(UW energy);
