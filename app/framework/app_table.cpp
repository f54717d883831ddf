// The application table and the switches along the running chain.
#include <cstring>

#include "app/app.h"
#include "app/apps.h"
#include "app/factory.h"
#include "app/format_app.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/desktop.h"
#include "app/menus.h"
#include "app/msc_app.h"
#include "app/pref.h"
#include "app/preview_return.h"
#include "app/rec_config.h"
#include "app/rotation.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/bootopt.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

INT root_message(UW) { return -1; }
// The root has no work to do at start, but app_is_idle looks for the ready flag, so it must be set
// here.
INT root_start(void) {
  app_root.flags |= APP_FLAG_STARTED | APP_FLAG_READY;
  return 0;
}
INT root_stop(void) { return 0; }

// A request naming no record is refused before anything is touched.
app_info_t* checked(UW id) {
  app_info_t* a = app_lookup(id);
  if (a == nullptr) printk("app_request: no application %d", static_cast<int>(id));
  return a;
}

// Accepts a null record or an empty hook, which lets app_switch_to pass a parent it hasn't
// checked.
void call_start(app_info_t* a) {
  if (a && a->start) a->start();
}
void call_stop(app_info_t* a) {
  if (a && a->stop) a->stop();
}

// Unlinks and stops the applications above `tier`; the record now on top
// and whether any stopped one was covering.
app_info_t* unwind(app_info_t* cur, UW tier, bool* covered) {
  // Goes down one parent at a time until the tier is no longer above the limit. Links and flags
  // are cleared before the stop hook, so the hook already finds its application detached.
  while (cur->tier > tier) {
    app_info_t* p = app_lookup(cur->parent);
    if (p == nullptr) break;
    p->child = 0;
    cur->flags &= ~(APP_FLAG_STARTED | APP_FLAG_READY);
    cur->parent = 0;
    // Read before the stop hook runs, since the hook could change the flags.
    const bool was_covering = (cur->flags & APP_FLAG_COVERING) != 0;
    call_stop(cur);
    if (was_covering) *covered = true;
    cur = p;
  }
  return cur;
}

// Whether `id` lies below the current application in the running chain.
// The started flag cannot tell: a record may carry it in its initial flags
// (the desktop's 0x10c) without running.
bool below_in_chain(UW id) {
  const app_info_t* a = &app_root;
  // Follows the child links up from the root and ends at the current application, which itself
  // doesn't count as below. The step limit ends the walk even if the links formed a ring.
  for (unsigned n = 0; a && n < APP_SLOTS && a->id != app_cur_id; ++n) {
    if (a->id == id) return true;
    a = a->child != 0 ? app_lookup(a->child) : nullptr;
  }
  return false;
}

UW find_flag(UW flag) {
  // Starts above the root. If the root has no child, the lookup of 0 yields the root itself, and
  // the result is 0, meaning none, whatever its flags are.
  const app_info_t* a = app_lookup(app_root.child);
  for (unsigned n = 0; a && n < APP_SLOTS; ++n) {
    if (a->flags & flag) return a->id;
    if (a->child == 0) break;
    a = app_lookup(a->child);
  }
  return 0;
}

bool sensor_ok() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }

void request_msc() {
  app_request(APP_ID_MSC);
  // Set after the request, so a start hook run by the request still sees the former value.
  sys_status.card_ready_state = 1;
}

// The USB web camera: the screen is cleared and the display layer off while
// the camera application takes over.
void start_webcam() {
  sys_status.webcam_mode = 1;
  AMP_gobj_hide_all();
  AMP_gobj_reset_osd();
  AMP_disp_cmd_c(1);  // the video layer off (enable with mask 0 would do nothing)
  app_check_dzoom_stop();
  if (sensor_ok()) app_request(APP_ID_WEBCAM);
  else request_msc();
  AMP_disp_enable_layer(1);
}

}  // namespace

