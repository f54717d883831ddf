// The SD host controller model on its own, with a scripted card: register
// widths and side effects, resets, clocks, timing, power, PIO, block gaps,
// card detect and the response checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "soc/soc.h"

namespace {

constexpr std::uint32_t kSd = 0x60002000u;
constexpr std::uint32_t kVic = 0x60003000u;

// A card that answers every command with an R1 of its state, or as told.
struct FakeCard : soc::SdCard {
  int mv = -1;
  std::vector<int> powers;
  std::vector<unsigned> cmds;
  bool silent = false;
  bool bad_crc = false;
  bool wrong_index = false;
  int bits = 48;
  unsigned ncr = 8;
  sim::Time busy = 0;
  sim::Time access = 10 * sim::kUs;
  std::vector<std::uint8_t> written;
  std::uint8_t next = 0;

  void power(int millivolts) override {
    mv = millivolts;
    powers.push_back(millivolts);
  }
  soc::SdResponse command(unsigned index, std::uint32_t arg, const soc::SdBus&) override {
    cmds.push_back(index);
    soc::SdResponse r;
    if (silent) return r;
    r.bits = bits;
    r.ncr = ncr;
    r.busy = busy;
    if (bits == 48) {
      r.raw[0] = static_cast<std::uint8_t>((wrong_index ? index ^ 1 : index) & 0x3f);
      r.raw[1] = static_cast<std::uint8_t>(arg >> 24);
      r.raw[2] = static_cast<std::uint8_t>(arg >> 16);
      r.raw[3] = static_cast<std::uint8_t>(arg >> 8);
      r.raw[4] = static_cast<std::uint8_t>(arg);
      r.raw[5] = static_cast<std::uint8_t>(soc::sd_crc7(r.raw.data(), 5) << 1 | 1);
    } else {
      r.raw[0] = 0x3f;
      for (int i = 1; i < 16; ++i) r.raw[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
      r.raw[16] = static_cast<std::uint8_t>(soc::sd_crc7(r.raw.data() + 1, 15) << 1 | 1);
    }
    if (bad_crc) r.raw[static_cast<std::size_t>(bits / 8 - 1)] ^= 0x02;
    return r;
  }
  soc::SdData read_block(std::uint8_t* buf, unsigned len, const soc::SdBus&, sim::Time* acc) override {
    for (unsigned i = 0; i < len; ++i) buf[i] = next++;
    *acc = access;
    return soc::SdData::Ok;
  }
  soc::SdData write_block(const std::uint8_t* buf, unsigned len, const soc::SdBus&, sim::Time* b) override {
    written.insert(written.end(), buf, buf + len);
    *b = busy;
    return soc::SdData::Ok;
  }
};

struct SdHostFixture : ::testing::Test {
  sim::World world;
  soc::Soc chip;
  FakeCard card;

  soc::SdHost& host() { return chip.sd_host(); }
  static std::uint32_t r32(std::uint32_t o) { return readl(kSd + o); }
  static std::uint16_t r16(std::uint32_t o) { return readw(kSd + o); }
  static std::uint8_t r8(std::uint32_t o) { return readb(kSd + o); }
  static void w32(std::uint32_t o, std::uint32_t v) { writel(kSd + o, v); }
  static void w16(std::uint32_t o, std::uint16_t v) { writew(kSd + o, v); }
  static void w8(std::uint32_t o, std::uint8_t v) { writeb(kSd + o, v); }

