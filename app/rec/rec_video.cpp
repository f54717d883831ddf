// The video recorders' core: one implementation of start, preview, record
// keys, recording start and stop, events and protection, storage results and
// the card messages, run for 17 (dv), 16 (dsc) and 18 (line-in) with what
// differs between the layouts in their Layout; the line-in layout's own
// messages (the signal's loss, its storage results) are handled first.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "app/app.h"
#include "app/app_pattern.h"
#include "app/audio.h"
#include "app/capture.h"
#include "app/dzoom.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/loop_space.h"
#include "app/motion.h"
#include "app/osd_text.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/preview_return.h"
#include "app/protect_popup.h"
#include "app/rec_config.h"
#include "app/rec_modes.h"
#include "app/rec_policy.h"
#include "app/rec_video.h"
#include "app/capture.h"
#include "app/rotation.h"
#include "app/services.h"
#include "app/stamp.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "mw/rec_mux.h"
#include "mw/util.h"
#include "audio/api.h"
#include "sys/bootopt.h"
#include "sys/bsp.h"
#include "sys/extdev.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kPreviewFlags = 0x30000000u;
constexpr UW kLapseFlags = 0x30200000u;  // recording without sound
constexpr UW kLeaveFlags = 0xb0000000u;
constexpr int kVideoList = 2;
constexpr int kSoundList = 1;
constexpr int kPhotoList = 0;
constexpr UW kLockIntervalMs = 10000;

constexpr UW kKeyRecord = 0xfffe000cu;
constexpr UW kKeyRecord2 = 0xfffe0017u;
constexpr UW kKeyCarPower = 0xfffe0045u;
constexpr UW kKeyDscToggle = 0xfffe0047u;
constexpr UW kKeyDscPlay = 0xfffe002du;
constexpr UW kKeyLeaveStop = 0xfffe0048u;
constexpr UW kKeyEventEnd = 0xfffe004cu;
constexpr UW kKeyLock = 0xfffe005bu;
constexpr UW kKeyMenu = 0xfffe005cu;
constexpr UW kKeyPause = 0xfffe0000u;
constexpr UW kKeySelfTimer = 0xfffe0001u;
constexpr UW kKeyPhoto = 0xfffe000du;
constexpr UW kKeyPhotoLeave = 0xfffea00du;
constexpr UW kKeyShutter = 0xfffe000eu;
constexpr UW kKeyCapture = 0xfffe0042u;
constexpr UW kKeyPreToRec = 0xfffe0011u;
constexpr UW kKeyBgSound = 0xfffe004fu;
constexpr UW kKeyBgSoundStop = 0xfffe004bu;
constexpr UW kKeyLed = 0xfffe0051u;
constexpr UW kKeyBiasUp = 0xfffe0f16u;
constexpr UW kKeyBiasDown = 0xfffe0f17u;
constexpr UW kKeyWhiteBalance = 0xfffe0f18u;
constexpr UW kKeyDisplayMode = 0xfffe001cu;
constexpr UW kKeyPlayback = 0xfffe0003u;
constexpr UW kVideoPlayer = 22;
constexpr UW kPhotoPlayer = 23;
constexpr UW kKeyDscMotion = 0xfffe0058u;
constexpr UW kKeySceneUp = 0xfffe0f0fu;
constexpr UW kKeySceneDown = 0xfffe0f10u;
constexpr UW kKeyNextRes = 0xfffe0046u;
constexpr UW kKeyResForward = 0xfffe0f0eu;
constexpr UW kKeyResBack = 0xfffe0f0du;
constexpr UW kStillFlags = 0x30000000u;
constexpr UW kMotionStart = 0x00150001u;
constexpr UW kMotionStop = 0x00150002u;
constexpr UW kShock = 0x00150005u;
constexpr UW kMeterMaxChannels = 6;
constexpr INT kNotLinein = 1;  // a message the line-in layout leaves to the core

struct Layout {
  UW id;
  const char* word;  // "dv" or "dsc"
  const char* upper;  // "DV" or "DSC"
  bool dsc;
  app_info_t* rec;
  rec_ctx_t* ctx;
  const app_pattern_t* pat;
  app_timer_handler_t rec_timer;
  app_timer_handler_t zoom_hold;
  app_timer_handler_t selftimer_tick;
  app_timer_handler_t meter_tick;
  bool linein;  // 18: a YUV line input in place of the sensor
};

UW pref_u(pref_field f) { return static_cast<UW>(pref_get(f)); }

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

bool power_words_zero() {
  return pref_u(pref_f::dc_power) == 0 && pref_u(pref_f::battery_level) == 0 && sys_status.usb_connect != 1;
}

// The clip length L in seconds (0: none): the one the recorder splits at,
// as the start's split set-up gave it, so that an extension lands where the
// recorder really ends the clip.
UW split_seconds() { return app_rec_split_seconds(); }

bool card_full() { return sys_status.rec_time_left == 0; }

// The record time on screen: in a loop, the running clip's seconds (the
// counter the split extension is reckoned from), else the run's seconds.
UW shown_rec_time(const rec_ctx_t& c) {
  if (sys_status.time_lapse_on) return c.lapse_shown;
  const bool loop = pref_u(pref_f::rec_overwrite) != 0 && !sys_status.time_lapse_on && split_seconds() != 0;
  return loop ? rec_loop_clip_time(sys_status.recorded_seconds) : c.seconds;
}

// The time-lapse kind (preference byte 17): 1-3, or 0 for none (a value
// outside the kinds records normally).
UW time_lapse_kind() {
  const UW k = pref_u(pref_f::time_lapse);
  return k <= 3 ? k : 0;
}
// The record timer's application timer by time-lapse kind.
constexpr UW kLapseTimer[4] = {1, 1, 5, 6};

void lapse_counters_reset(rec_ctx_t& c) { c.lapse_start_ms = c.lapse_now_ms = c.lapse_acc_ms = c.lapse_shown = 0; }

// The time-lapse's record time at a tick: its stretches so far, in whole
// seconds (unsigned millisecond differences: the clock may wrap).
void lapse_tick(rec_ctx_t& c) {
  c.lapse_now_ms = now_ms();
  c.lapse_shown = (c.lapse_acc_ms + (c.lapse_now_ms - c.lapse_start_ms)) / 1000;
}


void mic_mute_icon(bool muted) {
  app_set_indicator(muted ? 0x25 : 0x26);
  if (muted) AMP_gobj_show(85);
  else AMP_gobj_hide(85);
}

void hide_motion_icons() {
  AMP_gobj_hide(499);
  AMP_gobj_hide(500);
}

// ---------------------------------------------------------------- audio meter

bool meter_on() { return pref_u(pref_f::sound_rec_with_preview) != 0; }

UW meter_channels(const Layout& L) { return std::min<UW>(L.ctx->audio_channels, kMeterMaxChannels); }

// The meter in the preview: the input opened for its channels, the bars
// shown and drawn on timer 4.
void meter_start(const Layout& L) {
  if (!meter_on()) return;
  app_audio_dev_switch(1, meter_channels(L));
  app_osd_show_obj_pairs(meter_channels(L));
  app_timer_add(4, L.meter_tick);
}

// The meter's own input closed: a recording opens the input it records
// from, and the bars read their levels from it.
void meter_close_input() { app_audio_dev_switch(0, 0); }

void meter_stop(const Layout& L) {
  app_timer_remove(4, L.meter_tick);
  meter_close_input();
  app_osd_hide_obj_pairs();
}

// The level measurement of a recording's input, for the meter.
void meter_measure_recording() {
  if (meter_on()) app_ain_noise_measure(1, 0);
}

INT meter_tick(const Layout& L, INT event) {
  if (event != APP_TIMER_TICK || L.rec->child != 0) return 0;
  std::array<int, kMeterMaxChannels> levels;
  levels.fill(-60);
  const UW n = meter_channels(L);
  ain_get_levels_db(levels.data(), static_cast<int>(n));
  app_osd_place_obj_pairs(levels.data(), n);
  return 0;
}

// Bits of the car alert byte: the tiredness warning at the preview, and
// after three hours of recording.
constexpr UW kTiredAtPreview = 0x01;
constexpr UW kTiredAfterHours = 0x02;
constexpr UW kTiredSeconds = 3 * 3600;

void remove_rec_timers(const Layout& L) {
  app_timer_remove(1, L.rec_timer);
  app_timer_remove(5, L.rec_timer);
  app_timer_remove(6, L.rec_timer);
  // The long-recording warning goes with the record time.
  if (pref_u(pref_f::car_alert_flags) & kTiredAfterHours) app_timer_remove(1, app_fatigue_warn_tick);
}

// Back to the preview after a run ended (a storage result, a card removal).
void end_run_to_preview() {
  AMP_config(1, kPreviewFlags);
  sys_status.rec_state = 1;
  app_audio_route_update();
}

INT gsensor_poll(INT event) {
  if (event == APP_TIMER_TICK) app_gsensor_sample_tick();
  return 0;
}

// ---------------------------------------------------------------- OSD steps

INT osd(const Layout& L, UW step) {
  rec_ctx_t& c = *L.ctx;
  switch (step) {
    case 0:
      c.seconds = 0;
      c.drive_seconds = 0;
      sys_status.recorded_seconds = 0;
      app_osd_set_rec_time(0);
      c.selftimer_count = 10;
      break;
    case 1:
      AMP_gobj_hide(51);
      AMP_gobj_hide(52);
      AMP_gobj_show(53);
      app_osd_show_remain_time();
      break;
    case 2:
      app_osd_show_rec_time();
      AMP_gobj_hide(53);
      AMP_gobj_hide(52);
      AMP_gobj_show(51);
      AMP_gobj_show(19);
      AMP_gobj_hide(23);
      break;
    case 4:
      app_battery_hide_warning();
      app_osd_show_card_status();
      app_calc_record_time();
      AMP_gobj_show(53);
      AMP_gobj_show(22);
      if (pref_u(pref_f::rec_overwrite) != 0) {
        if (!app_check_writable_space_attribute_minus_method()) {
          app_status_msg_show(19, 1);
          hmi_send_msg(HMSG_OVERWRITE_SPACE_LOW);
        }
        AMP_gobj_show(13);
      }
      break;
    case 5:
      app_osd_show_rec_time();
      AMP_gobj_show(52);
      break;
    case 6:
      if (L.rec->attr & REC_ST_CAPTURE_SEQ) app_timer_add(4, app_busy_anim_tick);
      else app_timer_remove(4, app_busy_anim_tick);
      break;
    default:
      break;
  }
  return 0;
}

// ---------------------------------------------------------------- start

void start_common_prefix(const Layout& L) {
  L.ctx->face_detect_on = 0;
  AMP_rec_set_param_8014(1);
  const bool power = pref_u(pref_f::battery_level) != 0;
  if (pref_u(pref_f::pre_record) == 1 && power) sys_status.boot_rec_pre = 1;
  else if (pref_u(pref_f::auto_record) == 1 && power) sys_status.boot_rec_line = 1;
  if (L.dsc) {
    L.rec->attr |= REC_ST_KEY_STOP;
    if (app_cur_id == 20) AMP_config(0, 0xd0080000u);
  }
  // The bad-pixel calibration asked for in the preferences counts down
  // from the preview (a line input has no sensor to calibrate).
  if (!L.linein && pref_u(pref_f::calibration_flag) == 1) app_timer_add(1, app_cal_start_tick);
}

void first_start(const Layout& L) {
  pref_set(pref_f::mode, 1);
  L.ctx->audio_channels = 2;
}

