// The AAC-LC core's bitstream writer: one raw data block per frame from the
// element list, the coded channels and the frame's bit totals.
#pragma once

#include <cstdint>

#include "aacenc_core_adts.h"
#include "aacenc_fx.h"
#include "aacenc_qc.h"

// Ancillary data carried in a DSE (used only when enabled).
struct aacenc_dse_t {
  std::int32_t enable;
  std::int32_t unused;
  std::int32_t rate;
  std::int32_t max_data_bits;
  std::int32_t* ext_count;  // the caller's extension count, lowered by the bytes written
  std::int32_t dse_bits;
  std::int32_t data_bits;
  const std::uint8_t* data;
};

struct aacenc_frame_write_t {
  const aacenc_element_list_t* list;
  const aacenc_coded_channel_t* coded;        // by channel index
  const aacenc_element_bits_t* bits;          // by element, after the frame was settled
  const aacenc_psy_channel_result_t* psy;     // by channel index
  const aacenc_psy_element_result_t* psy_el;  // by element
  aacenc_rate_ctrl_t* qc;
  aacenc_adts_header_t* adts;
  aacenc_crc_region_t* regions;
  const std::uint8_t* ext;  // extension bytes for the fill elements
  aacenc_dse_t* dse;
};

// 0; 1 without writing when |diff| > 60.
int aacenc_write_scf_delta(int diff, bitbuf_t* bb);
void aacenc_write_band_lines(const std::int16_t* values, int count, int codebook, bitbuf_t* bb);
// individual_channel_stream(); returns the bits written.
std::int32_t aacenc_write_channel_stream(int common_window, const aacenc_coded_channel_t* ch,
                                         const std::int32_t* band_offsets, const aacenc_tns_coded_t* tns,
                                         bitbuf_t* bb);
// Frame bits the settled totals add up to (without DSE bits).
std::int32_t aacenc_frame_total_bits(const aacenc_element_list_t* list, const aacenc_element_bits_t* bits,
                                     std::int32_t static_header_bits);
// 0; 1 for an element type it cannot write; -1 for a DSE over 510 bytes or
// when the written bits differ from the totals.
int aacenc_write_frame(bitbuf_t* bb, const aacenc_frame_write_t& f, std::int32_t* header_bits,
                       std::int32_t* element_bits);
