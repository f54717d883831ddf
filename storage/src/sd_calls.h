// Calls into the SD block drivers and the SD half of the sector-media
// partitions (drive index 0 drive D, 2 drive L), as storage/sdprf.h and
// storage/sdsm.h declare them.
#pragma once

#include "fatkit/prfile2.h"
#include "kernel/itron.h"

pf_drive_rec* sdprf_init(int drive);
int sdprf_card_event(int drive);
int sdprf_check_format(int drive);
INT sd1prf2_format_drive(const char* param);
INT sdioprf2_format_drive(const char* param);
int sd1prf_fsi_flush(int in_handler);
int sdioprf_fsi_flush(int in_handler);
int sm_dev_init(int slot);
