// Low-level CPU routines: status-register interrupt masking, whole-cache
// operations, the halt, the block copies for awkwardly aligned DMA buffers
// and the CPU's identification registers.
//
// On the host the I and F bits are the kernel kit's CPU lock: masking
// interrupts locks the CPU for the calling context.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define CPSR_I 0x80u
#define CPSR_F 0x40u
#define CPSR_T 0x20u
#define CPSR_MODE_SVC 0x13u
#define CPSR_MODE_IRQ 0x12u

void cpu_irq_fiq_disable(void);
void cpu_irq_fiq_enable(void);
void cpu_irq_disable(void);
void cpu_irq_enable(void);
// Saves the status word (I and F as they are) to *saved and sets I.
void cpu_irq_save(UW* saved);
void cpu_irq_restore(UW saved);
// Saves I and F and sets both; restore puts them back.
UW cpu_irq_fiq_save_disable(void);
void cpu_irq_fiq_restore(UW saved);
// The status word the running context would show: mode, I and F.
UW cpu_get_cpsr(void);

// Sets I and stops for good.
[[noreturn]] void cpu_halt(int unused);

// Whole-cache operations (no cache on the host: counted only).
void cpu_invalidate_caches(void);
void cpu_invalidate_icache(void);
void cpu_invalidate_dcache(void);
void cpu_clean_dcache(void);
void cpu_clean_flush_dcache(void);
void cpu_clean_flush_dcache_icache(void);
void cpu_drain_write_buffer(void);
std::uint32_t cpu_cache_ops(void);

// Block copies: whole 32-byte blocks only (count / 32 of them); a remainder
// below 32 bytes is the caller's.
void blkcpy32_to_half(const void* src, void* dst, std::uint32_t count);
void blkcpy32_to_bytes(const void* src, void* dst, std::uint32_t count);
void blkcpy_half_to_word(void* dst, const void* src, std::uint32_t count);
void blkcpy_bytes_to_word(void* dst, const void* src, std::uint32_t count);
void memcpy32_aligned(void* dst, const void* src, std::uint32_t count);

int nop_return_zero(void);
void nop_hook(void);

// Main ID and cache type registers of this core (an ARM926EJ-S with 16 KB
// caches).
std::uint32_t cpu_read_main_id(void);
std::uint32_t cpu_read_cache_type(void);
