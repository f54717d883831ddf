#include "coro.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "sim/sim.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KIT_ASAN 1
#else
#define KIT_ASAN 0
#endif

extern "C" void lumora_ctx_switch(void** save_sp, void* new_sp);
extern "C" void lumora_ctx_trampoline();

namespace kit {

namespace {
Coro* g_switch_from = nullptr;  // the coroutine that started the last switch

#if KIT_ASAN
// Clears the poison over [p, p + n). The whole shadow pages inside go back to
// the host, which reads them as zero (unpoisoned) and maps them again only
// where the stack is used: memset over the shadow of a 4 MiB stack at every
// task start faulted in 512 KiB that the task mostly never touched.
void unpoison_stack(char* p, std::size_t n) {
  std::size_t scale = 0, offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto beg = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = beg + n;
  const std::uintptr_t granule = std::uintptr_t{1} << scale;
  const std::uintptr_t shadow_beg = (((beg + granule - 1) >> scale) + offset + page - 1) & ~(page - 1);
  const std::uintptr_t shadow_end = ((end >> scale) + offset) & ~(page - 1);
  if (shadow_end <= shadow_beg) {
    __asan_unpoison_memory_region(p, n);
    return;
  }
  const std::uintptr_t mid_beg = (shadow_beg - offset) << scale;
  const std::uintptr_t mid_end = (shadow_end - offset) << scale;
  __asan_unpoison_memory_region(p, mid_beg - beg);
  if (madvise(reinterpret_cast<void*>(shadow_beg), shadow_end - shadow_beg, MADV_DONTNEED) != 0)
    __asan_unpoison_memory_region(reinterpret_cast<void*>(mid_beg), mid_end - mid_beg);
  __asan_unpoison_memory_region(reinterpret_cast<void*>(mid_end), end - mid_end);
}
#endif

[[maybe_unused]] void note_previous_stack(const void* bottom, std::size_t size) {
  if (g_switch_from != nullptr && g_switch_from->asan_bottom == nullptr) {
    g_switch_from->asan_bottom = bottom;
    g_switch_from->asan_size = size;
  }
}
}  // namespace

bool coro_prepare(Coro* c, std::size_t stack_size, void (*entry)(void*), void* arg) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  stack_size = (stack_size + page - 1) / page * page;
  if (c->map == nullptr || c->stack_size != stack_size) {
    coro_free(c);
    std::size_t total = stack_size + page;
    void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return false;
    mprotect(m, page, PROT_NONE);  // guard page below the stack
    c->map = static_cast<char*>(m);
    c->map_size = total;
    c->stack = c->map + page;
    c->stack_size = stack_size;
  }
#if KIT_ASAN
  // Frames abandoned by the previous life of this stack leave poison behind.
  unpoison_stack(c->stack, c->stack_size);
#endif
  c->asan_bottom = c->stack;
  c->asan_size = c->stack_size;
  c->asan_fake = nullptr;
  c->dying = false;

  // Initial frame, popped by lumora_ctx_switch: control words, r15, r14,
  // r13 (argument), r12 (entry), rbx, rbp, return address (trampoline). The
  // trampoline then runs with a 16-byte aligned stack.
  auto top = reinterpret_cast<std::uintptr_t>(c->stack + c->stack_size) & ~std::uintptr_t{15};
  auto* frame = reinterpret_cast<std::uint64_t*>(top - 88);
  std::memset(frame, 0, 88);
  frame[0] = 0x037f;  // x87 control word
  frame[1] = 0x1f80;  // MXCSR
  frame[4] = reinterpret_cast<std::uint64_t>(arg);
  frame[5] = reinterpret_cast<std::uint64_t>(entry);
  frame[8] = reinterpret_cast<std::uint64_t>(&lumora_ctx_trampoline);
  c->sp = frame;
  return true;
}

void coro_free(Coro* c) {
  if (c->map != nullptr) {
#if KIT_ASAN
    unpoison_stack(c->map, c->map_size);
#endif
    munmap(c->map, c->map_size);
  }
  c->map = nullptr;
  c->stack = nullptr;
  c->stack_size = 0;
  c->map_size = 0;
  c->sp = nullptr;
}

void coro_switch(Coro* from, Coro* to) {
  if (from == to) return;
  g_switch_from = from;
#if KIT_ASAN
  __sanitizer_start_switch_fiber(from->dying ? nullptr : &from->asan_fake, to->asan_bottom, to->asan_size);
#endif
  lumora_ctx_switch(&from->sp, to->sp);
#if KIT_ASAN
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(from->asan_fake, &bottom, &size);
  note_previous_stack(bottom, size);
#endif
}

void coro_started() {
#if KIT_ASAN
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
  note_previous_stack(bottom, size);
#endif
}

}  // namespace kit
