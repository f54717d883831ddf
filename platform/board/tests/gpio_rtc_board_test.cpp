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

// The --rtc value is what the counter holds: 31 bits of seconds (bit 31 of
// its register is the alarm flag). A larger value is refused with the range
// rather than set and wrapped to 1970; text that is not a count is refused.
TEST(BoardRtc, OptionTakesWhatTheCounterHolds) {
  struct Row {
    const char* text;
    bool ok;
    std::int64_t secs;
  };
  const Row rows[] = {
      {"0", true, 0},
      {"2147483646", true, 0x7ffffffeLL},
      {"2147483647", true, 0x7fffffffLL},  // 2038-01-19 03:14:07, the last second
      {"2147483648", false, 0},            // 2^31
      {"4294967295", false, 0},            // 2^32 - 1
      {"4294967296", false, 0},            // 2^32
      {"18446744073709551617", false, 0},  // past 64 bits as well
      {"-1", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5s", false, 0},
      {"", false, 0},
  };
  for (const Row& r : rows) {
    std::int64_t got = -7;
    std::string err;
    EXPECT_EQ(board::parse_rtc_seconds(r.text, &got, &err), r.ok) << '"' << r.text << '"';
    if (r.ok) {
      EXPECT_EQ(got, r.secs) << r.text;
    } else {
      EXPECT_EQ(got, -7) << "a refused value is not stored: " << r.text;
      EXPECT_FALSE(err.empty()) << r.text;
    }
  }
  for (const char* past : {"2147483648", "4294967295", "4294967296"}) {
    std::string err;
    std::int64_t got = -7;
    EXPECT_FALSE(board::parse_rtc_seconds(past, &got, &err));
    EXPECT_NE(err.find("2147483647"), std::string::npos) << "the message names the range: " << err;
    EXPECT_NE(err.find("2038-01-19 03:14:07"), std::string::npos) << err;
  }
  std::string err;
  std::int64_t host = -1;
  ASSERT_TRUE(board::parse_rtc_seconds("host", &host, &err)) << err;
  EXPECT_GT(host, 1700000000);

  // The last value the option takes is the counter's, not wrapped.
  board::Config c = quiet();
  ASSERT_TRUE(board::parse_rtc_seconds("2147483640", &c.rtc, &err));
  board::Board b(c);
  b.world().advance(3 * sim::kSec);
  EXPECT_EQ(b.soc().rtc().seconds(), 2147483643u);
}

}  // namespace
