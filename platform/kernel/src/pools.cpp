// Fixed-size and variable-size memory pools.
//
// The pool areas belong to the firmware (DRAM regions handed over at
// creation); the bookkeeping lives in the kit, outside the area, so a buffer
// overrun in the firmware cannot corrupt the allocator. Free memory is
// poisoned for AddressSanitizer builds, so use after release is caught.
#include <cstring>

#include "core.h"
#include "kernel/pool_watch.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) __asan_poison_memory_region((p), (n))
#define POOL_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kit {

// Blocks are aligned for any host object.
constexpr SIZE kAlign = 16;
// Relies on kAlign being a power of two: 1 and 16 both give 16, 17 gives 32.
constexpr SIZE round_up(SIZE n) { return (n + kAlign - 1) & ~(kAlign - 1); }
constexpr SIZE kMaxPoolSize = SIZE{1} << 31;

// Lifts the poison from pools that still exist, so their areas can be used as ordinary memory
// afterwards. Deleted pools are skipped because del_mpf and del_mpl have unpoisoned theirs
// already, and lifted keeps a repeated call from touching an area twice.
void pools_reset() {
  for (auto& p : K.mpf)
    if (p.exists && p.area && !p.lifted) {
      POOL_UNPOISON(p.area, SIZE{p.blkcnt} * p.blksz);
      p.lifted = true;
    }
  for (auto& p : K.mpl)
    if (p.exists && p.area && !p.lifted) {
      POOL_UNPOISON(p.area, p.size);
      p.lifted = true;
    }
}

// ================================================================ fixed-size

static ER cre_mpf_impl(ID id, const T_CMPF* pk) {
  if (pk == nullptr) return E_PAR;
  if (pk->mpfatr & ~TA_TPRI) return E_RSATR;
  if (pk->blkcnt == 0 || pk->blksz == 0) return E_PAR;
  // The rounded size is the real stride: ten blocks of 20 bytes occupy 10 * 32 = 320 bytes, and an
  // area supplied by the caller must be that large.
  SIZE blksz = round_up(pk->blksz);
  if (SIZE{pk->blkcnt} * blksz > kMaxPoolSize) return E_NOMEM;
  Mpf& p = K.mpf[static_cast<std::size_t>(id)];
  p = Mpf{};
  p.exists = true;
  p.atr = pk->mpfatr;
  p.blkcnt = pk->blkcnt;
  p.blksz = static_cast<UINT>(blksz);
  if (pk->mpf != nullptr) {
    p.area = static_cast<char*>(pk->mpf);
  } else {
    p.own.reset(new char[SIZE{p.blkcnt} * blksz]);
    p.area = p.own.get();
  }
  p.free.reserve(p.blkcnt);
  for (UINT i = p.blkcnt; i > 0; --i) p.free.push_back(i - 1);  // pop_back gives block 0 first
  p.in_use.assign(p.blkcnt, false);
  p.wq.by_priority = (pk->mpfatr & TA_TPRI) != 0;
  POOL_POISON(p.area, SIZE{p.blkcnt} * blksz);
  return E_OK;
}

// The caller must have checked that free is not empty. Indexes come off the back, so the block
// released last is reused first; with a stride of 32, index 3 lies at area + 96.
static VP mpf_take(Mpf* p) {
  UINT i = p->free.back();
  p->free.pop_back();
  p->in_use[i] = true;
  char* blk = p->area + SIZE{i} * p->blksz;
  POOL_UNPOISON(blk, p->blksz);
  return blk;
}

static ER get_mpf_impl(ID id, VP* out, TMO tmo) {
  Mpf* p;
  if (ER e = lookup(K.mpf, id, &p)) return e;
  if (out == nullptr) return E_PAR;
  // No look at the wait queue is needed here: tasks queue up only while free is empty, and rel_mpf
  // passes a block straight to a waiter instead of refilling free.
  if (!p->free.empty()) {
    *out = mpf_take(p);
    return E_OK;
  }
  if (tmo == TMO_POL) return E_TMOUT;
  Tcb* self = K.current;
  ER e = wait_current(Wait::Mpf, id, &p->wq, tmo);
  // rel_mpf stored the block in w.blk before waking this task. After a timeout or deletion *out
  // stays untouched.
  if (e == E_OK) *out = self->w.blk;
  return e;
}

}  // namespace kit

using namespace kit;

