// Small helpers shared by the storage modules: kernel lock guards and the
// context-neutral forms of the queue calls.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/itron.h"
#include "sys/irq.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace stg {

// True in task context with dispatching enabled (where a task may wait).
inline bool can_wait() { return !sns_ctx() && !sns_dsp() && !sns_loc(); }

// Holds a kernel mutex for a scope; a mutex id of 0 (not created yet) or a
// context that cannot wait holds nothing.
class MutexGuard {
 public:
  explicit MutexGuard(ID id) : id_(id > 0 && can_wait() ? id : 0) {
    if (id_ > 0 && loc_mtx(id_) != E_OK) id_ = 0;
  }
  ~MutexGuard() {
    if (id_ > 0) unl_mtx(id_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  ID id_;
};

// CPU lock for a short copy, in either context.
class CpuLock {
 public:
  CpuLock() : handler_(sns_ctx() != 0), taken_(false) {
    if (!sns_loc()) taken_ = (handler_ ? iloc_cpu() : loc_cpu()) == E_OK;
  }
  ~CpuLock() {
    if (taken_) handler_ ? iunl_cpu() : unl_cpu();
  }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool handler_;
  bool taken_;
};

// Forced send with the form that fits the caller's context.
inline ER fsnd(ID dtq, VP_INT word) { return sns_ctx() ? ifsnd_dtq(dtq, word) : fsnd_dtq(dtq, word); }

// A handler of its own on an interrupt line, with the line's trigger, enabled.
inline void attach_irq(int line, int trigger, irq_handler_t handler, void* arg) {
  irq_set_trigger(line, trigger);
  irq_request(line, 0, handler, arg);
  irq_enable(line, handler);
}

// Creates a storage task's data queue. 0, or the error, logged under `who`.
inline ER make_queue(const char* who, ATR attr, UINT depth, ID* id) {
  T_CDTQ cd{attr, depth, nullptr};
  ER_ID dtq = acre_dtq(&cd);
  if (dtq <= 0) {
    printk("%s: acre_dtq failed (%d)", who, static_cast<int>(dtq));
    return dtq;
  }
  *id = dtq;
  return E_OK;
}

// Creates a storage task and names it. The id is stored before the name is
// set: the task may already be running. 0, or the error, logged under `who`.
inline ER start_task(const char* who, const T_CTSK& ct, const char* name, ID* id) {
  ER_ID tsk = acre_tsk(&ct);
  if (tsk <= 0) {
    printk("%s: acre_tsk failed (%d)", who, static_cast<int>(tsk));
    return tsk;
  }
  *id = tsk;
  task_set_name(tsk, name);
  return E_OK;
}

// An array in the kernel pool "HEAP" (variable pool 1), 8-byte aligned
// through get_align_buf when asked, never waiting. A plain record: its
// holder gives it back with release(); a new boot drops it with the pools.
template <typename T>
struct PoolArray {
  T* ptr = nullptr;
  void* raw = nullptr;
  std::uint32_t count = 0;
  bool aligned = false;

  T* data() const { return ptr; }
  std::uint32_t size() const { return count; }
  T* begin() const { return ptr; }
  T* end() const { return ptr + count; }
  T& operator[](std::size_t i) const { return ptr[i]; }

  // False, holding nothing, when the pool has no room (or n is 0 or its
  // bytes do not fit the pool's size word).
  bool take(std::uint32_t n, bool align8) {
    release();
    const std::uint64_t bytes = std::uint64_t{n} * sizeof(T);
    if (n == 0 || bytes > 0x7fffffffu) return false;
    void* al = nullptr;
    void* r = nullptr;
    const auto len = static_cast<std::uint32_t>(bytes);
    if (align8 ? get_align_buf(&al, &r, len, 8, 1) != 0 : pget_mpl(HEAP_MPLID, len, &r) != E_OK) return false;
    ptr = static_cast<T*>(align8 ? al : r);
    raw = r;
    count = n;
    aligned = align8;
    return true;
  }
  // False when the pool refused the block back.
  bool release() {
    bool ok = true;
    if (raw != nullptr) ok = aligned ? rel_align_buf(raw, 1) == 0 : rel_mpl(HEAP_MPLID, raw) == E_OK;
    *this = PoolArray{};
    return ok;
  }
};

// Kernel millisecond clock, low 32 bits.
inline std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

inline std::uint64_t now_ms64() {
  SYSTIM t{};
  get_tim(&t);
  return (static_cast<std::uint64_t>(t.utime) << 32) | t.ltime;
}

// Bounded copy that always terminates (dst_size > 0).
inline void copy_text(char* dst, std::size_t dst_size, const char* src) {
  if (dst_size == 0) return;
  std::size_t n = src ? std::strlen(src) : 0;
  if (n >= dst_size) n = dst_size - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

}  // namespace stg
