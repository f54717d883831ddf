// Firmware partitions on the boot medium, as the microcode loader reads
// them: the DSP partition is id 8 (rom is 7).
#pragma once

#include <cstdint>

#define FW_PART_ROM 7
#define FW_PART_DSP 8

// 0 when the partition's table entry holds an image; -1 wrong id or magic,
// -2 empty length, -4 flagged, -7 no partition table.
int fw_part_check(int id);
// Byte address of the partition's start on the boot medium (0: none).
std::uint32_t fw_part_get_size(int id);
// Reads length bytes from a byte address of the boot medium; the bytes read,
// or -1.
int fw_part_read(void* buf, std::uint32_t addr, std::uint32_t length);
// Builds the partition's bad-block list.
int fw_part_bb_scan(int id);
