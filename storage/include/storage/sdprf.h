// SD block drivers of drives D (drive index 0, SD card) and L (drive index 2,
// SDIO slot) behind the FAT kit: the kit's eight operations, raw sector
// access and statistics for the card manager, the FAT32 FSInfo sector cache,
// the card's format check and the SD card file-system format.
//
// The kit and the card manager reach these through the card-bound wrappers
// of storage/sdsm.h (sd_drive_get_ops), which move transfers into the
// sector-media storage partition when the card carries one.
#pragma once

#include <cstdint>

#include "fatkit/prfile2.h"
#include "kernel/itron.h"
#include "storage/fat_format.h"

#define SDPRF_DRIVES 3            // 0 drive D, 1 drive E (no host), 2 drive L
#define SDPRF_FSI_ABSORB 30000    // FSInfo writes kept in RAM before one reaches the card
#define SDPRF_HIST 16

// I/O statistics of a drive (cleared when switched on).
typedef struct sdprf_stat {
  UB on;
  std::uint64_t bytes_read;
  std::uint64_t bytes_written;
  UW read_ms;
  UW write_ms;
  UW read_hist[SDPRF_HIST];   // bucket i: requests of n sectors, the smallest i with 2^i >= n
  UW write_hist[SDPRF_HIST];
} sdprf_stat_t;

// Start of a drive: its mutex, the kit's disk and partition, the cache.
pf_drive_rec* sdprf_init(int drive);

// The kit operations of a drive (sectors are the card's).
INT sdprf_bind(int drive, pdm_disk_tbl* tbl, UW ext);
INT sdprf_kit_init(int drive, UW disk);
INT sdprf_kit_final(int drive, UW disk);
INT sdprf_kit_mount(int drive, UW disk);
INT sdprf_kit_unmount(int drive, UW disk);
INT sdprf_format(int drive, UW disk, const char* param);
// The layout sdprf_format gives a card of `total` sectors (p->medium set by
// the caller): the SD rules without options, else the formatter's parse;
// checked before anything is written. 0 or -1.
INT sdprf_format_layout(UW total, const char* param, fat_format_params_t* p);
// Writes such a layout: zeros up to the root directory, the MBR, the boot
// sectors and the FATs, through `write` with a 16 KB work buffer. 0 or -1.
INT sdprf_format_write(const fat_format_params_t* p, UB* buf, fat_write_cb_t write);
INT sdprf2_pread(int drive, UW disk, UB* buf, UW sector, UW count, UW* done);
INT sdprf2_pwrite(int drive, UW disk, const UB* buf, UW sector, UW count, UW* done);
INT sdprf_get_info(int drive, UW disk, blkdrv_disk_info* info);

// Raw sector access of the card manager: 0 or -1.
INT sd_pread(int drive, UB* buf, UW sector, UW count);
INT sd_pwrite(int drive, const UB* buf, UW sector, UW count);

// Statistics on (1) or off (0); copy into an sdprf_stat_t.
INT sdprf_stat_enable(int drive, VP_INT on);
INT sdprf_stat_get(int drive, VP_INT out);

// FSInfo cache.
INT sdprf_locked_write(int drive, const UB* buf, UW sector, UW count);
INT sdprf_fsi_cache_set(int drive, INT on);
INT sdprf_fsi_enabled(int drive);
INT sdprf_fsi_free_clusters(int drive);
INT sdprf_fsi_flush(int drive, INT in_handler);
// Copy of the partition boot sector (512 bytes).
INT sdprf_boot_sector(int drive, UB* buf);

// Format of the whole card through the formatter's records, then the kit is
// told and the format is checked again.
int sdprf2_format_drive(int drive, const char* param);
INT sd1prf2_format_drive(const char* param);
INT sdioprf2_format_drive(const char* param);
// Reads the MBR and the boot sector copies and sets the card's partition
// type: 0, or -1 without a card.
int sdprf_check_format(int drive);
// After an insertion or a removal: the kit, the format check, the FSInfo
// cache. 0, or -1 for a drive without a context.
int sdprf_card_event(int drive);

// Sectors the drive offers: the sector-media storage partition on this card,
// else the whole card.
UW sdprf_total_sectors(int drive);
// The kit's drive record of a drive (NULL before sdprf_init).
pf_drive_rec* sdprf_drive_record(int drive);
// The kit's disk handle of a drive (0 before sdprf_init).
UW sdprf_disk(int drive);
