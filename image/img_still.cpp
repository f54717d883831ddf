// Still capture, frame by frame: the sequence the sensor kind, the shutter
// and the flash setting pick, the tasks that time a mechanical exposure and
// fire the flash, and the raw-capture start, poll and window restore.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "dsp/core.h"
#include "dsp/iav.h"
#include "aaa/iq.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/img_still.h"
#include "image/img_tables.h"
#include "image/img_vignette.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/hmi.h"
#include "sys/irq.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "sys/vin.h"

namespace {

constexpr UW kExposureDone = 0x40080009u;
constexpr UW kRecRawCapture = 0xba00202cu;
// Queried before a raw capture is started. A non-zero answer makes the sequence stay on the same
// frame and ask again on the next call.
constexpr UW kRecBusy = 0xba00203fu;
constexpr UW kRecStillEnd = 0xba00202du;
constexpr int kStillSensorMode = 14;
constexpr int kSnapshotLine = 0x41;
constexpr FLGPTN kBit1 = 1;  // "bit 1" of the flags: the lowest bit
// TA_CLR clears the flag when a wait is satisfied, so each wake of the waiting task uses up the
// bit. Interrupts that arrive before the task waits again merge into one wake.
constexpr ATR kClearFlagAttr = TA_WMUL | TA_CLR;
// An interval of 100 us is 10800 counts. A 32-bit count therefore reaches about 39.7 seconds, and
// mshutter_program_timer clamps beyond that.
constexpr std::uint64_t kTimerCountsPerUs = 108;  // timer 3 at the 216 MHz core's APB clock

enum class Seq { none, g, e1c, k6, e4, e7, ed, f4, f7, m4, m7, mf7, md, unsupported };

void snapshot_isr(void*);
void flash_ready_isr(void*);

SYSTIM now() {
  SYSTIM t{};
  get_tim(&t);
  return t;
}
// Joins both halves before subtracting, so a carry out of ltime does no harm: from {0, 0xfffffff0}
// to {1, 0x10} is 32. The earlier time goes first, and the result keeps the low 32 bits.
UW ms_between(const SYSTIM& a, const SYSTIM& b) {
  const std::uint64_t x = (std::uint64_t{a.utime} << 32) | a.ltime, y = (std::uint64_t{b.utime} << 32) | b.ltime;
  return static_cast<UW>(y - x);
}

struct Timing {
  UB strobe_pending = 0, flash_on = 0, exposure_frame = 0;
  UW mframe = 0, snap_count = 0, irq_diff = 0;
  // Exposure time in microseconds, indexed by sensor kind. choose() fills it at step 1 and
  // compares against the kept value on later frames, so a shutter index that changes during the
  // capture does not move the limit.
  std::array<UW, 256> mthreshold{};
  UW exp_us = 0;
  UH mdelay = 0;
  UW strobe_start = 0, strobe_end = 0, strobe_offset = 0;
  UW timer_count = 0;  // timer 3's count for the exposure (0: none to time)
  UW done = 1;
  SYSTIM t_start{}, t_first{}, t_exp_start{}, t_exp_end{}, t_done{};
};

// The lines of the board wiring this capture uses (0xff: not wired).
struct Wiring {
  UB strobe = 0xff, ready = 0xff, trigger = 0xff;
  UB ready_type = 0, trigger_type = 0;
  UB fired = 0, use_strobe = 0, flash50 = 0;
};

struct Snapshot {
  UB running = 0;
  H task = 0, flag = 0;
};

struct MyFlash {
  alignas(8) UB stack[1024] = {};
  H task = 0, flag = 0;
  UW armed = 0, created = 0;
};

struct Still {
  Timing t;
  Wiring w;
  Snapshot snap;
  MyFlash flash;
  UB pics_left = 3;
  // 0xff selects the default pulse of 3 in myflash_task; other values go to dly_tsk as they are.
  UB pulse_len = 0xff;
  bool in_capture = false;
  // Kind 4 with a fitted mechanical shutter it cannot use: E4 for the whole
  // capture, whatever the flash.
  bool e4_fallback = false;
  // Frames spent waiting. begin_picture clears it, and so does a recorder that turns ready, so the
  // wait for the recorder and the wait for the raw picture each get their own allowance.
  UW hold = 0;
  Seq seq = Seq::none;
  // The flash sequences: the raw capture started at step 1 (the zoom is
  // past the timing's row limit).
  bool f_early = false;
  // The mechanical sequences: a finished poll waiting for its frame.
  bool m_finished = false;
  // Raw capture poll.
  UB raw_pending = 0, raw_seen = 0, last_enc_state = 0;
  UW last_jpeg = 0, last_dsp_count = 0;
};
// Shared by the per-frame steps, the "Snapshot" and flash tasks, and the interrupt handlers. A
// change to a field's meaning has to be followed through all of them.
Still g;
img_raw_source_fn g_raw_source = nullptr;

// The still tone curve: linear 10-bit on each of the three 256-entry
// channels, no tail.
constexpr std::array<UB, IMG_TONE_CURVE_BYTES> kStillTone = [] {
  std::array<UB, IMG_TONE_CURVE_BYTES> t{};
  for (int i = 0; i < 768; ++i) {
    // Widens 8 bits to 10 by repeating the top two bits at the bottom, so both ends are reached: 0
    // gives 0, 128 gives 514 and 255 gives 1023. Each value is stored low byte first.
    const int v = (i % 256) * 4 + (i % 256) / 64;
    t[static_cast<std::size_t>(2 * i)] = static_cast<UB>(v & 0xff);
    t[static_cast<std::size_t>(2 * i + 1)] = static_cast<UB>(v >> 8);
  }
  return t;
}();

// The still colour set-up of subsystem 17: recorded, 0.
int adj_still_color_setup(UW w0, UW w1) { return mw_pending_answer("adj_still_color_setup", 0, w0, w1, 0); }

int sensor_kind() {
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  return cfg.cfg1;
}

// A count of 0 is taken as a single picture, and the cap keeps the burst within the exposures that
// exp_still is indexed for.
UB burst_total() { return std::min<UB>(img_ctx.burst_total == 0 ? 1 : img_ctx.burst_total, IMG_STILL_MAX_BURST); }

// Pictures are counted down, so the index is total minus left: in a burst of 3, pics_left of 3, 2,
// 1 picks entries 0, 1, 2. The clamp covers a count that does not fit the total, such as 3 left of
// 1, which would give -2.
const img_exposure_t& picture_exposure(const img_aaa_result_t& r) {
  int i = img_ctx.burst_flag != 0 ? burst_total() - g.pics_left : 0;
  i = std::clamp(i, 0, IMG_STILL_MAX_BURST - 1);
  return r.exp_still[i];
}
// Byte 12 of the exposure record.
UB flash_setting(const img_exposure_t& e) { return reinterpret_cast<const UB*>(&e)[12]; }

void apply_strobe(UB enable, UH start, UH end) {
  if (g.w.strobe == 0xff) return;
  const sensor_strobe_rec rec{enable, 1, start, end};
  sensor_strobe_trigger(&rec);
}

// Blocks the calling task through two dly_tsk(2) waits, so it must run in task context and not
// from an interrupt handler.
void flash_pulse() {
  sensor_strobe_config(1);
  dly_tsk(2);
  sensor_strobe_enable(1);
  dly_tsk(2);
  sensor_strobe_enable(0);
}

void capture_window() {
  const sensor_zoom_row* row = sensor_get_current_row();
  if (row == nullptr) return;
  // The window's end coordinates are inclusive, hence the -1: x 8 with width 1920 ends at 1927.
  vin_set_window(row->window_x, row->window_y, row->window_x + row->window_width - 1u,
                 row->window_y + row->window_height - 1u);
}

// The still colour set-up: computed, or the kept tables again.
void still_color(const img_aaa_result_t& r) {
  if (img_ctx.color_select == 0) {
    UW w[2] = {};
    // Passes the still white balance gains on as two raw words, so wb_still must not grow beyond 8
    // bytes.
    std::memcpy(w, r.wb_still, sizeof r.wb_still);
    adj_still_color_setup(w[0], w[1]);
  } else {
    img_set_color_select(img_ctx.color_select);
  }
}

// The still pipeline set-up of a picture.
void still_iq(const img_aaa_result_t& r) {
  UH agc = 0;
  sensor_get_agc(&agc);
  adj_still_iq_setup(agc);
  still_color(r);
  img_set_tone_curve(IMG_MODE_STILL, kStillTone.data());
  img_set_wb_gain(IMG_MODE_STILL, r.wb_still);
}

void still_setup(const img_aaa_result_t& r) {
  img_unpack_bad_pixel_map(IMG_MODE_STILL);
  img_set_exposure(IMG_MODE_STILL, &picture_exposure(r));
  still_iq(r);
  img_update_exif_info();
}

// A GPIO line's interrupt number is the line plus 0x20, the same offset img_still_capture_init
// uses when it requests the handler.
void rearm_trigger() {
  if (g.w.trigger == 0xff) return;
  irq_disable(g.w.trigger + 0x20, img_flash_handler);
  irq_enable(g.w.trigger + 0x20, img_flash_handler);
  sensor_strobe_config(1);
}

void flash_off() {
  sensor_flash_enable(0, 1);
  if (g.w.trigger != 0xff) irq_disable(g.w.trigger + 0x20, img_flash_handler);
  sensor_strobe_enable(0);
  // img_flash_handler arms the flash task only while this is 0, so clearing it here lets the next
  // picture's trigger fire again.
  g.w.fired = 0;
}

// The board GPIO E4 and F4 drive by hardware version.
void board_gpio() {
  UW hw = 0;
  AMP_system_cmd(0xb0000002u, reinterpret_cast<VP_INT>(&hw), 0);
  const int line = hw == 0x302u ? 41 : hw == 0x303u ? 57 : -1;
  // Other hardware versions leave the GPIOs untouched.
  if (line < 0) return;
  gpio_config(line, GPIO_FUNC_OUT);
  gpio_set(line);
}

// The capture's first picture loads pictures left; every picture clears
// the hold and capture done.
void begin_picture() {
  // The flag keeps later pictures of a burst from reloading the count that next_picture has
  // lowered. finish() clears it, so the next capture loads afresh.
  if (!g.in_capture) {
    g.in_capture = true;
    g.pics_left = img_ctx.burst_flag != 0 ? burst_total() : 1;
    img_ctx.pics_left = g.pics_left;
  }
  g.hold = 0;
  g.t.done = 0;
}

// Callers check that more than one picture is left first, so the unsigned count does not go below
// 1 here.
void next_picture() {
  --g.pics_left;
  img_ctx.pics_left = g.pics_left;
}

void start_picture(const img_aaa_result_t& r, Seq s) {
  begin_picture();
  const UB flash = flash_setting(picture_exposure(r));
  if (s == Seq::g || s == Seq::e4 || s == Seq::e7 || s == Seq::ed) apply_strobe(0, 0, 0);
  // Settings above 50 are not strobed by the video input; electronic() gives a software pulse at
  // step 5 while this is set. It stays set through a burst until finish() clears it.
  if (flash > 50) g.t.strobe_pending = 1;
  if (s == Seq::e1c || s == Seq::ed) {
    if (g.w.use_strobe != 0 || s == Seq::ed) rearm_trigger();
  }
  if (s == Seq::e4 || s == Seq::e7 || s == Seq::ed) sensor_still_setup_hook();
  g.t.t_start = now();
  img_set_vignette_compensation(IMG_MODE_STILL, nullptr);
  // Sequence k6 switches the sensor mode at step 2 instead, after its image set-up has been
  // loaded.
  if (s != Seq::k6) set_sensor_mode(kStillSensorMode);
}

// The common end of the sequences, reached on success and on a hold that lasted too long. It
// undoes what the given sequence switched on and returns 1, the step's answer for a capture that
// is over.
int finish(const img_aaa_result_t& r, Seq s) {
  g.t.t_done = now();
  printk("Consumption time is %d", static_cast<int>(ms_between(g.t.t_start, g.t.t_done)));
  // Moves the start mark up to the end of this picture, so a later difference does not include the
  // time just reported.
  g.t.t_start = g.t.t_done;
  img_ctx.pictures_taken = 0;
  img_restore_video_window();
  g.t.done = 1;
  // Puts the preview's white balance back into the context after the still gains were used for the
  // picture.
  std::memcpy(img_ctx.wb_video, r.wb_video, sizeof img_ctx.wb_video);
  if (s == Seq::g || s == Seq::e4 || s == Seq::e7 || s == Seq::ed) apply_strobe(0, 0, 0);
  g.t.strobe_pending = 0;
  if (s == Seq::e1c && g.w.use_strobe != 0) flash_off();
  if (s == Seq::e1c) g.w.flash50 = 0;
  if (s == Seq::e4 || s == Seq::e7 || s == Seq::ed || s == Seq::f4 || s == Seq::f7) sensor_still_restore_hook();
  if (s == Seq::f4 || s == Seq::f7) {
    sensor_strobe_config(1);
    sensor_strobe_enable(0);
  }
  if (s == Seq::e4 || s == Seq::f4 || s == Seq::f7) board_gpio();
  if (s == Seq::md) {
    mw_recorder_cmd(kRecStillEnd, 0, 0);
    lens_mshutter_ctrl(0);
  }
  if (s == Seq::m4 || s == Seq::m7 || s == Seq::mf7) {
    lens_mshutter_ctrl(0);
    irq_disable(kSnapshotLine, snapshot_isr);
    // Zero frame counts make the next capture begin at its frame 1. A zero exposure frame makes it
    // wait until the "Snapshot" task has measured the interrupt timing again.
    g.t.exposure_frame = 0;
    g.t.mframe = 0;
    g.t.snap_count = 0;
  }
  if (s == Seq::k6) {
    // This sequence waits before telling the recorder that the still has ended, which blocks the
    // caller for the whole delay.
    dly_tsk(165);
    mw_recorder_cmd(kRecStillEnd, 0, 0);
  }
  if (s == Seq::ed) mw_recorder_cmd(kRecStillEnd, 0, 0);
  g.in_capture = false;
  return 1;
}

// One more frame of holding: true when the hold has lasted too long.
bool held_too_long(const char* what) {
  if (++g.hold < IMG_STILL_HOLD_FRAMES) return false;
  printk("still capture: %s after %u frames, capture ended", what, static_cast<unsigned>(g.hold));
  return true;
}

// Sequence G and the electronic sequences that differ from it in detail.
int electronic(img_ctx_t& ctx, const img_aaa_result_t& r, Seq s) {
  const UW n = ctx.step_counter;
  const UB flash = flash_setting(picture_exposure(r));
  if (n == 1) {
    start_picture(r, s);
    return 0;
  }
  if (n == 2) {
    // This sequence did not set the sensor mode at step 1, so the image settings go in first, then
    // the mode, then the exposure.
    if (s == Seq::k6) {
      still_iq(r);
      img_unpack_bad_pixel_map(IMG_MODE_STILL);
      set_sensor_mode(kStillSensorMode);
      img_set_exposure(IMG_MODE_STILL, &picture_exposure(r));
      img_update_exif_info();
    } else if (s != Seq::e1c) {
      if (s == Seq::ed) img_set_vignette_compensation(IMG_MODE_STILL, nullptr);
      still_setup(r);
    }
    return 0;
  }
  if (n == 3) {
    // Sequence e1c does its still set-up one frame later than the others, which did it at step 2.
    if (s == Seq::e1c) still_setup(r);
    return 0;
  }
  if (n == 4) {
    if (mw_recorder_cmd(kRecBusy, 0, 0) != 0) {
      if (held_too_long("recorder not ready")) return finish(r, s);
      // The counter goes back by one so that, once the caller advances it, step 4 asks the
      // recorder again instead of moving on without a started capture.
      ctx.step_counter = 3;
      return 0;
    }
    sensor_update_binning(1);
    int kind = 1;
    if (s == Seq::k6) kind = 0;
    if (s == Seq::e1c && g.w.use_strobe != 0) kind = 2;
    img_raw_capture_start(kind);
    capture_window();
    g.hold = 0;
    return 0;
  }
  if (n == 5) {
    if (s == Seq::k6 || s == Seq::e1c) return 0;
    if (s == Seq::e7) {
      UB st[4] = {};
      img_get_dzoom_status(st);
    }
    // strobe_pending was set at step 1 from the same setting. The second test also looks at the
    // current setting for the sequences other than g.
    if (g.t.strobe_pending != 0 || (s != Seq::g && flash > 50)) flash_pulse();
    if (s == Seq::e4) board_gpio();
    return 0;
  }
  if (n == 6) {
    if (s == Seq::e1c && g.w.flash50 != 0) flash_pulse();
    hmi_send_msg(kExposureDone);
    return 0;
  }
  // The flash level is set before the flash is enabled. This step does not return: it goes on to
  // the first poll below.
  if (n == 7 && (s == Seq::ed || (s == Seq::e1c && g.w.use_strobe != 0))) {
    sensor_flash_level(flash);
    if (s == Seq::e1c) sensor_flash_enable(1, 1);
  }
  img_raw_progress_t p{};
  img_raw_capture_poll(&p);
  if (p.finished == 0) {
    if (held_too_long("raw picture not finished")) return finish(r, s);
    return 0;
  }
  // More pictures are taken only when no frame burst is running; otherwise a finished poll ends
  // the capture whatever the count says.
  if (p.burst_running == 0 && g.pics_left > 1) {
    next_picture();
    if (s == Seq::e1c && g.w.use_strobe != 0) flash_off();
    // start_picture does the work of step 1 right here, so the next call has to enter at step 2.
    ctx.step_counter = 1;
    start_picture(r, s);
    return 0;
  }
  return finish(r, s);
}

// The poll of a raw picture: the capture's end, the next picture of a
// burst, or nothing yet (0). may_end: the sequence has reached the frame
// from which it ends.
enum class Poll { waiting, next, end };
Poll poll_picture(bool may_end) {
  img_raw_progress_t p{};
  img_raw_capture_poll(&p);
  // The poll reports a finish once, on the change to idle. It is remembered here because it can
  // come before the frame from which the sequence may end, and would otherwise be lost.
  if (p.finished != 0) g.m_finished = true;
  if (!g.m_finished || !may_end) {
    // Frames spent waiting for may_end count towards the hold limit too, even when the picture is
    // already finished.
    if (held_too_long("raw picture not finished")) return Poll::end;
    return Poll::waiting;
  }
  g.m_finished = false;
  if (p.burst_running == 0 && g.pics_left > 1) return Poll::next;
  return Poll::end;
}

// Length added to the strobe start. With a start of 100, setting 1 ends at 101, setting 2 at 102
// and the remaining settings at 113.
UB strobe_end_of(UB flash) { return flash == 1 ? 1 : flash == 2 ? 2 : 13; }

void arm_strobe() {
  apply_strobe(1, static_cast<UH>(g.t.strobe_start), static_cast<UH>(g.t.strobe_end));
}

// F4 / F7: an electronic still with the flash strobed by the video input
// during the exposure.
int flash_sequence(img_ctx_t& ctx, const img_aaa_result_t& r, Seq s) {
  const UW n = ctx.step_counter;
  const UB flash = flash_setting(picture_exposure(r));
  // A core above 180 MHz starts the raw capture at step 3 instead of 4 and polls from step 6
  // instead of 7.
  const bool fast = get_core_freq() > 180000000u;
  if (n == 1) {
    begin_picture();
    g.m_finished = false;
    g.t.flash_on = flash;
    apply_strobe(0, 0, 0);
    if (g.w.trigger != 0xff && g.w.trigger != 0) irq_enable(g.w.trigger + 0x20, img_flash_handler);
    sensor_strobe_timing st{};
    const bool valid = sensor_get_strobe_timing(img_ctx.strobe_sel, &st) == 0 && st.a != 0;
    if (!valid) {
      printk(s == Seq::f4 ? "mt9p001_e_shutter_with_flash is INVALID!!!!" : "mt9p401_e_shutter_with_flash is INVALID!!!!");
      // Without a usable record the timing is all zero: the capture is not started early and the
      // strobe start comes from the offset alone.
      st = sensor_strobe_timing{};
    }
    // Timing record: valid, row limit, start below and past the limit.
    g.f_early = valid && st.b < sensor_get_zoom_step();
    UW start = st.c;
    if (g.f_early) {
      sensor_update_binning(1);
      img_raw_capture_start(2);
      start = st.d;
    }
    start += g.t.strobe_offset;
    g.t.strobe_offset = 0;
    printk("pipe_ctrl->ae_info_still[0].flash=%d", int{flash});
    g.t.strobe_start = start;
    g.t.strobe_end = start + strobe_end_of(flash);
    sensor_strobe_config(1);
    sensor_strobe_enable(0);
    g.t.t_start = now();
    img_set_vignette_compensation(IMG_MODE_STILL, nullptr);
    img_unpack_bad_pixel_map(IMG_MODE_STILL);
    return 0;
  }
  if (n == (fast ? 3u : 4u)) {
    if (!g.f_early) {
      sensor_update_binning(1);
      img_raw_capture_start(0);
    }
    capture_window();
  }
  if (n == 4) {
    still_setup(r);
    // A normal start arms the strobe here. An early one does so a frame later, at step 5.
    if (!g.f_early && flash != 0 && g.w.trigger != 1) arm_strobe();
  }
  if (n == 5 && g.f_early && flash != 0) arm_strobe();
  if (n == 6) {
    set_sensor_mode(15);
    // The strobe must stay armed across this delay; switching it off sooner would cut the window
    // short. The caller is blocked meanwhile.
    dly_tsk(90);
    apply_strobe(0, 0, 0);
  }
  if (n == 7) hmi_send_msg(kExposureDone);
  if (n < (fast ? 6u : 7u)) return 0;
  // Polling begins before step 9 so that the single finished report is caught, but the picture may
  // not end before step 9.
  switch (poll_picture(n >= 9)) {
    case Poll::waiting: return 0;
    case Poll::next:
      next_picture();
      ctx.step_counter = 1;
      // Runs step 1 of the next picture in the same frame. The recursion is one level deep,
      // because step 1 returns at once.
      return flash_sequence(ctx, r, s);
    case Poll::end: break;
  }
  return finish(r, s);
}

// M4 / M7 / MF7: the mechanical shutter, timed by the "Snapshot" task from
// the sensor's frame interrupts; frames counted here.
int mechanical_sequence(const img_aaa_result_t& r, Seq s) {
  // Counts calls, not the context's step counter. With an exposure frame of 2, the raw capture
  // starts at frame 2, the exposure is loaded at 4, polling begins at 5 and the picture may end
  // from 8.
  const UW f = ++g.t.mframe;
  const img_exposure_t& e = picture_exposure(r);
  if (f == 1) {
    // Every picture, as in G: the "Snapshot" task times its first
    // interrupt from here.
    g.t.t_start = now();
    begin_picture();
    g.m_finished = false;
    irq_disable(kSnapshotLine, snapshot_isr);
    irq_enable(kSnapshotLine, snapshot_isr);
    img_set_vignette_compensation(IMG_MODE_STILL, nullptr);
    // Must follow begin_picture, since the timer count depends on how many pictures of the burst
    // are left.
    mshutter_program_timer(e);
    return 0;
  }
  // Written by the "Snapshot" task at its first interrupt. Later pictures of a burst keep the
  // value, as finish() is what clears it.
  const UW ef = g.t.exposure_frame;
  if (ef == 0) {
    // No sensor interrupt has set the exposure frame yet.
    if (held_too_long("no sensor frame interrupt")) return finish(r, s);
    return 0;
  }
  if (f == ef) {
    if (mw_recorder_cmd(kRecBusy, 0, 0) != 0) {
      if (held_too_long("recorder not ready")) return finish(r, s);
      // The increment at the top of the next call brings the count back to ef, so this frame is
      // repeated until the recorder is ready.
      g.t.mframe = ef - 1;
      return 0;
    }
    g.hold = 0;
    lens_info_t li{};
    lens_get_info(&li);
    g.t.mdelay = static_cast<UH>(li.mshutter_time / 1000u);
    UW t = 0;
    sensor_get_shutter_time(e.shutter, &t);
    g.t.exp_us = t >> 9;
    int kind = 0;
    if (g.t.mdelay >= g.t.exp_us) {
      sensor_update_binning(1);
      kind = 1;
    }
    img_raw_capture_start(kind);
    if (const sensor_zoom_row* row = sensor_get_current_row(); row != nullptr)
      vin_set_window(row->window_x, 0, row->window_x + row->window_width - 1u, row->window_height - 1u);
    still_iq(r);
    return 0;
  }
  if (f == ef + 2) {
    img_set_exposure(IMG_MODE_STILL, &e);
    img_update_exif_info();
    capture_window();
    hmi_send_msg(kExposureDone);
    return 0;
  }
  if (f < ef + 3) return 0;
  switch (poll_picture(f >= ef + 6)) {
    case Poll::waiting: return 0;
    case Poll::next:
      next_picture();
      irq_disable(kSnapshotLine, snapshot_isr);
      // The next call becomes frame 1 again, which enables the interrupt disabled above. The
      // shutter is released now so that the next picture can be exposed.
      g.t.mframe = 0;
      g.t.snap_count = 0;
      lens_mshutter_ctrl(0);
      return 0;
    case Poll::end: break;
  }
  return finish(r, s);
}

// MD: the mechanical shutter of kind 0x0d, on the step counter.
int md_sequence(img_ctx_t& ctx, const img_aaa_result_t& r) {
  const UW n = ctx.step_counter;
  const img_exposure_t& e = picture_exposure(r);
  if (n == 1) {
    begin_picture();
    g.m_finished = false;
    // The ready line's handler closes the mechanical shutter, so it has to be enabled before the
    // flash is triggered at step 6.
    if (g.w.ready != 0xff) {
      irq_disable(g.w.ready + 0x20, flash_ready_isr);
      irq_enable(g.w.ready + 0x20, flash_ready_isr);
    }
    rearm_trigger();
    g.t.t_start = now();
    img_unpack_bad_pixel_map(IMG_MODE_STILL);
    img_set_tone_curve(IMG_MODE_STILL, kStillTone.data());
    img_set_wb_gain(IMG_MODE_STILL, r.wb_still);
    img_set_vignette_compensation(IMG_MODE_STILL, nullptr);
    return 0;
  }
  if (n == 2) {
    set_sensor_mode(kStillSensorMode);
    img_set_exposure(IMG_MODE_STILL, &e);
    lens_info_t li{};
    lens_get_info(&li);
    printk("shutter_index = %d, delay_us = %d", int{e.shutter}, int{li.mshutter_time});
    sensor_mshutter_setup(e.shutter, li.mshutter_time);
    UH agc = 0;
    sensor_get_agc(&agc);
    adj_still_iq_setup(agc);
    if ((ctx.capture_flags & 0x20) != 0) {
      static constexpr H kZero[4] = {};
      img_set_black_level(kZero);
    }
    still_color(r);
    img_update_exif_info();
    return 0;
  }
  if (n == 3) return 0;
  if (n == 4) {
    if (mw_recorder_cmd(kRecBusy, 0, 0) != 0) {
      if (held_too_long("recorder not ready")) return finish(r, Seq::md);
      ctx.step_counter = 3;
      return 0;
    }
    g.hold = 0;
    sensor_update_binning(1);
    img_raw_capture_start(0);
    capture_window();
    return 0;
  }
  if (n == 5) return 0;
  if (n == 6) {
    if (g.w.trigger == 0xff) {
      sensor_flash_enable(1, 0);
    } else {
      // With a trigger line wired, the level is set first and the flash is enabled with a
      // different mode argument.
      sensor_flash_level(flash_setting(e));
      sensor_flash_enable(1, 2);
    }
    printk("---- Trigger SSG ----");
    hmi_send_msg(kExposureDone);
    return 0;
  }
  // From step 7 on there is no minimum frame: the first finished poll ends the picture.
  switch (poll_picture(true)) {
    case Poll::waiting: return 0;
    case Poll::next:
      next_picture();
      // Both flash interrupts are off and the shutter is released before step 1 runs again, which
      // enables them anew.
      if (g.w.ready != 0xff) irq_disable(g.w.ready + 0x20, flash_ready_isr);
      if (g.w.trigger != 0xff) irq_disable(g.w.trigger + 0x20, img_flash_handler);
      sensor_strobe_enable(0);
      lens_mshutter_ctrl(0);
      ctx.step_counter = 1;
      return md_sequence(ctx, r);
    case Poll::end: break;
  }
  return finish(r, Seq::md);
}

// Runs on each frame, so a choice must hold for the whole capture. A refused mechanical shutter is
// remembered by clearing flag 0x10, and for kind 4 also by e4_fallback.
Seq choose(img_ctx_t& ctx, const img_aaa_result_t& r, int kind) {
  const UB flash = flash_setting(picture_exposure(r));
  if (!g.in_capture) g.e4_fallback = false;
  if (kind == 4 && g.e4_fallback) return Seq::e4;
  bool mech = (ctx.capture_flags & 0x10) != 0;
  if (mech && ctx.step_counter == 1) {
    UH idx = 0;
    UW t = 0;
    sensor_get_shutter_index(&idx);
    sensor_get_shutter_time(idx, &t);
    // Shutter times here are in 1/512 us, so the shift by 9 gives microseconds: 512000 becomes
    // 1000.
    g.t.mthreshold[static_cast<std::size_t>(kind) & 0xff] = t >> 9;
  }
  if (mech) {
    lens_info_t li{};
    lens_get_info(&li);
    // The exposure must be longer than the lens's t5: with t5 at 2000, an exposure of 4000 us
    // stays mechanical, while 2000 or 1000 goes electronic.
    if (li.t5 >= g.t.mthreshold[static_cast<std::size_t>(kind) & 0xff]) {
      // Not usable for this exposure: the rest of the capture is electronic.
      ctx.capture_flags = static_cast<UH>(ctx.capture_flags & ~0x10u);
      mech = false;
      if (kind == 4) {
        g.e4_fallback = true;
        // Returning here skips the flash test below, which would pick f4 for a setting from 1 to
        // 50.
        return Seq::e4;
      }
    }
  }
  // Setting 0 means no flash, 1 to 50 choose the strobed sequences, and larger values use a
  // software pulse in the electronic ones.
  const bool strobe = flash >= 1 && flash <= 50;
  switch (kind) {
    case 4: return mech ? Seq::m4 : strobe ? Seq::f4 : Seq::e4;
    case 6: return Seq::k6;
    case 7: return mech ? (strobe ? Seq::mf7 : Seq::m7) : strobe ? Seq::f7 : Seq::e7;
    case 0x0d: return mech ? Seq::md : Seq::ed;
    case 0x1c: return mech ? Seq::unsupported : Seq::e1c;
    case 0x10: case 0x11: case 0x12: case 0x17: case 0x1b: case 0x1f: case 0x20: case 0x21: return Seq::g;
    default: return Seq::none;
  }
}

// ------------------------------------------------------------ tasks

void snapshot_isr(void*) {
  // The i-prefixed call is the one allowed in interrupt context. The timing work is left to the
  // task, since it needs waits.
  if (g.snap.flag > 0) iset_flg(g.snap.flag, kBit1);
  irq_clear_edge(kSnapshotLine);
}

void flash_ready_isr(void*) {
  // Closes the shutter directly in the interrupt, without waiting for a task to be scheduled.
  lens_mshutter_ctrl(1);
  if (g.w.ready != 0xff) irq_clear_edge(g.w.ready + 0x20);
}

void snapshot_task(VP_INT) {
  g.snap.running = 1;
  while (g.snap.running != 0) {
    FLGPTN got = 0;
    if (wai_flg(g.snap.flag, kBit1, TWF_ORW, &got) != E_OK) {
      // The delay keeps a failing wait from turning the loop into a busy spin.
      dly_tsk(10);
      continue;
    }
    const UW count = ++g.t.snap_count;
    const SYSTIM at = now();
    const bool later = img_ctx.burst_flag != 0 && img_ctx.pictures_taken > 1;
    // Only the capture's first picture measures how far the interrupt lies from the start mark and
    // corrects the shutter time; later burst pictures reuse the exposure frame found here.
    if (count == 1 && !later) {
      g.t.t_first = now();
      g.t.irq_diff = ms_between(g.t.t_start, at);
      printk("vdsp_vsync_diff_time = %d", static_cast<int>(g.t.irq_diff));
      UH idx = 0;
      UW base = 0;
      sensor_get_shutter_index(&idx);
      sensor_get_shutter_time(idx, &base);
      UB frame = 2;
      sensor_set_shutter_time(0, img_still_snapshot_timing(g.t.irq_diff, base, &frame));
      g.t.exposure_frame = frame;
    }
    if (count == 3 && !later) set_sensor_mode(13);
    // A first picture exposes on the third interrupt. A later one goes by the frames
    // mechanical_sequence counts: with an exposure frame of 2, at frame 5.
    const bool expose = later ? g.t.mframe == g.t.exposure_frame + 3u : count == 3;
    if (!expose) continue;
    UH idx = 0;
    UW t = 0;
    sensor_get_shutter_index(&idx);
    sensor_get_shutter_time(idx, &t);
    // A count of 0 (exposure no longer than the shutter delay) would never
    // underflow: the shutter closes at once instead.
    if ((t >> 9) != 0 && g.t.timer_count != 0) {
      timer_enable(2);
      g.t.t_exp_start = now();
      printk("start exposure @ = %d", static_cast<int>(g.t.t_exp_start.ltime));
      FLGPTN fired = 0;
      // The task sleeps through the exposure. Frame interrupts during it merge into one pending
      // flag, so snap_count is not an exact interrupt count afterwards.
      if (timer_flag(2) > 0) wai_flg(timer_flag(2), 1, TWF_ORW, &fired);
      timer_disable(2);
      g.t.t_exp_end = now();
      printk("End exposure @ = %d", static_cast<int>(g.t.t_exp_end.ltime));
      lens_mshutter_ctrl(1);
      printk("ME shutter time is %d", static_cast<int>(ms_between(g.t.t_exp_start, g.t.t_exp_end)));
    } else {
      lens_mshutter_ctrl(1);
    }
  }
}

void myflash_task(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(g.flash.flag, kBit1, TWF_ANDW, &got) != E_OK) {
      dly_tsk(10);
      continue;
    }
    sensor_strobe_config(1);
    sensor_strobe_enable(1);
    dly_tsk(g.pulse_len == 0xff ? 3 : g.pulse_len);
    sensor_strobe_enable(0);
    if (g.flash.created != 0 && g.flash.armed != 0) {
      g.flash.armed = 0;
      // This flag was made without TA_CLR, so the task has to clear it or it would pulse again at
      // once. The pattern is ANDed in, so 0xfffffffe drops just the lowest bit.
      if (clr_flg(g.flash.flag, 0xfffffffeu) != E_OK) printk("myflash clear ENABLE flag error");
    }
  }
}

