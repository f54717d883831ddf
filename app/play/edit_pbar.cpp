// Application 34, the edit play bar. Runs in the Host Control Manager task;
// the player and the movie editor report through HMSG codes.
#include "app/edit_pbar.h"

#include <algorithm>
#include <cstdint>

#include "app/app_pattern.h"
#include "app/apps.h"
#include "app/audio.h"
#include "app/edit_wrap.h"
#include "app/osd_text.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "app/vplay.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/registry.h"
#include "sys/bootopt.h"
#include "sys/printk.h"

// Plays the current clip of the edit list so that the user can mark points in it, then runs a
// crop, partial delete or divide. fresh_start resets the state, the first ready message opens the
// player, and the mark key sets the points and opens the confirmation. Yes stops the player and
// hands the file to the editor, whose answer opens the result popup; OK there returns to the
// browser. pbar_state holds the clip, speed and points, while bits in the application's attr and
// flags decide how a message is handled.
pbar_state_t pbar_state;

namespace {

constexpr int kVideoList = 2;
constexpr UW kReady = 7;
constexpr UW kOpPlay = 310, kOpPlayBack = 311, kOpPause = 312, kOpStep = 303, kOpStop = 304, kOpJump = 320;
constexpr UW kNormal = 0x100, kSlowest = 4, kScan4 = 0x400, kScanMax = 0x4000;
constexpr UW kTimerBar = 1, kTimerBusy = 3;
constexpr UW kObjState = 55, kObjSpeed = 76, kObjElapsed = 20, kObjTotal = 21;
constexpr UW kBitmapPlay = 294;
constexpr UW kEditBrowser = 31;
constexpr UW kStrCrop = 344, kStrDone = 375;
constexpr UW kCrop = 0, kPartialDelete = 1, kDivide = 2;

app_info_t& self() { return editor_video_pbar_app; }
UW& st() { return self().attr; }
bool ready() { return (self().flags & APP_FLAG_READY) != 0; }
void set_busy(bool on) {
  if (on) self().flags |= APP_FLAG_BUSY;
  else self().flags &= ~APP_FLAG_BUSY;
}
bool editing() { return (st() & PBAR_ST_EDITING) != 0; }
// An out-of-range action counts as a crop, which also keeps the title kStrCrop + action() within
// 344 to 346.
UW action() { return sys_status.edit_action <= kDivide ? sys_status.edit_action : kCrop; }

// The editor instance: AVCHD cards edit with the AVCHD one, AVI cards with
// the AVI one, the others with the ISO one.
UW editor_index() {
  if (pref_get(pref_f::file_system) != 0) return 1;
  for (const char* avi : {"dcf_avi_aac", "dcf_avi_ac3", "dcf_avi_adpcm"})
    if (bootopt_has("3lapp", avi)) return 5;
  return 0;
}

// Back to the browser of the edit list; to the opener while that browser
// is not in the table.
void back_to_browser() {
  set_busy(false);
  app_request(app_lookup(kEditBrowser) != nullptr ? kEditBrowser : self().previous);
}

void speed_icon() {
  const UW state = pbar_state.trick == 0 ? 0u : 1u;
  app_osd_show_play_speed(pbar_state.mode == 2 ? 2 : 1, state, pbar_state.speed);
}

// The speed keys double or halve a speed whose normal value is 0x100. Doubling 0x400 gives 0x400
// again unless the clip allows fast scan, and halving 4 gives 4.
UW clamp_speed(UW s) { return std::clamp<UW>(s, kSlowest, pbar_state.fast_scan ? kScanMax : kScan4); }

void play_on(UW speed) {
  pbar_state.trick = 0;
  pbar_state.speed = clamp_speed(speed);
  AMP_play_ctrl(pbar_state.mode == 2 ? kOpPlayBack : kOpPlay, static_cast<VP_INT>(pbar_state.speed));
  speed_icon();
}

// Sends the pause only from the playing state, so mark_point can call this again on a paused clip.
// The speed returns to normal either way.
void pause_normal() {
  if (pbar_state.trick == 0) AMP_play_ctrl(kOpPause, 0);
  pbar_state.trick = 1;
  pbar_state.speed = kNormal;
  speed_icon();
}

UW now_ms() {
  const INT t = AMP_play_get_cur_time();
  return t > 0 ? static_cast<UW>(t) : 0;
}

INT confirm_yes();
INT confirm_no();
INT result_ok();
const popup_option_t kYes{POPUP_LABEL_YES, confirm_yes}, kNo{POPUP_LABEL_NO, confirm_no}, kOk{POPUP_LABEL_OK, result_ok};
const UW kBusyTexts[4] = {48, 48, 48, 48};
popup_busy_t g_busy = {353, 9, 0, 4, 0, kBusyTexts};

// The three presses of the mark key: A, then B (not for a divide), then
// the confirmation.
void mark_point() {
  if (!(st() & PBAR_ST_POINT_A)) {
    pbar_popup_confirm.title = kStrCrop + action();
    // A divide pauses before the time is read below; the other actions leave playback as it is, so
    // that it can run on to point B.
    if (action() == kDivide) pause_normal();
    pbar_state.point_a = now_ms();
    app_edit_set_param(editor_index(), pbar_state.point_a);
    printk("point_a_time=%d", static_cast<int>(pbar_state.point_a));
    st() |= PBAR_ST_POINT_A;
    return;
  }
  if (action() != kDivide && !(st() & PBAR_ST_POINT_B)) {
    const UW b = now_ms();
    // B equal to A would leave an empty range, so the press is refused with a beep and the next
    // one tries again.
    if (b == pbar_state.point_a) {
      app_beep(4);
      return;
    }
    pbar_state.point_b = b;
    app_edit_set_param2(editor_index(), b);
    printk("point_b_time=%d", static_cast<int>(b));
    st() |= PBAR_ST_POINT_B;
    pause_normal();
    return;
  }
  pause_normal();
  AMP_gobj_cmd_15(0);
  app_overlay_open(&self(), PBAR_ST_CONFIRM);
  // Entry 2 of the option list is kNo, so the popup starts on No.
  pbar_popup_confirm.selection = pbar_popup_confirm.highlight = 2;
  popup_open(&pbar_popup_confirm);
}

INT confirm_yes() {
  app_timer_remove(kTimerBar, pbar_tick);
  AMP_play_ctrl(kOpStop, 1);
  app_overlay_close(&self(), PBAR_ST_CONFIRM);
  st() &= ~0x66u;
  st() |= PBAR_ST_EDITING;
  // Makes dispatch ignore the mark key until editor_video_pbar_stop clears this bit.
  self().flags |= 0x40u;
  AMP_gobj_cmd_15(0);
  popup_busy_open(&g_busy);
  app_timer_add(kTimerBusy, app_busy_anim_tick);
  AMP_dmf_get_cur_file(kVideoList, pbar_state.name, 64);
  pbar_state.name[63] = 0;
  const UW ed = editor_index();
  VP_INT rec[3] = {reinterpret_cast<VP_INT>(pbar_state.name), amp_ids.stream_fio, amp_ids.stream_fio};
  app_edit_get_state_12(ed);
  app_edit_cmd(ed, 0xbb000011u, reinterpret_cast<VP_INT>(rec));
  // The file has been handed over the same way for each action; only this last command differs.
  // The default is the crop.
  switch (action()) {
    case kPartialDelete: app_edit_cmd_29(ed); break;
    case kDivide: app_edit_cmd(ed, 0xbb000022u); break;
    default: app_edit_cmd_23(ed); break;
  }
  return 0;
}

INT confirm_no() {
  app_overlay_close(&self(), PBAR_ST_CONFIRM);
  AMP_gobj_cmd_16(0);
  back_to_browser();
  return 0;
}

INT result_ok() {
  app_overlay_close(&self(), PBAR_ST_RESULT);
  back_to_browser();
  return 0;
}

// The editor's answer: its text in the result popup.
void edit_result(UW msg) {
  // The low half of the message picks the text: 0x40090002 gives 377, and a code above 5, such as
  // 0x40090009, falls back to 376.
  const UW n = msg & 0xffffu;
  pbar_popup_result.title = n <= 5 ? kStrDone + n : kStrDone + 1;
  app_timer_remove(kTimerBusy, app_busy_anim_tick);
  popup_close(&g_busy);
  // Has to be cleared before the result popup takes keys, because overlay tests this bit first and
  // would swallow them.
  st() &= ~PBAR_ST_EDITING;
  app_overlay_open(&self(), PBAR_ST_RESULT);
  pbar_popup_result.selection = pbar_popup_result.highlight = 0;
  popup_open(&pbar_popup_result);
}

// While an edit runs, only the editor's answer, 0x4009 in the upper half, has an effect; other
// messages are consumed. Otherwise the popup gets the message, and -1 reports that it did not
// handle it.
INT overlay(UW msg) {
  if (editing()) {
    printk("editor_video_pbar_on_message(%x)", static_cast<unsigned>(msg));
    if ((msg & 0xffff0000u) == 0x40090000u) edit_result(msg);
    return 0;
  }
  popup_t* p = (st() & PBAR_ST_RESULT) ? &pbar_popup_result : &pbar_popup_confirm;
  return popup_msg_on_message(p, msg) == 0 ? 0 : -1;
}

void first_ready() {
  self().flags |= APP_FLAG_READY;
  AMP_dmf_get_cur_file(kVideoList, pbar_state.name, 64);
  pbar_state.name[63] = 0;
  set_busy(true);
  pbar_play(1);
}

INT dispatch(UW msg) {
  if (msg == kReady) {
    // first_ready sets the flag, so later ready messages do nothing; stop clears it, and the next
    // start opens the clip again.
    if (!ready()) first_ready();
    return 0;
  }
  const bool at_end = (st() & PBAR_ST_END) != 0;
  switch (msg) {
    case 0x40040003u:
      st() |= PBAR_ST_STARTED;
      app_timer_add(kTimerBar, pbar_tick);
      return 0;
    case 0x40040001u:
      st() |= PBAR_ST_END;
      pbar_osd(3);
      pbar_tick(1);
      return 0;
    case 0x40040004u: return 0;
    case 0xfffe0001u:
      // Reversing the direction is allowed at the end of the clip, and clearing this bit makes the
      // speed and pause keys work again.
      st() &= ~PBAR_ST_END;
      pbar_state.mode = pbar_state.mode == 2 ? 1 : 2;
      play_on(kNormal);
      return 0;
    case 0xfffe0002u:
      if (!at_end) play_on(pbar_state.speed / 2);
      return 0;
    case 0xfffe0003u:
      if (!at_end) play_on(pbar_state.speed * 2);
      return 0;
    case 0xfffe0000u:
      if (at_end) return 0;
      if (pbar_state.trick == 0) {
        pause_normal();
      } else {
        pbar_state.trick = 2;
        if (pbar_state.mode != 1) AMP_play_ctrl(kOpStep, 1);
        dly_tsk(200);
        speed_icon();
      }
      return 0;
    case 0xfffe0011u:
      if (at_end) return 0;
      // The first press brings a paused or scanning clip back to normal play; at normal speed it
      // leaves the page.
      if (pbar_state.trick != 0 || pbar_state.speed != kNormal) play_on(kNormal);
      else back_to_browser();
      return 0;
    case 0xfffe000cu:
      if (app_cur_id == self().id && !(self().flags & 0x40u)) mark_point();
      return 0;
    case 0xfffe001cu: app_osd_cycle_display_mode(); return 0;
    case 0xfffe0010u:
      // A running edit is not interrupted; the pending application is dropped instead.
      if (!editing()) back_to_browser();
      else sys_status.pending_app = 0;
      return 0;
    case 0xf0010001u:
      printk("Illegal operation: Remove card during IO/busy");
      app_osd_show_card_status();
      [[fallthrough]];
    case 0xf0020004u:
      // This way out is taken even during an edit, and leads to the opener rather than the edit
      // browser.
      set_busy(false);
      st() &= ~(PBAR_ST_CONFIRM | PBAR_ST_RESULT);
      app_request(self().previous);
      return 0;
    case 0xf0020001u:
      if (!editing()) {
        set_busy(false);
        app_request(self().previous);
      } else {
        sys_status.pending_app = 0;
      }
      return 0;
    default: dly_tsk(0); return 0;
  }
}

INT fresh_start() {
  sys_status.player_active = 1;
  AMP_config(STM_PLAY, STM_VIDEO_PLYR);
  // Reset before anything is drawn, so that no points, speed or duration of the previous clip
  // carry over.
  pbar_state = pbar_state_t{};
  pbar_osd(0);
  return 0;
}

const app_pattern_t kPattern = {&editor_video_pbar_app, "Video Player", nullptr, fresh_start, nullptr,
                                APP_PATTERN_NO_CONFIG, 0, 0, nullptr, 0, overlay, nullptr, dispatch};

}  // namespace

