// Application 20, the photo capturer: the photo recorder's preview; the
// half press asks for the still preview, the full press (the record key
// here) checks the card and the room for the press's pictures, then
// captures; the self-timer and interval shooting count on timer 1; the
// flash, scene, exposure, white-balance, size and zoom keys; the recorder's
// state words and capture results bring the screen back to the preview.
#include "app/photo_app.h"

#include "app/app_pattern.h"
#include "app/apps.h"
#include "app/audio.h"
#include "app/capture.h"
#include "app/card.h"
#include "app/dzoom.h"
#include "app/hmsg.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/osd_text.h"
#include "app/pref.h"
#include "app/preview_return.h"
#include "app/protect_popup.h"
#include "app/rec_config.h"
#include "app/services.h"
#include "app/stamp.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "image/sensor.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "mw/registry.h"
#include "sys/board_start.h"
#include "sys/bsp.h"
#include "sys/gps.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kPhotoFlags = 0x50000000u;
constexpr UW kPreviewState = 1, kSharedState = 3, kIllegalSignal = 10;
constexpr UW kHalfPress = 0xfffe000du, kHalfRelease = 0xfffea00du, kFullPress = 0xfffe000eu;
constexpr UW kIntervalShot = 0xfffe005du;
constexpr UW kSelfTimerCycle = 0xfffe0001u, kPlayback = 0xfffe0003u;
constexpr UW kZoomIn = 0xfffe0008u, kZoomOut = 0xfffe0009u, kZoomInUp = 0xfffea008u, kZoomOutUp = 0xfffea009u;
constexpr UW kDisplayMode = 0xfffe001cu, kFlashMode = 0xfffe0037u, kSizeStep = 0xfffe0046u;
constexpr UW kSizeDown = 0xfffe0f0du, kSizeUp = 0xfffe0f0eu, kSceneUp = 0xfffe0f0fu, kSceneDown = 0xfffe0f10u;
constexpr UW kBiasUp = 0xfffe0f16u, kBiasDown = 0xfffe0f17u, kWhiteBalance = 0xfffe0f18u;
constexpr UW kSelfTimerClear = 0xfffe0f1au, kSelfTimerOn = 0xfffe0f1bu, kSelfTimerOff = 0xfffeaf1bu;
constexpr UW kTakeTimerKey = 0xfffe000fu;
constexpr UW kSmileCapture = 0xfffe0042u;
constexpr UW kPictureTaken = 0x40030005u, kCaptureDone = 0x40030003u;
constexpr UW kObjFocus = 542, kObjMode = 51, kObjCount = 23, kObjTimer = 41, kObjTimer2 = 42;
constexpr UW kBitmapCapturing = 0x70;
constexpr UW kObjSmile = 38, kBitmapSmileOff = 0x13e, kBitmapSmileOn = 0x13f;
constexpr UW kSmileMode = 2;  // face-detection preference: the smile shutter
constexpr UW kStatusProtected = 7, kStatusFull = 8, kStatusVolumeLimited = 9, kStatusNoSignal = 16;
constexpr int kBeepTries = 7;  // the first and at most 6 more while the beeper is busy
constexpr int kPhotoList = 0;
constexpr UW kPhotoPlayer = 23, kMenuApp = 3;
constexpr UW kLastScene = 9;
constexpr UB kLensFlash = 0x04;

app_info_t& self() { return photo_app; }
bool busy() { return (self().flags & APP_FLAG_BUSY) != 0; }
bool ready() { return (self().flags & APP_FLAG_READY) != 0; }
bool system_ready() { return sys_status.card_ready_state >= 2; }
bool has(UW bits) { return (self().attr & bits) != 0; }
bool jack() { return sys_status.sensor_jack != 0; }
UW pref_u(pref_field f) { return static_cast<UW>(pref_get(f)); }

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

void to_preview() { AMP_config(1, kPhotoFlags); }

