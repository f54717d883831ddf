// The photo recorder kind (rec_photo_ops): the still camera's instance, its
// flag bits and what the tests and the other recorder modules read of it.
#pragma once

#include <cstdint>

// Instance flag bits.
constexpr std::uint32_t PHOTO_ACK_IDLE = 0x1u;        // image pipeline stopped
constexpr std::uint32_t PHOTO_ACK_PREVIEW = 0x2u;     // preview pipeline running
constexpr std::uint32_t PHOTO_ACK_CAPTURE = 0x4u;     // capture pipeline ready
constexpr std::uint32_t PHOTO_ACK_STILL = 0x8u;       // still pipeline ready
constexpr std::uint32_t PHOTO_LOCK_JPEG = 0x10u;
constexpr std::uint32_t PHOTO_LOCK_COUNT = 0x20u;
constexpr std::uint32_t PHOTO_RAW_TAKEN = 0x40000u;
constexpr std::uint32_t PHOTO_YUV_TAKEN = 0x80000u;
constexpr std::uint32_t PHOTO_JPEG_TAKEN = 0x100000u;

// What a registered post-processing table (0xba002053) holds in its slot 0:
// called with the mode it is enabled for (2 raw, 1 YUV) and that mode's
// picture record, which it may change in place before the JPEG is coded.
typedef int (*rec_photo_postproc_fn)(std::uint32_t mode, void* record);
constexpr std::uint32_t REC_PHOTO_RAW_BUFFERS = 4;
// Mode 2: the raw picture (16-bit Bayer words; pitch in bytes).
typedef struct rec_photo_raw_rec {
  std::uint32_t addr[REC_PHOTO_RAW_BUFFERS];
  std::uint32_t count, width, pitch, height;
} rec_photo_raw_rec_t;
// One YUV picture: luma, then Cb Cr interleaved at full height (4:2:2).
typedef struct rec_photo_plane {
  std::uint32_t y, uv, pitch, width, height;
} rec_photo_plane_t;
// Mode 1: the main picture (in the raw area), the preview and the
// screennail.
typedef struct rec_photo_yuv_rec {
  rec_photo_plane_t main, preview, screennail;
} rec_photo_yuv_rec_t;

// The thumbnail callback (0xba002042) of a capture with 0xba002012 = 0xff:
// given the 0xba002043 argument, answers the JPEG quality (1-100; another
// answer keeps the current one).
typedef int (*rec_photo_quality_fn)(std::uint32_t arg);
// 0xba00206f's copy of what a capture uses.
typedef struct rec_photo_capture_info {
  std::uint32_t width, height, screen_width, screen_height;
  std::uint32_t count, mode, burst_kind, quality, captures;
} rec_photo_capture_info_t;

// The JPEG bitstream a preview sets up from the heap's largest free block:
// whole 8 KB, and no more than 0x1ffe000 above 32 MB.
std::uint32_t rec_photo_jpeg_bits(std::uint32_t largest_free);

// 0 when every bit is set on the instance flag, else -1.
int mw_photo_refer(int instance, std::uint32_t bits);

typedef struct rec_photo_view {
  std::uint8_t state;
  std::uint8_t capture_mode;
  std::uint8_t burst_kind;
  std::uint8_t option;
  std::uint8_t auto_return;
  std::uint8_t opt_code[2];
  std::uint8_t skip[3];  // raw, YUV, finish
  std::uint8_t pp_mode[4];
  std::uint32_t capture_count;
  std::uint32_t pictures_left;
  std::uint8_t quality;      // of the quantisation tables below
  std::uint8_t thumb_cb_on;  // the thumbnail callback chooses the quality
  std::uint32_t screen_size; // width << 16 | height
  std::uint32_t bits_size, threshold, desc_size;
  std::int32_t jpeg_obj;
  std::uint32_t main_format, main_stream;
  char16_t main_ext[5];
  std::uint32_t second_format, second_stream;
  char16_t second_ext[5];
  std::uint8_t quant[128];  // the JPEG configuration's quantisation tables
} rec_photo_view_t;
int rec_photo_view(int instance, rec_photo_view_t* out);
// Test seam: the state byte as a finished transition leaves it.
void rec_photo_force_state(int instance, std::uint8_t state);
void rec_photo_reset_for_test(void);
