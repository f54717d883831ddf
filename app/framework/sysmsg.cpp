// The framework's handling of system messages: plugs, USB and cards kept in
// sys_status, the system-wide keys, the applications that system events
// call for, and the framework's own timer handlers.
#include <cstring>

#include "app/app.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/rotation.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "mw/amp_usb.h"
#include "mw/async_op.h"
#include "mw/deps.h"
#include "storage/ff.h"
#include "sys/bootopt.h"
#include "sys/bsp.h"
#include "sys/extdev.h"
#include "sys/gpio.h"
#include "sys/hmi.h"
#include "sys/printk.h"

UH app_key_hold = 0;

namespace {

// Tick counters of the record-key retries and the power-off warning.
W g_retry_t2 = 0;
W g_retry_t3 = 0;
W g_warn_count = 0;
// Highest insertion rank seen while the card-insert task runs; a lower insertion arriving
// meanwhile is dropped. A removal overwrites it with what app_card_remove_process returns.
UW g_card_rank = 0;
UB g_last_angle = 0;

app_info_t* cur_app() { return app_lookup(app_cur_id); }
UW cur_id() { return app_cur_id; }
// Runs the current application's handler at once, before the caller goes on, so flags the handler
// is to see must be set first. Without an application or a handler the message is dropped.
void forward(UW msg) {
  app_info_t* c = cur_app();
  if (c && c->on_message) c->on_message(msg);
}
void request(UW id) {
  app_info_t* c = cur_app();
  if (c && c->request) c->request(id);
  else app_request(id);
}
bool cur_busy() {
  const app_info_t* c = cur_app();
  return c && (c->flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2));
}
bool is_recorder(UW id) { return id >= 16 && id <= 18; }
bool sensor_ok() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }
W pf(pref_field f) { return pref_get(f); }
bool ext_blocks() { return sys_status.ext_plugin_flag == 1 && sys_status.ext_plugin_kind == 0; }

// The restart flag goes down before the message, so the handler already finds it at 0 while it
// ends the pre-record. stop_bg_sound keeps the same order.
void stop_pre_record() {
  sys_status.pre_record_restart = 0;
  forward(HMSG_USER_END_PRE_RECORD);
}
void stop_bg_sound() {
  sys_status.bg_sound_restart = 0;
  forward(HMSG_USER_END_BG_SOUND);
}

// The line-in choice of the home key: false when the key is dropped.
bool line_in_choice() {
  if (sys_status.avin_plugin_flag != 0) {
    request(18);
    return true;
  }
  if (bootopt_has("3lapp", "rec_voice")) {
    request(bsp_get_jack_state(13) ? 19 : 18);
    return true;
  }
  return false;
}

// In a recorder with rec_state 2 to 4, power-off waits: pending_app names it and the message that
// ends the running state goes out, END_PRE_RECORD for 2, END_BG_SOUND for 4 and RECORD for 3.
// Otherwise, or if a power-off is already pending, app_power_key_tick makes the request from timer
// 1.
void power_key() {
  const UB rs = sys_status.rec_state;
  if (sys_status.power_off_pending == 0 && rs >= 2 && rs <= 4 && is_recorder(cur_id())) {
    sys_status.pending_app = APP_ID_POWER_OFF;
    forward(rs == 2 ? HMSG_USER_END_PRE_RECORD : rs == 4 ? HMSG_USER_END_BG_SOUND : HMSG_USER_RECORD);
    return;
  }
  sys_status.power_off_pending = 1;
  app_timer_add(1, app_power_key_tick);
}

// Applications 16 to 19 handle the key themselves. From elsewhere a recorder is requested first
// and app_boot_rec_tick is put on timer 2. The key is dropped while usb_status is non-zero and in
// applications 14 and 15.
void record_key(UW msg) {
  const UW id = cur_id();
  if (sys_status.usb_status != 0 || id == 14 || id == 15) return;
  if (id >= 16 && id <= 19) {
    forward(msg);
    return;
  }
  if (sys_status.avin_plugin_flag == 1 && sys_status.sensor_jack == 0) request(18);
  else request(pf(pref_f::dsc_type) == 1 ? 16 : 17);
  app_timer_add(2, app_boot_rec_tick);
}

// While file_copied is 1 the message isn't passed on; the async operation gets a command in its
// place.
void async_copy_or(UW msg) {
  if (sys_status.file_copied == 1) mw_async_op_cmd(0x07000015u, 0, 0);
  else forward(msg);
}

// An application in a file operation is asked to leave by itself, unless its attr bit 0x80 is set.
// In the other cases rec_state 3 blocks the switch, while states 2 and 4 are ended first, since
// app_switch_mode follows straight after.
void mode_key() {
  // card_act 0xff is an insertion still being decided, not an active card.
  if (sys_status.card_ready_state <= 1 && app_card_act() > 0 && sys_status.card_format > 0) return;
  const app_info_t* c = cur_app();
  if (c && (c->flags & APP_FLAG_FILE_OP) && !(c->attr & 0x80u)) {
    async_copy_or(HMSG_USER_EXIT_PREVIEW);
    return;
  }
  if (ext_blocks() || sys_status.usb_status != 0 || cur_id() == 14 || sys_status.rec_state == 3) return;
  if (sys_status.rec_state == 2) stop_pre_record();
  else if (sys_status.rec_state == 4) stop_bg_sound();
  app_switch_mode();
}

