/*
 * Decides when the recorder applications begin or end recording by themselves, and turns G-sensor
 * readings into shock messages and track text. The boot check puts one of two handlers on a timer,
 * and that handler hands a record key to the current application until a recording runs. Further
 * timer handlers count ticks for the waiting period, the calibration notice and the forced stop,
 * with file-level counters that carry over between calls. Each good G-sensor sample goes first to
 * the text builder, then, if a threshold is set, to the detector, whose averages depend on earlier
 * samples. The recorder reads the text through a registered callback.
 */
#include "app/rec_policy.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/card.h"
#include "app/keys.h"
#include "app/loop_space.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "app/osd_text.h"
#include "image/pending_rest.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "sys/gps.h"
#include "sys/gsensor.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kRecordKey = 0xfffe000cu;
constexpr UW kRecordKeyDc = 0xfffe0045u;
constexpr UW kPreRecordKey = 0xfffe0048u;
constexpr UW kPowerOffKey = 0xfffe000au;
constexpr UW kShock = 0x00150005u;
constexpr UW kEventEnd = 0xfffe004cu;
// Bit in the application's attr word: recording waits for motion. The boot check sets it, and the
// reminder call flips it.
constexpr UW kMotionStandby = 0x1000u;
// Bit in attr that holds back the shock message; the detector still takes the samples.
constexpr UW kNoShock = 0x40000u;
// Both the length of the mean and the number of samples the detector must take in before it judges
// one.
constexpr int kRing = 32;

UW pref_u(pref_field f) { return static_cast<UW>(pref_get(f)); }

app_info_t* current() { return app_lookup(app_cur_id); }
bool ready() {
  const app_info_t* a = current();
  return a && (a->flags & APP_FLAG_READY);
}
// Calls the application's own handler directly, within the caller's tick. The key is dropped when
// there is no current application or it has no handler.
void pass(UW key) {
  app_info_t* a = current();
  if (a && a->on_message) a->on_message(key);
}

// Shock state of one axis. The ring holds its last 32 samples; base, peak and quiet have meaning
// only while in_event is true and are set afresh when an event opens.
struct Axis {
  std::array<INT, kRing> ring{};
  bool in_event = false;
  INT peak = 0;
  INT base = 0;  // the mean before the event began
  // Samples in a row during an event that neither set a new peak nor came close to the base.
  int quiet = 0;
};
struct Detector {
  std::array<Axis, 3> axis{};
  std::array<std::array<INT, 3>, kRing> event_ring{};
  // Write position shared by the three axis rings, so one index holds the same moment on each
  // axis.
  int pos = 0;
  int filled = 0;
  int event_pos = 0;
};
Detector g_det;
int g_force_ticks = 0;
int g_wait_count = 0;

// One rule of the record-key handlers: while recording the key goes (with
// motion detection) and the handler goes; otherwise with motion detection
// the key goes and the handler goes, else the caller decides.
bool recording_or_motion(UW key, bool recording, INT (*self)(INT)) {
  const bool motion = pref_u(pref_f::motion_detect) != 0;
  if (recording || motion) {
    if (motion) pass(key);
    // With the handler off the timer, motion detection gets one key and not one on every tick.
    app_timer_remove(2, self);
    return true;
  }
  return false;
}

}  // namespace

