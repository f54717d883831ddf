// Temporal noise shaping of the AAC-LC core: LPC analysis across frequency
// of a long block or short window, the decision, quantised reflection
// coefficients, the in-place all-zero lattice filter and what is sent.
#pragma once

#include <cstdint>

#include "aacenc_psy_config.h"

struct aacenc_tns_entry_t {
  std::int32_t active;
  std::int32_t coef[12];  // Q31 reflection coefficients; quantised once applied
  std::int32_t pred_gain;  // hundredths
};

struct aacenc_tns_analysis_t {
  std::int32_t unused;
  aacenc_tns_entry_t long_block;
  aacenc_tns_entry_t short_window[8];
};

struct aacenc_tns_coded_t {
  std::int32_t active[8];
  std::int32_t coef_res[8];
  std::int32_t length[8];
  std::int32_t order[8];
  std::int32_t coef[8 * 5];  // window w at row w; a long block runs on from row 0
};

void aacenc_tns_analyse(aacenc_tns_analysis_t* data, const aacenc_psy_config_t* cfg, const std::int32_t* spectrum,
                        const std::int32_t* band_energy, int window, std::int32_t block_type, std::int32_t* scratch);
void aacenc_tns_pair_match(aacenc_tns_analysis_t* data1, const aacenc_tns_analysis_t* data0, int window,
                           std::int32_t block_type);
void aacenc_tns_apply(aacenc_tns_coded_t* info, aacenc_tns_analysis_t* data, int band_count,
                      const aacenc_psy_config_t* cfg, std::int32_t* spectrum, int window, std::int32_t block_type);
void aacenc_tns_threshold_ratio(std::int32_t reduce_start_band, std::int32_t tns_start_band, std::int32_t active,
                                std::int32_t* thresholds);
// Prediction gain (hundredths) of the lines' LPC of the given order;
// writes the reflection coefficients. Shifts the lines left by headroom.
std::int32_t aacenc_tns_lpc(std::int32_t* lines, int count, int headroom, const std::int32_t* window, int order,
                            std::int32_t* coef);
// Quantised index of a reflection coefficient at 3 or 4 bits.
int aacenc_tns_quant_index(std::int32_t c, int res);
std::int32_t aacenc_tns_coef_value(int index, int res);
