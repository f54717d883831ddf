/*
 * Keeps the on-screen display in step with the recorder: status messages, card box, icons, clock
 * and GPS texts, warning pictures and layer modes. Several parts run as timer handlers that draw
 * on a tick and end or finish their display when called with APP_TIMER_REMOVED, so removing the
 * timer is how the display is taken down. Status messages share one object and blink on timer 1,
 * where the result of a file lock is also collected. The clock tick refreshes the GPS texts too,
 * and through them sets the clock from GPS once. Icons are worked out afresh from sys_status and
 * the preferences.
 */
#include "app/status_osd.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdio>

#include "app/app.h"
#include "app/audio.h"
#include "app/capture.h"
#include "app/card.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/loop_space.h"
#include "app/osd_text.h"
#include "app/pref.h"
#include "app/res_table.h"
#include "app/stamp.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "sys/gps.h"
#include "sys/hmi.h"
#include "sys/printk.h"
#include "sys/bsp.h"
#include "sys/rtc.h"

namespace {

// Status messages and the snapshot notice share this object, so whichever is set last replaces the
// other.
constexpr VP_INT kMsgObject = 79;
constexpr UW kProtectNearlyExhausted = 9990;
constexpr UW kLockMsg = 21;
constexpr UW kOverwriteMsg = 19;

// What a status message shows: its string (0 keeps the object's text) and
// its side effects.
struct MsgRow {
  UH string_id;
  // Showing such a message sets the card error flag; clearing it is left to
  // app_osd_show_card_status.
  bool card_error;
  UB indicator;  // 0 none
  UB beep;       // 0 none
};
constexpr UH kBlank = 48, kKeep = 0;
// The message id is the index, so rows must keep their places and a new message goes at the end.
// An id past the last row gets row 0.
constexpr std::array<MsgRow, 23> kMessages{{
    {kBlank, false, 0, 0},  // 0
    {kKeep, false, 0, 0},   // 1: never reaches the table
    {53, false, 0, 0},      // "NO FILES"
    {358, true, 15, 0},     // "MAX FILESIZE IS REACHED!"
    {359, true, 15, 0},     // "MAX IDX FILESIZE IS REACHED!"
    {357, true, 15, 0},     // "LOW SPEED CARD!"
    {kBlank, true, 15, 0},  // 6
    {57, true, 0, 0},       // "CARD PROTECTED"
    {56, true, 16, 3},      // "CARD FULL"
    {58, true, 15, 0},      // "CARD VOLUME LIMITED"
    {199, false, 0, 0},     // "NO SPACE FOR PRE-RECORDING."
    {55, false, 0, 0},      // "CARD INITIALIZING"
    {360, true, 15, 0},     // "MAX FILE INDEX IS REACHED!"
    {361, true, 15, 0},     // "MAX FILE AMOUNT IS REACHED!"
    {kBlank, false, 0, 0},  // 14: no message of its own
    {484, false, 0, 0},     // "NO POWER"
    {kKeep, false, 0, 0},   // 16
    {kKeep, false, 0, 0},   // 17
    {kBlank, false, 0, 0},  // 18
    {718, false, 0, 0},     // "OVERWRITE SPACE NOT ENOUGH"
    {747, false, 0, 0},     // "COPY FAILED"
    {752, false, 0, 0},     // "FILE LOCK ..."
    {764, false, 0, 0},     // "FW update failed,maybe wrong version"
}};

struct Blink {
  // Set for blink mode 1, clear for mode 2, which blinks until the timer is removed.
  bool stop_after_five = false;
  UW count = 0;
};
Blink g_blink;

// The GPS signal blinker's phase, and whether the icon holds the fix
// picture (set by the blinker's removal, or directly when a fix is there
// before any blinking).
bool g_signal_phase = false;
bool g_signal_fix_shown = false;

bool is_one_of(UW id, std::initializer_list<UW> ids) {
  for (UW v : ids)
    if (v == id) return true;
  return false;
}

// In these applications status messages are shown and blink; in others the blink handler just
// counts.
bool recorder_app(UW id) { return is_one_of(id, {16, 17, 18, 20}); }

// Index 9989 still passes, 9990 does not.
bool protect_numbers_left() { return sys_status.dmf_video_last_protect_index < kProtectNearlyExhausted; }

const MsgRow& message_row(UW id) { return id < kMessages.size() ? kMessages[id] : kMessages[0]; }

// After the lock result was shown: the reminder of a short overwrite time,
// the space recomputed and the application told.
void after_lock_result() {
  const INT r = app_min_overwrite_time_check();
  // The old message is cleared and its timer removed before the reminder is shown, because showing
  // it sets a new message id and starts the same timer again.
  AMP_gobj_hide(kMsgObject);
  sys_status.status_msg_id = 0;
  app_timer_remove(1, app_status_blink_tick);
  // Results 0 and 1 show the reminder; 3 skips it but still has the space recomputed and the
  // application told. With other results just the pending flag is cleared.
  if (r == 0 || r == 1 || r == 3) {
    if (r != 3) app_status_msg_show(kOverwriteMsg, 1);
    sys_status.overwritable_need_to_update = 1;
    app_check_writable_space_attribute_minus_method();
    hmi_send_msg(0xfffe005cu);
  }
  sys_status.lock_pending_clear = 0;
}

// Any slot holding a card.
UB card_detected() {
  for (UB s : sys_status.card_slot_state)
    if (s & APP_CARD_PRESENT) return 1;
  return 0;
}

void set_visible(VP_INT object, bool on) {
  if (on) AMP_gobj_show(object);
  else AMP_gobj_hide(object);
}

// Date and time objects by a visibility rule: which of the two are shown,
// or nothing changed.
struct Visibility {
  bool change, date, time;
};
void show_date_time(const Visibility& v) {
  if (!v.change) return;
  set_visible(26, v.date);
  set_visible(27, v.time);
}

Visibility visibility_by_stamp(UW stamp) {
  switch (stamp) {
    case 0: case 4: return {true, false, false};
    case 1: return {true, true, false};
    case 2: return {true, false, true};
    case 3: case 9: case 10: case 15: case 16: case 17: return {true, true, true};
    // For codes without a case both objects keep the state they have.
    default: return {false, false, false};
  }
}

void write_date_time(const char* date, const char* time) {
  app_osd_put_text(36, 26, date);
  app_osd_put_text(37, 27, time);
}

bool gps_time_valid(const gps_info_t& gi) {
  // A record that was never filled has time_flag 0 and fails here. A leap second, 60, is refused
  // as well; the clock is then set from a later record.
  return gi.time_flag == 1 && gi.year >= 2000 && gi.year <= 2099 && gi.month >= 1 && gi.month <= 12 &&
         gi.day >= 1 && gi.day <= 31 && gi.hour >= 0 && gi.hour <= 23 && gi.minute >= 0 && gi.minute <= 59 &&
         gi.second >= 0 && gi.second <= 59;
}

void sync_clock_from_gps(const gps_info_t& gi) {
  // The clock is set once and then left alone while gps_time_synced stays set. A gps_power of 0
  // means that GPS is on.
  if (sys_status.gps_time_synced != 0 || pref_get(pref_f::gps_power) != 0 || !gps_time_valid(gi)) return;
  sys_tm tm{};
  app_gps_local_time(gi, static_cast<UW>(pref_get(pref_f::time_zone)), &tm);
  sys_set_time(&tm);
  sys_status.gps_time_synced = 1;
}

INT signal_blink_tick(INT event) {
  // Blinking means there is no fix yet, so its end puts up the fix picture. app_osd_show_gps also
  // calls this branch directly when a fix is there without any blinking before it.
  if (event == APP_TIMER_REMOVED) {
    app_set_indicator(50);
    AMP_gobj_set_bitmap(541, 142);
    g_signal_phase = false;
    g_signal_fix_shown = true;
    return 0;
  }
  g_signal_fix_shown = false;
  g_signal_phase = !g_signal_phase;
  AMP_gobj_set_bitmap(541, g_signal_phase ? 139 : 140);
  return 0;
}

bool signal_blinking() {
  const app_timer_t& t = app_timers[2];
  return std::find(std::begin(t.handlers), std::end(t.handlers), signal_blink_tick) != std::end(t.handlers);
}

}  // namespace

