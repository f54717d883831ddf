// HMI queue and application timers.
#include "sys/hmi.h"

#include "sys/memmap.h"
#include "sys/pending.h"
#include "sys_internal.h"

hmi_queue_t hmi_queue;

namespace {

// Runs as a cyclic handler with the slot number as its argument, so slot 2 posts HMSG_TIMER_BASE +
// 2.
void hmi_timer_post(VP_INT exinf) { hmi_send_msg(HMSG_TIMER_BASE + static_cast<std::uint32_t>(exinf)); }

// The slot semaphore for a task; handlers cannot wait for it.
class SlotLock {
 public:
  SlotLock() : ok_(wai_sem(hmi_queue.sem) == E_OK) {}
  ~SlotLock() {
    // Signals only after a successful wait; otherwise it could free the lock while another task
    // holds it.
    if (ok_) sig_sem(hmi_queue.sem);
  }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  bool ok_;
};

void drop_timer(hmi_timer_slot_t& t) {
  if (t.in_use) {
    stp_cyc(t.cyc);  // a failed creation left no handler: errors do not matter
    del_cyc(t.cyc);
  }
  t.in_use = 0;
  t.cyc = 0;
}

}  // namespace

void hmi_create_queue(void) {
  for (auto& t : hmi_queue.timer) t = hmi_timer_slot_t{};
  // One count at most makes the semaphore a mutual-exclusion lock, with waiting tasks served by
  // priority.
  T_CSEM cs{TA_TPRI, 1, 1};
  ER_ID sem = acre_sem(&cs);
  hmi_queue.sem = sem > 0 ? sem : 0;
  VP area = nullptr;
  // Four bytes for each queue entry; on failure a null area is passed on to acre_dtq.
  if (get_mpl(HEAP_MPLID, HMI_QUEUE_DEPTH * 4, &area) != E_OK) area = nullptr;
  hmi_queue.area = area;
  T_CDTQ cq{TA_TFIFO, HMI_QUEUE_DEPTH, area};
  ER_ID dtq = acre_dtq(&cq);
  hmi_queue.dtq = dtq > 0 ? dtq : 0;
  evhook_init();
}

ER hmi_send_msg(std::uint32_t code) {
  auto data = static_cast<VP_INT>(code);
  // A forced send does not wait: in ITRON a full data queue drops its oldest entry to make room,
  // so a slow reader loses old messages and not new ones.
  return sns_ctx() ? ifsnd_dtq(hmi_queue.dtq, data) : fsnd_dtq(hmi_queue.dtq, data);
}

ER hmi_rcv_msg(std::uint32_t* code) {
  VP_INT data = 0;
  ER e = rcv_dtq(hmi_queue.dtq, &data);
  // On an error or timeout the caller's variable keeps its old value; a null pointer discards the
  // message.
  if (e == E_OK && code) *code = static_cast<std::uint32_t>(data);
  return e;
}

ER hmi_trcv_msg(std::uint32_t* code, TMO ms) {
  VP_INT data = 0;
  ER e = trcv_dtq(hmi_queue.dtq, &data, ms);
  if (e == E_OK && code) *code = static_cast<std::uint32_t>(data);
  return e;
}

int hmi_timer_start(int slot, std::uint32_t period_ms) {
  if (slot < 0 || slot >= HMI_TIMER_SLOTS) return -1;
  SlotLock lock;
  hmi_timer_slot_t& t = hmi_queue.timer[slot];
  // Starting a slot that is already running replaces its timer, so two handlers never post for one
  // slot.
  drop_timer(t);
  // The handler is started at creation, and its first message comes one full period later.
  T_CCYC cc{TA_STA, static_cast<VP_INT>(slot), hmi_timer_post, period_ms, period_ms};
  ER_ID id = acre_cyc(&cc);
  if (id <= 0) return -1;  // the slot stays free
  t.in_use = 1;
  t.cyc = id;
  return 0;
}

int hmi_timer_stop(int slot) {
  if (slot < 0 || slot >= HMI_TIMER_SLOTS) return -1;
  SlotLock lock;
  drop_timer(hmi_queue.timer[slot]);
  return 0;
}

// Forgets the ids without deleting the kernel objects behind them.
void hmi_reset(void) { hmi_queue = hmi_queue_t{}; }
