// GPIO banks, clock and reset controller, DMA controller and real-time
// counter models.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "soc/soc.h"

namespace {

// Drives the SoC's peripheral models through register reads and writes at their bus addresses,
// then checks register values, memory, interrupt routing and stop requests. GoogleTest builds a
// fresh fixture for each test, so a test starts with its own simulated world and chip and nothing
// carries over from the one before. Time moves only when a test advances the world, either by a
// fixed span or to the next pending event, so latencies can be compared exactly or within narrow
// bounds. The DMA fixture adds descriptor and buffer helpers, and the I2S fixtures build on it
// because their FIFOs are filled and drained by DMA channels.
struct Fixture : ::testing::Test {
  sim::World world;
  soc::Soc chip;
};

// ---------------------------------------------------------------- GPIO

using GpioModel = Fixture;

constexpr std::uint32_t kBank1 = 0x7000a000u;

// The cases share one chip, so each has to leave the pin's latch clear for the next. Edge types
// stay pending after the level moves on: the rising case is still pending once the pin is low
// again. Level types follow the pin, as the low level case shows by going pending and then idle
// again.
TEST_F(GpioModel, TriggerTypesLatchAndPublishOnTheRouter) {
  struct Case {
    const char* name;
    std::uint32_t sense, both, event;
    std::vector<std::pair<bool, bool>> steps;  // level driven, pending after
  };
  const Case cases[] = {
      {"rising edge", 0, 0, 1, {{true, true}, {false, true}}},
      {"falling edge", 0, 0, 0, {{true, false}, {false, true}}},
      {"both edges", 0, 1, 0, {{true, true}}},
      {"low level", 1, 0, 0, {{true, false}, {false, true}, {true, false}}},
      {"high level", 1, 0, 1, {{true, true}, {false, false}}},
  };
  constexpr int kPin = 8;  // interrupt line 64 + 8
  constexpr std::uint32_t kBit = 1u << kPin;
  for (const auto& c : cases) {
    // The pin is put low before the trigger type is set, so the first step's level is a known
    // change or non-change for each type.
    chip.gpio(1).set_input(kPin, false);
    writel(kBank1 + 0x08, c.sense ? kBit : 0);
    writel(kBank1 + 0x0c, c.both ? kBit : 0);
    writel(kBank1 + 0x10, c.event ? kBit : 0);
    // Clearing comes after the type is set and before the line is enabled, so an event latched by
    // the setup itself does not count as a result of the first step.
    writel(kBank1 + 0x24, kBit);
    writel(kBank1 + 0x14, kBit);
    for (auto [level, pending] : c.steps) {
      chip.gpio(1).set_input(kPin, level);
      EXPECT_EQ((readl(kBank1 + 0x20) & kBit) != 0, pending) << c.name << " level " << level;
      EXPECT_EQ(soc::irq_router().next() == 72, pending) << c.name;
    }
    // Disabled lines are not offered; the latch stays until cleared.
    writel(kBank1 + 0x14, 0);
    EXPECT_EQ(soc::irq_router().next(), -1) << c.name;
    writel(kBank1 + 0x24, kBit);
  }
}

// The watcher records level changes in order, and the final comparison covers both outside inputs
// and driven outputs. Register writes that change no level must add no entry.
TEST_F(GpioModel, DataDirectionFunctionAndWatchers) {
  std::vector<std::pair<int, bool>> seen;
  chip.gpio(1).watch([&](int pin, bool level) { seen.emplace_back(pin, level); });
  chip.gpio(1).set_input(3, true);
  writel(kBank1 + 0x04, 1u << 5);  // pin 5 output
  // Bit 3 is written too although pin 3 is an input. The write reaches only its latch, which is
  // why the pin still reads low once the outside level drops.
  writel(kBank1 + 0x00, (1u << 5) | (1u << 3));
  // Inputs show the outside level, outputs the latch.
  EXPECT_EQ(readl(kBank1 + 0x00), (1u << 5) | (1u << 3));
  chip.gpio(1).set_input(3, false);
  EXPECT_EQ(readl(kBank1 + 0x00), 1u << 5);
  // The write mask protects the other lines.
  writel(kBank1 + 0x28, 1u << 6);
  // With only bit 6 open in the mask, this zero does not reach pin 5, which stays high. The last
  // entry, {5, false}, therefore comes from handing the pin to its peripheral further down.
  writel(kBank1 + 0x00, 0);
  EXPECT_TRUE(chip.gpio(1).level(5));
  // A pin given to its peripheral is no GPIO output.
  writel(kBank1 + 0x18, 1u << 5);
  EXPECT_FALSE(chip.gpio(1).is_output(5));
  std::vector<std::pair<int, bool>> want = {{3, true}, {5, true}, {3, false}, {5, false}};
  EXPECT_EQ(seen, want);
}

// ---------------------------------------------------------------- RCT

using RctModel = Fixture;

constexpr std::uint32_t kRct = soc::Rct::kBase;

// The multiplier is the top byte plus one, in steps of 13.5 MHz: 0x0b gives 12 x 13.5 = 162 MHz,
// and the extra one gives 13 x 13.5 = 175.5 MHz. The APB clock is half the core clock.
TEST_F(RctModel, CoreClockFollowsThePllRegisters) {
  EXPECT_EQ(chip.rct().core_hz(), 216000000u);
  EXPECT_EQ(chip.apb_hz(), 108000000u);
  writel(kRct + 0x00, 0x0b100100);  // multiplier 12: 162 MHz
  EXPECT_EQ(chip.apb_hz(), 81000000u);
  writel(kRct + 0x104, 0x00068340);  // bit 6 adds one to the multiplier
  EXPECT_EQ(chip.rct().core_hz(), 175500000u);
  // A fraction makes the clock unknown: the SoC keeps its clock.
  writel(kRct + 0x04, 5);
  // The static calculation reports an unknown clock as 0, while the chip goes on using the last
  // known one, so the APB clock stays at 87.75 MHz.
  EXPECT_EQ(soc::Rct::core_hz(readl(kRct + 0x00), readl(kRct + 0x04), readl(kRct + 0x104)), 0u);
  EXPECT_EQ(chip.apb_hz(), 175500000u / 2);
}

TEST_F(RctModel, PllLockComesAfterTheLockTimeUnlessFaulted) {
  writel(kRct + 0x24, 0x0f110101);
  EXPECT_EQ(readl(kRct + 0x2c) & soc::Rct::kLockSensor, 0u);
  world.advance(soc::Rct::kLockTime);
  EXPECT_NE(readl(kRct + 0x2c) & soc::Rct::kLockSensor, 0u);
  // The fault is armed before the video PLL is written, so it applies to this lock. Waiting ten
  // lock times shows that the lock is absent, not just late.
  world.faults().arm("rct.pll_lock");
  writel(kRct + 0x14, 0x09111101);
  world.advance(10 * soc::Rct::kLockTime);
  EXPECT_EQ(readl(kRct + 0x2c) & soc::Rct::kLockVideo, 0u);
  // Byte writes change one byte; the status register is read only.
  writeb(kRct + 0xbd, 0x7f);
  // Offset 0xbd is the second byte of the word at 0xbc, so 0x7f lands in bits 15..8 and the other
  // bytes stay zero.
  EXPECT_EQ(readl(kRct + 0xbc), 0x7f00u);
  writel(kRct + 0x2c, 0);
  EXPECT_NE(readl(kRct + 0x2c) & soc::Rct::kLockCore, 0u);
}

TEST_F(RctModel, PowerCutAndSoftResetStopTheRun) {
  writel(kRct + 0x50, 0x6);
  EXPECT_FALSE(world.stop_requested());
  // The two values differ only in bit 5 (0x20), so that bit is what requests the power off.
  writel(kRct + 0x50, 0x26);
  EXPECT_EQ(world.stop_reason(), sim::StopReason::PowerOff);
}

TEST_F(RctModel, SoftResetOnTheRisingBit) {
  // Writing 0 first puts the bit low and shows that this alone stops nothing; the following write
  // then makes a rising edge.
  writel(kRct + 0x68, 0);
  EXPECT_FALSE(world.stop_requested());
  writel(kRct + 0x68, 1);
  EXPECT_EQ(world.stop_reason(), sim::StopReason::Reset);
}

// ---------------------------------------------------------------- DMA

struct DmaModel : Fixture {
  // Channel n has its registers at kCh + 0x10 * n: control at +0, source at +4, destination at +8
  // and status at +0xc. Its descriptor pointer is at kCh + 0x80 + 4 * n.
  static constexpr std::uint32_t kCh = 0x60005300u;
  static constexpr std::uint32_t kBuf = 0xc0200000u;

