// Model of the flash I/O controller's register block at 0x60001000, as far
// as the storage start and the shared-pin selector use it: a file of 32-bit
// registers that keeps what the firmware writes (control 0x000, DMA control
// 0x080 with the module select in bits 28-29, the NAND interrupt and command
// registers). No NAND chip is fitted, so no command ever completes and the
// status registers (0x004, 0x08c) read what was last written to them.
#pragma once

#include <array>
#include <cstdint>

#include "soc/bus.h"

namespace soc {

class Fio : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x60001000u;
  const char* name() const override { return "fio"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;
  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xfff) / 4]; }
  // Module select of the DMA control register (0 NAND, 3 SD slot...).
  std::uint32_t module_select() const { return (peek(0x080) >> 28) & 3u; }

 private:
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
};

}  // namespace soc
