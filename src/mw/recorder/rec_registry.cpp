// Recorder class entry and core: the kinds registered with the class, the
// pipeline table, the core parameters, the shared recorder event flag and
// the routing of state requests, signals and pipeline commands.
#include <array>
#include <cstring>

#include "dsp/mode_api.h"
#include "mw/amp_img.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/monitor.h"
#include "mw/pending.h"
#include "mw/rec_mux.h"
#include "mw/rec_sound.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "rec_actions.h"
#include "sys/printk.h"

namespace {

// State shared by the whole recorder core. It starts zeroed, and the code below relies on that: a
// null pipes pointer reads as no pipelines, and a mutex or flag id of 0 means not created yet, so
// early calls fall through.
rec_core_ctx_t g_core{};
// The low 24 bits start set, so a first wait on one of them passes at once. recorder_wait_flags
// clears what it waited for, so the next wait on that bit blocks until it is set again.
constexpr std::uint32_t kFlagInit = 0x00ffffffu;

const rec_core_ops_t* core() { return mw_registry.recorder_core; }

// An in-use pipeline entry, or null.
RECORDER_CONTEXT* pipe_entry(VP_INT pipe) {
  // Pipeline numbers run from 1 to REC_MAX_PIPES inclusive. Entry 0 is never handed out, which
  // leaves 0 free to mean "no particular pipeline" in signal and pipeline_cmd.
  if (g_core.pipes == nullptr || pipe < 1 || pipe > REC_MAX_PIPES) return nullptr;
  RECORDER_CONTEXT* e = &g_core.pipes[pipe];
  return e->in_use ? e : nullptr;
}

// Gives -1 if the kind has no func. Callers that mask the answer to a state query with 0xff then
// see 0xff, which counts as active.
int pipe_func(RECORDER_CONTEXT* e, std::uint32_t cmd, VP_INT p2) {
  return e->kind && e->kind->func ? e->kind->func(cmd, e->instance, p2) : -1;
}

// Visits entries in ascending order and tests in_use just before each call, so an entry released
// by an earlier callback is skipped.
template <typename F>
void each_pipe(F&& f) {
  if (g_core.pipes == nullptr) return;
  for (int p = 1; p <= REC_MAX_PIPES; ++p)
    if (g_core.pipes[p].in_use) f(p, &g_core.pipes[p]);
}

// The kinds' results are dropped; a caller can't learn from this which pipeline refused.
void broadcast(std::uint32_t cmd, VP_INT p2) {
  each_pipe([&](int, RECORDER_CONTEXT* e) { pipe_func(e, cmd, p2); });
}

// Display callbacks: the forwarding one sends 0xba00206e, the refresh one
// 0xba00205b, to every pipeline in use.
int disp_forward(int arg) {
  broadcast(0xba00206eu, static_cast<VP_INT>(arg));
  return 0;
}
int disp_refresh(int) {
  broadcast(0xba00205bu, 0);
  return 0;
}
// The display reads a listener of thirteen words: four rows {callback, two
// event wishes} and the phase its after-calls are filtered by; the table has
// the display's own word size so the display reads only what is here.
struct DispRow {
  // Three words to a row, so four rows and the phase make 4 * 3 + 1 = 13. That holds only while a
  // function pointer is as wide as VP_INT.
  int (*cb)(int);
  VP_INT a, b;
};
struct DispTable {
  DispRow rows[4];
  VP_INT phase;
};
static_assert(sizeof(DispTable) == 13 * sizeof(VP_INT), "the display reads thirteen words");
// Static because g_core.disp_cb keeps its address after register_display returns.
const DispTable kDispTable = {{{disp_forward, 1, 1}, {disp_refresh, 1, 1}, {disp_forward, 0, 0}, {disp_refresh, 0, 0}}, 0};

// Runs at init and again on command 0xba002030, handing over the same table each time.
void register_display() {
  g_core.disp_cb = &kDispTable;
  mw_display_cmd(0xb700001bu, reinterpret_cast<VP_INT>(&kDispTable), 0);
}

// Does nothing until the mutex exists, so parameters can be set before init. An ITRON mutex does
// not nest: a second lock by the owning task is refused, yet the inner destructor would still
// unlock, so don't call one locking function from another.
struct Lock {
  Lock() {
    if (g_core.mutex > 0) loc_mtx(g_core.mutex);
  }
  ~Lock() {
    if (g_core.mutex > 0) unl_mtx(g_core.mutex);
  }
};

int core_init() { return mw_recorder_init(); }

// Takes the lowest free entry. pipe_out is written on success and when the kind's create fails,
// but stays untouched for a null kind, a missing table or a full one.
int core_create_pipe(const mw_recorder_ops* kind, std::int32_t* pipe_out) {
  if (g_core.pipes == nullptr || kind == nullptr) return -1;
  for (int p = 1; p <= REC_MAX_PIPES; ++p) {
    RECORDER_CONTEXT& e = g_core.pipes[p];
    if (e.in_use) continue;
    // The entry is marked before create runs, so a lookup by this number from inside create
    // already finds it, with instance still 0.
    e.in_use = 1;
    e.kind = kind;
    int inst = kind->create ? kind->create(p) : -1;
    if (inst < 0) {
      // Wiping the whole entry gives the number back for the next create.
      e = RECORDER_CONTEXT{};
      if (pipe_out) *pipe_out = -1;
      return -1;
    }
    e.instance = static_cast<std::uint16_t>(inst);
    if (pipe_out) *pipe_out = p;
    return 0;
  }
  printk("Too many instances RECORDER_CONTEXT");
  return -1;
}

// Frees the table entry only; the kind is not called, so its instance is left as it stands.
int core_release_pipe(int pipe) {
  RECORDER_CONTEXT* e = pipe_entry(pipe);
  if (e == nullptr) {
    printk("ID=%d recorder context not used", pipe);
    return -1;
  }
  *e = RECORDER_CONTEXT{};
  return 0;
}

// Returns -1 for an unknown id. Parameters stored through byte keep the low 8 bits only: 0x101 is
// stored as 1.
int core_set_param(std::uint32_t id, std::uint32_t v) {
  Lock lock;
  auto byte = static_cast<std::uint8_t>(v);
  switch (id) {
    case 0xba008001u: g_core.param_8001 = byte; return 0;
    case 0xba008004u: g_core.param_8004 = v; return 0;
    case 0xba008006u: g_core.param_8006 = v; return 0;
    // Clamped rather than refused: 20 is stored as 16 and still returns 0.
    case 0xba008007u: g_core.frame_limit = v > 16 ? 16 : v; return 0;
    // This id and the next are the off and on of one switch; the value passed is ignored.
    case 0xba00800bu: g_core.param_800b = 0; return 0;
    case 0xba00800cu: g_core.param_800b = 1; return 0;
    case 0xba00800du:
      // sys_info is null until init allocates it; a value sent earlier is dropped, still with
      // result 0.
      if (g_core.sys_info) g_core.sys_info[2] = byte;
      return 0;
    // Holds only until the next rec_apply_video_source, which picks the selector again from the
    // source.
    case 0xba00800eu: g_core.img_selector = byte; return 0;
    // Inside the default branch's range, but listed on its own for the limit check. It lands in
    // slot 0x8013 - 0x800f = 4.
    case 0xba008013u:
      if (v > 100) {
        printk("RES_RATE_MIN Valid value is between 0 and 100");
        return -1;
      }
      g_core.param_800f_8014[4] = byte;
      return 0;
    default:
      // Six consecutive ids fill six slots. 0xba008014 gives slot 5, the restart request that
      // rec_apply_video_source reads and clears.
      if (id >= 0xba00800fu && id <= 0xba008014u) {
        g_core.param_800f_8014[id - 0xba00800fu] = byte;
        return 0;
      }
      return -1;
  }
}

// Ids 0xba008008 to 0xba00800a map to shared[0] to shared[2]. None of them is accepted by
// core_set_param, so a parameter set there can't be read back here.
int core_get_param(std::uint32_t id, std::uint32_t* out) {
  Lock lock;
  if (id < 0xba008008u || id > 0xba00800au || out == nullptr) return -1;
  *out = g_core.shared[id - 0xba008008u];
  return 0;
}

// State requests 0xba0001NN: posted to the State Transition Manager.
int state_request(std::uint32_t cmd, VP_INT pipe) {
  RECORDER_CONTEXT* e = pipe_entry(pipe);
  if (e == nullptr) {
    printk("ID unknow pipe");
    return -1;
  }
  // Only one pipeline may be active at a time. The requesting one is left out of the test so that
  // it can go from one state to another.
  bool busy = false;
  each_pipe([&](int p, RECORDER_CONTEXT* o) {
    if (p != pipe && (pipe_func(o, 0xba002003u, 0) & 0xff) != 0) busy = true;
  });
  if (busy) {
    printk("other recorder pipe is action");
    return -1;
  }
  // Indexed by the low byte of the command: 0xba000103 asks for state 5, 0xba000108 for state 14.
  // A low byte of 9 or more asks for state 0.
  static constexpr std::array<std::uint8_t, 9> kTarget{0, 0, 1, 5, 2, 4, 6, 9, 14};
  std::uint32_t nn = cmd & 0xffu;
  std::uint32_t target = nn < kTarget.size() ? kTarget[nn] : 0;
  // Bits 16 to 23 of the command carry options and travel to the manager beside the target state.
  std::uint32_t opts = cmd & 0x00ff0000u;
  rec_stm_send(0x40010001u, target | opts, static_cast<std::uint32_t>(pipe));
  // Without REC_OPT_WAIT, 0 means only that the request was posted. With it, the state is read
  // back after the wait, and anything other than the target gives -1.
  if (opts & REC_OPT_WAIT) {
    if (e->kind->wait_flags) e->kind->wait_flags(e->instance, REC_INST_DONE);
    if (static_cast<std::uint32_t>(pipe_func(e, 0xba002003u, 0) & 0xff) != target) return -1;
  }
  return 0;
}

// Signals 0xba000041..0xba00004f: one bit on the instance flag.
int signal(std::uint32_t cmd, VP_INT pipe) {
  // A table, because the bits don't follow the command order: 0xba000044 gives 0x20 but 0xba000045
  // gives 0x8.
  static constexpr std::array<std::uint32_t, 15> kBits{0x1,    0x2,    0x4,    0x20,    0x8,     0x10,    0x100,    0x200,
                                                       0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x1000000};
  // Unsigned, so a command below 0xba000041 wraps to a huge index and fails the same range check.
  std::uint32_t n = cmd - 0xba000041u;
  if (n >= kBits.size()) return -1;
  auto set = [&](RECORDER_CONTEXT* e) { return e->kind->set_flags ? e->kind->set_flags(e->instance, kBits[n]) : -1; };
  // Pipeline 0 signals every pipeline in use and returns 0 even if there are none.
  if (pipe != 0) {
    RECORDER_CONTEXT* e = pipe_entry(pipe);
    return e ? set(e) : -1;
  }
  each_pipe([&](int, RECORDER_CONTEXT* e) { set(e); });
  return 0;
}

// For these sources source_change leaves the monitor stopped.
bool monitor_free_source(std::uint32_t src) { return src == 0 || src == 0x0b || src == 0x0c; }

}  // namespace

