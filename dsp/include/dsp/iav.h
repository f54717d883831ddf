// DSP result messages: the interrupt handlers (VDSP line 3, VOUT line 1,
// line 2), the tasks "iav_vdsp" and "iav_vout" that turn each 128-byte
// result message into the ARM's encode or decode message, commit the DSP's
// frame descriptors and notify the recorder and player queues, the command
// gate and its 4 ms countdown, and the getters of the latest DSP state.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Encode op modes, encode states, decode states (the dumps' names).
enum dsp_enc_op_mode : std::uint8_t {
  STOP_V_ENC = 0, VIDEO_MODE, SJPEG_MODE, MJPEG_MODE, FST3A_MODE, RJPEG_MODE, TIMER_MODE
};
enum dsp_enc_state : std::uint8_t {
  ENC_IDLE_STATE = 0, ENC_BUSY_STATE, ENC_PAUSE_STATE, ENC_FLUSH_STATE, ENC_RJPEG_STOP, ENC_RJPEG_RESUMABLE,
  ENC_UNKNOWN_STATE
};
enum dsp_dec_state : std::uint8_t {
  DEC_IDLE_STATE = 0, DEC_H264DEC_STATE, DEC_H264DEC_IDLE_STATE, DEC_TRANSITION_1_TO_0_STATE,
  DEC_TRANSITION_1_TO_2_STATE, DEC_JPEGSTILL_STATE, DEC_TRANSITION_5_TO_0, DEC_MULTISCENE_STATE,
  DEC_TRANSITION_7_TO_0_STATE, DEC_UNKNOWN_STATE
};

// The ARM's record of the last encode message.
typedef struct dsp_encode_msg {
  std::uint32_t num_cmds, aaa_data_fifo, aaa_data_size, h264_bits_fifo, h264_bits_size, jpeg_bits_fifo,
      jpeg_bits_size, raw_pic_addr, thumbnail_pic_y_addr, thumbnail_pic_uv_addr, thumbnail_pic_y_pitch,
      encode_y_pic_addr, encode_uv_pic_addr, encode_yuv_pitch, preview_y_pic_addr, preview_uv_pic_addr,
      preview_yuv_pitch, total_pic_encoded_h264_mode, total_pic_encoded_jpeg_mode,
      total_thumbnail_encoded_jpeg_mode;
  std::uint8_t encode_op_mode, prev_encode_op_mode, state, pre_state, capture_state;
  std::uint32_t h264_pic_counter, jpeg_pic_counter, thumb_pic_counter, total_still_pic_counter, over_thresh_flg,
      pts_value, error_code, fade_in_out_gain, raw_pic_pitch, raw_pic_width, raw_pic_height;
} dsp_encode_msg_t;

// The ARM's record of the last decode message.
typedef struct dsp_decode_msg {
  std::uint32_t num_cmds, latest_clock_counter, latest_pts, jpeg_frame_count, yuv422_y_addr, yuv422_uv_addr,
      h264_bits_fifo, jpeg_bits_fifo;
  std::uint8_t state, pre_state;
  std::uint32_t error_status, total_error_count, decode_count, decoded_pic_number, bits_fifo_length,
      jpeg_thumbnail_size;
  std::int32_t jpeg_rescale_pitch;
  std::uint16_t jpeg_rescale_width, jpeg_rescale_height;
  std::uint32_t jpeg_rescale_y_addr, jpeg_rescale_uv_addr, jpeg_y_addr, jpeg_uv_addr, jpeg_pitch, jpeg_width,
      jpeg_height, jpeg_capture_count;
} dsp_decode_msg_t;

// Notification codes (three-word MQUEUE messages).
#define IAV_MSG_FRAMES 0x50000000u
#define IAV_MSG_JPEG_FRAMES 0x50000001u
#define IAV_MSG_RAW_READY 0x50000002u
#define IAV_MSG_YUV_READY 0x50000003u
#define IAV_MSG_JPEG_READY 0x50000004u
#define IAV_MSG_MJPEG_FRAMES 0x50000005u
#define IAV_MSG_VIDEO_RUNOUT 0x50000009u
#define IAV_MSG_RJPEG_RUNOUT 0x5000000au
#define IAV_MSG_MJPEG_RUNOUT 0x5000000bu
#define IAV_MSG_DEC_RUNOUT 0x5000000du
#define IAV_MSG_ADEC_RUNOUT 0x50000010u
#define IAV_MSG_RJPEG_DONE 0x50000011u
#define IAV_MSG_DEC_WIN1 0x50000022u
#define IAV_MSG_DEC_WIN2 0x50000023u
#define IAV_MSG_PAUSE_FIRST 0x50000040u
#define IAV_MSG_ILLEGAL_SIGNAL 0x50000041u
#define IAV_MSG_DEC_ERROR 0x50000050u

// IAV event flag: bit 8 an encode run ended with its end of stream.
#define IAV_EVENT_ENC_END 0x100u

// Start-up: DSP layout, IAV pool, reader, interrupts, tasks, cyclic handler
// and the VOUT DSP flags. 0, or -1 with a message.
int iav_init(std::uint32_t dsp_buf, std::uint32_t dsp_buf_size, std::uint32_t pool_size);

