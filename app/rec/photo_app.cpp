// Application 20, the photo capturer: the photo recorder's preview; the
// half press asks for the still preview, the full press (the record key
// here) checks the card and captures; the recorder's state words and
// capture results bring the screen back to the preview.
#include "app/photo_app.h"

#include "app/app_pattern.h"
#include "app/apps.h"
#include "app/audio.h"
#include "app/card.h"
#include "app/hmsg.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/gps.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kPhotoFlags = 0x50000000u;
constexpr UW kPreviewState = 1;
constexpr UW kHalfPress = 0xfffe000du, kHalfRelease = 0xfffea00du, kFullPress = 0xfffe000eu;
constexpr UW kIntervalShot = 0xfffe005du;
constexpr UW kPictureTaken = 0x40030005u, kCaptureDone = 0x40030003u;
constexpr UW kObjFocus = 542, kObjMode = 51;
constexpr UW kBitmapCapturing = 0x70;
constexpr UW kStatusProtected = 7, kStatusFull = 8;
constexpr int kBeepTries = 7;  // the first and at most 6 more while the beeper is busy

app_info_t& self() { return photo_app; }
bool busy() { return (self().flags & APP_FLAG_BUSY) != 0; }
bool ready() { return (self().flags & APP_FLAG_READY) != 0; }
bool system_ready() { return sys_status.card_ready_state >= 2; }

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

void to_preview() { AMP_config(1, kPhotoFlags); }

// The recorder reached its preview: the first time the screen is ready;
// after a capture the sequence's flags go.
void preview_reached() {
  if (!ready()) {
    self().flags |= APP_FLAG_READY;
    app_log_time("photo preview ready");
  }
  if (self().attr & PHOTO_ST_CAPTURE) {
    photo_ctx.end_ms = now_ms();
    printk("write time elapsed : %f sec", static_cast<double>(photo_ctx.end_ms - photo_ctx.start_ms) / 1000.0);
    if (self().flags & APP_FLAG_CARD_ERROR) {
      app_osd_show_card_status();
      self().flags &= ~APP_FLAG_CARD_ERROR;
    }
    if (!(self().attr & PHOTO_ST_SEQUENCE)) self().flags &= ~(APP_FLAG_BUSY | PHOTO_FLAG_WRITING);
  }
  self().attr &= ~(PHOTO_ST_CAPTURE | PHOTO_ST_STILL_PREVIEW | 0x20u);
  app_set_indicator(4);
}

// Card full or write-protected: the refusal's status message and beep;
// true when the capture may go on.
bool card_allows_capture() {
  if (sys_status.card_write_protect != 0) {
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
  if (!system_ready() || !ready() || busy() || (self().attr & PHOTO_ST_STILL_PREVIEW)) return;
  const INT check = app_card_enc_check(0);
  if (check == -4) {
    app_beep(4);
    app_status_msg_show(kStatusFull, 2);
    to_preview();
    return;
  }
  if (check != 0) return;
  AMP_config(2, kPhotoFlags);
  self().flags |= APP_FLAG_BUSY;
  AMP_gobj_show(kObjFocus);
  self().attr |= 0x12u;
}

void half_release() {
  if (!(self().attr & PHOTO_ST_STILL_PREVIEW) || (self().attr & PHOTO_ST_SEQUENCE)) return;
  self().flags |= APP_FLAG_BUSY;
  to_preview();
  self().attr &= ~PHOTO_ST_STILL_PREVIEW;
}

void full_press(UW msg) {
  if (!system_ready()) {
    app_osd_show_card_status();
    return;
  }
  // A capture that finished leaves busy without the still preview.
  if (busy() && !(self().attr & (PHOTO_ST_STILL_PREVIEW | PHOTO_ST_SEQUENCE))) self().flags &= ~APP_FLAG_BUSY;
  if (!ready()) return;
  if (self().flags & PHOTO_FLAG_WRITING) {
    self().flags &= ~PHOTO_FLAG_WRITING;
    return;
  }
  if (!card_allows_capture()) return;
  if (!(self().attr & PHOTO_ST_STILL_PREVIEW)) {
    // The still preview first, then the key again.
    if (!busy()) {
      hmi_send_msg(kHalfPress);
      hmi_send_msg(msg);
    }
    return;
  }
  self().attr |= PHOTO_ST_SEQUENCE | PHOTO_ST_CAPTURE;
  photo_ctx.start_ms = now_ms();
  AMP_config(4, 0x50010000u);
  app_set_indicator(10);
  AMP_gobj_set_bitmap(kObjMode, kBitmapCapturing);
  self().flags |= APP_FLAG_BUSY | PHOTO_FLAG_WRITING;
  self().attr &= ~PHOTO_ST_STILL_PREVIEW;
  photo_ctx.last_capture_kind = 2;
  sys_status.lcd_off_counter = 0x17;
}

// The shutter sound, tried again while the beeper is busy.
void picture_taken() {
  for (int k = 0; k < kBeepTries && app_beep(5) != 0; ++k) dly_tsk(static_cast<RELTIM>(50 * (k + 1)));
  app_set_indicator(4);
  AMP_gobj_hide(kObjFocus);
}

// A storage result during a capture: the sequence ends.
void storage_result(UW msg) {
  if (msg == 0x4006000cu) {
    printk("REC: STORAGE IO ERROR");
    self().flags |= APP_FLAG_CARD_ERROR;
  } else if (msg == 0x40060004u || msg == 0x4006000au) {
    printk("REC: RUNOUT MEMORY");
  }
  app_beep(4);
  photo_capture_done();
  if (msg == 0x40060003u) app_status_msg_show(kStatusFull, 2);
}

INT dispatch(UW msg) {
  switch (msg) {
    case kPreviewState: preview_reached(); return 0;
    case kHalfPress: half_press(); return 0;
    case kHalfRelease: half_release(); return 0;
    case kFullPress:
    case kIntervalShot: full_press(msg); return 0;
    case kPictureTaken: picture_taken(); return 0;
    case kCaptureDone: photo_capture_done(); return 0;
    case 0x40060003u:
    case 0x40060004u:
    case 0x4006000au:
    case 0x4006000cu: storage_result(msg); return 0;
    case 0x40060009u: photo_capture_done(); return 0;
    case HMSG_USER_MENU:
      if (ready() && !busy()) app_request(3);
      return 0;
    case 0xf0020001u:
      if ((self().attr & PHOTO_ST_STILL_PREVIEW) && !(self().attr & PHOTO_ST_SEQUENCE)) to_preview();
      return 0;
    default: return -1;
  }
}

INT fresh_start() {
  pref_set(pref_f::mode, 2);
  self().attr = 0;
  to_preview();
  app_battery_sample();
  if (system_ready()) app_osd_show_card_status();
  // The pictures carry the receiver's fix (off in the preferences: no
  // receiver, as in the video recorder).
  if (pref_get(pref_f::gps_power) == 0) gps_dev_ctrl(1);
  return 0;
}

const app_pattern_t kPattern = {&photo_app, "Photo capturer", nullptr, fresh_start, nullptr, APP_PATTERN_NO_CONFIG,
                                0, 0, nullptr, 0, nullptr, nullptr, dispatch};

}  // namespace

app_info_t photo_app = {20, 1, 0, 0, 0, 0, 0, photo_app_on_message, app_request, photo_app_start, photo_app_stop};
photo_ctx_t photo_ctx;

INT photo_app_on_message(UW msg) { return app_pattern_on_message(&kPattern, msg); }

INT photo_app_start(void) {
  printk("photo_app_start");
  return app_pattern_start(&kPattern);
}

INT photo_app_stop(void) {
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
}