// The image pipeline follows a new input source: YUV sources 100-131 run
// through the YUV image manager, the others through the sensor's, which
// starts the sensor in the source's pipeline mode. Stabilisation is held
// off for the change. The same sensor source again changes nothing unless
// parameter 0xba008014 asks for a restart.
int rec_apply_video_source(std::uint32_t src, std::uint32_t option) {
  constexpr TMO kResourceMs = 10000;
  const bool yuv = src >= 100 && src <= 131;
  // Source 100 gives 1, 0x0b gives 3 and 5 gives 2. It is set before the early return below, so it
  // is refreshed even when the source stays the same.
  g_core.img_selector = yuv ? 1 : (src == 0x0b || src == 0x0c) ? 3 : 2;
  std::array<std::uint8_t, AMP_IMG_EIS_STATUS_SIZE> eis{};  // the whole status the module writes
  // For a YUV source the sensor manager isn't asked at all and eis_on stays false.
  const bool eis_on = !yuv && mw_simgmgr_cmd(0xb60008d2u, reinterpret_cast<VP_INT>(eis.data()), 0) == 1;
  if (eis_on) mw_simgmgr_cmd(0xb60008d1u, 0, 0);
  std::uint8_t& restart = g_core.param_800f_8014[5];
  // video_src still holds the old source here, as source_change records the new one after this
  // call. A YUV source is applied every time, even when repeated.
  if (src == g_core.video_src && !yuv && restart != 1) {
    // Nothing is going to change, so the stabilisation switched off above goes back on.
    if (eis_on) mw_simgmgr_cmd(0xb60008d1u, 1, 0);
    return 0;
  }
  // The YUV input's audio clock: the PLL back on the crystal before and
  // after the change, never under a beep.
  if (yuv) mw_audio_pll_reset();
  // Waits up to 10 s. A failure doesn't stop the change, but held remembers it so that the release
  // below happens only for a resource that was taken.
  const bool held = mw_resource_cmd(0xb8000005u, static_cast<VP_INT>(0xb8008000u), kResourceMs) >= 0;
  if (!held) printk("RECORDER: resource 0xb8008000 not free, going on");
  // Done before the new source is selected, and only for a nonzero sensor source while the DSP is
  // encoding.
  if (src != 0 && iav_get_dsp_op_mode() == ENCODE_MODE && !yuv) {
    mw_simgmgr_cmd(0xb60008a4u, 0, 0);
    dsp_timer_mode_param_t timer{0, 0};
    set_video_timer_mode(&timer);
    AMP_system_cmd(0xb0000024u, 1, 500);
  }
  int r = 0;
  if (yuv) r = mw_yuvimgmgr_cmd(0xb6000849u, static_cast<VP_INT>(src), static_cast<VP_INT>(option));
  else r = mw_simgmgr_cmd(0xb6000849u, static_cast<VP_INT>(src), static_cast<VP_INT>(option));
  if (r != 0) printk("RECORDER: video source %u not selected (%d)", src, r);
  // A restart request serves one change. It is cleared even if the selection failed.
  restart = 0;
  if (held) mw_resource_cmd(0xb8000006u, static_cast<VP_INT>(0xb8008000u), 0);
  if (yuv) mw_audio_pll_reset();
  return r;
}

