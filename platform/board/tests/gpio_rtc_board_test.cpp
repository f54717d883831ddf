// The board's GPIO script command and its real-time counter setting.
#include <gtest/gtest.h>

#include "board/board.h"

namespace {

board::Config quiet() {
  board::Config c;
  c.console_stdio = false;
  return c;
}

TEST(BoardGpio, ScriptDrivesInputPins) {
  std::string err;
  for (const char* bad : {"1ms gpio 96 1\n", "1ms gpio 4 2\n", "1ms gpio x 1\n", "1ms gpio 4\n"}) {
    board::Board other(quiet());
    EXPECT_FALSE(other.script().parse(bad, &err)) << bad;
  }
  board::Board b(quiet());
  ASSERT_TRUE(b.script().parse("1ms gpio 40 1\n2ms gpio 95 1\n3ms gpio 40 0\n", &err)) << err;
  b.script().start();
  b.world().advance(1500 * sim::kUs);
  EXPECT_TRUE(b.soc().gpio(1).level(8));
  b.world().advance(sim::kMs);
  EXPECT_TRUE(b.soc().gpio(2).level(31));
  b.world().advance(sim::kMs);
  EXPECT_FALSE(b.soc().gpio(1).level(8));
}

TEST(BoardRtc, FixedByDefaultOrChosen) {
  {
    board::Board b(quiet());
    EXPECT_EQ(b.soc().rtc().seconds(), soc::Rtc::kDefaultSeconds);
  }
  board::Config c = quiet();
  c.rtc = 1388392891;
  board::Board b(c);
  b.world().advance(3 * sim::kSec);
  EXPECT_EQ(b.soc().rtc().seconds(), 1388392894u);
}

}  // namespace