// ------------------------------------------------------------------ status messages

INT app_status_msg_show(UW id, UW blink) {
  // The id and mode are stored before the early returns, so message 1, and a lock message without
  // numbers left, are recorded though nothing is drawn.
  sys_status.status_msg_id = id;
  sys_status.status_blink_mode = static_cast<UB>(blink);
  printk("##status msg id is %d,blink_mode=%d", static_cast<int>(id), static_cast<int>(blink));
  if (id == 1) return 0;
  if (id == kLockMsg && !protect_numbers_left()) return 0;
  // A new message starts its own blinking (the removal hides the old one).
  app_timer_remove(1, app_status_blink_tick);
  const MsgRow& row = message_row(id);
  if (row.string_id != kKeep) AMP_gobj_set_string(kMsgObject, row.string_id);
  if (row.card_error) sys_status.card_error = 1;
  if (row.beep != 0) app_beep(row.beep);
  if (row.indicator != 0) app_set_indicator(row.indicator);
  const UW app = app_cur_id;
  // Application 27 shows messages whatever the protect index says; the recorder applications need
  // numbers left.
  if ((recorder_app(app) && protect_numbers_left()) || app == 27) AMP_gobj_show(kMsgObject);
  // Any other blink value leaves the message up without a timer.
  if (blink == 1 || blink == 2) {
    g_blink.stop_after_five = blink == 1;
    app_timer_add(1, app_status_blink_tick);
  }
  return 0;
}

