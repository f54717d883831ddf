// DSP command builders: one function per command lays out its record
// (little-endian, zero-filled to its size, DSP addresses physical), logs it
// on request and hands it to the transport: D builders to the default
// command list while the default-command flag is set, else to the ring; R
// builders always to the ring. Each answers the writer's result (0 or more
// accepted, negative refused) unless noted.
//
// Parameter records: see dsp/cmd_params.h. Object numbers are IAV object ids;
// addresses are DRAM addresses.
#pragma once

#include <cstdint>

#include "dsp/cmd_params.h"

// Log switches (debug shell "iav": "dsp_cmd", "idsp_cmd").
void dsp_cmd_log_enable(int on);
void dsp_img_cmd_log_enable(int on);
int dsp_cmd_log_is_on(void);
// Result of the last writer call of any builder.
int dsp_cmd_last_result(void);
// The table buffers (quantisation matrix, tone curves, vignette sets).
int dsp_cmd_tables_init(void);

// ---- system (0x1)
int dsp_cmd_interrupt_setup(std::uint8_t vin_int, std::uint8_t second);             // 0x1001
int dsp_cmd_h264_encode_setup(const dsp_h264_enc_setup_param_t* p);                // 0x1002
int dsp_cmd_jpeg_encode_setup(const dsp_jpeg_enc_setup_param_t* p, int no_buf);     // 0x1003
int dsp_cmd_h264_decode_setup(const dsp_h264_dec_setup_param_t* p);                // 0x1004
int dsp_cmd_jpeg_decode_setup(const dsp_jpeg_dec_setup_param_t* p);                // 0x1005
int dsp_cmd_jpeg_decode_setup_reset(void);                                         // 0x1005, black
int dsp_cmd_reset_operation(void);                                                 // 0x1006
int dsp_cmd_video_output_restart(void);                                            // 0x1007
int dsp_cmd_vin_timer_mode(const void* p);                                         // 0x1008: 0, 1 delayed, -1
int dsp_cmd_chip_select(int chip_type);                                            // 0x1009
int dsp_cmd_hd_echo_setup(std::uint8_t enable);                                    // 0x100a
int dsp_cmd_system_info_setup(const void* p);                                      // 0x100b
int dsp_cmd_eis_vout_switch(std::uint8_t enable);                                  // 0x100c

// ---- image pipeline (0x2)
int dsp_cmd_sensor_input_setup(const void* p);                                     // 0x2001
int dsp_cmd_rgb_gain_adjust(const void* p);                                        // 0x2002
int dsp_cmd_vignette_compensation(const dsp_vignette_param_t* p);                  // 0x2003
int dsp_cmd_aaa_stat_setup(const dsp_aaa_stat_param_t* p, const std::uint8_t enables[3]);  // 0x2004
int dsp_cmd_luma_sharpen_setup(std::uint8_t strength);                             // 0x2005
int dsp_cmd_rgb_to_rgb_setup(const void* p);                                       // 0x2006
int dsp_cmd_rgb_to_yuv_setup(const void* p);                                       // 0x2007
int dsp_cmd_gamma_curve_setup(const dsp_gamma_param_t* p);                         // 0x2008
int dsp_cmd_noise_filter_setup(std::uint8_t strength);                             // 0x2009
int dsp_cmd_bad_pixel_correct_setup(const void* p);                                // 0x200a
int dsp_cmd_video_fade_setup(const void* p);                                       // 0x200b
int dsp_cmd_cfa_leakage_filter_setup(const void* p);                               // 0x200c
int dsp_cmd_mctf_setup(const void* p);                                             // 0x200d
int dsp_cmd_slow_shutter_upsampling(const void* p);                                // 0x200e
int dsp_cmd_sensor_repeat_frame(std::uint32_t repeat);                             // 0x200f
int dsp_cmd_enable_second_stream(const void* p);                                   // 0x2125

// ---- encode (0x3)
int dsp_cmd_video_preproc(const dsp_video_preproc_param_t* p);                     // 0x3001
// {u16 input_image_width, u16 input_image_height, u32 start_record_id, u8
// start_stop}; always to the ring.
int dsp_cmd_fast_aaa_capture(const void* p);                                       // 0x3002
int dsp_cmd_h264_encode(const dsp_h264_encode_param_t* p);                         // 0x3004
int dsp_cmd_h264_encode_bits_fifo_update(const void* p);                           // 0x3006
int dsp_cmd_h264_encode_stop(const dsp_h264_stop_param_t* p);                      // 0x3007

