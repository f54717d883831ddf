// The bootstrap: sets the core PLL, brings up the DRAM controller, copies
// its second stage to DRAM, reads the partition table from NAND and loads
// the boot loader to 0xc0000000. It prints nothing; a failure is an endless
// loop.
#pragma once

#include <cstdint>

namespace boot {

constexpr std::uint32_t kBstStage2 = 0xc7f00000u;
constexpr std::uint32_t kBstDesc = 0xc7f00400u;
constexpr std::uint32_t kBstStatus = 0xc7f00500u;
constexpr std::uint32_t kBldBase = 0xc0000000u;

// The blocks the bootstrap reads the boot loader from, by page size: 2 KB
// pages {3, 2}, 512-byte pages {17, 16}.
struct bst_span_t {
  std::uint32_t first;
  std::uint32_t count;
};
constexpr bst_span_t bst_bld_blocks(bool big_pages) { return big_pages ? bst_span_t{3, 2} : bst_span_t{17, 16}; }

// Runs the bootstrap whose image the boot ROM shows at address 0 (rom: its
// first 2048 bytes). 0: it jumps to the boot loader at 0xc0000000; -1: it
// ends in its endless loop, *why naming the reason.
int bst_main(const std::uint8_t* rom, const char** why);

}  // namespace boot
