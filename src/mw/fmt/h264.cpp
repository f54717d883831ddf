// H.264 parameter-set and slice-header parser, bit reader and NAL walk.
#include <algorithm>
#include <cstring>

#include "mw/deps.h"
#include "mw/fmt_h264.h"

namespace {

// Emulation-prevention bytes (the 03 of 00 00 03) are found once at init and
// stepped over by every read and by the in-place patch, so both see the same
// bits.
constexpr int kMaxSkips = 256;

// Position in one payload. cur counts raw bytes, the stepped-over 03 bytes included; skips holds
// their indexes in ascending order, and next_skip is the first one not yet passed. overrun stays
// set until the next bits_init.
struct BitReader {
  const std::uint8_t* start = nullptr;
  std::uint32_t cur = 0;  // byte index
  std::uint32_t len = 0;
  std::uint8_t bit = 0;   // 0 = most significant
  bool overrun = false;
  std::uint32_t skips[kMaxSkips] = {};
  int nskips = 0;
  int next_skip = 0;
};
// The single reader behind all the parsers here, so one parse must finish before another starts.
BitReader g_br;

// Timing values that the SPS parser writes into the stream when patch is nonzero; they stay in
// force for later parses until set again.
struct SpsOpts {
  std::uint32_t patch = 0, units = 0, scale = 0;
};
SpsOpts g_opts;

// Raised by fmt_h264_parse_nalus and consumed by the next search, which may then accept a unit
// that has no start code.
bool g_first_search = false;

// Moves to the next payload byte. With 00 00 03 01, skips holds 2; leaving byte 1 makes cur 2,
// which matches, so cur moves on to 3 and the 01 is read next.
void next_byte() {
  g_br.bit = 0;
  ++g_br.cur;
  while (g_br.next_skip < g_br.nskips && g_br.skips[g_br.next_skip] < g_br.cur) ++g_br.next_skip;
  if (g_br.next_skip < g_br.nskips && g_br.skips[g_br.next_skip] == g_br.cur) {
    ++g_br.cur;
    ++g_br.next_skip;
  }
}

std::uint32_t ue() { return h264_read_ue(); }
// The -1 of an exhausted reader compares unequal to 1, so a flag past the end reads as 0 and only
// overrun tells the difference.
std::uint8_t flag() { return static_cast<std::uint8_t>(bits_get_bit() == 1); }
std::uint8_t u8(int n) { return static_cast<std::uint8_t>(bits_get_n(n)); }

bool profile_ok(std::uint8_t p) {
  switch (p) {
    case 66: case 77: case 88: case 100: case 110: case 122: case 244: case 44: return true;
    default: return false;
  }
}
// The profiles whose SPS carries the chroma format, bit depth and scaling matrix fields; reading
// these for 66, 77 or 88 would shift every later field.
bool high_profile(std::uint8_t p) { return p == 100 || p == 110 || p == 122 || p == 244 || p == 44; }

// The present flags and lists of an SPS or PPS scaling matrix: 4x4 lists
// first, then 8x8.
int scaling_lists(int lists, std::uint8_t* present) {
  for (int i = 0; i < lists; ++i) {
    present[i] = flag();
    std::uint8_t def = 0;
    // The first six lists have 16 entries and the rest 64. The lists are decoded just to move the
    // reader past them; neither the coefficients nor def is kept.
    if (present[i] && h264_scaling_list(i < 6 ? 16 : 64, &def) < 0) return -1;
  }
  return 0;
}

// Reads only the head of the slice header, up to idr_pic_id. The SPS must be parsed already, since
// it decides which fields are present and how wide frame_num is.
void read_slice(h264_slice_t* s, const h264_sps_t* sps, std::uint8_t nal_type) {
  s->first_mb_in_slice = ue();
  std::uint32_t t = ue();
  // Types 5 to 9 repeat 0 to 4 with the promise that the whole picture uses that type, so 7
  // becomes 2.
  s->slice_type = t >= 5 ? t - 5 : t;
  s->pic_parameter_set_id = static_cast<std::uint8_t>(ue());
  // The two bits name the colour plane; they are dropped, but must be consumed for frame_num to
  // line up.
  if (sps->separate_colour_plane_flag) bits_get_n(2);
  // A stored 0 means 4 bits. The SPS parser does not range-check the field, so the width is capped
  // at what the result can hold.
  s->frame_num = bits_get_n(static_cast<int>(std::min<std::uint32_t>(sps->log2_max_frame_num_minus4 + 4, 32)));
  s->field_pic_flag = 0;
  s->bottom_field_flag = 0;
  if (!sps->frame_mbs_only_flag) {
    s->field_pic_flag = flag();
    if (s->field_pic_flag) s->bottom_field_flag = flag();
  }
  // Only IDR slices, type 5, carry this field; the others get 0xffff.
  s->idr_pic_id = nal_type == 5 ? static_cast<std::uint16_t>(ue()) : 0xffff;
}

}  // namespace

