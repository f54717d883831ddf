// Model of the video-input block at 0x60009000.
//
// A file of 32-bit registers, except: writing bit 31 of the control word
// (0x00) resets the block; kResetTime later the control word reads
// 0x40000000 (bit 30: reset done) and the other registers 0. Bit 6 of 0x08
// follows the video output's field (1 for the first field), as the output's
// interrupts are sampled against it. Rising edges of control bit 10 (the
// re-synchronisation pulse) are counted. Every write is traced.
// Fault point "vin.reset": the reset at that hit never completes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/fault.h"
#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Vin : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x60009000u;
  static constexpr sim::Time kResetTime = 1 * sim::kUs;

  struct Write {
    sim::Time at;
    std::uint32_t offset;
    std::uint32_t value;
  };

  // first_field answers the video output's current field.
  explicit Vin(std::function<bool()> first_field) : first_field_(std::move(first_field)) {
    reset_done_.set([this] {
      regs_.fill(0);
      regs_[0] = 0x40000000u;
    });
  }
  const char* name() const override { return "vin"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xfff) / 4]; }
  bool enabled() const { return (regs_[0] & 0x80u) != 0; }
  std::uint64_t resyncs() const { return resyncs_; }
  const std::vector<Write>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  // Called after every register write (the sensor follows the enable).
  void on_write(std::function<void()> fn) { on_write_ = std::move(fn); }

 private:
  std::function<bool()> first_field_;
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
  std::uint64_t resyncs_ = 0;
  std::vector<Write> trace_;
  std::function<void()> on_write_;
  sim::Event reset_done_;
  sim::FaultPoint fault_reset_{"vin.reset"};
};

}  // namespace soc
