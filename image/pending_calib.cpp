// Placeholders of the calibration manager's entries until the 3A code
// lands: each records its call and answers 0.
#include "calib/calib.h"
#include "mw/pending.h"
#include "sys/printk.h"

INT calib_run_script(const char16_t* path) {
  return mw_pending_answer("calib_run_script", 0, reinterpret_cast<VP_INT>(path), 0, 0);
}
INT calib_timer_handler(INT event) { return mw_pending_answer("calib_timer_handler", 0, event, 0, 0); }
INT calib_reset_timer_handler(INT event) { return mw_pending_answer("calib_reset_timer_handler", 0, event, 0, 0); }
INT calib_osd_text(INT mode, const char* text) {
  printk("%s", text != nullptr ? text : "");
  return mw_pending_answer("calib_osd_text", 0, mode, reinterpret_cast<VP_INT>(text), 0);
}
