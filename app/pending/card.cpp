// Placeholder of the card insertion and removal handling: records each
// call. A started card-insert task ends at once (it posts its "done"
// message); a test may say that one is running.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"
#include "app/hmsg.h"
#include "sys/hmi.h"

namespace {
int g_task = 0;
}  // namespace

INT app_card_notify_insert(UW slot) { pending_note("app_card_notify_insert", slot); return 0; }
INT app_card_set_stk_param(UW param, UW value) { pending_note("app_card_set_stk_param", param, value); return 0; }
INT app_card_insert_task_exists(void) { return g_task; }
INT app_card_insert_task_ctl(UW start, UW slot) {
  pending_note("app_card_insert_task_ctl", start, slot);
  if (start) {
    g_task = 1;
    hmi_send_msg(HMSG_CARD_INSERT_TASK_DONE);
  }
  return 0;
}
INT app_card_remove_process(UW slot) { pending_note("app_card_remove_process", slot); return 0; }
INT app_card_insert_task_done(void) {
  pending_note("app_card_insert_task_done");
  g_task = 0;
  return 0;
}
INT app_card_read_clock_file(void) { pending_note("app_card_read_clock_file"); return 0; }
INT app_card_check_nand_storage(void) { pending_note("app_card_check_nand_storage"); return 0; }
INT app_card_deferred_slot(void) {
  for (UW i = 0; i < sizeof sys_status.card_slot_deferred; ++i)
    if (sys_status.card_slot_deferred[i]) return static_cast<INT>(i);
  return -1;
}
INT app_card_run_deferred(UW slot) {
  pending_note("app_card_run_deferred", slot);
  if (slot < sizeof sys_status.card_slot_deferred) sys_status.card_slot_deferred[slot] = 0;
  return 0;
}
void app_pending_set_card_insert_task(int exists) { g_task = exists; }
