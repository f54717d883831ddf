// The boot loader's Ethernet driver: the MAC at 0x6000e000 and its DMA at
// 0x6000f000, interrupt line 27. Four transmit and sixteen receive
// descriptors with their buffers live in one DRAM record the DMA reads.
#pragma once

#include <cstdint>

namespace boot {

// Byte layout of the driver context (eth_ctx_t, 30,696 bytes, little-endian).
namespace eth_ctx {
constexpr std::uint32_t kTxCount = 4;
constexpr std::uint32_t kRxCount = 16;
constexpr std::uint32_t kDescSize = 16;
constexpr std::uint32_t kBufSize = 1516;
// What the receive descriptors give the DMA.
constexpr std::uint32_t kRxDmaSize = 1500;
constexpr std::uint32_t kTxDesc = 0;
constexpr std::uint32_t kRxDesc = kTxDesc + kTxCount * kDescSize;
constexpr std::uint32_t kTxIndex = kRxDesc + kRxCount * kDescSize;
constexpr std::uint32_t kRxIndex = kTxIndex + 4;
constexpr std::uint32_t kTxBuf = kRxIndex + 4;
constexpr std::uint32_t kRxBuf = kTxBuf + kTxCount * kBufSize;
constexpr std::uint32_t kCounters = kRxBuf + kRxCount * kBufSize;
enum counter : std::uint32_t {
  kRxFrames, kTxIrqs, kRxUnavailable, kAbnormal4210, kTxUnavailable, kAbnormal428, kFatalBus, kCounterCount
};
// Operation table (four words) and the network layer's context (one word).
// Host code cannot keep its function addresses in 32-bit words: the table
// holds the operation numbers 1-4 and the context word its DRAM address
// (0 when it lies elsewhere); the driver keeps the host pointers beside.
constexpr std::uint32_t kOps = kCounters + kCounterCount * 4;
constexpr std::uint32_t kNet = kOps + 4 * 4;
constexpr std::uint32_t kSize = kNet + 4;
static_assert(kSize == 30696);
constexpr std::uint32_t tx_desc(std::uint32_t i) { return kTxDesc + i * kDescSize; }
constexpr std::uint32_t rx_desc(std::uint32_t j) { return kRxDesc + j * kDescSize; }
constexpr std::uint32_t tx_buf(std::uint32_t i) { return kTxBuf + i * kBufSize; }
constexpr std::uint32_t rx_buf(std::uint32_t j) { return kRxBuf + j * kBufSize; }
}  // namespace eth_ctx

// A receive handler of the network layer: (network context, frame, length).
using eth_rx_fn = void (*)(void* net, std::uint8_t* frame, int len);
// The head of the network layer's context: its ARP and IPv4 handlers.
struct eth_net_t {
  eth_rx_fn arp;
  eth_rx_fn ip;
};

// The operations the network layer calls.
struct eth_ops_t {
  std::uint32_t (*get_tx_buffer)(std::uint32_t ctx);
  int (*send)(std::uint32_t ctx, int len);
  int (*link_status)();
  void (*dma_reset)();
};
const eth_ops_t& eth_ops();

// Sets the driver up on the record at ctx (a DRAM address) for the network
// context net; nothing when the board has no Ethernet (strapping bit 15).
void eth_init(eth_net_t* net, std::uint32_t ctx, const std::uint8_t mac[6]);
void eth_isr();
// DRAM address of the current transmit buffer, 0 while the DMA still owns
// it after a bounded wait (or without a context).
std::uint32_t eth_get_tx_buffer(std::uint32_t ctx);
// Hands the current transmit descriptor to the DMA with a frame of len bytes:
// 0; -1 without a context; -2 when the DMA still owns it (the frame is
// dropped and counted); -3 for a length outside 14..1516.
int eth_send(std::uint32_t ctx, int len);
int eth_link_status();
void eth_dma_reset();
// Stops the driver before a hand-over: DMA reset, line 27 off. Nothing when
// it was never started.
void eth_stop();
bool eth_active();

// What the record does not count: frames dropped by the driver.
struct eth_drops_t {
  std::uint32_t tx_busy;    // transmit descriptor still the DMA's
  std::uint32_t rx_length;  // received length below 14 or over the buffer
};
const eth_drops_t& eth_drops();
void eth_reset_state();

}  // namespace boot
