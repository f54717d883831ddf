// Scheduler, tasks, system time, handlers, interrupts and CPU lock.
#include "core.h"

#include <cstdio>
#include <new>

#include "sim/heap.h"

namespace kit {

// Runs a simulated real-time kernel in which each task has its own coroutine, the idle loop has
// another, and handlers run on whichever coroutine they interrupt. kit_start resets the shared
// state in K, enters the idle coroutine and gets control back once a stop has been requested. The
// idle loop takes interrupts, switches to the first ready task or, with none, lets the world run
// its next event. Service calls change task states and queues and then call dispatch, which
// switches when another task has become first. Time arrives through isig_tim, which counts a tick
// and fires what is due in the event heap. Code that changes what a poll point would find calls
// unquiet, because set_quiet lets the world skip poll points.
Kernel K;
KIT_HOOKS g_hooks{};

namespace {

// Answers the pending line to take next, or a negative number when there is none.
int (*g_irq_source)() = nullptr;
// Null when the board gives no summary; the source is then asked at each check.
const std::uint32_t* g_irq_summary = nullptr;
SIZE g_stack_size =
#if defined(__SANITIZE_ADDRESS__)
    4u << 20;
#else
    1u << 20;
#endif
// Added to the tick count when the time of day is read. Timers compare against K.systim alone, so
// setting the clock does not move them.
std::uint64_t g_systim_offset = 0;
constexpr std::uint64_t kStormLimit = 1000000;
constexpr int kReportLimit = 20;
int g_reports = 0;

// The interrupt word of a board without an interrupt source.
constexpr std::uint32_t kNoIrq = 0;

// How long a register read or system-time read takes on the simulated CPU.
constexpr sim::Time kGetTimCost = 1 * sim::kUs;

const char* ctx_name(Ctx c) {
  switch (c) {
    case Ctx::Init: return "kernel start";
    case Ctx::Task: return "task";
    case Ctx::Handler: return "handler";
    case Ctx::Idle: return "idle";
  }
  return "?";
}

// Leaves the run for good: control goes back to kit_start and this coroutine is not resumed, so
// destructors of objects on its stack do not run.
[[noreturn]] void stop_now() {
  if (K.on_coro == &K.main_coro) sim::fatal("kernel kit: stop requested outside the kernel's contexts");
  Coro* from = K.on_coro;
  // The side that switches away records where the CPU goes, as the coroutine it enters carries on
  // without setting this itself.
  K.on_coro = &K.main_coro;
  coro_switch(from, &K.main_coro);
  sim::fatal("kernel kit: a stopped run was resumed");
}

// Does not return when a stop was requested, so callers must have their state in order before
// calling it.
void check_stop() {
  if (sim::world().stop_requested()) stop_now();
}

void task_entry(void* arg);

// Moves the CPU to task `to` (nullptr: the idle loop).
void switch_cpu(Tcb* to) {
  // Example: task 3 exits with one activation queued and is again the first ready task. It is
  // fresh and still stands on its own stack, so the CPU goes 3 -> 0, and the idle loop then
  // prepares the stack and goes 0 -> 3. That counts as two dispatches.
  Tcb* from = K.current;
  Coro* from_coro = K.on_coro;
  Coro* to_coro = &K.idle_coro;
  if (to != nullptr) {
    if (to->fresh && &to->coro == from_coro) {
      // A task restarting itself cannot rebuild the stack it stands on: the
      // idle loop starts it again.
      to = nullptr;
    } else {
      // The stack is prepared at the first switch to the task, not when it is activated. Until
      // then a restarted task has only its fresh mark and its place in the ready queue.
      if (to->fresh) {
        if (!coro_prepare(&to->coro, g_stack_size, task_entry, to))
          sim::fatal("kernel kit: no host memory for the stack of task %d", to->id);
        to->fresh = false;
      }
      to_coro = &to->coro;
    }
  }
  if (from == to && from_coro == to_coro) return;
  unquiet();
  ID old_id = from ? from->id : 0;
  ID new_id = to ? to->id : 0;
  if (old_id != new_id) {
    ++K.stats.dispatches;
    SIM_TRACE(sim::kTraceKernel, "dispatch %d -> %d", old_id, new_id);
    if (g_hooks.task_switch) g_hooks.task_switch(new_id, old_id);
  }
  // These three must describe the destination before the switch: it continues right behind its own
  // coro_switch and reads them at once.
  K.current = to;
  K.ctx = to ? Ctx::Task : Ctx::Idle;
  K.on_coro = to_coro;
  coro_switch(from_coro, to_coro);
  // Running again. Whoever switched here set current, ctx and on_coro.
}

void run_task_exception(Tcb* t) {
  // Loops because the routine may raise further exceptions. They gather in pndptn while delivery
  // is off and are handed over in the next round. Patterns raised before a delivery are merged:
  // 0x1 and then 0x4 arrive as one call with 0x5.
  while (t->tex_enabled && t->pndptn != 0 && t->texrtn != nullptr && !K.cpu_locked) {
    TEXPTN ptn = t->pndptn;
    // Cleared before the call, not after it, or patterns raised by the routine itself would be
    // lost.
    t->pndptn = 0;
    t->tex_enabled = false;
    t->texrtn(ptn, t->exinf);
    t->tex_enabled = true;
  }
}

void task_entry(void* arg) {
  coro_started();
  Tcb* t = static_cast<Tcb*>(arg);
  t->task(t->stacd);
  // A task function that returns ends the same way as one that calls ext_tsk. A coroutine has no
  // caller to return to.
  ext_tsk();
}

void make_dormant(Tcb* t) {
  // The test also catches a task suspended while waiting, as its state contains the waiting bit. A
  // task that is only suspended is in no queue and needs neither branch.
  if (t->state & TTS_WAI) {
    Wait kind = t->wait;
    ID obj = t->wobjid;
    if (t->wq) t->wq->remove(t);
    t->wq = nullptr;
    if (t->tmo.queued()) tq_remove(&t->tmo);
    t->wait = Wait::None;
    // Comes after the task has left the queue, so that the mutex or pool no longer counts it among
    // its waiters.
    wait_abandoned(kind, obj);
  } else if (t->state == TTS_RDY) {
    rq_remove(t);
  }
  // Set before the mutexes are released: set_current_priority then only writes the number for this
  // task and does not touch the ready queue.
  t->state = TTS_DMT;
  mutex_release_all(t);
  // After the mutexes are gone, so that no inherited or ceiling priority survives into the next
  // start.
  t->bpri = t->pri = t->ipri;
  // actcnt is left as it is: ext_tsk and ter_tsk read it next to decide on a restart.
  t->wupcnt = 0;
  t->suscnt = 0;
  t->pndptn = 0;
  t->tex_enabled = false;
  t->fresh = true;
}

// Expects a dormant task, which is in no queue. The priority is reset before the insert because
// the ready queue is indexed by it. The caller dispatches.
void activate(Tcb* t, VP_INT stacd) {
  t->stacd = stacd;
  t->state = TTS_RDY;
  t->fresh = true;
  t->bpri = t->pri = t->ipri;
  t->wercd = E_OK;
  rq_insert_tail(t);
}

void take_interrupts();

// The poll point found nothing to do: the world's accesses skip it while no
// interrupt is pending (and time is not paced to the wall clock).
void set_quiet() {
  sim::World& w = sim::world();
  sim::CpuHooks& hooks = w.cpu();
  // Without a source this points at a constant 0, so nothing is ever pending. With a source but no
  // summary it is null, and the quiet mark below stays off because the source has to be asked.
  hooks.irq_pending = g_irq_source == nullptr ? &kNoIrq : g_irq_summary;
  hooks.quiet = hooks.irq_pending != nullptr && !w.realtime();
}

void idle_loop() {
  sim::World& w = sim::world();
  for (;;) {
    K.ctx = Ctx::Idle;
    K.current = nullptr;
    if (w.stop_requested()) stop_now();
    take_interrupts();
    // Asked a second time because a handler that just ran may have requested the stop.
    if (w.stop_requested()) stop_now();
    if (Tcb* next = rq_highest()) {
      // Returns when the tasks have given the CPU back. The loop then starts over, since
      // interrupts or a restarted task may be waiting.
      switch_cpu(next);
      continue;
    }
    w.poll_host_stop();
    sim::Time t = w.next_event_time();
    // No event can happen within the run's time. With a time limit the clock still moves up to it:
    // with the next event at 150 and a limit of 100, the run ends at 100. Without a limit nothing
    // could ever wake a task, and the run ends as idle.
    if (t == sim::kForever || t > w.until()) {
      if (w.until() == sim::kForever) {
        w.request_stop(sim::StopReason::Idle, "no task can run and no event is pending");
      } else {
        w.advance_to(w.until());
        w.request_stop(sim::StopReason::Until);
      }
      continue;
    }
    w.run_next();
  }
}

void create_static_task(const KIT_STATIC_TASK& st);

void idle_entry(void* arg) {
  coro_started();
  const KIT_CONFIG* cfg = static_cast<const KIT_CONFIG*>(arg);
  K.ctx = Ctx::Init;
  // Set directly and not through lock_cpu, so no interrupt controller state is saved here and none
  // is restored below.
  K.cpu_locked = true;  // no interrupts before the tasks exist
  if (g_hooks.vic_init) g_hooks.vic_init();
  for (UINT i = 0; i < cfg->n_init_routines; ++i)
    if (cfg->init_routines[i]) cfg->init_routines[i]();
  // Creating a task calls dispatch, which returns at once in the Init context. Tasks created
  // active therefore only queue up, and the first one runs from idle_loop, when all of them exist.
  for (UINT i = 0; i < cfg->n_tasks; ++i) create_static_task(cfg->tasks[i]);
  K.cpu_locked = false;
  unquiet();
  idle_loop();
}

void run_interrupt(int line) {
  // Only the context changes. K.current keeps naming the interrupted task, which is how services
  // called from the handler can still report it.
  Ctx saved = K.ctx;
  K.ctx = Ctx::Handler;
  // In handler context a poll point only checks for a stop (kit_poll_point):
  // the handler's register writes need not call it for that.
  sim::CpuHooks& hooks = sim::world().cpu();
  const bool stop_only = hooks.stop_only;
  hooks.stop_only = true;
  ++K.stats.interrupts;
  SIM_TRACE(sim::kTraceIrq, "irq %d enter", line);
  INHNO no = static_cast<INHNO>(line);
  if (g_hooks.irq_enter) g_hooks.irq_enter(no);
  INTHDR h = line >= 0 && line < KIT_MAX_INTNO ? K.inh[static_cast<std::size_t>(line)] : nullptr;
  if (h != nullptr) {
    h();
  } else {
    // Left unmasked, the line would be pending again on return and the same interrupt would be
    // taken over and over.
    sim::report("kernel", "interrupt %d has no handler: masked", line);
    if (g_hooks.irq_mask) g_hooks.irq_mask(no);
    else sim::fatal("interrupt %d has no handler and cannot be masked", line);
  }
  if (g_hooks.irq_exit) g_hooks.irq_exit(no);
  if (K.cpu_locked) {
    // Return from interrupt restores the CPU state; a handler that left the
    // lock taken must not keep the whole system locked.
    if (g_hooks.vic_restore) g_hooks.vic_restore(K.vic_saved);
    K.cpu_locked = false;
  }
  SIM_TRACE(sim::kTraceIrq, "irq %d exit", line);
  hooks.stop_only = stop_only;
  K.ctx = saved;
  // No dispatch here: kit_poll_point and the idle loop, which brought the interrupt in, look for
  // the task to run afterwards.
  unquiet();
}

// The summary answers "nothing pending" without asking the source.
bool no_irq_pending() { return g_irq_summary != nullptr && *g_irq_summary == 0; }

void take_interrupts() {
  if (g_irq_source == nullptr) return;
  if (no_irq_pending()) return;  // the common case
  // Interrupts that follow each other without end mean a source that is
  // never cleared: the CPU would never get back to a task.
  std::uint64_t back_to_back = 0;
  // The condition is tested again for each interrupt. As handlers run in the Handler context, a
  // poll point inside one does not take another interrupt, so interrupts do not nest.
  while (!K.cpu_locked && (K.ctx == Ctx::Task || K.ctx == Ctx::Idle)) {
    int line = g_irq_source();
    if (line < 0) return;
    // A million in a row are still accepted; the next one ends the program.
    if (++back_to_back > kStormLimit)
      sim::fatal("interrupt storm: %llu interrupts in a row without returning to a task, the last on line %d "
                 "(a source that is never cleared)",
                 static_cast<unsigned long long>(back_to_back), line);
    run_interrupt(line);
    check_stop();
    if (no_irq_pending()) return;  // after the last one
  }
}

void reset_kernel() {
  // Keep the task stacks for reuse; everything else starts afresh.
  std::array<Coro, KIT_MAX_TSK + 1> stacks;
  for (std::size_t i = 0; i < K.tsk.size(); ++i) stacks[i] = K.tsk[i].coro;
  Coro idle = K.idle_coro;
  pools_reset();
  // Destroyed and built again in place, so K keeps its address and pointers to it stay good. The
  // saved coroutines go back into the same slots afterwards.
  K.~Kernel();
  new (&K) Kernel();
  for (std::size_t i = 0; i < K.tsk.size(); ++i) K.tsk[i].coro = stacks[i];
  K.idle_coro = idle;
  g_systim_offset = 0;
  g_reports = 0;
  syslayer_reset();
}

}  // namespace

// ------------------------------------------------------------ shared helpers

ER ctx_refused_at(const char* svc, const char* file, int line) {
  // Refusals are all counted, but only the first twenty are reported, the twentieth with the note
  // that no more will follow. The answer is always E_CTX, so a service can return this call's
  // result directly.
  ++K.stats.context_errors;
  if (g_reports < kReportLimit) {
    ++g_reports;
    sim::report("kernel", "%s refused in %s context%s", svc, ctx_name(K.ctx),
                g_reports == kReportLimit ? " (further refusals not reported)" : "");
  }
  if (g_hooks.context_error) g_hooks.context_error(svc, file, line);
  return E_CTX;
}

// Zero is valid and means polling. TMO_FEVR is the one negative value let through.
bool valid_tmo(TMO tmo) { return tmo >= 0 || tmo == TMO_FEVR; }

void WaitQueue::insert(Tcb* t) {
  // In a priority queue the search starts at the tail and passes tasks with a larger number, so
  // equals stay first come, first served. Inserting 5 into 3, 5, 8 puts it between the 5 and the
  // 8. In a plain queue the new task goes to the tail.
  Tcb* after = tail;
  if (by_priority) {
    while (after != nullptr && after->pri > t->pri) after = after->wq_prev;
  }
  t->wq_prev = after;
  t->wq_next = after ? after->wq_next : head;
  if (t->wq_next) t->wq_next->wq_prev = t;
  else tail = t;
  if (after) after->wq_next = t;
  else head = t;
}

// The task must be in this queue. A task with both links null is taken for its only member, and
// head and tail both become null.
void WaitQueue::remove(Tcb* t) {
  if (t->wq_prev) t->wq_prev->wq_next = t->wq_next;
  else head = t->wq_next;
  if (t->wq_next) t->wq_next->wq_prev = t->wq_prev;
  else tail = t->wq_prev;
  t->wq_prev = t->wq_next = nullptr;
}

// Called after the priority has changed. That works here because removal uses only the links,
// while a ready queue must be left under the old priority.
void WaitQueue::reposition(Tcb* t) {
  if (!by_priority) return;
  remove(t);
  insert(t);
}

// Each priority has its own list. rq_map holds one bit per list that is not empty, and rq_words
// one bit per map word that is not zero. Priority 70, for example, would be bit 6 of map word 1.
// rq_top caches the task to run, so finding it needs no search.
void rq_insert_tail(Tcb* t) {
  unquiet();
  auto p = static_cast<std::size_t>(t->pri);
  t->rq_next = nullptr;
  t->rq_prev = K.rq_tail[p];
  if (K.rq_tail[p]) K.rq_tail[p]->rq_next = t;
  else K.rq_head[p] = t;
  K.rq_tail[p] = t;
  K.rq_map[p / 64] |= std::uint64_t{1} << (p % 64);
  K.rq_words |= 1u << (p / 64);
  if (K.rq_top == nullptr || t->pri < K.rq_top->pri) K.rq_top = t;  // else the top's queue keeps its head
}

void rq_insert_head(Tcb* t) {
  unquiet();
  auto p = static_cast<std::size_t>(t->pri);
  t->rq_prev = nullptr;
  t->rq_next = K.rq_head[p];
  if (K.rq_head[p]) K.rq_head[p]->rq_prev = t;
  else K.rq_tail[p] = t;
  K.rq_head[p] = t;
  K.rq_map[p / 64] |= std::uint64_t{1} << (p % 64);
  K.rq_words |= 1u << (p / 64);
  // Equal priority counts too, unlike in rq_insert_tail: the new head of that list is now the one
  // to run.
  if (K.rq_top == nullptr || t->pri <= K.rq_top->pri) K.rq_top = t;
}

// The task's priority must still be the one it was inserted with, as it selects the list and the
// map bit.
void rq_remove(Tcb* t) {
  unquiet();
  auto p = static_cast<std::size_t>(t->pri);
  if (t->rq_prev) t->rq_prev->rq_next = t->rq_next;
  else K.rq_head[p] = t->rq_next;
  if (t->rq_next) t->rq_next->rq_prev = t->rq_prev;
  else K.rq_tail[p] = t->rq_prev;
  t->rq_prev = t->rq_next = nullptr;
  // The map bit goes only with the last task of the list, and the summary bit only with the last
  // list of the word.
  if (K.rq_head[p] == nullptr) {
    K.rq_map[p / 64] &= ~(std::uint64_t{1} << (p % 64));
    if (K.rq_map[p / 64] == 0) K.rq_words &= ~(1u << (p / 64));
  }
  if (t == K.rq_top) {
    K.rq_top = nullptr;
    if (K.rq_words != 0) {
      // The lowest set bit is the smallest number and so the highest priority. With map word 0
      // empty and bits 6 and 9 set in word 1, the top becomes the head of list 64 + 6 = 70.
      auto w = static_cast<std::size_t>(std::countr_zero(K.rq_words));
      K.rq_top = K.rq_head[w * 64 + static_cast<std::size_t>(std::countr_zero(K.rq_map[w]))];
    }
  }
}


void dispatch() {
  // From a handler or under the CPU lock nothing is switched. The ready queue already holds the
  // change, and a later poll point or dispatch acts on it.
  if (K.ctx != Ctx::Task || K.cpu_locked) return;
  if (!K.dsp_disabled) {
    // The running task stays in the ready queue, so it is found here itself unless a better one is
    // ready or it has been moved behind its peers.
    Tcb* next = rq_highest();
    if (next != K.current) switch_cpu(next);
  }
  // After a switch this runs only when the task has the CPU again, and delivers what was raised
  // while it was away.
  if (K.current != nullptr && K.current->pndptn != 0) run_pending_tex();
}

void run_pending_tex() {
  // Dispatch disable does not hold a task exception back: only a handler
  // running or the CPU lock does.
  if (K.ctx != Ctx::Task || K.cpu_locked || K.current == nullptr) return;
  if (K.current->pndptn != 0) run_task_exception(K.current);
}

// Blocks the running task until release is called on it, and answers the code given there. The
// caller has already tried to get the object without waiting and has checked that waiting is
// allowed. Without a wait queue, as for sleep and delay, only the timeout or a call naming the
// task ends the wait.
ER wait_current(Wait kind, ID objid, WaitQueue* wq, TMO tmo) {
  Tcb* t = K.current;
  rq_remove(t);
  t->state = TTS_WAI;
  t->wait = kind;
  t->wobjid = objid;
  t->wq = wq;
  t->wercd = E_OK;
  if (wq) wq->insert(t);
  if (tmo != TMO_FEVR) {
    t->tmo.kind = TimeEvt::Kind::TaskTimeout;
    t->tmo.owner = t;
    // At tick 100 a timeout of 5 is due at 105, and one of 0 at 100, which the next tick finds
    // overdue. Even 0 therefore waits for one tick.
    t->tmo.at = tick_after(static_cast<RELTIM>(tmo));
    tq_insert(&t->tmo);
  }
  // After the task has joined the queue, so that the owner's new priority takes this waiter into
  // account.
  if (kind == Wait::Mtx) update_priority(K.mtx[static_cast<std::size_t>(objid)].owner);
  SIM_TRACE(sim::kTraceKernel, "task %d waits (kind %d, object %d, tmo %d)", t->id, static_cast<int>(kind), objid, tmo);
  // Comes back here once the task has been released and is again the first to run.
  switch_cpu(rq_highest());
  // The routine may wait in its turn: what this wait answers and handed over
  // must survive it.
  ER ercd = t->wercd;
  auto record = t->w;
  run_pending_tex();
  t->wercd = ercd;
  t->w = record;
  return ercd;
}

// Ends a wait with the given result, which wait_current then answers. It only makes the task
// ready: callers dispatch when they have finished, so several tasks can be released before a
// switch.
void release(Tcb* t, ER ercd) {
  Wait kind = t->wait;
  ID obj = t->wobjid;
  if (t->wq) {
    t->wq->remove(t);
    t->wq = nullptr;
  }
  if (t->tmo.queued()) tq_remove(&t->tmo);
  t->wait = Wait::None;
  t->wercd = ercd;
  // A task suspended while it waited loses only the wait. It becomes ready when it is resumed.
  if (t->state == TTS_WAS) {
    t->state = TTS_SUS;
  } else {
    t->state = TTS_RDY;
    rq_insert_tail(t);
  }
  SIM_TRACE(sim::kTraceKernel, "task %d released (%d)", t->id, ercd);
  // On success the object has been handed over by whoever released the task. On a failed wait the
  // object's owner or remaining waiters may be affected by the departure.
  if (ercd != E_OK) wait_abandoned(kind, obj);
}

void wait_abandoned(Wait kind, ID obj) {
  // The id is used as an index only for the two kinds tested below, as sleep and delay carry 0.
  // Testing exists keeps an object already marked as deleted from serving its queue again.
  auto i = static_cast<std::size_t>(obj);
  if (kind == Wait::Mtx && K.mtx[i].exists) mutex_wait_ended(&K.mtx[i]);
  if (kind == Wait::Mpl && K.mpl[i].exists) mpl_serve_waiters(&K.mpl[i]);
}

void release_all(WaitQueue* wq, ER ercd) {
  while (!wq->empty()) release(wq->head, ercd);
}

void set_current_priority(Tcb* t, PRI pri) {
  if (t->state == TTS_RDY) {
    // Leaves the old list before pri changes and goes to the tail of the new one, so it runs after
    // the tasks already ready there.
    rq_remove(t);
    t->pri = pri;
    rq_insert_tail(t);
  } else {
    t->pri = pri;
    if (t->wq) t->wq->reposition(t);
    // A variable-size pool serves its queue from the head: a new head may fit.
    if (t->wait == Wait::Mpl) mpl_serve_waiters(&K.mpl[static_cast<std::size_t>(t->wobjid)]);
  }
}

// Null stands for both a missing task and TSK_SELF outside a task; callers that need different
// error codes tell them apart themselves.
Tcb* task_of(ID tskid) {
  if (tskid == TSK_SELF) return K.ctx == Ctx::Task ? K.current : nullptr;
  Tcb* t;
  return lookup(K.tsk, tskid, &t) == E_OK ? t : nullptr;
}

// ------------------------------------------------------------ time events

namespace {
// Events for the same tick fire in the order they were queued, by their sequence number.
struct TqBefore {
  bool operator()(const TimeEvt* a, const TimeEvt* b) const {
    return a->at != b->at ? a->at < b->at : a->seq < b->seq;
  }
};
// The heap keeps each event's position in the event itself, so an event can be removed from the
// middle without a search.
struct TqSlot {
  std::size_t& operator()(TimeEvt* e) const { return e->index; }
};
}  // namespace

static void tq_up(std::size_t i) { sim::heap::sift_up(K.theap, i, TqBefore{}, TqSlot{}); }
static void tq_down(std::size_t i) { sim::heap::sift_down(K.theap, i, TqBefore{}, TqSlot{}); }

// The due time must be set by the caller. An event that is already queued is taken out first, so
// starting a running timer again restarts it and does not queue it twice.
void tq_insert(TimeEvt* e) {
  if (e->queued()) tq_remove(e);
  e->seq = K.tseq++;
  K.theap.push_back(e);
  tq_up(K.theap.size() - 1);
}

void tq_remove(TimeEvt* e) { sim::heap::erase(K.theap, e, ~std::size_t{0}, TqBefore{}, TqSlot{}); }

std::uint64_t tick_after(RELTIM ms) { return K.systim + ms; }

void cyc_fire(Cyc* c) {
  // The event is still queued: its next period takes a new key, later than
  // the old one, so it only moves down (the order a removal and an insert
  // would give it).
  c->evt.at += c->cyctim;
  c->evt.seq = K.tseq++;
  tq_down(c->evt.index);
  // A stopped handler can still have its event queued when it keeps its phase (TA_PHS). Its time
  // moves on but nothing is called. As the next period is counted from the due time, a period of
  // 10 first due at 3 gives 13, 23 and so on, without drift.
  if (!c->started) return;
  Ctx saved = K.ctx;
  K.ctx = Ctx::Handler;
  // The event already has its next time, so the handler may stop or delete its own cyclic handler.
  // Nothing of it is used after the call.
  c->hdr(c->exinf);
  K.ctx = saved;
  unquiet();
}

void alm_fire(Alm* a) {
  // Before the call, so that a handler that starts its own alarm again leaves it marked as
  // started.
  a->started = false;
  Ctx saved = K.ctx;
  K.ctx = Ctx::Handler;
  a->hdr(a->exinf);
  K.ctx = saved;
  unquiet();
}

namespace {
void create_static_task(const KIT_STATIC_TASK& st) {
  T_CTSK c{st.tskatr, st.exinf, st.task, st.itskpri, st.stksz, nullptr};
  ER e = cre_tsk(st.tskid, &c);
  if (e != E_OK) sim::fatal("kernel kit: static task %d cannot be created (%d)", st.tskid, e);
}
}  // namespace

}  // namespace kit

