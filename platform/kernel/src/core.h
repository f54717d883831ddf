// Internal state of the kernel kit, shared by its service files.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "coro.h"
#include "kernel/kit.h"

namespace kit {

struct Tcb;
struct Mtx;
struct Mpl;

// Where the CPU is executing.
enum class Ctx : std::uint8_t {
  Init,     // kernel start: init routines, before any task
  Task,     // a task
  Handler,  // interrupt, cyclic, alarm or exception handler
  Idle,     // no task runnable; the kit's idle loop
};

enum class Wait : std::uint8_t { None, Sleep, Delay, Sem, Flg, SDtq, RDtq, Mbx, Mtx, Mpf, Mpl };

// A tasks-in-waiting list, FIFO or ordered by current priority.
struct WaitQueue {
  Tcb* head = nullptr;
  Tcb* tail = nullptr;
  bool by_priority = false;

  bool empty() const { return head == nullptr; }
  void insert(Tcb* t);
  void remove(Tcb* t);
  void reposition(Tcb* t);  // after a priority change
};

// An entry of the kernel's time-event queue (in ticks).
struct TimeEvt {
  std::uint64_t at = 0;
  std::uint64_t seq = 0;
  std::size_t index = ~std::size_t{0};
  enum class Kind : std::uint8_t { TaskTimeout, Cyclic, Alarm } kind = Kind::TaskTimeout;
  void* owner = nullptr;
  bool queued() const { return index != ~std::size_t{0}; }
};

struct Tcb {
  bool exists = false;
  ID id = 0;
  ATR atr = 0;
  VP_INT exinf = 0;
  TASK task = nullptr;
  PRI ipri = 0;   // initial
  PRI bpri = 0;   // base
  PRI pri = 0;    // current (with mutex inheritance or ceiling)
  STAT state = TTS_DMT;  // TTS_RDY covers running too
  UINT actcnt = 0;
  UINT wupcnt = 0;
  UINT suscnt = 0;
  VP_INT stacd = 0;

  // Ready queue.
  Tcb* rq_prev = nullptr;
  Tcb* rq_next = nullptr;

  // Waiting.
  Wait wait = Wait::None;
  ID wobjid = 0;
  WaitQueue* wq = nullptr;
  Tcb* wq_prev = nullptr;
  Tcb* wq_next = nullptr;
  ER wercd = E_OK;
  TimeEvt tmo;
  struct {
    FLGPTN ptn = 0;
    MODE mode = 0;
    FLGPTN result = 0;
    VP_INT data = 0;
    T_MSG* msg = nullptr;
    UINT size = 0;
    VP blk = nullptr;
  } w;

  Mtx* held = nullptr;  // mutexes held, newest first

  // Task exception.
  TEXRTN texrtn = nullptr;
  TEXPTN pndptn = 0;
  bool tex_enabled = false;

