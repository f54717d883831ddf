// CAVLD slice transcoder: the NAL unit walk, parameter sets, slice header
// and the framing of the output stream.
#include "codec/cavld.h"

#include <bit>
#include <cstring>

#include "cavld_internal.h"
#include "soc/dram.h"

// Settings and progress that outlast one call: the input window and its cursor, the output buffer
// and the committed output position, and the collected error bits.
cavld_cfg_t cavld_cfg;
// State of the output being written by the current call. cavld_decode_slice sets it up afresh and
// copies wp back to cavld_cfg.out_pos only once the whole picture is out.
cavld_out_t cavld_out;

namespace {

// Carved addresses (DRAM) of the work memory's pieces.
struct Carve {
  // cavld_setup fills this with a positional list, so the order of the members here must match the
  // order there.
  std::uint32_t sps_reader, pps_reader, sps, pps, marking, nal, slice_reader, mb, pic, rows, ctx;
} g_mem;

// Views the DRAM at addr as a T. The work memory is kept as addresses and resolved on each use, so
// nothing here holds a host pointer between calls.
template <typename T>
T* at(std::uint32_t addr) {
  return static_cast<T*>(dram_span(addr, sizeof(T)));
}

cavld_bitreader_t* sps_reader() { return at<cavld_bitreader_t>(g_mem.sps_reader); }
cavld_bitreader_t* pps_reader() { return at<cavld_bitreader_t>(g_mem.pps_reader); }
cavld_bitreader_t* slice_reader() { return at<cavld_bitreader_t>(g_mem.slice_reader); }

// Bits are only ORed in, so old errors stay set. Control flow therefore follows return codes and
// cavld_out.overflow, not this field.
void flag(std::uint32_t bits) { cavld_cfg.errors |= bits; }

constexpr std::uint32_t kStartCode = 0x00000001u;

// Writes bits of a contiguous byte run as NAL words.
void put_nal_bits(std::uint32_t addr, std::uint32_t bits) {
  // The bit count rounds up to whole bytes: 45 bits need a span of 6.
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, (bits + 7) / 8));
  while (bits > 0) {
    // Each pass takes at most 32 bits, so 45 bits go out as 32 and then 13, the second word padded
    // with zeros. The count comes back even when the write is refused, so the loop ends in that
    // case too.
    const unsigned took = cavld_put_nal_words(p, bits);
    p += 4;
    bits -= took;
  }
}

// Sets byte k of the stream that starts at the word at addr.
void set_stream_byte(std::uint32_t addr, std::uint32_t k, std::uint8_t v) {
  // Stream bytes are numbered from the top of each word, whatever the host's byte order, so the
  // byte is reached by a shift and not by its address. Byte 5 is in the word at addr + 4, with
  // shift 16.
  const std::uint32_t word = addr + k / 4 * 4;
  const unsigned shift = 24 - 8 * (k % 4);
  std::uint32_t w;
  std::memcpy(&w, dram_span(word, 4), 4);
  w = (w & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(v) << shift);
  std::memcpy(dram_span(word, 4), &w, 4);
}

// Writes byte by byte because the value may straddle two words. With first_byte 1, the value 0x120
// turns the words 3B000000 00000000 into 3B000001 20000000.
void put_be32_at(std::uint32_t addr, std::uint32_t first_byte, std::uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) set_stream_byte(addr, first_byte + i, static_cast<std::uint8_t>(v >> (24 - 8 * i)));
}