// Starts a new payload and clears overrun. The buffer is kept by address, not copied, so it must
// outlive the reads.
void bits_init(const std::uint8_t* buf, std::uint32_t len) {
  g_br.start = buf;
  g_br.cur = 0;
  g_br.len = len;
  g_br.bit = 0;
  g_br.overrun = false;
  g_br.nskips = 0;
  g_br.next_skip = 0;
  int zeros = 0;
  for (std::uint32_t i = 0; i < len && g_br.nskips < kMaxSkips; ++i) {
    // The zero count restarts after a skipped 03, so 00 00 03 00 00 03 records indexes 2 and 5,
    // while in 00 00 03 03 the second 03 stays data.
    if (zeros >= 2 && buf[i] == 3) {
      g_br.skips[g_br.nskips++] = i;
      zeros = 0;
      continue;
    }
    zeros = buf[i] == 0 ? zeros + 1 : 0;
  }
}

int bits_get_bit(void) {
  if (g_br.cur >= g_br.len) {
    g_br.overrun = true;
    return -1;
  }
  int b = (g_br.start[g_br.cur] >> (7 - g_br.bit)) & 1;
  if (++g_br.bit == 8) next_byte();
  return b;
}

// Collects n bits, most significant first; n of 0 gives 0. The failure value 0xffffffff is also a
// valid 32-bit field, so callers must check overrun to tell them apart.
std::uint32_t bits_get_n(int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    int b = bits_get_bit();
    if (b < 0) return 0xffffffffu;
    v = v << 1 | static_cast<std::uint32_t>(b);
  }
  return v;
}

// Overwrites 32 bits of the payload in place, so the buffer given to bits_init must be writable
// although it is held as const. The reader does not advance, and a following bits_get_n(32)
// returns the new value.
int bits_put32(const std::uint32_t* v) {
  // Writes the field bit by bit where the reads will find it, then puts the
  // reader back where it was.
  BitReader keep = g_br;
  auto* p = const_cast<std::uint8_t*>(g_br.start);
  for (int i = 31; i >= 0; --i) {
    if (g_br.cur >= g_br.len) {
      // The mark is set after the restore, which would otherwise wipe it. Bits already written
      // stay in the buffer.
      g_br = keep;
      g_br.overrun = true;
      return -1;
    }
    auto mask = static_cast<std::uint8_t>(0x80u >> g_br.bit);
    if ((*v >> i) & 1u) {
      p[g_br.cur] = static_cast<std::uint8_t>(p[g_br.cur] | mask);
    } else {
      p[g_br.cur] = static_cast<std::uint8_t>(p[g_br.cur] & ~mask);
    }
    // Advances exactly as a read does, so a 03 inside the field is left alone.
    if (++g_br.bit == 8) next_byte();
  }
  g_br = keep;
  return 0;
}

int bits_more_data(std::uint32_t len) {
  if (g_br.cur + 1 < len) return 1;
  if (g_br.cur >= len) return 0;
  // In the last byte, a lone 1 followed by zeros is the stop bit, not data. For 0xa8 at bit 4 the
  // shift leaves 0x80 and the answer is 0; at bit 2 it leaves 0xa0 and the answer is 1.
  std::uint8_t rest = static_cast<std::uint8_t>(g_br.start[g_br.cur] << g_br.bit);
  return rest == 0x80 ? 0 : 1;
}

// True as soon as the reader enters the last byte, even if bits of it are still unread.
int bits_at_end(void) { return g_br.cur + 1 >= g_br.len ? 1 : 0; }
bool bits_overrun(void) { return g_br.overrun; }

