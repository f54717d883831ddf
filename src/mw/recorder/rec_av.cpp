// Audio-video recorder kind: its instance record, the operations the core
// calls, the state machine run by the State Transition Manager and the
// pipeline commands of the applications.
#include <array>
#include <cstring>

#include "audio/frames.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "mw/amp_rec.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/monitor.h"
#include "mw/pending.h"
#include "mw/rec_config.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "rec_actions.h"
#include "rec_av_ctx.h"
#include "rec_av_extras.h"
#include "rec_still.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace {

using AvCtx = rec_av_ctx_t;
using ExtTrack = rec_ext_track_t;
constexpr int kExtTracks = REC_EXT_TRACKS;
constexpr std::uint32_t kMaxFileMb = 3750;
// IAV objects of a recording: bitstream bytes and descriptor bytes. The
// audio object holds whole frames of every encoder's frame size (960, 1536,
// 2048, 3072 and 4096 bytes all divide 0xf000), and below its threshold as
// much time as the video's allowance: a pre-record drops pictures once the
// sound it holds is over the threshold (15 s of 1536-byte AAC frames; a
// sixth of this held 2.5 s).
constexpr std::uint32_t kVideoBits = 0x800000, kVideoDescs = 0x4000;
constexpr std::uint32_t kAudioBits = 0xf000 * 24, kAudioDescs = 0x4000;

// IAV memory kept back from a recording's objects for the other users.
constexpr std::int64_t kIavReserve = 0x40000;

constexpr std::uint16_t kThumbW = 160, kThumbH = 120;
constexpr std::uint32_t kCavlcMinHz = 180000000;

// The still thumbnail size: a width that is a multiple of 32 up to 720 is
// kept with its height; anything else falls back to 160 x 120 (-1).
int still_thumb_size(AvCtx& c, const std::uint32_t* wh, bool check_core) {
  if (wh == nullptr) return -1;
  if (check_core && rec_core()->param_8004 == 0) {
    c.still_thumb[0] = kThumbW, c.still_thumb[1] = kThumbH;
    return 0;
  }
  if (wh[0] != 0 && wh[0] % 32 == 0 && wh[0] <= 720) {
    c.still_thumb[0] = static_cast<std::uint16_t>(wh[0]);
    c.still_thumb[1] = static_cast<std::uint16_t>(wh[1]);
    return 0;
  }
  c.still_thumb[0] = kThumbW, c.still_thumb[1] = kThumbH;
  rec_core()->param_8004 = 0;
  return -1;
}

struct Kind {
  std::int16_t mutex = 0;
  std::uint8_t initialised = 0;
  AvCtx* inst = nullptr;
};
Kind g;

// The global split record the muxers read: seconds a file may run past its
// frame limit, and the split request.
struct Split {
  std::uint32_t ext_s = 0;
  std::uint32_t request = 0;
};
Split g_split;

AvCtx* ctx(int instance) { return g.inst && instance == 0 && g.inst[0].used ? &g.inst[0] : nullptr; }

struct KindLock {
  KindLock() {
    if (g.mutex > 0) loc_mtx(g.mutex);
  }
  ~KindLock() {
    if (g.mutex > 0) unl_mtx(g.mutex);
  }
};

int av_init() {
  if (g.initialised) return 0;
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("mw_av_recorder_init: can't create mutex");
    return -1;
  }
  g.mutex = static_cast<std::int16_t>(m);
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(AvCtx)) < 0) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  std::memset(p, 0, sizeof(AvCtx));
  g.inst = static_cast<AvCtx*>(p);
  T_CFLG cf{TA_WMUL, 0};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  AvCtx& c = g.inst[0];
  c.flag = static_cast<std::int16_t>(f);
  cavlc_enc_init(&c.enc.cavlc_ctx);
  set_flg(f, REC_INST_IDLE);
  c.capture_mode = 1;
  c.chan_sel[0] = c.chan_sel[1] = 1;
  c.trick_num = c.trick_den = 1;
  c.flag_2047 = 1;
  c.mux.pool = mux_pool_create_av();
  if (c.mux.pool == nullptr) {
    printk("mw_mmgr_init: allocating context of mmgr failed");
    return -1;
  }
  g.initialised = 1;
  return 0;
}

int av_create(int pipe) {
  KindLock lock;
  if (g.inst == nullptr || g.inst[0].used) {
    printk("VLTA av_recorder has too many instances");
    return -1;
  }
  AvCtx& c = g.inst[0];
  c.used = 1;
  c.index = 0;
  c.pipe = static_cast<std::uint8_t>(pipe);
  c.mux.stm_target = static_cast<std::uint8_t>(pipe);
  c.mux.mutex = g.mutex;
  rec_venc_cfg_default(&c.enc.venc);
  rec_venc_start_cfg_default(&c.enc.vstart);
  rec_venc_cfg_default(&c.enc.venc2);
  rec_venc_start_cfg_default(&c.enc.vstart2);
  c.enc.venc2.stream = c.enc.vstart2.stream = 1;
  c.enc.pre.vin_decimation_frame_rate = -1;  // no field decimation
  static constexpr rec_rc_callback_t kCalibration = rec_calc_vbr_calibration;
  c.rc_callback = &kCalibration;
  c.enc.vbits = kVideoBits, c.enc.vdescs = kVideoDescs, c.enc.vthres = kVideoBits / 4 * 3;
  c.enc.abits = kAudioBits, c.enc.adescs = kAudioDescs, c.enc.athres = kAudioBits / 4 * 3;
  c.enc.frame_thres = 1;
  c.enc.audio_type = 0x20;  // AAC, 48 kHz stereo, until the application sets its own
  c.enc.movie.channels = 2;
  c.enc.movie.sample_rate = 48000;
  c.enc.movie.frmsz_a = 1024;
  c.enc.movie.ar_x = 16, c.enc.movie.ar_y = 9;
  rec_av_tuning_defaults(c);
  return 0;
}

int av_release(int instance) {
  KindLock lock;
  if (g.inst == nullptr || instance != 0) {
    printk("VLTA av private_context of recorder has NULL");
    return -1;
  }
  std::int16_t flag = g.inst[0].flag;
  mux_ctx_pool_t* pool = g.inst[0].mux.pool;
  g.inst[0] = AvCtx{};
  g.inst[0].flag = flag;  // the event flag and the mux pool live as long as the kind
  g.inst[0].mux.pool = pool;
  return 0;
}

