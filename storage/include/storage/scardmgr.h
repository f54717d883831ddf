// Card manager ("SCM"): the registry of storage devices. Slot s is drive
// 'A' + s. Drivers register a device record in their slot; everyone else
// reaches the device through the slot number. Media changes travel as
// (slot, event) to the card manager's task, which calls the registered
// event callbacks. Also the flash I/O selector of the pins that the NAND and
// SD controllers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/itron.h"

// ------------------------------------------------------------------ slots
#define SCM_SLOTS 26
#define SCM_SLOT_NAND 0     // drive A, "NFTL Media"
#define SCM_SLOT_SD 3       // drive D, "SD/MMC"
#define SCM_SLOT_SD2 4      // second SD host (no device on this board)
#define SCM_SLOT_NAND2 6    // drive G, "NFTL Media 2"
#define SCM_SLOT_SDIO 11    // drive L, "SDIO"
#define SCM_SLOT_ROMFS 25   // drive Z, "ROMFS"

// ------------------------------------------------------------------ events
#define SCM_EV_READY 1       // medium inserted, initialised, its drive opened
#define SCM_EV_GONE 2        // medium removed or released
#define SCM_EV_SUSPENDED 3
#define SCM_EV_RESUMED 4
#define SCM_EV_NAND_LAYOUT 6 // drive A: the NAND does not hold the storage layout

// ------------------------------------------------------------------ status
// Status flags.
#define SCM_ST_MEMORY 0x01u      // sectors can be read
#define SCM_ST_SDIO 0x02u
#define SCM_ST_MECHANICAL 0x04u  // needs free-fall protection
#define SCM_ST_SD 0x08u
#define SCM_ST_MMC 0x10u
#define SCM_ST_HIGH_CAP 0x20u

// Partition types of the status record (low byte of part_type).
#define SCM_PT_FAT12 1
#define SCM_PT_FAT16_SMALL 4
#define SCM_PT_EXTENDED 5
#define SCM_PT_FAT16 6
#define SCM_PT_FAT32 11
#define SCM_PT_FAT32_LBA 12
#define SCM_PT_FAT16_LBA 14
#define SCM_PT_EXTENDED_LBA 15
#define SCM_PT_NO_BACKEND 139
#define SCM_PT_ROMFS 140
// Values the storage task gives a drive's partition type.
#define SCM_PT_FORMATTING (-1)
#define SCM_PT_INIT_FAILED (-2)
#define SCM_PT_OPEN_FAILED (-3)

// Filled by a device's get-status operation; callers clear it first.
typedef struct scardmgr_status {
  UB present;          // 1 when the medium is there and identified
  UW flags;            // SCM_ST_*
  UB dev_byte;         // NAND bus code, or the SD card's last status byte
  UW maker_id;
  UW oem_id;
  char product[64];
  UW sectors;          // in sectors of sector_size
  UH sector_size;      // 512
  UB write_protect;    // 1 when write-protected
  INT part_type;       // FAT partition-type byte, 139, 140; 0 or negative: none
  char info[16];       // SD: bus clock "%d Hz"; otherwise "N/A"
  UW rsv;
} scardmgr_status_t;
static_assert(sizeof(scardmgr_status_t) == 116 && offsetof(scardmgr_status_t, sectors) == 84 &&
              offsetof(scardmgr_status_t, sector_size) == 88 && offsetof(scardmgr_status_t, write_protect) == 90 &&
              offsetof(scardmgr_status_t, part_type) == 92);

// ------------------------------------------------------------------ devices
#define SCM_ERR_HISTORY 5
#define SCM_ERR_TEXT 32

typedef struct scardmgr_err {
  std::uint64_t time;  // kernel system time (ms)
  INT code;
  char text[SCM_ERR_TEXT];
} scardmgr_err_t;

// The device record a driver fills and registers; it stays the driver's.
// Operation slots 1 to 27 in order; any may be null.
typedef struct scardmgr_dev {
  char name[64];
  UW err_index;  // next history entry to write, 0 to 4
  scardmgr_err_t err[SCM_ERR_HISTORY];
  VP op1;  // not used by any device
  VP op2;
  INT (*read)(UB* buf, UW sector, UW count);                // 3
  INT (*write)(const UB* buf, UW sector, UW count);         // 4
  INT (*stat_enable)(VP_INT on);                            // 5
  INT (*stat_get)(VP_INT out);                              // 6
  INT (*locked_write)(const UB* buf, UW sector, UW count);  // 7 write under the FSInfo lock
  INT (*cache_set)(INT on);                                 // 8 FSInfo cache off (0) or on (1)
  INT (*cache_state)(void);                                 // 9 positive when the cache is on
  INT (*free_space)(void);                                  // 10 -1: ask the file system
  INT (*fsi_flush)(INT in_handler);                         // 11
  INT (*boot_sector)(UB* buf512);                           // 12
  INT (*get_status)(scardmgr_status_t* st);                 // 13
  INT (*suspend)(UW clock);                                 // 14
  INT (*resume)(UW clock);                                  // 15
  INT (*insert)(void);                                      // 16
  INT (*eject)(void);                                       // 17
  INT (*sync)(void);                                        // 18
  INT (*reinit)(UW clock);                                  // 19
  INT (*ext[8])(VP_INT arg);                                // 20 to 27: no device fills them
} scardmgr_dev_t;

