// UART model: line timing, transmitter drain, receive path and interrupts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "soc/soc.h"

namespace {

constexpr std::uint32_t kU = soc::Uart::kBase;
constexpr std::uint32_t kThr = kU + 0x00, kIer = kU + 0x04, kIir = kU + 0x08, kFcr = kU + 0x08, kLcr = kU + 0x0c,
                        kLsr = kU + 0x14;

struct UartTest : ::testing::Test {
  sim::World world;
  soc::Soc chip;
  std::string out;

  UartTest() {
    world.console().add_sink([this](std::string_view s) { out.append(s); });
    writel(soc::Rct::kBase + 0x38, 2);  // 13.5 MHz UART clock
    line(7, 0x03);                      // 115200 baud (120536 exactly), 8N1
    // Interrupt 9 high-level triggered and enabled at the controller.
    writel(soc::Vic::kBase + 0x24, 1u << 9);
    writel(soc::Vic::kBase + 0x2c, 1u << 9);
    writel(soc::Vic::kBase + 0x10, 1u << 9);
  }

  void line(std::uint16_t div, std::uint8_t lcr) {
    writeb(kLcr, 0x80);
    writeb(kU + 0x00, static_cast<std::uint8_t>(div));
    writeb(kU + 0x04, static_cast<std::uint8_t>(div >> 8));
    writeb(kLcr, lcr);
  }

  bool irq() { return (chip.vic().raw() >> 9) & 1u; }

