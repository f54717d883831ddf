// Time-stamp, frame and table conversions of the container formats: 90 kHz
// ticks throughout.
#pragma once

#include <cstdint>

#include "dsp/iavobj.h"
#include "mw/movie.h"

int fmt_get_desc_stream(const bits_info_t* desc);
std::int64_t fmt_audio_frames_to_pts(const fmt_movie_t* m, std::uint32_t n);
std::uint64_t fmt_video_frames_to_pts(const fmt_movie_t* m, std::uint32_t n);
std::uint32_t fmt_frame_ticks(const fmt_movie_t* m);
std::uint64_t fmt_audio_clock_to_pts(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t rate);
std::uint32_t fmt_calc_size(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
std::uint16_t aac_audio_config(std::uint32_t rate, std::uint32_t channels);
std::uint16_t aac_adts_bytes(std::uint32_t rate);
int fmt_gop_level(const fmt_movie_t* m, std::uint32_t n);
std::int64_t fmt_mux_calc_pts(fmt_movie_t* m, std::uint32_t stamp);
int fmt_mux_reset_counters(fmt_movie_t* m);
std::uint32_t fmt_crc32_mpeg2(const void* data, int length);

// Request of the free-space estimate: video bit rate, frame-rate
// denominator and numerator, frame mode, three unused words, audio sample
// rate, index-estimate flag, free space in KB.
typedef struct fmt_space_req {
  std::uint32_t brate;
  std::uint32_t den;
  std::uint32_t num;
  std::uint32_t mode;
  std::uint32_t unused[3];
  std::uint32_t sample_rate;
  std::uint32_t with_index;
  std::uint32_t free_kb;
} fmt_space_req_t;
std::uint32_t fmt_iso_estimate_moov_size(const fmt_space_req_t* req);

// Argument records of the frame-conversion commands.
typedef struct fmt_vframes_req {
  const fmt_movie_t* movie;
  std::uint32_t n;
  std::uint64_t result;
} fmt_vframes_req_t;
typedef struct fmt_aframes_req {
  const fmt_movie_t* movie;
  std::uint32_t n;
  std::int64_t result;
} fmt_aframes_req_t;
