// Application 22, the video player. Runs in the Host Control Manager task;
// the player middleware reports through HMSG codes, so nothing here locks.
#include "app/vplay.h"

#include <algorithm>
#include <cstring>

#include "app/app_pattern.h"
#include "app/apps.h"
#include "app/audio.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/osd_text.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "sys/hmi.h"
#include "sys/printk.h"

vplay_state_t vplay_state;
vplay_ctx_t vplay_ctx;

namespace {

constexpr int kVideoList = 2;
constexpr UW kReady = 7;
constexpr UW kOpPlay = 310, kOpPlayBack = 311, kOpPause = 312, kOpStep = 303, kOpStop = 304, kOpJump = 320;
// In 1/256 units: 0x400 is 4x, 0x1000 16x, 0x4000 64x. scan_key wraps to normal from kScan16 on,
// while kScanMax is only an upper clamp.
constexpr UW kNormal = 0x100, kScan4 = 0x400, kScan16 = 0x1000, kScanMax = 0x4000;
// kTimerBar carries two callbacks, vplay_bar_tick and vplay_running_tick, so removing one of them
// leaves the other in place.
constexpr UW kTimerBar = 1, kTimerBlink = 2, kTimerRunning = 3;
constexpr UW kObjState = 55, kObjElapsed = 20, kObjTotal = 21, kObjZoom = 78, kObjStatus = 79, kObjInfo = 82;
constexpr UW kObjNav1 = 158, kObjNav2 = 159, kObjAnim = 425, kObjBarLabel = 233, kObjPlayHint = 426;
constexpr UW kBitmapPlay = 294;
constexpr UW kStrCardFull = 56, kStrCardProtected = 57;
constexpr UW kThumbBrowser = 27;

constexpr UW kKeyPause = 0xfffe0000u, kKeyDirection = 0xfffe0001u, kKeyPrev = 0xfffe0002u, kKeyNext = 0xfffe0003u;
constexpr UW kKeyUp = 0xfffe0004u, kKeyDown = 0xfffe0005u, kKeyFwd = 0xfffe0006u, kKeyBack = 0xfffe0007u;
constexpr UW kKeyLeave = 0xfffe000bu, kKeyPan = 0xfffe000cu, kKeyCapture = 0xfffe000eu, kKeyToggle = 0xfffe0011u;
constexpr UW kKeyToggle2 = 0xfffe0014u, kKeyVolume = 0xfffe0031u, kKeyBrowser = 0xfffe0035u;

app_info_t& self() { return video_player_app; }
bool ready() { return (self().flags & APP_FLAG_READY) != 0; }
bool busy() { return (self().flags & APP_FLAG_BUSY) != 0; }
void set_busy(bool on) {
  if (on) self().flags |= APP_FLAG_BUSY;
  else self().flags &= ~APP_FLAG_BUSY;
}
// Returns a reference, so callers set and clear the VPLAY_ST_ bits in the application record
// directly.
UW& st() { return self().attr; }
bool child_open() { return self().child != 0; }
UW repeat_mode() { return static_cast<UW>(pref_get(pref_f::play_repeat)); }
// Any direction other than 2 counts as forward, including the 0 of a state not yet set.
bool forward() { return vplay_state.direction != 2; }
UW play_op() { return forward() ? kOpPlay : kOpPlayBack; }

void request_previous() { app_request(self().previous); }

// Compares at most 64 units; two names that agree that far without a terminator count as equal.
bool same_name(const char16_t* a, const char16_t* b) {
  for (std::size_t i = 0; i < 64; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}
// Copies all 64 units whatever the name's length, so both arguments must be full 64-unit buffers.
void copy_name(char16_t* dst, const char16_t* src) { std::copy_n(src, 64, dst); dst[63] = 0; }

// For console output only: units from 0x80 up become '?'. The text is cut to leave room for the
// terminator, so n must be at least 1.
char* narrow(const char16_t* s, char* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 1 < n && s[i]; ++i) out[i] = s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  out[i] = 0;
  return out;
}

// Moves the DMF's current file one step in the play direction (or against
// it) and reads its name into the context.
INT step_file(bool with_direction) {
  // True with forward play or false with backward play gives the next file; the two mixed cases
  // give the previous one. Passing false therefore undoes an earlier step made with true.
  const bool next = with_direction == forward();
  char16_t* n = vplay_ctx.cur_name;
  const INT r = next ? AMP_dmf_get_next_file(kVideoList, n, 64) : AMP_dmf_get_prev_file(kVideoList, n, 64);
  n[63] = 0;
  return r;
}

bool usable() {
  // Besides answering, this refills vplay_ctx.info for the current name. Code that runs after a
  // successful check reads duration, size and rate from there.
  if (AMP_get_media_info(vplay_ctx.cur_name, &vplay_ctx.info) < 0) return false;
  return vplay_ctx.info.media_type == 1 && app_check_play_capability(&vplay_ctx.info) >= 0;
}

// The speed icon for the present direction, state and speed.
void speed_icon() { app_osd_show_play_speed(forward() ? 1 : 2, vplay_state.play, vplay_state.speed); }

void show_elapsed(UW seconds) {
  vplay_state.elapsed_s = seconds;
  app_osd_set_play_time(seconds);
}

void start_time_display() {
  AMP_gobj_hide(kObjTotal);
  AMP_gobj_hide(kObjInfo);
  AMP_gobj_show(kObjElapsed);
  AMP_gobj_hide(kObjPlayHint);
}

void reset_zoom() {
  vplay_ctx.zoom = 100;
  st() &= ~(VPLAY_ST_ZOOMED | VPLAY_ST_PAN);
}

// The common way out when nothing plays: steps back once against the play direction, stops with a
// full OSD clear and returns to the opener. The -1 travels up through find_playable to
// vplay_play_file.
INT no_valid_files() {
  printk("No valid files.");
  step_file(false);
  set_busy(false);
  vplay_stop_file(0);
  request_previous();
  return -1;
}

// Finds a playable file from the current one on; -1 when the application leaves.
INT find_playable() {
  if (usable()) return 0;
  const INT total = AMP_dmf_cmd_1d(kVideoList);
  // The count starts at 2 because the current file was already tried. With three files, the steps
  // at count 2 and 3 try the other two, and a failure at 3 ends the search instead of going round
  // again.
  for (INT count = 2;; ++count) {
    if (step_file(true) < 0 || count > total) return no_valid_files();
    // In repeat mode 1 ref_name marks where the pass began; meeting it again means the list has
    // been played through, so the player leaves without the "No valid files." line.
    if (repeat_mode() == 1 && same_name(vplay_ctx.cur_name, vplay_ctx.ref_name)) {
      step_file(false);
      set_busy(false);
      request_previous();
      return -1;
    }
    if (usable()) return 0;
    if (count >= total) return no_valid_files();
  }
}

// Opens and positions the file in mode 2, keeping the play state.
void open_continue() {
  const media_info_t& m = vplay_ctx.info;
  // A busy player skips the open, so a caller that changes the file must clear the busy flag
  // first, by set_busy(false) or a successful stop.
  if (!busy() && AMP_play_open(vplay_ctx.cur_name, 3) == -1) return;
  if (vplay_state.direction == 0) vplay_state.direction = 1;
  const UW top = vplay_ctx.fast_scan ? kScanMax : kScan4;
  // Carries the old speed over within the new file's limits: 0x1000 from a fast-scan file becomes
  // 0x400 on one without fast scan, and 0 becomes 4.
  vplay_state.speed = std::clamp<UW>(vplay_state.speed, 4, top);
  speed_icon();
  if (vplay_state.play == 0) {
    if (forward()) {
      if (AMP_play_ctrl(kOpPlay, static_cast<VP_INT>(vplay_state.speed)) == -1) return;
    } else {
      // Backward play begins at the file's end, so the position jumps to the full duration and the
      // elapsed time shows that instead of 0.
      AMP_play_ctrl(kOpJump, static_cast<VP_INT>(m.duration_ms));
      AMP_play_ctrl(kOpPlayBack, static_cast<VP_INT>(vplay_state.speed));
      show_elapsed(m.duration_ms / 1000);
    }
    set_busy(true);
    return;
  }
  // Not playing: the new file opens held at its start, or at its end when the direction is
  // backward.
  vplay_state.speed = 0;
  INT r = 0;
  if (forward()) {
    r = AMP_play_ctrl(kOpPause, 0);
  } else {
    AMP_play_ctrl(kOpJump, static_cast<VP_INT>(m.duration_ms));
    r = AMP_play_ctrl(kOpPause, 1);
    show_elapsed(m.duration_ms / 1000);
  }
  if (r != -1 && vplay_state.play == 1) set_busy(false);
}

// The state changes only once the middleware has accepted the pause. Busy is cleared before the
// pending requests are handled, so they find the player idle.
void pause_playing() {
  if (AMP_play_ctrl(kOpPause, 0) == -1) return;
  vplay_state.play = 1;
  st() |= VPLAY_ST_STEP;  // paused: the short presses of keys 0 and 1 step
  speed_icon();
  set_busy(false);
  app_handle_pending_requests();
}

// State 2 lasts only while the step icon shows. The delay blocks the calling task, then the state
// returns to paused so the next key can step again.
void frame_step(bool fwd) {
  vplay_state.play = 2;
  AMP_play_ctrl(kOpStep, fwd ? 0 : 1);
  app_osd_show_play_speed(fwd ? 1 : 2, 2, vplay_state.speed);
  AMP_gobj_reset_osd();
  dly_tsk(200);
  vplay_state.play = 1;
  speed_icon();
}

// The direction must be set before the call, because play_op picks the forward or backward command
// from it. The play state is left alone, so callers make sure it is 0.
void play_at(UW speed) {
  vplay_state.speed = speed;
  AMP_play_ctrl(play_op(), static_cast<VP_INT>(speed));
  speed_icon();
  set_busy(true);
}

// Scan keys: 1x -> 4x -> 8x -> 16x -> 1x with fast scan, 4x stays 4x without.
void scan_key(UW dir) {
  if (vplay_state.play != 0) return;
  UW s = vplay_state.speed;
  // A change of direction restarts at 4x whatever the speed was: 0x800 forward becomes 0x400
  // backward. Without fast scan the doubled 0x800 is cut back to 0x400.
  if (s == kNormal || vplay_state.direction != dir) s = kScan4;
  else if (s >= kScan16) s = kNormal;
  else s = std::max<UW>(std::min<UW>(s * 2, vplay_ctx.fast_scan ? kScanMax : kScan4), 4);
  vplay_state.direction = dir;
  play_at(s);
}

void pan(INT x, INT y) { AMP_play_zoom(x, y, vplay_ctx.zoom); }

void blink(UW string_id) {
  // The count begins at 1 with the text shown; vplay_msg_blink_tick takes it from there.
  app_timer_add(kTimerBlink, vplay_msg_blink_tick);
  AMP_gobj_set_string(kObjStatus, string_id);
  AMP_gobj_show(kObjStatus);
  vplay_ctx.blink_count = 1;
}

void capture() {
  // Needs the running flag, which message 0x40040003 sets and 0x40040004 clears, as well as a
  // ready application.
  if (!(st() & VPLAY_ST_RUNNING) || !ready() || (self().flags & 0x40u)) return;
  if (child_open()) app_request(self().id);
  if (app_card_write_protect()) {
    app_beep(4);
    blink(kStrCardProtected);
    return;
  }
  // Only -4 stops the capture here; other results of the check go on to the capture.
  if (app_card_enc_check(0) == -4) {
    app_beep(4);
    blink(kStrCardFull);
    return;
  }
  // A playing movie is paused for the capture and restarted at its former speed, while a paused
  // one stays paused. The name is saved first and set as the list's current file afterwards, so
  // the list stands on the same movie as before.
  const bool was_playing = vplay_state.play == 0;
  if (was_playing && AMP_play_ctrl(kOpPause, 0) == -1) return;
  char16_t kept[64];
  copy_name(kept, vplay_ctx.cur_name);
  AMP_play_capture_video(0);
  if (was_playing) play_at(vplay_state.speed);
  AMP_dmf_set_cur_file(kVideoList, kept);
}

void end_of_file() {
  app_timer_remove(kTimerBlink, vplay_msg_blink_tick);
  // Stopping with keep 1 leaves the OSD and the zoom as they are, which is why the branches that
  // leave the player set the zoom back to 100 themselves.
  vplay_stop_file(1);
  if (!ready()) return;
  switch (repeat_mode()) {
    case 0:
      request_previous();
      vplay_ctx.zoom = 100;
      return;
    // One pass through the list. Started at B in a list A, B, C that wraps round, it plays B, C
    // and A; the next step meets B again, so it steps back to A and leaves.
    case 1:
      step_file(true);
      if (!same_name(vplay_ctx.cur_name, vplay_ctx.ref_name)) {
        vplay_play_file(2);
      } else {
        step_file(false);
        request_previous();
        vplay_ctx.zoom = 100;
      }
      return;
    case 2:
      AMP_dmf_get_cur_file(kVideoList, vplay_ctx.cur_name, 64);
      vplay_play_file(2);
      return;
    // Endless repeat: moves on without comparing against ref_name.
    case 3:
      step_file(true);
      vplay_play_file(2);
      return;
    default: dly_tsk(0); return;
  }
}

void next_prev(UW msg) {
  if (st() & VPLAY_ST_PAN) {
    pan(msg == kKeyNext ? vplay_ctx.pan_step : -vplay_ctx.pan_step, 0);
    return;
  }
  // Outside pan mode the file keys work only while paused or stepping; during play they are
  // ignored.
  if (vplay_state.play == 0) return;
  app_timer_remove(kTimerBar, vplay_bar_tick);
  AMP_gobj_hide(kObjElapsed);
  const INT total = std::max<INT>(AMP_dmf_cmd_1d(kVideoList), 1);
  // While playing backward the next key goes against the play direction, so it still moves forward
  // in the list.
  const bool along = (msg == kKeyNext) == forward();
  // At most one round of the list. Should no file pass, vplay_play_file searches again and handles
  // the leave.
  for (INT i = 0; i < total; ++i) {
    if (step_file(along) < 0) return;
    if (usable()) break;
  }
  if (same_name(vplay_ctx.cur_name, vplay_ctx.ref_name) && vplay_ctx.single_file == 1) return;
  // Without this open_continue would take the player as already open and skip opening the new
  // file.
  set_busy(false);
  AMP_play_ctrl(kOpStop, 1);
  vplay_play_file(2);
}

void first_ready() {
  self().flags |= APP_FLAG_READY;
  sys_status.play_vout_default = 1;
  app_vout_apply_pref_flags();
  const INT idx = AMP_dmf_get_cur_file(kVideoList, vplay_ctx.cur_name, 64);
  vplay_ctx.cur_name[63] = 0;
  // A negative answer, where the list has no current file, is stored as index 0.
  vplay_ctx.file_index = idx < 0 ? 0 : static_cast<UW>(idx);
  copy_name(vplay_ctx.ref_name, vplay_ctx.cur_name);
  vplay_ctx.single_file = AMP_dmf_cmd_1d(kVideoList) == 1 ? 1 : 0;
  if (vplay_play_file(1) < 0) return;
  // vplay_play_file(1) leaves the file paused at normal speed, so the toggle below starts it. The
  // key sent here is a second toggle, which pauses it again once it plays.
  if (sys_status.start_paused) hmi_send_msg(kKeyToggle);
  vplay_toggle_play();
}

void leave(UW to) {
  // A paused or stepping player ignores the leave keys; play has to be resumed first.
  if (vplay_state.play != 0) return;
  vplay_stop_file(1);
  dly_tsk(100);
  app_request(to);
}

bool keeps_before_ready(UW msg) {
  return msg == 0x120000u || msg == 0x120001u || (msg >= 0x12000au && msg <= 0x12000fu) || msg == 0x120012u ||
         msg == 0x120013u || (msg >= 0x120019u && msg <= 0x12001cu);
}

INT dispatch(UW msg) {
  if (msg == kReady) {
    if (!ready()) first_ready();
    return 0;
  }
  if (msg >= 0x120000u && msg <= 0x12001cu) {
    if (!ready()) {
      // There is one slot: a later message of this group replaces an earlier one still waiting.
      if (keeps_before_ready(msg)) sys_status.pending_msg = msg;
      return 0;
    }
    if (msg == 0x120001u || msg == 0x120012u || msg == 0x120013u) app_audio_route_update();
    return 0;
  }
  // These messages are handled even before the application is ready, since the end of a file or a
  // card removal can't wait for it. Keys that need an open file come after the ready check further
  // down.
  switch (msg) {
    case 4: app_beep_wait(5); return 0;
    case 0x40040001u:
    case 0x4004000du: end_of_file(); return 0;
    case 0x40040003u:
      app_timer_add(kTimerRunning, vplay_running_tick);
      st() |= VPLAY_ST_RUNNING;
      return 0;
    case 0x40040004u:
      app_timer_remove(kTimerRunning, vplay_running_tick);
      st() &= ~VPLAY_ST_RUNNING;
      return 0;
    case 0xf0020001u:
      // Acts only while busy: a requested application waiting in pending_app goes first, otherwise
      // the opener comes back.
      if (busy()) {
        set_busy(false);
        app_request(sys_status.pending_app ? sys_status.pending_app : self().previous);
      }
      return 0;
    case 0xf0010001u:
      printk("Illegal operation: Remove card during IO/busy");
      app_osd_show_card_status();
      [[fallthrough]];
    case 0xf0020003u:
    case 0xf0020004u:
      set_busy(false);
      request_previous();
      return 0;
    case kKeyLeave: leave(self().previous); return 0;
    case kKeyBrowser: leave(kThumbBrowser); return 0;
    case 0xfffea004u:
    case 0xfffea005u: return 0;
    default: break;
  }
  if (!ready()) {
    dly_tsk(0);
    return 0;
  }
  switch (msg) {
    case kKeyToggle: vplay_toggle_play(); return 0;
    case kKeyToggle2:
      st() &= ~VPLAY_ST_STEP;
      vplay_toggle_play();
      return 0;
    case kKeyFwd:
    case kKeyBack:
      // In pan mode the scan keys move the picture sideways; in volume mode they do nothing here.
      if (st() & VPLAY_ST_PAN) pan(msg == kKeyFwd ? vplay_ctx.pan_step : -vplay_ctx.pan_step, 0);
      else if (!(st() & VPLAY_ST_VOLUME)) scan_key(msg == kKeyFwd ? 1 : 2);
      return 0;
    case kKeyUp:
    case kKeyDown:
      // Paused: the down key (the fast-forward key's short press) steps
      // forward, the up key back.
      if (vplay_state.play != 0 && (st() & VPLAY_ST_STEP)) frame_step(msg == kKeyDown);
      return 0;
    case kKeyNext:
    case kKeyPrev: next_prev(msg); return 0;
    case kKeyPause:
      if (st() & VPLAY_ST_PAN) pan(0, -vplay_ctx.pan_step);
      else if (vplay_state.play == 0 && vplay_state.speed == kNormal) pause_playing();
      else if (vplay_state.play != 0) frame_step(forward());
      return 0;
    case kKeyDirection:
      if (st() & VPLAY_ST_PAN) {
        pan(0, vplay_ctx.pan_step);
        return 0;
      }
      // The current file becomes the new reference, so a repeat mode 1 pass counts from here in
      // the new direction.
      copy_name(vplay_ctx.ref_name, vplay_ctx.cur_name);
      vplay_state.play = 0;
      AMP_gobj_hide(kObjPlayHint);
      vplay_state.direction = forward() ? 2 : 1;
      play_at(kNormal);
      return 0;
    case kKeyPan:
      if (st() & VPLAY_ST_ZOOMED) st() ^= VPLAY_ST_PAN;
      return 0;
    case kKeyCapture: capture(); return 0;
    case kKeyVolume: st() ^= VPLAY_ST_VOLUME; return 0;
    default: dly_tsk(0); return 0;
  }
}

INT fresh_start() {
  sys_status.player_active = 1;
  AMP_config(STM_PLAY, STM_VIDEO_PLYR);
  AMP_dmf_cmd_1d(kVideoList);
  // Resets the play state to forward, paused and 0 seconds elapsed; the 0 makes the next
  // vplay_toggle_play set up the time display and its timers.
  vplay_osd(0);
  return 0;
}

INT resume() {
  // Before the ready message no file has been chosen, so there is nothing to draw.
  if (!ready()) return 0;
  AMP_gobj_cmd_16(0);
  vplay_osd(3);
  vplay_osd(1);
  return 0;
}

const app_pattern_t kPattern = {&video_player_app, "Video Player", nullptr, fresh_start, resume,
                                APP_PATTERN_NO_CONFIG, 0, 0, nullptr, 0, nullptr, nullptr, dispatch};

// Sets both scan keys alike. vplay_start asks for the long-press type with 1500 and vplay_stop
// goes back to debounce with 200; the links are written only for the long type.
void set_scan_buttons(UW type, UW value) {
  for (UW b : {0u, 1u}) {
    app_button_set_table(APP_BTN_P_TYPE | b, type);
    app_button_set_table(APP_BTN_P_TIME1 | b, value);
  }
  if (type == APP_BTN_LONG) {
    // Held, key 0 rewinds (0xfffe0007) and key 1 fast-forwards (0xfffe0006).
    app_button_set_table(APP_BTN_P_LINK | 0u, 7);
    app_button_set_table(APP_BTN_P_LINK | 1u, 6);
  }
}

}  // namespace