int av_set(int instance, std::uint32_t id, std::uint32_t value) {
  KindLock lock;
  AvCtx* c = ctx(instance);
  if (c == nullptr) return -1;
  if (id == 0xba002007u) c->piv_enable = static_cast<std::uint8_t>(value);
  if (id == 0xba002047u) c->flag_2047 = static_cast<std::uint8_t>(value);
  return -1;
}

int av_get(int, std::uint32_t, std::uint32_t*) {
  KindLock lock;
  return -1;
}

int av_wait_flags(int instance, std::uint32_t bits) {
  AvCtx* c = g.inst && instance == 0 ? &g.inst[0] : nullptr;
  if (c == nullptr || c->flag <= 0) return -1;
  FLGPTN ptn = 0;
  ER e = twai_flg(c->flag, bits, TWF_ANDW, &ptn, 500);
  if (e != E_OK) {
    printk("STM wait flag failed ErrorCode: %d %x pid=0x%x", e, bits, instance);
    // A requester that gives up on its transition: the "done" it leaves
    // behind must not answer the next one.
    if (bits == REC_INST_DONE) {
      KindLock lock;
      if (twai_flg(c->flag, bits, TWF_ANDW, &ptn, TMO_POL) == E_OK) clr_flg(c->flag, ~bits);
      else ++c->done_unwaited;
    }
    return -1;
  }
  clr_flg(c->flag, ~bits);
  return 0;
}

int av_set_flags(int instance, std::uint32_t bits) {
  AvCtx* c = g.inst && instance == 0 ? &g.inst[0] : nullptr;
  if (c == nullptr || c->flag <= 0) return -1;
  return set_flg(c->flag, bits) == E_OK ? 0 : -1;
}

// The end of a transition a requester waits for; nobody is told when the
// requester already gave up.
void transition_done(AvCtx& c, int instance) {
  KindLock lock;
  if (c.done_unwaited > 0) --c.done_unwaited;
  else av_set_flags(instance, REC_INST_DONE);
}

int av_refer(int instance, std::uint32_t bits) {
  AvCtx* c = g.inst && instance == 0 ? &g.inst[0] : nullptr;
  T_RFLG rf{};
  if (c == nullptr || c->flag <= 0 || ref_flg(c->flag, &rf) != E_OK) {
    printk("mw_rec_av_refer: can't reference flag.");
    return -1;
  }
  return (rf.flgptn & bits) == bits ? 0 : -1;
}

void send(std::uint32_t word) { mw_send_msg(word); }

// ------------------------------------------------------------ transitions

const rec_av_actions_t* g_actions = &rec_av_actions;
const rec_av_actions_t& act() { return *g_actions; }

constexpr TMO kResourceWait = 10000;
int release_resource(std::uint32_t id) { return mw_resource_cmd(0xb8000006u, static_cast<VP_INT>(id), 0); }
int take_resource(std::uint32_t id) { return mw_resource_cmd(0xb8000005u, static_cast<VP_INT>(id), kResourceWait); }

// Leaving a recording gives the MRECORD resource back unless video only.
void give_back_mrecord(const AvCtx& c) {
  if (c.track_mode != 1 && release_resource(0xb8008006u) < 0) printk("REC_state: Can't release from MRECORD");
}

// The start of a movie or a pre-recording; the messages name the state the
// row asked for (a pre-recording straight from idle asks as a recording).
int start_recording(AvCtx& c, int instance, bool prerecord, bool named_prerecord) {
  const char* get_msg =
      named_prerecord ? "REC_state: Can't get resource to PRERECORD" : "REC_state: Can't get resource to MRECORD";
  const char* rel_msg =
      named_prerecord ? "REC_state: Can't release from PRERECORD" : "REC_state: Can't release from MRECORD";
  if (c.track_mode != 1 && take_resource(0xb8008006u) < 0) printk("%s", get_msg);
  int r = prerecord ? act().setup_pre_recording(instance) : act().setup_movie_recorder(instance);
  if (r == -1 && c.track_mode != 1 && release_resource(0xb8008006u) < 0) printk("%s", rel_msg);
  return r;
}

int rec_state_from_preview(AvCtx& c, int instance, std::uint32_t target, std::uint32_t opts) {
  switch (target) {
    case REC_IDLE: return act().preview_stop(instance);
    case REC_STILL_PREVIEW:
      if (rec_core()->img_selector > 1) {
        av_set_flags(instance, 0x4);
        mw_simgmgr_cmd(0xb6000850u, 2, static_cast<VP_INT>(c.capture_mode & 0x8));
      }
      return 0;
    case REC_STILL_CAPTURE: return act().preview_to_still(instance, opts);
    case REC_MRECORD: return start_recording(c, instance, false, false);
    case REC_PRERECORD: return start_recording(c, instance, true, true);
    default: return -1;
  }
}

// From a recording or a pre-recording back to preview (stop's result) or on
// to idle: the preview stops too and gives its resource back, which the
// next preview (or another recorder kind) takes again.
int leave_recording(AvCtx& c, int instance, std::uint32_t target, int (*stop)(int)) {
  if (target != REC_IDLE && target != REC_PREVIEW) return -1;
  int r = stop(instance);
  if (target == REC_IDLE) {
    act().preview_stop(instance);
    r = 0;
  }
  give_back_mrecord(c);
  return r;
}

