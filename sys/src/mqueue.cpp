// MQUEUE message queues.
#include "sys/mqueue.h"

#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys_internal.h"

mqueue_cb_t mqueue_cb[MQUEUE_MAX];

namespace {

constexpr FLGPTN kSpace = 1;
constexpr FLGPTN kData = 2;
constexpr FLGPTN kGone = 4;  // the queue was deleted under its waiters
constexpr ATR kFlagAttr = TA_TPRI | TA_WMUL | TA_CLR;

// Task-context CPU lock held for a scope, released early with unlock().
class TaskLock {
 public:
  TaskLock() { loc_cpu(); }
  ~TaskLock() {
    if (held_) unl_cpu();
  }
  void unlock() {
    if (held_) unl_cpu();
    held_ = false;
  }
  void relock() {
    if (!held_) loc_cpu();
    held_ = true;
  }
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;

 private:
  bool held_ = true;
};

class IntLock {
 public:
  IntLock() { iloc_cpu(); }
  ~IntLock() { iunl_cpu(); }
  IntLock(const IntLock&) = delete;
  IntLock& operator=(const IntLock&) = delete;
};

mqueue_cb_t* live(int id) {
  if (id < 1 || id > MQUEUE_MAX) return nullptr;
  mqueue_cb_t* q = &mqueue_cb[id - 1];
  return q->id == id ? q : nullptr;
}

void put(mqueue_cb_t* q, VP_INT w0, VP_INT w1, VP_INT w2) {
  if (q->wr == q->end) q->wr = q->start;
  q->wr[0] = w0;
  q->wr[1] = w1;
  q->wr[2] = w2;
  q->wr += MQUEUE_WORDS;
  ++q->count;
  ++q->total;
  if (q->count > q->high_water) q->high_water = q->count;
}

// Full queue, forced send: the message stored last gives way.
void overwrite_last(mqueue_cb_t* q) {
  if (q->wr == q->start) q->wr = q->end;
  q->wr -= MQUEUE_WORDS;
  --q->count;
  --q->total;
}

void take(mqueue_cb_t* q, VP_INT* w0, VP_INT* w1, VP_INT* w2) {
  if (w0) *w0 = q->rd[0];
  if (w1) *w1 = q->rd[1];
  if (w2) *w2 = q->rd[2];
  q->rd += MQUEUE_WORDS;
  if (q->rd == q->end) q->rd = q->start;
  --q->count;
}

int bad(const char* op, int id) {
  printk("MQUEUE: %s(%d) fails", op, id);
  return -1;
}

// The report goes out with the lock let go.
int bad(TaskLock& lock, const char* op, int id) {
  lock.unlock();
  return bad(op, id);
}

// The flag of a queue deleted while tasks were counted as its waiters: a
// waiter may have let the lock go without yet waiting, so the flag lives on
// (a new queue in the slot gets a flag of its own, never this id) with its
// "gone" event set, until the last of them has come back.
struct Retired {
  ID flag;
  std::uint32_t waiters;
};
Retired retired[MQUEUE_MAX];

// A waiter of a deleted queue is back (lock held).
void leave_retired(ID flag) {
  for (Retired& r : retired) {
    if (r.flag != flag || r.waiters == 0) continue;
    if (--r.waiters > 0) {
      set_flg(flag, kGone);  // the clearing flag woke this waiter alone: pass it on
    } else {
      del_flg(flag);
      r = Retired{};
    }
    return;
  }
}

// Waits for the event with the lock let go, counted among the queue's
// waiters. False when the wait failed or the queue was deleted under the
// waiter.
bool wait_for(TaskLock& lock, mqueue_cb_t* q, std::uint32_t gen, FLGPTN event, std::uint32_t* waiters) {
  ++*waiters;
  ID flag = q->flag;
  lock.unlock();
  FLGPTN p = 0;
  ER e = wai_flg(flag, event | kGone, TWF_ORW, &p);
  lock.relock();
  // A deleted queue's record was cleared with its counts; a wait the kernel
  // ended (released, timed out) is no longer a waiter either.
  if (q->gen != gen) {
    leave_retired(flag);
    return false;
  }
  --*waiters;
  return e == E_OK;
}

enum class Send { Wait, Poll, Force };

int task_send(const char* op, Send how, int id, VP_INT w0, VP_INT w1, VP_INT w2) {
  TaskLock lock;
  mqueue_cb_t* q = live(id);
  if (q == nullptr) return bad(lock, op, id);
  std::uint32_t gen = q->gen;
  while (q->count == q->capacity) {
    if (how == Send::Poll) return -1;
    if (how == Send::Force) {
      overwrite_last(q);
      break;
    }
    if (!wait_for(lock, q, gen, kSpace, &q->wait_snd)) return bad(lock, op, id);
  }
  put(q, w0, w1, w2);
  if (q->wait_rcv > 0) set_flg(q->flag, kData);
  return 0;
}

int int_send(const char* op, Send how, int id, VP_INT w0, VP_INT w1, VP_INT w2) {
  mqueue_cb_t* q;
  {
    IntLock lock;
    q = live(id);
    if (q != nullptr) {
      if (q->count == q->capacity) {
        if (how == Send::Poll) return -1;
        if (how == Send::Wait) {
          // A handler cannot wait: the new message is dropped.
          q = nullptr;
        } else {
          overwrite_last(q);
        }
      }
      if (q != nullptr) {
        put(q, w0, w1, w2);
        if (q->wait_rcv > 0) iset_flg(q->flag, kData);
        return 0;
      }
      printk("MQUEUE: isnd_mqueue(%d) waits for space", id);
      return -1;
    }
  }
  return bad(op, id);
}

int receive(const char* op, bool wait, int id, VP_INT* w0, VP_INT* w1, VP_INT* w2) {
  TaskLock lock;
  mqueue_cb_t* q = live(id);
  if (q == nullptr) return bad(lock, op, id);
  std::uint32_t gen = q->gen;
  while (q->count == 0) {
    if (!wait) return -1;
    if (!wait_for(lock, q, gen, kData, &q->wait_rcv)) return bad(lock, op, id);
  }
  take(q, w0, w1, w2);
  if (q->wait_snd > 0) set_flg(q->flag, kSpace);
  return 0;
}

}  // namespace

