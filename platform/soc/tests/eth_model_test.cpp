// Ethernet MAC and DMA model: rings, frames both ways, status, interrupt,
// MDIO and bus errors, driven through the registers as a driver does.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "soc/busmaster.h"
#include "soc/soc.h"

namespace {

constexpr std::uint32_t kMac = 0x6000e000u, kDma = 0x6000f000u;
constexpr std::uint32_t kBusMode = kDma + 0x00, kTxPoll = kDma + 0x04, kRxPoll = kDma + 0x08;
constexpr std::uint32_t kRxList = kDma + 0x0c, kTxList = kDma + 0x10, kStatus = kDma + 0x14;
constexpr std::uint32_t kOpMode = kDma + 0x18, kIntEnable = kDma + 0x1c, kMissed = kDma + 0x20;
// The receive ring starts 0x100 bytes after the transmit ring, which leaves room for 16 transmit
// descriptors of 16 bytes.
constexpr std::uint32_t kTxDescs = 0xc0200000u, kRxDescs = 0xc0200100u;
// Buffers are 16 bytes longer than the 1500 the receive descriptors announce, so a write past the
// announced size lands in spare room where a test can see it.
constexpr std::uint32_t kTxBufs = 0xc0210000u, kRxBufs = 0xc0220000u, kBufSize = 1516;
constexpr std::uint8_t kStation[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

std::uint32_t rd(std::uint32_t a) { std::uint32_t v; std::memcpy(&v, dram_span(a, 4), 4); return v; }
void wr(std::uint32_t a, std::uint32_t v) { std::memcpy(dram_span(a, 4), &v, 4); }

// Needs at least 14 bytes. The source address is left as fill, since only the destination and the
// type are set.
std::vector<std::uint8_t> frame(std::size_t n, const std::uint8_t* dst, std::uint8_t fill) {
  std::vector<std::uint8_t> f(n, fill);
  std::memcpy(f.data(), dst, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

// Each test gets a fresh world and chip. Frames the model transmits are copied into sent, and
// simulated time moves only when a test advances it. The world is declared before the chip so that
// it exists first and is destroyed last.
struct EthModel : ::testing::Test {
  sim::World world;
  soc::Soc chip;
  std::vector<std::vector<std::uint8_t>> sent;

  EthModel() {
    chip.eth().set_sink([this](std::span<const std::uint8_t> f) { sent.emplace_back(f.begin(), f.end()); });
    chip.eth().set_link(true);
    // Line 27 as the boot loader sets it: high level.
    writel(soc::Vic::kBase + 0x24, 1u << 27);
    writel(soc::Vic::kBase + 0x2c, 1u << 27);
  }
  // Rings as the boot loader lays them out: 4 transmit, 16 receive, chained.
  void rings(int tx = 4, int rx = 16) {
    for (int i = 0; i < tx; ++i) {
      const std::uint32_t d = kTxDescs + 16u * static_cast<std::uint32_t>(i);
      // Transmit descriptors start with bit 31 clear, owned by the CPU, while receive descriptors
      // start with it set, owned by the DMA.
      wr(d, 0);
      wr(d + 4, 0xe1000000u | (i == tx - 1 ? 1u << 25 : 0));
      wr(d + 8, kTxBufs + kBufSize * static_cast<std::uint32_t>(i));
      // The last descriptor points back to the first as well as carrying the end-of-ring bit.
      wr(d + 12, kTxDescs + 16u * static_cast<std::uint32_t>((i + 1) % tx));
    }
    for (int j = 0; j < rx; ++j) {
      const std::uint32_t d = kRxDescs + 16u * static_cast<std::uint32_t>(j);
      wr(d, 0x80000000u);
      wr(d + 4, 0x010005dcu | (j == rx - 1 ? 1u << 25 : 0));
      wr(d + 8, kRxBufs + kBufSize * static_cast<std::uint32_t>(j));
      wr(d + 12, kRxDescs + 16u * static_cast<std::uint32_t>((j + 1) % rx));
    }
    // The station address is split in little-endian order: 0x33221102 holds its first four bytes
    // and 0x5544 its last two.
    writel(kMac + 0x40, 0x5544u);
    writel(kMac + 0x44, 0x33221102u);
    writel(kRxList, kRxDescs);
    writel(kTxList, kTxDescs);
    writel(kMac + 0x00, 0x0000880cu);
    writel(kIntEnable, 0x0001a2fdu);
    writel(kBusMode, 0x00011002u);
    writel(kOpMode, 0x0001e01au);
  }
  void send(int i, std::size_t n, std::uint8_t fill) {
    const std::uint32_t d = kTxDescs + 16u * static_cast<std::uint32_t>(i);
    auto f = frame(n, kStation, fill);
    // The lookup gives null for the bad buffer addresses of the bus error test; the copy is then
    // skipped but the descriptor is still handed over.
    if (std::uint8_t* p = soc::bus_master_at(rd(d + 8), static_cast<std::uint32_t>(n))) std::memcpy(p, f.data(), n);
    // Only the low 11 bits, the length, are replaced, so the end-of-ring bit survives reuse.
    wr(d + 4, (rd(d + 4) & ~0x7ffu) | static_cast<std::uint32_t>(n));
    // Ownership passes last, once buffer and length are in place; the poll then tells the DMA to
    // look.
    wr(d, 0x80000000u);
    writel(kTxPoll, 1);
  }
  bool line() { return (chip.vic().raw() >> 27) & 1u; }
};

TEST_F(EthModel, TransmitRingOwnershipTimingAndStatus) {
  rings();
  send(0, 42, 0xa1);
  // Still the DMA's while the frame is on the wire: 42 bytes pad to 60,
  // then preamble, check and gap: 84 byte times.
  world.advance(83 * 80 * sim::kNs);
  // At 80 ns a byte, 83 byte times fall one short of the 84 the frame takes, and the next step
  // goes one past it.
  EXPECT_EQ(rd(kTxDescs) >> 31, 1u);
  EXPECT_TRUE(sent.empty());
  world.advance(2 * 80 * sim::kNs);
  // Zero means both that ownership came back and that no error bit was set.
  EXPECT_EQ(rd(kTxDescs), 0u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], frame(42, kStation, 0xa1));  // no padding, no check toward the peer
  // Transmit done and normal summary; then the next descriptor was the CPU's.
  EXPECT_EQ(readl(kStatus) & 0x18005u, 0x10005u);
  EXPECT_TRUE(line());
  // Status bits clear when written as one, so writing back the value read acknowledges just what
  // was seen.
  writel(kStatus, readl(kStatus));
  EXPECT_EQ(readl(kStatus) & 0x1ffffu, 0u);
  EXPECT_FALSE(line());
  // Four more: the ring wraps at the end-of-ring bit, the fifth goes in 0.
  for (int i = 1; i <= 4; ++i) {
    // The fourth pass uses 4 % 4 = 0, with a length of 104.
    send(i % 4, 100 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    world.advance(20 * sim::kUs);
  }
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4], frame(104, kStation, 4));
  // Five frames on a ring of four leave the DMA at descriptor 1.
  EXPECT_EQ(readl(kDma + 0x48), kTxDescs + 16);
}

TEST_F(EthModel, TransmitWithLinkDownCompletesWithNoCarrier) {
  rings();
  chip.eth().set_link(false);
  send(0, 60, 1);
  world.advance(20 * sim::kUs);
  // The descriptor still comes back to the CPU, so a driver does not wait forever on a dead link;
  // the error shows only in these two bits.
  EXPECT_EQ(rd(kTxDescs), (1u << 15) | (1u << 10));
  EXPECT_TRUE(sent.empty());
}

TEST_F(EthModel, ReceiveLengthsCheckFilterAndBounds) {
  rings();
  struct Case {
    const char* what;
    std::size_t n;
    const std::uint8_t* dst;
    bool taken;
    std::uint32_t length;  // status bits 29-16
    bool error;
  };
  static const std::uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  static const std::uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
  const Case cases[] = {
      {"minimum frame", 60, kStation, true, 64, false},
      {"short frame padded on the wire", 42, bcast, true, 64, false},
      {"another station's", 60, other, false, 0, false},
      {"fills the buffer with its check", 1496, kStation, true, 1500, false},
      {"one byte past the buffer", 1497, kStation, true, 1501, true},
      {"largest frame", 1514, kStation, true, 1518, true},
  };
  // Follows the descriptor the DMA should use next. A filtered frame must not move it, so the case
  // after it expects the same one.
  std::uint32_t d = kRxDescs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t buf = rd(d + 8);
    // The pattern differs from the frame fill, so any byte written beyond the limit shows up.
    std::memset(dram_span(buf, kBufSize), 0xee, kBufSize);
    auto f = frame(c.n, c.dst, 0x5a);
    chip.eth().receive(f);
    if (!c.taken) {
      EXPECT_EQ(rd(d), 0x80000000u);
      continue;
    }
    const std::uint32_t st = rd(d);
    EXPECT_EQ(st >> 31, 0u);
    // The length counts the 4 check bytes: 42 is padded to 60 and reported as 64, and 1497 becomes
    // 1501, one more than the buffer takes.
    EXPECT_EQ((st >> 16) & 0x3fffu, c.length);
    EXPECT_EQ((st >> 15) & 1u, c.error ? 1u : 0u);
    EXPECT_EQ((st >> 14) & 1u, c.error ? 1u : 0u);
    EXPECT_EQ(st & 0x300u, 0x300u);
    const auto* b = static_cast<const std::uint8_t*>(dram_span(buf, kBufSize));
    // An oversized frame is still delivered up to the 1500 bytes that fit.
    EXPECT_EQ(std::memcmp(b, f.data(), std::min<std::size_t>(f.size(), 1500)), 0);
    // The DMA never writes past the size the descriptor gives.
    EXPECT_EQ(b[1500], 0xee);
    if (!c.error) {
      std::vector<std::uint8_t> wire(f);
      // The check is computed over the padded frame, so the expected value needs the same zero
      // padding, and it is stored right after the padding.
      wire.resize(std::max<std::size_t>(wire.size(), 60), 0);
      const auto crc = static_cast<std::uint32_t>(crc32(0L, wire.data(), static_cast<uInt>(wire.size())));
      std::uint32_t got;
      std::memcpy(&got, b + wire.size(), 4);
      EXPECT_EQ(got, crc);
    }
    EXPECT_EQ(readl(kStatus) & 0x10040u, 0x10040u);
    d += 16;
  }
  EXPECT_EQ(readl(kDma + 0x4c), d);
  // Five of the six cases are taken; the frame for another station is not counted.
  EXPECT_EQ(chip.eth().frames_received(), 5u);
}

TEST_F(EthModel, ReceiveBufferUnavailableLosesTheFrameUntilGivenBack) {
  // Two receive descriptors are enough to run the ring dry with the third frame.
  rings(4, 2);
  chip.eth().receive(frame(60, kStation, 1));
  chip.eth().receive(frame(60, kStation, 2));
  // Back at descriptor 0, still the CPU's: lost, counted, bit 7.
  chip.eth().receive(frame(60, kStation, 3));
  EXPECT_EQ(readl(kStatus) & 0x8080u, 0x8080u);
  EXPECT_EQ(readl(kMissed), 1u);
  // Reading the missed counter clears it.
  EXPECT_EQ(readl(kMissed), 0u);
  // Byte 20 lies past the 14 byte header, so it holds the fill value and tells which frame is in
  // the buffer: the lost one did not overwrite the first.
  EXPECT_EQ(*static_cast<std::uint8_t*>(dram_ptr(kRxBufs + 20)), 1u);
  writel(kStatus, 0x1ffffu);
  // Ownership goes back before the poll, so the DMA finds a free descriptor when it looks again.
  wr(kRxDescs, 0x80000000u);
  writel(kRxPoll, 1);
  chip.eth().receive(frame(60, kStation, 4));
  EXPECT_EQ(*static_cast<std::uint8_t*>(dram_ptr(kRxBufs + 20)), 4u);
  EXPECT_EQ(readl(kStatus) & 0x80u, 0u);
}

TEST_F(EthModel, DescriptorsAndBuffersOutsideDramAreFatalBusErrors) {
  struct Case {
    const char* what;
    std::uint32_t addr;  // word patched
    std::uint32_t value;
    bool tx;
  };
  // 0xc7ffffe0 is 32 bytes below 0xc8000000, so a 60 byte frame begins inside DRAM and runs over
  // its end.
  const Case cases[] = {
      {"receive buffer past the DRAM end", kRxDescs + 8, 0xc7ffffe0u, false},
      {"receive buffer in the register space", kRxDescs + 8, 0x60000000u, false},
      {"receive ring leading out of DRAM", kRxDescs + 12, 0xd0000000u, false},
      {"transmit buffer past the DRAM end", kTxDescs + 8, 0xc7ffffe0u, true},
      {"transmit ring leading out of DRAM", kTxDescs + 12, 0x00000000u - 16u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset lifts the stop left by the previous case, and its bit reads back as 0 at once.
    writel(kBusMode, 1);
    EXPECT_EQ(readl(kBusMode) & 1u, 0u);
    sent.clear();
    rings(4, 16);
    wr(c.addr, c.value);
    if (c.tx) {
      // Two frames are needed because a bad ring pointer does harm only when the second descriptor
      // is fetched; a bad buffer already fails on the first.
      send(0, 60, 1);
      send(1, 60, 2);
      world.advance(50 * sim::kUs);
    } else {
      chip.eth().receive(frame(60, kStation, 1));
      chip.eth().receive(frame(60, kStation, 2));
    }
    EXPECT_EQ(readl(kStatus) & 0xa102u, 0xa102u);
    EXPECT_TRUE(line());
    // Stopped: nothing moves until a software reset.
    chip.eth().receive(frame(60, kStation, 3));
    send(2, 60, 3);
    world.advance(50 * sim::kUs);
    // With a bad ring pointer the first frame may still go out, with a bad buffer none does, and
    // the later one must not be added.
    EXPECT_LE(sent.size(), 1u);
  }
  writel(kBusMode, 1);
  EXPECT_EQ(readl(kStatus), 0u);
  EXPECT_FALSE(line());
}

TEST_F(EthModel, MdioReadsThePhyStatusAfterTheManagementFrame) {
  struct Case {
    bool link;
    std::uint32_t cmd;
    std::uint32_t want;
  };
  // In the command, bits 15-11 select the PHY, bits 10-6 the register, bit 1 a write, and bit 0
  // starts the transfer and reads as busy: 0x0849 is PHY 1, register 1.
  const Case cases[] = {
      {true, 0x0849u, 0x782du},   // PHY 1 status: link, auto-negotiation done
      {false, 0x0849u, 0x7809u},
      {true, 0x1049u, 0xffffu},   // no PHY 2
      {true, 0x0809u, 0x3100u},   // PHY 1 control
  };
  for (const Case& c : cases) {
    chip.eth().set_link(c.link);
    writel(kMac + 0x10, c.cmd);
    EXPECT_EQ(readl(kMac + 0x10) & 1u, 1u);
    world.advance(soc::Eth::kMdioTime);
    EXPECT_EQ(readl(kMac + 0x10) & 1u, 0u);
    EXPECT_EQ(readl(kMac + 0x14), c.want);
  }
  // A write: auto-negotiation restart bit stays, the self-clearing reset does not.
  writel(kMac + 0x14, 0x9200u);
  writel(kMac + 0x10, 0x080bu);
  world.advance(soc::Eth::kMdioTime);
  // Reads the register back through the PHY, as the data word would otherwise still hold what was
  // written: 0x9200 loses bit 15 and returns as 0x1200.
  writel(kMac + 0x10, 0x0809u);
  world.advance(soc::Eth::kMdioTime);
  EXPECT_EQ(readl(kMac + 0x14), 0x1200u);
}

}  // namespace