// Requests the application that belongs to preview_mode. Under dsc_type 1, mode 1 gives 20, 3
// gives 19 and the rest 18 or 16 by the line-in plug; otherwise 3 gives 19 and the rest 17. An
// application in a file operation gets the message instead and nothing is requested.
void exit_preview(UW msg) {
  const app_info_t* c = cur_app();
  if (c == nullptr) return;
  printk("exit pre_id=%d,cu_id=%d par_id=%d chil=%d,avin_plugin_flag=%d", static_cast<int>(c->previous),
         static_cast<int>(c->id), static_cast<int>(c->parent), static_cast<int>(c->child),
         sys_status.avin_plugin_flag);
  if (sys_status.usb_status != 0 || c->id == 14) return;
  if (c->flags & APP_FLAG_FILE_OP) {
    async_copy_or(msg);
    return;
  }
  if (pf(pref_f::dsc_type) == 1) {
    printk("sys_status.preview_mode=%d", sys_status.preview_mode);
    const W trig = pf(pref_f::rec_trigger_mode);
    // Only leaving application 56 with pre-record on, a non-zero battery level and trigger mode 0
    // or 1 starts the retries. They send record keys if a recorder is current by the second tick.
    if (pf(pref_f::pre_record) == 1 && pf(pref_f::battery_level) != 0 && c->id == 56 && (trig == 0 || trig == 1))
      app_timer_add(2, app_rec_key_retry_t2);
    if (sys_status.preview_mode == 1) {
      request(20);
    } else if (sys_status.preview_mode == 3) {
      request(19);
    } else {
      request(sys_status.avin_plugin_flag == 1 ? 18 : 16);
      sys_status.thumb_play_type = 3;
    }
  } else {
    request(sys_status.preview_mode == 3 ? 19 : 17);
  }
}

// Chooses by dsc_type and mode. With dsc_type 0, mode 1 means recording and the rest thumb_app_id;
// with dsc_type 1, mode 2 gives 20, mode 3 thumb_app_id and the rest recording. Recording without
// a sensor mode falls to line_in_choice, and other dsc_type values do nothing.
void home_key() {
  const W dsc = pf(pref_f::dsc_type);
  const W mode = pf(pref_f::mode);
  if (dsc == 0) {
    if (mode == 1) {
      if (sensor_ok()) request(17);
      else line_in_choice();
    } else {
      request(sys_status.thumb_app_id);
    }
  } else if (dsc == 1) {
    if (mode == 2) request(20);
    else if (mode == 3) request(sys_status.thumb_app_id);
    else if (sensor_ok()) request(16);
    else line_in_choice();
  }
}

void playback_keys(UW msg) {
  if (pf(pref_f::playback_key_enable) == 0) return;
  // The play type doesn't follow the number in the message name: kind 2 gives 2, kind 3 gives 1,
  // kind 4 gives 3, and kind 1 leaves it as it was.
  if (msg == HMSG_USER_PLAY_KIND_2) sys_status.thumb_play_type = 2;
  else if (msg == HMSG_USER_PLAY_KIND_3) sys_status.thumb_play_type = 1;
  else if (msg == HMSG_USER_PLAY_KIND_4) sys_status.thumb_play_type = 3;
  // State 3 drops the key, though the play type has been changed by then. States 2 and 4 are ended
  // and leave 27 in pending_app.
  switch (sys_status.rec_state) {
    case 4: stop_bg_sound(); sys_status.pending_app = 27; return;
    case 3: return;
    case 2: stop_pre_record(); sys_status.pending_app = 27; return;
    default: break;
  }
  if (cur_id() == 14) return;
  // In mode 3 the application gets kind 1 whichever kind was pressed; the choice itself is held
  // only in thumb_play_type.
  if (pf(pref_f::mode) != 3) request(sys_status.thumb_app_id);
  else forward(HMSG_USER_PLAY_KIND_1);
}

void hold_key() {
  // A second press sends HOLD_OFF, so the unlock runs through unhold_key like any other.
  if (app_key_hold == 1) {
    hmi_send_msg(HMSG_USER_HOLD_OFF);
    return;
  }
  printk("hold key board!");
  app_key_hold = 1;
  app_button_set_table(0xb9062000u, 0);
  app_button_set_table(0xb905201bu, 1);
  if (cur_id() >= 16 && cur_id() <= 20) AMP_gobj_show(0x10);
}

void unhold_key() {
  printk("unhold key board!");
  app_key_hold = 0;
  app_button_set_table(0xb9062000u, 1);
  if (cur_id() >= 16 && cur_id() <= 20) AMP_gobj_hide(0x10);
}

void night_toggle() {
  if (sys_status.night_scene_on == 0) {
    sys_status.night_scene_on = 1;
    // The level is negated for the command, so the default 16 becomes -16. Switching night mode
    // off puts back the value worked out from ae_bias.
    AMP_img_cmd_861(static_cast<VP_INT>(-pf(pref_f::night_ae_level)));
    app_osd_scene_icon_refresh();
    app_set_indicator(0x25);
    AMP_gobj_show(0x210);
  } else {
    sys_status.night_scene_on = 0;
    AMP_img_cmd_861(static_cast<VP_INT>(app_ae_bias_normal(pf(pref_f::ae_bias))));
    app_osd_scene_icon_refresh();
    app_set_indicator(0x26);
    AMP_gobj_hide(0x210);
  }
}

void debug_restart(UW to) {
  app_root.flags |= 0x104;
  request(0);
  request(to);
}

void toggle_debug(UB& flag, const char* busy, const char* off, const char* on) {
  if (cur_busy()) {
    printk("%s", busy);
    return;
  }
  flag = flag ? 0 : 1;
  printk("%s", flag ? on : off);
}

// Three steps in a ring: 0 goes to 1 (layer on, objects hidden), 1 to 2 (layer off, brightness 0),
// and 2 or any other value back to 0 with the display restored.
void display_power_cycle() {
  switch (sys_status.display_power_state) {
    case 0:
      AMP_disp_enable_layer(1);
      AMP_gobj_cmd_1a(15);
      sys_status.osd_mode = 0;
      app_lcd_backlight_set(1);
      app_osd_apply_display_mode();
      AMP_gobj_hide_all();
      sys_status.display_power_state = 1;
      break;
    case 1:
      AMP_gobj_cmd_1a(0);
      AMP_gobj_hide_all();
      AMP_disp_cmd_c(1);  // the video layer off
      lcd_set_brightness(0, 0);
      sys_status.osd_mode = 0;
      app_osd_apply_display_mode();
      app_set_indicator(0x30);
      sys_status.display_power_state = 2;
      break;
    default:
      gpio_config(0x31, GPIO_FUNC_OUT);
      gpio_set(0x31);
      AMP_gobj_cmd_1a(0);
      app_lcd_backlight_set(1);
      sys_status.osd_mode = 2;
      app_osd_apply_display_mode();
      AMP_disp_enable_layer(1);
      sys_status.display_power_state = 0;
      break;
  }
}

