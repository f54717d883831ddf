// DRAM, register bus, interrupt controller and timers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/kit.h"
#include "soc/barecpu.h"
#include "soc/soc.h"

namespace {

struct Fixture : ::testing::Test {
  sim::World world;
  soc::Soc chip;
};

using Dram = Fixture;

TEST_F(Dram, AddressesAndPointersRoundTrip) {
  for (std::uint32_t a : {0xc0000000u, 0xc00a0000u, 0xc3500000u, 0xc7fffffcu}) {
    void* p = dram_ptr(a);
    EXPECT_EQ(dram_addr(p), a);
    EXPECT_EQ(dram_phys_ptr(a & soc::kDramPhysMask, 4), p);
  }
  std::memcpy(dram_span(0xc0100000, 4), "abcd", 4);
  EXPECT_EQ(readl(0xc0100000), 0x64636261u);
  writeb(0xc0100001, 'Z');
  EXPECT_EQ(readw(0xc0100000), 0x5a61u);
  EXPECT_TRUE(dram_holds(dram_ptr(0xc7fffff0), 16));
  EXPECT_FALSE(dram_holds(dram_ptr(0xc7fffff0), 17));
  int host = 0;
  EXPECT_FALSE(dram_holds(&host, 4));
}

using DramDeath = Fixture;

TEST_F(DramDeath, AccessOutsideDramStopsTheRun) {
  EXPECT_EXIT(dram_ptr(0xc8000000), ::testing::ExitedWithCode(5), "outside DRAM");
  EXPECT_EXIT(dram_span(0xc7fffffe, 4), ::testing::ExitedWithCode(5), "outside DRAM");
  EXPECT_EXIT(dram_ptr(0x00001000), ::testing::ExitedWithCode(5), "outside DRAM");
  int host = 0;
  EXPECT_EXIT(dram_addr(&host), ::testing::ExitedWithCode(5), "does not point into DRAM");
  EXPECT_EXIT(readl(0x60fff000), ::testing::ExitedWithCode(5), "reaches no register block");
  EXPECT_EXIT(writel(0x50000000, 1), ::testing::ExitedWithCode(5), "reaches no register block");
}

using Bus = Fixture;

TEST_F(Bus, ReadsCostTimeAndRepeatedPollsCostMore) {
  sim::Time t0 = sim::now();
  readl(soc::Vic::kBase + 0x10);
  EXPECT_EQ(sim::now() - t0, soc::kReadCost);
  t0 = sim::now();
  for (int i = 0; i < 100; ++i) readl(soc::Vic::kBase + 0x08);
  sim::Time polled = sim::now() - t0;
  EXPECT_GT(polled, 100 * soc::kReadCost);
  EXPECT_LE(polled, 100 * soc::kMaxReadCost);
  t0 = sim::now();
  writel(soc::Vic::kBase + 0x10, 0);
  EXPECT_EQ(sim::now(), t0) << "writes take no time";
}

// A block that answers with the offset and width it was given and keeps
// what was written to it.
struct Probe : soc::Block {
  const char* name() const override { return "probe"; }
  std::uint32_t read(std::uint32_t offset, int width) override {
    return offset | static_cast<std::uint32_t>(width) << 24;
  }
  void write(std::uint32_t offset, std::uint32_t value, int width) override {
    writes.push_back({offset, value, width});
  }
  struct Write {
    std::uint32_t offset, value;
    int width;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
};

// Every page of a window leads to its block, at the offset from the window's
// base; unmapped pages lead nowhere, and a page freed by unmap takes a new block.
TEST_F(Bus, AccessesReachTheirWindowAtItsOffsetUntilUnmapped) {
  constexpr std::uint32_t kBase = 0x7ff00000u;
  Probe p, q;
  chip.bus().map(kBase, 0x3000, &p);
  EXPECT_EQ(readl(kBase), 4u << 24);
  EXPECT_EQ(readl(kBase + 0x1004), 0x1004u | 4u << 24);
  EXPECT_EQ(readw(kBase + 0x2ffe), static_cast<std::uint16_t>(0x2ffe));
  EXPECT_EQ(readb(kBase + 0x2fff), 0xffu);
  EXPECT_EQ(chip.bus().read(kBase + 0x2ff0, 2), 0x2ff0u | 2u << 24);
  writel(kBase + 0x2ffc, 0x11223344u);
  writew(kBase + 0x1002, 0x5566u);
  writeb(kBase + 0x0003, 0x77u);
  chip.bus().write(kBase + 0x0010, 0x99u, 1);
  const std::vector<Probe::Write> want = {
      {0x2ffc, 0x11223344u, 4}, {0x1002, 0x5566u, 2}, {0x0003, 0x77u, 1}, {0x0010, 0x99u, 1}};
  EXPECT_EQ(p.writes, want);
  std::uint32_t off = 0;
  EXPECT_EQ(chip.bus().find(kBase + 0x3000, &off), nullptr);
  EXPECT_EQ(chip.bus().find(kBase - 1, &off), nullptr);
  chip.bus().unmap(&p);
  for (std::uint32_t a : {kBase, kBase + 0x1000, kBase + 0x2ffc}) EXPECT_EQ(chip.bus().find(a, &off), nullptr) << a;
  chip.bus().map(kBase + 0x1000, 0x1000, &q);
  EXPECT_EQ(chip.bus().find(kBase + 0x1008, &off), &q);
  EXPECT_EQ(off, 8u);
  EXPECT_EQ(chip.bus().find(kBase, &off), nullptr);
  EXPECT_EXIT(chip.bus().map(kBase, 0x2000, &p), ::testing::ExitedWithCode(5), "probe at 0x7ff01000 overlaps probe");
  chip.bus().unmap(&q);
}

using Vic = Fixture;

// The trigger types the interrupt code programs: sense, both edges, event.
struct Trigger {
  const char* name;
  std::uint32_t sense, both, event;
  // Line levels driven in turn, and whether the line is pending after each.
  std::vector<std::pair<bool, bool>> steps;
};

TEST_F(Vic, TriggerTypes) {
  const Trigger cases[] = {
      {"rising edge", 0, 0, 1, {{true, true}, {false, true}}},
      {"falling edge", 0, 0, 0, {{true, false}, {false, true}}},
      {"both edges", 0, 1, 0, {{true, true}}},
      {"low level", 1, 0, 0, {{true, false}, {false, true}, {true, false}}},
      {"high level", 1, 0, 1, {{true, true}, {false, false}}},
  };
  constexpr int kLine = 9;
  constexpr std::uint32_t kBit = 1u << kLine;
  for (const auto& c : cases) {
    soc::Vic& v = chip.vic();
    v.set_line(kLine, false);
    writel(soc::Vic::kBase + 0x24, c.sense ? kBit : 0);
    writel(soc::Vic::kBase + 0x28, c.both ? kBit : 0);
    writel(soc::Vic::kBase + 0x2c, c.event ? kBit : 0);
    writel(soc::Vic::kBase + 0x38, kBit);
    writel(soc::Vic::kBase + 0x10, kBit);
    for (auto [level, pending] : c.steps) {
      v.set_line(kLine, level);
      EXPECT_EQ((readl(soc::Vic::kBase + 0x00) & kBit) != 0, pending) << c.name << " level " << level;
      EXPECT_EQ(soc::irq_router().next() == kLine, pending) << c.name;
    }
    // An edge latch stays until cleared; a disabled line is not offered.
    writel(soc::Vic::kBase + 0x14, kBit);
    EXPECT_EQ(soc::irq_router().next(), -1) << c.name;
    writel(soc::Vic::kBase + 0x38, kBit);
  }
}

// A level line follows a write of its sense or polarity at once, its input
// unchanged.
TEST_F(Vic, LevelLineFollowsSenseAndPolarityWrites) {
  constexpr int kLine = 9;
  constexpr std::uint32_t kBit = 1u << kLine;
  chip.vic().set_line(kLine, true);  // a rising edge, not taken: falling edges by default
  writel(soc::Vic::kBase + 0x10, kBit);
  const struct {
    std::uint32_t offset, value;
    bool pending;
  } steps[] = {
      {0x2c, kBit, false},  // rising edges: the edge has passed
      {0x24, kBit, true},   // high level: the input is high
      {0x2c, 0, false},     // low level
      {0x2c, kBit, true},   // high level again
      {0x24, 0, false},     // edges again, none latched
  };
  for (const auto& s : steps) {
    writel(soc::Vic::kBase + s.offset, s.value);
    EXPECT_EQ((readl(soc::Vic::kBase + 0x08) & kBit) != 0, s.pending) << std::hex << s.offset << " " << s.value;
    EXPECT_EQ(soc::irq_router().next() == kLine, s.pending) << std::hex << s.offset << " " << s.value;
  }
}

// A pulse leaves a level line low, whatever level it was held at before.
TEST_F(Vic, PulseLeavesAHeldLevelLineLow) {
  constexpr int kLine = 9;
  constexpr std::uint32_t kBit = 1u << kLine;
  const struct {
    const char* name;
    std::uint32_t event;
    bool pending_held_high, pending_after_pulse;
  } cases[] = {{"high level", kBit, true, false}, {"low level", 0, false, true}};
  soc::Vic& v = chip.vic();
  writel(soc::Vic::kBase + 0x24, kBit);
  writel(soc::Vic::kBase + 0x10, kBit);
  for (const auto& c : cases) {
    writel(soc::Vic::kBase + 0x2c, c.event);
    v.set_line(kLine, true);
    EXPECT_EQ(soc::irq_router().next() == kLine, c.pending_held_high) << c.name;
    v.pulse(kLine);
    EXPECT_EQ((readl(soc::Vic::kBase + 0x08) & kBit) != 0, c.pending_after_pulse) << c.name;
    EXPECT_EQ(soc::irq_router().next() == kLine, c.pending_after_pulse) << c.name;
  }
}

// A pulse is a rise and a fall published once; a level the line already
// has changes nothing: every trigger, latch and input state, on two
// controllers side by side.
TEST(VicLines, PulseIsRiseThenFallAndARepeatedLevelIsNoChange) {
  constexpr int kLine = 5;
  constexpr std::uint32_t kBit = 1u << kLine;
  for (unsigned bits = 0; bits < 32; ++bits) {
    soc::Vic pulsed, stepped;
    for (soc::Vic* v : {&pulsed, &stepped}) {
      v->write(0x24, (bits & 1u) ? kBit : 0, 4);
      v->write(0x28, (bits & 2u) ? kBit : 0, 4);
      v->write(0x2c, (bits & 4u) ? kBit : 0, 4);
      v->set_line(kLine, (bits & 8u) != 0);
      if (bits & 16u) v->write(0x38, kBit, 4);
      v->write(0x10, kBit, 4);
    }
    std::uint32_t before = stepped.raw();
    stepped.set_line(kLine, (bits & 8u) != 0);
    EXPECT_EQ(stepped.raw(), before) << bits;
    pulsed.pulse(kLine);
    stepped.set_line(kLine, true);
    stepped.set_line(kLine, false);
    EXPECT_EQ(pulsed.raw(), stepped.raw()) << bits;
    EXPECT_EQ(pulsed.read(0x00, 4), stepped.read(0x00, 4)) << bits;
    // Both low now: a fall more is no change.
    stepped.set_line(kLine, false);
    EXPECT_EQ(pulsed.raw(), stepped.raw()) << bits;
  }
}

// The next line and the summary word across the router's four words, as
// publishes set and clear them.
TEST(IrqRouter, LowestPendingLineAndSummaryFollowEveryPublish) {
  soc::IrqRouter r;
  const struct {
    int word;
    std::uint32_t bits;
    int next;
  } steps[] = {{2, 1u << 5, 69}, {1, 1u << 31, 63}, {0, 0, 63}, {1, 0, 69}, {3, 1u, 69},
               {2, 0, 96},       {0, 1u << 12, 12}, {3, 0, 12}, {0, 0, -1}};
  for (const auto& s : steps) {
    r.publish(s.word, s.bits);
    EXPECT_EQ(r.next(), s.next) << s.word << " " << s.bits;
    EXPECT_EQ(*r.summary() == 0, s.next < 0) << s.word << " " << s.bits;
  }
}

TEST_F(Vic, LowestLineWinsAndFiqSelectSplitsStatus) {
  soc::Vic& v = chip.vic();
  writel(soc::Vic::kBase + 0x2c, 0xffffffff);
  writel(soc::Vic::kBase + 0x10, (1u << 3) | (1u << 20));
  v.pulse(20);
  v.pulse(3);
  EXPECT_EQ(soc::irq_router().next(), 3);
  writel(soc::Vic::kBase + 0x0c, 1u << 20);
  EXPECT_EQ(readl(soc::Vic::kBase + 0x00), 1u << 3);
  EXPECT_EQ(readl(soc::Vic::kBase + 0x04), 1u << 20);
  writel(soc::Vic::kBase + 0x38, 1u << 3);
  EXPECT_EQ(soc::irq_router().next(), 20);
}

using Timers = Fixture;

TEST_F(Timers, OneMillisecondTickWithoutDrift) {
  soc::Vic& v = chip.vic();
  writel(soc::Vic::kBase + 0x2c, 1u << soc::irq::kTimer1);
  writel(soc::Vic::kBase + 0x10, 1u << soc::irq::kTimer1);
  std::uint32_t per_ms = static_cast<std::uint32_t>(chip.apb_hz() / 1000);
  writel(soc::Timers::kBase + 0x00, per_ms);
  writel(soc::Timers::kBase + 0x04, per_ms);
  sim::Time start = sim::now();
  writel(soc::Timers::kBase + 0x30, 5);
  int ticks = 0;
  sim::Time last = 0;
  for (int i = 0; i < 5000; ++i) {
    world.advance_to(world.next_event_time());
    if (v.raw() & (1u << soc::irq::kTimer1)) {
      ++ticks;
      last = sim::now();
      writel(soc::Vic::kBase + 0x38, 1u << soc::irq::kTimer1);
    }
  }
  EXPECT_EQ(ticks, 5000);
  EXPECT_EQ(last - start, 5000 * sim::kMs);
  // The counter counts down between ticks.
  world.advance(sim::kMs / 2);
  std::uint32_t c = readl(soc::Timers::kBase + 0x00);
  EXPECT_NEAR(static_cast<double>(c), per_ms / 2.0, per_ms / 100.0);
}

TEST_F(Timers, FreeRunningTimerAndClockChange) {
  writel(soc::Timers::kBase + 0x10, 0xffffffff);
  writel(soc::Timers::kBase + 0x14, 0xffffffff);
  writel(soc::Timers::kBase + 0x30, 0x10);
  world.advance(10 * sim::kMs);
  std::uint32_t a = readl(soc::Timers::kBase + 0x10);
  EXPECT_NEAR(static_cast<double>(0xffffffffu - a), 1080000.0, 50.0);  // reads take time too
  chip.set_apb_hz(81000000);  // the core clock dropped to 162 MHz
  world.advance(10 * sim::kMs);
  std::uint32_t b = readl(soc::Timers::kBase + 0x10);
  EXPECT_NEAR(static_cast<double>(a - b), 810000.0, 50.0);
  // Stopping pins the count.
  writel(soc::Timers::kBase + 0x30, 0);
  std::uint32_t s = readl(soc::Timers::kBase + 0x10);
  world.advance(10 * sim::kMs);
  EXPECT_EQ(readl(soc::Timers::kBase + 0x10), s);
}

TEST_F(Timers, ZeroReloadStopsAtZero) {
  chip.vic();
  writel(soc::Vic::kBase + 0x2c, 1u << soc::irq::kTimer3);
  writel(soc::Vic::kBase + 0x10, 1u << soc::irq::kTimer3);
  writel(soc::Timers::kBase + 0x20, 1000);
  writel(soc::Timers::kBase + 0x24, 0);
  writel(soc::Timers::kBase + 0x30, 0x100 | 0x400);
  world.advance(sim::kMs);
  EXPECT_EQ(soc::irq_router().next(), soc::irq::kTimer3);
  EXPECT_EQ(readl(soc::Timers::kBase + 0x20), 0u);
  EXPECT_FALSE(world.has_events());
}

}  // namespace

namespace {

// Counts and times against the 128-bit reference at the edges of the 64-bit
// product, where the short path hands over to the long one.
TEST(TimerMath, CountsAndTimesAreExactAcrossThe64BitEdge) {
  using U128 = unsigned __int128;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  constexpr std::uint64_t kHz = 108000000;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, kHz},           {1, kHz},         {kMax / kHz, kHz}, {kMax / kHz + 1, kHz}, {kMax, kHz},
      {kMax, 1},          {1, kMax},        {kMax, kMax},      {1ull << 32, 1ull << 32},
      {(1ull << 32) - 1, (1ull << 32) + 1}, {0xffffffffull, 0xffffffffull}, {0x100000000ull, 3},
  };
  for (auto [a, hz] : cases) {
    EXPECT_EQ(soc::timer_counts_in(a, hz), static_cast<std::uint64_t>(U128{a} * hz / sim::kSec)) << a << " " << hz;
    U128 t = (U128{a} * sim::kSec + hz - 1) / hz;
    if (t <= kMax) {
      EXPECT_EQ(soc::timer_time_of(a, hz), static_cast<sim::Time>(t)) << a << " " << hz;
    }
  }
}

// A bare program that only polls a register (a boot loader waiting at its
// prompt) or spins in a busy loop still ends at the run's time limit.
TEST(BareCpu, StopsAtTheTimeLimit) {
  for (bool spin : {false, true}) {
    sim::World world;
    soc::Soc chip;
    soc::BareCpu cpu;
    world.set_until(200 * sim::kMs);
    if (spin) bare_loop(216000000);
    while (!world.stop_requested() && world.now() < sim::kSec) (void)readb(0x70005014u);
    EXPECT_EQ(world.stop_reason(), sim::StopReason::Until) << spin;
    EXPECT_EQ(world.now(), 200 * sim::kMs) << spin;
  }
}

}  // namespace
