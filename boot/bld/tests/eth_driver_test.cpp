// The boot loader's Ethernet driver on the MAC/DMA model: the record it
// lays out, frames both ways through the line-27 handler, and its bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/bld.h"
#include "boot/eth.h"
#include "boot/memmap.h"
#include "boot_rig.h"

namespace {

using namespace boot::eth_ctx;
// Address of the driver's record as the chip sees it. The tests add record offsets to it, and the
// descriptors and DMA base registers are expected to hold the same sums.
constexpr std::uint32_t kCtx = boot::kEthCtx;
constexpr std::uint8_t kMacAddr[6] = {0x02, 0x4c, 0x55, 0x4d, 0x00, 0x07};
constexpr std::uint32_t kDma = 0x6000f000u;

// Copies through memcpy, so the record's bytes need no particular alignment or type on the host.
// The word comes back in host byte order.
std::uint32_t get32(std::uint32_t a) {
  std::uint32_t v;
  std::memcpy(&v, dram_span(a, 4), 4);
  return v;
}

struct Seen {
  char kind;
  std::vector<std::uint8_t> frame;
};
// Global because the driver's callbacks are plain functions that cannot capture the fixture. It
// outlives each test, so the constructor clears it, and tests that deliver in several rounds clear
// it between them.
std::vector<Seen> g_seen;
void on_arp(void*, std::uint8_t* f, int n) { g_seen.push_back({'a', {f, f + n}}); }
void on_ip(void*, std::uint8_t* f, int n) { g_seen.push_back({'i', {f, f + n}}); }

void irq_entry() {
  const std::uint32_t s = boot::irq_pending();
  if (s & (1u << boot::kIrqEth)) boot::eth_isr();
  boot_test::tick_irq();
}

// Builds a frame with the type in network order, so 0x0800 becomes 08 00 at bytes 12 and 13. The
// source address and payload keep the fill byte, which later identifies the frame. n must be at
// least 14, or the header writes run past the vector.
std::vector<std::uint8_t> frame(std::size_t n, std::uint16_t type, std::uint8_t fill,
                                const std::uint8_t* dst = kMacAddr) {
  std::vector<std::uint8_t> f(n, fill);
  std::memcpy(f.data(), dst, 6);
  f[12] = static_cast<std::uint8_t>(type >> 8);
  f[13] = static_cast<std::uint8_t>(type);
  return f;
}

struct EthDriver : ::testing::Test {
  boot_test::BareRig rig;
  boot::eth_net_t net{on_arp, on_ip};
  std::vector<std::vector<std::uint8_t>> wire;

