// Semaphores, event flags, data queues, mailboxes and mutexes.
#include "core.h"

namespace kit {

// ================================================================ semaphores

ER cre_sem_impl(ID id, const T_CSEM* pk) {
  if (pk == nullptr) return E_PAR;
  if (pk->sematr & ~TA_TPRI) return E_RSATR;
  // The initial count may equal the maximum but not exceed it, and a maximum of zero is refused.
  // Together with the overflow check in sig_sem_impl this keeps count within 0..max.
  if (pk->maxsem == 0 || pk->maxsem > TMAX_MAXSEM || pk->isemcnt > pk->maxsem) return E_PAR;
  Sem& s = K.sem[static_cast<std::size_t>(id)];
  // Assigning a fresh Sem wipes whatever a deleted semaphore with the same ID left behind, so
  // exists and the other fields must be set after this line.
  s = Sem{};
  s.exists = true;
  s.atr = pk->sematr;
  s.count = pk->isemcnt;
  s.max = pk->maxsem;
  s.wq.by_priority = (pk->sematr & TA_TPRI) != 0;
  return E_OK;
}

static ER sig_sem_impl(ID id) {
  Sem* s;
  if (ER e = lookup(K.sem, id, &s)) return e;
  // A task waits only when count is 0, so the signalled unit goes straight to the first waiter and
  // count stays untouched. Raising count as well would hand out the same unit twice.
  if (!s->wq.empty()) {
    release(s->wq.head, E_OK);
    dispatch();
    return E_OK;
  }
  // With max 1 and count 1 a further signal is refused and count stays 1. This limit matters only
  // when nobody is waiting.
  if (s->count >= s->max) return E_QOVR;
  ++s->count;
  return E_OK;
}

static ER wai_sem_impl(ID id, TMO tmo) {
  Sem* s;
  if (ER e = lookup(K.sem, id, &s)) return e;
  if (s->count > 0) {
    --s->count;
    return E_OK;
  }
  // Polling callers leave here, before the wait path that needs a running task.
  if (tmo == TMO_POL) return E_TMOUT;
  return wait_current(Wait::Sem, id, &s->wq, tmo);
}

}  // namespace kit

using namespace kit;

ER cre_sem(ID semid, const T_CSEM* pk) {
  KIT_CREATE_CTX("cre_sem");
  return create_with_id(K.sem, semid, pk, cre_sem_impl);
}

ER_ID acre_sem(const T_CSEM* pk) {
  KIT_CREATE_CTX("acre_sem");
  return create_any_id(K.sem, pk, cre_sem_impl);
}

ER del_sem(ID semid) {
  KIT_CREATE_CTX("del_sem");
  Sem* s;
  if (ER e = lookup(K.sem, semid, &s)) return e;
  // The ID stops resolving before any waiter is released, so a released task that runs during
  // dispatch gets E_NOEXS if it tries the semaphore again.
  s->exists = false;
  release_all(&s->wq, E_DLT);
  dispatch();
  return E_OK;
}

ER sig_sem(ID semid) {
  KIT_TASK_ONLY("sig_sem");
  return sig_sem_impl(semid);
}
ER isig_sem(ID semid) {
  KIT_ANY_CTX("isig_sem");
  return sig_sem_impl(semid);
}
ER wai_sem(ID semid) {
  KIT_MAY_WAIT("wai_sem", TMO_FEVR);
  return wai_sem_impl(semid, TMO_FEVR);
}
ER pol_sem(ID semid) {
  // Polling never queues the caller, so task context is enough and the right to wait isn't
  // checked. The call therefore also works with the CPU locked or dispatch disabled.
  KIT_TASK_ONLY("pol_sem");
  return wai_sem_impl(semid, TMO_POL);
}
ER twai_sem(ID semid, TMO tmout) {
  // A context refusal takes precedence over a bad timeout. With TMO_POL the macro skips its lock
  // and dispatch checks.
  KIT_MAY_WAIT("twai_sem", tmout);
  if (!valid_tmo(tmout)) return E_PAR;
  return wai_sem_impl(semid, tmout);
}
ER ref_sem(ID semid, T_RSEM* pk) {
  KIT_ANY_CTX("ref_sem");
  Sem* s;
  if (ER e = lookup(K.sem, semid, &s)) return e;
  if (pk == nullptr) return E_PAR;
  pk->wtskid = s->wq.empty() ? TSK_NONE : s->wq.head->id;
  pk->semcnt = s->count;
  return E_OK;
}