// Turns a creation error into 0, which callers can test and which also marks an unset flag.
ID make_flag(ATR attr) {
  T_CFLG f{attr, 0};
  const ER_ID id = acre_flg(&f);
  return id > 0 ? id : 0;
}

}  // namespace

// ------------------------------------------------------------ interface

void img_flash_handler(void*) {
  // Only the first trigger after fired was cleared arms the flash task; repeated edges just have
  // their interrupt cleared.
  if (g.w.fired == 0) {
    g.w.fired = 1;
    if (g.flash.task > 0 && g.flash.armed == 0) {
      g.flash.armed = 1;
      if (iset_flg(g.flash.flag, kBit1) != E_OK) {
        printk("myflash set ENABLE flag error");
        // Undone on failure, because no pulse will follow to clear it and a later trigger would
        // find the flash still armed.
        g.flash.armed = 0;
      }
    }
  }
  printk("img_flash_handler");
  if (g.w.trigger != 0xff) irq_clear_edge(g.w.trigger + 0x20);
}

// The shutter needs mshutter_time to close, so the command must come that much before the exposure
// ends. An exposure of 20000 us with a delay of 5000 us gives 15000 us, or 1620000 counts.
UW mshutter_program_timer(const img_exposure_t& e) {
  lens_info_t li{};
  lens_get_info(&li);
  UW t = 0;
  sensor_get_shutter_time(e.shutter, &t);
  const std::uint64_t us = t >> 9;
  const std::uint64_t d = li.mshutter_time;
  const bool later = img_ctx.burst_flag != 0 && g.pics_left != burst_total();
  // Stays 0 for the middle pictures of a burst, and the "Snapshot" task then closes the shutter
  // without timing.
  std::uint64_t n = 0;
  if (!later) {
    n = us > d ? us - d : 0;
  } else if (g.pics_left <= 1) {
    // The last picture of a burst: the exposure also covers one frame.
    sensor_update_line_time();
    sensor_status_t st{};
    sensor_get_status(&st);
    UH hts = 0, vts = 0;
    sensor_frame_rate_div(st.mode, st.cur_fps, &hts, &vts);
    // Each unit of line length is 12.5 ns: 2400 makes a 30000 ns line, and 1000 such lines a frame
    // of 30000 us.
    const std::uint64_t line_ns = std::uint64_t{st.line_length} * 25 / 2;
    const std::uint64_t frame_us = line_ns * vts / 1000;
    n = us + frame_us > d ? us + frame_us - d : 0;
  }
  // The product is formed in 64 bits and clamped, so a very long exposure gives the longest count
  // instead of wrapping to a short one.
  const UW count = static_cast<UW>(std::min<std::uint64_t>(n * kTimerCountsPerUs, 0xffffffffu));
  printk("[***M.SHUTTER TEST***] exposure_time = %d, mech_shutter_enable_time =%d, mech_shutter_alm_time = %d, ",
         static_cast<int>(us), static_cast<int>(d), static_cast<int>(count));
  // Loaded stopped; the "Snapshot" task starts it when the exposure opens.
  timer_disable(2);
  timer_set(2, count, count);
  g.t.timer_count = count;
  return count;
}

