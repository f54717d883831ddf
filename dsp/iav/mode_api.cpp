// DSP mode API: guards on the DSP's mode and state, the IAV objects each
// command refers to under their roles, the command, and the waits of the
// encoder start and stop and of the timer mode.
#include "dsp/mode_api.h"

#include <array>
#include <cstring>

#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/transport.h"
#include "iav_util.h"
#include "audio/frames.h"
#include "pending_neighbours.h"
#include "kernel/itron.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

// Besides the operating mode, these two values pick the encode or decode side in
// iavobj_set_audio_frame_size(), so they can't be renumbered for one use alone.
constexpr int kEncode = 0;
constexpr int kDecode = 1;
constexpr int kChip = 1;
// Bit of the flag from dsp_core_mode_flag() that set_video_timer_mode() waits for.
constexpr std::uint32_t kTimerReached = 0x40u;
constexpr int kPollMs = 17;
// The synchronous waits end after this long with a message and -1: a DSP
// that stopped answering must not hold its caller for ever.
constexpr int kWaitMs = 5000;

// Handed out by pointer through dsp_get_api_state(), so holders see later calls change it. Its
// preproc member is null until set_video_preproc() points it at g_preproc.
dsp_api_state_t g_api{};
dsp_video_preproc_param_t g_preproc{};
// Follows setup_jpeg_encode(). The decoded-picture captures also set the JPEG encoder role, but
// leave this id as it is. 0 means no object, and the flushes below are then skipped.
int g_jpeg_enc_obj = 0;
int g_jpeg_dec_obj = 0;
dsp_capture_video_param_t g_frame_capture{};
// Tells whether g_frame_capture holds a set-up. A reset clears the flag and leaves the record's
// bytes, so test the flag and not the record.
bool g_has_frame_capture = false;
dsp_capture_still_param_t g_still_capture{};
bool g_has_still_capture = false;

int op_mode() { return iav_get_dsp_op_mode(); }
bool guard_e() { return op_mode() == kEncode || op_mode() == 5; }
// While the default command mode is on, this passes whatever the operating mode is.
bool guard_ed() { return guard_e() || dsp_default_cmd_mode() != 0; }
bool guard_dm() { return op_mode() == kDecode || op_mode() == 6; }

// 17 ms polls until done() holds; false with a message after the bound.
template <typename F>
bool poll(F done, const char* what) {
  // The condition is tested before the first sleep, so one that already holds costs no delay. The
  // bound counts nominal sleeps, not measured time: after 294 sleeps waited is 4998, still below
  // 5000, so a 295th follows and the failure comes at 5015. The caller must be a task that may
  // sleep.
  for (int waited = 0; !done(); waited += kPollMs) {
    if (waited >= kWaitMs) {
      printk("ERR: %s: no answer from the DSP after %d ms", what, kWaitMs);
      return false;
    }
    dly_tsk(kPollMs);
  }
  return true;
}

// Bits a multiple of 8192 and at most max (0: no maximum), descriptors a
// multiple of 1024.
bool object_fits(int id, std::uint32_t max, bool check_desc) {
  // Callers test this before they store the id or set a role, so a refused object leaves the
  // earlier one in place. With the H.264 maximum 0x1ffe000 the largest buffer accepted is 4095 x
  // 8192 bytes; a length of 12288 fails because it is one and a half blocks.
  if (id <= 0) return false;
  std::uint32_t bits = iavobj_get_bits_len(id);
  if (bits == 0 || bits % 8192 != 0 || (max != 0 && bits > max)) return false;
  if (check_desc) {
    std::uint32_t desc = iavobj_get_desc_len(id);
    if (desc == 0 || desc % 1024 != 0) return false;
  }
  return true;
}

// Compared with iav_get_capture_state() in both directions: the start and the first wait of the
// stop need the unit to leave this state, the second wait of the stop needs it to enter.
constexpr int CAP_BUSY = 1;

// 0x4014 "interval capture" {action, number of frames}: 1 starts it with
// the encoder, 2 takes more pictures, 3 ends it.
int send_interval_capture(std::uint32_t action, std::uint32_t frames) {
  std::uint8_t rec[124] = {};
  iav::put32(rec, action);
  iav::put32(rec + 4, frames);
  return dsp_cmd_interval_capture(rec);
}

// The negative default lets set_video_preproc() tell an unlisted rate code from a window, since
// the listed ones are positive.
int window_for(std::uint16_t rate) {
  switch (rate) {
    case 0: return 28;
    case 1: return 12;
    case 15: return 50;
    case 24: case 25: return 36;
    case 50: return 16;
    case 120: return 28;
    default: return -1;
  }
}

}  // namespace

// ---------------------------------------------------------------- system