app_info_t video_player_app = {22, 1, 0, 0, 0, 0, 0, vplay_on_message, app_request, vplay_start, vplay_stop};

INT vplay_on_message(UW msg) { return app_pattern_on_message(&kPattern, msg); }

INT vplay_start(void) {
  set_scan_buttons(APP_BTN_LONG, 1500);
  app_pattern_start(&kPattern);
  app_battery_sample();
  return 0;
}

INT vplay_stop(void) {
  AMP_gobj_hide_all();
  AMP_gobj_reset_osd();
  set_scan_buttons(APP_BTN_DEBOUNCE, 200);
  app_timer_remove(kTimerBlink, vplay_msg_blink_tick);
  app_timer_remove(kTimerBar, vplay_bar_tick);
  // vplay_toggle_play adds the running tick under the bar timer too, so it has to be removed from
  // both timers.
  app_timer_remove(kTimerBar, vplay_running_tick);
  app_timer_remove(kTimerRunning, vplay_running_tick);
  AMP_gobj_cmd_16(0);
  sys_status.player_active = 0;
  vplay_stop_file(0);
  st() &= ~(VPLAY_ST_DEL_CONFIRM | VPLAY_ST_DELETING | VPLAY_ST_RUNNING);
  // Clearing the ready flag makes a later start go through first_ready again.
  self().flags &= ~(APP_FLAG_READY | 0x04u | 0x40u);
  return app_pattern_stop(&kPattern);
}

