// CPU exceptions, division-by-zero traps and the crash dump: a fatal cause
// prints its line and the registers, flushes the log to the console and
// halts the CPU.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Saved registers of the interrupted context: r0-r12, sp, lr, pc, cpsr.
typedef struct exc_regs {
  std::uint32_t r[13];
  std::uint32_t sp;
  std::uint32_t lr;
  std::uint32_t pc;
  std::uint32_t cpsr;
} exc_regs_t;
static_assert(sizeof(exc_regs_t) == 17 * 4, "17 words per save area");

enum exc_cause {
  EXC_CAUSE_UNDEF,
  EXC_CAUSE_SWI,
  EXC_CAUSE_PREFETCH,
  EXC_CAUSE_ABORT,
  EXC_CAUSE_RESERVED,
  EXC_CAUSE_DIV0,
  EXC_CAUSE_FPDIV0,
  EXC_CAUSES
};

extern exc_regs_t exc_save_area[EXC_CAUSES];

// Handlers for def_exc numbers 0 to 5.
void exc_reset_handler(const T_EXCINF* excinf);
void exc_undef_handler(const T_EXCINF* excinf);
void exc_swi_handler(const T_EXCINF* excinf);
void exc_prefetch_abort_handler(const T_EXCINF* excinf);
void exc_data_abort_handler(const T_EXCINF* excinf);
void exc_reserved_handler(const T_EXCINF* excinf);

// The traps entered with a zero divisor: div0_entry saves the registers into
// the trap's area and runs div0_trap (integer) or fp_div0_trap (floating point).
void div0_entry(int fp, const exc_regs_t* regs);
void div0_trap(void);
void fp_div0_trap(void);

// Floating-point exception traps: enable bits 0x100 invalid, 0x200 division
// by zero, 0x400 overflow, 0x800 underflow, 0x1000 inexact.
#define FP_TRAP_MASK 0x1f00u
#define FP_TRAP_DIVZERO 0x200u
#define FP_SIGFPE 8
void fp_trap_init(void);
std::uint32_t fp_trap_mask(void);
void sigfpe_handler(int sig, std::uint32_t cause);
// The floating-point library reports an IEEE exception (cause 0x04000000
// invalid ... 0x40000000 inexact); a trapped one reaches the SIGFPE handler.
void fp_raise_exception(std::uint32_t cause);

// The runtime's division routines: a zero divisor enters the trap.
std::int32_t sys_idiv(std::int32_t a, std::int32_t b);
std::uint32_t sys_udiv(std::uint32_t a, std::uint32_t b);
double sys_fdiv(double a, double b);

void oops_dump(const exc_regs_t* area);
void oops_backtrace(const exc_regs_t* area);
void oops_backtrace_fp(std::uint32_t fp, std::uint32_t status);
const char* exc_mode_name(std::uint32_t cpsr);

// Test hook: raises a fault on the running context, as if the instruction
// just executed had caused it. Kinds: "reset", "undef", "swi", "prefetch",
// "abort", "reserved", "div0", "fpdiv0", "sigfpe". regs may be null (all
// registers 0, the status word of the running context). Fatal kinds do not
// return; -1 for an unknown kind or when no handler is defined yet.
int exc_test_raise(const char* kind, const exc_regs_t* regs);
int exc_test_kind_valid(const char* kind);