app_info_t app_root = {APP_ID_ROOT, 0, 0, 0, 0, 0x106, 0, root_message, app_request, root_start, root_stop};
// One line per slot so that each application adds its own record on its line.
app_info_t* app_table[APP_SLOTS] = {
    &app_root,  // 0
    &app_boot_splash,  // 1 Boot Splash
    &app_vio,  // 2 VIO
    &app_menu,  // 3 Menu
    nullptr,  // 4
    &app_value_list,  // 5 Value list
    &app_value_bar,  // 6 Value bar
    &app_date_page,  // 7 Time and date
    &app_tuning_page,  // 8 Encoder tuning
    &app_ae_bias_page,  // 9 Exposure bias
    &app_lcd_page,  // 10 LCD adjustment
    &app_format,  // 11 Format
    &app_reset_page,  // 12 Reset confirmation
    &app_poweroff,  // 13 PowerOff
    &app_firmfl,  // 14 Firmfl
    &app_mvrecover,  // 15 mvrecover
    &rec_dsc_app,  // 16 Recorder dsc
    &rec_dv_app,   // 17 Recorder dv
    &rec_linein_app,  // 18 Recorder line-in
    &rec_sound_app,  // 19 Recorder sound
    &photo_app,      // 20 Photo capturer
    nullptr,  // 21
    &video_player_app,  // 22
    nullptr,  // 23
    nullptr,  // 24
    nullptr,  // 25
    nullptr,  // 26
    &thumb_movie_app,  // 27
    nullptr,  // 28
    nullptr,  // 29
    nullptr,  // 30
    nullptr,  // 31
    nullptr,  // 32
    nullptr,  // 33
    &editor_video_pbar_app,  // 34
    nullptr,  // 35
    nullptr,  // 36
    &app_msc,  // 37 Mass storage
    nullptr,  // 38
    nullptr,  // 39
    nullptr,  // 40
    nullptr,  // 41
    nullptr,  // 42
    nullptr,  // 43
    nullptr,  // 44
    nullptr,  // 45
    nullptr,  // 46
    nullptr,  // 47
    nullptr,  // 48
    nullptr,  // 49
    nullptr,  // 50
    nullptr,  // 51
    nullptr,  // 52
    nullptr,  // 53
    nullptr,  // 54
    nullptr,  // 55
    &app_desktop,  // 56 Desktop
    &app_reboot,  // 57 Reboot
    &app_factory,  // 58 Factory
};
// Must name a filled slot: app_switch_to and app_request do nothing when the current record is
// missing.
UW app_cur_id = 0;
// Set during a sideways switch before the old application stops, so its stop hook can tell what
// follows.
UW app_next_id = 0;

// An id past the table and an empty slot both give null, so callers need only one test.
app_info_t* app_lookup(UW id) { return id < APP_SLOTS ? app_table[id] : nullptr; }

UW app_find_busy1(void) { return find_flag(APP_FLAG_BUSY); }
UW app_find_busy80(void) { return find_flag(APP_FLAG_BUSY2); }

// Idle means the current application is ready and nothing in the running chain carries either busy
// flag.
INT app_is_idle(void) {
  const app_info_t* cur = app_lookup(app_cur_id);
  return cur && (cur->flags & APP_FLAG_READY) && app_find_busy1() == 0 && app_find_busy80() == 0;
}

// Three ways to move: a higher tier opens on top of the current application, one already in the
// chain is returned to by stopping those above it, and others replace the current one sideways.
// Returns 0 when done or already there, -1 when refused.
INT app_switch_to(UW new_id) {
  app_info_t* nw = checked(new_id);
  app_info_t* cur = app_lookup(app_cur_id);
  if (nw == nullptr || cur == nullptr) return -1;
  if (cur->id == nw->id) return 0;

  if (cur->tier < nw->tier) {  // opening on top
    cur->child = nw->id;
    nw->parent = cur->id;
    // A covering application stops the one beneath it, which stays linked and keeps its flags; the
    // way back starts it again.
    if (nw->flags & APP_FLAG_COVERING) call_stop(cur);
    // Set before the start hook, so calls made from the hook see the new application as current.
    app_cur_id = nw->id;
    call_start(nw);
    app_cur_id = nw->id;
    return 0;
  }

  if (below_in_chain(nw->id)) {  // back to one below in the chain
    bool covered = false;
    cur = unwind(cur, nw->tier, &covered);
    app_cur_id = cur->id;
    // Restarted only if a stopped application had covered it; otherwise it was never stopped and a
    // start would run twice.
    if (covered) call_start(cur);
    app_cur_id = nw->id;
    return 0;
  }

  // Tested before a link is touched, so a refusal leaves the chain as it was.
  if (!(cur->flags & APP_FLAG_READY) || app_find_busy1() != 0 || app_find_busy80() != 0) {
    printk("Stop running application first!");
    return -1;
  }

  if (cur->tier > nw->tier) {
    bool covered = false;
    cur = unwind(cur, nw->tier, &covered);
    app_cur_id = cur->id;
  }

  // Sideways.
  app_info_t* parent = app_lookup(cur->parent);
  const bool cur_covering = (cur->flags & APP_FLAG_COVERING) != 0;
  const bool new_covering = (nw->flags & APP_FLAG_COVERING) != 0;
  nw->parent = cur->parent;
  nw->previous = cur->id;
  cur->flags &= ~(APP_FLAG_STARTED | APP_FLAG_READY);
  cur->parent = 0;
  if (parent) parent->child = nw->id;
  app_next_id = nw->id;
  call_stop(cur);
  // The parent is stopped exactly while a covering application lies on it, so it changes only when
  // the two differ: covering to plain starts it, plain to covering stops it, and equal kinds leave
  // it alone.
  if (cur_covering && !new_covering) call_start(parent);
  if (new_covering && !cur_covering) call_stop(parent);
  app_cur_id = nw->id;
  call_start(nw);
  app_cur_id = nw->id;
  return 0;
}