// Times are in 1/512 us, so 0x7d000 is 1 ms. A lag of 10 ms adds 17 ms and exposes in frame 2. A
// lag of 30 ms takes 3 ms off, then adds 33 ms, and exposes in frame 3. The negative step relies
// on unsigned wrap-around.
UW img_still_snapshot_timing(UW diff_ms, UW base, UB* frame) {
  const W d = 27 - static_cast<W>(diff_ms);
  UW t = base + static_cast<UW>(d * 0x7d000);
  UB f = 2;
  if (diff_ms >= 27) {
    f = 3;
    t += 0x1000000u + 0x1d000u;
  }
  if (frame != nullptr) *frame = f;
  return t;
}

int img_still_capture_init(void) {
  // A repeated call keeps an existing task but reads the wiring and requests the interrupts again.
  // The flag is made first because the task waits on it as soon as it is created.
  if (g.snap.task <= 0) {
    g.snap.flag = static_cast<H>(make_flag(kClearFlagAttr));
    T_CTSK t{TA_HLNG | TA_ACT, 0, snapshot_task, 14, 0x2000, nullptr};
    const ER_ID id = g.snap.flag > 0 ? acre_tsk(&t) : -1;
    if (id > 0) {
      g.snap.task = static_cast<H>(id);
      task_set_name(id, "Snapshot");
    }
  }
  sensor_board_wiring wr{};
  sensor_get_board_wiring(&wr);
  g.w.strobe = wr.entry[0][1];
  g.w.ready = wr.entry[1][1];
  g.w.ready_type = wr.entry[1][2];
  g.w.trigger = wr.entry[2][1];
  g.w.trigger_type = wr.entry[2][2];
  if (g.w.ready != 0xff) {
    gpio_config(g.w.ready, GPIO_FUNC_IN);
    irq_set_trigger(g.w.ready + 0x20, g.w.ready_type);
    irq_request(g.w.ready + 0x20, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, flash_ready_isr, nullptr);
  }
  if (g.w.trigger != 0xff) {
    gpio_config(g.w.trigger, GPIO_FUNC_IN);
    irq_set_trigger(g.w.trigger + 0x20, g.w.trigger_type);
    irq_request(g.w.trigger + 0x20, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, img_flash_handler, nullptr);
  }
  irq_request(kSnapshotLine, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, snapshot_isr, nullptr);
  if (g.flash.created == 0) {
    g.flash = MyFlash{};
    // The flag first: the task starts waiting on it at once.
    g.flash.flag = static_cast<H>(make_flag(0));
    // The kernel gives host tasks their own stacks.
    T_CTSK t{TA_HLNG | TA_ACT, 0, myflash_task, 112, sizeof g.flash.stack, nullptr};
    const ER_ID id = g.flash.flag > 0 ? acre_tsk(&t) : -1;
    if (id > 0) {
      g.flash.task = static_cast<H>(id);
      task_set_name(id, "MYFLASH task");
    }
    g.flash.created = 1;
  }
  return 0;
}

