// Interrupt sources, the shared-line manager and the statistics, driven by
// edges of the GPIO bank models.
#include <gtest/gtest.h>

#include <array>

#include "hw_harness.h"
#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/irq.h"

namespace {

constexpr int kLine = 40;                  // GPIO bank 0, pin 8
constexpr std::uint32_t kBank0 = 0x70009000u;
constexpr std::uint32_t kPin = 1u << 8;

// Reads the enable bit from the bank itself, so the tests check the real mask and not what the
// manager believes it to be.
bool line_enabled() { return (readl(kBank0 + 0x14) & kPin) != 0; }

// Handlers note their name and clear the edge as a driver would. The mask
// handler notes whether its own line was enabled while it ran.
void ran(const char* name) {
  hwt::note(name);
  irq_ack(kLine, 1);
}
void h_a(void*) { ran("A"); }
void h_b(void*) { ran("B"); }
// The request's argument is the name to note, so the string has to live as long as the request
// does.
void h_arg(void* arg) { ran(static_cast<const char*>(arg)); }
void h_masked(void*) { ran(line_enabled() ? "enabled" : "masked"); }
// Notes no name; it only uses up CPU time, so that the statistics have a known handler time to
// show.
void h_slow(void*) {
  kit_cpu_step(2 * sim::kMs);  // 2 ms of CPU time
  irq_ack(kLine, 1);
}

const std::array<irq_handler_t, 6> kSix = {
    [](void*) { ran("1"); }, [](void*) { ran("2"); }, [](void*) { ran("3"); },
    [](void*) { ran("4"); }, [](void*) { ran("5"); }, [](void*) { ran("6"); },
};

// The one-tick wait lets the interrupt be dispatched before the caller looks at the notes.
void fire() {
  hwt::irq_pulse(kLine);
  dly_tsk(1);
}

TEST(IrqManager, SharedHandlersRunInRequestOrderAndMaskOnlyWhenAllAreDisabled) {
  hwt::run([] {
    irq_set_trigger(kLine, IRQ_RISING_EDGE);
    ASSERT_EQ(irq_request(kLine, IRQF_SHARED, h_a, nullptr), 0);
    ASSERT_EQ(irq_request(kLine, IRQF_SHARED, h_b, nullptr), 0);
    EXPECT_FALSE(line_enabled()) << "handlers start disabled";
    fire();
    EXPECT_EQ(hwt::joined(), "");
    // Left latched, the edge would be taken at the first enable below and add a note to the
    // expected "A B".
    irq_clear_edge(kLine);  // the edge latched while the line was masked
    // Enabled in the reverse of the request order, so that "A B" can only come from the request
    // order.
    irq_enable(kLine, h_b);
    irq_enable(kLine, h_a);
    fire();
    EXPECT_EQ(hwt::joined(), "A B");
    hwt::notes().clear();
    irq_disable(kLine, h_a);
    EXPECT_TRUE(line_enabled());
    fire();
    EXPECT_EQ(hwt::joined(), "B");
    irq_disable(kLine, h_b);
    EXPECT_FALSE(line_enabled());
    hwt::notes().clear();
    fire();
    EXPECT_EQ(hwt::joined(), "");
  });
}

TEST(IrqManager, SixthRequestIsRefusedAndTheFiveKeepWorking) {
  hwt::run([] {
    irq_set_trigger(kLine, IRQ_RISING_EDGE);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(irq_request(kLine, IRQF_SHARED, kSix[static_cast<std::size_t>(i)], nullptr), 0);
      irq_enable(kLine, kSix[static_cast<std::size_t>(i)]);
    }
    // The line has five handler slots. The sixth request gets -2, and the pulse below shows that
    // the five earlier entries are untouched.
    EXPECT_EQ(irq_request(kLine, IRQF_SHARED, kSix[5], nullptr), -2);
    EXPECT_TRUE(hwt::logged("irq 40 already has 5 handlers!\r\n"));
    fire();
    EXPECT_EQ(hwt::joined(), "1 2 3 4 5");
  });
}