  Coro coro;
  bool fresh = true;  // the coroutine must be (re)started before it runs
};

struct Sem {
  bool exists = false;
  ATR atr = 0;
  UINT count = 0;
  UINT max = 0;
  WaitQueue wq;
};

struct Flg {
  bool exists = false;
  ATR atr = 0;
  FLGPTN ptn = 0;
  WaitQueue wq;
};

struct Dtq {
  bool exists = false;
  ATR atr = 0;
  UINT cap = 0;
  std::vector<VP_INT> buf;
  UINT head = 0;
  UINT count = 0;
  WaitQueue swq;  // senders
  WaitQueue rwq;  // receivers
};

struct Mbx {
  bool exists = false;
  ATR atr = 0;
  PRI maxmpri = 0;
  T_MSG* head = nullptr;
  T_MSG* tail = nullptr;
  WaitQueue wq;
};

struct Mtx {
  bool exists = false;
  ID id = 0;
  ATR atr = 0;  // TA_TFIFO, TA_TPRI, TA_INHERIT or TA_CEILING
  PRI ceil = 0;
  Tcb* owner = nullptr;
  Mtx* next_held = nullptr;
  WaitQueue wq;
};

struct Mpf {
  bool exists = false;
  ATR atr = 0;
  UINT blkcnt = 0;
  UINT blksz = 0;   // rounded to the kit's alignment
  char* area = nullptr;
  std::unique_ptr<char[]> own;  // when the kit provided the area
  bool lifted = false;          // the area's poison was lifted at the end of the run
  std::vector<UINT> free;       // free block indices, lowest first out
  std::vector<bool> in_use;
  WaitQueue wq;
};

struct Mpl {
  bool exists = false;
  ID id = 0;
  ATR atr = 0;
  char* area = nullptr;
  SIZE size = 0;
  std::unique_ptr<char[]> own;
  bool lifted = false;        // the area's poison was lifted at the end of the run
  std::map<SIZE, SIZE> free;  // offset -> length
  std::map<SIZE, SIZE> used;  // offset -> length taken (rounded)
  WaitQueue wq;
};

struct Cyc {
  bool exists = false;
  ATR atr = 0;
  VP_INT exinf = 0;
  CYCHDR hdr = nullptr;
  RELTIM cyctim = 0;
  RELTIM cycphs = 0;
  bool started = false;
  TimeEvt evt;
};

struct Alm {
  bool exists = false;
  ATR atr = 0;
  VP_INT exinf = 0;
  ALMHDR hdr = nullptr;
  bool started = false;
  TimeEvt evt;
};

struct Kernel {
  bool running = false;
  Ctx ctx = Ctx::Init;
  bool cpu_locked = false;
  UW vic_saved = 0;
  bool dsp_disabled = false;
  Tcb* current = nullptr;  // the task whose coroutine runs (nullptr: idle/init)

  Coro main_coro;
  Coro idle_coro;
  Coro* on_coro = nullptr;  // coroutine the CPU is on

  std::array<Tcb, KIT_MAX_TSK + 1> tsk{};
  std::array<Sem, KIT_MAX_SEM + 1> sem{};
  std::array<Flg, KIT_MAX_FLG + 1> flg{};
  std::array<Dtq, KIT_MAX_DTQ + 1> dtq{};
  std::array<Mbx, KIT_MAX_MBX + 1> mbx{};
  std::array<Mtx, KIT_MAX_MTX + 1> mtx{};
  std::array<Mpf, KIT_MAX_MPF + 1> mpf{};
  std::array<Mpl, KIT_MAX_MPL + 1> mpl{};
  std::array<Cyc, KIT_MAX_CYC + 1> cyc{};
  std::array<Alm, KIT_MAX_ALM + 1> alm{};
  std::array<INTHDR, KIT_MAX_INTNO> inh{};
  std::array<EXCHDR, KIT_MAX_EXCNO> exc{};

  // Ready queues, one per priority, with a bitmap of the non-empty ones.
  std::array<Tcb*, TMAX_TPRI + 1> rq_head{};
  std::array<Tcb*, TMAX_TPRI + 1> rq_tail{};
  std::array<std::uint64_t, 4> rq_map{};
  std::uint32_t rq_words = 0;  // bit w: rq_map[w] is not zero
  Tcb* rq_top = nullptr;       // the head of the most urgent non-empty queue: what dispatch runs

  // Kernel time (ms ticks) and its event queue.
  std::uint64_t systim = 0;
  std::vector<TimeEvt*> theap;
  std::uint64_t tseq = 0;

