// The quantiser of the AAC-LC core: a band's lines at a quantiser gain a
// (magnitude q stands for q^(4/3) * 2^(a/4) as a Q31 fraction).
#pragma once

#include <cstdint>

// Returns the largest magnitude; values above 32767 are held there.
std::int32_t aacenc_quantize_lines(std::int32_t gain, int count, const std::int32_t* lines, std::int16_t* out);

// Every coded band of every group at global gain minus its scalefactor;
// bands at or above max sfb per group are left as they are.
std::int32_t aacenc_quantize_spectrum(std::int32_t band_count, std::int32_t max_sfb_per_group,
                                      std::int32_t sfb_per_group, const std::int32_t* offsets,
                                      const std::int32_t* spectrum, std::int32_t global_gain,
                                      const std::int16_t* scalefactors, std::int16_t* quantized,
                                      std::uint16_t* max_values);

// Squared quantisation error of a band's magnitudes at a gain, as a Q31 sum
// (saturating); 0x7FFFFFFF for an empty band.
std::int32_t aacenc_band_distortion(const std::int32_t* magnitudes, int count, std::int32_t gain);