// The count a self-timer run starts from: the interval when interval
// shooting is set, else the self-timer's seconds.
UW timer_seconds() {
  const UW interval = pref_u(pref_f::interval_time_cap);
  return interval != 0 ? interval : pref_u(pref_f::self_timer);
}

void selftimer_show() {
  app_osd_set_two_digits(photo_ctx.selftimer_count);
  AMP_gobj_show(kObjTimer);
}

void selftimer_reload() {
  photo_ctx.selftimer_count = timer_seconds();
  selftimer_show();
}

// The still preview's flags: a burst asks the recorder for the burst's
// still preview.
UW still_preview_flags() { return pref_u(pref_f::bracketing) != 0 ? 0x50000008u : kPhotoFlags; }

bool lens_reports_flash() {
  lens_info_t info{};
  return lens_get_info(&info) == 0 && (info.flags & kLensFlash) != 0;
}

void close_on_top() {
  if (self().child != 0) self().request(self().id);
}

bool smile_mode() { return pref_u(pref_f::face_detect) == kSmileMode; }
bool smile_waiting() { return sys_status.smile_shutter != 0; }

// The face-detection pass of this board: its library is not configured,
// so it finds no smile.
INT no_smile() { return 0; }

void smile_off() {
  sys_status.smile_shutter = 0;
  AMP_gobj_set_bitmap(kObjSmile, kBitmapSmileOff);
  app_timer_remove(4, photo_face_detect_tick);
}

void show_photo_count() {
  UW count = 0;
  app_osd_show_photo_count(&count);
  AMP_gobj_show(kObjCount);
}

// The recorder reached its preview: the first time the screen is ready;
// after a capture the sequence's flags go.
void preview_reached() {
  if (!ready()) {
    self().flags |= APP_FLAG_READY;
    app_log_time("photo preview ready");
    if (pref_u(pref_f::flicker) == 0) AMP_img_cmd_887(1);
    app_vout_apply_pref_flags();
    // What waited for this preview goes first: the kept message, then the
    // pending jobs (the card display when none ran); then the recorder's
    // blending and the flash.
    app_repost_kept_msg();
    if (sys_status.card_ready_state == 2 && app_run_pending_jobs() != 0) app_osd_show_card_status();
    AMP_rec_cmd_2058(1);
    app_flashlight_set();
  }
  // The layer went off for the start: the preview is there now.
  AMP_gobj_reset_osd();
  AMP_disp_enable_layer(1);
  if (has(PHOTO_ST_CAPTURE)) {
    photo_ctx.end_ms = now_ms();
    printk("write time elapsed : %f sec", static_cast<double>(photo_ctx.end_ms - photo_ctx.start_ms) / 1000.0);
    if (self().flags & APP_FLAG_CARD_ERROR) {
      app_osd_show_card_status();
      self().flags &= ~APP_FLAG_CARD_ERROR;
    }
    // Numbering goes on from the pictures just written after a restart.
    if (pref_u(pref_f::dmf_cfg_flag) != 0) {
      pref_set(pref_f::dmf_photo_last_index, static_cast<UW>(AMP_dmf_get_cur_id(kPhotoList)));
      const INT act = app_card_act();
      if (act == 1 || act == 12) pref_set(pref_f::dmf_internal_last_index, static_cast<UW>(AMP_dmf_get_cur_id(2)));
      else if (act == 4) pref_set(pref_f::dmf_video_last_index, static_cast<UW>(AMP_dmf_get_cur_id(2)));
    }
    app_flashlight_set();
    // The photo list takes the pictures just written.
    AMP_dmf_cmd_5a(kPhotoList);
    // Idle again before what waited for the capture's end is handled (it
    // does nothing while an application of the chain is busy).
    if (!has(PHOTO_ST_SEQUENCE)) self().flags &= ~(APP_FLAG_BUSY | PHOTO_FLAG_WRITING);
    app_handle_pending_requests();
  }
  app_apply_waiting_rotation();
  // The smile shutter's watch runs only while it waits for a smile.
  if (!smile_waiting()) app_timer_remove(4, photo_face_detect_tick);
  app_set_indicator(4);
  app_set_photo_quality_control();
  show_photo_count();
  self().attr &= ~(PHOTO_ST_CAPTURE | PHOTO_ST_STILL_PREVIEW | PHOTO_ST_REVIEW);
}

