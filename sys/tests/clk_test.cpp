// Clocks over the clock-controller model, the 1 ms tick, hardware timers,
// the clock-change notifier and cache maintenance.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hw_harness.h"
#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/irq.h"

namespace {

// Runs the firmware's clock, timer and cache code on the simulated chip and checks it from both
// ends: the words written to the clock-controller registers, and the frequencies, ticks and flags
// that result. Test bodies run inside hwt::run, and virtual time is counted in nanoseconds.
// Changing the core clock takes two steps, the PLL write and then the notification, because the
// tick has to be retimed for the new clock. The notifier and cache sections check bookkeeping
// instead: which slots were called, and how many lines each operation touched.
constexpr std::uint32_t kRct = 0x70170000u;

// Core PLL control words: multiplier P gives 27 MHz * (P + 1) / 2.
std::uint32_t pll_for(int p) { return (static_cast<std::uint32_t>(p) << 24) | 0x00100100u; }

// The PLL word goes in first, so that get_core_freq() already reads the new clock when it is
// passed to the listeners. With p = 15 they receive 27 MHz * 16 / 2 = 216 MHz.
void set_core(int p) {
  writel(kRct, pll_for(p));
  clk_notify(CLK_EVENT_CORE, get_core_freq());
}

// For tests that start the tick themselves, and for the notifier test, which needs all eight slots
// free.
hwt::Options no_tick() {
  hwt::Options o;
  o.tick = false;
  return o;
}

// ---------------------------------------------------------------- tick

TEST(Tick, KernelTimeAdvancesOneMillisecondPerVirtualMillisecond) {
  hwt::run(
      [] {
        // Both baselines are taken before the timer starts. Elapsed time is measured from here
        // after every wait, not per wait, so a small error in the period would add up over the
        // roughly 1.3 s of waits. Rounding absorbs the few register accesses before the timer
        // runs.
        std::uint64_t k0 = kit_systim();
        sim::Time t0 = sim::now();  // the timer starts a few register accesses later
        tick_timer_init();
        for (RELTIM wait : {1u, 1u, 7u, 37u, 250u, 1u, 999u, 3u}) {
          dly_tsk(wait);
          double elapsed_ms = static_cast<double>(sim::now() - t0) / sim::kMs;
          EXPECT_EQ(kit_systim() - k0, static_cast<std::uint64_t>(std::llround(elapsed_ms))) << "after a wait of " << wait;
          EXPECT_LT(std::abs(elapsed_ms - std::llround(elapsed_ms)), 0.01) << "woken right at a tick";
        }
        EXPECT_EQ(tick_count(), kit_systim() - k0);
      },
      no_tick());
}

TEST(Tick, ClockChangesKeepTheTickAtOneMillisecond) {
  hwt::run(
      [] {
        tick_timer_init();
        for (int p : {11, 19, 15}) {  // 162, 270 and back to 216 MHz
          set_core(p);
          // The reload value is the number of APB clocks in a millisecond, 108000 at 216 MHz. It
          // must be in place as soon as set_core returns, since the notification is what rewrites
          // it.
          EXPECT_EQ(readl(0x7000b004), get_apb_freq() / 1000);
          dly_tsk(2);  // the period under way ends at the old length
          std::vector<sim::Time> wakes;
          for (int i = 0; i < 50; ++i) {
            dly_tsk(1);
            wakes.push_back(sim::now());
          }
          // Compares neighbouring wake-ups, so one odd period cannot hide in an average. The 2 us
          // margin is 0.2 percent of a tick.
          for (std::size_t i = 1; i < wakes.size(); ++i) {
            sim::Time d = wakes[i] - wakes[i - 1];
            EXPECT_GE(d, sim::kMs - 2 * sim::kUs) << "core P " << p;
            EXPECT_LE(d, sim::kMs + 2 * sim::kUs) << "core P " << p;
          }
          // A long wait catches drift too small for the single-period check: after 1000 ticks
          // kernel time and virtual time may differ by one at most.
          std::uint64_t k = kit_systim();
          sim::Time t = sim::now();
          dly_tsk(1000);
          EXPECT_NEAR(static_cast<double>(kit_systim() - k), (sim::now() - t) / 1e6, 1.0);
        }
      },
      no_tick());
}

TEST(Timers, TimerTwoRunsFreeAsTheStatisticsBase) {
  hwt::run([] {
    irq_stats_init();
    UW a = timer_get(1);
    dly_tsk(10);
    UW b = timer_get(1);
    // 10 ms at 108 MHz is 1,080,000 counts. The earlier reading is the larger one, hence a - b.
    EXPECT_NEAR(static_cast<double>(a - b), 1080000.0, 2000.0) << "counts down at 108 MHz";
    EXPECT_GT(a, 0xff000000u) << "started from 0xffffffff";
  });
}

TEST(Timers, OneShotTimerSetsItsFlag) {
  hwt::run([] {
    ASSERT_GT(timer_flag(2), 0);
    // 5 * 108000 counts at 108 MHz last 5 ms. The 20 ms limit on the wait below turns a timer that
    // never fires into a failure instead of a hang.
    timer_set(2, 5 * 108000, 0);  // 5 ms
    sim::Time t0 = sim::now();
    timer_enable(2);
    FLGPTN p = 0;
    EXPECT_EQ(twai_flg(timer_flag(2), 1, TWF_ORW, &p, 20), E_OK);
    EXPECT_NEAR(static_cast<double>(sim::now() - t0), 5e6, 1.1e6);
    EXPECT_EQ(pol_flg(timer_flag(2), 1, TWF_ORW, &p), E_TMOUT) << "cleared on release";
    timer_disable(2);
    for (int id : {0, 3, -1}) {
      EXPECT_EQ(timer_enable(id), -1);
      EXPECT_EQ(timer_disable(id), -1);
      EXPECT_EQ(timer_set(id, 1, 1), -1);
    }
  });
}

// ---------------------------------------------------------------- clocks

TEST(Clocks, GettersAndSettersAt216MHz) {
  hwt::run([] {
    EXPECT_EQ(get_core_freq(), 216000000u);
    EXPECT_EQ(get_apb_freq(), 108000000u);
    rct_set_uart_div();
    EXPECT_EQ(rct_get_uart_clk(), 13500000u);
    rct_set_spi_div();
    // 108 MHz / 8 = 13.5 MHz, the rate the getter must work back from this divider.
    EXPECT_EQ(readl(kRct + 0x3c), 8u);
    EXPECT_EQ(rct_get_spi_clk(), 13500000u);
    rct_set_pwm_div(1000000);
    EXPECT_EQ(rct_get_pwm_clk(), 1000000u);
    rct_set_ir_div();
    EXPECT_EQ(rct_get_ir_clk(), 27000000u / 2048);
    // A pattern in the upper half shows that setting the divider leaves those bits alone. Bit 24
    // is already set in it, so the register ends as 0xa5a50009. The 48 MHz read back is twice the
    // core clock over 9.
    writel(kRct + 0x0c, 0xa5a50000u);
    rct_set_sd_clk();
    EXPECT_EQ(readl(kRct + 0x0c), 0xa5a50000u | 0x01000000u | 9);
    EXPECT_EQ(rct_get_sd_clk(), 48000000u);
    rct_set_sd2_div();
    EXPECT_EQ(readl(kRct + 0x1cc) & 0xffffu, 22u);
    rct_set_sensor_sub_div(13500000);
    EXPECT_EQ(rct_get_sensor_sub_clk(), 13500000u);
    // A divider of 0 gives no clock rather than a division fault.
    writel(kRct + 0x38, 0);
    EXPECT_EQ(rct_get_uart_clk(), 0u);
    // A PLL fraction makes the core clock unknown.
    writel(kRct + 0x04, 1);
    EXPECT_EQ(get_core_freq(), 0u);
  });
}

TEST(Clocks, SdDividerFollowsTheCoreClock) {
  struct Case {
    int p;
    UW core, sd_div, sd2_div;
  };
  // The dividers do not follow one simple slope: the second one halves from 22 to 11 below 216 MHz
  // and rises again to 16 at 121.5 MHz. The expected values are therefore listed for each clock,
  // not computed.
  const Case cases[] = {
      {19, 270000000, 12, 24}, {17, 243000000, 11, 24}, {16, 229500000, 9, 22}, {15, 216000000, 9, 22},
      {13, 189000000, 8, 11},  {11, 162000000, 7, 11},  {9, 135000000, 6, 11},  {8, 121500000, 5, 16},
  };
  hwt::run([&] {
    for (const auto& c : cases) {
      set_core(c.p);
      ASSERT_EQ(get_core_freq(), c.core);
      rct_set_sd_clk();
      rct_set_sd2_div();
      EXPECT_EQ(readl(kRct + 0x0c) & 0xffffu, c.sd_div) << c.core;
      EXPECT_EQ(readl(kRct + 0x1cc) & 0xffffu, c.sd2_div) << c.core;
    }
  });
}

TEST(Clocks, SensorClockProgramsItsRow) {
  hwt::run([] {
    // The words below can be checked by hand: 0x1f110101 holds multiplier 31 + 1 and pre-divider 1
    // + 1, and the low half of 0x30 is 18, so 27 MHz * 32 / 2 / 18 = 24 MHz.
    ASSERT_EQ(rct_set_sensor_clk(24000000), 0);
    EXPECT_EQ(readl(kRct + 0x24), 0x1f110101u);
    EXPECT_EQ(readl(kRct + 0x28), 0u);
    EXPECT_EQ(readl(kRct + 0x30), 0x10012u);
    EXPECT_EQ(readl(kRct + 0x4c), 0x10001u);
    EXPECT_EQ(readl(kRct + 0x11c), 0x3f770000u);
    EXPECT_EQ(readl(kRct + 0x120), 0x68300u);
    EXPECT_EQ(rct_get_sensor_clk(), 24000000u);
    // A fractional row switches the PLL's mode and its analog settings.
    const rct_sensor_pll_t* r = rct_sensor_pll_row(74175824);
    ASSERT_NE(r->frac, 0u);
    ASSERT_EQ(rct_set_sensor_clk(74175824), 0);
    // Table rows are stored with bit 0 clear; the setter adds it when it writes the control word.
    EXPECT_EQ(readl(kRct + 0x24), r->ctrl | 1u);
    EXPECT_EQ(readl(kRct + 0x28), r->frac);
    EXPECT_EQ(readl(kRct + 0x11c), 0x00f10000u);
    EXPECT_EQ(readl(kRct + 0x120), 0x69300u);
    // A frequency no row holds takes the terminating row.
    ASSERT_EQ(rct_set_sensor_clk(12345678), 0);
    EXPECT_EQ(readl(kRct + 0x24), 0x17100101u);
    EXPECT_EQ(readl(kRct + 0x30), 0x10018u);
    EXPECT_EQ(rct_get_sensor_clk(), 0u);
  });
}

TEST(Clocks, EverySensorRowMakesItsFrequency) {
  ASSERT_EQ(rct_sensor_pll_rows(), 52);
  for (UW hz : {27000000u, 9990009u, 13486513u, 23967392u, 25000000u, 37087912u, 47952048u, 74175824u, 90596763u,
                99180720u, 148351648u, 148500000u, 24000000u, 74250000u, 108000000u}) {
    const rct_sensor_pll_t* r = rct_sensor_pll_row(hz);
    // A failed lookup yields the terminating row, so the match is asserted before the arithmetic
    // is trusted to describe this frequency.
    ASSERT_EQ(r->hz, hz);
    double p = (r->ctrl >> 24) & 0x7f, s = (r->ctrl >> 12) & 0xf, d = (r->ctrl >> 16) & 0xf;
    // The fraction is in units of 2^-32 and adds to the multiplier, so 0xc0000000 means 0.75. Bit
    // 3 of the control word selects fractional mode and must agree with a non-zero fraction, which
    // the check after this one ties together.
    double out = 27e6 * (p + 1 + r->frac / 4294967296.0) * (s + 1) / (d + 1) / (r->div & 0xffff);
    EXPECT_NEAR(out, hz, 1.0) << hz;
    EXPECT_EQ((r->ctrl & 0x8u) != 0, r->frac != 0) << hz;
  }
  EXPECT_EQ(rct_sensor_pll_row(216000000)->ctrl, 0x0b122108u);
  EXPECT_EQ(rct_vout_pll_row(74250000)->frac, 0xc0000000u);
  EXPECT_EQ(rct_vout_pll_row(1)->ctrl, 0x17100100u);
}

TEST(Clocks, PllLockWaitIsBoundedAndReported) {
  hwt::run([] {
    hwt::world().faults().arm("rct.pll_lock");
    sim::Time t0 = sim::now();
    EXPECT_EQ(rct_set_sensor_clk(27000000), -1);
    EXPECT_LT(sim::now() - t0, 2 * sim::kSec);
    EXPECT_TRUE(hwt::logged("rct_set_sensor_clk(): WARNING: sensor PLL not locked"));
    // Only the lock bit is held back by the fault: bit 3 times out while bit 6 still reports, so
    // the -1 is not a general failure of the wait.
    EXPECT_EQ(rct_wait_status(1u << 3), -1);
    EXPECT_EQ(rct_wait_status(1u << 6), 0);
  });
}

TEST(Clocks, PllFractionAdjustMovesTheOutputByTheOffset) {
  hwt::run([] {
    rct_set_sensor_clk(27000000);
    EXPECT_EQ(rct_adjust_pll_fraction(1, 100), -1);
    EXPECT_EQ(rct_adjust_pll_fraction(3, 0), 0);
    EXPECT_EQ(readl(kRct + 0x28), 0u) << "an offset of 0 changes nothing";
    ASSERT_EQ(rct_adjust_pll_fraction(3, 2700), 0);
    std::uint32_t ctrl = readl(kRct + 0x24), frac = readl(kRct + 0x28);
    EXPECT_NE(ctrl & 0x8u, 0u) << "fractional mode";
    double p = (ctrl >> 24) & 0x7f, s = (ctrl >> 12) & 0xf, d = (ctrl >> 16) & 0xf;
    double out = 27e6 * (p + 1 + frac / 4294967296.0) * (s + 1) / (d + 1) / (readl(kRct + 0x30) & 0xffff);
    EXPECT_NEAR(out, 27002700.0, 2.0);
    // If offsets accumulated, this would bring the output back to 27 MHz exactly. The row's own
    // fraction is 0, so going lower needs the integer multiplier reduced by one, which is why the
    // control word is read again.
    ASSERT_EQ(rct_adjust_pll_fraction(3, -2700), 0);
    ctrl = readl(kRct + 0x24);
    frac = readl(kRct + 0x28);
    p = (ctrl >> 24) & 0x7f;
    out = 27e6 * (p + 1 + frac / 4294967296.0) * (s + 1) / (d + 1) / (readl(kRct + 0x30) & 0xffff);
    EXPECT_NEAR(out, 26997300.0, 2.0) << "offsets count from the row, with a borrow from the integer part";
  });
}

TEST(Clocks, BootConfigFromTheStrapping) {
  struct Case {
    std::uint32_t strap;
    UW want;
  };
  // Bits 10 and 11 pick the base value, bit 0 moves on to the next one in the pairs shown, and bit
  // 8 adds 0x8000: 0x900 is 0x800 with bit 8, giving 4 | 0x8000.
  const Case cases[] = {{0x400, 1}, {0x401, 2}, {0x800, 4}, {0xc00, 5}, {0xc01, 6},
                        {0x000, 1}, {0x001, 2}, {0x100, 0x8001}, {0x900, 0x8004}};
  for (const auto& c : cases) {
    hwt::Options o;
    o.board = [&](soc::Soc& chip) { chip.rct().set_strapping(c.strap); };
    hwt::run([&] { EXPECT_EQ(get_boot_config(), c.want) << std::hex << c.strap; }, o);
  }
  hwt::run([] {
    // Starting from 9 exposes an output that is never written, above all the one expected to be 0.
    UW t = 9, s = 9, w = 9;
    get_dram_config(&t, &s, &w);
    EXPECT_EQ(t, 2u);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(w, 0u);
  });
}

TEST(Clocks, UsbPhyClockAndHdmiModes) {
  hwt::run([] {
    struct Case {
      int p;
      std::uint32_t low, mid;
      bool warn;
    };
    // The case that warns is last, so the earlier checks for a missing warning run before anything
    // has logged it. 189 MHz has no values of its own and gets those of 216 MHz.
    for (Case c : {Case{15, 0x12, 0x10, false}, Case{11, 0x1b, 0x01, false}, Case{13, 0x12, 0x10, true}}) {
      set_core(c.p);
      // All ones beforehand show which fields are replaced: bits 0-7 and 16-20. At 216 MHz the
      // result is 0xfff0ff12.
      writel(kRct + 0x7c, 0xffffffffu);
      rct_set_usb_phy_clk();
      EXPECT_EQ(readl(kRct + 0x7c), 0xffe0ff00u | (c.mid << 16) | c.low);
      EXPECT_EQ(readl(kRct + 0x88) & 1u, 1u);
      EXPECT_EQ(readl(kRct + 0x50) & 6u, 6u);
      EXPECT_EQ(hwt::logged("need external clock for usb phy"), c.warn);
      rct_usb_enable();
      EXPECT_EQ(readl(kRct + 0x50) & 6u, 0u);
    }
    writel(kRct + 0x08, 0xf0u);
    // Mode 1 is bit 2, mode 2 is bit 0 and mode 0 is neither. Going straight from 1 to 2 proves
    // the old bit is cleared, and the 0xf0 that the neighbouring bits survive.
    for (auto [mode, bits] : {std::pair{1, 0xf4u}, {2, 0xf1u}, {0, 0xf0u}, {1, 0xf4u}}) {
      rct_set_hdmi_clk_mode(mode);
      EXPECT_EQ(readl(kRct + 0x08), bits) << mode;
      EXPECT_EQ(rct_get_hdmi_clk_mode(), mode);
    }
    rct_set_sensor_clk_cfg(0x5a);
    EXPECT_EQ(readl(kRct + 0xbc) & 0xffu, 0x5au);
    rct_record_audio_clk(12288000);
    EXPECT_EQ(rct_get_audio_clk(), 12288000u);
  });
}

TEST(Clocks, PowerOffAndSoftReset) {
  // Each call ends the simulation, so each needs a run of its own with the matching stop reason.
  hwt::Options off;
  off.expect = sim::StopReason::PowerOff;
  hwt::run([] { rct_power_off(); }, off);
  hwt::Options reset;
  reset.expect = sim::StopReason::Reset;
  hwt::run([] { rct_soft_reset(); }, reset);
}

// ---------------------------------------------------------------- notifier

struct Seen {
  int calls = 0;
  UW events = 0;
  UW param = 0;
};
void on_clk(void* arg, UW events, UW param) {
  auto* s = static_cast<Seen*>(arg);
  ++s->calls;
  s->events = events;
  s->param = param;
}

TEST(Notifier, EightSlotsMaskedDelivery) {
  hwt::run(
      [] {
        static Seen seen[8];
        for (auto& s : seen) s = Seen{};
        // Unregistering names only the function, not its argument, so each slot needs a distinct
        // function for one to be removed alone.
        static const clk_notify_fn fns[8] = {
            [](void* a, UW e, UW p) { on_clk(a, e, p); }, [](void* a, UW e, UW p) { on_clk(a, e, p); },
            [](void* a, UW e, UW p) { on_clk(a, e, p); }, [](void* a, UW e, UW p) { on_clk(a, e, p); },
            [](void* a, UW e, UW p) { on_clk(a, e, p); }, [](void* a, UW e, UW p) { on_clk(a, e, p); },
            [](void* a, UW e, UW p) { on_clk(a, e, p); }, on_clk};
        for (int i = 0; i < 8; ++i) ASSERT_EQ(clk_notify_register(fns[i], &seen[i], 1u << (i % 3)), 0);
        EXPECT_EQ(clk_notify_register(on_clk, &seen[0], 1), -1) << "all eight slots taken";
        // Masks cycle through 1, 2 and 4, so 0x6 reaches slots 1, 2, 4, 5 and 7. Each handler gets
        // the whole event word, not just the bits it asked for.
        clk_notify(0x6, 77);
        for (int i = 0; i < 8; ++i) {
          bool want = (i % 3) != 0;
          EXPECT_EQ(seen[i].calls, want ? 1 : 0) << i;
          if (want) {
            EXPECT_EQ(seen[i].events, 0x6u);
            EXPECT_EQ(seen[i].param, 77u);
          }
        }
        EXPECT_EQ(clk_notify_unregister(fns[1]), 0);
        EXPECT_EQ(clk_notify_unregister(fns[1]), -1);
        // Mask 2 belongs to slots 1, 4 and 7. Slot 1 has just been removed and stays at one call,
        // while slot 4 reaches two.
        clk_notify(0x2, 0);
        EXPECT_EQ(seen[1].calls, 1);
        EXPECT_EQ(seen[4].calls, 2);
      },
      no_tick());
}

// ---------------------------------------------------------------- caches

TEST(Caches, RegionRules) {
  hwt::run([] {
    auto* cached = static_cast<std::uint8_t*>(dram_ptr(0xc1000000));
    auto* uncached = static_cast<std::uint8_t*>(dram_ptr(0xc34a0000));
    cache_stats_t s;
    cache_clear_stats();
    // Large regions are handled by one operation on the whole cache, so no single lines are
    // counted. Counters add up until cleared, and the totals below cover all four calls, with one
    // drain each.
    clean_d_cache_region(cached, 100 * 1024);
    cache_get_stats(&s);
    EXPECT_EQ(s.whole_cleans, 1u);
    EXPECT_EQ(s.clean_lines, 0u);
    clean_d_cache_region(cached + 31, 33);  // bytes 31-63: two lines
    flush_d_cache_region(cached, 64 * 1024);
    // 100 bytes from a line boundary reach into the fourth 32-byte line.
    flush_d_cache_region(cached, 100);
    cache_get_stats(&s);
    EXPECT_EQ(s.clean_lines, 2u);
    EXPECT_EQ(s.whole_flushes, 1u);
    EXPECT_EQ(s.flush_lines, 4u);
    EXPECT_EQ(s.drains, 4u);
    cache_clear_stats();
    clean_d_cache_region(uncached, 100 * 1024);
    invalidate_d_cache_region(uncached + 0x100, 4096);
    flush_d_cache_region(uncached + 0x5ff00, 0x100);
    cache_get_stats(&s);
    EXPECT_EQ(s.skipped, 3u);
    EXPECT_EQ(s.whole_cleans + s.clean_lines + s.inval_lines + s.flush_lines, 0u);
    // Invalidation never drops a line it only partly covers.
    cache_clear_stats();
    invalidate_d_cache_region(cached, 4096);
    cache_get_stats(&s);
    EXPECT_EQ(s.inval_lines, 128u);
    EXPECT_EQ(s.flush_lines, 0u);
    invalidate_d_cache_region(cached + 16, 64);  // lines 0-2, two of them partly
    invalidate_d_cache_region(cached + 40, 8);   // inside one line
    cache_get_stats(&s);
    EXPECT_EQ(s.inval_lines, 129u);
    EXPECT_EQ(s.flush_lines, 3u);
  });
}

}  // namespace
