// The SD host controller with the board's cards, walked by a test-side
// driver: initialisation, SDMA transfers checked against the image file,
// timing, card states and status, and the injected faults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "board/cardslots.h"
#include "sd_driver.h"

namespace {

using namespace sdtest;
using board::CardKind;

constexpr std::uint64_t kMiB = 1ull << 20;

struct KindCase {
  CardKind kind;
  std::uint64_t size;
  std::uint64_t capacity;  // what the card reports
  bool block_addressed;
  std::uint32_t ocr;       // ready OCR
};

const KindCase kKinds[] = {
    {CardKind::Sdhc, 64 * kMiB, 64 * kMiB, true, 0xc0ff8000u},
    {CardKind::Sdsc, 64 * kMiB, 64 * kMiB, false, 0x80ff8000u},
    {CardKind::Mmc, 64 * kMiB, 64 * kMiB, false, 0x80ff8080u},
    {CardKind::Mmc, 3072 * kMiB, 3072 * kMiB, true, 0xc0ff8080u},
    {CardKind::Sdsc, 1536 * kMiB, 1536 * kMiB, false, 0x80ff8000u},
};

std::string name(const KindCase& k) {
  return board::card_kind_name(k.kind) + std::string(" ") + std::to_string(k.size >> 20) + " MiB";
}

// Resets the controller and initialises the card the way its kind wants.
::testing::AssertionResult init(Driver& d, CardKind kind) {
  d.reset();
  std::string why;
  if (kind == CardKind::Mmc ? d.init_mmc(&why) : d.init_sd(&why)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why;
}

TEST(SdCard, EveryKindInitialisesAndReportsItsImageSize) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(name(k));
    CardBoard cb(temp_path("img"), k.kind, k.size);
    ASSERT_TRUE(cb.ok) << cb.error;
    Driver d;
    ASSERT_TRUE(init(d, k.kind));
    EXPECT_EQ(d.info.ocr, k.ocr);
    EXPECT_EQ(d.info.capacity, k.capacity);
    EXPECT_EQ(d.info.block_addressed, k.block_addressed);
    EXPECT_EQ(cb.card().capacity(), k.capacity);
    EXPECT_EQ(d.info.cid[3] >> 16, 0x4cu) << "manufacturer id in CID bits 127..120";
    std::uint32_t st = d.card_status();
    EXPECT_EQ((st >> 9) & 0xf, 4u) << "transfer state";
    EXPECT_EQ(st & 0xfff9e000u, 0u) << "no error bit";
    EXPECT_EQ(cb.card().bus_width(), k.kind == CardKind::Mmc ? 8 : 4);
  }
}

TEST(SdCard, Sd1xCardIgnoresCmd8AndAnSdhcCardWaitsForHostCapacitySupport) {
  {
    CardBoard cb(temp_path("sd1"), CardKind::Sdsc);
    Driver d;
    d.reset();
    d.cmd(0, 0, kNoResp);
    EXPECT_TRUE(d.cmd(8, 0x1aa, kR1) & kErrCmdTimeout);
  }
  {
    // Without HCS the high-capacity card never leaves its busy state.
    CardBoard cb(temp_path("hc"), CardKind::Sdhc);
    Driver d;
    d.reset();
    d.cmd(0, 0, kNoResp);
    ASSERT_FALSE(d.cmd(8, 0x1aa, kR1) & kErrors);
    for (int i = 0; i < 300; ++i) {
      ASSERT_FALSE(d.acmd(41, 0x00ff8000u, kR3) & kErrors);
      ASSERT_FALSE(d.resp(0) & 0x80000000u) << "ready after " << i << " ms";
      d.sleep(sim::kMs);
    }
    ASSERT_FALSE(d.acmd(41, 0x40ff8000u, kR3) & kErrors);
    EXPECT_EQ(d.resp(0), 0xc0ff8000u);
  }
}

// The boot programs' polled driver: fixed command words, the slowest clock,
// ACMD41 repeated with an empty voltage window once the card has started.
TEST(SdCard, BootProgramSequenceInitialisesEveryKind) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(name(k));
    CardBoard cb(temp_path("img"), k.kind, k.size);
    write_file(cb.path, 0, pattern(1024, 12));
    Driver d;
    writel(kRct + 0x0c, 0x01000009u);
    d.w8(0x2f, 1);
    while (d.r8(0x2f)) {
    }
    d.w8(0x29, 0x0f);
    d.w8(0x2e, 0x0e);
    d.w16(0x2c, 0x8005);
    while (!(d.r16(0x2c) & 2)) {
    }
    d.w16(0x34, 0x1cf);
    d.w16(0x38, 0x1cf);
    d.w16(0x36, 0x1ff);
    d.w16(0x3a, 0x1ff);
    ASSERT_EQ(d.r32(0x24) & (1u << 16), 1u << 16) << "card inserted";
    auto word = [&](std::uint16_t w, std::uint32_t arg) { return d.cmd(w >> 8, arg, w & 0xff) & kErrors; };
    ASSERT_EQ(word(0x0000, 0), 0u);
    bool hc = word(0x081a, 0x1aa) == 0;
    if (!hc) word(0x0000, 0);
    bool mmc = word(0x371a, 0) != 0 || word(0x2902, 0x00ff0000u | (hc ? 1u << 30 : 0)) != 0;
    std::uint32_t ocr = 0;
    for (int i = 0; i < 3000; ++i) {
      if (mmc) {
        if (i == 0) word(0x0000, 0);
        ASSERT_EQ(word(0x0102, 0x40ff0000u), 0u);
      } else {
        ASSERT_EQ(word(0x371a, 0), 0u);
        ASSERT_EQ(word(0x2902, hc ? 1u << 30 : 0), 0u);
      }
      ocr = d.resp(0);
      if (ocr & 0x80000000u) break;
      d.sleep(sim::kMs);
    }
    ASSERT_TRUE(ocr & 0x80000000u);
    EXPECT_EQ(mmc, k.kind == CardKind::Mmc);
    bool high_capacity = (ocr >> 30) & 1;
    EXPECT_EQ(high_capacity, k.block_addressed);
    ASSERT_EQ(word(0x0209, 0), 0u);
    std::uint32_t rca = mmc ? 1 : 0;
    ASSERT_EQ(word(0x031a, rca << 16), 0u);
    if (!mmc) rca = d.resp(0) >> 16;
    ASSERT_EQ(word(0x0909, rca << 16), 0u);
    d.w8(0x28, 0);
    ASSERT_EQ(word(0x0d1a, rca << 16), 0u);
    ASSERT_EQ(word(0x071b, rca << 16), 0u);
    if (!mmc) {
      word(0x371a, rca << 16);
      ASSERT_EQ(word(0x2a1a, 0), 0u);
      word(0x371a, rca << 16);
      ASSERT_EQ(word(0x061a, 2), 0u);
      d.w8(0x28, 2);
    }
    ASSERT_EQ(word(0x101a, 512), 0u);
    d.w16(0x2c, d.r16(0x2c) & ~5);
    d.w16(0x2c, 0x0105);  // 24 MHz
    while (!(d.r16(0x2c) & 2)) {
    }
    std::uint32_t st = d.data(17, 0, true, 0xc0200000u, 512, 1, false);
    EXPECT_EQ(st & kErrors, 0u);
    st = d.data(18, 0, true, 0xc0200400u, 512, 2, true);
    EXPECT_EQ(st & kErrors, 0u);
    EXPECT_EQ(dram_get(0xc0200400u, 1024), pattern(1024, 12));
  }
}