TEST(IrqManager, BadRequestsAreRefusedWithTheirCodes) {
  hwt::run([] {
    EXPECT_EQ(irq_request(128, 0, h_a, nullptr), -1);
    EXPECT_EQ(irq_request(-1, 0, h_a, nullptr), -1);
    ASSERT_EQ(irq_request(kLine, 0, h_a, nullptr), 0);
    EXPECT_EQ(irq_request(kLine, 0, h_b, nullptr), -4);
    EXPECT_TRUE(hwt::logged("irq 40 was requested with sharing!"));
    EXPECT_EQ(irq_request(kLine, IRQF_SHARED, h_b, nullptr), -3);
    EXPECT_TRUE(hwt::logged("irq 40 was requested without sharing!"));
    ASSERT_EQ(irq_request(41, IRQF_SHARED, h_a, nullptr), 0);
    EXPECT_EQ(irq_request(41, 0, h_b, nullptr), -4);
    // A refused request changes nothing.
    irq_info_t info[2];
    ASSERT_EQ(irq_get_info(info, 2, kLine, 2), 2);
    EXPECT_EQ(info[0].flags, 0u);
    EXPECT_EQ(info[1].flags, 2u);
    EXPECT_EQ(irq_enable(kLine, h_b), -1) << "never requested there";
  });
}

TEST(IrqManager, MaskWhileRunningMasksOnlyForTheHandler) {
  hwt::run([] {
    irq_set_trigger(kLine, IRQ_RISING_EDGE);
    irq_request(kLine, IRQF_SHARED | IRQF_MASK_WHILE_RUNNING, h_masked, nullptr);
    irq_request(kLine, IRQF_SHARED, h_a, nullptr);  // stays disabled
    irq_enable(kLine, h_masked);
    fire();
    EXPECT_EQ(hwt::joined(), "masked");
    EXPECT_TRUE(line_enabled());
    irq_info_t info;
    irq_get_info(&info, 1, kLine, 1);
    // 3 is IRQF_MASK_WHILE_RUNNING (1) plus IRQF_SHARED (2). The second request came without the
    // mask flag and does not take it away.
    EXPECT_EQ(info.flags, 3u);
    // Two handlers are installed but only h_masked is enabled.
    EXPECT_EQ(info.enabled, 1u);
  });
}

TEST(IrqManager, SpuriousInterruptIsReportedAndMasked) {
  hwt::run([] {
    irq_set_trigger(kLine, IRQ_RISING_EDGE);
    irq_request(kLine, 0, h_a, nullptr);
    irq_unmask(kLine);  // the line is open but its only handler is disabled
    fire();
    EXPECT_TRUE(hwt::logged("spurious interrupt on 40 ...!\r\n"));
    EXPECT_EQ(hwt::joined(), "");
    EXPECT_FALSE(line_enabled()) << "an uncleared source would come back for ever";
    // Enabling the handler also opens the line that the manager had masked. A single "A" is
    // expected, so the spurious edge must not be delivered a second time.
    irq_enable(kLine, h_a);
    fire();
    EXPECT_EQ(hwt::joined(), "A");
  });
}

TEST(IrqManager, ReleasedSlotsLeaveNoHandlerBehind) {
  hwt::run([] {
    irq_set_trigger(kLine, IRQ_RISING_EDGE);
    static const char* names[] = {"x", "y", "z"};
    // h_a and h_b ignore their argument and note "A" and "B"; only h_arg shows the name it was
    // given, here "z".
    irq_handler_t fns[] = {h_a, h_b, h_arg};
    for (int i = 0; i < 3; ++i) {
      irq_request(kLine, IRQF_SHARED, fns[i], const_cast<char*>(names[i]));
      irq_enable(kLine, fns[i]);
    }
    EXPECT_EQ(irq_release(kLine, h_a), 0);
    fire();
    EXPECT_EQ(hwt::joined(), "B z") << "the handler above the hole still runs";
    hwt::notes().clear();
    // The freed slot is taken again; the dispatcher keeps slot order.
    irq_request(kLine, IRQF_SHARED, kSix[0], nullptr);
    // The new handler was requested last but took the slot h_a left, the first one, so it runs
    // ahead of B and z.
    irq_enable(kLine, kSix[0]);
    fire();
    EXPECT_EQ(hwt::joined(), "1 B z");
    // Once every handler is gone the line takes an unshared request.
    irq_release(kLine, kSix[0]);
    irq_release(kLine, h_b);
    irq_release(kLine, h_arg);
    // Releasing the last handler has to mask the line as well, though no handler was disabled
    // first.
    EXPECT_FALSE(line_enabled());
    EXPECT_EQ(irq_request(kLine, 0, h_a, nullptr), 0);
  });
}