// Reads the fields in stream order into a record cleared beforehand. valid is set only at the end,
// so any refusal on the way leaves a set that start_slice will not use.
int parse_sps(std::uint32_t payload, std::uint32_t bytes) {
  cavld_sps_t* s = cavld_sps();
  cavld_bitreader_t* r = sps_reader();
  std::memset(s, 0, sizeof *s);
  cavld_reader_start(r, payload, bytes);
  s->profile_idc = static_cast<std::uint8_t>(cavld_get_bits(r, 8, "SPS: profile_idc"));
  // Tested before the rest is read, because other profiles can carry extra fields that this
  // sequence of reads does not expect.
  if (s->profile_idc != 66) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  for (auto& c : s->constraint) c = static_cast<std::uint8_t>(cavld_get_bit(r, "SPS: constraint_set_flag"));
  cavld_get_bits(r, 4, "SPS: reserved_zero_4bits");
  s->level_idc = static_cast<std::uint8_t>(cavld_get_bits(r, 8, "SPS: level_idc"));
  cavld_get_ue(r, "SPS: seq_parameter_set_id");
  // Not coded in a Baseline set, where 4:2:0 is implied.
  s->chroma_format_idc = 1;
  s->log2_max_frame_num_minus4 = cavld_get_ue(r, "SPS: log2_max_frame_num_minus4");
  s->pic_order_cnt_type = cavld_get_ue(r, "SPS: pic_order_cnt_type");
  // The limit of 12 keeps frame_num at 16 bits or fewer, both for the read in parse_slice_header
  // and for the shift in derive_geometry.
  if (s->log2_max_frame_num_minus4 > 12 || s->pic_order_cnt_type > 2) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  if (s->pic_order_cnt_type == 0) {
    s->log2_max_pic_order_cnt_lsb_minus4 = cavld_get_ue(r, "SPS: log2_max_pic_order_cnt_lsb_minus4");
    if (s->log2_max_pic_order_cnt_lsb_minus4 > 12) {
      flag(CAVLD_ERR_UNSUPPORTED);
      return -1;
    }
  } else if (s->pic_order_cnt_type == 1) {
    s->delta_pic_order_always_zero_flag = cavld_get_bit(r, "SPS: delta_pic_order_always_zero_flag");
    s->offset_for_non_ref_pic = cavld_get_se(r, "SPS: offset_for_non_ref_pic");
    s->offset_for_top_to_bottom_field = cavld_get_se(r, "SPS: offset_for_top_to_bottom_field");
    s->num_ref_frames_in_pic_order_cnt_cycle = cavld_get_ue(r, "SPS: num_ref_frames_in_pic_order_cnt_cycle");
    // The record keeps 255 offsets; a longer cycle would overrun it.
    if (s->num_ref_frames_in_pic_order_cnt_cycle > 255) {
      flag(CAVLD_ERR_UNSUPPORTED);
      return -1;
    }
    for (std::uint32_t i = 0; i < s->num_ref_frames_in_pic_order_cnt_cycle; ++i)
      s->offset_for_ref_frame[i] = cavld_get_se(r, "SPS: offset_for_ref_frame");
  }
  s->num_ref_frames = cavld_get_ue(r, "SPS: num_ref_frames");
  s->gaps_in_frame_num_value_allowed_flag = cavld_get_bit(r, "SPS: gaps_in_frame_num_value_allowed_flag");
  s->pic_width_in_mbs_minus1 = cavld_get_ue(r, "SPS: pic_width_in_mbs_minus1");
  s->pic_height_in_map_units_minus1 = cavld_get_ue(r, "SPS: pic_height_in_map_units_minus1");
  s->frame_mbs_only_flag = cavld_get_bit(r, "SPS: frame_mbs_only_flag");
  // Field coding would add a flag here and more fields in the slice header, which
  // parse_slice_header does not read.
  if (s->frame_mbs_only_flag == 0) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  s->direct_8x8_inference_flag = cavld_get_bit(r, "SPS: direct_8x8_inference_flag");
  s->frame_cropping_flag = cavld_get_bit(r, "SPS: frame_cropping_flag");
  if (s->frame_cropping_flag != 0)
    for (auto& o : s->frame_crop_offset) o = cavld_get_ue(r, "SPS: frame_crop_offset");
  s->vui_parameters_present_flag = cavld_get_bit(r, "SPS: vui_parameters_present_flag");
  // One check is enough for all the fields above: reads past the end give zeros and still raise
  // the consumed count. Parsing stops at the VUI flag, as nothing after it is used.
  if (cavld_reader_overrun(r)) {
    flag(CAVLD_ERR_BOUNDS);
    return -1;
  }
  // The context and the row table hold 1350 macroblocks, and the row
  // table's byte holds rows 0 to 255.
  const std::uint64_t w = static_cast<std::uint64_t>(s->pic_width_in_mbs_minus1) + 1;
  // Widened to 64 bits before adding 1, so that neither the sum nor the product below can wrap
  // round to a small value and pass the size test.
  const std::uint64_t h = static_cast<std::uint64_t>(s->pic_height_in_map_units_minus1) + 1;
  // A picture 4 macroblocks wide and 300 high has only 1200 of them, yet it is refused because its
  // row numbers do not fit a byte.
  if (w * h > kCavldMaxMbs || h > 256) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  auto* rows = static_cast<std::uint8_t*>(dram_span(g_mem.rows, kCavldMaxMbs));
  // Maps a macroblock address to its row: with w 45, address 100 is in row 2.
  for (std::uint32_t a = 0; a < w * h; ++a) rows[a] = static_cast<std::uint8_t>(a / w);
  s->valid = 1;
  // Makes start_slice see that its derived geometry is out of date and compute it again.
  ++cavld_pic()->sps_generation;
  return 0;
}

