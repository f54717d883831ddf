// The recorder middleware (class 0xba): the core with its pipeline table and
// shared flags, the State Transition Manager task, and the audio-video kind.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/kind_ops.h"

// Pipelines 1..15; entry 0 is never used.
constexpr int REC_MAX_PIPES = 15;

typedef struct RECORDER_CONTEXT {
  std::uint16_t in_use;
  std::uint16_t instance;
  const mw_recorder_ops* kind;
} RECORDER_CONTEXT;

// Recorder event flag: a set bit means "free".
constexpr std::uint32_t REC_FLG_VENC_SETUP = 0x1u;
constexpr std::uint32_t REC_FLG_AUDIO = 0x2u;
constexpr std::uint32_t REC_FLG_FILE_FORMAT = 0x4u;
constexpr std::uint32_t REC_FLG_STILL = 0x20u;
constexpr std::uint32_t REC_FLG_MUX_IDLE_0 = 0x10000u;
constexpr std::uint32_t REC_FLG_MUX_IDLE_1 = 0x20000u;
constexpr std::uint32_t REC_FLG_MUX_IDLE_IMG = 0x40000u;
constexpr std::uint32_t REC_FLG_PIV_READY = 0x80000u;
constexpr std::uint32_t REC_FLG_SHARED_WORDS = 0x4000000u;

// Recorder states (also the HMSG word sent when a transition ends).
enum rec_state : std::uint8_t {
  REC_IDLE = 0,
  REC_PREVIEW = 1,
  REC_STILL_PREVIEW = 2,
  REC_STILL_REVIEW = 3,
  REC_STILL_CAPTURE = 4,
  REC_MRECORD = 5,
  REC_ERROR = 10,
  REC_PREVIEW_ONLY = 11,
  REC_PRERECORD = 14,
  REC_RAW_RECEIVED = 15,
  REC_RAW_PROCESS = 16,
  REC_STILL_ENCODE = 17,
  REC_STILL_DONE = 18,
};

// Instance flag bits of a state transition.
constexpr std::uint32_t REC_INST_IDLE = 0x2000000u;       // no transition running
constexpr std::uint32_t REC_INST_DONE = 0x40000000u;      // for a waiting requester
constexpr std::uint32_t REC_OPT_WAIT = 0x10000u;
constexpr std::uint32_t REC_OPT_QUIET = 0x80000u;
constexpr std::uint32_t REC_OPT_ABORT = 0x100000u;

typedef struct rec_core_ctx {
  std::int16_t mutex;
  std::int16_t flag;
  std::uint8_t initialised;
  std::uint8_t img_selector;  // 1: the YUV image manager, else the sensor's
  std::uint8_t video_src;
  std::uint8_t param_8001;
  std::uint8_t* sys_info;     // 3 bytes: 1, 1, parameter 0xba00800d
  RECORDER_CONTEXT* pipes;    // 16 entries
  std::uint8_t* rawpic_par;   // 12 bytes
  std::uint32_t frame_limit;
  std::uint32_t sd_encoding;
  std::uint32_t aspect_opt;
  std::uint32_t still_win_mode;
  std::uint32_t pccam_win_mode;
  std::uint32_t disp_aspect;
  std::uint32_t still_win_calc;
  std::uint32_t pccam_win_calc;
  std::uint32_t thumb_win_mode;
  std::uint32_t shared[3];    // parameters 0xba008008..0xba00800a
  std::uint32_t min_space_kb;
  std::uint8_t space_ok;
  std::uint8_t param_800b;
  std::uint8_t scaling;
  std::uint8_t interlace;
  std::uint32_t param_8004;
  std::uint32_t pending_captures;
  std::uint32_t param_8006;
  const void* disp_cb;
  std::uint8_t* vin_config;   // 20 bytes
  std::uint8_t param_800f_8014[6];
  std::uint32_t raw_addrs[3];  // the last raw capture's raw, Y and UV pictures
} rec_core_ctx_t;

// The core record (zeroed until the core is registered).
rec_core_ctx_t* rec_core(void);
int mw_recorder_init(void);
// The first step of a recorder's init: -1 and its message when it is
// initialised already or no mutex can be made, else 0 with the mutex.
int rec_init_once(bool initialised, std::int16_t* mutex);

// Recorder event flag operations: each answers 0 and does nothing while the
// flag does not exist. wait answers -1 on a time-out and then takes nothing;
// ref answers -1 when the flag cannot be read; poll answers -1 when the bits
// are not all set within 10 s.
int recorder_wait_flags(std::uint32_t bits, TMO timeout_ms);
int recorder_set_flags(std::uint32_t bits);
int recorder_clear_flags(std::uint32_t bits);
int recorder_ref_flags(std::uint32_t bits);
int recorder_poll_flags(std::uint32_t bits);

