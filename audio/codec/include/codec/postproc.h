// postprocess: conditioning of each stereo PCM block on its way to the
// output DMA. Sixteen slots run in slot order on the same block: slot 0
// gain and rate trim, slot 1 a weighted mix of a second stream, slot 15 a
// beep mix (the audio output's own step, built from audio_postproc_gain and
// audio_postproc_mix). Ports hold the addresses of the block pointer fields,
// so the caller moves blocks by writing those fields only.
#pragma once

#include <cstdint>

#include "codec/codec.h"

constexpr int POSTPROC_SLOTS = 16;

struct audio_postproc_t {
  std::uint32_t enabled;  // bit i: slot i takes part
  std::uint32_t applied;  // the enabled mask the slot set-ups last ran for
  std::uint16_t gain;     // Q15, slot 0
  std::uint16_t input_pairs;
  std::uint16_t output_pairs;
  std::uint16_t trim_mode;  // 1 insert, 2 remove, other none
  std::uint32_t active_period;
  std::uint32_t period;
  std::int32_t countdown;
  std::uint32_t held_pair;
  std::uint32_t merge_pending;
  std::uint32_t* input_block;
  std::uint32_t* second_stream;
  std::uint32_t* output_block;
  std::uint32_t* beep_block;
  std::uint16_t weight[2];  // Q15, slot 1: output block, second stream
  std::uint32_t param[POSTPROC_SLOTS];  // slot 1 crossfade index, slot 15 beep volume index
  std::uint32_t** in_port[POSTPROC_SLOTS];
  std::uint32_t** in2_port[POSTPROC_SLOTS];
  std::uint32_t** out_port[POSTPROC_SLOTS];
  codec_version_t version;
};

extern audio_postproc_t audio_postproc_cfg;

constexpr int BEEP_SETS = 3;
constexpr int BEEP_ENTRIES = 32;

// The audio output's beep playback state: the fields the beep fill uses.
struct beep_play_state_t {
  std::uint8_t entry;  // current entry index
  std::uint8_t done;   // 1 at the end of the source
  const std::int16_t* source[BEEP_SETS][BEEP_ENTRIES];
  std::uint32_t* block;  // the beep block to fill
  std::uint8_t channels[BEEP_SETS][BEEP_ENTRIES];
  std::uint32_t position;       // source frames
  std::uint32_t block_frames;   // block length
  std::uint32_t source_samples; // source length in samples
  std::uint8_t set;
  std::uint16_t frames_produced;
  std::uint8_t rate_mode;  // 0 repeat (up-sample), other decimate
  std::uint8_t factor;
};

// Slot set-ups.
void audio_postproc_init(void);        // slot 0 and the module
void audio_postproc_mix2_setup(void);  // slot 1
void audio_postproc_mix_setup(void);   // slot 15
// Slot processes.
void audio_postproc_trim(void);  // slot 0
void audio_postproc_mix2(void);  // slot 1
void audio_postproc_mix(void);   // slot 15's mix
// Fills the beep block of `s` from its current source.
void audio_postproc_gain(beep_play_state_t* s);

namespace postproc {
constexpr std::uint16_t kCrossfade[8][2] = {{0x7800, 0x0800}, {0x6000, 0x1800}, {0x5000, 0x2800}, {0x4000, 0x4000},
                                            {0x3000, 0x4800}, {0x2000, 0x5800}, {0x1000, 0x6800}, {0x0800, 0x7800}};
constexpr std::uint16_t kBeepVolume[9] = {0x0000, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000, 0x7FFF};
}  // namespace postproc