TEST(IrqManager, InfoRangesAndCounts) {
  hwt::run([] {
    irq_info_t info[4];
    struct Case {
      irq_info_t* out;
      int cap, first, count, want;
    };
    // The checks by code: -1 no buffer, -2 no capacity, -3 more lines asked for than fit, -4 first
    // line out of range, -5 range past the last line. 126 + 3 = 129 runs over the 128 lines, while
    // 124 + 4 = 128 just fits and returns the count, 4.
    const Case cases[] = {
        {nullptr, 4, 0, 1, -1}, {info, 0, 0, 1, -2}, {info, 4, 0, 5, -3},
        {info, 4, 128, 1, -4},  {info, 4, 126, 3, -5}, {info, 4, 124, 4, 4},
    };
    for (const auto& c : cases) EXPECT_EQ(irq_get_info(c.out, c.cap, c.first, c.count), c.want) << c.first;
    irq_set_trigger(kLine, IRQ_RISING_EDGE);
    irq_request(kLine, IRQF_OPTION, h_a, nullptr);
    irq_enable(kLine, h_a);
    for (int i = 0; i < 3; ++i) fire();
    // Starts one line early, so that the idle neighbour 39 shows that entries are matched to the
    // right line.
    irq_get_info(info, 4, 39, 2);
    EXPECT_EQ(info[0].line, 39u);
    EXPECT_EQ(info[0].installed, 0u);
    EXPECT_EQ(info[1].line, 40u);
    EXPECT_EQ(info[1].installed, 1u);
    EXPECT_EQ(info[1].flags, 4u);
    // The count is split into a low and a high word; three pulses leave the high word at 0.
    EXPECT_EQ(info[1].count_lo, 3u);
    EXPECT_EQ(info[1].count_hi, 0u);
    irq_clear_counts();
    irq_get_info(info, 4, 40, 1);
    EXPECT_EQ(info[0].count_lo, 0u);
  });
}

TEST(IrqSources, TriggerTypesProgramTheThreeRegisters) {
  struct Case {
    int type;
    bool sense, both, event;
  };
  // The sense bit picks level over edge, the both bit takes either edge, and the event bit picks
  // the rising edge or high level over the falling edge or low level.
  const Case cases[] = {{IRQ_RISING_EDGE, 0, 0, 1}, {IRQ_FALLING_EDGE, 0, 0, 0}, {IRQ_BOTH_EDGES, 0, 1, 0},
                        {IRQ_LOW_LEVEL, 1, 0, 0},   {IRQ_HIGH_LEVEL, 1, 0, 1}};
  hwt::run([&] {
    for (int line : {9, 71, 127}) {
      std::uint32_t base = line < 32 ? 0x60003000u + 0x1c : std::array{0x70009000u, 0x7000a000u, 0x7000e000u}[line / 32 - 1];
      std::uint32_t bit = 1u << (line % 32);
      for (const auto& c : cases) {
        irq_set_trigger(line, c.type);
        EXPECT_EQ((readl(base + 0x08) & bit) != 0, c.sense) << line << " type " << c.type;
        EXPECT_EQ((readl(base + 0x0c) & bit) != 0, c.both) << line << " type " << c.type;
        EXPECT_EQ((readl(base + 0x10) & bit) != 0, c.event) << line << " type " << c.type;
      }
      // Another type leaves the registers as they are.
      std::uint32_t before = readl(base + 0x08) ^ readl(base + 0x10);
      irq_set_trigger(line, 7);
      EXPECT_EQ(readl(base + 0x08) ^ readl(base + 0x10), before);
    }
  });
}