// Meant to be called once per frame with the step counter starting at 1. It returns 0 while the
// capture goes on and 1 when it is over; a null argument also counts as over.
int img_still_capture_step(img_ctx_t* ctx, img_aaa_result_t* r) {
  if (ctx == nullptr || r == nullptr) return 1;
  const int kind = sensor_kind();
  const Seq s = choose(*ctx, *r, kind);
  // These two kinds keep the flash route decided at step 1, so a new exposure result in the middle
  // of the capture cannot change which lines are armed and later switched off.
  if (ctx->step_counter == 1 && (kind == 0x0d || kind == 0x1c)) {
    const UB flash = flash_setting(picture_exposure(*r));
    g.w.use_strobe = static_cast<UB>(flash >= 1 && flash <= 50);
    g.w.flash50 = static_cast<UB>(flash > 50);
  }
  g.seq = s;
  switch (s) {
    case Seq::g:
    case Seq::e1c:
    case Seq::k6:
    case Seq::e4:
    case Seq::e7:
    case Seq::ed: return electronic(*ctx, *r, s);
    case Seq::f4:
    case Seq::f7: return flash_sequence(*ctx, *r, s);
    case Seq::m4:
    case Seq::m7:
    case Seq::mf7: return mechanical_sequence(*r, s);
    case Seq::md: return md_sequence(*ctx, *r);
    case Seq::unsupported:
      if (ctx->step_counter == 1) printk("FUNCTION NOT SUPPORTED!!!!!");
      return 0;
    case Seq::none: return 0;
  }
  return 0;
}