int dsp_get_chip_version(dsp_chip_version_t* out) {
  // A null pointer is accepted and still gives 0.
  if (out != nullptr) *out = {1, 1};
  return 0;
}
std::uint32_t dsp_get_chip_id(void) { return 0; }
int dsp_send_chip_select(void) { return dsp_cmd_chip_select(kChip); }

int set_hd_echo(std::uint8_t enable) {
  if (!guard_ed()) return -1;
  int r = dsp_cmd_hd_echo_setup(enable);
  // The pause follows whatever the command returned, so a failed command takes as long as a
  // successful one.
  dly_tsk(33);
  return r;
}
int set_system_info(const void* param) { return dsp_cmd_system_info_setup(param); }

// Runs after the command, with the caller's own record and not the g_preproc copy. dsp_api_reset()
// leaves the hook installed; passing null to set_video_preproc_hook() removes it.
video_preproc_hook_fn g_preproc_hook = nullptr;

int set_video_preproc(const dsp_video_preproc_param_t* param) {
  if (param == nullptr || !guard_ed()) return -1;
  // Copied because resend_video_preproc() sends it again long after the caller's record may be
  // gone. The copy is kept even if the command below fails, so a resend then repeats the failed
  // set-up.
  g_preproc = *param;
  g_api.preproc = &g_preproc;
  int r = dsp_cmd_video_preproc(param);
  if (g_preproc_hook != nullptr) g_preproc_hook(param);
  int w = window_for(param->frame_rate);
  // An unlisted rate is reported but does not undo the set-up: the command is already out, the
  // window keeps its former value, the gate is still set and the command's own result is returned.
  if (w < 0) printk("ERR: wrong vin_frame_rate in set_video_preproc()");
  else iav_set_cmd_window(0, static_cast<std::uint32_t>(w));
  iav_set_gate(3);
  return r;
}
// Gives -1 until a set_video_preproc() has passed its guard, and again after dsp_api_reset(). It
// tests no mode itself; iav_window_change() does that before calling it.
int resend_video_preproc(void) { return g_api.preproc ? dsp_cmd_video_preproc(g_api.preproc) : -1; }
void set_video_preproc_hook(video_preproc_hook_fn fn) { g_preproc_hook = fn; }
int iav_window_change(int kind) {
  if (kind != 2 || op_mode() != kEncode) return -1;
  return resend_video_preproc();
}
int set_sensor_repeat_frame(std::uint32_t repeat) { return guard_e() ? dsp_cmd_sensor_repeat_frame(repeat) : -1; }
int enable_second_stream(const void* param) { return guard_ed() ? dsp_cmd_enable_second_stream(param) : -1; }
int setup_video_fade(const void* param) { return guard_ed() ? dsp_cmd_video_fade_setup(param) : -1; }
int start_video_fade(std::uint32_t v) {
  if (!guard_e()) return -1;
  // The record's bytes {0, 0, v}: the command takes its byte 2.
  std::uint8_t rec[124] = {};
  // The cast keeps the low 8 bits: a v of 0x101 is sent as 1.
  rec[2] = static_cast<std::uint8_t>(v);
  return dsp_cmd_video_fade(rec);
}
// Narrower than guard_ed(): mode 5 alone does not pass. The rate control, bitrate and PTS commands
// below use the same test.
int set_mctf_strength(const void* param) {
  return op_mode() == kEncode || dsp_default_cmd_mode() ? dsp_cmd_mctf_setup(param) : -1;
}
int set_dsp_rate_control(std::uint8_t sel) {
  return op_mode() == kEncode || dsp_default_cmd_mode() ? dsp_cmd_rate_control(sel) : -1;
}
int dsp_set_bitrate_realtime(int value) {
  if (op_mode() != kEncode && !dsp_default_cmd_mode()) return -1;
  return dsp_cmd_bitrate_change(static_cast<std::uint32_t>(value));
}
int adjust_pts_skip(const void* param) {
  return op_mode() == kEncode || dsp_default_cmd_mode() ? dsp_cmd_adjust_pts_skip(param) : -1;
}
int switch_vout_in_encoding(std::uint8_t enable) {
  return op_mode() == kEncode || op_mode() == 3 ? dsp_cmd_switch_vout_in_encoding(enable) : -1;
}

// ---------------------------------------------------------------- encode

