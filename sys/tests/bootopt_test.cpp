// Boot options: the tag-list walk and the queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fw_harness.h"
#include "soc/dram.h"
#include "sys/bootopt.h"
#include "sys/start.h"

namespace {

// Runs body with the options parsed from a normal tag list carrying text.
void with_options(const std::string& text, const std::function<void()>& body) {
  fwh::Options o;
  o.bootopt = text;
  fwh::Run r = fwh::run_bare(fwh::kBootopt | fwh::kPools, body, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Bootopt, RepeatedKeysMultipleValuesAndOddWords) {
  with_options("3lapp=dsc_type 3lapp=dcf_mp4 3lapp=dcf_type9   quad=a,b,c,d ui empty= two=a=b UI=disable", [] {
    EXPECT_STREQ(bootopt_cmdline(),
                 "3lapp=dsc_type 3lapp=dcf_mp4 3lapp=dcf_type9   quad=a,b,c,d ui empty= two=a=b UI=disable");
    for (const char* v : {"dsc_type", "dcf_mp4", "dcf_type9"}) EXPECT_EQ(bootopt_has("3lapp", v), 1) << v;
    EXPECT_EQ(bootopt_count("3lapp"), 1);  // first occurrence only
    EXPECT_STREQ(bootopt_get("3lapp", 1), "dsc_type");
    EXPECT_STREQ(bootopt_get("3lapp", 2), "");

    EXPECT_EQ(bootopt_count("quad"), 4);
    const char* want[] = {"a", "b", "c", "d"};
    for (int n = 1; n <= 4; ++n) EXPECT_STREQ(bootopt_get("quad", n), want[n - 1]);
    EXPECT_STREQ(bootopt_get("quad", 5), "");
    EXPECT_STREQ(bootopt_get("quad", 0), "");
    EXPECT_STREQ(bootopt_get("quad", -1), "");

    EXPECT_EQ(bootopt_count("ui"), 0);
    EXPECT_EQ(bootopt_has("ui", "disable"), 0);  // the capital key is another key
    EXPECT_EQ(bootopt_has("UI", "disable"), 1);

    EXPECT_EQ(bootopt_count("empty"), 1);
    EXPECT_STREQ(bootopt_get("empty", 1), "");
    EXPECT_EQ(bootopt_has("empty", ""), 0);

    EXPECT_EQ(bootopt_count("two"), 1);
    EXPECT_STREQ(bootopt_get("two", 1), "a=b");

    EXPECT_EQ(bootopt_count("absent"), -1);
    EXPECT_EQ(bootopt_count(nullptr), -1);
    EXPECT_EQ(bootopt_count(""), -1);
    EXPECT_EQ(bootopt_has(nullptr, "x"), 0);
    EXPECT_EQ(bootopt_has("quad", nullptr), 0);
    EXPECT_STREQ(bootopt_get(nullptr, 1), "");
  });
}

TEST(Bootopt, CommandLineLengthAndCharacters) {
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {std::string(1019, 'x') + " a=b", true},   // 1023 characters: size word 1026
      {std::string(1020, 'x') + " a=b", false},  // 1024 characters: size word 1027
      {"a=b\tc=d", false},
      {std::string("a=b c=") + '\x7f', false},
      {std::string("a=b c=") + '\xe9', false},
      {"", true},
  };
  for (const Case& c : cases) {
    with_options(c.text, [&c] {
      if (c.taken) {
        EXPECT_EQ(std::string(bootopt_cmdline()), c.text);
        EXPECT_EQ(bootopt_has("a", "b"), c.text.empty() ? 0 : 1);
      } else {
        EXPECT_STREQ(bootopt_cmdline(), "");
        EXPECT_EQ(bootopt_has("a", "b"), 0);
        EXPECT_EQ(bootopt_count("a"), -1);
        EXPECT_STREQ(bootopt_get("a", 1), "");
      }
    });
  }
}

// Hand-made tag lists: the walk stops on anything malformed.
void put_word(std::uint32_t addr, std::uint32_t v) {
  auto* p = static_cast<std::uint8_t*>(dram_span(addr, 4));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t put_cmdline(std::uint32_t a, const char* text) {
  auto len = static_cast<std::uint32_t>(std::strlen(text));
  put_word(a, len + 3);
  put_word(a + 4, ATAG_CMDLINE);
  std::memcpy(dram_span(a + 8, len + 1), text, len + 1);
  return a + 8 + ((len + 4) & ~3u);
}

TEST(Bootopt, TagListWalk) {
  fwh::Run r = fwh::run_bare(fwh::kPools, [] {
    constexpr std::uint32_t kList = 0xc0001000u;
    auto reparse = [](std::uint32_t addr) {
      boot_tags_addr = addr;
      bootopt_copy_cmdline();
      return std::string(bootopt_cmdline());
    };
    // CORE, a skipped SERIAL tag, then the command line.
    put_word(kList, 2);
    put_word(kList + 4, ATAG_CORE);
    put_word(kList + 8, 4);
    put_word(kList + 12, ATAG_SERIAL);
    put_cmdline(kList + 24, "k=v");
    EXPECT_EQ(reparse(kList), "k=v");
    EXPECT_EQ(bootopt_has("k", "v"), 1);
    // A list that does not start with CORE.
    put_word(kList + 4, ATAG_MEM);
    EXPECT_EQ(reparse(kList), "");
    put_word(kList + 4, ATAG_CORE);
    // An unknown tag before the command line.
    put_word(kList + 12, 0x12345678u);
    EXPECT_EQ(reparse(kList), "");
    // A zero-sized tag would never end the walk.
    put_word(kList + 8, 0);
    put_word(kList + 12, ATAG_MEM);
    EXPECT_EQ(reparse(kList), "");
    // NONE before the command line; an address outside DRAM.
    put_word(kList + 8, 2);
    put_word(kList + 12, ATAG_NONE);
    EXPECT_EQ(reparse(kList), "");
    EXPECT_EQ(reparse(0x1000u), "");
    EXPECT_EQ(reparse(0xc7fffffcu), "");
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