// mark_point replaces the title on the first press. The blank middle entry keeps No at index 2.
popup_t pbar_popup_confirm = {POPUP_KIND_TWO, kStrCrop, 2, 2, 2, {&kYes, &popup_option_none, &kNo}};
popup_t pbar_popup_result = {POPUP_KIND_ONE, kStrDone, 3, 0, 0, {&kOk, &popup_option_none, &popup_option_none}};

app_info_t editor_video_pbar_app = {34, 1, 0, 0, 0, 0, 0, editor_video_pbar_on_message, app_request,
                                    editor_video_pbar_start, editor_video_pbar_stop};

INT editor_video_pbar_on_message(UW msg) { return app_pattern_on_message(&kPattern, msg); }

INT editor_video_pbar_start(void) { return app_pattern_start(&kPattern); }

INT editor_video_pbar_stop(void) {
  pbar_osd(2);
  app_timer_remove(kTimerBar, pbar_tick);
  // Either timer may be running, depending on whether a clip or an edit was under way, so both go
  // before the state is cleared.
  app_timer_remove(kTimerBusy, app_busy_anim_tick);
  popup_hide_all();
  pbar_stop_play(0);
  sys_status.player_active = 0;
  self().flags &= ~(APP_FLAG_READY | 0x04u | 0x40u);
  st() = 0;
  return app_pattern_stop(&kPattern);
}

