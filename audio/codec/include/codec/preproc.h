// preprocess: conditioning of captured sound before it is encoded:
// attenuation, a low-pass filter, level and noise-floor measurement, a gain
// index steered by them, and a frame-count resize. On this path a frame is
// two 32-bit words (left, right), each with a sample in its low half; inputs
// ignore the high halves and outputs write them as zero.
#pragma once

#include <cstdint>

#include "codec/codec.h"

constexpr int PREPROC_SLOTS = 16;

struct audio_preproc_t {
  std::uint32_t control;      // which steps the audio input runs
  std::uint16_t gain;         // Q15, attenuate
  std::uint16_t count;        // samples (gain steps), frames (filter), wanted frames (resize)
  std::uint16_t other_count;  // copy of count; the input frames for resize
  std::uint32_t period;       // frames between two merged or inserted frames
  std::uint32_t frames_written;
  std::uint32_t* input_block;
  std::uint32_t* output_block;
  std::uint32_t** in_port[PREPROC_SLOTS];
  std::uint32_t** in2_port[PREPROC_SLOTS];
  std::uint32_t** out_port[PREPROC_SLOTS];
  codec_version_t version;
};

struct audio_level_meas_t {
  std::uint32_t segments;  // 512-frame segments in the block, 1 to 8
  const std::uint32_t* input;
  std::uint32_t channels;       // 2 stereo
  std::uint8_t channel_select;  // mono: 0 the right mean, other the left
  std::int32_t mean_left, peak_left, mean_right, peak_right;
};

struct audio_agc_t {
  std::uint32_t up_step, down_step, hold, hold_reload, high_threshold, band_threshold, quiet, loud_count, loud_limit,
      quiet_count, quiet_limit, gate_threshold, floor_index, target_index, index, min_index, max_index, energy;
};

extern audio_preproc_t audio_preproc_cfg;
extern audio_level_meas_t audio_preproc_level;
extern audio_level_meas_t audio_preproc_noise;
extern audio_agc_t audio_preproc_agc;

void audio_preproc_init(void);      // module, slot 0
void audio_preproc_reset(void);     // slot 1
void audio_preproc_lpf_setup(void); // slot 12, filter restarted
// The gain control's parameters (steps, hold reload, thresholds, limits,
// index bounds and start index); its counters and quiet state start at 0.
// A null record turns the control off: every field 0, the index never moves.
void audio_preproc_agc_setup(const audio_agc_t* params);

void audio_preproc_attenuate(void);
void audio_preproc_boost(void);
void audio_preproc_lpf(void);
void audio_preproc_resize(void);
void audio_preproc_measure_level(void);
void audio_preproc_measure_noise(void);
void audio_preproc_agc_quiet(void);
void audio_preproc_agc_level(void);

namespace preproc {
// The first half of the symmetric 64-tap low-pass (Q31).
constexpr std::int32_t kLowPassHalf[32] = {
    648552,    4652598,    4682702,    2915560,   -1830814,  -6359283,  -6671449,   -1057480,
    7396446,   11999740,   7398297,    -5142841,  -16853829, -17131069, -2468714,   18421053,
    28935707,  17029282,   -13029611,  -39979840, -39409589, -3945984,  45692720,   70332646,
    39964621,  -38369566,  -114115235, -117786440, -4880573, 208464801, 443722679, 597437557};
constexpr std::int32_t lowpass(int k) { return kLowPassHalf[k < 32 ? k : 63 - k]; }
constexpr std::int32_t kSegmentWeight[8] = {32767, 16384, 8192, 4096, 2048, 1024, 512, 256};
}  // namespace preproc