INT app_status_blink_tick(INT event) {
  if (event == APP_TIMER_REMOVED) {
    g_blink.count = 0;
    AMP_gobj_hide(kMsgObject);
    return 0;
  }
  // Ticks are counted even while a file operation or another application keeps the handler from
  // drawing.
  ++g_blink.count;
  printk("blink_count=%d,dmf_video_last_protect_index=%d", static_cast<int>(g_blink.count),
         static_cast<int>(sys_status.dmf_video_last_protect_index));
  const app_info_t* cur = app_lookup(app_cur_id);
  if ((cur != nullptr && (cur->flags & APP_FLAG_FILE_OP) != 0) || !recorder_app(app_cur_id)) return 0;
  const bool lock_msg = sys_status.status_msg_id == kLockMsg;
  // Odd ticks show and even ticks hide. In mode 1 a message is thus shown on ticks 1, 3 and 5,
  // hidden on 2, 4 and 6, and its timer removed on the sixth.
  if (g_blink.count & 1u) {
    if (protect_numbers_left()) AMP_gobj_show(kMsgObject);
    if (lock_msg) {
      if (sys_status.lock_result == 0 || sys_status.lock_result == 1) {
        AMP_gobj_set_string(kMsgObject, sys_status.lock_result == 0 ? 750 : 751);
        AMP_gobj_show(kMsgObject);
        // Jumps the count to the end of the blinking: if the result is there on tick 1, the count
        // becomes 5 and the next tick, 6, runs after_lock_result. The result text so stays for one
        // timer period.
        g_blink.count += 4;
      } else {
        // With no result yet the count goes back to 2, so the next tick is 3, odd again, and the
        // result is looked for on each tick while the message stays up.
        g_blink.count = 2;
      }
    }
    return 0;
  }
  if (!lock_msg) AMP_gobj_hide(kMsgObject);
  if (g_blink.count < 5 || !g_blink.stop_after_five) return 0;
  if (!lock_msg) {
    // status_msg_id is kept, which lets app_update_writable_space bring the message back while its
    // cause lasts.
    app_timer_remove(1, app_status_blink_tick);
  } else if (sys_status.lock_result != 0xff) {
    after_lock_result();
  }
  return 0;
}

INT app_status_blink_stop(void) {
  app_timer_remove(1, app_status_blink_tick);
  AMP_gobj_hide(kMsgObject);
  return 0;
}

// Shows the current message again if its cause still holds, in the blink mode it had. Messages
// other than 8, 16 and 19 are left alone.
INT app_update_writable_space(void) {
  const UW app = app_cur_id;
  if (!recorder_app(app)) return 0;
  const UW id = sys_status.status_msg_id;
  const UW mode = sys_status.sensor_mode;
  if (id == 8) {
    // The record time is computed first, so the test below does not judge by an old figure.
    app_calc_record_time();
    if (sys_status.writable_space == 0) app_status_msg_show(8, sys_status.status_blink_mode);
  } else if (id == 16) {
    // The two halves ask the same of different inputs: modes 1 to 19 look at the sensor jack,
    // line-in modes 100 to 131 at the plug flag.
    if ((mode >= 1 && mode <= 19 && sys_status.sensor_jack == 0) ||
        (sys_status.avin_plugin_flag == 0 && mode >= 100 && mode <= 131))
      app_status_msg_show(16, sys_status.status_blink_mode);
  } else if (id == kOverwriteMsg) {
    if (app_overwrite_space_check() == 0 && app != 20) app_status_msg_show(kOverwriteMsg, sys_status.status_blink_mode);
  }
  return 0;
}

// Recolours the shared message object, so app_status_snap_done_hide has to follow; it restores the
// colours the status messages use.
INT app_status_snap_done_show(void) {
  AMP_gobj_set_string(kMsgObject, 713);
  AMP_gobj_set_color(kMsgObject, 0x10, 0x0f);
  if (is_one_of(app_cur_id, {16, 17, 18})) AMP_gobj_show(kMsgObject);
  return 0;
}

INT app_status_snap_done_hide(void) {
  AMP_gobj_hide(kMsgObject);
  AMP_gobj_set_color(kMsgObject, 0xed, 0x09);
  return 0;
}

// ------------------------------------------------------------------ card status

