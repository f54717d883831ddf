// Model of the DRAM controller's register block at 0x60004000: a file of
// 32-bit registers that keeps what the firmware writes (timing and refresh
// settings take effect at once on the simulated DRAM). The initialisation
// command registers 0x0c-0x1c (busy bit 31), 0x20 (bits 31-24), 0x24 and
// 0x28 (bit 0) read their start bits back until the command is done, 1 us
// after the write.
#pragma once

#include <array>
#include <cstdint>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Ddrc : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x60004000u;
  const char* name() const override { return "ddrc"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;
  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xfff) / 4]; }
  std::uint32_t writes() const { return writes_; }
  static constexpr sim::Time kCommandTime = 1 * sim::kUs;

 private:
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
  std::uint32_t writes_ = 0;
  std::array<sim::Time, 0x1000 / 4> done_at_{};
};

}  // namespace soc
