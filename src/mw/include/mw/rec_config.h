// Recorder configuration: defaults and setters of the video encode set-up
// record (the 0x1002 parameter record), the frame-rate codes, the fade
// lengths and the sample-aspect choice of the encode size.
#pragma once

#include <cstdint>

#include "dsp/cmd_params.h"
#include "kernel/itron.h"

// The instance's rate record.
typedef struct rec_rate_rec {
  std::uint8_t mode;
  std::uint32_t avg_brate;
  std::uint32_t min_brate;
  std::uint32_t max_brate;
} rec_rate_rec_t;

// GOP request: updated to what was stored.
typedef struct rec_gop_req {
  std::uint8_t gop_mode;
  std::uint8_t M;
  std::uint8_t N;
  std::uint8_t idr_span;
} rec_gop_req_t;

// Bit-rate request: mode 3 variable between min and max, 2 the same with
// the PCBR monitor told the average, other modes one rate.
typedef struct rec_brate_req {
  std::uint8_t mode;
  std::uint32_t average;
  std::uint32_t max;
  std::uint32_t min;
} rec_brate_req_t;

// rc_word fields of the set-up record.
constexpr std::uint32_t rec_rc_word(std::uint32_t vbr_setting, std::uint32_t allow_i_adv, std::uint32_t cpb_buf_idc,
                                    std::uint32_t en_panic_rc, std::uint32_t cpb_cmp_idc, std::uint32_t fast_rc_idc) {
  return (vbr_setting & 0xff) | (allow_i_adv & 0xff) << 8 | (cpb_buf_idc & 0xff) << 16 | (en_panic_rc & 3) << 24 |
         (cpb_cmp_idc & 3) << 26 | (fast_rc_idc & 0xf) << 28;
}

void rec_venc_cfg_default(dsp_h264_enc_setup_param_t* cfg);
// Defaults of the video encode start record: no start or end frame, flush,
// the loop filter, up-sampling and tuning presets, overscan flags.
int rec_venc_start_cfg_default(dsp_h264_encode_param_t* s);
// Frame rate of a frame-rate code (codes 128 and up: 59.94 with a message).
double rec_frame_rate_lut(std::uint32_t code);
double rec_cfg_get_frame_rate(const dsp_h264_enc_setup_param_t* cfg);
// The set-up record's frame-rate code of a video input running at `rate`
// (0 the 30, 1 the 60 per second rows, else frames per second): codes 0 and
// 2 are the interlaced, 1 and 3 the progressive rows.
std::uint8_t rec_cfg_vin_rate_code(std::uint8_t rate, bool interlaced);
// The setters answer -1 and write nothing when their lock bits never come
// free.
int rec_cfg_set_gop(rec_gop_req_t* req, dsp_h264_enc_setup_param_t* cfg);
// monitor: the PCBR monitor told the average in mode 2 (<= 0: none).
int rec_cfg_set_bitrate(rec_rate_rec_t* rate, dsp_h264_enc_setup_param_t* cfg, const rec_brate_req_t* req,
                        std::uint32_t vbr_cntl, int monitor);
// Takes and gives back each mux idle flag (0x10000, 0x20000, 0x40000): the
// mux side has nothing in flight. false when one did not come within `ms`.
bool rec_cfg_wait_mux_idle(TMO ms);
// The mux side idle, then the core's sensor-SD-encoding flag cleared.
void rec_cfg_sd_encoding_off(void);
// Frames of a fade of ms milliseconds at the set-up record's output rate.
std::uint32_t rec_cfg_fade_frames(const dsp_h264_enc_setup_param_t* cfg, std::uint32_t ms);

// Fade request: the set-up record's gain, the fade record's length in
// frames at the output rate (6 bytes: fade-in frames at 2, fade-out at 4)
// and the length asked in ms ({in, out}).
typedef struct rec_fade_req {
  dsp_h264_enc_setup_param_t* setup;
  std::uint8_t* fade;
  std::uint16_t* ms;
  std::uint16_t gain;
  std::uint16_t duration_ms;
} rec_fade_req_t;
int rec_cfg_set_fade_in(const rec_fade_req_t* req);
int rec_cfg_set_fade_out(const rec_fade_req_t* req);
// The fade set-up, then the fade command (5 and 7 send nothing).
int rec_cfg_run_fade(std::uint32_t cmd, const std::uint8_t* fade);
// The five tuning bytes of the start record (+0x4c..+0x4e, +0x50, +0x51 of
// the 0x3004 command): src[1..5], or 0 when src[0] is 0.
int rec_cfg_set_encode_tuning(const std::uint8_t* src, dsp_h264_encode_param_t* s);
// The loop filter of the start record: alpha, beta, en_loop_filter :=
// src[1], src[2], src[0].
int rec_cfg_set_stream_bytes(const std::uint8_t* src, dsp_h264_encode_param_t* s);