INT app_osd_show_msgbox(void) {
  // The box is kept off the screen in these two applications, though its text may already be set.
  if (app_cur_id == APP_ID_MSC || app_cur_id == APP_ID_WEBCAM) return 0;
  AMP_gobj_show(5);
  AMP_gobj_show(4);
  return 0;
}

INT app_osd_hide_obj4_obj5(void) {
  AMP_gobj_hide(5);
  AMP_gobj_hide(4);
  return 0;
}

INT app_osd_show_card_icon(void) {
  if (!is_one_of(app_cur_id, {17, 20, 16, 27})) return 0;
  const INT act = app_card_act();
  const VP_INT bitmap = act < 1 ? 113 : sys_status.card_attr == 0 ? 114 : 311;
  AMP_gobj_set_bitmap(486, bitmap);
  AMP_gobj_show(486);
  return 0;
}

// Returns 1 when the card can be used or is still being taken in, and 0 when an error was found.
INT app_osd_show_card_status(void) {
  // While the insertion task runs the card's state is not settled, so it is not judged and any
  // earlier error is dropped.
  if (app_card_insert_task_exists()) {
    sys_status.card_error = 0;
    return 1;
  }
  // An error is assumed first; just the last branch, a card present with a usable format, takes it
  // back. The old box goes down before the text changes.
  sys_status.card_error = 1;
  app_osd_hide_obj4_obj5();
  const INT act = app_card_act();
  const UB det = card_detected();
  printk_color(1, "sys_status.card_act=%d, sys_status.card_format=%d,card_det=%d", static_cast<int>(act),
               static_cast<int>(sys_status.card_format), static_cast<int>(det));
  if (act < 1) {
    AMP_gobj_set_string(4, 13);  // "NO CARD"
    sys_status.locked_files_number = 0;
  } else if (sys_status.card_format == 0) {
    AMP_gobj_set_string(4, 14);  // "NOT FORMATED"
  } else if (sys_status.card_format == 0xfd) {
    AMP_gobj_set_string(4, 15);  // "INVALID FORMATED"
  } else {
    sys_status.card_error = 0;
  }
  app_osd_show_card_icon();
  app_calc_record_time();
  if (sys_status.card_error != 1) return 1;
  if (app_cur_id == 19) app_set_indicator(17);
  // With act at -1 but a card seen in a slot, the box is held back, so "NO CARD" does not appear
  // over a card that is there. The error flag and the return value stay.
  if (!(act == -1 && det == 1)) app_osd_show_msgbox();
  return 0;
}

// ------------------------------------------------------------------ icons

INT app_osd_nop(void) { return 0; }
INT app_osd_icon_nop(UW) { return 0; }

INT app_osd_show_power_icon(void) {
  VP_INT bitmap = 89;
  // Any of the three signs of external supply wins over the battery level.
  if (pref_get(pref_f::dc_power) == 1 || sys_status.usb_connect == 1 || sys_status.pure_dc_in_jack == 1) {
    bitmap = 122;
  } else {
    switch (pref_get(pref_f::battery_level)) {
      case 2: bitmap = 84; break;
      case 3: bitmap = 85; break;
      case 4: bitmap = 82; break;
      default: bitmap = 89; break;
    }
  }
  AMP_gobj_set_bitmap(43, bitmap);
  return app_osd_nop();
}

namespace {

// Shown when no picture fits, so that an icon from an earlier state does not stay up.
constexpr VP_INT kNoIcon = 284;

// The resolution icon of a picture size.
VP_INT size_bitmap(UW w, UW h) {
  // The width decides, and the height is looked at just where one width has several icons: 1280 x
  // 960 gives 4, while 1920 gives 15 at any height.
  switch (w) {
    case 320: return 36;
    case 640: return 66;
    case 720: return h == 480 ? 68 : 69;
    case 1280:
      switch (h) {
        case 720: return 2;
        case 800: return 3;
        case 960: return 4;
        case 1024: return 1;
        default: return kNoIcon;
      }
    case 1920: return 15;
    case 2048: return 16;
    case 2592: return h == 1728 ? 25 : 26;
    case 4000: return 56;
    case 4608: return 59;
    default: return kNoIcon;
  }
}

// The frame-rate icon of a scan class (1 or 2) and rate.
VP_INT rate_bitmap(UW scan_class, UW rate) {
  // Rates from 120 up have one icon for both scan classes, so they are matched before the class is
  // checked.
  switch (rate) {
    case 120: return 0;
    case 180: return 12;
    case 240: return 21;
    case 300: return 31;
    default: break;
  }
  if (scan_class != 1 && scan_class != 2) return kNoIcon;
  const bool c1 = scan_class == 1;
  switch (rate) {
    case 15: return c1 ? 7 : kNoIcon;
    case 24: return c1 ? 22 : kNoIcon;
    case 25: return c1 ? 28 : 27;
    // Rates 1, 29 and 30 share an icon, as do 0, 3, 59 and 60 below. Class 1 at 30 gives 34, class
    // 2 gives 33.
    case 1: case 29: case 30: return c1 ? 34 : 33;
    case 50: return c1 ? 62 : 61;
    case 0: case 3: case 59: case 60: return c1 ? 65 : 64;
    default: return kNoIcon;
  }
}

struct Picture {
  UW width, height, scan_class, rate;
};

// The picture the icons describe: the preferred resolution's encode
// configuration while another application's stream is kept, the stream's
// own in mode 3 or while it is this application's; false for other modes.
bool icon_picture(Picture& p) {
  const W mode = pref_get(pref_f::mode);
  const bool own_stream = sys_status.stream_app_id == app_cur_id;
  if ((mode == 0 || mode == 1) && !own_stream) {
    const INT idx = app_res_frame_code(static_cast<UW>(pref_get(pref_f::video_system)),
                                       static_cast<UW>(pref_get(pref_f::mres)));
    amp_encode_config_t c{};
    if (AMP_rec_select_encode_config(idx, &c) != 0) return false;
    p = {c.width, c.height, c.scan, c.rate};
    return true;
  }
  if (mode == 3 || mode == 0 || mode == 1) {
    p = {sys_status.stream_width, sys_status.stream_height, sys_status.stream_scan_class, sys_status.stream_frame_rate};
    return true;
  }
  return false;
}

}  // namespace

