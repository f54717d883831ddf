// Boot-time GPIO lines (0-95 over three banks), the interrupt controller's
// per-line settings (lines 0-31) and the three tick timers.
#pragma once

#include <cstdint>

namespace boot {

constexpr std::uint32_t kVicBase = 0x60003000u;
constexpr std::uint32_t kTimerBase = 0x7000b000u;
constexpr std::uint32_t kTimerCtrl = kTimerBase + 0x30;
constexpr int kIrqUsb = 4;
constexpr int kIrqTimer1 = 12;
constexpr int kIrqTimer2 = 13;
constexpr int kIrqTimer3 = 14;
constexpr int kIrqEth = 27;

// Bank base and bit of a line.
std::uint32_t gpio_bank_base(int line);
std::uint32_t gpio_bit(int line);

void gpio_set_hw_func(int line);
void gpio_set_input(int line);
void gpio_set_output(int line);
void gpio_drive_high(int line);
void gpio_drive_low(int line);
int gpio_read_line(int line);
// The start state of the three banks (programmer and boot loader start-up).
void gpio_start_state();

void irq_init();
void irq_set_trigger(int line, int type);
void irq_enable(int line);
void irq_disable(int line);
void irq_clear(int line);
void irq_mask_all();
// The interrupt controller's pending IRQ status.
std::uint32_t irq_pending();

void tick_timer_init();
void tick_timer_enable(int n);
void tick_timer_disable(int n);
void tick_count_reset(int n);
std::uint32_t tick_count_get(int n);
void tick_isr_1();
void tick_isr_2();
void tick_isr_3();

// Back to the zeroed data area of a fresh program start.
void gpio_reset_state();

}  // namespace boot
