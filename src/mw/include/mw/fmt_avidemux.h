// The AVI demuxer's own records: the per-file local context the parse
// fills, and the index windows, feeds and trick play the player and the
// AVI editor work on.
#pragma once

#include <cstdint>

#include "mw/fmt.h"
#include "mw/movie.h"

typedef struct avidemux_local_ctx {
  std::uint8_t index;
  std::uint8_t parsed;
  std::uint8_t audio_eos_fed;
  std::uint8_t priv_in_header;
  char16_t name[64];
  std::uint32_t parsed_fsize;
  std::uint32_t kfrm_count;
  std::uint32_t indx_pos_a;
  std::uint32_t indx_pos_v;
  std::uint32_t kfrm_pos;
  std::uint32_t cts_pos;
  std::uint32_t indx_pos_m[2];
  std::uint32_t first_vsize;
  std::uint32_t first_vpos;
  std::uint32_t last_kfrm;
  std::int32_t cts_base;
  std::uint32_t cur_gop;
  std::uint32_t off_a;
  std::uint32_t off_v;
  std::uint32_t off_m[2];
  std::uint32_t gop_frame;
  std::uint32_t level_run;
  std::uint32_t riff_size;
  std::uint32_t total_frames;
  std::uint32_t info_size;
  std::uint8_t has_inam;
  std::uint8_t has_isft;
  std::uint32_t vbuf_size;
  std::uint32_t abuf_size;
  char inam[14];
  char isft[6];
  // Where the first RIFF's `movi` FourCC lies (the index entries' base).
  std::uint32_t movi_pos;
  // Every key period starts IDR P B (the anchor after the IDR picture is
  // shown after the B pictures that follow it in the file) though the
  // periods are whole GOPs long: the composition table says so.
  std::uint8_t keys_short;
  // Ticks the time line runs ahead of the composition table's less the
  // B-picture delay (the line the time search's group model counts on).
  std::int32_t b_delay;
  // The file ends before its RIFF lists do: the counts stop at the last
  // whole chunks.
  std::uint8_t torn;
} avidemux_local_ctx_t;

// 0 for a valid file, -1 for an invalid one (0 also when the walk itself
// failed, with err set). Reads from the stream's current position.
int fmt_avidemux_parse(avidemux_local_ctx_t* lc, fmt_movie_t* m, const fmt_stream_ref_t* src);

// ---- index windows and picture types
constexpr std::uint32_t AVIDEMUX_VWIN = 16384;
constexpr std::uint32_t AVIDEMUX_SIZE_MASK = 0x03ffffffu;
constexpr std::uint32_t AVIDEMUX_IDR = 1, AVIDEMUX_I = 2, AVIDEMUX_P = 3, AVIDEMUX_B = 4;
inline std::uint32_t avidemux_type(std::uint32_t word) { return word >> 29; }
inline std::uint32_t avidemux_level(std::uint32_t word) { return (word >> 26) & 7u; }

std::uint32_t fmt_avidemux_audio_entries(const fmt_movie_t* m, std::uint32_t v);
std::uint32_t fmt_avidemux_misc_entries(const fmt_movie_t* m, std::uint32_t v, int k);
std::uint32_t fmt_avidemux_idx_mem_size(const avidemux_local_ctx_t* lc, const fmt_movie_t* m);
int fmt_avidemux_init_mem(avidemux_local_ctx_t* lc, fmt_movie_t* m, int direction);
int fmt_avidemux_fw_load_v(avidemux_local_ctx_t* lc, fmt_movie_t* m, int load_kfrm);
int fmt_avidemux_bw_load_v(avidemux_local_ctx_t* lc, fmt_movie_t* m, int load_kfrm);
int fmt_avidemux_match_k_v(avidemux_local_ctx_t* lc, fmt_movie_t* m, int load_kfrm);
void fmt_avidemux_gop_bounds(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t g,
                             std::uint32_t* start, std::uint32_t* end);
std::uint32_t fmt_avidemux_frame_type(avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t word, int shift);

// Entries of the loaded windows; callers check the window first.
bool avidemux_in_v(const avidemux_local_ctx_t* lc, std::uint32_t vno);
bool avidemux_in_a(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano);
bool avidemux_in_m(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, int k, std::uint32_t mno);
std::uint32_t avidemux_v_word(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno);
std::uint32_t avidemux_v_pos(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno);
std::int64_t avidemux_v_time(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno);
std::uint32_t avidemux_a_size(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano);
std::uint32_t avidemux_a_pos(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano);
std::uint32_t avidemux_m_size(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, int k, std::uint32_t mno);
std::uint32_t avidemux_m_pos(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, int k, std::uint32_t mno);
// Entry g of the key-frame table (0 < = g < K).
std::uint32_t avidemux_key(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t g);

// ---- feeding (counts in `fields` units, or -1)
int fmt_avidemux_forward(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, int feed_mode,
                         std::uint32_t speed);
int fmt_avidemux_feed_idr(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int kind, std::uint32_t speed);
int avidemux_feed_p_b(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size);
int fmt_avidemux_feed_i(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int kind, std::uint32_t speed);
int fmt_avidemux_thumb(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t t);
int fmt_avidemux_resume_a(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t t);
// The speed filter of P and B pictures.
bool avidemux_wanted(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t level, std::uint32_t speed);
void avidemux_count_level(avidemux_local_ctx_t* lc, std::uint32_t level);
int avidemux_fields(const fmt_movie_t* m);
// The frame at vno: seek to it and test it lies inside the file. 0, -1
// (past the file, `what` printed) or -2 (seek failed, err set).
int avidemux_goto_frame(fmt_movie_t* m, std::uint32_t pos, std::uint32_t size, const char* seek_msg,
                        const char* end_msg);
int avidemux_ring_room(const fmt_movie_t* m);

// ---- trick play and time search
int fmt_avidemux_time_search(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t t, int direction);
int fmt_avidemux_point_to_prev_target_frame_type(avidemux_local_ctx_t* lc, fmt_movie_t* m, int kind);
int fmt_avidemux_forward_idr(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, std::uint32_t speed);
int fmt_avidemux_backward(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, std::uint32_t speed);
int fmt_avidemux_backward_idr(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, std::uint32_t speed);
int fmt_avidemux_backward_i_idr(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, std::uint32_t speed);
int fmt_avidemux_bw_jump(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t n);

// Power-on state (tests).
void fmt_avidemux_reset(void);
