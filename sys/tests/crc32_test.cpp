// CRC-32 against its check value and against zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "sys/crc32.h"

namespace {

TEST(Crc32, CheckValueAndEmptyBuffer) {
  EXPECT_EQ(crc32_calc("123456789", 9), 0xcbf43926u);
  EXPECT_EQ(crc32_calc("", 0), 0u);
  // An empty update must return the running value untouched, because the pieces in the random test
  // below may have length 0.
  EXPECT_EQ(crc32_update("abc", 0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(crc32_finish(0xffffffffu), 0u);
}

TEST(Crc32, RandomBuffersMatchZlibWholeAndInPieces) {
  std::mt19937 rng(115);
  for (int round = 0; round < 200; ++round) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 70000)(rng);
    std::vector<std::uint8_t> buf(n);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    // zlib hands back its starting value when given Z_NULL, so the outer call covers the whole
    // buffer in one step.
    uLong want = crc32(crc32(0L, Z_NULL, 0), buf.data(), static_cast<uInt>(n));
    ASSERT_EQ(crc32_calc(buf.data(), static_cast<UW>(n)), want) << n;
    // The same data in random pieces.
    UW c = 0xffffffffu;
    std::size_t at = 0;
    while (at < n) {
      // The minimum keeps the last piece inside the buffer; a draw of 0 leaves the position
      // unchanged and simply draws again.
      std::size_t k = std::min(n - at, std::uniform_int_distribution<std::size_t>(0, 5000)(rng));
      c = crc32_update(buf.data() + at, static_cast<UW>(k), c);
      at += k;
    }
    ASSERT_EQ(crc32_finish(c), want) << n;
  }
}

}  // namespace
