// Memory the firmware hands the DSP by address: the DSP sees DRAM at its
// physical alias (address & 0x0fffffff); the ARM's own alias is taken too.
#pragma once

#include <cstdint>

#include "soc/dram.h"

namespace dspm {

// DRAM bytes of [addr, addr + len); null when the range is empty, not all in
// DRAM, or there is no DRAM.
inline std::uint8_t* phys_span(std::uint32_t addr, std::uint64_t len) {
  const std::uint32_t off = addr & soc::kDramPhysMask, top = addr & ~soc::kDramPhysMask;
  if ((top != 0 && top != soc::kDramBase) || len == 0 || off >= soc::kDramSize || len > soc::kDramSize - off ||
      !soc::dram_present())
    return nullptr;
  return static_cast<std::uint8_t*>(dram_span(soc::kDramBase | off, static_cast<std::uint32_t>(len)));
}

}  // namespace dspm