void img_still_get_state(img_still_state_t* out) {
  if (out == nullptr) return;
  *out = img_still_state_t{};
  out->pics_left = g.pics_left;
  out->strobe_pending = g.t.strobe_pending;
  out->fired = g.w.fired;
  out->use_strobe = g.w.use_strobe;
  out->flash50 = g.w.flash50;
  out->exposure_frame = g.t.exposure_frame;
  out->done = g.t.done;
  out->hold_frames = g.hold;
  out->snap_count = g.t.snap_count;
  out->irq_diff_ms = g.t.irq_diff;
  out->pulse_ms_setting = g.pulse_len;
  out->snapshot_task = g.snap.task;
  out->snapshot_flag = g.snap.flag;
  out->myflash_task = g.flash.task;
  out->myflash_flag = g.flash.flag;
  out->myflash_armed = g.flash.armed;
}

void img_still_set_pulse_len(UB ms) { g.pulse_len = ms; }
void img_still_set_pics_left(UB n) { g.pics_left = n; }

void img_still_reset(void) {
  g = Still{};
  g_raw_source = nullptr;
}

// A null function goes back to reading the encoder.
void img_still_set_raw_source(img_raw_source_fn fn) { g_raw_source = fn; }

// ------------------------------------------------------------ raw capture

int img_raw_capture_start(int kind) {
  // The record lives on this stack frame, so its address must not be used once the command has
  // returned.
  const UB rec[2] = {static_cast<UB>(kind), 0};
  return mw_recorder_cmd(kRecRawCapture, 0, reinterpret_cast<VP_INT>(rec));
}