void factory_key() {
  if (cur_id() != 16) return;
  ff_stat_t st{};
  if (ff_stat(u"d:\\CAL\\ov.cal", &st) < 0) {
    printk("NO ov.cal/mt.cal  EXISTS  in the D:\\CAL!!!");
    return;
  }
  if (!cur_busy()) request(58);
}

// True means the message has been used up, even where the state made the key do nothing; only an
// unknown code gives false, which app_sys_msg turns into 0.
bool user_cmd(UW msg) {
  switch (msg) {
    case HMSG_USER_POWER: power_key(); return true;
    case HMSG_USER_RECORD: record_key(msg); return true;
    case HMSG_USER_MODE: case HMSG_USER_MODE_2: case HMSG_USER_MODE_3: case HMSG_USER_MODE_4:
      mode_key();
      return true;
    case HMSG_USER_EXIT_PREVIEW: exit_preview(msg); return true;
    case HMSG_USER_TV_TYPE: {
      // The preference, its copy in sys_status and the TV output are changed before the
      // application hears of it, so its handler finds the new type in place.
      const W t = pf(pref_f::tv_type) ? 0 : 1;
      pref_set(pref_f::tv_type, t);
      sys_status.tv_type_cur = static_cast<UB>(t);
      app_vout_tv_reload();
      forward(HMSG_TV_TYPE_CHANGED);
      return true;
    }
    case HMSG_USER_HOLD_ON: hold_key(); return true;
    case HMSG_USER_HOLD_OFF: unhold_key(); return true;
    case HMSG_USER_ONE_TOUCH_REC:
      // One-touch recording borrows the pre_record setting: a press outside states 2 and 3 saves
      // it and forces 1, and a press in state 2 puts the saved value back before ending. In state
      // 3 the press does nothing.
      if (sys_status.rec_state == 3) return true;
      if (sys_status.rec_state == 2) {
        pref_set(pref_f::pre_record, sys_status.saved_pre_record);
        forward(HMSG_USER_END_PRE_RECORD);
        AMP_gobj_set_bitmap(0x20c, 0x12c);
      } else {
        sys_status.saved_pre_record = static_cast<UB>(pf(pref_f::pre_record));
        pref_set(pref_f::pre_record, 1);
        AMP_gobj_set_bitmap(0x20c, 0x12d);
        forward(HMSG_USER_RECORD);
      }
      return true;
    case HMSG_USER_BEEP_TOGGLE:
      pref_set(pref_f::beep, pf(pref_f::beep) ? 0 : 1);
      AMP_gobj_set_bitmap(0x20b, pf(pref_f::beep) ? 0x13b : 0x13c);
      return true;
    case HMSG_USER_REMOTE_MATCH:
      app_set_indicator(0x15);
      printk_color(2, "RF code match!");
      app_beep(3);
      return true;
    case HMSG_USER_REMOTE_MATCH_END:
      printk_color(2, "RF code match end !");
      app_beep(2);
      return true;
    case HMSG_USER_HOME: home_key(); return true;
    case HMSG_USER_PLAYBACK:
      if (sys_status.rec_state != 3) app_open_playback();
      return true;
    case HMSG_USER_BACKLIGHT:
      printk("Backlight key!");
      app_lcd_backlight_set(sys_status.lcd_backlight == 1 ? 0 : 1);
      return true;
    case HMSG_USER_ROTATE_INVERTED: case HMSG_USER_ROTATE_STANDARD:
      pref_set(pref_f::rotation, msg == HMSG_USER_ROTATE_INVERTED ? 1 : 0);
      app_lcd_flip_apply(static_cast<UW>(pf(pref_f::rotation)));
      return true;
    case HMSG_USER_PLAY_KIND_1: case HMSG_USER_PLAY_KIND_2: case HMSG_USER_PLAY_KIND_3: case HMSG_USER_PLAY_KIND_4:
      playback_keys(msg);
      return true;
    case HMSG_USER_INDICATOR_7: bsp_set_indicator(7, 3); return true;
    case HMSG_USER_MIC_MUTE:
      sys_status.adc_mute = sys_status.adc_mute ? 0 : 1;
      app_osd_show_mic_icon();
      app_audio_adc_mute(sys_status.adc_mute);
      return true;
    case HMSG_USER_MOVE_TO_LINE_IN:
      // Needs a running recording, a plugged line-in and another application than 18. pending_app
      // and the mode-change mark are set before the message, because forward runs the handler at
      // once.
      if (sys_status.rec_state == 3 && sys_status.avin_plugin_flag == 1 && cur_id() != 18) {
        sys_status.pending_app = 18;
        sys_status.emergency_mode_change = 1;
        forward(HMSG_USER_PLAYBACK);
      }
      return true;
    case HMSG_USER_NIGHT_TOGGLE: night_toggle(); return true;
    // Stands in for a real plug: with cp_plugin_flag at 1 it sends OUT2_UNPLUG, and jack_msg then
    // clears the flag, so the next press sends OUT2_PLUG.
    case HMSG_USER_COMBO_51_2: hmi_send_msg(sys_status.cp_plugin_flag == 1 ? HMSG_OUT2_UNPLUG : HMSG_OUT2_PLUG); return true;
    case HMSG_USER_COMBO_51_3: hmi_send_msg(sys_status.cs_plugin_flag == 1 ? HMSG_OUT3_UNPLUG : HMSG_OUT3_PLUG); return true;
    case 0xfffe0f01u:
      // Presses alternate: one sets the flag and restarts into 17, the next just clears it.
      if (sys_status.dbg_restart_toggle == 1) {
        sys_status.dbg_restart_toggle = 0;
      } else {
        sys_status.dbg_restart_toggle = 1;
        debug_restart(17);
      }
      return true;
    case 0xfffe0f02u:
      if (sensor_ok() && app_is_idle()) debug_restart(38);
      return true;
    case 0xfffe0f03u:
      if (sensor_ok()) debug_restart(46);
      return true;
    case 0xfffe0f04u: AMP_gobj_cmd_24(); return true;
    case 0xfffe0f05u:
      toggle_debug(sys_status.stamp_logo, "System is busy, can't enable stamp logo.", "Stamp logo was disabled",
                   "Stamp logo was enabled");
      return true;
    case 0xfffe0f06u:
      toggle_debug(sys_status.stamp_debug_msg, "System is busy, can't enable stamp debug message.",
                   "Stamp debug message was disabled", "Stamp debug message was enabled");
      return true;
    case 0xfffe0f07u:
      sys_status.shutter_profiling = sys_status.shutter_profiling ? 0 : 1;
      printk(sys_status.shutter_profiling ? "Shutter profiling on." : "Shutter profiling off.");
      return true;
    case 0xfffe0f0bu: request(7); return true;
    case HMSG_USER_DEBUG_SETTING: request(57); return true;
    case 0xfffe0f1cu: display_power_cycle(); return true;
    case HMSG_USER_BATCH_START: app_batch_task_start(); return true;
    case HMSG_USER_BATCH_DELETE: app_batch_task_stop(); return true;
    case HMSG_USER_BLOCKED: printk("busy now, don't handle user button"); return true;
    case HMSG_USER_POWER_RELEASE: return true;
    case HMSG_USER_FACTORY: factory_key(); return true;
    default: return false;
  }
}

