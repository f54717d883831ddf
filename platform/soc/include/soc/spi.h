// Model of the SPI master at 0x70002000 (channel 0 only).
//
// Registers: 0x00 control (bits 9-8 transfer mode: 0 both ways, 1 transmit
// only, 2 receive only; bits 3-0 frame bits - 1), 0x04 receive frames - 1,
// 0x08 enable (disabling empties both FIFOs), 0x0c Microwire control,
// 0x10 slave select (bit = slave), 0x14 baud divider (0 stops the clock),
// 0x18/0x1c FIFO thresholds, 0x20/0x24 FIFO levels (read), 0x28 status
// (bit 0 busy, bit 1 transmit FIFO not full, bit 2 transmit FIFO empty,
// bit 3 receive FIFO not empty),
// 0x2c interrupt mask, 0x30 masked interrupt status, 0x34 raw status
// (bit 0 transmit FIFO at or below its threshold, bit 1 transmit overflow,
// bit 2 receive underflow, bit 3 receive overflow), 0x48 reading clears
// the status, 0x60 data (write: push a frame; read: pop one).
//
// The transmit FIFO holds 16 frames; a frame written to a full FIFO is
// lost and sets the overflow bit. While the block is enabled and a slave is
// selected, frames shift out one at a time, each taking frame bits x divider
// cycles of the SPI clock; every frame that leaves is logged with the slave
// mask. A slave may answer: its responder gets the frame sent and returns
// the frame received (a loop-back slave returns what it got); in receive-
// only mode, selecting a slave clocks (0x04) + 1 frames of 0xffff out.
// Fault point "spi.stuck": a frame started at that hit never finishes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/fault.h"
#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Spi : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x70002000u;
  static constexpr std::size_t kFifo = 16;
  static constexpr int kSlaves = 8;

  struct Frame {
    sim::Time at;
    std::uint32_t select;  // slave-select mask while the frame went out
    std::uint16_t word;
  };
  using Responder = std::function<std::uint16_t(std::uint16_t sent)>;

  // clock_hz answers the SPI clock (the clock controller's SPI divider).
  explicit Spi(std::function<std::uint64_t()> clock_hz) : clock_hz_(std::move(clock_hz)) {
    shift_.set([this] { frame_done(); });
  }
  const char* name() const override { return "spi"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // A device on slave select n (0-7); an empty function detaches it.
  void attach(int slave, Responder r) { responder_[static_cast<std::size_t>(slave & 7)] = std::move(r); }
  void attach_loopback(int slave) {
    attach(slave, [](std::uint16_t w) { return w; });
  }
  const std::vector<Frame>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xff) / 4]; }
  std::size_t tx_level() const { return tx_.size(); }
  // Frames waiting in the transmit FIFO when a slave was last selected.
  std::size_t level_at_select() const { return level_at_select_; }
  bool busy() const { return shift_.pending() || stuck_; }

 private:
  std::uint32_t& reg(std::uint32_t offset) { return regs_[(offset & 0xff) / 4]; }
  int mode() const { return static_cast<int>((regs_[0] >> 8) & 3u); }
  bool running() const { return regs_[0x08 / 4] != 0 && regs_[0x10 / 4] != 0 && regs_[0x14 / 4] != 0; }
  sim::Time frame_time() const;
  void kick();
  void frame_done();
  void receive(std::uint16_t sent);
  void update_raw();

  std::function<std::uint64_t()> clock_hz_;
  std::array<std::uint32_t, 0x100 / 4> regs_{};
  std::deque<std::uint16_t> tx_;
  std::deque<std::uint16_t> rx_;
  std::uint32_t raw_ = 0;
  std::uint32_t rx_to_clock_ = 0;
  std::uint16_t current_ = 0;
  bool stuck_ = false;
  std::size_t level_at_select_ = 0;
  std::array<Responder, kSlaves> responder_{};
  std::vector<Frame> log_;
  sim::Event shift_;
  sim::FaultPoint fault_stuck_{"spi.stuck"};
};

}  // namespace soc
