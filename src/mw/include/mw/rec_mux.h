// The recorder's file side: the Recorder Mux Manager task and its slots, the
// mux contexts and their pools, the movie mux context that drives a muxer
// with what the encoder leaves in IAV objects, and the movie configuration
// the audio-video recorder hands it.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/fmt.h"
#include "mw/movie.h"

// ---- recorder event flag bits the file side takes and gives back ----
constexpr std::uint32_t REC_FLAG_MUX_IDLE_PRI = 0x10000u;
constexpr std::uint32_t REC_FLAG_MUX_IDLE_SEC = 0x20000u;
constexpr std::uint32_t REC_FLAG_MUX_IDLE_IMG = 0x40000u;
constexpr std::uint32_t REC_FLAG_FILE_OPEN_PRI = 0x80000u;
constexpr std::uint32_t REC_FLAG_FILE_OPEN_SEC = 0x100000u;
constexpr std::uint32_t REC_FLAG_PAUSE_ACK = 0x400000u;
constexpr std::uint32_t REC_FLAG_PRE_DROP = 0x4000u;
// The instance's own flag: its recording has ended.
constexpr std::uint32_t REC_INST_FLAG_DONE = 0x200u;

// ---- messages of the mux manager queue ----
constexpr std::uint32_t MMGR_MSG_QUIT = 0x40030000u;
constexpr std::uint32_t MMGR_MSG_START_MOVIE = 0x40030011u;
constexpr std::uint32_t MMGR_MSG_RESUME = 0x40030012u;
constexpr std::uint32_t MMGR_MSG_PAUSE = 0x40030013u;
constexpr std::uint32_t MMGR_MSG_EDITOR = 0x40030014u;
constexpr std::uint32_t MMGR_MSG_STOP = 0x40030015u;
constexpr std::uint32_t MMGR_MSG_RELEASE = 0x40030016u;
constexpr std::uint32_t MMGR_MSG_STOP_AT_TIME = 0x40030051u;
constexpr std::uint32_t MMGR_MSG_FRAMES = 0x50000000u;
constexpr std::uint32_t MMGR_MSG_PREVIEW_PIC = 0x50000040u;
constexpr std::uint32_t MMGR_MSG_FORCE_STOP_ON_I = 2u;
constexpr std::uint32_t MMGR_COUNT_DRAIN = 0xffffu;

// Results of the mux handlers.
constexpr int MUX_RES_NEXT_FILE = 1;
constexpr int MUX_ERR_PROCESS = 0x81;
constexpr int MUX_ERR_NAME = 0x82;
constexpr int MUX_ERR_OPEN = 0x83;
constexpr int MUX_ERR_NO_CARD = 0x84;
constexpr int MUX_ERR_NO_STORAGE = 0x85;

// Messages to the state manager and the application.
constexpr std::uint32_t REC_STM_MUX_ERROR = 0xba000087u;
constexpr std::uint32_t REC_STM_FILE_ERROR = 0xba000081u;
constexpr std::uint32_t REC_STM_SPLIT_STOP = 0xba00008cu;
constexpr std::uint32_t HMSG_REC_NEXT_FILE = 0x40060013u;

constexpr std::uint32_t MUX_CTX_MOVIE = FMT_KIND_MOVIE;
constexpr std::uint32_t MUX_CTX_SOUND = FMT_KIND_SOUND;
constexpr std::uint32_t MUX_CTX_IMAGE = FMT_KIND_IMAGE;

constexpr int MMGR_SLOTS = 20;

struct mux_context;
struct rec_mux_av;

// One mux-manager slot (8 bytes on the camera).
typedef struct mmgr_ctx {
  std::uint8_t used;
  std::uint8_t pipeline;
  std::uint8_t tag;
  std::uint8_t index;
  mux_context* ctx;
} mmgr_ctx_t;