// ================================================================ event flags

namespace kit {

// TWF_ORW asks for at least one wanted bit, otherwise all of them must be set. With ptn 0x5 and
// wai 0x3, the OR test passes on bit 0 while the AND test fails because bit 1 is missing.
static bool flg_satisfied(FLGPTN ptn, FLGPTN wai, MODE mode) {
  return (mode & TWF_ORW) ? (ptn & wai) != 0 : (ptn & wai) == wai;
}

static ER cre_flg_impl(ID id, const T_CFLG* pk) {
  if (pk == nullptr) return E_PAR;
  if (pk->flgatr & ~(TA_TPRI | TA_WMUL | TA_CLR)) return E_RSATR;
  Flg& f = K.flg[static_cast<std::size_t>(id)];
  f = Flg{};
  f.exists = true;
  f.atr = pk->flgatr;
  f.ptn = pk->iflgptn;
  f.wq.by_priority = (pk->flgatr & TA_TPRI) != 0;
  return E_OK;
}

static ER set_flg_impl(ID id, FLGPTN setptn) {
  Flg* f;
  if (ER e = lookup(K.flg, id, &f)) return e;
  f->ptn |= setptn;
  bool woke = false;
  for (Tcb* t = f->wq.head; t != nullptr;) {
    // The successor is read first because t leaves the queue when it is released.
    Tcb* next = t->wq_next;
    if (flg_satisfied(f->ptn, t->w.ptn, t->w.mode)) {
      // The waiter gets the pattern as it was before any clearing; wai_flg_impl copies it out once
      // that task runs again.
      t->w.result = f->ptn;
      release(t, E_OK);
      woke = true;
      // With TA_CLR the first satisfied waiter consumes the whole pattern, so the scan stops and
      // later waiters stay queued even if they would have matched. Without it, one call can
      // release several tasks.
      if (f->atr & TA_CLR) {
        f->ptn = 0;
        break;
      }
    }
    t = next;
  }
  // Dispatch comes once, after the scan. Inside the loop it could let a woken task run and change
  // the queue, leaving next stale.
  if (woke) dispatch();
  return E_OK;
}

static ER wai_flg_impl(ID id, FLGPTN waiptn, MODE mode, FLGPTN* p, TMO tmo) {
  Flg* f;
  if (ER e = lookup(K.flg, id, &f)) return e;
  // A zero wait pattern is refused because an AND wait on it would always be satisfied and an OR
  // wait never.
  if (waiptn == 0 || (mode & ~TWF_ORW) != 0 || p == nullptr) return E_PAR;
  // Without TA_WMUL only one task may wait at a time. The test precedes the pattern check, so even
  // a poll is refused while another task waits.
  if (!(f->atr & TA_WMUL) && !f->wq.empty()) return E_ILUSE;
  if (flg_satisfied(f->ptn, waiptn, mode)) {
    *p = f->ptn;
    // The pattern has already been copied to the caller, so clearing it here doesn't lose the
    // result.
    if (f->atr & TA_CLR) f->ptn = 0;
    return E_OK;
  }
  if (tmo == TMO_POL) return E_TMOUT;
  Tcb* self = K.current;
  // The condition is stored in the task's own control block, where set_flg_impl evaluates it. It
  // must be in place before the task is queued.
  self->w.ptn = waiptn;
  self->w.mode = mode;
  ER e = wait_current(Wait::Flg, id, &f->wq, tmo);
  // On a timeout, deletion or other release code, the caller's variable is left as it was.
  if (e == E_OK) *p = self->w.result;
  return e;
}

}  // namespace kit

