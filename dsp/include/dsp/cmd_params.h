// Parameter records of the DSP command builders whose parameters differ from
// the wire record. A command not listed here takes as its parameter record
// the bytes of its wire record after the code word (same order and widths);
// builders read them byte-wise, so the record need not be aligned.
#pragma once

#include <cstdint>

// 0x1002 "h264 encode setup".
typedef struct dsp_h264_enc_setup_param {
  std::uint8_t channel;
  std::uint8_t stream;
  std::uint8_t mode;
  std::uint8_t M;
  std::uint8_t N;
  std::uint8_t quality;
  std::uint32_t average_bitrate;
  std::uint32_t vbr_cntl;
  std::uint32_t rc_word;  // vbr_setting, allow_I_adv, cpb_buf_idc, en_panic_rc, cpb_cmp_idc, fast_rc_idc
  std::uint32_t target_storage_space;
  std::uint32_t obj;      // video IAV object
  std::uint8_t audio_in_freq;
  std::uint16_t vin_frame_rate;
  std::uint16_t vout_frame_rate;
  std::uint8_t frame_sync;
  std::uint16_t initial_fade_in_gain;
  std::uint16_t final_fade_out_gain;
  std::uint32_t idr_interval;
  std::uint32_t cpb_user_size;
  std::uint32_t vbr_cbp_rate;
  std::uint8_t qp_min_on_I;
  std::uint8_t qp_max_on_I;
  std::uint8_t qp_min_on_P;
  std::uint8_t rc_more[4];
  std::uint8_t rc_last;  // bits 0-5 a value, bit 7 a flag
  // Optional buffers {bits base, bits limit, pjpg bits base, pjpg bits limit}
  // (DRAM addresses), or null.
  const std::uint32_t* buffers;
} dsp_h264_enc_setup_param_t;

// 0x1003 "jpeg encode setup".
typedef struct dsp_jpeg_enc_setup_param {
  std::uint8_t unused[2];
  std::uint8_t chroma_format;
  std::uint8_t quant_matrix[128];
  std::uint8_t frame_rate;
  std::uint32_t obj;
} dsp_jpeg_enc_setup_param_t;

// 0x1004 "h264 decode setup": the ten fade words of the record, then the
// decode object.
typedef struct dsp_h264_dec_setup_param {
  std::uint32_t fade[10];
  std::uint32_t obj;
} dsp_h264_dec_setup_param_t;

// 0x1005 "jpeg decode setup".
typedef struct dsp_jpeg_dec_setup_param {
  std::uint32_t cross_fade_alpha_start;
  std::uint32_t cross_fade_alpha_step;
  std::uint32_t cross_fade_total_frames;
  std::uint8_t background_y;
  std::uint8_t background_cb;
  std::uint8_t background_cr;
  std::uint32_t obj;
} dsp_jpeg_dec_setup_param_t;

// 0x2003 "vignette compensation": four caller tables of 2048 bytes.
typedef struct dsp_vignette_param {
  std::uint8_t enable;
  std::uint8_t tile_size;
  std::uint8_t num_tiles_horizontal;
  std::uint8_t num_tiles_vertical;
  const std::uint8_t* tables[4];  // red, green even, green odd, blue
  std::uint8_t lookup_shift;
} dsp_vignette_param_t;

// 0x2004 "AAA statistics setup" and 0xff04 "AAA statistics debug1": the
// record's tile fields from +0x10 (0x2004: 48 bytes; 0xff04: 88 bytes), then
// the statistics object.
typedef struct dsp_aaa_stat_param {
  std::uint8_t tiles[48];
  std::uint32_t obj;
} dsp_aaa_stat_param_t;
typedef struct dsp_aaa_debug1_param {
  std::uint8_t ae_awb_enb;
  std::uint8_t histogram_enb;
  std::uint8_t af_enb;
  std::uint8_t tiles[88];
  std::uint32_t obj;
} dsp_aaa_debug1_param_t;

// 0x2008 "gamma curve lookup table setup": three curves of 256 entries.
typedef struct dsp_gamma_param {
  std::uint16_t red[256];
  std::uint16_t green[256];
  std::uint16_t blue[256];
} dsp_gamma_param_t;

// 0x3001 "video preprocessing".
typedef struct dsp_video_preproc_param {
  std::uint8_t input_format;
  std::uint8_t sensor_id;
  std::uint8_t keep_states;
  std::uint16_t frame_rate;  // frame-rate code
  std::uint16_t vidcap_w, vidcap_h, main_w, main_h, encode_w, encode_h;
  std::uint16_t extra[2];
  std::uint16_t preview_w, preview_h;
  std::uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
  std::uint32_t aaa_data_fifo_start;
  std::uint32_t sensor_readout_mode;
  std::uint8_t noise_filter_strength;
  std::uint8_t image_stabilize_strength;
  std::uint8_t bit_resolution;
  std::uint8_t bayer_pattern;
  std::uint8_t preview_format;  // bits 0-6 format, bit 7 no_pipelineflush
  std::uint8_t preview_frame_rate;
  std::int8_t vin_decimation_frame_rate;
} dsp_video_preproc_param_t;