  // Polls the line status until a bit shows; answers the time it took.
  sim::Time wait_for(std::uint8_t bit) {
    sim::Time t0 = sim::now();
    for (int i = 0; i < 100000 && !(readb(kLsr) & bit); ++i) {
    }
    return sim::now() - t0;
  }
};

TEST_F(UartTest, CharacterTimeFollowsTheLineFormat) {
  struct Case {
    std::uint16_t div;
    std::uint8_t lcr;
    double bits;
  };
  const Case cases[] = {
      {7, 0x03, 10},     // 8N1
      {7, 0x07, 11},     // 8N2
      {7, 0x1b, 11},     // 8E1
      {7, 0x1a, 10},     // 7E1
      {7, 0x00, 7},      // 5N1
      {7, 0x04, 7.5},    // 5 data bits, 1.5 stop bits
      {88, 0x03, 10},    // 9600 baud
  };
  for (const Case& c : cases) {
    line(c.div, c.lcr);
    double baud = 13500000.0 / (16.0 * c.div);
    double want_ns = c.bits / baud * 1e9;
    EXPECT_NEAR(static_cast<double>(chip.uart().char_time()), want_ns, 1.0) << c.div << " " << int(c.lcr);
    EXPECT_EQ(chip.uart().baud(), static_cast<std::uint64_t>(baud));
  }
  writel(soc::Rct::kBase + 0x38, 0);  // no clock: the line stands still
  EXPECT_EQ(chip.uart().char_time(), sim::kForever);
}

// Exact to the nanosecond, rounded up, at the ends of the divisor, the UART
// clock divider and the frame length (in half bits).
TEST_F(UartTest, CharacterTimeIsExactAtTheEndsOfDivisorsAndFrames) {
  const struct {
    std::uint32_t clock_div;
    std::uint16_t div;
    std::uint8_t lcr;
    unsigned half_bits;
  } cases[] = {
      {1, 1, 0x00, 14},           {1, 0xffff, 0x0f, 24},      {27000000u, 0xffff, 0x0f, 24},
      {27000000u, 1, 0x04, 15},   {3, 0x8001, 0x1b, 22},      {2, 7, 0x03, 20},
  };
  for (const auto& c : cases) {
    writel(soc::Rct::kBase + 0x38, c.clock_div);
    line(c.div, c.lcr);
    std::uint64_t hz = soc::Rct::kRefHz / c.clock_div;
    auto num = static_cast<unsigned __int128>(c.half_bits) * 16u * c.div * sim::kSec / 2;
    EXPECT_EQ(chip.uart().char_time(), static_cast<sim::Time>((num + hz - 1) / hz))
        << c.clock_div << " " << c.div << " " << int(c.lcr);
  }
}

// A sped-up line (the camera's --console-speed) divides the character time,
// exactly and rounded up, also where the product needs 128 bits; the divisor
// and the rate the firmware set read back as they were, and bytes typed at
// an idle line arrive within the shortened look at the input.
TEST_F(UartTest, ASpedUpLineDividesItsTimesAndKeepsWhatTheFirmwareSet) {
  const struct {
    std::uint32_t clock_div;
    std::uint16_t div;
    std::uint8_t lcr;
    unsigned half_bits;
    unsigned factor;
  } cases[] = {
      {2, 7, 0x03, 20, 16}, {2, 7, 0x03, 20, 1}, {27000000u, 0xffff, 0x0f, 24, 1000}, {1, 1, 0x00, 14, 1000},
  };
  for (const auto& c : cases) {
    chip.uart().set_line_speedup(c.factor);
    writel(soc::Rct::kBase + 0x38, c.clock_div);
    line(c.div, c.lcr);
    std::uint64_t hz = soc::Rct::kRefHz / c.clock_div;
    auto num = static_cast<unsigned __int128>(c.half_bits) * 16u * c.div * sim::kSec / 2;
    auto den = static_cast<unsigned __int128>(hz) * c.factor;
    EXPECT_EQ(chip.uart().char_time(), static_cast<sim::Time>((num + den - 1) / den))
        << c.clock_div << " " << c.div << " " << int(c.lcr) << " x" << c.factor;
    EXPECT_EQ(chip.uart().baud(), hz / (16u * c.div));
    EXPECT_EQ(chip.uart().divisor(), c.div);
  }
  chip.uart().set_line_speedup(16);
  writel(soc::Rct::kBase + 0x38, 2);
  line(7, 0x03);
  world.advance(soc::Uart::kRxPoll);  // the receiver's look at the idle input now comes every kRxPoll / 16
  writeb(kFcr, 0x01);
  world.console().push_input("ab");
  world.advance(soc::Uart::kRxPoll / 16 + 2 * chip.uart().char_time());
  char buf[4];
  EXPECT_EQ(chip.uart().host_read(buf, sizeof buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(chip.uart().rx_overruns(), 0u);
}

TEST_F(UartTest, TransmitterDrainsAtTheLineRate) {
  EXPECT_EQ(readb(kLsr), 0x60);  // empty
  writeb(kThr, 'A');
  EXPECT_EQ(out, "") << "a byte without a line end waits for the batch";
  EXPECT_EQ(readb(kLsr) & 0x60, 0x20) << "holding register free, shift register busy";
  std::uint64_t accesses = chip.bus().accesses();
  sim::Time t = wait_for(0x40);
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(chip.uart().char_time()), 1000.0);
  EXPECT_LT(chip.bus().accesses() - accesses, 5u) << "a poll waits for the line, not per read";
  world.advance(sim::kMs);
  EXPECT_EQ(out, "A");
  // Ten bytes one after the other take ten character times.
  sim::Time t0 = sim::now();
  for (char c : std::string("0123456789")) {
    wait_for(0x40);
    writeb(kThr, static_cast<std::uint8_t>(c));
  }
  wait_for(0x40);
  EXPECT_NEAR(static_cast<double>(sim::now() - t0), 10.0 * chip.uart().char_time(), 10000.0);
  writeb(kThr, '\n');
  EXPECT_EQ(out, "A0123456789\n") << "a line end hands the batch over";
}

TEST_F(UartTest, FullTransmitterLosesBytes) {
  // FIFO off: the holding register and the shift register.
  for (char c : std::string("abc")) writeb(kThr, static_cast<std::uint8_t>(c));
  EXPECT_EQ(chip.uart().tx_dropped(), 1u);
  EXPECT_EQ(readb(kLsr) & 0x60, 0);
  wait_for(0x40);
  // FIFO on: sixteen more and the shift register.
  writeb(kFcr, 0x01);
  for (int i = 0; i < 18; ++i) writeb(kThr, 'x');
  EXPECT_EQ(chip.uart().tx_dropped(), 2u);
  EXPECT_EQ(readb(kIir) & 0xc0, 0xc0);
  chip.uart().flush_output();
  EXPECT_EQ(out, "ab" + std::string(17, 'x'));
}

// Bytes without a newline wait up to a character time before they go to the
// console; a console flush (before a diagnostic or input, at a fatal stop)
// takes them, so nothing the firmware sent comes out after a later diagnostic
// or is lost when the process ends.
TEST_F(UartTest, AConsoleFlushTakesThePartLineTheUartHolds) {
  writeb(kFcr, 0x01);
  for (char c : std::string("vltboot> ")) writeb(kThr, static_cast<std::uint8_t>(c));
  EXPECT_EQ(out, "") << "held for batching";
  world.console().flush();
  EXPECT_EQ(out, "vltboot> ");
  writeb(kThr, 'x');
  world.advance(sim::kMs);
  EXPECT_EQ(out, "vltboot> x") << "each byte once";

  EXPECT_EXIT(
      {
        world.console().add_line_sink([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
        for (char c : std::string("loading...")) writeb(kThr, static_cast<std::uint8_t>(c));
        sim::report("test", "a diagnostic");
        for (char c : std::string("done")) writeb(kThr, static_cast<std::uint8_t>(c));
        sim::fatal("the end");
      },
      ::testing::ExitedWithCode(5), "loading...\\[test\\] [0-9.]+s: a diagnostic\ndone\\[sim\\] fatal at [0-9.]+s: the end");
}

TEST_F(UartTest, ReceivedBytesArriveOneCharacterTimeApart) {
  writeb(kIer, 0x05);  // received data and line status
  world.console().push_input("hi!");
  world.advance(soc::Uart::kRxPoll + chip.uart().char_time());
  EXPECT_EQ(readb(kLsr) & 0x01, 0x01);
  EXPECT_TRUE(irq());
  EXPECT_EQ(readb(kIir) & 0x0f, 0x04);
  EXPECT_EQ(readb(kThr), 'h');
  EXPECT_FALSE(irq());
  EXPECT_EQ(readb(kLsr) & 0x01, 0x00);
  world.advance(chip.uart().char_time());
  EXPECT_EQ(readb(kThr), 'i');
  // Not read in time: the third byte overruns the one waiting.
  world.advance(chip.uart().char_time());
  world.console().push_input("?");
  world.advance(soc::Uart::kRxPoll + 2 * chip.uart().char_time());
  EXPECT_EQ(chip.uart().rx_overruns(), 1u);
  EXPECT_EQ(readb(kIir) & 0x0f, 0x06) << "the line status comes first";
  EXPECT_EQ(readb(kLsr) & 0x03, 0x03);
  EXPECT_EQ(readb(kLsr) & 0x02, 0x00) << "reading the status clears the error";
  EXPECT_EQ(readb(kThr), '!');
}

// A live peer waits for the idle receiver's looks: with looks every 1 ms a
// typed byte is taken, and the part line sent before it handed over, within
// a millisecond instead of up to kRxPoll.
TEST_F(UartTest, ShorterIdleLooksServeALivePeerSooner) {
  std::string lines;
  world.console().add_line_sink([&](std::string_view s) { lines.append(s); });
  writeb(kFcr, 0x01);
  for (sim::Time look : {soc::Uart::kRxPoll, sim::kMs}) {
    SCOPED_TRACE(look);
    chip.uart().set_idle_poll(look);
    world.advance(soc::Uart::kRxPoll);  // the look already due, after which the new period runs
    lines.clear();
    writeb(kThr, 0x06);
    world.console().push_input("C");
    world.advance(sim::kMs + 2 * chip.uart().char_time());
    char c = 0;
    const bool taken = chip.uart().host_read(&c, 1) == 1;
    EXPECT_EQ(taken, look == sim::kMs);
    EXPECT_EQ(lines, look == sim::kMs ? "\x06" : "");
    world.advance(soc::Uart::kRxPoll);
    if (!taken) {
      EXPECT_EQ(chip.uart().host_read(&c, 1), 1u);
    }
    EXPECT_EQ(c, 'C');
  }
}

TEST_F(UartTest, ReceiveFifoHoldsSixteen) {
  writeb(kFcr, 0x01);
  world.console().push_input(std::string(20, 'r'));
  world.advance(soc::Uart::kRxPoll + 21 * chip.uart().char_time());
  EXPECT_EQ(chip.uart().rx_overruns(), 4u);
  char buf[32];
  EXPECT_EQ(chip.uart().host_read(buf, sizeof buf), 16u);
}

TEST_F(UartTest, TransmitterEmptyInterrupt) {
  writeb(kIer, 0x02);
  EXPECT_TRUE(irq());
  EXPECT_EQ(readb(kIir) & 0x0f, 0x02);
  EXPECT_FALSE(irq()) << "reading the identification clears it";
  writeb(kThr, 'a');
  writeb(kThr, 'b');
  EXPECT_FALSE(irq());
  world.advance(chip.uart().char_time() + 1);
  EXPECT_TRUE(irq()) << "the holding register emptied";
}

TEST_F(UartTest, KitSerialDeviceWritesAndReadsDirectly) {
  chip.uart().host_write("srl0\r\n", 6);
  EXPECT_EQ(out, "srl0\r\n");
  world.console().push_input("k");
  world.advance(soc::Uart::kRxPoll + chip.uart().char_time());
  char c = 0;
  EXPECT_EQ(chip.uart().host_read(&c, 1), 1u);
  EXPECT_EQ(c, 'k');
}

}  // namespace