// The cases are tried in order and the first that applies decides alone: emergency mode change,
// pure DC jack, boot request, line control jack, then the standing settings. It sends no key
// itself; it only arms a timer handler or puts the application in motion standby.
INT app_check_boot_to_record(void) {
  printk("curapp=%d,bootup_2_rec_request=%d,emergency_mode_change=%d,pure_dc_in_jack=%d,line_control_jack=%d,"
         "is_slide_record_button_on=%d",
         static_cast<int>(app_cur_id), sys_status.bootup_2_rec_request, sys_status.emergency_mode_change,
         sys_status.pure_dc_in_jack, sys_status.line_control_jack, sys_status.is_slide_record_button_on);
  if (app_cur_id != 16 && app_cur_id != 17 && app_cur_id != 18) return 0;
  const bool battery = pref_u(pref_f::battery_level) != 0;
  auto start = [] { app_timer_add(2, app_boot_rec_tick); };
  if (sys_status.emergency_mode_change == 1) {
    start();
    return 0;
  }
  if (sys_status.pure_dc_in_jack == 1) {
    if (sys_status.car_mode_off == 0) app_timer_add(2, app_boot_rec_tick_dc);
    else if ((sys_status.bootup_2_rec_request == 1 || sys_status.is_slide_record_button_on == 1) && battery) start();
    return 0;
  }
  if (sys_status.bootup_2_rec_request == 1) {
    // Cleared before the battery is looked at, so a request turned down for lack of power does not
    // come back at the next check.
    sys_status.bootup_2_rec_request = 0;
    if (battery && (sys_status.car_mode_off == 0 || pref_u(pref_f::quick_record) != 0)) start();
    return 0;
  }
  if (sys_status.line_control_jack == 1) {
    sys_status.line_control_jack = 0;
    start();
    return 0;
  }
  if (sys_status.is_slide_record_button_on != 1 && pref_u(pref_f::pre_record) != 1 && pref_u(pref_f::auto_record) != 1)
    return 0;
  // Pre-recording (2) or state 3 is already running, so there is nothing to start.
  if (sys_status.rec_state == 2 || sys_status.rec_state == 3) return 0;
  // Motion detection starts the timer only for pre-recording with time left on the card. In the
  // other cases the application just goes into standby and the two screen objects change places.
  if (pref_u(pref_f::motion_detect) != 0) {
    if (pref_u(pref_f::pre_record) == 1 && sys_status.rec_time_left != 0) {
      start();
    } else if (app_info_t* a = current()) {
      a->attr |= kMotionStandby;
      AMP_gobj_show(499);
      AMP_gobj_hide(500);
    }
    return 0;
  }
  if (sys_status.rec_time_left != 0) start();
  return 0;
}

// Despite its name this is a switch: each successful call flips the standby bit and the pair of
// objects 499 and 500, and returns 1. It returns 0 when nothing was flipped.
INT app_check_motion_detection_reminder_enable(void) {
  printk("app_check_motion_detection_reminder_enable,id=%d", static_cast<int>(app_cur_id));
  app_info_t* a = current();
  if (a == nullptr) return 0;
  const bool no_power = pref_u(pref_f::battery_level) == 0 && pref_u(pref_f::dc_power) == 0 && sys_status.usb_connect == 0;
  if (no_power || (!app_check_writable_space_attribute_minus_method() && pref_u(pref_f::rec_overwrite) != 0)) {
    a->attr &= ~kMotionStandby;
    return 0;
  }
  if (pref_u(pref_f::motion_detect) == 0) {
    printk("SYSSET_MOTION_DETECT_OFF");
    return 0;
  }
  if (!(a->attr & kMotionStandby)) {
    printk("REC_MOTION_DETECT_OFF");
    a->attr |= kMotionStandby;
    AMP_gobj_show(499);
    AMP_gobj_hide(500);
  } else {
    printk("REC_MOTION_DETECT_ON");
    a->attr &= ~kMotionStandby;
    AMP_gobj_hide(499);
    AMP_gobj_show(500);
  }
  return 1;
}

// Stays on the timer until a recording runs or no time is left, so the key is repeated on each
// tick that finds the recorder still idle.
INT app_boot_rec_tick(INT event) {
  if (event != 1 || !ready()) return 0;
  const UB st = sys_status.rec_state;
  if (recording_or_motion(kRecordKey, st == 2 || st == 3 || st == 4, app_boot_rec_tick)) return 0;
  if (sys_status.rec_time_left == 0) {
    app_timer_remove(2, app_boot_rec_tick);
    return 0;
  }
  printk("sys_status.locked_files_number=%d", static_cast<int>(sys_status.locked_files_number));
  // A count equal to the limit still passes: with a limit of 5, five locked files let the key
  // through and six hold it back. The timer stays on, so the count is looked at again on the next
  // tick.
  if (sys_status.locked_files_number <= pref_u(pref_f::locked_files_limit)) pass(kRecordKey);
  return 0;
}

// The DC variant looks at neither the time left nor the locked files, and state 4, background
// sound, does not count as recording here.
INT app_boot_rec_tick_dc(INT event) {
  if (event != 1 || !ready()) return 0;
  const UB st = sys_status.rec_state;
  if (recording_or_motion(kRecordKeyDc, st == 2 || st == 3, app_boot_rec_tick_dc)) return 0;
  pass(kRecordKeyDc);
  return 0;
}