// Has three outcomes: -1 with an error flagged, 0 with a usable set, and 0 with valid still 0 when
// slice groups are present. There is one record, so a newly parsed set replaces the previous one.
int parse_pps(std::uint32_t payload, std::uint32_t bytes) {
  cavld_pps_t* p = cavld_pps();
  cavld_bitreader_t* r = pps_reader();
  std::memset(p, 0, sizeof *p);
  cavld_reader_start(r, payload, bytes);
  const std::uint32_t pps_id = cavld_get_ue(r, "PPS: pic_parameter_set_id");
  const std::uint32_t sps_id = cavld_get_ue(r, "PPS: seq_parameter_set_id");
  // Checked before the ids are narrowed to bytes; otherwise an id of 256 would be stored as 0 and
  // match slices that name set 0.
  if (pps_id > 255 || sps_id > 31) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  p->pic_parameter_set_id = static_cast<std::uint8_t>(pps_id);
  p->seq_parameter_set_id = static_cast<std::uint8_t>(sps_id);
  p->entropy_coding_mode_flag = static_cast<std::uint8_t>(cavld_get_bit(r, "PPS: entropy_coding_mode_flag"));
  if (p->entropy_coding_mode_flag != 0) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  p->pic_order_present_flag = static_cast<std::uint8_t>(cavld_get_bit(r, "PPS: pic_order_present_flag"));
  p->num_slice_groups_minus1 = cavld_get_ue(r, "PPS: num_slice_groups_minus1");
  if (p->num_slice_groups_minus1 > 7) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  // The slice group map that follows is not read, so the fields after it
  // cannot be found: the set stays invalid and a slice using it is refused.
  if (p->num_slice_groups_minus1 > 0) return 0;
  p->num_ref_idx_l0_active_minus1 = cavld_get_ue(r, "PPS: num_ref_idx_l0_active_minus1");
  p->num_ref_idx_l1_active_minus1 = cavld_get_ue(r, "PPS: num_ref_idx_l1_active_minus1");
  p->weighted_pred_flag = cavld_get_bit(r, "PPS: weighted_pred_flag");
  p->weighted_bipred_idc = cavld_get_bits(r, 2, "PPS: weighted_bipred_idc");
  // Weighted prediction would put a weight table into the slice header, and parse_slice_header has
  // no step for one.
  if (p->weighted_pred_flag != 0 || p->weighted_bipred_idc != 0) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  p->pic_init_qp_minus26 = cavld_get_se(r, "PPS: pic_init_qp_minus26");
  p->pic_init_qs_minus26 = cavld_get_se(r, "PPS: pic_init_qs_minus26");
  p->chroma_qp_index_offset = cavld_get_se(r, "PPS: chroma_qp_index_offset");
  // The second offset is coded only in an extension that is not read here; without it, it equals
  // the first.
  p->second_chroma_qp_index_offset = p->chroma_qp_index_offset;
  p->deblocking_filter_control_present_flag = cavld_get_bit(r, "PPS: deblocking_filter_control_present_flag");
  p->constrained_intra_pred_flag = cavld_get_bit(r, "PPS: constrained_intra_pred_flag");
  p->redundant_pic_cnt_present_flag = cavld_get_bit(r, "PPS: redundant_pic_cnt_present_flag");
  if (cavld_reader_overrun(r)) {
    flag(CAVLD_ERR_BOUNDS);
    return -1;
  }
  p->valid = 1;
  return 0;
}

// Reads the reference marking of a slice. An IDR picture has two flags; other pictures have one
// flag and, if it is set, a list of operations closed by 0. Returns -1 for an unknown operation or
// a list that runs off the payload.
int parse_ref_marking(cavld_bitreader_t* r, const cavld_pic_t* pic) {
  cavld_marking_t* m = cavld_marking();
  std::memset(m, 0, sizeof *m);
  if (pic->idr != 0) {
    m->no_output_of_prior_pics_flag = cavld_get_bit(r, "SH: no_output_of_prior_pics_flag");
    m->long_term_reference_flag = cavld_get_bit(r, "SH: long_term_reference_flag");
    return 0;
  }
  m->adaptive_ref_pic_buffering_flag = cavld_get_bit(r, "SH: adaptive_ref_pic_buffering_flag");
  if (m->adaptive_ref_pic_buffering_flag == 0) return 0;
  for (;;) {
    const std::uint32_t op = cavld_get_ue(r, "SH: memory_management_control_operation");
    if (op == 0) return 0;
    // An operation code outside the standard's, or a list that runs off
    // the payload, ends the walk.
    if (op > 6 || cavld_reader_overrun(r)) return -1;
    // Only the first four codes are kept, but the count goes on, so operations may exceed the
    // number of codes stored.
    if (m->operations < 4) m->first_ops[m->operations] = op;
    ++m->operations;
    // The operands are read to keep the reader in step and are then dropped. Operation 3 has two,
    // the picture number difference first and the frame index second, so the order of these tests
    // matters; operation 5 has none.
    if (op == 1 || op == 3) cavld_get_ue(r, "SH: difference_of_pic_nums_minus1");
    if (op == 2) cavld_get_ue(r, "SH: long_term_pic_num");
    if (op == 3 || op == 6) cavld_get_ue(r, "SH: long_term_frame_idx");
    if (op == 4) cavld_get_ue(r, "SH: max_long_term_frame_idx_plus1");
  }
}