ER cre_flg(ID flgid, const T_CFLG* pk) {
  KIT_CREATE_CTX("cre_flg");
  return create_with_id(K.flg, flgid, pk, cre_flg_impl);
}
ER_ID acre_flg(const T_CFLG* pk) {
  KIT_CREATE_CTX("acre_flg");
  return create_any_id(K.flg, pk, cre_flg_impl);
}
ER del_flg(ID flgid) {
  KIT_CREATE_CTX("del_flg");
  Flg* f;
  if (ER e = lookup(K.flg, flgid, &f)) return e;
  f->exists = false;
  release_all(&f->wq, E_DLT);
  dispatch();
  return E_OK;
}
ER set_flg(ID flgid, FLGPTN setptn) {
  KIT_TASK_ONLY("set_flg");
  return set_flg_impl(flgid, setptn);
}
ER iset_flg(ID flgid, FLGPTN setptn) {
  KIT_ANY_CTX("iset_flg");
  return set_flg_impl(flgid, setptn);
}
ER clr_flg(ID flgid, FLGPTN clrptn) {
  KIT_ANY_CTX("clr_flg");
  Flg* f;
  if (ER e = lookup(K.flg, flgid, &f)) return e;
  // clrptn is a mask of the bits to keep: pattern 0x7 with clrptn 0x6 leaves 0x6. Removing bits
  // can't satisfy either kind of wait, so the queue needs no scan.
  f->ptn &= clrptn;
  return E_OK;
}
ER wai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn) {
  KIT_MAY_WAIT("wai_flg", TMO_FEVR);
  return wai_flg_impl(flgid, waiptn, wfmode, p_flgptn, TMO_FEVR);
}
ER pol_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn) {
  KIT_ANY_CTX("pol_flg");
  return wai_flg_impl(flgid, waiptn, wfmode, p_flgptn, TMO_POL);
}
ER twai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmout) {
  KIT_MAY_WAIT("twai_flg", tmout);
  if (!valid_tmo(tmout)) return E_PAR;
  return wai_flg_impl(flgid, waiptn, wfmode, p_flgptn, tmout);
}
ER ref_flg(ID flgid, T_RFLG* pk) {
  KIT_ANY_CTX("ref_flg");
  Flg* f;
  if (ER e = lookup(K.flg, flgid, &f)) return e;
  if (pk == nullptr) return E_PAR;
  pk->wtskid = f->wq.empty() ? TSK_NONE : f->wq.head->id;
  pk->flgptn = f->ptn;
  return E_OK;
}

// ================================================================ data queues

