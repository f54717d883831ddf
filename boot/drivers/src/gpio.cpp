/*
 * Sets up GPIO lines, interrupt lines and the tick timers through their registers, and keeps the
 * tick counts that timed waits read. irq_init must come before tick_timer_init, because it
 * disables the 32 interrupt lines that the latter selectively enables. From then on the tick
 * handlers raise the counts, while callers reset and read them by timer number 1 to 3.
 */
#include "boot/gpio.h"

#include <array>

#include "boot/rct.h"
#include "soc/barecpu.h"
#include "soc/bus.h"

namespace boot {

namespace {
constexpr std::uint32_t kBanks[3] = {0x70009000u, 0x7000a000u, 0x7000e000u};
constexpr std::uint32_t kData = 0x00, kDir = 0x04, kFunc = 0x18, kMask = 0x28, kEnable = 0x2c;

// Interrupt controller offsets.
constexpr std::uint32_t kStatus = 0x00, kSelect = 0x0c, kEnableSet = 0x10, kEnableClr = 0x14, kSense = 0x24,
                        kBoth = 0x28, kEvent = 0x2c, kEdgeClr = 0x38;

// Incremented by the timer interrupts, read by the waits: the interrupt
// handler and the program share them.
std::array<volatile std::uint32_t, 3> g_ticks{};

// Reads, changes and writes back, so the other bits survive; a change made to the register between
// the read and the write would be lost.
void set(std::uint32_t addr, std::uint32_t bits) { writel(addr, readl(addr) | bits); }
void clr(std::uint32_t addr, std::uint32_t bits) { writel(addr, readl(addr) & ~bits); }
std::uint32_t timer_reg(int n, std::uint32_t off) { return kTimerBase + 0x10u * static_cast<std::uint32_t>(n - 1) + off; }
}  // namespace

std::uint32_t gpio_bank_base(int line) { return kBanks[(line / 32) % 3]; }
std::uint32_t gpio_bit(int line) { return 1u << (line % 32); }

void gpio_set_hw_func(int line) {
  std::uint32_t b = gpio_bank_base(line), bit = gpio_bit(line);
  set(b + kFunc, bit);
  clr(b + kMask, bit);
}

void gpio_set_input(int line) {
  std::uint32_t b = gpio_bank_base(line), bit = gpio_bit(line);
  // The direction is settled before the function bit is cleared, so a line leaving its hardware
  // function already has the right direction.
  clr(b + kDir, bit);
  clr(b + kFunc, bit);
  set(b + kMask, bit);
}

// Leaves the data register alone; the level is set through gpio_drive_high or gpio_drive_low.
void gpio_set_output(int line) {
  std::uint32_t b = gpio_bank_base(line), bit = gpio_bit(line);
  set(b + kDir, bit);
  clr(b + kFunc, bit);
  set(b + kMask, bit);
}

void gpio_drive_high(int line) { set(gpio_bank_base(line) + kData, gpio_bit(line)); }
void gpio_drive_low(int line) { clr(gpio_bank_base(line) + kData, gpio_bit(line)); }
int gpio_read_line(int line) { return (readl(gpio_bank_base(line) + kData) & gpio_bit(line)) ? 1 : 0; }

void gpio_start_state() {
  struct Start {
    std::uint32_t func, dir, mask, data;
  };
  constexpr Start kStart[3] = {{0xffffffffu, 0x00000000u, 0xffffffffu, 0x00000000u},
                               {0xfff2f6ffu, 0x000d0600u, 0xffffffffu, 0x00000100u},
                               {0xffbffce1u, 0x0000031eu, 0xffffffffu, 0x00000300u}};
  for (int i = 0; i < 3; ++i) {
    writel(kBanks[i] + kFunc, kStart[i].func);
    writel(kBanks[i] + kDir, kStart[i].dir);
    writel(kBanks[i] + kMask, kStart[i].mask);
    writel(kBanks[i] + kData, kStart[i].data);
    writel(kBanks[i] + kEnable, 0xffffffffu);
  }
  clr(kBanks[2] + kFunc, 1u);
  clr(kBanks[2] + kDir, 1u);
}

void irq_init() {
  bare_mask_interrupts(true, true);
  writel(kVicBase + kSense, 0);
  writel(kVicBase + kBoth, 0);
  writel(kVicBase + kEvent, 0);
  writel(kVicBase + kSelect, 0);
  // Lines are disabled before their latched edges are cleared. Afterwards only the first of the
  // two interrupt masks is lifted.
  writel(kVicBase + kEnableClr, 0xffffffffu);
  writel(kVicBase + kEdgeClr, 0xffffffffu);
  bare_mask_interrupts(false, true);
}

// Types 0-2 clear the sense bit (edge) and 3-4 set it (level). The event bit tells 0 from 1 and 4
// from 3; type 2 leaves it as it was. Other types change nothing.
void irq_set_trigger(int line, int type) {
  if (line < 0 || line > 31) return;
  std::uint32_t bit = 1u << line;
  switch (type) {
    case 0: clr(kVicBase + kSense, bit); clr(kVicBase + kBoth, bit); set(kVicBase + kEvent, bit); break;
    case 1: clr(kVicBase + kSense, bit); clr(kVicBase + kBoth, bit); clr(kVicBase + kEvent, bit); break;
    case 2: clr(kVicBase + kSense, bit); set(kVicBase + kBoth, bit); break;
    case 3: set(kVicBase + kSense, bit); clr(kVicBase + kBoth, bit); clr(kVicBase + kEvent, bit); break;
    case 4: set(kVicBase + kSense, bit); clr(kVicBase + kBoth, bit); set(kVicBase + kEvent, bit); break;
    default: break;
  }
}

void irq_enable(int line) {
  // Enabling and disabling have separate registers, so writing one bit leaves the other lines
  // alone without a read. The range check also keeps the shift valid.
  if (line >= 0 && line <= 31) writel(kVicBase + kEnableSet, 1u << line);
}
void irq_disable(int line) {
  if (line >= 0 && line <= 31) writel(kVicBase + kEnableClr, 1u << line);
}
void irq_clear(int line) {
  if (line >= 0 && line <= 31) writel(kVicBase + kEdgeClr, 1u << line);
}
void irq_mask_all() { bare_mask_interrupts(true, true); }
std::uint32_t irq_pending() { return readl(kVicBase + kStatus); }

void tick_timer_init() {
  std::uint32_t f = get_apb_freq();
  for (auto& t : g_ticks) t = 0;
  // Stops the timers before their periods are rewritten.
  writel(kTimerCtrl, 0);
  for (int line : {kIrqTimer1, kIrqTimer2}) {
    irq_set_trigger(line, 0);
    irq_enable(line);
  }
  // Timer 1 ticks every tenth of a second and timer 2 every millisecond: at 54 MHz, 5,400,000 and
  // 54,000 counts. Timer 3 gets no period and its interrupt stays off.
  const std::uint32_t period[3] = {f / 10, f / 1000, 0};
  for (int n = 1; n <= 3; ++n) {
    std::uint32_t p = period[n - 1];
    writel(timer_reg(n, 0x0), p);
    writel(timer_reg(n, 0x4), p);
    writel(timer_reg(n, 0x8), 0);
    writel(timer_reg(n, 0xc), 0);
  }
  // Starts timer 1 alone; timer 2 waits for tick_timer_enable.
  writel(kTimerCtrl, 5);
}

// Each timer owns four control bits: timer 2 is started with 0x50 and stopped by clearing 0xf0.
// Neither call touches the tick count.
void tick_timer_enable(int n) { set(kTimerCtrl, 5u << (4 * (n - 1))); }
void tick_timer_disable(int n) { clr(kTimerCtrl, 0xfu << (4 * (n - 1))); }
// n must be 1 to 3, as it indexes the array unchecked. Only the software count is zeroed; the
// hardware timer keeps its phase.
void tick_count_reset(int n) { g_ticks[static_cast<std::size_t>(n - 1)] = 0; }
std::uint32_t tick_count_get(int n) { return g_ticks[static_cast<std::size_t>(n - 1)]; }

void tick_isr_1() {
  g_ticks[0] = g_ticks[0] + 1;
  // Clears the latched edge, which would otherwise keep the interrupt pending.
  irq_clear(kIrqTimer1);
}
void tick_isr_2() {
  g_ticks[1] = g_ticks[1] + 1;
  irq_clear(kIrqTimer2);
}
void tick_isr_3() {
  g_ticks[2] = g_ticks[2] + 1;
  irq_clear(kIrqTimer3);
}

// Zeroes the counts without touching a register, so running timers keep running.
void gpio_reset_state() {
  for (auto& t : g_ticks) t = 0;
}

}  // namespace boot
