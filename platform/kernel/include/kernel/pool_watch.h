// The kernel kit's watch on its variable-size pools, for benchmarks that
// count who allocates.
#pragma once

#include "kernel/itron.h"

// fn runs after every block taken (take true; tskid the task it went to, 0
// outside a task) and every block released, in the caller's context; it
// must not call kernel services. nullptr: none. Not reset by a run's end.
typedef void (*KIT_MPL_WATCH)(ID mplid, ID tskid, UINT size, bool take);
void kit_set_mpl_watch(KIT_MPL_WATCH fn);