int transition(AvCtx& c, int instance, std::uint32_t target, std::uint32_t opts) {
  switch (c.state) {
    case REC_IDLE:
      if (target == REC_PREVIEW) {
        rec_preview_resource(c, true);
        return act().enter_preview(instance);
      }
      if (target == 7 || target == 8) {
        printk("%x is player's state", target);
        return -1;
      }
      if (target == REC_PRERECORD) return start_recording(c, instance, true, false);
      return -1;
    case REC_PREVIEW: return rec_state_from_preview(c, instance, target, opts);
    case REC_STILL_PREVIEW:
      if (target == REC_PREVIEW || target == REC_STILL_PREVIEW || target == REC_STILL_REVIEW) {
        if (target == REC_PREVIEW) act().image_back_to_preview(instance);
        return 0;
      }
      if (target == REC_STILL_CAPTURE) return act().preview_to_still(instance, opts);
      return -1;
    case REC_STILL_REVIEW:
      if (target == REC_PREVIEW) {
        if (c.still_review) act().still_to_preview(instance, opts | REC_OPT_QUIET);
        else act().image_back_to_preview(instance);
        return 0;
      }
      if (target == REC_STILL_CAPTURE) return act().still_capture(instance, opts);
      return -1;
    case REC_STILL_CAPTURE:
      // The state word follows the transition.
      if (target == REC_PREVIEW) return act().still_to_preview(instance, opts | REC_OPT_QUIET);
      return -1;
    case REC_MRECORD: {
      auto stop = (opts & REC_OPT_ABORT) && target == REC_PREVIEW ? +[](int i) { return act().mrecord_abort(i, 2); }
                                                                  : act().mrecord_to_preview;
      return leave_recording(c, instance, target, stop);
    }
    // The error state is reached with the preview stopped (its resource
    // given back) or from a preview start that failed (still held).
    case REC_ERROR:
      if (target == REC_IDLE) {
        rec_preview_resource(c, false);
        return 0;
      }
      if (target == REC_PREVIEW) {
        rec_preview_resource(c, true);
        return act().enter_preview(instance);
      }
      return -1;
    case REC_PREVIEW_ONLY:
      if (target != REC_PREVIEW) return -1;
      rec_preview_resource(c, true);
      return act().enter_preview(instance);
    case REC_PRERECORD:
      if (target == REC_IDLE || target == REC_PREVIEW)
        return leave_recording(c, instance, target, act().prerecord_to_preview);
      if (target == REC_MRECORD) return act().prerecord_to_mrecord(instance);
      return -1;
    case REC_RAW_RECEIVED: return target == REC_RAW_PROCESS ? act().raw_picture(instance) : -1;
    case REC_RAW_PROCESS: return target == REC_STILL_ENCODE ? act().encode_picture(instance) : -1;
    default: return -1;
  }
}

void run_transition(AvCtx& c, int instance, std::uint32_t target, std::uint32_t opts) {
  std::uint8_t from = c.state;
  const bool running = from == REC_MRECORD || from == REC_PRERECORD;
  if ((target == REC_MRECORD || target == REC_PRERECORD) && !running) c.io_error_sent = 0;
  int r = transition(c, instance, target, opts);
  if (r == 0) c.state = static_cast<std::uint8_t>(target);
  else if (r == -1 && from == REC_STILL_PREVIEW) c.state = REC_PREVIEW;
  if (!(opts & REC_OPT_QUIET)) {
    if (r == -2) {
      bool was_error = c.state == REC_ERROR;
      c.state = REC_ERROR;
      send(was_error ? REC_PREVIEW : REC_ERROR);
    } else if (r != -3) {
      send(c.state);
    }
  } else if (r == -1) {
    send(c.state);
  }
  if (opts & REC_OPT_WAIT) transition_done(c, instance);
}

void state_request(AvCtx& c, int instance, std::uint32_t param) {
  av_wait_flags(instance, REC_INST_IDLE);
  run_transition(c, instance, param & 0xffu, param & 0xff0000u);
  av_set_flags(instance, REC_INST_IDLE);
}

void illegal_signal(AvCtx& c, int instance, std::uint32_t param) {
  printk("recavfctl_illegal_signal_handler");
  if (c.state == REC_ERROR || param != 0) return;
  bool yuv = rec_core()->img_selector == 1;
  av_wait_flags(instance, yuv ? REC_INST_IDLE : 0x2u);
  rec_frame_monitors(c, 0xb1000007u);
  if (c.state == REC_MRECORD || c.state == REC_STILL_CAPTURE) {
    act().mrecord_abort(instance, 1);
    give_back_mrecord(c);
  } else if (c.state == REC_PRERECORD) {
    printk("recavfctl_prerecord_to_preview");
    act().prerecord_to_preview(instance);
  }
  act().preview_stop(instance);
  c.state = REC_ERROR;
  send(REC_ERROR);
  av_set_flags(instance, rec_core()->img_selector == 1 ? REC_INST_IDLE : 0x2u);
}

std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<std::uint32_t>(t.ltime);
}

// The raw picture of a capture: counted down; the last one moves on to
// its processing.
void raw_delivered(AvCtx& c, int instance, std::uint32_t param) {
  send(0x40030004u);
  send(0x40030005u);
  if (c.state != REC_STILL_CAPTURE) return;
  if (c.raw_countdown > 0) --c.raw_countdown;
  if (c.raw_countdown != 0) return;
  av_set_flags(instance, 0x40000u);
  c.state = REC_RAW_RECEIVED;
  run_transition(c, instance, REC_RAW_PROCESS, param & 0xff0000u);
}

void picture_encoded(AvCtx& c, int instance, std::uint32_t param) {
  send(0x40030006u);
  c.encoded_ms = now_ms();
  if (c.state != REC_RAW_PROCESS) return;
  send(0x40030007u);
  av_set_flags(instance, 0x80000u);
  run_transition(c, instance, REC_STILL_ENCODE, param & 0xff0000u);
}

// The capture's end: back to preview, on to the next picture of a
// multi-capture, or held for review.
void capture_complete(AvCtx& c, int instance) {
  if (c.state != REC_STILL_ENCODE) return;
  if (!c.still_review) {
    if (rec_core()->pending_captures != 0) {
      c.state = REC_STILL_CAPTURE;
      return;
    }
    c.state = REC_STILL_DONE;
    send(REC_STILL_DONE);
    act().still_to_preview(instance, 0);
    return;
  }
  c.state = REC_STILL_DONE;
  send(REC_STILL_DONE);
  c.state = REC_STILL_REVIEW;
  rec_av_still_resource(c, false);
  send(REC_STILL_REVIEW);
}

// One capture event of a single-picture still: a counter above 0 swallows
// it and counts down; 0 lets it through once (then 0xff swallows repeats
// until the next capture presets the counters). A multi-picture still
// takes every event.
bool counted(AvCtx& c, int which) {
  if (c.tune.still_count > 1) return false;
  if (c.counters[which] != 0) {
    --c.counters[which];
    return true;
  }
  c.counters[which] = 0xff;
  return false;
}

// The second stream's encode size: the coder takes whole macroblocks, so a
// size that is not a multiple of 16 is refused and the old one kept; 0 x 0
// turns the second stream off. Not while the encoder runs.
int set_second_size(AvCtx& c, std::uint16_t w, std::uint16_t h) {
  if (c.capture_busy) {
    printk("MW_REC_SET_ENCODER_CONFIG: stream 1 cannot change while encoding");
    return -1;
  }
  const bool off = w == 0 && h == 0;
  if (!off && (w == 0 || h == 0 || w % 16 != 0 || h % 16 != 0)) {
    printk("MW_REC_SET_ENCODER_CONFIG: stream 1 size %dx%d is not in whole macroblocks", w, h);
    return -1;
  }
  const RecFlagHold setup(REC_FLG_VENC_SETUP);
  if (!setup.held()) return -1;
  c.enc.enc2_w = w;
  c.enc.enc2_h = h;
  c.enc.dual = off ? 0 : 1;
  return 0;
}

