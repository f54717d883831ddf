// Model of the flash I/O controller's register block at 0x60001000, as far
// as the storage start and the shared-pin selector use it: a file of 32-bit
// registers that keeps what the firmware writes (control 0x000, DMA control
// 0x080 with the module select in bits 28-29, the NAND interrupt and command
// registers). No NAND chip is fitted, so no command ever completes and the
// status registers (0x004, 0x08c) read what was last written to them.
//
// The controller shares its pins with the SD host: module select 3 with
// control bit 0 clear routes them to SD slot 0, with bit 0 set to slot 1
// (SDIO); any other selection leaves the SD host without a slot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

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
  // The SD slot the pins lead to now: 0, 1, or -1 for none.
  int sd_slot() const;
  // Called with the new SD slot whenever the selection changes.
  void on_route(std::function<void(int slot)> fn) { on_route_ = std::move(fn); }

 private:
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
  std::function<void(int)> on_route_;
  int slot_ = 0;  // the pins lead to SD slot 0 out of reset
};

}  // namespace soc
