// Scalefactor estimation of the AAC-LC core: a quantiser gain per band from
// its threshold and root sum, refined against the measured distortion and
// smoothed so that scalefactor differences stay cheap.
#pragma once

#include <cstdint>

#include "aacenc_psy.h"
#include "aacenc_sections.h"

constexpr std::int16_t kAacencNoGain = -32768;

struct aacenc_coded_channel_t {
  std::int16_t* quantized;      // 1024 lines
  std::uint16_t* max_value;     // per band
  std::int16_t* scalefactors;   // per band: global gain minus the band's gain
  std::int32_t global_gain;
  std::int32_t spectrum_scale;
  std::int32_t grouping_mask;
  aacenc_section_data_t section;
  std::int32_t window_shape;
};

// Working record of one channel's scalefactor search.
struct aacenc_scf_band_t {
  std::int16_t gain[60];
  std::int16_t min_gain[60];
  std::int32_t distortion[60];
  std::int16_t last_tried[60];
  std::int32_t relevant[60];  // bit-estimate line term, kAacencNoGain until needed
};

// Scalefactor differences and global gain of each channel; lines of bands
// that get no gain are cleared.
void aacenc_choose_scalefactors(aacenc_psy_channel_result_t* out, aacenc_coded_channel_t* coded,
                                const std::int32_t root[2][60], const std::int32_t lines[2][60], int channels,
                                std::int32_t quant_effort);

// The smoothing passes over one channel's gains (invalid bands hold
// kAacencNoGain).
void aacenc_lower_lone_scf(aacenc_scf_band_t* s, const aacenc_psy_channel_result_t* out, const std::int32_t* root,
                           const std::int32_t* lines, const std::int32_t* magnitudes);
void aacenc_lower_scf_runs(aacenc_scf_band_t* s, const aacenc_psy_channel_result_t* out, const std::int32_t* root,
                           const std::int32_t* lines, const std::int32_t* magnitudes);
// Estimated bits of a band at a gain (the relevant-line term cached in s).
std::int32_t aacenc_scf_band_bits(aacenc_scf_band_t* s, const aacenc_psy_channel_result_t* out,
                                  const std::int32_t* root, const std::int32_t* lines, int band, std::int32_t gain);