using namespace kit;

// ================================================================ kit control

void kit_set_hooks(const KIT_HOOKS* hooks) { g_hooks = hooks ? *hooks : KIT_HOOKS{}; }
void kit_set_irq_source(int (*pending_line)(void)) {
  g_irq_source = pending_line;
  g_irq_summary = nullptr;  // a summary belongs to the source it was set with
  unquiet();
}
// To be called after kit_set_irq_source, which clears it. The word is read through this pointer
// throughout the run, so it must stay alive; 0 means that nothing is pending.
void kit_set_irq_summary(const std::uint32_t* summary) {
  g_irq_summary = summary;
  unquiet();
}
// Smaller values are raised to 64 KiB.
void kit_set_host_stack_size(SIZE bytes) { g_stack_size = bytes < (64u << 10) ? (64u << 10) : bytes; }

namespace {
// Constant-initialised: kits may register from their static constructors.
void (*g_run_end[KIT_RUN_END_ROUTINES])(void) = {};

void (*g_task_create[KIT_TASK_CREATE_ROUTINES])(ID) = {};

template <class Fn, std::size_t N>
int add_routine(Fn (&table)[N], Fn routine) {
  // Entries fill the table from the front without gaps, so the first empty one ends the search.
  // Registering the same routine again succeeds without a second entry, and a full table answers
  // -1.
  for (auto& r : table) {
    if (r == routine) return 0;
    if (r == nullptr) {
      r = routine;
      return 0;
    }
  }
  return -1;
}
}  // namespace

