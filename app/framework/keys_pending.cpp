// Interim bodies of the key, timer and remap services until their own
// sources land: the timers attach and tick handlers, the button task only
// exists, the remap prints the command and keeps it.
#include <array>

#include "app/keys_pending.h"
#include "mw/util.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// Indexed by timer id, so id 4 runs at 100 ms; the id > 7 checks below keep the index inside the
// table.
constexpr UW kPeriods[8] = {15000, 1000, 500, 250, 100, 5000, 30000, 3000};

// count equals the number of non-null slots in h, and its moves between 0 and 1 start and stop the
// underlying timer.
struct Timer {
  UW count = 0;
  std::array<app_timer_handler_t, 8> h{};
};
std::array<Timer, 8> g_timers;

alignas(8) UB g_button_stack[0x2000];

void button_task(VP_INT) {
  chg_pri(TSK_SELF, 102);
  // Loops so that a wakeup cannot let the task body return and end the task.
  for (;;) slp_tsk();
}

}  // namespace

INT app_button_init(void) {
  T_CTSK ct{};
  ct.tskatr = TA_HLNG | TA_ACT;
  ct.task = button_task;
  ct.itskpri = 100;
  ct.stksz = sizeof g_button_stack;
  ct.stk = g_button_stack;
  ER_ID id = acre_tsk(&ct);
  if (id <= 0) return -1;
  task_set_name(id, "APP Button Task");
  return 0;
}
INT app_button_setup(void) { return 0; }
INT app_button_set_table(UW, UW) { return 0; }

INT app_timer_init(void) {
  g_timers = {};
  return 0;
}

INT app_timer_add(UW id, app_timer_handler_t h) {
  if (id > 7 || h == nullptr) return -1;
  Timer& t = g_timers[id];
  // All slots are searched before one is filled, because a removal can leave a hole ahead of an
  // existing registration.
  for (auto x : t.h)
    if (x == h) return 0;
  for (auto& x : t.h) {
    if (x == nullptr) {
      x = h;
      if (++t.count == 1) mw_timer_create(static_cast<int>(id), kPeriods[id]);
      return 0;
    }
  }
  return 0;
}

INT app_timer_remove(UW id, app_timer_handler_t h) {
  if (id > 7 || h == nullptr || g_timers[id].count == 0) return -1;
  Timer& t = g_timers[id];
  for (auto& x : t.h) {
    if (x == h) {
      x = nullptr;
      --t.count;
      // The slot is already empty and the count lowered when the handler hears of its removal.
      h(2);
      if (t.count == 0) mw_timer_delete(static_cast<int>(id));
      break;
    }
  }
  return 0;
}

INT app_timer_tick(UW id) {
  if (id > 7 || g_timers[id].count == 0) return -1;
  // Each slot is read as it is reached, so a handler removed by an earlier one in this tick is
  // skipped.
  for (auto x : g_timers[id].h)
    if (x) x(1);
  return 0;
}

INT app_timer_reset(void) {
  // Timer 0 keeps its handlers and keeps running; the others are dropped without the removal
  // event.
  for (UW id = 1; id < 8; ++id) {
    g_timers[id] = {};
    mw_timer_delete(static_cast<int>(id));
  }
  return 0;
}

UW app_remap_user_cmd(UW app_id, UW cmd) {
  printk("application id=%d user command 0x%X", static_cast<int>(app_id), static_cast<unsigned>(cmd));
  return cmd;
}

INT app_batch_create(void) { return 0; }
INT app_batch_delete(void) { return 0; }
