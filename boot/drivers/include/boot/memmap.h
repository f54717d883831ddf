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
// The SD driver's 1 KB bounce buffer and the sector layer's one sector.
constexpr std::uint32_t kSdBounce = kBootDataBase + 0x400;
constexpr std::uint32_t kSmSector = kBootDataBase + 0x800;
// The USB download's DMA records: five 16-byte descriptors (setup, control
// OUT and IN, bulk OUT and IN), then the control IN buffer, the command
// block, the status block, a sink for data past the DRAM end and the
// control OUT buffer.
constexpr std::uint32_t kUsbArea = kBootDataBase + 0x1000;
constexpr std::uint32_t kUsbAreaSize = 0x1000;
constexpr std::uint32_t kUsbSetupDesc = kUsbArea;
constexpr std::uint32_t kUsbEp0OutDesc = kUsbArea + 0x10;
constexpr std::uint32_t kUsbEp0InDesc = kUsbArea + 0x20;
constexpr std::uint32_t kUsbBulkOutDesc = kUsbArea + 0x30;
constexpr std::uint32_t kUsbBulkInDesc = kUsbArea + 0x40;
constexpr std::uint32_t kUsbEp0InBuf = kUsbArea + 0x100;
constexpr std::uint32_t kUsbCmdBuf = kUsbArea + 0x200;
constexpr std::uint32_t kUsbStatusBuf = kUsbArea + 0x400;
constexpr std::uint32_t kUsbSinkBuf = kUsbArea + 0x600;
constexpr std::uint32_t kUsbEp0OutBuf = kUsbArea + 0x800;
static_assert(kUsbArea + kUsbAreaSize <= 0xc0090000u, "the USB records end below the hand-over list");
// The Ethernet driver's context: descriptors and frame buffers (30,696 bytes).
constexpr std::uint32_t kEthCtx = kUsbArea + kUsbAreaSize;
constexpr std::uint32_t kEthCtxSize = 30696;
static_assert(kEthCtx % 16 == 0 && kEthCtx + kEthCtxSize <= 0xc0090000u, "the Ethernet context ends below the hand-over list");

// The flash programmer's report area (nine words), where a host tool reads it.
constexpr std::uint32_t kFwprogReport = 0xc00a0000u;
constexpr std::uint32_t kFwprogReportMagic = 0xb0329ac3u;
// The programmer's translation tables (level 1 16 KB-aligned, one coarse).
constexpr std::uint32_t kFwprogTtb = 0xc00a4000u;
constexpr std::uint32_t kFwprogCoarse = 0xc00a8000u;
// Scratch of the programming code (programmer and boot loader): the 128 KB
// page buffer of the partition table, a read-back page and a padded page.
// Below the main firmware's load address, above the boot loader's records.
constexpr std::uint32_t kPtbScratch = 0xc00c0000u;
constexpr std::uint32_t kPtbScratchSize = 0x20000u;
constexpr std::uint32_t kPageScratch = 0xc00e0000u;
constexpr std::uint32_t kPadPage = 0xc00e1000u;
constexpr std::uint32_t kSpareScratch = 0xc00e2000u;
// Where the flashing image is loaded and started.
constexpr std::uint32_t kFlashImageBase = 0xc0100000u;

}  // namespace boot