typedef struct mux_context {
  std::uint8_t used;
  std::uint8_t state;  // 0 idle, 1 armed, 2 running, 3 pause/stop asked, 4 resume asked
  std::uint8_t instance;
  std::uint8_t slot;
  std::uint8_t index;
  std::uint8_t record;
  std::uint8_t reserved;
  std::uint8_t quiet;
  const mw_format_ops* format;
  ctx_format_t* fctx;
  std::uint32_t command;
  std::uint32_t type;
  void* priv;
  // Movie contexts: waiting video descriptors above which a pre-record
  // drops the oldest (the record's vno is the muxer's own count).
  std::uint32_t vthreshold;
  // Pictures a pre-record dropped before the file: counted here, not in the
  // record's vcfno, which the muxer takes as pictures written.
  std::uint32_t vdropped;
} mux_context_t;

// The private records of the sound and image contexts, as far as the mux
// manager's release step reads them.
typedef struct mux_sound {
  std::uint32_t tag;
  std::uint32_t obj_id;
  std::uint32_t release_count;  // frames the release step removes (the WAV muxer removes its own)
  std::uint32_t format_id;
  char16_t extension[5];
  std::uint32_t stream_type;
  std::uint8_t file_stream;  // 1 while a file of a file stream is open
  fmt_sound_t rec;           // what the format works on
} mux_sound_t;
// The image context's record: how its pictures are named and written.
typedef struct mux_image {
  std::uint32_t tag;
  std::uint32_t obj_id;  // IAV object of the JPEG bitstream
  std::uint32_t release_count;
  std::uint32_t format_id;
  char16_t extension[5];
  std::uint32_t stream_type;
  char16_t name[64];
  fmt_stream_ref_t stream;
  std::uint32_t width, height;
  std::uint32_t thm_width, thm_height;
  std::uint32_t bits_base, bits_end;
  std::uint32_t pictures_left;
  std::uint32_t raw_size;
  std::uint16_t append;         // every second picture goes into the file before
  std::uint16_t append_toggle;  // 1: a new file was made, the next picture joins it
  std::uint32_t new_name;       // 0: named after the current movie
  std::uint8_t info_present;
  std::uint8_t info[136];       // playback capture
  std::uint8_t mode;            // MUX_IMG_*
  std::uint8_t burst_offset;
  std::uint32_t stream_id;      // descriptors taken: 0 photo, 2 PIV and still MJPEG
  std::uint32_t pictures_written;
  fmt_image_t rec;              // the format's record of the file being written
  // The owning kind: its words (pool, the pipeline its state messages name,
  // the running burst) and its instance flag (null: the audio-video kind's).
  struct rec_mux_av* owner;
  int (*owner_flags)(int instance, std::uint32_t bits);
  std::uint8_t photo;  // the photo kind's: its object stays with the kind
  std::uint8_t capvpic;  // the playback-capture kind's
} mux_image_t;

// Modes of an image context.
constexpr std::uint8_t MUX_IMG_NORMAL = 0;  // main picture and thumbnail
constexpr std::uint8_t MUX_IMG_RAW = 1;     // no file: the addresses are handed on
constexpr std::uint8_t MUX_IMG_SINGLE = 2;  // one picture, no thumbnail check
constexpr std::uint8_t MUX_IMG_FLUSH = 3;
constexpr std::uint8_t MUX_IMG_SIGNAL = 4;
constexpr std::uint8_t MUX_IMG_QUIET = 0x80;  // in the request's mode byte

// What a recorder kind asks of an image context.
typedef struct mux_image_req {
  std::uint32_t object;
  std::uint16_t width, height;
  std::uint16_t thm_width, thm_height;
  std::uint8_t instance;
  std::uint8_t reference;  // 0: a new file name; else named after the current movie
  std::uint16_t format_id;
  std::uint8_t stream_type;
  std::uint8_t mode;  // low 7 bits MUX_IMG_*, bit 7 quiet
  std::uint8_t append;
  std::uint8_t pictures;
  char16_t extension[5];
  const std::uint8_t* info;  // playback capture: 136 bytes, or null
} mux_image_req_t;