// Exp-Golomb code: z zeros, a 1, then z more bits, giving 2^z - 1 plus those bits. For 00101, z is
// 2 and the rest is 1, so the result is 4.
std::uint32_t h264_read_ue(void) {
  int z = 0;
  for (;;) {
    int b = bits_get_bit();
    if (b < 0) return 0xffffffffu;
    if (b == 1) break;
    // With at most 31 zeros the largest value is 0xfffffffe, so it fits 32 bits and 0xffffffff is
    // left to mean failure.
    if (++z > 31) {
      g_br.overrun = true;
      return 0xffffffffu;
    }
  }
  if (z == 0) return 0;
  // If the data ends here the sum wraps to an ordinary-looking number, so overrun is the reliable
  // sign of failure.
  std::uint32_t rest = bits_get_n(z);
  return static_cast<std::uint32_t>((std::uint64_t{1} << z) - 1 + rest);
}

std::int32_t h264_read_se(void) {
  std::uint32_t k = h264_read_ue();
  if (k < 2) return static_cast<std::int32_t>(k);
  // Odd codes are positive and even ones negative: 1, 2, 3, 4 give 1, -1, 2, -2. The failure value
  // wraps to 0 here.
  auto m = static_cast<std::int32_t>((k + 1) / 2);
  return (k % 2 == 0) ? -m : m;
}

void fmt_h264_set_sps_opts(std::uint32_t patch, std::uint32_t units, std::uint32_t scale) {
  g_opts = SpsOpts{patch, units, scale};
}

// Steps over one scaling list. Each entry is coded as a difference from the last; once next
// becomes 0, no more differences are in the stream and the remaining entries repeat last.
int h264_scaling_list(int size, std::uint8_t* use_default) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      // Adding 256 keeps a negative difference from giving a negative remainder. A first
      // difference of -8 makes next 0, which at entry 0 selects the default list.
      next = (last + h264_read_se() + 256) % 256;
      if (j == 0 && next == 0 && use_default) *use_default = 1;
    }
    last = next == 0 ? last : next;
    if (g_br.overrun) return -1;
  }
  return 0;
}

int h264_hrd_parameters(h264_hrd_t* h) {
  h->cpb_cnt_minus1 = ue();
  // The loop below includes index cpb_cnt_minus1, so the count must be bounded before the arrays
  // are filled.
  if (h->cpb_cnt_minus1 >= H264_MAX_CPB) return -1;
  h->bit_rate_scale = u8(4);
  h->cpb_size_scale = u8(4);
  for (std::uint32_t i = 0; i <= h->cpb_cnt_minus1; ++i) {
    h->bit_rate_value_minus1[i] = ue();
    h->cpb_size_value_minus1[i] = ue();
    h->cbr_flag[i] = flag();
  }
  h->initial_cpb_removal_delay_length_minus1 = u8(5);
  h->cpb_removal_delay_length_minus1 = u8(5);
  h->dpb_output_delay_length_minus1 = u8(5);
  h->time_offset_length = u8(5);
  return g_br.overrun ? -1 : 0;
}