  // Base clock 48 MHz, enables on, 3.3 V, SD clock at base / 2N.
  void start(unsigned n = 1) {
    writel(0x70170000u + 0x0c, 0x01000009u);
    w16(0x34, 0x1cf);
    w16(0x36, 0x1ff);
    w16(0x38, 0x1cf);
    w16(0x3a, 0x1ff);
    w8(0x2e, 0x0e);
    w8(0x29, 0x0f);
    w16(0x2c, static_cast<std::uint16_t>(n << 8 | 1));
    world.advance(soc::SdHost::kClockSettle);
    w16(0x2c, static_cast<std::uint16_t>(n << 8 | 5));
  }
  // Runs events until a status bit of mask (normal | error << 16) shows.
  std::uint32_t wait(std::uint32_t mask) {
    for (int i = 0; i < 100000; ++i) {
      std::uint32_t st = r32(0x30);
      if (st & mask) return st;
      if (!world.has_events()) return st;
      world.advance_to(world.next_event_time());
    }
    return 0;
  }
  void command(unsigned index, std::uint16_t flags, std::uint32_t arg = 0) {
    w32(0x08, arg);
    w16(0x0e, static_cast<std::uint16_t>(index << 8 | flags));
  }
};

// ---------------------------------------------------------------- registers

using SdHostRegs = SdHostFixture;

TEST_F(SdHostRegs, CapabilitiesVersionAndResetValues) {
  writel(0x70170000u + 0x0c, 0x01000009u);  // 216 MHz x 2 / 9 = 48 MHz
  struct Case {
    std::uint32_t off;
    int width;
    std::uint32_t value;
  } cases[] = {
      {0x40, 4, 0x076230b0u},  // 3.3/3.0/1.8 V, SDMA, high speed, 2 KiB, 48 MHz base and time-out clock
      {0x42, 2, 0x0762u},
      {0x41, 1, 0x30u},
      {0xfe, 2, 0x0001u},      // version 2.00
      {0x24, 4, 0x01f20000u},  // lines high, stable, no card
      {0x29, 1, 0},
      {0x2c, 2, 0},
      {0x30, 4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(readl(kSd + (c.off & ~3u)) >> (8 * (c.off & 3u)) &
                                            (c.width == 4 ? 0xffffffffu : (1u << (8 * c.width)) - 1),
                                        c.value)
                                  << std::hex << c.off;
  EXPECT_EQ(host().data_timeout(), 0u + (sim::Time{1} << 13) * sim::kSec / 48000000);
}

TEST_F(SdHostRegs, WideAccessesCoverTheNeighbouringRegisters) {
  // Clock control, time-out control and software reset in one word.
  w32(0x2c, 0x000b4001u);
  EXPECT_EQ(r16(0x2c) & 0xff01u, 0x4001u);
  EXPECT_EQ(r8(0x2e), 0x0bu);
  EXPECT_EQ(r8(0x2f), 0u);
  // Block size and count in one word; the reserved top bit is dropped.
  w32(0x04, 0x0010f200u);
  EXPECT_EQ(r16(0x04), 0x7200u);
  EXPECT_EQ(r16(0x06), 0x0010u);
  EXPECT_EQ(r8(0x05), 0x72u);
  // The command goes out on the write of its upper byte only.
  start();
  host().insert(0, &card);
  w8(0x0e, 0x1a);
  EXPECT_TRUE(card.cmds.empty());
  EXPECT_EQ(r32(0x24) & 1u, 0u);
  w8(0x0f, 13);
  EXPECT_EQ(r32(0x24) & 1u, 1u) << "command inhibit";
  wait(1);
  ASSERT_EQ(card.cmds.size(), 1u);
  EXPECT_EQ(card.cmds[0], 13u);
  // Transfer mode and command as one word.
  w32(0x30, 0xffffffffu);
  w32(0x0c, 0x0d1a0000u);
  wait(1);
  EXPECT_EQ(card.cmds.size(), 2u);
  // Argument by bytes.
  w8(0x08, 0x78);
  w8(0x09, 0x56);
  w16(0x0a, 0x1234);
  EXPECT_EQ(r32(0x08), 0x12345678u);
}

TEST_F(SdHostRegs, StatusIsWriteOneToClearMaskedByStatusEnableAndSignalledOnLine18) {
  // VIC line 18 as a high level.
  writel(kVic + 0x24, 1u << 18);
  writel(kVic + 0x2c, 1u << 18);
  w16(0x36, 0x0030);  // data time-out and data CRC only
  w16(0x52, 0x0031);  // force command time-out, data time-out, data CRC
  EXPECT_EQ(r16(0x32), 0x0030u) << "a disabled status is not set";
  EXPECT_EQ(r16(0x30), 0x8000u) << "error interrupt summary";
  EXPECT_FALSE(chip.vic().raw() & (1u << 18)) << "no signal enable yet";
  w16(0x3a, 0x0010);
  EXPECT_TRUE(chip.vic().raw() & (1u << 18));
  EXPECT_TRUE(host().irq_level());
  w16(0x32, 0x0010);
  EXPECT_EQ(r16(0x32), 0x0020u);
  EXPECT_FALSE(chip.vic().raw() & (1u << 18)) << "the remaining status is not signalled";
  // Auto CMD12 error status forced, then both halves cleared in one write.
  w16(0x36, 0x01ff);
  w16(0x50, 0x0002);
  EXPECT_EQ(r16(0x3c), 0x0002u);
  EXPECT_TRUE(r16(0x32) & 0x0100u);
  w32(0x30, 0xffffffffu);
  EXPECT_EQ(r32(0x30), 0u);
}

TEST_F(SdHostRegs, SoftwareResetsSelfClearAndResetTheirPart) {
  start();
  host().insert(0, &card);
  card.access = 100 * sim::kMs;
  w16(0x04, 0x7200);
  w16(0x0c, 0x11);
  command(17, 0x3a);
  wait(1);
  EXPECT_EQ(r32(0x24) & 3u, 2u) << "data line busy";
  w8(0x2f, 4);
  EXPECT_EQ(r8(0x2f), 4u);
  world.advance(soc::SdHost::kResetTime);
  EXPECT_EQ(r8(0x2f), 0u);
  EXPECT_EQ(r32(0x24) & 3u, 0u);
  world.advance(200 * sim::kMs);
  EXPECT_FALSE(r16(0x30) & 2u) << "the reset transfer never completes";
  // Reset all: power, clock, enables and status go back to zero.
  w8(0x2f, 1);
  EXPECT_EQ(r8(0x29), 0u);
  EXPECT_EQ(r16(0x2c), 0u);
  EXPECT_EQ(r16(0x34), 0u);
  EXPECT_EQ(r32(0x30), 0u);
  EXPECT_FALSE(host().bus_powered());
}

// ---------------------------------------------------------------- clock, timing, power

using SdHostClock = SdHostFixture;

TEST_F(SdHostClock, InternalClockSettlesAndCommandsWaitForTheSdClock) {
  writel(0x70170000u + 0x0c, 0x01000009u);
  w8(0x29, 0x0f);
  w16(0x34, 0x1cf);
  host().insert(0, &card);
  w16(0x2c, 0x4001);
  EXPECT_EQ(r16(0x2c) & 2u, 0u);
  world.advance(soc::SdHost::kClockSettle);
  EXPECT_EQ(r16(0x2c) & 2u, 2u) << "stable";
  command(0, 0);
  world.advance(10 * sim::kMs);
  EXPECT_TRUE(card.cmds.empty()) << "no SD clock, no command";
  EXPECT_EQ(r32(0x24) & 1u, 1u);
  w16(0x2c, 0x4005);
  EXPECT_EQ(host().sd_clock_hz(), 375000u);
  wait(1);
  EXPECT_EQ(card.cmds.size(), 1u);
}

// The base clock follows every write of a register it comes from: the SD
// divider (whole or a byte of it), the core PLL and its fraction bit; a
// fraction register that leaves the core clock unknown keeps the last one,
// and clearing it moves to the PLL set meanwhile.
TEST_F(SdHostClock, BaseClockFollowsEveryClockControllerWrite) {
  constexpr std::uint32_t kRct = 0x70170000u;
  start(0);  // SD clock = base clock
  const struct {
    const char* name;
    std::uint32_t offset, value;
    int width;
    std::uint64_t hz;
  } steps[] = {
      {"divider 9", 0x0c, 0x01000009u, 4, 48000000},
      {"divider byte 6", 0x0c, 0x06, 1, 72000000},
      {"core 162 MHz", 0x000, 0x0b100100u, 4, 54000000},
      {"fraction bit", 0x104, 0x00068340u, 4, 58500000},
      {"unknown core", 0x004, 0x1, 4, 58500000},
      {"PLL set while unknown", 0x000, 0x0f100100u, 4, 58500000},
      {"known again, 229.5 MHz", 0x004, 0x0, 4, 76500000},
      {"fraction off", 0x104, 0x00068300u, 4, 72000000},
      {"core 162 MHz again", 0x000, 0x0b100100u, 4, 54000000},
      {"no divider", 0x0c, 0x0, 2, 0},
      {"divider 12", 0x0c, 0x0c, 2, 27000000},
  };
  for (const auto& s : steps) {
    if (s.width == 4) writel(kRct + s.offset, s.value);
    else if (s.width == 2) writew(kRct + s.offset, static_cast<std::uint16_t>(s.value));
    else writeb(kRct + s.offset, static_cast<std::uint8_t>(s.value));
    EXPECT_EQ(chip.sd_base_hz(), s.hz) << s.name;
    EXPECT_EQ(host().sd_clock_hz(), s.hz) << s.name;
    EXPECT_EQ((r32(0x40) >> 8) & 0x3fu, std::min<std::uint64_t>(s.hz / 1000000, 63)) << s.name;  // MHz, at most 63
  }
}

TEST_F(SdHostClock, CommandsTakeTheirBitsAtTheBusClock) {
  struct Case {
    unsigned n;          // divider field
    std::uint16_t flags;
    int bits;
    bool silent;
    std::uint64_t clocks;  // command end to completion
    std::uint32_t status;
  } cases[] = {
      {64, 0x1a, 48, false, 48 + 8 + 48, 1},          // R1 at 375 kHz
      {64, 0x09, 136, false, 48 + 8 + 136, 1},        // R2
      {64, 0x1a, 48, true, 48 + 64, 1u << 16},        // no response: time-out after 64 clocks
      {1, 0x1a, 48, false, 48 + 8 + 48, 1},           // 24 MHz
      {0, 0x00, 48, false, 48, 1},                    // no response expected, 48 MHz
  };
  host().insert(0, &card);
  for (const Case& c : cases) {
    start(c.n);
    card.silent = c.silent;
    card.bits = c.bits;
    w32(0x30, 0xffffffffu);
    sim::Time t0 = world.now();
    command(13, c.flags);
    std::uint32_t st = wait(0xffff0001u);
    std::uint64_t hz = c.n == 0 ? 48000000 : 48000000 / (2 * c.n);
    sim::Time expect = c.clocks * sim::kSec / hz;
    EXPECT_EQ(st & 0xffff0001u, c.status) << c.n << " " << c.flags;
    EXPECT_NEAR(static_cast<double>(world.now() - t0), static_cast<double>(expect), 2000.0) << c.n << " " << c.flags;
  }
}

TEST_F(SdHostClock, BlocksTakeTheirBitsOverTheBusWidth) {
  host().insert(0, &card);
  for (int width : {1, 4, 8}) {
    start(1);  // 24 MHz
    w8(0x28, width == 4 ? 0x02 : width == 8 ? 0x08 : 0);
    card.access = 0;
    w32(0x30, 0xffffffffu);
    w32(0x00, 0xc0100000u);
    w16(0x04, 0x7200);
    w16(0x06, 4);
    w16(0x0c, 0x37);
    sim::Time t0 = world.now();
    command(18, 0x3a);
    std::uint32_t st = wait(2);
    ASSERT_EQ(st & 0xffff0002u, 2u);
    std::uint64_t block = 1 + 4096 / static_cast<unsigned>(width) + 16 + 1;
    std::uint64_t clocks = (48 + 8 + 48) + 4 * block + (48 + 8 + 48);  // CMD18, 4 blocks, auto CMD12
    EXPECT_NEAR(static_cast<double>(world.now() - t0), static_cast<double>(clocks * sim::kSec / 24000000), 3000.0)
        << width;
  }
}

TEST_F(SdHostClock, ShortSupplyGapKeepsTheCardPoweredALongOneDoesNot) {
  start();
  host().insert(0, &card);
  EXPECT_EQ(card.mv, 3300);
  w8(0x29, 0);
  world.advance(500 * sim::kUs);
  w8(0x29, 0x0d);  // 3.0 V
  world.advance(5 * sim::kMs);
  EXPECT_EQ(card.powers, (std::vector<int>{3300, 3000})) << "no power loss seen";
  w8(0x29, 0);
  world.advance(2 * sim::kMs);
  EXPECT_EQ(card.mv, 0);
  // An unsupported voltage keeps the bus unpowered.
  w8(0x29, 0x09);
  EXPECT_EQ(r8(0x29), 0x08u);
  EXPECT_FALSE(host().bus_powered());
  // A command without supply gets no answer.
  w8(0x2f, 2);
  command(13, 0x1a);
  EXPECT_TRUE(wait(0xffff0001u) & (1u << 16));
}

// ---------------------------------------------------------------- data paths

using SdHostData = SdHostFixture;

TEST_F(SdHostData, BufferDataPortMovesBlocksWithoutDma) {
  start();
  w16(0x34, 0x1ff);   // buffer ready statuses too
  host().insert(0, &card);
  w16(0x04, 0x0040);  // 64-byte blocks
  w16(0x06, 2);
  w16(0x0c, 0x32);    // read, multiple, counted, no DMA
  command(18, 0x3a);
  std::vector<std::uint8_t> got;
  for (int b = 0; b < 2; ++b) {
    std::uint32_t st = wait(1u << 5);
    ASSERT_TRUE(st & (1u << 5)) << "buffer read ready";
    EXPECT_TRUE(r32(0x24) & (1u << 11));
    w16(0x30, 1u << 5);
    for (int i = 0; i < 16; ++i) {
      std::uint32_t v = r32(0x20);
      for (int k = 0; k < 4; ++k) got.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
  }
  EXPECT_TRUE(wait(2) & 2u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i));
  // Writing: byte and word accesses fill the buffer.
  w32(0x30, 0xffffffffu);
  w16(0x06, 1);
  w16(0x0c, 0x00);
  command(24, 0x3a);
  ASSERT_TRUE(wait(1u << 4) & (1u << 4));
  EXPECT_TRUE(r32(0x24) & (1u << 10));
  w8(0x20, 0xaa);
  w16(0x20, 0xccbb);
  for (int i = 0; i < 61; ++i) w8(0x20, static_cast<std::uint8_t>(i));
  EXPECT_TRUE(wait(2) & 2u);
  ASSERT_EQ(card.written.size(), 64u);
  EXPECT_EQ(card.written[0], 0xaa);
  EXPECT_EQ(card.written[1], 0xbb);
  EXPECT_EQ(card.written[2], 0xcc);
  EXPECT_EQ(card.written[63], 60);
}

TEST_F(SdHostData, StopAtBlockGapAndContinue) {
  start();
  host().insert(0, &card);
  w32(0x00, 0xc0100000u);
  w16(0x04, 0x7200);
  w16(0x06, 4);
  w16(0x0c, 0x37);
  command(18, 0x3a);
  wait(1);
  w8(0x2a, 1);  // stop at the next gap
  std::uint32_t st = wait(1u << 2);
  ASSERT_TRUE(st & (1u << 2)) << "block gap event";
  EXPECT_TRUE(st & 2u);
  EXPECT_EQ(r16(0x06), 3u) << "one block moved";
  EXPECT_EQ(r32(0x24) & 2u, 0u);
  w32(0x30, 0xffffffffu);
  world.advance(10 * sim::kMs);
  EXPECT_EQ(r16(0x06), 3u);
  w8(0x2a, 2);  // continue
  EXPECT_TRUE(wait(2) & 2u);
  EXPECT_EQ(r16(0x06), 0u);
  auto* mem = static_cast<std::uint8_t*>(dram_span(0xc0100000u, 2048));
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(mem[i], static_cast<std::uint8_t>(i));
}

TEST_F(SdHostData, ResponseChecksFollowTheCommandFlags) {
  start();
  host().insert(0, &card);
  struct Case {
    bool bad_crc, wrong_index;
    int bits;
    std::uint16_t flags;
    std::uint32_t errors;
  } cases[] = {
      {true, false, 48, 0x1a, 1u << 17},          // CRC checked
      {true, false, 48, 0x02, 0},                 // R3: not checked
      {false, true, 48, 0x1a, 1u << 19},          // index checked
      {false, true, 48, 0x0a, 0},
      {false, false, 136, 0x1a, 1u << 17},        // 136 bits where 48 were expected
      {true, false, 136, 0x09, 1u << 17},
  };
  for (const Case& c : cases) {
    card.bad_crc = c.bad_crc;
    card.wrong_index = c.wrong_index;
    card.bits = c.bits;
    w32(0x30, 0xffffffffu);
    command(13, c.flags, 0x12345678u);
    std::uint32_t st = wait(1);
    EXPECT_EQ(st & 0xffff0000u, c.errors) << c.flags << " " << c.bits;
    EXPECT_TRUE(st & 1u) << "command complete with the end bit";
  }
  card.bad_crc = card.wrong_index = false;
  card.bits = 136;
  w32(0x30, 0xffffffffu);
  command(2, 0x09);
  wait(1);
  // Bits 127..8 of the register: byte 1 of the response is bits 127..120.
  EXPECT_EQ(r32(0x1c), 0x00010203u);
  EXPECT_EQ(r32(0x10), 0x0c0d0e0fu);
}

// ---------------------------------------------------------------- slots

using SdHostSlots = SdHostFixture;

TEST_F(SdHostSlots, CardDetectSetsStatusLine24AndGpio67) {
  start();
  writel(kVic + 0x28, 1u << 24);  // both edges
  writel(kVic + 0x38, 1u << 24);
  EXPECT_TRUE(chip.gpio(2).level(3)) << "GPIO 67 high without a card";
  host().insert(0, &card);
  EXPECT_TRUE(r16(0x30) & (1u << 6));
  EXPECT_EQ(r32(0x24) & 0x70000u, 0x70000u);
  EXPECT_FALSE(chip.gpio(2).level(3));
  EXPECT_TRUE(chip.vic().raw() & (1u << 24));
  writel(kVic + 0x38, 1u << 24);
  host().set_write_protect(0, true);
  EXPECT_TRUE(r32(0x24) & (1u << 19));
  host().eject(0);
  EXPECT_TRUE(r16(0x30) & (1u << 7));
  EXPECT_EQ(r32(0x24) & 0x50000u, 0u);
  EXPECT_TRUE(chip.gpio(2).level(3));
  EXPECT_TRUE(chip.vic().raw() & (1u << 24));
  EXPECT_EQ(card.mv, 0) << "a removed card has no supply";
  // Card-detect test level in host control.
  w8(0x28, 0xc0);
  EXPECT_TRUE(r32(0x24) & (1u << 16));
}

TEST_F(SdHostSlots, PinsReachOnlyTheRoutedSlot) {
  start();
  host().insert(1, &card);
  struct Case {
    int route;
    bool answers;
  } cases[] = {{0, false}, {1, true}, {-1, false}};
  for (const Case& c : cases) {
    host().route(c.route);
    w32(0x30, 0xffffffffu);
    command(5, 0x02);
    std::uint32_t st = wait(0xffff0001u);
    EXPECT_EQ((st & 1u) != 0, c.answers) << c.route;
    w8(0x2f, 2);
  }
  // So does the SD socket's write-protect switch.
  host().set_write_protect(0, true);
  host().route(1);
  EXPECT_FALSE(r32(0x24) & (1u << 19));
  host().route(0);
  EXPECT_TRUE(r32(0x24) & (1u << 19));
}

}  // namespace

namespace {

// Written runs: each block's times worked out at once are those of taking
// the blocks one after another through the card's programming state, and
// the steps due at any moment are those counted one by one.
TEST(SdWriteSteps, EachBlockAtOnceIsBlockAfterBlock) {
  struct Case {
    sim::Time send, status, program_block, program_until;
  };
  const Case cases[] = {
      {1000, 50, 300, 0},          // the bus is slower than programming
      {1000, 50, 4000, 0},         // programming is slower: busy after each block
      {1000, 50, 1050, 0},         // both equal
      {1000, 50, 4000, 90000},     // still programming blocks from before
      {1000, 50, 300, 1500},       // ... briefly
      {1000, 0, 0, 0},             // no status, no programming time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.send << " " << c.status << " " << c.program_block << " " << c.program_until);
    soc::SdWriteSteps w;
    w.start = 7000;
    w.send = c.send;
    w.status = c.status;
    w.plan.program_block = c.program_block;
    w.plan.program_until = c.program_until;
    constexpr std::uint32_t kBlocks = 40;
    soc::SdRun p = w.plan;
    sim::Time t = w.start;
    std::vector<sim::Time> steps;
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
      sim::Time sent = t + c.send;
      sim::Time busy = p.program(sent);
      t = sent + c.status + busy;
      soc::SdWriteSteps::Step s = w.at(i);
      ASSERT_EQ(s.sent, sent) << i;
      ASSERT_EQ(s.busy, busy) << i;
      ASSERT_EQ(s.end, t) << i;
      ASSERT_EQ(s.until, p.program_until) << i;
      steps.insert(steps.end(), {sent, sent + c.status, t});
    }
    for (sim::Time now = 0; now <= steps.back() + 10; now += 7) {
      std::size_t due = 0;
      while (due < steps.size() && steps[due] <= now) ++due;
      ASSERT_EQ(w.due(now, kBlocks), due) << now;
      std::size_t due3 = std::min<std::size_t>(due, 9);
      ASSERT_EQ(w.due(now, 3), due3) << now;
    }
  }
}

}  // namespace

namespace {

// The CRC7 of frames whose check bits every card and host agree on.
TEST(SdCrc7, KnownFramesCarryTheirCheckBits) {
  struct Case {
    std::vector<std::uint8_t> frame;
    std::uint8_t crc;
  };
  const Case cases[] = {
      {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x4a},  // CMD0, end byte 0x95
      {{0x48, 0x00, 0x00, 0x01, 0xaa}, 0x43},  // CMD8 0x1aa, end byte 0x87
      {{0x51, 0x00, 0x00, 0x00, 0x00}, 0x2a},  // CMD17 0, end byte 0x55
      {{0x11, 0x00, 0x00, 0x09, 0x00}, 0x33},  // an R1 of CMD17
      {{0x00}, 0x00},
      {{}, 0x00},
  };
  for (const Case& c : cases) EXPECT_EQ(soc::sd_crc7(c.frame.data(), c.frame.size()), c.crc) << c.frame.size();
  // A flipped bit anywhere in a frame changes its CRC.
  std::uint8_t f[15];
  for (std::size_t i = 0; i < sizeof f; ++i) f[i] = static_cast<std::uint8_t>(0x5a ^ (i * 37));
  std::uint8_t good = soc::sd_crc7(f, sizeof f);
  for (std::size_t bit = 0; bit < 8 * sizeof f; ++bit) {
    f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_NE(soc::sd_crc7(f, sizeof f), good) << bit;
    f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
}

}  // namespace