// Card full or write-protected: the refusal's status message and beep;
// true when the capture may go on.
bool card_allows_capture() {
  if (app_card_write_protect() != 0) {
    app_status_msg_show(kStatusProtected, 1);
    app_beep(4);
    return false;
  }
  if (app_card_enc_check(0) == -4) {
    app_beep(4);
    app_status_msg_show(kStatusFull, 2);
    return false;
  }
  return true;
}

void half_press() {
  if (!system_ready() || !ready() || busy() || has(PHOTO_ST_STILL_PREVIEW | PHOTO_ST_SELFTIMER_COUNTING)) return;
  if (!jack() || sys_status.sensor_mode < 1 || sys_status.sensor_mode > 19) return;
  close_on_top();
  const INT check = app_card_enc_check(0);
  if (check == -4) {
    app_beep(4);
    app_status_msg_show(kStatusFull, 2);
    to_preview();
    return;
  }
  if (check != 0) return;
  // An armed self-timer asks for the still preview when its count ends.
  if (!has(PHOTO_ST_SELFTIMER)) {
    AMP_config(2, still_preview_flags());
    self().flags |= APP_FLAG_BUSY;
  }
  AMP_gobj_show(kObjFocus);
  self().attr |= PHOTO_ST_CAPTURE | PHOTO_ST_STILL_PREVIEW;
}

void half_release() {
  if (!has(PHOTO_ST_STILL_PREVIEW) || has(PHOTO_ST_SEQUENCE | PHOTO_ST_SELFTIMER_COUNTING)) return;
  self().flags |= APP_FLAG_BUSY;
  to_preview();
  self().attr &= ~PHOTO_ST_STILL_PREVIEW;
  AMP_gobj_hide(kObjFocus);
}

// Too few photos left for the press's pictures: refused before anything
// is asked of the recorder.
bool room_for_press() {
  const INT shots = photo_shots_per_press();
  const UW left = pref_u(pref_f::photo_remaining);
  if (shots <= 1 || static_cast<UW>(shots) <= left) return true;
  app_beep(4);
  app_status_msg_show(kStatusVolumeLimited, 1);
  photo_ctx.selftimer_count = timer_seconds();
  app_timer_remove(1, photo_selftimer_tick);
  self().attr &= ~(PHOTO_ST_SELFTIMER_COUNTING | PHOTO_ST_SELFTIMER_ELAPSED);
  AMP_gobj_hide(kObjFocus);
  to_preview();
  self().attr &= ~(PHOTO_ST_STILL_PREVIEW | PHOTO_ST_CAPTURE);
  return false;
}

// Without the still preview the press asks for it first and then comes
// again as `msg`; true when it did (or a still preview is on its way).
bool asked_still_preview_first(UW msg) {
  if (has(PHOTO_ST_STILL_PREVIEW)) return false;
  if (!busy()) {
    hmi_send_msg(kHalfPress);
    hmi_send_msg(msg);
  }
  return true;
}

// The flash's readiness before the picture; false stops the capture.
bool flash_ready_for_capture() {
  if (!photo_flash_precheck_passes(pref_u(pref_f::flash_light), lens_reports_flash(), bsp_hook_zero())) {
    printk("flash not ready, no picture taken");
    app_beep(4);
    return false;
  }
  return true;
}

