// DRAM the boot programs keep their own records in. The boot loader's image
// starts at 0xc0000000 and its translation tables at 0xc0094000; the records
// that hardware reads (DMA descriptors) and the hand-over list lie between.
#pragma once

#include <cstdint>

namespace boot {

constexpr std::uint32_t kBootDataBase = 0xc0080000u;
constexpr std::uint32_t kBootDataEnd = 0xc0094000u;
// The NAND driver's DMA descriptor (36 bytes).
constexpr std::uint32_t kNandDescAddr = kBootDataBase + 0x100;
// The SD driver's DMA descriptor.
constexpr std::uint32_t kSdDescAddr = kBootDataBase + 0x200;

}  // namespace boot