// Transfers of every card kind against the image file, across the DMA
// window boundaries.
TEST(SdCard, BlocksMatchTheImageByteForByte) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(name(k));
    CardBoard cb(temp_path("img"), k.kind, k.size);
    Driver d;
    ASSERT_TRUE(init(d, k.kind));
    // Image -> memory: one block, then 300 blocks into a buffer that
    // crosses a 512 KiB boundary.
    auto img = pattern(300 * 512, 7);
    std::uint64_t first = k.capacity / 512 - 400;
    write_file(cb.path, first * 512, img);
    const std::uint32_t one = 0xc0200000u;
    EXPECT_EQ(d.data(17, d.address(first + 5), true, one, 512, 1, false) & kErrors, 0u);
    EXPECT_EQ(dram_get(one, 512), std::vector<std::uint8_t>(img.begin() + 5 * 512, img.begin() + 6 * 512));
    const std::uint32_t buf = 0xc0280000u - 100 * 512;
    d.boundary_stops = 0;
    std::uint32_t st = d.data(18, d.address(first), true, buf, 512, 300, true);
    EXPECT_EQ(st & kErrors, 0u);
    EXPECT_TRUE(st & kXferComplete);
    EXPECT_EQ(d.boundary_stops, 1u);
    EXPECT_EQ(dram_get(buf, img.size()), img);
    EXPECT_EQ(d.r16(0x06), 0u) << "block count counted down";
    EXPECT_EQ(cb.card().blocks_written(), 0u) << "reads wear nothing";

    // Memory -> image: single and multiple writes.
    auto out = pattern(260 * 512, 11);
    dram_put(0xc0400000u, out);
    EXPECT_EQ(d.data(24, d.address(10), false, 0xc0400000u, 512, 1, false) & kErrors, 0u);
    const std::uint32_t wbuf = 0xc0480000u - 3 * 512;
    dram_put(wbuf, out);
    st = d.data(25, d.address(100), false, wbuf, 512, 260, true);
    EXPECT_EQ(st & kErrors, 0u);
    EXPECT_EQ(read_file(cb.path, 10 * 512, 512), std::vector<std::uint8_t>(out.begin(), out.begin() + 512));
    EXPECT_EQ(read_file(cb.path, 100 * 512, out.size()), out);
    EXPECT_EQ(read_file(cb.path, 360 * 512, 512), std::vector<std::uint8_t>(512, 0)) << "nothing beyond the write";
    EXPECT_EQ(cb.card().blocks_written(), 261u) << "the wear counts every block written";
    EXPECT_EQ((d.card_status() >> 9) & 0xf, 4u);
  }
}

TEST(SdCard, ReadingTheLastBlocksEndsCleanlyAndReportsOutOfRangeAfterTheStop) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  ASSERT_TRUE(init(d, CardKind::Sdhc));
  std::uint32_t last = static_cast<std::uint32_t>(cb.card().capacity() / 512) - 2;
  std::uint32_t st = d.data(18, last, true, 0xc0200000u, 512, 2, true);
  EXPECT_EQ(st & kErrors, 0u);
  EXPECT_TRUE(st & kXferComplete);
  EXPECT_EQ((d.resp(0) >> 9) & 0xf, 4u) << "CMD18 was taken in the transfer state";
  EXPECT_EQ((d.resp(3) >> 9) & 0xf, 5u) << "auto CMD12's response in register 3: data state";
  EXPECT_EQ(d.resp(3) & 0x80000000u, 0u);
  std::uint32_t s1 = d.card_status();
  EXPECT_TRUE(s1 & 0x80000000u) << "OUT_OF_RANGE after the stop";
  EXPECT_EQ(d.card_status() & 0x80000000u, 0u) << "cleared once read";
  // A read that starts beyond the end is refused in its response and sends
  // nothing: the data line times out.
  st = d.data(17, last + 2, true, 0xc0200000u, 512, 1, false, 7, 0);
  EXPECT_TRUE(st & kErrDataTimeout);
  EXPECT_TRUE(d.resp(0) & 0x80000000u);
}

TEST(SdHostDma, BoundaryStopHoldsTheTransferUntilTheNextAddressIsWritten) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  ASSERT_TRUE(init(d, CardKind::Sdhc));
  auto img = pattern(16 * 512, 3);
  write_file(cb.path, 0, img);
  // 4 KiB boundary (code 0), buffer 1 KiB below one: the stop comes after
  // two blocks and the controller gives the boundary address back.
  const std::uint32_t buf = 0xc0301000u - 1024;
  d.ack_all();
  d.w32(0x00, buf);
  d.w16(0x04, 0x0000 | 512);
  d.w16(0x06, 16);
  d.w32(0x08, 0);
  d.w16(0x0c, 0x37);
  d.w16(0x0e, 18 << 8 | kData | kR1);
  std::uint32_t st = d.wait(kDmaInt);
  ASSERT_TRUE(st & kDmaInt);
  EXPECT_EQ(d.r32(0x00), 0xc0301000u);
  EXPECT_TRUE(d.r32(0x24) & 2) << "DAT inhibit while stopped";
  sim::Time stopped = sim::now();
  d.sleep(50 * sim::kMs);
  EXPECT_FALSE(d.r32(0x30) & kXferComplete) << "nothing moves while the DMA waits";
  EXPECT_EQ(dram_get(buf, 1024), std::vector<std::uint8_t>(img.begin(), img.begin() + 1024));
  // Continue somewhere else: the rest lands at the new address, stopping
  // at each 4 KiB boundary of it.
  const std::uint32_t rest = 0xc0380000u;
  d.w16(0x30, kDmaInt);
  d.w32(0x00, rest);
  unsigned stops = 0;
  for (;;) {
    st = d.wait(kDmaInt | kXferComplete);
    if (st & kDmaInt) {
      ++stops;
      d.w16(0x30, kDmaInt);
      d.w32(0x00, d.r32(0x00));
      continue;
    }
    break;
  }
  EXPECT_TRUE(st & kXferComplete);
  EXPECT_EQ(st & kErrors, 0u);
  EXPECT_EQ(stops, 1u) << "14 blocks = 7 KiB: one more 4 KiB boundary";
  EXPECT_EQ(dram_get(rest, 14 * 512), std::vector<std::uint8_t>(img.begin() + 1024, img.end()));
  EXPECT_GT(sim::now(), stopped + 50 * sim::kMs);
}