  EthDriver() {
    g_seen.clear();
    boot::eth_reset_state();
    bare_set_irq_entry(irq_entry);
    rig.start();
    rig.chip.eth().set_sink([this](std::span<const std::uint8_t> f) { wire.emplace_back(f.begin(), f.end()); });
    rig.chip.eth().set_link(true);
  }
  // The driver's state lives outside the fixture, so it is reset at both ends, and a test cannot
  // leave the driver active for the next.
  ~EthDriver() override { boot::eth_reset_state(); }
  // Changes bit 15 alone and keeps the other strapping bits as the chip model reports them.
  void strap(bool eth) {
    const std::uint32_t v = rig.chip.rct().peek(0x34);
    rig.chip.rct().set_strapping(eth ? v | 0x8000u : v & ~0x8000u);
  }
  // The strap has to be set before eth_init, which does nothing without it. Interrupts are
  // unmasked last, once the rings exist.
  void start() {
    strap(true);
    boot::eth_init(&net, kCtx, kMacAddr);
    bare_mask_interrupts(false, false);
  }
  // Lets the handler run: it enters at the next register access.
  void settle() { (void)readl(kDma + 0x14); }
  // Follows the driver's two-step transmit: ask for the current buffer, fill it in place, then
  // hand it over by length. The -100 for no free buffer is distinct from the codes eth_send
  // returns, so a failed assertion shows which step refused.
  int send(std::size_t n, std::uint8_t fill) {
    const std::uint32_t buf = boot::eth_get_tx_buffer(kCtx);
    if (buf == 0) return -100;
    auto f = frame(n, 0x0800, fill);
    std::memcpy(dram_span(buf, static_cast<std::uint32_t>(n)), f.data(), n);
    return boot::eth_send(kCtx, static_cast<int>(n));
  }
  std::uint32_t counter(counter c) { return get32(kCtx + kCounters + 4u * c); }
};

TEST_F(EthDriver, InitLaysOutTheRecordAndStartsTheBlocks) {
  start();
  for (std::uint32_t i = 0; i < kTxCount; ++i) {
    const std::uint32_t d = kCtx + tx_desc(i);
    EXPECT_EQ(get32(d), 0u);
    // The last descriptor also carries bit 25, marking the ring's end, while its next pointer
    // still leads back to the first: (3 + 1) % 4 = 0.
    EXPECT_EQ(get32(d + 4), i == 3 ? 0xe3000000u : 0xe1000000u);
    // Buffers sit 1516 bytes apart. The fourth starts at 328 + 4548 = 4876 and ends at 6392,
    // exactly where the receive buffers begin.
    EXPECT_EQ(get32(d + 8), kCtx + 328 + 1516 * i);
    EXPECT_EQ(get32(d + 12), kCtx + 16 * ((i + 1) % 4));
  }
  for (std::uint32_t j = 0; j < kRxCount; ++j) {
    const std::uint32_t d = kCtx + rx_desc(j);
    // The top bit set means the DMA owns the descriptor. Receive descriptors start out that way,
    // while the transmit ones above start at 0, owned by the processor.
    EXPECT_EQ(get32(d), 0x80000000u);
    // The low bits give the DMA 1500 bytes (0x5dc) of each 1516-byte slot.
    EXPECT_EQ(get32(d + 4), j == 15 ? 0x030005dcu : 0x010005dcu);
    EXPECT_EQ(get32(d + 8), kCtx + 6392 + 1516 * j);
    EXPECT_EQ(get32(d + 12), kCtx + 64 + 16 * ((j + 1) % 16));
  }
  for (std::uint32_t op = 0; op < 4; ++op) EXPECT_EQ(get32(kCtx + 30676 + 4 * op), op + 1);
  // The station address is split with its low byte first: bytes 4 and 5 (00 07) read as 0x0700
  // here, and bytes 0 to 3 as 0x4d554c02 in the next register.
  EXPECT_EQ(readl(0x6000e040u), 0x0700u);
  EXPECT_EQ(readl(0x6000e044u), 0x4d554c02u);
  EXPECT_EQ(readl(0x6000e000u), 0x880cu);
  EXPECT_EQ(readl(kDma + 0x0c), kCtx + 64);
  EXPECT_EQ(readl(kDma + 0x10), kCtx);
  EXPECT_EQ(readl(kDma + 0x18), 0x1e01au);
  EXPECT_EQ(readl(kDma + 0x1c), 0x1a2fdu);
  EXPECT_TRUE((rig.chip.vic().enabled() >> 27) & 1u);
  EXPECT_EQ(rig.chip.eth().station_address(), (std::array<std::uint8_t, 6>{0x02, 0x4c, 0x55, 0x4d, 0x00, 0x07}));
  EXPECT_EQ(boot::eth_link_status(), 1);
  // Dropping the link after init shows that the status is read afresh on each call, not remembered
  // from start-up.
  rig.chip.eth().set_link(false);
  EXPECT_EQ(boot::eth_link_status(), 0);
  // Stopping before a hand-over quiets the DMA and the line.
  boot::eth_stop();
  EXPECT_FALSE(boot::eth_active());
  EXPECT_EQ(readl(kDma + 0x18), 0u);
  EXPECT_FALSE((rig.chip.vic().enabled() >> 27) & 1u);
}

TEST_F(EthDriver, WithoutTheStrappingBitInitTouchesNothing) {
  strap(false);
  // A known pattern over the whole record makes any single byte written by eth_init show up in the
  // count below.
  std::memset(dram_span(kCtx, kSize), 0x5a, kSize);
  boot::eth_init(&net, kCtx, kMacAddr);
  EXPECT_FALSE(boot::eth_active());
  const auto* p = static_cast<const std::uint8_t*>(dram_span(kCtx, kSize));
  EXPECT_EQ(std::count(p, p + kSize, 0x5a), static_cast<long>(kSize));
  EXPECT_EQ(readl(kDma + 0x18), 0u);
  EXPECT_FALSE((rig.chip.vic().enabled() >> 27) & 1u);
  EXPECT_EQ(boot::eth_get_tx_buffer(0), 0u);
  EXPECT_EQ(boot::eth_send(0, 60), -1);
}

TEST_F(EthDriver, ReceivedFramesGoToTheirHandlersByTypeAndBadLengthsAreDropped) {
  start();
  static const std::uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> in;
    char kind;  // 0: dropped
    std::size_t len;
    std::uint32_t corrupt_length;  // status length written over the DMA's (0: none)
  };
  // The DMA's length includes the 4-byte checksum, so 1496 + 4 just fills the 1500-byte buffer. A
  // status length of 17 leaves 13 bytes, one short of the 14-byte header, and 1517 is one more
  // than the slot's 1516.
  const Case cases[] = {
      {"IPv4, 64 bytes on the wire", frame(60, 0x0800, 0x11), 'i', 60, 0},
      {"ARP request padded to the minimum", frame(42, 0x0806, 0x22, bcast), 'a', 60, 0},
      {"another type", frame(60, 0x86dd, 0x33), 0, 0, 0},
      {"the largest the buffer takes", frame(1496, 0x0800, 0x44), 'i', 1496, 0},
      {"longer than the buffer", frame(1514, 0x0800, 0x55), 0, 0, 0},
      {"a length below the header", frame(60, 0x0800, 0x66), 0, 0, 17},
      {"a length past the buffer", frame(60, 0x0800, 0x77), 0, 0, 1517},
  };
  std::uint32_t drops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_seen.clear();
    // With interrupts masked the frame lands in descriptor j but is not handled yet, which leaves
    // time to overwrite its status length before the handler reads it.
    bare_mask_interrupts(true, false);
    const std::uint32_t j = get32(kCtx + kRxIndex);
    rig.chip.eth().receive(c.in);
    if (c.corrupt_length != 0) {
      auto* st = static_cast<std::uint8_t*>(dram_span(kCtx + rx_desc(j), 4));
      st[2] = static_cast<std::uint8_t>(c.corrupt_length);
      st[3] = static_cast<std::uint8_t>(c.corrupt_length >> 8);
    }
    bare_mask_interrupts(false, false);
    settle();
    if (c.kind == 0) {
      EXPECT_TRUE(g_seen.empty());
    } else {
      ASSERT_EQ(g_seen.size(), 1u);
      EXPECT_EQ(g_seen[0].kind, c.kind);
      ASSERT_EQ(g_seen[0].frame.size(), c.len);
      // Compares only the bytes that were sent. For the 42-byte ARP frame the 18 bytes of padding
      // are covered by the length check alone.
      EXPECT_TRUE(std::equal(c.in.begin(), c.in.end(), g_seen[0].frame.begin()));
    }
    // Only length drops are counted. The 0x86dd frame is discarded for its type, so the total
    // comes to 3, whereas the frame counter below includes all seven.
    if (c.kind == 0 && c.in[12] == 0x08) ++drops;
    // Given back to the DMA and the index moved on.
    EXPECT_EQ(get32(kCtx + rx_desc(j)), 0x80000000u);
    EXPECT_EQ(get32(kCtx + kRxIndex), (j + 1) % 16);
  }
  EXPECT_EQ(boot::eth_drops().rx_length, drops);
  EXPECT_EQ(counter(kRxFrames), 7u);
}