// MW_REC_SET_ENCODER_CONFIG {byte mode, u16 width at 4, u16 height at 8,
// rate word at 12, frame-rate byte at 16 (bit 7 interlaced), stream byte at
// 17}: mode 1 sets the encode size and the output frame-rate code that the
// movie's time base follows; mode 2 the still picture size.
int set_encoder_config(AvCtx& c, int instance, VP_INT p2) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p2);
  if (b == nullptr) return -1;
  if (b[17] > 1) {
    printk("MW_REC_SET_ENCODER_CONFIG: unsupport stream_id %d", b[17]);
    return -1;
  }
  const auto u16 = [b](int at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); };
  if (b[17] == 0 && b[0] == 2) return rec_still_settings(b, c.tune.still_size);
  if (b[17] == 1 && b[0] == 1) return set_second_size(c, u16(4), u16(8));
  if (b[17] == 0 && b[0] == 4) return rec_thumb_settings(b, c.tune.thumb_cfg, c.tune.thumb_win);
  if (b[17] != 0 || b[0] != 1) return mw_pending_answer("rec_av", 0xba00200au, instance, p2, 0);
  {
    const RecFlagHold setup(REC_FLG_VENC_SETUP);
    if (!setup.held()) return -1;
    c.enc.pre.encode_w = u16(4);
    c.enc.pre.encode_h = u16(8);
    c.enc.venc.vout_frame_rate = b[16] & 0x7fu;
    c.enc.venc.mode = (b[16] & 0x80u) ? 2 : 1;
  }
  // A running preview takes the new encode window at once.
  if (c.state != REC_IDLE && set_video_preproc(&c.enc.pre) != 0) printk("RECORDER: video preprocessing refused");
  return 0;
}

// 0xba002077 {source, option, the core's answer byte, 0, then the encode
// configuration {u16 width, u16 height, u8 scan, u16 rate code}}: the
// encode size of the new input (the asked size; the CIF read-outs 0x0b and
// 0x0c only fall back on the sensor video mode's, which is the 720-line
// window on a fast core), the input's window and rates re-read, the movie's
// time base.
int select_input(AvCtx& c, int instance, VP_INT p2) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p2);
  if (b == nullptr) return -1;
  const std::uint8_t src = b[0];
  amp_encode_config_t cfg{};
  std::memcpy(&cfg, b + 4, sizeof cfg);
  c.input_asked_w = cfg.width;
  c.input_asked_h = cfg.height;
  rec_size_t size{cfg.width, cfg.height};
  if (src == 0x0b || src == 0x0c) size = rec_av_input_encode_size(c, src);
  if (rec_av_reapply(instance, REC_REAPPLY_INPUT) != 0) return -1;
  if (size.w != 0 && size.h != 0) {
    const RecFlagHold setup(REC_FLG_VENC_SETUP);
    if (!setup.held()) return -1;
    c.enc.pre.encode_w = size.w;
    c.enc.pre.encode_h = size.h;
  }
  return 0;
}

// 0xba00207c: the start record's VUI for a fixed-format muxer (non-zero):
// the flags 0xef02 without overscan information, and the largest motion
// vector range (log2 16) in both directions.
int fixed_mode_vui(AvCtx& c, VP_INT p2) {
  const RecFlagHold format(REC_FLG_FILE_FORMAT);
  if (!format.held()) return -1;
  c.fixed_mode = static_cast<std::uint8_t>(p2);
  if (c.fixed_mode == 0) return 0;
  dsp_h264_encode_param_t& s = c.enc.vstart;
  s.vui_flags = static_cast<std::uint16_t>((s.vui_flags | 0xef02u) & ~0x4u);
  s.log2_max_mv_length_horizontal = s.log2_max_mv_length_vertical = 0x10;
  return 0;
}

// 0xba00206e (the display changed): while the encoder runs, the DSP moves
// its video output and the next picture settles it.
int display_changed(const AvCtx& c) {
  if (!c.capture_busy) return 0;
  if (switch_vout_in_encoding(1) != 0) printk("RECORDER: VOUT switch in encoding refused");
  AMP_system_cmd(0xb0000024u, 1, 100);
  return 0;
}

int av_state_handler(std::uint32_t code, std::uint32_t param, int instance) {
  AvCtx* c = ctx(instance);
  if (c == nullptr) return -1;
  switch (code) {
    case 0x40010001u: state_request(*c, instance, param); return 0;
    case 0xba00008du: state_request(*c, instance, 3); return 0;
    case 0xba000081u:
      if (c->state == REC_MRECORD || c->state == 6) send(0x4006000au);
      return 0;
    case 0xba000082u:
      if (c->state == REC_STILL_CAPTURE && rec_av_raw_to_yuv(*c)) run_transition(*c, instance, REC_PREVIEW, 0);
      return 0;
    case REC_STM_MJPEG_DONE:
      // The still MJPEG burst's pictures are written: back to the preview.
      if (c->state == REC_STILL_CAPTURE) run_transition(*c, instance, REC_PREVIEW, param & REC_OPT_QUIET);
      return 0;
    case 0xba000084u: send(0x4006000au); return 0;
    case 0xba000086u:
      if (c->state != 7) send(0x40060003u);
      return 0;
    case 0xba000087u:
      // The file stream and the mux task both report a failed card: the
      // application hears of it once a run.
      if (c->io_error_sent == 0) send(0x4006000cu);
      c->io_error_sent = 1;
      return 0;
    case 0xba000089u:
      printk("SMSG_STORAGE_IO_LOW_SPEED");
      printk(" REC: UNSAVED_OVER_THRESHOLD %x", 0x50000009u);
      send(0x40060004u);
      return 0;
    case 0xba00008au:
    case 0x50000041u: illegal_signal(*c, instance, param); return 0;
    case 0xba00008cu:
      if (c->state == REC_MRECORD || c->state == 6) send(0x40060011u);
      return 0;
    case 0x50000004u: av_set_flags(instance, 0x100000u); return 0;
    case 0x50000009u:
    case 0x5000000au:
    case 0x5000000bu:
      printk(" REC: UNSAVED_OVER_THRESHOLD %x", code);
      send(0x40060004u);
      return 0;
    case 0x5000000cu:
      send(0x40060004u);
      run_transition(*c, instance, REC_PREVIEW, REC_OPT_QUIET);
      return 0;
    case 0x50000002u:
      if (!counted(*c, 0)) raw_delivered(*c, instance, param);
      return 0;
    case 0x50000003u:
      if (!counted(*c, 1)) picture_encoded(*c, instance, param);
      return 0;
    case 0x50000011u:
      if (!counted(*c, 2)) capture_complete(*c, instance);
      c->capture_busy = 0;
      return 0;
    default: return -1;
  }
}

