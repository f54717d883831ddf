// Bounded polling of hardware state: the boot programs' waits give up after
// a number of looks instead of hanging when a block never answers.
// A run stopped at its time limit moves its clock no further: the wait gives
// up at once rather than spending its looks on a frozen block.
#pragma once

#include "soc/barecpu.h"

namespace boot {

template <class Done>
bool poll_until(int polls, Done done) {
  for (int i = 0; i < polls; ++i) {
    if (done()) return true;
    if (bare_clock_stopped()) return false;
  }
  return false;
}

}  // namespace boot