// Mode 0 resets the display, 1 shows the play objects, 2 hides them and the bar, and 3 refreshes
// the elapsed time. Mode 3 also stores elapsed_s, the jump target pbar_play uses for a paused
// clip.
INT pbar_osd(UW mode) {
  switch (mode) {
    case 0:
      AMP_gobj_set_bitmap(kObjState, kBitmapPlay);
      app_osd_show_play_speed(1, 0, kNormal);
      app_osd_set_play_time(0);
      app_osd_set_play_duration(0);
      return 0;
    case 1:
      for (UW o : {kObjState, kObjSpeed, kObjElapsed, kObjTotal}) AMP_gobj_show(o);
      return 0;
    case 2:
      for (UW o : {kObjState, kObjSpeed, kObjElapsed, kObjTotal}) AMP_gobj_hide(o);
      app_osd_progress_bar(0, 0, 0);
      return 0;
    case 3:
      pbar_state.elapsed_s = now_ms() / 1000;
      app_osd_set_play_time(pbar_state.elapsed_s);
      return 0;
    default: dly_tsk(0); return 0;
  }
}

INT pbar_tick(INT event) {
  if (event == 2) return app_osd_progress_bar(0, 0, 0);
  if (event != 1) return 0;
  if (self().child == 0) pbar_osd(3);
  const UW dur = pbar_state.duration_s * 1000;
  // A clip shorter than a second has duration_s 0, which would divide by zero below.
  if (dur == 0) return 0;
  const auto pct = static_cast<UW>(std::uint64_t{now_ms()} * 100 / dur);
  // The duration was cut to whole seconds, so the end can exceed 100: 10900 ms into a clip stored
  // as 10 s gives 109, capped to 100.
  return app_osd_progress_bar(1, std::min<UW>(pct, 100), 1);
}