int g_level_calls = 0;
// There is no irq_ack here: a level line asks for service as long as its pin is active, so
// lowering the pin is what ends the request.
void h_quiet(void*) {
  // The handler quiets its device: the pin goes low.
  ++g_level_calls;
  hwt::chip().set_gpio_input(kLine - 32, false);
}

TEST(IrqSources, LevelLineOnGpioRunsOncePerAssertion) {
  hwt::run([] {
    g_level_calls = 0;
    irq_set_trigger(kLine, IRQ_HIGH_LEVEL);
    irq_request(kLine, 0, h_quiet, nullptr);
    irq_enable(kLine, h_quiet);
    for (int i = 1; i <= 3; ++i) {
      hwt::chip().set_gpio_input(kLine - 32, true);
      dly_tsk(1);
      // The handler has already lowered the pin, so each pass raises it anew and must add exactly
      // one call.
      EXPECT_EQ(g_level_calls, i);
    }
  });
}

// Changes made under the lock must go into the state that the unlock brings back. Restoring a
// plain copy of the enable bits taken at the lock would turn source 20 on again and lose source
// 21.
TEST(IrqSources, MaskUnderTheCpuLockOutlastsTheLock) {
  hwt::run([] {
    vic_enable_mask(1u << 20);
    loc_cpu();
    EXPECT_EQ(vic_get_enable() & (1u << 20), 0u) << "the lock disables the controller's sources";
    irq_mask(20);
    irq_unmask(21);
    EXPECT_EQ(vic_get_enable() & (1u << 21), 0u) << "unmasking waits for the end of the lock";
    unl_cpu();
    EXPECT_EQ(vic_get_enable() & (1u << 20), 0u);
    EXPECT_NE(vic_get_enable() & (1u << 21), 0u);
    vic_disable_mask(1u << 21);
    EXPECT_EQ(vic_get_enable() & (1u << 21), 0u);
  });
}

TEST(IrqStats, TaskAndHandlerTimesFollowVirtualTime) {
  hwt::run([] {
    irq_stats_init();
    UW iscale = 0;
    double fscale = 0;
    irq_stats_scales(&iscale, &fscale);
    // 1000 / 108 is 9.26, cut to 9. The floating scale makes up for the loss: (1 / 108) / (9 /
    // 1024) is about 1.053.
    EXPECT_EQ(iscale, 9u);  // 108 MHz: 1000 / 108
    EXPECT_NEAR(fscale, (1.0 / 108) / (9.0 / 1024), 1e-9);
    irq_set_trigger(kLine, IRQ_RISING_EDGE);
    irq_request(kLine, 0, h_slow, nullptr);
    irq_enable(kLine, h_slow);
    for (int i = 0; i < 5; ++i) fire();
    EXPECT_EQ(irq_stats_irq_count(kLine), 5u);
    UW handler_ms = 0;
    irq_stats_irq_time(kLine, &handler_ms);
    // Five runs of 2 ms make 10 ms; 9 is accepted for rounding.
    EXPECT_GE(handler_ms, 9u);
    EXPECT_LE(handler_ms, 10u);
    ID worker = hwt::spawn(20, [] {
      // 30 ms of work, then sleep.
      for (int i = 0; i < 30; ++i) kit_cpu_step(sim::kMs);
    });
    dly_tsk(100);
    UW ms = 0;
    irq_stats_task_time(worker, &ms);
    EXPECT_GE(ms, 29u);
    EXPECT_LE(ms, 31u);
    // The snapshot is a separate copy: it equals the live time when taken, and the clear below
    // resets only the live times.
    irq_stats_snapshot();
    UW snap = 0;
    irq_stats_task_time_snap(worker, &snap);
    EXPECT_EQ(snap, ms);
    irq_stats_clear();
    irq_stats_task_time(worker, &ms);
    EXPECT_EQ(ms, 0u);
    irq_stats_task_time_snap(worker, &snap);
    EXPECT_NE(snap, 0u) << "the snapshot keeps its values";
    EXPECT_EQ(irq_stats_task_time(97, &ms), -1);
  });
}

}  // namespace