INT vplay_play_file(UW mode) {
  char line[64];
  // Prints the name asked for; find_playable may then move on, so the file that plays can be a
  // different one.
  printk("Start playing %s", narrow(vplay_ctx.cur_name, line, sizeof line));
  AMP_gobj_show(kObjAnim);
  if (find_playable() < 0) return -1;
  const media_info_t& m = vplay_ctx.info;
  app_set_preview_window(m.preview_size);
  vplay_apply_layout(&m);
  vplay_ctx.fast_scan = m.fast_scan;
  vplay_osd(3);
  vplay_state.duration_s = m.duration_ms / 1000;
  app_osd_set_play_duration(static_cast<INT>(vplay_state.duration_s));
  // A new picture size, or the first start, drops the old zoom. The pan step is about 1/32 of the
  // height rounded up to a multiple of 4: 1080 gives 33 and then 36, 720 gives 22 and then 24.
  if (mode == 1 || m.width != vplay_ctx.last_width || m.height != vplay_ctx.last_height) {
    vplay_ctx.last_width = m.width;
    vplay_ctx.last_height = m.height;
    vplay_ctx.pan_step = static_cast<INT>(((m.height >> 5) + 3) & ~3u);
    reset_zoom();
  }
  // Without repeat the file information is shown. With repeat, a file that follows another goes
  // straight to the time display and the bar, as no toggle comes to set them up.
  if (app_cur_id == self().id && repeat_mode() == 0) {
    vplay_osd(1);
  } else if (mode == 2 && repeat_mode() != 0) {
    start_time_display();
    app_timer_add(kTimerBar, vplay_bar_tick);
  }
  switch (mode) {
    case 0:
    case 1:
      if (!busy() && AMP_play_open(vplay_ctx.cur_name, 1) == -1) break;
      vplay_state.direction = 1;
      // Modes 0 and 1 open the file paused; the caller starts it with vplay_toggle_play. Only mode
      // 1 sets the normal speed and a zero time.
      vplay_state.play = 1;
      st() |= VPLAY_ST_STEP;
      vplay_state.speed = mode == 0 ? 0 : kNormal;
      speed_icon();
      if (mode == 1) show_elapsed(0);
      break;
    case 2: open_continue(); break;
    default: dly_tsk(0); break;
  }
  vplay_osd(3);
  AMP_gobj_reset_osd();
  return 0;
}

