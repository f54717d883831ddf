// The card of the benchmarks that write movies through a format: the
// NAND settled, the image in the slot, the root drive set to the card and
// the temporary index store set up.
#pragma once

#include <cstdint>
#include <string>

#include "bench_card.h"
#include "mw/amp.h"

namespace benchcard {

// In the firmware body; false when the card never came up.
inline bool movie_card(const std::string& img) {
  settle_nand();
  if (!load(img)) return false;
  std::uint32_t slot = 3;
  AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0);
  AMP_index_setup(0);
  return true;
}

}  // namespace benchcard
