// Stereo pre-processing of a channel pair: narrows the stereo image in place
// when bits are scarce, by an angle that follows the element's perceptual
// entropy and backs off on level differences and strong side signals.
#pragma once

#include <cstdint>

#include "aacenc_qc_budget.h"

struct aacenc_stereo_width_t {
  std::int32_t pe_weight;
  std::int32_t release_rate;
  std::int32_t attack_rate;
  std::int32_t left_energy, right_energy, mid_energy, side_energy;
  std::int32_t smoothed_pe;
  std::int32_t smoothed_side_mid;
  std::int32_t prev_lr_ratio;
  std::int32_t prev_mean_energy;
  std::int32_t angle_factor;
  std::int32_t angle;
  std::int32_t width;  // Q31
  std::int32_t enabled;
  std::int32_t fixed_angle;
  std::int32_t max_angle;
  std::int32_t angle_limit;
  std::int32_t lr_low, lr_high;
  std::int32_t sm_low, sm_high;
  std::int32_t pe_low, pe_high;
  std::int32_t max_pe_excess;
};
static_assert(sizeof(aacenc_stereo_width_t) == 100);

// a_share = 100 x active long bands / long bands; lowpass_hz = sample rate x
// long lowpass line / 2048. Only 2-channel elements are switched on.
void aacenc_stereo_width_open(aacenc_stereo_width_t* s, std::int32_t element_channels, std::int32_t bit_rate,
                              std::int32_t sample_rate, std::int32_t a_share, std::int32_t lowpass_hz);
void aacenc_stereo_width_reopen(aacenc_stereo_width_t* s, std::int32_t element_channels, std::int32_t bit_rate,
                                std::int32_t sample_rate, std::int32_t a_share, std::int32_t lowpass_hz);
// Mixes the element's pairs toward mid in place; returns the mean energy.
std::int32_t aacenc_stereo_width(aacenc_stereo_width_t* s, int stride, const aacenc_element_t* element,
                                 std::int16_t* input, int count);
// Energies of the quantised element (sums of channel 0 and 1, M/S sums of
// channel 0 and 1, with the channels' spectrum scales) and its PE.
void aacenc_stereo_width_stats(aacenc_stereo_width_t* s, std::int32_t energy0, std::int32_t energy1,
                               std::int32_t ms_energy0, std::int32_t ms_energy1, std::int32_t scale0,
                               std::int32_t scale1, std::int32_t element_pe, std::int32_t stereo_measure);
