// The movie recovery (application 15): repairs the movie a power loss left
// unfinished, after asking when there is an output, and reports the result.
// Only the user's NO deletes the movie; leaving or stopping while the
// question is up keeps it for the next offer.
#include <array>

#include "app/app_pattern.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_apps.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "sys/bootopt.h"
#include "sys/printk.h"

namespace {

constexpr UW kRunning = 0x01;
constexpr UW kQuestionUp = 0x02;
constexpr UW kResultUp = 0x04;
constexpr UW kBusyTimer = 4;
constexpr UW kPlayStop = 0x130;
constexpr UW kTitleDone = 364, kTitleFailed = 365, kTitleNoCard = 59;

const popup_option_t kYes = {60, mvrecover_confirm_yes};
const popup_option_t kNo = {61, mvrecover_confirm_no};
const popup_option_t kSet = {62, mvrecover_result_ok};
// YES stands selected: a recovery without a screen confirms at once.
popup_t g_question = {2, 363, 2, 0, 0, {&kYes, &popup_option_none, &kNo}};
popup_t g_result = {1, kTitleDone, 3, 2, 2, {&popup_option_none, &popup_option_none, &kSet}};
const UW kBusyLabel = 48;
popup_busy_t g_busy = {366, 9, 0, 4, 0, &kBusyLabel};

// The repair and the deletion of the unfinished movie (a test may stand in).
INT (*g_recover)(void) = movie_recover;
INT (*g_discard)(void) = app_video_unsaved_movie_delete;

app_info_t& me() { return app_mvrecover; }
bool has_output() { return app_check_vout_available() != 0; }
bool ready() { return (me().flags & APP_FLAG_READY) != 0; }

void clear_busy_and_request() {
  me().flags &= ~APP_FLAG_BUSY;
  sys_status.mv_recover_pending = 0;
}

void leave() {
  app_handle_pending_requests();
  app_back_to_parent(&me());
}

void open_result(UW title) {
  g_result.title = title;
  // The result takes the question's place: a SET on it must not run the
  // question's YES.
  me().attr = (me().attr & ~kQuestionUp) | kResultUp;
  me().flags |= APP_FLAG_FILE_OP;
  popup_open(&g_result);
}

void stop_busy_popup() {
  app_timer_remove(kBusyTimer, app_busy_anim_tick);
  popup_close(&g_busy);
}

// The repaired movie's thumbnail: its first frame saved through the player.
void make_thumbnail(const char16_t* name) {
  AMP_disp_cmd_c(3);
  AMP_play_open(name, 1);
  dly_tsk(100);
  AMP_play_capture_video(1);
  AMP_play_ctrl(kPlayStop, 0);
  AMP_disp_enable_layer(3);
}

void recovered() {
  std::array<char16_t, 64> name{};
  media_info_t info{};
  const bool ok = AMP_dmf_get_cur_file(2, name.data(), static_cast<int>(name.size())) >= 0 &&
                  AMP_get_media_info(name.data(), &info) == 0;
  if (!ok) {
    if (has_output()) {
      me().attr &= ~kRunning;
      stop_busy_popup();
      clear_busy_and_request();
      open_result(kTitleFailed);
    }
  } else {
    if (bootopt_has("thm_mode", "auto") && sys_status.file_system == 0) make_thumbnail(name.data());
    if (has_output()) {
      me().attr &= ~kRunning;
      popup_close(&g_busy);
      clear_busy_and_request();
      open_result(kTitleDone);
    }
  }
  if (!has_output() || sys_status.mv_recover_auto == 1) {
    clear_busy_and_request();
    app_handle_pending_requests();
    const INT id = app_select_boot_app();
    if (id >= 0) app_request(static_cast<UW>(id));
  }
  me().attr &= ~kRunning;
  app_timer_remove(kBusyTimer, app_busy_anim_tick);
}

// The recovery ended without a movie: the result says so where it can be
// seen, else the application leaves. A recovery that ran by itself has
// nobody to answer the result, so it is answered at once with its
// selection, as every later message would be, and the camera goes on.
void ended_without(UW title) {
  if (has_output() && ready()) {
    clear_busy_and_request();
    me().attr &= ~kRunning;
    open_result(title);
    if (sys_status.mv_recover_auto == 1) popup_msg_on_message(&g_result, HMSG_USER_OK);
  } else {
    clear_busy_and_request();
    leave();
  }
}

// While the question or the result is up it answers first; without a
// screen (or recovering by itself) every message confirms its selection.
INT mvrecover_overlay(UW msg) {
  const UW attr = me().attr;
  if (!(attr & (kQuestionUp | kResultUp))) return -1;
  if (msg == HMSG_LEAVE_REQUEST) {
    // Leaving keeps the movie: it is offered again the next time.
    me().flags &= ~(APP_FLAG_FILE_OP | APP_FLAG_BUSY);
    me().attr &= ~(kQuestionUp | kResultUp);
    popup_hide_all();
    sys_status.mv_recover_pending = 0;
    sys_status.mv_recover_skipped = 1;
    leave();
    return 0;
  }
  popup_t* p = (attr & kQuestionUp) ? &g_question : &g_result;
  const bool asks = has_output() && sys_status.mv_recover_auto == 0;
  if (asks) return popup_msg_on_message(p, msg);
  // Answering at once: the question was never drawn when the recovery runs
  // by itself, so its YES runs here.
  if (popup_current() == nullptr && (attr & kQuestionUp)) return mvrecover_confirm_yes();
  return popup_msg_on_message(p, HMSG_USER_OK);
}

INT mvrecover_dispatch(UW msg) {
  switch (msg) {
    case 0x40030002u:
    case 0x40090000u:
      if (ready() && (me().attr & kRunning)) recovered();
      return 0;
    case 0x40090001u:
      printk("### mv recover failed");
      stop_busy_popup();
      ended_without(kTitleFailed);
      return 0;
    case 0xf0010001u:
      app_card_removed_during_io();
      sys_status.fw_update_pending = 0;
      stop_busy_popup();
      ended_without(kTitleNoCard);
      return 0;
    case 0xf0020004u:
      printk("### mv recover failed");
      sys_status.fw_update_pending = 0;
      if (has_output()) {
        me().flags &= ~APP_FLAG_FILE_OP;
        me().attr &= ~kResultUp;
        popup_hide_all();
      } else {
        clear_busy_and_request();
      }
      leave();
      return 0;
    default:
      break;
  }
  if (msg >= 0x00120000u && msg <= 0x0012001au) {
    if (ready()) return mvrecover_plug_event(msg);
    sys_status.pending_msg = msg;
    return 0;
  }
  return -1;
}

INT mvrecover_fresh_start() {
  me().flags |= APP_FLAG_READY;
  pref_set(pref_f::osd_auto_hide_off, 1);
  app_osd_hide_ctl(1);
  app_overlay_open(&me(), kQuestionUp);
  sys_status.mv_recover_started = 0;
  AMP_config(STM_PLAY, 0x90080000u);
  // Every offer starts on YES, whatever the last answer moved it to.
  g_question.selection = g_question.highlight = 0;
  if (sys_status.mv_recover_auto != 1 && sys_status.mv_recover_followup != 1 && sys_status.car_power != 1) {
    sys_status.mv_recover_auto = 0;
    sys_status.mv_recover_followup = 0;
    popup_open(&g_question);
  } else {
    sys_status.mv_recover_auto = 1;
    sys_status.mv_recover_followup = 0;
    sys_status.mv_recover_followup2 = 0;
    sys_status.car_power = 0;
  }
  return 0;
}

const app_pattern_t kMvrecover = {.rec = &app_mvrecover,
                                  .name = "mvrecover",
                                  .fresh_start = mvrecover_fresh_start,
                                  .amp_mode = APP_PATTERN_NO_CONFIG,
                                  .overlay = mvrecover_overlay,
                                  .dispatch = mvrecover_dispatch};

}  // namespace