int setup_h264_encode(const dsp_h264_enc_setup_param_t* records, int n) {
  if (records == nullptr || n < 1 || n > 2) return -1;
  // Works on copies, so forcing the channel to 0 leaves the caller's records alone. The stream
  // numbers are checked for both records before anything is stored or sent.
  dsp_h264_enc_setup_param_t rec[2];
  for (int i = 0; i < n; ++i) {
    rec[i] = records[i];
    rec[i].channel = 0;
    if (rec[i].stream > 1) return -1;
  }
  // Record 0 supplies the object that is checked and given the encoder role, also when two streams
  // are set up.
  int obj = static_cast<int>(rec[0].obj);
  if (!object_fits(obj, 0x1ffe000u, true) || !guard_ed()) return -1;
  g_api.video_enc_obj = obj;
  iavobj_set_role(IAV_ROLE_VIDEO_ENC, obj);
  int r = 0;
  // The results are OR-ed, so both records are sent even if the first fails, and one failure is
  // enough: 0 | -1 stays -1.
  for (int i = 0; i < n; ++i) r |= dsp_cmd_h264_encode_setup(&rec[i]);
  g_api.stream_info = rec[0].mode;
  return r;
}

int start_video_encode(const dsp_h264_encode_param_t* records, int n) {
  if (records == nullptr || n < 1 || n > 2) return -1;
  dsp_h264_encode_param_t rec[2];
  for (int i = 0; i < n; ++i) {
    rec[i] = records[i];
    rec[i].channel = 0;
    if (rec[i].stream > 1) return -1;
  }
  if (!guard_e() || iav_get_encode_state(0) != ENC_IDLE_STATE) return -1;
  // Flushed while the encoder is still idle, before the start command can bring new output into
  // the object.
  if (g_api.video_enc_obj > 0) iavobj_flush(g_api.video_enc_obj);
  // Record 0 alone decides on interval capture; the same field of record 1 is not looked at.
  const bool interval = rec[0].interval == 1;
  int r = 0;
  if (n == 1 && !interval) {
    r = dsp_cmd_h264_encode(&rec[0]);
  } else {
    // Both streams and the interval start reach the DSP at the same interrupt.
    dsp_cmd_batch_begin();
    // Between begin and end the batch's hold makes dsp_cmd_deliver() announce zero commands, so
    // records gather in the ring and the first delivery after the end takes them together.
    // Beginning a batch also sleeps until the next VDSP interrupt, up to about a second.
    r = dsp_cmd_h264_encode(&rec[0]);
    if (n == 2) r |= dsp_cmd_h264_encode(&rec[1]);
    if (interval) {
      r |= send_interval_capture(1, 1);
      // Stays 1 until stop_video_encode() or a reset: start_interval_capture() needs it, and the
      // stop uses it to decide whether the capture has to be ended first.
      g_api.interval = 1;
    }
    dsp_cmd_batch_end();
  }
  iav_note_video_start(r == 0);
  g_api.enc_start_ms = iav::now_ms();
  printk("start_enc_time = %d", static_cast<int>(g_api.enc_start_ms));
  // Cleared here so that the wait in stop_video_encode() answers to the end of this run and not to
  // one left from an earlier run.
  iav_clear_event_flag(IAV_EVENT_ENC_END);
  // The picture count going back to 0 shows that the new run has begun. A -1 from here on does not
  // mean that nothing was sent: the start commands are already out.
  if (!poll([] { return iav_get_total_h264_pics() == 0; }, "start_video_encode")) return -1;
  printk("dsp encoded frame reset, time = %d", static_cast<int>(iav::now_ms()));
  if (g_api.interval == 1) {
    if (!poll([] { return iav_get_capture_state() != CAP_BUSY; }, "start_video_encode")) return -1;
    printk("dsp enter interval capture mode, time = %d", static_cast<int>(iav::now_ms()));
  }
  return r;
}

int stop_video_encode(const dsp_h264_stop_param_t* records, int n) {
  if (records == nullptr || n < 1 || n > 2) return -1;
  dsp_h264_stop_param_t rec[2];
  for (int i = 0; i < n; ++i) {
    rec[i] = records[i];
    rec[i].channel = 0;
    if (rec[i].stream > 1) return -1;
  }
  int state = iav_get_encode_state(0);
  // A paused encoder can be stopped as well as a running one; in other states nothing is sent.
  if (!guard_e() || (state != ENC_BUSY_STATE && state != ENC_PAUSE_STATE)) return -1;
  int r = 0;
  // A wait that runs out still stops the encoder: the caller gets -1, not a
  // DSP that goes on coding.
  bool answered = true;
  if (g_api.interval == 1) {
    // The interval capture ends first: after the capture in progress, and
    // until the DSP reports the capture unit busy with its end.
    answered = poll([] { return iav_get_capture_state() != CAP_BUSY; }, "stop_video_encode");
    r |= send_interval_capture(3, 0);
    g_api.interval = 0;
    // If the first wait ran out, the second is skipped, so a silent DSP costs this part one bound
    // and not two. The wait for the end of the stream further down can still add its own.
    if (answered) answered = poll([] { return iav_get_capture_state() == CAP_BUSY; }, "stop_video_encode");
  }
  if (n == 1) {
    r |= dsp_cmd_h264_encode_stop(&rec[0]);
  } else {
    dsp_cmd_batch_begin();
    // Record 1 goes into the ring before record 0, and the batch keeps the pair in one delivery.
    r |= dsp_cmd_h264_encode_stop(&rec[1]);
    r |= dsp_cmd_h264_encode_stop(&rec[0]);
    dsp_cmd_batch_end();
  }
  // Record 0's method decides for both streams. Methods 1 to 3 wait for the end-of-stream event;
  // with another value the call returns once the commands are sent.
  std::uint8_t method = rec[0].stop_method;
  if (method >= 1 && method <= 3 && iav_wait_event_flag_tmo(IAV_EVENT_ENC_END, kWaitMs) != 0) {
    printk("ERR: stop_video_encode: no end of stream after %d ms", kWaitMs);
    return -1;
  }
  return answered ? r : -1;
}

