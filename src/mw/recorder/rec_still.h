// Still pictures of the recorder kinds: the DSP's capture and JPEG set-up
// that the photo and audio-video kinds share, and the audio-video kind's
// still commands.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/rec_photo.h"

struct rec_av_ctx;

// The JPEG encoder on `obj` with the two quantisation tables (luma, then
// chroma, 64 each): the DSP's answer.
int rec_still_jpeg_setup(const std::uint8_t* quant, int obj);
// The picture size of a capture: the asked size, else the sensor's still
// window, else 1920 x 1080.
void rec_still_picture_size(std::uint16_t want_w, std::uint16_t want_h, std::uint16_t* w, std::uint16_t* h);
// The still picture settings of an encoder configuration of kind 2
// (0xba00200a {kind, u16 width at 4, u16 height at 8, rate word at 12}):
// the width and height into `size`, the rate word as the core's still
// window mode. -1 when the still configuration's lock is not got.
int rec_still_settings(const std::uint8_t* record, std::uint16_t (&size)[2]);
// The thumbnail settings (kind 4 of the same record): the thumbnail size
// and its 16.16 copies, the rate word as the core's thumbnail window mode,
// then the window the thumbnails are shown in fitted to the display.
typedef struct rec_thumb_cfg {
  std::uint16_t w, h;
  std::uint32_t w_fx, h_fx;
} rec_thumb_cfg_t;
int rec_thumb_settings(const std::uint8_t* record, rec_thumb_cfg_t& cfg, std::uint16_t (&win)[4]);
// The thumbnail window {w, h, x, y} fitted to the display now on: the whole
// output on a 4:3 display (the thumbnails are 4:3), 3/4 of its width
// centred on a 16:9 one, 3/4 of its height on another. 0, window unchanged,
// while no display is on.
int rec_rawmem_vout_changed(std::uint16_t (&win)[4]);
// The DSP's still capture of `count` pictures (0 is 1) at w x h with a
// 160 x 120 thumbnail into `obj`: the DSP's answer.
int rec_still_dsp_capture(int obj, std::uint32_t count, std::uint16_t w, std::uint16_t h);
// The extension of a picture output: its own, else "JPG" (the outputs
// other than the movie's take no extension of their own).
void rec_still_extension(const char16_t (&own)[5], char16_t (&out)[5]);
// The active height of a 160-pixel-wide thumbnail of a w x h picture:
// 120 (4:3 and squarer), 90 (16:9 and wider), else 106.
std::uint32_t rec_thumb_active_height(std::uint32_t w, std::uint32_t h);
// A picture in DRAM coded again by the DSP (a raw or YUV picture of a
// capture, after its post-processing): luma, chroma (REC_STILL_NO_PICTURE for
// a raw picture: the DSP reads the Bayer words alone), pitches and size.
constexpr std::uint32_t REC_STILL_NO_PICTURE = 0xdeadbeefu;
typedef struct rec_still_input {
  std::uint32_t luma, chroma, pitch, chroma_pitch;
  std::uint16_t width, height;
} rec_still_input_t;
struct dsp_still_proc_param;
// The still-processing record (0x4002) of `in`: the main picture at its own
// size and a 160 x 120 thumbnail into `obj`.
void rec_still_input_record(struct dsp_still_proc_param* sp, const rec_still_input_t& in, int obj);
// Every post-processing function enabled for `mode` (1 encoded picture, 2
// raw picture), in slot order, on that mode's record.
void rec_still_run_postproc(const void* const (&funcs)[4], const std::uint8_t (&modes)[4], std::uint32_t mode,
                            void* record);
// The data cache cleaned over a picture the functions may have written,
// before the DSP reads it.
void rec_still_clean_picture(std::uint32_t addr, std::uint32_t bytes);
// The last capture's picture handed to the post-processing functions (raw:
// the DSP's Bayer words, mode 2; yuv: the encoder's 4:2:2 main picture with
// its preview and screennail, mode 1), cleaned from the cache, and made the
// input to code again (a raw picture's size from the DSP, else want_w x
// want_h). False, nothing run, when the DSP has no such picture.
// `raw` (may be null): raw buffers already collected (count not 0) are
// processed in place of the DSP's one picture, and the record the
// functions left comes back in it; `in` is then its first buffer.
bool rec_still_process_raw(const void* const (&funcs)[4], const std::uint8_t (&modes)[4], std::uint16_t want_w,
                           std::uint16_t want_h, rec_still_input_t* in, rec_photo_raw_rec_t* raw = nullptr);