namespace kit {

constexpr UINT kMaxDtqCount = 1u << 20;

static ER cre_dtq_impl(ID id, const T_CDTQ* pk) {
  if (pk == nullptr) return E_PAR;
  if (pk->dtqatr & ~TA_TPRI) return E_RSATR;
  if (pk->dtqcnt > kMaxDtqCount) return E_NOMEM;
  Dtq& q = K.dtq[static_cast<std::size_t>(id)];
  q = Dtq{};
  q.exists = true;
  q.atr = pk->dtqatr;
  q.cap = pk->dtqcnt;
  // A count of zero is valid and gives an empty buffer; every word then passes directly from
  // sender to receiver.
  q.buf.assign(pk->dtqcnt, 0);
  q.swq.by_priority = (pk->dtqatr & TA_TPRI) != 0;
  q.rwq.by_priority = false;  // receivers always wait in FIFO order
  return E_OK;
}

static void dtq_push(Dtq* q, VP_INT v) {
  // The slot after the newest word, wrapping around: with cap 4, head 3 and count 2 the word goes
  // to index 1. Callers must ensure count is below cap, which also rules out a cap of zero.
  q->buf[(q->head + q->count) % q->cap] = v;
  ++q->count;
}

static VP_INT dtq_pop(Dtq* q) {
  // Callers must have checked that count is above zero.
  VP_INT v = q->buf[q->head];
  q->head = (q->head + 1) % q->cap;
  --q->count;
  return v;
}

enum class SendMode { Wait, Poll, Force };

static ER snd_dtq_impl(ID id, VP_INT data, SendMode mode, TMO tmo) {
  Dtq* q;
  if (ER e = lookup(K.dtq, id, &q)) return e;
  // There is no oldest word to overwrite in a queue without a buffer, and the ring arithmetic
  // would divide by zero.
  if (mode == SendMode::Force && q->cap == 0) return E_ILUSE;
  // Receivers wait only while the buffer is empty and no sender is waiting, so handing the word
  // over directly can't overtake an older one.
  if (!q->rwq.empty()) {
    Tcb* r = q->rwq.head;
    r->w.data = data;
    release(r, E_OK);
    dispatch();
    return E_OK;
  }
  if (q->count < q->cap) {
    dtq_push(q, data);
    return E_OK;
  }
  if (mode == SendMode::Force) {
    // Count equals cap here, so popping makes exactly one slot: a full queue of A, B becomes B, C
    // after forcing C. Tasks already waiting to send stay queued.
    dtq_pop(q);  // the oldest word gives way
    dtq_push(q, data);
    return E_OK;
  }
  if (mode == SendMode::Poll || tmo == TMO_POL) return E_TMOUT;
  // The word waits in the sender's control block until rcv_dtq_impl takes it from there.
  K.current->w.data = data;
  return wait_current(Wait::SDtq, id, &q->swq, tmo);
}

static ER rcv_dtq_impl(ID id, VP_INT* p, TMO tmo) {
  Dtq* q;
  if (ER e = lookup(K.dtq, id, &q)) return e;
  if (p == nullptr) return E_PAR;
  if (q->count > 0) {
    *p = dtq_pop(q);
    // The pop freed one slot, which the first waiting sender fills at once. With cap 2 holding A,
    // B and a sender waiting with C, the receiver gets A and the queue holds B, C. Arrival order
    // is kept, and the queue stays full as long as senders wait.
    if (!q->swq.empty()) {
      Tcb* s = q->swq.head;
      dtq_push(q, s->w.data);
      release(s, E_OK);
      dispatch();
    }
    return E_OK;
  }
  if (!q->swq.empty()) {  // capacity 0: hand over directly
    Tcb* s = q->swq.head;
    *p = s->w.data;
    release(s, E_OK);
    dispatch();
    return E_OK;
  }
  if (tmo == TMO_POL) return E_TMOUT;
  Tcb* self = K.current;
  ER e = wait_current(Wait::RDtq, id, &q->rwq, tmo);
  // On success the sender left the word in this task's control block before releasing it;
  // otherwise the caller's variable is not written.
  if (e == E_OK) *p = self->w.data;
  return e;
}

}  // namespace kit