int kit_at_task_create(void (*routine)(ID tskid)) { return add_routine(g_task_create, routine); }

int kit_at_run_end(void (*routine)(void)) {
  return add_routine(g_run_end, routine);
}

sim::StopReason kit_start(const KIT_CONFIG* config) {
  if (K.running) sim::fatal("kernel kit: kit_start while a run is in progress");
  // Done at the start and not at the end of a run, so that the statistics and the system time of a
  // finished run can still be read.
  reset_kernel();
  K.running = true;
  sim::World& w = sim::world();
  w.cpu().poll_point = kit_poll_point;
  w.cpu().step = kit_cpu_step;
  w.cpu().stop_only = false;
  w.cpu().quiet = false;
  if (!coro_prepare(&K.idle_coro, g_stack_size, idle_entry, const_cast<KIT_CONFIG*>(config)))
    sim::fatal("kernel kit: no host memory for the idle stack");
  K.on_coro = &K.idle_coro;
  // The whole run happens inside this switch; stop_now brings control back here.
  coro_switch(&K.main_coro, &K.idle_coro);
  // The run has stopped; every coroutine is parked for good. The pool areas
  // are the board's memory again (it writes boot tags there before the next
  // start): their poison goes now.
  pools_reset();
  // K.running is still set for these routines, but they are on the main coroutine, where a poll
  // point returns at once.
  for (auto* r : g_run_end)
    if (r != nullptr) r();
  K.running = false;
  K.ctx = Ctx::Init;
  K.current = nullptr;
  w.cpu().poll_point = nullptr;
  w.cpu().step = nullptr;
  w.cpu().stop_only = false;  // a run stopped inside a handler left it set
  w.cpu().quiet = false;
  return w.stop_reason();
}

