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

// Runs the bootstrap whose image the boot ROM shows at address 0 (rom: its
// first 2048 bytes). 0: it jumps to the boot loader at 0xc0000000; -1: it
// ends in its endless loop, *why naming the reason.
int bst_main(const std::uint8_t* rom, const char** why);

}  // namespace boot
