// The ISO demuxer's own records: the user-data information entries that
// let a foreign file count, and the per-file local context the parse fills.
#pragma once

#include <cstdint>

#include "mw/fmt.h"
#include "mw/fmt_h264.h"
#include "mw/movie.h"

constexpr std::uint32_t ISODEMUX_SET_UDTA_INFO = 0xb3008009u;
constexpr std::uint32_t ISODEMUX_SET_USER_BOX = 0xb300800bu;
constexpr std::uint32_t ISODEMUX_SET_HD1440 = 0xb3008010u;
constexpr std::uint32_t ISODEMUX_SET_THUMB_MODE = 0xb3008014u;

typedef struct isodemux_udta_info {
  std::uint32_t used;
  std::uint16_t width;  // 0xffff with height 0xffff: any size
  std::uint16_t height;
  std::uint32_t delta;
  std::uint32_t timescale;
  std::uint16_t M;
  std::uint16_t N;
  std::uint16_t gop_hier;
  std::uint16_t idr_interval;
} isodemux_udta_info_t;

typedef struct isodemux_misc_pos {
  std::uint32_t stsz_pos;
  std::uint32_t stco_pos;
  std::uint32_t last_mpos;
  std::uint32_t last_msize;
  std::uint32_t stsc_pos;  // its sample-to-chunk box (0: one sample a chunk)
} isodemux_misc_pos_t;

// Where a table walk may start again: the entry and the first sample it
// covers (for sample-to-chunk also the first chunk of the entry's run).
typedef struct isodemux_resume {
  std::uint32_t entry;
  std::uint32_t sample;
  std::uint32_t chunk;
} isodemux_resume_t;

// Tracks of the walks: video, audio, misc 0, misc 1.
constexpr int ISODEMUX_TRACKS = 4;

typedef struct isodemux_local_ctx {
  std::uint32_t index;
  char16_t name[64];
  std::uint32_t parsed_fsize;
  std::uint32_t parsed;
  std::uint16_t spc_v;
  std::uint8_t maker_ver_major;
  std::uint8_t maker_ver_minor;
  std::uint8_t uuid_found;
  std::uint8_t uuid_value;
  std::uint8_t sdtp_found;
  std::uint32_t sps_len;
  std::uint8_t sps[64];
  std::uint32_t pps_len;
  std::uint8_t pps[64];
  std::uint32_t mvhd_ctime;
  std::uint32_t mvhd_mtime;
  std::uint32_t stco_acfno;
  std::uint32_t stsc_acount;
  std::uint32_t stco_vcfno;
  std::uint32_t stss_count;
  std::uint32_t ctts_count;
  std::uint32_t stsz_a_pos;
  std::uint32_t stco_a_pos;
  std::uint32_t stsz_v_pos;
  std::uint32_t stco_v_pos;
  std::uint32_t stss_pos;
  std::uint32_t ctts_pos;
  std::uint32_t stsc_a_pos;
  std::uint32_t stsc_v_pos;
  std::uint32_t inf_size;
  std::uint32_t inf_pos;
  std::uint32_t idr_size;
  std::uint32_t first_vpos;
  std::uint32_t last_key;
  std::int32_t ctts_base;
  isodemux_misc_pos_t misc[2];
  // index windows
  std::uint32_t key_idx;
  std::uint32_t off_a;
  std::uint32_t off_ac;
  std::uint32_t off_v;
  std::uint32_t off_vc;
  std::uint32_t off_m[2];
  isodemux_resume_t stsc_resume[ISODEMUX_TRACKS];
  isodemux_resume_t ctts_resume;
  std::uint32_t since_key;
  std::uint32_t ref_run;
  std::uint32_t bytes_per_chunk_a;
  std::uint32_t udta_box_size;
  std::uint32_t udta_box_pos;
  // Every key period starts IDR P B (a closed H.264 stream: no B picture
  // shown before its IDR picture) though the periods are whole GOPs long.
  std::uint8_t keys_short;
} isodemux_local_ctx_t;

// 0 for a valid file, -1 for an invalid one (0 also after a failing seek
// of the walk, with err set). Reads from the stream's current position.
int fmt_isodemux_parse(isodemux_local_ctx_t* lc, fmt_movie_t* m, const fmt_stream_ref_t* src);

// ---- index windows and sample lookup
constexpr std::uint32_t ISODEMUX_VWIN = 16384;
// Picture classes in bits 29-31 of a video size entry, reference level in
// bits 26-28, size in bits 0-25.
constexpr std::uint32_t ISODEMUX_SIZE_MASK = 0x03ffffffu;
inline std::uint32_t isodemux_class(std::uint32_t word) { return word >> 29; }
inline std::uint32_t isodemux_level(std::uint32_t word) { return (word >> 26) & 7u; }

std::uint32_t isodemux_vwin_size(void);
std::uint32_t isodemux_awin_size(const fmt_movie_t* m, std::uint32_t v);
std::uint32_t isodemux_kwin_size(const isodemux_local_ctx_t* lc);
std::uint32_t isodemux_mwin_size(const fmt_movie_t* m, std::uint32_t v, std::uint32_t n);
// Byte size of the index memory of a parsed file.
std::uint32_t isodemux_idx_mem_size(const isodemux_local_ctx_t* lc, const fmt_movie_t* m);

