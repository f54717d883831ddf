// DSP mode API: every other subsystem drives the DSP through these calls.
// Each checks the DSP's mode and state, registers the IAV objects the
// command refers to under their roles, sends the command and, for encoder
// start and stop and the timer mode, waits for the DSP's report. 0, or -1
// for a refusal (nothing sent).
#pragma once

#include <cstdint>

#include "audio/api.h"
#include "audio/dec.h"
#include "audio/extaud.h"

#include "dsp/cmd_params.h"

typedef struct dsp_chip_version {
  std::uint32_t chip;
  std::uint32_t revision;
} dsp_chip_version_t;

// {timer scaler, no_wait}.
typedef struct dsp_timer_mode_param {
  std::uint8_t timer_scaler;
  std::uint8_t no_wait;
} dsp_timer_mode_param_t;

int dsp_get_chip_version(dsp_chip_version_t* out);
std::uint32_t dsp_get_chip_id(void);
int dsp_send_chip_select(void);
int set_hd_echo(std::uint8_t enable);
int set_system_info(const void* param);
int set_video_preproc(const dsp_video_preproc_param_t* param);
int resend_video_preproc(void);
// The image layer keeps each pre-processing record set_video_preproc sends:
// the hook gets the 60-byte record after the command (its answer is not
// used); null removes it.
using video_preproc_hook_fn = int (*)(const void* rec60);
void set_video_preproc_hook(video_preproc_hook_fn fn);
// A window change of the digital zoom (kind 2): in encode mode the kept
// pre-processing record goes to the DSP again. -1 for another kind, outside
// encode mode or with no record kept (nothing sent).
int iav_window_change(int kind);
int set_sensor_repeat_frame(std::uint32_t repeat);
int enable_second_stream(const void* param);
int setup_video_fade(const void* param);
int start_video_fade(std::uint32_t v);
int set_mctf_strength(const void* param);
int set_dsp_rate_control(std::uint8_t sel);
int dsp_set_bitrate_realtime(int value);
int adjust_pts_skip(const void* param);
int switch_vout_in_encoding(std::uint8_t enable);

// Encode.
int setup_h264_encode(const dsp_h264_enc_setup_param_t* records, int n);
int start_video_encode(const dsp_h264_encode_param_t* records, int n);
int stop_video_encode(const dsp_h264_stop_param_t* records, int n);
int stop_h264_encode_cmd(void);
int setup_jpeg_encode(const dsp_jpeg_enc_setup_param_t* param, int no_buf);
int setup_jpeg_encode_nobuf(const dsp_jpeg_enc_setup_param_t* param);
int set_video_timer_mode(const dsp_timer_mode_param_t* param);
int set_video_timer_mode_sync(const dsp_timer_mode_param_t* param);
int setup_raw_encode(int obj);
int start_interval_capture(std::uint32_t value);
int start_still_capture(const dsp_still_capture_param_t* param, int keep);
int start_still_proc_from_mem(const dsp_still_proc_param_t* param);
// 0x4002 over a quarter of the current raw picture; always 0.
int start_still_proc_from_raw(const dsp_still_capture_param_t* param);
int start_mjpeg_capture(const void* param);
int set_mjpeg_with_h264(const void* param);
int set_jpeg_with_h264(const void* param);
int stop_jpeg_encode(void);
// 3A statistics history: four snapshots of the last completed 3A buffer in
// one 0x2700-byte area, section by section.
#define DSP_AAA_HISTORY_SIZE 0x2700u
int save_aaa_stats(void);
const std::uint8_t* get_aaa_stats_history(void);  // null outside encode mode
int set_osd_insert(const void* param);
int set_osd_blend(const void* param);

// Decode.
int setup_h264_decode(const dsp_h264_dec_setup_param_t* param, int second_obj, int source);
int start_h264_decode(const void* param);
int stop_h264_decode(int flag);
int send_h264_decode_stop(int flag);
int set_h264_decode_cfg(const void* param);
int set_h264_playback_speed(const void* param);
int set_video_trick_play(int mode);
int set_rescale_postproc(const void* param);
int setup_jpeg_decode(const dsp_jpeg_dec_setup_param_t* param);
int start_jpeg_decode(const void* param);
int set_jpeg_decode_freeze(std::uint8_t freeze);
int start_raw_pic_decode(const void* param);
int setup_multi_scene(const void* param);
int start_multi_scene_decode(const dsp_multi_scene_param_t* param);
int setup_decoded_frame_capture(const dsp_capture_video_param_t* param);
int capture_decoded_frame(void);
int setup_decoded_still_capture(const dsp_capture_still_param_t* param);
int capture_decoded_still(void);

// Audio (the audio services' encoder and decoder over the IAV objects); the
// encoder takes the audio service's set-up record (codec, obj).
typedef audio_enc_setup_t dsp_audio_enc_param_t;
// The external path takes its own set-up (frame_size, obj by name).
typedef extaud_setup_t dsp_audio_enc_ext_param_t;
// The audio service's decoder set-up (codec byte 0, object byte 1).
typedef adec_setup_t dsp_audio_dec_param_t;
int setup_audio_encode(const dsp_audio_enc_param_t* param);
int setup_audio_encode_ext(const dsp_audio_enc_ext_param_t* param);
int start_audio_encode(void);
int start_audio_encode_ext(void);
int stop_audio_encode(void);
int stop_audio_encode_final(void);
int stop_audio_encode_ext(void);
int setup_audio_decode(const dsp_audio_dec_param_t* param);
int start_audio_decode(void);
int stop_audio_decode(void);
int pause_audio_decode(void);
int get_audio_output_rate(std::uint32_t* param);  // the rate into param[1]

// Mode API state for tests and dumps.
typedef struct dsp_api_state {
  std::uint8_t interval;
  std::uint8_t stream_info;
  std::uint8_t decoder;  // 1 started, 2 paused
  const dsp_video_preproc_param_t* preproc;
  int video_enc_obj;
  int video_dec_obj;
  int video_dec2_obj;
  int audio_obj;
  int audio_dec_obj;
  std::uint32_t enc_start_ms;
  std::uint8_t still_output;
} dsp_api_state_t;
const dsp_api_state_t* dsp_get_api_state(void);
void dsp_api_reset(void);