ER cre_mpf(ID mpfid, const T_CMPF* pk) {
  KIT_CREATE_CTX("cre_mpf");
  return create_with_id(K.mpf, mpfid, pk, cre_mpf_impl);
}
ER_ID acre_mpf(const T_CMPF* pk) {
  KIT_CREATE_CTX("acre_mpf");
  return create_any_id(K.mpf, pk, cre_mpf_impl);
}
ER del_mpf(ID mpfid) {
  KIT_CREATE_CTX("del_mpf");
  Mpf* p;
  if (ER e = lookup(K.mpf, mpfid, &p)) return e;
  // The poison has to go before own.reset() returns the memory to the heap, or before the firmware
  // reuses its own area.
  POOL_UNPOISON(p->area, SIZE{p->blkcnt} * p->blksz);
  p->exists = false;
  release_all(&p->wq, E_DLT);
  p->own.reset();
  dispatch();
  return E_OK;
}
ER get_mpf(ID mpfid, VP* p_blk) {
  KIT_MAY_WAIT("get_mpf", TMO_FEVR);
  return get_mpf_impl(mpfid, p_blk, TMO_FEVR);
}
ER pget_mpf(ID mpfid, VP* p_blk) {
  KIT_TASK_ONLY("pget_mpf");
  return get_mpf_impl(mpfid, p_blk, TMO_POL);
}
ER tget_mpf(ID mpfid, VP* p_blk, TMO tmout) {
  KIT_MAY_WAIT("tget_mpf", tmout);
  if (!valid_tmo(tmout)) return E_PAR;
  return get_mpf_impl(mpfid, p_blk, tmout);
}
ER rel_mpf(ID mpfid, VP blk) {
  KIT_TASK_ONLY("rel_mpf");
  Mpf* p;
  if (ER e = lookup(K.mpf, mpfid, &p)) return e;
  char* b = static_cast<char*>(blk);
  // A valid pointer lies inside the area and on a block boundary: with a stride of 32, offset 64
  // is block 2 while offset 70 is refused.
  if (b < p->area || b >= p->area + SIZE{p->blkcnt} * p->blksz) return E_PAR;
  SIZE off = static_cast<SIZE>(b - p->area);
  if (off % p->blksz != 0) return E_PAR;
  auto i = static_cast<UINT>(off / p->blksz);
  if (!p->in_use[i]) return E_PAR;  // released twice
  // With a task waiting, the block changes owner without becoming free: in_use stays set, the
  // memory stays unpoisoned and free stays empty.
  if (!p->wq.empty()) {
    Tcb* t = p->wq.head;
    t->w.blk = blk;  // handed on as it is
    release(t, E_OK);
    dispatch();
    return E_OK;
  }
  p->in_use[i] = false;
  POOL_POISON(b, p->blksz);
  p->free.push_back(i);
  return E_OK;
}
ER ref_mpf(ID mpfid, T_RMPF* pk) {
  KIT_ANY_CTX("ref_mpf");
  Mpf* p;
  if (ER e = lookup(K.mpf, mpfid, &p)) return e;
  if (pk == nullptr) return E_PAR;
  pk->wtskid = p->wq.empty() ? TSK_NONE : p->wq.head->id;
  pk->fblkcnt = static_cast<UINT>(p->free.size());
  return E_OK;
}

// ================================================================ variable-size