INT app_wait_time_tick(INT event) {
  printk("waiting time =%d", g_wait_count);
  // The handler resets its count, the object and the flag only on this event, not when the time is
  // up.
  if (event == APP_TIMER_REMOVED) {
    AMP_gobj_hide(0x215);
    g_wait_count = 0;
    sys_status.wait_osd_on = 0;
    return 0;
  }
  ++g_wait_count;
  sys_status.wait_osd_on = 1;
  AMP_gobj_show(0x215);
  // The count is raised first, so a wait time of 3 ends on the third tick, and 0 ends on the
  // first.
  if (g_wait_count >= static_cast<int>(pref_u(pref_f::wait_time))) {
    hmi_send_msg(kEventEnd);
    app_timer_remove(1, app_wait_time_tick);
  }
  return 0;
}

namespace {

// The bad-pixel calibration notice: its frame, its title and the two
// pictures that take turns while the count runs.
constexpr VP_INT kCalFrame = 398, kCalTitle = 394, kCalPicture = 395, kCalPicture2 = 396;
constexpr int kCalCountFrom = 4;
// Calibration procedure 7 (bad pixels) and its parameter record.
constexpr VP_INT kCalProcedure = 7;
constexpr std::array<W, 7> kCalParams{0, 500, 150, 3, 1, 5, 0};
int g_cal_count = kCalCountFrom;

void cal_notice_off() {
  AMP_gobj_hide(kCalPicture);
  AMP_gobj_hide(kCalPicture2);
  AMP_gobj_hide(kCalTitle);
  AMP_gobj_hide(kCalFrame);
}

}  // namespace

// Counts 4 down to 0, one step a tick: at 3 the preparing step, at 2 the notice with its first
// picture, at 1 the second picture, at 0 the calibration itself.
INT app_cal_start_tick(INT event) {
  if (event == APP_TIMER_REMOVED) {
    // Taken off before its end (the recorder left): the notice goes, and
    // the next start counts from the beginning.
    if (g_cal_count != kCalCountFrom) cal_notice_off();
    g_cal_count = kCalCountFrom;
    return 0;
  }
  if (event != APP_TIMER_TICK) return 0;
  --g_cal_count;
  printk("CAL BADPIXEL ON=%d", g_cal_count);
  switch (g_cal_count) {
    case 3: img_rest_call("cal_bad_pixel_step", 0, 0); break;
    case 2:
      AMP_gobj_show(kCalFrame);
      AMP_gobj_show(kCalTitle);
      AMP_gobj_show(kCalPicture);
      break;
    case 1:
      AMP_gobj_hide(kCalPicture);
      AMP_gobj_show(kCalPicture2);
      break;
    default: {
      printk("Calibration is beginning......");
      AMP_gobj_hide(kCalPicture2);
      const int r = img_rest_call("cal_procedure", kCalProcedure, reinterpret_cast<VP_INT>(kCalParams.data()));
      // Cleared only once it ran: a failed calibration is tried again at
      // the next start.
      if (r == 0) {
        pref_set(pref_f::calibration_flag, 0);
        pref_save();
      } else {
        printk("Calibration failed (%d)", r);
      }
      // Set back before the timer is removed, so that a removal event finds the starting count and
      // does not hide the notice a second time.
      g_cal_count = kCalCountFrom;
      cal_notice_off();
      app_timer_remove(1, app_cal_start_tick);
      break;
    }
  }
  return 0;
}

INT app_force_rec_clear_tick(INT event) {
  printk("@@@@@@@@@ force_recording_clear_handler,times=%d", g_force_ticks);
  if (event == 2) {
    g_force_ticks = 0;
    return 0;
  }
  // With a setting of 10, nine ticks only count and the tenth acts. Event 2 sets the count back to
  // zero.
  if (++g_force_ticks < static_cast<int>(pref_u(pref_f::force_rec_ticks))) return 0;
  if (sys_status.vout == 0 && sys_status.lcd_backlight == 0) sys_status.lcd_backlight = 1;
  if (pref_u(pref_f::force_rec_off_action) == 0) {
    // The key has to match the state: the record key for states 3 and 4, the pre-record key for
    // state 2. In other states no key is sent.
    if (sys_status.rec_state == 3 || sys_status.rec_state == 4) hmi_send_msg(kRecordKey);
    else if (sys_status.rec_state == 2) hmi_send_msg(kPreRecordKey);
  } else {
    hmi_send_msg(kPowerOffKey);
  }
  app_timer_remove(1, app_force_rec_clear_tick);
  return 0;
}