TEST_F(EthDriver, FiveSendsReuseDescriptorZeroAndEachFrameLeavesWhole) {
  start();
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(get32(kCtx + kTxIndex), static_cast<std::uint32_t>(k % 4));
    // Full-size frames back to back: the fifth waits for descriptor 0.
    ASSERT_EQ(send(1514, static_cast<std::uint8_t>(0xa0 + k)), 0);
  }
  EXPECT_EQ(get32(kCtx + kTxIndex), 1u);
  EXPECT_EQ(boot::eth_drops().tx_busy, 0u);
  // The bound makes a stalled transmitter fail the size assertion instead of hanging the test.
  for (int i = 0; i < 5000 && wire.size() < 5; ++i) settle();
  ASSERT_EQ(wire.size(), 5u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(wire[static_cast<std::size_t>(k)], frame(1514, 0x0800, static_cast<std::uint8_t>(0xa0 + k)));
  EXPECT_GE(counter(kTxIrqs), 1u);
}

TEST_F(EthDriver, ADescriptorTheDmaKeepsIsNotReused) {
  start();
  // The transmitter stopped: descriptors handed over stay the DMA's.
  writel(kDma + 0x18, 0x0001e01au & ~(1u << 13));
  for (int k = 0; k < 4; ++k) ASSERT_EQ(send(100, static_cast<std::uint8_t>(k)), 0);
  EXPECT_EQ(boot::eth_get_tx_buffer(kCtx), 0u);
  const auto before = std::vector<std::uint8_t>(static_cast<std::uint8_t*>(dram_span(kCtx + tx_buf(0), 100)),
                                                static_cast<std::uint8_t*>(dram_span(kCtx + tx_buf(0), 100)) + 100);
  // Calls eth_send directly, since send() would stop at the missing buffer. The single tx_busy
  // count below also shows that the refused eth_get_tx_buffer was not counted.
  EXPECT_EQ(boot::eth_send(kCtx, 100), -2);
  EXPECT_EQ(boot::eth_drops().tx_busy, 1u);
  EXPECT_EQ(get32(kCtx + kTxIndex), 0u);
  EXPECT_EQ(std::memcmp(dram_span(kCtx + tx_buf(0), 100), before.data(), 100), 0);
  // Lengths the buffer cannot hold never reach the descriptor.
  EXPECT_EQ(boot::eth_send(kCtx, 13), -3);
  EXPECT_EQ(boot::eth_send(kCtx, 1517), -3);
  // Started again, the four go out in order.
  writel(kDma + 0x18, 0x0001e01au);
  for (int i = 0; i < 5000 && wire.size() < 4; ++i) settle();
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[0], frame(100, 0x0800, 0));
  EXPECT_EQ(wire[3], frame(100, 0x0800, 3));
}