bool rec_still_process_yuv(const void* const (&funcs)[4], const std::uint8_t (&modes)[4], std::uint16_t w,
                           std::uint16_t h, rec_still_input_t* in);
// Polls the encoder's state every 2 ms (bounded): busy true waits for it
// to code, false for it to be idle or paused. False after the bound.
bool rec_still_wait_encoder(bool busy);

// The picture in memory of 0xba002032 as the caller lays it out.
typedef struct rec_mem_picture {
  std::uint8_t output_select;
  std::uint8_t input_format;
  std::uint8_t resolution;
  std::uint32_t luma;    // DRAM address
  std::uint32_t chroma;  // DRAM address
  std::uint16_t pitch, chroma_pitch;
  std::uint16_t height, width;
} rec_mem_picture_t;

// The thumbnail a picture from memory is coded with: its size, active
// height and JPEG quality (0: the still's own tables).
typedef struct rec_thumb_spec {
  std::uint16_t width, height;
  std::uint32_t active_height;
  std::uint32_t quality;
} rec_thumb_spec_t;

// ---- the audio-video kind's stills

// 0xba00202c {option byte, set-up kind}: the JPEG object, its encoder and
// notifications, the picture context and the DSP's capture. Idle: 0, no
// capture. -1 when it could not start (everything taken given back).
int rec_av_still_capture(struct rec_av_ctx& c, int instance, VP_INT p2);
// 0xba002032: the picture in memory coded to a JPEG file. Idle: 0, nothing.
// A picture the card has no room for, or that the DSP refuses, is told to
// the pipelines (0xba000047 or 0xba000049, then 0xba000082); 0. A missing
// or unusable record: -1.
int rec_av_picture_from_mem(struct rec_av_ctx& c, int instance, VP_INT p2);
// A picture in memory coded to a JPEG and its thumbnail, written through
// `out` by a picture context of the instance (reference set: named after
// the current movie), its thumbnail as `thumb` gives (none: 160 x 120 and
// the still's quality). 0 once the DSP took it; -1 when the card has no
// room, the mux side stays busy or the DSP refuses (all given back).
int rec_av_encode_memory(struct rec_av_ctx& c, int instance, const rec_mem_picture_t& pic,
                         const struct rec_output& out, std::uint8_t reference,
                         const rec_thumb_spec_t* thumb = nullptr);
// The recording's thumbnail, made at its stop from the picture kept in the
// thumbnail buffer (none when the thumbnail is off or no card is active).
void rec_av_movie_thumbnail(struct rec_av_ctx& c, int instance);
// The thumbnail buffer of a recording that starts (the encode size, from
// pool 1), or none when the thumbnail is off or the pool is short; and its
// release.
void rec_av_thumb_buffer(struct rec_av_ctx& c, bool prerecord);
void rec_av_thumb_release(struct rec_av_ctx& c);
// The raw-to-YUV state (capture mode 2, `AMP_config` 4 with 0x30020002):
// the picture is the raw already in the DSP's memory (a raw injected for
// tuning), coded from memory by the image side's raw encode instead of
// taken from the sensor; its one picture's end leads back to the preview.
constexpr std::uint32_t kRecModeRawToYuv = 2;
bool rec_av_raw_to_yuv(const struct rec_av_ctx& c);
// The card's room for the pictures of the next capture (its output, its
// count and size): 1, or 0 with the message (the core's space_ok follows).
int rec_av_still_room(const struct rec_av_ctx& c);
// The still resource (0xb8008008) taken (bounded, a refusal printed) or
// given back; each once, a resource not got is never given back.
void rec_av_still_resource(struct rec_av_ctx& c, bool take);
// The JPEG object of the stills given back (the preview stops).
void rec_av_still_release(struct rec_av_ctx& c);