// payload starts after the NAL header byte. The structure is cleared first, so absent fields read
// 0 unless a default is set below; after a failure it is only partly filled. With the patch option
// on, payload itself is changed.
int fmt_h264_parse_sps(std::uint8_t* payload, std::uint32_t len, h264_sps_t* s) {
  bits_init(payload, len);
  *s = h264_sps_t{};
  s->profile_idc = u8(8);
  if (!profile_ok(s->profile_idc)) {
    printk("Unsupported Profile");
    return -1;
  }
  s->constraint_set0_flag = flag();
  s->constraint_set1_flag = flag();
  s->constraint_set2_flag = flag();
  s->constraint_set3_flag = flag();
  // Four more bits complete the byte after the profile, so level_idc starts at the third byte.
  bits_get_n(4);
  s->level_idc = u8(8);
  s->seq_parameter_set_id = ue();
  // Profiles without this field are 4:2:0, which is 1; the clearing above would have left 0,
  // monochrome.
  s->chroma_format_idc = 1;
  if (high_profile(s->profile_idc)) {
    s->chroma_format_idc = ue();
    if (s->chroma_format_idc == 3) s->separate_colour_plane_flag = flag();
    s->bit_depth_luma_minus8 = ue();
    s->bit_depth_chroma_minus8 = ue();
    s->qpprime_y_zero_transform_bypass_flag = flag();
    s->seq_scaling_matrix_present_flag = flag();
    if (s->seq_scaling_matrix_present_flag) {
      // Six 4x4 lists plus two 8x8 lists, or plus six when the chroma format is 4:4:4.
      if (scaling_lists(s->chroma_format_idc == 3 ? 12 : 8, s->seq_scaling_list_present_flag) < 0) return -1;
    }
  }
  s->log2_max_frame_num_minus4 = ue();
  s->pic_order_cnt_type = ue();
  if (s->pic_order_cnt_type == 0) {
    s->log2_max_pic_order_cnt_lsb_minus4 = ue();
  } else if (s->pic_order_cnt_type == 1) {
    s->delta_pic_order_always_zero_flag = flag();
    s->offset_for_non_ref_pic = h264_read_se();
    s->offset_for_top_to_bottom_field = h264_read_se();
    s->num_ref_frames_in_pic_order_cnt_cycle = ue();
    // Checked before the loop, since the count comes straight from the stream and indexes
    // offset_for_ref_frame.
    if (s->num_ref_frames_in_pic_order_cnt_cycle > H264_MAX_POC_CYCLE) return -1;
    for (std::uint32_t i = 0; i < s->num_ref_frames_in_pic_order_cnt_cycle; ++i)
      s->offset_for_ref_frame[i] = static_cast<std::int8_t>(h264_read_se());
  }
  s->max_num_ref_frames = ue();
  s->gaps_in_frame_num_value_allowed_flag = flag();
  s->pic_width_in_mbs_minus1 = ue();
  s->pic_height_in_map_units_minus1 = ue();
  s->frame_mbs_only_flag = flag();
  if (!s->frame_mbs_only_flag) s->mb_adaptive_frame_field_flag = flag();
  s->direct_8x8_inference_flag = flag();
  s->frame_cropping_flag = flag();
  // Offsets are stored in crop units, not pixels. In a 4:2:0 frame-only stream the vertical unit
  // is 2 rows, so 68 macroblock rows (1088) with a bottom offset of 4 show 1080.
  if (s->frame_cropping_flag) {
    s->frame_crop_left_offset = static_cast<std::uint16_t>(ue());
    s->frame_crop_right_offset = static_cast<std::uint16_t>(ue());
    s->frame_crop_top_offset = static_cast<std::uint16_t>(ue());
    s->frame_crop_bottom_offset = static_cast<std::uint16_t>(ue());
  }
  // Set ahead of the optional VUI, because 2, unspecified, is the value that applies when no
  // colour description is sent.
  s->matrix_coefficients = 2;
  s->vui_parameters_present_flag = flag();
  if (s->vui_parameters_present_flag) {
    s->aspect_ratio_info_present_flag = flag();
    if (s->aspect_ratio_info_present_flag) {
      s->aspect_ratio_idc = u8(8);
      // 255 means the sample aspect ratio follows explicitly; other codes carry no width or
      // height.
      if (s->aspect_ratio_idc == 255) {
        s->sar_width = static_cast<std::uint16_t>(bits_get_n(16));
        s->sar_height = static_cast<std::uint16_t>(bits_get_n(16));
      }
    }
    s->overscan_info_present_flag = flag();
    if (s->overscan_info_present_flag) s->overscan_appropriate_flag = flag();
    s->video_signal_type_present_flag = flag();
    if (s->video_signal_type_present_flag) {
      s->video_format = u8(3);
      s->video_full_range_flag = flag();
      s->colour_description_present_flag = flag();
      if (s->colour_description_present_flag) {
        s->colour_primaries = u8(8);
        s->transfer_characteristics = u8(8);
        s->matrix_coefficients = u8(8);
      }
    }
    s->chroma_loc_info_present_flag = flag();
    if (s->chroma_loc_info_present_flag) {
      s->chroma_sample_loc_type_top_field = ue();
      s->chroma_sample_loc_type_bottom_field = ue();
    }
    s->timing_info_present_flag = flag();
    if (s->timing_info_present_flag) {
      // Each patch goes in just before its field is read, so the structure reports the new values
      // too. A stream without timing info is not extended.
      if (g_opts.patch && bits_put32(&g_opts.units) < 0) return -1;
      s->num_units_in_tick = bits_get_n(32);
      if (g_opts.patch && bits_put32(&g_opts.scale) < 0) return -1;
      s->time_scale = bits_get_n(32);
      s->fixed_frame_rate_flag = flag();
    }
    s->nal_hrd_parameters_present_flag = flag();
    if (s->nal_hrd_parameters_present_flag && h264_hrd_parameters(&s->nal_hrd) < 0) return -1;
    s->vcl_hrd_parameters_present_flag = flag();
    if (s->vcl_hrd_parameters_present_flag && h264_hrd_parameters(&s->vcl_hrd) < 0) return -1;
    // The flag is sent once if either HRD block is present, not once per block.
    if (s->nal_hrd_parameters_present_flag || s->vcl_hrd_parameters_present_flag) s->low_delay_hrd_flag = flag();
    s->pic_struct_present_flag = flag();
    s->bitstream_restriction_flag = flag();
    if (s->bitstream_restriction_flag) {
      s->motion_vectors_over_pic_boundaries_flag = flag();
      s->max_bytes_per_pic_denom = ue();
      s->max_bits_per_mb_denom = ue();
      s->log2_max_mv_length_horizontal = ue();
      s->log2_max_mv_length_vertical = ue();
      s->max_num_reorder_frames = ue();
      s->max_dec_frame_buffering = ue();
    }
  }
  // Most reads above are unchecked; the sticky overrun mark catches any that ran past the end.
  return g_br.overrun ? -1 : 0;
}