void fresh_start(const Layout& L) {
  sys_status.sensor_jack = static_cast<UB>(bsp_get_jack_state(15));
  const bool jack = sys_status.sensor_jack != 0;
  if (sys_status.sensor_mode >= 100 && sys_status.sensor_mode <= 131) AMP_config(7, 0x90080000u);
  if (L.linein) app_linein_check_signal();
  pref_set(pref_f::mode, 1);
  AMP_disp_cmd_09(1);
  if (jack) AMP_disp_enable_layer(0);
  app_update_sensor_mode();
  app_vout_setup();
  app_check_dzoom_stop();
  // The sensor input selects the image pipeline's mode, whose window gives
  // the preview its size and frame rate: without it the encoder's time base
  // and the DSP's frame clock disagree.
  if (jack) app_apply_sensor_mode();
  app_vout_change_gui_layout(app_vout_get_mode_id());
  app_set_high_fps_gop();
  if (jack) AMP_config(1, kPreviewFlags);
  sys_status.rec_state = 1;
  app_set_preview_window(0);
  L.ctx->last_capture_kind = 0;
  L.ctx->pause_state = 0;
  osd(L, 0);
}

void resume_start(const Layout& L) {
  meter_start(L);
  osd(L, 4);
  osd(L, 6);
  if (L.rec->attr & REC_ST_ZOOM_PANEL) app_dzoom_bar_redraw();
  app_osd_show_card_status();
  if (sys_status.card_ready_state < 2 && app_card_act() > 0) app_status_msg_show(1, 2);
}

void start_tail(const Layout& L) {
  app_info_t* a = L.rec;
  // A run goes on under an application opened on top: its icon and time
  // come back, and it stays busy.
  if (a->attr & REC_ST_RUN) {
    AMP_gobj_show(51);
    app_osd_show_rec_time();
  } else if (a->attr & REC_ST_BG_SOUND) {
    osd(L, 5);
  } else if (!(a->attr & REC_ST_CAPTURE)) {
    a->flags &= ~APP_FLAG_BUSY;
  }
  if ((a->attr & (REC_ST_RUN | REC_ST_BG_SOUND)) && L.ctx->pause_state == 2) {
    AMP_gobj_set_bitmap(76, 0x14a);
    AMP_gobj_show(76);
  }
  // The clock (and in the DSC layout the GPS position) on screen while a
  // stamp or the GPS display wants it.
  if (pref_u(pref_f::gps_osd) != 0 || pref_u(pref_f::stamp) != 0) app_timer_add(1, app_osd_clock_tick);
  if (pref_u(pref_f::car_alert_flags) & kTiredAtPreview) app_timer_add(1, app_fatigue_warn_tick);
  // The microphone's input selection powers the converter the recording
  // hears.
  app_set_audio_in_channel();
  motion_detect_enable(1);
  if (power_words_zero() ||
      (pref_u(pref_f::rec_overwrite) != 0 && sys_status.writable_space == 0)) {
    a->attr &= ~REC_ST_MOTION;
    hide_motion_icons();
  } else if (pref_u(pref_f::motion_detect) != 0) {
    if (a->attr & REC_ST_MOTION) AMP_gobj_show(499);
    else AMP_gobj_show(500);
  }
  if (sys_status.sensor_jack == 0) {
    app_status_msg_show(16, 2);
    osd(L, 4);
    app_set_indicator(power_words_zero() ? 0x0c : 0x0d);
    a->flags |= APP_FLAG_READY;  // no preview will come
  }
  // The receiver runs whenever a recorder is up: the clock sync, the
  // position texts and the stamp read it, and they themselves follow the
  // GPS preference.
  gps_dev_ctrl(1);
  mic_mute_icon(sys_status.adc_mute != 0);
}

// ---------------------------------------------------------------- self-timer

void selftimer_show(const Layout& L) {
  app_osd_set_two_digits(L.ctx->selftimer_count);
  AMP_gobj_show(41);
}

// Disarms the self-timer: the count hidden, the tick off, its run mark gone.
void selftimer_disarm(const Layout& L) {
  app_info_t* a = L.rec;
  a->attr &= ~(REC_ST_SELFTIMER | REC_ST_SELFTIMER_COUNTING | REC_ST_RUN);
  a->attr &= ~REC_ST_SELFTIMER_ELAPSED;
  AMP_gobj_hide(41);
  AMP_gobj_hide(42);
  app_timer_remove(1, L.selftimer_tick);
}

INT selftimer_tick(const Layout& L, INT event) {
  app_info_t* a = L.rec;
  rec_ctx_t& c = *L.ctx;
  if (event != APP_TIMER_TICK || (a->attr & REC_ST_SELFTIMER_ELAPSED)) return 0;
  // A count of 0 (the self-timer seconds set to 0) elapses on the first
  // tick rather than wrapping round.
  c.selftimer_count = c.selftimer_count > 0 ? c.selftimer_count - 1 : 0;
  if (c.selftimer_count == 0) {
    a->attr |= REC_ST_SELFTIMER_ELAPSED;
    if (app_info_t* cur = app_lookup(app_cur_id))
      cur->on_message((a->attr & REC_ST_RUN) ? kKeyRecord : kKeyShutter);
  }
  if (a->child == 0 && (a->attr & REC_ST_SELFTIMER)) selftimer_show(L);
  return 0;
}

// Disarms an armed self-timer; a capture it was counting for goes back to a
// busy preview.
void selftimer_cancel(const Layout& L) {
  app_info_t* a = L.rec;
  if (!(a->attr & REC_ST_SELFTIMER)) return;
  const bool counting_capture =
      (a->attr & (REC_ST_SELFTIMER_COUNTING | REC_ST_CAPTURE)) == (REC_ST_SELFTIMER_COUNTING | REC_ST_CAPTURE);
  selftimer_disarm(L);
  if (counting_capture) {
    a->flags |= APP_FLAG_BUSY;
    AMP_config(1, kPreviewFlags);
  }
}

// Face detection has no operations on this system: only its flag.
void stop_face_detect(const Layout& L) { L.ctx->face_detect_on = 0; }

// ---------------------------------------------------------------- recording

void start_failed(const Layout& L, UW trigger) {
  printk("Start %s record failed..msg=0x%x", L.word, static_cast<unsigned>(trigger));
}

INT start_recording(const Layout& L, UW trigger) {
  app_info_t* a = L.rec;
  rec_ctx_t& c = *L.ctx;
  printk("rec_%s_start_recording flag=0x%x", L.word, static_cast<unsigned>(a->attr));
  auto refuse = [&]() {
    start_failed(L, trigger);
    return 0;
  };
  if (!L.dsc && sys_status.rotation_pending == 1) return refuse();
  AMP_rec_cmd_2093(0);
  AMP_dmf_cmd_84(kVideoList, 0);
  switch (trigger) {
    case kMotionStop: return refuse();
    case kMotionStart:
      sys_status.event_kind = 3;
      if (!(a->attr & REC_ST_MOTION)) return refuse();
      if (pref_u(pref_f::protect_mark_g) != 0) AMP_dmf_cmd_84(kVideoList, 1);
      break;
    case kKeyCarPower:
      sys_status.force_record = 1;
      app_timer_remove(1, app_force_rec_clear_tick);
      if (pref_u(pref_f::motion_detect) != 0) {
        a->attr |= REC_ST_MOTION;
        AMP_gobj_show(499);
        AMP_gobj_hide(500);
      }
      sys_status.event_kind = 1;
      break;
    case kShock:
      app_timer_add(1, app_wait_time_tick);
      sys_status.event_kind = 2;
      break;
    case kKeyRecord:
      // With motion detection on the key arms or disarms the standby.
      if (app_check_motion_detection_reminder_enable() == 1) return refuse();
      sys_status.force_record = 0;
      sys_status.event_kind = 1;
      break;
    default: break;
  }
  if (power_words_zero()) {
    AMP_gobj_set_color(80, 1, 15);
    AMP_gobj_show(80);
    hide_motion_icons();
    return refuse();
  }
  if (!(a->flags & APP_FLAG_READY) || (a->attr & REC_ST_CAPTURE)) return refuse();
  if (app_card_write_protect()) {
    app_status_msg_show(7, 1);
    return refuse();
  }
  const bool loop = pref_u(pref_f::rec_overwrite) != 0;
  if (loop && !app_check_writable_space_attribute_minus_method()) {
    app_status_msg_show(19, 1);
    return refuse();
  }
  const INT check = app_card_enc_check(1);
  if (check == 0) {
    if (a->attr & REC_ST_RUN) {
      app_set_indicator(8);
    } else {
      app_set_indicator(7);
      if (sys_status.event_lock != 1 && sys_status.rec_state == 1) app_beep(6);
    }
  } else if (check == -4 || check == -5) {
    if (!loop) {
      end_run_to_preview();
      app_status_msg_show(8, 2);
      app_timer_remove(1, app_wait_time_tick);
      return refuse();
    }
    app_set_indicator(2);
    app_status_blink_stop();
    app_set_indicator(7);
    if (sys_status.event_lock != 1 && sys_status.rec_state == 1) app_beep(6);
  } else if (check == -1 || check == -2 || check == -9 || check == -10) {
    end_run_to_preview();
    app_beep(4);
    return refuse();
  } else if (!loop) {
    return refuse();
  }
  // Self-timer: an armed one counts first and the tick's key starts the
  // recording; a key while it counts disarms it and records at once.
  if (a->attr & REC_ST_SELFTIMER) {
    if (!(a->attr & REC_ST_SELFTIMER_COUNTING)) {
      a->attr |= REC_ST_SELFTIMER_COUNTING | REC_ST_RUN;
      app_timer_add(1, L.selftimer_tick);
      return refuse();
    }
    selftimer_disarm(L);
  }
  AMP_img_cmd_8a4();
  stop_face_detect(L);
  if (!(a->attr & REC_ST_PHOTO) && sys_status.rec_state == 1) app_vout_change_gui_layout(app_vout_get_mode_id());
  // The thumbnail side file of each clip; an AVCHD clip's thumbnail is part
  // of the card's database (its chapter mark names it), so it is always made.
  if ((bootopt_has("thm_mode", "auto") && pref_u(pref_f::file_system) == 0) || pref_u(pref_f::file_system) == 1)
    AMP_rec_cmd_2068(1);
  // The software entropy coder only for the small resolutions that ask it.
  const UW mres = pref_u(pref_f::mres);
  AMP_rec_set_cavlc((sys_status.cavlc_mode != 0 && (mres == 11 || mres == 15)) ? 1 : 0);
  app_set_high_fps_gop();
  app_rc_qmode_selector();
  app_rec_apply_split_config();
  AMP_rec_cmd_205c(pref_u(pref_f::dual_stream) == 1 ? 1 : 0);
  c.seconds = 0;
  c.tired_warned = 0;
  c.drive_seconds = 0;
  sys_status.recorded_seconds = 0;
  sys_status.previous_clip = 0;
  sys_status.pre_record_seconds = 0;
  if (sys_status.rec_state == 2) {
    // The pre-recorded seconds count into the recording.
    UW ms = 0;
    AMP_rec_cmd_204d(reinterpret_cast<VP_INT>(&ms));
    c.seconds = (ms + 500) / 1000;
    c.drive_seconds = c.seconds;
    sys_status.pre_record_seconds = static_cast<UB>(c.seconds > 255 ? 255 : c.seconds);
    // The clip starts with the buffered seconds.
    sys_status.recorded_seconds = sys_status.pre_record_seconds;
  }
  // A time-lapse records pictures only, without the VDSP frame monitor, and
  // its record time runs on the kind's timer.
  const UW lapse = time_lapse_kind();
  lapse_counters_reset(c);
  if (lapse != 0) {
    app_img_clear_mode_flags();
    sys_status.time_lapse_on = 1;
    c.lapse_start_ms = c.lapse_now_ms = now_ms();
    AMP_rec_cmd_2004(0);
    AMP_rec_cmd_2021(1);
  } else {
    AMP_rec_cmd_2004(1);
    AMP_rec_cmd_2021(0);
  }
  app_timer_add(kLapseTimer[lapse], L.rec_timer);
  c.timer_armed = 1;
  meter_close_input();
  app_audio_path_select(1);
  a->flags |= APP_FLAG_BUSY | APP_FLAG_BUSY2;
  a->attr |= REC_ST_RUN;
  c.last_capture_kind = 1;
  sys_status.lcd_off_counter = 0x16;
  c.pause_state = 1;
  AMP_gobj_set_bitmap(51, 0x131);
  osd(L, 2);
  if (L.dsc) printk("date_time_stamp=%d", static_cast<int>(pref_u(pref_f::stamp)));
  // The stamp of the clip, laid over it from its first picture (a
  // pre-recording sent its own).
  if (sys_status.rec_state != 2) app_stamp_update(1);
  AMP_config(5, lapse != 0 ? kLapseFlags : kPreviewFlags);
  sys_status.rec_state = 3;
  meter_measure_recording();
  // The recorder answers later: recording (5) confirms the start, preview
  // (1) refuses it.
  c.start_trigger = trigger;
  c.start_pending = 1;
  return 1;
}

