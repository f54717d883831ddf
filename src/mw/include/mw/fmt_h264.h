// H.264 parameter sets and slice headers as the formats need them, the NAL
// walk over an Annex B stream and the copy of SPS and PPS out of an IDR
// frame. Every read is bounded by the unit: reading past it fails the parse.
#pragma once

#include <cstdint>

// Bit reader (one, static).
void bits_init(const std::uint8_t* buf, std::uint32_t len);
// The read functions take no reader argument: they act on the buffer last given to bits_init, so
// starting another parse midway loses the first one's position.
int bits_get_bit(void);                   // -1 past the end
// With n below 32 the end mark cannot be mistaken for data; a 32-bit field of all ones would look
// the same as it.
std::uint32_t bits_get_n(int n);          // 0xffffffff past the end
int bits_put32(const std::uint32_t* v);   // -1 when the field passes the end
int bits_more_data(std::uint32_t len);
int bits_at_end(void);
bool bits_overrun(void);
// Exp-Golomb code: k leading zeros, a 1, then k more bits, giving 2^k - 1 plus those bits; 00101
// is 3 + 1 = 4.
std::uint32_t h264_read_ue(void);
// Maps the unsigned code to alternating signs (1, 2, 3, 4 become 1, -1, 2, -2), so 00101 reads as
// -2.
std::int32_t h264_read_se(void);

constexpr int H264_MAX_POC_CYCLE = 256;
constexpr int H264_MAX_CPB = 32;

typedef struct h264_hrd {
  // One less than the number of entries used below, so loops include this index; 31 fills the
  // arrays and anything larger would run past them.
  std::uint32_t cpb_cnt_minus1;
  std::uint8_t bit_rate_scale;
  std::uint8_t cpb_size_scale;
  // In bits per second the rate is (value + 1) << (6 + bit_rate_scale): 15624 with scale 0 is
  // 1000000.
  std::uint32_t bit_rate_value_minus1[H264_MAX_CPB];
  std::uint32_t cpb_size_value_minus1[H264_MAX_CPB];
  std::uint8_t cbr_flag[H264_MAX_CPB];
  std::uint8_t initial_cpb_removal_delay_length_minus1;
  std::uint8_t cpb_removal_delay_length_minus1;
  std::uint8_t dpb_output_delay_length_minus1;
  std::uint8_t time_offset_length;
} h264_hrd_t;

typedef struct h264_sps {
  std::uint8_t profile_idc;
  std::uint8_t constraint_set0_flag, constraint_set1_flag, constraint_set2_flag, constraint_set3_flag;
  std::uint8_t level_idc;
  std::uint32_t seq_parameter_set_id;
  std::uint32_t chroma_format_idc;
  std::uint8_t separate_colour_plane_flag;
  std::uint32_t bit_depth_luma_minus8;
  std::uint32_t bit_depth_chroma_minus8;
  std::uint8_t qpprime_y_zero_transform_bypass_flag;
  std::uint8_t seq_scaling_matrix_present_flag;
  std::uint8_t seq_scaling_list_present_flag[12];
  // A slice header's frame_num is this plus 4 bits wide, so a wrong value shifts every field
  // behind it; 0 means 4 bits, wrapping at 16.
  std::uint32_t log2_max_frame_num_minus4;
  std::uint32_t pic_order_cnt_type;
  std::uint32_t log2_max_pic_order_cnt_lsb_minus4;
  std::uint8_t delta_pic_order_always_zero_flag;
  std::int32_t offset_for_non_ref_pic;
  std::int32_t offset_for_top_to_bottom_field;
  std::uint32_t num_ref_frames_in_pic_order_cnt_cycle;
  std::int8_t offset_for_ref_frame[H264_MAX_POC_CYCLE];
  std::uint32_t max_num_ref_frames;
  std::uint8_t gaps_in_frame_num_value_allowed_flag;
  std::uint32_t pic_width_in_mbs_minus1;
  // Counts map units, which are two macroblock rows high when frame_mbs_only_flag is 0: 1088 lines
  // are stored as 67 with the flag set and as 33 without it.
  std::uint32_t pic_height_in_map_units_minus1;
  std::uint8_t frame_mbs_only_flag;
  std::uint8_t mb_adaptive_frame_field_flag;
  std::uint8_t direct_8x8_inference_flag;
  std::uint8_t frame_cropping_flag;
  // In chroma-dependent units, not luma pixels: for 4:2:0 with frame_mbs_only_flag set, a bottom
  // offset of 4 removes 8 lines, 1088 to 1080.
  std::uint16_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
  std::uint8_t vui_parameters_present_flag;
  std::uint8_t aspect_ratio_info_present_flag;
  std::uint8_t aspect_ratio_idc;
  std::uint16_t sar_width, sar_height;
  std::uint8_t overscan_info_present_flag, overscan_appropriate_flag;
  std::uint8_t video_signal_type_present_flag, video_format, video_full_range_flag;
  std::uint8_t colour_description_present_flag, colour_primaries, transfer_characteristics, matrix_coefficients;
  std::uint8_t chroma_loc_info_present_flag;
  std::uint32_t chroma_sample_loc_type_top_field, chroma_sample_loc_type_bottom_field;
  std::uint8_t timing_info_present_flag;
  // A tick is a field's time, so the frame rate is time_scale / (2 * num_units_in_tick): 60000 and
  // 1001 give 29.97.
  std::uint32_t num_units_in_tick, time_scale;
  std::uint8_t fixed_frame_rate_flag;
  std::uint8_t nal_hrd_parameters_present_flag;
  h264_hrd_t nal_hrd;
  std::uint8_t vcl_hrd_parameters_present_flag;
  h264_hrd_t vcl_hrd;
  std::uint8_t low_delay_hrd_flag;
  std::uint8_t pic_struct_present_flag;
  std::uint8_t bitstream_restriction_flag;
  std::uint8_t motion_vectors_over_pic_boundaries_flag;
  std::uint32_t max_bytes_per_pic_denom, max_bits_per_mb_denom;
  std::uint32_t log2_max_mv_length_horizontal, log2_max_mv_length_vertical;
  std::uint32_t max_num_reorder_frames, max_dec_frame_buffering;
} h264_sps_t;