namespace {

// A video input change: the pipeline's VDSP monitor is held off while the
// image pipeline follows the new source.
int source_change(RECORDER_CONTEXT* e, std::uint32_t src, std::uint32_t option, VP_INT p2, bool sensor_select) {
  // The monitor is fetched once, ahead of the change, so the stop and the later start address the
  // same one.
  VP_INT mon = pipe_func(e, 0xba002076u, 0);
  mw_monitor_cmd(MW_MON_STOP, mon, 0);
  // Read before the source is applied, because the change itself can alter the DSP mode. The rearm
  // decision needs the mode from before.
  int mode = iav_get_dsp_op_mode();
  rec_apply_video_source(src, option);
  bool rearm;
  // A sensor selection restarts the monitor if some pipeline is active after the change; a plain
  // source change does so if the DSP was encoding before it.
  if (sensor_select) {
    g_core.video_src = static_cast<std::uint8_t>(src);
    bool active = false;
    // Each kind gets the selection first and is asked for its state second, so the answer reflects
    // the new sensor.
    each_pipe([&](int, RECORDER_CONTEXT* o) {
      pipe_func(o, 0xba002077u, p2);
      if ((pipe_func(o, 0xba002003u, 0) & 0xff) != 0) active = true;
    });
    rearm = active;
  } else {
    // The pipelines hear of the change only if the source differs and isn't 0.
    if (src != g_core.video_src) {
      g_core.video_src = static_cast<std::uint8_t>(src);
      if (src != 0) broadcast(0xba00200bu, p2);
    }
    rearm = mode == ENCODE_MODE;
  }
  if (!monitor_free_source(src) && rearm) mw_monitor_cmd(MW_MON_START, mon, 0);
  return 0;
}

// The image manager's state record: from the YUV manager (selector 1) or
// the sensor manager.
int image_state(std::uint32_t yuv_cmd, std::uint8_t* rec) {
  // yuv_cmd matters only for the YUV manager; the sensor manager gets 0xb6000812 whatever the
  // caller wanted. Both callers pass a 64-byte record.
  if (g_core.img_selector == 1) return mw_yuvimgmgr_cmd(yuv_cmd, reinterpret_cast<VP_INT>(rec), 0);
  return mw_simgmgr_cmd(0xb6000812u, reinterpret_cast<VP_INT>(rec), 0);
}

// These commands go to every pipeline even when the caller names one. The number is still checked
// first, so a nonzero inactive pipeline fails.
bool broadcast_only(std::uint32_t cmd) {
  static constexpr std::uint32_t kAll[] = {0xba00200au, 0xba00200bu, 0xba002013u, 0xba002016u,
                                          0xba00201eu, 0xba00202du, 0xba00202eu, 0xba002033u,
                                          0xba002038u, 0xba002039u, 0xba00203eu, 0xba00205bu};
  for (std::uint32_t c : kAll)
    if (c == cmd) return true;
  return false;
}

int pipeline_cmd(std::uint32_t cmd, VP_INT pipe, VP_INT p2) {
  // Out of range is ignored with 0, not reported as an error.
  if (cmd < 0xba002001u || cmd > 0xba002097u) return 0;
  RECORDER_CONTEXT* e = pipe_entry(pipe);
  // Pipeline 0 passes with e null, so each case below has to cope with a null entry.
  if (pipe != 0 && e == nullptr) {
    printk("Pipeline %d is not active", static_cast<int>(pipe));
    return -1;
  }
  if (broadcast_only(cmd)) {
    broadcast(cmd, p2);
    return 0;
  }
  switch (cmd) {
    case 0xba002005u: return e ? pipe_func(e, cmd, 0) : -1;
    case 0xba002047u:
      if (e && e->kind->set) e->kind->set(0, cmd, static_cast<std::uint32_t>(p2));
      return 0;
    case 0xba002030u: register_display(); return 0;
    case 0xba00203bu: {
      // Two 16-bit words, source then option. Command 0xba002077 below takes bytes instead.
      const auto* src = reinterpret_cast<const std::uint16_t*>(p2);
      return e && src ? source_change(e, src[0], src[1], p2, false) : -1;
    }
    case 0xba00203cu: return g_core.video_src;
    case 0xba002077u: {
      if (e == nullptr) return -1;
      auto* b = reinterpret_cast<std::uint8_t*>(p2);
      if (b == nullptr) return -1;
      std::array<std::uint8_t, 64> st{};
      image_state(0xb6000016u, st.data());
      // Written into the caller's buffer before source_change, which hands that same buffer to
      // each pipeline.
      b[2] = st[2];
      return source_change(e, b[0], b[1], p2, true);
    }
    case 0xba00204cu: {
      std::array<std::uint8_t, 64> st{};
      image_state(0xb6000014u, st.data());
      return st[0];
    }
    case 0xba00204eu: disp_refresh(0); return 0;
    case 0xba00206cu: return vlta_preview_proc_register(reinterpret_cast<const void*>(p2));
    case 0xba00206du: {
      auto* r = reinterpret_cast<const std::uint32_t*>(p2);
      int ok = rec_proc_request_check(r, "MW_REC_ENABLE_PREVIEW_PROC_FUNC", 2);
      // A negative check is an error; a positive one ends the request with 0 and without reading
      // r.
      if (ok != 0) return ok < 0 ? -1 : 0;
      return vlta_preview_proc_enable(static_cast<int>(r[0]), static_cast<int>(r[1]));
    }
    // Answered here so that they don't reach a kind through the default branch. The core's own
    // 0xba00206e and 0xba002076 go through pipe_func directly and do arrive.
    case 0xba00203du:
    case 0xba002044u:
    case 0xba002062u:
    case 0xba00206eu:
    case 0xba002076u:
      return 0;
    default:
      // A named pipeline returns its kind's result; pipeline 0 means all of them, and the result
      // is 0.
      if (e) return pipe_func(e, cmd, p2);
      broadcast(cmd, p2);
      return 0;
  }
}

int core_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  // Tests that the bits are present, not equal, so the order below matters: 0xba002044 also
  // contains 0xba000040 and would be taken for a signal if that test came first.
  auto has = [cmd](std::uint32_t bits) { return (cmd & bits) == bits; };
  if (has(0xba002000u)) return pipeline_cmd(cmd, p1, p2);
  if (has(0xba000100u)) return state_request(cmd, p1);
  if (has(0xba000080u)) return rec_stm_send(cmd, static_cast<std::uint32_t>(p1), static_cast<std::uint32_t>(p2));
  if (has(0xba000040u)) return signal(cmd, p1);
  return -1;
}