INT stop_recording(const Layout& L, UW trigger) {
  app_info_t* a = L.rec;
  if (L.dsc) printk("rec_dsc_rec_2_preview=0x%x", static_cast<unsigned>(trigger));
  auto fail = [&]() {
    // No stop: no sound recording waits for its preview.
    if (a->attr & REC_ST_TO_SOUND) sys_status.sound_after_video = 0;
    a->attr &= ~(REC_ST_TO_SOUND | REC_ST_KEY_STOP);
    printk_color(1, "Stop %s record failed", L.word);
    return 0;
  };
  if (!(a->attr & REC_ST_RUN)) return fail();
  a->attr |= REC_ST_STOP_GUARD;
  auto refuse = [&]() {
    a->attr &= ~REC_ST_STOP_GUARD;
    return fail();
  };
  switch (trigger) {
    case kMotionStart: return refuse();
    case kMotionStop:
      if (!(a->attr & REC_ST_MOTION) || sys_status.wait_osd_on == 1) return refuse();
      sys_status.event_lock = 0;
      break;
    case kShock: {
      // An event recording (kind 2) ends its event seconds after the shock
      // that started it: a second shock does not lengthen it.
      if (sys_status.event_kind != 2) {
        app_timer_remove(1, app_wait_time_tick);
        app_timer_add(1, app_wait_time_tick);
      }
      const UW event_s = pref_u(pref_f::wait_time);
      if (sys_status.event_kind != 2) {
        if (sys_status.previous_clip == 1 && sys_status.recorded_seconds < event_s) app_move_lock_last_recorded_file();
        sys_status.event_kind = 4;
      }
      const UB ext = rec_split_extension(sys_status.recorded_seconds, event_s);
      if (ext != 0) {
        printk("split_time_offset=%d", ext);
        sys_status.split_extension = ext;
        AMP_rec_cmd_2093(ext);
      }
      return refuse();
    }
    case kKeyRecord:
      if (sys_status.auto_record == 1 && pref_u(pref_f::battery_level) != 0) {
        if (app_key_hold == 1) return refuse();
      } else {
        app_timer_remove(1, app_force_rec_clear_tick);
      }
      app_timer_remove(1, app_wait_time_tick);
      break;
    case kKeyCarPower:
      if (sys_status.car_power == 1) {
        app_timer_remove(1, app_force_rec_clear_tick);
        return refuse();
      }
      break;
    case kKeyEventEnd:
      if (L.linein) break;  // a plain record key there
      sys_status.event_kind = 2;
      sys_status.event_lock = 0;
      AMP_rec_cmd_2093(0);
      app_timer_remove(1, app_wait_time_tick);
      break;
    default: break;
  }
  sys_status.split_extension = 0;
  sys_status.auto_record = 0;
  if (pref_u(pref_f::motion_detect) != 0 && trigger == kKeyRecord) {
    a->attr &= ~REC_ST_MOTION;
    AMP_gobj_hide(499);
    if (!power_words_zero()) AMP_gobj_show(500);
    else AMP_gobj_hide(500);
  }
  if (a->attr & REC_ST_STOPPING) return fail();
  if (a->attr & REC_ST_ZOOM_PANEL) app_overlay_close(a, REC_ST_ZOOM_PANEL);
  a->flags |= APP_FLAG_FILE_OP;
  a->attr |= REC_ST_STOPPING;
  app_timer_add(3, L.zoom_hold);
  // The busy animation runs until the preview is back; a stop for leaving
  // shows none.
  if (trigger != kKeyLeaveStop) app_timer_add(4, app_busy_anim_tick);
  remove_rec_timers(L);
  for (VP_INT o : {51, 52, 19, 17}) AMP_gobj_hide(o);
  // A paused recording's icon goes with it.
  if (L.ctx->pause_state == 2) {
    AMP_gobj_set_bitmap(76, 0x11c);
    AMP_gobj_hide(76);
  }
  // A stop before the recorder's answer: its preview is no refusal.
  L.ctx->start_pending = 0;
  AMP_config(1, kPreviewFlags);
  app_set_indicator(9);
  sys_status.rec_state = 1;
  sys_status.force_record = 0;
  app_audio_route_update();
  a->attr &= ~REC_ST_KEY_STOP;
  printk_color(1, "Stop %s record ok......", L.word);
  return 0;
}

void bg_sound_started(const Layout& L);

// ---------------------------------------------------------------- preview

// A failed status read counts as no card.
bool card_present(char16_t letter) {
  amp_card_status_t st{};
  const char16_t drive[3] = {letter, u':', 0};
  return AMP_sys_get_card_status(drive, &st) >= 0 && st.present == 1;
}

// A run ended: the picture settings a time-lapse took off come back.
void lapse_ended() {
  if (sys_status.time_lapse_on != 0) {
    app_img_apply_mode_flags();
    AMP_rec_cmd_2004(1);
  }
  sys_status.time_lapse_on = 0;
}

void recording_confirmed(const Layout& L) {
  rec_ctx_t& c = *L.ctx;
  if (!c.start_pending) return;
  c.start_pending = 0;
  printk_color(1, "Start %s recording......msg=0x%x", L.word, static_cast<unsigned>(c.start_trigger));
}

// The clip just closed gets the thumbnail the player takes of its first
// frame, with the preview's windows put back after it.
void capture_clip_thumbnail() {
  std::array<char16_t, 64> name{};
  if (AMP_dmf_get_cur_file(kVideoList, name.data(), sizeof name) < 0 || name[0] == 0) return;
  AMP_disp_enable_layer(0);
  AMP_config(7, 0x90080000u);
  AMP_play_open(name.data(), 1);
  AMP_play_capture_video(1);
  AMP_play_ctrl(0x130, 0);
  AMP_config(1, 0xb0080000u);
  AMP_disp_enable_layer(1);
}

void preview_reached(const Layout& L) {
  app_info_t* a = L.rec;
  rec_ctx_t& c = *L.ctx;
  if (c.start_pending) {
    // The recorder refused the start: the run set up for it ends here.
    c.start_pending = 0;
    start_failed(L, c.start_trigger);
    remove_rec_timers(L);
    c.timer_armed = 0;
  }
  sys_status.rec_state = 1;
  sys_status.sensor_jack = 1;
  app_log_time(L.dsc ? "rec_dsc preview" : L.linein ? "rec_linein preview" : "rec_dv preview");
  if (!(a->flags & APP_FLAG_READY)) {
    a->flags |= APP_FLAG_READY;
    // A line input's lock is the signal's, not the preview's.
    if (!L.dsc && !L.linein) a->attr |= REC_ST_PREVIEW_READY;
    if (sys_status.card_ready_state == 2 && app_card_act() > 0 && card_full()) app_status_msg_show(8, 2);
    else app_set_indicator(3);
    motion_detect_enable(1);
    if (pref_u(pref_f::flicker) == 0) AMP_img_cmd_887(1);
    sys_status.preview_shown = 1;
    app_vout_apply_pref_flags();
    // Blending on from the first preview: the first clip carries its stamp.
    AMP_rec_cmd_2058(1);
    if (sys_status.pending_app == L.id) sys_status.pending_app = 0;
    app_repost_kept_msg();
    if (sys_status.card_ready_state == 2) app_run_pending_jobs();
  } else {
    AMP_disp_cmd_09(2);
    app_osd_show_card_status();
    if (sys_status.preview_format_request != 0) {
      // Asked for once: the SD card is formatted and the size class of the
      // clips starts again from the smallest.
      sys_status.preview_format_request = 0;
      app_card_format_slot(u'D' - u'A');
      pref_set(pref_f::max_file_size_class, 0);
    }
    AMP_rec_cmd_2058(1);
    app_flashlight_set();
  }
  meter_start(L);
  osd(L, 1);
  if (a->child == 0 && !(a->attr & REC_ST_BG_SOUND)) osd(L, 4);
  if ((a->flags & APP_FLAG_FILE_OP) && (a->attr & (REC_ST_RUN | REC_ST_BG_SOUND))) {
    app_overlay_close(a, REC_ST_STOPPING);
    if (sys_status.video_after_sound == 0 && sys_status.sound_after_video == 0 && sys_status.pending_app != 13)
      app_beep(7);
    app_timer_remove(3, L.zoom_hold);
    app_timer_remove(4, app_busy_anim_tick);
    c.zoom_enable = 1;
  }
  AMP_gobj_reset_osd();
  AMP_disp_enable_layer(1);
  if (a->flags & APP_FLAG_BUSY) {
    if (a->flags & APP_FLAG_CARD_ERROR) {
      app_osd_show_card_status();
      a->flags &= ~APP_FLAG_CARD_ERROR;
      a->attr &= ~REC_ST_CAPTURE_SEQ;
    }
    if (a->attr & REC_ST_RUN) {
      lapse_ended();
      lapse_counters_reset(c);
      // Whatever ended the run (a leave closes the zoom panel and takes the
      // zoom keys away), the preview takes them again.
      c.zoom_enable = 1;
      a->flags &= ~(APP_FLAG_BUSY | APP_FLAG_BUSY2);
      if (!(a->attr & REC_ST_SELFTIMER_COUNTING)) a->attr &= ~REC_ST_RUN;
      c.pause_state = 1;
      if (pref_u(pref_f::dmf_cfg_flag) != 0)
        pref_set(pref_f::dmf_video_last_index, static_cast<UW>(AMP_dmf_get_cur_id(kVideoList)));
      pref_save();
      if (bootopt_has("thm_mode", "pb_capture")) capture_clip_thumbnail();
      // The recording may have taken pictures too (a photo while recording).
      AMP_dmf_cmd_5a(kVideoList);
      AMP_dmf_cmd_5a(kPhotoList);
      // The SD card's removal, held back while the run wrote, goes round
      // now; a card still in the slot is not reported gone.
      if (sys_status.card_error == 0 && !card_present(u'D')) hmi_send_msg(0x00010302u);
    } else if (a->attr & REC_ST_BG_SOUND) {
      lapse_ended();
      a->flags &= ~(APP_FLAG_BUSY | APP_FLAG_BUSY2);
      a->attr &= ~REC_ST_BG_SOUND;
      pref_save();
      AMP_dmf_cmd_5a(kSoundList);
    } else {
      // The video preview is back: no still capture goes on (a capture the
      // recorder refused never reports its end).
      a->flags &= ~(APP_FLAG_BUSY | APP_FLAG_BUSY2);
      a->attr &= ~(REC_ST_CAPTURE | REC_ST_PHOTO | REC_ST_REVIEW | REC_ST_CAPTURE_SEQ);
      pref_save();
      app_flashlight_set();
      AMP_dmf_cmd_5a(kVideoList);
    }
    a->attr &= ~(REC_ST_STOP_GUARD | REC_ST_SIGNAL_LOST_STOP);
    app_handle_pending_requests();
  }
  if (sys_status.card_ready_state == 2) app_osd_show_photo_count(nullptr);
  if (a->flags & APP_FLAG_READY) {
    app_set_photo_quality_control();
    app_apply_waiting_rotation();
  }
  // Pending starts.
  if (pref_u(pref_f::battery_level) != 0) {
    if (sys_status.video_after_sound == 1 && !card_full()) {
      sys_status.video_after_sound = 0;
      start_recording(L, kKeyRecord);
    } else if (sys_status.sound_after_video == 1 && !card_full()) {
      sys_status.sound_after_video = 0;
      if (app_bg_sound_start() == 1) bg_sound_started(L);
    } else if (pref_u(pref_f::pre_record) == 1 && !card_full()) {
      app_check_boot_to_record();
    } else if (sys_status.event_kind == 2 || sys_status.event_kind == 4) {
      app_move_lock_last_recorded_file();
      app_timer_remove(1, app_wait_time_tick);
      sys_status.event_kind = 0;
      app_run_pending_jobs();
    } else if (sys_status.mv_recover_followup == 1) {
      sys_status.mv_recover_followup = 0;
      app_check_boot_to_record();
    }
  }
  a->attr &= ~REC_ST_KEY_STOP;
}