void capture() {
  app_set_preview_window(0);
  app_set_capture_quality();
  show_photo_count();
  AMP_rec_cmd_2060(1);
  // The press's pictures (a burst's or bracketing's shots): the photo
  // recorder's capture count, which it takes and writes one file each.
  mw_recorder_cmd(0xba002010u, amp_mon_ids.cur_recorder, static_cast<VP_INT>(photo_shots_per_press()));
  if (!flash_ready_for_capture()) return;
  AMP_img_cmd_8a4();  // the zoom holds where it is
  photo_ctx.face_detect_on = 0;
  if (pref_u(pref_f::stamp) != 0 || pref_u(pref_f::gps_osd) != 0) app_stamp_update(2);
  self().attr |= PHOTO_ST_SEQUENCE | PHOTO_ST_CAPTURE;
  photo_ctx.start_ms = now_ms();
  AMP_config(4, photo_capture_flags(pref_u(pref_f::bracketing), app_get_capture_number(), lens_reports_flash()));
  app_set_indicator(10);
  AMP_gobj_set_bitmap(kObjMode, kBitmapCapturing);
  self().flags |= APP_FLAG_BUSY | PHOTO_FLAG_WRITING;
  self().attr &= ~PHOTO_ST_STILL_PREVIEW;
  photo_ctx.last_capture_kind = 2;
  sys_status.lcd_off_counter = 0x17;
}

// The shutter in smile mode arms or ends the smile shutter instead of
// taking a picture: armed, the face-detection watch on timer 4 takes one
// when it sees a smile.
void smile_toggle() {
  if (smile_waiting()) {
    smile_off();
    half_release();
    return;
  }
  sys_status.smile_shutter = 1;
  AMP_gobj_set_bitmap(kObjSmile, kBitmapSmileOn);
  app_timer_add(4, photo_face_detect_tick);
  if (has(PHOTO_ST_SELFTIMER_COUNTING)) photo_selftimer_set(0);
}

// The smile shutter's capture: the still preview first, then the picture.
void smile_capture() {
  if (!ready() || (has(PHOTO_ST_SELFTIMER_COUNTING) && has(PHOTO_ST_CAPTURE))) return;
  close_on_top();
  if (!smile_waiting()) return;
  if (app_card_write_protect() != 0) {
    app_status_msg_show(kStatusProtected, 1);
    self().flags |= APP_FLAG_BUSY;
    self().attr |= PHOTO_ST_CAPTURE;
    to_preview();
    return;
  }
  const INT check = app_card_enc_check(0);
  if (check == -4) {
    app_beep(4);
    app_status_msg_show(kStatusFull, 2);
    smile_off();
    self().flags |= APP_FLAG_BUSY;
    to_preview();
    return;
  }
  if (check != 0 || (self().flags & PHOTO_FLAG_WRITING) || has(PHOTO_ST_SEQUENCE)) return;
  if (asked_still_preview_first(kSmileCapture)) return;
  if (!room_for_press()) return;
  capture();
}