// Continues where start_slice stopped, after the parameter set id, and relies on both sets being
// valid. The field order is the stream's. A -1 means a value out of range; start_slice tests for
// overrun first and then chooses which error to flag.
int parse_slice_header(cavld_bitreader_t* r) {
  cavld_pic_t* pic = cavld_pic();
  const cavld_sps_t* s = cavld_sps();
  const cavld_pps_t* p = cavld_pps();
  pic->frame_num = cavld_get_bits(r, s->log2_max_frame_num_minus4 + 4, "SH: frame_num");
  if (pic->idr != 0) pic->idr_pic_id = cavld_get_ue(r, "SH: idr_pic_id");
  if (s->pic_order_cnt_type == 0) {
    pic->pic_order_cnt_lsb = cavld_get_bits(r, s->log2_max_pic_order_cnt_lsb_minus4 + 4, "SH: pic_order_cnt_lsb");
    if (p->pic_order_present_flag != 0)
      pic->delta_pic_order_cnt_bottom = cavld_get_se(r, "SH: delta_pic_order_cnt_bottom");
  } else if (s->pic_order_cnt_type == 1 && s->delta_pic_order_always_zero_flag == 0) {
    pic->delta_pic_order_cnt[0] = cavld_get_se(r, "SH: delta_pic_order_cnt[0]");
    if (p->pic_order_present_flag != 0) pic->delta_pic_order_cnt[1] = cavld_get_se(r, "SH: delta_pic_order_cnt[1]");
  }
  if (p->redundant_pic_cnt_present_flag != 0) pic->redundant_pic_cnt = cavld_get_ue(r, "SH: redundant_pic_cnt");
  pic->num_ref_active = p->num_ref_idx_l0_active_minus1 + 1;
  if (pic->slice_type == 0) {
    pic->num_ref_idx_override_flag = cavld_get_bit(r, "SH: num_ref_idx_override_flag");
    if (pic->num_ref_idx_override_flag != 0)
      pic->num_ref_active = cavld_get_ue(r, "SH: num_ref_idx_l0_active_minus1") + 1;
  }
  // Zero can come about when the coded value is 0xFFFFFFFF, the failure result of cavld_get_ue,
  // and adding 1 wraps it.
  if (pic->slice_type == 0 && (pic->num_ref_active > 32 || pic->num_ref_active == 0)) return -1;
  // More than two references raises an error bit, but parsing goes on.
  if (pic->slice_type == 0 && pic->num_ref_active > 2) flag(CAVLD_ERR_REFS);
  if (pic->slice_type != 2) {
    pic->ref_pic_list_reordering_flag_l0 = cavld_get_bit(r, "SH: ref_pic_list_reordering_flag_l0");
    if (pic->ref_pic_list_reordering_flag_l0 != 0) {
      // At most one command per reference, then the closing 3.
      for (std::uint32_t n = 0;; ++n) {
        const std::uint32_t idc = cavld_get_ue(r, "SH: reordering_of_pic_nums_idc");
        if (idc == 3) break;
        if (idc > 3 || n >= pic->num_ref_active || cavld_reader_overrun(r)) return -1;
        // Commands 0 and 1 carry a picture number difference and 2 a long-term number. The values
        // are only skipped over.
        if (idc < 2)
          cavld_get_ue(r, "SH: abs_diff_pic_num_minus1");
        else
          cavld_get_ue(r, "SH: long_term_pic_num");
      }
    }
  }
  if (pic->nal_ref_idc != 0 && parse_ref_marking(r, pic) != 0) return -1;
  pic->slice_qp_delta = cavld_get_se(r, "SH: slice_qp_delta");
  // The slice's starting QP: an initial offset of 2 and a delta of -4 give 24. Only 0 to 51 is
  // accepted.
  const std::int32_t qp = 26 + p->pic_init_qp_minus26 + pic->slice_qp_delta;
  if (qp < 0 || qp > 51) return -1;
  // Values that hold when the set does not send the control fields: filter on, offsets zero. When
  // the value read is 1 the filter is off and no offsets follow in the stream.
  pic->disable_deblocking_filter_idc = 0;
  pic->slice_alpha_c0_offset_div2 = pic->slice_beta_offset_div2 = 0;
  if (p->deblocking_filter_control_present_flag != 0) {
    pic->disable_deblocking_filter_idc = cavld_get_ue(r, "SH: disable_deblocking_filter_idc");
    if (pic->disable_deblocking_filter_idc != 1) {
      pic->slice_alpha_c0_offset_div2 = cavld_get_se(r, "SH: slice_alpha_c0_offset_div2");
      pic->slice_beta_offset_div2 = cavld_get_se(r, "SH: slice_beta_offset_div2");
    }
  }
  return 0;
}

