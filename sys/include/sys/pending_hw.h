// The partition-table calls that the RTC's flash mode needs before the
// partition-table code is in this firmware. Until then both fail as they do
// on a board without a boot device; the partition-table code replaces them.
#pragma once

#include <cstdint>

// Partition table (2048 bytes): 0, or a negative code.
int get_ptb(std::uint8_t* table);
int set_ptb(std::uint8_t* table);

// Tests stand a table in for the missing boot device (null: none).
void pending_ptb_hooks(int (*get)(std::uint8_t*), int (*set)(std::uint8_t*));