TEST_F(EthDriver, ReceiveBufferUnavailableGivesEveryDescriptorBackAndReceptionGoesOn) {
  start();
  bare_mask_interrupts(true, false);
  // Sixteen frames fill the ring while the handler is held off, and the seventeenth finds no free
  // descriptor, which raises the unavailable condition.
  for (int k = 0; k < 17; ++k) rig.chip.eth().receive(frame(60, 0x0800, static_cast<std::uint8_t>(k)));
  bare_mask_interrupts(false, false);
  settle();
  // One interrupt: fifteen frames handled, then all sixteen given back.
  ASSERT_EQ(g_seen.size(), 15u);
  // Byte 20 lies past the header, so it holds the fill value: the last frame delivered is number
  // 14, and number 15 is given up with its descriptor.
  EXPECT_EQ(g_seen[14].frame[20], 14u);
  for (std::uint32_t j = 0; j < 16; ++j) EXPECT_EQ(get32(kCtx + rx_desc(j)), 0x80000000u) << j;
  EXPECT_EQ(counter(kRxUnavailable), 1u);
  // The next frames are handled at once, in order.
  g_seen.clear();
  // Delivery in order here depends on the driver's index and the DMA's position still agreeing
  // after the whole ring was given back.
  for (int k = 0; k < 3; ++k) {
    rig.chip.eth().receive(frame(60, 0x0800, static_cast<std::uint8_t>(0x40 + k)));
    settle();
  }
  ASSERT_EQ(g_seen.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(g_seen[static_cast<std::size_t>(k)].frame[20], 0x40 + k);
}

}  // namespace