// Switches at once when all is idle, when the target opens on top, or when it is already ready.
// Otherwise a ready current application is asked to leave and the target waits in pending_app for
// app_handle_pending_requests. The result is 0 even when nothing was switched, so callers can't
// learn of a refusal from it.
INT app_request(UW new_id) {
  app_info_t* nw = checked(new_id);
  app_info_t* cur = app_lookup(app_cur_id);
  if (nw == nullptr || cur == nullptr) return 0;
  const UW cur_tier = cur->tier;
  if (app_is_idle() || cur_tier < nw->tier || (nw->flags & APP_FLAG_READY)) {
    app_switch_to(new_id);
    // Opening on top doesn't save the preferences; moves to the same or a lower tier do. The tier
    // was taken before the switch for this test.
    if (cur_tier >= nw->tier) pref_save();
  } else if (cur->flags & APP_FLAG_READY) {
    // A waiting power-off is not replaced by a later request.
    if (sys_status.pending_app != APP_ID_POWER_OFF) sys_status.pending_app = static_cast<UB>(new_id);
    if (cur->on_message) cur->on_message(HMSG_LEAVE_REQUEST);
  }
  return 0;
}

// Works off what was put aside during activity, in a fixed order: power-off, output, resolution,
// rotation, card, then jobs and the waiting application. Returns -1 without doing anything while
// the first busy flag is set in the chain.
INT app_handle_pending_requests(void) {
  if (app_find_busy1() != 0) return -1;
  if (sys_status.pending_app == APP_ID_POWER_OFF) {
    // Cleared before the request: if the power-off has to be deferred again, app_request writes it
    // back, and clearing afterwards would lose it.
    sys_status.pending_app = 0;
    pref_save();
    app_request(APP_ID_POWER_OFF);
    return 0;
  }
  if (sys_status.vout_change_pending) {
    app_vout_change_apply();
    // The new output may need the sensor input again, and a line-in standard
    // may have changed while the output moved.
    app_linein_check_signal();
    AMP_disp_cmd_09(2);
  }
  if (sys_status.mres_pending != 0 && sys_status.sensor_jack == 1) {
    // The change may have moved the frame family: its mode lists first.
    app_load_mode_tables();
    app_update_sensor_mode();
    app_vout_change_apply();
    app_check_dzoom_stop();
    app_rec_apply_pending_mres(sys_status.mres_pending);
    sys_status.mres_pending = 0;
    AMP_disp_cmd_09(2);
  }
  app_apply_waiting_rotation();
  const INT slot = app_card_deferred_slot();
  if (slot >= 0) {
    app_card_run_deferred(static_cast<UW>(slot));
    app_osd_show_card_status();
  }
  // A non-zero result means no job claimed the turn, and only then may the waiting application be
  // opened.
  if (app_run_pending_jobs() != 0 && sys_status.pending_app != 0) {
    const UW id = sys_status.pending_app;
    app_request(id);
    pref_save();
    sys_status.pending_app = 0;
  }
  return 0;
}

INT app_apply_waiting_rotation(void) {
  const UW cur = app_cur_id;
  // Rotation is applied only in applications 16, 17 and 20; elsewhere it returns 0 and the request
  // waits.
  if (sys_status.gsensor_rotated != 1 || (cur != 16 && cur != 17 && cur != 20)) return 0;
  if (sys_status.rotate_state == 2) app_rotate_video_osd(1);
  else if (sys_status.rotate_state == 0) app_rotate_video_osd(0);
  else return 0;
  return 1;
}

INT app_repost_kept_msg(void) {
  const UW m = sys_status.pending_msg;
  if (m == 0) return 0;
  // Cleared before sending, so a message kept anew in the meantime is not wiped.
  sys_status.pending_msg = 0;
  hmi_send_msg(m);
  return 1;
}