void kit_poll_point(void) {
  // Outside a run, or back on the main coroutine, there is no task to switch from.
  if (!K.running || K.on_coro == &K.main_coro) return;
  check_stop();
  if (K.ctx != Ctx::Task || K.cpu_locked) {
    // A poll point here only checks for a stop. Leaving the handler or
    // unlocking the CPU clears the mark and is followed by a dispatch or a
    // full poll point, which take what waited meanwhile.
    set_quiet();
    return;
  }
  take_interrupts();
  // What dispatch() would find at most register accesses: the running task is
  // still the one to run and has no exception pending.
  Tcb* t = K.current;
  if (t != nullptr && (K.dsp_disabled || rq_highest() == t) && t->pndptn == 0) {
    set_quiet();  // until something this depends on changes (unquiet)
    return;
  }
  dispatch();
}

void kit_cpu_step(sim::Time dt) {
  sim::World& w = sim::world();
  // Without a run there is nothing to dispatch and no time limit to keep, so only the clock moves.
  if (!K.running) {
    w.advance(dt);
    return;
  }
  w.poll_host_stop();
  // Written as a comparison with the time left so that the sum cannot overflow; a step too long
  // for it ends at kForever.
  sim::Time target = dt > sim::kForever - w.now() ? sim::kForever : w.now() + dt;
  // The step is cut at the time limit: from 90 with a step of 20 and a limit of 100, the clock
  // stops at 100. The poll point below then sees the request and leaves the run.
  if (target >= w.until()) {
    w.advance_to(w.until());
    w.request_stop(sim::StopReason::Until);
  } else {
    w.advance_to(target);
  }
  kit_poll_point();
}

// Ends the run at once from a task or a handler and does not return. A null detail is taken as
// empty text.
void kit_stop(sim::StopReason why, const char* detail) {
  sim::world().request_stop(why, detail ? detail : "");
  if (!K.running || K.on_coro == &K.main_coro) sim::fatal("kit_stop outside a run: %s", detail ? detail : "");
  stop_now();
}

void kit_halt(void) { kit_stop(sim::StopReason::Halted, "the CPU was halted"); }

ER kit_raise_exception(const T_EXCINF* excinf) {
  if (excinf == nullptr || excinf->excno >= KIT_MAX_EXCNO) return E_PAR;
  EXCHDR h = K.exc[excinf->excno];
  if (h == nullptr) return E_OBJ;
  Ctx saved = K.ctx;
  // As in an interrupt, services called by the handler can make tasks ready but do not switch to
  // them until it has returned.
  K.ctx = Ctx::Handler;
  h(excinf);
  K.ctx = saved;
  unquiet();
  // Back in the task it interrupted: what the handler deferred happens now.
  dispatch();
  return E_OK;
}

void kit_get_stats(KIT_STATS* out) {
  if (out) *out = K.stats;
}
bool kit_running(void) { return K.running; }
std::uint64_t kit_systim(void) { return K.systim + g_systim_offset; }

// ================================================================ tasks