// Also empties the means, so the next 32 samples only fill the rings and cannot report a shock.
void app_gsensor_detect_reset(void) { g_det = Detector{}; }

// Thresholds are in raw sensor counts, of which the text shows 64 as 1.00, so level 1 (34) is
// about 0.53. A higher level needs a harder jolt, and 0 tells the caller to skip detection.
INT app_gsensor_threshold(UW level) {
  switch (level) {
    case 0: return 0;
    case 1: return 34;
    case 2: return 45;
    case 3: return 55;
    default: return 64;
  }
}

// Returns a bit per axis whose jolt has just ended: 4 for x, 2 for y, 1 for z. An event opens when
// a sample is more than t from the mean, and is reported only once the axis falls back near the
// base, not when it opens.
INT app_gsensor_detect(INT x, INT y, INT z, INT t) {
  const std::array<INT, 3> s{x, y, z};
  INT result = 0;
  if (g_det.filled >= kRing) {
    bool any = false;
    for (int i = 0; i < 3; ++i) {
      Axis& a = g_det.axis[static_cast<std::size_t>(i)];
      INT sum = 0;
      for (INT v : a.ring) sum += v;
      // During an event the shock's own samples would drag the mean towards
      // them, and a jolt of a few samples would never seem to settle: the
      // event is judged against the mean from before it.
      const INT mean = a.in_event ? a.base : sum / kRing;
      const INT d = s[static_cast<std::size_t>(i)] - mean;
      const INT ad = std::abs(d);
      const INT bit = 4 >> i;
      if (!a.in_event) {
        if (ad > t) {
          a.in_event = true;
          a.base = mean;
          a.peak = ad;
          a.quiet = 0;
        }
      } else if (ad > a.peak) {
        a.peak = ad;
        a.quiet = 0;
      } else if (ad < t * 10 / 32) {
        a.in_event = false;
        result |= bit;
      } else if (++a.quiet >= 5) {
        a.in_event = false;
      }
      any = any || a.in_event;
    }
    if (any) {
      g_det.event_ring[static_cast<std::size_t>(g_det.event_pos)] = s;
      g_det.event_pos = (g_det.event_pos + 1) % kRing;
    }
  } else {
    ++g_det.filled;
  }
  // Stored after the judgement, so a sample never weighs in the mean it is compared with.
  for (int i = 0; i < 3; ++i)
    g_det.axis[static_cast<std::size_t>(i)].ring[static_cast<std::size_t>(g_det.pos)] = s[static_cast<std::size_t>(i)];
  g_det.pos = (g_det.pos + 1) % kRing;
  return result;
}

namespace {

// The G-sensor text: the previous sample and the per-axis differences, and
// the track text the recorder takes.
struct GsensorText {
  bool have_prev = false;
  std::array<INT, 3> prev{};
  std::array<INT, 3> diff{};
  std::array<char, 48> track{};
  UW track_len = 0;
};
GsensorText g_gtext;

constexpr UW kGsensorObject = 0x21b, kGsensorString = 0x2d4;
constexpr VP_INT kTrackPeriodMs = 500;
constexpr INT kTrackSlots = 3;

UW running_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

INT gps_track_data(UW* size, const char** data) { return gps_get_ext_track_data(size, data); }

VP_INT fn(INT (*f)(UW*, const char**)) { return reinterpret_cast<VP_INT>(f); }

// Registers a data track of the given kind: the track number, printed.
INT register_track(VP_INT kind, const char* what) {
  const INT n = AMP_rec_cmd_2087(kind);
  printk("------register %s track %d------", what, static_cast<int>(n));
  return n;
}

void config_track(INT n, INT (*data)(UW*, const char**)) {
  printk("-------config ext track %d-----------", static_cast<int>(n));
  AMP_rec_set_ext_period(n, 1, kTrackPeriodMs, fn(data));
}

}  // namespace

