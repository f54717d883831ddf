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
  std::uint8_t final_close;
  std::uint32_t seg_role;
  std::uint32_t split_time;  // seconds, 0 none
  std::uint32_t reserve;     // KB kept free
  // recorder
  std::uint8_t config_byte;
  std::uint32_t limit;  // KB; bit 31 set when a limit ended the file
  std::uint32_t max_vcfno;
  std::uint32_t split_mode;
  std::uint32_t split_param;
  std::int64_t earlier_time;
  std::uint32_t end_pos;
  std::uint8_t closed;
  std::uint16_t split_no;
  std::uint32_t mux_frames;
  std::uint32_t mon_threshold;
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
  // format-owned
  std::uint32_t pcm_rate_bits;
  std::uint8_t alt_frame;
  std::uint32_t sps_size;
  std::uint32_t pps_size;
  std::uint32_t acfno;
  std::uint32_t athreshold;
  std::uint32_t vcfno;
  std::uint32_t vno;
  std::int64_t pts_off;  // the recorder's presentation offset of the first frame
  void* idx_mem;  // the work buffer: the index memory tail
  // format-owned
  void* idx_mem_raw;
  void* wbuf;
  void* wbuf_raw;
  std::uint32_t wbuf_size;
  std::uint32_t ano;
  std::uint64_t first_pts;
  std::uint8_t gop_type;
  std::uint32_t reserved_w;
  std::int32_t av_dts_dis;
  std::uint16_t frmsz_a;
  std::uint8_t split_state;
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
  std::uint32_t pktcnt;
  // format-owned
  std::uint8_t ps_flag;  // parameter sets present
  std::uint16_t par_h;
  std::uint16_t par_v;
  std::uint16_t disp_width;
  std::uint16_t disp_height;
  std::uint32_t aread;
  double speed;
  double ref_step;
  std::uint8_t loop_rec;
  const mw_index_ops* idx_ops;
  INDEX_CONTEXT* idx_handle;
  std::uint16_t cfg_u16[4];
  double adelta;
  double vdelta;
  std::uint32_t enc_stream;
  std::uint32_t dropped_audio;
  double pixel_ratio;
  std::uint32_t cfg_u32[2];
  std::uint8_t keep_name;
  char16_t track_name[64];
  void* track_file;
  std::uint8_t track_wanted;
  std::uint8_t gps_sentences;
  std::uint8_t app_sentences;
  std::uint8_t track_open;
  // Set by a repair that found fewer flushed frames than it repairs: the
  // cut-off file can never play and goes as the user's NO would take it.
  std::uint8_t recover_short;
  // AVCHD clips: source packets of the clip, its presentation span (45 kHz),
  // the recording date and time in BCD (century, year, month, day, hour,
  // minute, second), the caption and exact-start flags the recorder sets,
  // the time the sound ends at (90 kHz), the mux rate the clip was written at.
  std::uint32_t src_packets;
  std::uint32_t intime;
  std::uint32_t outtime;
  std::uint8_t rec_bcd[7];
  std::uint8_t caption;
  std::uint8_t exact_start;
  std::uint64_t iidrp_tmp_vpts;
  std::uint32_t mux_rate;
  // Playback: what follows this segment of the player's timeline (0 nothing,
  // 1 a split continuation, 2 the next playlist item, 3 the end), whether
  // the demuxer is inside the video data, and whether GOPs are closed.
  std::uint32_t feed_mode;
  std::uint8_t in_video;
  std::uint8_t closed_gop;
  // Transport-stream readers: the byte position of the next packet, and
  // the frames between IDR pictures (N x idr_interval).
  std::uint32_t cpos;
  std::uint32_t idr_span;
  // AVCHD thumbnail data file: its stream and name, the IAV object the
  // encoder's thumbnails come from, the two words of their index entry; the
  // block the reader shows and the picture size the index holds for it.
  fmt_stream_ref_t p_thm;
  char16_t thm_name[64];
  std::uint32_t thm_obj_id;
  std::int16_t thm_val[2];
  std::uint32_t thm_block;
  std::uint32_t thm_bytes;
} fmt_movie_t;

