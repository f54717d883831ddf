// Test seams of the placeholders: state that a test sets to stand in for a
// subsystem that is not in this firmware yet. Firmware code never writes it.
#pragma once

#include <cstdint>

#include "mw/deps.h"

// The raw partition of the NAND translation layer (null: no NAND, the
// placeholder's table fails every operation).
void nftl_pending_set_raw(const media_part_ops_t* ops);

// The formats a player's placeholder pipeline was handed, in order (answers
// the count, -1 for an unknown player).
int plyr_pending_formats(int player, std::int32_t* out, int max);
