// What the SoC's bus masters (DMA engines of the flash controller, USB and
// Ethernet) reach: DRAM, by its 0xc0000000 address or its physical alias.
// Anything else is a bus error the master reports in its own status.
#pragma once

#include <cstdint>

namespace soc {

// Pointer to n bytes at addr, nullptr when any of them lies outside DRAM.
std::uint8_t* bus_master_at(std::uint32_t addr, std::uint32_t n);
// Little-endian words; false (nothing moved) outside DRAM.
bool bus_master_read32(std::uint32_t addr, std::uint32_t* v);
bool bus_master_write32(std::uint32_t addr, std::uint32_t v);

}  // namespace soc
