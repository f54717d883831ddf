// The LIS33DE device's protocol checker, driven bit by bit on its GPIO pins.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"

namespace {

board::Config quiet() {
  board::Config c;
  c.console_stdio = false;
  return c;
}

// A master on GPIO 49 (SDA) and 41 (SCL), bank 1 pins 17 and 9.
struct Master {
  soc::GpioBank& bank;
  std::uint32_t data = (1u << 17) | (1u << 9);
  explicit Master(soc::Soc& s) : bank(s.gpio(1)) {
    bank.write(0x00, data, 4);
    bank.write(0x04, (1u << 17) | (1u << 9), 4);
  }
  void set(int pin, bool level) {
    data = level ? data | (1u << pin) : data & ~(1u << pin);
    bank.write(0x00, data, 4);
  }
  void sda(bool l) { set(17, l); }
  void scl(bool l) { set(9, l); }
  void release_sda() { bank.write(0x04, 1u << 9, 4); }
  void take_sda() { bank.write(0x04, (1u << 17) | (1u << 9), 4); }
  void start() {
    sda(false);
    scl(false);
  }
  bool byte(std::uint8_t b) {
    for (int i = 7; i >= 0; --i) {
      sda((b >> i) & 1u);
      scl(true);
      scl(false);
    }
    release_sda();
    scl(true);
    bool ack = !bank.level(17);
    scl(false);
    take_sda();
    return ack;
  }
  void stop() {
    sda(false);
    scl(true);
    sda(true);
  }
};

TEST(Lis33de, CheckerLogsTransactionsAndFlagsProtocolErrors) {
  board::Board b(quiet());
  board::Lis33de& dev = b.accel();
  Master m(b.soc());
  m.start();
  EXPECT_TRUE(m.byte(0x38));
  EXPECT_TRUE(m.byte(0x20));
  EXPECT_TRUE(m.byte(0x47));
  m.stop();
  EXPECT_EQ(dev.reg(0x20), 0x47u);
  ASSERT_EQ(dev.log().size(), 1u);
  EXPECT_EQ(dev.log()[0], "S 38+ 20+ 47+ P");
  EXPECT_TRUE(dev.errors().empty());
  // An address no device has: nobody acknowledges; the accelerometer keeps
  // off the line and out of the log (the codec shares the bus).
  m.start();
  EXPECT_FALSE(m.byte(0x3a));
  m.stop();
  EXPECT_EQ(dev.log().size(), 1u);
  EXPECT_TRUE(dev.errors().empty());
  // Its own address while it does not answer: flagged.
  dev.set_silent(true);
  m.start();
  EXPECT_FALSE(m.byte(0x38));
  m.stop();
  dev.set_silent(false);
  ASSERT_EQ(dev.errors().size(), 1u);
  EXPECT_NE(dev.errors()[0].find("missing ACK"), std::string::npos);
  // SDA moving while SCL is high in the middle of a byte.
  dev.clear();
  m.start();
  m.sda(true);
  m.scl(true);
  m.scl(false);
  m.scl(true);
  m.sda(false);  // a START three bits into the address
  ASSERT_FALSE(dev.errors().empty());
  EXPECT_NE(dev.errors()[0].find("SDA changed while SCL high"), std::string::npos);
}

TEST(Lis33de, BadAccelLinesAreRefused) {
  std::string err;
  for (const char* bad : {"1ms accel 1 2\n", "1ms accel 128 0 0\n", "1ms accel shock 1 2 3\n", "1ms accel x 0 0\n"}) {
    board::Board b(quiet());
    EXPECT_FALSE(b.script().parse(bad, &err)) << bad;
  }
}

}  // namespace
