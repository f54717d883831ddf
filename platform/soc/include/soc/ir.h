// Model of the IR remote receiver at 0x70006000 (interrupt line 22).
//
// The receiver measures each mark and space of the demodulated input in
// ticks of its sample clock (the 27 MHz reference over the clock
// controller's IR divider, register 0x44: 2048 gives about 75.85 us) and
// pushes the length into a 64-entry FIFO when the level changes; a space
// that began while the receiver was idle measures from the later of the
// previous edge and the start of sampling, and lengths stop at 0xffff.
// Registers: 0x00 control (0x4000 resets; 0x2000 samples; bit 3 reads 1
// after an overflow; writing 0x1000 acknowledges the FIFO: it clears the
// overflow and the interrupt request), 0x04 the number of samples in the
// FIFO, 0x08 the next sample (reading takes it). The interrupt request (a
// level) rises when the FIFO holds kThreshold samples, when the input has
// been idle for kIdle with samples waiting, and at an overflow.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Vic;

class IrReceiver : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x70006000u;
  static constexpr int kIrq = 22;
  static constexpr std::size_t kDepth = 64;
  static constexpr std::size_t kThreshold = 32;
  static constexpr sim::Time kIdle = 8 * sim::kMs;

  IrReceiver(Vic* vic, std::function<std::uint64_t()> sample_hz);
  const char* name() const override { return "ir"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // Queues a train of alternating mark and space durations in microseconds,
  // beginning with a mark; a train queued while another plays follows its
  // last mark after gap_us of space. The input is idle (space) after it.
  void play(const std::vector<std::uint32_t>& us, std::uint32_t gap_us = 20000);
  bool playing() const { return edge_.pending(); }
  std::uint64_t overflows() const { return overflows_; }
  std::uint64_t samples() const { return pushed_; }

 private:
  bool sampling() const;
  void edge();
  void push(sim::Time length);
  void raise();
  void update_line();

  Vic* vic_;
  std::function<std::uint64_t()> sample_hz_;
  std::uint32_t control_ = 0;
  std::deque<std::uint16_t> fifo_;
  bool overflow_ = false;
  bool request_ = false;
  sim::Time last_edge_ = 0;
  sim::Time sampling_since_ = 0;
  std::deque<std::uint32_t> pending_;  // durations still to play
  sim::Event edge_;
  sim::Event idle_;
  std::uint64_t overflows_ = 0;
  std::uint64_t pushed_ = 0;
};

}  // namespace soc