TEST(SdHostDma, WriteStopsAtTheBoundaryBeforeFetchingAcrossIt) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  ASSERT_TRUE(init(d, CardKind::Sdhc));
  // A block that straddles the boundary: half of it is fetched, then the
  // DMA waits.
  auto out = pattern(4 * 512, 5);
  const std::uint32_t buf = 0xc0501000u - 768;
  dram_put(buf, out);
  d.boundary_stops = 0;
  std::uint32_t st = d.data(25, 40, false, buf, 512, 4, true, 0);
  EXPECT_EQ(st & kErrors, 0u);
  EXPECT_EQ(d.boundary_stops, 1u);
  EXPECT_EQ(read_file(cb.path, 40 * 512, out.size()), out);
}

// Virtual-time throughput of large transfers follows the bus clock and
// width; a class 10 card writes 10-20 MB/s on a 4-bit bus.
TEST(SdCard, ThroughputFollowsTheBusClockAndWidth) {
  struct Case {
    const char* what;
    std::uint32_t khz;
    bool hs;
    int width;
    bool read;
    double min_mbs, max_mbs;
  } cases[] = {
      {"write 24 MHz 4-bit", 25000, false, 4, false, 10, 12.5},
      {"read 24 MHz 4-bit", 25000, false, 4, true, 10.5, 12.5},
      {"write 48 MHz 4-bit high speed", 50000, true, 4, false, 16, 20},
      {"read 48 MHz 4-bit high speed", 50000, true, 4, true, 20, 25},
      {"write 24 MHz 1-bit", 25000, false, 1, false, 2.6, 3.1},
      {"write 375 kHz 4-bit", 400, false, 4, false, 0.15, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CardBoard cb(temp_path("img"), CardKind::Sdhc);
    Driver d;
    ASSERT_TRUE(init(d, CardKind::Sdhc));
    if (c.width == 1) {
      ASSERT_EQ(d.acmd(6, 0, kR1) & kErrors, 0u);
      d.set_width(1);
    }
    if (c.hs) {
      ASSERT_EQ(d.data(6, 0x80fffff1u, true, 0xc0100000u, 64, 1, false) & kErrors, 0u);
    }
    d.set_clock(c.khz);
    const unsigned chunk = c.khz < 1000 ? 64 : 1024;  // blocks per command
    const unsigned chunks = c.khz < 1000 ? 2 : 8;
    sim::Time t0 = sim::now();
    for (unsigned i = 0; i < chunks; ++i)
      ASSERT_EQ(d.data(c.read ? 18 : 25, i * chunk, c.read, 0xc1000000u, 512, chunk, true) & kErrors, 0u);
    double secs = static_cast<double>(sim::now() - t0) / 1e9;
    double mbs = chunks * chunk * 512.0 / 1e6 / secs;
    EXPECT_GE(mbs, c.min_mbs);
    EXPECT_LE(mbs, c.max_mbs);
  }
}

TEST(SdCard, SameAccessesAtTheSameTimesGiveTheSameAnswers) {
  auto run = [](std::vector<std::uint32_t>* log) {
    CardBoard cb(temp_path("img"), CardKind::Sdhc);
    sim::world().faults().arm_random("card.data_crc", 50000, 9);
    Driver d;
    ASSERT_TRUE(init(d, CardKind::Sdhc));
    for (unsigned i = 0; i < 20; ++i) {
      log->push_back(d.data(i % 2 ? 25 : 18, i * 64, i % 2 == 0, 0xc1000000u, 512, 64, true));
      log->push_back(static_cast<std::uint32_t>(sim::now() / 1000));
      d.w8(0x2f, 6);  // lines reset after whatever happened
      d.cmd(12, 0, kR1b);
    }
  };
  std::vector<std::uint32_t> a, b;
  run(&a);
  run(&b);
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------- states

TEST(SdCard, IllegalCommandGetsNoAnswerAndIsReportedOnceInTheNextResponse) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  ASSERT_TRUE(init(d, CardKind::Sdhc));
  ASSERT_EQ(d.cmd(7, 0, kR1b) & kErrCmdTimeout, kErrCmdTimeout) << "deselect: no card answers";
  EXPECT_TRUE(d.cmd(17, 0, kR1) & kErrCmdTimeout) << "CMD17 in the stand-by state";
  std::uint32_t s = d.card_status();
  EXPECT_TRUE(s & (1u << 22)) << "ILLEGAL_COMMAND";
  EXPECT_EQ((s >> 9) & 0xf, 3u) << "stand-by";
  EXPECT_FALSE(d.card_status() & (1u << 22));
  // A command for another card's address gets no answer either.
  EXPECT_TRUE(d.cmd(13, (d.info.rca + 1u) << 16, kR1) & kErrCmdTimeout);
}

TEST(SdCard, ByteAddressedCardChecksAlignmentAndBlockLength) {
  CardBoard cb(temp_path("img"), CardKind::Sdsc);
  Driver d;
  ASSERT_TRUE(init(d, CardKind::Sdsc));
  struct Case {
    unsigned cmd;
    std::uint32_t arg;
    std::uint32_t error;  // status bit in the response
  } cases[] = {
      {17, 100, 1u << 30},            // ADDRESS_ERROR: crosses a block
      {24, 256, 1u << 30},            // writes must be aligned
      {17, 64u << 20, 1u << 31},      // OUT_OF_RANGE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    std::uint32_t st = d.data(c.cmd, c.arg, c.cmd == 17, 0xc0200000u, 512, 1, false, 7, 0);
    EXPECT_TRUE(st & kErrDataTimeout) << "no data follows a refused command";
    EXPECT_TRUE(d.resp(0) & c.error);
    d.w8(0x2f, 6);
    if (c.cmd == 24) d.cmd(12, 0, kR1b);
  }
  // Partial reads inside a block are allowed on an SD 1.x card.
  write_file(cb.path, 1000, pattern(24, 1));
  ASSERT_EQ(d.cmd(16, 24, kR1) & kErrors, 0u);
  EXPECT_EQ(d.data(17, 1000, true, 0xc0200000u, 24, 1, false) & kErrors, 0u);
  EXPECT_EQ(dram_get(0xc0200000u, 24), pattern(24, 1));
  ASSERT_EQ(d.cmd(16, 2048, kR1) & kErrors, 0u);
  EXPECT_TRUE(d.resp(0) & (1u << 29)) << "BLOCK_LEN_ERROR";
}

TEST(SdCard, EraseZeroesTheRangeAndChecksTheSequence) {
  for (CardKind kind : {CardKind::Sdhc, CardKind::Mmc}) {
    SCOPED_TRACE(board::card_kind_name(kind));
    CardBoard cb(temp_path("img"), kind);
    Driver d;
    ASSERT_TRUE(init(d, kind));
    write_file(cb.path, 0, pattern(4 * kMiB, 2));
    unsigned start = kind == CardKind::Mmc ? 35 : 32;
    // Erase blocks 1024..2047: MMC erases whole 512 KiB groups.
    ASSERT_EQ(d.cmd(start, d.address(1024), kR1) & kErrors, 0u);
    ASSERT_EQ(d.cmd(start + 1, d.address(2047), kR1) & kErrors, 0u);
    sim::Time t0 = sim::now();
    ASSERT_EQ(d.cmd(38, 0, kR1b) & kErrors, 0u);
    EXPECT_GT(sim::now() - t0, sim::kMs) << "busy while erasing";
    auto before = pattern(4 * kMiB, 2);
    EXPECT_EQ(read_file(cb.path, 1024 * 512, 512 * 1024), std::vector<std::uint8_t>(512 * 1024, 0));
    EXPECT_EQ(read_file(cb.path, 1023 * 512, 512),
              std::vector<std::uint8_t>(before.begin() + 1023 * 512, before.begin() + 1024 * 512));
    EXPECT_EQ(read_file(cb.path, 2048 * 512, 512),
              std::vector<std::uint8_t>(before.begin() + 2048 * 512, before.begin() + 2049 * 512));
    // CMD38 alone is out of sequence; another command between resets it.
    d.cmd(38, 0, kR1b);
    EXPECT_TRUE(d.resp(0) & (1u << 28)) << "ERASE_SEQ_ERROR";
    d.cmd(start, d.address(8), kR1);
    d.cmd(16, 512, kR1);
    EXPECT_TRUE(d.resp(0) & (1u << 13)) << "ERASE_RESET";
  }
}

TEST(SdCard, PasswordLocksTheCardAcrossAPowerCycle) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  std::string why;
  ASSERT_TRUE(init(d, CardKind::Sdhc));
  auto lock_block = [&](std::uint8_t flags, const std::string& pwd) {
    std::vector<std::uint8_t> blk = {flags, static_cast<std::uint8_t>(pwd.size())};
    blk.insert(blk.end(), pwd.begin(), pwd.end());
    EXPECT_EQ(d.cmd(16, static_cast<std::uint32_t>(blk.size()), kR1) & kErrors, 0u);
    dram_put(0xc0200000u, blk);
    EXPECT_EQ(d.data(42, 0, false, 0xc0200000u, static_cast<unsigned>(blk.size()), 1, false) & kErrors, 0u);
    std::uint32_t status = d.card_status();
    d.cmd(16, 512, kR1);
    return status;
  };
  EXPECT_EQ(lock_block(1, "abcd") & 0x03000000u, 0u);  // set the password
  // Power off long enough for the card to lose its supply.
  d.w8(0x29, 0);
  d.sleep(5 * sim::kMs);
  d.w8(0x29, 0x0f);
  d.set_clock(400);
  d.set_width(1);
  ASSERT_TRUE(d.init_sd(&why)) << why;
  EXPECT_TRUE(d.card_status() & (1u << 25)) << "CARD_IS_LOCKED at power-up";
  EXPECT_TRUE(d.data(17, 0, true, 0xc0200000u, 512, 1, false, 7, 0) & kErrCmdTimeout) << "reads are illegal";
  EXPECT_TRUE(lock_block(0, "abce") & (1u << 24)) << "LOCK_UNLOCK_FAILED";
  EXPECT_EQ(lock_block(0, "abcd") & 0x03000000u, 0u) << "unlocked";
  EXPECT_EQ(d.data(17, 0, true, 0xc0200000u, 512, 1, false) & kErrors, 0u);
  EXPECT_EQ(lock_block(2, "abcd") & 0x03000000u, 0u);  // clear it
  EXPECT_TRUE(lock_block(4, "abcd") & (1u << 24)) << "no password to lock with";
}

