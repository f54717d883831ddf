// Player middleware (class 0xc0): the core's registry of pipe types and
// players, the tables every pipe type fills, the two player tasks with their
// messages and event flag, and the small routines the pipelines share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/itron.h"
#include "mw/kind_ops.h"

struct mw_format_ops;

// ---- pipe types

// A pipe type: nine slots in order. init answers the pipe handle (the
// index of the type's pipe slot) or -1; enable and disable 0; slot 6 -1.
struct plyr_pipe_ops {
  int (*init)(int player);
  int (*enable)(int handle);
  int (*disable)(int handle);
  int (*set)(std::uint32_t param, VP_INT value, int handle);
  int (*get)(std::uint32_t param, VP_INT out, int handle);
  int (*func)(std::uint32_t cmd, VP_INT arg, int handle);
  int (*none)(void);
  int (*state)(std::uint32_t cmd, VP_INT arg, int handle);
  int (*demux)(std::uint32_t cmd, VP_INT arg, int handle);
};

// Pipeline of a pipe type: init, set, get, the state machine run by the
// flow-control task, and the synchronous functions run in the caller's task.
struct plyr_pipeline_ops {
  int (*init)(void* ctx);
  int (*set)(std::uint32_t param, VP_INT value, void* ctx);
  int (*get)(std::uint32_t param, VP_INT out, void* ctx);
  int (*stm)(std::uint32_t cmd, VP_INT arg, void* ctx);
  int (*state_func)(std::uint32_t cmd, VP_INT arg, void* ctx);
};

// Demux of a pipe type: init, two unused slots, set and get (demux lock
// only), the handler run by the demux task, func, one unused slot.
struct plyr_demux_ops {
  int (*init)(void* ctx);
  int (*none1)(void);
  int (*none2)(void);
  int (*set)(std::uint32_t param, VP_INT value, void* ctx);
  int (*get)(std::uint32_t param, VP_INT out, void* ctx);
  int (*handler)(std::uint32_t cmd, VP_INT arg, void* ctx);
  int (*func)(std::uint32_t cmd, VP_INT arg, void* ctx);
  int (*none7)(void);
};

// The first fields of every pipe context; the pipeline's own record follows,
// and the context's last word points at the context itself.
struct plyr_pipe_head {
  std::int32_t player;
  std::uint8_t inited;
  std::int16_t mutex;
  const plyr_pipeline_ops* pipeline;
  const plyr_demux_ops* demux;
};

constexpr int PLYR_MAX_PIPES = 4;
constexpr int PLYR_MAX_PLAYERS = 4;
constexpr std::uint32_t PIPE_IDLE = 0;
constexpr std::uint32_t PIPE_PLAY = 7;
constexpr std::uint32_t PIPE_MULTI = 8;

// Every pipe context begins with these; the pipeline's own record follows
// (plyr_ctx_body) and the context's last word points at the context.
struct plyr_pipe_ctx {
  plyr_pipe_head head;
  std::uint8_t param_8101;  // video: the two parameters of its set slot
  std::uint32_t param_8102;
};
void* plyr_ctx_body(void* ctx);
// The context of a pipe type's slot (null: slot free).
void* plyr_pipe_context(const plyr_pipe_ops* type, int handle);

// ---- core

// The player event flag and the message pool (0 before the core's init).
ID plyr_event_flag(void);
ID plyr_msg_pool(void);
// A buffer of n bytes from the message pool (retries about one second) and
// its return; the pipeline that consumes a message gives its payload back.
void* plyr_mpl_get(std::size_t n);
int plyr_mpl_rel(void* p);
// Pipe type table and handle of a player (-1 / null when the slot is free).
const plyr_pipe_ops* plyr_player_type(int player, int* handle);
// Back to power-on (tests that start the middleware more than once).
void plyr_core_reset(void);

// ---- tasks, messages and the event flag
enum plyr_event_bits : std::uint32_t {
  PLYR_EV_VOUT = 0x1,
  PLYR_EV_DEMUX = 0x2,
  PLYR_EV_VSTATE = 0x4,
  PLYR_EV_VDIR = 0x8,
  PLYR_EV_VAUDIO_STOP = 0x10,
  PLYR_EV_SOUND = 0x20,
  PLYR_EV_PHOTO = 0x40,
  PLYR_EV_THUMB = 0x80,
  PLYR_EV_SAUDIO_STOP = 0x100,
  PLYR_EV_AOUT_IDLE = 0x200,
  PLYR_EV_TRANSIT_DONE = 0x10000,
  PLYR_EV_MSG_DONE = 0x20000,
  PLYR_EV_RELEASE = 0x40000,
  PLYR_EV_DEMUX_DONE = 0x1000000,
};

int plyr_post_msg(std::uint32_t code, VP_INT player, VP_INT arg);
int plyr_post_demux_msg(std::uint32_t code, VP_INT w1, VP_INT w2);
int plyr_demux_queue_id(void);
int plyr_stmgr_queue_id(void);
int plyr_wait_flag(std::uint32_t bits);
int plyr_clear_wait_flag(std::uint32_t bits);
int plyr_set_flag(std::uint32_t bits);
int plyr_stmgr_init(void);
int plyr_dmgr_init(void);
int plyr_wait_dsp_idle(void);
int plyr_wait_dec_idle(void);
int plyr_stop_decode(void);
int plyr_dsp_enter(void);
int plyr_dsp_leave(void);
int plyr_dsp_active(void);
int plyr_vout_pre_change(int vout);
int plyr_vout_post_change(int vout);
int plyr_layer_pre_change(int vout);
int plyr_layer_post_change(int vout);
// Registers the four notices with the display service.
int plyr_vout_register(void);
void plyr_tasks_reset(void);

// ---- picture fitting, colour matrix, media kind, format probing
struct plyr_aspect_rec {
  std::uint32_t mode;  // filling the window only when 0
  std::uint8_t src_aspect;
  std::uint8_t win_aspect;
  std::uint16_t src_w, src_h;
  std::uint16_t win_w, win_h;
  std::uint16_t res_w, res_h;
  std::uint16_t res_x, res_y;
};

struct plyr_csc_rec {
  std::int32_t coef[9];
  std::int32_t offset[3];  // Y, U, V
};

int plyr_fit_aspect(plyr_aspect_rec* rec, std::uint32_t rotation, int alternate, int fill, std::uint32_t* zoom);
// The twelve 16-bit fields the DSP's RGB-to-YUV set-up takes.
void plyr_csc_fields(const plyr_csc_rec* m, std::uint16_t out[12]);
int plyr_set_csc(const plyr_csc_rec* m);
int plyr_media_kind(const char16_t* path);
int plyr_find_format(const char16_t* file, int n, const std::int32_t* ids, const mw_format_ops** out);
int plyr_find_format_ops(const char16_t* file, int n, const mw_format_ops* const* tables,
                         const mw_format_ops** out);