// ---------------------------------------------------------------- pause

bool recording_run(const Layout& L) {
  const app_info_t* a = L.rec;
  return (a->attr & REC_ST_RUN) && (a->flags & APP_FLAG_BUSY2) && sys_status.rec_state == 3 && !L.ctx->start_pending;
}


void pause_key(const Layout& L) {
  rec_ctx_t& c = *L.ctx;
  if (!recording_run(L) || sys_status.card_ready_state < 2 || sys_status.pending_app != 0) return;
  if (time_lapse_kind() != 0) {
    printk("Time lapse doesn't support pause/resume.");
    return;
  }
  if (c.pause_state == 1) {
    std::uint64_t ms = 0;
    AMP_rec_cmd_201b(&ms);
    c.pause_state = 2;
    remove_rec_timers(L);
    c.timer_armed = 0;
    app_osd_set_rec_time(shown_rec_time(c));
    AMP_gobj_set_bitmap(76, 0x14a);
    AMP_gobj_show(76);
  } else if (c.pause_state == 2) {
    AMP_img_cmd_8a4();
    stop_face_detect(L);
    app_stamp_update(1);
    AMP_rec_cmd_201a();
    c.pause_state = 1;
    app_timer_add(1, L.rec_timer);
    c.timer_armed = 1;
    AMP_gobj_set_bitmap(76, 0x11c);
    AMP_gobj_hide(76);
  }
}

// ---------------------------------------------------------------- self-timer key

void selftimer_toggle(const Layout& L) {
  app_info_t* a = L.rec;
  rec_ctx_t& c = *L.ctx;
  if (sys_status.card_ready_state < 2 || (a->flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2))) return;
  if (!(a->attr & REC_ST_SELFTIMER)) {
    a->attr |= REC_ST_SELFTIMER;
    c.selftimer_count = 10;
    selftimer_show(L);
    return;
  }
  selftimer_cancel(L);
}

// ---------------------------------------------------------------- pre-recording

bool pre_record_start(const Layout& L, UW trigger) {
  app_info_t* a = L.rec;
  rec_ctx_t& c = *L.ctx;
  auto fail = [&]() {
    printk_color(1, "Start %s pre record failed", L.word);
    return false;
  };
  if (!(a->flags & APP_FLAG_READY) || (a->attr & REC_ST_CAPTURE)) return fail();
  if (app_card_write_protect()) {
    app_status_msg_show(7, 1);
    return fail();
  }
  switch (trigger) {
    case kMotionStop: return fail();
    case kKeyRecord: sys_status.force_record = 0; break;
    case kKeyCarPower:
      sys_status.force_record = 1;
      app_timer_remove(1, app_force_rec_clear_tick);
      break;
    case kMotionStart:
      a->attr |= REC_ST_MOTION;
      AMP_gobj_show(499);
      AMP_gobj_hide(500);
      break;
    default: break;
  }
  const INT check = app_card_enc_check(1);
  if (check == -4 || check == -5) {
    app_beep(4);
    AMP_config(1, kPreviewFlags);
    sys_status.rec_state = 1;
    if (check == -4) app_status_msg_show(8, 2);
    else app_status_msg_show(10, 1);
    return fail();
  }
  if (check != 0) return fail();
  meter_close_input();
  app_audio_path_select(1);
  app_rec_apply_config(L.id, 1);
  if (sys_status.rec_state != 2) {
    // The recorder was not put into pre-recording: no run to show.
    app_audio_path_select(0);
    return fail();
  }
  meter_measure_recording();
  app_stamp_update(1);
  c.seconds = 0;
  c.drive_seconds = 0;
  app_timer_add(1, L.rec_timer);
  c.timer_armed = 1;
  AMP_gobj_set_bitmap(51, 0x1af);
  app_set_indicator(0x1d);
  osd(L, 2);
  a->flags |= APP_FLAG_BUSY;
  a->attr |= REC_ST_KEY_STOP | REC_ST_RUN;
  printk("Start %s pre recording......", L.word);
  return true;
}

// 0xfffe0011: the buffered pre-recording ends.
void pre_to_recording(const Layout& L) {
  if (sys_status.rec_state != 2) return;
  app_rec_apply_config(L.id, 0);
  const UW stamp = pref_u(pref_f::stamp);
  if (stamp == 2 || stamp == 3) app_timer_remove(1, L.rec_timer);
}

// ---------------------------------------------------------------- background sound

void bg_sound_started(const Layout& L) {
  L.ctx->seconds = 0;
  L.ctx->drive_seconds = 0;
  sys_status.recorded_seconds = 0;
  osd(L, 5);
  app_timer_add(1, L.rec_timer);
  L.ctx->timer_armed = 1;
}

void bg_sound_key(const Layout& L) {
  app_info_t* a = L.rec;
  if (pref_u(pref_f::auto_record) == 1) return;
  if (app_card_act() < 1) app_osd_show_card_status();
  if (sys_status.card_ready_state < 2) return;
  if (a->child != 0) a->request(L.id);
  if (a->attr & (REC_ST_CAPTURE | REC_ST_SELFTIMER_COUNTING)) return;
  switch (sys_status.rec_state) {
    case 1:
      // Only from a settled preview: a run still ending keeps the recorder.
      if ((a->flags & APP_FLAG_BUSY) || (a->attr & REC_ST_SELFTIMER_ELAPSED)) break;
      if (app_bg_sound_start() == 1) bg_sound_started(L);
      break;
    case 2: stop_recording(L, kKeyBgSound); break;
    case 3:
      // The sound recording starts when the preview is back.
      a->attr |= REC_ST_TO_SOUND;
      sys_status.sound_after_video = 1;
      stop_recording(L, kKeyBgSound);
      break;
    case 4: app_bg_sound_stop(&L.id); break;
    default: break;
  }
}

// ---------------------------------------------------------------- photos

bool still_sensor_mode() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }

UW still_preview_flags(const Layout& L) {
  return (pref_u(pref_f::bracketing) != 0 && !(L.rec->attr & REC_ST_SELFTIMER)) ? 0x30000008u : kStillFlags;
}

void close_on_top(const Layout& L) {
  if (L.rec->child != 0) L.rec->request(L.id);
}

void photo_enter(const Layout& L) {
  app_info_t* a = L.rec;
  if (sys_status.card_ready_state < 2 || !(a->flags & APP_FLAG_READY)) return;
  close_on_top(L);
  if ((a->attr & (REC_ST_PHOTO | REC_ST_SELFTIMER_COUNTING)) || sys_status.rec_state == 2) return;
  const bool preview_ready = L.dsc || (a->attr & REC_ST_PREVIEW_READY);
  if (!preview_ready || sys_status.sensor_jack == 0) {
    app_beep(4);
    AMP_config(1, kPreviewFlags);
    return;
  }
  if ((a->flags & APP_FLAG_BUSY) || !still_sensor_mode()) return;
  const INT check = app_card_enc_check(0);
  if (check != 0) {
    if (check == -4 && sys_status.smile_shutter == 0) {
      app_beep(4);
      AMP_config(1, kPreviewFlags);
      app_status_msg_show(8, 2);
    }
    return;
  }
  meter_stop(L);
  AMP_disp_enable_layer(0);
  AMP_gobj_reset_osd();
  AMP_disp_enable_layer(1);
  AMP_config(2, still_preview_flags(L));
  a->flags |= APP_FLAG_BUSY;
  a->attr |= REC_ST_PHOTO | REC_ST_CAPTURE;
}

void photo_leave(const Layout& L) {
  app_info_t* a = L.rec;
  if (sys_status.card_ready_state < 2 || sys_status.rec_state == 2 || sys_status.smile_shutter != 0) return;
  if (!(a->attr & REC_ST_PHOTO) || (a->attr & REC_ST_SELFTIMER_COUNTING)) return;
  a->flags |= APP_FLAG_BUSY;
  AMP_config(1, kPreviewFlags);
  sys_status.rec_state = 1;
  a->attr &= ~REC_ST_PHOTO;
}

// A photo during the recording, when the recorder can take one.
void photo_in_recording(const Layout& L) {
  AMP_img_cmd_8a4();
  stop_face_detect(L);
  AMP_rec_cmd_2009();
  if (sys_status.vout == 2) app_beep(5);
  AMP_gobj_set_string(79, 713);
  AMP_gobj_set_color(79, 0x100f, 0);
  AMP_gobj_show(79);
}

void shutter_key(const Layout& L) {
  app_info_t* a = L.rec;
  rec_ctx_t& c = *L.ctx;
  if (!(a->flags & APP_FLAG_READY) || (a->attr & REC_ST_BG_SOUND) || sys_status.sensor_jack == 0) return;
  if ((a->attr & (REC_ST_CAPTURE | REC_ST_SELFTIMER_COUNTING)) == (REC_ST_CAPTURE | REC_ST_SELFTIMER_COUNTING))
    return;
  if (sys_status.rec_state == 2) {
    // The pre-recording stops first; the capture's end starts it again.
    sys_status.boot_rec_pre = 0xf0;
    a->on_message(kKeyLeaveStop);
    return;
  }
  close_on_top(L);
  if (app_card_write_protect()) {
    app_status_msg_show(7, 1);
    return;
  }
  if (!L.dsc && pref_u(pref_f::face_detect) == 2 && sys_status.rec_state != 3) {
    if (sys_status.smile_shutter == 0) {
      sys_status.smile_shutter = 1;
      AMP_gobj_set_bitmap(38, 0x13f);
      a->on_message(kKeyPhoto);
    } else {
      sys_status.smile_shutter = 0;
      AMP_gobj_set_bitmap(38, 0x13e);
      a->attr |= REC_ST_PHOTO;
      a->on_message(kKeyPhotoLeave);
    }
    return;
  }
  if (a->attr & REC_ST_SELFTIMER) {
    if (!(a->attr & REC_ST_SELFTIMER_COUNTING)) {
      a->on_message(kKeyPhoto);
      a->attr |= REC_ST_SELFTIMER_COUNTING;
      app_timer_add(1, L.selftimer_tick);
    } else {
      a->attr &= ~REC_ST_SELFTIMER_COUNTING;
      app_timer_remove(1, L.selftimer_tick);
      AMP_config(2, still_preview_flags(L));
      a->flags |= APP_FLAG_BUSY;
      c.selftimer_count = pref_u(pref_f::self_timer);
      selftimer_show(L);
    }
    return;
  }
  const INT check = app_card_enc_check(0);
  if (check == 0) {
    if (!(a->attr & REC_ST_PHOTO) && !(a->flags & APP_FLAG_BUSY)) {
      hmi_send_msg(kKeyPhoto);
      hmi_send_msg(kKeyShutter);
    } else if (recording_run(L) && time_lapse_kind() == 0 && AMP_rec_cmd_2008() == 1) {
      photo_in_recording(L);
    }
  } else if (check == -4) {
    app_beep(4);
    app_status_msg_show(8, 2);
    if (L.dsc) {
      a->flags |= APP_FLAG_BUSY;
      a->attr |= REC_ST_CAPTURE;
      AMP_config(1, kPreviewFlags);
    }
  }
}