INT app_osd_show_res_icon(UW object) {
  AMP_gobj_show(static_cast<VP_INT>(object));
  Picture p{};
  AMP_gobj_set_bitmap(static_cast<VP_INT>(object), icon_picture(p) ? size_bitmap(p.width, p.height) : kNoIcon);
  return 0;
}

INT app_osd_show_video_res(void) {
  constexpr UW kResLabelObject = 0x35;
  return app_osd_show_res_icon(kResLabelObject);
}

INT app_osd_show_rate_icon(UW object) {
  AMP_gobj_show(static_cast<VP_INT>(object));
  Picture p{};
  AMP_gobj_set_bitmap(static_cast<VP_INT>(object), icon_picture(p) ? rate_bitmap(p.scan_class, p.rate) : kNoIcon);
  return 0;
}

INT app_osd_set_flash_icon(UW object, UW capture) {
  VP_INT bitmap = 284;
  switch (pref_get(pref_f::flash_light)) {
    case 1: bitmap = 317; break;
    // Setting 2 depends on the caller: it shows the icon of setting 1 while capture is 1 and its
    // own otherwise.
    case 2: bitmap = capture == 1 ? 317 : 318; break;
    default: break;
  }
  AMP_gobj_set_bitmap(static_cast<VP_INT>(object), bitmap);
  return 0;
}

INT app_osd_show_mic_icon(void) {
  printk("mic_in_enable=%s", sys_status.adc_mute == 0 ? "SYSSET_MIC_IN_ON" : "SYSSET_MIC_IN_OFF");
  // The icon marks a muted microphone, so it is hidden while sound is taken.
  if (sys_status.adc_mute != 0) {
    AMP_gobj_set_bitmap(532, 252);
    AMP_gobj_show(532);
  } else {
    AMP_gobj_hide(532);
  }
  return 0;
}

namespace {

constexpr VP_INT kSceneIconObject = 0x210;
constexpr VP_INT kSceneNameObject = 498;
constexpr VP_INT kSceneNameFirst = 215;  // "AUTO" .. "SPOTLIGHT" for scenes 0-8
constexpr UW kSceneNamed = 9;
constexpr UW kNightScene = 1;             // "NIGHT SCENE"
constexpr UW kSceneNameTimer = 7;

INT scene_name_hide_tick(INT event) {
  // Removal must not hide the name: app_osd_show_scene_text removes and adds the timer again on
  // each change, and this handler's own removal comes after it has hidden the object.
  if (event == APP_TIMER_REMOVED) return 2;
  AMP_gobj_hide(kSceneNameObject);
  app_timer_remove(kSceneNameTimer, scene_name_hide_tick);
  return 2;
}

// Night mode overrides the stored scene without changing it, so the old scene is back when night
// mode ends.
UW scene_in_use() { return sys_status.night_scene_on ? kNightScene : static_cast<UW>(pref_get(pref_f::scene)); }

}  // namespace

// The night key and the recorders' scene keys both come here after changing
// the scene, so the icon follows the scene in use (night mode shows the night
// scene's icon) and the scene's name is shown until the next tick of timer 7,
// re-armed by each change. Showing or hiding the icon stays the callers'.
INT app_osd_scene_icon_refresh(void) {
  const UW scene = scene_in_use();
  const UW kept = sys_status.night_scene_on ? 0 : static_cast<UW>(pref_get(pref_f::night_keep_scene));
  AMP_gobj_set_bitmap(kSceneIconObject, app_scene_bitmap(scene, kept));
  return app_osd_show_scene_text();
}