static ER cre_tsk_impl(ID id, const T_CTSK* pk) {
  if (pk == nullptr || pk->task == nullptr) return E_PAR;
  if (pk->tskatr & ~(TA_ACT)) return E_RSATR;
  if (pk->itskpri < TMIN_TPRI || pk->itskpri > TMAX_TPRI) return E_PAR;
  Tcb& t = K.tsk[static_cast<std::size_t>(id)];
  // The coroutine is carried over the clearing so that the slot's next task can use the same host
  // stack.
  Coro keep = t.coro;
  t = Tcb{};
  t.coro = keep;
  t.exists = true;
  t.id = id;
  t.atr = pk->tskatr;
  t.exinf = pk->exinf;
  t.task = pk->task;
  t.ipri = t.bpri = t.pri = pk->itskpri;
  t.state = TTS_DMT;
  // These run before the task can be activated, so a kit knows of the task before its first
  // instruction.
  for (auto* r : g_task_create)
    if (r != nullptr) r(id);
  // A task created active gets exinf as its start argument, the same as one started by act_tsk.
  if (pk->tskatr & TA_ACT) activate(&t, pk->exinf);
  return E_OK;
}

ER cre_tsk(ID tskid, const T_CTSK* pk_ctsk) {
  KIT_CREATE_CTX("cre_tsk");
  if (ER e = check_new_id(K.tsk, tskid)) return e;
  ER e = cre_tsk_impl(tskid, pk_ctsk);
  if (e == E_OK) dispatch();
  return e;
}

ER_ID acre_tsk(const T_CTSK* pk_ctsk) {
  KIT_CREATE_CTX("acre_tsk");
  ID id = free_id(K.tsk);
  if (id == 0) return E_NOID;
  ER e = cre_tsk_impl(id, pk_ctsk);
  if (e < 0) return e;
  // The new task may run here, before the caller has received its id.
  dispatch();
  return id;
}

ER del_tsk(ID tskid) {
  KIT_CREATE_CTX("del_tsk");
  if (tskid == TSK_SELF) return E_OBJ;
  Tcb* t;
  if (ER e = lookup(K.tsk, tskid, &t)) return e;
  if (t->state != TTS_DMT) return E_OBJ;
  // Only the mark goes. A dormant task is in no queue, and the slot keeps its stack for the next
  // task created there.
  t->exists = false;
  return E_OK;
}

static ER act_tsk_impl(ID tskid) {
  Tcb* t = task_of(tskid);
  // Sorts out why there was no task: TSK_SELF outside a task or a number out of range is E_ID, a
  // valid number without a task is E_NOEXS.
  if (t == nullptr) return tskid == TSK_SELF ? E_ID : (tskid < 1 || tskid > KIT_MAX_TSK ? E_ID : E_NOEXS);
  if (t->state == TTS_DMT) {
    activate(t, t->exinf);
    dispatch();
    return E_OK;
  }
  // A task that is not dormant cannot be started twice at once. The request is counted, and
  // ext_tsk or ter_tsk uses one up to start the task again.
  if (t->actcnt >= TMAX_ACTCNT) return E_QOVR;
  ++t->actcnt;
  return E_OK;
}

ER act_tsk(ID tskid) {
  KIT_TASK_ONLY("act_tsk");
  return act_tsk_impl(tskid);
}
ER iact_tsk(ID tskid) {
  KIT_ANY_CTX("iact_tsk");
  if (tskid == TSK_SELF) return E_ID;
  return act_tsk_impl(tskid);
}

static ER task_lookup(ID tskid, Tcb** out) {
  if (tskid == TSK_SELF) {
    // Refused in a handler although K.current may name the interrupted task: a handler has no task
    // of its own.
    if (K.ctx != Ctx::Task) return E_ID;
    *out = K.current;
    return E_OK;
  }
  return lookup(K.tsk, tskid, out);
}

ER_UINT can_act(ID tskid) {
  KIT_TASK_ONLY("can_act");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  auto n = static_cast<ER_UINT>(t->actcnt);
  t->actcnt = 0;
  return n;
}

ER sta_tsk(ID tskid, VP_INT stacd) {
  KIT_TASK_ONLY("sta_tsk");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  // Unlike act_tsk, this does not queue a request for a task that is already active, and the
  // caller's start code takes the place of exinf.
  if (t->state != TTS_DMT) return E_OBJ;
  activate(t, stacd);
  dispatch();
  return E_OK;
}

void ext_tsk(void) {
  if (!K.running || K.ctx != Ctx::Task) {
    KIT_REFUSE("ext_tsk");
    sim::fatal("ext_tsk called outside a task (%s context)", ctx_name(K.ctx));
  }
  Tcb* t = K.current;
  // A task that ends while holding the CPU lock or with dispatching disabled must not leave the
  // next one stuck, so both are undone before the switch.
  if (K.cpu_locked) {
    if (g_hooks.vic_restore) g_hooks.vic_restore(K.vic_saved);
    K.cpu_locked = false;
  }
  K.dsp_disabled = false;
  unquiet();
  make_dormant(t);
  t->coro.dying = true;
  // One queued activation is used up per exit. make_dormant has reset the task, so it starts from
  // its beginning with its initial priority.
  if (t->actcnt > 0) {
    --t->actcnt;
    activate(t, t->exinf);
  }
  SIM_TRACE(sim::kTraceKernel, "task %d exits", t->id);
  switch_cpu(rq_highest());
  sim::fatal("kernel kit: task %d resumed after its exit", t->id);
}

void exd_tsk(void) {
  if (!K.running || K.ctx != Ctx::Task) {
    KIT_REFUSE("exd_tsk");
    sim::fatal("exd_tsk called outside a task (%s context)", ctx_name(K.ctx));
  }
  Tcb* t = K.current;
  // Both are set first because ext_tsk does not return. With the count at 0 the task is not
  // started again, and its slot is free once the switch is made.
  t->actcnt = 0;
  t->exists = false;
  ext_tsk();
}

ER ter_tsk(ID tskid) {
  KIT_TASK_ONLY("ter_tsk");
  if (tskid == TSK_SELF) return E_ILUSE;
  Tcb* t;
  if (ER e = lookup(K.tsk, tskid, &t)) return e;
  // The running task is refused under its own number as well as under TSK_SELF: making it dormant
  // here would pull it out of the ready queue while this code still runs on its stack.
  if (t == K.current) return E_ILUSE;
  if (t->state == TTS_DMT) return E_OBJ;
  make_dormant(t);
  if (t->actcnt > 0) {
    --t->actcnt;
    activate(t, t->exinf);
  }
  dispatch();
  return E_OK;
}

ER chg_pri(ID tskid, PRI tskpri) {
  KIT_TASK_ONLY("chg_pri");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  // Replaced before the range test, which is meant for real priorities.
  if (tskpri == TPRI_INI) tskpri = t->ipri;
  if (tskpri < TMIN_TPRI || tskpri > TMAX_TPRI) return E_PAR;
  if (t->state == TTS_DMT) return E_OBJ;
  if (above_a_ceiling(t, tskpri)) return E_ILUSE;
  // The base priority is what was asked for; update_priority works out the current one, which a
  // held mutex can keep higher.
  t->bpri = tskpri;
  PRI before = t->pri;
  update_priority(t);
  // A task holding no mutex runs at its base priority: setting it, even to
  // the same value, puts the task behind its peers. A held mutex may keep
  // the current priority (ceiling, inheritance); then the place is kept.
  if (t->held == nullptr && t->pri == before && t->state == TTS_RDY) {
    rq_remove(t);
    rq_insert_tail(t);
  }
  dispatch();
  return E_OK;
}

ER get_pri(ID tskid, PRI* p_tskpri) {
  KIT_ANY_CTX("get_pri");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  if (p_tskpri == nullptr) return E_PAR;
  if (t->state == TTS_DMT) return E_OBJ;
  *p_tskpri = t->pri;
  return E_OK;
}

static STAT wait_bits(Wait w) {
  switch (w) {
    case Wait::None: return 0;
    case Wait::Sleep: return TTW_SLP;
    case Wait::Delay: return TTW_DLY;
    case Wait::Sem: return TTW_SEM;
    case Wait::Flg: return TTW_FLG;
    case Wait::SDtq: return TTW_SDTQ;
    case Wait::RDtq: return TTW_RDTQ;
    case Wait::Mbx: return TTW_MBX;
    case Wait::Mtx: return TTW_MTX;
    case Wait::Mpf: return TTW_MPF;
    case Wait::Mpl: return TTW_MPL;
  }
  return 0;
}