void capture_key(const Layout& L) {
  app_info_t* a = L.rec;
  rec_ctx_t& c = *L.ctx;
  if (!(a->flags & APP_FLAG_READY)) return;
  if ((a->attr & (REC_ST_CAPTURE | REC_ST_SELFTIMER_COUNTING)) == (REC_ST_CAPTURE | REC_ST_SELFTIMER_COUNTING))
    return;
  close_on_top(L);
  if (sys_status.smile_shutter == 1 && (a->attr & REC_ST_SELFTIMER_COUNTING)) selftimer_disarm(L);
  if (app_card_write_protect()) {
    app_status_msg_show(7, 1);
    a->flags |= APP_FLAG_BUSY;
    a->attr |= REC_ST_CAPTURE;
    AMP_config(1, kPreviewFlags);
    return;
  }
  const INT check = app_card_enc_check(0);
  if (check == 0) {
    if (a->flags & APP_FLAG_BUSY2) return;  // a capture is being written
    if (!(a->attr & REC_ST_PHOTO)) {
      if (!(a->flags & APP_FLAG_BUSY)) {
        hmi_send_msg(kKeyPhoto);
        hmi_send_msg(kKeyShutter);
      }
      return;
    }
    AMP_img_cmd_8a4();
    stop_face_detect(L);
    AMP_rec_cmd_2060(1);
    app_stamp_update(2);
    a->flags |= APP_FLAG_BUSY | APP_FLAG_BUSY2;
    a->attr = (a->attr | REC_ST_CAPTURE_SEQ | REC_ST_CAPTURE) & ~REC_ST_PHOTO;
    // No flash is fitted: the lens never reports one.
    AMP_config(4, pref_u(pref_f::bracketing) != 0 ? 0x30010008u : 0x30010000u);
    c.last_capture_kind = 2;
    sys_status.lcd_off_counter = 0x17;
  } else if (check == -4) {
    app_beep(4);
    app_status_msg_show(8, 2);
    sys_status.smile_shutter = 0;
    AMP_gobj_set_bitmap(38, 0x13e);
    a->flags |= APP_FLAG_BUSY;
    AMP_config(1, kPreviewFlags);
  }
}

void capture_done(const Layout& L) {
  app_info_t* a = L.rec;
  a->attr &= ~REC_ST_CAPTURE_SEQ;
  if (!(a->attr & (REC_ST_RUN | REC_ST_CAPTURE | REC_ST_BG_SOUND))) a->flags &= ~(APP_FLAG_BUSY | APP_FLAG_BUSY2);
  osd(L, 6);
  app_handle_pending_requests();
  if (pref_u(pref_f::pre_record) == 1 && sys_status.boot_rec_pre == 0xf0) {
    sys_status.boot_rec_pre = 1;
    hmi_send_msg(0x00150003u);
  }
}

INT capture_result(const Layout& L, UW msg) {
  app_info_t* a = L.rec;
  switch (msg) {
    case 0x40030005u:
      app_beep(5);
      if (L.dsc) {
        AMP_gobj_hide(79);
        AMP_gobj_set_color(79, 0x100f, 0);
        return 0;
      }
      if (app_space_known(sys_status.writable_space) && sys_status.writable_space > 2000)
        sys_status.writable_space -= 2000;
      app_set_indicator(3);
      return 0;
    case 0x40030008u:
    case 0x40030009u:
      AMP_gobj_hide(79);
      AMP_gobj_set_color(79, 0x100f, 0);
      if (app_space_known(sys_status.writable_space) && sys_status.writable_space > 1000)
        sys_status.writable_space -= 1000;
      return 0;
    case 0x40030003u:
      if (L.dsc) {
        a->attr &= ~REC_ST_CAPTURE_SEQ;
        if (!(a->attr & (REC_ST_RUN | REC_ST_CAPTURE))) a->flags &= ~(APP_FLAG_BUSY | APP_FLAG_BUSY2);
        return 0;
      }
      capture_done(L);
      return 0;
    default: return -1;
  }
}

// ---------------------------------------------------------------- plugs


void jack_indicator() { app_set_indicator(power_words_zero() ? 0x0c : 0x0d); }

void sensor_plug_in(const Layout& L) {
  app_info_t* a = L.rec;
  if (!L.dsc) {
    printk("REC_DV handle...HMSG_SENSOR_PLUG_IN");
    app_set_audio_in_channel();
  }
  // The head's absence stops blinking.
  app_status_blink_stop();
  VP_INT param = 0;
  AMP_rec_get_param_8014(&param);
  app_apply_sensor_mode();
  app_img_apply_mode_flags();
  AMP_config(1, kPreviewFlags);
  a->flags &= ~APP_FLAG_READY;
  a->flags |= APP_FLAG_BUSY;
  if (!L.dsc) a->attr |= REC_ST_PREVIEW_READY;
}

void sensor_plug_out(const Layout& L) {
  app_info_t* a = L.rec;
  printk("REC_%s...HMSG_SENSOR_PLUG_OUT gflags=0x%x flags=%d", L.upper, static_cast<unsigned>(a->flags),
         static_cast<int>(a->attr));
  // Without the camera head there is nothing to record from.
  sys_status.sensor_jack = 0;
  const bool zoom_busy = sys_status.dzoom_active != 0;
  if (sys_status.rec_state == 2 || sys_status.rec_state == 3 || (a->attr & REC_ST_CAPTURE)) {
    app_audio_route_update();
  } else if ((a->flags & APP_FLAG_READY) && !zoom_busy) {
    if (sys_status.vout_change_pending) {
      printk("### sensor jack out while mode changing");
    } else {
      a->flags |= APP_FLAG_BUSY;
      motion_detect_enable(0);
      AMP_rec_cmd_008a();
    }
  }
  app_set_audio_in_channel();
  if (!(a->attr & REC_ST_BG_SOUND)) app_status_msg_show(16, 2);
  jack_indicator();
}

INT plug_event(const Layout& L, UW msg) {
  app_info_t* a = L.rec;
  switch (msg) {
    case 0x00120001u:
      pref_set(pref_f::mres, pref_u(pref_f::mres_alt));
      if (sys_status.pending_app == 18) sys_status.pending_app = 0;
      break;
    case 0x0012000au: case 0x0012000bu: case 0x0012000cu: case 0x0012000du: case 0x0012000eu:
    case 0x0012000fu:
      if (!(msg & 1u)) AMP_disp_cmd_19(0);  // the plug-ins (even codes) reset the outputs' value
      app_vout_change((a->flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2)) == (APP_FLAG_BUSY | APP_FLAG_BUSY2) ? 1 : 0);
      app_audio_route_update();
      if (a->flags & APP_FLAG_READY) app_osd_show_card_status();
      break;
    case 0x00120010u: app_request(45); break;
    case 0x00120011u:
    case 0x00120014u: {
      static constexpr UW kByPlug[] = {0, 0x00120001u, 0x00120013u, 0x0012000fu};
      const UB which = sys_status.pending_plug;
      sys_status.pending_plug = 0;
      if (which >= 1 && which <= 3) plug_event(L, kByPlug[which]);
      break;
    }
    case 0x00120012u:
    case 0x00120013u: app_audio_route_update(); break;
    case 0x00120019u:
    case 0x0012001au: app_set_audio_in_channel(); break;
    case 0x0012001bu: sensor_plug_in(L); break;
    default: break;
  }
  return 0;
}

INT plug_message(const Layout& L, UW msg) {
  app_info_t* a = L.rec;
  switch (msg) {
    case 0x0012001bu:
      if (!L.dsc)
        printk("REC_DV...HMSG_SENSOR_PLUG_IN gflags=0x%x flags=%d", static_cast<unsigned>(a->flags),
               static_cast<int>(a->attr));
      sensor_plug_in(L);
      return 0;
    case 0x0012001cu: sensor_plug_out(L); return 0;
    case 0x0012002au:
    case 0x0012002bu:
      if (!(a->attr & REC_ST_BG_SOUND)) mic_mute_icon(msg == 0x0012002au);
      return 0;
    case 0x0012001du:
    case 0x0012001eu:
      // The receiver found or lost its fix: the GPS icons follow at once
      // rather than at the next clock tick, where the stamp kind or the GPS
      // display keeps the clock (and with it the GPS display of 16) running.
      if ((a->flags & APP_FLAG_READY) && (pref_u(pref_f::stamp) != 0 || pref_u(pref_f::gps_osd) != 0) &&
          app_cur_id == 16)
        app_osd_show_gps();
      return 0;
    default:
      if ((a->flags & APP_FLAG_READY) && !(a->attr & REC_ST_CAPTURE_SEQ)) plug_event(L, msg);
      return 0;
  }
}

// ---------------------------------------------------------------- picture keys

// Exposure bias one step up or down within 0-12; the EV text hides again
// on its timer.
void ae_bias_key(const Layout& L, UW msg) {
  const app_info_t* a = L.rec;
  if (sys_status.sensor_jack == 0 || !(a->flags & APP_FLAG_READY) || (a->attr & REC_ST_ZOOM_PANEL)) return;
  app_ae_bias_step(msg == kKeyBiasUp ? 1 : 0);
}

// The DSC layout's scene keys: up and down through 0-9, round at either
// end; a stored value outside the range counts as 0.
void scene_key(const Layout& L, UW msg) {
  const app_info_t* a = L.rec;
  if (!(a->flags & APP_FLAG_READY) || (a->attr & REC_ST_ZOOM_PANEL)) return;
  constexpr UW kLastScene = 9;
  UW scene = pref_u(pref_f::scene);
  if (scene > kLastScene) scene = 0;
  if (msg == kKeySceneUp) scene = scene == kLastScene ? 0 : scene + 1;
  else scene = scene == 0 ? kLastScene : scene - 1;
  pref_set(pref_f::scene, scene);
  app_set_ae();
  app_osd_scene_icon_refresh();
}

// The DSC layout's motion detection switch.
void motion_toggle(const Layout& L) {
  app_info_t* a = L.rec;
  if (pref_u(pref_f::motion_detect) == 0) {
    pref_set(pref_f::motion_detect, 2);
    motion_detect_enable(1);
    AMP_gobj_show(499);
    AMP_gobj_hide(500);
    a->attr |= REC_ST_MOTION;
  } else {
    pref_set(pref_f::motion_detect, 0);
    motion_detect_enable(0);
    hide_motion_icons();
    a->attr &= ~REC_ST_MOTION;
  }
}

// The playback key opens the player of the last capture's kind when the
// card holds files of that kind; the player's list follows the selector.
void playback_key(const Layout& L) {
  const app_info_t* a = L.rec;
  if (sys_status.card_ready_state < 2 || (a->attr & (REC_ST_RUN | REC_ST_BG_SOUND | REC_ST_SELFTIMER))) return;
  if (sys_status.rec_state >= 2) return;
  if (L.ctx->last_capture_kind == 1 && AMP_dmf_cmd_1d(kVideoList) > 0) {
    sys_status.thumb_play_type = 3;
    app_request(kVideoPlayer);
  } else if (L.ctx->last_capture_kind == 2 && AMP_dmf_cmd_1d(kPhotoList) > 0) {
    sys_status.thumb_play_type = 2;
    app_request(kPhotoPlayer);
  }
}

// The DSC layout's resolution keys: the picture changes only between runs
// (a clip keeps the resolution it started with).
void resolution_key(const Layout& L, UW msg) {
  const app_info_t* a = L.rec;
  if (!(a->flags & APP_FLAG_READY) || (a->attr & (REC_ST_RUN | REC_ST_CAPTURE | REC_ST_BG_SOUND))) return;
  if (sys_status.rec_state == 2 || sys_status.rec_state == 3) return;
  if (msg == kKeyNextRes) app_next_video_resolution();
  else app_step_video_resolution(msg == kKeyResForward ? 1 : -1);
}

// ---------------------------------------------------------------- keys