namespace kit {

static ER cre_mpl_impl(ID id, const T_CMPL* pk) {
  if (pk == nullptr) return E_PAR;
  if (pk->mplatr & ~TA_TPRI) return E_RSATR;
  if (pk->mplsz < kAlign) return E_PAR;
  if (pk->mplsz > kMaxPoolSize) return E_NOMEM;
  Mpl& p = K.mpl[static_cast<std::size_t>(id)];
  p = Mpl{};
  p.exists = true;
  p.id = id;
  p.atr = pk->mplatr;
  char* area = static_cast<char*>(pk->mpl);
  SIZE size = pk->mplsz;
  if (area == nullptr) {
    // The extra kAlign bytes leave room for moving the start up to an aligned address; they are
    // not counted in size.
    p.own.reset(new char[size + kAlign]);
    area = p.own.get();
  }
  // Start on an aligned address so that every block is aligned.
  auto mis = reinterpret_cast<std::uintptr_t>(area) % kAlign;
  // Skipping to the boundary costs usable bytes. An area of 100 bytes starting 8 past a boundary
  // moves up by 8, leaving 92, which the mask below cuts to 80.
  if (mis != 0) {
    area += kAlign - mis;
    size -= kAlign - mis;
  }
  size &= ~(kAlign - 1);
  p.area = area;
  p.size = size;
  // free maps the offset of a free block to its length. Offsets and lengths stay multiples of
  // kAlign, and mpl_give_back keeps neighbouring free blocks merged.
  p.free[0] = size;
  p.wq.by_priority = (pk->mplatr & TA_TPRI) != 0;
  POOL_POISON(p.area, p.size);
  return E_OK;
}

// First fit from the lowest address: deterministic, and it keeps long-lived
// early allocations together.
static VP mpl_take(Mpl* p, UINT want) {
  SIZE need = round_up(want == 0 ? 1 : want);
  for (auto it = p->free.begin(); it != p->free.end(); ++it) {
    if (it->second < need) continue;
    // Offset and remainder are copied out first because erase() invalidates the iterator.
    SIZE off = it->first;
    SIZE left = it->second - need;
    p->free.erase(it);
    // Taking 20 bytes from a single free block of 64 at offset 0 records used[0] = 32 and leaves
    // free[32] = 32.
    if (left > 0) p->free[off + need] = left;
    p->used[off] = need;
    char* blk = p->area + off;
    // Unpoisons the requested bytes, not the rounded length, so for a request of 20 an access to
    // bytes 20 to 31 is still reported.
    POOL_UNPOISON(blk, want);
    return blk;
  }
  return nullptr;
}

// Returns a range to the free map and joins it with the free blocks touching it on either side.
// With free {0:32, 64:64}, giving back 32 bytes at offset 32 first absorbs the upper block to make
// 96, then extends the lower one to {0:128}. The caller must have removed the entry from used.
static void mpl_give_back(Mpl* p, SIZE off, SIZE len) {
  POOL_POISON(p->area + off, len);
  auto next = p->free.lower_bound(off);
  if (next != p->free.end() && off + len == next->first) {
    len += next->second;
    next = p->free.erase(next);
  }
  // Whether or not the upper block was merged, next now points past the returned range, so its
  // predecessor is the closest free block below off.
  if (next != p->free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      prev->second += len;
      return;
    }
  }
  p->free[off] = len;
}

static KIT_MPL_WATCH g_mpl_watch = nullptr;

// Reports task 0 when the call does not come from task context.
static void mpl_watch(const Mpl* p, const Tcb* t, UINT size, bool take) {
  if (g_mpl_watch != nullptr) g_mpl_watch(p->id, t != nullptr && K.ctx == Ctx::Task ? t->id : 0, size, take);
}

// Serves waiters strictly from the head and stops at the first request that does not fit, even if
// a smaller one behind it would. This keeps a large request from being starved by small ones. It
// does not dispatch, so the caller has to do that afterwards.
void mpl_serve_waiters(Mpl* p) {
  while (!p->wq.empty()) {
    Tcb* t = p->wq.head;
    VP got = mpl_take(p, t->w.size);
    if (got == nullptr) return;
    t->w.blk = got;
    // Reports the waiter as the new owner, not the task whose release made room, so mpl_watch()
    // with its context check is bypassed.
    if (g_mpl_watch != nullptr) g_mpl_watch(p->id, t->id, t->w.size, true);
    release(t, E_OK);
  }
}

static ER get_mpl_impl(ID id, UINT size, VP* out, TMO tmo) {
  Mpl* p;
  if (ER e = lookup(K.mpl, id, &p)) return e;
  if (out == nullptr || size == 0) return E_PAR;
  if (round_up(size) > p->size) return E_PAR;  // could never be served
  // Waiting tasks keep their turn: a newcomer does not overtake them unless
  // its priority puts it at the head of the queue.
  Tcb* self = K.current;
  // A lower pri value is more urgent: a task at 3 may go ahead of a head at 5, but one at 5 may
  // not.
  if (p->wq.empty() || (p->wq.by_priority && self->pri < p->wq.head->pri)) {
    if (VP blk = mpl_take(p, size)) {
      *out = blk;
      mpl_watch(p, self, size, true);
      return E_OK;
    }
  }
  // Polling can therefore fail although enough memory is free, when other tasks are queued ahead.
  if (tmo == TMO_POL) return E_TMOUT;
  // mpl_serve_waiters reads the wanted size from here, so it must be set before the task starts
  // waiting.
  self->w.size = size;
  ER e = wait_current(Wait::Mpl, id, &p->wq, tmo);
  if (e == E_OK) *out = self->w.blk;
  return e;
}

}  // namespace kit

