// JPEG/EXIF and DNG: the image pipeline's EXIF values, the tag parameters
// of the EXIF muxer, the JPEG segment record of the EXIF demuxer and the
// entry points the other formats and the editor share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/pjpeg.h"
#include "mw/stream.h"
#include "sys/gps.h"

// The image pipeline's EXIF values of a still picture (136 bytes; every
// rational is numerator then denominator).
typedef struct img_exif_info {
  std::uint32_t exposure_time[2];
  std::uint32_t f_number[2];
  std::uint32_t exposure_program;
  std::uint32_t focal_length[2];
  std::uint32_t subject_distance[2];
  std::uint16_t custom_rendered;
  std::uint16_t exposure_mode;
  std::uint16_t white_balance;
  std::uint16_t focal_35mm;
  std::uint16_t scene_capture_type;
  std::uint16_t contrast;
  std::uint16_t saturation;
  std::uint16_t sharpness;
  std::uint16_t subject_distance_range;
  std::int32_t shutter_speed[2];
  std::uint32_t aperture[2];
  std::int32_t exposure_bias[2];
  std::uint32_t max_aperture[2];
  std::uint32_t digital_zoom[2];
  std::uint16_t metering_mode;
  std::uint16_t light_source;
  std::uint8_t flashpix_version[4];
  std::uint16_t color_space;
  std::uint16_t sensing_method;
  std::uint32_t exposure_index[2];
  std::uint16_t file_source;
  std::uint16_t scene_type;
  std::uint16_t flash;
  std::uint16_t iso;
  std::uint32_t pair[2];
  std::uint8_t gain_control;
} img_exif_info_t;
static_assert(sizeof(img_exif_info_t) == 136, "the EXIF information record is 136 bytes");
static_assert(offsetof(img_exif_info_t, shutter_speed) == 56 && offsetof(img_exif_info_t, metering_mode) == 96 &&
                  offsetof(img_exif_info_t, exposure_index) == 108 && offsetof(img_exif_info_t, gain_control) == 132,
              "EXIF information offsets");

// The image manager's shooting values: the record with shot 0-4's exposure
// time, shutter speed value and ISO (a shot outside 0-4 takes the nearest),
// or the capture-kind-5 slot's; put stores the record and the shot's values.
// All answer 0.
int exif_info_get(int shot, img_exif_info_t* out);
int exif_info_get_kind5(img_exif_info_t* out);
int exif_info_put(int shot, const img_exif_info_t* in);
int exif_info_put_kind5(const img_exif_info_t* in);
// The two words at offset 124.
int exif_info_set_pair(std::uint32_t a, std::uint32_t b);
// The start values of the record and of every shot (fields it does not
// name keep theirs).
int img_init_exif_info(void);

// Value of an EXIF muxer tag parameter: out-of-line data in file order.
typedef struct exif_tag_param {
  std::uint16_t tag;
  std::uint32_t count;
  std::uint32_t value;
  const void* data;
} exif_tag_param_t;

// Set parameters of the EXIF muxer (value: exif_tag_param_t* for the tag
// commands, else a byte).
constexpr std::uint32_t EXIF_SET_IFD1_TAG = 0xb3008001u;
constexpr std::uint32_t EXIF_SET_IFD0_TAG = 0xb3008002u;
constexpr std::uint32_t EXIF_DEL_IFD1_TAG = 0xb3008003u;
constexpr std::uint32_t EXIF_DEL_IFD0_TAG = 0xb3008004u;
constexpr std::uint32_t EXIF_SET_3JPEG = 0xb3008005u;
constexpr std::uint32_t EXIF_SET_SAVE_YUV = 0xb3008006u;
constexpr std::uint32_t EXIF_SET_SAVE_RAW = 0xb3008007u;
constexpr std::uint32_t EXIF_SET_ISO_ROUND = 0xb3008023u;
constexpr std::uint32_t EXIF_SET_FLASH_MASK = 0xb3008024u;
constexpr std::uint32_t EXIF_SET_GPS_TAG = 0xb3008028u;
constexpr std::uint32_t EXIF_SET_IPTC_TAG = 0xb300802cu;

// Process modes of the image muxers and what the demuxer feeds.
constexpr std::uint32_t EXIF_MODE_MAIN = 2;
constexpr std::uint32_t EXIF_MODE_THUMB = 3;
constexpr std::uint32_t EXIF_MODE_FULL = 9;
constexpr std::uint32_t EXIF_FEED_FULL = 2;
constexpr std::uint32_t EXIF_FEED_THUMB = 3;
constexpr std::uint32_t EXIF_FEED_SCREEN = 4;

// Where the segments of one JPEG picture lie and its frame: the records the
// codec library's JPEG converter reads (offsets count from the picture's SOI
// to the byte just behind each segment's length field; lengths are the
// segment length fields).
using exif_segment_table_t = pjpeg::exif_segment_table_t;
using exif_frame_info_t = pjpeg::exif_frame_info_t;

// One picture of a JPEG/EXIF file as the demuxer found it.
typedef struct exif_picture {
  std::uint32_t width, height;
  std::uint32_t pos, length;
  std::int32_t transcode;  // -1: Huffman tables other than the standard ones
  exif_segment_table_t seg;
  exif_frame_info_t frame;  // from its SOF0 and DRI segments
} exif_picture_t;

// GPS values of a parsed file (rationals as raw bytes in the file's order).
typedef struct exif_gps_values {
  std::uint32_t version;
  char lat_ref[2];
  std::uint8_t lat[24];
  char lon_ref[2];
  std::uint8_t lon[24];
  std::uint8_t alt_ref;
  std::uint8_t alt[8];
  std::uint8_t time_stamp[24];
  std::uint32_t satellites_len, satellites_pos;
  char status[2], measure_mode[2];
  std::uint8_t dop[8];
  char speed_ref[2];
  std::uint8_t speed[8];
  char track_ref[2];
  std::uint8_t track[8];
  char img_dir_ref[2];
  std::uint8_t img_dir[8];
  std::uint32_t map_datum_len, map_datum_pos;
  char dest_lat_ref[2];
  std::uint8_t dest_lat[24];
  char dest_lon_ref[2];
  std::uint8_t dest_lon[24];
  char dest_bearing_ref[2];
  std::uint8_t dest_bearing[8];
  char dest_distance_ref[2];
  std::uint8_t dest_distance[8];
  std::uint32_t processing_len, processing_pos;
  std::uint32_t area_len, area_pos;
  char date_stamp[11];
  std::uint16_t differential;
} exif_gps_values_t;

typedef struct fmt_image fmt_image_t;

// Parses a JPEG/EXIF file into the image record (the editor reuses it):
// 0, or negative after a segment-length error, a failed EXIF block or a
// failed full-view scan (the valid flag tells whether the file is usable).
int fmt_exifdemux_parse(fmt_image_t* img, const mw_stream_ops* ops, STREAM_CONTEXT* handle);

// Test seam: where the EXIF muxer takes the GPS record (null: the GPS
// service's gps_get_info).
typedef int (*fmt_exif_gps_fn)(gps_info_t* out);
void fmt_exif_set_gps_source(fmt_exif_gps_fn fn);

// Test seam: where the DNG muxer takes the raw picture's address and row
// pitch (null: the DSP interface's still capture).
typedef void (*fmt_exif_raw_fn)(std::uint32_t* addr, std::uint32_t* pitch);
void fmt_exif_set_raw_source(fmt_exif_raw_fn fn);

// Back to power-on state (reset code, tests).
void fmt_exif_reset(void);
