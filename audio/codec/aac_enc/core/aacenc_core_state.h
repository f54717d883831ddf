// The AAC-LC core's records, carved from the encoder's work memory by the
// open; the frame driver's state between frames.
#pragma once

#include <cstdint>

#include "aacenc_core.h"
#include "aacenc_core_bitstream.h"
#include "aacenc_psy.h"
#include "aacenc_stereo.h"

struct aac_core_mem_t {
  std::uint8_t* spectrum[2];  // scratch B
  std::uint8_t* psy_extra;    // scratch B
  std::uint8_t* pe;           // scratch B
  std::uint8_t* quantized;    // scratch A, both channels
  std::uint8_t* history;      // arena, both channels
  std::uint8_t* bands[2];     // arena: max values and scalefactors of each channel
  std::uint8_t* transform;    // arena: transform and TNS work area
};

struct aacenc_stream_summary_t {
  std::int32_t channels, bit_rate, sample_rate, profile, one, option2, option3;
};

struct aac_core_t {
  aacenc_core_cfg_t cfg;
  aacenc_dse_t dse;
  aacenc_element_list_t list;
  aacenc_rate_ctrl_t qc;
  aacenc_crc_region_t regions[kAacencCrcRegions];
  aacenc_crc_state_t crc;
  aacenc_coded_channel_t coded[2];
  aacenc_element_bits_t bits[3];
  aacenc_psy_element_result_t psy_el[3];
  aacenc_psy_channel_result_t psy_out[2];
  aacenc_psy_config_t lng, shrt;
  aacenc_psy_channel_t psy_ch[2];
  aacenc_tns_analysis_t tns[2];
  std::int32_t* scratch;
  aacenc_adts_header_t adts;
  aacenc_stream_summary_t summary;
  aacenc_stereo_width_t width[3];
  bitbuf_t bb;
  bitbuf_t* bbp;
  std::int32_t mode;
  std::int32_t psy_bandwidth;
  aac_core_mem_t* mem_ptr;
  aac_core_mem_t mem;
};