  KIT_STATS stats{};
};

extern Kernel K;
extern KIT_HOOKS g_hooks;

// ---- helpers shared by the service files

// Context checks; each reports a refused call (with the place of the check).
ER ctx_refused_at(const char* svc, const char* file, int line);
#define KIT_REFUSE(svc) ::kit::ctx_refused_at(svc, __FILE__, __LINE__)
inline bool in_task() { return K.ctx == Ctx::Task; }
// Task context required.
#define KIT_TASK_ONLY(svc)                         \
  do {                                             \
    if (!::kit::in_task()) return KIT_REFUSE(svc); \
  } while (0)
// Object creation and deletion: a task, or kernel start-up.
#define KIT_CREATE_CTX(svc)                                                      \
  do {                                                                           \
    if (!::kit::in_task() && ::kit::K.ctx != ::kit::Ctx::Init) return KIT_REFUSE(svc); \
  } while (0)
// Task context and the right to wait (CPU unlocked, dispatch enabled).
#define KIT_MAY_WAIT(svc, tmo)                                              \
  do {                                                                      \
    if (!::kit::in_task()) return KIT_REFUSE(svc);                          \
    if ((tmo) != TMO_POL && (::kit::K.cpu_locked || ::kit::K.dsp_disabled)) \
      return KIT_REFUSE(svc);                                               \
  } while (0)
// Any context except kernel start-up without the kernel.
#define KIT_ANY_CTX(svc)                             \
  do {                                               \
    if (!::kit::K.running) return E_CTX;             \
  } while (0)

bool valid_tmo(TMO tmo);

// Something a poll point depends on changed (the context, the CPU lock, the
// ready queue, the running task, a pending task exception, dispatch enable):
// the next register access takes the full path again.
inline void unquiet() {
  if (sim::g_world != nullptr) sim::g_world->cpu().quiet = false;
}

// Ready queue.
void rq_insert_tail(Tcb* t);
void rq_insert_head(Tcb* t);
void rq_remove(Tcb* t);
inline Tcb* rq_highest() { return K.rq_top; }

// Waiting: puts the running task to wait (tmo in ms, TMO_FEVR for none) and
// dispatches; returns the release code.
ER wait_current(Wait kind, ID objid, WaitQueue* wq, TMO tmo);
// Ends a wait: the task becomes ready (or suspended) with ercd.
void release(Tcb* t, ER ercd);
// Releases every task waiting in the queue with ercd (object deleted).
void release_all(WaitQueue* wq, ER ercd);
// Ends a wait without the object: a mutex owner may owe less, a
// variable-size pool may serve the next waiter.
void wait_abandoned(Wait kind, ID objid);
// Let a more urgent task run now when the context allows it, then start a
// pending task exception of the running task.
void dispatch();
// Starts the running task's pending exception routine when it may run.
void run_pending_tex();

// Priority changes (base or inherited).
void update_priority(Tcb* t);
void set_current_priority(Tcb* t, PRI pri);
void mutex_release_all(Tcb* t);
void mutex_wait_ended(Mtx* m);
// A base priority above the ceiling of a TA_CEILING mutex the task holds or
// waits for.
bool above_a_ceiling(const Tcb* t, PRI bpri);

// Gives blocks to the waiters of a variable-size pool from the head of its
// queue while the head's request fits.
void mpl_serve_waiters(Mpl* p);

// Time events.
void tq_insert(TimeEvt* e);
void tq_remove(TimeEvt* e);
void cyc_fire(Cyc* c);
void alm_fire(Alm* a);
std::uint64_t tick_after(RELTIM ms);

// Object lookup.
template <typename T, std::size_t N>
ER lookup(std::array<T, N>& table, ID id, T** out) {
  if (id < 1 || static_cast<std::size_t>(id) >= N) return E_ID;
  if (!table[static_cast<std::size_t>(id)].exists) return E_NOEXS;
  *out = &table[static_cast<std::size_t>(id)];
  return E_OK;
}
template <typename T, std::size_t N>
ID free_id(std::array<T, N>& table) {
  for (std::size_t i = 1; i < N; ++i)
    if (!table[i].exists) return static_cast<ID>(i);
  return 0;
}
template <typename T, std::size_t N>
ER check_new_id(std::array<T, N>& table, ID id) {
  if (id < 1 || static_cast<std::size_t>(id) >= N) return E_ID;
  if (table[static_cast<std::size_t>(id)].exists) return E_OBJ;
  return E_OK;
}

// Creation with a chosen id, and with the lowest free id.
template <typename T, std::size_t N, typename P>
ER create_with_id(std::array<T, N>& table, ID id, const P* pk, ER (*impl)(ID, const P*)) {
  if (ER e = check_new_id(table, id)) return e;
  return impl(id, pk);
}
template <typename T, std::size_t N, typename P>
ER_ID create_any_id(std::array<T, N>& table, const P* pk, ER (*impl)(ID, const P*)) {
  ID id = free_id(table);
  if (id == 0) return E_NOID;
  ER e = impl(id, pk);
  return e < 0 ? e : id;
}

Tcb* task_of(ID tskid);  // TSK_SELF resolves to the running task

// Gives every pool area back to its owner unpoisoned (once per pool): at the
// end of a run, before the board reuses its memory, and at the next start.
void pools_reset();
void syslayer_reset();

}  // namespace kit