int flag_id() { return g_core.flag; }

// What the file side calls of the core and the kinds.
int mux_wait_flags(std::uint32_t bits, std::uint32_t ms) { return recorder_wait_flags(bits, static_cast<TMO>(ms)); }
// Takes an instance number of the rec_av kind, not a pipeline number, and so bypasses the pipeline
// table.
int mux_inst_set_flags(int instance, std::uint32_t bits) { return rec_av_ops.set_flags(instance, bits); }
// An unused pipeline or a kind without a handler answers 0, not an error.
int mux_handler(int pipeline, std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  RECORDER_CONTEXT* e = pipe_entry(pipeline);
  return e && e->kind->mux_handler ? e->kind->mux_handler(code, param, slot) : 0;
}
const mmgr_recorder_ops_t kMuxOps{mux_wait_flags, recorder_set_flags, mux_inst_set_flags,
                                  rec_stm_send,   mux_handler,        rec_av_mux_words};

}  // namespace

const rec_core_ops_t rec_core_ops{core_init, core_create_pipe, core_release_pipe, core_set_param, core_get_param,
                                  core_cmd};

rec_core_ctx_t* rec_core(void) { return &g_core; }

// Writes the mutex id only on success, so a refused second init leaves the existing one in place.
int rec_init_once(bool initialised, std::int16_t* mutex) {
  if (initialised) {
    printk("mw_recorder_init: Already initialized");
    return -1;
  }
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("mw_recorder_init: can't create mutex");
    return -1;
  }
  *mutex = static_cast<std::int16_t>(m);
  return 0;
}

