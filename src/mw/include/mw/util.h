// Middleware memory pools and shared routines: pool allocation under one pool
// identifier, free space of a drive, the root drive, UTF-16 strings and the
// middleware hook table.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Pool identifiers: 1 "HEAP" (cached), 2 "NON-HEAP", 0xffff the firmware
// HEAP (the same kernel pool 1), anything else a kernel pool id passed on
// unchanged.
constexpr int MW_MPL_HEAP = 1;
constexpr int MW_MPL_NONHEAP = 2;
constexpr int MW_MPL_FW_HEAP = 0xffff;
// raw_out value asking for a plain allocation of exactly size bytes.
inline void** const MW_MPL_NO_RAW = reinterpret_cast<void**>(static_cast<std::intptr_t>(-1));

// Holds a kernel mutex for a scope.
class MwMutexLock {
 public:
  explicit MwMutexLock(ID mtx) : mtx_(mtx) { loc_mtx(mtx_); }
  ~MwMutexLock() { unl_mtx(mtx_); }
  MwMutexLock(const MwMutexLock&) = delete;
  MwMutexLock& operator=(const MwMutexLock&) = delete;

 private:
  ID mtx_;
};

int mw_mpl_get(int pool, void** aligned_out, void** raw_out, std::uint32_t size);
int mw_mpl_rel(int pool, void* raw);
std::uint32_t mw_mpl_chk(int pool);

// Free space of a drive in KB; -1 for a bad letter.
int mw_get_free_space(int letter);
// Root drive index (0 = A), -1 when none.
int mw_get_root(void);
int mw_set_root_index(const std::uint32_t* index);
int mw_get_root_free_space(void);
// Power-on state of the root index and the hook table.
void mw_util_reset(void);

// UTF-16 strings (zero-terminated).
std::uint32_t mw_wcslen(const char16_t* s);
char16_t* mw_wcscpy(char16_t* dst, const char16_t* src);
char16_t* mw_wcscat(char16_t* dst, const char16_t* src);
char16_t* mw_wcsncpy(char16_t* dst, const char16_t* src, int n);
const char16_t* mw_wcschr(const char16_t* s, char16_t c);
const char16_t* mw_wcsrchr(const char16_t* s, char16_t c);
const char16_t* mw_wcsstr(const char16_t* s, const char16_t* sub);
int mw_wcscmp(const char16_t* a, const char16_t* b);
int mw_wcsncmp(const char16_t* a, const char16_t* b, int n);
int mw_wcsicmp(const char16_t* a, const char16_t* b);
int mw_wcsnicmp(const char16_t* a, const char16_t* b, int n);
int mw_wcsicmp_prefix(const char16_t* a, const char16_t* b);
int mw_str_to_wcs(const char* s, char16_t* dst);
int mw_wcs_to_str(const char16_t* s, char* dst);

// The HMI queue receive (blocks for the next message word) and the
// application timers (id = HMI timer slot 0-7, posting 0x000A0000 + id).
ER mw_rcv_msg(std::uint32_t* msg);
int mw_timer_create(int id, std::uint32_t period_ms);
int mw_timer_delete(int id);

// Middleware hook table: 4 slots of callback records.
typedef struct mw_hook_rec {
  void (*fn1)(VP_INT arg);
  VP_INT arg1;
  void (*fn2)(VP_INT arg);
  VP_INT arg2;
} mw_hook_rec_t;
int mw_hook_register(const mw_hook_rec_t* rec);
void mw_hook_run(int event);