int setup_jpeg_encode(const dsp_jpeg_enc_setup_param_t* param, int no_buf) {
  if (param == nullptr) return -1;
  int obj = static_cast<int>(param->obj);
  if (!object_fits(obj, 0, true) || !guard_ed()) return -1;
  g_jpeg_enc_obj = obj;
  iavobj_set_role(IAV_ROLE_JPEG_ENC, obj);
  return dsp_cmd_jpeg_encode_setup(param, no_buf);
}
// Skips the object check, the mode guard and the role, so g_jpeg_enc_obj keeps whatever
// setup_jpeg_encode() stored last.
int setup_jpeg_encode_nobuf(const dsp_jpeg_enc_setup_param_t* param) {
  return param != nullptr ? dsp_cmd_jpeg_encode_setup(param, 1) : -1;
}

// Sends the bare stop for stream 0: no check of the encoder state, no wait for the end event, and
// g_api.interval is left as it is. stop_video_encode() is the call that does those steps.
int stop_h264_encode_cmd(void) {
  if (!guard_e()) return -1;
  dsp_h264_stop_param_t stop{0, 0, 0};
  return dsp_cmd_h264_encode_stop(&stop);
}

int set_video_timer_mode(const dsp_timer_mode_param_t* param) {
  if (param == nullptr || !guard_ed()) return -1;
  int mode = iav_get_encode_op_mode();
  // A repeated request counts as success and sends no second command.
  if (mode == TIMER_MODE) {
    printk("DSP is already in timer mode");
    return 0;
  }
  if (mode != VIDEO_MODE && mode != RJPEG_MODE) {
    printk("ERR: set_video_timer_mode API should be in VIDEO_MODE or RJPEG_MODE");
    return -1;
  }
  int r = dsp_cmd_vin_timer_mode(&param->timer_scaler);
  if (param->timer_scaler >= 1 && param->timer_scaler <= 4)
    printk("ERR: timer_scaler %d of set_video_encode_info not supported", param->timer_scaler);
  // The test is for a result of exactly 1: both 0 and -1 give a skip of 1, so it must not be read
  // as a check for failure.
  iav_set_gate_skip(r == 1 ? 0 : 1);
  iav_set_gate(1);
  // With no_wait set, the call returns right after the command, and the caller can't take the new
  // mode for granted yet.
  if (param->no_wait == 0) {
    iav_set_timer_req(1);
    printk("wait for entering timer mode");
    FLGPTN got = 0;
    int flag = dsp_core_mode_flag();
    // An id of 0 or less means there is no flag to wait on; the test comes first so that
    // twai_flg() is not called with it.
    if (flag <= 0 || twai_flg(flag, kTimerReached, TWF_ORW, &got, kWaitMs) != E_OK) {
      printk("ERR: DSP not in timer mode after %d ms", kWaitMs);
      return -1;
    }
    printk("entering timer mode successfully");
  }
  return r;
}

// Unlike set_video_timer_mode(), this waits for VIDEO_MODE first instead of refusing, watches the
// reported mode instead of the flag, and leaves the gate alone. At worst it sleeps 5015 + 17 +
// 5015 = 10047 ms.
int set_video_timer_mode_sync(const dsp_timer_mode_param_t* param) {
  if (param == nullptr || !guard_e()) return -1;
  if (!poll([] { return iav_get_encode_op_mode() == VIDEO_MODE; }, "set_video_timer_mode_sync")) return -1;
  int r = dsp_cmd_vin_timer_mode(&param->timer_scaler);
  dly_tsk(kPollMs);
  if (!poll([] { return iav_get_encode_op_mode() == TIMER_MODE; }, "set_video_timer_mode_sync")) return -1;
  return r;
}

// Records the role and sends no command; the object's lengths are not checked here.
int setup_raw_encode(int obj) {
  if (!guard_e()) return -1;
  iavobj_set_role(IAV_ROLE_RAW_ENC, obj);
  return 0;
}