// chroma_format_idc must come from the SPS this PPS refers to, since it sets how many 8x8 scaling
// lists are read.
int fmt_h264_parse_pps(const std::uint8_t* payload, std::uint32_t len, h264_pps_t* p, std::uint32_t chroma_format_idc) {
  bits_init(payload, len);
  // The caller's array and its capacity live inside the structure, so they are saved across the
  // clearing and put back.
  std::uint8_t* ids = p->slice_group_id;
  std::uint32_t room = p->slice_group_id_room;
  *p = h264_pps_t{};
  p->slice_group_id = ids;
  p->slice_group_id_room = room;
  p->pic_parameter_set_id = ue();
  p->seq_parameter_set_id = ue();
  p->entropy_coding_mode_flag = flag();
  p->bottom_field_pic_order_in_frame_present_flag = flag();
  p->num_slice_groups_minus1 = ue();
  if (p->num_slice_groups_minus1 > 0) {
    // Keeps the group loops below within eight groups.
    if (p->num_slice_groups_minus1 >= 8) return -1;
    p->slice_group_map_type = ue();
    switch (p->slice_group_map_type) {
      case 0:
        for (std::uint32_t g = 0; g <= p->num_slice_groups_minus1; ++g) p->run_length_minus1[g] = ue();
        break;
      case 2:
        // One rectangle fewer than there are groups: the last group takes whatever lies outside
        // them.
        for (std::uint32_t g = 0; g < p->num_slice_groups_minus1; ++g) {
          p->top_left[g] = ue();
          p->bottom_right[g] = ue();
        }
        break;
      case 3: case 4: case 5:
        p->slice_group_change_direction_flag = flag();
        p->slice_group_change_rate_minus1 = ue();
        break;
      case 6: {
        p->pic_size_in_map_units_minus1 = ue();
        // A failed size read could otherwise drive the loop with a meaningless count.
        if (g_br.overrun) return -1;
        // The id width is the smallest that can number the groups: five groups need 3 bits. There
        // are at least two groups here, so each pass consumes a bit and the loop ends with the
        // data at the latest.
        int bits = 0;
        while ((1u << bits) < p->num_slice_groups_minus1 + 1) ++bits;
        for (std::uint64_t i = 0; i <= p->pic_size_in_map_units_minus1; ++i) {
          std::uint32_t id = bits_get_n(bits);
          if (g_br.overrun) return -1;
          // Ids past the caller's array are read and dropped.
          if (ids && i < room) ids[i] = static_cast<std::uint8_t>(id);
        }
        break;
      }
      // Type 1 has no further fields.
      default: break;
    }
  }
  p->num_ref_idx_l0_default_active_minus1 = ue();
  p->num_ref_idx_l1_default_active_minus1 = ue();
  p->weighted_pred_flag = flag();
  p->weighted_bipred_idc = u8(2);
  p->pic_init_qp_minus26 = h264_read_se();
  p->pic_init_qs_minus26 = h264_read_se();
  p->chroma_qp_index_offset = h264_read_se();
  p->deblocking_filter_control_present_flag = flag();
  p->constrained_intra_pred_flag = flag();
  p->redundant_pic_cnt_present_flag = flag();
  // The value that holds when the optional tail is missing; a tail overwrites it.
  p->second_chroma_qp_index_offset = p->chroma_qp_index_offset;
  if (bits_more_data(len)) {
    p->transform_8x8_mode_flag = flag();
    p->pic_scaling_matrix_present_flag = flag();
    if (p->pic_scaling_matrix_present_flag) {
      // 4x4 lists are counted even without the 8x8 transform: 6 when the flag is 0, otherwise 8,
      // or 12 for 4:4:4.
      int lists = 6 + (chroma_format_idc != 3 ? 2 : 6) * p->transform_8x8_mode_flag;
      if (scaling_lists(lists, p->pic_scaling_list_present_flag) < 0) return -1;
    }
    p->second_chroma_qp_index_offset = h264_read_se();
  }
  return g_br.overrun ? -1 : 0;
}