// Messages of the image contexts.
constexpr std::uint32_t MMGR_MSG_CAPTURE = 0x40030021u;
constexpr std::uint32_t MMGR_MSG_PIV = 0x40030022u;
constexpr std::uint32_t MMGR_MSG_PIV_STOP = 0x40030023u;
constexpr std::uint32_t MMGR_MSG_STILL_MJPEG = 0x40030041u;  // arms a still MJPEG context
constexpr std::uint32_t MMGR_MSG_JPEG = 0x50000001u;  // pictures ready (count; 0xffff: the end)
constexpr std::uint32_t MMGR_MSG_MJPEG = 0x50000005u;
constexpr std::uint32_t REC_FLAG_RAW_DONE = 0x4000000u;
constexpr std::uint32_t REC_STM_CAPTURE_DONE = 0xba000082u;
constexpr std::uint32_t REC_STM_NO_SPACE = 0xba000086u;
constexpr std::uint32_t REC_STM_MJPEG_DONE = 0xba00008bu;
constexpr std::uint32_t HMSG_IMAGE_DONE = 0x40030003u;
constexpr std::uint32_t HMSG_MJPEG_WRITE = 0x40030005u;
constexpr std::uint32_t HMSG_PIV_WRITE = 0x40030008u;
constexpr std::uint32_t REC_INST_CAPTURE_STARTED = 0x1000u;
constexpr std::uint32_t REC_INST_CAPTURE_DONE = 0x2000u;
constexpr std::uint32_t REC_INST_MJPEG_STARTED = 0x10000u;
constexpr std::uint32_t REC_INST_MJPEG_DONE = 0x20000u;
// Time a flush waits per picture still expected (ms).
constexpr std::uint32_t MMGR_FLUSH_MS_PER_PICTURE = 300;

// One recorder instance's contexts and records (from pool 1, zeroed).
typedef struct mux_ctx_pool {
  std::uint8_t context_count;
  std::uint8_t movie_count;
  std::uint8_t image_count;
  std::uint8_t sound_count;
  mux_context_t* contexts;
  fmt_movie_t* movies;
  mux_image_t* images;
  mux_sound_t* sounds;
  std::uint8_t movie_in_use[2];
  std::uint8_t image_in_use[2];
  std::uint8_t sound_in_use[2];
} mux_ctx_pool_t;

// ---- what the file side needs of the recorder core and the audio-video kind ----

// The audio-video recorder instance's words the movie context reads and
// writes; the instance record holds one.
typedef struct rec_mux_av {
  std::int32_t monitor_id[2];
  std::uint8_t monitors_enabled;
  std::uint8_t prerec_enable;
  std::uint8_t prerec_found;  // 0x01 primary, 0x10 secondary
  std::uint8_t new_file_at_resume;
  std::uint8_t recording;
  std::uint8_t thumb_enable;
  std::uint8_t autosplit_mainfile_mode;
  std::uint8_t stm_target;  // pipeline the state messages name
  std::uint32_t prerec_ms;
  std::uint32_t prerec_bytes;  // video bytes a pre-record may hold
  std::uint32_t audio_bytes;   // audio bytes a pre-record may hold
  std::uint32_t rate, scale;
  std::uint32_t naming;  // DMF naming value of the preview size
  std::int64_t recorded_time;  // 90 kHz, at the last pause
  // image contexts
  std::uint8_t piv_busy;        // a picture-in-video capture is going on
  std::uint8_t single_picture;  // the image context ends after each picture
  std::uint8_t movie_thumbs;    // the instance writes thumbnails of its movies
  std::uint8_t thumb_too_big;   // the last movie thumbnail did not fit its room
  std::uint8_t burst_running;   // pictures of the running burst (end - start)
  std::uint32_t mjpeg_pictures; // still MJPEG pictures per capture
  // DSP runs still to end inside the open picture context: the pictures of
  // one context coded one run each (a processed raw capture's buffers).
  // The context passes that many ends of run; the kind sets it, the
  // context counts it down.
  std::uint8_t runs_to_come;
  std::uint8_t* thumb_buf;
  std::uint32_t thumb_size;
  std::uint32_t thumb_pitch;
  ID mutex;  // the kind's mutex (0: none)
  mux_ctx_pool_t* pool;
  std::int32_t ext_task[2];  // EXT task of each extra track
  std::uint8_t ext_tasks;    // bit i: ext_task[i] is set
} rec_mux_av_t;

