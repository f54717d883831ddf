// Storage start-up, the storage task, the flusher and debounce tasks, and the
// storage glue between the card manager's devices and the FAT kit.
#pragma once

#include <cstdint>

#include "fatkit/prfile2.h"
#include "kernel/itron.h"

// ------------------------------------------------------------------ start-up
#define STK_DRIVES 13  // drive records a to m handed to the kit

// The storage start, called by main_task: card manager, FAT kit, file API,
// devices. Returns the last result.
int storage_init(void);
// Starts the FAT kit and attaches the thirteen drivers.
INT ff_fs_init(void);
INT ff_set_format_hook(INT on);
INT ff_get_drive_flag(INT drive);
// Flash I/O block, NAND and SD hosts, sector-media partitions, ROM drive.
INT scardmgr_init_devices(void);
// The kit's date and time callback.
void ff_get_datetime_cb(pf_sys_date_t* date, pf_sys_time_t* time);
// Build stamp for the start-up banner.
void fw_build_info(const char** text, UW* date, UW* time);
// The drive-driver table handed to the kit (14 entries, the last null).
pf_drive_rec* const* ff_get_driver_table(void);
// The mixed-volume flag handed to the kit.
const UB* ff_get_mixed_volume_flag(void);
// Offered for boards that use them (nothing here calls them): the second SD
// controller's clock (enable, divider from the core clock, 27 MHz / 1000
// reference), clearing bit 1 of the flash I/O control register, and an
// empty board step.
void stk_sd2_clock_setup(void);
void stk_fio_ctr_clear(void);
void stk_board_nop(void);

// Flash I/O interrupt handlers (lines 16 and 17).
void fio_irq_cmd_handler(void* arg);
void fio_irq_dma_handler(void* arg);

// ------------------------------------------------------------------ storage task
#define STK_EV_INSERT 1
#define STK_EV_EJECT 2
#define STK_CMD(slot, ev) (static_cast<UW>(slot) << 16 | static_cast<UW>(ev))
#define STK_TASK_NAME "stktask_func"
#define STK_TASK_PRI 51
// Media changes of the NAND drives A and G (below the storage task, so the
// card is served first).
#define STK_NAND_TASK_NAME "stknand_func"
#define STK_NAND_TASK_PRI 52
#define STK_SD_DEBOUNCE_MS 550

INT stk_task_init(void);
INT stk_task_deinit(void);
INT stk_set_debounce(INT slot, UW ms);
void stk_debounce_handler(VP_INT slot);
// Posts a command word (slot << 16 | event) with the form that fits the
// caller's context (forced send).
INT stk_post_cmd(UW cmd);
INT stk_post_insert(INT slot);
INT stk_post_eject(INT slot);
// Task and handler forms for the five slots.
INT stk_post_insert_a(void);
INT stk_post_eject_a(void);
INT stk_ipost_insert_a(void);
INT stk_ipost_eject_a(void);
INT stk_post_insert_g(void);
INT stk_post_eject_g(void);
INT stk_ipost_insert_g(void);
INT stk_ipost_eject_g(void);
INT stk_post_insert_d(void);
INT stk_post_eject_d(void);
INT stk_ipost_insert_d(void);
INT stk_ipost_eject_d(void);
INT stk_post_insert_l(void);
INT stk_post_eject_l(void);
INT stk_ipost_insert_l(void);
INT stk_ipost_eject_l(void);
INT stk_post_insert_z(void);
INT stk_post_eject_z(void);
INT stk_ipost_insert_z(void);
INT stk_ipost_eject_z(void);

// ------------------------------------------------------------------ flusher
#define FLUSHER_SLOTS 13
#define FLUSHER_IDLE_MS 1000
#define FLUSHER_TASK_NAME "flusher_task"
#define FLUSHER_TASK_PRI 60