// At most one switching job is taken per call, by priority: recovery, firmware update, format,
// then USB. 0 means the turn is taken or held back, -1 that nothing claimed it.
INT app_run_pending_jobs(void) {
  if (sys_status.mv_recover_pending == 1) {
    app_request(APP_ID_MV_RECOVER);
    return 0;
  }
  // Firmware update and format are skipped while there is no output to show them on; recovery
  // above doesn't need one.
  if (app_check_vout_available()) {
    if (sys_status.fw_update_pending == 1) {
      app_request(APP_ID_FW_UPDATE);
      return 0;
    }
    if (sys_status.format_pending == 1) {
      app_request(APP_ID_FORMAT);
      return 0;
    }
  }
  // While a save state of 2 or 4 lasts, or the locked files exceed their limit, 0 is returned and
  // USB, kept messages and the waiting application stay for later.
  if (sys_status.rec_save_state == 2 || sys_status.rec_save_state == 4 ||
      sys_status.locked_files_number > static_cast<UW>(pref_get(pref_f::locked_files_limit)))
    return 0;
  if (sys_status.usb_connect == 0xff) {
    printk("USB INSERT WHEN RECORDING/PLAYING,CHECK IT AGAIN");
    app_usb_detect();
  }
  const W mode = pref_get(pref_f::mode);
  if (sys_status.usb_connect == 1 && sys_status.usb_status == 0 && mode != 4) {
    switch (pref_get(pref_f::usb_mode)) {
      case 0: request_msc(); break;
      case 1: if (mode == 3) app_request(APP_ID_USB_MODE1); else request_msc(); break;
      case 2: app_request(APP_ID_USB_IMAGE); break;
      case 3: if (mode == 3) request_msc(); else start_webcam(); break;
      case 4: app_request(APP_ID_USB_MODE4); break;
      default: break;
    }
    return 0;
  }
  app_info_t* cur = app_lookup(app_cur_id);
  if (sys_status.pending_msg != 0) {
    const UW m = sys_status.pending_msg;
    // Taken out before the handler runs, so the handler can keep a new message. A waiting audio
    // route is handled only on a turn without a message.
    sys_status.pending_msg = 0;
    if (cur && cur->on_message) cur->on_message(m);
  } else if (sys_status.audio_route_pending) {
    app_audio_route_update();
    sys_status.audio_route_pending = 0;
  }
  if (cur && cur->on_message) {
    // A message goes out only when flag and kind disagree, that is when a plug or unplug hasn't
    // been taken over yet.
    if (sys_status.ext_plugin_flag == 1 && sys_status.ext_plugin_kind == 0) cur->on_message(HMSG_EXT_PLUG);
    else if (sys_status.ext_plugin_flag == 0 && sys_status.ext_plugin_kind != 0) cur->on_message(HMSG_EXT_UNPLUG);
  }
  return -1;
}

// Chooses by usb_mode alone, whereas app_run_pending_jobs also looks at the device mode: in
// usb_mode 3 this starts the web camera even where the other would open mass storage.
void app_usb_connect_select_app(void) {
  sys_status.usb_disconnect_repost = 1;
  if (sys_status.usb_connect == 1) {
    switch (pref_get(pref_f::usb_mode)) {
      case 0: request_msc(); break;
      case 1: app_request(APP_ID_USB_MODE1); break;
      case 2: app_request(APP_ID_USB_IMAGE); break;
      case 3: start_webcam(); break;
      case 4:
        if (sys_status.msc_alt_mode == 1) request_msc();
        else app_request(APP_ID_USB_MODE4);
        break;
      default: dly_tsk(0); break;
    }
  }
  sys_status.usb_disconnect_repost = 0;
}

INT app_check_vout_available(void) {
  // Only the boot option lcd=off can make this fail, and then only with none of the four plug
  // flags set.
  if (bootopt_has("lcd", "off") && !sys_status.cs_plugin_flag && !sys_status.hdmi_plugin_flag &&
      !sys_status.cp_plugin_flag && !sys_status.ext_plugin_flag) {
    printk("No vout!!!");
    return 0;
  }
  return 1;
}

void app_log_time(const char* text) {
  SYSTIM t{};
  get_tim(&t);
  printk("%s --- %d", text, static_cast<int>(t.ltime));
}

INT app_start_hook_noop(void) { return 0; }
INT app_void_hook(const char*) { return 0; }