TEST(SdCard, HighSpeedSwitchStatusAndTheClockLimit) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  ASSERT_TRUE(init(d, CardKind::Sdhc));
  // Above 25 MHz in default speed the card cannot read the commands.
  d.set_clock(50000);
  EXPECT_TRUE(d.cmd(13, std::uint32_t{d.info.rca} << 16, kR1) & kErrCmdTimeout);
  d.set_clock(25000);
  EXPECT_TRUE(d.card_status() & (1u << 23)) << "COM_CRC_ERROR of the missed command";
  // Check mode: group 1 offers default and high speed.
  ASSERT_EQ(d.data(6, 0x00fffff1u, true, 0xc0200000u, 64, 1, false) & kErrors, 0u);
  auto s = dram_get(0xc0200000u, 64);
  EXPECT_EQ(s[12], 0x80);
  EXPECT_EQ(s[13], 0x03);
  EXPECT_EQ(s[16] & 0x0f, 1) << "function 1 can be switched to";
  EXPECT_EQ(s[17], 1) << "data structure version";
  EXPECT_FALSE(cb.card().high_speed()) << "check mode switches nothing";
  sim::world().faults().arm("card.switch_busy");
  ASSERT_EQ(d.data(6, 0x80fffff1u, true, 0xc0200000u, 64, 1, false) & kErrors, 0u);
  s = dram_get(0xc0200000u, 64);
  EXPECT_EQ(s[16] & 0x0f, 0x0f);
  EXPECT_EQ(s[29] & 0x02, 0x02) << "function 1 busy";
  EXPECT_FALSE(cb.card().high_speed());
  ASSERT_EQ(d.data(6, 0x80fffff1u, true, 0xc0200000u, 64, 1, false) & kErrors, 0u);
  EXPECT_TRUE(cb.card().high_speed());
  ASSERT_EQ(d.cmd(7, 0, kR1b) & kErrCmdTimeout, kErrCmdTimeout);
  ASSERT_EQ(d.cmd(9, std::uint32_t{d.info.rca} << 16, kR2) & kErrors, 0u);
  EXPECT_EQ(d.resp(2) >> 24, 0x5au) << "TRAN_SPEED 50 MHz";
  ASSERT_EQ(d.cmd(7, std::uint32_t{d.info.rca} << 16, kR1b) & kErrors, 0u);
  d.set_clock(50000);
  EXPECT_EQ(d.data(18, 0, true, 0xc0200000u, 512, 8, true) & kErrors, 0u);
}