// Computes the picture's sizes from the stored sequence set. start_slice calls it for the first
// slice after a reset and whenever a new sequence set has been parsed.
void derive_geometry() {
  cavld_pic_t* pic = cavld_pic();
  const cavld_sps_t* s = cavld_sps();
  pic->max_frame_num = 1u << (s->log2_max_frame_num_minus4 + 4);
  pic->pic_width_in_mbs = s->pic_width_in_mbs_minus1 + 1;
  pic->pic_height_in_map_units = s->pic_height_in_map_units_minus1 + 1;
  pic->frame_height_in_mbs = (2 - s->frame_mbs_only_flag) * pic->pic_height_in_map_units;
  pic->pic_size_in_mbs = pic->pic_width_in_mbs * pic->frame_height_in_mbs;
  pic->luma_width = 16 * pic->pic_width_in_mbs;
  pic->luma_height = 16 * pic->frame_height_in_mbs;
  pic->chroma_format_idc = s->chroma_format_idc;
  // For chroma_format_idc 1 this is 2, which makes 4 DC positions. The mask turns the 1 that
  // format 0 would give into 0.
  pic->chroma_blocks = (1u << s->chroma_format_idc) & ~1u;
  pic->chroma_dc_positions = 2 * pic->chroma_blocks;
  pic->profile_idc = s->profile_idc;
  pic->ctx_luma = g_mem.ctx;
  // The chroma counts lie directly behind the luma counts in one context area.
  pic->ctx_chroma = g_mem.ctx + kCavldContextLumaBytes;
  pic->started = 1;
  pic->derived_generation = pic->sps_generation;
}

// Starts the slice whose header byte is at hdr (payload of bytes after it).
int start_slice(std::uint32_t hdr, std::uint32_t payload_bytes) {
  cavld_pic_t* pic = cavld_pic();
  const cavld_nal_t* nal = cavld_nal();
  cavld_bitreader_t* r = slice_reader();
  // NAL unit type 5 is a slice of an IDR picture.
  pic->idr = nal->nal_unit_type == 5 ? 1 : 0;
  pic->nal_ref_idc = nal->nal_ref_idc;
  cavld_reader_start(r, hdr + 1, payload_bytes);
  pic->first_mb_in_slice = cavld_get_ue(r, "SH: first_mb_in_slice");
  std::uint32_t type = cavld_get_ue(r, "SH: slice_type");
  // Types 5 to 9 repeat 0 to 4 with the promise that the whole picture has that type, so 7 becomes
  // 2 (I). A code of 10 becomes 5 and is refused below.
  if (type > 4) type -= 5;
  pic->pic_parameter_set_id = cavld_get_ue(r, "SH: pic_parameter_set_id");
  // Fields read past the payload are a cut unit, whatever they read as.
  if (cavld_reader_overrun(r)) {
    flag(CAVLD_ERR_BOUNDS);
    return -1;
  }
  // P and I only (B, SP and SI and codes past 9 are refused), one slice per
  // picture from macroblock 0, with the stored sets.
  const cavld_pps_t* p = cavld_pps();
  if ((type != 0 && type != 2) || pic->first_mb_in_slice != 0 || p->valid == 0 ||
      p->pic_parameter_set_id != pic->pic_parameter_set_id || cavld_sps()->valid == 0) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  pic->slice_type = type;
  // From here on cavld_next_nal still copies parameter sets to the output but no longer parses
  // them, until cavld_init or cavld_reset clears these flags.
  pic->pps_active = pic->sps_active = 1;
  if (pic->started == 0 || pic->derived_generation != pic->sps_generation) derive_geometry();
  // A header that runs off its payload is cut, whatever its values read as.
  const int header = parse_slice_header(r);
  if (cavld_reader_overrun(r)) {
    flag(CAVLD_ERR_BOUNDS);
    return -1;
  }
  if (header != 0) {
    flag(CAVLD_ERR_UNSUPPORTED);
    return -1;
  }
  pic->cur_mb = pic->first_mb_in_slice;
  // The slice NAL unit: header byte and slice header bits.
  cavld_put_word(kStartCode);
  // The reader started behind the header byte, so 8 bits are added for it. A slice header of 37
  // bits gives 45 bits, sent as two words with the rest of the second zero.
  put_nal_bits(hdr, 8 + r->consumed);
  // The data unit header; L and V are filled in as they become known.
  cavld_put_word(kStartCode);
  // Remembers where the unit starts. Its byte 0 is the 0x3B marker, bytes 1 to 4 take the length
  // from cavld_slice_end, and bytes 5 to 8 take the offset written below.
  cavld_out.length_field = cavld_out.wp;
  cavld_put_word(0x3B000000u);
  cavld_put_word(0);
  cavld_out.offset_field = cavld_out.wp - 4;
  cavld_put_word(0);
  std::uint32_t zero_words = 0;
  // A refused write does not count: stop at out_buf's end.
  while (cavld_out.overflow == 0 && cavld_out.words % 8 != 0) {
    cavld_put_word(0);
    ++zero_words;
  }
  // Must come before the offset is patched in, because after a refused write its place may lie
  // outside the buffer.
  if (cavld_out.overflow != 0) return -1;
  // The offset counts the bytes between its own field and the data: the 3 left in the third word
  // plus the padding. Three zero words give 15.
  put_be32_at(cavld_out.offset_field, 1, 3 + 4 * zero_words);
  // The coefficient-count context of the picture's macroblocks.
  std::memset(dram_span(pic->ctx_luma, 16 * pic->pic_size_in_mbs), 0, 16 * pic->pic_size_in_mbs);
  std::memset(dram_span(pic->ctx_chroma, 8 * pic->pic_size_in_mbs), 0, 8 * pic->pic_size_in_mbs);
  return 0;
}

}  // namespace