// Holds recorder event flag bits for a scope. A wait that timed out holds
// nothing: a setter then writes nothing, and nothing is given back at the
// end (the bits are still someone else's).
class RecFlagHold {
 public:
  explicit RecFlagHold(std::uint32_t bits, TMO timeout_ms = 10000)
      : bits_(bits), held_(recorder_wait_flags(bits, timeout_ms) == 0) {}
  ~RecFlagHold() {
    if (held_) recorder_set_flags(bits_);
  }
  RecFlagHold(const RecFlagHold&) = delete;
  RecFlagHold& operator=(const RecFlagHold&) = delete;
  bool held() const { return held_; }

 private:
  std::uint32_t bits_;
  bool held_;
};

// State Transition Manager: posts {code, param, target} to its queue.
int rec_stm_send(std::uint32_t code, std::uint32_t param, std::uint32_t target);
int rec_stm_queue_id(void);
int rec_stm_start(void);
// A pipeline's wait_flags (bits, pipe): -1 for a pipeline not in use.
int rec_pipe_wait_flags(std::uint32_t bits, int pipe);

// Test seam: the recorder back to power-on (tasks already started stay).
void mw_recorder_reset_for_test(void);

// The audio-video kind's view for the other recorder modules.
typedef struct rec_av_view {
  std::uint8_t state;
  std::uint8_t track_mode;  // 0 audio and video, 1 video only, 2 audio only
  std::uint32_t capture_mode;
  std::int32_t monitors[6];  // 0xba002070..0xba002075
  std::uint32_t size_limit_mb;
  std::uint32_t ext_period_ms[2];
  std::uint8_t piv_enable;
  std::uint8_t ff_tail[3];  // 0xba002095..0xba002097
  std::uint16_t still_thumb[2];
  std::uint8_t pp_mode[4];
  std::uint8_t pp_any;
  std::uint8_t chan_sel[2];
} rec_av_view_t;
int rec_av_view(int instance, rec_av_view_t* out);

// The Preview YUV Processor: a task that hands every preview picture of a
// video encode to the enabled registered functions.
constexpr int VLTA_PREVIEW_PROC_SLOTS = 4;
// The record the functions get: 152 bytes left cleared, then the picture.
typedef struct vlta_preview_frame {
  std::uint8_t reserved[152];
  std::uint32_t y_addr, uv_addr, pitch;
  std::uint32_t disp_width, disp_height;
} vlta_preview_frame_t;
// A registered table's slot 0 is the processing function.
typedef int (*vlta_preview_proc_fn)(vlta_preview_frame_t* frame);
// Starts the task and makes the mutex (once, at recorder start-up): 0.
int vlta_preview_proc_start(void);
// table: vlta_preview_proc_fn[]; its slot (0-3), or -1.
int vlta_preview_proc_register(const void* table);
int vlta_preview_proc_enable(int slot, int mode);
// A slot's enable byte (-1: no such slot).
int vlta_preview_proc_enabled(int slot);
// One pass of the task's loop (tests): 1 when the functions were called.
int vlta_preview_proc_pass(void);
void vlta_preview_proc_reset_for_test(void);
// The image pipeline follows a new input source {source, option} (core
// commands 0xba00203b and 0xba002077); the image manager's answer.
int rec_apply_video_source(std::uint32_t src, std::uint32_t option);

// Rate-control calibration of the H.264 encoder: 0 with the rate-control
// word in *out, -1 when no calibration row fits (the caller keeps its word).
typedef struct rec_vbr_request {
  std::uint16_t width;
  std::uint16_t height;
  std::uint16_t frate;  // frame-rate code
  std::uint32_t bitrate;
  std::uint8_t gop_m;
  std::uint8_t gop_n;
  std::uint8_t idr_interval;
} rec_vbr_request_t;
int rec_calc_vbr_calibration(const rec_vbr_request_t* q, std::uint32_t* out);
// The rate-control callback the encoder set-up asks (0xba002078 hands the
// recorder a word holding one; preset: the calibration above).
typedef int (*rec_rc_callback_t)(const rec_vbr_request_t* q, std::uint32_t* out);
// The DSP's bit rate while encoding: rate x 256 / 1000; -1 when not encoding.
int rec_set_video_brate_realtime(std::uint32_t rate, int capturing);