TEST(SdCard, BusWidthMismatchCorruptsTheData) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  ASSERT_TRUE(init(d, CardKind::Sdhc));
  d.set_width(1);  // the card still drives four lines
  EXPECT_TRUE(d.data(17, 0, true, 0xc0200000u, 512, 1, false) & kErrDataCrc);
  EXPECT_TRUE(d.data(24, 0, false, 0xc0200000u, 512, 1, false) & kErrDataCrc);
  d.set_width(4);
  EXPECT_EQ(d.data(17, 0, true, 0xc0200000u, 512, 1, false) & kErrors, 0u);
  // The SD status and SCR tell the width and the SD version.
  ASSERT_EQ(d.acmd(13, 0, kR1) & kErrors, 0u) << "ACMD13 without a data phase";
  EXPECT_EQ((d.card_status() >> 9) & 0xf, 4u) << "its data went nowhere; back in transfer";
  ASSERT_EQ(d.cmd(55, std::uint32_t{d.info.rca} << 16, kR1) & kErrors, 0u);
  EXPECT_TRUE(d.resp(0) & (1u << 5)) << "APP_CMD";
  ASSERT_EQ(d.data(51, 0, true, 0xc0200000u, 8, 1, false) & kErrors, 0u);
  auto scr = dram_get(0xc0200000u, 8);
  EXPECT_EQ(scr[0] & 0x0f, 2) << "SD 2.00";
  EXPECT_EQ(scr[1] & 0x0f, 5) << "1- and 4-bit";
}

TEST(Mmc, BusTestsAndSwitchSetTheWidth) {
  struct Case {
    int width;
    const char* fault;
    bool ok;
  } cases[] = {{8, nullptr, true}, {4, nullptr, true}, {8, "card.bus_test", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    CardBoard cb(temp_path("img"), CardKind::Mmc);
    Driver d;
    d.reset();
    if (c.fault) sim::world().faults().arm(c.fault);
    std::string why;
    EXPECT_EQ(d.init_mmc(&why, c.width), c.ok) << why;
    if (!c.ok) {
      EXPECT_EQ(why, "bus test pattern");
      continue;
    }
    EXPECT_EQ(cb.card().bus_width(), c.width);
    EXPECT_TRUE(cb.card().high_speed());
    EXPECT_EQ(d.ext_csd[196], 0x03) << "CARD_TYPE";
    EXPECT_EQ(d.ext_csd[192], 3) << "EXT_CSD_REV";
    EXPECT_EQ(d.data(18, 0, true, 0xc0200000u, 512, 16, true) & kErrors, 0u);
    // An index that cannot be written: SWITCH_ERROR in the next status.
    ASSERT_EQ(d.cmd(6, 0x03c40100u, kR1b) & kErrors, 0u);
    EXPECT_TRUE(d.card_status() & (1u << 7));
  }
}

TEST(Mmc, SetBlockCountEndsTheTransferWithoutAStop) {
  CardBoard cb(temp_path("img"), CardKind::Mmc);
  Driver d;
  ASSERT_TRUE(init(d, CardKind::Mmc));
  auto out = pattern(8 * 512, 4);
  dram_put(0xc0200000u, out);
  ASSERT_EQ(d.cmd(23, 8, kR1) & kErrors, 0u);
  // Multiple blocks, counted, no auto CMD12.
  d.ack_all();
  d.w32(0x00, 0xc0200000u);
  d.w16(0x04, 0x7200);
  d.w16(0x06, 8);
  d.w32(0x08, 4096);
  d.w16(0x0c, 0x23);
  d.w16(0x0e, 25 << 8 | kData | kR1);
  EXPECT_EQ(d.wait(kXferComplete) & kErrors, 0u);
  d.sleep(10 * sim::kMs);
  EXPECT_EQ((d.card_status() >> 9) & 0xf, 4u) << "back in transfer by itself";
  EXPECT_EQ(read_file(cb.path, 4096, out.size()), out);
}

// ---------------------------------------------------------------- faults

TEST(SdCardFaults, EachFaultGivesTheErrorBitTheDriverMaps) {
  enum Op { Status, ReadOne, ReadMany, WriteMany };
  struct Case {
    const char* fault;
    Op op;
    std::uint32_t want;     // bits that must be set
    std::uint32_t absent;   // bits that must not be
  } cases[] = {
      {"card.cmd_timeout", Status, kErrCmdTimeout, kCmdComplete},
      {"card.cmd_crc", Status, kErrCmdCrc | kCmdComplete, 0},
      {"card.cmd_end_bit", Status, kErrCmdEndBit | kCmdComplete, 0},
      {"card.cmd_index", Status, kErrCmdIndex | kCmdComplete, 0},
      {"card.data_timeout", ReadOne, kErrDataTimeout, kXferComplete},
      {"card.data_crc", ReadOne, kErrDataCrc, kXferComplete},
      {"card.data_end_bit", ReadOne, kErrDataEndBit, kXferComplete},
      {"card.data_crc", WriteMany, kErrDataCrc, kXferComplete},
      {"card.data_timeout", WriteMany, kErrDataTimeout, kXferComplete},
      {"card.auto_stop", ReadMany, kErrAutoCmd12 | kXferComplete, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " op " + std::to_string(c.op));
    CardBoard cb(temp_path("img"), CardKind::Sdhc);
    // What a faulted block transfer must leave alone: the memory a read
    // would fill and the blocks a write would change.
    const auto on_card = pattern(8 * 512, 31);
    const std::vector<std::uint8_t> in_memory(8 * 512, 0xee);
    write_file(cb.path, 0, on_card);
    Driver d;
    ASSERT_TRUE(init(d, CardKind::Sdhc));
    dram_put(0xc0200000u, in_memory);
    sim::world().faults().arm(c.fault);
    std::uint32_t st = 0;
    switch (c.op) {
      case Status: {
        d.ack_all();
        d.w32(0x08, std::uint32_t{d.info.rca} << 16);
        d.w16(0x0e, 13 << 8 | kR1);
        st = d.wait(kCmdComplete);
        d.sleep(sim::kMs);
        st |= d.r32(0x30);
        break;
      }
      case ReadOne: st = d.data(17, 0, true, 0xc0200000u, 512, 1, false); break;
      case ReadMany: st = d.data(18, 0, true, 0xc0200000u, 512, 8, true); break;
      case WriteMany: st = d.data(25, 0, false, 0xc0200000u, 512, 8, true); break;
    }
    EXPECT_EQ(st & c.want, c.want);
    EXPECT_EQ(st & c.absent, 0u);
    if (c.want & kErrAutoCmd12) {
      EXPECT_EQ(d.r16(0x3c), 0x2u) << "auto CMD12 time-out";
    }
    EXPECT_FALSE(d.r32(0x24) & 3) << "both lines free after the error";
    EXPECT_EQ(sim::world().faults().hits(c.fault) > 0, true);
    if (c.op == ReadOne) {
      EXPECT_EQ(dram_get(0xc0200000u, 512), std::vector<std::uint8_t>(in_memory.begin(), in_memory.begin() + 512))
          << "a faulted read delivered its block";
    }
    if (c.op == WriteMany) {
      // The card may still hold written blocks back from the file.
      cb.card().image().sync();
      EXPECT_EQ(read_file(cb.path, 0, on_card.size()), on_card) << "a faulted write reached the card";
    }
  }
}

TEST(SdCardFaults, DataTimeOutFollowsTheTimeOutControl) {
  for (std::uint8_t tmo : {std::uint8_t{7}, std::uint8_t{0x0e}}) {
    CardBoard cb(temp_path("img"), CardKind::Sdhc);
    Driver d;
    ASSERT_TRUE(init(d, CardKind::Sdhc));
    sim::world().faults().arm("card.data_timeout");
    sim::Time t0 = sim::now();
    EXPECT_TRUE(d.data(17, 0, true, 0xc0200000u, 512, 1, false, 7, tmo) & kErrDataTimeout);
    // 2^(13 + n) clocks of the 48 MHz time-out clock.
    sim::Time expect = (sim::Time{1} << (13 + tmo)) * sim::kSec / 48000000;
    EXPECT_GE(sim::now() - t0, expect);
    EXPECT_LT(sim::now() - t0, expect + sim::kMs);
  }
}

TEST(SdCardFaults, LongBusyAfterAWriteHoldsTheDataLine) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  ASSERT_TRUE(init(d, CardKind::Sdhc));
  sim::world().faults().arm("card.write_busy");
  sim::Time t0 = sim::now();
  EXPECT_EQ(d.data(24, 0, false, 0xc0200000u, 512, 1, false) & kErrors, 0u);
  EXPECT_GE(sim::now() - t0, 800 * sim::kMs);
  EXPECT_EQ((d.card_status() >> 9) & 0xf, 4u);
  // A short time-out gives up on the busy card.
  sim::world().faults().arm("card.write_busy");
  EXPECT_TRUE(d.data(25, 0, false, 0xc0200000u, 512, 4, true, 7, 7) & kErrDataTimeout);
  EXPECT_EQ((d.card_status() >> 9) & 0xf, 7u) << "still programming";
  d.sleep(sim::kSec);
  EXPECT_EQ((d.card_status() >> 9) & 0xf, 4u);
}

