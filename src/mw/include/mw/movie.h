// The movie record: what the recorder fills for a movie file and every
// muxer, demuxer and editor of the container formats works on. It stays in
// memory (native pointers); what reaches a card is written field by field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mw/index.h"
#include "mw/stream.h"

constexpr std::uint32_t FMT_KIND_MOVIE = 0x20001u;
constexpr std::uint32_t FMT_KIND_SOUND = 0x20002u;
constexpr std::uint32_t FMT_KIND_IMAGE = 0x20003u;
constexpr std::uint32_t FMT_MOVIE_MAGIC = 0x12345678u;
constexpr std::uint64_t MAX_TIMESTAMP = ~std::uint64_t{0};

// Stream operations and handle of one file.
typedef struct fmt_stream_ref {
  const mw_stream_ops* ops;
  STREAM_CONTEXT* handle;
} fmt_stream_ref_t;

// An extra (text or GPS) track of a movie.
typedef struct ext_track {
  std::uint32_t type;  // 'gps ' or 0x10000 + index
  std::uint32_t obj_id;
  std::uint32_t bits_base;
  std::uint32_t bits_limit;
  std::uint32_t reserved0;
  std::uint32_t frames;    // samples written
  std::uint32_t duration;  // sample duration, 90 kHz
  std::uint32_t reserved1;
  std::int64_t dts;
  // the muxer's own words
  std::uint32_t pending;  // entries waiting in memory
  std::uint32_t handler;  // handler type
  std::int64_t start_time;
  std::int64_t cur_time;
} ext_track_t;

typedef struct fmt_movie {
  std::uint32_t type;  // FMT_KIND_MOVIE
  std::uint32_t magic;
  std::uint32_t format_id;
  char16_t extension[5];
  std::uint32_t stream_type;
  std::uint32_t idx_stream_type;
  std::uint32_t idx_store_id;
  char16_t name[64];
  char16_t cor_name[64];
  char16_t tmp_name[64];
  union {
    fmt_stream_ref_t p_sink;  // muxers
    fmt_stream_ref_t p_source;  // demuxers
  };
  fmt_stream_ref_t p_idx;  // side file / index reads
  // format-owned
  std::uint32_t file_type;  // 1 msmp4, 2 mov, 3 mp4, 4 3gp
  char16_t idx_name[64];
  char date_str[16];
  char time_str[16];
  std::uint32_t date_len;
  std::uint32_t time_len;
  std::uint8_t color_space;
  // recorder
  std::uint8_t config_byte;
  std::uint32_t limit;  // KB; bit 31 set when a limit ended the file
  std::uint32_t max_vcfno;
  std::uint32_t split_mode;
  std::uint32_t split_param;
  std::uint32_t seg_role;
  std::uint32_t split_time;  // seconds, 0 none
  std::int64_t earlier_time;
  std::uint32_t end_pos;
  std::uint8_t closed;
  std::uint8_t final_close;
  std::uint16_t split_no;
  std::uint32_t mux_frames;
  std::uint32_t mon_threshold;
  std::uint32_t reserve;  // KB kept free
  std::uint32_t audio_fmt;
  std::uint32_t channels;
  std::uint32_t sample_rate;
  std::uint64_t adts;
  std::uint32_t sec_start_off;
  std::uint64_t apts_start;
  std::uint32_t aobj_id;
  std::uint32_t abits_base;
  std::uint32_t abits_limit;
  std::uint16_t mon_mode;
  std::uint8_t field_pts;
  std::uint8_t bits_per_sample;
  std::uint32_t pcm_rate_bits;
  std::uint32_t max_brate;
  std::uint32_t min_brate;
  std::uint32_t brate;
  std::uint32_t vcodec;
  // the 32-byte video description, mode to scale
  std::uint16_t mode;
  std::uint16_t gop_hier;
  std::uint16_t M;
  std::uint16_t N;
  std::uint32_t idr_interval;
  std::uint16_t ar_x;
  std::uint16_t ar_y;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t rate;
  std::uint32_t scale;
  std::uint32_t timescale;
  std::uint64_t vdts;
  std::uint64_t last_vpts;
  std::int64_t vpts_ref;
  std::int64_t pts_origin;
  std::int64_t vdts_off;
  std::uint32_t vdts_ini;
  std::uint32_t vobj_id;
  std::uint32_t vbits_base;
  std::uint32_t vbits_limit;
  std::uint8_t rate_mismatch;
  std::uint8_t alt_frame;
  std::uint32_t sps_size;
  std::uint32_t pps_size;
  std::uint32_t acfno;
  std::uint32_t athreshold;
  std::uint32_t vcfno;
  std::uint32_t vno;
  std::uint32_t ano;
  std::uint64_t first_pts;
  void* idx_mem;
  void* idx_mem_raw;
  void* wbuf;
  void* wbuf_raw;
  std::uint32_t wbuf_size;
  std::int32_t av_dts_dis;
  std::uint16_t frmsz_a;
  std::uint8_t split_state;
  std::uint8_t gop_type;
  std::uint8_t misc_count;
  ext_track_t misc[2];
  std::uint32_t movi_ix_bytes;
  std::uint32_t fsize;
  std::uint32_t parsed;
  std::uint32_t valid;
  std::uint32_t err;
  std::uint32_t user_box_size;
  std::uint32_t user_box_pos;
  std::uint32_t idr_total;
  std::uint32_t thm_size;
  std::uint32_t thm_word;
  std::uint32_t thm_pos;
  std::uint16_t thm_lo;
  std::uint16_t thm_hi;
  std::uint32_t index_flag;
  std::uint32_t last_key_no;
  std::uint32_t first_gop_short;
  std::uint32_t trick_state;
  std::uint32_t cabac;
  std::uint32_t msmp4_layout;
  std::uint8_t header_flag;
  std::uint8_t ps_flag;  // parameter sets present
  std::uint32_t pktcnt;
  const mw_index_ops* idx_ops;
  INDEX_CONTEXT* idx_handle;
  std::uint16_t cfg_u16[4];
  std::uint16_t par_h;
  std::uint16_t par_v;
  std::uint16_t disp_width;
  std::uint16_t disp_height;
  double adelta;
  double vdelta;
  std::uint32_t enc_stream;
  std::uint32_t dropped_audio;
  std::uint32_t aread;
  double pixel_ratio;
  double speed;
  double ref_step;
  std::uint32_t cfg_u32[2];
  std::uint8_t keep_name;
  std::uint8_t loop_rec;
  char16_t track_name[64];
  void* track_file;
  std::uint8_t track_wanted;
  std::uint8_t gps_sentences;
  std::uint8_t app_sentences;
  std::uint8_t track_open;
} fmt_movie_t;

// The editor's merge check compares these two spans of two records.
static_assert(offsetof(fmt_movie_t, scale) + 4 - offsetof(fmt_movie_t, mode) == 32);
static_assert(offsetof(fmt_movie_t, sample_rate) + 4 - offsetof(fmt_movie_t, audio_fmt) == 12);