typedef struct h264_pps {
  std::uint32_t pic_parameter_set_id;
  std::uint32_t seq_parameter_set_id;
  std::uint8_t entropy_coding_mode_flag;
  std::uint8_t bottom_field_pic_order_in_frame_present_flag;
  std::uint32_t num_slice_groups_minus1;
  std::uint32_t slice_group_map_type;
  std::uint32_t run_length_minus1[8];
  std::uint32_t top_left[8];
  std::uint32_t bottom_right[8];
  std::uint8_t slice_group_change_direction_flag;
  std::uint32_t slice_group_change_rate_minus1;
  std::uint32_t pic_size_in_map_units_minus1;
  // This and the room below are the caller's to set before a parse, unlike the fields read from
  // the stream.
  std::uint8_t* slice_group_id;        // caller's array (may be null)
  std::uint32_t slice_group_id_room;   // entries it holds
  std::uint32_t num_ref_idx_l0_default_active_minus1;
  std::uint32_t num_ref_idx_l1_default_active_minus1;
  std::uint8_t weighted_pred_flag;
  std::uint8_t weighted_bipred_idc;
  std::int32_t pic_init_qp_minus26;
  std::int32_t pic_init_qs_minus26;
  std::int32_t chroma_qp_index_offset;
  std::uint8_t deblocking_filter_control_present_flag;
  std::uint8_t constrained_intra_pred_flag;
  std::uint8_t redundant_pic_cnt_present_flag;
  // From here on the syntax is an optional tail of the PPS; when it is absent the flags count as 0
  // and the second chroma offset equals chroma_qp_index_offset.
  std::uint8_t transform_8x8_mode_flag;
  std::uint8_t pic_scaling_matrix_present_flag;
  std::uint8_t pic_scaling_list_present_flag[12];
  std::int32_t second_chroma_qp_index_offset;
} h264_pps_t;

typedef struct h264_slice {
  std::uint32_t first_mb_in_slice;
  std::uint32_t frame_num;
  std::uint8_t pic_parameter_set_id;
  std::uint8_t field_pic_flag;
  std::uint8_t bottom_field_flag;
  std::uint32_t slice_type;
  std::uint16_t idr_pic_id;
} h264_slice_t;

typedef struct h264_nal {
  std::uint32_t start_code_len;
  std::uint32_t len;
  // The three fields split the byte after the start code into 1, 2 and 5 bits: 0x67 gives 0, 3 and
  // 7, an SPS.
  std::uint8_t forbidden_zero_bit;
  std::uint8_t nal_ref_idc;
  std::uint8_t nal_unit_type;
} h264_nal_t;

void fmt_h264_set_sps_opts(std::uint32_t patch, std::uint32_t num_units_in_tick, std::uint32_t time_scale);
// The payload is writable here, unlike in the PPS and slice parsers, so do not pass bytes that
// must stay unchanged.
int fmt_h264_parse_sps(std::uint8_t* payload, std::uint32_t len, h264_sps_t* sps);
// The chroma format comes from the SPS, so that is parsed first: with 8x8 transforms on, 4:4:4
// carries six 8x8 scaling lists and the other formats two.
int fmt_h264_parse_pps(const std::uint8_t* payload, std::uint32_t len, h264_pps_t* pps, std::uint32_t chroma_format_idc);
// The header cannot be read alone: the SPS gives the width of frame_num and whether field flags
// follow, and the NAL type whether idr_pic_id is present.
int fmt_h264_parse_slice(const std::uint8_t* payload, std::uint32_t len, h264_slice_t* slice, const h264_sps_t* sps,
                         const h264_nal_t* nal);
int h264_scaling_list(int size, std::uint8_t* use_default);
int h264_hrd_parameters(h264_hrd_t* hrd);
int fmt_h264_find_start_code(const std::uint8_t* buf, std::uint32_t size, h264_nal_t* nal);
int fmt_h264_parse_nalus(std::uint8_t* buf, std::uint32_t size, h264_sps_t* sps, h264_pps_t* pps,
                         h264_slice_t* slice, std::uint32_t* aud_next);
// Copies SPS and PPS (without start codes, zero-filled to a multiple of 4)
// out of an IDR frame; sps_room / pps_room bytes are available (an SPS or
// PPS that does not fit gives -1).
int fmt_get_sps_pps(std::uint32_t* sps_size, std::uint32_t* pps_size, std::uint8_t* sps_out, std::uint8_t* pps_out,
                    const std::uint8_t* frame, std::uint32_t frame_len, std::uint32_t* sps_fill,
                    std::uint32_t* pps_fill, std::uint32_t room);
