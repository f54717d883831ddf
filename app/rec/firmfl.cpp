// The firmware update (application 14): asks first when there is an output,
// then updates from "zozaz.bin" in the root of the active card through the
// asynchronous operation manager, with a busy popup while it runs.
#include <array>

#include "app/app_pattern.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_apps.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_usb.h"
#include "mw/async_op.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace {

constexpr UW kConfirmUp = 0x01;
constexpr UW kRunning = 0x02;
constexpr UW kBusyTimer = 4;
constexpr UW kPlayStop = 0x130;

const popup_option_t kYes = {60, firmfl_confirm_yes};
const popup_option_t kNo = {61, firmfl_confirm_no};
popup_t g_confirm = {2, 341, 2, 2, 2, {&kYes, &popup_option_none, &kNo}};
const UW kBusyLabel = 48;
popup_busy_t g_busy = {351, 9, 0, 4, 0, &kBusyLabel};

// 1 from the start of the asynchronous update to its answer.
UW g_update_running = 0;
// The update's number in the manager's queue; not queued when Firmfl
// answered its own failure (no active card, a refused request).
std::uint32_t g_update_op = 0;
bool g_update_queued = false;
std::array<char16_t, 64> g_path{};

app_info_t& me() { return app_firmfl; }

// The update's end, done or failed: the busy popup and its animation go.
void end_running() {
  me().flags &= ~APP_FLAG_BUSY;
  me().attr &= ~(kConfirmUp | kRunning);
  app_timer_remove(kBusyTimer, app_busy_anim_tick);
  popup_close(&g_busy);
  sys_status.fw_update_pending = 0;
  g_update_running = 0;
}

void updated() {
  end_running();
  ff_remove(g_path.data());
  pref_set(pref_f::default_reset, 1);
  pref_save();
  if (app_check_vout_available()) hmi_send_msg(0xfffe0f15u);
  else AMP_sys_cmd_33();
}

void failed() {
  end_running();
  app_status_msg_show(22, 1);
  app_handle_pending_requests();
  app_back_to_parent(&me());
}

void abort_update() {
  sys_status.fw_update_pending = 0;
  popup_hide_all();
  me().attr &= ~kConfirmUp;
  me().flags &= ~APP_FLAG_BUSY;
  AMP_play_ctrl(kPlayStop, 0);
  app_back_to_parent(&me());
}

INT firmfl_overlay(UW msg) { return (me().attr & kConfirmUp) ? popup_msg_on_message(&g_confirm, msg) : -1; }

INT firmfl_dispatch(UW msg) {
  switch (msg) {
    // The end of every asynchronous file operation arrives so, an earlier
    // one's too, while the update still runs: only the update's own answer
    // counts, whichever result this message is.
    case MW_MSG_OP_DONE:
    case MW_MSG_OP_FAILED: {
      if (g_update_running != 1) return 0;
      std::uint32_t answer = MW_MSG_OP_FAILED;
      if (g_update_queued && mw_async_op_answer(g_update_op, &answer) != 0) return 0;
      if (answer != MW_MSG_OP_DONE) failed();
      else if (me().flags & APP_FLAG_READY) updated();
      return 0;
    }
    case 0xf0010001u:
      app_card_removed_during_io();
      // A running update is not left behind: it answers first.
      if (g_update_running == 0) abort_update();
      return 0;
    case 0xf0020003u:
    case 0xf0020004u:
      if (g_update_running == 0) abort_update();
      return 0;
    default:
      break;
  }
  if (msg >= 0x00120000u && msg <= 0x00120014u) {
    if (me().flags & APP_FLAG_READY) return firmfl_plug_event(msg);
    sys_status.pending_msg = msg;
    return 0;
  }
  return -1;
}

const app_pattern_t kFirmfl = {.rec = &app_firmfl,
                               .name = "Firmfl",
                               .amp_mode = APP_PATTERN_NO_CONFIG,
                               .overlay = firmfl_overlay,
                               .dispatch = firmfl_dispatch};

}  // namespace

app_info_t app_firmfl = {APP_ID_FW_UPDATE, 1, 0, 0, 0, 0, 0, firmfl_app_on_message, app_request, firmfl_app_start,
                         firmfl_app_stop};

INT firmfl_app_start(void) {
  if (!(me().flags & APP_FLAG_INITIALISED)) me().flags |= APP_FLAG_INITIALISED;
  if (!(me().flags & APP_FLAG_STARTED)) me().flags |= APP_FLAG_STARTED | APP_FLAG_READY;
  app_void_hook("UPg");
  AMP_disp_cmd_c(1);  // the output layer off
  pref_set(pref_f::osd_auto_hide_off, 1);
  app_osd_hide_ctl(1);
  sys_status.fw_update_pending = 1;
  app_overlay_open(&me(), kConfirmUp);
  if (app_check_vout_available() == 0) return firmfl_confirm_yes();
  // Every question starts on NO, whatever the last answer moved it to.
  g_confirm.selection = g_confirm.highlight = 2;
  popup_open(&g_confirm);
  return 0;
}

INT firmfl_app_on_message(UW msg) { return app_pattern_on_message(&kFirmfl, msg); }

INT firmfl_app_stop(void) {
  if (me().attr & kConfirmUp) {
    me().attr &= ~kConfirmUp;
    popup_hide_all();
  }
  me().flags &= ~APP_FLAG_FILE_OP;
  pref_set(pref_f::osd_auto_hide_off, 0);
  const W mode = pref_get(pref_f::mode);
  if (mode == 3 || mode == 4) AMP_disp_enable_layer(1);
  return 0;
}

INT firmfl_confirm_yes(void) {
  me().attr = (me().attr & ~kConfirmUp) | kRunning;
  popup_busy_open(&g_busy);
  app_timer_add(kBusyTimer, app_busy_anim_tick);
  me().flags |= APP_FLAG_BUSY;
  const INT letter = app_card_active_info();
  g_update_running = 1;
  g_update_queued = false;
  if (letter != 0) {
    g_path = app_drive_path(static_cast<char>(letter), APP_FW_FILE);
    g_update_queued =
        mw_async_op_cmd_numbered(MW_ASYNC_FW_UPDATE, 0, reinterpret_cast<VP_INT>(g_path.data()), &g_update_op) >= 0;
    if (g_update_queued) return 0;
  }
  // No active card, or the request was refused: nothing would answer, so
  // the failure comes as the update's own (through the loop, not inside
  // the start that may have called this).
  hmi_send_msg(MW_MSG_OP_FAILED);
  return 0;
}

INT firmfl_confirm_no(void) {
  me().attr &= ~kConfirmUp;
  me().flags &= ~APP_FLAG_BUSY;
  sys_status.fw_update_pending = 0;
  app_back_to_parent(&me());
  return 0;
}