int av_mux_handler(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  return recmux_av_func(code, param, slot);
}

// ---------------------------------------------------------------- commands

std::uint8_t byte_of(VP_INT p2) { return static_cast<std::uint8_t>(p2); }

// The 10-byte extension a file-format record points at (none: empty).
void copy_extension(char16_t (&to)[5], VP_INT from) {
  std::memset(to, 0, sizeof to);
  if (from != 0) std::memcpy(to, reinterpret_cast<const char16_t*>(from), sizeof to);
  to[4] = 0;
}

// MW_REC_SET_FILE_FORMAT {kind, format id, stream, extension} and
// MW_REC_SET_STREAM {kind, id, stream, word}, records of pointer-sized words
// (the extension word points at the extension): kind 1 names one of the two
// movie streams, kinds 2, 4, 7, 8 and 9 the other outputs.
int set_output(AvCtx& c, const VP_INT* r, bool format) {
  if (r == nullptr) return -1;
  const auto kind = static_cast<std::uint32_t>(r[0]), id = static_cast<std::uint32_t>(r[1]),
             stream = static_cast<std::uint32_t>(r[2]);
  const RecFlagHold lock(REC_FLG_FILE_FORMAT);
  if (!lock.held()) return -1;
  rec_output_t* out = nullptr;
  if (kind == 1) {
    if (stream == 0) {
      rec_movie_cfg_t& m = c.enc.movie;
      if (format) {
        m.format_id = id;
        copy_extension(m.extension, r[3]);
      } else {
        m.stream_type = id;
        m.idx_stream_type = static_cast<std::uint32_t>(r[3]);  // the clip information's stream
      }
      return 0;
    }
    if (stream != 1) {
      printk(format ? "MW_REC_SET_FILE_FORMAT: unsupport stream_id %d" : "MW_REC_SET_STREAM: unsupport stream_id %d",
             static_cast<int>(stream));
      return -1;
    }
    out = &c.enc.secondary;
  }
  for (std::size_t k = 0; k < std::size(REC_OUTPUT_KINDS) && out == nullptr; ++k)
    if (REC_OUTPUT_KINDS[k] == kind) out = &c.enc.other[k];
  if (out == nullptr) return -1;
  if (format) {
    out->format_id = id;
    if (kind == 1) copy_extension(out->extension, r[3]);
  } else {
    out->stream_id = id;
    if (kind == 1) out->stream_word = static_cast<std::uint32_t>(r[3]);
  }
  return 0;
}

// Bit-rate record of 0xba00200c {mode, rate, packed factors, last word with
// the stream in bits 8-15}: modes 2 and 3 run between rate x bits 16-22 /
// 100 and rate x bits 23-31 / 64, the others at the one rate. Ignored while
// the encoder captures. Then the reserve of each buffer in tenths of a
// second; a rate below 8 bit/s has no video reserve to print.
int set_bitrate(AvCtx& c, const VP_INT* r) {
  if (r == nullptr) return -1;
  if (c.capture_busy) return 0;
  const auto mode = static_cast<std::uint8_t>(r[0]);
  const auto rate = static_cast<std::uint32_t>(r[1]), packed = static_cast<std::uint32_t>(r[2]);
  const std::uint32_t stream = (static_cast<std::uint32_t>(r[3]) >> 8) & 0xff;
  if (stream > 1) {
    printk("MW_REC_VIDEO_SET_BITRATE: unsupport stream_id %d", static_cast<int>(stream));
    return -1;
  }
  const auto scaled = [rate](std::uint32_t num, std::uint32_t den) {
    const std::uint64_t v = std::uint64_t{rate} * num / den;
    return v > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(v);
  };
  rec_brate_req_t req{mode, rate, rate, rate};
  if (mode == 2 || mode == 3) req.max = scaled(packed >> 23, 64), req.min = scaled((packed >> 16) & 0x7f, 100);
  // The PCBR monitor follows the first stream only.
  if (stream == 1) return rec_cfg_set_bitrate(&c.enc.rate2, &c.enc.venc2, &req, c.enc.venc2.vbr_cntl, -1);
  if (rec_cfg_set_bitrate(&c.enc.rate, &c.enc.venc, &req, c.enc.venc.vbr_cntl, c.monitors[4]) != 0) return -1;
  const std::uint32_t fps = rec_fps_of_code(c.enc.venc.vout_frame_rate);
  const std::uint32_t afps = c.enc.audio_type == 0x60 ? 48 : c.enc.audio_type == 0x50 ? 32 : 24;
  const std::uint32_t frame = c.enc.movie.frmsz_a;
  printk("audio frame size: %d ", static_cast<int>(frame));
  if (rate / 8 != 0)
    printk("Video bitstream buffer Reserved time (100ms) = %d",
           static_cast<int>(std::uint64_t{c.enc.vbits} * 10 / (rate / 8)));
  printk("Video descriptor buffer Reserved time (100ms) = %d", static_cast<int>(c.enc.vdescs * 10 / (16 * fps)));
  if (frame != 0)
    printk("Audio bitstream buffer Reserved time (100ms) = %d",
           static_cast<int>(std::uint64_t{c.enc.abits} * 10 / (afps * frame)));
  printk("Audio descriptor buffer Reserved time (100ms) = %d", static_cast<int>(c.enc.adescs * 10 / (16 * afps)));
  return 0;
}

// Samples in one encoded audio frame of the encoder type: the muxers time
// the frames by it and the AVI header states the ADPCM block by it (a
// 2041-sample block stated as 1024 samples splits every block for a reader).
std::uint16_t audio_frame_samples(std::uint8_t type) {
  return rec_cfg_audio_track(type, 0, 0).frame_samples;
}

// Audio change {codec, mode, rate, channels}: the encoder type, rate and
// channels of the next recording. A new rate reaches the AVSYNC monitor.
int audio_change(AvCtx& c, const VP_INT* r) {
  if (r == nullptr) return -1;
  const auto rate = static_cast<std::uint32_t>(r[2]);
  bool new_rate = false;
  {
    const RecFlagHold lock(REC_FLG_AUDIO);
    if (!lock.held()) return -1;
    new_rate = rate != c.enc.movie.sample_rate;
    c.enc.audio_type = static_cast<std::uint8_t>(r[0]);
    c.enc.movie.sample_rate = rate;
    c.enc.movie.channels = static_cast<std::uint32_t>(r[3]);
    c.enc.movie.frmsz_a = audio_frame_samples(c.enc.audio_type);
  }
  if (new_rate && c.monitors[2] >= 0) {
    mw_mon_param_t p{0xb100800cu, static_cast<VP_INT>(rate)};
    mw_monitor_cmd(MW_MON_SET_PARAM, c.monitors[2], reinterpret_cast<VP_INT>(&p));
  }
  return 0;
}

