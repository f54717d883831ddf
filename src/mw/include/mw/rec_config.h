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
