// The audio-video recorder instance record, shared by its commands and its
// recording actions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/cavlc.h"
#include "dsp/cmd_params.h"
#include "dsp/core.h"
#include "mw/rec_config.h"
#include "mw/rec_mux.h"
#include "mw/recorder.h"
#include "rec_still.h"

constexpr int REC_EXT_TRACKS = 2;

typedef struct rec_ext_track {
  std::uint8_t enabled;
  std::uint8_t registered;  // the kind it was registered with (1, 2: GPS)
  std::uint8_t has_task;    // a recording runs it: its EXT task and object
  std::uint8_t task;        // the EXT task's index
  std::uint32_t period_ms;
  VP_INT data;  // the data callback
  std::uint32_t bits, thres, descs;  // its object's sizes (0: the presets)
  int obj;
} rec_ext_track_t;

// G-blending: up to three rectangles of rendered planes (luma, interleaved
// chroma, alpha) laid over the pictures of one blend mode.
constexpr int REC_BLEND_AREAS = 3;
constexpr std::size_t REC_OSD_BLEND_SIZE = 80;  // the DSP's OSD blend record
typedef struct rec_blend_rect {
  std::uint8_t on;
  std::int32_t x, y;  // in the encoded picture
  std::uint16_t width, pitch, height;
  std::uint32_t y_addr, uv_addr, alpha_addr;
} rec_blend_rect_t;
typedef struct rec_blend_area {
  std::uint8_t mode;  // the blend mode that filled it, 0 none
  rec_blend_rect_t rect[REC_BLEND_AREAS];
} rec_blend_area_t;
typedef struct rec_blend {
  std::uint8_t on;        // 0xba002058
  std::uint8_t applying;  // a recording runs: a new configuration reaches the DSP at once
  std::uint8_t sent;      // bit per area: the DSP lays it over the video
  rec_blend_area_t area[REC_BLEND_AREAS];
  std::uint8_t osd[REC_BLEND_AREAS][REC_OSD_BLEND_SIZE];  // the record last sent for each area
} rec_blend_t;

// What the encoder set-up and the movie start read: the video encode set-up
// and start records, the pre-processing record, the movie configuration
// handed to the mux side and the IAV objects of a running recording.
// One output of a stream kind: its format, its stream and the stream's word.
typedef struct rec_output {
  std::uint32_t format_id;
  std::uint32_t stream_id;
  std::uint32_t stream_word;
  char16_t extension[5];
} rec_output_t;

// Kinds of output of 0xba002015 and 0xba002020 other than the movie's two
// streams: picture-in-video, thumbnail, still, MJPEG and raw.
constexpr std::uint32_t REC_OUTPUT_KINDS[] = {2, 4, 7, 8, 9};

typedef struct rec_av_enc {
  dsp_h264_enc_setup_param_t venc;
  rec_rate_rec_t rate;  // the rate-control mode and its three rates
  dsp_h264_encode_param_t vstart;
  dsp_video_preproc_param_t pre;
  rec_movie_cfg_t movie;    // the primary stream's
  rec_output_t secondary;    // the second stream's output
  rec_output_t other[5];     // by REC_OUTPUT_KINDS
  std::uint32_t vbits, vdescs, vthres;  // video object sizes and memory-runout threshold
  std::uint32_t abits, adescs, athres;  // the audio object's
  std::uint32_t vmore[2], amore[2];     // the two further words of each buffer-size record
  std::uint32_t cbits, cthres, cdescs;  // capture object sizes
  std::uint32_t frame_thres;
  std::uint8_t audio_type;              // audio encoder type
  std::uint32_t cavlc;                  // the software entropy coder codes the pictures
  cavlc_enc_ctx_t* cavlc_ctx;           // its context (cavlc_enc_init, once)
  // Its two rings as the DSP set-up names them {header base, header limit,
  // macroblock-record base, macroblock-record limit}: the DSP leaves each
  // picture's headers and records there instead of finished H.264.
  std::uint32_t cavlc_rings[4];
  // 1 from the start that asked for the rings until they go back: the
  // switch above may change while recording, the rings still go at the stop.
  std::uint8_t cavlc_held;
  int vobj, aobj;
  int jobj;  // the JPEG object of a still or raw capture
  // The second stream: coded from the same pictures into the same object,
  // at its own size, GOP and rate, into a file of its own. It records with
  // the first once 0xba00200a gave it a size.
  std::uint8_t dual;
  // The second stream of the recording that started last: off while the
  // software entropy coder is on (the DSP then codes the first stream only).
  std::uint8_t dual_rec;
  std::uint16_t enc2_w, enc2_h;
  dsp_h264_enc_setup_param_t venc2;
  dsp_h264_encode_param_t vstart2;
  rec_rate_rec_t rate2;
  rec_movie_cfg_t movie2;
} rec_av_enc_t;

