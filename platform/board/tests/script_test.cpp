/*
 * Checks the script language that drives a board at set virtual times, and the boot tags a board
 * writes to DRAM. A script line goes through split() into words. parse() then reads the first word
 * as a time and looks up the second among the commands added beforehand, so add_command() has to
 * come before parse(). start() queues the parsed lines, which run only as the test advances the
 * virtual clock.
 */
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/script.h"

namespace {

// A quoted group becomes one word with its escapes decoded: \x41 gives A, while \x4, one hex digit
// short, refuses the line, as do an unknown escape and an open quote.
TEST(Script, SplitsWordsQuotesAndEscapes) {
  struct Case {
    const char* line;
    bool ok;
    std::vector<std::string> words;
  } cases[] = {
      {"1s key press MENU", true, {"1s", "key", "press", "MENU"}},
      {"  2s   console  \"a b\\r\\n\"  ", true, {"2s", "console", "a b\r\n"}},
      {"3s console \"\\x41\\\\\\\"\"", true, {"3s", "console", "A\\\""}},
      {"4s console \"open", false, {}},
      {"5s console \"\\q\"", false, {}},
      {"6s console \"\\x4\"", false, {}},
  };
  for (const auto& c : cases) {
    board::Script::Args words;
    std::string err;
    EXPECT_EQ(board::Script::split(c.line, &words, &err), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(words, c.words) << c.line;
    }
  }
}

TEST(Script, ParsesTimesAndReportsBadLinesWithTheirNumber) {
  auto make = [] {
    board::Script s;
    // The argument check sees only the words after the command name; parse() puts the line number
    // and that name before its message.
    s.add_command(
        "say", "<time> say WORD", [](const board::Script::Args& a, std::string* e) {
          if (a.size() != 1) *e = "one word";
          return a.size() == 1;
        },
        [](const board::Script::Args&) {});
    return s;
  };
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"1s say a\n+500ms say b # trailing comment\n", nullptr},
      {"\n# only comments\n\n", nullptr},
      {"1s say a\n2s shout b\n", "line 2: unknown command \"shout\""},
      {"1s say\n", "line 1: say: one word"},
      {"2s say a\n1s say b\n", "line 2: time goes backwards"},
      {"soon say a\n", "line 1: bad time \"soon\""},
      {"1s\n", "line 1: expected <time> <command>"},
      // Every bad line is told, each on its own line; the good ones between
      // them do not hide the later faults.
      {"1s shout a\n2s say a\nsoon say b\n3s say\n1s say c\n",
       "line 1: unknown command \"shout\"\nline 3: bad time \"soon\"\nline 4: say: one word (usage: <time> say "
       "WORD)\nline 5: time goes backwards"},
  };
  for (const auto& c : cases) {
    board::Script s = make();
    std::string err;
    bool ok = s.parse(c.text, &err);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.text << ": " << err;
    } else {
      EXPECT_FALSE(ok) << c.text;
      // A substring match, so an expected text may leave out the usage hint that follows it.
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
  board::Script s = make();
  std::string err;
  ASSERT_TRUE(s.parse("1s say a\n+500ms say b\n", &err));
  // A + time counts from the line before: 1 s + 500 ms = 1500 ms.
  EXPECT_EQ(s.last_time(), 1500 * sim::kMs);
}

TEST(Script, LinesRunAtTheirVirtualTimeInOrder) {
  sim::World w;
  board::Script s;
  std::vector<std::pair<sim::Time, std::string>> seen;
  // With no argument check given, the action itself must cope with an empty list.
  s.add_command("say", "say WORD", nullptr,
                [&](const board::Script::Args& a) { seen.emplace_back(sim::now(), a.empty() ? "" : a[0]); });
  std::string err;
  ASSERT_TRUE(s.parse("10ms say a\n10ms say b\n+5ms say c\n", &err));
  bool done = false;
  s.start([&] { done = true; });
  // At 12 ms both 10 ms lines are due, but c waits for 10 + 5 = 15 ms, so the end callback must
  // not have run.
  w.advance(12 * sim::kMs);
  EXPECT_FALSE(done);
  w.advance(sim::kSec);
  EXPECT_TRUE(done);
  std::vector<std::pair<sim::Time, std::string>> want = {
      {10 * sim::kMs, "a"}, {10 * sim::kMs, "b"}, {15 * sim::kMs, "c"}};
  EXPECT_EQ(seen, want);
}

TEST(BootTags, CommandLineTagCarriesTheTextLengthPlusThree) {
  board::Config cfg;
  cfg.console_stdio = false;
  board::Board b(cfg);
  std::string opt(1023, 'x');
  std::uint32_t a = b.write_boot_tags(opt);
  auto word = [](std::uint32_t addr) { return *static_cast<std::uint32_t*>(dram_span(addr, 4)); };
  EXPECT_EQ(a, board::kBootTagsAddr);
  EXPECT_EQ(word(a + 4), board::ATAG_CORE);
  // A tag's first word is its length in 32-bit words, hence the factor 4 to reach the next tag.
  std::uint32_t mem = a + 4 * word(a);
  EXPECT_EQ(word(mem + 4), board::ATAG_MEM);
  EXPECT_EQ(word(mem + 8), soc::kDramSize);
  std::uint32_t cmd = mem + 4 * word(mem);
  EXPECT_EQ(word(cmd + 4), board::ATAG_CMDLINE);
  // 1023 characters + 3 = 1026.
  EXPECT_EQ(word(cmd), 1026u);
  // Reading up to the first NUL also proves the text is terminated right after its last character.
  EXPECT_EQ(std::string(static_cast<const char*>(dram_ptr(cmd + 8))), opt);
}

}  // namespace
