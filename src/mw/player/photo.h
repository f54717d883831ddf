// The photo player's record: one still from a JPEG/EXIF file shown through
// the DSP's JPEG decoder, fitted to each output, zoomed, panned, rotated
// and cross-faded; its demux reads the chosen picture into the decode
// object's ring on the demux task.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/cmd_params.h"
#include "mw/player.h"
#include "video.h"

struct mw_stream_ops;
struct mw_format_ops;

// Display states (`disp_state`, photo pipeline lock 0x40).
enum plyr_photo_state : std::uint32_t {
  PBMGR_PHOTO_IDLE = 0,
  PBMGR_PHOTO_READY = 1,
  PBMGR_PHOTO_DECODING = 2,
  PBMGR_PHOTO_ERROR = 3,
  PBMGR_PHOTO_DECODED = 4,
  PBMGR_PHOTO_ZOOMING = 5,
  PBMGR_PHOTO_ROTATING = 6,
  PBMGR_PHOTO_STILL_CAPTURE = 7,
};

constexpr int PLYR_PHOTO_SLOTS = 5;

struct plyr_photo_demux_part {
  std::uint32_t inited;
  std::int16_t mutex;
  std::uint32_t ack_gen, gen;
  const mw_stream_ops* stream;
};

// 0x5003's parameters.
struct plyr_photo_dec_rec {
  std::uint32_t start, end;
  std::uint8_t rotation, ycbcr_pos;
  std::uint32_t frame_duration, frames;
  std::uint8_t already;
};

// 0x5005's parameters.
struct plyr_photo_rescale {
  std::uint16_t cx, cy, off_x, off_y, win_w, win_h;
  std::uint32_t zoom_x, zoom_y;
  std::uint8_t apply_yuv, apply_luma, apply_noise, pip_enable;
  std::uint16_t pip_x, pip_y, pip_w, pip_h;
};

// A post-processing plug-in: its first word is the process function.
struct plyr_photo_postproc_impl {
  int (*process)(const std::int32_t* request);
};

struct plyr_photo_ctx {
  plyr_pipe_body pipe;
  std::uint32_t disp_state;
  std::int32_t vout_reset;
  std::uint32_t change_pending;
  std::uint32_t ready;
  std::uint32_t buf_limit;
  std::uint8_t transcode_reserve;
  std::uint32_t extra_reserve;
  std::int32_t obj;
  std::uint32_t bits_len, desc_len;
  std::int32_t pic_w, pic_h, cx, cy, zoom;
  std::uint32_t attr;
  std::array<char16_t, 64> name;
  std::uint32_t zoom_base;
  std::int32_t fade_ms;
  std::array<std::uint16_t, 2> vout_en;
  std::uint32_t nav_mode, nav_place;
  std::array<plyr_aspect_rec, 2> win;
  dsp_jpeg_dec_setup_param_t setup;
  plyr_photo_dec_rec dec;
  plyr_photo_rescale rescale;
  std::int32_t csc_default;
  plyr_csc_rec csc;
  // The open in progress: name, picture selector, rotation code, zoom.
  const char16_t* open_name;
  std::uint32_t open_sel, open_rot, open_zoom;
  const void* exif;
  std::array<std::uint32_t, PLYR_PHOTO_SLOTS> pp_enabled;
  std::array<const plyr_photo_postproc_impl*, PLYR_PHOTO_SLOTS> pp;
  std::array<const mw_format_ops*, PLYR_MAX_FORMATS> resolved;
  std::uint32_t freeze;
  std::array<std::uint8_t, 4> nav_frame;
  std::uint32_t fmt_option;
  std::uint8_t align_v, align_h, fit_mode, fill;
  std::uint32_t fit_zoom;
  std::uint16_t last_win_h, last_win_w;
  plyr_photo_demux_part dmx;
};

// The frame information of a still capture (0xc0000222).
struct plyr_photo_frame_info {
  std::uint16_t width, height;
  std::uint32_t flag;  // 1
  std::uint16_t thumb_w, thumb_h, thumb_x, thumb_y;
  std::uint8_t bg_y, bg_cb, bg_cr;
  std::uint32_t zero;
  const char16_t* name;
  std::uint32_t limit;  // 0x7fffffff
  const void* exif;
};

plyr_photo_ctx& plyr_photo_of(void* ctx);

// Cross-fade frames of a duration at an output rate code (0 29.97 Hz,
// 1 59.94 Hz, else frames per second).
std::uint32_t plyr_photo_fade_frames(std::uint32_t ms, std::uint32_t rate_code);
// Thumbnail offsets of the capture's frame information for a picture size.
void plyr_photo_thumb_offsets(std::uint32_t width, std::uint32_t height, std::uint16_t* x, std::uint16_t* y);

// What the photo and thumbnail pipes share.
// A decode object (descriptor room 1024) from the HEAP's free room, bounded
// by limit, after `reserve` bytes are left; false, with nothing created,
// when too little is free.
bool plyr_still_size_buffer(std::uint32_t limit, std::uint64_t reserve, std::int32_t* obj, std::uint32_t* bits_len);
// 0xc0000200: waits (3000 x 1 ms) until no output reset is counted.
void plyr_still_wait_vout_reset(const std::int32_t* count, const char* message);
// One demux request framed as the pipes frame it: the feed stopped (the
// generation raised), the request posted, demux done awaited, then the
// synchronisation. False when it could not be posted.
bool plyr_still_demux(std::uint32_t code, std::int32_t player, VP_INT arg, std::uint32_t* gen);
// The video layer of an output is enabled.
bool plyr_still_layer_on(int ch);
// The picture of an EXIF/JPEG file (mode: EXIF_FEED_*) into the decode
// object its image record names, through the first of the resolved formats
// that accepts it; failures set the record's error flag. who and op name
// the caller and its open in the messages.
void plyr_still_read_image(const char16_t* name, std::uint32_t mode, const mw_stream_ops* stream,
                           const mw_format_ops* const* resolved, const char* who, const char* op);

// A still pipe's demux manager at start: its mutex made, then ready (the
// demux flag set). -1 when no mutex can be made.
int plyr_still_demux_init(std::uint32_t* inited, std::int16_t* mutex);
// The demux parameter calls: none is taken; they wait for a demux call
// that holds the manager's mutex.
int plyr_still_demux_param(std::int16_t mutex);
