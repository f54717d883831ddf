// The Host Control Manager task: start-up of the applications and the main
// message loop that hands every HMI message to the current application.
#include "app/hcm.h"

#include "app/app.h"
#include "app/card.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "sys/gps.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// Creates one task that runs the application start-up once and then loops without end. Each pass
// adjusts the auto-off and LCD timers for the current application, waits for a message, rewrites
// key codes by the key block and backlight state, and offers the result to app_sys_msg; only if
// that returns 0 does the application's on_message get it. app_cur_id is looked up again at each
// stage instead of being carried along. Beside the loop, a cyclic handler compares the GPS speed
// with the preference limit.
struct {
  alignas(8) UB stack[HCM_STACK_SIZE];
  UW ready;
} g_task_area;
ID g_task_id = 0;

// The over-speed state of the 1000 ms handler.
UB g_over_speed = 0;

bool is_key(UW m) { return hmsg_family(m) == HMSG_FAM_USER; }
// Key releases (0xfffea000 upwards) and codes such as 0xfffe7777 lie above this range, so they
// neither beep nor fall under app_key_block.
bool is_plain_key(UW m) { return m >= 0xfffe0000u && m <= 0xfffe0fffu; }

bool no_beep_key(UW m) {
  switch (m) {
    case 0xfffe000au: case 0xfffe000cu: case 0xfffe000du: case 0xfffe000eu:
    case 0xfffe0039u: case 0xfffe0045u: case 0xfffe004cu: case 0xfffe004fu:
      return true;
    default:
      return false;
  }
}

// Keys that keep their code while the LCD backlight is off.
bool wakes_unchanged(UW m) {
  switch (m) {
    case 0xfffe000cu: case 0xfffe001bu: case 0xfffe002du: case 0xfffe004cu:
    case 0xfffe0050u: case 0xfffea00cu: case 0xfffea01bu:
      return true;
    default:
      return false;
  }
}

bool is_activity(UW m) {
  const UW fam = hmsg_family(m);
  if (fam == HMSG_FAM_USER) return m != HMSG_USER_RECORD && m != HMSG_USER_PLAYBACK;
  return fam == HMSG_FAM_JACK || fam == HMSG_FAM_USB || m == HMSG_MODE_KEY_RECORDING ||
         m == HMSG_LOCKED_FILES_OVER_LIMIT;
}

// Runs in handler context every second: only calls that never wait.
void over_speed_handler(VP_INT) {
  const W limit = pref_get(pref_f::stamp_speed_off_limit);
  gps_info_t gi{};
  gps_get_info(&gi);
  // Leaving here keeps g_over_speed as it was, so losing the position while over the limit does
  // not cause a second signal when it returns.
  if (gi.position_flag == 0 || limit == 0) return;
  const UB state = static_cast<double>(limit) < gi.speed ? 1 : 0;
  // Signals only on the change from 0 to 1. With a limit of 100, speeds 100, 101, 105, 99, 101
  // give states 0, 1, 1, 0, 1 and two signals.
  if (state != g_over_speed && state == 1) app_set_indicator(0x33);
  g_over_speed = state;
}

void start_services(void) {
  app_card_set_stk_param();
  mw_recorder_cmd(0xba00800du, 0, 0);
  app_battery_sample();
  T_CCYC cc{TA_HLNG | TA_STA, 0, over_speed_handler, 1000, 0};
  if (acre_cyc(&cc) <= 0) printk("hcm: no cyclic handler for the speed check");
  app_osd_hide_ctl(0);
}

}  // namespace

UW app_key_block = 0;

ID hcm_task_id(void) { return g_task_id; }
UW hcm_ready(void) { return g_task_area.ready; }

void app_reset(void) {
  g_task_id = 0;
  g_task_area.ready = 0;
  g_over_speed = 0;
  app_card_reset();
  app_card_event_rank_reset();
}