static STAT visible_state(const Tcb* t) {
  // A handler runs on behalf of no task: the task it interrupted is still
  // the running one.
  if (t->state == TTS_RDY && t == K.current) return TTS_RUN;
  return t->state;
}

ER ref_tsk(ID tskid, T_RTSK* pk) {
  KIT_ANY_CTX("ref_tsk");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  if (pk == nullptr) return E_PAR;
  pk->tskstat = visible_state(t);
  pk->tskpri = t->pri;
  pk->tskbpri = t->bpri;
  // The bit test includes tasks suspended while waiting, so their wait reason and object are shown
  // too.
  pk->tskwait = (t->state & TTS_WAI) ? wait_bits(t->wait) : 0;
  pk->wobjid = (t->state & TTS_WAI) ? t->wobjid : 0;
  // Ticks left: an event due at 105 reads 3 at tick 102. A wait without a timer, and a task that
  // does not wait, read as TMO_FEVR.
  pk->lefttmo = t->tmo.queued() ? static_cast<TMO>(t->tmo.at - K.systim) : TMO_FEVR;
  pk->actcnt = t->actcnt;
  pk->wupcnt = t->wupcnt;
  pk->suscnt = t->suscnt;
  return E_OK;
}

ER ref_tst(ID tskid, T_RTST* pk) {
  KIT_ANY_CTX("ref_tst");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  if (pk == nullptr) return E_PAR;
  pk->tskstat = visible_state(t);
  pk->tskwait = (t->state & TTS_WAI) ? wait_bits(t->wait) : 0;
  return E_OK;
}

static ER slp_impl(TMO tmo) {
  Tcb* self = K.current;
  // A wakeup that came before the sleep is used up here, so the task goes on without waiting. This
  // comes before the polling test, so polling succeeds when a wakeup is stored.
  if (self->wupcnt > 0) {
    --self->wupcnt;
    return E_OK;
  }
  if (tmo == TMO_POL) return E_TMOUT;
  return wait_current(Wait::Sleep, 0, nullptr, tmo);
}

ER slp_tsk(void) {
  KIT_MAY_WAIT("slp_tsk", TMO_FEVR);
  return slp_impl(TMO_FEVR);
}

ER tslp_tsk(TMO tmout) {
  KIT_MAY_WAIT("tslp_tsk", tmout);
  if (!valid_tmo(tmout)) return E_PAR;
  return slp_impl(tmout);
}

static ER wup_impl(ID tskid) {
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  if (t->state == TTS_DMT) return E_OBJ;
  // Only a sleeping task is woken. A wait for something else goes on, and the wakeup is counted
  // for the task's next sleep.
  if ((t->state & TTS_WAI) && t->wait == Wait::Sleep) {
    release(t, E_OK);
    dispatch();
    return E_OK;
  }
  if (t->wupcnt >= TMAX_WUPCNT) return E_QOVR;
  ++t->wupcnt;
  return E_OK;
}

ER wup_tsk(ID tskid) {
  KIT_TASK_ONLY("wup_tsk");
  return wup_impl(tskid);
}
ER iwup_tsk(ID tskid) {
  KIT_ANY_CTX("iwup_tsk");
  if (tskid == TSK_SELF) return E_ID;
  return wup_impl(tskid);
}

ER_UINT can_wup(ID tskid) {
  KIT_TASK_ONLY("can_wup");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  if (t->state == TTS_DMT) return E_OBJ;
  auto n = static_cast<ER_UINT>(t->wupcnt);
  t->wupcnt = 0;
  return n;
}

static ER rel_wai_impl(ID tskid) {
  if (tskid == TSK_SELF) return E_ID;
  Tcb* t;
  if (ER e = lookup(K.tsk, tskid, &t)) return e;
  if (!(t->state & TTS_WAI)) return E_OBJ;
  // The task's service call answers E_RLWAI, and release lets a mutex or pool react to the waiter
  // that left.
  release(t, E_RLWAI);
  dispatch();
  return E_OK;
}

ER rel_wai(ID tskid) {
  KIT_TASK_ONLY("rel_wai");
  return rel_wai_impl(tskid);
}
ER irel_wai(ID tskid) {
  KIT_ANY_CTX("irel_wai");
  return rel_wai_impl(tskid);
}

ER sus_tsk(ID tskid) {
  KIT_TASK_ONLY("sus_tsk");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  // A task that suspends itself must give the CPU away, which is not possible under the lock or
  // with dispatching disabled.
  if (t == K.current && (K.cpu_locked || K.dsp_disabled)) return KIT_REFUSE("sus_tsk");
  if (t->state == TTS_DMT) return E_OBJ;
  if (t->suscnt >= TMAX_SUSCNT) return E_QOVR;
  // Suspensions nest; the state changes with the first one only.
  ++t->suscnt;
  if (t->state == TTS_RDY) {
    rq_remove(t);
    t->state = TTS_SUS;
  } else if (t->state == TTS_WAI) {
    t->state = TTS_WAS;
  }
  // Suspending another task cannot put a better one in front of the caller, so a switch is needed
  // only for the caller itself.
  if (t == K.current) {
    switch_cpu(rq_highest());
    run_pending_tex();
  }
  return E_OK;
}

static ER rsm_impl(ID tskid, bool force) {
  if (tskid == TSK_SELF) return E_OBJ;
  Tcb* t;
  if (ER e = lookup(K.tsk, tskid, &t)) return e;
  if (!(t->state & TTS_SUS)) return E_OBJ;
  // After three suspensions rsm_tsk leaves a count of 2 and the task stays suspended, while
  // frsm_tsk clears the count in one call.
  t->suscnt = force ? 0 : t->suscnt - 1;
  if (t->suscnt == 0) {
    // The wait went on during the suspension, with its queue place and timeout untouched, so the
    // task simply goes back to waiting.
    if (t->state == TTS_WAS) {
      t->state = TTS_WAI;
    } else {
      t->state = TTS_RDY;
      rq_insert_tail(t);
    }
  }
  dispatch();
  return E_OK;
}

ER rsm_tsk(ID tskid) {
  KIT_TASK_ONLY("rsm_tsk");
  return rsm_impl(tskid, false);
}
ER frsm_tsk(ID tskid) {
  KIT_TASK_ONLY("frsm_tsk");
  return rsm_impl(tskid, true);
}

ER dly_tsk(RELTIM dlytim) {
  KIT_MAY_WAIT("dly_tsk", TMO_FEVR);
  // The value becomes a signed timeout below. Larger ones would turn negative, and 0xFFFFFFFF
  // would become TMO_FEVR, a wait without end.
  if (dlytim > static_cast<RELTIM>(INT32_MAX)) return E_PAR;
  // A delay of 0 still gives the CPU away until the next tick.
  return wait_current(Wait::Delay, 0, nullptr, static_cast<TMO>(dlytim));
}

ER get_tid(ID* p_tskid) {
  KIT_TASK_ONLY("get_tid");
  if (p_tskid == nullptr) return E_PAR;
  *p_tskid = K.current ? K.current->id : TSK_NONE;
  return E_OK;
}

// From a handler this names the interrupted task, or TSK_NONE when the idle loop was interrupted.
ER iget_tid(ID* p_tskid) {
  KIT_ANY_CTX("iget_tid");
  if (p_tskid == nullptr) return E_PAR;
  *p_tskid = K.current ? K.current->id : TSK_NONE;
  return E_OK;
}

// ================================================================ task exceptions

ER def_tex(ID tskid, const T_DTEX* pk) {
  KIT_TASK_ONLY("def_tex");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  // Removing the routine also drops what was pending. Replacing it with another, further down,
  // keeps the pending pattern and the enable state.
  if (pk == nullptr) {
    t->texrtn = nullptr;
    t->pndptn = 0;
    t->tex_enabled = false;
    return E_OK;
  }
  if (pk->texatr != TA_HLNG) return E_RSATR;
  if (pk->texrtn == nullptr) return E_PAR;
  t->texrtn = pk->texrtn;
  return E_OK;
}

static ER ras_impl(ID tskid, TEXPTN ptn) {
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  if (ptn == 0) return E_PAR;
  if (t->state == TTS_DMT || t->texrtn == nullptr) return E_OBJ;
  t->pndptn |= ptn;
  unquiet();
  // From a handler this does nothing yet, and the exception runs when the task goes on. Another
  // task gets its own when it next runs out of a dispatch or a wait.
  if (t == K.current) run_pending_tex();
  return E_OK;
}