int start_interval_capture(std::uint32_t value) {
  if (op_mode() != kEncode) {
    printk("ERR: start_interval_capture API at wrong time");
    return -1;
  }
  if (g_api.interval == 0) {
    printk("ERR: start_interval_capture API: dsp is not in interval capture mode");
    return -1;
  }
  // Stricter than the waits above, which accept a state other than CAP_BUSY: here it must be
  // exactly 0.
  if (iav_get_capture_state() != 0) {
    printk("ERR: start_interval_capture API: dsp is not in capture idle mode");
    return -1;
  }
  return send_interval_capture(2, value);
}

namespace {
// Stills need an idle or paused encoder. The two with_h264 commands below are the opposite case
// and need it busy.
bool still_guard() {
  int st = iav_get_encode_state(0);
  return guard_e() && (st == ENC_IDLE_STATE || st == ENC_PAUSE_STATE);
}
}  // namespace

int start_still_capture(const dsp_still_capture_param_t* param, int keep) {
  if (param == nullptr || !still_guard()) return -1;
  // A non-zero keep leaves the object unflushed; an obj of 0 names nothing to flush.
  if (!keep && param->obj != 0) iavobj_flush(static_cast<int>(param->obj));
  g_api.still_output = param->head[0];
  return dsp_cmd_still_capture(param);
}

int start_still_proc_from_mem(const dsp_still_proc_param_t* param) {
  if (param == nullptr || !still_guard()) return -1;
  // The object flushed is the one from setup_jpeg_encode(), not the record's own obj field.
  if (g_jpeg_enc_obj > 0) iavobj_flush(g_jpeg_enc_obj);
  g_api.still_output = param->head[0];
  return dsp_cmd_still_proc_from_mem(param);
}

int start_mjpeg_capture(const void* param) {
  if (!still_guard()) return -1;
  if (g_jpeg_enc_obj > 0) iavobj_flush(g_jpeg_enc_obj);
  int r = dsp_cmd_mjpeg_capture(param);
  iav_clear_event_flag(IAV_EVENT_ENC_END);
  return r;
}

int set_mjpeg_with_h264(const void* param) {
  return guard_e() && iav_get_encode_state(0) == ENC_BUSY_STATE ? dsp_cmd_mjpeg_with_h264(param) : -1;
}
int set_jpeg_with_h264(const void* param) {
  return op_mode() == kEncode && iav_get_encode_state(0) == ENC_BUSY_STATE ? dsp_cmd_jpeg_with_h264(param) : -1;
}
int stop_jpeg_encode(void) { return guard_e() ? dsp_cmd_jpeg_stop() : -1; }

namespace {
std::array<std::uint8_t, DSP_AAA_HISTORY_SIZE> g_aaa_history{};
// Always 0 to 3. It is both the history slot save_aaa_stats() writes next and the picture quarter
// start_still_proc_from_raw() takes, so a change to its stepping affects both.
std::uint32_t g_quadrant = 0;
bool g_aaa_saved = false;
// The six sections of a 3A buffer: {offset in the buffer, size, where
// snapshot 0's copy starts in the history}; snapshot i lies size x i further.
struct AaaSection {
  std::uint32_t from, size, to;
};
// The history groups by section, not by snapshot: four copies of section 0 fill 4 x 0x480 = 0x1200
// bytes, where section 1 starts. Snapshot 2 of section 1 lies at 0x1200 + 2 x 0x140 = 0x1480. The
// last section ends at 0x2300 + 4 x 0x100 = 0x2700, so a new size means new starts for the
// sections after it.
constexpr AaaSection kAaaSections[] = {{0, 0x480, 0},          {0x480, 0x140, 0x1200}, {0x5c0, 0x100, 0x1700},
                                       {0x6c0, 0x100, 0x1b00}, {0x7c0, 0x100, 0x1f00}, {0x8c0, 0x100, 0x2300}};
}  // namespace

int save_aaa_stats(void) {
  // The first save after a reset starts from zeros, so slots not yet written read as zero.
  if (!g_aaa_saved) g_aaa_history.fill(0);
  g_aaa_saved = true;
  std::uint32_t buf = iav_get_last_aaa_fifo();
  if (buf != 0) {
    for (const AaaSection& s : kAaaSections)
      std::memcpy(g_aaa_history.data() + s.to + g_quadrant * s.size, dram_span(buf + s.from, s.size), s.size);
  }
  // Steps even when there was no buffer to copy; that slot then keeps its former contents. After
  // the first save the value is 1, so a raw still taken next uses the upper right quarter.
  g_quadrant = (g_quadrant + 1) % 4;
  return 0;
}