int fmt_h264_parse_slice(const std::uint8_t* payload, std::uint32_t len, h264_slice_t* slice, const h264_sps_t* sps,
                         const h264_nal_t* nal) {
  bits_init(payload, len);
  read_slice(slice, sps, nal->nal_unit_type);
  return g_br.overrun ? -1 : 0;
}

// Describes the unit at the head of buf and returns the offset of the next start code, or size - 1
// when this unit is the last. In 00 00 00 01 67 42 00 00 00 01 68 the header is at 4, len is 2 and
// the answer is 6.
int fmt_h264_find_start_code(const std::uint8_t* buf, std::uint32_t size, h264_nal_t* nal) {
  std::uint32_t i = 0;
  while (i < size && buf[i] == 0) ++i;
  // Cleared before any return, so the allowance covers one call even if it fails.
  bool first = g_first_search;
  g_first_search = false;
  if (i >= size) return -1;
  std::uint32_t hdr;
  if (buf[i] == 1 && i >= 2) {
    // Two zeros before the 01 make a 3-byte code; with three or more, 4 is reported.
    nal->start_code_len = i == 2 ? 3 : 4;
    hdr = i + 1;
  } else if (first && i == 0) {
    nal->start_code_len = 0;  // a unit right at the start of the buffer
    hdr = 0;
  } else {
    return -1;
  }
  if (hdr >= size) return -1;
  // The next start code, never past the end of the buffer.
  std::uint32_t next = size;
  for (std::uint32_t k = hdr; k + 2 < size; ++k) {
    if (buf[k] == 0 && buf[k + 1] == 0 && buf[k + 2] == 1) {
      // A zero in front of 00 00 01 belongs to the next unit's 4-byte code, so the boundary moves
      // back over it.
      next = (k > hdr && buf[k - 1] == 0) ? k - 1 : k;
      break;
    }
  }
  // Trailing zeros are not part of the unit, and bits_more_data needs the stop bit in the last
  // byte. The header byte is kept in any case.
  std::uint32_t end = next;
  while (end > hdr + 1 && buf[end - 1] == 0) --end;
  nal->len = end - hdr;
  // The header byte splits 1, 2 and 5 bits: 0x67 gives 0, reference 3, type 7. len counts this
  // byte.
  nal->forbidden_zero_bit = buf[hdr] >> 7;
  nal->nal_ref_idc = (buf[hdr] >> 5) & 3;
  nal->nal_unit_type = buf[hdr] & 0x1f;
  return static_cast<int>(next == size ? size - 1 : next);
}