INT app_osd_show_scene_text(void) {
  const UW scene = scene_in_use();
  app_timer_remove(kSceneNameTimer, scene_name_hide_tick);
  if (scene >= kSceneNamed) {
    AMP_gobj_hide(kSceneNameObject);  // no name for this scene
    return 0;
  }
  // The name strings follow one another in scene order, so scene 4 takes string 219. The check
  // above keeps the sum within the nine names.
  AMP_gobj_set_string(kSceneNameObject, kSceneNameFirst + static_cast<VP_INT>(scene));
  AMP_gobj_show(kSceneNameObject);
  app_timer_add(kSceneNameTimer, scene_name_hide_tick);
  return 0;
}

namespace {

// The busy animation's twelve pictures. No resource names them, so they are
// the last twelve entries of the ROM bitmap table (440-451), which nothing
// else shows.
constexpr VP_INT kBusyObject = 427;
constexpr VP_INT kBusyFirstBitmap = 440;
constexpr UW kBusyFrames = 12;
UW g_busy_frame = 0;

}  // namespace

INT app_busy_anim_tick(INT event) {
  if (event == APP_TIMER_REMOVED) {
    g_busy_frame = 0;
    AMP_gobj_hide(kBusyObject);
    return 0;
  }
  if (event != APP_TIMER_TICK) return 0;
  // The picture is drawn before the frame moves on, so the animation starts at 440 and returns
  // there after 451.
  AMP_gobj_set_bitmap(kBusyObject, kBusyFirstBitmap + static_cast<VP_INT>(g_busy_frame));
  AMP_gobj_show(kBusyObject);
  g_busy_frame = (g_busy_frame + 1) % kBusyFrames;
  return 0;
}

// ------------------------------------------------------------------ clock and GPS

void app_gps_local_time(const gps_info_t& gi, UW zone, sys_tm* out) {
  W hours = 0;
  // Zones 0 to 12 are hours ahead of UTC and 13 to 24 are 1 to 12 hours behind: zone 20 gives -8.
  // A larger value counts as UTC.
  if (zone <= 12) hours = static_cast<W>(zone);
  else if (zone <= 24) hours = -static_cast<W>(zone - 12);
  sys_tm utc{};
  utc.year = gi.year;
  // The receiver counts months from 1, the clock structure from 0.
  utc.mon = gi.month - 1;
  utc.mday = gi.day;
  utc.hour = gi.hour;
  utc.min = gi.minute;
  utc.sec = gi.second;
  // Going through seconds lets the shift carry into day, month and year. In zone 20, 03:00 on 1
  // March becomes 19:00 on the last day of February.
  const std::uint32_t sec = rtc_time_to_sec(&utc);
  rtc_sec_to_time(&sec, hours * 3600, out);
}

INT app_osd_clock_tick(INT event) {
  if (event != APP_TIMER_TICK) return 0;
  sys_tm tm{};
  sys_get_time(&tm);
  // A year outside 2013 to 2050 sets the clock to 1 January 2013, 00:00, keeping the seconds so
  // that the display goes on counting. The zeroed month stands for January.
  if (tm.year < 2013 || tm.year > 2050) {
    const std::int32_t sec = tm.sec;
    tm = sys_tm{};
    tm.year = 2013;
    tm.mday = 1;
    tm.sec = sec;
    tm.wday = 2;  // a Tuesday
    sys_set_time(&tm);
    printk("reset max time\n");
  }
  char time_text[40], date_text[40];  // room for any int the clock could hold
  std::snprintf(time_text, sizeof time_text, "%02d:%02d:%02d", static_cast<int>(tm.hour), static_cast<int>(tm.min),
                static_cast<int>(tm.sec));
  std::snprintf(date_text, sizeof date_text, "%02d/%02d/%04d", static_cast<int>(tm.mday),
                static_cast<int>(tm.mon + 1), static_cast<int>(tm.year));
  write_date_time(date_text, time_text);
  show_date_time(visibility_by_stamp(static_cast<UW>(pref_get(pref_f::stamp))));
  if (app_cur_id == 16) app_osd_show_gps();
  return 0;
}

// Here visibility follows gps_osd, not the stamp preference as in the clock tick. Values above 3
// change the texts but leave both objects shown or hidden as they were.
INT app_osd_show_clock_texts(const char* date, const char* time) {
  write_date_time(date, time);
  switch (pref_get(pref_f::gps_osd)) {
    case 0: show_date_time({true, false, false}); break;
    case 1: show_date_time({true, true, false}); break;
    case 2: show_date_time({true, false, true}); break;
    case 3: show_date_time({true, true, true}); break;
    default: break;
  }
  return 0;
}