int ext_track_valid(int t) { return t >= 0 && t < kExtTracks; }

// ---- IAV memory of the recording

// What the IAV pool can give a recording: its largest free block less the
// reserve the other users keep.
std::int64_t iav_free() { return static_cast<std::int64_t>(iav_mpl_ref()) - kIavReserve; }

// Free descriptor memory (pool 2); -1 when the pool cannot be read.
std::int64_t desc_free() {
  T_RMPL r{};
  if (ref_mpl(MW_MPL_NONHEAP, &r) != E_OK) return -1;
  return static_cast<std::int64_t>(r.fblksz);
}

// Audio frames a second of the encoder type.
std::uint32_t audio_frame_unit(std::uint8_t type) { return type == 0x22 ? 0x18 : type == 0x50 ? 0x20 : 0x30; }

// Buffer sizes {type, bits, threshold, descriptors, two words, track}: the
// sizes of the recording's objects (video 0, audio 2), the capture's (3) or
// an extra track's (4), each against the pools less what the others keep.
// Answers the space left, or the space found when the sizes do not fit
// (the old ones stay).
int set_buffer_sizes(AvCtx& c, const VP_INT* r) {
  if (r == nullptr) return -1;
  if (c.capture_busy) return 0;
  const auto word = [r](int i) { return static_cast<std::uint32_t>(r[i]); };
  const std::uint32_t type = word(0), bits = word(1), descs = word(3);
  rec_av_enc_t& e = c.enc;
  std::int64_t space = iav_free(), dspace = desc_free();
  const char* over_bits = nullptr;
  const char* over_descs = nullptr;
  switch (type) {
    case 0:
      space -= e.abits, dspace -= e.adescs;
      over_bits = "SET_VIDEO_ENCODE_SIZE over IAV buffer";
      over_descs = "SET_VIDEO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer";
      break;
    case 2:
      space -= e.vbits, dspace -= e.vdescs;
      over_bits = "SET_AUDIO_ENCODE_SIZE over IAV buffer";
      over_descs = "SET_AUDIO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer";
      break;
    case 3:
      over_bits = "SET_CAPTURE_BITSTREAM_SIZE over IAV buffer";
      over_descs = "SET_CAPTURE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer";
      break;
    case 4:
      if (!ext_track_valid(static_cast<int>(word(6)))) {
        printk("track amount is out of define");
        return -1;
      }
      if (!c.ext[word(6)].registered) {
        printk("track id  number not yet registor");
        return -1;
      }
      over_bits = "SET_CAPTURE_BITSTREAM_SIZE over IAV buffer";
      over_descs = "SET_CAPTURE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer";
      break;
    default: printk("REC_AV_PIPE: No such BS_type!"); return -1;
  }
  if (bits > space) {
    printk("%s", over_bits);
    return static_cast<int>(space < 0 ? 0 : space);
  }
  if (descs > dspace) {
    printk("%s", over_descs);
    return static_cast<int>(space < 0 ? 0 : space);
  }
  if (type == 0) e.vbits = bits, e.vthres = word(2), e.vdescs = descs, e.vmore[0] = word(4), e.vmore[1] = word(5);
  else if (type == 2) e.abits = bits, e.athres = word(2), e.adescs = descs, e.amore[0] = word(4), e.amore[1] = word(5);
  else if (type == 3) e.cbits = bits, e.cthres = word(2), e.cdescs = descs;
  else c.ext[word(6)].bits = bits, c.ext[word(6)].thres = word(2), c.ext[word(6)].descs = descs;
  return static_cast<int>(space - bits);
}

// Commands of the pipeline that this kind leaves to others: answered 0.
bool not_handled(std::uint32_t cmd) {
  static constexpr std::uint32_t kNotHandled[] = {
      0xba00202au, 0xba00202bu, 0xba002030u, 0xba002031u, 0xba002035u, 0xba002036u, 0xba002037u, 0xba002038u,
      0xba002039u, 0xba00203au, 0xba00203bu, 0xba00203cu, 0xba00203eu, 0xba002044u, 0xba002047u, 0xba00204cu,
      0xba00204eu, 0xba002050u, 0xba002051u, 0xba002052u, 0xba00205au, 0xba00205cu, 0xba00205fu, 0xba002062u,
      0xba00206cu, 0xba00206du, 0xba002083u};
  for (std::uint32_t k : kNotHandled)
    if (k == cmd) return true;
  return false;
}