INT vplay_stop_file(UW keep) {
  app_timer_remove(kTimerBar, vplay_bar_tick);
  AMP_gobj_hide(kObjElapsed);
  const INT r = AMP_play_ctrl(kOpStop, static_cast<VP_INT>(keep));
  // Only a full stop clears the OSD and zoom; keep 1 is for changing files or leaving, where the
  // screen is taken over next.
  if (keep == 0) {
    vplay_osd(2);
    AMP_gobj_reset_osd();
    vplay_ctx.zoom = 100;
  }
  // A failed stop keeps the busy flag as it was.
  if (r >= 0) set_busy(false);
  return r;
}

INT vplay_toggle_play(void) {
  if (st() & VPLAY_ST_PAN) {
    pan(0, -vplay_ctx.pan_step);
    return 0;
  }
  if (vplay_state.elapsed_s == 0) {
    start_time_display();
    app_timer_add(kTimerBar, vplay_running_tick);
    app_timer_add(kTimerBar, vplay_bar_tick);
    copy_name(vplay_ctx.ref_name, vplay_ctx.cur_name);
  }
  INT r = -1;
  if (vplay_state.play == 0 && vplay_state.speed == kNormal) {
    pause_playing();
    return 0;
  }
  // A scan falls back to normal speed before it can be paused: at 0x800 the first press gives
  // 0x100, the second pauses. The direction is kept in both cases.
  if (vplay_state.play == 0) {
    vplay_state.speed = kNormal;
    r = AMP_play_ctrl(play_op(), kNormal);
  } else if (vplay_state.play == 1 || vplay_state.play == 2) {
    vplay_state.play = 0;
    vplay_state.speed = kNormal;
    r = AMP_play_ctrl(play_op(), kNormal);
  }
  if (r != -1) {
    speed_icon();
    AMP_gobj_reset_osd();
    dly_tsk(200);  // the icon shows before anything redraws over it
    speed_icon();
    set_busy(true);
  }
  return 0;
}