// Mode 1 plays forward from a fresh open at normal speed; other modes reopen the clip with the
// speed and pause state kept in pbar_state. Returns -1 when the media info or the open fails.
INT pbar_play(UW mode) {
  char line[64];
  std::size_t i = 0;
  for (; i + 1 < sizeof line && pbar_state.name[i]; ++i)
    line[i] = pbar_state.name[i] < 0x80 ? static_cast<char>(pbar_state.name[i]) : '?';
  line[i] = 0;
  printk("Start playing %s", line);
  media_info_t m{};
  if (AMP_get_media_info(pbar_state.name, &m) < 0) return -1;
  vplay_apply_layout(&m);
  pbar_state.duration_s = m.duration_ms / 1000;
  // Has to be set before the speed, as clamp_speed takes its upper limit from it.
  pbar_state.fast_scan = m.fast_scan;
  app_osd_set_play_duration(static_cast<INT>(pbar_state.duration_s));
  pbar_osd(1);
  if (mode == 1) {
    pbar_state.mode = 1;
    if (AMP_play_open(pbar_state.name, 1) == -1) return -1;
    play_on(kNormal);
    return 0;
  }
  pbar_state.speed = clamp_speed(pbar_state.speed);
  if (AMP_play_open(pbar_state.name, 3) == -1) return -1;
  if (pbar_state.trick == 0) return AMP_play_ctrl(kOpPlay, static_cast<VP_INT>(pbar_state.speed));
  AMP_play_ctrl(kOpJump, static_cast<VP_INT>(pbar_state.elapsed_s * 1000));
  return AMP_play_ctrl(kOpPlayBack, static_cast<VP_INT>(pbar_state.speed));
}

// keep goes to the player unchanged; only 0 also hides the play objects and the bar. The result is
// the player's answer.
INT pbar_stop_play(UW keep) {
  app_timer_remove(kTimerBar, pbar_tick);
  const INT r = AMP_play_ctrl(kOpStop, static_cast<VP_INT>(keep));
  if (keep == 0) pbar_osd(2);
  st() &= ~0x66u;
  return r;
}