ER cre_dtq(ID dtqid, const T_CDTQ* pk) {
  KIT_CREATE_CTX("cre_dtq");
  return create_with_id(K.dtq, dtqid, pk, cre_dtq_impl);
}
ER_ID acre_dtq(const T_CDTQ* pk) {
  KIT_CREATE_CTX("acre_dtq");
  return create_any_id(K.dtq, pk, cre_dtq_impl);
}
ER del_dtq(ID dtqid) {
  KIT_CREATE_CTX("del_dtq");
  Dtq* q;
  if (ER e = lookup(K.dtq, dtqid, &q)) return e;
  q->exists = false;
  // Tasks waiting on either side get E_DLT, and words still buffered are discarded. Dispatch is
  // held back until both queues and the buffer are dealt with.
  release_all(&q->swq, E_DLT);
  release_all(&q->rwq, E_DLT);
  q->buf.clear();
  dispatch();
  return E_OK;
}
ER snd_dtq(ID dtqid, VP_INT data) {
  KIT_MAY_WAIT("snd_dtq", TMO_FEVR);
  return snd_dtq_impl(dtqid, data, SendMode::Wait, TMO_FEVR);
}
ER psnd_dtq(ID dtqid, VP_INT data) {
  KIT_TASK_ONLY("psnd_dtq");
  return snd_dtq_impl(dtqid, data, SendMode::Poll, TMO_POL);
}
ER ipsnd_dtq(ID dtqid, VP_INT data) {
  KIT_ANY_CTX("ipsnd_dtq");
  return snd_dtq_impl(dtqid, data, SendMode::Poll, TMO_POL);
}
ER tsnd_dtq(ID dtqid, VP_INT data, TMO tmout) {
  KIT_MAY_WAIT("tsnd_dtq", tmout);
  if (!valid_tmo(tmout)) return E_PAR;
  return snd_dtq_impl(dtqid, data, SendMode::Wait, tmout);
}
ER fsnd_dtq(ID dtqid, VP_INT data) {
  KIT_TASK_ONLY("fsnd_dtq");
  return snd_dtq_impl(dtqid, data, SendMode::Force, TMO_POL);
}
ER ifsnd_dtq(ID dtqid, VP_INT data) {
  KIT_ANY_CTX("ifsnd_dtq");
  return snd_dtq_impl(dtqid, data, SendMode::Force, TMO_POL);
}
ER rcv_dtq(ID dtqid, VP_INT* p_data) {
  KIT_MAY_WAIT("rcv_dtq", TMO_FEVR);
  return rcv_dtq_impl(dtqid, p_data, TMO_FEVR);
}
ER prcv_dtq(ID dtqid, VP_INT* p_data) {
  KIT_ANY_CTX("prcv_dtq");
  return rcv_dtq_impl(dtqid, p_data, TMO_POL);
}
ER trcv_dtq(ID dtqid, VP_INT* p_data, TMO tmout) {
  KIT_MAY_WAIT("trcv_dtq", tmout);
  if (!valid_tmo(tmout)) return E_PAR;
  return rcv_dtq_impl(dtqid, p_data, tmout);
}
ER ref_dtq(ID dtqid, T_RDTQ* pk) {
  KIT_ANY_CTX("ref_dtq");
  Dtq* q;
  if (ER e = lookup(K.dtq, dtqid, &q)) return e;
  if (pk == nullptr) return E_PAR;
  pk->stskid = q->swq.empty() ? TSK_NONE : q->swq.head->id;
  pk->rtskid = q->rwq.empty() ? TSK_NONE : q->rwq.head->id;
  pk->sdtqcnt = q->count;
  return E_OK;
}

// ================================================================ mailboxes

namespace kit {

static ER cre_mbx_impl(ID id, const T_CMBX* pk) {
  if (pk == nullptr) return E_PAR;
  if (pk->mbxatr & ~(TA_TPRI | TA_MPRI)) return E_RSATR;
  // The priority limit is checked only for TA_MPRI mailboxes, the only ones that use it.
  if ((pk->mbxatr & TA_MPRI) && (pk->maxmpri < TMIN_MPRI || pk->maxmpri > TMAX_MPRI)) return E_PAR;
  Mbx& m = K.mbx[static_cast<std::size_t>(id)];
  m = Mbx{};
  m.exists = true;
  m.atr = pk->mbxatr;
  m.maxmpri = pk->maxmpri;
  m.wq.by_priority = (pk->mbxatr & TA_TPRI) != 0;
  return E_OK;
}

// Valid only if the sender really passed a T_MSG_PRI, so it may be used only on TA_MPRI mailboxes.
static PRI msg_pri(const T_MSG* msg) { return reinterpret_cast<const T_MSG_PRI*>(msg)->msgpri; }

static ER rcv_mbx_impl(ID id, T_MSG** pp, TMO tmo) {
  Mbx* m;
  if (ER e = lookup(K.mbx, id, &m)) return e;
  if (pp == nullptr) return E_PAR;
  if (m->head != nullptr) {
    T_MSG* msg = m->head;
    // Messages are linked through their own headers and never copied, so a sender must leave a
    // message's memory alone until it has been received.
    m->head = msg->msgque;
    // Head and tail become null together, so that no stale tail survives an emptied queue.
    if (m->head == nullptr) m->tail = nullptr;
    *pp = msg;
    return E_OK;
  }
  if (tmo == TMO_POL) return E_TMOUT;
  Tcb* self = K.current;
  ER e = wait_current(Wait::Mbx, id, &m->wq, tmo);
  if (e == E_OK) *pp = self->w.msg;
  return e;
}

}  // namespace kit