app_info_t app_mvrecover = {APP_ID_MV_RECOVER, 1, 0, 0, 0, 0, 0, mvrecover_app_on_message, app_request,
                            mvrecover_app_start, mvrecover_app_stop};

INT mvrecover_app_start(void) { return app_pattern_start(&kMvrecover); }
INT mvrecover_app_on_message(UW msg) { return app_pattern_on_message(&kMvrecover, msg); }

INT mvrecover_app_stop(void) {
  me().flags &= ~(APP_FLAG_FILE_OP | APP_FLAG_BUSY);
  me().attr &= ~(kQuestionUp | kResultUp);
  popup_hide_all();
  popup_close(&g_busy);
  sys_status.first_preview_request = 0;
  pref_set(pref_f::osd_auto_hide_off, 0);
  app_set_indicator(2);
  // Stopped before an answer: the movie stays for the next offer.
  sys_status.mv_recover_pending = 0;
  if (has_output()) {
    printk("auto_mvrecovery_enable=%d", sys_status.mv_recover_auto);
    sys_status.mv_recover_followup = sys_status.mv_recover_auto;
    sys_status.mv_recover_followup2 = sys_status.mv_recover_auto;
  }
  printk("### MV recover finished");
  return 0;
}

INT mvrecover_confirm_yes(void) {
  if (app_card_active_info() == 0) {
    me().attr &= ~kQuestionUp;
    const app_info_t* cur = app_lookup(app_cur_id);
    if (cur != nullptr && cur->on_message != nullptr) cur->on_message(0xf0010001u);
    return 0;
  }
  me().flags |= APP_FLAG_FILE_OP | APP_FLAG_BUSY;
  me().attr = (me().attr & ~kQuestionUp) | kRunning;
  popup_busy_open(&g_busy);
  app_timer_add(kBusyTimer, app_busy_anim_tick);
  g_recover();
  sys_status.mv_recover_started = 1;
  return 0;
}

INT mvrecover_confirm_no(void) {
  me().flags &= ~(APP_FLAG_FILE_OP | APP_FLAG_BUSY);
  me().attr &= ~(kQuestionUp | kResultUp);
  popup_hide_all();
  sys_status.mv_recover_pending = 0;
  g_discard();
  sys_status.mv_recover_started = 1;
  leave();
  return 0;
}

INT mvrecover_result_ok(void) {
  me().flags &= ~APP_FLAG_FILE_OP;
  me().attr &= ~kResultUp;
  popup_hide_all();
  AMP_gobj_reset_osd();
  leave();
  return 0;
}

void mvrecover_set_movie_ops(INT (*recover)(void), INT (*discard)(void)) {
  g_recover = recover != nullptr ? recover : movie_recover;
  g_discard = discard != nullptr ? discard : app_video_unsaved_movie_delete;
}
