// The firmware's FAT formatter: format options and a disk size become FAT
// parameters by the firmware's own thresholds; the master boot record, boot
// sector, FSInfo sector and FATs are built here and written through the
// block driver of the drive. Also the device hooks the FAT kit calls.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define FAT_SECTOR 512

// Format parameters: geometry from the block driver, the rest from
// fat_select_format.
typedef struct fat_format_params {
  UW first_sector;       // partition start, also the hidden-sector count
  UW boot_sector;        // "bs" option: asked-for partition start, 0 none
  UW last_sector;
  UW reserved;           // 0: default (32 for FAT32, 1 otherwise)
  UW sectors;            // sectors of the partition
  UH heads;
  UH sectors_per_track;
  UH sectors_per_cluster;  // 0xffff: still open
  UW sectors_per_fat;
  UH root_entries;       // 0: 256 (FAT12/16)
  UH fat_bits;           // 12, 16, 32
  UH part_type;          // 1, 4, 6, 11 (0xffff: still open)
  UH medium;             // 0 and 5 NAND storage; 3 drive D, 4 drive E, 9 drive L
} fat_format_params_t;

#define FAT_OPEN 0xffffu
#define FAT_MEDIUM_NAND1 0
#define FAT_MEDIUM_NAND2 5
#define FAT_MEDIUM_SD 3
#define FAT_MEDIUM_SD2 4
#define FAT_MEDIUM_SDIO 9

// Volume serial and label used for the next boot sector (system-wide; the
// storage glue's stk_set_volume_label fills it).
#define FAT_DEFAULT_SERIAL 0x87654321u
#define FAT_LABEL_LEN 11

// (buffer, first sector, count) -> negative on error.
typedef INT (*fat_write_cb_t)(const UB* buf, UW sector, UW count);

// 0; -1 refused; -2 low-level format failed. When p->last_sector is set, the
// cluster count behind the choice is that of the sectors from the partition's
// start (the "bs" option, else p->first_sector) to it; else of size_mb MiB.
INT fat_select_format(UW size_mb, const char* options, fat_format_params_t* p);
UW fat_size_sd(UW fat_bits, UW total, UW reserved, UW root_sectors, UW spc);
UW fat_size_nand(UW fat_bits, UW clusters, UW spc);
UB* fat_build_mbr(const fat_format_params_t* p, UB* sector);
UB* fat_build_boot_sector(const fat_format_params_t* p, UB* sector);
UB* fat_build_fsinfo(UB* sector);
// How a layout's cluster count fits its FAT width: OK, too few clusters
// (readers would take a narrower type), too many (a wider one), or a layout
// that is wrong in itself (cluster size, FAT size, no data area).
enum { FAT_FIT_OK = 0, FAT_FIT_FEW = 1, FAT_FIT_MANY = 2, FAT_FIT_BAD = 3 };
INT fat_layout_fit(const fat_format_params_t* p);
// 0 when the parameters make a volume whose cluster count readers take for
// the same FAT type and whose FATs hold every cluster; -1 (printed)
// otherwise. Block drivers call it before they write anything.
INT fat_check_params(const fat_format_params_t* p);
// Boot sector (and for FAT32 FSInfo, the signature sector and the backups).
INT fat_write_boot_sectors(const fat_format_params_t* p, fat_write_cb_t write);
// Both FATs and the root directory's first cluster (FAT32) or the volume
// label entry of the fixed root (FAT12/16).
INT fat_create_fat(const fat_format_params_t* p, const UB* boot_sector, fat_write_cb_t write);
// 0 not a FAT boot sector; 1 FAT12, 6 FAT16, 11 FAT32.
INT fat_detect_type(const UB* sector);
// Label bytes (11, space padded) and serial for the next boot sector.
void fat_get_volume_id(char label[FAT_LABEL_LEN], UW* serial);

INT fat_format_drive(INT letter, const char* options);
INT fat_format_by_kit(INT letter, const char* options);
INT fat_check_format_slot(INT slot);

// Hooks installed in the FAT kit.
INT fat_zero_clusters(INT slot, UW first, UW count);
INT fat32_count_free(INT slot, UW sectors_per_read);
