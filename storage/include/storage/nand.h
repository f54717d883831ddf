// The NAND stack: the flash host controller's NAND side, the chip table and
// media layout, the page layer, the flash translation layer (NFTL) with its
// locked partition API, and the NAND block drivers of drives A and G.
#pragma once

#include <cstdint>

#include "flash_layout.h"
#include "kernel/itron.h"
#include "storage/media_part.h"

// ------------------------------------------------------------------ chip table

typedef struct nand_chip_row {
  const char* name;
  UW one;
  UW banks;
  UW ctrl;
  UW flag;
  UB id[4];  // maker, device, third, fourth
  UW page_size;
  UW spare_size;
  UW page_spare;
  UW pages_per_block;
  UW blocks_per_plane;
  UW entries_per_zone;
  UW blocks_per_chip;
  UW planes;
  UW total_blocks;
  UW zones;
  UW total_planes;
  UW plane_mask;
  UW copyback;
  UW desc[7];     // address cycles (2), a count, bus width, size in MB, bus code, banks
  UW timing[23];  // ns
} nand_chip_row_t;

// The 41 rows in order, then a null name.
extern const nand_chip_row_t nand_chip_table[];
extern const nand_chip_row_t nand_builtin_chip;

// ------------------------------------------------------------------ host record

typedef struct nand_host nand_host_t;

typedef struct nand_host_ops {
  INT (*reset)(nand_host_t* host, nand_host_t* dev);
  INT (*read_id)(nand_host_t* host, nand_host_t* dev, UW hi, UW lo, UW* id);
  INT (*pre_init_read_id4)(nand_host_t* host, nand_host_t* dev, UW hi, UW lo, UW* id);
  INT (*read_status)(nand_host_t* host, nand_host_t* dev, UW hi, UW lo, UW* status);
  INT (*unsupported)(nand_host_t* host, nand_host_t* dev);
  INT (*get_status)(nand_host_t* host, nand_host_t* dev, UW* status);
  INT (*copyback)(nand_host_t* host, nand_host_t* dev, UW hi, UW lo, UW dst);
  INT (*erase)(nand_host_t* host, nand_host_t* dev, UW hi, UW lo);
  INT (*read)(nand_host_t* host, nand_host_t* dev, UW hi, UW lo, void* buf, UW len, UW ecc, UW spare);
  INT (*read_once)(nand_host_t* host, nand_host_t* dev, UW hi, UW lo, void* buf, UW len, UW ecc, UW spare);
  INT (*program)(nand_host_t* host, nand_host_t* dev, UW hi, UW lo, const void* buf, UW len, UW ecc, UW spare);
  INT (*set_timing)(nand_host_t* host, nand_host_t* dev);
} nand_host_ops_t;

// Per-partition geometry derived from the media layout.
typedef struct nftl_part_geom {
  UW first_block;
  UW table_first;
  UW table_blocks;
  UW table_pages;
  UW data_first;
  UW data_blocks;
  UW zones;
  UW total_blocks;
  UW blocks_per_zone;
  UW logical_per_zone;
  UW reserve;
} nftl_part_geom_t;

struct nand_host {
  UW id;
  char name[64];
  UW ctrl;
  UB known;  // chip identified; afterwards the media-present flag of both NAND drives
  UW banks;
  INT part_type[2];  // drive A, drive G
  UW out_of_space;
  // chip geometry
  UW page_size, spare_size, page_spare, sector_size, pages_per_block, sectors_per_page, sectors_per_block,
      blocks_per_plane, entries_per_zone, blocks_per_chip, planes, total_blocks, total_planes, total_zones,
      plane_mask, copyback;
  UW desc[7];
  // device geometry
  struct {
    UW divisor, page_size, spare_size, page_spare, sector_size, pages_per_block, sectors_per_page,
        sectors_per_block, blocks_per_plane, blocks_per_chip, planes, total_blocks, total_planes, total_zones;
  } dev;
  nand_layout_part_t layout[NP_COUNT];
  nftl_part_geom_t geom[NP_COUNT];
  UW timing[6];
  nand_host_ops_t ops;
};

// ------------------------------------------------------------------ host controller
void nand_host_init(INT flag);
void nand_cmd_done_isr(void);
void nand_dma_done_isr(void);

