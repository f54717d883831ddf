// Model of the host port at 0x6000b000: a FIFO link to an external device
// (the peer), its receive FIFO at 0x080 and transmit FIFO at 0x0c0 served
// as DMA ports (channels 3 and 4 in the firmware).
//
// Registers are a file of 32-bit words except: 0x24 control (bit 1 receive
// enable, bit 2 transmit enable, bit 0 "transmission finished", which the
// firmware sets), 0x28 status (read only: bit 0 set while the transmit side
// holds nothing unsent), 0x4c bit 0 block enable (bit 2 is the NAND chip-
// enable select, a plain bit read by the flash controller's users).
//
// The peer's words wait in the receive FIFO until the block and its
// receive side are enabled; a DMA read of the FIFO stalls until it holds
// the bytes asked for. What the DMA writes into the transmit FIFO reaches
// the peer at once while the block and its transmit side are enabled;
// otherwise the write fails (the DMA reports an error).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "soc/bus.h"
#include "soc/dma.h"

namespace soc {

class HostPort : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x6000b000u;
  static constexpr std::uint32_t kRxFifo = kBase + 0x80;
  static constexpr std::uint32_t kTxFifo = kBase + 0xc0;

  explicit HostPort(Dma* dma);
  const char* name() const override { return "hport"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;
  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xfff) / 4]; }

  // The peer sends 32-bit words (little-endian on the link).
  void peer_send(const std::vector<std::uint32_t>& words);
  // Bytes the firmware sent to the peer so far.
  const std::vector<std::uint8_t>& peer_received() const { return to_peer_; }
  void clear_peer_received() { to_peer_.clear(); }
  std::size_t rx_pending() const { return rx_.size(); }

 private:
  class RxPort : public Dma::Port {
   public:
    explicit RxPort(HostPort* h) : h_(h) {}
    bool dma_read(std::uint8_t* dst, std::uint32_t n) override;
    bool dma_write(const std::uint8_t*, std::uint32_t) override { return false; }
    bool dma_ready(std::uint32_t n) override;

   private:
    HostPort* h_;
  };
  class TxPort : public Dma::Port {
   public:
    explicit TxPort(HostPort* h) : h_(h) {}
    bool dma_read(std::uint8_t*, std::uint32_t) override { return false; }
    bool dma_write(const std::uint8_t* src, std::uint32_t n) override;

   private:
    HostPort* h_;
  };

  bool rx_on() const { return (regs_[0x4c / 4] & 1u) && (regs_[0x24 / 4] & 2u); }
  bool tx_on() const { return (regs_[0x4c / 4] & 1u) && (regs_[0x24 / 4] & 4u); }

  Dma* dma_;
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
  std::deque<std::uint8_t> rx_;
  std::vector<std::uint8_t> to_peer_;
  RxPort rx_port_{this};
  TxPort tx_port_{this};
};

}  // namespace soc