INT vplay_osd(UW mode) {
  switch (mode) {
    case 0:
      AMP_gobj_set_bitmap(kObjState, kBitmapPlay);
      vplay_state = {1, 1, kNormal, 0, 0};
      speed_icon();
      app_osd_set_play_duration(0);
      app_osd_set_play_time(0);
      return 0;
    case 1:
      AMP_gobj_set_bitmap(kObjState, kBitmapPlay);
      AMP_gobj_hide(kObjElapsed);
      AMP_gobj_show(kObjTotal);
      if (vplay_ctx.zoom > 100) app_osd_show_zoom_ratio(static_cast<UW>(vplay_ctx.zoom));
      app_osd_show_file_info(2);
      AMP_gobj_show(kObjInfo);
      return 0;
    case 2:
      for (UW o : {kObjState, kObjZoom, kObjElapsed, kObjTotal, kObjNav2, kObjNav1, kObjInfo}) AMP_gobj_hide(o);
      return 0;
    case 3: {
      const INT t = AMP_play_get_cur_time();
      // The player's time is in milliseconds and is cut to whole seconds, so 12999 shows as 12;
      // zero or an error shows as 0.
      show_elapsed(t > 0 ? static_cast<UW>(t) / 1000 : 0);
      return 0;
    }
    default: dly_tsk(0); return 0;
  }
}