void full_press(UW msg) {
  if (!system_ready()) {
    app_osd_show_card_status();
    return;
  }
  if (app_protect_index_full()) {
    app_protect_popup_open(&self());
    return;
  }
  // Without the camera head there is nothing to take.
  if (!jack()) {
    app_beep(4);
    return;
  }
  // A capture that finished leaves busy without the still preview.
  if (busy() && !has(PHOTO_ST_STILL_PREVIEW | PHOTO_ST_SEQUENCE)) self().flags &= ~APP_FLAG_BUSY;
  if (!ready()) return;
  if (self().flags & PHOTO_FLAG_WRITING) {
    self().flags &= ~PHOTO_FLAG_WRITING;
    if (has(PHOTO_ST_SELFTIMER)) sys_status.pending_msg = kSelfTimerClear;
    return;
  }
  close_on_top();
  if (!card_allows_capture()) return;
  if (smile_mode()) {
    smile_toggle();
    return;
  }
  if (has(PHOTO_ST_SELFTIMER)) {
    if (!has(PHOTO_ST_SELFTIMER_COUNTING)) {
      half_press();
      if (!has(PHOTO_ST_STILL_PREVIEW)) return;
      self().attr |= PHOTO_ST_SELFTIMER_COUNTING;
      self().attr &= ~PHOTO_ST_SELFTIMER_ELAPSED;
      photo_ctx.selftimer_count = timer_seconds();
      selftimer_show();
      app_timer_add(1, photo_selftimer_tick);
      return;
    }
    // A press while counting (or the count's end) takes the picture now.
    self().attr &= ~(PHOTO_ST_SELFTIMER_COUNTING | PHOTO_ST_SELFTIMER_ELAPSED);
    app_timer_remove(1, photo_selftimer_tick);
    selftimer_reload();
    if (msg != kIntervalShot) {
      AMP_config(2, still_preview_flags());
      self().flags |= APP_FLAG_BUSY;
    }
  } else if (asked_still_preview_first(msg)) {
    return;
  }
  if (!room_for_press()) return;
  capture();
}

// The shutter sound, tried again while the beeper is busy.
void picture_taken() {
  for (int k = 0; k < kBeepTries && app_beep(5) != 0; ++k) dly_tsk(static_cast<RELTIM>(50 * (k + 1)));
  app_set_indicator(4);
  AMP_gobj_hide(kObjFocus);
}

void capture_complete() {
  photo_capture_done();
  if (!has(PHOTO_ST_SELFTIMER) || timer_seconds() == 0) return;
  const UW pending = sys_status.pending_msg;
  if (pending == kSelfTimerClear || pending == kTakeTimerKey) {
    sys_status.pending_msg = 0;
    self().on_message(pending == kSelfTimerClear ? kSelfTimerClear : kSelfTimerOff);
    return;
  }
  if (pref_u(pref_f::interval_time_cap) != 0) {
    // The next interval shot when this count ends.
    self().attr |= PHOTO_ST_SELFTIMER_COUNTING | PHOTO_ST_STILL_PREVIEW;
    self().attr &= ~PHOTO_ST_SELFTIMER_ELAPSED;
    photo_ctx.selftimer_count = pref_u(pref_f::interval_time_cap);
    selftimer_show();
    app_timer_add(1, photo_selftimer_tick);
  }
}

// A storage result during a capture: the sequence ends.
void storage_result(UW msg) {
  if (msg == 0x4006000cu) {
    printk("REC: STORAGE IO ERROR");
    self().flags |= APP_FLAG_CARD_ERROR;
  } else if (msg == 0x40060004u || msg == 0x4006000au) {
    printk("REC: RUNOUT MEMORY");
  }
  if (msg != 0x40060009u) app_beep(4);
  photo_capture_done();
  if (msg == 0x40060003u) app_status_msg_show(kStatusFull, 2);
  if (msg == 0x4006000cu && app_card_act() > 0) app_status_msg_show(6, 2);
}

// Off -> 2 s -> 10 s -> off; off also ends a running count.
void selftimer_cycle() {
  if (!ready() || busy()) return;
  const UW now = pref_u(pref_f::self_timer);
  const UW next = now == 0 ? 2 : now == 2 ? 10 : 0;
  pref_set(pref_f::self_timer, static_cast<W>(next));
  photo_selftimer_set(next != 0 || pref_u(pref_f::interval_time_cap) != 0 ? 1 : 0);
}

void selftimer_clear() {
  self().attr &= ~(PHOTO_ST_SELFTIMER_COUNTING | PHOTO_ST_SELFTIMER_ELAPSED);
  selftimer_reload();
  app_timer_remove(1, photo_selftimer_tick);
}

void flash_key() {
  printk("HMSG_USER_FLASH_LIGHT_MODE");
  const UW next = (pref_u(pref_f::flash_light) + 1) % 3;
  pref_set(pref_f::flash_light, static_cast<W>(next));
  app_flashlight_set();
}

