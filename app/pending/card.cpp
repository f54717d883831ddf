// Placeholder of the card insertion and removal handling: records each
// call. A started card-insert task ends at once (it posts its "done"
// message); a test may say that one is running.
#include "app/services.h"
#include "app/sys_status.h"
#include "sys/pending.h"
#include "app/hmsg.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {
int g_task = 0;
INT g_nand_check = 0;

// Byte index of a slot in card_slot_state and card_slot_deferred; -1 for a
// slot without bytes.
int slot_index(UW slot) {
  for (int i = 0; i < static_cast<int>(sizeof APP_CARD_SLOT_ORDER); ++i)
    if (APP_CARD_SLOT_ORDER[i] == slot) return i;
  return -1;
}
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
INT app_card_check_nand_storage(void) {
  pending_note("app_card_check_nand_storage");
  return g_nand_check;
}
INT app_card_slot_state(UW slot, UB** state, UB** deferred, UB* act) {
  const int i = slot_index(slot);
  if (i < 0) printk("unknown card slot %d", static_cast<int>(slot));
  if (state) *state = i < 0 ? nullptr : &sys_status.card_slot_state[i];
  if (deferred) *deferred = i < 0 ? nullptr : &sys_status.card_slot_deferred[i];
  if (act) *act = i < 0 ? 0 : static_cast<UB>(slot + 1);
  return 0;
}
INT app_card_deferred_slot(void) {
  for (UW i = 0; i < sizeof sys_status.card_slot_deferred; ++i)
    if (sys_status.card_slot_deferred[i]) return APP_CARD_SLOT_ORDER[i];
  return -1;
}
INT app_card_run_deferred(UW slot) {
  pending_note("app_card_run_deferred", slot);
  UB* deferred = nullptr;
  app_card_slot_state(slot, nullptr, &deferred, nullptr);
  if (deferred) *deferred = 0;
  return 0;
}
void app_pending_set_card_insert_task(int exists) { g_task = exists; }
void app_pending_set_nand_check(INT result) { g_nand_check = result; }
