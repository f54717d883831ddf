// The video player's context body: the pipeline's words, then the
// demultiplexer's. Both run on one context per video player.
#pragma once

#include <array>
#include <cstdint>

#include "audio/dec.h"
#include "dsp/cmd_params.h"
#include "mw/fmt.h"
#include "mw/player.h"
#include "mw/stream.h"

constexpr int PLYR_MAX_FORMATS = 10;
constexpr int PLYR_MAX_SEGMENTS = 64;
constexpr std::uint64_t PLYR_NO_TIME = ~std::uint64_t{0};

// The words every pipe type keeps first: pipe state and candidate formats.
struct plyr_pipe_body {
  std::uint32_t state;
  std::array<std::int32_t, PLYR_MAX_FORMATS> formats;
  int format_count;
};

// The steps every pipe takes into play: its resource (without waiting), the
// DSP into decode mode, the monitor and interrupt callbacks, the enabled
// outputs' video layers, its formats' implementations into resolved, then
// plyr_dsp_enter. And back: the implementations released.
void plyr_pipe_enter_play(std::uint32_t resource, const plyr_pipe_body& pipe, const mw_format_ops** resolved);
void plyr_pipe_release_formats(const mw_format_ops** resolved);

struct plyr_video_demux_part {
  std::uint32_t inited;
  std::int16_t mutex;
  const mw_format_ops* fmt;
  ctx_format_t* fctx;
  std::uint32_t reserved;
  std::int32_t seg_count;
  std::int32_t cur_seg;  // from 1
  std::int32_t item_count;
  std::uint32_t fed_end;
  std::uint32_t feed_step;
  std::uintptr_t file;
  fmt_movie_t* movie;
  STREAM_CONTEXT stream;
  STREAM_CONTEXT idx_stream;  // the demuxer's own reads of the file's tables
  std::uint32_t stream_word;
  std::array<fmt_movie_t*, PLYR_MAX_SEGMENTS> seg;
  std::array<std::uint64_t, PLYR_MAX_SEGMENTS> vstart;
  std::array<std::uint64_t, PLYR_MAX_SEGMENTS> astart;
  // link[n]: what follows segment n (1-based): 0 none, 1 split, 2 next item, 3 end.
  std::array<std::int32_t, PLYR_MAX_SEGMENTS + 1> link;
  std::int64_t rem_vdts_off;
  std::int32_t rem_vno;
  std::uint32_t rem_ano, rem_acfno;
  // The feed state the remembered pictures left: those after them refer to
  // pictures the decoder already has.
  std::uint32_t rem_trick;
  std::uint32_t eos;  // 0 feeding, 1 end reached, 2 closed
  const mw_stream_ops* stream_ops;
  std::uint32_t stream_word2;
  std::uint32_t err_total_limit;
  std::uint8_t err_count_limit;
  std::uint8_t err_count;
  std::uint8_t err_reported;
};

// The decoder's buffers: how much memory they may take, and the IAV objects
// of the undecoded video, audio and the two extra tracks (-1: none).
struct plyr_video_bufs {
  std::uint32_t max_iav_mem;  // 0xffffffff: no limit
  std::array<std::uint8_t, 4> reserve;
  std::uint32_t extra_reserve;
  std::int32_t bits_obj;
  std::uint32_t bits_size, low_water, desc_len;
  std::int32_t audio_obj;
  std::uint32_t audio_desc_len, audio_bits_size;
  std::array<std::int32_t, 2> ext_obj;
  std::array<std::int32_t, 2> ext_handle;
};

// The DSP's 31-bit presentation time extended to 64 bits: the two top time
// bits last seen and the decoder time where that epoch began.
struct plyr_vpts_ext {
  std::uint32_t epoch;
  std::uint64_t base;
};

// Pictures the decoder advances per shown picture: (M, N, N x IDR interval,
// speed, context).
typedef std::uint32_t (*plyr_speed_hdlr_t)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, void*);

// Playback states of the video pipeline (the `state` word, lock 0x4).
enum plyr_video_state : std::uint32_t {
  VIDEO_IDLE = 0,
  VIDEO_READY = 1,
  VIDEO_OPENED = 2,
  VIDEO_PLAY = 3,
  VIDEO_PAUSE = 4,
  VIDEO_FWD_SCAN = 5,
  VIDEO_BWD_SCAN = 6,
  VIDEO_CLOSED = 7,
  VIDEO_TRANSIT = 0x80,
  VIDEO_STOPPED = 0x81,
  VIDEO_SUSPENDED = 0x90,
};