// The accessors look their address up in g_mem, so cavld_setup has to run before any of them.
cavld_sps_t* cavld_sps() { return at<cavld_sps_t>(g_mem.sps); }
cavld_pps_t* cavld_pps() { return at<cavld_pps_t>(g_mem.pps); }
cavld_pic_t* cavld_pic() { return at<cavld_pic_t>(g_mem.pic); }
cavld_nal_t* cavld_nal() { return at<cavld_nal_t>(g_mem.nal); }
cavld_marking_t* cavld_marking() { return at<cavld_marking_t>(g_mem.marking); }
cavld_mb_t* cavld_mb() { return at<cavld_mb_t>(g_mem.mb); }

// Prepares a reader over bytes at a DRAM address. The cache holds count unread bits at its top,
// avail counts the bytes not yet loaded, and consumed is compared with total_bits to detect
// reading past the end.
void cavld_reader_start(cavld_bitreader_t* r, std::uint32_t addr, std::uint32_t bytes) {
  r->cache = 0;
  r->count = 0;
  r->ptr = addr;
  r->consumed = 0;
  r->avail = bytes;
  r->total_bits = bytes * 8;
}

// Takes n bits from the top of the cache. consumed also grows past the payload's end, where the
// bits read as zeros, and that is how an overrun becomes visible to callers.
std::uint32_t cavld_get_bits(cavld_bitreader_t* r, unsigned n, const char*) {
  cavld_reader_fill(r);
  // Needed because the shift by 32 - n would be a shift by 32, which is undefined for a 32-bit
  // value; the test for n == 32 below has the same reason.
  if (n == 0) return 0;
  const std::uint32_t v = r->cache >> (32 - n);
  r->cache = n == 32 ? 0 : r->cache << n;
  r->count -= n;
  r->consumed += n;
  return v;
}

std::uint32_t cavld_get_bit(cavld_bitreader_t* r, const char* name) { return cavld_get_bits(r, 1, name); }

std::uint32_t cavld_get_ue(cavld_bitreader_t* r, const char* name) {
  // A code of up to 23 bits seen whole in the cache, its zeros and one
  // inside the payload: taken in two steps.
  const std::uint32_t c = cavld_peek_bits(r);
  const auto lz = static_cast<unsigned>(std::countl_zero(c));
  // For the bits 00101, lz is 2: three bits are skipped, the next two read 1, and the result is 3
  // + 1 = 4. Codes with more zeros, or too near the end, take the bit-by-bit path below.
  if (lz <= 11 && r->consumed + lz + 1 <= r->total_bits) {
    cavld_skip_bits(r, lz + 1);
    return (1u << lz) - 1 + cavld_take_bits(r, lz);
  }
  unsigned zeros = 0;
  while (cavld_get_bits(r, 1, name) == 0) {
    // 32 zeros is no code of 32 bits; past the payload the reader sees
    // only zeros, which its consumed count shows.
    if (++zeros == 32 || cavld_reader_overrun(r)) {
      // Pushes the reader past its end, so a malformed code inside the payload is caught by the
      // same overrun check as a truncated one.
      r->consumed = r->total_bits + 1;
      return 0xFFFFFFFFu;
    }
  }
  std::uint32_t suffix = 0;
  // Split so that no single read asks for more than 16 bits. With 20 zeros, the upper 4 bits of
  // the suffix come first and then the lower 16.
  if (zeros > 16) {
    suffix = cavld_get_bits(r, zeros - 16, name) << 16;
    suffix |= cavld_get_bits(r, 16, name);
  } else {
    suffix = cavld_get_bits(r, zeros, name);
  }
  return static_cast<std::uint32_t>((1ull << zeros) - 1 + suffix);
}

// The payload's last bytes, zeros past its end.
void cavld_reader_fill_tail(cavld_bitreader_t* r) {
  // Only whole bytes are loaded: with 5 bits cached, three bytes fit and the count becomes 29.
  // Afterwards the cache holds at least 25 bits.
  const unsigned k = (32 - r->count) >> 3;
  const unsigned have = r->avail < k ? r->avail : k;
  const std::uint8_t* p = have == 0 ? nullptr : static_cast<const std::uint8_t*>(dram_span(r->ptr, have));
  for (unsigned i = 0; i < k; ++i) {
    const std::uint32_t b = i < have ? p[i] : 0u;
    r->cache |= b << (24 - r->count);
    r->count += 8;
  }
  // Only real bytes move the address and avail, while count also includes the zero padding.
  r->ptr += have;
  r->avail -= have;
}

// Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2. The 64-bit
// sum keeps the largest code from wrapping.
std::int32_t cavld_get_se(cavld_bitreader_t* r, const char* name) {
  const std::uint32_t k = cavld_get_ue(r, name);
  const std::int64_t mag = (static_cast<std::int64_t>(k) + 1) / 2;
  return static_cast<std::int32_t>((k & 1) != 0 ? mag : -mag);
}