// The recorder's fields keep the record's order; the format's own words
// sit in the slots left to the formats between them.
namespace movie_layout {
constexpr std::size_t kOrder[] = {
    offsetof(fmt_movie_t, type), offsetof(fmt_movie_t, magic), offsetof(fmt_movie_t, format_id),
    offsetof(fmt_movie_t, extension), offsetof(fmt_movie_t, stream_type), offsetof(fmt_movie_t, idx_stream_type),
    offsetof(fmt_movie_t, idx_store_id), offsetof(fmt_movie_t, name), offsetof(fmt_movie_t, cor_name),
    offsetof(fmt_movie_t, tmp_name), offsetof(fmt_movie_t, p_sink), offsetof(fmt_movie_t, p_idx),
    offsetof(fmt_movie_t, config_byte), offsetof(fmt_movie_t, limit), offsetof(fmt_movie_t, max_vcfno),
    offsetof(fmt_movie_t, split_mode), offsetof(fmt_movie_t, split_param), offsetof(fmt_movie_t, earlier_time),
    offsetof(fmt_movie_t, end_pos), offsetof(fmt_movie_t, closed), offsetof(fmt_movie_t, split_no),
    offsetof(fmt_movie_t, mux_frames), offsetof(fmt_movie_t, mon_threshold), offsetof(fmt_movie_t, audio_fmt),
    offsetof(fmt_movie_t, channels), offsetof(fmt_movie_t, sample_rate), offsetof(fmt_movie_t, adts),
    offsetof(fmt_movie_t, sec_start_off), offsetof(fmt_movie_t, apts_start), offsetof(fmt_movie_t, aobj_id),
    offsetof(fmt_movie_t, abits_base), offsetof(fmt_movie_t, abits_limit), offsetof(fmt_movie_t, mon_mode),
    offsetof(fmt_movie_t, field_pts), offsetof(fmt_movie_t, bits_per_sample), offsetof(fmt_movie_t, max_brate),
    offsetof(fmt_movie_t, min_brate), offsetof(fmt_movie_t, brate), offsetof(fmt_movie_t, vcodec),
    offsetof(fmt_movie_t, mode), offsetof(fmt_movie_t, gop_hier), offsetof(fmt_movie_t, M), offsetof(fmt_movie_t, N),
    offsetof(fmt_movie_t, idr_interval), offsetof(fmt_movie_t, ar_x), offsetof(fmt_movie_t, ar_y),
    offsetof(fmt_movie_t, width), offsetof(fmt_movie_t, height), offsetof(fmt_movie_t, rate),
    offsetof(fmt_movie_t, scale), offsetof(fmt_movie_t, timescale), offsetof(fmt_movie_t, vdts),
    offsetof(fmt_movie_t, last_vpts), offsetof(fmt_movie_t, vpts_ref), offsetof(fmt_movie_t, pts_origin),
    offsetof(fmt_movie_t, vdts_off), offsetof(fmt_movie_t, vdts_ini), offsetof(fmt_movie_t, vobj_id),
    offsetof(fmt_movie_t, vbits_base), offsetof(fmt_movie_t, vbits_limit), offsetof(fmt_movie_t, rate_mismatch),
    offsetof(fmt_movie_t, acfno), offsetof(fmt_movie_t, athreshold), offsetof(fmt_movie_t, vcfno),
    offsetof(fmt_movie_t, vno), offsetof(fmt_movie_t, pts_off), offsetof(fmt_movie_t, idx_mem),
    offsetof(fmt_movie_t, av_dts_dis), offsetof(fmt_movie_t, frmsz_a), offsetof(fmt_movie_t, split_state),
    offsetof(fmt_movie_t, misc_count), offsetof(fmt_movie_t, misc), offsetof(fmt_movie_t, index_flag),
    offsetof(fmt_movie_t, header_flag), offsetof(fmt_movie_t, pktcnt), offsetof(fmt_movie_t, idx_ops),
    offsetof(fmt_movie_t, idx_handle), offsetof(fmt_movie_t, cfg_u16), offsetof(fmt_movie_t, adelta),
    offsetof(fmt_movie_t, vdelta), offsetof(fmt_movie_t, enc_stream), offsetof(fmt_movie_t, dropped_audio),
    offsetof(fmt_movie_t, pixel_ratio), offsetof(fmt_movie_t, cfg_u32), offsetof(fmt_movie_t, keep_name),
    offsetof(fmt_movie_t, track_name), offsetof(fmt_movie_t, track_file), offsetof(fmt_movie_t, track_wanted),
    offsetof(fmt_movie_t, gps_sentences), offsetof(fmt_movie_t, app_sentences), offsetof(fmt_movie_t, track_open)};
constexpr bool ascending() {
  for (std::size_t i = 1; i < sizeof kOrder / sizeof kOrder[0]; ++i)
    if (kOrder[i] <= kOrder[i - 1]) return false;
  return true;
}
static_assert(ascending());
// Neighbours with no format-owned slot between them.
static_assert(offsetof(fmt_movie_t, split_param) + 4 == offsetof(fmt_movie_t, earlier_time));
static_assert(offsetof(fmt_movie_t, adelta) + 8 == offsetof(fmt_movie_t, vdelta));
static_assert(offsetof(fmt_movie_t, split_state) + 1 == offsetof(fmt_movie_t, misc_count));
static_assert(offsetof(fmt_movie_t, dropped_audio) + 4 == offsetof(fmt_movie_t, pixel_ratio));
static_assert(offsetof(fmt_movie_t, cfg_u16) + 8 == offsetof(fmt_movie_t, adelta));
}  // namespace movie_layout

// The editor's merge check compares these two spans of two records.
static_assert(offsetof(fmt_movie_t, scale) + 4 - offsetof(fmt_movie_t, mode) == 32);
static_assert(offsetof(fmt_movie_t, sample_rate) + 4 - offsetof(fmt_movie_t, audio_fmt) == 12);