// 0x3004 "h264 encode".
typedef struct dsp_h264_encode_param {
  std::uint8_t channel;
  std::uint8_t stream;
  std::uint8_t interval;  // 1: the encoder starts in interval capture (not sent to the DSP)
  std::uint32_t start_encode_frame_no;
  std::uint32_t encode_duration;
  std::uint8_t is_flush;
  std::uint8_t sony_avc;
  std::uint8_t enable_slow_shutter;
  std::uint8_t res_rate_min;
  std::int8_t alpha;
  std::int8_t beta;
  std::uint8_t en_loop_filter;
  std::uint8_t max_upsampling_rate;
  std::uint8_t slow_shutter_upsampling_rate;
  std::uint8_t frame_cropping_flag;
  std::uint16_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
  std::uint8_t num_ref_frame;
  std::uint8_t x29, x2a;
  std::uint16_t height_mjpeg_h264_simultaneous;
  std::uint16_t width_mjpeg_h264_simultaneous;
  std::uint16_t vui_flags;
  std::uint8_t aspect_ratio_idc;
  std::uint16_t sar_width, sar_height;
  std::uint8_t video_format, colour_primaries, transfer_characteristics, matrix_coefficients;
  std::uint8_t x3c, x40, x41;
  std::uint8_t log2_max_mv_length_horizontal, log2_max_mv_length_vertical;
  std::uint16_t x44, x46;
  std::uint8_t x48;
  std::uint8_t x4c[3];
  std::uint8_t x50[4];
} dsp_h264_encode_param_t;

// 0x3007 "h264 encode_stop".
typedef struct dsp_h264_stop_param {
  std::uint8_t channel;
  std::uint8_t stream;
  std::uint8_t stop_method;
} dsp_h264_stop_param_t;

// 0x4001 "still capture" and 0x4002 "still processing from memory": the
// record after the code word, with the JPEG object number in place of the
// two fifo words and thumbnail_active_h as a 32-bit value.
typedef struct dsp_still_capture_param {
  std::uint8_t head[0x30];   // +0x04..+0x33
  std::uint32_t obj;         // +0x34/+0x38
  std::uint8_t tail[0x10];   // +0x3c..+0x4b
  std::uint32_t thumbnail_active_h;
} dsp_still_capture_param_t;
typedef struct dsp_still_proc_param {
  std::uint8_t head[0x0e];   // +0x04..+0x11
  std::uint32_t input_chroma_pitch;
  std::uint8_t mid[0x28];    // +0x14..+0x3b
  std::uint32_t obj;         // +0x3c/+0x40
  std::uint32_t thumbnail_active_h;
} dsp_still_proc_param_t;

// 0x4011 "cavlc results report": the CAVLC task's results.
typedef struct dsp_cavlc_results {
  std::uint32_t count_minus_one;
  std::uint32_t bits[6][4];  // A, B, C, D of each result
  std::uint32_t totals[6];
} dsp_cavlc_results_t;

// 0x5010 "multi scene decode".
typedef struct dsp_scene_param {
  std::int16_t offset_x, offset_y;
  std::uint16_t width, height;
  std::uint32_t source_base;
  std::uint32_t source_size;
  std::uint8_t source_type, rotation, thumbnail_id, decode_only;
} dsp_scene_param_t;
typedef struct dsp_multi_scene_param {
  std::uint8_t total_scenes, start_scene_num, scene_num, end;
  dsp_scene_param_t scenes[6];
  std::uint8_t fast_mode;
} dsp_multi_scene_param_t;

// 0x5011 "capture video picture".
typedef struct dsp_capture_video_param {
  std::uint8_t quant_matrix[128];
  std::uint16_t target_pic_width, target_pic_height;
  std::uint32_t pic_structure;  // low byte
  std::uint16_t thumbnail_width, thumbnail_height;
  std::uint8_t strip_height, strip_y, strip_cb, strip_cr;
  std::uint32_t obj;
} dsp_capture_video_param_t;

// 0x5014 "capture still picture".
typedef struct dsp_capture_still_param {
  std::uint16_t thumbnail_width, thumbnail_height;
  std::uint16_t strip_width, strip_height;
  std::uint8_t strip_y, strip_cb, strip_cr;
  std::uint8_t quant_matrix[128];
  std::uint32_t obj;
} dsp_capture_still_param_t;
