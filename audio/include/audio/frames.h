// Audio frame sizes and durations by codec type (row = type >> 4).
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Samples per frame and bitstream buffer bytes per frame.
typedef struct audio_frame_info_t {
  std::uint32_t samples;
  std::uint32_t bytes;
} audio_frame_info_t;

audio_frame_info_t audio_enc_frame_info(int type);
audio_frame_info_t audio_dec_frame_info(int type);
// Bitstream bytes of one frame: encoder table; decoder table (4096 in
// decode mode 1).
std::uint32_t audio_enc_frame_bs_size(int type);
std::uint32_t audio_dec_frame_bs_size(int type, int mode);
// 90 kHz ticks of one frame of `type` at the rate group's base rate.
UW audio_frame_ticks(int group, int type);
// Sync tolerance of a stream: ratio x frame duration of the rate's group.
UW audio_sync_limit(UW rate, int type);
