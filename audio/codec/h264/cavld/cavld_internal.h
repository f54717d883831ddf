// The CAVLD transcoder's pieces, open to its tests: the bit reader, the
// records carved from the work memory, the NAL unit walk and the framing
// writes of the output stream.
#pragma once

#include <cstdint>

#include "codec/cavld.h"
#include "soc/dram.h"

// MSB-first reader over a contiguous NAL payload (DRAM address ptr). The
// cache holds the next bits most significant first and refills a byte at a
// time while at most 24 bits are valid; reads past the payload give zero
// bits and show as consumed > total_bits.
struct cavld_bitreader_t {
  std::uint32_t cache;
  std::uint32_t count;
  std::uint32_t ptr;
  std::uint32_t consumed;
  std::uint32_t avail;       // payload bytes not yet taken into the cache
  std::uint32_t total_bits;  // of the payload
};
static_assert(sizeof(cavld_bitreader_t) <= 32);

void cavld_reader_start(cavld_bitreader_t* r, std::uint32_t addr, std::uint32_t bytes);
// Tops the cache up to at least 25 valid bits, the bytes it needs taken
// from the payload at once (zeros past its end).
void cavld_reader_fill_tail(cavld_bitreader_t* r);
inline void cavld_reader_fill(cavld_bitreader_t* r) {
  if (r->count > 24) return;
  const unsigned k = (32 - r->count) >> 3;
  if (r->avail >= 4) {
    // The usual case: a word of payload ahead, its first k bytes taken.
    const auto* p = static_cast<const std::uint8_t*>(dram_span(r->ptr, 4));
    const std::uint32_t w = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                            static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    r->cache |= w >> (32 - 8 * k) << (32 - r->count - 8 * k);
    r->count += 8 * k;
    r->ptr += k;
    r->avail -= k;
  } else {
    cavld_reader_fill_tail(r);
  }
}
// n from 0 to 24.
inline std::uint32_t cavld_take_bits(cavld_bitreader_t* r, unsigned n) {
  cavld_reader_fill(r);
  if (n == 0) return 0;
  const std::uint32_t v = r->cache >> (32 - n);
  r->cache <<= n;
  r->count -= n;
  r->consumed += n;
  return v;
}
// The next 32 bits, at least 25 of them valid.
inline std::uint32_t cavld_peek_bits(cavld_bitreader_t* r) {
  cavld_reader_fill(r);
  return r->cache;
}
// Steps over n bits of a peek (n up to the valid ones).
inline void cavld_skip_bits(cavld_bitreader_t* r, unsigned n) {
  r->cache = n == 32 ? 0 : r->cache << n;
  r->count -= n;
  r->consumed += n;
}
std::uint32_t cavld_get_bits(cavld_bitreader_t* r, unsigned n, const char* name);  // n up to 24
std::uint32_t cavld_get_bit(cavld_bitreader_t* r, const char* name);
std::uint32_t cavld_get_ue(cavld_bitreader_t* r, const char* name);
std::int32_t cavld_get_se(cavld_bitreader_t* r, const char* name);
inline bool cavld_reader_overrun(const cavld_bitreader_t* r) { return r->consumed > r->total_bits; }

struct cavld_sps_t {
  std::uint8_t valid, profile_idc, constraint[4], level_idc, chroma_format_idc, bit_depth_luma_minus8,
      bit_depth_chroma_minus8, pad[2];
  std::uint32_t log2_max_frame_num_minus4, pic_order_cnt_type, log2_max_pic_order_cnt_lsb_minus4,
      delta_pic_order_always_zero_flag;
  std::int32_t offset_for_non_ref_pic, offset_for_top_to_bottom_field;
  std::uint32_t num_ref_frames_in_pic_order_cnt_cycle;
  std::int32_t offset_for_ref_frame[255];
  std::uint32_t num_ref_frames, gaps_in_frame_num_value_allowed_flag, pic_width_in_mbs_minus1,
      pic_height_in_map_units_minus1, frame_mbs_only_flag, direct_8x8_inference_flag, frame_cropping_flag,
      frame_crop_offset[4], vui_parameters_present_flag;
};
static_assert(sizeof(cavld_sps_t) <= 1280);