// 1080-line field-rate files report half their field rate.
void vplay_apply_layout(const media_info_t* info) {
  const media_info_t& m = *info;
  UW rate = static_cast<UW>(m.frame_rate);
  if (m.width == 1920 && m.height == 1080 && m.scan == 2) {
    if (rate == 29) rate = 59;
    else if (rate == 25) rate = 50;
  }
  // The decode parameter is found from the rate as reported; only the value kept in
  // sys_status.play_rate is doubled.
  const UW param = app_play_decode_param(m.width, m.scan, static_cast<UW>(m.frame_rate));
  sys_status.play_width = static_cast<UH>(m.width);
  sys_status.play_height = static_cast<UH>(m.height);
  sys_status.play_scan = static_cast<UB>(m.scan);
  sys_status.play_rate = static_cast<UB>(rate);
  // The layout is changed only when the mode differs, so files of the same format follow each
  // other without a switch.
  if (param != app_vout_get_mode_id()) app_vout_change_gui_layout(param);
}

INT vplay_bar_tick(INT event) {
  const UW dur_ms = vplay_ctx.info.duration_ms;
  // An unknown duration clears the bar, and returning here also keeps the percentage below from
  // dividing by zero.
  if (event == 2 || dur_ms == 0) return app_osd_progress_bar(0, 0, 0);
  if (event != 1) return 0;
  const INT t = AMP_play_get_cur_time();
  if (t <= 0) return 0;
  AMP_gobj_hide(kObjBarLabel);
  AMP_gobj_hide(kObjAnim);
  // Widened to 64 bits because the time in milliseconds times 100 outgrows a signed 32-bit value
  // after about six hours. 30000 of 120000 gives 25; a time past the duration is held at 100.
  const UW pct = static_cast<UW>(static_cast<std::uint64_t>(t) * 100 / dur_ms);
  return app_osd_progress_bar(1, std::min<UW>(pct, 100), 1);
}

