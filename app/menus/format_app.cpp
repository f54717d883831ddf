// The format application (11): "FORMAT MEMORY CARD?" (or the cluster
// size's "FORMAT PARAMETER IS NOT OPTIMUM!"), "ALL FILES WILL BE
// DELETED!", the format of the active drive with the progress popup, then
// "FORMAT SUCCESSFUL." or "FORMAT FAILED!" and the return to the camera
// mode's application. The format runs in the middleware's asynchronous
// task; its end comes back as 0x40060000 or 0x40060001.
#include "app/format_app.h"

#include <array>

#include "app/capture.h"
#include "app/card.h"
#include "app/hmsg.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_apps.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "sys/bootopt.h"
#include "sys/printk.h"

namespace {

constexpr UW kStartedOnce = 0x02;
constexpr UW kTitleAsk = 126, kTitleNotOptimum = 128, kTitleSure = 127;
constexpr UW kTitleFailed = 129, kTitleNoCard = 59, kTitleDone = 131, kTitleBusy = 351;
constexpr UW kMarkTimer = 3, kTitleTimer = 2;
constexpr UW kPlayStop = 304;
constexpr UW kImagePlayer = 23;
constexpr UW kFirstIndex = 0x40ca0000u;  // directory 101, file 0, bit 30
constexpr UW kMsgFormatDone = 0x40060000u, kMsgFormatFailed = 0x40060001u;
constexpr UW kCardGone = 0xf0010001u, kCardInsertDone = 0xf0020003u, kCardRemoved = 0xf0020004u;

const popup_option_t kYes1 = {POPUP_LABEL_YES, format_q1_yes};
const popup_option_t kYes2 = {POPUP_LABEL_YES, format_q2_yes};
const popup_option_t kNo = {POPUP_LABEL_NO, format_no};
const popup_option_t kFailSet = {POPUP_LABEL_SET, format_fail_ok};
const popup_option_t kDoneOk = {POPUP_LABEL_OK, format_done_ok};

popup_t g_q1 = {POPUP_KIND_TWO, kTitleAsk, 2, 2, 2, {&kYes1, &popup_option_none, &kNo}};
popup_t g_q2 = {POPUP_KIND_TWO, kTitleSure, 2, 2, 2, {&kYes2, &popup_option_none, &kNo}};
popup_t g_fail = {POPUP_KIND_ONE, kTitleFailed, 3, 2, 2, {&popup_option_none, &popup_option_none, &kFailSet}};
popup_t g_done = {POPUP_KIND_ONE, kTitleDone, 3, 2, 2, {&popup_option_none, &popup_option_none, &kDoneOk}};
const UW kBlankLabel = POPUP_LABEL_BLANK;
popup_busy_t g_busy = {kTitleBusy, 9, 0, 4, 0, &kBlankLabel};

app_info_t& me() { return app_format; }
UW& word() { return app_format.attr; }

void open_question(popup_t& p, UW bit) {
  word() |= bit;
  p.selection = p.highlight = 2;  // NO
  popup_open(&p);
}

void open_failure(UW title) {
  word() |= FORMAT_FAIL_UP;
  g_fail.title = title;
  popup_open(&g_fail);
}

void stop_progress() {
  app_timer_remove(kTitleTimer, format_title_tick);
  app_timer_remove(kMarkTimer, format_mark_tick);
  popup_close(&g_busy);
}

// The image player's popup that a format takes the place of.
void close_image_player_popup() {
  app_info_t* player = app_lookup(kImagePlayer);
  if (player == nullptr || !(player->attr & 0x01u)) return;
  player->attr &= ~0x01u;
}

// The drive formatted is the middleware's root again: its DMF tables are
// built afresh on the empty volume.
void activate_drive() {
  const INT act = app_card_act();
  if (act <= 0 || AMP_sys_cmd_84() != act - 1) return;
  AMP_sys_cmd_83(0xffffffffu);
  std::array<char16_t, 3> root{u'A', u':', 0};
  root[0] = static_cast<char16_t>(u'A' + act - 1);
  if (AMP_sys_cmd_82(root.data()) < 0) sys_status.card_ready_state = 2;
}

void format_done() {
  word() &= ~FORMAT_RUNNING;
  me().flags &= ~APP_FLAG_BUSY;
  activate_drive();
  sys_status.dmf_video_last_protect_index = 0;
  sys_status.locked_files_number = 0;
  sys_status.too_many_files_resume_valid = 0;
  sys_status.overwritable_need_to_update = 1;
  AMP_clear_saved_movie_file();
  app_card_check_format();
  word() |= FORMAT_DONE_UP;
  stop_progress();
  popup_open(&g_done);
  if (pref_get(pref_f::dmf_cfg_flag) == 1) {
    pref_set(pref_f::dmf_video_last_index, static_cast<W>(kFirstIndex));
    pref_set(pref_f::dmf_photo_last_index, static_cast<W>(kFirstIndex));
    pref_set(pref_f::dmf_sound_last_index, static_cast<W>(kFirstIndex));
    pref_save();
    AMP_dmf_set_cur_id(2, static_cast<VP_INT>(kFirstIndex));
    AMP_dmf_set_cur_id(0, static_cast<VP_INT>(kFirstIndex));
    AMP_dmf_set_cur_id(1, static_cast<VP_INT>(kFirstIndex));
    printk("format :last video index is %d ", static_cast<int>(kFirstIndex));
    printk("format :last photo index is %d ", static_cast<int>(kFirstIndex));
  }
}

// Nonzero when the card check finds no usable card (the application then
// leaves and the message goes on).
INT format_failed() {
  word() &= ~FORMAT_RUNNING;
  me().flags &= ~APP_FLAG_BUSY;
  const INT check = app_card_check_format();
  app_set_photo_quality_control();
  app_osd_show_photo_count(nullptr);
  stop_progress();
  if (check != 0) {
    app_return_to_camera();
    return check;
  }
  open_failure(kTitleFailed);
  return 0;
}

}  // namespace