int mw_recorder_init(void) {
  if (rec_init_once(g_core.initialised != 0, &g_core.mutex) < 0) return -1;
  // TA_WMUL lets several tasks wait on the flag at once.
  T_CFLG cf{TA_WMUL, kFlagInit};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) {
    printk("mw_recorder_init: can't create event flags");
    return -1;
  }
  // Stored before the state manager starts and the file side gets kMuxOps, since their flag calls
  // pass straight through while the id is 0.
  g_core.flag = static_cast<std::int16_t>(f);
  rec_stm_start();
  mmgr_set_recorder_ops(&kMuxOps);
  mw_mmgr_init();
  vlta_preview_proc_start();
  void* p = nullptr;
  // One entry more than REC_MAX_PIPES, because numbering starts at 1.
  int r = mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(RECORDER_CONTEXT) * (REC_MAX_PIPES + 1));
  if (r < 0) {
    printk("mw_recorder_init: allocate context fail");
    return -1;
  }
  // Cleared before the pointer is published: a non-null table is taken as ready, and stray in_use
  // values would look like live pipelines.
  std::memset(p, 0, sizeof(RECORDER_CONTEXT) * (REC_MAX_PIPES + 1));
  g_core.pipes = static_cast<RECORDER_CONTEXT*>(p);
  struct {
    std::uint8_t** to;
    std::uint32_t size;
    const char* msg;
  } recs[] = {{&g_core.sys_info, 3, "mw_recorder_init: allocate context fail"},
              {&g_core.rawpic_par, 12, "mw_recorder_init: allocate rawpic_par fail"},
              {&g_core.vin_config, 20, "mw_recorder_init: allocate temp_vin_config fail"}};
  for (auto& rec : recs) {
    r = mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, rec.size);
    if (r < 0) {
      printk("%s", rec.msg);
      return -1;
    }
    std::memset(p, 0, rec.size);
    *rec.to = static_cast<std::uint8_t*>(p);
  }
  register_display();
  // Slots not named here keep what they had. The restart slot, 5, is thus 0 unless it was set
  // before init.
  g_core.sys_info[0] = g_core.sys_info[1] = 1;
  g_core.img_selector = 2;
  g_core.param_800f_8014[0] = 1;
  g_core.param_800f_8014[1] = 1;
  g_core.param_800f_8014[2] = 0;
  g_core.param_800f_8014[4] = 50;
  // Set last, so the module counts as initialised only once every allocation has succeeded.
  g_core.initialised = 1;
  printk("Recoder module init OK");
  return r;
}

