// Shared helpers of the stream kinds: kernel locks, the middleware memory
// pool, messages and UTF-16 strings. The services of other modules are
// reached through stream_sys.cpp only.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/itron.h"
#include "mw/deps.h"
#include "mw/stream.h"

// File API calls not yet in the shared declarations.
int ff_feof(ff_file_t* f);
std::int64_t ff_ftell(ff_file_t* f);

namespace mwstream {

// ------------------------------------------------------------ services
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Middleware memory pool 1. aligned: size + 32 bytes with a 32-byte aligned
// data pointer; otherwise a plain block of size bytes (data == block).
int pool_get(std::uint32_t size, bool aligned, void** data, void** block);
int pool_rel(void* block);
std::int64_t pool_free();  // largest free block of pool 1

std::int64_t file_size(const char16_t* name);  // 0 when missing
void app_msg(std::uint32_t code);              // application message callback
void hmi_msg(std::uint32_t code);              // the HMI queue
void recorder_storage_error();                 // card failure notice to the recorder
int fs_errnum();                               // the FAT kit's last error number
std::uint32_t now_ms();                        // kernel millisecond clock
int name_task(ID tskid, const char* name);     // task name and UTF-16 path mode
void cache_clean(const void* p, std::uint32_t size);
int align_buf_get(void** aligned, void** raw, std::uint32_t size, std::uint32_t align);
int align_buf_rel(void* raw);

// ------------------------------------------------------------ locks
ID mutex_create();

// Holds a kernel mutex for a scope.
class Lock {
 public:
  explicit Lock(ID mtx) : mtx_(mtx) { held_ = mtx_ > 0 && loc_mtx(mtx_) == E_OK; }
  ~Lock() { unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void unlock() {
    if (held_) unl_mtx(mtx_);
    held_ = false;
  }
  void relock() {
    if (!held_ && mtx_ > 0) held_ = loc_mtx(mtx_) == E_OK;
  }

 private:
  ID mtx_;
  bool held_ = false;
};

// ------------------------------------------------------------ UTF-16
inline std::size_t u16len(const char16_t* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}
inline bool u16eq(const char16_t* a, const char16_t* b) {
  if (!a || !b) return false;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
inline bool u16has(const char16_t* s, char16_t c) {
  if (!s) return false;
  for (; *s; ++s)
    if (*s == c) return true;
  return false;
}
// Copies a terminated name into dst[cap]; false (dst empty) when it does not fit.
inline bool u16copy(char16_t* dst, std::size_t cap, const char16_t* src) {
  std::size_t n = src ? u16len(src, cap) : cap;
  if (!src || n >= cap) {
    dst[0] = 0;
    return false;
  }
  std::memcpy(dst, src, n * sizeof(char16_t));
  dst[n] = 0;
  return true;
}

// ------------------------------------------------------------ helpers
template <typename T>
T* as_ptr(std::uintptr_t v) {
  return reinterpret_cast<T*>(v);
}

// Instance-table lookup: the index of p in table[0..n), or -1.
template <typename T>
int index_of(const T* table, int n, const void* p) {
  if (!table || !p) return -1;
  auto a = reinterpret_cast<std::uintptr_t>(table);
  auto b = reinterpret_cast<std::uintptr_t>(p);
  if (b < a || b >= a + sizeof(T) * static_cast<std::size_t>(n)) return -1;
  if ((b - a) % sizeof(T) != 0) return -1;
  return static_cast<int>((b - a) / sizeof(T));
}

// Transfer rate in bytes per second; a transfer timed at 0 ms counts as
// faster than any limit.
inline std::uint32_t rate_of(std::uint32_t bytes, std::uint32_t ms) {
  if (ms == 0) return 0xffffffffu;
  double r = static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms);
  return r >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(r);
}

}  // namespace mwstream

namespace mwstream {
// The stream part of the middleware registry.
constexpr int kMaxKinds = 15;
int reg_count();
const mw_stream_ops* reg_table(int id);
void reg_add(const mw_stream_ops* ops);  // stores at reg_count() and counts it

// Forget every kind's state (tests: each run starts a new kernel).
void reset_fio();
void reset_mio();
void reset_aio();
void reset_bio();
void reset_pccam();
void reset_external();
void reset_usb();
}  // namespace mwstream
