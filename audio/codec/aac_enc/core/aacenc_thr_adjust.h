// Perceptual entropy and threshold adjustment of an element of the AAC-LC
// core: turns the element's bits and reservoir into a PE target and raises
// band thresholds (emptying bands where needed) until the PE comes near it.
#pragma once

#include <cstdint>

#include "aacenc_psy.h"
#include "aacenc_qc_budget.h"

struct aacenc_reservoir_curve_t {
  std::int32_t save_fill_lo, save_fill_hi, save_pct_full, save_pct_empty;
  std::int32_t spend_fill_lo, spend_fill_hi, spend_pct_empty, spend_pct_full;
};

struct aacenc_thr_ctrl_element_t {
  std::int32_t pe_low;
  std::int32_t pe_high;
  std::int32_t pe_bonus;
  std::uint8_t snr_shaping;
  std::int32_t drop_from_long;
  std::int32_t drop_from_short;
  std::int32_t snr_adapt[5];
  std::int32_t last_target;
  std::int32_t last_used_bits;
  std::int32_t usage_trim;
};

struct aacenc_pe_channel_t {
  std::int32_t ld_energy[60], n[60], pe[60], const_part[60], active[60];
  std::int32_t pe_sum, const_sum, active_sum;
};

struct aacenc_element_pe_t {
  aacenc_pe_channel_t ch[2];
  std::int32_t pe, const_part, active, offset;
  std::int32_t guard[2][60];
  std::int32_t qthr[2][60];
};

struct aacenc_thr_ctrl_t {
  aacenc_reservoir_curve_t curve_long;
  aacenc_reservoir_curve_t curve_short;
  aacenc_thr_ctrl_element_t element[2];
  aacenc_element_pe_t* pe;
};

void aacenc_thr_ctrl_init(aacenc_thr_ctrl_t* t, std::int32_t pe_base, const aacenc_element_budget_t* budgets,
                          int element_count, aacenc_element_pe_t* pe_memory);
void aacenc_thr_ctrl_note_bits(aacenc_thr_ctrl_element_t* e, std::int32_t bits);

// Root sums and relevant-line estimates per band (0 lines where the energy
// does not exceed the threshold).
void aacenc_band_root_sums(std::int32_t root[2][60], std::int32_t lines[2][60], const aacenc_psy_channel_result_t* out,
                           int channels);
void aacenc_band_pe_inputs(aacenc_element_pe_t* pe, const aacenc_psy_channel_result_t* out,
                           const std::int32_t lines[2][60], int channels, std::int32_t offset);
void aacenc_band_pe(aacenc_element_pe_t* pe, const aacenc_psy_channel_result_t* out, int channels);

struct aacenc_fit_args_t {
  std::int32_t available_bits;  // mean bits less static and ancillary bits
  std::int32_t reservoir_level;
  std::int32_t max_bits;
  std::int32_t max_bit_factor;
  std::int32_t static_anc_bits;
};
// Adapts the thresholds in place, writes the channels' permille shares and
// returns the element's PE (before any reduction).
std::int32_t aacenc_fit_thresholds(aacenc_thr_ctrl_t* t, aacenc_thr_ctrl_element_t* e,
                                   aacenc_psy_channel_result_t* out, const aacenc_psy_element_result_t* out_element,
                                   std::int32_t* permille, const std::int32_t lines[2][60], int channels,
                                   const aacenc_fit_args_t& args);