// A quarter of the raw picture, the quadrant the 3A history rotates to,
// processed from memory into the JPEG encode object. The raw picture holds
// a 16-bit word per pixel in rows of its own pitch, so the quarter's start
// and rows are counted in those words and rows.
int start_still_proc_from_raw(const dsp_still_capture_param_t* param) {
  // The result is 0 on each path, refusals included, so callers can't learn from it whether a
  // picture was started.
  if (param == nullptr || !still_guard()) return 0;
  std::uint32_t alias = 0, pitch = 0;
  iav_get_raw_pic_info(&alias, &pitch, nullptr, nullptr);
  if (alias == 0 || alias == 0xdeadbeefu) {
    // An offset from "no picture" would send the DSP into random memory.
    printk("ERR: start_still_proc_from_raw: no raw picture");
    return 0;
  }
  // The message keeps the ARM's uncached alias; the DSP reads physical addresses.
  const std::uint32_t raw = iav::phys(alias);
  const std::uint32_t w = iav::get16(param->head + 8), h = iav::get16(param->head + 0xa);
  // A row can't be shorter than its pixels: with w = 4000 a reported pitch below 8000 is raised to
  // 8000.
  if (pitch < 2 * w) pitch = 2 * w;
  static constexpr std::uint32_t kQuadrant[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // {right half, lower half}
  // For w = 4000, h = 3000, a pitch of 8192 and quadrant 3, the start is raw + 2000 x 2 + 1500 x
  // 8192 = raw + 12292000. Halving before multiplying keeps the offset on a whole pixel and a
  // whole row when w or h is odd.
  const std::uint32_t src =
      raw + kQuadrant[g_quadrant][0] * (w / 2) * 2 + kQuadrant[g_quadrant][1] * (h / 2) * pitch;
  dsp_still_proc_param_t p{};
  p.head[0] = 5;
  p.head[1] = param->head[1];
  p.head[2] = param->tail[3];  // param bytes 0x37 and 0x36
  p.head[3] = param->tail[2];
  iav::put32(p.head + 4, src);
  // The pitch stays that of the full picture although the input size below is halved: the rows of
  // the quarter lie a full row apart.
  iav::put16(p.head + 12, static_cast<std::uint16_t>(pitch));
  iav::put16(p.mid + 0, static_cast<std::uint16_t>(h / 2));  // input_h
  iav::put16(p.mid + 2, static_cast<std::uint16_t>(w / 2));  // input_w
  std::memcpy(p.mid + 0x10, param->head + 0x18, 8);          // preview and thumbnail sizes
  p.obj = static_cast<std::uint32_t>(g_jpeg_enc_obj);
  p.thumbnail_active_h = param->thumbnail_active_h;
  // This call tests the guard again, flushes the JPEG object and stores head[0], here 5, as
  // g_api.still_output.
  start_still_proc_from_mem(&p);
  return 0;
}

const std::uint8_t* get_aaa_stats_history(void) {
  // Points at the live history and not at a copy: the next save_aaa_stats() overwrites one of its
  // four snapshots.
  return op_mode() == kEncode ? g_aaa_history.data() : nullptr;
}

int set_osd_insert(const void* param) { return dsp_cmd_osd_insert(param); }
int set_osd_blend(const void* param) { return dsp_cmd_osd_blend(param); }

// ---------------------------------------------------------------- decode

int setup_h264_decode(const dsp_h264_dec_setup_param_t* param, int second_obj, int source) {
  if (param == nullptr) return -1;
  int obj = static_cast<int>(param->obj);
  // Descriptor lengths are not checked for decoding; the size limit is the same as for the
  // encoder.
  if (!object_fits(obj, 0x1ffe000u, false) || !guard_dm()) return -1;
  // The software path's decoder reads the second object: without one there
  // is no ring to name.
  if (source == 0 && (second_obj <= 0 || iavobj_get_bits_len(second_obj) == 0)) return -1;
  iav_set_decode_source(source);
  // For other sources the second object and its role stay as an earlier set-up left them.
  if (source == 0) {
    g_api.video_dec2_obj = second_obj;
    iavobj_set_role(IAV_ROLE_VIDEO_DEC2, second_obj);
  }
  g_api.video_dec_obj = obj;
  iavobj_set_role(IAV_ROLE_VIDEO_DEC, obj);
  return dsp_cmd_h264_decode_setup(param);
}

int start_h264_decode(const void* param) {
  if (!guard_dm()) return -1;
  // Here 1 means playing and 2 paused. set_video_trick_play() moves between the two, and
  // capture_decoded_frame() needs 2.
  g_api.decoder = 1;
  return dsp_cmd_h264_decode(param);
}

int stop_h264_decode(int flag) {
  if (!guard_dm()) return -1;
  int state = iav_get_decode_state();
  // An idle decoder has nothing to stop. In DEC_H264DEC_IDLE_STATE a stop with flag 0 is still
  // sent, one with another flag is refused.
  if (state == DEC_IDLE_STATE || (flag != 0 && state == DEC_H264DEC_IDLE_STATE)) return -1;
  return send_h264_decode_stop(flag != 0 ? 1 : 0);
}

// Skips the decoder state test of stop_h264_decode(). The flag is cut to a byte here, so 256 would
// go out as 0; stop_h264_decode() passes 0 or 1.
int send_h264_decode_stop(int flag) {
  if (!guard_dm()) return -1;
  // The builder takes the flag from the parameter's byte 1.
  std::uint8_t rec[124] = {0, static_cast<std::uint8_t>(flag)};
  return dsp_cmd_h264_decode_stop(rec);
}

int set_h264_decode_cfg(const void* param) { return op_mode() == kDecode ? dsp_cmd_h264_decode_cfg(param) : -1; }
int set_h264_playback_speed(const void* param) { return guard_dm() ? dsp_cmd_h264_playback_speed(param) : -1; }

// Modes 2, 3 and 4 go out as 0, 1 and 2. Pause needs a playing decoder, resume and step a paused
// one, and a step leaves it paused. The new state is stored before the command is sent and is not
// taken back if that fails.
int set_video_trick_play(int mode) {
  if (!guard_dm()) return -1;
  std::uint8_t rec[124] = {};  // the builder takes the mode from byte 1
  if (mode == 2) {
    if (g_api.decoder != 1) {
      printk("ERR : PLAYBACK_PAUSE command unsuitable");
      return -1;
    }
    rec[1] = 0;
    g_api.decoder = 2;
  } else if (mode == 3) {
    if (g_api.decoder != 2) {
      printk("ERR : PLAYBACK_RESUME command unsuitable");
      return -1;
    }
    rec[1] = 1;
    g_api.decoder = 1;
  } else if (mode == 4) {
    if (g_api.decoder != 2) {
      printk("ERR : PLAYBACK_STEP command unsuitable");
      return -1;
    }
    rec[1] = 2;
  } else {
    printk("ERR : set_video_trick_play by wrong mode parameter");
    return -1;
  }
  int r = dsp_cmd_h264_trickplay(rec);
  dly_tsk(50);
  return r;
}

int set_rescale_postproc(const void* param) { return guard_dm() ? dsp_cmd_rescale_postproc(param) : -1; }

int setup_jpeg_decode(const dsp_jpeg_dec_setup_param_t* param) {
  if (param == nullptr) return -1;
  int obj = static_cast<int>(param->obj);
  // A maximum of 0 switches the upper limit off; the length must still be a non-zero multiple of
  // 8192.
  if (!object_fits(obj, 0, false) || !guard_dm()) return -1;
  g_jpeg_dec_obj = obj;
  iavobj_set_role(IAV_ROLE_JPEG_DEC, obj);
  int r = dsp_cmd_jpeg_decode_setup(param);
  dly_tsk(60);
  return r;
}
int start_jpeg_decode(const void* param) { return guard_dm() ? dsp_cmd_jpeg_decode(param) : -1; }
int set_jpeg_decode_freeze(std::uint8_t freeze) { return dsp_cmd_jpeg_decode_freeze(freeze); }
int start_raw_pic_decode(const void* param) { return guard_dm() ? dsp_cmd_raw_pic_decode(param) : -1; }
int setup_multi_scene(const void* param) { return op_mode() == kDecode ? dsp_cmd_multi_scene_setup(param) : -1; }
int start_multi_scene_decode(const dsp_multi_scene_param_t* param) {
  return guard_dm() && param != nullptr ? dsp_cmd_multi_scene_decode(param) : -1;
}

// Sends nothing to the DSP: it flushes the target and keeps a copy of the record.
// capture_decoded_frame() sends that copy and doesn't use it up, so one set-up serves several
// captures.
int setup_decoded_frame_capture(const dsp_capture_video_param_t* param) {
  if (param == nullptr || !guard_dm()) return -1;
  iavobj_set_role(IAV_ROLE_JPEG_ENC, static_cast<int>(param->obj));
  iavobj_flush(static_cast<int>(param->obj));
  g_frame_capture = *param;
  g_has_frame_capture = true;
  return 0;
}
int capture_decoded_frame(void) {
  if (!guard_dm() || g_api.decoder != 2 || !g_has_frame_capture) return -1;
  int r = dsp_cmd_capture_video_picture(&g_frame_capture);
  dly_tsk(60);
  return r;
}
int setup_decoded_still_capture(const dsp_capture_still_param_t* param) {
  if (param == nullptr || op_mode() != kDecode) return -1;
  iavobj_set_role(IAV_ROLE_JPEG_ENC, static_cast<int>(param->obj));
  iavobj_flush(static_cast<int>(param->obj));
  g_still_capture = *param;
  g_has_still_capture = true;
  return 0;
}
int capture_decoded_still(void) {
  // The still must be on show in DEC_JPEGSTILL_STATE; g_api.decoder plays no part here, unlike in
  // capture_decoded_frame().
  if (op_mode() != kDecode || iav_get_decode_state() != DEC_JPEGSTILL_STATE || !g_has_still_capture) return -1;
  return dsp_cmd_capture_still_picture(&g_still_capture);
}

// ---------------------------------------------------------------- audio

namespace {
// The audio object must hold whole frames.
bool whole_frames(int obj, std::uint32_t frame) {
  // 40960 bits with frames of 4096 hold exactly ten and pass; with frames of 6144 the last would
  // be cut by the end of the buffer, so the object is refused. The test for a zero frame comes
  // first and keeps the remainder from dividing by zero.
  std::uint32_t bits = obj > 0 ? iavobj_get_bits_len(obj) : 0;
  return frame != 0 && bits != 0 && bits % frame == 0;
}
}  // namespace

// A set-up the audio service refuses (its modules still run) changes
// nothing here either: the running object keeps its frame size and role.
int setup_audio_encode(const dsp_audio_enc_param_t* param) {
  if (param == nullptr || aenc_setup_check(param->rate) != 0) return -1;
  std::uint32_t frame = audio_enc_frame_bs_size(param->codec);
  iavobj_set_audio_frame_size(kEncode, frame);
  int obj = static_cast<int>(param->obj);
  if (!whole_frames(obj, frame)) return -1;
  g_api.audio_obj = obj;
  iavobj_set_role(IAV_ROLE_AUDIO_ENC, obj);
  aenc_setup(param);
  return 0;
}

// The caller gives the frame size itself instead of a codec to derive it from. This call also
// starts the encoder, after a 10 ms pause, so start_audio_encode_ext() is for starting it again.
int setup_audio_encode_ext(const dsp_audio_enc_ext_param_t* param) {
  if (param == nullptr) return -1;
  iavobj_set_audio_frame_size(kEncode, param->frame_size);
  int obj = static_cast<int>(param->obj);
  if (!whole_frames(obj, param->frame_size)) return -1;
  g_api.audio_obj = obj;
  iavobj_set_role(IAV_ROLE_AUDIO_ENC, obj);
  if (aenc_ext_setup(param) != 0) return -1;
  dly_tsk(10);
  aenc_ext_start();
  return 0;
}

int start_audio_encode(void) {
  // Flushed before the service is prepared and run, so the new recording doesn't follow on old
  // data.
  if (g_api.audio_obj > 0) iavobj_flush(g_api.audio_obj);
  aenc_start_prepare();
  aenc_start_run();
  return 0;
}
int start_audio_encode_ext(void) {
  if (g_api.audio_obj > 0) iavobj_flush(g_api.audio_obj);
  aenc_ext_restart_prepare();
  aenc_ext_restart_run();
  return 0;
}
int stop_audio_encode(void) {
  aenc_stop();
  return 0;
}
int stop_audio_encode_final(void) { return aenc_stop_final(); }
int stop_audio_encode_ext(void) {
  aenc_ext_stop_1();
  aenc_ext_stop_2();
  aenc_ext_stop_3();
  return 0;
}
// No whole-frame test is made here, unlike in the encode set-ups. The service's own check comes
// first, so a refusal leaves the frame size and the role unchanged.
int setup_audio_decode(const dsp_audio_dec_param_t* param) {
  if (param == nullptr || adec_setup_check() != 0) return -1;
  iavobj_set_audio_frame_size(kDecode, audio_dec_frame_bs_size(param->codec, 0));
  g_api.audio_dec_obj = param->obj;
  iavobj_set_role(IAV_ROLE_AUDIO_DEC, param->obj);
  adec_setup(param);
  adec_setup_stream();
  return 0;
}
int start_audio_decode(void) {
  adec_start();
  return 0;
}
int stop_audio_decode(void) {
  adec_stop();
  return 0;
}
int pause_audio_decode(void) {
  adec_hold();
  return 0;
}
int get_audio_output_rate(std::uint32_t* param) {
  if (param == nullptr) return -1;
  // The rate is written from word 1 on and word 0 is left untouched, so the caller must pass at
  // least two words.
  aout_get_output_rate(param + 1);
  return 0;
}

const dsp_api_state_t* dsp_get_api_state(void) { return &g_api; }
// Clears this module's memory only: nothing is sent to the DSP, and the roles already given to IAV
// objects are not withdrawn.
void dsp_api_reset(void) {
  g_api = {};
  g_preproc = {};
  g_jpeg_enc_obj = g_jpeg_dec_obj = 0;
  g_aaa_history.fill(0);
  g_quadrant = 0;
  g_aaa_saved = false;
  g_has_frame_capture = g_has_still_capture = false;
}
