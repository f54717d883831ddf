// Frame-rate monitors: VDSP (encoder frame timing), AVSYNC (recorded audio
// against video), VOUT (playback audio against video output) and VOUT2
// (recovers a stalled video output).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "monitor_base.h"
#include "mw/deps.h"
#include "mw/util.h"
#include "soc/bus.h"

namespace {

using mwmon::Base;

// ---------------------------------------------------------------- shared
struct Callbacks {
  // Slots hold the caller's pointers and not copies, so a registered struct must stay alive until
  // it is removed.
  std::array<mw_mon_cb_t*, 3> slot{};
  // Takes the first free slot and returns -1 when all three are in use. Duplicates are not looked
  // for: a struct added twice fills two slots and has its function called twice per event.
  int add(mw_mon_cb_t* cb) {
    for (auto& s : slot)
      if (s == nullptr) {
        s = cb;
        return 0;
      }
    return -1;
  }
  // Clears every slot that holds this pointer, so one call also undoes a double add. An unknown
  // pointer still gives 0.
  int del(mw_mon_cb_t* cb) {
    for (auto& s : slot)
      if (s == cb) s = nullptr;
    return 0;
  }
  // The enabled flag is read at each event, so an owner can mute its callback without removing it.
  void call(int event) const {
    for (auto* s : slot)
      if (s != nullptr && s->enabled != 0 && s->fn != nullptr) s->fn(event);
  }
};

// Frame duration in ticks of the external audio clock.
double duration_ticks(std::int32_t code, std::uint32_t per_event, bool avsync) {
  // Worked example: code 0 with one frame per event and a 90000 Hz clock gives 1001 / 30000 *
  // 90000 = 3003 ticks.
  double secs = mw_mon_frame_seconds(code, avsync);
  // Starts at zero so that the normal rate stands unless the recorder writes something else here;
  // a nonzero answer replaces the coded rate with 27.5 frames per second.
  std::uint32_t mode27 = 0;
  mw_recorder_cmd(0xba00207eu, 0, reinterpret_cast<VP_INT>(&mode27));
  if (mode27 != 0) secs = 1.0 / 27.5;
  return secs * per_event * get_ext_audio_clk_freq();
}

// A wait that fails at once (no DSP mode yet) must not spin the monitor and
// starve the less urgent tasks: sleep out one frame period from its start.
void rest_after_failed_wait(std::uint32_t start, std::int32_t code, bool avsync) {
  // Code -1 gives 33.37 ms, rounded to 33. The lower bound of 1 ms keeps the sleep from being
  // zero.
  const auto ms = std::lround(mw_mon_frame_seconds(code, avsync) * 1000.0);
  mwmon::sleep_rest(start, static_cast<std::uint32_t>(std::max(1L, ms)));
}

// 32-bit stamps that wrap: a smaller value after one whose top nibble is 0xf.
struct Unwrap {
  // Extends the stamps to 64 bits so that callers can subtract them directly. After 0xffffff00, a
  // raw 0x100 becomes 0x100000100, a step of 0x200. A smaller value after any other top nibble
  // passes through as a real step backwards. The flag describes the latest feed only.
  std::uint32_t last = 0;
  std::int64_t high = 0;
  bool wrapped = false;
  std::int64_t feed(std::uint32_t v) {
    wrapped = v < last && (last >> 28) == 0xf;
    if (wrapped) high += std::int64_t{1} << 32;
    last = v;
    return high + v;
  }
};

// ---------------------------------------------------------------- VDSP
struct Vdsp {
  // Settings come first, then the tick values derived from them, then the running state of the
  // check. The derived values stay zero until a setter calls vdsp_derive, so the rate has to be
  // set before events can be judged.
  Base base{"VLTA_FRMON_VDSP"};
  std::int32_t rate = -1;
  std::uint32_t per_event = 1;
  std::uint32_t tol_pct = 200;
  std::uint32_t period = 1000;
  std::uint32_t late_pct = 101;
  std::uint32_t valid_ms = 3000;
  std::uint8_t check_state11 = 0;
  double d = 0, tol = 0, late = 0;
  // Values waiting to replace d and tol; they count only while pending is set.
  double d_new = 0, tol_new = 0;
  bool pending = false;
  Callbacks cbs;
  Unwrap uw;
  bool started = false;
  // Stamp at which the previous event was due, not the next one, so a regular event lies about d
  // ticks after it.
  std::int64_t expected = 0;
  std::int64_t prev_stamp = 0;
  std::uint32_t prev_ms = 0;
  std::uint32_t valid_start = 0;
  bool validated = false;
  std::uint32_t burst = 0;
  std::uint32_t last_irregular = 0;
  bool had_irregular = false;
};
Vdsp vd;

// Turns the percentages into ticks. The recorder mode and clock frequency are read only here, so a
// change in either takes effect at the next setter that calls this.
void vdsp_derive(bool smooth) {
  double d = duration_ticks(vd.rate, vd.per_event, false);
  double tol = d * vd.tol_pct / 100.0;
  vd.late = d * vd.late_pct / 100.0;
  // Events already under way may still come at the old spacing after a change of per_event. The
  // old values therefore stay in force until vdsp_check sees an interval that fits the new spacing
  // better. The limit in late has no such delay.
  if (smooth && vd.started && vd.d > 0) {
    vd.d_new = d;
    vd.tol_new = tol;
    vd.pending = true;
  } else {
    vd.d = d;
    vd.tol = tol;
    vd.pending = false;
  }
}

// Sends message 0xf3 when ten gaps in a row between irregular events are each under 100 ms. The
// first event has no gap, so that takes eleven events; after a message the count restarts and ten
// more close ones are needed.
void vdsp_irregular(std::uint32_t now) {
  if (vd.had_irregular) {
    // Unsigned subtraction keeps the gap right when the millisecond counter wraps.
    std::uint32_t gap = now - vd.last_irregular;
    if (gap < 100) {
      if (++vd.burst > 9) {
        vd.burst = 0;
        mw_send_msg(0xf3);
      }
    } else {
      // Separate episodes never add up to a burst.
      vd.burst = 0;
    }
  }
  vd.had_irregular = true;
  vd.last_irregular = now;
}

// Judges one encoder event by its distance from the previous due stamp, then moves that due stamp
// on. Runs on the monitor task, once per successful wait that is not skipped.
void vdsp_check() {
  std::uint32_t raw = iav_get_encode_pts();
  std::uint32_t now = mwmon::now_ms();
  std::int64_t stamp = vd.uw.feed(raw);
  // The first event after a start or hook call, and any event with a zero stamp, only sets a new
  // baseline. This also restarts the validation time.
  if (!vd.started || raw == 0) {
    vd.started = true;
    vd.expected = stamp;
    vd.prev_stamp = stamp;
    vd.prev_ms = now;
    vd.valid_start = now;
    return;
  }
  // Passing the validation time only prints a line once per start; irregular events are reported
  // before it as well.
  if (!vd.validated && now - vd.valid_start >= vd.valid_ms) {
    printk("FRMON_VDSP: %dms past validating Vdsp monitor.", static_cast<int>(vd.valid_ms));
    vd.validated = true;
  }
  double delta = static_cast<double>(stamp - vd.expected);
  // Going from d = 3003 to 6006, an interval of 6000 is 6 ticks from the new value and 2997 from
  // the old, so the switch happens here, before the tolerance is applied.
  if (vd.pending && std::fabs(delta - vd.d_new) < std::fabs(delta - vd.d)) {
    vd.d = vd.d_new;
    vd.tol = vd.tol_new;
    vd.pending = false;
  }
  const double clk = get_ext_audio_clk_freq();
  // With d = 3003 and 200 percent, tol is 6006. An event 5000 ticks after the due stamp is
  // accepted, but the due stamp moves by only 3003. The surplus of 1997 carries over, so repeated
  // delays add up until they cross the limit.
  if (std::fabs(delta) <= vd.tol) {
    // Close to one frame: follow the stamp itself so small drift never adds up.
    if (std::fabs(delta - vd.d) < 6)
      vd.expected = stamp;
    else
      vd.expected += std::llround(vd.d);
  } else {
    // Real distance from the last event, as opposed to delta, which also contains the surplus
    // carried over from earlier ones.
    std::int64_t step = stamp - vd.prev_stamp;
    if (delta < 0) {
      vd.cbs.call(3);
      printk("VLTA_FRMON_VDSP: Frames arrived earlier than expected, theoretic frate: %ffrm/sec.", clk / vd.d);
      printk("VLTA_FRMON_VDSP: Latest VDSP was %lldticks early, which is %fms.",
             static_cast<long long>(-delta), -delta * 1000.0 / clk);
    } else {
      vd.cbs.call(2);
      // The count follows from the tolerance and is not measured: going past 200 percent means 200
      // / 100 - 1 = 1 frame.
      printk("VLTA_FRMON_VDSP: Dropped %d frame(s) in %dms, theoretic frate: %ffrm/sec.",
             static_cast<int>(vd.tol_pct / 100 - 1), static_cast<int>(now - vd.prev_ms), clk / vd.d);
      // If the last interval alone was normal, the lateness had built up earlier and is reported
      // as bias. For d = 3003 and 101 percent the limit is 3033.03 ticks. An event that wrapped
      // the stamp gets the plain late text.
      if (!vd.uw.wrapped && static_cast<double>(step) < vd.late)
        printk("VLTA_FRMON_VDSP: Latest VDSP was BIASED for %lldticks , which is %fms.",
               static_cast<long long>(delta), delta * 1000.0 / clk);
      else
        printk("VLTA_FRMON_VDSP: Latest VDSP was %lldticks late, which is %fms.", static_cast<long long>(delta),
               delta * 1000.0 / clk);
    }
    // Starting again from the actual stamp makes one gap count once instead of marking each
    // following event as late.
    vd.expected = stamp;
    vdsp_irregular(now);
  }
  vd.prev_stamp = stamp;
  vd.prev_ms = now;
}

void vdsp_task(VP_INT) {
  for (;;) {
    vd.base.wait_run();
    const std::uint32_t start = mwmon::now_ms();
    // A negative result means no event came: callbacks get event 4, and the due stamp is left as
    // it was.
    if (AMP_system_cmd(0xb0000024u, 1, static_cast<VP_INT>(vd.period)) < 0) {
      vd.cbs.call(4);
      printk("VLTA_FRMON_VDSP: lost VDSP more than %d", static_cast<int>(vd.period));
      rest_after_failed_wait(start, vd.rate, false);
      continue;
    }
    int state = mw_recorder_cmd(0xba00203cu, 0, 0) & 0xff;
    // In recorder state 11 events are ignored unless check_state11 is set. The due stamp does not
    // move meanwhile, so the next checked event is measured across the whole skipped stretch.
    if (state == 11 && vd.check_state11 == 0) continue;
    vdsp_check();
  }
}

// Makes the next event a new baseline, so it is not compared with stamps from before the hook ran.
void vdsp_hook(VP_INT) { vd.started = false; }
const mw_hook_rec_t kVdspHook{vdsp_hook, 0, nullptr, 0};

int vdsp_init() {
  // Puts all settings back to their defaults and drops the callbacks, so both must be given again
  // after init. This comes before the task is created because the task works on vd.
  vd = Vdsp{};
  if (vd.base.create("Framerate monitor (VDSP)", 35, 0x800, vdsp_task) < 0) return -1;
  mw_hook_register(&kVdspHook);
  return 0;
}
// Setters that feed the tick values derive them again at once; only per_event asks for the delayed
// switch. The wait period, validation time and state 11 flag are read directly where they are
// used.
int vdsp_set(std::uint32_t code, VP_INT v) {
  switch (code) {
    case 0xb1008001u: vd.rate = static_cast<std::int32_t>(v); vdsp_derive(false); return 0;
    case 0xb1008002u: vd.per_event = static_cast<std::uint32_t>(v); vdsp_derive(true); return 0;
    case 0xb1008003u: vd.tol_pct = static_cast<std::uint32_t>(v); vdsp_derive(false); return 0;
    case 0xb1008004u: vd.period = static_cast<std::uint32_t>(v); return 0;
    case 0xb100800au: vd.late_pct = static_cast<std::uint32_t>(v); vdsp_derive(false); return 0;
    case 0xb1008014u: vd.valid_ms = static_cast<std::uint32_t>(v); return 0;
    case 0xb1008015u: vd.check_state11 = static_cast<std::uint8_t>(v); return 0;
    default: return vd.base.no_param(code);
  }
}
int vdsp_get(std::uint32_t code, VP_INT* out) {
  if (out == nullptr) return -1;
  switch (code) {
    case 0xb1008001u: *out = vd.rate; return 0;
    case 0xb1008002u: *out = vd.per_event; return 0;
    case 0xb1008003u: *out = vd.tol_pct; return 0;
    case 0xb1008004u: *out = vd.period; return 0;
    case 0xb100800au: *out = vd.late_pct; return 0;
    case 0xb1008014u: *out = vd.valid_ms; return 0;
    case 0xb1008015u: *out = vd.check_state11; return 0;
    default: return vd.base.no_param(code);
  }
}
int vdsp_enable() { return vd.base.enable(); }
int vdsp_disable() { return vd.base.disable(); }
int vdsp_command(std::uint32_t code, VP_INT arg) {
  switch (code) {
    case MW_MON_START:
      // Clears the running state but keeps settings and callbacks. The monitor is marked valid
      // last, once the state is ready for the task.
      vd.started = false;
      vd.validated = false;
      vd.burst = 0;
      vd.had_irregular = false;
      vd.uw = Unwrap{};
      return vd.base.set_valid();
    case MW_MON_STOP: return vd.base.clear_valid();
    case MW_MON_ADD_CB: return vd.cbs.add(reinterpret_cast<mw_mon_cb_t*>(arg));
    case MW_MON_DEL_CB: return vd.cbs.del(reinterpret_cast<mw_mon_cb_t*>(arg));
    default: return vd.base.no_command(code);
  }
}

// ---------------------------------------------------------------- AVSYNC
struct Avsync {
  // Keeps a reference pair of stamp and picture count. Later pairs are compared with it to see how
  // far the audio clock has moved away from the encoded pictures.
  Base base{"VLTA_FRMON_AVSYNC"};
  std::int32_t rate = -1;
  std::uint32_t per_event = 1;
  std::uint32_t thr_pct = 150;
  std::uint32_t period = 1000;
  std::uint32_t frames_between = 120;
  std::uint32_t sample_rate = 48000;
  std::uint32_t interlaced = 0;
  int state = 0;  // 0 idle, 1 recording, 2 stopping, 3 starting
  Callbacks cbs;
  Unwrap uw;
  bool have_ref = false;
  std::int64_t ref_stamp = 0, first_stamp = 0;
  std::uint32_t ref_pics = 0, last_cmp_pics = 0;
  std::uint8_t first_pics = 0;
  std::uint32_t last_pics = 0;
  std::int64_t dropped = 0, upsampled = 0;
};
Avsync av;

// Computed anew at each check, unlike the VDSP values, so rate, clock and recorder mode changes
// apply from the next event. The interlaced setting doubles the time counted per picture.
double avsync_d() {
  double d = duration_ticks(av.rate, av.per_event, true);
  return av.interlaced != 0 ? 2 * d : d;
}

void avsync_check() {
  const double clk = get_ext_audio_clk_freq();
  double d = avsync_d();
  std::int64_t stamp = av.uw.feed(iav_get_encode_pts());
  std::uint32_t pics = iav_get_total_h264_pics();
  if (av.state == 3) {
    // A new recording is recognised by the picture total being zero or falling, for example from
    // 900 to 4. Until then the total may still belong to the previous recording. The reference is
    // taken at the following event.
    if (pics < av.last_pics || pics == 0) {
      av.state = 1;
      av.have_ref = false;
    }
    av.last_pics = pics;
    return;
  }
  if (av.state == 1) {
    // During the first ten pictures the reference moves along with each event, so the comparison
    // starts from a settled point. The first stamp and count are kept for the closing report.
    if (pics <= 10 || !av.have_ref) {
      if (!av.have_ref) {
        av.first_stamp = stamp;
        av.first_pics = static_cast<std::uint8_t>(pics);
      }
      av.ref_stamp = stamp;
      av.ref_pics = pics;
      av.last_cmp_pics = pics;
      av.have_ref = true;
    } else if (pics - av.last_cmp_pics >= av.frames_between) {
      av.last_cmp_pics = pics;
      // With d = 3003, 120 pictures should take 360360 ticks. If 365000 passed, diff is 4640,
      // above the 150 percent limit of 4504.5. At a 90000 Hz clock and 48000 samples per second
      // that makes 2474 samples to drop.
      double expect = static_cast<double>(av.ref_stamp) + (pics - av.ref_pics) * d;
      double diff = static_cast<double>(stamp) - expect;
      if (std::fabs(diff) > av.thr_pct * d / 100.0) {
        av.cbs.call(5);
        printk("VLTA_FRMON_AVSYNC: Audio / Video OFFSYNC in REC mode,");
        int n = static_cast<int>(std::fabs(diff) * av.sample_rate / clk);
        if (diff > 0) {
          ain_adjust_samples(0, n);
          av.dropped += n;
          printk("VLTA_FRMON_AVSYNC: Audio drops %d samples.", n);
        } else {
          ain_adjust_samples(1, n);
          av.upsampled += n;
          printk("VLTA_FRMON_AVSYNC: Audio upsamples %d samples.", n);
        }
        // The offset has just been corrected, so measuring starts afresh; the old reference would
        // make the same offset be corrected again.
        av.ref_stamp = stamp;
        av.ref_pics = pics;
      } else if (std::fabs(diff) <= 5.0 * (pics - av.ref_pics)) {
        av.ref_stamp = stamp;
        av.ref_pics = pics;
      }
    }
  } else if (av.state == 2) {
    printk("VLTA_FRMON_AVSYNC: Stop recording. encoding frate: %ffrm/sec", clk / d);
    printk("total encoded frm: %dfrm, expected encoded frm: %ffrm",
           static_cast<int>(pics - av.first_pics), static_cast<double>(stamp - av.first_stamp) / d);
    printk("dropped audio smp: %d, upsampled audio smp: %d, audio smp freq: %dsmp/sec", static_cast<int>(av.dropped),
           static_cast<int>(av.upsampled), static_cast<int>(av.sample_rate));
    av.state = 0;
  }
  // Not cleared by a start command, because state 3 needs the previous total to notice the count
  // falling back.
  av.last_pics = pics;
}

void avsync_task(VP_INT) {
  for (;;) {
    av.base.wait_run();
    const std::uint32_t start = mwmon::now_ms();
    if (AMP_system_cmd(0xb0000024u, 1, static_cast<VP_INT>(av.period)) < 0) {
      printk("VLTA_FRMON_AVSYNC: lost VDSP more than %d", static_cast<int>(av.period));
      // Each failed wait sends the message straight away, with no burst count as in the VDSP
      // monitor.
      mw_send_msg(0xf3);
      rest_after_failed_wait(start, av.rate, true);
      continue;
    }
    avsync_check();
  }
}

int avsync_init() {
  av = Avsync{};
  return av.base.create("Framerate monitor (AVSYNC)", 34, 0x800, avsync_task);
}
int avsync_set(std::uint32_t code, VP_INT v) {
  auto u = static_cast<std::uint32_t>(v);
  switch (code) {
    case 0xb1008001u: av.rate = static_cast<std::int32_t>(v); return 0;
    case 0xb1008002u: av.per_event = u; return 0;
    case 0xb1008003u: av.thr_pct = u; return 0;
    case 0xb1008004u: av.period = u; return 0;
    case 0xb1008006u: av.frames_between = u; return 0;
    case 0xb100800cu: av.sample_rate = u; return 0;
    case 0xb1008010u: av.interlaced = u; return 0;
    default: return av.base.no_param(code);
  }
}
int avsync_get(std::uint32_t code, VP_INT* out) {
  if (out == nullptr) return -1;
  switch (code) {
    case 0xb1008001u: *out = av.rate; return 0;
    case 0xb1008002u: *out = av.per_event; return 0;
    case 0xb1008003u: *out = av.thr_pct; return 0;
    case 0xb1008004u: *out = av.period; return 0;
    case 0xb1008006u: *out = av.frames_between; return 0;
    case 0xb100800cu: *out = av.sample_rate; return 0;
    case 0xb1008010u: *out = av.interlaced; return 0;
    default: return av.base.no_param(code);
  }
}
int avsync_enable() { return av.base.enable(); }
int avsync_disable() { return av.base.disable(); }
int avsync_command(std::uint32_t code, VP_INT) {
  switch (code) {
    case MW_MON_START:
      // Goes through the starting state and not directly to recording, so that pictures of an
      // earlier recording are not taken as the reference.
      av.state = 3;
      av.have_ref = false;
      av.dropped = av.upsampled = 0;
      av.uw = Unwrap{};
      return av.base.set_valid();
    case MW_MON_STOP:
      av.state = 2;
      // Runs the check in the caller's context to print the closing report and return to idle,
      // without waiting for another encoder event.
      avsync_check();
      return av.base.clear_valid();
    default: return av.base.no_command(code);
  }
}

// ---------------------------------------------------------------- VOUT
struct Vout {
  // The correction works on a running difference in 90 kHz ticks: positive means audio is ahead,
  // negative means video is. Checking is off by default; check_off must be set to 0 before the
  // start command for it to have any effect.
  Base base{"VLTA_FRMON_VOUT"};
  std::uint32_t step = 0x100000;
  std::uint32_t thr_pct = 50;
  std::uint32_t period = 1000;
  std::uint32_t per_event = 120;
  std::uint32_t check_off = 0xff;
  std::uint8_t print_scale = 0, print_delta = 0;
  std::int64_t avdelta = 0;
  std::uint32_t events = 0;
  bool active = false;
  std::uint32_t freq = 0, saved = 0;
  std::uint32_t setting = 0;  // bit 31 sign, bits 0-30 magnitude
  std::uint32_t last_pts = 0, last_clock = 0;
};
Vout vo;
constexpr std::int64_t kReportLimitMs = 1000;

void vout_check() {
  std::uint32_t pts = 0, clock = 0;
  iav_get_decode_time(&pts, &clock);
  // The first three events only record a baseline; the fourth is the first to be measured.
  if (++vo.events <= 3) {
    vo.last_pts = pts;
    vo.last_clock = clock;
    return;
  }
  std::int64_t video_new = pts;
  // The video stamp wraps at 31 bits: from 0x7ffffff0 to 0x10 is a step of 0x20. The clock uses
  // all 32 bits, and the unsigned subtraction below handles its wrap.
  if (pts < vo.last_pts && ((vo.last_pts >> 28) & 7) == 7) video_new += std::int64_t{1} << 31;
  std::int64_t vstep = video_new - vo.last_pts;
  std::int64_t astep = static_cast<std::int64_t>(clock - vo.last_clock);
  std::int32_t thr = mw_mon_vout_threshold(vstep, vo.thr_pct, vo.per_event);
  std::int64_t before = vo.avdelta;
  vo.avdelta += astep - vstep;
  if (vo.print_delta)
    printk("VLTA_FRMON_VOUT: AVDELTA = %dticks (1sec = 90000ticks)", static_cast<int>(vo.avdelta));
  // Corrects only while the difference is both over the threshold and growing. If it went from
  // 2000 to 1800, the output is already catching up and another step could overshoot.
  if (std::llabs(vo.avdelta) > thr && std::llabs(vo.avdelta) > std::llabs(before)) {
    bool down = vo.avdelta <= 0;
    // Keeps the net number of correction steps as sign and magnitude: two up and one down leave 1.
    // At magnitude zero the next step chooses the sign.
    std::uint32_t sign = vo.setting & 0x80000000u;
    std::uint32_t mag = vo.setting & 0x7fffffffu;
    std::uint32_t want = down ? 0x80000000u : 0;
    if (mag == 0) {
      sign = want;
      mag = 1;
    } else if (sign == want) {
      ++mag;
    } else {
      --mag;
    }
    vo.setting = sign | mag;
    // Audio ahead raises the output frequency by one step, video ahead lowers it. The sum is
    // signed and 64 bits wide so that a result at or below zero shows up, and then the old
    // frequency is kept.
    std::int64_t f = static_cast<std::int64_t>(vo.freq) + (down ? -1 : 1) * static_cast<std::int64_t>(vo.step);
    if (f > 0) vo.freq = static_cast<std::uint32_t>(f);
    // 90 ticks per millisecond, so the report starts beyond 90000 ticks, one second.
    if (std::llabs(vo.avdelta) > 90 * kReportLimitMs) {
      if (down)
        printk("VLTA_FRMON_VOUT: Video ahead for more than %u, AVDELTA = %dticks (1sec = 90000ticks)",
               static_cast<unsigned>(kReportLimitMs), static_cast<int>(vo.avdelta));
      else
        printk("VLTA_FRMON_VOUT: Audio ahead for more than %u, AVDELTA = %dticks (1sec = 90000ticks)",
               static_cast<unsigned>(kReportLimitMs), static_cast<int>(vo.avdelta));
    }
    rct_set_vout_freq(vo.freq);
    if (vo.print_scale) printk("VLTA_FRMON_VOUT: SCALE: 0x%x", vo.freq);
  }
  vo.last_pts = pts;
  vo.last_clock = clock;
}

void vout_task(VP_INT) {
  for (;;) {
    vo.base.wait_run();
    // The display may name the second video-output interrupt (0xb0000027);
    // the system offers no wait on it, so its events arrive on the VOUT flag.
    mw_display_cmd(0xb7000008u, 0, 0);
    const std::uint32_t start = mwmon::now_ms();
    // One wake-up covers per_event interrupts, which is why the threshold divides the video step
    // by the same number.
    if (AMP_system_cmd(0xb0000022u, static_cast<VP_INT>(vo.per_event), static_cast<VP_INT>(vo.period)) < 0) {
      printk("VLTA_FRMON_VOUT: lost VOUT more than %d", static_cast<int>(vo.period));
      rest_after_failed_wait(start, -1, false);
      continue;
    }
    if (vo.check_off == 0 && vo.active) vout_check();
  }
}

int vout_init() {
  vo = Vout{};
  return vo.base.create("Framerate monitor (VOUT)", 35, 0x800, vout_task);
}
int vout_set(std::uint32_t code, VP_INT v) {
  auto u = static_cast<std::uint32_t>(v);
  switch (code) {
    case 0xb1008000u: vo.step = u; return 0;
    case 0xb1008003u: vo.thr_pct = u; return 0;
    case 0xb1008004u: vo.period = u; return 0;
    case 0xb1008007u:
      // No interrupt to wait for (0, or negative as the wait's count) would
      // make every wait answer at once and the loop spin.
      if (u == 0 || u >= 0x80000000u) return -1;
      vo.per_event = u;
      return 0;
    case 0xb100800fu: vo.check_off = u; return 0;
    case 0xb1008012u: vo.print_scale = static_cast<std::uint8_t>(u); return 0;
    case 0xb1008013u: vo.print_delta = static_cast<std::uint8_t>(u); return 0;
    default: return vo.base.no_param(code);
  }
}
int vout_get(std::uint32_t code, VP_INT* out) {
  if (out == nullptr) return -1;
  switch (code) {
    case 0xb1008000u: *out = vo.step; return 0;
    case 0xb1008003u: *out = vo.thr_pct; return 0;
    case 0xb1008004u: *out = vo.period; return 0;
    case 0xb1008007u: *out = vo.per_event; return 0;
    case 0xb100800fu: *out = vo.check_off; return 0;
    default: return vo.base.no_param(code);
  }
}
int vout_enable() { return vo.base.enable(); }
int vout_disable() { return vo.base.disable(); }
int vout_command(std::uint32_t code, VP_INT) {
  switch (code) {
    case MW_MON_START:
      // Start and stop both do nothing while checking is off. Keep check_off unchanged between
      // them, or stop returns before it restores the frequency.
      if (vo.check_off != 0) return 0;
      vo.avdelta = 0;
      vo.last_pts = vo.last_clock = 0;
      vo.events = 0;
      vo.active = true;
      // The frequency found at start is what stop puts back, so each start should be paired with a
      // stop; a second start would save an already corrected value.
      vo.freq = vo.saved = rct_get_vout_freq();
      vo.setting = 0;
      return vo.base.set_valid();
    case MW_MON_STOP:
      if (vo.check_off != 0) return 0;
      vo.active = false;
      rct_set_vout_freq(vo.saved);
      return vo.base.clear_valid();
    default: return vo.base.no_command(code);
  }
}

// ---------------------------------------------------------------- VOUT2
struct Vout2 {
  // Counts failed waits in a row; one successful wait clears the count.
  Base base{"VLTA_FRMON_VOUT2"};
  std::uint16_t period = 1000;
  std::uint32_t lost = 0;
};
Vout2 v2;
constexpr std::uint32_t kVoutResetReg = 0x701112d0u;

void vout2_task(VP_INT) {
  for (;;) {
    v2.base.wait_run();
    const std::uint32_t start = mwmon::now_ms();
    if (AMP_system_cmd(0xb0000022u, 1, v2.period) >= 0) {
      v2.lost = 0;
      continue;
    }
    rest_after_failed_wait(start, -1, false);
    // A single miss is tolerated. The second in a row writes 0 and then 1 to the reset register,
    // with a delay between, and the longer delay after it holds off the next wait.
    if (++v2.lost >= 2) {
      printk("VLTA_FRMON_VOUT2: lost VOUT more than %dms, reset VOUT", 2 * v2.period);
      writel(kVoutResetReg, 0);
      dly_tsk(1);
      writel(kVoutResetReg, 1);
      dly_tsk(100);
      v2.lost = 0;
    }
  }
}

int vout2_init() {
  v2 = Vout2{};
  return v2.base.create("Framerate monitor (VOUT2)", 36, 0x800, vout2_task);
}
int vout2_set(std::uint32_t code, VP_INT v) {
  if (code == 0xb1008004u) {
    // Only 16 bits are kept: 70000 would become 4464.
    v2.period = static_cast<std::uint16_t>(v);
    return 0;
  }
  return v2.base.no_param(code);
}
int vout2_get(std::uint32_t code, VP_INT* out) {
  if (code == 0xb1008004u && out != nullptr) {
    *out = v2.period;
    return 0;
  }
  return v2.base.no_param(code);
}
int vout2_enable() { return v2.base.enable(); }
int vout2_disable() { return v2.base.disable(); }
int vout2_command(std::uint32_t code, VP_INT) {
  switch (code) {
    case MW_MON_START: v2.lost = 0; return v2.base.set_valid();
    case MW_MON_STOP: return v2.base.clear_valid();
    default: return v2.base.no_command(code);
  }
}

}  // namespace

