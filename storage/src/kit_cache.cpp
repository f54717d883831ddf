/*
 * Allocates the sector buffers and page descriptors of a FAT cache and fills in its configuration.
 * Four valid numbers in a boot option replace the caller's defaults; if they are rejected or their
 * memory cannot be had, the defaults are tried. The configuration is written even on failure, so
 * the result must be checked.
 */
#include "kit_cache.h"

#include <cstdlib>

#include "sys/bootopt.h"
#include "sys/memmap.h"

namespace stg {

namespace {
bool take(KitCache* a, UW pages) {
  if (get_align_buf(&a->sbuf, &a->sbuf_raw, pages * 512, 8, 1) == 0 &&
      get_align_buf(&a->pdesc, &a->pdesc_raw, pages * PF_PAGE_DESC_SIZE, 8, 1) == 0)
    return true;
  if (a->sbuf_raw) rel_align_buf(a->sbuf_raw, 1);
  *a = KitCache{};
  return false;
}
}  // namespace

bool setup_kit_cache(const char* option, const UW defaults[4], KitCache* areas, pf_cache_cfg* cache) {
  UW v[4] = {defaults[0], defaults[1], defaults[2], defaults[3]};
  bool custom = false;
  *areas = KitCache{};
  if (bootopt_count(option) == 4) {
    UW n4[4];
    bool numbers = true;
    for (int i = 0; i < 4; ++i) {
      const char* text = bootopt_get(option, i + 1);
      char* end = nullptr;
      unsigned long n = text ? std::strtoul(text, &end, 0) : 0;
      numbers = numbers && text && *text != '\0' && *text != '-' && *end == '\0' && n <= 0xffffu;
      n4[i] = static_cast<UW>(n);
    }
    // Buffer sizes may not exceed their page counts: 16,48,4,8 passes, 16,48,20,8 does not. The
    // allocation comes last, so rejected numbers take no memory.
    if (numbers && n4[2] <= n4[0] && n4[3] <= n4[1] && n4[0] + n4[1] > 0 && n4[0] + n4[1] <= 0xffffu &&
        take(areas, n4[0] + n4[1])) {
      for (int i = 0; i < 4; ++i) v[i] = n4[i];
      custom = true;
    }
  }
  bool ok = custom || take(areas, v[0] + v[1]);
  cache->page_desc = areas->pdesc;
  cache->sector_buf = areas->sbuf;
  cache->fat_pages = static_cast<UH>(v[0]);
  cache->data_pages = static_cast<UH>(v[1]);
  cache->fat_buf = v[2];
  cache->data_buf = v[3];
  return ok;
}

}  // namespace stg
