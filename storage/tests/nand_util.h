// Test support of the NAND tests: chips by their IDs, boot options with a
// chip fitted, and waits for the NAND drives inside a firmware run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "fw_harness.h"
#include "kernel/itron.h"

namespace nandtest {

std::shared_ptr<board::NandChip> chip(const char* id = "ecdc1095");
// A run with the chip and, when given, a card image in the slot.
fwh::Options with(std::shared_ptr<board::NandChip> c, const std::string& card = "",
                  sim::Time until = 300 * sim::kSec);
bool has(const fwh::Run& r, const std::string& text);

// From the cells `from`, cuts the power at operation k of `run` (counted
// after `start`, when given), torn or not, and powers on again with the cells
// as the cut left them (fatal failure: the power stayed on).
void cut_at(const std::shared_ptr<board::NandChip>& c, const board::NandChip::Snapshot& from, std::uint64_t k,
            bool torn, const std::string& where, const std::function<void()>& run,
            const std::function<void()>& start = nullptr);

// Card-manager events seen in this run (slot << 8 | event).
extern std::vector<INT> g_events;
void on_event(INT slot, INT event);
// Waits for a slot's "medium ready" event (register on_event first).
bool wait_ready(INT slot, int max_ms = 60000);
// Waits until drive A is open, a blank one formatted first.
bool wait_drive_a(int max_ms = 60000);
// Waits until the NAND drives are settled (no NAND operation for half a
// second), so that the operations that follow are the body's own.
void wait_quiet();

// The operations a power-cut campaign of `ops` operations cuts at: all of
// them when `all` is set (or NAND_CUTS_ALL or LUMORA_CAMPAIGN is), else a
// sample seeded by `seed` (about one in 32) and the last one; in a
// whole-program run a quarter of that sample, `all` or not, unless a full
// campaign was asked for.
std::vector<std::uint64_t> cut_points(std::uint64_t ops, std::uint64_t seed, bool all = false);

// Rebuilds drive `drive` ("a" or "g") of the raw NAND image `img` (a chip of
// `blocks` blocks) with the independent reader and lays the FAT partition
// that the drive's partition table names at `part`, holes kept (fatal
// failures: the reader fails, no partition table).
void rebuild_partition(const std::string& img, const char* drive, const char* blocks, const std::string& part);

// The boot medium the board reports from now on (get_boot_config's flags,
// 0x10 a card laid out as sector media); 0: the board's own straps again.
// (The test program's link wraps get_boot_config.)
void board_boots_from(UW flags);
// The card-manager slot of the sector-media card from now on (-1 none, the
// system's own answer). (The link wraps scardmgr_get_sm_slot.)
void sector_media_slot(INT slot);

}  // namespace nandtest
