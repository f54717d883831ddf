// A register block whose registers only keep what the firmware writes (the
// block at 0x6000b000: bit 2 of 0x4c selects the NAND chip enables).
#pragma once

#include <array>
#include <cstdint>

#include "soc/bus.h"

namespace soc {

class RegFile : public Block {
 public:
  explicit RegFile(const char* name) : name_(name) {}
  const char* name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset, int width) override {
    std::uint32_t word = regs_[(offset & 0xfff) / 4];
    unsigned shift = (offset & 3u) * 8;
    return width == 4 ? word : (word >> shift) & (width == 2 ? 0xffffu : 0xffu);
  }
  void write(std::uint32_t offset, std::uint32_t value, int width) override {
    std::uint32_t& word = regs_[(offset & 0xffc) / 4];
    if (width == 4) {
      word = value;
      return;
    }
    unsigned shift = (offset & 3u) * 8;
    std::uint32_t mask = (width == 2 ? 0xffffu : 0xffu) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
  }
  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xfff) / 4]; }

 private:
  const char* name_;
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
};

}  // namespace soc
