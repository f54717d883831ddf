// Model of the DRAM controller's register block at 0x60004000: a file of
// 32-bit registers that keeps what the firmware writes (timing and refresh
// settings take effect at once on the simulated DRAM).
#pragma once

#include <array>
#include <cstdint>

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

 private:
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
  std::uint32_t writes_ = 0;
};

}  // namespace soc
