// Background sound recording and the pre-recording configuration of the
// recorder applications.
#include "app/rec_modes.h"

#include "app/app.h"
#include "app/audio.h"
#include "app/card.h"
#include "app/indicators.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/rotation.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kPreviewFlags = 0x30000000u;
constexpr UW kSoundFlags = 0x70000000u;
constexpr UW kBgSound = 0x04u;    // state word: background sound runs
constexpr UW kStopping = 0x40u;   // state word: a stop is in progress
constexpr UW kZoomPanel = 0x80u;  // state word: the zoom panel is open
constexpr UW kKeyStop = 0x2000u;
constexpr UW kSensorPlugOut = 0x0012001cu;

UW pref_u(pref_field f) { return static_cast<UW>(pref_get(f)); }

void back_to_preview() {
  AMP_config(1, kPreviewFlags);
  sys_status.rec_state = 1;
  app_audio_path_select(0);
}

INT bg_failed() {
  printk("Start background sound failed");
  return 0;
}

}  // namespace

INT app_bg_sound_start(void) {
  app_info_t* a = app_lookup(app_cur_id);
  if (a == nullptr || !(a->flags & APP_FLAG_READY) || (a->attr & kBgSound)) return bg_failed();
  // A write-protected card says so; the card's other refusals say the card
  // has no room for the sound.
  if (app_card_write_protect()) {
    app_status_msg_show(7, 1);
    return bg_failed();
  }
  const INT check = app_card_enc_check(2);
  AMP_dmf_cmd_84(2, 0);
  if (check == -4 || check == -5) {
    back_to_preview();
    app_status_msg_show(10, 1);
    app_beep(4);
    return bg_failed();
  }
  if (check != 0) {
    app_status_msg_show(8, 2);
    return bg_failed();
  }
  app_set_indicator(0x0b);
  // The sound recorder opens the input itself: the preview meter's own
  // input goes first, and the meter reads its levels from the recording.
  const bool meter = pref_u(pref_f::sound_rec_with_preview) == 1;
  if (meter && sys_status.audio_dev_open == 1) app_audio_dev_switch(0, 0);
  if (sys_status.auto_record != 1) app_beep_wait(6);
  app_audio_path_select(1);
  app_rec_setup_sound();
  AMP_config(9, kSoundFlags);
  AMP_disp_enable_layer(0);
  if (meter) app_ain_noise_measure(1, 0);
  a->flags |= APP_FLAG_BUSY;
  a->attr |= kBgSound;
  sys_status.rec_state = 4;
  app_set_indicator(0x26);
  AMP_gobj_hide(0x55);
  AMP_gobj_cmd_1a(0x5f);
  if (pref_u(pref_f::auto_record) == 1) hmi_send_msg(kSensorPlugOut);
  printk("Start background sound recording......");
  return 1;
}

INT app_bg_sound_stop(const UW* app_id) {
  app_info_t* a = app_lookup(app_id != nullptr ? *app_id : app_cur_id);
  if (a == nullptr || !(a->attr & kBgSound) || (a->attr & kStopping)) {
    printk("Stop background_sound_record failed");
    return 0;
  }
  if (a->attr & kZoomPanel) app_check_dzoom_stop();
  a->flags |= APP_FLAG_FILE_OP;
  a->attr |= kStopping;
  if (a->id != 18) {
    // The video preview comes back as a fresh one.
    a->flags &= ~APP_FLAG_READY;
    AMP_rec_set_param_8014(1);
    app_apply_sensor_mode();
    app_img_apply_mode_flags();
  }
  app_audio_path_select(0);
  for (VP_INT o : {0x33, 0x13, 0x11}) AMP_gobj_hide(o);
  AMP_config(1, kPreviewFlags);
  app_set_indicator(0x29);
  sys_status.rec_state = 1;
  app_apply_container_option();
  AMP_gobj_cmd_1a(0);
  a->attr &= ~kKeyStop;
  app_set_indicator(0x26);
  AMP_gobj_hide(0x55);
  printk("Stop background_sound_record ok......");
  return 0;
}

INT app_rec_apply_config(UW id, UW start) {
  if (pref_u(pref_f::pre_record) == 0) return -1;
  if (start == 0) {
    if (sys_status.rec_state == 2) {
      AMP_config(1, kPreviewFlags);
      sys_status.rec_state = 1;
    }
    return 0;
  }
  if (!app_is_idle() || sys_status.rec_state != 1) return 0;
  if (id != 18) {
    AMP_img_cmd_8a4();
    app_set_high_fps_gop();
  }
  app_rc_qmode_selector();
  app_rec_apply_split_config();
  AMP_config(14, kPreviewFlags);
  sys_status.rec_state = 2;
  return 0;
}