typedef struct scardmgr_slot_info {
  INT slot;
  char letter;  // 'A' + slot
  char name[64];
} scardmgr_slot_info_t;

typedef struct scardmgr_fs_info {
  UH bytes_per_sector;
  UB sectors_per_cluster;
  UW total_sectors;
} scardmgr_fs_info_t;

typedef void (*scardmgr_cb_t)(INT slot, INT event);

// ------------------------------------------------------------------ start
// Creates the card manager's task and queue, then the flusher, storage and
// debounce tasks. Called first in the storage start.
INT scardmgr_init(void);
INT scardmgr_deinit(void);

// ------------------------------------------------------------------ registry
INT scardmgr_register_slot(INT slot, scardmgr_dev_t* dev);
INT scardmgr_unregister_slot(INT slot);
scardmgr_dev_t* scardmgr_get_slot_dev(INT slot);
INT scardmgr_get_slot_info(INT slot, scardmgr_slot_info_t* out);
INT scardmgr_list_slots(scardmgr_slot_info_t* out, INT max);
INT scardmgr_count_slots(void);

// ------------------------------------------------------------------ pass-through
// -1 when the slot is empty or the operation missing, else its result.
INT scardmgr_get_status(INT slot, scardmgr_status_t* st);
INT scardmgr_read_sectors(INT slot, UB* buf, UW sector, UW count);
INT scardmgr_write_sectors(INT slot, const UB* buf, UW sector, UW count);
INT scardmgr_reinit_slot(INT slot, UW clock);
INT scardmgr_stat_enable(INT slot, VP_INT on);
INT scardmgr_stat_get(INT slot, VP_INT out);
INT scardmgr_insert(INT slot);
INT scardmgr_eject(INT slot);
INT scardmgr_sync(INT slot);
INT scardmgr_ext_op(INT slot, INT n, VP_INT arg);  // n 0 to 7: operation slots 20 to 27

// Boot-sector figures: 0, -1 without a boot-sector operation, -2 when the
// sector is no boot sector.
INT scardmgr_get_fs_info(INT slot, scardmgr_fs_info_t* out);

// ------------------------------------------------------------------ mounts
// 0 or the kit's answer; -99 no medium; -1 other partition types.
INT scardmgr_mount(INT slot);
INT scardmgr_unmount(INT slot);

// ------------------------------------------------------------------ power
INT scardmgr_suspend(INT slot);
INT scardmgr_resume(INT slot);
void scardmgr_set_resume_clock(UW clock);
UW scardmgr_get_resume_clock(void);
INT scardmgr_set_slot2_monitor(INT on);
void scardmgr_slot2_event_cb(INT event);

// ------------------------------------------------------------------ events
INT scardmgr_register_callback(scardmgr_cb_t cb);
INT scardmgr_unregister_callback(scardmgr_cb_t cb);
// Queues slot << 8 | event with the forced send (task or handler context).
INT scardmgr_post_event(INT slot, INT event);

// ------------------------------------------------------------------ errors
// Does nothing for an empty slot or a device without get-status.
void scardmgr_log_error(INT slot, INT code, const char* text);
// Copies min(count, 5) entries, newest first.
INT scardmgr_read_error_log(INT slot, scardmgr_err_t* out, INT count);

// ------------------------------------------------------------------ counters
typedef void (*scardmgr_timer_cb_t)(INT arg);
INT scardmgr_add_slot_timer(INT slot, UW flags, UW threshold, scardmgr_timer_cb_t cb);
INT scardmgr_del_slot_timer(INT slot, scardmgr_timer_cb_t cb);
INT scardmgr_tick_slot_timers(INT slot);
INT scardmgr_fire_slot_timers(INT slot);

// ------------------------------------------------------------------ other
INT scardmgr_get_sm_slot(void);  // slot of the sector-media card: -1, none
INT scardmgr_insert_blocked(INT slot, INT flag);
INT scardmgr_reserved_op(void);

// ------------------------------------------------------------------ flash I/O selector
#define FIO_BASE 0x60001000u
#define FIO_CTR_REG (FIO_BASE + 0x000u)
#define FIO_STA_REG (FIO_BASE + 0x004u)
#define FIO_DMACTR_REG (FIO_BASE + 0x080u)
#define FIO_DMASTA_REG (FIO_BASE + 0x08cu)
#define FIO_NAND_INT_REG (FIO_BASE + 0x150u)

#define FIO_MOD_NAND 0
#define FIO_MOD_SD 3
#define FIO_MOD_SDIO 4
#define FIO_MOD_LOCK_ONLY 5

typedef struct fio_ctx {
  ID mtxid;
  INT cfsd2;  // 0 "cf", 1 "sd2", -1 not given
  INT sdms;   // 0 "sd", 1 "ms", -1 not given
} fio_ctx_t;

INT fio_select(INT module, INT lock);
INT fio_unlock(INT lock);
INT fio_dma_result(UW dma_status);
fio_ctx_t* fio_get_ctx(void);