void scene_key(UW msg) {
  if (!ready() || has(PHOTO_ST_SEQUENCE | PHOTO_ST_ZOOM_PANEL)) return;
  UW scene = pref_u(pref_f::scene);
  if (scene > kLastScene) scene = 0;
  if (msg == kSceneUp) scene = scene == kLastScene ? 0 : scene + 1;
  else scene = scene == 0 ? kLastScene : scene - 1;
  pref_set(pref_f::scene, static_cast<W>(scene));
  app_set_ae();
  app_osd_scene_icon_refresh();
}

// The photo sizes the sensor offers, one step either way (wrapping); not
// while a capture or a still preview holds the recorder.
void size_key(UW msg) {
  if (!ready() || busy() || has(PHOTO_ST_SEQUENCE | PHOTO_ST_STILL_PREVIEW)) return;
  app_step_photo_size(msg == kSizeDown ? -1 : 1);
}

void zoom_key(UW msg) {
  if (!jack()) {
    if (msg == kZoomIn || msg == kZoomOut) app_beep(4);
    return;
  }
  if (app_cur_id != self().id || !ready() || has(PHOTO_ST_SEQUENCE | PHOTO_ST_STILL_PREVIEW)) return;
  if (sys_status.zoom_allowed == 0) return;
  if (app_dzoom_key(msg) != 0) return;
  if (msg == kZoomIn || msg == kZoomOut) app_overlay_open(&self(), PHOTO_ST_ZOOM_PANEL);
}

INT overlay(UW msg) {
  if (has(PHOTO_ST_ZOOM_PANEL)) {
    if (app_dzoom_key(msg) == 0) return 0;
    return -1;
  }
  if (has(APP_ST_PROTECT_POPUP)) {
    if (popup_msg_on_message(&app_protect_popup, msg) == 0) return 0;
    // Taken down by a card removal: the routing goes with it.
    if (popup_current() == nullptr) app_overlay_close(&self(), APP_ST_PROTECT_POPUP);
    return -1;
  }
  // The bar went away by itself: the routing closes too.
  app_overlay_close(&self(), PHOTO_ST_ZOOM_PANEL);
  return -1;
}

void playback_key() {
  if (!system_ready() || busy() || has(PHOTO_ST_SELFTIMER_COUNTING)) return;
  if (AMP_dmf_cmd_1d(kPhotoList) > 0) {
    sys_status.thumb_play_type = 2;
    app_request(kPhotoPlayer);
  }
}

void leave_request() {
  if (has(PHOTO_ST_ZOOM_PANEL)) {
    app_dzoom_bar_hide(APP_TIMER_TICK);
    app_overlay_close(&self(), PHOTO_ST_ZOOM_PANEL);
  }
  if (has(PHOTO_ST_STILL_PREVIEW) && !has(PHOTO_ST_SEQUENCE)) to_preview();
}

// No picture from the camera head: the status says so and the screen is
// ready without a preview.
void signal_lost() {
  self().flags &= ~APP_FLAG_BUSY;
  app_set_indicator(0x0d);
  app_status_msg_show(kStatusNoSignal, 2);
  app_run_pending_jobs();
}