INT app_osd_show_gps(void) {
  gps_info_t gi{};
  const bool answers = gps_get_info(&gi) == 1;
  // Runs even when the receiver did not answer: the zeroed record fails the time check, so the
  // clock is left alone.
  sync_clock_from_gps(gi);
  const bool gps_on = pref_get(pref_f::gps_power) == 0;
  const bool fix = answers && app_gps_position_ok(gi);
  const UW osd = static_cast<UW>(pref_get(pref_f::gps_osd));
  if (!gps_on) {
    AMP_gobj_hide(529);
    AMP_gobj_hide(530);
  } else if (answers && sys_status.gps_speed_ok == 1 && sys_status.gps_pos_hidden == 0 &&
             is_one_of(osd, {6, 7, 8, 9, 10, 11, 17})) {
    char lat[16], lon[16];
    if (fix) {
      std::snprintf(lat, sizeof lat, "%c:%08.5f%c", gi.lat_hemi ? 'S' : 'N', gi.lat, '\xb0');
      std::snprintf(lon, sizeof lon, "%c:%09.5f%c", gi.lon_hemi ? 'W' : 'E', gi.lon, '\xb0');
    } else {
      std::snprintf(lat, sizeof lat, "N:--.-----%c", '\xb0');
      std::snprintf(lon, sizeof lon, "E:---.-----%c", '\xb0');
    }
    app_osd_put_text(726, 529, lat);
    app_osd_put_text(727, 530, lon);
    // The dashes are written without a fix too, but the objects are then hidden, so no old
    // position can reappear with them.
    set_visible(529, fix);
    set_visible(530, fix);
  }
  if (is_one_of(osd, {11, 14, 16, 17}) && sys_status.gps_speed_ok == 1 && sys_status.gps_speed_osd == 1) {
    if (!gps_on) {
      AMP_gobj_hide(531);
    } else {
      // The speed needs a valid position as well, so a leftover speed is not shown after the fix
      // is lost.
      const bool speed = fix && app_gps_speed_ok(gi);
      char text[16];
      if (speed) std::snprintf(text, sizeof text, "%05.1fKm/h", gi.speed);
      else std::snprintf(text, sizeof text, "---.-Km/h");
      app_osd_put_text(728, 531, text);
      set_visible(531, speed);
    }
  }
  if (gps_on && sys_status.gps_speed_ok == 1 && pref_get(pref_f::gps_signal_osd) == 1) {
    AMP_gobj_show(541);
    if (!fix) {
      app_set_indicator(49);
      app_timer_add(2, signal_blink_tick);
    } else if (signal_blinking()) {
      app_timer_remove(2, signal_blink_tick);
    } else if (!g_signal_fix_shown) {
      // A fix at the first look never blinked: the removal's picture
      // would not come, so it is put up here.
      signal_blink_tick(APP_TIMER_REMOVED);
    }
  } else {
    AMP_gobj_hide(541);
  }
  return 0;
}

INT app_osd_hide_obj529_531_541(void) {
  for (VP_INT o : {529, 530, 531, 541}) AMP_gobj_hide(o);
  g_signal_fix_shown = false;  // the next application starts the icon afresh
  return 0;
}

// ------------------------------------------------------------------ warning pictures

namespace {

constexpr VP_INT kWarningObject = 543;

struct Warning {
  UW ticks = 0;       // ticks since shown (fatigue: since the start)
  UW night_ticks = 0;  // consecutive ticks of a detected night
  bool shown = false;
};
Warning g_fatigue, g_night;

// The picture over everything: the OSD auto-hide and the LCD auto-off held
// while it is up. Only the LCD shows it.
void warning_show(VP_INT bitmap) {
  // The handlers set shown before or without regard to this return, so on other outputs a warning
  // runs out its ticks without being seen.
  if (sys_status.vout != 0) return;
  AMP_gobj_set_bitmap(kWarningObject, bitmap);
  AMP_gobj_show(kWarningObject);
  app_osd_hide_ctl(1);
  app_lcd_timer_start(1);
}

INT warning_removed(Warning& w) {
  AMP_gobj_hide(kWarningObject);
  app_osd_hide_ctl(0);
  app_lcd_timer_start(0);
  // Clearing the state lets the same warning start from the beginning when its timer is added
  // again.
  w = Warning{};
  return 0;
}

}  // namespace