// Rank of a card insertion while the card-insert task runs.
UW insert_rank(UW msg) {
  // The rank doesn't follow the slot number: slot 0x0b has 3, while slot 3 has the highest, 6. An
  // unknown code gets 0, which can't beat the rank held.
  switch (msg) {
    case 0x00010001u: return 1;
    case 0x00010201u: return 2;
    case 0x00010b01u: return 3;
    case 0x00010401u: return 4;
    case 0x00010801u: return 5;
    case 0x00010301u: return 6;
    default: return 0;
  }
}

bool card_slot_ok(UW slot) {
  return slot == 0x00 || slot == 0x02 || slot == 0x03 || slot == 0x04 || slot == 0x08 || slot == 0x0b;
}

bool card_msg(UW msg) {
  // The slot is in bits 8 to 15 and the event in bits 0 to 7, so 0x00010301 is an insertion in
  // slot 3.
  const UW slot = (msg >> 8) & 0xff;
  const UW ev = msg & 0xff;
  if ((ev == HMSG_CARD_EV_INSERTED || ev == HMSG_CARD_EV_REMOVED) && card_slot_ok(slot)) {
    if (ev == HMSG_CARD_EV_INSERTED) {
      if (msg == 0x00010301u) sys_status.slot3_card = 1;
      if (sys_status.usb_status == 2) {
        forward(msg);
      } else if (!app_card_insert_task_exists()) {
        // An old rank or pending event would hold back cards that arrive during the new task, so
        // both are cleared before it starts.
        g_card_rank = 0;
        sys_status.card_event_pending = 0;
        app_card_insert_task_ctl(1, slot);
      } else {
        const UW r = insert_rank(msg);
        // If slot 0 (rank 1) is pending and slot 3 (rank 6) comes in, slot 3 takes its place. When
        // slot 0's message returns, its rank isn't higher and it no longer matches the pending
        // event, so it ends there.
        if (r > g_card_rank) {
          g_card_rank = r;
          sys_status.card_event_pending = msg;
        }
        // Only the highest event goes round again: a lower one is already
        // superseded by it, and two copies would start the task twice.
        if (msg == sys_status.card_event_pending) {
          dly_tsk(10);
          hmi_send_msg(msg);
        }
      }
    } else {
      if (msg == 0x00010302u) sys_status.slot3_card = 0;
      if (sys_status.usb_status == 2) {
        forward(msg);
      } else {
        if (cur_id() == 27) forward(msg);
        g_card_rank = static_cast<UW>(app_card_remove_process(slot));
        app_osd_show_card_status();
      }
    }
    return true;
  }
  switch (msg) {
    case 0x00010005u:
      // The flag is set even when formatting can't start now. A pending firmware update or movie
      // recovery holds the request back, as does a card that isn't in ready state 2.
      sys_status.format_pending = 1;
      if (app_is_idle() && sys_status.card_ready_state == 2 && app_check_vout_available() &&
          (sys_status.ext_plugin_flag == 0 || sys_status.ext_plugin_kind != 0) && !sys_status.fw_update_pending &&
          !sys_status.mv_recover_pending)
        request(APP_ID_FORMAT);
      return true;
    case HMSG_LOCKED_FILES_OVER_LIMIT:
      app_timer_add(1, app_locked_limit_warning_tick);
      app_locked_file_warning_show();
      return true;
    case HMSG_OVERWRITE_SPACE_LOW:
      app_timer_add(1, app_locked_limit_warning_tick);
      app_locked_file_space_low_process();
      return true;
    default:
      return false;
  }
}

void dc_power(UW on) { pref_set(pref_f::dc_power, on); }

void usb_removed() {
  if (sys_status.usb_disconnect_repost == 1) hmi_send_msg(HMSG_USB_REMOVED);
  // Copied because usb_connect is cleared below. 0xff (device was busy, not tested) and 2 (power
  // only) need no message to the application; a host connection does.
  const UB uc = sys_status.usb_connect;
  if (uc == 0xff || uc == 2) {
    sys_status.usb_connect = 0;
    // Where USB serves as the DC input, the unplug message updates the power state and battery
    // through jack_msg instead.
    if (sys_status.usb_as_dc_in == 1) {
      hmi_send_msg(HMSG_DC_IN_UNPLUG);
      return;
    }
    dc_power(0);
    app_battery_sample();
  } else {
    // The cable may still be in when the host connection ends, and then external power stays on.
    dc_power(usb_cable_inserted() ? 1 : 0);
    app_battery_sample();
    sys_status.usb_connect = 0;
    // Applications 37 and 64 have the cards announced again. The old rank is cleared first so it
    // can't suppress them; slot 0 is announced only if app_card_check_nand_storage returns 0, slot
    // 0x0b in either case.
    if (cur_id() == 37 || cur_id() == 64) {
      app_card_event_rank_reset();
      if (app_card_check_nand_storage() == 0) app_card_notify_insert(0);
      else sys_status.card_slot_state[0] &= static_cast<UB>(~APP_CARD_PRESENT);  // drive A's byte is the first
      app_card_notify_insert(0x0b);
    }
    forward(HMSG_USB_REMOVED);
  }
}