// pipe.state is the pipe state (PIPE_IDLE / PIPE_PLAY, lock 0x1); `state`
// is where playback is (plyr_video_state, lock 0x4).
struct plyr_video_ctx {
  plyr_pipe_body pipe;
  std::uint32_t direction;  // 0 forward, 1 backward
  VP_INT stream_id;         // stream implementation that opens files
  std::uint64_t dec_time;   // current decoder time, 90 kHz
  plyr_video_demux_part dmx;
  plyr_video_bufs bufs;
  std::uint32_t speed;         // 0x100 = 1x
  std::uint32_t frame_period;  // 90 kHz ticks per picture
  std::uint64_t resume_vpts;   // where a stopped decode goes on
  plyr_speed_hdlr_t get_demux_speed_hdlr;
  std::uint32_t state;
  // The state a transit to the end parks, and what an output reset saves.
  std::uint32_t parked_state;
  std::int32_t last_result;
  std::int32_t vout_reset_count;
  std::uint32_t open_pending;
  std::uint32_t audio_active;
  std::array<std::uint16_t, 2> vout_active;
  std::uint32_t restart_flag, slowdown_flag, same_speed_flag;
  std::uint32_t eos_vpts, eos_window;
  // What an output reset saved beside parked_state, restored after it.
  std::uint32_t saved_speed, saved_frame_period, saved_direction;
  std::uint64_t saved_vpts;
  fmt_movie_t* movie;
  std::array<const mw_format_ops*, PLYR_MAX_FORMATS> resolved;
  std::uint32_t hdmi_rate;
  std::int32_t src_width, src_height, center_x, center_y, zoom;
  std::uint16_t sw_decode;
  std::uint16_t closed_sw;  // the last close ended a software-decoded clip
  dsp_h264_dec_setup_param_t dec_setup;
  adec_setup_t audio_setup;
};

plyr_video_ctx& plyr_video_of(void* ctx);

// Demultiplexer functions the pipeline calls directly.
std::uint64_t plyr_video_item_start_time(void* ctx, int n);
std::uint64_t plyr_video_total_time(void* ctx);
std::uint64_t plyr_video_next_item_time(void* ctx, std::uint64_t t);
int plyr_video_item_name(void* ctx, int n, char16_t* name);
// The movie record of item n's first segment (the one the demuxer plays
// from), nullptr when there is none.
const fmt_movie_t* plyr_video_item_movie(void* ctx, int n);
std::uint64_t plyr_video_frame_time(void* ctx);
std::uint32_t plyr_video_demux_eos_state(void* ctx);
int plyr_video_demux_last_feed(void);
void plyr_video_demux_stop_feed(void* ctx);
void plyr_video_demux_sync(void* ctx);
std::uint32_t plyr_video_get_state(void* ctx);
std::uint32_t plyr_video_get_direction(void* ctx);
// Back to power-on (generations, last feed result).
void plyr_video_demux_reset(void);

// ---- decoder buffers
void plyr_video_bufs_init(plyr_video_bufs& b);
// The buffering delay in ms that `free_bytes` of heap afford, in 100 ms steps
// up to 2.5 s (0: not even 100 ms), given the EXT tracks' entry sizes.
std::uint32_t plyr_video_fifo_delay(const plyr_video_bufs& b, std::uint32_t free_bytes,
                                    const std::array<std::uint32_t, 2>& ext_entry);
// The sizes of buffers holding `delay` ms; answers each EXT track's
// descriptor bytes.
std::uint32_t plyr_video_bufs_plan(plyr_video_bufs& b, std::uint32_t delay);
// Sizes the buffers from the free heap and creates them; -1 (nothing left
// created) when memory is short or an object cannot be made.
int plyr_video_bufs_create(plyr_video_bufs& b);
// The limits an application sets on the buffers' memory (function command
// 0xc000021c): stored when the size leaves room above the reservations.
struct plyr_iav_limits {
  std::uint32_t size;
  std::uint8_t reserve[4];
  std::uint32_t extra;
};
static_assert(sizeof(plyr_iav_limits) == 12);
int plyr_video_set_iav_limits(plyr_video_bufs& b, const plyr_iav_limits* lim);
// Deletes every buffer still created.
void plyr_video_bufs_delete(plyr_video_bufs& b);

