// 18 "Recorder line-in": the video recorder core run on a YUV line input.
// What is its own is the input signal: locked at the start or polled for on
// timer 2 until three answers in a row name the selected mode.
#include "app/app.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/motion.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/rec_video.h"
#include "app/services.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/extdev.h"
#include "sys/printk.h"

namespace {

constexpr UW kPreviewFlags = 0x30000000u;
constexpr int kStartQueries = 16;
constexpr int kLockRun = 3;
constexpr UW kNoSignalMsg = 16;

bool valid_mode(INT m) { return m != 0 && m != 0x80 && m != -1; }

UW selected_mode() { return sys_status.sensor_mode; }

// The signal's lock is gone from the screen once it is back.
void signal_found_screen() {
  app_status_blink_stop();
  if (sys_status.status_msg_id == kNoSignalMsg) sys_status.status_msg_id = 0;
  AMP_gobj_cmd_1a(0);
  // Not while the application stops: its busy animation would outlive it.
  if (sys_status.rec_state != 0 && (rec_linein_app.flags & APP_FLAG_STARTED)) rec_linein_osd(6);
}

// The locked mode selected again: the recorder's input follows it.
void reselect_mode(INT m) {
  if (sys_status.sensor_mode >= 100 && sys_status.sensor_mode <= 131 && m >= 100 && m <= 131)
    sys_status.sensor_mode = static_cast<UB>(m);
  app_apply_sensor_mode();
}

}  // namespace

app_info_t rec_linein_app = {18, 1, 0, 0, 0, 0, 0, rec_linein_on_message, app_request, rec_linein_start,
                             rec_linein_stop};

INT rec_linein_query_mode(void) { return linein_dev_op2(); }

INT rec_linein_start(void) {
  printk("rec_linein_start");
  rec_linein_core_start();
  app_info_t* a = &rec_linein_app;
  // The last answer decides: a valid one counts as locked even short of a
  // full run of three.
  int run = 0;
  for (int n = 0; n < kStartQueries && run < kLockRun; ++n) {
    const INT m = rec_linein_query_mode();
    if (valid_mode(m) && static_cast<UW>(m) == selected_mode()) {
      printk("YUV signal locked %d, count=%d", static_cast<int>(m), run);
      ++run;
    } else {
      run = 0;
    }
  }
  if (run >= 1) {
    a->attr |= REC_ST_PREVIEW_READY;
    rec_linein_ctx.last_linein_mode = selected_mode();
    printk("detect signal locked while linein starting");
    motion_detect_enable(1);
  } else {
    a->attr &= ~REC_ST_PREVIEW_READY;
    app_timer_add(2, rec_linein_signal_tick);
    printk("don't detect signal while linein starting");
  }
  return 0;
}

INT rec_linein_signal_tick(INT event) {
  app_info_t* a = &rec_linein_app;
  if (event == APP_TIMER_REMOVED) {
    signal_found_screen();
    return 0;
  }
  if (a->attr & REC_ST_PREVIEW_READY) return 0;
  INT m = 0;
  for (int n = 0; n < kLockRun; ++n) {
    m = rec_linein_query_mode();
    if (!valid_mode(m) || static_cast<UW>(m) != selected_mode()) return 0;  // next tick
  }
  printk("YUV signal locked %d", static_cast<int>(m));
  reselect_mode(m);
  app_set_preview_window(0);
  if (pref_get(pref_f::pre_record) == 1) sys_status.boot_rec_pre = 1;
  const INT r = AMP_config(1, kPreviewFlags);
  if (r == 0) {
    a->flags |= APP_FLAG_BUSY;
    AMP_disp_cmd_09(2);
    a->attr |= REC_ST_PREVIEW_READY;
    rec_linein_ctx.last_linein_mode = selected_mode();
    app_set_indicator(6);
  }
  if (r >= 0) app_timer_remove(2, rec_linein_signal_tick);
  return 0;
}

// The AV input plugged in again: without a lock the signal is looked for.
INT rec_linein_plug_event(UW msg) {
  (void)msg;
  if (rec_linein_app.attr & REC_ST_PREVIEW_READY) return 0;
  app_linein_check_signal();
  app_timer_add(2, rec_linein_signal_tick);
  return 0;
}