TEST(SdCardFaults, CardPulledOutInTheMiddleOfAWrite) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  std::string why;
  ASSERT_TRUE(init(d, CardKind::Sdhc));
  soc::Soc& soc = cb.b->soc();
  EXPECT_FALSE(soc.gpio(2).level(3)) << "GPIO 67 low with a card in";
  sim::world().faults().arm("card.remove", 3);
  dram_put(0xc0200000u, pattern(8 * 512, 1));
  std::uint32_t st = d.data(25, 0, false, 0xc0200000u, 512, 8, true);
  EXPECT_TRUE(st & kCardRemoval);
  EXPECT_TRUE(st & kErrDataTimeout);
  EXPECT_FALSE(st & kXferComplete);
  EXPECT_EQ(d.r32(0x24) & ((1u << 16) | (1u << 18)), 0u) << "no card inserted";
  EXPECT_TRUE(soc.gpio(2).level(3)) << "GPIO 67 high";
  EXPECT_TRUE(soc.vic().read(0x08, 4) & (1u << 24)) << "card-detect edge latched";
  auto out = pattern(8 * 512, 1);
  EXPECT_EQ(read_file(cb.path, 0, 3 * 512), std::vector<std::uint8_t>(out.begin(), out.begin() + 3 * 512));
  EXPECT_EQ(read_file(cb.path, 3 * 512, 512), std::vector<std::uint8_t>(512, 0));
  // Put back: it comes up idle and needs the whole initialisation again.
  cb.b->cards().insert();
  EXPECT_TRUE(d.r32(0x30) & kCardInsertion);
  EXPECT_TRUE(d.cmd(13, std::uint32_t{d.info.rca} << 16, kR1) & kErrCmdTimeout);
  d.reset();
  EXPECT_TRUE(d.init_sd(&why)) << why;
}

TEST(SdCardFaults, PowerCutLandsPartOfTheBlockAndStopsTheRun) {
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn" : "lost");
    CardBoard cb(temp_path("img"), CardKind::Sdhc);
    Driver d;
    ASSERT_TRUE(init(d, CardKind::Sdhc));
    auto old = pattern(8 * 512, 8);
    write_file(cb.path, 0, old);
    auto out = pattern(8 * 512, 9);
    dram_put(0xc0200000u, out);
    std::string err;
    ASSERT_TRUE(cb.b->script().parse(std::string("0s card powercut 5") + (torn ? " torn" : "") + "\n", &err)) << err;
    cb.b->script().start();
    d.sleep(1);
    d.data(25, 0, false, 0xc0200000u, 512, 8, true, 7, 7);
    EXPECT_EQ(sim::world().stop_reason(), sim::StopReason::PowerOff);
    auto img = read_file(cb.path, 0, 8 * 512);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4 * 512, img.begin())) << "four blocks landed";
    std::size_t landed = torn ? 256 : 0;
    EXPECT_TRUE(std::equal(out.begin() + 4 * 512, out.begin() + 4 * 512 + static_cast<long>(landed),
                           img.begin() + 4 * 512));
    EXPECT_TRUE(std::equal(old.begin() + 4 * 512 + static_cast<long>(landed), old.end(),
                           img.begin() + 4 * 512 + static_cast<long>(landed)));
    EXPECT_TRUE(cb.card().dead());
    EXPECT_EQ(cb.card().blocks_written(), 5u) << "the block the cut struck wore too";
  }
}