  // Writes a descriptor as six consecutive words, 24 bytes, which is why chained descriptors are
  // placed 24 bytes apart. The order of the list is the layout the DMA model reads, so it must not
  // change.
  void put_desc(std::uint32_t at, std::uint32_t src, std::uint32_t dst, std::uint32_t next, std::uint32_t report,
                std::uint32_t count, std::uint32_t ctrl) {
    for (std::uint32_t w : {src, dst, next, report, count, ctrl}) {
      writel(at, w);
      at += 4;
    }
  }
  // The step of 7 is odd, so the byte pattern repeats only after 256 bytes, and a copy shifted by
  // less than that does not compare equal.
  void fill(std::uint32_t at, std::uint32_t n, std::uint8_t seed) {
    auto* p = static_cast<std::uint8_t*>(dram_span(at, n));
    for (std::uint32_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  bool same(std::uint32_t a, std::uint32_t b, std::uint32_t n) {
    return std::memcmp(dram_span(a, n), dram_span(b, n), n) == 0;
  }
};

TEST_F(DmaModel, SingleTransferTakesTimeAndRaisesLine15) {
  fill(kBuf, 4096, 3);
  writel(0x60003000 + 0x24, 1u << 15);  // high level
  writel(0x60003000 + 0x2c, 1u << 15);
  writel(0x60003000 + 0x10, 1u << 15);
  writel(kCh + 0x10 + 0x4, kBuf);
  // Dropping the top four bits turns 0xc0210000 into 0x00210000. The later comparison reads
  // through the 0xc0000000 address, so it also shows that both reach the same memory.
  writel(kCh + 0x10 + 0x8, (kBuf + 0x10000) & 0x0fffffffu);  // physical alias
  sim::Time t0 = sim::now();
  // Bit 31 starts the channel and reads back as busy; the low bits hold the byte count. Source and
  // destination have to be set before this write.
  writel(kCh + 0x10, 0x80000000u | 4096);
  EXPECT_NE(readl(kCh + 0x10) & 0x80000000u, 0u) << "busy";
  world.advance_to(world.next_event_time());
  EXPECT_EQ(sim::now() - t0, soc::Dma::kSetup + 4096 * soc::Dma::kPerByte);
  EXPECT_TRUE(same(kBuf, kBuf + 0x10000, 4096));
  EXPECT_EQ(readl(kCh + 0x1c), 0x00400000u);
  // The shared interrupt register has one bit per channel, and channel 1 is bit 1. Writing zero to
  // the channel's status drops both this bit and the interrupt line.
  EXPECT_EQ(readl(0x600053f0), 0x2u);
  EXPECT_EQ(soc::irq_router().next(), 15);
  writel(kCh + 0x1c, 0);
  EXPECT_EQ(readl(0x600053f0), 0u);
  EXPECT_EQ(soc::irq_router().next(), -1);
}

TEST_F(DmaModel, ChainReportsEachDescriptorAndStopsAtTheMarkedOne) {
  const std::uint32_t d = kBuf + 0x8000, rep = kBuf + 0x9000;
  fill(kBuf, 300, 9);
  put_desc(d, kBuf, kBuf + 0x1000, d + 24, rep, 100, 0);
  // The second destination is 0x1000 + 100 = 0x1064, so the two pieces join into one 300 byte
  // copy. Bit 24 of the control word ends the chain here even though the next pointer is set.
  put_desc(d + 24, kBuf + 100, kBuf + 0x1064, d + 48, rep + 4, 200, 1u << 24);
  put_desc(d + 48, kBuf, kBuf + 0x2000, 0, rep + 8, 50, 0);  // never reached
  writel(0x60005380 + 8, d);
  // Bit 30 together with the start bit selects descriptor mode, so the channel takes its addresses
  // and counts from the chain.
  writel(kCh + 0x20, 0xc0000000u);
  world.advance_to(world.next_event_time());
  // A report word is the channel status with the byte count in its low bits. The marked descriptor
  // also sets bit 28, turning 0x08400000 into 0x18400000.
  EXPECT_EQ(readl(rep), 0x08400000u | 100);
  EXPECT_EQ(readl(kCh + 0x2c), 0x08400000u);
  // Zeroed so that the next status check can only see what the second descriptor wrote.
  writel(kCh + 0x2c, 0);
  world.advance_to(world.next_event_time());
  EXPECT_EQ(readl(rep + 4), 0x18400000u | 200);
  EXPECT_EQ(readl(kCh + 0x2c), 0x18400000u);
  EXPECT_EQ(readl(rep + 8), 0u);
  EXPECT_TRUE(same(kBuf, kBuf + 0x1000, 300));
  EXPECT_FALSE(chip.dma().busy(2));
}

TEST_F(DmaModel, BadAddressesAndFaultsEndWithTheErrorStatus) {
  writel(kCh + 0x4, kBuf);
  writel(kCh + 0x8, 0x50000000u);  // nothing there
  writel(kCh, 0x80000000u | 16);
  world.advance_to(world.next_event_time());
  EXPECT_EQ(readl(kCh + 0xc), 1u);
  // Both halves expect the same status value, 1, so the first must be cleared or the second check
  // would pass on the old one. The second transfer uses valid addresses, leaving the armed fault
  // as the cause of its error.
  writel(kCh + 0xc, 0);
  world.faults().arm("dma.error");
  writel(kCh + 0x8, kBuf + 64);
  writel(kCh, 0x80000000u | 16);
  world.advance_to(world.next_event_time());
  EXPECT_EQ(readl(kCh + 0xc), 1u);
}

TEST_F(DmaModel, DevicePortsAreFifos) {
  struct Fifo : soc::Dma::Port {
    std::vector<std::uint8_t> in, out;
    bool dma_read(std::uint8_t* dst, std::uint32_t n) override {
      // A short FIFO hands over nothing and keeps its bytes, so a read is either complete or
      // refused.
      if (in.size() < n) return false;
      std::memcpy(dst, in.data(), n);
      in.erase(in.begin(), in.begin() + n);
      return true;
    }
    bool dma_write(const std::uint8_t* src, std::uint32_t n) override {
      out.insert(out.end(), src, src + n);
      return true;
    }
  } fifo;
  fifo.in = {1, 2, 3, 4, 5, 6, 7, 8};
  chip.dma().attach_port(0x60000000u, &fifo);
  writel(kCh + 0x4, 0x60000000u);
  writel(kCh + 0x8, kBuf);
  writel(kCh, 0x80000000u | 8);
  world.advance_to(world.next_event_time());
  // The bytes 1, 2, 3, 4 arrive in FIFO order and read back as one little-endian word.
  EXPECT_EQ(readl(kBuf), 0x04030201u);
  writel(kCh + 0xc, 0);
  writel(kCh + 0x4, kBuf);
  writel(kCh + 0x8, 0x60000000u);
  writel(kCh, 0x80000000u | 4);
  world.advance_to(world.next_event_time());
  EXPECT_EQ(fifo.out, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The port is a local object while the chip lives on until the fixture is destroyed, so it is
  // detached before it goes out of scope.
  chip.dma().detach_port(0x60000000u);
}

// ---------------------------------------------------------------- RTC

using RtcModel = Fixture;

constexpr std::uint32_t kPwc = soc::Rtc::kBase;

// Loading takes two steps: values go to the holding registers at 0x30 and 0x2c, and the strobe at
// 0x40 moves them to the counter and the alarm. Until then the counter runs on, and 2500 ms counts
// as 2 whole seconds.
TEST_F(RtcModel, CountsSecondsAndLoadsOnTheStrobe) {
  EXPECT_EQ(readl(kPwc + 0x34), soc::Rtc::kDefaultSeconds);
  EXPECT_EQ(readl(kPwc + 0x3c), 0x2u);
  world.advance(2500 * sim::kMs);
  EXPECT_EQ(readl(kPwc + 0x34), soc::Rtc::kDefaultSeconds + 2);
  writel(kPwc + 0x30, 1000u | 0x80000000u);
  writel(kPwc + 0x2c, 1500);
  EXPECT_EQ(readl(kPwc + 0x34) & 0x7fffffffu, soc::Rtc::kDefaultSeconds + 2) << "no load before the strobe";
  writel(kPwc + 0x40, 1);
  writel(kPwc + 0x40, 0);
  EXPECT_EQ(readl(kPwc + 0x34), 1000u | 0x80000000u);
  EXPECT_EQ(readl(kPwc + 0x38), 1500u);
  world.advance(sim::kSec);
  EXPECT_EQ(readl(kPwc + 0x34) & 0x7fffffffu, 1001u);
}

TEST_F(RtcModel, AStoppedCounterIgnoresLoads) {
  chip.rtc().set_running(false);
  std::uint32_t v = readl(kPwc + 0x34);
  EXPECT_EQ(readl(kPwc + 0x3c), 0u);
  writel(kPwc + 0x30, 5);
  writel(kPwc + 0x40, 1);
  world.advance(5 * sim::kSec);
  // One comparison covers both effects: a load would have given 5, and counting would have added 5
  // seconds.
  EXPECT_EQ(readl(kPwc + 0x34), v);
}

}  // namespace

// ---------------------------------------------------------------- I2S receive

// The receive FIFO as a DMA port, sampled at 12.288 MHz / 256 = 48 kHz from a
// source whose left sample is the frame number and right its complement.
struct I2sReceive : DmaModel {
  static constexpr std::uint32_t kI2s = soc::I2s::kBase;
  static constexpr sim::Time kFrame = sim::kSec / 48000;  // 20833 ns, rounded down
  I2sReceive() {
    chip.i2s().set_source([](std::uint64_t frame, std::uint32_t rate, std::int16_t lr[2]) {
      EXPECT_EQ(rate, 48000u);
      lr[0] = static_cast<std::int16_t>(frame);
      lr[1] = static_cast<std::int16_t>(~frame);
    });
  }
  // Words [at, at + 8 * frames) hold frames first.. in order, two words a
  // frame, the sample in the low half.
  void expect_frames(std::uint32_t at, std::uint64_t first, std::uint32_t frames) {
    for (std::uint32_t k = 0; k < frames; ++k) {
      std::uint64_t f = first + k;
      ASSERT_EQ(readl(at + 8 * k), static_cast<std::uint16_t>(f)) << "frame " << f;
      ASSERT_EQ(readl(at + 8 * k + 4), static_cast<std::uint16_t>(~f)) << "frame " << f;
    }
  }
};

TEST_F(I2sReceive, EachDescriptorEndsWhenItsFramesAreSampled) {
  constexpr std::uint32_t kFrames = 240;  // 5 ms a descriptor
  constexpr std::uint32_t kDesc = kBuf + 0x8000, kRep = kBuf + 0x9000;
  // Each descriptor moves 240 x 8 = 1920 bytes, and 240 frames at 48 kHz last 5 ms. The last one
  // has a next pointer of 0, which ends the chain without the marker bit.
  for (std::uint32_t d = 0; d < 3; ++d)
    put_desc(kDesc + 24 * d, soc::I2s::kRxPort, kBuf + d * kFrames * 8, d < 2 ? kDesc + 24 * (d + 1) : 0,
             kRep + 4 * d, kFrames * 8, 0);
  // The check just before each deadline takes a zero report to mean "not finished", so the words
  // must start at zero.
  for (std::uint32_t d = 0; d < 3; ++d) writel(kRep + 4 * d, 0);
  sim::Time t0 = sim::now();
  writel(kI2s + 0x24, 0x2);  // receive on
  writel(kCh + 0x80, kDesc);
  writel(kCh, 0xc0000000u);
  for (std::uint32_t d = 0; d < 3; ++d) {
    sim::Time due = t0 + (d + 1) * 5 * sim::kMs;
    // The deadline is bracketed: one time unit before it the report must still be empty, and one
    // DMA setup time after it the report must be there. For d = 1 the deadline is t0 + 10 ms.
    world.advance_to(due - 1);
    EXPECT_EQ(readl(kRep + 4 * d), 0u) << "descriptor " << d << " ended before its frames were sampled";
    world.advance_to(due + soc::Dma::kSetup);
    EXPECT_EQ(readl(kRep + 4 * d) & 0x08400000u, 0x08400000u) << "descriptor " << d;
    EXPECT_EQ(readl(kRep + 4 * d) & 0x3fffffu, kFrames * 8);
  }
  expect_frames(kBuf, 0, 3 * kFrames);
  EXPECT_FALSE(chip.dma().busy(0));
  EXPECT_EQ(chip.i2s().rx_frames_lost(), 0u);
}

// The FIFO count is in words, two a frame, so 64 words are 32 frames. After 48 idle frames the
// newest 32 remain and reading starts at frame 16. The extra half frame keeps each check clear of
// a sampling instant, as kFrame is rounded down.
TEST_F(I2sReceive, FramesFindingTheFifoFullAreLost) {
  struct Case {
    sim::Time idle;           // receive on, nothing draining
    std::uint64_t first;      // first frame the DMA then reads
    std::uint32_t fifo;       // 0x40 before it
  };
  const Case cases[] = {
      {10 * kFrame + kFrame / 2, 0, 20},  // 10 frames: all kept
      {32 * kFrame + kFrame / 2, 0, 64},  // 32 frames: a full FIFO
      {48 * kFrame + kFrame / 2, 16, 64},  // 48 frames: the first 16 lost
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    writel(kI2s + 0x24, 0x2);
    world.advance(c.idle);
    EXPECT_EQ(readl(kI2s + 0x40), c.fifo);
    writel(kCh + 0x4, soc::I2s::kRxPort);
    writel(kCh + 0x8, kBuf);
    // 64 frames are twice what the FIFO holds, so the transfer drains the backlog and then has to
    // wait for new samples, which must follow without a gap.
    writel(kCh, 0x80000000u | 64 * 8);
    while (chip.dma().busy(0)) world.advance_to(world.next_event_time());
    expect_frames(kBuf, c.first, 64);
    EXPECT_EQ(chip.i2s().rx_frames_lost(), c.first);
    writel(kCh + 0xc, 0);
    // Switching receive off and on again restarts the frame numbers at 0, which the next case
    // relies on for its expected first frame.
    writel(kI2s + 0x24, 0);
  }
}

// ---------------------------------------------------------------- I2S transmit

struct I2sTransmit : DmaModel {
  static constexpr std::uint32_t kI2s = soc::I2s::kBase;
  std::vector<std::int16_t> played;  // interleaved, from power-on
  I2sTransmit() {
    chip.i2s().set_sink([this](std::uint64_t first, std::uint32_t rate, const std::int16_t* lr, std::size_t n) {
      EXPECT_EQ(rate, 48000u);
      // Each call must begin at the frame after the last one delivered, so an index into the
      // recording is also a frame number.
      EXPECT_EQ(first * 2, played.size()) << "frames in order, none skipped";
      played.insert(played.end(), lr, lr + 2 * n);
    });
  }
};

// Words left in the FIFO while transmit is off wait there; a transfer that
// found no room then goes in once transmit is on and they have played,
// however long transmit stayed off (it used to wait for ever).
TEST_F(I2sTransmit, ATransferWaitingWhileTransmitIsOffGoesInOnceItIsOn) {
  constexpr std::uint32_t kHead = 40, kFrames = 480;
  // Samples start at 1, never 0, so the first nonzero left sample marks the end of the leading
  // silence.
  for (std::uint32_t k = 0; k < kHead + kFrames; ++k) writel(kBuf + 4 * k, k + 1);
  // Starts channel 0 and returns without waiting. A transmit frame is a single 32-bit word with
  // the left sample in its low half, hence 4 bytes a frame.
  auto transfer = [&](std::uint32_t from, std::uint32_t frames) {
    writel(kCh + 0x4, kBuf + 4 * from);
    writel(kCh + 0x8, soc::I2s::kTxPort);
    writel(kCh, 0x80000000u | frames * 4);
  };
  transfer(0, kHead);  // fits the FIFO: in at once
  while (chip.dma().busy(0)) world.advance_to(world.next_event_time());
  // The 40 waiting words leave room for 24 in the 64 word FIFO, so these 480 cannot all go in
  // while nothing plays.
  transfer(kHead, kFrames);
  world.advance(10 * sim::kMs);
  EXPECT_TRUE(chip.dma().busy(0)) << "no room while nothing plays";
  writel(kI2s + 0x24, 0x4);  // transmit on
  const sim::Time t0 = sim::now();
  while (chip.dma().busy(0) && sim::now() - t0 < 100 * sim::kMs) world.advance_to(world.next_event_time());
  EXPECT_FALSE(chip.dma().busy(0));
  // The transfer ends with the last 64 words still in the FIFO, so 40 + 480 - 64 = 456 frames have
  // to play first. One more frame and two setup times are allowed, about 9.5 ms in all.
  EXPECT_LE(sim::now() - t0, (kHead + kFrames - 64 + 1) * sim::kSec / 48000 + 2 * soc::Dma::kSetup);
  world.advance(20 * sim::kMs);
  // Brings the sink up to the current time before the recording is examined.
  chip.i2s().play_to_now();
  const std::size_t frames = played.size() / 2;
  std::size_t first = 0;
  while (first < frames && played[2 * first] == 0) ++first;
  // Keeps the following loop inside the recording if samples are missing.
  ASSERT_LE(first + kHead + kFrames, frames);
  for (std::uint32_t k = 0; k < kHead + kFrames; ++k)
    ASSERT_EQ(played[2 * (first + k)], static_cast<std::int16_t>(k + 1)) << k;
}

TEST_F(I2sTransmit, PlaysTheFifoAtTheSampleClockAndSilenceAround) {
  constexpr std::uint32_t kFrames = 480;  // 10 ms, longer than the FIFO
  for (std::uint32_t k = 0; k < kFrames; ++k)
    writel(kBuf + 4 * k, (static_cast<std::uint32_t>(-static_cast<int>(k) - 1) << 16) | (k + 1));
  world.advance(sim::kMs);  // 48 frames of silence first
  EXPECT_EQ(readl(kI2s + 0x28) & 1u, 1u) << "empty";
  writel(kI2s + 0x24, 0x4);  // transmit on
  sim::Time t0 = sim::now();
  writel(kCh + 0x4, kBuf);
  writel(kCh + 0x8, soc::I2s::kTxPort);
  writel(kCh, 0x80000000u | kFrames * 4);
  while (chip.dma().busy(0)) world.advance_to(world.next_event_time());
  // It ends when its last word has gone into the full FIFO: 64 frames
  // before the last is played.
  sim::Time took = sim::now() - t0;
  // 480 - 64 = 416 frames have to leave the FIFO before the last word fits, about 8.67 ms; the
  // upper bound adds one frame and two setup times.
  EXPECT_GE(took, (kFrames - 64) * sim::kSec / 48000);
  EXPECT_LE(took, (kFrames - 64 + 1) * sim::kSec / 48000 + 2 * soc::Dma::kSetup);
  EXPECT_EQ(readl(kI2s + 0x28) & 1u, 0u) << "not empty";
  world.advance(20 * sim::kMs);
  EXPECT_EQ(readl(kI2s + 0x28) & 1u, 1u);
  chip.i2s().play_to_now();
  std::size_t frames = played.size() / 2;
  // Silence is delivered as frames too, so the recording's length must match the whole simulated
  // time, including the time before transmit was on.
  EXPECT_EQ(frames, sim::now() * 48000 / sim::kSec);
  // Silence, then the buffer's frames in order, then silence.
  std::size_t first = 0;
  while (first < frames && played[2 * first] == 0) ++first;
  EXPECT_GE(first, 48u);
  ASSERT_LE(first + kFrames, frames);
  for (std::uint32_t k = 0; k < kFrames; ++k) {
    ASSERT_EQ(played[2 * (first + k)], static_cast<std::int16_t>(k + 1)) << k;
    // The right samples are the negated left ones, which would expose swapped halves or a slip
    // between channels.
    ASSERT_EQ(played[2 * (first + k) + 1], static_cast<std::int16_t>(-static_cast<int>(k) - 1)) << k;
  }
  for (std::size_t k = first + kFrames; k < frames; ++k) ASSERT_EQ(played[2 * k], 0) << k;
}