ER cre_mbx(ID mbxid, const T_CMBX* pk) {
  KIT_CREATE_CTX("cre_mbx");
  return create_with_id(K.mbx, mbxid, pk, cre_mbx_impl);
}
ER_ID acre_mbx(const T_CMBX* pk) {
  KIT_CREATE_CTX("acre_mbx");
  return create_any_id(K.mbx, pk, cre_mbx_impl);
}
ER del_mbx(ID mbxid) {
  KIT_CREATE_CTX("del_mbx");
  Mbx* m;
  if (ER e = lookup(K.mbx, mbxid, &m)) return e;
  m->exists = false;
  release_all(&m->wq, E_DLT);
  dispatch();
  return E_OK;
}
ER snd_mbx(ID mbxid, T_MSG* msg) {
  KIT_TASK_ONLY("snd_mbx");
  Mbx* m;
  if (ER e = lookup(K.mbx, mbxid, &m)) return e;
  if (msg == nullptr) return E_PAR;
  if ((m->atr & TA_MPRI) && (msg_pri(msg) < TMIN_MPRI || msg_pri(msg) > m->maxmpri)) return E_PAR;
  // Waiting receivers imply an empty message queue, so the pointer is handed over without linking
  // the message.
  if (!m->wq.empty()) {
    Tcb* r = m->wq.head;
    r->w.msg = msg;
    release(r, E_OK);
    dispatch();
    return E_OK;
  }
  msg->msgque = nullptr;
  if (m->head == nullptr) {
    m->head = m->tail = msg;
  } else if (!(m->atr & TA_MPRI)) {
    m->tail->msgque = msg;
    m->tail = msg;
  } else {
    // After every message of the same or a more urgent priority.
    T_MSG** link = &m->head;
    while (*link != nullptr && msg_pri(*link) <= msg_pri(msg)) link = &(*link)->msgque;
    // The search stops at the first less urgent message. Sending priority 3 to a queue of 1, 3, 5
    // gives 1, 3, 3, 5, with the new message behind the older 3.
    msg->msgque = *link;
    *link = msg;
    if (msg->msgque == nullptr) m->tail = msg;
  }
  return E_OK;
}
ER rcv_mbx(ID mbxid, T_MSG** ppk_msg) {
  KIT_MAY_WAIT("rcv_mbx", TMO_FEVR);
  return rcv_mbx_impl(mbxid, ppk_msg, TMO_FEVR);
}
ER prcv_mbx(ID mbxid, T_MSG** ppk_msg) {
  KIT_ANY_CTX("prcv_mbx");
  return rcv_mbx_impl(mbxid, ppk_msg, TMO_POL);
}
ER trcv_mbx(ID mbxid, T_MSG** ppk_msg, TMO tmout) {
  KIT_MAY_WAIT("trcv_mbx", tmout);
  if (!valid_tmo(tmout)) return E_PAR;
  return rcv_mbx_impl(mbxid, ppk_msg, tmout);
}
ER ref_mbx(ID mbxid, T_RMBX* pk) {
  KIT_ANY_CTX("ref_mbx");
  Mbx* m;
  if (ER e = lookup(K.mbx, mbxid, &m)) return e;
  if (pk == nullptr) return E_PAR;
  pk->wtskid = m->wq.empty() ? TSK_NONE : m->wq.head->id;
  pk->pk_msg = m->head;
  return E_OK;
}

// ================================================================ mutexes