// Waits for all the bits together, then consumes them. On a timeout nothing is cleared. With no
// flag created it returns 0 at once.
int recorder_wait_flags(std::uint32_t bits, TMO timeout_ms) {
  if (flag_id() <= 0) return 0;
  FLGPTN ptn = 0;
  if (twai_flg(flag_id(), bits, TWF_ANDW, &ptn, timeout_ms) != E_OK) {
    printk("recorder_wait_flags: timeout waiting %x", bits);
    return -1;
  }
  // clr_flg keeps the bits given to it, hence the complement: waiting for 0x6 on 0x00ffffff leaves
  // 0x00fffff9.
  clr_flg(flag_id(), ~bits);
  return 0;
}

int recorder_set_flags(std::uint32_t bits) {
  if (flag_id() > 0) set_flg(flag_id(), bits);
  return 0;
}

int recorder_clear_flags(std::uint32_t bits) {
  if (flag_id() > 0) clr_flg(flag_id(), ~bits);
  return 0;
}

int recorder_ref_flags(std::uint32_t bits) {
  if (flag_id() <= 0) return -1;  // no flag holds no bit: never "all set"
  T_RFLG rf{};
  if (ref_flg(flag_id(), &rf) != E_OK) {
    printk("recorder_ref_flags: can't reference flag.");
    return -1;
  }
  return (rf.flgptn & bits) == bits ? 0 : -1;
}