// A write-back request: the four words go to scardmgr_flush_slot.
typedef struct flusher_req {
  VP_INT slot;
  VP_INT buffer;
  VP_INT sector;
  VP_INT count;
} flusher_req_t;

typedef INT (*flusher_cb_t)(INT in_handler);

INT flusher_task_init(void);
// busy 0: stamp the slot with the current time; non-zero: clear the stamp.
void flusher_set_busy(INT slot, INT busy);
// Installs a slot's write-back callback (the block drivers' FSInfo flush).
INT flusher_set_callback(INT slot, flusher_cb_t cb);
// Posts a write-back request (task or handler context, forced send).
INT flusher_post(const flusher_req_t* req, INT in_handler);

// ------------------------------------------------------------------ debounce
#define DEBOU_RECORDS 8
#define DEBOU_TASK_NAME "debou_task"
#define DEBOU_TASK_PRI 50

INT debou_task_init(void);
// Card-detect posts: handler forms (ifsnd_dtq) and task forms (fsnd_dtq).
INT debou_post(UW msg);
INT debou_ipost(UW msg);
INT debou_sd1_insert(void);
INT debou_sd1_eject(void);
INT debou_sdio_insert(void);
INT debou_sdio_eject(void);
INT debou_isd1_insert(void);
INT debou_isd1_eject(void);
INT debou_isdio_insert(void);
INT debou_isdio_eject(void);
INT debou_set_enable(INT slot, INT on);
INT debou_set_verbose(INT slot, INT on);
INT debou_set_insert_delay(INT slot, UW ms);
INT debou_set_eject_delay(INT slot, UW ms);

// ------------------------------------------------------------------ glue
// Free clusters of a slot (the device's own answer when it has one).
INT scardmgr_get_free_space(INT slot);
// Rewrites the FSInfo sector of a FAT32 volume.
INT fsi_sync(INT slot);
INT fsi_refresh(INT slot);
INT scardmgr_set_dev_cache(INT slot, INT mode);
INT scardmgr_dev_cache_state(INT slot);
INT scardmgr_flush_slot(VP_INT slot, VP_INT buffer, VP_INT sector, VP_INT count);
INT scardmgr_get_slot_flag(INT slot);
INT scardmgr_dev_op11(INT slot);
INT stk_slot_hook(INT slot, INT value);

// Volume label the formatter writes into the next boot sector.
#define STK_LABEL_MAX 11
typedef struct stk_volume_label {
  UW word;
  UB label_set;
  char label[STK_LABEL_MAX + 1];
} stk_volume_label_t;
INT stk_set_volume_label(const char* label);
INT stk_set_label_word(UW value);
const stk_volume_label_t* stk_get_volume_label(void);

// Flash I/O DMA descriptor chains (nothing calls them yet): chain 0 moves
// 512 bytes a descriptor, chain 1 64, chain 2 16; each has a source and a
// destination list of FIO_DMA_CHAIN_DESCS descriptors of 48 bytes, little-
// endian words {address, control, 10 reserved}. The control word of a list's
// last descriptor carries the end marker (bits 2 and 24).
#define FIO_DMA_CHAINS 3
#define FIO_DMA_CHAIN_DESCS 16
#define FIO_DMA_DESC_BYTES 48
#define FIO_DMA_DESC_END ((1u << 2) | (1u << 24))
// Addresses base + i x step for every descriptor, the end marker on
// descriptor length / step - 1. -1 for a bad chain or a length that is not
// 1 to FIO_DMA_CHAIN_DESCS whole steps (nothing changed then).
INT fio_dma_chain_set_src(INT chain, UW base, UW length);
INT fio_dma_chain_set_dst(INT chain, UW base, UW length);
// The bytes of one descriptor (dst 0: source list, 1: destination list).
// The lists are in non-cached DRAM from the kernel pool, taken at the first
// call of a run (nullptr, and -1 from the setters, when the pool is short).
const UB* fio_dma_chain_desc(INT chain, INT dst, INT index);
