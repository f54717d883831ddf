// The FSInfo sector a block driver keeps in RAM. The FAT kit rewrites it at
// every allocation; the driver absorbs most of those writes and the flusher
// writes the sector back once the drive is idle.
#pragma once

#include <cstring>

#include "kernel/itron.h"
#include "stg_util.h"

namespace stg {

struct FsiCache {
  UB data[512];
  UW on;
  UW valid;
  UW dirty;  // a write-back is due
  UW count;  // writes absorbed since the last one that went through
  ID mtx;

  void enable() {
    on = 1;
    if (mtx == 0) {
      T_CMTX cm{TA_TFIFO, 0};
      ER_ID m = acre_mtx(&cm);
      if (m > 0) mtx = m;
    }
  }
  // Off; a sector still due is handed to `writeback` first.
  template <class F>
  void disable(F&& writeback) {
    on = 0;
    valid = 0;
    if (dirty) writeback();
    settled();
  }
  void settled() {
    dirty = 0;
    count = 0;
  }
  void copy_out(UB* out) {
    MutexGuard lock(mtx);
    std::memcpy(out, data, sizeof data);
  }
  // Keeps the sector; answers how many writes were absorbed before this one.
  UW store(const UB* in) {
    MutexGuard lock(mtx);
    std::memcpy(data, in, sizeof data);
    valid = 1;
    dirty = 1;
    return count++;
  }
  INT free_clusters() {
    MutexGuard lock(mtx);
    return static_cast<INT>(get32(data + 488));
  }
};

}  // namespace stg
