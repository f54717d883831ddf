// Calls into the SD block drivers and the SD half of the sector-media
// partitions (drive index 0 drive D, 2 drive L).
#pragma once

#include "storage/sdprf.h"
#include "storage/sdsm.h"
