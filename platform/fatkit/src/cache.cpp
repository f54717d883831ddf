// Sector cache in the areas a driver hands over with its drive record.
//
// The pages form two pools: the FAT pool (fat_pages) and the data pool
// (data_pages) for directory sectors and partial file sectors. Each pool is
// cut into blocks of fat_buf / data_buf pages; a block caches one aligned
// group of sectors, read with one transfer. Drives that were given the same
// areas share one cache; pages carry their drive.
//
// Write-back order keeps a power cut harmless: file data first, then the
// FATs (the active copy before the others), then directory sectors. Freed
// clusters are handled by the callers: the directory change that drops a
// chain is written before the chain is freed. So are grown chains:
// link_chain writes a new chain before the link that reaches it, and the
// link before any data goes into the chain.
#include <algorithm>

#include "kit.h"

namespace fatkit {

namespace {

u32 owner_of(Drive& d) { return static_cast<u32>(drive_index(d)) + 1; }

struct Pool {
  u32 base;
  u32 pages;
  u32 buf;
  u32 index;  // of the pool's hint
  u32 blocks() const { return pages / buf; }
};

Pool pool_of(const Cache& c, PageKind kind) {
  if (kind == PageKind::Fat) return {0, c.fat_pages, c.fat_buf, 0};
  return {c.fat_pages, c.data_pages, c.data_buf, 1};
}

PageKind kind_of(const PageDesc* p) { return static_cast<PageKind>(p->flags & 0x70u); }

Cache& cache_of(Drive& d) { return g.caches[static_cast<std::size_t>(d.cache)]; }

bool holds(const PageDesc* p, u32 owner, u32 sector) {
  return p->owner == owner && (p->flags & kPgValid) && p->sector == sector;
}

// Makes page i (of block first) the pool's hint; the hint before it
// becomes the second one.
void set_hint(Cache& c, const Pool& pl, u32 i, u32 first) {
  c.alt[pl.index] = c.hint[pl.index];
  c.alt_first[pl.index] = c.hint_first[pl.index];
  c.hint[pl.index] = i;
  c.hint_first[pl.index] = first;
}

// A sector has at most one page in a pool; FAT walks and file writes ask
// for the page they had last (or the one before), so those are looked at
// first.
int find_page(Cache& c, const Pool& pl, u32 owner, u32 sector) {
  u32 hint = c.hint[pl.index], alt = c.alt[pl.index];
  u32 end = pl.base + pl.blocks() * pl.buf;
  if (hint >= pl.base && hint < end && holds(c.desc(hint), owner, sector)) return static_cast<int>(hint);
  if (alt >= pl.base && alt < end && holds(c.desc(alt), owner, sector)) {
    set_hint(c, pl, alt, c.alt_first[pl.index]);
    return static_cast<int>(alt);
  }
  for (u32 i = pl.base; i < end; ++i) {
    if (holds(c.desc(i), owner, sector)) {
      set_hint(c, pl, i, pl.base + (i - pl.base) / pl.buf * pl.buf);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// FAT sector of the active copy -> the same sector in copy n.
u32 fat_copy_sector(const Volume& v, u32 sector, u32 n) {
  return sector - v.active_fat * v.fat_sectors + n * v.fat_sectors;
}

Err write_pages(Drive& d, Cache& c, PageKind kind) {
  u32 owner = owner_of(d);
  Pool pl = pool_of(c, kind);
  // Collect this drive's dirty pages of the kind, in sector order.
  static std::array<u32, kMaxCachePages> idx{};
  u32 n = 0;
  for (u32 i = pl.base; i < pl.base + pl.blocks() * pl.buf && n < idx.size(); ++i) {
    PageDesc* p = c.desc(i);
    if (p->owner == owner && (p->flags & (kPgValid | kPgDirty)) == (kPgValid | kPgDirty) && kind_of(p) == kind)
      idx[n++] = i;
  }
  if (n == 0) return 0;
  std::sort(idx.begin(), idx.begin() + n, [&](u32 a, u32 b) { return c.desc(a)->sector < c.desc(b)->sector; });
  u32 copies = 1;
  if (kind == PageKind::Fat && d.v.mirror) copies = d.v.num_fats;
  if (kind == PageKind::Fat) {
    if (Err e = fsinfo_invalidate(d)) return e;
  }
  for (u32 k = 0; k < copies; ++k) {
    u32 copy = k == 0 ? d.v.active_fat : (k <= d.v.active_fat ? k - 1 : k);
    // Runs of pages that are adjacent in memory and on the medium go out
    // in one transfer.
    for (u32 a = 0; a < n;) {
      u32 b = a + 1;
      while (b < n && idx[b] == idx[b - 1] + 1 && c.desc(idx[b])->sector == c.desc(idx[b - 1])->sector + 1 &&
             (idx[b] - pl.base) / pl.buf == (idx[a] - pl.base) / pl.buf)
        ++b;
      u32 sector = c.desc(idx[a])->sector;
      if (kind == PageKind::Fat) sector = fat_copy_sector(d.v, sector, copy);
      Err e = dev_write(d, sector, b - a, c.page(idx[a]));
      if (e) return e;
      a = b;
    }
  }
  for (u32 i = 0; i < n; ++i) c.desc(idx[i])->flags &= ~kPgDirty;
  return 0;
}

// Frees a block for new contents: its dirty pages go out with the whole
// ordered write-back of their drive first.
Err take_block(Cache& c, const Pool& pl, u32 blk) {
  for (u32 i = 0; i < pl.buf; ++i) {
    PageDesc* p = c.desc(pl.base + blk * pl.buf + i);
    if ((p->flags & kPgDirty) && p->owner != 0) {
      Drive& o = g.drives[p->owner - 1];
      Err e = cache_flush(o);
      if (e) {
        // Pages of a medium that went away can never be written: they must
        // not block the cache for the other drives.
        if (disk_of(o).present && !o.v.damaged) return e;
        log("prfile2: drive %c: dropping unwritten pages", 'A' + drive_index(o));
        cache_drop_drive(o, true);
      }
    }
  }
  for (u32 i = 0; i < pl.buf; ++i) {
    PageDesc* p = c.desc(pl.base + blk * pl.buf + i);
    p->owner = 0;
    p->flags = 0;
  }
  return 0;
}

u32 lru_block(Cache& c, const Pool& pl) {
  u32 best = 0;
  u32 best_age = 0;
  for (u32 b = 0; b < pl.blocks(); ++b) {
    PageDesc* first = c.desc(pl.base + b * pl.buf);
    bool empty = true;
    for (u32 i = 0; i < pl.buf; ++i)
      if (c.desc(pl.base + b * pl.buf + i)->owner != 0) empty = false;
    if (empty) return b;
    u32 age = c.clock - first->stamp;
    if (age >= best_age) {
      best_age = age;
      best = b;
    }
  }
  return best;
}

}  // namespace

Err cache_bind(Drive& d, const pf_cache_cfg& cfg) {
  // Drives given the same areas share their cache.
  for (std::size_t i = 0; i < g.caches.size(); ++i) {
    Cache& c = g.caches[i];
    if (c.used && c.desc_area == cfg.page_desc && c.buf_area == cfg.sector_buf) {
      if (c.fat_pages != cfg.fat_pages || c.data_pages != cfg.data_pages) return PF_ERR_EINVAL;
      ++c.users;
      d.cache = static_cast<int>(i);
      return 0;
    }
  }
  for (std::size_t i = 0; i < g.caches.size(); ++i) {
    Cache& c = g.caches[i];
    if (c.used) continue;
    c = Cache{};
    c.used = true;
    c.desc_area = static_cast<u8*>(cfg.page_desc);
    c.buf_area = static_cast<u8*>(cfg.sector_buf);
    c.fat_pages = cfg.fat_pages;
    c.data_pages = cfg.data_pages;
    c.fat_buf = cfg.fat_buf ? cfg.fat_buf : 1;
    c.data_buf = cfg.data_buf ? cfg.data_buf : 1;
    c.users = 1;
    for (u32 p = 0; p < c.fat_pages + c.data_pages; ++p) *c.desc(p) = PageDesc{0, 0, 0, 0};
    d.cache = static_cast<int>(i);
    return 0;
  }
  return PF_ERR_EINVAL;
}

void cache_unbind(Drive& d) {
  if (d.cache < 0) return;
  cache_drop_drive(d, true);
  Cache& c = cache_of(d);
  if (--c.users == 0) c.used = false;
  d.cache = -1;
}

u8* cache_get_slow(Drive& d, PageKind kind, u32 sector, bool fill, Err& err, u32 group_lo, u32 group_hi) {
  err = 0;
  Cache& c = cache_of(d);
  Pool pl = pool_of(c, kind);
  u32 owner = owner_of(d);
  ++c.clock;
  int hit = find_page(c, pl, owner, sector);
  if (hit >= 0) {
    PageDesc* p = c.desc(static_cast<u32>(hit));
    if (kind_of(p) != kind) {
      // A sector seen as another kind before (a directory that became file
      // data after a remove, say): it now belongs to the new kind.
      if (p->flags & kPgDirty) {
        err = cache_flush(d);
        if (err) return nullptr;
      }
      p->flags = (p->flags & ~0x70u) | static_cast<u32>(kind);
    }
    c.desc(pl.base + ((static_cast<u32>(hit) - pl.base) / pl.buf) * pl.buf)->stamp = c.clock;
    return c.page(static_cast<u32>(hit));
  }
  u32 blk = lru_block(c, pl);
  err = take_block(c, pl, blk);
  if (err) return nullptr;
  // take_block may have written and re-read nothing; the sector is still
  // not cached (flushing never adds pages).
  u32 first_page = pl.base + blk * pl.buf;
  u32 gs = sector, gn = 1;
  if (fill && pl.buf > 1 && group_lo < group_hi && sector >= group_lo && sector < group_hi) {
    u32 s = group_lo + ((sector - group_lo) / pl.buf) * pl.buf;
    u32 n = std::min(pl.buf, group_hi - s);
    bool clash = false;
    for (u32 i = 0; i < n; ++i)
      if (s + i != sector && find_page(c, pl, owner, s + i) >= 0) clash = true;
    if (!clash) {
      gs = s;
      gn = n;
    }
  }
  if (fill) {
    err = dev_read(d, gs, gn, c.page(first_page));
    if (err) return nullptr;
  } else {
    std::memset(c.page(first_page), 0, kSector);
  }
  for (u32 i = 0; i < gn; ++i) *c.desc(first_page + i) = PageDesc{owner, gs + i, kPgValid | static_cast<u32>(kind), 0};
  c.desc(first_page)->stamp = c.clock;
  set_hint(c, pl, first_page + (sector - gs), first_page);
  return c.page(first_page + (sector - gs));
}

void cache_dirty(Drive& d, const u8* page) {
  Cache& c = cache_of(d);
  u32 i = static_cast<u32>((page - c.buf_area) / kSector);
  c.desc(i)->flags |= kPgDirty;
}

Err cache_flush_kind(Drive& d, PageKind kind) {
  if (d.cache < 0) return 0;
  if (d.v.damaged) {
    cache_drop_drive(d, true);
    return PF_ERR_EROFS;
  }
  return write_pages(d, cache_of(d), kind);
}

Err cache_flush(Drive& d) {
  if (Err e = cache_flush_kind(d, PageKind::Data)) return e;
  if (Err e = cache_flush_kind(d, PageKind::Fat)) return e;
  return cache_flush_kind(d, PageKind::Dir);
}

namespace {

// Calls fn(page index, descriptor) for the drive's data-pool pages of
// sectors [first, first + count).
template <typename Fn>
void each_page_in(Drive& d, u32 first, u32 count, Fn fn) {
  Cache& c = cache_of(d);
  u32 owner = owner_of(d);
  Pool pl = pool_of(c, PageKind::Data);
  for (u32 i = pl.base; i < pl.base + pl.blocks() * pl.buf; ++i) {
    PageDesc* p = c.desc(i);
    if (p->owner != owner || !(p->flags & kPgValid)) continue;
    if (p->sector < first || p->sector - first >= count) continue;
    fn(i, p);
  }
}

}  // namespace

void cache_before_direct_write(Drive& d, u32 first, u32 count) {
  each_page_in(d, first, count, [](u32, PageDesc* p) {
    p->flags = 0;
    p->owner = 0;
  });
}

void cache_after_direct_read(Drive& d, u32 first, u32 count, u8* buf) {
  Cache& c = cache_of(d);
  each_page_in(d, first, count, [&](u32 i, PageDesc* p) {
    if (p->flags & kPgDirty) std::memcpy(buf + std::size_t{p->sector - first} * kSector, c.page(i), kSector);
  });
}

void cache_drop_drive(Drive& d, bool discard_dirty) {
  if (d.cache < 0) return;
  Cache& c = cache_of(d);
  u32 owner = owner_of(d);
  for (u32 i = 0; i < c.fat_pages + c.data_pages; ++i) {
    PageDesc* p = c.desc(i);
    if (p->owner != owner) continue;
    if ((p->flags & kPgDirty) && !discard_dirty) continue;
    p->owner = 0;
    p->flags = 0;
  }
}

bool cache_has_dirty(Drive& d) {
  if (d.cache < 0) return false;
  Cache& c = cache_of(d);
  u32 owner = owner_of(d);
  for (u32 i = 0; i < c.fat_pages + c.data_pages; ++i)
    if (c.desc(i)->owner == owner && (c.desc(i)->flags & kPgDirty)) return true;
  return false;
}

}  // namespace fatkit