ER ras_tex(ID tskid, TEXPTN rasptn) {
  KIT_TASK_ONLY("ras_tex");
  return ras_impl(tskid, rasptn);
}
ER iras_tex(ID tskid, TEXPTN rasptn) {
  KIT_ANY_CTX("iras_tex");
  return ras_impl(tskid, rasptn);
}
ER dis_tex(void) {
  KIT_TASK_ONLY("dis_tex");
  if (K.current->texrtn == nullptr) return E_OBJ;
  K.current->tex_enabled = false;
  return E_OK;
}
ER ena_tex(void) {
  KIT_TASK_ONLY("ena_tex");
  if (K.current->texrtn == nullptr) return E_OBJ;
  K.current->tex_enabled = true;
  // Patterns raised while delivery was off are handed over now, before the call returns.
  run_pending_tex();
  return E_OK;
}
BOOL sns_tex(void) {
  // From a handler: the task it interrupted (none from the idle loop).
  if (K.current == nullptr) return TRUE;
  return K.current->tex_enabled ? FALSE : TRUE;
}
ER ref_tex(ID tskid, T_RTEX* pk) {
  KIT_ANY_CTX("ref_tex");
  Tcb* t;
  if (ER e = task_lookup(tskid, &t)) return e;
  if (pk == nullptr) return E_PAR;
  if (t->state == TTS_DMT || t->texrtn == nullptr) return E_OBJ;
  pk->texstat = t->tex_enabled ? TTEX_ENA : TTEX_DIS;
  pk->pndptn = t->pndptn;
  return E_OK;
}

// ================================================================ time

ER set_tim(const SYSTIM* p) {
  KIT_TASK_ONLY("set_tim");
  if (p == nullptr) return E_PAR;
  std::uint64_t want = (std::uint64_t{p->utime} << 32) | p->ltime;
  // Unsigned arithmetic wraps, so the clock can also be set back: at tick 1000 a wanted time of
  // 200 gives an offset of -800 modulo 2^64, and the sum is 200 again.
  g_systim_offset = want - K.systim;
  return E_OK;
}

ER get_tim(SYSTIM* p) {
  KIT_ANY_CTX("get_tim");
  if (p == nullptr) return E_PAR;
  // Reading the clock takes simulated time, so a loop that waits for it to change makes progress.
  // Ticks and task switches can happen in here, which is why the time is computed afterwards.
  kit_cpu_step(kGetTimCost);
  std::uint64_t t = K.systim + g_systim_offset;
  p->utime = static_cast<UH>(t >> 32);
  p->ltime = static_cast<UW>(t);
  return E_OK;
}

ER isig_tim(void) {
  KIT_ANY_CTX("isig_tim");
  ++K.systim;
  ++K.stats.ticks;
  // The front is read afresh in each round, because the handlers called here may start, stop or
  // delete timers.
  while (!K.theap.empty() && K.theap.front()->at <= K.systim) {
    TimeEvt* e = K.theap.front();
    if (e->kind == TimeEvt::Kind::Cyclic) {
      cyc_fire(static_cast<Cyc*>(e->owner));
      continue;
    }
    // Taken out before it is acted on, so that an alarm handler can queue its own event again.
    tq_remove(e);
    switch (e->kind) {
      case TimeEvt::Kind::TaskTimeout: {
        Tcb* t = static_cast<Tcb*>(e->owner);
        // For a delay the end of the time is the normal result; for other waits it means the
        // object did not come in time.
        release(t, t->wait == Wait::Delay ? E_OK : E_TMOUT);
        break;
      }
      case TimeEvt::Kind::Cyclic: break;  // above
      case TimeEvt::Kind::Alarm: alm_fire(static_cast<Alm*>(e->owner)); break;
    }
  }
  // Once, after all events of the tick, so that the best of the tasks released together runs
  // first. Inside an interrupt handler the switch waits for its end.
  dispatch();
  return E_OK;
}

// ================================================================ cyclic handlers

static ER cre_cyc_impl(ID id, const T_CCYC* pk) {
  if (pk == nullptr || pk->cychdr == nullptr) return E_PAR;
  if (pk->cycatr & ~(TA_STA | TA_PHS)) return E_RSATR;
  // A period of 0 would leave the event due after each firing, and the loop in isig_tim would
  // never end.
  if (pk->cyctim == 0 || pk->cyctim > static_cast<RELTIM>(INT32_MAX) || pk->cycphs > static_cast<RELTIM>(INT32_MAX))
    return E_PAR;
  Cyc& c = K.cyc[static_cast<std::size_t>(id)];
  // The event must leave the heap before the record is cleared, or the heap would keep a pointer
  // to an event with no valid key.
  if (c.evt.queued()) tq_remove(&c.evt);
  c = Cyc{};
  c.exists = true;
  c.atr = pk->cycatr;
  c.exinf = pk->exinf;
  c.hdr = pk->cychdr;
  c.cyctim = pk->cyctim;
  c.cycphs = pk->cycphs;
  c.started = (pk->cycatr & TA_STA) != 0;
  c.evt.kind = TimeEvt::Kind::Cyclic;
  c.evt.owner = &c;
  c.evt.at = tick_after(pk->cycphs);
  // With TA_PHS the phase counts from creation, so the event is queued even when the handler is
  // not started yet.
  if (c.started || (c.atr & TA_PHS)) tq_insert(&c.evt);
  return E_OK;
}

ER cre_cyc(ID cycid, const T_CCYC* pk) {
  KIT_CREATE_CTX("cre_cyc");
  return create_with_id(K.cyc, cycid, pk, cre_cyc_impl);
}
ER_ID acre_cyc(const T_CCYC* pk) {
  KIT_CREATE_CTX("acre_cyc");
  return create_any_id(K.cyc, pk, cre_cyc_impl);
}
ER del_cyc(ID cycid) {
  KIT_CREATE_CTX("del_cyc");
  Cyc* c;
  if (ER e = lookup(K.cyc, cycid, &c)) return e;
  if (c->evt.queued()) tq_remove(&c->evt);
  c->exists = false;
  return E_OK;
}
ER sta_cyc(ID cycid) {
  KIT_ANY_CTX("sta_cyc");
  Cyc* c;
  if (ER e = lookup(K.cyc, cycid, &c)) return e;
  // Without a kept phase, the first call comes one full period from now, and starting again while
  // running begins a new period. With TA_PHS the event is normally still queued and keeps its
  // time.
  if (!(c->atr & TA_PHS)) {
    c->evt.at = tick_after(c->cyctim);
    tq_insert(&c->evt);
  } else if (!c->evt.queued()) {
    tq_insert(&c->evt);
  }
  c->started = true;
  return E_OK;
}
ER stp_cyc(ID cycid) {
  KIT_ANY_CTX("stp_cyc");
  Cyc* c;
  if (ER e = lookup(K.cyc, cycid, &c)) return e;
  c->started = false;
  // With TA_PHS the event stays queued, so the phase is right when the handler is started again.
  if (!(c->atr & TA_PHS) && c->evt.queued()) tq_remove(&c->evt);
  return E_OK;
}
ER ref_cyc(ID cycid, T_RCYC* pk) {
  KIT_ANY_CTX("ref_cyc");
  Cyc* c;
  if (ER e = lookup(K.cyc, cycid, &c)) return e;
  if (pk == nullptr) return E_PAR;
  pk->cycstat = c->started ? TCYC_STA : TCYC_STP;
  pk->lefttim = c->evt.queued() && c->evt.at > K.systim ? static_cast<RELTIM>(c->evt.at - K.systim) : 0;
  return E_OK;
}

// ================================================================ alarm handlers

static ER cre_alm_impl(ID id, const T_CALM* pk) {
  if (pk == nullptr || pk->almhdr == nullptr) return E_PAR;
  if (pk->almatr != TA_HLNG) return E_RSATR;
  Alm& a = K.alm[static_cast<std::size_t>(id)];
  if (a.evt.queued()) tq_remove(&a.evt);
  a = Alm{};
  a.exists = true;
  a.atr = pk->almatr;
  a.exinf = pk->exinf;
  a.hdr = pk->almhdr;
  a.evt.kind = TimeEvt::Kind::Alarm;
  a.evt.owner = &a;
  return E_OK;
}