// Appends one word at wp. A word that would not fit inside out_buf is dropped: overflow is set
// while wp and words stay as they are, so a loop that waits for either to advance must also test
// overflow.
void cavld_put_word(std::uint32_t w) {
  const std::uint32_t end = cavld_cfg.out_buf + kCavldOutBufBytes;
  if (cavld_out.wp < cavld_cfg.out_buf || cavld_out.wp > end - 4) {
    flag(CAVLD_ERR_BOUNDS);
    cavld_out.overflow = 1;
    return;
  }
  std::memcpy(dram_span(cavld_out.wp, 4), &w, 4);
  cavld_out.wp += 4;
  ++cavld_out.words;
}

// Packs up to 32 bits into one output word, the first byte at the top, and returns how many it
// took. For 13 bits it reads two bytes and clears the low 19 bits of the word.
unsigned cavld_put_nal_words(const std::uint8_t* bytes, std::uint32_t bits) {
  const unsigned take = bits < 32 ? bits : 32;
  std::uint32_t w = 0;
  for (unsigned i = 0; i * 8 < take; ++i) w |= static_cast<std::uint32_t>(bytes[i]) << (24 - 8 * i);
  if (take < 32) w &= ~(0xFFFFFFFFu >> take);
  cavld_put_word(w);
  return take;
}

// Walks the units of the window until a slice has been started or something fails. Parameter sets
// are copied and parsed on the way, and unit types that are not handled are passed over. Returns 0
// only when start_slice has succeeded.
int cavld_next_nal(void) {
  cavld_cfg_t& c = cavld_cfg;
  for (;;) {
    // A unit needs its start code and header byte inside the window.
    if (c.cur < c.win_start || c.win_end < c.win_start || c.cur > c.win_end || c.win_end - c.cur < 4) {
      flag(CAVLD_ERR_START_CODE);
      return -1;
    }
    // win_end is the address of the last byte, not one past it, hence the 1.
    const std::uint32_t win_len = c.win_end - c.win_start + 1;
    auto* win = static_cast<std::uint8_t*>(dram_span(c.win_start, win_len));
    const std::uint32_t at = c.cur - c.win_start;
    if (win[at] != 0 || win[at + 1] != 0 || win[at + 2] != 0 || win[at + 3] != 1) {
      flag(CAVLD_ERR_START_CODE);
      return -1;
    }
    const std::uint32_t hdr = at + 4;
    // A header byte of 0x65 gives type 5 and reference value 3.
    const std::uint32_t type = win[hdr] & 0x1Fu;
    const std::uint32_t ref_idc = (win[hdr] >> 5) & 3u;
    std::uint32_t end = win_len;  // one past the unit, before its trailing zeros are stripped
    std::uint32_t next = win_len;
    // A slice is taken to run to the end of the window, without a search for another start code.
    // Only an end-of-sequence unit, 00 00 00 01 0A, in the very last five bytes is cut off; it is
    // noted for cavld_slice_end to write out again.
    if (type == 1 || type == 5) {
      if (win_len - hdr >= 6 && win[win_len - 5] == 0 && win[win_len - 4] == 0 && win[win_len - 3] == 0 &&
          win[win_len - 2] == 1 && win[win_len - 1] == 0x0A) {
        end = win_len - 5;
        cavld_out.end_of_sequence = 1;
      }
    } else {
      // Other units end at the next four-byte start code, or at the window's end if there is none.
      for (std::uint32_t i = hdr + 1; i + 3 < win_len; ++i)
        if (win[i] == 0 && win[i + 1] == 0 && win[i + 2] == 0 && win[i + 3] == 1) {
          end = next = i;
          break;
        }
    }
    while (end > hdr + 1 && win[end - 1] == 0) --end;
    c.consumed = next - at;
    // Moved on before the unit is parsed, so a refused unit is not met again on the next call.
    c.cur = c.win_start + next;
    // Emulation prevention out, in place.
    std::uint32_t out = hdr + 1, zeros = 0;
    // Drops the 3 that follows two zeros: 00 00 03 01 becomes 00 00 01. out never passes i, so
    // working in place is possible. The window's bytes are changed by this, and a second pass over
    // the same unit could remove genuine data.
    for (std::uint32_t i = hdr + 1; i < end; ++i) {
      const std::uint8_t b = win[i];
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      win[out++] = b;
    }
    cavld_nal_t* nal = cavld_nal();
    nal->four = 4;
    // Counts the header byte and the payload after unescaping, so the parsers are given one less.
    nal->length = out - hdr;
    nal->nal_unit_type = type;
    nal->nal_ref_idc = ref_idc;
    nal->spare = 0;
    nal->header = c.win_start + hdr;
    cavld_pic_t* pic = cavld_pic();
    // These units go to the output whole, each padded to full words; type 26 is copied without
    // being parsed.
    if (type == 7 || type == 8 || type == 26) {
      cavld_put_word(kStartCode);
      put_nal_bits(nal->header, nal->length * 8);
      int rc = 0;
      if (type == 7 && pic->sps_active == 0) rc = parse_sps(nal->header + 1, nal->length - 1);
      if (type == 8 && pic->pps_active == 0) rc = parse_pps(nal->header + 1, nal->length - 1);
      // This unit's refusal or output past out_buf ends the call; a flag
      // that an earlier picture left in the record (the caller may keep
      // them) does not.
      if (rc != 0 || cavld_out.overflow != 0) return -1;
    } else if (type == 1 || type == 5) {
      return start_slice(nal->header, nal->length - 1);
    }
  }
}

