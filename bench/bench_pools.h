// The free sizes of the firmware's two memory pools, read inside a run.
#pragma once

#include "kernel/itron.h"
#include "sys/memmap.h"

namespace benchpools {

struct Pools {
  SIZE heap = 0, nonheap = 0;
  bool operator==(const Pools&) const = default;
};

inline Pools pools() {
  Pools p;
  T_RMPL r{};
  if (ref_mpl(HEAP_MPLID, &r) == E_OK) p.heap = r.fmplsz;
  if (ref_mpl(NONHEAP_MPLID, &r) == E_OK) p.nonheap = r.fmplsz;
  return p;
}

}  // namespace benchpools
