// Quantisation and coding of an element of the AAC-LC core: the fixed side
// information an element costs before its spectrum.
#pragma once

#include <cstdint>

#include "aacenc_psy.h"
#include "aacenc_tns.h"

// Bits of tns_data() for a channel's TNS at a window sequence.
std::int32_t aacenc_tns_side_bits(const aacenc_tns_coded_t* tns, std::int32_t window_sequence);

// Static side bits of an element of one (SCE, LFE) or two (CPE) channels.
std::int32_t aacenc_side_info_bits(const aacenc_psy_channel_result_t* channels,
                                   const aacenc_psy_element_result_t* element, int channel_count);

// Bits of the fill element carrying n ancillary bytes (0 for none).
std::int32_t aacenc_anc_bits(std::int32_t bytes);
