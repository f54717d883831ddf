// Faulty DRAM words (a board test hook): bit 0 of a faulty word keeps the
// level it has on writes through the register bus (writel and friends), so a
// value written with the other level reads back with bit 0 inverted. Writes
// through pointers are not affected. The list belongs to the live bus and
// starts empty with each one.
#pragma once

#include <cstdint>

namespace soc {

void dram_fault_add(std::uint32_t addr);  // the word holding addr

}  // namespace soc