double mw_mon_frame_seconds(std::int32_t code, bool avsync) {
  // -1 stands for a rate not set and is treated as code 0. This must come first, since -1 also has
  // bit 31 set and would otherwise be read as a halved 1/127 second.
  if (code == -1) code = 0;
  // Codes 0 and 1, and for AVSYNC also 2, select the 1001-based rates; other values are plain
  // frames per second. Bit 31 halves the duration: 0x80000019 is 25 per second halved to 0.02 s.
  std::uint32_t low = static_cast<std::uint32_t>(code) & 0x7f;
  double s;
  if (low == 0)
    s = 1001.0 / 30000.0;
  else if (low == 1)
    s = 1001.0 / 60000.0;
  else if (low == 2 && avsync)
    s = 1001.0 / 120000.0;
  else
    s = 1.0 / low;
  if (static_cast<std::uint32_t>(code) & 0x80000000u) s /= 2;
  return s;
}

// Takes a percentage of the average video step per interrupt. A step of 360360 over 120 interrupts
// at 50 percent gives 1501.5, cut to 1501. The zero test guards the division.
std::int32_t mw_mon_vout_threshold(std::int64_t video_step, std::uint32_t percent, std::uint32_t per_event) {
  if (per_event == 0) return 0;
  return static_cast<std::int32_t>(std::trunc(static_cast<double>(video_step) * percent / 100.0 / per_event));
}

