// Recorder State Transition Manager: every change of recording state runs
// in this one task, never in the task that asked for it.
#include "mw/deps.h"
#include "rec_actions.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "sys/mqueue.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// A queue of -1 means not started: sends are then refused, and the id getter hands out -1.
struct Stm {
  std::uint32_t running = 0;
  std::int16_t task = 0;
  std::int16_t queue = -1;
};
Stm g;

// A nonzero target reaches that one pipe without asking it first. Target 0 asks the pipes in use,
// in ascending order, and hands the change to those that accept it.
void dispatch(std::uint32_t code, std::uint32_t param, std::uint32_t target) {
  const RECORDER_CONTEXT* pipes = rec_core()->pipes;
  if (pipes == nullptr) return;
  auto handle = [&](const RECORDER_CONTEXT& e) {
    if (e.kind && e.kind->state_handler) e.kind->state_handler(code, param, e.instance);
  };
  if (target != 0) {
    if (target <= static_cast<std::uint32_t>(REC_MAX_PIPES) && pipes[target].in_use) handle(pipes[target]);
    return;
  }
  // Pipe numbers start at 1, which leaves 0 free to mean no particular pipe.
  for (int p = 1; p <= REC_MAX_PIPES; ++p) {
    const RECORDER_CONTEXT& e = pipes[p];
    if (!e.in_use || e.kind == nullptr || e.kind->func == nullptr) continue;
    // The low byte of the answer decides: 0x100 is a no, 0x101 a yes.
    if ((e.kind->func(0xba002003u, e.instance, 0) & 0xff) != 0) handle(e);
  }
}

void task(VP_INT) {
  printk("State transition manager ready, mbx_id = %d", g.queue);
  g.running = 1;
  for (;;) {
    VP_INT code = 0, param = 0, target = 0;
    if (rcv_mqueue(g.queue, &code, &param, &target) < 0) return;
    dispatch(static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(param),
             static_cast<std::uint32_t>(target));
  }
}

}  // namespace

int rec_stm_start(void) {
  if (g.queue >= 0) return 0;
  int q = cre_mqueue(128);
  if (q < 0) return -1;
  g.queue = static_cast<std::int16_t>(q);
  // TA_ACT makes the task ready at creation, and it reads g.queue straight away, so the id has to
  // be stored before this.
  T_CTSK ct{TA_HLNG | TA_ACT, 0, task, 41, 0x2000, nullptr};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) return -1;
  g.task = static_cast<std::int16_t>(t);
  task_set_name(t, "Recorder State Transition Manager");
  iav_register_illegal_signal(q);
  return 0;
}

// A return of 0 or more tells that the message was queued, not that a handler ran or succeeded.
int rec_stm_send(std::uint32_t code, std::uint32_t param, std::uint32_t target) {
  if (g.queue < 0) return -1;
  return snd_mqueue(g.queue, static_cast<VP_INT>(code), static_cast<VP_INT>(param), static_cast<VP_INT>(target));
}

int rec_stm_queue_id(void) { return g.queue; }

void rec_stm_reset_for_test(void) { g = Stm{}; }