namespace kit {

// The mutex attributes are compared as whole values, not tested as bits, because they are mutually
// exclusive protocols.
static bool inherits(const Mtx* m) { return m->atr == TA_INHERIT; }
static bool ceiling(const Mtx* m) { return m->atr == TA_CEILING; }

// Most urgent priority the task is owed by the mutexes it holds.
static PRI owed_priority(const Tcb* t) {
  // Lower numbers are more urgent. With base 8, an inheriting mutex whose first waiter has
  // priority 5 and a ceiling mutex at 6, the result is 5. Checking only the head is enough because
  // inheriting mutexes queue their waiters by priority.
  PRI p = t->bpri;
  for (const Mtx* m = t->held; m != nullptr; m = m->next_held) {
    if (inherits(m) && !m->wq.empty() && m->wq.head->pri < p) p = m->wq.head->pri;
    if (ceiling(m) && m->ceil < p) p = m->ceil;
  }
  return p;
}

void update_priority(Tcb* t) {
  // Follow the chain of owners: a raised owner waiting on another
  // inheriting mutex raises that mutex's owner in turn.
  for (int guard = 0; t != nullptr && guard <= KIT_MAX_TSK; ++guard) {
    PRI p = owed_priority(t);
    // An unchanged priority ends the walk, since nothing further along the chain can be affected
    // by it.
    if (p == t->pri) return;
    set_current_priority(t, p);
    if (t->wait != Wait::Mtx) return;
    t = K.mtx[static_cast<std::size_t>(t->wobjid)].owner;
  }
}

static void give_mutex(Mtx* m, Tcb* t) {
  m->owner = t;
  m->next_held = t->held;
  t->held = m;
}

static void drop_held(Tcb* t, Mtx* m) {
  // Walking the links rather than the nodes lets a mutex be removed from any position, so
  // unlocking need not follow the reverse order of locking.
  for (Mtx** link = &t->held; *link != nullptr; link = &(*link)->next_held) {
    if (*link == m) {
      *link = m->next_held;
      m->next_held = nullptr;
      return;
    }
  }
}

// Unlocks m held by t and hands it to its first waiter.
static void unlock_mutex(Tcb* t, Mtx* m) {
  // The priority of t is not recomputed here; callers must do that afterwards.
  drop_held(t, m);
  m->owner = nullptr;
  if (!m->wq.empty()) {
    Tcb* next = m->wq.head;
    // The waiter leaves the queue before it becomes the owner, so update_priority sees only the
    // tasks still waiting behind it. Those, or a ceiling, may raise the new owner at once.
    release(next, E_OK);
    give_mutex(m, next);
    update_priority(next);
  }
}

void mutex_release_all(Tcb* t) {
  while (t->held != nullptr) unlock_mutex(t, t->held);
  // With no mutex held only the base priority remains. The field is written directly, so t is not
  // moved within any queue here.
  t->pri = t->bpri;
}

void mutex_wait_ended(Mtx* m) {
  // The waiter left the queue without the mutex: the owner may owe less.
  if (m->owner != nullptr && inherits(m)) update_priority(m->owner);
}

bool above_a_ceiling(const Tcb* t, PRI bpri) {
  for (const Mtx* m = t->held; m != nullptr; m = m->next_held)
    if (ceiling(m) && bpri < m->ceil) return true;
  // The bit test also covers a task that is both waiting and suspended.
  if ((t->state & TTS_WAI) && t->wait == Wait::Mtx) {
    const Mtx& m = K.mtx[static_cast<std::size_t>(t->wobjid)];
    if (ceiling(&m) && bpri < m.ceil) return true;
  }
  return false;
}

static ER cre_mtx_impl(ID id, const T_CMTX* pk) {
  if (pk == nullptr) return E_PAR;
  if (pk->mtxatr > TA_CEILING) return E_RSATR;
  if (pk->mtxatr == TA_CEILING && (pk->ceilpri < TMIN_TPRI || pk->ceilpri > TMAX_TPRI)) return E_PAR;
  Mtx& m = K.mtx[static_cast<std::size_t>(id)];
  m = Mtx{};
  m.exists = true;
  m.id = id;
  m.atr = pk->mtxatr;
  m.ceil = pk->ceilpri;
  // Everything except TA_TFIFO queues by priority, which owed_priority relies on for inheriting
  // mutexes.
  m.wq.by_priority = pk->mtxatr != TA_TFIFO;
  return E_OK;
}

static ER loc_mtx_impl(ID id, TMO tmo) {
  Mtx* m;
  if (ER e = lookup(K.mtx, id, &m)) return e;
  Tcb* self = K.current;
  // The base priority is tested, not the current one, which other mutexes may have raised. With
  // ceiling 4, a task of base 3 is refused and one of base 4 is accepted.
  if (ceiling(m) && self->bpri < m->ceil) return E_ILUSE;
  // Locks don't nest: locking a mutex again from its owner is an error, even when polling.
  if (m->owner == self) return E_ILUSE;
  if (m->owner == nullptr) {
    give_mutex(m, self);
    // A free inheriting mutex has no waiters yet, so only a ceiling can change the priority at
    // this point.
    if (ceiling(m)) update_priority(self);
    return E_OK;
  }
  if (tmo == TMO_POL) return E_TMOUT;
  return wait_current(Wait::Mtx, id, &m->wq, tmo);  // the owner inherits on queueing
}

}  // namespace kit

