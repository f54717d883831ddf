// The bad-pixel map's pages as bytes, for the tests of a detection that
// must leave the map as it found it.
#pragma once

#include <cstddef>
#include <vector>

#include "image/img_badpix.h"
#include "soc/dram.h"

// Every allocated page of map `sel`, whole, in page order.
inline std::vector<UB> bpc_map_pages(int sel) {
  std::vector<UB> out;
  const bpc_map_desc* m = bpc_map(sel);
  const UW size = m->width / 8u * m->height;
  for (int k = 0; k < BPC_PAGES; ++k)
    if (const auto* p = static_cast<const UB*>(dram_span(m->page[k], size))) out.insert(out.end(), p, p + size);
  return out;
}
