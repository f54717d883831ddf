// The image file's read-ahead and write-behind: the same reads and writes on
// a buffered and an unbuffered image give the same bytes to the reader at
// every step, and the same file at every sync and flush.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "board/imagefile.h"
#include "sim/sim.h"
#include "test_support/card_image.h"

namespace {

constexpr std::uint64_t kSize = 3u << 20;

struct Pair {
  std::string path_a = tsup::temp_path("image_buffered.img");
  std::string path_b = tsup::temp_path("image_direct.img");
  board::ImageFile a, b;

  Pair() {
    std::remove(path_a.c_str());
    std::remove(path_b.c_str());
    std::string e;
    EXPECT_TRUE(a.open(path_a, kSize, &e)) << e;
    EXPECT_TRUE(b.open(path_b, kSize, &e)) << e;
    b.set_buffered(false);
  }
  ~Pair() {
    std::remove(path_a.c_str());
    std::remove(path_b.c_str());
  }
  void expect_same_files(const char* when) {
    EXPECT_TRUE(tsup::read_file(path_a) == tsup::read_file(path_b)) << when;
  }
};

void walk(std::uint32_t seed);

TEST(ImageFile, BufferedImageReadsAndLeavesWhatAnUnbufferedOneDoes) {
  sim::World w;
  for (std::uint32_t seed : {77u, 1234u, 99991u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    walk(seed);
    if (::testing::Test::HasFailure()) return;
  }
}

void walk(std::uint32_t seed) {
  Pair p;
  std::uint32_t rng = seed;
  auto next = [&rng](std::uint32_t n) {
    rng = rng * 1664525u + 1013904223u;
    return (rng >> 8) % n;
  };
  std::vector<std::uint8_t> data(2u << 20), got_a, got_b;
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 511);
  std::uint64_t cursor = 0;
  for (int step = 0; step < 1500; ++step) {
    // Mostly runs of blocks that continue one another, as a card's
    // multiple-block commands give, with jumps, rewrites, odd lengths, the
    // end of the file and beyond it.
    std::uint64_t off = next(4) == 0 ? next(kSize / 512 + 64) * 512 : cursor;
    if (next(16) == 0) off += next(512);
    std::size_t len = next(16) == 0 ? next(3u << 19) + 1 : 512 * (1 + next(8));
    if (off > kSize + 8192) off = kSize - 1024;
    switch (next(10)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::size_t from = next(static_cast<std::uint32_t>(data.size() - len));
        p.a.write(off, data.data() + from, len);
        p.b.write(off, data.data() + from, len);
        break;
      }
      case 4:
        if (next(4) == 0) {
          p.a.zero(off, len);
          p.b.zero(off, len);
          break;
        }
        [[fallthrough]];
      default: {
        std::uint64_t ahead = next(2) ? len : next(3u << 19);
        got_a.assign(len, 0xee);
        got_b.assign(len, 0xdd);
        p.a.read(off, got_a.data(), len, ahead);
        p.b.read(off, got_b.data(), len, ahead);
        ASSERT_TRUE(got_a == got_b) << "step " << step << " read at " << off << " of " << len;
        break;
      }
    }
    cursor = off + len;
    if (next(100) == 0) {
      p.a.sync();
      p.expect_same_files("after a sync");
      if (::testing::Test::HasFailure()) return;
    }
  }
  // A fatal stop writes out what is held back.
  board::ImageFile::flush_all();
  p.expect_same_files("after flush_all");
}

TEST(ImageFile, ContiguousWritesReachTheFileTogetherAndASyncSeesOutsideChanges) {
  sim::World w;
  Pair p;
  std::vector<std::uint8_t> block(512, 0x5a), back(512);
  p.a.write(4096, block.data(), 512);
  p.a.write(4608, block.data(), 512);
  // Held back: the file does not have them until a sync.
  EXPECT_EQ(tsup::read_file(p.path_a, 4096, 1), std::vector<std::uint8_t>{0});
  p.a.read(4096, back.data(), 512);  // a read of held-back bytes writes them out first
  EXPECT_EQ(back, block);
  EXPECT_EQ(tsup::read_file(p.path_a, 4608, 1), std::vector<std::uint8_t>{0x5a});
  // The read-ahead serves what it fetched until a sync.
  p.a.read(0, back.data(), 512, 1u << 20);
  {
    std::fstream f(p.path_a, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1024);
    f.put(static_cast<char>(0x77));
  }
  p.a.sync();
  std::vector<std::uint8_t> one(1);
  p.a.read(1024, one.data(), 1, 1u << 20);
  EXPECT_EQ(one[0], 0x77);
}

}  // namespace