// Operations of the recorder core and kinds that the file side calls; the
// recorder installs them when it starts (mmgr_set_recorder_ops).
typedef struct mmgr_recorder_ops {
  // recorder event flag: wait takes the bits (0, or -1 after the time-out)
  int (*wait_flags)(std::uint32_t bits, std::uint32_t ms);
  int (*set_flags)(std::uint32_t bits);
  // the instance's own event flag
  int (*inst_set_flags)(int instance, std::uint32_t bits);
  // posts (code, param, target) to the State Transition Manager
  int (*stm_send)(std::uint32_t code, std::uint32_t param, std::uint32_t target);
  // the mux handler of the pipeline's kind
  int (*mux_handler)(int pipeline, std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot);
  // the audio-video instance record (null: none)
  rec_mux_av_t* (*av_instance)(int instance);
} mmgr_recorder_ops_t;
void mmgr_set_recorder_ops(const mmgr_recorder_ops_t* ops);
const mmgr_recorder_ops_t* mmgr_recorder_ops(void);

// ---- the Recorder Mux Manager task ----
int mw_mmgr_init(void);
// The task's queue (0 before the task is made).
ID mw_mmgr_queue(void);
int mw_mmgr_mark(std::uint8_t pipeline, std::uint8_t tag, mux_context_t* ctx);
int mw_mmgr_unmark(int slot);
const mmgr_ctx_t* mw_mmgr_slot(int slot);
// One message through every registered slot and the release step (the
// task's body for one message); the handlers' error result, else 0.
int mmgr_dispatch(std::uint32_t code, std::uint32_t param, std::uint32_t target);
// Back to power-on (the task is not ended).
void mw_mmgr_reset(void);
// The movie files the mux contexts are writing now, every stream's (the
// loop overwrite must leave them): at most `max` names into `out`; the count.
int mmgr_movie_files(const char16_t** out, int max);

// ---- mux contexts ----
// A pool of the audio-video kind: 5 contexts, 2 movie records with their
// work buffers, 2 image records, 1 sound record. null when pool 1 is short.
mux_ctx_pool_t* mux_pool_create_av(void);
void mux_pool_release(mux_ctx_pool_t* pool);
mux_context_t* mw_mmgr_get_movie_context(mux_ctx_pool_t* pool, std::uint8_t pipeline, std::uint8_t instance);
mux_context_t* mw_mmgr_get_image_context(mux_ctx_pool_t* pool, std::uint8_t pipeline, std::uint8_t instance);
int rel_movie_context(mux_ctx_pool_t* pool, mux_context_t* ctx);
int rel_image_context(mux_ctx_pool_t* pool, mux_context_t* ctx);
// A pool of the sound kind: 2 contexts, 2 sound records.
mux_ctx_pool_t* mux_pool_create_sound(void);
mux_context_t* mw_mmgr_get_sound_context(mux_ctx_pool_t* pool, std::uint8_t pipeline, std::uint8_t instance);
int rel_sound_context(mux_ctx_pool_t* pool, mux_context_t* ctx);
// Image contexts of the audio-video kind, set from a request: 0, or -1 when
// no context is free.
int mmgr_init_photo(const mux_image_req_t* req, int instance);
int mmgr_init_piv(const mux_image_req_t* req, int instance);
int mmgr_init_still_mjpeg(const mux_image_req_t* req, int instance);
// Gives back the audio-video instance's image contexts that were prepared
// but never armed (a capture the DSP refused): how many.
int mmgr_cancel_photo(int instance);
// The same for the contexts of `owner`'s pool (the photo kind's).
int mmgr_cancel_pure_photo(struct rec_mux_av* owner);
// Gives back the picture contexts of `owner` that got none of their picture
// (requested or armed, not yet writing); those writing stay. The count.
int mmgr_drop_unwritten_photo(struct rec_mux_av* owner);
// The photo kind's picture context: as mmgr_init_photo without the movie
// naming, in the kind's pool, telling the kind's flag and pipeline; the
// format must be there. 0, or -1 with the failed step's message.
int mmgr_init_pure_photo(const mux_image_req_t* req, int instance, struct rec_mux_av* owner,
                         int (*owner_flags)(int instance, std::uint32_t bits));
