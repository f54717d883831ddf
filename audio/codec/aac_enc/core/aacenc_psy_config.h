// Per block length configuration of the core's psychoacoustic model and
// TNS: scalefactor bands, bark positions, thresholds in quiet, spreading,
// minimum SNRs and the TNS parameters. Built at the core's open, partly
// rebuilt at a re-open for a new bit rate.
#pragma once

#include <cstdint>

constexpr int kAacencMaxLongBands = 51;
constexpr int kAacencMaxShortBands = 15;

struct aacenc_tns_config_t {
  std::int32_t enabled;
  std::int32_t max_tns_bands;
  std::int32_t max_order;
  std::int32_t start_freq;
  std::int32_t coef_res;
  std::int32_t rate_values[4];  // prediction-gain threshold, LPC start Hz, LPC stop Hz, window parameter
  std::int32_t acf_window[13];
  std::int32_t start_band, start_line;
  std::int32_t max_band, max_line;
  std::int32_t lpc_start_band, lpc_start_line;
  std::int32_t lpc_stop_band, lpc_stop_line;
  std::int32_t thr_reduce_start_band, thr_reduce_stop_band;
  std::int32_t pred_gain_threshold;
};

struct aacenc_psy_config_t {
  std::int32_t band_count;
  std::int32_t active_bands;
  std::int32_t band_offsets[kAacencMaxLongBands + 1];
  std::int32_t thr_quiet[kAacencMaxLongBands];
  std::int32_t pre_echo_rise;
  std::int32_t pre_echo_floor;
  std::int32_t lowpass_line;
  std::int32_t energy_ceiling;
  std::int32_t ratio;
  std::int32_t spread_down[kAacencMaxLongBands];
  std::int32_t spread_up[kAacencMaxLongBands];
  std::int32_t spread_down_energy[kAacencMaxLongBands];
  std::int32_t spread_up_energy[kAacencMaxLongBands];
  std::int32_t min_snr[kAacencMaxLongBands];
  std::int32_t barks[kAacencMaxLongBands];
  aacenc_tns_config_t tns;
};

int aacenc_band_offsets(std::int32_t rate, std::int32_t block_type, std::int32_t* offsets, std::int32_t* count);
void aacenc_band_barks(int n, const std::int32_t* offsets, int lines, std::int32_t rate, std::int32_t* out);
std::int32_t aacenc_bark_of_freq(std::int32_t f);
void aacenc_band_thr_quiet(int n, const std::int32_t* offsets, const std::int32_t* barks, std::int32_t* out);
void aacenc_band_spreading(int n, const std::int32_t* barks, aacenc_psy_config_t* cfg, std::int32_t q,
                           std::int32_t block_type);
void aacenc_band_min_snr(std::int32_t q, std::int32_t rate, int lines, const std::int32_t* offsets,
                         const std::int32_t* barks, int n, std::int32_t* out);
std::int32_t aacenc_freq_to_band(std::int32_t f, std::int32_t rate, int n, const std::int32_t* offsets);
std::int32_t aacenc_tns_max_bands(std::int32_t rate, std::int32_t block_type);
void aacenc_tns_rate_params(std::int32_t q, std::int32_t channels, std::int32_t block_type, std::int32_t* out);
void aacenc_tns_acf_window(std::int32_t* out, int count, std::int32_t rate, std::int32_t block_type, std::int32_t p);

// Long (block type 0) or short (2) configuration with its TNS part.
int aacenc_psy_config_build(aacenc_psy_config_t* cfg, std::int32_t block_type, std::int32_t rate,
                            std::int32_t bit_rate, std::int32_t channels, std::int32_t tns_enabled,
                            std::int32_t bandwidth);
// What a new bit rate changes; the lowpass line stays.
int aacenc_psy_config_rebuild(aacenc_psy_config_t* cfg, std::int32_t block_type, std::int32_t rate,
                              std::int32_t bit_rate, std::int32_t channels);