// Walks the units of a buffer and parses slices, SPS and PPS into the caller's structures. It
// returns -1 on all paths, the normal end included, so results must be taken from the structures
// and aud_next. An SPS must be parsed before the slices and PPS that depend on it, here or in an
// earlier call.
int fmt_h264_parse_nalus(std::uint8_t* buf, std::uint32_t size, h264_sps_t* sps, h264_pps_t* pps,
                         h264_slice_t* slice, std::uint32_t* aud_next) {
  std::uint32_t off = 0;
  g_first_search = true;
  while (off < size) {
    h264_nal_t nal{};
    int next = fmt_h264_find_start_code(buf + off, size - off, &nal);
    if (next < 0) return -1;
    std::uint32_t hdr = off;
    while (hdr < size && buf[hdr] == 0) ++hdr;
    // A first unit accepted without a start code begins with its header, so there is no 01 to
    // pass.
    if (nal.start_code_len != 0) ++hdr;  // past the 0x01
    std::uint8_t* payload = buf + hdr + 1;
    std::uint32_t plen = nal.len > 0 ? nal.len - 1 : 0;
    switch (nal.nal_unit_type) {
      case 1:
      case 5:
        if (!slice || !sps) {
          printk("SPS or SLICE_INFO empty");
          return -1;
        }
        // The parser's result is not used; a unit that fails to parse does not stop the walk.
        fmt_h264_parse_slice(payload, plen, slice, sps, &nal);
        break;
      case 7:
        if (!sps) {
          printk("SPS empty");
          return -1;
        }
        // Works on buf directly, so a timing patch lands in the caller's stream.
        fmt_h264_parse_sps(payload, plen, sps);
        break;
      case 8:
        if (!pps || !sps) {
          printk("SPS or PPS empty");
          return -1;
        }
        fmt_h264_parse_pps(payload, plen, pps, sps->chroma_format_idc);
        break;
      case 9:
        // Offset from the start of buf at which the unit after the access unit delimiter begins.
        if (aud_next) *aud_next = off + static_cast<std::uint32_t>(next);
        break;
      default: break;
    }
    std::uint32_t adv = static_cast<std::uint32_t>(next);
    // The last unit reports size - 1, which ends the walk here; a zero step would repeat the same
    // unit forever.
    if (adv == 0 || off + adv >= size - 1) return -1;
    off += adv;
  }
  return -1;
}

// Copies the SPS and PPS from the head of a frame, without start codes, and returns the bytes they
// take there, 0 when the frame does not open with an SPS, or -1 on failure. The frame must start
// with a 4-byte start code, as the header is read at index 4.
int fmt_get_sps_pps(std::uint32_t* sps_size, std::uint32_t* pps_size, std::uint8_t* sps_out, std::uint8_t* pps_out,
                    const std::uint8_t* frame, std::uint32_t frame_len, std::uint32_t* sps_fill,
                    std::uint32_t* pps_fill, std::uint32_t room) {
  if (frame_len < 5 || (frame[4] & 0x1f) != 7) return 0;
  // A nonzero size means the sets were taken earlier, so the length is rebuilt without copying:
  // sizes 12 and 4 with fills 2 and 0 give 12 + 4 - 2 - 0 + 8 = 22.
  if (*sps_size != 0) return static_cast<int>(*sps_size + *pps_size - *sps_fill - *pps_fill + 8);
  // The unit that starts at `from` runs to the next 00 00 00 01 (or the
  // end of the frame).
  auto unit_end = [&](std::uint32_t from) {
    for (std::uint32_t k = from; k + 3 < frame_len; ++k)
      if (frame[k] == 0 && frame[k + 1] == 0 && frame[k + 2] == 0 && frame[k + 3] == 1) return k;
    return frame_len;
  };
  auto copy = [&](std::uint32_t from, std::uint32_t to, std::uint8_t* out, std::uint32_t* size, std::uint32_t* fill) {
    std::uint32_t n = to - from;
    // Sizes are rounded up to 4 bytes, so 10 becomes 12 with 2 zero bytes of fill. room limits
    // each output buffer by this padded size.
    std::uint32_t padded = (n + 3) & ~3u;
    if (padded > room) return false;
    std::memcpy(out, frame + from, n);
    std::memset(out + n, 0, padded - n);
    *fill = padded - n;
    *size = padded;
    return true;
  };
  std::uint32_t sps_end = unit_end(4);
  // No start code with at least one byte after it means there is no PPS to copy.
  if (sps_end + 4 >= frame_len) return -1;
  std::uint32_t pps_end = unit_end(sps_end + 4);
  if (!copy(4, sps_end, sps_out, sps_size, sps_fill)) {
    *sps_size = 0;
    return -1;
  }
  // The SPS size is already set at this point; both are zeroed on failure so that a later call
  // copies again rather than taking the shortcut above.
  if (!copy(sps_end + 4, pps_end, pps_out, pps_size, pps_fill)) {
    *sps_size = *pps_size = 0;
    return -1;
  }
  // The 8 covers the two 4-byte start codes, so the sum is the offset of whatever follows the PPS.
  return static_cast<int>((sps_end - 4) + (pps_end - sps_end - 4) + 8);
}
