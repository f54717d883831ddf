// Bounded polling of hardware state: the boot programs' waits give up after
// a number of looks instead of hanging when a block never answers.
#pragma once

namespace boot {

template <class Done>
bool poll_until(int polls, Done done) {
  for (int i = 0; i < polls; ++i)
    if (done()) return true;
  return false;
}

}  // namespace boot