// Sample aspect of an encode size: display aspect code 1 (4:3) or 2
// (16:9); aspect_ratio_idc, sar (0 below idc 2) and the display size.
typedef struct rec_vui_sar {
  std::uint8_t idc;
  std::uint16_t sar_width, sar_height;
  std::uint16_t display_width, display_height;
} rec_vui_sar_t;
// The encode window of a video input source; 0 x 0 for a source that
// encodes the capture size as it is. `narrow`: the 1440-wide HD window.
typedef struct rec_size {
  std::uint16_t w, h;
} rec_size_t;
rec_size_t rec_cfg_source_encode_size(std::uint32_t source, bool narrow);
rec_vui_sar_t rec_cfg_vui_sar(std::uint32_t display_aspect, std::uint32_t w, std::uint32_t h);
// The start record's VUI for an encode size: sample aspect, the
// size-dependent encoder values, colour descriptions of an interlaced SD
// input, and the frame cropping of 1088- and 368-line encodes.
int rec_cfg_set_vui(std::uint8_t vui_enable, dsp_h264_encode_param_t* s, std::uint32_t display_aspect,
                    std::uint32_t w, std::uint32_t h, bool interlaced);

// ---- preview window

// The preview request (18 bytes) the window computation completes.
typedef struct rec_preview_req {
  std::uint8_t purpose;         // 1, 2 or 3
  std::uint8_t video_aspect;    // 0 the device's, 1 4:3, 3 16:9
  std::uint8_t input_format;
  std::uint8_t out_scaler_ok;
  std::uint8_t out_device_byte;
  std::uint8_t frame_rate;      // frame-rate code
  std::uint16_t preview_w, preview_h, offset_x, offset_y;
  std::uint8_t flag_a, flag_b, sd_only, channel;
} rec_preview_req_t;
static_assert(sizeof(rec_preview_req_t) == 18);

// What the window computation reads of a display device (display command
// 0xb700001d): type, second word, aspect (1 VAR_4x3, 3 VAR_16x9, 4 the
// third kind), size (width 0: no display), output type and the byte before.
constexpr int kDispRecordBytes = 344;
typedef struct rec_disp_dev {
  std::uint32_t type, second;
  std::uint8_t ar;
  std::uint16_t w, h;
  std::uint8_t out_type, out_device_byte;
} rec_disp_dev_t;
rec_disp_dev_t rec_disp_device(int channel);

// The rest the window depends on: video input source, display fit setting
// (1 keep the picture inside the screen), sensor SD encoding, pan and scan,
// and the encode width.
typedef struct rec_preview_env {
  std::uint32_t source, fit;
  bool sd_encoding, pan_scan;
  std::uint32_t encode_w;
} rec_preview_env_t;
// Fits the preview to the device; pp: the decimation rate, -1 none.
void rec_preview_window_fit(rec_preview_req_t* req, int pp, const rec_disp_dev_t* dev, const rec_preview_env_t* env);
int rec_calc_preview_window(rec_preview_req_t* req, int pp, std::uint32_t encode_w);
// The preview window into the pre-processing record, then the record to the
// DSP and the window to the display; out: the window's offset.
int rec_cfg_setup_preview(dsp_video_preproc_param_t* pre, const dsp_h264_enc_setup_param_t* venc,
                          std::int32_t out[2]);
int rec_cfg_apply_preproc(dsp_video_preproc_param_t* pre, const dsp_h264_enc_setup_param_t* venc,
                          const std::int32_t out[2]);

// A recording's audio track as its file describes it: the HE-AAC types code
// their core at half the configured rate (0x22 with one channel), so the
// track and its frame stamps follow the core, not the microphone.
typedef struct rec_audio_track {
  std::uint32_t channels, sample_rate;
  std::uint16_t frame_samples;
} rec_audio_track_t;
rec_audio_track_t rec_cfg_audio_track(std::uint8_t codec, std::uint32_t rate, std::uint32_t channels);
