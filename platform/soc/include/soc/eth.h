// Model of the Ethernet MAC (0x6000e000) and its DMA engine (0x6000f000),
// with the PHY at MDIO address 1. One 100 Mbit/s full-duplex port.
//
// MAC registers: 0x00 configuration (2 receiver on, 3 transmitter on; the
// rest is kept), 0x10 MDIO address/command (15-11 PHY, 10-6 register, 1
// write, 0 busy: set to start, clears when the management frame is done),
// 0x14 MDIO data, 0x40 address high (bytes 4-5), 0x44 address low (bytes
// 0-3, byte 0 in bits 7-0).
// DMA registers: 0x00 bus mode (0 software reset: every register of both
// blocks back to its reset value; reads 1 until the reset is done), 0x04
// transmit poll demand, 0x08 receive poll demand, 0x0c receive descriptor
// list, 0x10 transmit descriptor list, 0x14 status (write 1 to clear bits
// 16-0), 0x18 operation mode (1 start receive, 13 start transmit), 0x1c
// interrupt enable, 0x20 missed frames (15-0; cleared when read), 0x48
// current transmit descriptor, 0x4c current receive descriptor.
//
// Status: 0 transmit done, 1 transmit stopped, 2 transmit buffer
// unavailable, 6 receive done, 7 receive buffer unavailable, 8 receive
// stopped, 13 fatal bus error, 15 abnormal summary (1-5, 7-10, 13), 16
// normal summary (0, 2, 6, 14). Interrupt line 27 is high while a status bit
// among 16-0 is set whose enable bit is set.
//
// Descriptors (16 bytes in DRAM, little-endian): status (31 owned by the
// DMA), control (transmit: 31 interrupt on completion, 29 last segment, 28
// first segment; both: 25 end of ring, 24 chained, 10-0 buffer size),
// buffer, next (followed when chained; the end of ring goes back to the
// list's start). Transmit: a poll demand starts the engine at the current
// descriptor; each owned one goes on the wire for its length (preamble and
// gap included, at least 64 bytes) and is then given back (status: 31
// clear, 10 no carrier and 15 error while the link is down), status bit 0
// set when it asked for an interrupt; a descriptor the CPU owns suspends the
// engine (bit 2) until the next poll demand. Receive: a frame for the
// station's address or broadcast (others are filtered) fills the current
// descriptor when the DMA owns it: its bytes and the 4-byte frame check,
// status 31 clear, 29-16 the length with the check, 9 first and 8 last
// descriptor; a frame longer than the buffer fills the buffer and reads 14
// descriptor error and 15 error with its whole length. A frame that finds
// the descriptor owned by the CPU is lost (missed-frame count), status bit
// 7; every later frame and a receive poll demand look again.
// A descriptor or buffer outside DRAM is a fatal bus error: status bit 13,
// both engines stop until a software reset.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/sim.h"
#include "soc/bus.h"
#include "soc/irq.h"

namespace soc {

class Vic;

class Eth {
 public:
  static constexpr std::uint32_t kMacBase = 0x6000e000u;
  static constexpr std::uint32_t kDmaBase = 0x6000f000u;
  static constexpr int kIrqLine = irq::kEthernet;
  static constexpr int kPhyAddress = 1;
  // One byte on the wire at 100 Mbit/s.
  static constexpr sim::Time kByteTime = 80 * sim::kNs;
  // A management frame at the 2.5 MHz MDIO clock: 64 bits.
  static constexpr sim::Time kMdioTime = 64 * 400 * sim::kNs;
  using Sink = std::function<void(std::span<const std::uint8_t>)>;

  explicit Eth(Vic* vic);
  Block* mac() { return &mac_; }
  Block* dma() { return &dma_; }

  // The far end: frames the camera sends (without the frame check) go to
  // the sink; receive() delivers a frame from the wire.
  void set_sink(Sink sink) { sink_ = std::move(sink); }
  void set_link(bool up);
  bool link() const { return link_; }
  void receive(std::span<const std::uint8_t> frame);

  std::array<std::uint8_t, 6> station_address() const;
  std::uint64_t frames_sent() const { return sent_; }
  std::uint64_t frames_received() const { return received_; }
  std::uint64_t frames_missed() const { return missed_total_; }
  bool transmitting() const { return tx_done_.pending(); }

 private:
  struct Regs : Block {
    Regs(Eth* e, bool dma) : eth(e), is_dma(dma) {}
    const char* name() const override { return is_dma ? "eth-dma" : "eth-mac"; }
    std::uint32_t read(std::uint32_t offset, int width) override;
    void write(std::uint32_t offset, std::uint32_t value, int width) override;
    Eth* eth;
    bool is_dma;
  };
  std::uint32_t mac_read(std::uint32_t offset);
  void mac_write(std::uint32_t offset, std::uint32_t value);
  std::uint32_t dma_read(std::uint32_t offset);
  void dma_write(std::uint32_t offset, std::uint32_t value);
  void reset();
  void mdio_done();
  void set_status(std::uint32_t bits);
  void update_irq();
  void bus_error();
  bool tx_on() const { return !stopped_ && (op_mode_ & kStartTx) && (mac_cfg_ & kTxEnable); }
  bool rx_on() const { return !stopped_ && (op_mode_ & kStartRx) && (mac_cfg_ & kRxEnable); }
  // Next descriptor after the one at addr with the given control word.
  std::uint32_t next_desc(std::uint32_t addr, std::uint32_t ctrl, std::uint32_t list) const;
  void tx_kick();
  void tx_finish();
  bool accepts(std::span<const std::uint8_t> frame) const;

  static constexpr std::uint32_t kRxEnable = 1u << 2;
  static constexpr std::uint32_t kTxEnable = 1u << 3;
  static constexpr std::uint32_t kStartRx = 1u << 1;
  static constexpr std::uint32_t kStartTx = 1u << 13;

  Vic* vic_;
  Regs mac_{this, false};
  Regs dma_{this, true};
  Sink sink_;
  bool link_ = false;
  // MAC
  std::uint32_t mac_cfg_ = 0;
  std::uint32_t mdio_cmd_ = 0;
  std::uint32_t mdio_data_ = 0;
  std::uint32_t addr_hi_ = 0x0000ffffu;
  std::uint32_t addr_lo_ = 0xffffffffu;
  std::array<std::uint16_t, 32> phy_{};
  sim::Event mdio_;
  // DMA
  std::uint32_t bus_mode_ = 0;
  std::uint32_t rx_list_ = 0, tx_list_ = 0;
  std::uint32_t rx_cur_ = 0, tx_cur_ = 0;
  std::uint32_t status_ = 0;
  std::uint32_t op_mode_ = 0;
  std::uint32_t int_enable_ = 0;
  std::uint32_t missed_ = 0;
  bool stopped_ = false;  // after a fatal bus error
  bool tx_suspended_ = true;
  sim::Event tx_done_;
  std::vector<std::uint8_t> tx_frame_;
  std::uint32_t tx_desc_ = 0;
  std::uint64_t sent_ = 0, received_ = 0, missed_total_ = 0;
};

}  // namespace soc