// Refreshes the track text and, if switched on, the screen text. A reading beyond 255 on one axis
// forgets the previous sample and leaves the text as it was.
INT app_gsensor_show(INT x, INT y, INT z) {
  const std::array<INT, 3> s{x, y, z};
  for (INT v : s) {
    if (std::abs(v) > 255) {
      g_gtext.have_prev = false;
      g_gtext.prev = {};
      g_gtext.diff = {};
      return 0;
    }
  }
  if (g_gtext.have_prev)
    for (std::size_t i = 0; i < 3; ++i) g_gtext.diff[i] = g_gtext.prev[i] - s[i];
  g_gtext.prev = s;
  g_gtext.have_prev = true;
  // The low 16 bits wrap every 65536 ms; in the first 201 ms of each round the text is left
  // unchanged.
  if ((running_ms() & 0xffffu) <= 200) return 0;
  char axes[40];
  int at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // Whole part and hundredths of 64 counts: 100 gives 1 and 36 * 100 / 64 = 56, so 1.56. At the
    // largest value, 255, it is 3.98, so three axes take at most 17 characters of the buffer.
    const INT m = std::abs(s[i]);
    at += std::snprintf(axes + at, sizeof axes - static_cast<std::size_t>(at), "%s%s%d.%02d", i ? ":" : "",
                        s[i] < 1 ? "-" : "+", static_cast<int>(m / 64), static_cast<int>(m % 64 * 100 / 64));
  }
  const int n = std::snprintf(g_gtext.track.data(), g_gtext.track.size(), "GSENSOR:%s", axes);
  // snprintf returns the length it wanted to write, so it is capped at what the buffer holds
  // without its terminator.
  g_gtext.track_len = static_cast<UW>(std::min<int>(n, static_cast<int>(g_gtext.track.size()) - 1));
  if (sys_status.vout != 0) AMP_gobj_hide(kGsensorObject);
  if (sys_status.gsensor_osd == 1) {
    app_osd_put_text(kGsensorString, kGsensorObject, axes);
    AMP_gobj_show(kGsensorObject);
  }
  return 0;
}

// Hands out the static buffer itself, not a copy: the next text overwrites what the pointer shows.
// Either output may be null.
INT app_gsensor_get_track(UW* len, const char** text) {
  if (len != nullptr) *len = g_gtext.track_len;
  if (text != nullptr) *text = g_gtext.track.data();
  return 0;
}

// Sets up tracks 0 and 1 with a zero second argument first, whatever the flag; only a flag of 1
// then registers tracks and configures them with 1.
INT app_register_ext_tracks(UW flag) {
  AMP_rec_set_ext_period(0, 0, kTrackPeriodMs, fn(gps_track_data));
  AMP_rec_set_ext_period(1, 0, kTrackPeriodMs, fn(app_gsensor_get_track));
  AMP_rec_cmd_208b(0xff);
  if (flag != 1) return 0;
  INT n = 0;
  if (pref_get(pref_f::gps_power) == 0) {
    n = register_track(1, "ext");
    // A refused registration (negative) configures nothing.
    if (n >= 0 && n < kTrackSlots) config_track(n, gps_track_data);
    if (n >= kTrackSlots || n < 0) n = 0;
  }
  if (pref_get(pref_f::gsensor_level) != 0 && n < kTrackSlots) {
    // The kind follows the GPS track's number: 1 when there is no GPS track, 2 when GPS got track
    // 1.
    const INT g = register_track(n + 1, "gsensor");
    if (g >= 0 && g < kTrackSlots) config_track(g, app_gsensor_get_track);
  }
  return 0;
}

INT app_gsensor_sample_tick(void) {
  if (app_cur_id != 16 && app_cur_id != 17) return 0;
  int x = 0, y = 0, z = 0;
  if (gsensor_read(&x, &y, &z) != 0) return 0;
  // One axis out of range discards the whole sample. The zeros still go on to the text and the
  // detector as a reading.
  if (std::abs(x) > 255 || std::abs(y) > 255 || std::abs(z) > 255) x = y = z = 0;
  app_gsensor_show(x, y, z);
  const INT t = app_gsensor_threshold(static_cast<UW>(pref_get(pref_f::gsensor_level)));
  if (t == 0) return 0;
  const INT hit = app_gsensor_detect(x, y, z, t);
  const app_info_t* a = current();
  const INT act = app_card_act();
  // Checked only after detection, so the rings keep up with the sensor even while the card's state
  // or the application holds the message back.
  if (hit > 0 && act >= 1 && act <= 127 && !(a && (a->attr & kNoShock))) hmi_send_msg(kShock);
  return 0;
}