ER cre_alm(ID almid, const T_CALM* pk) {
  KIT_CREATE_CTX("cre_alm");
  return create_with_id(K.alm, almid, pk, cre_alm_impl);
}
ER_ID acre_alm(const T_CALM* pk) {
  KIT_CREATE_CTX("acre_alm");
  return create_any_id(K.alm, pk, cre_alm_impl);
}
ER del_alm(ID almid) {
  KIT_CREATE_CTX("del_alm");
  Alm* a;
  if (ER e = lookup(K.alm, almid, &a)) return e;
  if (a->evt.queued()) tq_remove(&a->evt);
  a->exists = false;
  return E_OK;
}
static ER sta_alm_impl(ID almid, RELTIM almtim) {
  Alm* a;
  if (ER e = lookup(K.alm, almid, &a)) return e;
  if (almtim > static_cast<RELTIM>(INT32_MAX)) return E_PAR;
  // Starting an alarm that is already running replaces its time; it fires once, at the new one.
  a->evt.at = tick_after(almtim);
  tq_insert(&a->evt);
  a->started = true;
  return E_OK;
}
ER sta_alm(ID almid, RELTIM almtim) {
  KIT_TASK_ONLY("sta_alm");
  return sta_alm_impl(almid, almtim);
}
ER ista_alm(ID almid, RELTIM almtim) {
  KIT_ANY_CTX("ista_alm");
  return sta_alm_impl(almid, almtim);
}
static ER stp_alm_impl(ID almid) {
  Alm* a;
  if (ER e = lookup(K.alm, almid, &a)) return e;
  if (a->evt.queued()) tq_remove(&a->evt);
  a->started = false;
  return E_OK;
}
ER stp_alm(ID almid) {
  KIT_TASK_ONLY("stp_alm");
  return stp_alm_impl(almid);
}
ER istp_alm(ID almid) {
  KIT_ANY_CTX("istp_alm");
  return stp_alm_impl(almid);
}
ER ref_alm(ID almid, T_RALM* pk) {
  KIT_ANY_CTX("ref_alm");
  Alm* a;
  if (ER e = lookup(K.alm, almid, &a)) return e;
  if (pk == nullptr) return E_PAR;
  pk->almstat = a->started ? TALM_STA : TALM_STP;
  pk->lefttim = a->evt.queued() && a->evt.at > K.systim ? static_cast<RELTIM>(a->evt.at - K.systim) : 0;
  return E_OK;
}

// ================================================================ system state

static ER rot_impl(PRI pri) {
  if (pri == TPRI_SELF) {
    if (K.ctx != Ctx::Task) return E_PAR;
    // The base priority, not one raised by a mutex, selects the queue to rotate.
    pri = K.current->bpri;
  }
  if (pri < TMIN_TPRI || pri > TMAX_TPRI) return E_PAR;
  Tcb* head = K.rq_head[static_cast<std::size_t>(pri)];
  // With A, B, C ready the order becomes B, C, A, and if A was running the dispatch below goes to
  // B. A single task has nobody to give way to.
  if (head != nullptr && head->rq_next != nullptr) {
    rq_remove(head);
    rq_insert_tail(head);
  }
  dispatch();
  return E_OK;
}

ER rot_rdq(PRI tskpri) {
  KIT_TASK_ONLY("rot_rdq");
  return rot_impl(tskpri);
}
ER irot_rdq(PRI tskpri) {
  KIT_ANY_CTX("irot_rdq");
  if (tskpri == TPRI_SELF) return E_PAR;
  return rot_impl(tskpri);
}

static void lock_cpu() {
  // Locking does not nest. A second save would overwrite the saved controller state with the
  // disabled one, and unlocking would then leave interrupts off.
  if (K.cpu_locked) return;
  K.cpu_locked = true;
  UW second = 0;
  if (g_hooks.vic_save_disable) g_hooks.vic_save_disable(&K.vic_saved, &second);
}

static void unlock_cpu() {
  if (!K.cpu_locked) return;
  if (g_hooks.vic_restore) g_hooks.vic_restore(K.vic_saved);
  K.cpu_locked = false;
  unquiet();
}

ER loc_cpu(void) {
  KIT_TASK_ONLY("loc_cpu");
  lock_cpu();
  return E_OK;
}
ER iloc_cpu(void) {
  KIT_ANY_CTX("iloc_cpu");
  lock_cpu();
  return E_OK;
}
ER unl_cpu(void) {
  KIT_TASK_ONLY("unl_cpu");
  unlock_cpu();
  // Takes the interrupts held back by the lock and switches to a task that became first meanwhile.
  kit_poll_point();
  return E_OK;
}
ER iunl_cpu(void) {
  KIT_ANY_CTX("iunl_cpu");
  unlock_cpu();
  if (K.ctx == Ctx::Task) kit_poll_point();
  return E_OK;
}
ER dis_dsp(void) {
  KIT_TASK_ONLY("dis_dsp");
  // Interrupts are still taken in this state. Tasks they make ready wait in the queue until
  // ena_dsp dispatches.
  K.dsp_disabled = true;
  return E_OK;
}
ER ena_dsp(void) {
  KIT_TASK_ONLY("ena_dsp");
  K.dsp_disabled = false;
  unquiet();
  dispatch();
  return E_OK;
}
BOOL sns_ctx(void) { return K.ctx == Ctx::Task ? FALSE : TRUE; }
BOOL sns_loc(void) { return K.cpu_locked ? TRUE : FALSE; }
BOOL sns_dsp(void) { return K.dsp_disabled ? TRUE : FALSE; }
BOOL sns_dpn(void) { return (K.ctx != Ctx::Task || K.cpu_locked || K.dsp_disabled) ? TRUE : FALSE; }

ER ref_sys(T_RSYS* pk) {
  if (pk == nullptr) return E_PAR;
  pk->runtskid = K.current ? K.current->id : TSK_NONE;
  pk->cpu_locked = K.cpu_locked;
  pk->dsp_disabled = K.dsp_disabled;
  pk->in_handler = K.ctx == Ctx::Handler;
  return E_OK;
}

// ================================================================ interrupts

ER def_inh(INHNO inhno, const T_DINH* pk) {
  // Allowed during kernel start, so init routines can install handlers before the first task runs.
  // The same holds for def_exc.
  if (K.ctx == Ctx::Handler || K.ctx == Ctx::Idle) return KIT_REFUSE("def_inh");
  if (inhno >= KIT_MAX_INTNO) return E_PAR;
  // With the handler removed, the next interrupt on this line is reported and the line masked.
  if (pk == nullptr) {
    K.inh[inhno] = nullptr;
    return E_OK;
  }
  if (pk->inhatr != TA_HLNG) return E_RSATR;
  if (pk->inthdr == nullptr) return E_PAR;
  K.inh[inhno] = pk->inthdr;
  return E_OK;
}

ER dis_int(INHNO intno) {
  if (intno >= KIT_MAX_INTNO) return E_PAR;
  if (g_hooks.irq_mask == nullptr) return E_NOSPT;
  g_hooks.irq_mask(intno);
  return E_OK;
}

ER ena_int(INHNO intno) {
  if (intno >= KIT_MAX_INTNO) return E_PAR;
  if (g_hooks.irq_unmask == nullptr) return E_NOSPT;
  g_hooks.irq_unmask(intno);
  // The line may have been pending while it was masked; a task takes it here and not at some later
  // access.
  if (K.ctx == Ctx::Task) kit_poll_point();
  return E_OK;
}

ER def_exc(EXCNO excno, const T_DEXC* pk) {
  if (K.ctx == Ctx::Handler || K.ctx == Ctx::Idle) return KIT_REFUSE("def_exc");
  if (excno >= KIT_MAX_EXCNO) return E_PAR;
  // Without a handler, kit_raise_exception answers E_OBJ for this number.
  if (pk == nullptr) {
    K.exc[excno] = nullptr;
    return E_OK;
  }
  if (pk->excatr != TA_HLNG) return E_RSATR;
  if (pk->exchdr == nullptr) return E_PAR;
  K.exc[excno] = pk->exchdr;
  return E_OK;
}