struct cavld_pps_t {
  std::uint8_t valid, pic_parameter_set_id, seq_parameter_set_id, entropy_coding_mode_flag, pic_order_present_flag,
      pad[3];
  std::uint32_t num_slice_groups_minus1, num_ref_idx_l0_active_minus1, num_ref_idx_l1_active_minus1,
      weighted_pred_flag, weighted_bipred_idc;
  std::int32_t pic_init_qp_minus26, pic_init_qs_minus26, chroma_qp_index_offset, second_chroma_qp_index_offset;
  std::uint32_t deblocking_filter_control_present_flag, constrained_intra_pred_flag,
      redundant_pic_cnt_present_flag;
};
static_assert(sizeof(cavld_pps_t) <= 128);

struct cavld_marking_t {
  std::uint32_t no_output_of_prior_pics_flag, long_term_reference_flag, adaptive_ref_pic_buffering_flag;
  std::uint32_t operations;  // memory_management_control_operation entries read
  std::uint32_t first_ops[4];
};
static_assert(sizeof(cavld_marking_t) <= 32);

struct cavld_nal_t {
  std::uint32_t four;  // 4
  std::uint32_t length;
  std::uint32_t nal_unit_type, nal_ref_idc;
  std::uint32_t spare;
  std::uint32_t header;  // DRAM address of the header byte
};
static_assert(sizeof(cavld_nal_t) <= 32);

// Slice and picture state; word 0 is the slice reader, word 3 the row table.
struct cavld_pic_t {
  std::uint32_t reader, cur_mb, slice_type, row_table;
  std::uint32_t first_mb_in_slice, pic_parameter_set_id, mb_x, mb_y;
  std::int32_t skip_run;
  std::uint32_t p8x8ref0, num_ref_active, idr, nal_ref_idc;
  std::uint32_t frame_num, idr_pic_id, pic_order_cnt_lsb;
  std::int32_t delta_pic_order_cnt_bottom, delta_pic_order_cnt[2];
  std::uint32_t redundant_pic_cnt, num_ref_idx_override_flag, ref_pic_list_reordering_flag_l0;
  std::int32_t slice_qp_delta;
  std::uint32_t disable_deblocking_filter_idc;
  std::int32_t slice_alpha_c0_offset_div2, slice_beta_offset_div2;
  std::uint32_t max_frame_num, pic_width_in_mbs, pic_height_in_map_units, frame_height_in_mbs, pic_size_in_mbs;
  std::uint32_t luma_width, luma_height, chroma_format_idc, chroma_blocks, chroma_dc_positions, profile_idc;
  std::uint32_t started, sps_active, pps_active, sps_generation, derived_generation;
  std::uint32_t ctx_luma, ctx_chroma;
};
static_assert(sizeof(cavld_pic_t) <= 256);

// Work-memory carving (offsets from work_mem).
enum : std::uint32_t {
  kCavldSpsReaderAt = 0,
  kCavldPpsReaderAt = 32,
  kCavldSpsAt = 64,
  kCavldPpsAt = 1344,
  kCavldMarkingAt = 1472,
  kCavldNalAt = 1504,
  kCavldSliceReaderAt = 1536,
  kCavldMbAt = 1600,
  kCavldPicAt = 1856,
  kCavldRowTableAt = 2112,
  kCavldContextAt = 3712,
  kCavldContextLumaBytes = 16 * kCavldMaxMbs,
  kCavldContextChromaBytes = 8 * kCavldMaxMbs,
};
static_assert(kCavldContextAt + kCavldContextLumaBytes + kCavldContextChromaBytes == kCavldWorkBytes);
static_assert(kCavldWorkBytes <= 0xA000);

// A {length, code} entry of a run-size (T.81 K.5 / K.6) code.
struct cavld_rs_code_t {
  std::uint32_t code : 24;  // up to 16 bits, 17 with a trailing one's amplitude bit
  std::uint32_t len : 8;
};