// ---- decoder time
// Extends a DSP time t (31 bits) in the given direction; the epoch moves only
// when update is set.
std::uint64_t plyr_vpts_extend(plyr_vpts_ext& x, std::uint32_t t, bool update, std::uint32_t direction);
// A decode started at time t: its epoch begins there.
void plyr_vpts_start(plyr_vpts_ext& x, std::uint64_t t);
plyr_vpts_ext& plyr_video_vpts_ext(void);
// The decoder time (PLYR_NO_TIME while nothing decodes).
std::uint64_t plyr_video_get_cur_vpts(int no_update, void* ctx);
// Pictures the decoder advances per shown picture at `speed` for a clip of
// reference distance m, GOP length n and n x IDR interval ni.
std::uint32_t plyr_video_frames_per_step(std::uint32_t m, std::uint32_t n, std::uint32_t ni, std::uint32_t speed,
                                         void* ctx);
// How long a target picture may take to show: the pictures of one step, or
// one refresh of the slowest active output (rate bytes: 0 = 29, 1 = 59 fps).
std::uint32_t plyr_video_target_span(std::uint32_t frame_period, std::uint32_t step, const std::uint8_t* rates,
                                     int n_rates);
// The pictures of one step at the player's speed, in 90 kHz ticks, by the
// player's frames-per-step rule over the clip's GOP structure.
std::uint32_t plyr_video_step_span(void* ctx);
struct plyr_target_window {
  std::uint32_t lo, hi;
  bool any;         // every time hits (the target sits at the clip's edge)
  bool lower_only;  // short frame periods: only the near edge counts
};
plyr_target_window plyr_video_target_window(std::uint32_t target, std::uint32_t frame_period, std::uint32_t span,
                                            std::uint32_t direction);
bool plyr_video_target_hit(const plyr_target_window& w, std::uint32_t cur, std::uint32_t direction);
// Waits (at most 5000 polls 1 ms apart) until the decoder shows the picture
// at `target`, a time other than `ex`; a miss stops the player with a
// run-time error. Returns the decoder time reached (31 bits).
std::uint32_t plyr_video_wait_target_vpts(std::uint32_t ex, std::uint64_t target, std::uint32_t span, void* ctx);
// Stops the decoder (flag 0: to DSP idle, 1: to decoder idle) and keeps
// where it was as the resume time; 0.
int plyr_video_stop_decode(int flag, void* ctx);
// Waits (at most 5 s) until the DSP decodes.
void plyr_video_wait_dsp_run(void);
// Waits until the paused decoder shows the same time twice.
void plyr_video_wait_pause_settle(void);
// After an audio resume: waits (at most 200 polls) for a picture within 32
// frames of `target`; a miss feeds 24 more pictures and waits as a 16x scan.
std::uint32_t plyr_video_wait_resume_vpts(std::uint32_t ex, std::uint64_t target, void* ctx);
// Replaces the frames-per-step rule (function command 0xc000020c); -1 for none.
int plyr_video_register_get_demux_speed_hdlr(plyr_speed_hdlr_t hdlr, void* ctx);

// ---- the pipeline's routines (run in the flow-control task)
// Operations 301-322 on the player; their result.
int plyr_video_ctrl(std::uint32_t op, VP_INT param, void* ctx);
// Opens the clip of an open request {name, item, stream words, stream id}.
int plyr_video_open(const char16_t* name, VP_INT stream_id, void* ctx);
int plyr_video_close(void* ctx);
// Starts the decoder at time t (0: the first picture); -1 when the
// demuxer cannot feed.
int plyr_video_play_start(std::uint64_t t, int restart, void* ctx);
int plyr_video_pause_start(std::uint64_t t, void* ctx);
// A forward scan at speed from t (0: the first picture); -1 when nothing can be fed.
int plyr_video_fwd_scan_start(std::uint64_t t, std::uint32_t speed, int restart, void* ctx);
// A backward scan at speed from t (0: the end); -1 when nothing can be fed.
int plyr_video_bwd_scan_start(std::uint64_t t, std::uint32_t speed, int restart, void* ctx);
// The demuxer's end time t with its feed command, 0 when the decoder
// reached the armed end, all ones for a forced end.
int plyr_video_eos(std::uint64_t t, std::uint32_t feed_cmd, void* ctx);
int plyr_video_error_force_stop(void* ctx);
// The playlist report: t 0 when the decoder passed the armed item boundary
// (the sound restarts on the new item), else the demuxer's start of the next
// item, armed as that boundary; 0.
int plyr_video_plist_eos(std::uint64_t t, std::uint32_t, std::uint32_t feed_cmd, void* ctx);
// The sound restarted at the decoder's time after a crossing; 0.
int plyr_video_resume_audio(void* ctx);
// An output device change begins (function command 0xc000021e): playback
// is saved and its decoder stopped; 0.
int plyr_video_vout_suspend(void* ctx);
// After the change: the saved playback goes on where it was (a stopped clip
// shows its last picture again); -1 when no buffers exist.
int plyr_video_vout_restore(void* ctx);