void usb_connect_msg(UW msg) {
  printk_color(2, "HMSG_USB_DETECT_CONNECT usb=%d", sys_status.usb_connect);
  // A result of 1 or 2 isn't tested again. app_usb_detect leaves 0 when the cable goes away during
  // the test, and then neither branch below applies.
  if (sys_status.usb_connect == 0 || sys_status.usb_connect == 0xff) app_usb_detect();
  if (sys_status.usb_connect == 2 || sys_status.usb_connect == 0xff) {
    if (sys_status.usb_as_dc_in == 1) {
      hmi_send_msg(HMSG_DC_IN_PLUG);
    } else {
      dc_power(1);
      app_battery_sample();
    }
  } else if (sys_status.usb_connect == 1) {
    if (sys_status.rec_state == 2) stop_pre_record();
    else if (sys_status.rec_state == 4) stop_bg_sound();
    forward(msg);
    dc_power(1);
    app_battery_sample();
  }
}

// The external record trigger for a recorder: the code to send, 0 for none.
UW trigger_for_recorder(bool alt) {
  // Outside mode 1 the trigger is a plain record key. In mode 1 with rec_state 1 it is RECORD if
  // pre-record or motion detection is on, else EXT_TRIGGER; in the other states it is EXT_TRIGGER.
  const W mode = pf(pref_f::rec_trigger_mode);
  if (mode != 1) return HMSG_USER_RECORD;
  if (sys_status.rec_state != 1) return HMSG_USER_EXT_TRIGGER;
  if (alt) return (pf(pref_f::pre_record) != 1 && pf(pref_f::motion_detect) == 0) ? HMSG_USER_EXT_TRIGGER
                                                                                   : HMSG_USER_RECORD;
  return (pf(pref_f::motion_detect) != 0 || pf(pref_f::pre_record) == 1) ? HMSG_USER_RECORD : HMSG_USER_EXT_TRIGGER;
}

// Opens a recorder much as record_key does, but goes by dsc_type alone, without the line-in
// choice.
void trigger_on(bool alt) {
  const UW id = cur_id();
  if (id >= 16 && id <= 19) {
    forward(trigger_for_recorder(alt));
  } else if (id != 14 && sys_status.usb_status == 0) {
    request(pf(pref_f::dsc_type) == 1 ? 16 : 17);
    app_timer_add(2, app_boot_rec_tick);
  }
}

void av_in_auto(UW pending) {
  if (pf(pref_f::av_in_auto_rec) != 1) return;
  // A running recording gets the record key, with the target left in pending_app. With dsc_type 0
  // or no recording, app_open_playback is called and the target isn't used.
  if (pf(pref_f::dsc_type) != 0 && sys_status.rec_state == 3) {
    sys_status.pending_app = static_cast<UB>(pending);
    forward(HMSG_USER_RECORD);
  } else {
    app_open_playback();
  }
}

bool av_source_blocked() {
  return ext_blocks() || sys_status.usb_status != 0 || cur_id() == 14;
}