ER cre_mpl(ID mplid, const T_CMPL* pk) {
  KIT_CREATE_CTX("cre_mpl");
  return create_with_id(K.mpl, mplid, pk, cre_mpl_impl);
}
ER_ID acre_mpl(const T_CMPL* pk) {
  KIT_CREATE_CTX("acre_mpl");
  return create_any_id(K.mpl, pk, cre_mpl_impl);
}
ER del_mpl(ID mplid) {
  KIT_CREATE_CTX("del_mpl");
  Mpl* p;
  if (ER e = lookup(K.mpl, mplid, &p)) return e;
  POOL_UNPOISON(p->area, p->size);
  p->exists = false;
  // exists is already false and the waiters get E_DLT; dispatch() follows once the maps and
  // storage are gone. Blocks still in use are dropped without a report to the watch.
  release_all(&p->wq, E_DLT);
  p->free.clear();
  p->used.clear();
  p->own.reset();
  dispatch();
  return E_OK;
}
ER get_mpl(ID mplid, UINT blksz, VP* p_blk) {
  KIT_MAY_WAIT("get_mpl", TMO_FEVR);
  return get_mpl_impl(mplid, blksz, p_blk, TMO_FEVR);
}
ER pget_mpl(ID mplid, UINT blksz, VP* p_blk) {
  KIT_TASK_ONLY("pget_mpl");
  return get_mpl_impl(mplid, blksz, p_blk, TMO_POL);
}
ER tget_mpl(ID mplid, UINT blksz, VP* p_blk, TMO tmout) {
  KIT_MAY_WAIT("tget_mpl", tmout);
  if (!valid_tmo(tmout)) return E_PAR;
  return get_mpl_impl(mplid, blksz, p_blk, tmout);
}
ER rel_mpl(ID mplid, VP blk) {
  KIT_TASK_ONLY("rel_mpl");
  Mpl* p;
  if (ER e = lookup(K.mpl, mplid, &p)) return e;
  char* b = static_cast<char*>(blk);
  if (b < p->area || b >= p->area + p->size) return E_PAR;
  auto off = static_cast<SIZE>(b - p->area);
  auto it = p->used.find(off);
  if (it == p->used.end()) return E_PAR;  // not a block start, or released twice
  SIZE len = it->second;
  p->used.erase(it);
  mpl_give_back(p, off, len);
  // A release reports the rounded length, whereas a take reports the requested size: a block taken
  // as 20 comes back as 32.
  mpl_watch(p, K.current, static_cast<UINT>(len), false);
  // One release can satisfy several waiters, since merging may have produced a much larger free
  // block.
  mpl_serve_waiters(p);
  dispatch();
  return E_OK;
}
ER ref_mpl(ID mplid, T_RMPL* pk) {
  KIT_ANY_CTX("ref_mpl");
  Mpl* p;
  if (ER e = lookup(K.mpl, mplid, &p)) return e;
  if (pk == nullptr) return E_PAR;
  // The total may be spread over several blocks: free {0:32, 64:96} gives 128 in total but 96 as
  // the largest, so a request for 100 would not fit.
  SIZE total = 0, largest = 0;
  for (const auto& [off, len] : p->free) {
    total += len;
    if (len > largest) largest = len;
  }
  pk->wtskid = p->wq.empty() ? TSK_NONE : p->wq.head->id;
  pk->fmplsz = total;
  pk->fblksz = static_cast<UINT>(largest);
  return E_OK;
}

// One hook serves all variable-size pools; null switches reporting off.
void kit_set_mpl_watch(KIT_MPL_WATCH fn) { g_mpl_watch = fn; }

// Walks the free blocks of a variable-size pool (for memory maps).
ER kit_mpl_walk(ID mplid, void (*fn)(void* arg, VP start, SIZE size), void* arg, VP* p_area, SIZE* p_size) {
  Mpl* p;
  if (ER e = lookup(K.mpl, mplid, &p)) return e;
  if (p_area) *p_area = p->area;
  if (p_size) *p_size = p->size;
  // Blocks are visited in ascending address order. The callback must not take from or release to
  // this pool, which would change the map being iterated, nor read the memory, which is poisoned
  // in AddressSanitizer builds.
  if (fn)
    for (const auto& [off, len] : p->free) fn(arg, p->area + off, len);
  return E_OK;
}
