// Block switching and the forward MDCT of one channel of the AAC-LC core.
#pragma once

#include <cstdint>

enum : std::int32_t { AACENC_ONLY_LONG = 0, AACENC_LONG_START = 1, AACENC_EIGHT_SHORT = 2, AACENC_LONG_STOP = 3 };

// Block-switching state at the start of each psychoacoustic channel record.
struct aacenc_block_switch_t {
  std::int32_t prev_window_sequence;
  std::int32_t window_sequence;
  std::int32_t next_window_sequence;
  std::int32_t attack;
  std::int32_t last_attack;
  std::int32_t last_attack_index;
  std::int32_t attack_index;
  std::int32_t group_count;
  std::int32_t group_len[8];
  std::int32_t window_energy[2][8];  // [0] previous call, [1] this call
  std::int32_t filtered_energy[2][8];
  std::int32_t filter_memory[2];
  std::int32_t max_window_energy;
  std::int32_t smoothed_energy;
};

constexpr int kAacencDelayLine = 1600;

void aacenc_window_decision(aacenc_block_switch_t* s, const std::int16_t* input, int stride);
void aacenc_window_pair_align(aacenc_block_switch_t* s0, aacenc_block_switch_t* s1, int channels, int sync);
// Window shape bit of a frame coded with the given sequence.
int aacenc_window_shape(std::int32_t window_sequence);
// 1024 spectral values of the frame; value X with scale s stands for
// X x 2^(s - 15) of the MDCT of the windowed 16-bit samples. The delay line
// moves on by the frame. scratch: 2048 + 1024 32-bit words.
int aacenc_mdct(std::int16_t* delay, const std::int16_t* input, int stride, std::int32_t* spectrum,
                std::int32_t* scale, std::int32_t window_sequence, std::int32_t* scratch);
