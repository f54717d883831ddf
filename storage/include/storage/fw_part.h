// Firmware partitions on the boot medium, as the microcode loader reads
// them: the DSP partition is id 8 (rom is 7).
#pragma once

#include <cstdint>

#define FW_PART_ROM 7
#define FW_PART_DSP 8

// Sets up the reader for the boot medium (done on first use): 0 or -1.
int fw_part_init(void);
// A new boot: nothing set up, no bad-block list.
void fw_part_reset(void);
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
// The partition's block range on the NAND: 0 or -1.
int fw_part_block_range(int id, std::uint32_t* first, std::uint32_t* last);
// 1 factory bad, 2 marked later, 0 good (from the scanned list when there is one).
int fw_part_is_bad_block(int id, std::uint32_t block);
int fw_part_count_bad(int id, std::uint32_t first, std::uint32_t last);
// Where page `page` of the partition's logical block `block` lies (blocks
// numbered from the partition's first block as if it had no bad blocks;
// logical block k is the partition's k-th good block): the NAND page
// number, or on sector media the sector; -1 outside the partition.
int fw_part_locate(int id, std::uint32_t block, std::uint32_t page);