INT app_fatigue_warn_tick(INT event) {
  if (event == APP_TIMER_REMOVED) return warning_removed(g_fatigue);
  // The first tick shows the picture and the next ten are counted, so the timer is removed on the
  // eleventh.
  if (!g_fatigue.shown) {
    g_fatigue.shown = true;
    printk("rec_dv_sensor_tied_wrn_timer_handler GUI_TIRED_WRN");
    warning_show(362);
    return 0;
  }
  if (++g_fatigue.ticks >= 10) app_timer_remove(1, app_fatigue_warn_tick);
  return 0;
}

INT app_night_warn_tick(INT event) {
  if (event == APP_TIMER_REMOVED) return warning_removed(g_night);
  if (g_night.shown) {
    if (++g_night.ticks > 10) app_timer_remove(1, app_night_warn_tick);
    return 0;
  }
  // One tick without a detected night starts the count again; the warning comes on the sixth in a
  // row.
  g_night.night_ticks = sys_status.night_detected == 1 ? g_night.night_ticks + 1 : 0;
  if (g_night.night_ticks == 6) {
    g_night.shown = true;
    warning_show(115);
  }
  return 0;
}

// ------------------------------------------------------------------ small services

namespace {
// The angle the orientation jack (16) reports: 2 upside down, 0 upright,
// -1 for any other state.
int jack_angle() {
  switch (bsp_get_jack_state(16)) {
    case 1: return 2;
    case 2: return 0;
    default: return -1;
  }
}
}  // namespace

// Returns 0 when the angle was stored and 1 when the jack gives no usable state, in which case
// rotate_state keeps its last value.
INT app_check_rotate_jack(void) {
  const int angle = jack_angle();
  if (angle < 0) return 1;
  sys_status.rotate_state = static_cast<UB>(angle);
  return 0;
}

// Reports the angle to the caller and leaves rotate_state alone. It returns 1, without writing,
// when rotation is switched off or the jack state is unknown; angle may be null if just the answer
// matters.
INT app_gsensor_orientation(UB* angle) {
  if (pref_get(pref_f::gsensor_rotate_off) != 0) return 1;
  const int a = jack_angle();
  if (a < 0) return 1;
  if (angle != nullptr) *angle = static_cast<UB>(a);
  return 0;
}

// ------------------------------------------------------------------ display modes

namespace {
constexpr UW kOsdLayers = 7;
// The layers (bit n = layer n) each display mode shows and hides; layer 6
// keeps its state in modes 1 and 2.
struct OsdModeLayers {
  UB show;
  UB hide;
};
// In mode 1, 0x2b shows layers 0, 1, 3 and 5 and 0x14 hides 2 and 4. Mode 2 hides layer 1 as well.
// A layer in neither mask is not touched, so the two masks of a row must not overlap.
constexpr std::array<OsdModeLayers, 3> kOsdModes{{{0x7f, 0x00}, {0x2b, 0x14}, {0x29, 0x16}}};

void all_layers(bool show) {
  for (UW layer = 0; layer < kOsdLayers; ++layer) {
    if (show) AMP_gobj_cmd_16(static_cast<VP_INT>(layer));
    else AMP_gobj_cmd_15(static_cast<VP_INT>(layer));
  }
}
}  // namespace

INT app_osd_apply_display_mode(void) {
  // A mode past the table changes no layer.
  if (sys_status.osd_mode >= kOsdModes.size()) return 0;
  const OsdModeLayers& m = kOsdModes[sys_status.osd_mode];
  for (UW layer = 0; layer < kOsdLayers; ++layer) {
    if (m.show & (1u << layer)) AMP_gobj_cmd_16(static_cast<VP_INT>(layer));
    else if (m.hide & (1u << layer)) AMP_gobj_cmd_15(static_cast<VP_INT>(layer));
  }
  return 0;
}

INT app_osd_cycle_display_mode(void) {
  // Steps 0, 1, 2 and back to 0; a stored value above 2 also returns to 0.
  sys_status.osd_mode = static_cast<UB>(sys_status.osd_mode >= 2 ? 0 : sys_status.osd_mode + 1);
  return app_osd_apply_display_mode();
}

INT app_osd_toggle_display(void) {
  // Switches between everything and nothing, with modes 1 and 2 both going back to 0. Its mode 1
  // hides all seven layers, unlike the table's mode 1, which app_osd_apply_display_mode would
  // bring in.
  sys_status.osd_mode = static_cast<UB>(sys_status.osd_mode >= 1 ? 0 : 1);
  all_layers(sys_status.osd_mode == 0);
  return 0;
}

INT app_osd_show_all_layers(UW flag) {
  // A flag of 0 shows the layers and any other value hides them. osd_mode is not changed, so
  // app_osd_apply_display_mode can restore the chosen mode, apart from layer 6 in modes 1 and 2.
  all_layers(flag == 0);
  return 0;
}