// Closes the data unit once the macroblocks are out: pads it with zero words to a multiple of 32
// bytes, fills in its length and writes the trailer.
void cavld_slice_end(void) {
  while (cavld_out.overflow == 0 && (cavld_out.wp - cavld_out.payload_start) % 32 != 0) cavld_put_word(0);
  // The length includes the padding: 100 bytes of data are counted as 128.
  put_be32_at(cavld_out.length_field, 1, cavld_out.wp - cavld_out.payload_start);
  // Both branches write 14 words, so with the final start code and zero word the trailer is 16
  // words long whether or not the sequence ends here.
  if (cavld_out.end_of_sequence != 0) {
    cavld_put_word(kStartCode);
    cavld_put_word(0x0A000000u);
    for (int i = 0; i < 12; ++i) cavld_put_word(0);
  } else {
    for (int i = 0; i < 14; ++i) cavld_put_word(0);
  }
  cavld_put_word(kStartCode);
  cavld_put_word(0);
}

// Lays out the work memory and builds the run-size tables. It has to come before cavld_init,
// cavld_reset and cavld_decode_slice, which all reach the picture record through g_mem.
void cavld_setup(void) {
  const std::uint32_t w = cavld_cfg.work_mem;
  g_mem = {w + kCavldSpsReaderAt, w + kCavldPpsReaderAt,   w + kCavldSpsAt, w + kCavldPpsAt,
           w + kCavldMarkingAt,   w + kCavldNalAt,         w + kCavldSliceReaderAt, w + kCavldMbAt,
           w + kCavldPicAt,       w + kCavldRowTableAt,    w + kCavldContextAt};
  cavld_pic_t* pic = cavld_pic();
  pic->reader = g_mem.slice_reader;
  pic->row_table = g_mem.rows;
  cavld_build_run_size_tables();
}

// Puts the picture state back to its starting values. Clearing the active flags lets the next
// parameter sets be parsed; sets already stored are left as they are.
void cavld_init(void) {
  codec_version_set(&cavld_cfg.version, "1400", CODEC_REPOSITORY_ROOT "CAVLD/ARM_9");
  cavld_cfg.copy_dst = cavld_cfg.out_ring_base;
  cavld_pic_t* pic = cavld_pic();
  pic->slice_type = 2;
  pic->frame_num = pic->idr = pic->nal_ref_idc = 0;
  pic->num_ref_idx_override_flag = pic->ref_pic_list_reordering_flag_l0 = 0;
  pic->sps_active = pic->pps_active = 0;
}

// Forces the geometry to be derived again and lets new parameter sets in. The stored sets keep
// their valid marks, so a slice can still start from them.
void cavld_reset(void) {
  cavld_pic_t* pic = cavld_pic();
  pic->started = 0;
  pic->sps_active = pic->pps_active = 0;
}

// Transcodes one picture: the units up to its slice header, then each macroblock, then the
// trailer. On any early return out_pos and slices are unchanged, so the next call starts writing
// at the same position, over the partial output.
void cavld_decode_slice(void) {
  cavld_out.pending = cavld_out.pending_bits = cavld_out.end_of_sequence = cavld_out.words = 0;
  cavld_out.overflow = 0;
  cavld_out.wp = cavld_cfg.out_pos;
  if (cavld_next_nal() != 0) return;
  // Taken after cavld_next_nal, which has already written the headers and their padding, so the
  // length measures macroblock data only.
  cavld_out.payload_start = cavld_out.wp;
  cavld_pic_t* pic = cavld_pic();
  pic->skip_run = -1;
  // One record per macroblock; a refused or cut macroblock, or output past
  // out_buf, ends the picture with out_pos kept.
  for (std::uint32_t n = 0; n < pic->pic_size_in_mbs; ++n) {
    if (cavld_mb_header(pic) != 0) return;
    cavld_mb_record_out(cavld_mb());
    if (cavld_mb_residual(pic) != 0) return;
    cavld_flush_bits();
    if (cavld_out.overflow != 0) return;
    ++pic->cur_mb;
  }
  cavld_slice_end();
  // Padding and trailer can overflow as well, so this is tested again before the picture is
  // counted and its output position committed.
  if (cavld_out.overflow != 0) return;
  ++cavld_cfg.slices;
  cavld_cfg.slice_type = pic->slice_type;
  cavld_cfg.out_pos = cavld_out.wp;
}