INT record_keys(const Layout& L, UW msg) {
  app_info_t* a = L.rec;
  if (app_card_act() < 1) app_osd_show_card_status();
  if (sys_status.card_ready_state < 2) return 0;
  if (app_protect_index_full()) {
    app_protect_popup_open(L.rec);
    return 0;
  }
  if (sys_status.sensor_jack == 0 && !(a->attr & REC_ST_BG_SOUND)) {
    printk("sys_status.sensor_jack == 0");
    app_beep(4);
    return 0;
  }
  // Without a locked line signal there is no picture to record.
  if (L.linein && !(a->attr & (REC_ST_PREVIEW_READY | REC_ST_BG_SOUND | REC_ST_RUN))) {
    printk("no line-in signal");
    app_beep(4);
    return 0;
  }
  if (a->child != 0) a->request(L.id);
  if ((a->attr & (REC_ST_SELFTIMER_COUNTING | REC_ST_CAPTURE)) == (REC_ST_SELFTIMER_COUNTING | REC_ST_CAPTURE))
    return 0;
  if (a->attr & REC_ST_TO_SOUND) {
    printk("REC_VIDEO_TO_SOUND_BUSY");
    return 0;
  }
  if (sys_status.smile_shutter == 1) {
    printk("SMILE_SHUTTER_ON");
    return 0;
  }
  if ((a->flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2)) == (APP_FLAG_BUSY | APP_FLAG_BUSY2)) {
    stop_recording(L, msg);
    return 0;
  }
  if (pref_u(pref_f::pre_record) == 1 && !(a->attr & REC_ST_SELFTIMER_ELAPSED) && sys_status.rec_state == 1) {
    pre_record_start(L, msg);
  } else if (a->attr & REC_ST_BG_SOUND) {
    // The video recording starts when the preview is back.
    app_bg_sound_stop(&L.id);
    sys_status.video_after_sound = 1;
  } else {
    start_recording(L, msg);
  }
  return 0;
}

// The lock key and the end of an event's wait.
void lock_key(const Layout& L, UW msg) {
  rec_ctx_t& c = *L.ctx;
  if (sys_status.lock_pending_clear) return;
  const UW t = now_ms();
  sys_status.lock_result = 0xff;
  if (sys_status.event_kind == 2) {
    stop_recording(L, kKeyEventEnd);
    return;
  }
  (void)msg;
  // The first lock after start is accepted; the interval is an unsigned
  // millisecond difference so the clock's wrap does not block it.
  if (c.lock_key_seen && t - c.lock_key_time <= kLockIntervalMs) return;
  c.lock_key_seen = 1;
  c.lock_key_time = t;
  AMP_rec_cmd_2094(1);
  sys_status.lock_pending_clear = 1;
}

void next_clip_opened(const Layout& L) {
  // A new clip: its counter starts again, and the recorder dropped the
  // extension it gave the clip before.
  sys_status.recorded_seconds = 0;
  sys_status.split_extension = 0;
  if (sys_status.lock_pending_clear == 1) {
    app_move_lock_last_recorded_file();
    sys_status.event_kind = 1;
    L.ctx->seconds = 0;
  } else {
    sys_status.pre_record_seconds = 0;
  }
  sys_status.previous_clip = 1;
}

void leave_request(const Layout& L) {
  app_info_t* a = L.rec;
  if (a->attr & REC_ST_CAPTURE_SEQ) return;
  if (!(a->flags & APP_FLAG_BUSY)) return;
  if ((a->flags & APP_FLAG_BUSY2) && (a->attr & REC_ST_CAPTURE)) return;
  remove_rec_timers(L);
  AMP_config(1, kLeaveFlags);
  sys_status.rec_state = 1;
  app_audio_route_update();
  if (a->attr & REC_ST_ZOOM_PANEL) {
    app_overlay_close(a, REC_ST_ZOOM_PANEL);
    app_check_dzoom_stop();
    L.ctx->zoom_enable = 0;
  }
}

void card_removed(const Layout& L) {
  app_info_t* a = L.rec;
  if (L.dsc) app_set_indicator(0x0e);
  L.ctx->last_capture_kind = 0;
  sys_status.lcd_off_counter = 0xff;
  stop_face_detect(L);
  selftimer_cancel(L);
  app_status_blink_stop();
  if (a->flags & APP_FLAG_BUSY) {
    a->flags |= APP_FLAG_CARD_ERROR;
    a->attr &= ~REC_ST_CAPTURE_SEQ;
    if (a->attr & REC_ST_BG_SOUND) {
      app_bg_sound_stop(&L.id);
      return;
    }
    // The record time and its stamp end with the run.
    remove_rec_timers(L);
    app_set_indicator(3);
    app_osd_show_card_status();
    end_run_to_preview();
  }
}

// The stored numbering of a list, unless the card holds a file numbered
// above it: then the card's own numbering stays (new files after its
// highest, as at a boot). The list's cursor is left where it was.
void restore_numbering(int list, pref_field stored) {
  constexpr std::uint32_t kPlace = 0x7ffffffu;  // directory bits 17-26, file bits 0-16
  const auto want = pref_u(stored);
  char16_t cur[64] = {}, last[64] = {};
  const bool had = AMP_dmf_get_cur_file(list, cur, sizeof cur) >= 0 && cur[0] != 0;
  const bool above = AMP_dmf_get_last_file(list, last, sizeof last) >= 0 && last[0] != 0 &&
                     mw_dcf_name_index(last) > (want & kPlace);
  if (had) AMP_dmf_set_cur_file(list, cur);
  if (!above) AMP_dmf_set_cur_id(list, static_cast<VP_INT>(want));
}

void card_mounted(const Layout& L) {
  (void)L;
  app_log_time("card mounted");
  sys_status.card_ready_state = 2;
  if (app_card_check_format() == -1) {
    sys_status.format_pending = 0;
    sys_status.fw_update_pending = 0;
    sys_status.mv_recover_pending = 0;
  }
  // Numbering goes on from the files the camera made last, but never below
  // the highest numbers of the card just mounted (another camera's card, or
  // one swapped in): new clips must come after the card's older ones, which
  // the loop deletes oldest number first.
  if (pref_u(pref_f::dmf_cfg_flag) == 1) {
    restore_numbering(kVideoList, pref_f::dmf_video_last_index);
    restore_numbering(kPhotoList, pref_f::dmf_photo_last_index);
    restore_numbering(kSoundList, pref_f::dmf_sound_last_index);
  }
  app_load_sys_files();
  app_calc_remaining_photos(app_card_act() - 1);
  app_set_photo_quality_control();
  app_osd_show_photo_count(nullptr);
  app_calc_record_time();
  app_status_blink_stop();
  app_run_pending_jobs();
  if (pref_u(pref_f::rec_overwrite) != 0 && !app_check_writable_space_attribute_minus_method()) {
    app_status_msg_show(19, 1);
    hmi_send_msg(HMSG_OVERWRITE_SPACE_LOW);
  }
  if (card_full() && app_card_act() > 0) app_status_msg_show(8, 2);
  else app_check_boot_to_record();
  if (sys_status.sensor_jack == 0) {
    app_status_msg_show(16, 2);
    app_set_indicator(power_words_zero() ? 0x0c : 0x0d);
  }
}

// The card-slot refresh after an asynchronous file operation: acted on only
// when the recorder asked for it; the record key goes round the queue.
void card_slot_refresh() {
  if (sys_status.card_slot_refresh != 1) return;
  sys_status.card_slot_refresh = 0;
  const INT act = sys_status.card_act;
  if (act > 0 && AMP_sys_cmd_84() == act - 1) {
    AMP_sys_cmd_83(0xffffffffu);
    char16_t root[3] = {static_cast<char16_t>(u'A' + act - 1), u':', 0};
    if (AMP_sys_cmd_82(root) < 0) sys_status.card_ready_state = 2;
  }
  hmi_send_msg(kKeyRecord);
}

struct StorageResult {
  UW msg;
  const char* line;
  UW status;
  UW blink;
  bool beep;
  bool indicator3;
};
constexpr StorageResult kStorage[] = {
    {0x40060003u, nullptr, 8, 2, true, true},
    {0x40060004u, "REC: RUNOUT MEMORY", 5, 1, true, false},
    {0x40060006u, "REC: DCF REACH LIMIT", 3, 1, true, true},
    {0x40060007u, "REC: DCF REACH LIMIT", 3, 1, true, true},
    {0x40060008u, "REC: DCF REACH LIMIT", 3, 1, true, true},
    {0x40060009u, "REC: DCF CREATE FAIL", 6, 1, true, true},
    {0x4006000au, "REC: REACH FILE_LIMIT", 3, 1, true, false},
    {0x40060011u, "REC: REACH FILE_LIMIT", 4, 1, true, true},
    {0x4006000cu, "REC: STORAGE IO ERROR", 6, 1, true, false},
};

INT storage_result(const Layout& L, const StorageResult& r) {
  app_info_t* a = L.rec;
  if (!(a->flags & APP_FLAG_BUSY)) return 0;
  if (L.dsc && r.msg >= 0x40060006u && r.msg <= 0x40060008u) return 0;
  if (r.msg == 0x40060003u && L.dsc) printk("REC: HMSG_STORAGE_RUNOUT=%d", sys_status.event_kind);
  else if (r.line) printk("%s", r.line);
  AMP_img_cmd_8a4();
  app_check_dzoom_stop();
  remove_rec_timers(L);
  if (r.msg == 0x40060003u) app_timer_remove(1, app_wait_time_tick);
  if (r.msg == 0x4006000cu) a->flags |= APP_FLAG_CARD_ERROR;
  // A still sequence gets no capture end of its own after every result:
  // it ends here first, or busy and writing stay set.
  if (a->attr & REC_ST_CAPTURE_SEQ) capture_done(L);
  // A background sound run ends through the sound recorder; the video run's
  // error beep (out of space, unsaved data) is not its own.
  const bool video_run = (a->attr & REC_ST_RUN) != 0;
  if (a->attr & REC_ST_BG_SOUND) app_bg_sound_stop(&L.id);
  else if (video_run) end_run_to_preview();
  const bool video_only_beep = r.msg == 0x40060003u || r.msg == 0x40060004u;
  if (r.beep && (video_run || !video_only_beep)) app_beep(4);
  if (r.indicator3) app_set_indicator(3);
  UW status = r.status;
  if (r.msg == 0x4006000cu) {
    // A stop in progress or a card gone has no message of its own: the
    // card's removal tells the user.
    if ((a->flags & APP_FLAG_FILE_OP) && (a->attr & REC_ST_RUN)) return 0;
    const INT act = app_card_act();
    if (act <= 0 || !card_present(static_cast<char16_t>(u'A' + act - 1))) return 0;
    // A failed read of the DMF's reason is no reason at all.
    VP_INT why = AMP_dmf_cmd_90();
    if (why < 0) why = 0;
    if (why & 4) {
      printk("DMF ERR: Reach Max file index");
      status = 12;
    } else if (why & 2) {
      printk("DMF ERR: Reach amount limit, could not create new file");
      status = 13;
    } else {
      printk("Storage IO error");
    }
  }
  app_status_msg_show(status, r.blink);
  if (r.msg == 0x40060003u && !L.dsc && video_run) {
    app_set_indicator(9);
    app_card_reinsert(0x0b);
    AMP_gobj_set_bitmap(486, 0x71);
    app_timer_add(2, app_boot_rec_tick);
  }
  return 0;
}

// ---------------------------------------------------------------- line-in

// The storage results of the line-in layout: each ends the run to the
// preview with the playback audio path.
constexpr StorageResult kLineinStorage[] = {
    {0x40060003u, nullptr, 8, 2, true, false},
    {0x4006000au, "REC: RUNOUT FILE_LIMIT", 3, 1, true, false},
    {0x40060011u, "REC: RUNOUT FILE_INDEX", 4, 1, true, false},
    {0x40060004u, "REC: RUNOUT MEMORY", 5, 1, true, false},
    {0x40060009u, nullptr, 0, 0, false, false},
    {0x4006000cu, "REC: STORAGE IO ERROR", 6, 1, true, false},
};

