// CPU exceptions and the crash dump. Everything on the fatal path only
// appends to the log ring and pushes it out synchronously: no allocation,
// no waiting.
#include "sys/exception.h"

#include <cstring>

#include "kernel/kit.h"
#include "soc/dram.h"
#include "sys/cpu.h"
#include "sys/printk.h"
#include "sys_internal.h"

// One record per cause, overwritten by the next exception of that cause and read by the dump.
exc_regs_t exc_save_area[EXC_CAUSES];

namespace {

std::uint32_t g_fp_mask = 0;
void (*g_sigfpe)(int, std::uint32_t) = nullptr;

constexpr int kMaxFrames = 64;

// Indexed by the low five bits of the status word: 0x13 is entry 19, SVC_32.
const char* const kModes[32] = {
    "USER_26", "FIQ_26",  "IRQ_26",  "SVC_26",  "UK4_26",  "UK5_26",  "UK6_26",  "UK7_26",
    "UK8_26",  "UK9_26",  "UK10_26", "UK11_26", "UK12_26", "UK13_26", "UK14_26", "UK15_26",
    "USER_32", "FIQ_32",  "IRQ_32",  "SVC_32",  "UK4_32",  "UK5_32",  "UK6_32",  "ABT_32",
    "UK8_32",  "UK9_32",  "UK10_32", "UND_32",  "UK12_32", "UK13_32", "UK14_32", "SYS_32"};

void save(exc_cause cause, const T_EXCINF* x) {
  exc_regs_t& a = exc_save_area[cause];
  // Without a record the area is zeroed, so the dump cannot show registers left from an earlier
  // exception.
  if (x == nullptr) {
    a = exc_regs_t{};
    return;
  }
  std::memcpy(a.r, x->r, sizeof a.r);
  a.sp = x->sp;
  a.lr = x->lr;
  a.pc = x->pc;
  a.cpsr = x->cpsr;
}

// The order matters: fatal mode is entered before the first line is logged, and the log is flushed
// before cpu_halt, after which nothing more would be sent.
[[noreturn]] void fatal(const char* line, const exc_regs_t* area) {
  printk_enter_fatal();
  printk("%s", line);
  if (area) oops_dump(area);
  printk_flush();
  cpu_halt(0);
}

// An exception the system does not come back from: its registers kept for
// the dump.
[[noreturn]] void trap(exc_cause cause, const char* line, const T_EXCINF* x) {
  save(cause, x);
  fatal(line, &exc_save_area[cause]);
}

// Stands in for a register record where the caller has none: the status word is real, the other
// fields are zero.
exc_regs_t context_regs() {
  exc_regs_t r{};
  r.cpsr = cpu_get_cpsr();
  return r;
}

bool in_dram(std::uint32_t addr, std::uint32_t len) {
  // The sum is taken in 64 bits. In 32 bits, 0xfffffffc + 16 would wrap to 12 and pass the upper
  // limit.
  return addr >= 0xc0000000u && std::uint64_t{addr} + len <= 0xc8000000u;
}

// Builds the word lowest byte first, whatever the host's byte order or the address's alignment.
// The address must have passed in_dram, because the pointer is used unchecked.
std::uint32_t word_at(std::uint32_t addr) {
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

// Unlike the other handlers here, this one only logs a line and returns.
void exc_reset_handler(const T_EXCINF*) { printk("--- ARM RESET EXCEPTION ---"); }

void exc_undef_handler(const T_EXCINF* x) {
  trap(EXC_CAUSE_UNDEF, "--- ARM UNDEFINED INSTRUCTION EXCEPTION ---", x);
}

void exc_swi_handler(const T_EXCINF* x) { trap(EXC_CAUSE_SWI, "--- ARM SWI EXCEPTION ---", x); }

void exc_prefetch_abort_handler(const T_EXCINF* x) {
  trap(EXC_CAUSE_PREFETCH, "--- ARM PREFETCH EXCEPTION ---", x);
}

void exc_data_abort_handler(const T_EXCINF* x) { trap(EXC_CAUSE_ABORT, "--- ARM ABORT EXCEPTION ---", x); }

void exc_reserved_handler(const T_EXCINF* x) { trap(EXC_CAUSE_RESERVED, "--- ARM RESERVED EXCEPTION ---", x); }

void div0_entry(int fp, const exc_regs_t* regs) {
  exc_cause cause = fp ? EXC_CAUSE_FPDIV0 : EXC_CAUSE_DIV0;
  // Stored before the trap is entered, because the trap functions take no argument and dump this
  // area.
  exc_save_area[cause] = regs ? *regs : exc_regs_t{};
  if (fp) fp_div0_trap();
  else div0_trap();
}

void div0_trap(void) { fatal("--- DIV0 Trapped! ---", &exc_save_area[EXC_CAUSE_DIV0]); }
void fp_div0_trap(void) { fatal("--- FP DIV0 Trapped! ---", &exc_save_area[EXC_CAUSE_FPDIV0]); }

void fp_trap_init(void) {
  // Replaces just the trap-enable bits. Divide by zero is the one trap switched on, so
  // fp_raise_exception ignores the other causes.
  g_fp_mask = (g_fp_mask & ~FP_TRAP_MASK) | FP_TRAP_DIVZERO;
  g_sigfpe = sigfpe_handler;
}

std::uint32_t fp_trap_mask(void) { return g_fp_mask; }

void sigfpe_handler(int, std::uint32_t cause) {
  const char* text;
  // Each named cause is a single bit; a word with several bits set falls through to "Unknown".
  switch (cause) {
    case 0x04000000u: text = "Invalid Operation"; break;
    case 0x08000000u: text = "Divide by Zero"; break;
    case 0x10000000u: text = "Overflow"; break;
    case 0x20000000u: text = "Underflow"; break;
    case 0x40000000u: text = "Inexact Result"; break;
    default: text = "Unknown"; break;
  }
  printk_enter_fatal();
  printk("--- SIGFPE (%s) Trapped! ---", text);
  printk_flush();
  cpu_halt(0);
}

void fp_raise_exception(std::uint32_t cause) {
  // A cause bit lies 18 places above its enable bit: 0x08000000 becomes 0x200, which is then
  // tested against the enabled traps.
  std::uint32_t enable = (cause >> 18) & FP_TRAP_MASK;
  if (enable != 0 && (g_fp_mask & enable) && g_sigfpe) g_sigfpe(FP_SIGFPE, cause);
}

std::int32_t sys_idiv(std::int32_t a, std::int32_t b) {
  if (b == 0) {
    exc_regs_t r = context_regs();
    // Puts the dividend where the dump prints r0, the one general register with a real value here.
    r.r[0] = static_cast<std::uint32_t>(a);
    div0_entry(0, &r);
    return 0;
  }
  if (a == INT32_MIN && b == -1) return INT32_MIN;  // the quotient does not fit
  return a / b;
}

std::uint32_t sys_udiv(std::uint32_t a, std::uint32_t b) {
  if (b == 0) {
    exc_regs_t r = context_regs();
    r.r[0] = a;
    div0_entry(0, &r);
    return 0;
  }
  return a / b;
}

double sys_fdiv(double a, double b) {
  // Also true for -0.0. A NaN divisor compares unequal and goes through the normal division.
  if (b == 0.0) {
    exc_regs_t r = context_regs();
    div0_entry(1, &r);
    return 0.0;
  }
  return a / b;
}

const char* exc_mode_name(std::uint32_t cpsr) { return kModes[cpsr & 0x1f]; }

// Expects a non-null record. For a status word of 0x600000d3 the last two lines read "Flags: nZCv"
// and "IRQs off  FIQs off  Mode SVC_32".
void oops_dump(const exc_regs_t* a) {
  // uint32_t need not be unsigned long, which %lx requires.
  auto L = [](std::uint32_t v) { return static_cast<unsigned long>(v); };
  printk("Oops: CPU Exception!");
  printk("pc : [<%08lx>]    lr : [<%08lx>]", L(a->pc), L(a->lr));
  printk("sp : %08lx  ip : %08lx  fp : %08lx", L(a->sp), L(a->r[12]), L(a->r[11]));
  printk("r10: %08lx  r9 : %08lx  r8 : %08lx", L(a->r[10]), L(a->r[9]), L(a->r[8]));
  printk("r7 : %08lx  r6 : %08lx  r5 : %08lx", L(a->r[7]), L(a->r[6]), L(a->r[5]));
  printk("r4 : %08lx  r3 : %08lx  r2 : %08lx", L(a->r[4]), L(a->r[3]), L(a->r[2]));
  printk("r1 : %08lx  r0 : %08lx", L(a->r[1]), L(a->r[0]));
  std::uint32_t f = a->cpsr;
  printk("Flags: %c%c%c%c", f & (1u << 31) ? 'N' : 'n', f & (1u << 30) ? 'Z' : 'z', f & (1u << 29) ? 'C' : 'c',
         f & (1u << 28) ? 'V' : 'v');
  printk("IRQs %s  FIQs %s  Mode %s%s", f & CPSR_I ? "off" : "on", f & CPSR_F ? "off" : "on", exc_mode_name(f), "");
}

// Register r11 serves as the frame pointer.
void oops_backtrace(const exc_regs_t* area) { oops_backtrace_fp(area->r[11], area->cpsr); }

void oops_backtrace_fp(std::uint32_t fp, std::uint32_t status) {
  if (status & CPSR_T) {
    printk("backtrace (THUMB/ACPS): not supported!");
    return;
  }
  printk("backtrace (ARM/ACPS):");
  int frames = 0;
  // A frame outside DRAM, or one that does not lie above the last, ends the
  // walk: a damaged chain must not loop or fault the dump.
  while (fp != 0 && frames < kMaxFrames && fp >= 12 && in_dram(fp - 12, 16)) {
    // A frame holds pc at fp, lr at fp - 4, sp at fp - 8 and the caller's fp at fp - 12. With fp =
    // 0xc0001000 the next frame pointer is read from 0xc0000ff4.
    std::uint32_t pc = word_at(fp), lr = word_at(fp - 4), sp = word_at(fp - 8), next = word_at(fp - 12);
    printk("[pc : 0x%8x] <lr : 0x%8x> <sp : 0x%8x> <fp : 0x%8x>", static_cast<unsigned>(pc), static_cast<unsigned>(lr),
           static_cast<unsigned>(sp), static_cast<unsigned>(next));
    ++frames;
    // Tested after printing, so the frame holding the bad link is still shown and counted. A link
    // of 0 is the normal end of the chain.
    if (next != 0 && next <= fp) break;
    fp = next;
  }
  printk("backtraced %d stack frames", frames);
}

namespace {

struct Kind {
  const char* name;
  int excno;  // def_exc number, -1 for the traps
};
constexpr Kind kKinds[] = {{"reset", 0},  {"undef", 1},  {"swi", 2},     {"prefetch", 3}, {"abort", 4},
                           {"reserved", 5}, {"div0", -1}, {"fpdiv0", -2}, {"sigfpe", -3}};

const Kind* find_kind(const char* name) {
  if (name == nullptr) return nullptr;
  for (const Kind& k : kKinds)
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

}  // namespace

int exc_test_kind_valid(const char* kind) { return find_kind(kind) != nullptr; }

// Raises a named exception by the path a real one would take: the division traps go to div0_entry,
// sigfpe through the enable mask, the rest to the kernel as an exception record. Without regs the
// current context is used. An unknown kind, or a kernel that is not running, gives -1.
int exc_test_raise(const char* kind, const exc_regs_t* regs) {
  const Kind* k = find_kind(kind);
  if (k == nullptr || !kit_running()) return -1;
  exc_regs_t r = regs ? *regs : context_regs();
  switch (k->excno) {
    case -1: div0_entry(0, &r); return 0;
    case -2: div0_entry(1, &r); return 0;
    case -3:
      // Checked here because fp_raise_exception silently does nothing when the trap is off, which
      // would look like success.
      if (!(g_fp_mask & FP_TRAP_DIVZERO) || g_sigfpe == nullptr) return -1;
      fp_raise_exception(0x08000000u);
      return 0;
    default: break;
  }
  // Repacked into the kernel's own record type, the form the exc_ handlers receive and save copies
  // from.
  T_EXCINF x{};
  x.excno = static_cast<EXCNO>(k->excno);
  std::memcpy(x.r, r.r, sizeof x.r);
  x.sp = r.sp;
  x.lr = r.lr;
  x.pc = r.pc;
  x.cpsr = r.cpsr;
  return kit_raise_exception(&x) == E_OK ? 0 : -1;
}

void exception_reset(void) {
  std::memset(exc_save_area, 0, sizeof exc_save_area);
  g_fp_mask = 0;
  g_sigfpe = nullptr;
}
