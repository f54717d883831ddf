// Drives A and G held for a task that rebuilds the NAND media partitions
// (the firmware update), against the storage task's media changes.
#pragma once

#include "kernel/itron.h"

// Waits until the storage task has done the start-up work of drives A and G
// (their opening, a blank drive's format), then holds their media changes
// back until stk_nand_media_release. E_OK; E_TMOUT when that did not happen
// within `tmo` ms (nothing is held then); E_CTX from a context that cannot
// wait.
ER stk_nand_media_claim(TMO tmo);
void stk_nand_media_release(void);
