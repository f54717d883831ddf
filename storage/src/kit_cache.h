// The FAT kit's cache areas of a block driver, sized by a boot option of four
// numbers (FAT pages, data pages, FAT buffer, data buffer) when they are
// sound and the memory is there, else by the driver's defaults.
#pragma once

#include "fatkit/prfile2.h"
#include "kernel/itron.h"

namespace stg {

struct KitCache {
  void* sbuf;
  void* sbuf_raw;
  void* pdesc;
  void* pdesc_raw;
};

// Fills *cache and the areas; false when not even the defaults could be had.
bool setup_kit_cache(const char* option, const UW defaults[4], KitCache* areas, pf_cache_cfg* cache);

}  // namespace stg
