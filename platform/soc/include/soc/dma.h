// Model of the DMA controller (block 0x60005000, channel registers from
// 0x300, interrupt line 15).
//
// Channel n (0-4) at 0x300 + 0x10 * n: +0x0 control (bit 31 start, reads 1
// while busy; bit 30 chained-descriptor mode; bits 21-0 byte count of a
// single transfer), +0x4 source, +0x8 destination, +0xc status (written by
// the controller; the firmware clears it by writing 0). 0x380 + 4 * n: the
// first descriptor of a chained transfer. 0x3f0: bit n set while
// channel n's status is not 0; a write of 0 clears every channel's status. Line 15 is high while any bit of 0x3f0 is.
//
// Addresses are DRAM addresses (0xc0000000-based) or their physical alias
// (address & 0x0fffffff), or the bus address of a device FIFO attached with
// attach_port. Descriptors (24 bytes, little-endian words) are read from DRAM:
// source, destination, next (0 = last), address of the report word (0 =
// none), byte count, control (bit 24: the chain stops after this one).
//
// A transfer of n bytes takes kSetup + n * kPerByte of virtual time and
// moves its bytes when it completes. Single transfers end with status
// 0x00400000; each descriptor of a chain reports 0x08400000 | count into its
// report word and the channel status, the last one 0x18400000 (report
// 0x18400000 | count). A bad address ends the transfer with status 1 (report
// word 0x10000001). Fault point "dma.error": the transfer ends with status 1.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Vic;

class Dma : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x60005000u;
  static constexpr int kChannels = 5;
  static constexpr int kIrqLine = 15;
  static constexpr sim::Time kSetup = 1 * sim::kUs;
  static constexpr sim::Time kPerByte = 5 * sim::kNs;  // 200 MB/s
  static constexpr std::uint32_t kResetControl = 0x38000000u;

  // A device FIFO at a fixed bus address: the controller reads or writes it
  // without incrementing the address. Each call moves n bytes or fails.
  class Port {
   public:
    virtual ~Port() = default;
    virtual bool dma_read(std::uint8_t* dst, std::uint32_t n) = 0;
    virtual bool dma_write(const std::uint8_t* src, std::uint32_t n) = 0;
    // False while a transfer of n bytes must wait (a receive FIFO not yet
    // filled, a transmit FIFO without room): it stalls until port_changed().
    virtual bool dma_ready(std::uint32_t /*n*/) { return true; }
  };

  explicit Dma(Vic* vic);
  const char* name() const override { return "dma"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  void attach_port(std::uint32_t addr, Port* port) { ports_[addr] = port; }
  void detach_port(std::uint32_t addr) { ports_.erase(addr); }
  // A port's readiness may have changed: stalled transfers try again.
  void port_changed();

  bool busy(int ch) const { return ch_[static_cast<std::size_t>(ch)].busy; }
  std::uint64_t bytes_moved() const { return bytes_; }
  std::uint64_t descriptors_done() const { return descs_; }

 private:
  struct Channel {
    std::uint32_t control = kResetControl;
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint32_t status = 0;
    std::uint32_t first_desc = 0;
    bool busy = false;
    bool chained = false;
    bool stalled = false;  // waiting for a port to be ready
    std::uint32_t desc = 0;   // descriptor in progress (chained)
    std::uint32_t count = 0;  // bytes of the step in progress
    sim::Event done;
  };

  void start(int ch);
  void begin_step(int ch);
  void finish_step(int ch);
  bool must_wait(std::uint32_t src, std::uint32_t dst, std::uint32_t n);
  bool copy(std::uint32_t src, std::uint32_t dst, std::uint32_t n);
  void update_irq();

  Vic* vic_;
  std::array<Channel, kChannels> ch_;
  std::map<std::uint32_t, Port*> ports_;
  std::uint64_t bytes_ = 0;
  std::uint64_t descs_ = 0;
};

}  // namespace soc
