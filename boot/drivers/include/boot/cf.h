// CompactFlash timing of the flash I/O controller: ATA timing values in
// nanoseconds turned into controller clock cycles (the NAND clock).
#pragma once

#include <cstdint>

namespace boot {

// Cycles of t ns at the NAND clock: ceil(t x clock / 1e9), less 1 (flag 0)
// or 2 (flag 1); 0 when that is 0 or less (a negative t included).
std::uint32_t cf_ns_to_cycles(int flag, std::int32_t t);

// Selector 0: CF memory mode, 1: CF I/O mode, 0x10 | n: true-IDE PIO mode n
// (0-4), 0x20 | n: multiword DMA mode n (0-2). Any other selector leaves
// every timing register 0.
void cf_set_timing(std::uint32_t selector);

}  // namespace boot
