// The board's key, IR and ADC script commands.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"

namespace {

board::Config quiet() {
  board::Config c;
  c.console_stdio = false;
  return c;
}

TEST(BoardKeys, BadLinesAreRefused) {
  std::string err;
  for (const char* bad : {"1ms key 2 down\n", "1ms key 0 press\n", "1ms key 0 hold\n", "1ms key 12 hold x\n",
                          "1ms ir\n", "1ms ir nec 5\n", "1ms ir 5 repeat\n", "1ms ir 5 again 2\n", "1ms ir -1\n",
                          "1ms adc 4 100\n", "1ms adc 0 1024\n", "1ms adc 0\n"}) {
    board::Board b(quiet());
    EXPECT_FALSE(b.script().parse(bad, &err)) << bad;
  }
}

// A good key code without its action is told what is missing, not that the
// code is wrong; an unknown code is told it is.
TEST(BoardKeys, AKnownKeyWithoutItsActionIsToldTheActionIsMissing) {
  struct Case {
    const char* line;
    const char* said;
    const char* not_said;
  } cases[] = {
      {"1ms key 12\n", "down, up or hold TIME expected", "a key code"},
      {"1ms key 0\n", "down, up or hold TIME expected", "a key code"},
      {"1ms key 2\n", "a key code", "down, up or hold"},
      {"1ms key\n", "a key code", "down, up or hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    board::Board b(quiet());
    std::string err;
    EXPECT_FALSE(b.script().parse(c.line, &err));
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(err.substr(0, err.find('(')).find(c.not_said), std::string::npos) << err;
  }
}

TEST(BoardKeys, KeysSetTheLadderOrDriveTheirLine) {
  board::Board b(quiet());
  std::string err;
  ASSERT_TRUE(b.script().parse("1ms key 15 down\n2ms key 15 up\n3ms key 1 hold 10ms\n4ms key 12 down\n"
                               "5ms key 17 hold 2ms\n6ms adc 2 333\n",
                               &err))
      << err;
  soc::Adc& adc = b.soc().adc();
  EXPECT_EQ(adc.level(0), 1023u);
  EXPECT_TRUE(b.soc().gpio(1).level(52 - 32));
  b.script().start();
  b.world().advance(1500 * sim::kUs);
  EXPECT_GT(adc.level(0), 650u);
  EXPECT_LT(adc.level(0), 983u);
  b.world().advance(sim::kMs);
  EXPECT_EQ(adc.level(0), 1023u);
  b.world().advance(sim::kMs);
  EXPECT_LT(adc.level(0), 390u);
  b.world().advance(sim::kMs);
  EXPECT_TRUE(b.soc().gpio(1).level(38 - 32));  // power key: active high
  b.world().advance(sim::kMs);
  EXPECT_FALSE(b.soc().gpio(1).level(52 - 32));  // key 17: active low
  b.world().advance(sim::kMs);
  EXPECT_EQ(adc.level(2), 333u);
  b.world().advance(sim::kMs);
  EXPECT_TRUE(b.soc().gpio(1).level(52 - 32));  // hold ended
  b.world().advance(10 * sim::kMs);
  EXPECT_EQ(adc.level(0), 1023u);
}

// The receiver's samples of `ir 0x807f38c7 repeat 2`: leader, 32 bits most
// significant first, then two repeat frames.
TEST(BoardKeys, IrCommandPlaysNecFrameAndRepeats) {
  board::Board b(quiet());
  std::string err;
  ASSERT_TRUE(b.script().parse("20ms ir 0x807f38c7 repeat 2\n", &err)) << err;
  b.soc().bus().write(0x70170044u, 2048, 4);  // the IR sample clock divider
  b.soc().bus().write(0x70006000u, 0x2184, 4);
  b.script().start();
  std::vector<std::uint32_t> s;
  for (int i = 0; i < 40; ++i) {
    b.world().advance(10 * sim::kMs);
    for (std::uint32_t n = b.soc().bus().read(0x70006004u, 4); n > 0; --n) s.push_back(b.soc().bus().read(0x70006008u, 4));
  }
  EXPECT_EQ(b.soc().ir().overflows(), 0u);
  // idle, frame (67), space, repeat (3), space, repeat (3)
  ASSERT_EQ(s.size(), 1u + 67 + 1 + 3 + 1 + 3);
  EXPECT_GE(s[1], 114u);
  EXPECT_LE(s[1], 122u);
  std::uint32_t code = 0;
  for (int i = 0; i < 32; ++i) code = code << 1 | (s[4 + 2 * static_cast<std::size_t>(i)] > 15 ? 1u : 0u);
  EXPECT_EQ(code, 0x807f38c7u);
  EXPECT_GE(s[70], 24u);
  EXPECT_LE(s[70], 32u);
  EXPECT_GE(s[74], 24u);
  // 108 ms from one leader to the next, in 75.85 us samples.
  std::uint32_t period = 0;
  for (std::size_t i = 69; i < 73; ++i) period += s[i];
  EXPECT_NEAR(period, 108000.0 / 75.85, 8.0);
}

}  // namespace