void linein_to_preview() {
  AMP_config(1, kPreviewFlags);
  sys_status.rec_state = 1;
  app_audio_path_select(0);
}

INT linein_storage_result(const Layout& L, const StorageResult& r) {
  app_info_t* a = L.rec;
  if (!(a->flags & APP_FLAG_BUSY)) return 0;
  if (r.line) printk("%s", r.line);
  remove_rec_timers(L);
  if (r.msg == 0x4006000cu) {
    a->flags |= APP_FLAG_CARD_ERROR;
    app_beep(4);
    if (a->attr & REC_ST_BG_SOUND) app_bg_sound_stop(&L.id);
    const INT act = app_card_act();
    if (act > 0 && card_present(static_cast<char16_t>(u'A' + act - 1))) app_status_msg_show(r.status, r.blink);
  } else if (r.beep) {
    app_beep(4);
    app_status_msg_show(r.status, r.blink);
  }
  linein_to_preview();
  return 0;
}

// The signal is gone: a running encoding stops once (the stop flag keeps a
// second loss from stopping again) and the signal is polled for.
void linein_signal_lost(const Layout& L) {
  app_info_t* a = L.rec;
  printk("illeagal signal");
  if (a->attr & REC_ST_PREVIEW_READY) {
    a->attr &= ~REC_ST_PREVIEW_READY;
    app_set_indicator(0x0d);
  }
  const bool unstopped = !(a->attr & REC_ST_SIGNAL_LOST_STOP);
  auto stop_encode = [&](const char* line) {
    a->flags |= APP_FLAG_FILE_OP;
    a->attr |= REC_ST_SIGNAL_LOST_STOP;
    app_timer_add(4, app_busy_anim_tick);
    remove_rec_timers(L);
    L.ctx->timer_armed = 0;
    L.ctx->start_pending = 0;
    printk("%s", line);
    for (VP_INT o : {51, 52, 19, 17, 76}) AMP_gobj_hide(o);
  };
  bool stopped = false;
  if (sys_status.rec_state == 2 && (a->attr & REC_ST_RUN) && unstopped) {
    stop_encode("STOP PRE RECORD ENCODE @@@@@@@@@@@@@@@@@@@@@@@@@");
    stopped = true;
  } else if (sys_status.rec_state == 3 && (a->attr & REC_ST_RUN) && unstopped) {
    stop_encode("STOP ENCODE @@@@@@@@@@@@@@@@@@@@@@@@@");
    stopped = true;
  } else if (a->attr & REC_ST_BG_SOUND) {
    app_bg_sound_stop(&L.id);
    stopped = true;
  } else if (a->attr & REC_ST_CAPTURE_SEQ) {
    printk("STOP SNAP emerged@@@@@@@@@@");
    capture_done(L);
    stopped = true;
  }
  if (stopped) linein_to_preview();
  app_osd_show_card_status();
  app_timer_add(2, rec_linein_signal_tick);
  app_status_msg_show(16, 2);
  app_set_indicator(power_words_zero() && sys_status.usb_connect != 1 ? 0x0c : 0x0d);
  a->attr &= ~REC_ST_KEY_STOP;
}

INT linein_capture_result(const Layout& L, UW msg) {
  if (msg == 0x40030005u) {
    printk_color(1, "CAPTURE_COMPLETE");
    app_beep(3);
    motion_detect_enable(1);
    AMP_disp_enable_layer(0);
    AMP_gobj_reset_osd();
    AMP_disp_enable_layer(1);
    app_set_indicator(3);
    return 0;
  }
  if (msg == 0x40030008u) {
    AMP_gobj_hide(79);
    AMP_gobj_set_color(79, 0x100f, 0);
    return 0;
  }
  return capture_result(L, msg);
}

// What the line-in layout handles its own way; kNotLinein for the rest.
INT linein_dispatch(const Layout& L, UW msg) {
  switch (msg) {
    // No sensor: no zoom, self-timer, picture settings, lock or shock.
    case 0xfffe0001u: case 0xfffe0008u: case 0xfffe0009u: case 0xfffea008u: case 0xfffea009u:
    case 0xfffe0017u: case 0xfffe0042u: case 0xfffe0051u: case 0xfffe005bu: case 0xfffe0f16u:
    case 0xfffe0f17u: case 0xfffe0f18u: case 0x00150005u:
      return -1;
    case 10:
    case HMSG_SENSOR_PLUG_OUT: linein_signal_lost(L); return 0;
    case HMSG_AV_IN_PLUG:
      if (L.rec->flags & APP_FLAG_READY) rec_linein_plug_event(msg);
      return 0;
    case kKeyEventEnd: return record_keys(L, msg);
    case 0x40030005u: case 0x40030008u: case 0x40030009u: case 0x40030003u:
      return linein_capture_result(L, msg);
    default: break;
  }
  for (const StorageResult& r : kLineinStorage)
    if (r.msg == msg) return linein_storage_result(L, r);
  if (msg >= 0x40060003u && msg <= 0x40060011u) {
    for (const StorageResult& r : kStorage)
      if (r.msg == msg) return 0;  // the sensor layouts' own results
  }
  return kNotLinein;
}

// ---------------------------------------------------------------- zoom panel

// A zoom key with the panel closed: the panel opens when the preview takes
// the zoom. While it is open the overlay routing hands it every message
// first, so the releases reach it in both layouts.
void zoom_key(const Layout& L, UW msg) {
  app_info_t* a = L.rec;
  if (sys_status.sensor_jack == 0) {
    if (msg == 0xfffe0008u || msg == 0xfffe0009u) app_beep(4);
    return;
  }
  if (app_cur_id != L.id || !(a->flags & APP_FLAG_READY) || (a->attr & REC_ST_CAPTURE) ||
      (a->flags & APP_FLAG_FILE_OP))
    return;
  if (L.ctx->zoom_enable != 1 || AMP_rec_cmd_2049() != 0 || sys_status.zoom_allowed == 0) return;
  if (app_dzoom_key(msg) != 0) return;
  a->flags |= APP_FLAG_FILE_OP;
  a->attr |= REC_ST_ZOOM_PANEL;
}

INT overlay(const Layout& L, UW msg) {
  if ((L.rec->attr & REC_ST_ZOOM_PANEL) && app_dzoom_key(msg) == 0) return 0;
  return popup_msg_on_message(&app_protect_popup, msg);
}

// ---------------------------------------------------------------- dispatch

bool dsc_ignores(UW msg) {
  switch (msg) {
    case 0xfffe0001u: case 0xfffe0011u: case 0xfffe0042u: case 0xfffe004fu: case 0xfffe0051u:
    case 0xfffe0f18u: case 0xfffea008u: case 0xfffea009u: case 9u: case 0x0012002au: case 0x0012002bu:
    case 0x40030008u: case 0x40030009u: case 0x40060000u: case 0x40060006u: case 0x40060007u:
    case 0x40060008u:
      return true;
    default: return false;
  }
}

INT linein_dispatch(const Layout& L, UW msg);

INT dispatch(const Layout& L, UW msg) {
  app_info_t* a = L.rec;
  if (L.dsc && dsc_ignores(msg)) return 0;
  if (L.linein) {
    const INT r = linein_dispatch(L, msg);
    if (r != kNotLinein) return r;
  }
  if ((msg & 0xfff00000u) == 0x60000000u) {
    // The frame counts come at key pictures only (seconds apart): they feed
    // the remaining time, while the record timer alone counts the clip.
    const UW s = app_rec_frames_to_seconds(msg & 0x000fffffu) + sys_status.pre_record_seconds;
    if (s == 0) L.ctx->seconds = 0;
    return 0;
  }
  if (msg >= 0x00120000u && msg <= 0x0012001eu) return plug_message(L, msg);
  for (const StorageResult& r : kStorage)
    if (r.msg == msg) return storage_result(L, r);
  switch (msg) {
    case 1: preview_reached(L); return 0;
    case 5: recording_confirmed(L); return 0;
    case 3: a->attr |= REC_ST_REVIEW; return 0;
    case 9: a->attr &= ~REC_ST_TO_SOUND; return 0;
    case 10:
      a->flags &= ~APP_FLAG_BUSY;
      a->attr &= ~REC_ST_PREVIEW_READY;
      printk_color(1, "HMSG_NEW_MW_STATE_ILLEGAL_SIGNAL");
      app_set_indicator(0x0d);
      app_run_pending_jobs();
      return 0;
    case 14: a->attr &= ~REC_ST_KEY_STOP; return 0;
    case 0xf3: app_status_msg_show(17, 1); return 0;
    case kKeyRecord: case kKeyRecord2: case kKeyCarPower: case kMotionStart: case kMotionStop: case kShock:
      return record_keys(L, msg);
    case kKeyDscPlay:
      if (!L.dsc && !L.linein) return -1;
      return record_keys(L, msg);
    case kKeyDscToggle:
      if (!L.dsc && !L.linein) return -1;
      if (a->flags & APP_FLAG_BUSY2) stop_recording(L, msg);
      else start_recording(L, msg);
      return 0;
    case kKeyLeaveStop:
      a->attr |= REC_ST_KEY_STOP;
      stop_recording(L, msg);
      return 0;
    case kKeyEventEnd: lock_key(L, msg); return 0;
    case kKeyLock:
      if (sys_status.rec_state == 3) lock_key(L, msg);
      return 0;
    case kKeyMenu:
      stop_recording(L, msg);
      if (app_protect_index_full()) app_protect_popup_open(L.rec);
      return 0;
    case kKeyPause: pause_key(L); return 0;
    case kKeySelfTimer: selftimer_toggle(L); return 0;
    case kKeyPhoto: photo_enter(L); return 0;
    case kKeyPhotoLeave: photo_leave(L); return 0;
    case kKeyShutter: shutter_key(L); return 0;
    case kKeyCapture: capture_key(L); return 0;
    case kKeyPreToRec: pre_to_recording(L); return 0;
    case kKeyBgSound: bg_sound_key(L); return 0;
    case kKeyBgSoundStop:
      if (L.dsc) return -1;
      app_bg_sound_stop(&L.id);
      return 0;
    case kKeyBiasUp: case kKeyBiasDown: ae_bias_key(L, msg); return 0;
    case kKeyWhiteBalance: app_wb_step(1); return 0;
    case kKeyDisplayMode: app_osd_cycle_display_mode(); return 0;
    case kKeyPlayback: playback_key(L); return 0;
    case kKeySceneUp:
    case kKeySceneDown:
      if (!L.dsc) return -1;
      scene_key(L, msg);
      return 0;
    case kKeyDscMotion:
      if (!L.dsc && !L.linein) return -1;
      motion_toggle(L);
      return 0;
    case kKeyNextRes:
    case kKeyResForward:
    case kKeyResBack:
      if (!L.dsc) return -1;
      resolution_key(L, msg);
      return 0;
    case kKeyLed:
      sys_status.led_on = sys_status.led_on ? 0 : 1;
      app_set_indicator(sys_status.led_on ? 0x2d : 0x2e);
      return 0;
    case 0xfffe0008u: case 0xfffe0009u: case 0xfffea008u: case 0xfffea009u: zoom_key(L, msg); return 0;
    case HMSG_TV_TYPE_CHANGED:
      if (app_find_busy1() == 0 && sys_status.rec_state != 2 && sys_status.smile_shutter == 0)
        app_vout_change_apply();
      else
        app_vout_change_gui_layout(sys_status.vout_mode_cur);
      return 0;
    case 0x40030003u: case 0x40030005u: case 0x40030008u: case 0x40030009u: return capture_result(L, msg);
    case 0x0012002au: case 0x0012002bu: return plug_message(L, msg);
    case HMSG_REC_NEXT_FILE: next_clip_opened(L); return 0;
    case HMSG_LEAVE_REQUEST: leave_request(L); return 0;
    case HMSG_CARD_REMOVED_BUSY: case HMSG_NO_USABLE_CARD: card_removed(L); return 0;
    case HMSG_DCF_REFRESH_DONE: card_mounted(L); return 0;
    case HMSG_DCF_DRIVE_ACTIVATED:
      AMP_gobj_hide(4);
      AMP_gobj_hide(5);
      AMP_gobj_reset_osd();
      app_status_msg_show(1, 2);
      return 0;
    case HMSG_FORMAT_DONE: card_slot_refresh(); return 0;
    case HMSG_CARD_INSERT_DONE:
      if (sys_status.card_ready_state == 2) app_osd_show_photo_count(nullptr);
      return 0;
    case HMSG_USB_DETECT_CONNECT:
      if ((a->flags & APP_FLAG_READY) && app_is_idle()) app_usb_connect_select_app();
      else if (!L.dsc && (sys_status.rec_state == 2 || sys_status.rec_state == 3))
        app_timer_remove(1, app_force_rec_clear_tick);
      return 0;
    default: return -1;
  }
}