// The parts of the index memory (entries big-endian, as in the file).
struct isodemux_idx_view {
  std::uint8_t* a_size;
  std::uint8_t* a_pos;
  std::uint8_t* v_size;
  std::uint8_t* v_pos;
  std::uint8_t* sync;
  std::uint8_t* v_time;
  std::uint8_t* m_size[2];
  std::uint8_t* m_pos[2];
  std::uint32_t A, S, W[2];
};
isodemux_idx_view isodemux_idx_parts(const isodemux_local_ctx_t* lc, const fmt_movie_t* m);

int isodemux_init_mem(isodemux_local_ctx_t* lc, fmt_movie_t* m, int direction);
void isodemux_key_pair(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t k, std::uint32_t* prev,
                       std::uint32_t* next);
// Whether the key period (prev, next] lacks the M - 1 B pictures that
// follow an IDR picture of an open GOP in file order.
bool isodemux_gop_open(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t prev, std::uint32_t next);
int fmt_isodemux_match_k_v(isodemux_local_ctx_t* lc, fmt_movie_t* m, int reload);
int fmt_isodemux_fw_load_v(isodemux_local_ctx_t* lc, fmt_movie_t* m, int reload);
int isodemux_bw_load_v(isodemux_local_ctx_t* lc, fmt_movie_t* m, int reload);
int fmt_isodemux_load_a(isodemux_local_ctx_t* lc, fmt_movie_t* m);
// Entries of the loaded windows (no window check: callers check first).
std::uint32_t isodemux_v_word(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno);
std::uint32_t isodemux_v_pos(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno);
std::int64_t isodemux_v_time(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno);
std::uint32_t isodemux_a_size(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano);
std::uint32_t isodemux_a_pos(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano);
std::uint32_t isodemux_m_size(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t n,
                              std::uint32_t mno);
std::uint32_t isodemux_m_pos(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t n,
                             std::uint32_t mno);
// Size and position of video sample s (0-based) read from the tables
// through p_idx, no window needed; false (err set) on a bad table.
bool isodemux_video_sample(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t s, std::uint32_t* size,
                           std::uint32_t* pos);
bool isodemux_in_v(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno);
bool isodemux_in_a(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano);
bool isodemux_in_m(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t n, std::uint32_t mno);

// ---- feeding the decoder
// Copies one sample NAL by NAL behind start codes into the video ring at
// wp; the position after it, or FMT_BAD_PTR with err set.
std::uint32_t isodemux_read_frame(fmt_movie_t* m, std::uint32_t size, std::uint32_t wp);
int isodemux_feed_idr(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int dir, std::uint32_t speed);
int isodemux_feed_i(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int dir, std::uint32_t speed);
int isodemux_feed_p_b(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size);
int isodemux_feed_audio(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int end);
// Misc sample mno of track n into its queue: 1 fed, 0 queue full, -2 seek
// failed (err set), -1 failure. `who` names the caller in messages.
int isodemux_feed_misc_sample(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t n, const char* who);
// Whether trick play at speed s shows a P or B picture of reference
// level l (ref_run counted up to it).
bool isodemux_wanted(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t l, std::uint32_t s);
// The track's next sample: mno, its time, the end at the last.
void isodemux_misc_next(fmt_movie_t* m, std::uint32_t n);
// Frames fed (mode 1 audio and video, 2 video only), or -1.
int fmt_isodemux_forward(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t budget, int mode,
                         std::uint32_t speed);
int isodemux_fw_chk_eos(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t speed, int mode);
// ---- trick play, time search, thumbnails, audio resume
// The step-back mode of a speed: 2 at most N, 1 from N x idr_interval, else 0.
std::uint32_t isodemux_speed_mode(const fmt_movie_t* m, std::uint32_t speed);
// Steps vno back to a picture of the mode (1 IDR, 2 I or IDR); its word.
std::uint32_t isodemux_point_to_prev_frm_typ(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t mode);
// Moves every stream to the picture within half a frame of target; the
// picture's video size word, or -1.
std::int64_t isodemux_time_search(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t target, int dir);
int fmt_isodemux_resume_a(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t t);
int fmt_isodemux_idr_thumb(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t mode, std::int64_t t);
// Trick play in direction dir (1 forward, 2 backward) at speed s: pictures
// fed, or -1.
int isodemux_trick(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t dir, std::uint32_t s,
                   std::uint32_t budget);

// The module's flag: the last audio frame was fed.
void isodemux_set_audio_eos_fed(int on);

int fmt_isodemux_get_aspect_ratio(fmt_movie_t* m, const h264_sps_t* sps);
int fmt_isodemux_init(void);
int fmt_isodemux_set(ctx_format_t* ctx, std::uint32_t id, VP_INT value);
int fmt_isodemux_get(ctx_format_t* ctx, std::uint32_t id, VP_INT value);
int fmt_isodemux_open(ctx_format_t* ctx);
int fmt_isodemux_close(ctx_format_t* ctx);
int fmt_isodemux_process(ctx_format_t* ctx, std::uint32_t cmd, VP_INT a, VP_INT b);
int fmt_isodemux_func(std::uint32_t cmd, VP_INT arg);
// For play of segment i of the movie whose first file is `movie` (the
// DMF's split files): the file's name, `seg_role` (0 one file, 1 another
// follows, 3 the last) and the movie times its video and audio start at
// (`vdts_off`, `apts_start`), from the earlier files' cached records
// (parsed through stream_id when they are not). The segment count, or -1.
int fmt_isodemux_segment(fmt_movie_t* m, const char16_t* movie, std::uint32_t i, VP_INT stream_id);
// Back to power-on (the format class's reset).
void fmt_isodemux_reset(void);
