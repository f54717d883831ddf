// Boot-time clock and reset controller, GPIO lines, interrupt lines and the
// tick timers, on the SoC models.
#include <gtest/gtest.h>

#include "boot/rct.h"
#include "boot_rig.h"

namespace {

using boot_test::BareRig;
constexpr std::uint32_t kRct = 0x70170000u;

TEST(BootRct, PllReadersAndFraction) {
  BareRig rig;
  // Sets the PLL that the readers below derive their rates from, and returns the boot mode. From
  // 432 MHz the core, DRAM and NAND clocks are a half and the APB clock a quarter.
  EXPECT_EQ(boot::rct_set_core_pll(), boot::kBootNand);  // the board straps NAND boot
  EXPECT_EQ(boot::rct_get_pll_freq(boot::kCorePllWord), 432000000u);
  EXPECT_EQ(boot::get_core_freq(), 216000000u);
  EXPECT_EQ(boot::get_dram_freq(), 216000000u);
  EXPECT_EQ(boot::get_nand_clk_freq(), 216000000u);
  EXPECT_EQ(boot::get_apb_freq(), 108000000u);
  boot::rct_set_uart_clk();
  EXPECT_EQ(boot::get_uart_clk_freq(), 13500000u);
  EXPECT_EQ(boot::uart_divisor(boot::get_uart_clk_freq()), 7u);
  boot::rct_set_sd_clk();
  // The low 16 bits hold the divider, 10, which is what rct_sd_divider gives for a 216 MHz core;
  // bit 24 must be set with it.
  EXPECT_EQ(readl(kRct + 0x0c) & 0x0100ffffu, 0x0100000au);
  // A non-zero fraction makes every PLL-based reader 0.
  writel(kRct + 0x004, 0x100);
  for (std::uint32_t f : {boot::get_core_freq(), boot::get_dram_freq(), boot::get_nand_clk_freq(), boot::get_apb_freq(),
                          boot::get_sd_clk_freq(), boot::get_spi_clk_freq()})
    EXPECT_EQ(f, 0u);
  EXPECT_NE(boot::get_uart_clk_freq(), 0u);  // the reference, not the PLL
}

TEST(BootRct, BootModeWordOfTheStrapping) {
  struct Case {
    std::uint32_t strap, mode;
  };
  // Bit 0 raises the mode by one (0x400 gives 1, 0x401 gives 2), and 0x100 shows up as bit 15 of
  // the result. Bit 15 of the strapping itself leaves the mode alone: 0x8400 still gives 1.
  const Case cases[] = {
      {0x400, 1},          {0x401, 2},    {0x800, 4},    {0xc00, 5}, {0xc01, 6},
      {0x000, 1},          {0x001, 2},    {0x500, 0x8001}, {0x8400, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(boot::rct_boot_mode_of(c.strap), c.mode) << std::hex << c.strap;
  BareRig rig;
  // 0xc01 with bit 15 on top: the mode stays 6 as in the table, and the top bit is read through
  // its own function.
  rig.chip.rct().set_strapping(0x8c01);
  EXPECT_EQ(boot::rct_get_boot_mode(), 6u);
  EXPECT_EQ(boot::rct_get_config_bit15(), 1u);
  // A serial-PROM boot sets the PROM clock.
  boot::rct_set_core_pll();
  EXPECT_EQ(readl(kRct + 0x158), 0x7000u);
}

TEST(BootRct, SdDividerByCoreClock) {
  struct Case {
    std::uint32_t hz, div;
  };
  // The lower bound of a step belongs to it: 182250000 Hz still gives 8, one hertz less gives 6.
  const Case cases[] = {{300000000, 12}, {270000000, 12}, {243000000, 11}, {216000000, 10}, {200000000, 8},
                        {182250000, 8},  {182249999, 6},  {135000000, 6},  {134900000, 5}};
  for (const Case& c : cases) EXPECT_EQ(boot::rct_sd_divider(c.hz), c.div) << c.hz;
}

TEST(BootRct, UsbPhyClockAndResets) {
  BareRig rig;
  boot::rct_set_usb_phy_clk();
  EXPECT_EQ(readl(kRct + 0x07c) & 0x001f00ffu, 0x00100012u);
  EXPECT_EQ(readl(kRct + 0x088) & 1u, 1u);
  boot::rct_usb_phy_on();
  EXPECT_EQ(readl(kRct + 0x050) & 6u, 6u);
  boot::rct_usb_phy_suspend();
  EXPECT_EQ(readl(kRct + 0x050) & 6u, 0u);
  // Taken right before the reset call, so that the simulated time its delays use can be measured,
  // at least about 1.21 ms.
  sim::Time t0 = rig.world.now();
  boot::rct_reset_peripherals();
  EXPECT_EQ(readl(kRct + 0x074), 0u);
  // Two busy loops of 65,535 passes at 2 cycles each at 216 MHz.
  EXPECT_GE(rig.world.now() - t0, 2 * 65535 * 2 * sim::kSec / 216000000);
  // Kept for last, because it stops the simulated world with Reset as the reason.
  boot::rct_soft_reset();
  EXPECT_EQ(rig.world.stop_reason(), sim::StopReason::Reset);
}

TEST(BootGpio, LinesReachTheirBankAndBit) {
  BareRig rig;
  struct Case {
    int line, bank, bit;
  };
  // A line is bank * 32 + bit: 70 is 2 * 32 + 6, and 32 is the first bit of bank 1. Each level is
  // checked in the bank model as well as through the driver, so a wrong split can't cancel itself
  // out.
  for (Case c : {Case{70, 2, 6}, Case{32, 1, 0}, Case{5, 0, 5}, Case{95, 2, 31}}) {
    boot::gpio_set_output(c.line);
    boot::gpio_drive_high(c.line);
    EXPECT_TRUE(rig.chip.gpio(c.bank).level(c.bit)) << c.line;
    EXPECT_EQ(boot::gpio_read_line(c.line), 1) << c.line;
    boot::gpio_drive_low(c.line);
    EXPECT_FALSE(rig.chip.gpio(c.bank).level(c.bit)) << c.line;
  }
  boot::gpio_set_input(40);
  rig.chip.set_gpio_input(40, true);
  EXPECT_EQ(boot::gpio_read_line(40), 1);
  boot::gpio_set_hw_func(47);
  EXPECT_EQ(readl(0x7000a018) & (1u << 15), 1u << 15);
  EXPECT_EQ(readl(0x7000a028) & (1u << 15), 0u);
  boot::gpio_start_state();
  EXPECT_EQ(readl(0x7000a004), 0x000d0600u);
  EXPECT_EQ(readl(0x7000e018), 0xffbffce0u);
  EXPECT_EQ(readl(0x7000e004), 0x0000031eu);
}

TEST(BootIrq, TriggerTypesAndLinesAbove31) {
  BareRig rig;
  boot::irq_init();
  struct Case {
    int type;
    std::uint32_t sense, both, event;
  };
  const Case cases[] = {{0, 0, 0, 1}, {1, 0, 0, 0}, {2, 0, 1, 0}, {3, 1, 0, 0}, {4, 1, 0, 1}};
  constexpr std::uint32_t kBit = 1u << 5;
  for (const Case& c : cases) {
    // Cleared for each type, so a bit found set afterwards comes from this call and not from the
    // type before.
    writel(0x60003024, 0);
    writel(0x60003028, 0);
    writel(0x6000302c, 0);
    boot::irq_set_trigger(5, c.type);
    EXPECT_EQ((readl(0x60003024) & kBit) != 0, c.sense != 0) << c.type;
    EXPECT_EQ((readl(0x60003028) & kBit) != 0, c.both != 0) << c.type;
    EXPECT_EQ((readl(0x6000302c) & kBit) != 0, c.event != 0) << c.type;
  }
  // Unknown types and lines above 31 leave every setting as it was.
  std::uint32_t before[3] = {readl(0x60003024), readl(0x60003028), readl(0x6000302c)};
  boot::irq_set_trigger(33, 4);
  boot::irq_set_trigger(5, 9);
  boot::irq_enable(33);
  EXPECT_EQ(readl(0x60003024), before[0]);
  EXPECT_EQ(readl(0x60003028), before[1]);
  EXPECT_EQ(readl(0x6000302c), before[2]);
  EXPECT_EQ(readl(0x60003010), 0u);
  // irq_init has to leave the CPU accepting interrupts; otherwise the masked state below would
  // prove nothing about irq_mask_all.
  EXPECT_FALSE(bare_irq_masked());
  boot::irq_mask_all();
  EXPECT_TRUE(bare_irq_masked());
}

TEST(BootTicks, Timer1TicksTenPerSecondOthersWaitForEnable) {
  BareRig rig;
  rig.start();
  // The loop ends because simulated time moves on while it reads a register. The extra 50 ms is
  // half a tick of timer 1, which keeps the end of the wait well away from the tenth and eleventh
  // ticks.
  sim::Time t0 = rig.world.now();
  while (rig.world.now() - t0 < sim::kSec + 50 * sim::kMs) (void)readl(0x7000b030);
  EXPECT_EQ(boot::tick_count_get(1), 10u);
  EXPECT_EQ(boot::tick_count_get(2), 0u);
  EXPECT_EQ(boot::tick_count_get(3), 0u);
  // Timer 2 runs with its interrupt from the nibble 5 (bit 6, not bit 9).
  boot::tick_timer_enable(2);
  // One nibble of 5 for each running timer: timer 1 in bits 0 to 3, timer 2 in bits 4 to 7.
  // Disabling timer 2 must clear its own nibble only and leave 0x5.
  EXPECT_EQ(readl(0x7000b030), 0x55u);
  // Timer 2 ticks every millisecond; the half millisecond on top again ends the wait between two
  // ticks.
  t0 = rig.world.now();
  while (rig.world.now() - t0 < 100 * sim::kMs + 500 * sim::kUs) (void)readl(0x7000b030);
  EXPECT_EQ(boot::tick_count_get(2), 100u);
  boot::tick_timer_disable(2);
  EXPECT_EQ(readl(0x7000b030), 0x5u);
  // Read after the disable, so ticks up to that point don't matter. The 10 ms wait would add about
  // ten if the timer still counted.
  std::uint32_t held = boot::tick_count_get(2);
  t0 = rig.world.now();
  while (rig.world.now() - t0 < 10 * sim::kMs) (void)readl(0x7000b030);
  EXPECT_EQ(boot::tick_count_get(2), held);
  boot::tick_count_reset(1);
  EXPECT_EQ(boot::tick_count_get(1), 0u);
  // With IRQ masked no tick is counted.
  boot::irq_mask_all();
  // Three periods of timer 1, whose count was just reset: any interrupt still taken would make it
  // non-zero.
  t0 = rig.world.now();
  while (rig.world.now() - t0 < 300 * sim::kMs) (void)readl(0x7000b030);
  EXPECT_EQ(boot::tick_count_get(1), 0u);
}

}  // namespace
