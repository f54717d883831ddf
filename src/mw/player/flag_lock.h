// A lock bit of the player event flag held for one scope: taken by waiting
// for the bit (the wait clears it), given back by setting it.
#pragma once

#include <cstdint>

#include "mw/player.h"

class FlagLock {
 public:
  explicit FlagLock(std::uint32_t bits) : bits_(bits) { plyr_wait_flag(bits_); }
  ~FlagLock() { plyr_set_flag(bits_); }
  FlagLock(const FlagLock&) = delete;
  FlagLock& operator=(const FlagLock&) = delete;

 private:
  std::uint32_t bits_;
};
