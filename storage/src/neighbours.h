// Calls of the storage stack into the NAND host and translation layer, the
// object store and the NAND block drivers.
#pragma once

#include "fatkit/prfile2.h"
#include "kernel/itron.h"

// NAND host and media layer.
void nand_cmd_done_isr(void);
void nand_dma_done_isr(void);
void nand_host_init(INT flag);
INT nand_host_ready(void);
// Drive A or G (0, 1): 1 when the NAND host record exists; its known and
// out-of-space flags.
INT nand_media_state(INT drive, INT* known, INT* out_of_space);
INT nftl_api_init_lock(INT partition);
INT nftl_api_init(INT partition, INT flags);
INT nftl_api_deinit(INT partition);
INT nftl_api_erase_partition(INT partition, INT mode);
INT nvd_init_lock(INT instance);
struct nvd_info;
INT nvd_api_init(INT instance);
INT nvd_api_release(INT instance);
INT nvd_api_load(INT instance, INT id, void* buf);
INT nvd_api_save(INT instance, INT id, const void* buf, UW size);
void nvd_api_get_info(INT instance, struct nvd_info* info);
// NAND block drivers of drives A and G (0, 1); the init calls give the kit
// each drive's record.
pf_drive_rec* fl1prf_init(void);
pf_drive_rec* fl2prf_init(void);
INT flprf_media_change(INT drive);
INT flprf_format_cmd(INT drive, const char* options);
INT flprf_fsinfo_flush(INT drive, INT in_handler);
INT flprf_probe_type(INT drive);
// Drive's partition type as the NAND block driver found it (A 0, G 1).
INT flprf_part_type(INT drive);
INT flprf_set_part_type(INT drive, INT type);
// The kit's operations of a NAND drive and the disk handle they take.
const blkdrv_ops* flprf_kit_ops(INT drive, UW* disk);