// A case that breaks has only updated its flag, and the message goes on to the application at the
// end; a case that returns true ends here. A new case has to choose between the two.
bool jack_msg(UW msg) {
  const UW id = cur_id();
  switch (msg) {
    case HMSG_AV_IN_PLUG:
      sys_status.avin_plugin_flag = 1;
      app_button_set_table(0xb905202eu, 1);
      av_in_auto(18);
      return true;
    case HMSG_AV_IN_UNPLUG:
      sys_status.avin_plugin_flag = 0;
      app_button_set_table(0xb905202eu, 0);
      // The application hears of the unplug before av_in_auto may ask for a change.
      forward(msg);
      av_in_auto(16);
      return true;
    case HMSG_DC_IN_PLUG:
      // With a USB host on a jack that doubles as DC input, the plug isn't counted as pure DC
      // power.
      if (sys_status.usb_as_dc_in == 1 && sys_status.usb_connect == 1) return true;
      sys_status.pure_dc_in_jack = 1;
      dc_power(1);
      app_battery_sample();
      if (sys_status.car_mode_off == 0 && pf(pref_f::car_mode) == 1) {
        // In car mode, power arriving in state 2 or 3 removes app_force_rec_clear_tick and arms
        // the watch; otherwise a recorder gets CAR_DC_IN. The unplug case starts that timer
        // handler only if the watch is armed and rec_state is 3.
        if (sys_status.rec_state == 2 || sys_status.rec_state == 3) {
          app_timer_remove(1, app_force_rec_clear_tick);
          sys_status.dc_watch_armed = 1;
        } else if (is_recorder(id)) {
          forward(HMSG_USER_CAR_DC_IN);
        }
      }
      return true;
    case HMSG_DC_IN_UNPLUG:
      if (is_recorder(id) && sys_status.dc_watch_armed == 1 && sys_status.rec_state == 3)
        app_timer_add(1, app_force_rec_clear_tick);
      sys_status.pure_dc_in_jack = 0;
      dc_power(0);
      app_battery_sample();
      return true;
    case HMSG_HDMI_PLUG: case HMSG_HDMI_UNPLUG:
      sys_status.hdmi_plugin_flag = msg == HMSG_HDMI_PLUG;
      break;
    case HMSG_OUT2_PLUG: case HMSG_OUT2_UNPLUG:
      sys_status.cp_plugin_flag = msg == HMSG_OUT2_PLUG;
      break;
    case HMSG_OUT3_PLUG: case HMSG_OUT3_UNPLUG:
      sys_status.cs_plugin_flag = msg == HMSG_OUT3_PLUG;
      break;
    case HMSG_EXT_PLUG: case HMSG_EXT_UNPLUG: case HMSG_EXT_UNPLUG_2:
      sys_status.ext_plugin_flag = msg == HMSG_EXT_PLUG;
      break;
    case HMSG_AUX_PLUG: case HMSG_AUX_UNPLUG:
      sys_status.aux_plugin_flag = msg == HMSG_AUX_PLUG;
      break;
    case HMSG_JACK10_IN: case HMSG_JACK10_OUT:
      sys_status.jack10_flag = msg == HMSG_JACK10_IN;
      break;
    case HMSG_SENSOR_PLUG_IN:
      sys_status.sensor_jack = 1;
      break;
    case HMSG_SENSOR_PLUG_OUT:
      // A plug-out with no plug-in before it is dropped, so the application isn't told of it.
      if (sys_status.sensor_jack != 1) return true;
      sys_status.sensor_jack = 0;
      break;
    case HMSG_AV_IN_SOURCE_A:
      sys_status.avin_plugin_flag = 1;
      // SOURCE_B acts only once this is set. It and the plug flag are updated even when the switch
      // of application is then blocked.
      sys_status.is_av_in_not_key_board = 1;
      if (av_source_blocked() || sys_status.rec_state == 3) return true;
      if (sys_status.rec_state == 2) {
        stop_pre_record();
        sys_status.pending_app = 18;
      } else if (sys_status.rec_state == 4) {
        stop_bg_sound();
        sys_status.pending_app = 18;
      } else {
        app_switch_mode();
      }
      return true;
    case HMSG_AV_IN_SOURCE_B:
      bsp_hook_c(10);
      printk("sys_status.is_av_in_not_key_board=%d", sys_status.is_av_in_not_key_board);
      if (sys_status.is_av_in_not_key_board != 1) return true;
      sys_status.avin_plugin_flag = 0;
      if (av_source_blocked()) return true;
      switch (sys_status.rec_state) {
        // No stop is sent in state 3; the recording goes on with 16 left in pending_app.
        case 3: sys_status.pending_app = 16; break;
        case 2: stop_pre_record(); sys_status.pending_app = 16; break;
        case 4: stop_bg_sound(); sys_status.pending_app = 16; break;
        default: app_switch_mode(); break;
      }
      return true;
    case HMSG_EXT_TRIGGER_ON:
      sys_status.is_slide_record_button_on = 1;
      // The retry handler sends record keys of its own; left running, it could add another one to
      // this trigger.
      app_timer_remove(2, app_rec_key_retry_t2);
      trigger_on(false);
      return true;
    case HMSG_EXT_TRIGGER_OFF:
      sys_status.is_slide_record_button_on = 0;
      // The release goes by trigger mode: 0 sends EXT_TRIGGER, 1 acts only with motion detection
      // on, and the rest send RECORD.
      if (id >= 16 && id <= 19) {
        const W mode = pf(pref_f::rec_trigger_mode);
        if (mode == 0) {
          forward(HMSG_USER_EXT_TRIGGER);
          if (id == 16 && sys_status.is_av_in_not_key_board == 1 && sys_status.avin_plugin_flag == 1)
            sys_status.pending_app = 18;
        } else if (mode == 1) {
          if (pf(pref_f::motion_detect) != 0)
            forward(sys_status.rec_state == 2 ? HMSG_USER_RECORD : HMSG_USER_EXT_TRIGGER);
        } else {
          forward(HMSG_USER_RECORD);
        }
      }
      return true;
    case HMSG_DAC_MUTE: case HMSG_DAC_UNMUTE:
      sys_status.dac_mute = msg == HMSG_DAC_MUTE;
      app_audio_dac_mute(sys_status.dac_mute);
      return true;
    case HMSG_JACK18_IN: case HMSG_JACK18_OUT:
      sys_status.jack18_flag = msg == HMSG_JACK18_IN;
      return true;
    case HMSG_EXT_TRIGGER_ALT:
      // Taken before trigger_on, whose message may change rec_state.
      sys_status.line_control_jack = sys_status.rec_state == 1 ? 1 : 0;
      app_timer_remove(2, app_rec_key_retry_t2);
      trigger_on(true);
      return true;
    case HMSG_JACK_CONSUMED:
      return true;
    case HMSG_EXT2_PLUG: case HMSG_EXT2_UNPLUG:
      sys_status.ext2_plugin_flag = msg == HMSG_EXT2_PLUG;
      break;
    default:
      return false;
  }
  forward(msg);
  return true;
}

void gsensor_rotate() {
  UB angle = 0;
  if (app_gsensor_orientation(&angle) == 1) return;
  if (angle == g_last_angle) {
    printk("ANGLE NO CHANGE");
    return;
  }
  // The angle must read the same eight more times, 60 ms apart, which is about half a second. The
  // caller waits all that time, and one differing or failed reading drops the turn.
  int count = 8;
  while (count > 0) {
    dly_tsk(60);
    UB again = 0;
    if (app_gsensor_orientation(&again) == 1 || again != angle) return;
    --count;
  }
  // Taken as applied only now: a dropped flip must not hide the next real one.
  g_last_angle = angle;
  printk("HMSG_GSENSOR_ROTATE,sensor_angle=%d,count=%d", angle, count);
  // app_rotate_video_osd reads this flag to tell a fresh turn from a plain repeat, so it is set
  // before the call. In applications other than 16, 17 and 20 it stays set.
  sys_status.gsensor_rotated = 1;
  const UW id = cur_id();
  if (id == 16 || id == 17 || id == 20) {
    if (angle == 2) app_rotate_video_osd(1);
    else if (angle == 0) app_rotate_video_osd(0);
  }
}