void img_raw_read(img_raw_reading_t* out) {
  if (out == nullptr) return;
  // An installed source replaces the encoder reading completely and is responsible for filling all
  // the fields.
  if (g_raw_source != nullptr) {
    g_raw_source(out);
    return;
  }
  dsp_encode_msg_t m{};
  iav_get_encode_msg(&m);
  *out = {iav_get_encode_op_mode(), iav_get_encode_state(0), iav_get_total_jpeg_pics(), m.total_still_pic_counter};
}

// Works on changes since the previous call, so each call consumes them. A second caller polling in
// between could take the finished report away from the running sequence.
int img_raw_capture_poll(img_raw_progress_t* out) {
  (void)now();
  img_raw_reading_t d{};
  img_raw_read(&d);
  const int op = d.op_mode;
  const UB state = static_cast<UB>(d.enc_state);
  const UW p = d.jpeg_pics;
  const UW counter = d.still_counter;
  // A picture count that falls back to 0 after being non-zero is treated as a restarted counter
  // and still marks a raw picture as pending.
  if (p == 0 && g.raw_seen != 0) {
    g.raw_pending = 1;
    g.raw_seen = 0;
  } else {
    if (p > g.last_jpeg) g.raw_pending = 1;
    if (p != 0) g.raw_seen = 1;
  }
  // A pending picture is logged once the still counter has grown as well, so one signal alone is
  // not enough.
  if (counter > g.last_dsp_count && g.raw_pending != 0) {
    g.raw_pending = 0;
    printk("@@@@@One more raw captured, time:%d @@@@@", static_cast<int>(now().ltime));
  }
  g.last_jpeg = p;
  g.last_dsp_count = counter;
  if (out != nullptr) {
    // Two encoded pictures make one capture: a count of 5 gives 2.
    out->pictures = p / 2;
    // True for one poll, when the encoder goes from busy to idle with pictures counted. States 2,
    // 2, 0, 0 with a non-zero count report it at the third poll and not at the fourth.
    out->finished = static_cast<UB>(op == RJPEG_MODE && state == 0 && p != 0 && g.last_enc_state != 0);
    out->burst_running = img_frame_burst_running();
  }
  g.last_enc_state = state;
  return 0;
}

// Modes outside the table, such as 2, 7 or 15, give -1, which img_restore_video_window takes as
// nothing to restore.
int img_sensor_mode_of_pipeline(int pipeline_mode) {
  static constexpr std::array<std::pair<int, int>, 13> kModes = {
      {{1, 0}, {3, 1}, {4, 2}, {5, 3}, {6, 4}, {8, 5}, {9, 6}, {10, 7}, {11, 8}, {12, 9}, {13, 10}, {14, 11},
       {16, 18}}};
  for (auto [pipe, sensor] : kModes)
    if (pipe == pipeline_mode) return sensor;
  return -1;
}

int img_restore_video_window(void) {
  const int sensor = img_sensor_mode_of_pipeline(img_get_cur_mode());
  if (sensor < 0) return 0;
  if (set_sensor_mode(sensor) < 0) return -1;
  // The window is read from the sensor's current row, so it has to come after the mode switch;
  // otherwise the still mode's window would be set again.
  capture_window();
  return 0;
}
