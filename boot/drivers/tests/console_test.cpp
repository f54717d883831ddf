// Boot console output and input on the UART model, and the support routines
// (CRC-32 against zlib, memory, strings, numbers).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "boot_rig.h"

namespace {

using boot_test::BareRig;

// Each test gets its own started rig. take() hands back only what was printed since the previous
// take(), so a test must call it after every output it wants to compare alone.
struct Console : ::testing::Test {
  BareRig rig;
  void SetUp() override { rig.start(); }
  std::string take() { return rig.take(); }
};

TEST_F(Console, NumbersPrintInTheirFixedForms) {
  struct Case {
    std::uint32_t v;
    const char* dec;
  };
  // 1000000000 is the largest value printed in decimal; one more gives a single "?" rather than
  // wrong digits. The value 100 checks that inner and trailing zeros stay while leading ones are
  // dropped.
  for (Case c : {Case{0, "0"}, Case{7, "7"}, Case{1000000000u, "1000000000"}, Case{1000000001u, "?"},
                 Case{999999999u, "999999999"}, Case{100, "100"}}) {
    boot::uart_putdec(c.v);
    EXPECT_EQ(take(), c.dec) << c.v;
  }
  boot::uart_puthex(0xAB);
  EXPECT_EQ(take(), "000000ab");
  boot::uart_puthex(0xDEADBEEF);
  EXPECT_EQ(take(), "deadbeef");
  // Only the low byte is printed, so 0x1ff loses its 1.
  boot::uart_puthex2(0x1ff);
  EXPECT_EQ(take(), "ff");
  // The return value counts the characters sent. The null call must also print nothing, since the
  // take() below covers both calls.
  EXPECT_EQ(boot::uart_puts(nullptr), 0);
  EXPECT_EQ(boot::uart_puts("ok\r\n"), 4);
  EXPECT_EQ(take(), "ok\r\n");
}

TEST_F(Console, EchoedLineEditsWithBackspace) {
  char buf[32];
  // The backspace removes b before c is stored, which leaves two characters. It is echoed as "\b
  // \b": step back, blank the character, step back again.
  rig.type("ab\bc\r");
  EXPECT_EQ(boot::uart_getline_echo(buf, sizeof buf, 0), 2);
  EXPECT_STREQ(buf, "ac");
  EXPECT_EQ(take(), "ab\b \bc\r\n");
  // A backspace on an empty line does nothing; a lone CR returns 0.
  rig.type("\b\r");
  EXPECT_EQ(boot::uart_getline_echo(buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(take(), "\r\n");
}

TEST_F(Console, LineInputsAlwaysTerminate) {
  // A line that fills the buffer still ends in a NUL inside it.
  char buf[8];
  // The x filling makes a missing terminator show up, because no byte of the buffer is zero
  // beforehand.
  std::memset(buf, 'x', sizeof buf);
  rig.type("abcdefghijk\r");
  EXPECT_EQ(boot::uart_getline_echo(buf, sizeof buf, 0), 7);
  EXPECT_EQ(std::string(buf), "abcdefg");
  // Keys beyond the seventh may still wait in the rig's queue or in the receiver. Both are emptied
  // so that they don't become the start of the next line.
  rig.keys.clear();
  boot::uart_flush_rx();
  std::memset(buf, 'x', sizeof buf);
  rig.type("\r\n\nlonger than eight\n");
  EXPECT_EQ(boot::uart_getline(buf, sizeof buf, 0), 7);  // leading CR and LF skipped
  EXPECT_EQ(std::string(buf), "longer ");
  rig.keys.clear();
  boot::uart_flush_rx();
  // An expired wait terminates what was typed.
  std::memset(buf, 'x', sizeof buf);
  rig.type("ab");
  // Waits run on simulated time. The last argument of 1 must end the wait after at least one
  // second and before two.
  sim::Time t0 = rig.world.now();
  EXPECT_EQ(boot::uart_getline(buf, sizeof buf, 1), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_GE(rig.world.now() - t0, sim::kSec);
  EXPECT_LT(rig.world.now() - t0, 2 * sim::kSec);
  EXPECT_EQ(boot::uart_getline_echo(buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(Console, KeyWaitAndTimedRead) {
  // The x is dropped and the carriage return ends the wait with 1.
  rig.type("x\r");
  EXPECT_EQ(boot::uart_wait_key(50), 1);
  sim::Time t0 = rig.world.now();
  rig.type("zz");
  EXPECT_EQ(boot::uart_wait_key(50), 0);  // other keys are dropped
  EXPECT_GE(rig.world.now() - t0, 49 * sim::kMs);
  EXPECT_LT(rig.world.now() - t0, 60 * sim::kMs);
  // Both z keys were consumed by the wait above, so nothing is left to read.
  EXPECT_EQ(boot::uart_try_getc(), -1);
  std::uint8_t b[4] = {};
  rig.type("\x01\x02");
  // Four bytes are asked for but two arrive; the result is the number stored, not an error.
  EXPECT_EQ(boot::uart_read(b, 4, 1), 2);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 2);
}

TEST(BootSupport, Crc32MatchesZlib) {
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 gen(7);
  for (std::size_t len : {0u, 1u, 3u, 255u, 256u, 4096u, 100003u}) {
    std::vector<std::uint8_t> v(len);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    EXPECT_EQ(boot::crc32(v.data(), v.size()), ::crc32(0, v.data(), static_cast<uInt>(v.size()))) << len;
  }
  // This is the published check value of CRC-32, which pins the result independently of zlib.
  EXPECT_EQ(boot::crc32("123456789", 9), 0xcbf43926u);
  // The running form over two halves equals one pass.
  const char* s = "partition image";
  // The running form neither sets the start value nor inverts the result. The caller passes
  // 0xffffffff first, feeds each result into the next call, and inverts once at the end.
  std::uint32_t c = boot::crc32_update(0xffffffffu, s, 5);
  EXPECT_EQ(~boot::crc32_update(c, s + 5, 10), boot::crc32(s, 15));
}

TEST(BootSupport, MemoryAndStrings) {
  std::uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5}, c[4] = {9, 2, 3, 4};
  // The result is not a byte difference, which for c would be 1 - 9 = -8. Both values fit the
  // negated count of bytes left from the first mismatch: index 3 leaves 1, index 0 leaves 4.
  EXPECT_EQ(boot::mem_compare(a, b, 4), -1);
  EXPECT_EQ(boot::mem_compare(a, c, 4), -4);
  EXPECT_EQ(boot::mem_compare(a, a, 4), 0);
  boot::mem_fill(a, 0x5a, 3);
  EXPECT_EQ(a[2], 0x5a);
  EXPECT_EQ(a[3], 4);
  boot::mem_zero(a, 4);
  EXPECT_EQ(a[3], 0);
  boot::mem_copy(a, b, 4);
  EXPECT_EQ(a[3], 5);
  EXPECT_EQ(boot::dram_range_check(0xc0000000u, 0xc7ffffffu), 0);
  EXPECT_EQ(boot::dram_range_check(0xc0000000u, 0xc8000000u), -1);
  EXPECT_EQ(boot::dram_range_check(0xbfffffffu, 0xc0000000u), -1);
  EXPECT_EQ(boot::str_len("abc"), 3);
  EXPECT_EQ(boot::str_compare("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(boot::str_ncompare("abcx", "abcy", 3), 0);
  EXPECT_EQ(boot::str_ncompare("ab", "ab", 10), 0);
  char d[8];
  std::memset(d, 'x', sizeof d);
  // The returned pointer lies one past the terminator: two letters and the NUL make d + 3.
  char* end = boot::str_copy_n(d, "hi", 8);
  EXPECT_EQ(end, d + 3);
  EXPECT_STREQ(d, "hi");
  // The size counts the terminator, so 4 keeps three letters.
  boot::str_copy_term(d, "truncated", 4);
  EXPECT_STREQ(d, "tru");
}

TEST(BootSupport, JoinedArgumentsStayInsideTheBuffer) {
  char w1[] = "console=ttyS0", w2[] = "root=/dev/ram", w3[] = "quiet";
  char* words[] = {w1, w2, w3};
  struct Case {
    int size;
    const char* text;
  };
  // The size includes the terminator: 20 leaves 19 characters, which cut the second word after
  // "root=". Size 15 has room for the separator but for no letter after it, so no trailing space
  // is left.
  for (Case c : {Case{64, "console=ttyS0 root=/dev/ram quiet"}, Case{20, "console=ttyS0 root="},
                 Case{14, "console=ttyS0"}, Case{15, "console=ttyS0"}, Case{5, "cons"}}) {
    // Eight guard bytes follow the stated size and must keep their '#'.
    std::vector<char> buf(static_cast<std::size_t>(c.size) + 8, '#');
    boot::str_join_args(buf.data(), c.size, 3, words);
    EXPECT_EQ(std::string(buf.data()), c.text) << c.size;
    for (std::size_t i = static_cast<std::size_t>(c.size); i < buf.size(); ++i)
      ASSERT_EQ(buf[i], '#') << "written past the buffer of " << c.size;
  }
  char one[4] = "zz";
  boot::str_join_args(one, 4, 0, words);
  EXPECT_STREQ(one, "");
}

TEST(BootSupport, ParseNumber) {
  struct Case {
    const char* text;
    int rc;
    std::uint32_t value;
  };
  // On failure the value holds what was read before the refused character. "0x1F" stops at the
  // upper-case F with 1, and 4294967296 stops before its last digit with 429496729, as the next
  // step would not fit 32 bits. Leading zeros don't count towards overflow, and an empty number is
  // a valid 0.
  const Case cases[] = {{"0x1f", 0, 31},   {"0x1F", -1, 1},       {"12a", -1, 12}, {"0x", 0, 0},
                        {"", 0, 0},        {"4294967295", 0, ~0u}, {"0xc0100000", 0, 0xc0100000u},
                        {"-1", -1, 0},     {"0xffffffff", 0, ~0u}, {"0x100000000", -1, 0x10000000u},
                        {"4294967296", -1, 429496729u}, {"0x1c0100000", -1, 0x1c010000u},
                        {"4294967408", -1, 429496740u}, {"0x00000000ffffffff", 0, ~0u}};
  for (const Case& c : cases) {
    // No case expects 77, so every call must store a value, even one that fails.
    std::uint32_t v = 77;
    EXPECT_EQ(boot::parse_number(c.text, &v), c.rc) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

}  // namespace