bool other_msg(UW msg) {
  switch (msg) {
    case HMSG_REC_KEY_RETRY_A: app_timer_add(2, app_rec_key_retry_t2); return true;
    case HMSG_REC_KEY_RETRY_B: app_timer_add(3, app_rec_key_retry_t3); return true;
    case 0x00150006u: case 0x00150007u: case 0x00150008u: case 0x00150009u:
      gsensor_rotate();
      return true;
    case HMSG_MOVIE_RECOVERY:
      // Remembered even if recovery can't start now; while set, it also holds back formatting and
      // firmware updates.
      sys_status.mv_recover_pending = 1;
      if (app_is_idle() && sys_status.card_ready_state == 2) request(APP_ID_MV_RECOVER);
      return true;
    case HMSG_DCF_REFRESH_DONE:
      // The message goes round again after 10 ms for as long as the insert task exists, so the
      // steps below don't run beside it.
      if (app_card_insert_task_exists()) {
        dly_tsk(10);
        hmi_send_msg(msg);
        return true;
      }
      if ((sys_status.usb_connect == 0 || sys_status.usb_connect == 2) && sys_status.power_off_pending == 0)
        app_load_time_file();
      forward(msg);
      return true;
    case HMSG_CARD_INSERT_TASK_DONE: app_card_insert_task_ctl(0); return true;
    case HMSG_FILE_COPIED_CLEAR:
      sys_status.file_copied = 0;
      if (pf(pref_f::battery_level) == 0 && pf(pref_f::dc_power) != 1 && !usb_cable_inserted())
        app_status_msg_show(20, 0);
      return true;
    case HMSG_NEW_MW_STATE_NIGHT_SCENE_TRIGGER: case HMSG_NEW_MW_STATE_AUTO_SCENE_TRIGGER: {
      const bool night = msg == HMSG_NEW_MW_STATE_NIGHT_SCENE_TRIGGER;
      sys_status.night_detected = night;
      printk(night ? "HMSG_NEW_MW_STATE_NIGHT_SCENE_TRIGGER,video_scene=%d,auto_night_sense_mode_enable=%d"
                   : "HMSG_NEW_MW_STATE_AUTO_SCENE_TRIGGER,video_scene=%d,auto_night_sense_mode_enable=%d",
             static_cast<int>(pf(pref_f::scene)), static_cast<int>(pf(pref_f::night_auto_scene)));
      const bool rec = cur_id() == 16 || cur_id() == 17;
      // The scene preference changes only if night_keep_scene is 0, and it does so before
      // app_set_ae is called. Outside applications 16 and 17 a night trigger just hides object
      // 0x210.
      if (rec && pf(pref_f::night_auto_scene) != 0) {
        if (night) {
          if (pf(pref_f::night_keep_scene) == 0) pref_set(pref_f::scene, 1);
          app_set_ae();
          sys_status.night_scene_on = 1;
          AMP_gobj_show(0x210);
        } else {
          sys_status.night_scene_on = 0;
          AMP_gobj_hide(0x210);
          if (pf(pref_f::night_keep_scene) == 0) pref_set(pref_f::scene, 0);
          app_set_ae();
        }
      } else if (night && !rec) {
        AMP_gobj_hide(0x210);
      }
      return true;
    }
    case HMSG_AE_BIAS_TRIGGER_ON: case HMSG_AE_BIAS_TRIGGER_OFF:
      if (pf(pref_f::night_ae_level) != 0) {
        app_set_ae_bias(pf(pref_f::ae_bias));
        sys_status.ae_alt_table = msg == HMSG_AE_BIAS_TRIGGER_ON;
      }
      return true;
    default:
      break;
  }
  // Five consecutive codes lead here. The pending flag is set before the idle and card checks, so
  // an update that can't start now stays noted; without an available output it isn't noted at all.
  if (msg >= HMSG_FW_FILE_FOUND && msg <= HMSG_FW_FILE_FOUND + 4) {
    if (!app_check_vout_available()) return true;
    sys_status.fw_update_pending = 1;
    if (app_is_idle() && sys_status.card_ready_state == 2 && !sys_status.mv_recover_pending) {
      // The update needs a battery level above 1 or DC power; otherwise string 738 is shown and
      // the pending flag stays set.
      if (pf(pref_f::battery_level) > 1 || pf(pref_f::dc_power) != 0) {
        request(APP_ID_FW_UPDATE);
      } else {
        AMP_gobj_hide(4);
        AMP_gobj_hide(5);
        AMP_gobj_set_string(4, 738);
        AMP_gobj_show(4);
      }
    }
    return true;
  }
  return false;
}

}  // namespace

UW app_card_event_rank(void) { return g_card_rank; }
void app_card_event_rank_reset(void) { g_card_rank = 0; }

// Hands a message to the handler of its family; 1 means used up, 0 that no handler knew it. The
// two USB codes are matched whole before the jack family, and what is left, timer details above 7
// included, goes to other_msg.
INT app_sys_msg(UW msg) {
  const UW fam = hmsg_family(msg);
  if (fam == HMSG_FAM_TIMER && hmsg_detail(msg) <= 7) {
    app_timer_tick(hmsg_detail(msg));
    return 1;
  }
  if (fam == HMSG_FAM_USER) return user_cmd(msg) ? 1 : 0;
  if (fam == HMSG_FAM_CARD) return card_msg(msg) ? 1 : 0;
  if (msg == HMSG_USB_REMOVED) {
    usb_removed();
    return 1;
  }
  if (msg == HMSG_USB_DETECT_CONNECT) {
    usb_connect_msg(msg);
    return 1;
  }
  if (fam == HMSG_FAM_JACK) return jack_msg(msg) ? 1 : 0;
  return other_msg(msg) ? 1 : 0;
}

// For slots 0 and 11 the card in slot 3 is removed first, then the insert task starts on the given
// slot; for slot 3 the task is started directly. Other slots do nothing.
INT app_card_reinsert(UW slot) {
  if (slot == 3) {
    sys_status.overwritable_need_to_update = 1;
    app_card_insert_task_ctl(1, 3);
  } else if (slot == 0 || slot == 11) {
    sys_status.overwritable_need_to_update = 1;
    app_card_remove_process(3);
    app_card_insert_task_ctl(1, slot);
  }
  return 0;
}