// The DSP records and settings of the tuning and output commands.
constexpr std::size_t REC_MCTF_BYTES = 18;  // the 0x200d parameter record
typedef struct rec_av_tuning {
  // The fade record handed to the DSP (0x200b reads the fade-in frames at
  // bytes 2-3 and the fade-out frames at 4-5) and the lengths asked in ms.
  std::uint8_t fade[6];
  std::uint16_t fade_ms[2];
  std::uint8_t mctf_strength[REC_MCTF_BYTES];
  std::uint8_t mctf_param[REC_MCTF_BYTES];
  std::uint8_t mctf_on;
  std::uint8_t mctf_running;  // the encode start switched MCTF on: its stop switches it off
  std::uint32_t mctf_special[3];         // the last switch record handed to the DSP
  std::uint8_t mctf_sent[REC_MCTF_BYTES];  // the MCTF set-up of the encode start
  std::uint32_t still_count;
  std::uint32_t still_review_ms;
  std::uint8_t jpeg_quality;  // the still quality the tables are built for
  std::uint8_t quality_by_cb;  // 1: the quality callback chooses it
  std::uint8_t quant[128];     // luma and chroma tables of jpeg_quality
  VP_INT quality_cb;
  std::uint16_t quality_arg;
  std::int32_t mjpeg_ctl[2];  // {frame interval, rate}; {-1, 0} off
  std::uint16_t still_size[2];  // 0xba00200a mode 2
  std::uint16_t thumb_size[2];  // 0xba002028
  std::uint16_t thumb_win[4];   // 0xba002069 {w, h, x, y}
  // The movie thumbnail's own copy of 0xba002069 {w, h, active height,
  // quality}: a display change rewrites thumb_win while a movie records.
  std::uint16_t movie_thumb[4];
  rec_thumb_cfg_t thumb_cfg;    // 0xba00200a kind 4
  std::uint8_t stored_2025, stored_2092, stored_204a, stored_204b, stored_205d;
} rec_av_tuning_t;

typedef struct rec_av_ctx {
  std::uint8_t used;
  std::uint8_t pipe;
  std::uint8_t index;
  std::int16_t flag;
  std::uint8_t state;
  std::uint8_t track_mode;
  std::uint32_t capture_mode;
  std::uint8_t piv_enable;
  std::uint8_t preview_opt;
  std::uint8_t capture_busy;
  std::uint8_t stopping;
  std::uint8_t capture_flag;
  std::uint8_t capture_kind;
  std::uint8_t flag_2047;
  std::uint8_t thumb_on;
  void* thumb_raw;  // the thumbnail buffer's pool block (c.mux.thumb_buf)
  std::uint8_t still_review;
  std::uint8_t car_surveillance;
  std::uint8_t no_vdsp_monitor;
  std::uint8_t monitor_held;
  std::uint8_t prerecording;
  std::uint8_t prerec_stage;  // 0x10 waiting for an I picture, 0x11 handed over
  std::uint8_t overwrite;
  std::uint8_t io_error_sent;  // 0x4006000c sent in this run
  std::uint8_t preview_held;   // the preview resource (0xb8008005) is ours
  std::uint8_t done_unwaited;  // waiting requests that gave up before their transition ended
  const rec_rc_callback_t* rc_callback;  // word holding the rate-control callback
  std::uint8_t ff_bytes[2];  // 0xba00207f
  std::uint8_t ff_tail[3];   // 0xba002095..0xba002097
  std::uint8_t chan_sel[2];
  std::uint16_t trick_num, trick_den;
  std::uint32_t size_limit_mb;
  std::uint32_t prerecord_ms;
  std::uint32_t split_param;
  std::uint32_t piv_request;  // the DSP's PIV capture record {enable}
  std::uint32_t mjpeg_h264;   // the DSP's MJPEG-beside-H.264 record {enable}
  dsp_default_pic_t frozen;   // the preview picture a PIV froze on the VOUT
  std::uint8_t raw_setting;   // the image manager's raw-capture setting as last set (0xb6000901)
  std::uint8_t still_kind;    // the still configuration's kind (5: a raw capture)
  std::uint32_t raw_saved[3];  // during a raw capture: raw setting, still count, primary format id
  std::uint8_t raw_running;    // a raw capture's settings are saved until its end
  std::int32_t monitors[6];
  rec_ext_track_t ext[REC_EXT_TRACKS];
  std::uint8_t counters[3];     // raw picture, encoded picture, completion
  // stills
  std::uint8_t fixed_mode;        // 0xba00207c
  std::uint8_t still_held;        // the still resource is ours
  std::uint8_t still_option;     // the still configuration's option byte (0xba00202c)
  std::uint32_t still_opts;      // the options of the request that began the capture
  std::uint32_t captures;        // captures started
  std::uint32_t raw_countdown;   // raw pictures still to come of the running capture
  std::uint32_t encoded_ms;      // system time of the last picture encoded
  rec_mux_av_t mux;             // what the movie context reads and writes
  std::uint16_t still_thumb[2];  // still thumbnail width, height
  std::uint8_t pp_mode[4];       // post-processing: 0 off, 1 encoded picture, 2 raw picture
  const void* pp_func[4];
  std::uint8_t pp_any;
  rec_av_enc_t enc;
  // The picture size the application asked with the sensor input
  // (0xba002077); 0 x 0 before one was asked.
  std::uint16_t input_asked_w, input_asked_h;
  rec_blend_t blend;
  rec_av_tuning_t tune;
} rec_av_ctx_t;

// The instance (null when it is not created).
rec_av_ctx_t* rec_av_ctx(int instance);
// The encode window of a video input source for this instance: the CIF
// read-outs (sources 0x0b, 0x0c) encode the size the application asked
// with the input, the sensor video mode's only when none was asked.
rec_size_t rec_av_input_encode_size(const rec_av_ctx_t& c, std::uint32_t source);
// Sends a monitor command to the two frame-rate monitors (VDSP, AVSYNC).
void rec_frame_monitors(const rec_av_ctx_t& c, std::uint32_t cmd);
// Takes (bounded, a refusal printed) or gives back the preview resource;
// each only once: a resource that was not got is never given back.
void rec_preview_resource(rec_av_ctx_t& c, bool take);
