// Hardware watchdog driver.
#include "sys/wdt.h"

#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

namespace {

// Runs a hardware countdown that ends in a reset or an interrupt, as g_mode selects. The mode is
// read only when the watchdog is started, so wdt_set_mode must come before the start; a later
// change waits for the next one. Reload and restart renew the count without touching the control
// register.
constexpr std::uint32_t kCount = WDT_BASE + 0x00, kReload = WDT_BASE + 0x04, kRestart = WDT_BASE + 0x08;
constexpr std::uint32_t kControl = WDT_BASE + 0x0c, kStatus = WDT_BASE + 0x10, kClear = WDT_BASE + 0x14;
constexpr std::uint32_t kPulse = WDT_BASE + 0x18;
constexpr std::uint32_t kRctResetFlag = 0x70170078u, kRctResetMode = 0x70170068u;
constexpr UW kRestartMagic = 0x4755u;
// The control register confirms a write at once; a block that never does
// must not hold the caller for ever.
constexpr int kStopPolls = 10000;

int g_mode = 0;

// Whole ticks only: 50 MHz gives 50000, and at that clock a time above 85899 ms no longer fits a
// 32-bit count.
UW ticks_per_ms() { return get_apb_freq() / 1000u; }

}  // namespace

void hw::wdt_reset() { g_mode = 0; }

// The count is loaded and the reset path set up before the control write, so the watchdog is not
// switched on with an old count.
UW wdt_start_count(UW count) {
  writel(kReload, count);
  writel(kRestart, kRestartMagic);
  if (g_mode == 0) {
    writel(kRctResetFlag, 1);
    writel(kRctResetMode, 2);
    writel(kControl, WDT_CTRL_RESET);
  } else {
    writel(kControl, WDT_CTRL_IRQ);
  }
  return readl(kControl);
}

UW wdt_start(UW ms) { return wdt_start_count(ms * ticks_per_ms()); }

int wdt_set_mode(int mode) {
  if (mode != 0 && mode != 1) return -1;
  g_mode = mode;
  return 0;
}

int wdt_get_mode(void) { return g_mode; }

void wdt_reload(UW ms) {
  writel(kReload, ms * ticks_per_ms());
  writel(kRestart, kRestartMagic);
}

// Starts again from the count last written to the reload register.
void wdt_restart(void) { writel(kRestart, kRestartMagic); }

int wdt_stop(void) {
  writel(kControl, WDT_CTRL_OFF);
  for (int i = 0; i < kStopPolls; ++i)
    if (readl(kControl) == 0) return 0;
  printk("wdt_stop: the watchdog does not stop (control 0x%x)", static_cast<unsigned>(readl(kControl)));
  return -1;
}

// Rounds down, so 149999 ticks at 50000 per ms give 2; a clock under 1 kHz gives 0 instead of a
// division by zero.
UW wdt_remaining_ms(void) {
  UW per_ms = ticks_per_ms();
  return per_ms == 0 ? 0 : readl(kCount) / per_ms;
}

UW wdt_is_expired(void) { return readl(kStatus) & 1u; }
void wdt_clear_expired(void) { writel(kClear, 1); }
UW wdt_get_reset_flag(void) { return readl(kRctResetFlag) & 1u; }
void wdt_set_reset_pulse(UW width) { writel(kPulse, width & 0xffu); }
UW wdt_get_reset_pulse(void) { return readl(kPulse) & 0xffu; }