// Sets usb_connect to 1 for a host, 2 for power only, 0 if the cable goes away during the test, or
// 0xff when the device is too busy to test. Returns -1 without a cable, or when it is busy and
// already marked 0xff.
INT app_usb_detect(void) {
  if (!usb_cable_inserted()) return -1;
  const app_info_t* c = cur_app();
  const UW id = cur_id();
  SYSTIM t{};
  if ((c && (c->flags & APP_FLAG_BUSY2)) || id == 22 || id == 23 || id == 24 ||
      (sys_status.rec_state >= 2 && sys_status.rec_state <= 4)) {
    if (sys_status.usb_connect == 0xff) return -1;
    sys_status.usb_connect = 0xff;
    for (int i = 0; i < 7; ++i) dly_tsk(100);
    get_tim(&t);
    printk("%s busy @%d", "CHARGING DC IN", static_cast<int>(t.ltime));
    return 0;
  }
  dly_tsk(400);
  // A class has to run for a host to configure the device, so one is started for the test and
  // stopped again on both ways out.
  mw_usb_stop_class();
  if (pf(pref_f::usb_mode) == 4) mw_usb_start_class4();
  else mw_usb_start_msc_class();
  const char* what = nullptr;
  // Seven polls, the first at once and the others 100 ms apart, so a host has some 600 ms to
  // configure the device.
  for (int i = 0; i < 7 && what == nullptr; ++i) {
    if (i > 0) dly_tsk(100);
    // The controller's own state, not the connection interrupt line: 12 in
    // the low bits once a host has configured the device.
    if ((udc_get_dev_state() & 0xf) == 12) {
      if (sys_status.usb_as_dc_in == 1) sys_status.pure_dc_in_jack = 0;
      if (sys_status.usb_host_skip == 0) {
        sys_status.usb_connect = 1;
        what = "USB CONNECT TO PC";
      } else {
        // usb_host_skip lets one host pass as a charger; cleared here, it has no effect on the
        // next detection.
        sys_status.usb_host_skip = 0;
        sys_status.pure_dc_in_jack = sys_status.usb_as_dc_in;
        sys_status.usb_connect = 2;
        what = "CHARGING DC IN";
      }
    } else if (!usb_cable_inserted()) {
      if (sys_status.usb_as_dc_in == 1) sys_status.pure_dc_in_jack = 0;
      sys_status.usb_connect = 0;
      mw_usb_stop_class();
      return 0;
    }
  }
  if (what == nullptr) {
    sys_status.pure_dc_in_jack = sys_status.usb_as_dc_in;
    sys_status.usb_connect = 2;
    what = "CHARGING DC IN";
  }
  mw_usb_stop_class();
  get_tim(&t);
  printk("%s@%d", what, static_cast<int>(t.ltime));
  return 0;
}

// ---- framework timer handlers

INT app_auto_off_tick(INT event) {
  // Event 2 loads the count from the preference; other events count it down.
  if (event == 2) {
    sys_status.auto_off_count = static_cast<UH>(pf(pref_f::auto_off));
    return 0;
  }
  const app_info_t* c = cur_app();
  if (pf(pref_f::motion_detect) != 0 && c && (c->attr & 0x1000u)) return 0;
  if (pf(pref_f::auto_off_none) != 0 || pf(pref_f::auto_off) == 0) return 0;
  // Signed, so a count of 0 gives -1 and is stored as 0 rather than wrapping to 65535.
  const W left = static_cast<W>(sys_status.auto_off_count) - 1;
  sys_status.auto_off_count = static_cast<UH>(left < 0 ? 0 : left);
  if (left <= 0) {
    if (pf(pref_f::auto_off_warning) == 1) app_timer_remove(1, app_auto_off_warn_tick);
    request(APP_ID_POWER_OFF);
    return 0;
  }
  // Equality starts the warning just once. From the default 12 the count runs 11, 10, 9, 8, so it
  // comes at the fourth tick; a setting of 8 or less steps past it and powers off without a
  // warning.
  if (pf(pref_f::auto_off_warning) == 1 && left == 8) app_timer_add(1, app_auto_off_warn_tick);
  return 0;
}

INT app_auto_off_warn_tick(INT event) {
  if (event == 2) {
    AMP_gobj_hide(4);
    AMP_gobj_hide(5);
    g_warn_count = 0;
    return 0;
  }
  ++g_warn_count;
  app_lcd_backlight_set(1);
  // Beeps on odd counts, so on the first tick and then on alternate ones.
  if (g_warn_count & 1) app_beep(4);
  AMP_gobj_hide(4);
  AMP_gobj_hide(5);
  AMP_gobj_set_string(4, 567);
  if (cur_id() != 37 && cur_id() != 44) {
    AMP_gobj_show(5);
    AMP_gobj_show(4);
  }
  return 0;
}

INT app_power_key_tick(INT event) {
  if (event == 2) return 0;
  if (cur_id() == 18) pref_set(pref_f::mres, pf(pref_f::mres_alt));
  // The handler removes itself before the request, so one key press doesn't ask again on the next
  // tick.
  if (sys_status.power_off_pending == 1) {
    app_timer_remove(1, app_power_key_tick);
    request(APP_ID_POWER_OFF);
  }
  return 0;
}

namespace {

INT retry_tick(INT event, W& counter, UW timer, app_timer_handler_t self, bool t3) {
  if (event == 2) {
    counter = 0;
    return 0;
  }
  if (++counter < 2) return 0;
  const UW id = cur_id();
  const UB rs = sys_status.rec_state;
  const bool app_ok = t3 ? (id == 16 || id == 17) : (id >= 16 && id <= 18);
  const bool state_ok = t3 ? (rs != 3 && rs != 4) : (rs != 2 && rs != 3);
  // From the second tick on, each tick sends another record key until rec_state shows it has taken
  // effect, the application changes or rec_time_left is 0. Then the counter is cleared and the
  // handler leaves the timer.
  if (app_ok && state_ok && sys_status.rec_time_left != 0) {
    hmi_send_msg(HMSG_USER_RECORD);
    return 0;
  }
  counter = 0;
  app_timer_remove(timer, self);
  return 0;
}

}  // namespace

INT app_rec_key_retry_t2(INT event) { return retry_tick(event, g_retry_t2, 2, app_rec_key_retry_t2, false); }
INT app_rec_key_retry_t3(INT event) { return retry_tick(event, g_retry_t3, 3, app_rec_key_retry_t3, true); }