TEST(SdCardFaults, InitialisationFaults) {
  {
    CardBoard cb(temp_path("img"), CardKind::Sdhc);
    Driver d;
    d.reset();
    sim::world().faults().arm("card.cmd8_echo");
    std::string why;
    EXPECT_FALSE(d.init_sd(&why));
    EXPECT_EQ(why, "CMD8 echo");
  }
  {
    CardBoard cb(temp_path("img"), CardKind::Sdhc);
    Driver d;
    d.reset();
    sim::world().faults().arm("card.init_busy", 0, 1000000);
    std::string why;
    EXPECT_FALSE(d.init_sd(&why));
    EXPECT_EQ(why, "ACMD41 never ready");
  }
}

// ---------------------------------------------------------------- SDIO

TEST(Sdio, AnswersCmd5AndTheRegisterReadsOfTheCardLayer) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  Driver d;
  d.reset();
  cb.host().route(1);
  ASSERT_EQ(d.cmd(5, 0, kR3) & kErrors, 0u);
  std::uint32_t r4 = d.resp(0);
  EXPECT_EQ((r4 >> 28) & 7, 1u) << "one function";
  EXPECT_EQ(r4 & (1u << 27), 0u) << "no memory";
  EXPECT_EQ(r4 & 0xffffff, 0xff8000u);
  for (int i = 0; i < 100 && !(d.resp(0) & 0x80000000u); ++i) {
    d.cmd(5, r4 & 0xffffff, kR3);
    d.sleep(sim::kMs);
  }
  ASSERT_TRUE(d.resp(0) & 0x80000000u);
  EXPECT_TRUE(d.cmd(8, 0x1aa, kR1) & kErrCmdTimeout) << "no memory commands";
  ASSERT_EQ(d.cmd(3, 0, kR1) & kErrors, 0u);
  std::uint32_t rca = d.resp(0) >> 16;
  ASSERT_EQ(d.cmd(7, rca << 16, kR1b) & kErrors, 0u);
  auto cmd52 = [&](unsigned fn, std::uint32_t addr, bool write, std::uint8_t v) {
    EXPECT_EQ(d.cmd(52, (write ? 1u << 31 : 0) | fn << 28 | addr << 9 | v, kR1) & kErrors, 0u);
    return static_cast<std::uint8_t>(d.resp(0));
  };
  std::uint32_t cis[2] = {};
  for (unsigned f = 0; f < 2; ++f)
    for (unsigned b = 0; b < 3; ++b) cis[f] |= std::uint32_t{cmd52(0, f * 256 + 9 + b, false, 0)} << (8 * b);
  EXPECT_EQ(cis[0], board::SdioCard::kCommonCis);
  EXPECT_EQ(cis[1], board::SdioCard::kFunc1Cis);
  EXPECT_EQ(cmd52(0, cis[0], false, 0), 0x20) << "CISTPL_MANFID first";
  EXPECT_EQ(cmd52(0, 0x08, false, 0), 0x03) << "card capabilities";
  // Four-bit bus and block transfers into the function's RAM.
  cmd52(0, 0x07, true, 0x02);
  d.set_width(4);
  cmd52(0, 0x110, true, 64);
  auto out = pattern(256, 6);
  dram_put(0xc0200000u, out);
  d.ack_all();
  const std::uint32_t write = 1u << 31, fn1 = 1u << 28, blocks = 1u << 27, inc = 1u << 26, at = 0x100u << 9;
  EXPECT_EQ(d.data(53, write | fn1 | blocks | inc | at | 4, false, 0xc0200000u, 64, 4, true, 7, 0x0e, false) & kErrors,
            0u);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(cb.b->cards().sdio().peek(1, 0x100 + i), out[i]);
  dram_put(0xc0300000u, std::vector<std::uint8_t>(256, 0));
  EXPECT_EQ(d.data(53, fn1 | blocks | inc | at | 4, true, 0xc0300000u, 64, 4, true, 7, 0x0e, false) & kErrors, 0u);
  EXPECT_EQ(dram_get(0xc0300000u, 256), out);
}

// ---------------------------------------------------------------- board

TEST(CardSlots, MissingImageBecomesASparseGigabyteSdhcCard) {
  std::string path = temp_path("new");
  std::remove(path.c_str());
  {
    CardBoard cb(path, CardKind::Sdhc, 0, false);
    ASSERT_TRUE(cb.ok) << cb.error;
    EXPECT_EQ(cb.card().capacity(), 1ull << 30);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1ll << 30);
    EXPECT_LT(st.st_blocks * 512, 1ll << 20) << "sparse";
  }
  make_image(path, 1000);
  board::Config cfg;
  cfg.console_stdio = false;
  cfg.card = path;
  for (const char* type : {"sdhc", "floppy"}) {
    cfg.card_type = type;
    board::Board b(cfg);
    std::string err;
    EXPECT_FALSE(b.load_card(&err));
    EXPECT_NE(err.find(type[0] == 's' ? "too small" : "unknown card type"), std::string::npos) << err;
  }
  std::remove(path.c_str());
}

TEST(CardSlots, ScriptInsertsRemovesAndFlipsTheWriteProtectSwitch) {
  CardBoard cb(temp_path("img"), CardKind::Sdhc);
  board::Script& s = cb.b->script();
  std::string err;
  ASSERT_TRUE(s.parse("1s card remove\n"
                      "2s card insert bounce\n"
                      "3s card wp on\n"
                      "4s card fault data_crc after 2 times 3\n"
                      "5s card busy 1500ms\n",
                      &err))
      << err;
  s.start();
  Driver d;
  d.reset();
  auto present = [&] { return (d.r32(0x24) >> 16) & 1; };
  EXPECT_EQ(present(), 1u);
  d.sleep(1 * sim::kSec + 1);
  EXPECT_EQ(present(), 0u);
  d.ack_all();
  d.sleep(1 * sim::kSec + 100 * sim::kUs);
  EXPECT_EQ(present(), 1u) << "first contact";
  d.sleep(400 * sim::kUs);
  EXPECT_EQ(present(), 0u) << "bounce";
  d.sleep(2 * sim::kMs);
  EXPECT_EQ(present(), 1u) << "settled in";
  EXPECT_EQ(d.r32(0x30) & (kCardInsertion | kCardRemoval), kCardInsertion | kCardRemoval);
  EXPECT_EQ(d.r32(0x24) & (1u << 19), 0u);
  d.sleep(sim::kSec);
  EXPECT_TRUE(d.r32(0x24) & (1u << 19)) << "write-protect switch";
  d.sleep(sim::kSec);
  sim::Faults& f = sim::world().faults();
  std::vector<bool> fails;
  for (int i = 0; i < 6; ++i) fails.push_back(f.hit("card.data_crc"));
  EXPECT_EQ(fails, (std::vector<bool>{false, false, true, true, true, false}));
  d.sleep(sim::kSec);
  EXPECT_EQ(cb.card().long_busy(), 1500 * sim::kMs);

}