// The photo kind's mux handler: arm and pictures ready.
int recmux_photo_func(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot);
// The playback-capture kind's picture context: quiet, from the request, the
// file named `name` (UTF-16, at most 64 codes; empty: a new DCF name) and
// the request's 136-byte information block; in the kind's pool, telling the
// kind's flag and pipeline. 0, or -1 with its message when none is free.
int mmgr_init_capvpic(const mux_image_req_t* req, const char16_t* name, struct rec_mux_av* owner,
                      int (*owner_flags)(int instance, std::uint32_t bits));
// The playback-capture kind's mux handler: arm (after the last picture
// context came back, at most 10000 ms) and pictures ready.
int recmux_capvpic_func(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot);
// The raw-capture addresses the last raw capture left (recorder core).
void rec_core_set_raw_addrs(std::uint32_t raw, std::uint32_t y, std::uint32_t uv);
void rec_core_raw_addrs(std::uint32_t out[3]);

// ---- the movie configuration and the movie mux context ----
typedef struct rec_ext_track_cfg {
  std::uint8_t enabled;
  std::uint8_t type;  // 1, 2: GPS
  std::uint32_t obj_id;
  std::uint32_t period_ms;
} rec_ext_track_cfg_t;

typedef struct rec_movie_cfg {
  std::uint32_t format_id;
  char16_t extension[5];
  std::uint32_t stream_type;
  std::uint32_t idx_stream_type;
  std::uint32_t stream_id;  // 0 primary, 1 secondary
  std::uint32_t idx_store_id;
  std::uint8_t track_wanted, gps_sentences, app_sentences;
  std::uint8_t reorder;
  std::uint8_t config_byte;
  std::uint8_t header_flag;
  std::uint8_t keep_name;
  std::uint8_t loop_rec;
  std::uint16_t mon_mode;
  std::uint32_t min_brate, max_brate, brate;
  std::uint32_t limit_mb;
  std::uint32_t split_mode, split_param;
  std::uint32_t split_time;  // seconds a file may last (0x2086), 0 none
  std::uint32_t index_mode;  // 1: index in the file
  std::uint32_t reset;       // non-zero: counters from 0
  // audio
  std::uint32_t audio_fmt, channels, sample_rate, aobj_id;
  std::uint16_t frmsz_a;
  // video
  std::uint32_t vcodec;
  std::uint16_t mode, M, N;
  std::uint32_t idr_interval;
  std::uint16_t ar_x, ar_y;
  std::uint32_t width, height, rate, scale, vobj_id;
  std::uint16_t par[2];  // pixel ratio a / b
  std::uint16_t cfg_u16[4];
  std::uint32_t cfg_u32[2];
} rec_movie_cfg_t;

int mmgr_init_movie(const rec_movie_cfg_t* cfg, const rec_ext_track_cfg_t* ext, int instance);
int recmux_av_func(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot);
int mmgr_movie_process(int unused, std::uint32_t count, mux_context_t* ctx);
void detect_dmf_fail_in_video_rec(mux_context_t* ctx);
// Rounds of 100 ms a drain waits for a muxer that answers -2 before it
// ends the file with what it has.
constexpr int MMGR_DRAIN_ROUNDS = 100;
constexpr std::uint32_t MMGR_FLAG_WAIT_MS = 10000;
