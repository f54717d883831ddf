// The test doubles' active card: D: with a given free space.
#pragma once

#include <cstdint>

#include "mw/amp.h"
#include "mw_fixture.h"
#include "storage/ff.h"

namespace mwtest {

// The active card is D: with `kb` KB free.
inline void set_free_kb(std::uint32_t kb) {
  std::uint32_t root = 3;
  AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&root), 0);
  ff_dev_info_t d{};
  d.bytes_per_sector = 1024;
  d.sectors_per_cluster = 1;
  d.free_clusters = kb;
  d.total_clusters = 4 * kb;
  fake::s().devs['D'] = d;
}

}  // namespace mwtest