// Returns 0 even if the task cannot be created; hcm_task_id() then stays 0, and the buttons are
// still initialised.
INT hcm_init(void) {
  T_CTSK ct{TA_HLNG | TA_ACT, 0, hcm_task, HCM_TASK_PRI, HCM_STACK_SIZE, g_task_area.stack};
  const ER_ID id = acre_tsk(&ct);
  if (id > 0) {
    g_task_id = static_cast<ID>(id);
    task_set_name(g_task_id, "Host Control Manager");
  } else {
    printk("hcm_init: cannot create the Host Control Manager (%d)", static_cast<int>(id));
  }
  app_button_init();
  return 0;
}

void hcm_task(VP_INT) {
  printk("Host control manager ready");
  // Set before the start-up runs, so hcm_ready() tells that the task has begun, not that app_init
  // has finished.
  g_task_area.ready = 1;
  hcm_main_loop();
}

void hcm_main_loop(void) {
  app_log_time("@@@@@@@@@@@@@@@  App start to init ");
  app_start();
  app_log_time("@@@@@@@@@@@@@@@@@@@@  App boot DSP ");
  AMP_gobj_reset_osd();
  app_init();
  // The "apps" shell command is not registered in this configuration.
  app_log_time("@@@@@@@@@@@@@@@  App start to handle messages ");
  start_services();
  hcm_message_loop();
}

void hcm_message_loop(void) {
  for (;;) hcm_loop_once();
}

ER hcm_loop_once(void) {
  app_info_t* cur = app_lookup(app_cur_id);
  if (cur) {
    if (!(cur->flags & APP_FLAG_BUSY)) {
      app_timer_add(0, app_auto_off_tick);
    } else if (pref_get(pref_f::no_reset_timer_by_button) == 0) {
      app_timer_remove(0, app_auto_off_tick);
    }
    if (cur->id != 21 && cur->id != 22 && cur->id != 23 && cur->id != 27) app_lcd_timer_start(0);
    app_osd_hide_ctl(0);
  }
  std::uint32_t msg = 0;
  const ER er = mw_rcv_msg(&msg);
  // A failed receive has no message: nothing is dispatched.
  if (er != E_OK) return er;
  hcm_handle_message(msg);
  return E_OK;
}

void hcm_handle_message(UW msg) {
  const UW fam = hmsg_family(msg);
  if (fam == HMSG_FAM_USER || fam == HMSG_FAM_JACK) {
    // Remapping comes first because the tests below must see the final key code; jack messages
    // skip it.
    if (fam == HMSG_FAM_USER) msg = app_remap_user_cmd(app_cur_id, msg);
    // The beep is decided before the block rewrites the code, so a blocked key still beeps.
    if (is_plain_key(msg) && !no_beep_key(msg) && app_cur_id != 3) app_beep(2);
    if (is_plain_key(msg) && app_key_block == 1) msg = HMSG_USER_BLOCKED;
    if (pref_get(pref_f::no_reset_timer_by_button) == 0) app_timer_remove(0, app_auto_off_tick);
    if (is_key(msg)) {
      if (sys_status.vout == 0) {
        // The neutral code stays in the user family, so the swallowed key still counts as activity
        // below. Example: 0xfffe0010 with the backlight off becomes 0xfffeffff.
        if (sys_status.lcd_backlight == 0 && !wakes_unchanged(msg)) msg = HMSG_USER_NEUTRAL;
      } else if (msg == HMSG_USER_BACKLIGHT) {
        msg = HMSG_USER_NEUTRAL;
      }
    }
  }
  if (is_activity(msg)) {
    app_lcd_timer_start(1);
    app_osd_hide_ctl(1);
  }
  if (hmsg_family(msg) == HMSG_FAM_USER || hmsg_family(msg) == HMSG_FAM_USB) sys_status.last_user_msg = msg;
  if (hmsg_family(msg) == HMSG_FAM_PROGRESS) app_osd_progress(hmsg_detail(msg));
  if (app_sys_msg(msg) == 0) {
    app_info_t* cur = app_lookup(app_cur_id);
    if (cur && cur->on_message) cur->on_message(msg);
  }
  AMP_gobj_reset_osd();
}