// ------------------------------------------------------------------ media layout
nand_host_t* nand_get_host(void);
void nftl_media_register(nand_host_t* host);
INT nand_detect_chip(nand_host_t* host, nand_host_t* dev);
INT nand_layout_media_partitions(nand_host_t* host, nand_layout_part_t* layout, UW first_free);
void nand_setup_all_parts(nand_host_t* host, const nand_layout_part_t* layout);
// The translation layer's geometry of a media row [first, end) on this
// chip; all zero (absent) when the row leaves a zone no logical block.
nftl_part_geom_t nand_part_geom(const nand_host_t* host, UW first, UW end, UW zones, UW reserve, UW copies);
INT nand_reserve_calc(UW blocks, UW per, UW reserve, UW minimum, UW* zones, UW* out_reserve);
INT nand_host_ready(void);
// Clock cycles of ns nanoseconds at the core clock, at least 1 (minus one
// where marked).
UW nand_cycles(UW ns, UW core_hz, INT minus_one);
// Firmware-partition layout (NAND record of 32 words).
extern UW fwprog_nand_layout[32];
extern UW fwprog_nor_layout[26];
INT nand_default_layout(void);
fw_pair_t fwprog_nand_pair(INT id);
// First block after the firmware partitions of the record.
UW fwprog_nand_end(void);

// ------------------------------------------------------------------ page layer
#define NAND_OP_DRIVER_ER (-1)
#define NAND_OP_ERASE_ER (-2)
#define NAND_OP_PROG_ER (-3)
#define NAND_OP_READ_ER (-4)
#define NAND_OP_WP_ER (-5)
#define NAND_OP_NOT_READY_ER (-6)
#define NAND_OP_MARK_BBLK_ER (-7)

#define NAND_AREA_MAIN 0
#define NAND_AREA_SPARE 1
#define NAND_AREA_MAIN_ECC 2
#define NAND_AREA_SPARE_ECC 3

const char* nand_err_str(INT code);
INT nand_page_init(void);
INT nand_page_deinit(void);
INT nand_prog_pages(UW block, UW page, UW count, const void* buf, INT area);
INT nand_read_pages(UW block, UW page, UW count, void* buf, INT area);
INT nand_prog_block_pages(UW block, UW page, UW count, const void* buf, INT area);
INT nand_read_block_pages(UW block, UW page, UW count, void* buf, INT area);
INT nand_erase_block(UW block);
INT nand_copy_page(UW src, UW page, UW dst);
INT nand_is_bad_block(UW block);
INT nand_mark_bad_blk(UW block);
INT nand_oread(UW base, UW block, UW page, UW count, void* buf, INT area);
INT nand_oprog(UW base, UW block, UW page, UW count, const void* buf, INT area);
INT nand_oerase(UW base, UW block);
INT nand_ocopy(UW base, UW src, UW page, UW dst);
INT nand_oread_sectors(UW base, UW block, UW page, UW sector, UW count, void* buf, INT area);
INT nand_read_sectors(UW block, UW page, UW sector, UW count, void* buf, INT area);
INT nand_read_pages_raw(UW block, UW page, UW count, void* buf, INT area);
INT nand_prog_pages_raw(UW block, UW page, UW count, const void* buf, INT area);
INT nand_erase_block_raw(UW block);

// ------------------------------------------------------------------ NFTL partition API
#define NFTL_PARTS 5
INT nftl_api_init_lock(INT part);
INT nftl_api_deinit_lock(INT part);
INT nftl_api_is_init(INT part);
INT nftl_api_init(INT part, INT flags);
INT nftl_api_deinit(INT part);
INT nftl_api_erase_partition(INT part, INT mode);
INT nftl_api_sync(INT part);
INT nftl_api_read(INT part, void* buf, UW first, UW count);
INT nftl_api_write(INT part, const void* buf, UW first, UW count);
UW nftl_api_get_sectors(INT part);
INT nftl_api_get_info(INT part, UW* eight_words);
INT nftl_api_reclaim(INT part, INT kinds);
INT nftl_api_check_unwritten(INT part, UH* list, INT size);
INT nftl_api_get_stats(INT part, UW* six_words);
// The partition's context record, without the lock; null for a bad number.
void* nftl_api_get_ctx(INT part);
// The partition operations as a media_part_ops table (object store, raw index).
const media_part_ops_t* nftl_get_part_ops(void);
