// The partition-table calls of the system services. The storage stack, which
// knows the boot device, installs the back end when its NAND host starts, for
// that run (the back end goes when the run ends);
// until then (and on a board without a boot device) both fail.
#pragma once

#include <cstdint>

// Partition table (2048 bytes): 0, or a negative code (-1 no boot device,
// -7 unreadable, -8 not written, -11 no memory).
int get_ptb(std::uint8_t* table);
int set_ptb(std::uint8_t* table);

// The back end (null: none). Tests stand a table in the same way.
void sys_set_ptb_backend(int (*get)(std::uint8_t*), int (*set)(std::uint8_t*));