INT vplay_running_tick(INT event) {
  // The elapsed time isn't redrawn while a child application is open over the player.
  if (event == 1 && !child_open()) vplay_osd(3);
  return 0;
}

INT vplay_msg_blink_tick(INT event) {
  if (event == 2) {
    vplay_ctx.blink_count = 0;
    AMP_gobj_hide(kObjStatus);
    return 0;
  }
  if (event != 1 || child_open()) return 0;
  ++vplay_ctx.blink_count;
  // Starting from 1, the first tick makes 2 and keeps the text shown, the next makes 3 and hides
  // it, and so on in turn.
  if (vplay_ctx.blink_count & 1) AMP_gobj_hide(kObjStatus);
  else AMP_gobj_show(kObjStatus);
  return 0;
}

INT vplay_trick_interval_cb(INT n, INT a, INT b, INT speed) {
  // Returning here for normal speed and below also keeps k at 1 or more, so the remainder below
  // never divides by zero.
  if (speed <= static_cast<INT>(kNormal)) return 1;
  const INT k = speed >> 8;
  // Within one and a half times n, k itself is used if it divides n, otherwise n. With n 15 the
  // limit is 22: 5x gives 5, while 4x gives 15.
  if (k <= 3 * n / 2) return (n % k) != 0 ? n : k;
  if (k < a / 2) return a;
  if (k < b / 2) return b;
  const INT half = std::max(b / 2, 1);  // a b below 2 would divide by zero
  // Rounds k / half up to whole multiples of b: k 16 with b 10 has half 5, so the factor is 4 and
  // the result 40.
  return b * ((k + half - 1) / half);
}
