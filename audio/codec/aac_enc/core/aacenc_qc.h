// Quantisation and coding of an element of the AAC-LC core: the fixed side
// information an element costs before its spectrum.
#pragma once

#include <cstdint>

#include "aacenc_psy.h"
#include "aacenc_qc_budget.h"
#include "aacenc_scf.h"
#include "aacenc_thr_adjust.h"
#include "aacenc_tns.h"

// QC state of the core; its budgets and reservoir levels carry over frames.
struct aacenc_rate_ctrl_t {
  aacenc_frame_budget_t frame;
  std::int32_t channel_count;
  std::int32_t element_count;
  std::int32_t spare;
  std::int32_t quant_effort;
  std::int32_t transport;  // 0 raw, else ADTS
  std::int32_t adif_written;
  std::int32_t crc;
  std::int32_t independent_channels;
  std::int32_t max_bit_factor;
  aacenc_element_budget_t budget[2];
  aacenc_thr_ctrl_t thr;
};

using aacenc_coded_element_t = aacenc_element_bits_t;

// Bits per coefficient of a filter: one less than the resolution when every
// index fits the compressed range.
int aacenc_tns_coef_bits(const std::int32_t* coef, int order, std::int32_t res);
// Bits of tns_data() for a channel's TNS at a window sequence.
std::int32_t aacenc_tns_side_bits(const aacenc_tns_coded_t* tns, std::int32_t window_sequence);

// Static side bits of an element of one (SCE, LFE) or two (CPE) channels.
std::int32_t aacenc_side_info_bits(const aacenc_psy_channel_result_t* channels,
                                   const aacenc_psy_element_result_t* element, int channel_count);

// Bits of the fill element carrying n ancillary bytes (0 for none).
std::int32_t aacenc_anc_bits(std::int32_t bytes);

// Quantises an element against its budget: thresholds, scalefactors and a
// rate loop per channel. -1 (nothing done) when the element's reservoir
// level lies outside [0, size].
int aacenc_code_element(aacenc_rate_ctrl_t* qc, int channels, const aacenc_element_budget_t* budget,
                        aacenc_thr_ctrl_element_t* adjust, aacenc_psy_channel_result_t* out,
                        const aacenc_psy_element_result_t* out_element, aacenc_coded_channel_t* coded,
                        aacenc_coded_element_t* coded_element, std::int32_t anc_bytes);