int av_func(std::uint32_t cmd, int instance, VP_INT p2) {
  AvCtx* c = ctx(instance);
  if (c == nullptr) return -1;
  auto* words = reinterpret_cast<std::uint32_t*>(p2);
  switch (cmd) {
    case 0xba002001u: c->track_mode = byte_of(p2); return 0;
    case 0xba002002u: c->capture_mode = static_cast<std::uint32_t>(p2); return 0;
    case 0xba002003u: return c->state;
    case 0xba002004u: c->preview_opt = byte_of(p2); return 0;
    case 0xba002005u: return c->preview_opt;
    case 0xba002007u: c->piv_enable = byte_of(p2); return 0;
    case 0xba002008u: return c->piv_enable;
    case 0xba002009u: return rec_piv_capture(*c);
    case 0xba00202cu: return rec_av_still_capture(*c, instance, p2);
    case 0xba002077u: return select_input(*c, instance, p2);
    case 0xba00207cu: return fixed_mode_vui(*c, p2);
    case 0xba00206eu: return display_changed(*c);
    case 0xba002032u: return rec_av_picture_from_mem(*c, instance, p2);
    case 0xba002014u: return rec_vout_default_image(*c, false);
    case 0xba00200bu: return rec_av_reapply(instance, REC_REAPPLY_INPUT);
    case 0xba00205bu: return rec_av_reapply(instance, REC_REAPPLY_PREVIEW);
    case 0xba00202fu:
      if (c->state == REC_IDLE) return 0;
      return rec_av_reapply(instance, REC_REAPPLY_INPUT | REC_REAPPLY_PREVIEW | REC_REAPPLY_WAIT_PIV);
    case 0xba00201cu: return rec_raw_capture(*c, p2);
    case 0xba00201du: return rec_raw_capture_end(*c);
    case 0xba00201fu: {
      const RecFlagHold lock(REC_FLG_FILE_FORMAT);
      if (!lock.held()) return -1;
      auto mb = static_cast<std::uint32_t>(p2);
      c->size_limit_mb = mb > kMaxFileMb ? kMaxFileMb : mb;
      return 0;
    }
    case 0xba00200fu: {
      const RecFlagHold lock(REC_FLG_FILE_FORMAT);
      if (!lock.held()) return -1;
      c->enc.movie.split_mode = static_cast<std::uint32_t>(p2);
      return 0;
    }
    case 0xba00200au: return set_encoder_config(*c, instance, p2);
    case 0xba002086u: {
      // The clip length of loop recording, in seconds: the muxer ends each
      // file there.
      const RecFlagHold lock(REC_FLG_FILE_FORMAT);
      if (!lock.held()) return -1;
      c->enc.movie.split_time = static_cast<std::uint32_t>(p2);
      return 0;
    }
    case 0xba00201eu: {
      // {gop_mode, M, N, IDR span, stream}
      const auto* b = reinterpret_cast<const std::uint8_t*>(p2);
      if (b == nullptr) return -1;
      if (b[4] > 1) {
        printk("MW_REC_VIDEO_SET_GOP: unsupport stream_id %d", b[4]);
        return -1;
      }
      rec_gop_req_t req{b[0], b[1], b[2], b[3]};
      return rec_cfg_set_gop(&req, b[4] == 1 ? &c->enc.venc2 : &c->enc.venc);
    }
    case 0xba00200cu:
    case 0xba00200du: return set_bitrate(*c, reinterpret_cast<const VP_INT*>(p2));
    case 0xba002026u:
      // The software entropy coder needs a core clock above 180 MHz.
      if (get_core_freq() > kCavlcMinHz) c->enc.cavlc = static_cast<std::uint32_t>(p2 != 0);
      else if (p2 != 0) printk("FATAL ERROR: QX5S30 does not support CAVLC");
      return 0;
    case 0xba002015u: return set_output(*c, reinterpret_cast<const VP_INT*>(p2), true);
    case 0xba002016u: return audio_change(*c, reinterpret_cast<const VP_INT*>(p2));
    case 0xba002020u: return set_output(*c, reinterpret_cast<const VP_INT*>(p2), false);
    case 0xba00201bu: {
      // The caller's area holds one pointer: to the recorded time (s64,
      // 90 kHz) that the mux side writes when it pauses.
      if (p2) *reinterpret_cast<const void**>(p2) = &c->mux.recorded_time;
      const int r = rec_pause_movie_recorder(instance, c->enc.movie.split_mode);
      if (r == 0) rec_ext_pause(*c);
      return r;
    }
    case 0xba00201au: {
      if (c->monitor_held) return -1;
      const int r = rec_resume_movie_recorder(instance);
      if (r == 0) rec_ext_resume(*c);
      return r;
    }
    case 0xba002021u: c->no_vdsp_monitor = byte_of(p2); return 0;
    case 0xba002006u:
    case 0xba002027u: return still_thumb_size(*c, words, cmd == 0xba002006u);
    case 0xba002053u: return rec_postproc_register(c->pp_func, reinterpret_cast<const void*>(p2));
    case 0xba002054u: return rec_postproc_enable(c->pp_mode, &c->pp_any, words);
    case 0xba00203fu: return c->state != REC_IDLE && !c->capture_busy ? 0 : -1;
    case 0xba002040u: c->thumb_on = byte_of(p2); return 0;
    case 0xba002045u: c->capture_flag = byte_of(p2); return 0;
    case 0xba002049u: return c->mux.piv_busy;
    case 0xba00204du:
      if (words) *words = rec_prerecorded_ms(*c);
      return 0;
    case 0xba00204fu: recorder_set_flags(0x2000000u); return 0;
    case 0xba002058u: return rec_blend_set_on(*c, byte_of(p2));
    case 0xba002059u: return rec_blend_config(*c, reinterpret_cast<const stamp_blend_config_t*>(p2));
    case 0xba002055u: return av_refer(instance, 0x40000u);
    case 0xba002056u: return av_refer(instance, 0x80000u);
    case 0xba002057u: return av_refer(instance, 0x100000u);
    case 0xba00205eu: c->capture_kind = byte_of(p2); return 0;
    case 0xba002060u: {
      const std::int64_t space = iav_free();
      return static_cast<int>(space < 0 ? 0 : space);
    }
    case 0xba002061u: return set_buffer_sizes(*c, reinterpret_cast<const VP_INT*>(p2));
    case 0xba002063u: return static_cast<int>(desc_free());
    case 0xba002065u: return static_cast<int>(audio_frame_unit(c->enc.audio_type));
    case 0xba002066u: return static_cast<int>(audio_enc_frame_bs_size(c->enc.audio_type));
    case 0xba002067u: return static_cast<int>(rec_fps_of_code(c->enc.venc.vout_frame_rate));
    case 0xba002064u:
      if (words == nullptr) return -1;
      c->trick_num = static_cast<std::uint16_t>(words[0]);
      c->trick_den = static_cast<std::uint16_t>(words[1]);
      printk("AV_REC: Set trick record factor %d/%d", c->trick_num, c->trick_den);
      return 0;
    case 0xba00206bu:
      printk("ME_REC_SET_CAR_SURVEILLANCE_MODE %d", byte_of(p2));
      c->car_surveillance = byte_of(p2);
      return 0;
    case 0xba002076u: return c->monitors[0];
    case 0xba00207du: return rec_prerecord_space_check(*c);
    case 0xba00207eu:
      if (p2) *reinterpret_cast<std::uint8_t*>(p2) = c->car_surveillance;
      return 0;
    case 0xba00207fu: {
      auto* b = reinterpret_cast<const std::uint8_t*>(p2);
      if (b == nullptr) return -1;
      c->ff_bytes[0] = b[0];
      c->ff_bytes[1] = b[1];
      return 0;
    }
    case 0xba002080u: return c->ff_bytes[1];
    case 0xba002081u:
      c->prerecord_ms = static_cast<std::uint32_t>(p2);
      c->mux.prerec_ms = c->prerecord_ms;
      return 0;
    case 0xba002082u: return c->ff_bytes[0];
    case 0xba002084u: return c->capture_kind;
    case 0xba002085u: {
      auto bits = static_cast<std::uint32_t>(p2);
      c->chan_sel[0] = static_cast<std::uint8_t>(1 - ((bits >> 1) & 1) + (bits & 1));
      c->chan_sel[1] = static_cast<std::uint8_t>(1 - ((bits >> 5) & 1) + ((bits >> 4) & 1));
      return 0;
    }
    case 0xba002087u:
      for (int t = 0; t < kExtTracks; ++t)
        if (!c->ext[t].registered) {
          c->ext[t].registered = byte_of(p2) ? byte_of(p2) : 1;
          return t;
        }
      return -1;
    case 0xba002088u: {
      // {track, on, period, data callback}: pointer-sized words, the last
      // one carries a function.
      const auto* r = reinterpret_cast<const VP_INT*>(p2);
      if (r == nullptr) return -1;
      int t = static_cast<int>(r[0]);
      if (!ext_track_valid(t) || !c->ext[t].registered) {
        printk("The EXT_TRACK_id not yet register ");
        return -1;
      }
      auto period = static_cast<std::uint32_t>(r[2]);
      if (period < 200) {
        printk("MW_REC_SET_EXT_PERIOD: Period must >= 500ms");
        period = 200;
      }
      c->ext[t].enabled = static_cast<std::uint8_t>(r[1]);
      c->ext[t].period_ms = period;
      c->ext[t].data = r[3];
      return 0;
    }
    case 0xba002089u:
    case 0xba00208au: {
      auto t = static_cast<int>(p2);
      if (!ext_track_valid(t)) {
        printk(cmd == 0xba002089u ? "MW_REC_GET_EXT_STATE: No such track" : "MW_REC_GET_EXT_DATA_PERIOD: No such track");
        return -1;
      }
      return cmd == 0xba002089u ? c->ext[t].enabled : static_cast<int>(c->ext[t].period_ms);
    }
    case 0xba00208bu:
      for (int t = 0; t < kExtTracks; ++t)
        if (byte_of(p2) == 0xff || t == byte_of(p2)) {
          // A track running in a recording keeps its task and object until
          // the recording ends them.
          const ExtTrack was = c->ext[t];
          c->ext[t] = ExtTrack{};
          c->ext[t].has_task = was.has_task, c->ext[t].task = was.task, c->ext[t].obj = was.obj;
        }
      return 0;
    case 0xba00208cu: c->still_review = byte_of(p2); return 0;
    case 0xba00208eu: {
      // The record size of an extra track's EXT instance (the track number).
      std::uint32_t size = 0;
      if (mw_ext_func(0xc1000015u, reinterpret_cast<VP_INT>(&size), p2) < 0) return -1;
      return static_cast<int>(size);
    }
    case 0xba00208fu:
      // {track, record size}: the size of the track's records from its
      // next EXT task on.
      if (words == nullptr) return -1;
      return mw_ext_func(0xc1000014u, static_cast<VP_INT>(words[1]), static_cast<VP_INT>(words[0])) < 0 ? -1 : 0;
    case 0xba00208du: return c->still_review;
    case 0xba002091u: {
      const RecFlagHold lock(REC_FLG_FILE_FORMAT);
      if (!lock.held()) return -1;
      c->overwrite = byte_of(p2);
      return 0;
    }
    case 0xba002078u:
      c->rc_callback = reinterpret_cast<const rec_rc_callback_t*>(p2);
      return 0;
    case 0xba002093u:
      c->split_param = static_cast<std::uint32_t>(p2);
      g_split.ext_s = static_cast<std::uint32_t>(p2);
      return 0;
    case 0xba002095u:
    case 0xba002096u:
    case 0xba002097u: c->ff_tail[cmd - 0xba002095u] = byte_of(p2); return 0;
    case 0xba002094u:
      printk("auto_split_instant=%d", byte_of(p2));
      g_split.request = byte_of(p2);
      return 0;
    default:
      if (cmd >= 0xba002070u && cmd <= 0xba002075u) {
        c->monitors[cmd - 0xba002070u] = static_cast<std::int32_t>(p2);
        // The movie context runs the VDSP and AVSYNC frame-rate monitors.
        c->mux.monitor_id[0] = c->monitors[0];
        c->mux.monitor_id[1] = c->monitors[2];
        return 0;
      }
      if (int r = 0; rec_av_tuning_cmd(*c, cmd, p2, &r)) return r;
      if (not_handled(cmd)) return 0;
      // Commands whose actions this firmware does not carry yet.
      return mw_pending_answer("rec_av", cmd, instance, p2, 0);
  }
}

}  // namespace