INT zoom_hold_tick(const Layout& L, INT event) {
  if (event == APP_TIMER_TICK && L.rec->child == 0) L.ctx->zoom_enable = 0;
  return 0;
}

INT rec_timer(const Layout& L, INT event) {
  rec_ctx_t& c = *L.ctx;
  if (event == APP_TIMER_REMOVED) {
    // A paused stretch is kept: the next one counts on from it.
    if (c.pause_state == 2 && sys_status.time_lapse_on) {
      lapse_tick(c);
      c.lapse_acc_ms += c.lapse_now_ms - c.lapse_start_ms;
      c.lapse_start_ms = c.lapse_now_ms;
    }
    c.timer_armed = 0;
    return 0;
  }
  if (sys_status.rec_state == 2) {
    UW ms = 0;
    AMP_rec_cmd_204d(reinterpret_cast<VP_INT>(&ms));
    c.seconds = (ms + 500) / 1000;
    c.drive_seconds = c.seconds;
    if (!(L.rec->attr & REC_ST_RUN) || L.rec->child != 0) return 0;
    app_osd_set_rec_time(c.seconds);
    return 0;
  }
  // The stamp's clock follows the recording.
  if (pref_u(pref_f::stamp) != 0) app_stamp_update(1);
  if (pref_u(pref_f::freeze_rec_time) != 1) {
    ++c.seconds;
    ++c.drive_seconds;
    ++sys_status.recorded_seconds;
  }
  if (sys_status.time_lapse_on) lapse_tick(c);
  if ((pref_u(pref_f::car_alert_flags) & kTiredAfterHours) && c.drive_seconds > kTiredSeconds && !c.tired_warned) {
    c.tired_warned = 1;
    app_timer_add(1, app_fatigue_warn_tick);
  }
  if (L.rec->child == 0) app_osd_set_rec_time(shown_rec_time(c));
  return 0;
}

INT stop_slot(const Layout& L) {
  app_info_t* a = L.rec;
  app_pattern_stop(L.pat);
  AMP_gobj_hide_all();
  app_status_blink_stop();
  app_osd_hide_obj529_531_541();
  gps_dev_ctrl(0);
  app_set_indicator(0x2e);
  sys_status.led_on = 0;
  mic_mute_icon(false);
  app_timer_remove(1, app_osd_clock_tick);
  app_timer_remove(1, app_fatigue_warn_tick);
  // A calibration not yet begun runs at the next start.
  app_timer_remove(1, app_cal_start_tick);
  app_timer_remove(2, app_boot_rec_tick);
  // The meter's input closes with the application, ready or not: the next
  // application finds the input free.
  app_timer_remove(4, L.meter_tick);
  meter_close_input();
  motion_detect_enable(0);
  if (sys_status.usb_connect != 1) a->attr &= ~REC_ST_MOTION;
  stop_face_detect(L);
  // An armed self-timer goes with the application: its tick would hand the
  // record key to whatever runs next.
  selftimer_cancel(L);
  AMP_gobj_reset_osd();
  if (!(a->flags & APP_FLAG_READY)) {
    sys_status.rec_state = 0;
    remove_rec_timers(L);
  }
  app_set_audio_in_channel();
  if (sys_status.osd_mode != 0) {
    sys_status.osd_mode = 2;
    app_osd_apply_display_mode();
  }
  sys_status.rotation_pending = 0;
  return 0;
}

// ---------------------------------------------------------------- the two

extern const Layout kDv;
extern const Layout kDsc;
extern const Layout kLinein;

const app_timer_slot_t kTimers[] = {{3, gsensor_poll}};

INT dv_first() { return first_start(kDv), 0; }
INT dv_fresh() { return fresh_start(kDv), 0; }
INT dv_resume() { return resume_start(kDv), 0; }
INT dv_dispatch(UW msg) { return dispatch(kDv, msg); }
INT dsc_first() { return first_start(kDsc), 0; }
INT dsc_fresh() { return fresh_start(kDsc), 0; }
INT dsc_resume() { return resume_start(kDsc), 0; }
INT dsc_dispatch(UW msg) { return dispatch(kDsc, msg); }

INT linein_first() { return first_start(kLinein), 0; }
INT linein_fresh() { return fresh_start(kLinein), 0; }
INT linein_resume() { return resume_start(kLinein), 0; }
INT linein_dispatch_all(UW msg) { return dispatch(kLinein, msg); }
INT linein_overlay(UW msg) { return overlay(kLinein, msg); }
INT linein_zoom_hold(INT event) { return zoom_hold_tick(kLinein, event); }
INT linein_selftimer(INT event) { return selftimer_tick(kLinein, event); }
INT linein_meter(INT event) { return meter_tick(kLinein, event); }

INT dv_overlay(UW msg) { return overlay(kDv, msg); }
INT dsc_overlay(UW msg) { return overlay(kDsc, msg); }

const app_pattern_t kDvPattern = {&rec_dv_app, "Recorder", dv_first, dv_fresh, dv_resume, APP_PATTERN_NO_CONFIG, 0,
                                  0, kTimers, 1, dv_overlay, &app_protect_popup, dv_dispatch};
const app_pattern_t kDscPattern = {&rec_dsc_app, "Recorder", dsc_first, dsc_fresh, dsc_resume,
                                   APP_PATTERN_NO_CONFIG, 0, 0, kTimers, 1, dsc_overlay, &app_protect_popup,
                                   dsc_dispatch};
const app_pattern_t kLineinPattern = {&rec_linein_app, "Recorder", linein_first, linein_fresh, linein_resume,
                                      APP_PATTERN_NO_CONFIG, 0, 0, kTimers, 1, linein_overlay, &app_protect_popup,
                                      linein_dispatch_all};

const Layout kDv = {17, "dv", "DV", false, &rec_dv_app, &rec_dv_ctx, &kDvPattern, rec_dv_rec_timer, rec_dv_zoom_hold_tick,
                    rec_dv_selftimer_tick, rec_dv_audio_meter_tick, false};
const Layout kDsc = {16, "dsc", "DSC", true, &rec_dsc_app, &rec_dsc_ctx, &kDscPattern, rec_dsc_rec_timer,
                     rec_dsc_zoom_hold_tick, rec_dsc_selftimer_tick, rec_dsc_audio_meter_tick, false};
const Layout kLinein = {18, "Linein", "LINEIN", false, &rec_linein_app, &rec_linein_ctx, &kLineinPattern,
                        rec_linein_rec_timer, linein_zoom_hold, linein_selftimer, linein_meter, true};

INT start_slot(const Layout& L) {
  start_common_prefix(L);
  app_pattern_start(L.pat);
  start_tail(L);
  return 0;
}

}  // namespace

app_info_t rec_dv_app = {17, 1, 0, 0, 0, 0, 0, rec_dv_on_message, app_request, rec_dv_start, rec_dv_stop};
app_info_t rec_dsc_app = {16, 1, 0, 0, 0, 0, 0, rec_dsc_on_message, app_request, rec_dsc_start, rec_dsc_stop};
// The preview takes the zoom keys from the start.
rec_ctx_t rec_dv_ctx = {.zoom_enable = 1};
rec_ctx_t rec_dsc_ctx = {.zoom_enable = 1};
rec_ctx_t rec_linein_ctx = {};

INT rec_linein_on_message(UW msg) { return app_pattern_on_message(&kLineinPattern, msg); }
INT rec_linein_core_start(void) { return start_slot(kLinein); }
INT rec_linein_stop(void) {
  app_timer_remove(2, rec_linein_signal_tick);
  return stop_slot(kLinein);
}
INT rec_linein_start_recording(UW trigger) { return start_recording(kLinein, trigger); }
INT rec_linein_stop_recording(UW trigger) { return stop_recording(kLinein, trigger); }
INT rec_linein_osd(UW step) { return osd(kLinein, step); }
INT rec_linein_rec_timer(INT event) { return rec_timer(kLinein, event); }
void rec_linein_capture_done(void) { capture_done(kLinein); }
void rec_linein_signal_lost(void) { linein_signal_lost(kLinein); }

INT rec_dv_on_message(UW msg) { return app_pattern_on_message(&kDvPattern, msg); }
INT rec_dv_start(void) { return start_slot(kDv); }
INT rec_dv_stop(void) { return stop_slot(kDv); }
INT rec_dv_start_recording(UW trigger) { return start_recording(kDv, trigger); }
INT rec_dv_stop_recording(UW trigger) { return stop_recording(kDv, trigger); }
INT rec_dv_osd(UW step) { return osd(kDv, step); }
INT rec_dv_rec_timer(INT event) { return rec_timer(kDv, event); }
INT rec_dv_zoom_hold_tick(INT event) { return zoom_hold_tick(kDv, event); }
INT rec_dv_selftimer_tick(INT event) { return selftimer_tick(kDv, event); }
INT rec_dv_plug_event(UW msg) { return plug_event(kDv, msg); }
INT rec_dv_audio_meter_tick(INT event) { return meter_tick(kDv, event); }
void rec_dv_capture_done(app_info_t* rec) {
  if (rec == &rec_dv_app) capture_done(kDv);
}

INT rec_dsc_on_message(UW msg) { return app_pattern_on_message(&kDscPattern, msg); }
INT rec_dsc_start(void) { return start_slot(kDsc); }
INT rec_dsc_stop(void) { return stop_slot(kDsc); }
INT rec_dsc_start_recording(UW trigger) { return start_recording(kDsc, trigger); }
INT rec_dsc_rec_2_preview(UW trigger) { return stop_recording(kDsc, trigger); }
INT rec_dsc_osd(UW step) { return osd(kDsc, step); }
INT rec_dsc_rec_timer(INT event) { return rec_timer(kDsc, event); }
INT rec_dsc_zoom_hold_tick(INT event) { return zoom_hold_tick(kDsc, event); }
INT rec_dsc_selftimer_tick(INT event) { return selftimer_tick(kDsc, event); }
INT rec_dsc_plug_event(UW msg) { return plug_event(kDsc, msg); }
INT rec_dsc_audio_meter_tick(INT event) { return meter_tick(kDsc, event); }

UW rec_loop_clip_time(UW seconds) {
  if (pref_u(pref_f::rec_overwrite) == 0 || sys_status.time_lapse_on) return seconds;
  const UW l = split_seconds();
  if (l == 0) return seconds;
  return seconds % (l + sys_status.split_extension);
}

UB rec_split_extension(UW recorded, UW event_seconds) {
  const std::int64_t l = split_seconds();
  if (l == 0) return 0;
  const std::int64_t left = l - static_cast<std::int64_t>(recorded);
  if (left >= static_cast<std::int64_t>(event_seconds)) return 0;
  const std::int64_t ext = static_cast<std::int64_t>(event_seconds) - left + 1;
  return static_cast<UB>(ext > 255 ? 255 : ext);
}