// ---- still capture, OSD, capture control (0x4)
int dsp_cmd_still_capture(const dsp_still_capture_param_t* p);                     // 0x4001
int dsp_cmd_still_proc_from_mem(const dsp_still_proc_param_t* p);                  // 0x4002
int dsp_cmd_jpeg_stop(void);                                                       // 0x4005
int dsp_cmd_mjpeg_capture(const void* p);                                          // 0x4006
int dsp_cmd_video_fade(const void* p);                                             // 0x4007
int dsp_cmd_mjpeg_with_h264(const void* p);                                        // 0x4008
int dsp_cmd_osd_insert(const void* p);                                             // 0x4009
int dsp_cmd_jpeg_with_h264(const void* p);                                         // 0x400a
int dsp_cmd_cavlc_results_report(const dsp_cavlc_results_t* r);                    // 0x4011
int dsp_cmd_osd_blend(const void* p);                                              // 0x4013
int dsp_cmd_interval_capture(const void* p);                                       // 0x4014
int dsp_cmd_adjust_pts_rc(const void* p);                                          // 0x4017: 0 / -1
int dsp_cmd_adjust_pts_skip(const void* p);                                        // 0x4018: 0 / -1

// ---- decode and playback (0x5)
int dsp_cmd_h264_decode(const void* p);                                            // 0x5002
int dsp_cmd_jpeg_decode(const void* p);                                            // 0x5003
int dsp_cmd_raw_pic_decode(const void* p);                                         // 0x5004
int dsp_cmd_rescale_postproc(const void* p);                                       // 0x5005
int dsp_cmd_bits_fifo_update(std::uint32_t start, std::uint32_t end, std::uint32_t num_pics);  // 0x5006
int dsp_cmd_h264_playback_speed(const void* p);                                    // 0x5007
int dsp_cmd_h264_trickplay(const void* p);                                         // 0x5008
int dsp_cmd_h264_decode_stop(const void* p);                                       // 0x5009
int dsp_cmd_multi_scene_decode(const dsp_multi_scene_param_t* p);                  // 0x5010
int dsp_cmd_capture_video_picture(const dsp_capture_video_param_t* p);             // 0x5011
int dsp_cmd_jpeg_decode_freeze(std::uint8_t freeze);                               // 0x5012
int dsp_cmd_h264_decode_cfg(const void* p);                                        // 0x5013
int dsp_cmd_capture_still_picture(const dsp_capture_still_param_t* p);             // 0x5014
int dsp_cmd_multi_scene_setup(const void* p);                                      // 0x5015

// ---- filters, debug, special, no-delay (0xf)
int dsp_cmd_cfa_noise_filter(const void* p);                                       // 0xf001
int dsp_cmd_digital_gain_sat_level(const void* p);                                 // 0xf002
int dsp_cmd_chroma_median_filter(const void* p);                                   // 0xf003
int dsp_cmd_luma_direction_filter(const void* p);                                  // 0xf004
int dsp_cmd_luma_sharpness_setup(const void* p);                                   // 0xf005
int dsp_cmd_main_resampler_bw(std::uint8_t luma, std::uint8_t chroma);             // 0xf006
int dsp_cmd_cfa_resampler_bw(std::uint8_t strength);                               // 0xf007
int dsp_cmd_debug0(const void* p);                                                 // 0xff00
int dsp_cmd_debug1(const void* p);                                                 // 0xff01
int dsp_cmd_special(const void* p);                                                // 0xff03
int dsp_cmd_aaa_stat_debug1(const dsp_aaa_debug1_param_t* p);                      // 0xff04
int dsp_cmd_bad_pixel_mask_crop(const void* p);                                    // 0xff06
int dsp_cmd_switch_vout_in_encoding(std::uint8_t enable);                          // 0xff07
int dsp_cmd_rate_control(std::uint8_t sel);                                        // 0xff09
int dsp_cmd_bitrate_change(std::uint32_t bitrate);                                 // 0xff0a: 0 / -1
int dsp_cmd_generic(const std::uint32_t* words, int n);                            // caller's code, 128 bytes

// No-delay kinds.
#define DSP_NODELAY_BAYER 0x1u
#define DSP_NODELAY_EIS 0x2u
#define DSP_NODELAY_WB 0x4u
#define DSP_NODELAY_BPC 0x8u
int dsp_nodelay_enable(std::uint32_t kinds);   // 0xff08
int dsp_nodelay_disable(std::uint32_t kinds);  // 0xff08
int dsp_nodelay_bayer_pattern(const std::uint32_t* words);  // 1 word
int dsp_nodelay_eis_bad_crop(const std::uint32_t* words);   // 6 words
int dsp_nodelay_wb_gain(const std::uint32_t* words);        // red, green even, green odd, blue
int dsp_nodelay_bad_pixel(const std::uint32_t* words);      // 4 words
// Layout of the no-delay buffer: a section per kind, then the DSP's report.
struct dsp_nodelay_buf {
  static constexpr std::uint32_t size = 3072;
  static constexpr std::uint32_t bayer = 0x000;  // 1 word
  static constexpr std::uint32_t eis = 0x020;    // 6 words
  static constexpr std::uint32_t wb = 0x040;     // red, green odd, green even, blue
  static constexpr std::uint32_t bpc = 0x060;    // 4 words
  static constexpr std::uint32_t report = 0x800;
  static constexpr std::uint32_t report_size = 284;
};
// The no-delay buffer's DRAM address, 0 before the first enable.
std::uint32_t dsp_get_nodelay_buf(void);
// Fresh builder state (log switches off, vignette toggle 1) for a new run.
void dsp_cmd_state_reset(void);
