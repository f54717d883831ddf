// Psychoacoustic model of the AAC-LC core: per channel the block type,
// transform, band energies, TNS and a masking threshold per band; per pair
// the M/S decision. Its records feed threshold adjustment, quantisation and
// the bitstream writer.
#pragma once

#include <cstdint>

#include "aacenc_filterbank.h"
#include "aacenc_psy_config.h"
#include "aacenc_qc_budget.h"
#include "aacenc_tns.h"

constexpr int kAacencPsyBands = 60 + 8 * 15;

struct aacenc_psy_channel_t {
  aacenc_block_switch_t bs;
  std::int16_t* delay;  // kAacencDelayLine samples
  std::int32_t prev_thr[51];
  std::int32_t prev_scale;
  std::int32_t thr[kAacencPsyBands];
  std::int32_t energy[kAacencPsyBands];
  std::int32_t ms_energy[kAacencPsyBands];
  std::int32_t energy_sum[9];
  std::int32_t ms_energy_sum[9];
  std::int32_t spread[kAacencPsyBands];
  std::int32_t* spectrum;  // 1024 lines
  std::int32_t scale;
  std::int32_t lfe;
};

struct aacenc_psy_channel_result_t {
  std::int32_t band_count;
  std::int32_t bands_per_group;
  std::int32_t max_sfb;
  std::int32_t window_sequence;
  std::int32_t window_shape;
  std::int32_t grouping_mask;
  std::int32_t band_offsets[61];
  std::int32_t* energy;
  std::int32_t* spread;
  std::int32_t* thr;
  std::int32_t* spectrum;
  std::int32_t scale;
  std::int32_t energy_sum;
  std::int32_t ms_energy_sum;
  std::int32_t min_snr[60];
  aacenc_tns_coded_t tns;
};

struct aacenc_psy_element_result_t {
  std::int32_t common_window;
  std::int32_t ms_mode;  // 0 none, 1 per band, 2 all
  std::int32_t ms_mask[60];
  std::int32_t stereo_measure;
};

void aacenc_band_energy(const std::int32_t* lines, const std::int32_t* offsets, int n, std::int32_t* energy,
                        std::int32_t* sum);
void aacenc_band_energy_mid_side(const std::int32_t* left, const std::int32_t* right, const std::int32_t* offsets,
                                 int n, std::int32_t* mid, std::int32_t* mid_sum, std::int32_t* side,
                                 std::int32_t* side_sum);
void aacenc_spread_by_max(int n, const std::int32_t* low, const std::int32_t* high, std::int32_t* values);
void aacenc_pre_echo_limit(std::int32_t* prev, int n, std::int32_t floor_factor, std::int32_t* thr, std::int32_t scale,
                           std::int32_t prev_scale);
// channels/tns/out point at the element's channel records (1 or 2).
int aacenc_psy_element(int stride, const aacenc_element_t* element, const std::int16_t* input,
                       aacenc_psy_channel_t* channels, aacenc_tns_analysis_t* tns, const aacenc_psy_config_t* lng,
                       const aacenc_psy_config_t* shrt, aacenc_psy_channel_result_t* out,
                       aacenc_psy_element_result_t* out_element, std::int32_t* scratch);
std::int32_t aacenc_stereo_measure(std::int64_t sum, std::int32_t count);