// Unlike recorder_wait_flags this leaves the bits set, so another waiter can still see them. A
// failed reference is logged and polling goes on.
int recorder_poll_flags(std::uint32_t bits) {
  if (flag_id() <= 0) return 0;
  // 1 ms polls up to the flag waits' 10 s.
  for (int i = 0; i < 10000; ++i) {
    T_RFLG rf{};
    if (ref_flg(flag_id(), &rf) != E_OK)
      printk("mw_resource_set_status: can't reference flag.");
    else if ((rf.flgptn & bits) == bits)
      return 0;
    // Sleeping, not spinning, lets lower-priority tasks run and set the bits.
    dly_tsk(1);
  }
  printk("recorder_poll_flags: timeout waiting %x", bits);
  return -1;
}

// Waits on the flag of the pipeline's own instance, not on the shared one.
int rec_pipe_wait_flags(std::uint32_t bits, int pipe) {
  RECORDER_CONTEXT* e = pipe_entry(pipe);
  if (e == nullptr || e->kind->wait_flags == nullptr) return -1;
  return e->kind->wait_flags(e->instance, bits);
}

// Commands 1 to 4 come before the general core check because the first of them is what installs
// the core.
int mw_recorder_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  switch (cmd) {
    case 0xba000001u: {
      auto* ops = reinterpret_cast<const rec_core_ops_t*>(p1);
      int r = ops && ops->init ? ops->init() : -1;
      // Installed only after its init has run. A repeated registration gets -1 from
      // mw_recorder_init and leaves the current table alone.
      if (r != -1) mw_registry.recorder_core = ops;
      return r;
    }
    case 0xba000002u: {
      auto* ops = reinterpret_cast<const mw_recorder_ops*>(p1);
      auto* id = reinterpret_cast<std::int32_t*>(p2);
      if (mw_registry.recorder_count >= MW_MAX_RECORDERS) {
        printk("Too many MW stream implementation were registered.");
        return -1;
      }
      // A kind that fails to start still returns 0; the caller has to look for -1 in the id.
      if (ops == nullptr || ops->init == nullptr || ops->init() < 0) {
        if (id) *id = -1;
        return 0;
      }
      if (id) *id = mw_registry.recorder_count;
      // Ids are positions in registration order, counted from 0, while pipeline numbers count from
      // 1.
      mw_registry.recorders[mw_registry.recorder_count++] = ops;
      return 0;
    }
    case 0xba000003u:
      if (p1 < 0 || p1 >= mw_registry.recorder_count) {
        printk("recorder id not yet register");
        return -1;
      }
      if (core() == nullptr) return -1;
      // p1 names the kind; the number of the new pipeline comes back through p2.
      return core()->create_pipe(mw_registry.recorders[p1], reinterpret_cast<std::int32_t*>(p2));
    case 0xba000004u: return core() ? core()->release_pipe(static_cast<int>(p1)) : -1;
    default: break;
  }
  if (core() == nullptr) {
    printk("No recorder registered");
    return -1;
  }
  switch (cmd) {
    case 0xba000005u: return core()->set_param(static_cast<std::uint32_t>(p1), static_cast<std::uint32_t>(p2));
    case 0xba000006u:
      return core()->get_param(static_cast<std::uint32_t>(p1), reinterpret_cast<std::uint32_t*>(p2));
    default: return core()->cmd(cmd, p1, p2);
  }
}

// All three change under one lock, so rec_core_raw_addrs can't return a mix of old and new
// addresses.
void rec_core_set_raw_addrs(std::uint32_t raw, std::uint32_t y, std::uint32_t uv) {
  Lock lock;
  g_core.raw_addrs[0] = raw;
  g_core.raw_addrs[1] = y;
  g_core.raw_addrs[2] = uv;
}

void rec_core_raw_addrs(std::uint32_t out[3]) {
  Lock lock;
  for (int i = 0; i < 3; ++i) out[i] = g_core.raw_addrs[i];
}

// Zeroing g_core also clears initialised, so mw_recorder_init can run again. The mutex and flag
// are not deleted here; only their ids are forgotten.
void mw_recorder_reset_for_test(void) {
  g_core = rec_core_ctx_t{};
  rec_av_reset_for_test();
  rec_sound_reset_for_test();
  rec_stm_reset_for_test();
  vlta_preview_proc_reset_for_test();
}
