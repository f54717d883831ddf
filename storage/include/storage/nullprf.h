// Null block driver: drives that exist for the FAT kit but hold no medium
// and refuse every transfer (drive indexes 1, 2, 4, 5, 7 to 10, 12; and A
// and G while the NAND drivers are not in this firmware).
#pragma once

#include "fatkit/prfile2.h"
#include "kernel/itron.h"

#define NULLPRF_DRIVES 13

pf_drive_rec* nullprf_init(INT drive);
INT nullprf_attach(INT drive);
INT nullprf_detach(INT drive);
pf_drive_rec* nullprf_get_record(INT drive);