// Getters (read under the CPU lock; 0 outside their mode unless noted).
int iav_get_dsp_op_mode(void);
int iav_get_encode_op_mode(void);
int iav_get_capture_state(void);
std::uint32_t iav_get_raw_pic_addr(void);
void iav_get_raw_pic_info(std::uint32_t* addr, std::uint32_t* pitch, std::uint32_t* width, std::uint32_t* height);
void iav_get_thumbnail_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch);
void iav_get_encode_pic_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch);
void iav_get_preview_pic_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch);
std::uint32_t iav_get_total_h264_pics(void);
std::uint32_t iav_get_total_jpeg_pics(void);
std::uint32_t iav_get_encode_pts(void);        // ticks of the 12.288 MHz audio clock
std::uint32_t iav_get_enc_frame_mark(void);
std::uint32_t iav_get_fade_gain(void);
std::uint32_t iav_get_last_aaa_fifo(void);
// The 3A statistics entry the latest encode message named (ARM address);
// 0 outside encode mode.
std::uint32_t iav_get_aaa_stat_entry(void);
std::uint32_t get_latest_pts(void);             // -1 outside DECODE_MODE, with a message
int iav_get_decoded_pic_number(void);           // -1 outside DECODE_MODE
void iav_get_decode_time(std::uint32_t* pts, std::uint32_t* clock);
void iav_get_yuv_addr(std::uint32_t* y, std::uint32_t* uv);
std::uint32_t iav_get_total_error_count(void);
// A picture the software CAVLC path refused: counted with the DSP's decode
// errors and reported on the same queue by the same rule.
void iav_report_refused_picture(std::uint32_t status);
// At a new clip's set-up.
void iav_forget_refused_pictures(void);
typedef struct iav_rescale_info {
  std::int32_t pitch;
  std::uint16_t width, height;
  std::uint32_t y, uv;
} iav_rescale_info_t;
int iav_get_jpeg_rescale_info(iav_rescale_info_t* out);  // untouched while the pitch is -1
typedef struct iav_jpeg_info {
  std::uint32_t y, uv, pitch, width, height;
} iav_jpeg_info_t;
// The whole decoded JPEG picture of the latest decode message; -1 outside
// DECODE_MODE or while no still has been decoded (out untouched).
int iav_get_jpeg_picture_info(iav_jpeg_info_t* out);
void iav_print_decode_status(void);
std::uint32_t iav_peek_latest_pts(void);
// Copies of the ARM's message records (tests, dumps).
void iav_get_encode_msg(dsp_encode_msg_t* out);
void iav_get_decode_msg(dsp_decode_msg_t* out);
int iav_dump_dsp_msg(void);

// Audio start triggers.
void iav_arm_audio_sync(void);
// The mode API sent a video start (1) or the encoder left it (0): an armed
// audio start waits for the message that reports the encoder busy.
void iav_note_video_start(int sent);
void iav_arm_audio_sync_at(std::uint32_t pts, std::uint32_t window);
int iav_set_dec_limits(std::uint32_t pts, std::uint32_t tol, int on);
int iav_set_dec_limits2(std::uint32_t pts, std::uint32_t len, int on);
int iav_register_illegal_signal(int queue);
void iav_set_decode_source(int v);
int iav_get_decode_source(void);
// The source byte of the DSP interface's set-up record: the video-source
// selection stores the first byte of the new mode's video-format record.
// 0 at start.
void iav_set_src_byte(std::uint8_t v);
std::uint8_t iav_get_src_byte(void);
// A decode object registered or flushed under role 3, 5 or 9: the decode
// message's position of the decoder in it starts at the object's read
// position (and role 3 or 9 gives the length), for the role the decode
// source reads.
void iav_set_decode_fifo(int role, std::uint32_t read_pos, std::uint32_t len);

// Command gate of the mode API.
void iav_set_gate_skip(int v);
void iav_set_gate(int s);
int iav_get_gate(void);
// which 0: the countdown's start (window rounded up to a multiple of 4 ms);
// which 1: the control record's word.
void iav_set_cmd_window(int which, std::uint32_t v);
std::uint32_t iav_get_cmd_window(int which);
void iav_set_timer_req(int v);
int iav_get_timer_req(void);

// IAV event flag.
int iav_set_event_flag(std::uint32_t bits);
int iav_clear_event_flag(std::uint32_t bits);
int iav_wait_event_flag(std::uint32_t bits);
// The same with a bound: 0, or -1 after timeout_ms.
int iav_wait_event_flag_tmo(std::uint32_t bits, int timeout_ms);
std::uint32_t iav_peek_event_flag(void);

void iav_reset_counters(void);
typedef struct iav_counters {
  std::uint32_t vdsp, irq2, vout, vdsp_msgs, vout_msgs, pts_gaps;
} iav_counters_t;
void iav_get_counters(iav_counters_t* out);

// Mode-switch handshake (the DSP core asks; the handlers complete it).
void iav_request_switch(void);
int iav_switch_pending(void);

// Player callback: 0x50000010 to the audio decode runout queue.
void iav_audio_dec_runout_check(void);

// Interrupt handlers and the cyclic handler.
void iav_vout_isr(void* arg);
void iav_irq2_isr(void* arg);
void iav_cyc_handler(VP_INT exinf);