// Output state: pending coefficient bits, the framing word count, the data
// unit's fields and the run-size code tables: {length, code} by run (0..15)
// and size (0..10), and for the trailing ones by run, each code shifted up
// one bit to take the amplitude bit. Writes that would pass out_buf's end
// set overflow.
struct cavld_out_t {
  std::uint32_t pending, pending_bits, end_of_sequence, words, wp;
  std::uint32_t payload_start, length_field, offset_field;
  cavld_rs_code_t luma[16][11], chroma[16][11];
  cavld_rs_code_t luma_t1[16], chroma_t1[16];
  std::uint32_t overflow;
};
extern cavld_out_t cavld_out;

// Macroblock record (one, reused for each macroblock). Classes: 0 P_Skip,
// 1 one 16x16 partition, 2 and 3 16x8 and 8x16, 8 four 8x8 partitions, 9
// intra 4x4, 10 intra 16x16. A 16x16 partition keeps its mvd and reference
// in block 0. pred_codes: the intra 4x4 prediction codes of blocks 0-3,
// 4-7, 8-11, 12-15, first block in the top nibble, 8 = the predicted mode.
struct cavld_mb_t {
  std::uint8_t mb_class;
  std::uint8_t l0_use[4];
  std::int8_t qp_delta;
  std::uint8_t i16_pred_mode, chroma_pred_mode, cbp;
  std::uint8_t pad[3];
  std::int32_t mvd_x[4], mvd_y[4];
  std::uint8_t ref_idx[4];
  std::uint16_t pred_codes[4];
  std::uint8_t first_row, first_col, last;
};
static_assert(sizeof(cavld_mb_t) <= 256);

enum : std::uint8_t {
  kCavldMbSkip = 0,
  kCavldMb16x16 = 1,
  kCavldMb16x8 = 2,
  kCavldMb8x16 = 3,
  kCavldMb8x8 = 8,
  kCavldMbIntra4x4 = 9,
  kCavldMbIntra16x16 = 10,
};

// One decoded residual block: levels from the highest-frequency coefficient
// down; run[i] the zeros between coefficient i and the next lower one (for
// the last, the zeros below it); positions the block's scan positions.
struct cavld_block_t {
  std::int32_t level[16];
  std::uint8_t run[16];
  std::uint32_t total, trailing, total_zeros, positions;
};

// The carved records (valid after cavld_setup).
cavld_sps_t* cavld_sps();
cavld_pps_t* cavld_pps();
cavld_pic_t* cavld_pic();
cavld_nal_t* cavld_nal();
cavld_marking_t* cavld_marking();
cavld_mb_t* cavld_mb();

void cavld_put_word(std::uint32_t w);
// One word of NAL bytes from bytes[0..], of which bits remain: the bits
// beyond them are zeroed. Answers the bits taken (at most 32).
unsigned cavld_put_nal_words(const std::uint8_t* bytes, std::uint32_t bits);
// 0: a slice started (its header and the data unit header written); -1: an
// error (errors says why).
int cavld_next_nal(void);
void cavld_slice_end(void);

// The next bits of the reader, most significant first: at least 25 valid.
std::uint32_t cavld_show_bits(cavld_bitreader_t* r);
// Fills the run-size code tables of cavld_out from T.81 K.5 and K.6.
void cavld_build_run_size_tables(void);
// Macroblock layer. Each answers 0, or -1 after setting errors: 2 for a
// macroblock the module does not take, 4 for a read past the payload.
int cavld_mb_header(cavld_pic_t* pic);
void cavld_mb_record_out(const cavld_mb_t* mb);
int cavld_mb_residual(cavld_pic_t* pic);
// One block's run-size codes (K.5 for luma, K.6 for chroma), from the
// highest-frequency coefficient down.
void cavld_put_luma_block(const cavld_block_t* b);
void cavld_put_chroma_block(const cavld_block_t* b);
// Pads the pending coefficient bits with 1 bits to a word and writes it.
void cavld_flush_bits(void);