// AVSYNC callbacks are registered here because its command handler ignores the argument. Its init
// clears the slots, so add callbacks after init.
int mw_mon_avsync_add_cb(mw_mon_cb_t* cb) { return av.cbs.add(cb); }
int mw_mon_avsync_del_cb(mw_mon_cb_t* cb) { return av.cbs.del(cb); }

// The tables are filled by position, so the functions must stay in the field order of
// mw_monitor_ops.
const mw_monitor_ops mw_mon_vdsp{vdsp_init, vdsp_set, vdsp_get, vdsp_enable, vdsp_disable, vdsp_command};
const mw_monitor_ops mw_mon_avsync{avsync_init, avsync_set, avsync_get, avsync_enable, avsync_disable,
                                   avsync_command};
const mw_monitor_ops mw_mon_vout{vout_init, vout_set, vout_get, vout_enable, vout_disable, vout_command};
const mw_monitor_ops mw_mon_vout2{vout2_init, vout2_set, vout2_get, vout2_enable, vout2_disable, vout2_command};

void mw_storage_monitors_reset(void);
void mw_monitors_reset_for_test(void) {
  // Restores default state only; creating tasks and registering the hook remain the work of the
  // init functions.
  vd = Vdsp{};
  av = Avsync{};
  vo = Vout{};
  v2 = Vout2{};
  mw_storage_monitors_reset();
}