void mqueue_init(void) {
  for (auto& q : mqueue_cb) q = mqueue_cb_t{};
  for (auto& r : retired) r = Retired{};
}

int cre_mqueue(int capacity) {
  if (capacity <= 0) return 0;
  TaskLock lock;
  int i = 0;
  while (i < MQUEUE_MAX && mqueue_cb[i].id != 0) ++i;
  if (i == MQUEUE_MAX) return 0;
  mqueue_cb_t& q = mqueue_cb[i];
  std::uint32_t gen = q.gen + 1;
  T_CFLG cf{kFlagAttr, 0};
  ER_ID flag = acre_flg(&cf);
  if (flag <= 0) return 0;
  VP buf = nullptr;
  auto bytes = static_cast<std::uint64_t>(capacity) * MQUEUE_WORDS * sizeof(VP_INT);
  if (bytes > 0x7fffffffu || pget_mpl(HEAP_MPLID, static_cast<UINT>(bytes), &buf) != E_OK) {
    del_flg(flag);
    return 0;
  }
  q = mqueue_cb_t{};
  q.id = static_cast<std::uint16_t>(i + 1);
  q.flag = static_cast<std::uint16_t>(flag);
  q.capacity = static_cast<std::uint32_t>(capacity);
  q.start = q.rd = q.wr = static_cast<VP_INT*>(buf);
  q.end = q.start + static_cast<std::size_t>(capacity) * MQUEUE_WORDS;
  q.gen = gen;
  return i + 1;
}

int del_mqueue(int id) {
  TaskLock lock;
  mqueue_cb_t* q = live(id);
  if (q == nullptr) return bad(lock, "del_mqueue", id);
  ID flag = q->flag;
  VP buf = q->start;
  std::uint32_t gen = q->gen + 1;
  const std::uint32_t waiters = q->wait_rcv + q->wait_snd;
  *q = mqueue_cb_t{};
  q->gen = gen;
  Retired* slot = nullptr;
  for (Retired& r : retired)
    if (r.waiters == 0) slot = &r;
  if (waiters > 0 && slot != nullptr) {
    // The waiters come back one by one, see the new generation, and the
    // last deletes the flag.
    *slot = Retired{flag, waiters};
    set_flg(flag, kGone);
  } else {
    del_flg(flag);  // waiters come back with E_DLT and see the new generation
  }
  rel_mpl(HEAP_MPLID, buf);
  return 0;
}

int snd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2) { return task_send("snd_mqueue", Send::Wait, id, w0, w1, w2); }
int psnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2) { return task_send("psnd_mqueue", Send::Poll, id, w0, w1, w2); }
int fsnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2) { return task_send("fsnd_mqueue", Send::Force, id, w0, w1, w2); }
int isnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2) { return int_send("isnd_mqueue", Send::Wait, id, w0, w1, w2); }
int ipsnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2) { return int_send("ipsnd_mqueue", Send::Poll, id, w0, w1, w2); }
int ifsnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2) { return int_send("ifsnd_mqueue", Send::Force, id, w0, w1, w2); }
int rcv_mqueue(int id, VP_INT* w0, VP_INT* w1, VP_INT* w2) { return receive("rcv_mqueue", true, id, w0, w1, w2); }
int prcv_mqueue(int id, VP_INT* w0, VP_INT* w1, VP_INT* w2) { return receive("rcv_mqueue", false, id, w0, w1, w2); }

void mqueue_reset(void) { mqueue_init(); }
