// The free sizes of the firmware's two memory pools, read inside a run.
#pragma once

#include <algorithm>
#include <cstdint>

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

namespace benchpools {

// Both pools' free sizes at a pass's begin, the least seen during it and at
// its end: a pass that gives back what it took ends as it began.
struct Watch {
  std::uint32_t heap[3] = {}, nonheap[3] = {};
  static void now(std::uint32_t* h, std::uint32_t* n) {
    const Pools p = pools();
    *h = static_cast<std::uint32_t>(p.heap);
    *n = static_cast<std::uint32_t>(p.nonheap);
  }
  void begin() {
    now(&heap[0], &nonheap[0]);
    heap[1] = heap[0];
    nonheap[1] = nonheap[0];
  }
  void sample() {
    std::uint32_t h, n;
    now(&h, &n);
    heap[1] = std::min(heap[1], h);
    nonheap[1] = std::min(nonheap[1], n);
  }
  void end() {
    sample();
    now(&heap[2], &nonheap[2]);
  }
  bool same() const { return heap[0] == heap[2] && nonheap[0] == nonheap[2]; }
};

}  // namespace benchpools