INT dispatch(UW msg) {
  switch (msg) {
    case kPreviewState: preview_reached(); return 0;
    case kSharedState: return 0;
    case kIllegalSignal: signal_lost(); return 0;
    case kHalfPress: half_press(); return 0;
    case kHalfRelease: half_release(); return 0;
    case kFullPress:
    case kIntervalShot: full_press(msg); return 0;
    case kSmileCapture: smile_capture(); return 0;
    case kPictureTaken: picture_taken(); return 0;
    case kCaptureDone: capture_complete(); return 0;
    case 0x40060003u:
    case 0x40060004u:
    case 0x4006000au:
    case 0x40060009u:
    case 0x4006000cu: storage_result(msg); return 0;
    case HMSG_USER_MENU:
      if (ready() && !busy()) app_request(kMenuApp);
      return 0;
    case kSelfTimerCycle: selftimer_cycle(); return 0;
    case kSelfTimerClear: selftimer_clear(); return 0;
    case kSelfTimerOn: photo_selftimer_set(1); return 0;
    case kSelfTimerOff: photo_selftimer_set(0); return 0;
    case kPlayback: playback_key(); return 0;
    case kDisplayMode: app_osd_cycle_display_mode(); return 0;
    case kFlashMode: flash_key(); return 0;
    case kSceneUp:
    case kSceneDown: scene_key(msg); return 0;
    case kBiasUp:
    case kBiasDown:
      if (ready() && !has(PHOTO_ST_SEQUENCE)) app_ae_bias_step(msg == kBiasUp ? 1 : 0);
      return 0;
    case kWhiteBalance:
      if (ready() && !has(PHOTO_ST_SEQUENCE)) app_wb_step(1);
      return 0;
    case kSizeStep:
    case kSizeDown:
    case kSizeUp: size_key(msg); return 0;
    case kZoomIn:
    case kZoomOut:
    case kZoomInUp:
    case kZoomOutUp: zoom_key(msg); return 0;
    case 0xf0020001u: leave_request(); return 0;
    default: return -1;
  }
}

// The photo recorder's preview from the camera head: the still size's mode,
// the sensor input and the encoder's mode record before the preview starts.
INT fresh_start() {
  VP_INT param = 0;
  AMP_rec_get_param_8014(&param);
  photo_ctx.face_detect_on = 0;
  sys_status.sensor_jack = static_cast<UB>(bsp_get_jack_state(15));
  if (jack()) AMP_disp_enable_layer(0);
  if (sys_status.sensor_mode >= 100 && sys_status.sensor_mode <= 131) AMP_config(7, 0x90080000u);
  const UW size = pref_u(pref_f::photo_size);
  sys_status.photo_size_index = size > 0 ? size - 1 : 0;
  app_update_sensor_mode();
  app_vout_change_gui_layout(app_vout_get_mode_id());
  if (jack()) {
    app_apply_sensor_mode();
    app_set_preview_window(0);
    to_preview();
  }
  sys_status.rec_state = 1;
  pref_set(pref_f::mode, 2);
  self().attr = 0;
  app_battery_sample();
  if (system_ready()) app_osd_show_card_status();
  if (!jack()) {
    app_status_msg_show(kStatusNoSignal, 2);
    self().flags |= APP_FLAG_READY;  // no preview will come
  }
  if (pref_u(pref_f::self_timer) != 0 || pref_u(pref_f::interval_time_cap) != 0) photo_selftimer_set(1);
  // The pictures carry the receiver's fix (off in the preferences: no
  // receiver, as in the video recorder).
  if (pref_u(pref_f::gps_power) == 0) gps_dev_ctrl(1);
  return 0;
}

INT first_start() {
  pref_set(pref_f::mode, 2);
  return 0;
}

const app_pattern_t kPattern = {&photo_app, "Photo capturer", first_start, fresh_start, nullptr,
                                APP_PATTERN_NO_CONFIG, 0, 0, nullptr, 0, overlay, nullptr, dispatch};

}  // namespace

app_info_t photo_app = {20, 1, 0, 0, 0, 0, 0, photo_app_on_message, app_request, photo_app_start, photo_app_stop};
photo_ctx_t photo_ctx;

INT photo_app_on_message(UW msg) { return app_pattern_on_message(&kPattern, msg); }

INT photo_app_start(void) {
  printk("photo_app_start");
  return app_pattern_start(&kPattern);
}

