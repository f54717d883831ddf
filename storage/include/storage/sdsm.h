// Sector media: the firmware and storage partitions laid out in 512-byte
// sectors on an SD card that serves as boot medium, their partition
// operations, the card-bound operations of the SD block drivers (which move
// drive D or L into the card's storage partition), and the transfer-buffer
// copies shared with the flash host.
#pragma once

#include <cstdint>

#include "fatkit/prfile2.h"
#include "kernel/itron.h"
#include "storage/media_part.h"

#define SM_WHOLE_CARD 14  // sm_part_get_sectors: the whole card

typedef struct sm_range {
  UW first;
  UW count;
} sm_range_t;

typedef struct sm_layout {
  sm_range_t part[MP_COUNT];
  UW initialised;
  UW slot;          // 3 drive D, 11 drive L
  UW sector_size;   // 512
  UW sectors;       // of the whole card
  INT (*read)(UB* buf, UW sector, UW count);
  INT (*write)(const UB* buf, UW sector, UW count);
} sm_layout_t;

// Lays out the card of a card-manager slot: 0, or negative (a negative slot
// comes back unchanged).
int sm_dev_init(int slot);
int sm_part_is_init(int part);
int sm_part_init(int part, UW arg);
UW sm_part_get_sectors(int part);
int sm_part_read(int part, void* buf, UW first, UW count);
int sm_part_write(int part, const void* buf, UW first, UW count);
int sm_part_erase(int part, UW arg);
const sm_layout_t* sm_layout_get(void);
const sm_range_t* sm_part_get_range(int part);
// Replaces one pair (a firmware file's layout for its partitions).
void sm_layout_set_range(int part, UW first, UW count);
// Power-on state of the layout: nothing laid out, no partition initialised.
void sm_layout_reset(void);
extern const media_part_ops_t sm_part_ops;

// Card-bound operations of one SD drive (drive index 0 or 2).
typedef struct sd_drive_ops {
  INT (*format_drive)(const char* param);
  INT (*bind)(pdm_disk_tbl* tbl, UW ext);
  blkdrv_ops kit;  // init, final, mount, unmount, format, pread, pwrite, get_info
  INT (*raw_read)(UB* buf, UW sector, UW count);
  INT (*raw_write)(const UB* buf, UW sector, UW count);
  INT (*stat_enable)(VP_INT on);
  INT (*stat_get)(VP_INT out);
  INT (*locked_write)(const UB* buf, UW sector, UW count);
  INT (*fsi_cache_set)(INT on);
  INT (*fsi_enabled)(void);
  INT (*fsi_free_clusters)(void);
  INT (*fsi_flush)(INT in_handler);
  INT (*boot_sector)(UB* buf);
} sd_drive_ops_t;

// NULL for a drive without a card (drive index 1).
const sd_drive_ops_t* sd_drive_get_ops(int drive);
// The FSInfo write-back hooks of drives D and L (for the flusher).
int sd1prf_fsi_flush(int in_handler);
int sdioprf_fsi_flush(int in_handler);

// Copies between a caller's buffer and an aligned transfer buffer.
void xfer_copy_in(void* dst, const void* src, UW len);
void xfer_copy_out(void* dst, const void* src, UW len);