const mw_recorder_ops rec_av_ops{av_init,         av_create,        av_release,    av_set,        av_get,
                                 av_mux_handler,  av_state_handler, av_wait_flags, av_set_flags,  av_func};

int rec_av_view(int instance, rec_av_view_t* out) {
  AvCtx* c = ctx(instance);
  if (c == nullptr || out == nullptr) return -1;
  out->state = c->state;
  out->track_mode = c->track_mode;
  out->capture_mode = c->capture_mode;
  std::memcpy(out->monitors, c->monitors, sizeof out->monitors);
  out->size_limit_mb = c->size_limit_mb;
  out->piv_enable = c->piv_enable;
  out->still_thumb[0] = c->still_thumb[0];
  out->still_thumb[1] = c->still_thumb[1];
  std::memcpy(out->pp_mode, c->pp_mode, sizeof out->pp_mode);
  out->pp_any = c->pp_any;
  out->chan_sel[0] = c->chan_sel[0];
  out->chan_sel[1] = c->chan_sel[1];
  std::memcpy(out->ff_tail, c->ff_tail, sizeof out->ff_tail);
  for (int t = 0; t < kExtTracks; ++t) out->ext_period_ms[t] = c->ext[t].period_ms;
  return 0;
}

rec_mux_av_t* rec_av_mux_words(int instance) {
  AvCtx* c = ctx(instance);
  return c ? &c->mux : nullptr;
}

rec_av_ctx_t* rec_av_ctx(int instance) { return ctx(instance); }

void rec_av_set_actions(const rec_av_actions_t* actions) { g_actions = actions ? actions : &rec_av_actions; }

void rec_av_reset_for_test(void) {
  g = Kind{};
  g_actions = &rec_av_actions;
  g_split = Split{};
}

std::uint32_t rec_split_ext_seconds(void) { return g_split.ext_s; }
void rec_clear_split_ext(void) { g_split.ext_s = 0; }
int rec_take_split_request(void) {
  int r = g_split.request != 0;
  g_split.request = 0;
  return r;
}