INT photo_app_stop(void) {
  if (has(PHOTO_ST_ZOOM_PANEL)) {
    app_dzoom_bar_hide(APP_TIMER_TICK);
    app_overlay_close(&self(), PHOTO_ST_ZOOM_PANEL);
  }
  if (has(APP_ST_PROTECT_POPUP)) app_overlay_close(&self(), APP_ST_PROTECT_POPUP);
  app_timer_remove(4, photo_face_detect_tick);
  photo_ctx.face_detect_on = 0;
  if (smile_mode()) sys_status.smile_shutter = 0;
  photo_selftimer_set(0);
  AMP_gobj_hide_all();
  gps_dev_ctrl(0);
  AMP_gobj_reset_osd();
  self().flags &= ~(APP_FLAG_READY | APP_FLAG_BUSY | PHOTO_FLAG_WRITING);
  self().attr = 0;
  return app_pattern_stop(&kPattern);
}

void photo_capture_done(void) {
  self().attr &= ~PHOTO_ST_SEQUENCE;
  app_set_indicator(0x1b);
  self().flags &= ~(APP_FLAG_BUSY | PHOTO_FLAG_WRITING);
  show_photo_count();
}

INT photo_selftimer_tick(INT event) {
  if (event != APP_TIMER_TICK || !has(PHOTO_ST_SELFTIMER_COUNTING) || has(PHOTO_ST_SELFTIMER_ELAPSED)) return 0;
  // A count of 0 ends on the first tick rather than wrapping round.
  photo_ctx.selftimer_count = photo_ctx.selftimer_count > 0 ? photo_ctx.selftimer_count - 1 : 0;
  if (self().child == 0) selftimer_show();
  if (photo_ctx.selftimer_count == 0) {
    self().attr |= PHOTO_ST_SELFTIMER_ELAPSED;
    hmi_send_msg(pref_u(pref_f::interval_time_cap) != 0 ? kIntervalShot : kFullPress);
  }
  return 0;
}

void photo_selftimer_set(UW on) {
  if (on != 0) {
    self().attr |= PHOTO_ST_SELFTIMER;
    selftimer_reload();
    return;
  }
  const bool counting_capture = has(PHOTO_ST_SELFTIMER_COUNTING);
  self().attr &= ~(PHOTO_ST_SELFTIMER | PHOTO_ST_SELFTIMER_COUNTING | PHOTO_ST_SELFTIMER_ELAPSED);
  AMP_gobj_hide(kObjTimer);
  AMP_gobj_hide(kObjTimer2);
  app_timer_remove(1, photo_selftimer_tick);
  if (counting_capture) {
    self().attr &= ~(PHOTO_ST_STILL_PREVIEW | PHOTO_ST_CAPTURE);
    AMP_gobj_hide(kObjFocus);
    if (ready()) to_preview();
  }
}

UW photo_capture_flags(UW burst_kind, INT capture_number, bool flash) {
  if (burst_kind != 0) return flash ? 0x50010019u : 0x50010008u;
  return capture_number == 1 && flash ? 0x50010011u : 0x50010000u;
}

INT photo_shots_per_press(void) {
  switch (pref_u(pref_f::bracketing)) {
    case 1: return 3;
    case 2: return 5;
    default: return app_get_capture_number();
  }
}

bool photo_flash_precheck_passes(UW flash_mode, bool flash_fitted, INT answer) {
  // A board without a flash takes the picture without one; a fitted flash
  // that the board reports not ready holds the picture back.
  return flash_mode == 0 || !flash_fitted || answer != 0;
}

INT (*photo_smile_detector)(void) = no_smile;

INT photo_face_detect_tick(INT event) {
  if (event != APP_TIMER_TICK || !smile_waiting() || !ready()) return 0;
  if (has(PHOTO_ST_SEQUENCE) || (self().flags & PHOTO_FLAG_WRITING)) return 0;
  if (photo_smile_detector != nullptr && photo_smile_detector() > 0) hmi_send_msg(kSmileCapture);
  return 0;
}
