// What the NAND modules share among themselves.
#pragma once

#include "neighbours.h"
#include "storage/nand.h"
#include "storage/scardmgr.h"

// NAND block drivers: the storage-slot device operations of drive 0 (A) or
// 1 (G), filled into a card-manager device record.
void flprf_fill_device(int drive, scardmgr_dev_t* dev);

// Partition geometry of one media row (exposed for tests of the rule).
void nand_part_setup(nand_host_t* host, int part, UW first, UW end, UW zones, UW reserve, UW copies);

// Unregisters the NAND host (the NAND layer's host becomes none) when the run
// that registered it ends.
void nand_media_forget(void);

// The NFTL's table flush of a partition (media sync of drives A and G).
INT nftl_sync_part(INT part);
