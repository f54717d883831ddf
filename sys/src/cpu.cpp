// Low-level CPU routines, host edition: the status-register I bit is the
// kernel's CPU lock, caches are bookkeeping only, block copies are real.
#include "sys/cpu.h"

#include <cstring>

#include "kernel/kit.h"

namespace {

std::uint32_t g_cache_ops = 0;

bool locked() { return kit_running() && sns_loc(); }

// The lock does not nest: a second call returns at once, and one unlock ends it however many calls
// came before. Code that may run with the lock held needs a save and restore pair instead.
void lock() {
  if (!kit_running() || sns_loc()) return;
  // Handler context must use the i forms of the ITRON service calls; the plain ones are for tasks.
  if (sns_ctx()) iloc_cpu();
  else loc_cpu();
}

void unlock() {
  if (!kit_running() || !sns_loc()) return;
  if (sns_ctx()) iunl_cpu();
  else unl_cpu();
}

}  // namespace

void cpu_irq_fiq_disable(void) { lock(); }
void cpu_irq_fiq_enable(void) { unlock(); }
void cpu_irq_disable(void) { lock(); }
void cpu_irq_enable(void) { unlock(); }

void cpu_irq_save(UW* saved) {
  if (saved) *saved = cpu_get_cpsr();
  lock();
}

void cpu_irq_restore(UW saved) {
  if (!(saved & CPSR_I)) unlock();
}

UW cpu_irq_fiq_save_disable(void) {
  UW s = cpu_get_cpsr() & (CPSR_I | CPSR_F);
  lock();
  return s;
}

void cpu_irq_fiq_restore(UW saved) {
  if (!(saved & CPSR_I)) unlock();
}

UW cpu_get_cpsr(void) {
  // Handlers run in IRQ mode; tasks and the kernel's idle loop in SVC mode.
  T_RSYS s{};
  // A failed ref_sys counts as not being in a handler and gives SVC mode, as does a kernel that is
  // not running.
  bool handler = kit_running() && ref_sys(&s) == E_OK && s.in_handler;
  return (handler ? CPSR_MODE_IRQ : CPSR_MODE_SVC) | (locked() ? CPSR_I | CPSR_F : 0u);
}

void cpu_halt(int) {
  lock();
  kit_halt();
}

void cpu_invalidate_caches(void) { ++g_cache_ops; }
void cpu_invalidate_icache(void) { ++g_cache_ops; }
void cpu_invalidate_dcache(void) { ++g_cache_ops; }
void cpu_clean_dcache(void) { ++g_cache_ops; }
void cpu_clean_flush_dcache(void) { ++g_cache_ops; }
void cpu_clean_flush_dcache_icache(void) { g_cache_ops += 2; }
void cpu_drain_write_buffer(void) { ++g_cache_ops; }
std::uint32_t cpu_cache_ops(void) { return g_cache_ops; }

// The copies move whole 32-byte blocks with the access widths of their
// names; memcpy per element keeps unaligned accesses well defined.
void blkcpy32_to_half(const void* src, void* dst, std::uint32_t count) {
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  // Rounds down to whole blocks: a count of 70 copies 64 bytes and leaves the last 6 alone, and a
  // count below 32 copies nothing.
  for (std::uint32_t i = 0; i < count / 32 * 32; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, s + i, 4);
    auto lo = static_cast<std::uint16_t>(w), hi = static_cast<std::uint16_t>(w >> 16);
    std::memcpy(d + i, &lo, 2);
    std::memcpy(d + i + 2, &hi, 2);
  }
}

void blkcpy32_to_bytes(const void* src, void* dst, std::uint32_t count) {
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  for (std::uint32_t i = 0; i < count / 32 * 32; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, s + i, 4);
    // Lowest byte first: the word 0x44332211 is stored as 11, 22, 33, 44.
    for (int b = 0; b < 4; ++b) d[i + static_cast<std::uint32_t>(b)] = static_cast<std::uint8_t>(w >> (8 * b));
  }
}

// The destination comes first here, the reverse of the two blkcpy32 routines above; swapped
// non-const pointers would compile unnoticed.
void blkcpy_half_to_word(void* dst, const void* src, std::uint32_t count) {
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  for (std::uint32_t i = 0; i < count / 32 * 32; i += 4) {
    std::uint16_t lo, hi;
    std::memcpy(&lo, s + i, 2);
    std::memcpy(&hi, s + i + 2, 2);
    // Widened before the shift: a 16-bit value would be promoted to int, and a high half of 0x8000
    // or more would not fit.
    std::uint32_t w = std::uint32_t{lo} | std::uint32_t{hi} << 16;
    std::memcpy(d + i, &w, 4);
  }
}

void blkcpy_bytes_to_word(void* dst, const void* src, std::uint32_t count) {
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  for (std::uint32_t i = 0; i < count / 32 * 32; i += 4) {
    std::uint32_t w = 0;
    for (int b = 0; b < 4; ++b) w |= std::uint32_t{s[i + static_cast<std::uint32_t>(b)]} << (8 * b);
    std::memcpy(d + i, &w, 4);
  }
}

void memcpy32_aligned(void* dst, const void* src, std::uint32_t count) {
  std::memcpy(dst, src, count / 32 * 32);
}

int nop_return_zero(void) { return 0; }
void nop_hook(void) {}

std::uint32_t cpu_read_main_id(void) { return 0x41069265u; }
std::uint32_t cpu_read_cache_type(void) { return 0x1d152152u; }