app_info_t app_format = {APP_ID_FORMAT, 2, 0, 0, 0, 0, 0, format_app_on_message, app_request, format_app_start,
                         format_app_stop};

const popup_t* format_popup_q1(void) { return &g_q1; }
const popup_busy_t* format_popup_busy(void) { return &g_busy; }

INT format_app_start(void) {
  me().flags |= kStartedOnce;
  if (!(me().flags & APP_FLAG_STARTED)) {
    me().flags |= APP_FLAG_STARTED;
    g_q1.title = kTitleAsk;
  }
  if (sys_status.card_small_cluster == 1) {
    g_q1.title = kTitleNotOptimum;
    sys_status.card_small_cluster = 0;
    sys_status.format_pending = 0;
  }
  pref_set(pref_f::osd_auto_hide_off, 1);
  app_osd_hide_ctl(1);
  open_question(g_q1, FORMAT_Q1_UP);
  me().flags |= APP_FLAG_READY;
  return 0;
}

INT format_q1_yes(void) {
  word() &= ~FORMAT_Q1_UP;
  return app_format_confirm();
}

INT format_no(void) {
  word() &= ~(FORMAT_Q1_UP | FORMAT_Q2_UP);
  app_return_to_camera();
  return 0;
}

INT format_q2_yes(void) {
  word() &= ~FORMAT_Q2_UP;
  return app_format_run();
}

INT format_fail_ok(void) { return app_format_popup_cancel(); }
INT format_done_ok(void) { return app_format_popup_done(); }

INT app_format_confirm(void) {
  open_question(g_q2, FORMAT_Q2_UP);
  return 0;
}

INT app_format_run(void) {
  if (app_card_act() <= 0) {
    // No card to format: the application hears of its removal instead.
    app_info_t* cur = app_lookup(app_cur_id);
    if (cur != nullptr && cur->on_message != nullptr) cur->on_message(kCardGone);
    return 0;
  }
  app_timer_reset();
  if (pref_get(pref_f::mode) == 3) AMP_play_ctrl(kPlayStop, 0);
  close_image_player_popup();
  if (app_card_format_active() < 0) {
    open_failure(kTitleFailed);
    return -1;
  }
  word() |= FORMAT_RUNNING;
  popup_busy_open(&g_busy);
  app_timer_add(kMarkTimer, format_mark_tick);
  app_timer_add(kTitleTimer, format_title_tick);
  me().flags |= APP_FLAG_BUSY;
  return 0;
}