TEST(CardSlots, BadCardCommandsAreRefusedWithTheirReason) {
  board::Config cfg;
  cfg.console_stdio = false;
  board::Board b(cfg);  // no card image
  struct Bad {
    const char* line;
    const char* error;
  } bad[] = {
      {"1s card\n", "insert, remove, wp, fault, powercut or busy expected"},
      {"1s card wp maybe\n", "wp on|off expected"},
      {"1s card fault melt\n", "unknown fault \"melt\""},
      {"1s card fault data_crc after\n", "fault NAME [after N] [times N] expected"},
      {"1s card fault data_crc random 2000000\n", "fault NAME random PPM [SEED] expected"},
      {"1s card powercut 0\n", "powercut N [torn] expected (N from 1)"},
      {"1s card remove gently\n", "remove takes only \"bounce\""},
      {"1s card insert\n", "there is no card image (--card)"},
      {"1s card busy soon\n", "busy TIME expected"},
  };
  for (const Bad& c : bad) {
    std::string e;
    EXPECT_FALSE(b.script().parse(c.line, &e)) << c.line;
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
}

}  // namespace

namespace {

// A long write then read by SDMA, started by hand and looked at every
// `every` of virtual time: the DMA address, block count, present state,
// status, interrupt line and the hits counted at a per-block fault point,
// each with its time. A fault is armed in the middle of the write when
// asked. Answers the log, the image's blocks and what the read brought back.
std::string sampled_session(bool fast, sim::Time every, CardKind kind, const char* fault) {
  CardBoard cb(temp_path(fast ? "runs" : "blocks"), kind);
  cb.host().set_fast_path(fast);
  Driver d;
  EXPECT_TRUE(init(d, kind));
  constexpr unsigned kBlocks = 600;
  constexpr std::uint32_t kBuf = 0xc0400000u - 3 * 512;
  constexpr std::uint32_t kBack = 0xc0800000u;
  dram_put(kBuf, pattern(kBlocks * 512, 21));
  std::string log;
  char line[160];
  auto transfer = [&](unsigned index, std::uint32_t buf, bool read, bool arm) {
    d.ack_all();
    d.w32(0x00, buf);
    d.w16(0x04, static_cast<std::uint16_t>(3u << 12 | 512));  // 32 KiB boundary
    d.w16(0x06, kBlocks);
    d.w32(0x08, d.address(64));
    d.w16(0x0c, static_cast<std::uint16_t>(read ? 0x37 : 0x27));
    d.w16(0x0e, static_cast<std::uint16_t>(index << 8 | kData | kR1));
    sim::Time arm_at = sim::now() + 4 * sim::kMs;
    for (int i = 0; i < 200000; ++i) {
      d.sleep(every);
      // Read first, before a register read brings the run up to date.
      const std::uint64_t crc_hits = sim::world().faults().hits("card.data_crc");
      if (arm && fault && sim::now() >= arm_at) {
        sim::world().faults().arm(fault, 25, 1);
        arm = false;
      }
      std::uint32_t st = d.r32(0x30);
      std::snprintf(line, sizeof line, "%llu sdma %08x count %u present %08x status %08x irq %u crc hits %llu\n",
                    static_cast<unsigned long long>(sim::now()), d.r32(0x00), d.r16(0x06), d.r32(0x24), st,
                    d.r16(0xfc), static_cast<unsigned long long>(crc_hits));
      log += line;
      if (st & kDmaInt) {
        d.w16(0x30, static_cast<std::uint16_t>(kDmaInt));
        d.w32(0x00, d.r32(0x00));
      } else if ((st & (kXferComplete | kErrors)) && !(d.r32(0x24) & 3u)) {
        break;
      }
    }
    d.ack_all();
  };
  transfer(25, kBuf, false, true);
  d.card_status();
  transfer(18, kBack, true, false);
  auto image = read_file(cb.path, 64 * 512, kBlocks * 512);
  auto back = dram_get(kBack, kBlocks * 512);
  log.append(image.begin(), image.end());
  log.append(back.begin(), back.end());
  return log;
}

}  // namespace

// The runs of blocks give the driver what block-by-block transfers give it,
// whenever it looks: the same register values at the same virtual times,
// interrupts at the same moments, a fault armed in the middle of a run
// hitting the same block, and the same image and memory.
TEST(SdHostRuns, RegistersSeenInTheMiddleOfRunsAreThoseOfBlockByBlock) {
  struct Case {
    sim::Time every;
    CardKind kind;
    const char* fault;
  };
  const Case cases[] = {
      {997 * sim::kUs, CardKind::Sdhc, nullptr},       {3217, CardKind::Sdhc, nullptr},
      {41 * sim::kUs, CardKind::Sdsc, "card.data_crc"}, {173 * sim::kUs, CardKind::Sdhc, "card.power_cut_torn"},
      {59 * sim::kUs, CardKind::Mmc, "card.data_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(board::card_kind_name(c.kind) + std::string(" every ") + std::to_string(c.every) + " ns " +
                 (c.fault ? c.fault : ""));
    std::string fast = sampled_session(true, c.every, c.kind, c.fault);
    std::string slow = sampled_session(false, c.every, c.kind, c.fault);
    EXPECT_GT(fast.size(), 2u * 600 * 512);
    EXPECT_TRUE(fast == slow);
    if (fast != slow) {
      std::size_t i = 0;
      while (i < fast.size() && i < slow.size() && fast[i] == slow[i]) ++i;
      ADD_FAILURE() << "first difference at byte " << i << ": " << fast.substr(i > 80 ? i - 80 : 0, 160)
                    << "\n---\n" << slow.substr(i > 80 ? i - 80 : 0, 160);
    }
  }
}