ER cre_mtx(ID mtxid, const T_CMTX* pk) {
  KIT_CREATE_CTX("cre_mtx");
  return create_with_id(K.mtx, mtxid, pk, cre_mtx_impl);
}
ER_ID acre_mtx(const T_CMTX* pk) {
  KIT_CREATE_CTX("acre_mtx");
  return create_any_id(K.mtx, pk, cre_mtx_impl);
}
ER del_mtx(ID mtxid) {
  KIT_CREATE_CTX("del_mtx");
  Mtx* m;
  if (ER e = lookup(K.mtx, mtxid, &m)) return e;
  Tcb* owner = m->owner;
  if (owner != nullptr) {
    // The mutex leaves the owner's list first, so the later recomputation no longer counts it. The
    // owner is not told of the deletion; its next unl_mtx gets E_NOEXS.
    drop_held(owner, m);
    m->owner = nullptr;
  }
  m->exists = false;
  release_all(&m->wq, E_DLT);
  if (owner != nullptr) update_priority(owner);
  dispatch();
  return E_OK;
}
ER loc_mtx(ID mtxid) {
  KIT_MAY_WAIT("loc_mtx", TMO_FEVR);
  return loc_mtx_impl(mtxid, TMO_FEVR);
}
ER ploc_mtx(ID mtxid) {
  KIT_TASK_ONLY("ploc_mtx");
  return loc_mtx_impl(mtxid, TMO_POL);
}
ER tloc_mtx(ID mtxid, TMO tmout) {
  KIT_MAY_WAIT("tloc_mtx", tmout);
  if (!valid_tmo(tmout)) return E_PAR;
  return loc_mtx_impl(mtxid, tmout);
}
ER unl_mtx(ID mtxid) {
  KIT_TASK_ONLY("unl_mtx");
  Mtx* m;
  if (ER e = lookup(K.mtx, mtxid, &m)) return e;
  Tcb* self = K.current;
  if (m->owner != self) return E_ILUSE;
  unlock_mutex(self, m);
  // This follows the handover because the mutex must no longer count towards self. A task of base
  // 10 raised to 3 by a waiter drops back to 10 here, and dispatch can then switch to the new
  // owner.
  update_priority(self);
  dispatch();
  return E_OK;
}
ER ref_mtx(ID mtxid, T_RMTX* pk) {
  KIT_ANY_CTX("ref_mtx");
  Mtx* m;
  if (ER e = lookup(K.mtx, mtxid, &m)) return e;
  if (pk == nullptr) return E_PAR;
  pk->htskid = m->owner ? m->owner->id : TSK_NONE;
  pk->wtskid = m->wq.empty() ? TSK_NONE : m->wq.head->id;
  return E_OK;
}