INT format_mark_tick(INT event) {
  if (event == 1) popup_busy_step_dots(&g_busy);
  return 0;
}

INT format_title_tick(INT event) {
  if (event == 1) popup_busy_step_text(&g_busy);
  return 0;
}

INT app_return_to_camera(void) {
  INT id = -1;
  const W dsc = pref_get(pref_f::dsc_type);
  const W mode = pref_get(pref_f::mode);
  if (dsc == 1) id = 3;
  else if (dsc != 0) id = -1;
  else if (mode == 3) id = static_cast<INT>(sys_status.thumb_app_id);
  else if (mode == 4) id = 38;
  else if (sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19) id = 17;
  else if (sys_status.avin_plugin_flag != 0) id = 18;
  else if (bootopt_has("3lapp", "rec_voice")) id = 19;
  if (id < 0) return -1;
  // An application this build lacks would leave the format application up
  // with nothing on the screen: the parent takes over instead.
  if (app_lookup(static_cast<UW>(id)) == nullptr) {
    app_request(static_cast<UW>(id));
    app_back_to_parent(&me());
    return id;
  }
  app_request(static_cast<UW>(id));
  return id;
}

INT app_format_popup_done(void) {
  word() &= ~(FORMAT_DONE_UP | FORMAT_Q1_UP | FORMAT_Q2_UP);
  app_return_to_camera();
  return 0;
}

INT app_format_popup_cancel(void) {
  word() &= ~FORMAT_FAIL_UP;
  app_return_to_camera();
  return 0;
}

INT format_app_on_message(UW msg) {
  INT r = -1;
  if (word() & FORMAT_FAIL_UP) r = popup_msg_on_message(&g_fail, msg);
  else if (word() & FORMAT_DONE_UP) r = popup_msg_on_message(&g_done, msg);
  if (word() & FORMAT_RUNNING) {
    r = 0;
    if (msg == kMsgFormatDone) {
      format_done();
    } else if (msg == kMsgFormatFailed) {
      const INT check = format_failed();
      if (check != 0) r = check;
    }
  }
  if (r != 0) {
    if (word() & FORMAT_Q2_UP) r = popup_msg_on_message(&g_q2, msg);
    else if (word() & FORMAT_Q1_UP) r = popup_msg_on_message(&g_q1, msg);
  }
  if (r == 0) return 0;
  if (msg == kCardGone || msg == kCardInsertDone || msg == kCardRemoved) {
    if (!(me().flags & APP_FLAG_READY)) return r;
    if (!(word() & (FORMAT_Q1_UP | FORMAT_DONE_UP)) && msg == kCardInsertDone) {
      // The notice takes the second question's place: its OK must not
      // reach the question afterwards.
      word() &= ~FORMAT_Q2_UP;
      open_failure(kTitleNoCard);
    } else {
      app_return_to_camera();
    }
    return r;
  }
  if (msg == HMSG_DCF_DRIVE_ACTIVATED) {
    sys_status.card_ready_state = 1;
    return r;
  }
  const app_info_t* parent = me().parent != APP_ID_ROOT ? app_lookup(me().parent) : nullptr;
  return parent != nullptr && parent->on_message != nullptr ? parent->on_message(msg) : r;
}

INT format_app_stop(void) {
  if (word() & (FORMAT_Q1_UP | FORMAT_Q2_UP)) {
    word() &= ~(FORMAT_Q1_UP | FORMAT_Q2_UP);
    popup_redraw();
  } else if (word() & (FORMAT_FAIL_UP | FORMAT_DONE_UP)) {
    word() &= ~(FORMAT_FAIL_UP | FORMAT_DONE_UP);
    popup_redraw();
  }
  if (app_info_t* player = app_lookup(kImagePlayer); player != nullptr && (player->attr & 0x01u)) {
    close_image_player_popup();
    app_timer_reset();
  }
  AMP_gobj_hide_all();
  pref_set(pref_f::osd_auto_hide_off, 0);
  AMP_gobj_reset_osd();
  return 0;
}
