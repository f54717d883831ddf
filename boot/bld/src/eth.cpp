// Ethernet MAC driver: rings in the context record, frames received in the
// line-27 handler and handed to the network layer by EtherType.
#include "boot/eth.h"

#include <cstring>

#include "boot/bld.h"
#include "boot/gpio.h"
#include "boot/memmap.h"
#include "boot/rct.h"
#include "boot/wait.h"
#include "soc/bus.h"
#include "soc/dram.h"

namespace boot {

namespace {

// Drives Ethernet with polled transmit and interrupt-driven receive, over two descriptor rings
// kept with their buffers, indexes and counters in one DRAM record at ctx. eth_init lays out the
// rings and starts the DMA. From then on eth_isr walks finished receive descriptors and passes
// IPv4 and ARP frames to the handlers in eth_net_t, while a sender fills the buffer from
// eth_get_tx_buffer and then calls eth_send. The top bit of a descriptor's first word decides
// ownership: set, it is the DMA's; clear, it is this code's. A zero g.ctx means stopped, and the
// handler then just acknowledges the interrupt.
constexpr std::uint32_t kMac = 0x6000e000u;
constexpr std::uint32_t kMacConfig = kMac + 0x00, kMdioCmd = kMac + 0x10, kMdioData = kMac + 0x14;
constexpr std::uint32_t kMacAddrHigh = kMac + 0x40, kMacAddrLow = kMac + 0x44;
constexpr std::uint32_t kDma = 0x6000f000u;
constexpr std::uint32_t kBusMode = kDma + 0x00, kTxPoll = kDma + 0x04, kRxPoll = kDma + 0x08;
constexpr std::uint32_t kRxList = kDma + 0x0c, kTxList = kDma + 0x10, kStatus = kDma + 0x14;
constexpr std::uint32_t kOpMode = kDma + 0x18, kIntEnable = kDma + 0x1c, kRxCurrent = kDma + 0x4c;

constexpr std::uint32_t kOwn = 0x80000000u;
constexpr std::uint32_t kTxControl = 0xe1000000u;
constexpr std::uint32_t kRxControl = 0x010005dcu;
constexpr std::uint32_t kEndOfRing = 1u << 25;
constexpr std::uint32_t kLengthMask = 0x7ffu;
constexpr std::uint32_t kMdioBusy = 1u << 0;
constexpr std::uint32_t kMdioReadStatus = 0x0849u;  // PHY 1, register 1, clock range 2
constexpr int kHighLevel = 4;
// Polls (each a register read) for a reset, a management frame or a
// transmit descriptor: well over a full-size frame's time on the wire.
constexpr int kPolls = 4000;
constexpr std::uint16_t kTypeIpv4 = 0x0800, kTypeArp = 0x0806;
// Two 6-byte addresses and the 2-byte EtherType; the frame check sequence is not counted, so the
// receive path adds 4.
constexpr std::uint32_t kMinFrame = 14;

struct State {
  std::uint32_t ctx = 0;  // 0: not started
  eth_net_t* net = nullptr;
  eth_drops_t drops{};
};
State g;

// Assembled byte by byte, so the value is little-endian and addr needs no alignment.
std::uint32_t get32(std::uint32_t addr) {
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void put32(std::uint32_t addr, std::uint32_t v) {
  auto* p = static_cast<std::uint8_t*>(dram_span(addr, 4));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void count(std::uint32_t ctx, eth_ctx::counter c) {
  const std::uint32_t a = ctx + eth_ctx::kCounters + 4u * c;
  put32(a, get32(a) + 1);
}
// Waits for the current transmit descriptor to come back from the DMA.
bool tx_free(std::uint32_t desc) {
  return poll_until(kPolls, [desc] {
    (void)readl(kStatus);  // lets the DMA and the interrupt handler run
    return (get32(desc) & kOwn) == 0;
  });
}

}  // namespace

void eth_dma_reset() {
  writel(kBusMode, 1);
  (void)poll_until(kPolls, [] { return (readl(kBusMode) & 1u) == 0; });
}

void eth_init(eth_net_t* net, std::uint32_t ctx, const std::uint8_t mac[6]) {
  using namespace eth_ctx;
  // Returning here leaves g.ctx as it was, so on a board without the port eth_active() stays false
  // after a fresh start.
  if (rct_get_config_bit15() == 0) return;
  eth_dma_reset();
  g.ctx = ctx;
  g.net = net;
  // Clearing the record also puts both ring indexes at 0, matching the first descriptors given to
  // the DMA as list bases below.
  std::memset(dram_span(ctx, kSize), 0, kSize);
  for (std::uint32_t i = 0; i < kTxCount; ++i) {
    put32(ctx + tx_desc(i), 0);
    put32(ctx + tx_desc(i) + 4, kTxControl | (i == kTxCount - 1 ? kEndOfRing : 0));
    put32(ctx + tx_desc(i) + 8, ctx + tx_buf(i));
    put32(ctx + tx_desc(i) + 12, ctx + tx_desc((i + 1) % kTxCount));
  }
  for (std::uint32_t j = 0; j < kRxCount; ++j) {
    // Receive descriptors start with the DMA, transmit descriptors with the driver, so frames can
    // arrive and the first send finds a free slot at once.
    put32(ctx + rx_desc(j), kOwn);
    put32(ctx + rx_desc(j) + 4, kRxControl | (j == kRxCount - 1 ? kEndOfRing : 0));
    put32(ctx + rx_desc(j) + 8, ctx + rx_buf(j));
    put32(ctx + rx_desc(j) + 12, ctx + rx_desc((j + 1) % kRxCount));
  }
  // The DMA reads descriptors from memory, not from the cache, so they must be written out before
  // the list registers point at them.
  dcache_clean_range(ctx, kSize);
  for (std::uint32_t op = 0; op < 4; ++op) put32(ctx + kOps + 4 * op, op + 1);
  put32(ctx + kNet, net != nullptr && dram_holds(net, sizeof(eth_net_t)) ? dram_addr(net) : 0);
  irq_set_trigger(kIrqEth, kHighLevel);
  irq_enable(kIrqEth);
  // Bytes 1, 2, 3, 4, 5, 6 give 0x0605 in the high register and 0x04030201 in the low one.
  writel(kMacAddrHigh, std::uint32_t{mac[4]} | std::uint32_t{mac[5]} << 8);
  writel(kMacAddrLow,
         std::uint32_t{mac[0]} | std::uint32_t{mac[1]} << 8 | std::uint32_t{mac[2]} << 16 | std::uint32_t{mac[3]} << 24);
  writel(kRxList, ctx + rx_desc(0));
  writel(kTxList, ctx + tx_desc(0));
  writel(kMacConfig, 0x0000880cu);
  writel(kIntEnable, 0x0001a2fdu);
  writel(kBusMode, 0x00011002u);
  writel(kOpMode, 0x0001e01au);
  writel(kStatus, readl(kStatus));
  writel(kRxPoll, 1);
}

void eth_isr() {
  using namespace eth_ctx;
  irq_disable(kIrqEth);
  const std::uint32_t st = readl(kStatus);
  const std::uint32_t ctx = g.ctx;
  if (ctx != 0) {
    if (st & (1u << 13)) count(ctx, kFatalBus);
    if (st & (1u << 6)) {
      count(ctx, kRxFrames);
      std::uint32_t j = get32(ctx + kRxIndex) % kRxCount;
      // One interrupt handles at most kRxCount - 1 frames and stops early at a descriptor the DMA
      // still owns.
      for (std::uint32_t n = 0; n < kRxCount - 1; ++n) {
        dcache_flush_all(false);
        const std::uint32_t desc = ctx + rx_desc(j);
        const std::uint32_t ds = get32(desc);
        if (ds & kOwn) break;
        // The driver's own buffer, whatever the descriptor's word says; a
        // length the buffer cannot hold (or no Ethernet header) is dropped.
        const std::uint32_t wire = (ds >> 16) & 0x3fffu;
        // The wire length includes the 4-byte check sequence: 64 gives the handler 60 bytes, and
        // anything under 18 is dropped.
        if (wire < kMinFrame + 4 || wire > kRxDmaSize) {
          ++g.drops.rx_length;
        } else {
          auto* frame = static_cast<std::uint8_t*>(dram_span(ctx + rx_buf(j), wire - 4));
          const auto type = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
          const int len = static_cast<int>(wire - 4);
          // The handlers run in interrupt context on the ring buffer itself, so they must finish
          // with the frame before returning: the descriptor goes back to the DMA right after.
          if (g.net != nullptr) {
            if (type == kTypeIpv4 && g.net->ip != nullptr) g.net->ip(g.net, frame, len);
            else if (type == kTypeArp && g.net->arp != nullptr) g.net->arp(g.net, frame, len);
          }
        }
        put32(desc, kOwn);
        dcache_clean_all();
        j = (j + 1) % kRxCount;
        put32(ctx + kRxIndex, j);
      }
    }
    if (st & (1u << 7)) {
      count(ctx, kRxUnavailable);
      for (std::uint32_t k = 0; k < kRxCount; ++k) put32(ctx + rx_desc(k), kOwn);
      // The DMA goes on where it stopped: look there first, or the frames it
      // now writes wait a whole turn of the ring behind the old index.
      const std::uint32_t cur = readl(kRxCurrent) - (ctx + kRxDesc);
      // A pointer below the ring wraps to a huge unsigned value and fails the range test, one
      // inside a descriptor fails the remainder test; either way the old index stays.
      if (cur < kRxCount * kDescSize && cur % kDescSize == 0) put32(ctx + kRxIndex, cur / kDescSize);
      dcache_clean_all();
    }
    if (st & (1u << 0)) count(ctx, kTxIrqs);
    if (st & (1u << 2)) count(ctx, kTxUnavailable);
    if (st & 0x4210u) count(ctx, kAbnormal4210);
    if (st & 0x428u) count(ctx, kAbnormal428);
  }
  // The trigger is level-high, so the causes are acknowledged in the MAC before the interrupt line
  // is cleared and enabled; otherwise the same event would raise it again.
  writel(kStatus, st);
  irq_clear(kIrqEth);
  irq_enable(kIrqEth);
}

// Reserves nothing: the index moves in eth_send, so a second call before that returns the same
// buffer. Callers must keep other senders, the interrupt handler included, out between the two
// calls.
std::uint32_t eth_get_tx_buffer(std::uint32_t ctx) {
  using namespace eth_ctx;
  if (ctx == 0) return 0;
  const std::uint32_t i = get32(ctx + kTxIndex) % kTxCount;
  return tx_free(ctx + tx_desc(i)) ? ctx + tx_buf(i) : 0;
}

int eth_send(std::uint32_t ctx, int len) {
  using namespace eth_ctx;
  if (ctx == 0) return -1;
  if (len < static_cast<int>(kMinFrame) || len > static_cast<int>(kBufSize)) return -3;
  const std::uint32_t i = get32(ctx + kTxIndex) % kTxCount;
  const std::uint32_t desc = ctx + tx_desc(i);
  if (!tx_free(desc)) {
    ++g.drops.tx_busy;
    return -2;
  }
  // Replaces the low 11 bits and keeps the control flags: 0xe1000000 with a length of 42 becomes
  // 0xe100002a.
  put32(desc + 4, (get32(desc + 4) & ~kLengthMask) | static_cast<std::uint32_t>(len));
  // Ownership is handed over after the length is in place, and the cache is cleaned before the
  // poll request, so the DMA finds a complete descriptor and frame.
  put32(desc, get32(desc) | kOwn);
  dcache_clean_range(ctx, kSize);
  writel(kTxPoll, 1);
  put32(ctx + kTxIndex, (i + 1) % kTxCount);
  return 0;
}

int eth_link_status() {
  writel(kMdioCmd, kMdioReadStatus);
  (void)poll_until(kPolls, [] { return (readl(kMdioCmd) & kMdioBusy) == 0; });
  return static_cast<int>((readl(kMdioData) >> 5) & 1u);
}

const eth_ops_t& eth_ops() {
  static constexpr eth_ops_t kOps{eth_get_tx_buffer, eth_send, eth_link_status, eth_dma_reset};
  return kOps;
}

// The interrupt goes off first and the DMA is reset before the context is forgotten, so the
// handler cannot run halfway through. The drop counts survive, and a second call does nothing.
void eth_stop() {
  if (g.ctx == 0) return;
  irq_disable(kIrqEth);
  eth_dma_reset();
  g.ctx = 0;
  g.net = nullptr;
}

bool eth_active() { return g.ctx != 0; }
const eth_drops_t& eth_drops() { return g.drops; }
void eth_reset_state() { g = State{}; }

}  // namespace boot
