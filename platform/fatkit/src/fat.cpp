// FAT entries, cluster chains, allocation and the free-cluster count.
#include <algorithm>
#include <array>

#include "kit.h"

namespace fatkit {

namespace {

// Byte offset of an entry inside one FAT.
[[gnu::always_inline]] inline u32 entry_offset(const Volume& v, u32 cl) {
  switch (v.type) {
    case FatType::Fat12: return cl + cl / 2;
    case FatType::Fat16: return cl * 2;
    default: return cl * 4;
  }
}

u8* fat_page(Drive& d, u32 off, Err& e) {
  u32 lo = d.v.fat_start + d.v.active_fat * d.v.fat_sectors;
  return cache_get(d, PageKind::Fat, lo + off / kSector, true, e, lo, lo + d.v.fat_sectors);
}

Err get_byte(Drive& d, u32 off, u8& out) {
  out = 0;
  Err e;
  u8* p = fat_page(d, off, e);
  if (!p) return e;
  out = p[off % kSector];
  return 0;
}

Err set_byte(Drive& d, u32 off, u8 val) {
  Err e;
  u8* p = fat_page(d, off, e);
  if (!p) return e;
  p[off % kSector] = val;
  cache_dirty(d, p);
  return 0;
}

bool bad_mark(const Volume& v, u32 val) {
  return v.type == FatType::Fat12 ? val == 0xff7 : v.type == FatType::Fat16 ? val == 0xfff7 : val == 0x0ffffff7;
}

// FAT16 and FAT32 entries never cross a sector: the entries of the sector
// of the page an access answered are read and written in place, and the
// cache is told of each access with cache_repeat.
bool in_place(const Volume& v) { return v.type != FatType::Fat12; }

// First cluster whose entry lies past the FAT sector of cl's entry.
[[gnu::always_inline]] inline u32 sector_end(const Volume& v, u32 cl) {
  u32 per = v.type == FatType::Fat16 ? kSector / 2 : kSector / 4;
  return (cl / per + 1) * per;
}

// The entries of a FAT16 (W = 2) or FAT32 (W = 4) sector's page, read as
// fat_get and written as fat_set does (FAT32 keeps the reserved top bits).
template <u32 W>
struct Entries {
  static constexpr u32 kPer = kSector / W;
  static u32 get(const u8* page, u32 cl) {
    const u8* p = page + cl % kPer * W;
    if constexpr (W == 2) return rd16(p);
    else return rd32(p) & 0x0fffffffu;
  }
  static void set(u8* page, u32 cl, u32 val) {
    u8* p = page + cl % kPer * W;
    if constexpr (W == 2) wr16(p, val);
    else wr32(p, (rd32(p) & 0xf0000000u) | (val & 0x0fffffffu));
  }
  // Links to the next cluster from cur on, at most max, while cur < stop.
  static u32 contiguous(const u8* page, u32 cur, u32 stop, u32 max) {
    u32 k = 0;
    while (k < max && cur + k < stop && get(page, cur + k) == cur + k + 1) ++k;
    return k;
  }
};

// cl's entry in the page of its FAT sector (FAT16 or FAT32).
[[gnu::always_inline]] inline u32 page_entry(const Volume& v, const u8* page, u32 cl) {
  return v.type == FatType::Fat16 ? Entries<2>::get(page, cl) : Entries<4>::get(page, cl);
}

// The highest cluster a link may name and pass chain_next's checks: on the
// volume, below the bad mark (and so below the end marks).
u32 last_linkable(const Volume& v) {
  return std::min(v.max_cluster(), v.type == FatType::Fat16 ? 0xfff6u : 0x0ffffff6u);
}

// What the FAT entry of a chain's cluster says of the chain.
enum class Link : u8 { Next, End, Free, Bad, Outside };

Link link_kind(const Volume& v, u32 val) {
  if (v.is_eoc(val)) return Link::End;
  if (val == 0) return Link::Free;
  if (bad_mark(v, val)) return Link::Bad;
  if (!v.valid_cluster(val)) return Link::Outside;
  return Link::Next;
}

// What chain_next answers for the FAT entry of a chain's cluster.
Err chain_value(Drive& d, u32 val, u32& next, bool& end) {
  end = false;
  switch (link_kind(d.v, val)) {
    case Link::End: end = true; return 0;
    case Link::Free: return damage(d, "chain runs into a free cluster");
    case Link::Bad: return damage(d, "chain runs into a bad cluster");
    case Link::Outside: return damage(d, "chain links outside the volume");
    case Link::Next: break;
  }
  next = val;
  return 0;
}

// Clusters a file of `size` bytes takes (at least its first one).
u32 size_clusters(const Volume& v, u32 size) {
  return std::max<u32>(1, static_cast<u32>((static_cast<u64>(size) + v.cluster_bytes - 1) / v.cluster_bytes));
}

// First and last FAT sector (counted from a FAT's start) of cl's entry: a
// FAT12 entry may straddle two.
u32 entry_sector_lo(const Volume& v, u32 cl) { return entry_offset(v, cl) / kSector; }
u32 entry_sector_hi(const Volume& v, u32 cl) {
  return (entry_offset(v, cl) + (v.type == FatType::Fat12 ? 2 : v.bits() / 8) - 1) / kSector;
}

// A zero buffer for cluster zeroing and the FAT read buffer of the count.
alignas(8) u8 g_zero[16384];
alignas(8) u8 g_fatbuf[16384];

// For the FAT12 and FAT16 count: the clusters whose entry is free, and the
// clusters some entry links to.
constexpr u32 kMapBits = 0x10000;
std::array<u64, kMapBits / 64> g_free_map, g_linked_map;
void map_set(std::array<u64, kMapBits / 64>& m, u32 cl) { m[cl / 64] |= u64{1} << (cl % 64); }
bool map_has(const std::array<u64, kMapBits / 64>& m, u32 cl) { return (m[cl / 64] >> (cl % 64)) & 1; }
// The FAT12 or FAT16 entries count_free read last, and the clusters that a
// file or directory reaches.
std::array<u16, kMapBits> g_fat_copy;
std::array<u64, kMapBits / 64> g_owned_map;
// Per drive: the clusters find_lost found in no chain of a file.
std::array<std::array<u64, kMapBits / 64>, PF_MAX_DRIVES> g_lost_maps;

// A link into a free cluster is never trusted: a torn FAT12 entry or an
// older writer left it. Whether it lies past the linking file's size (a cut
// growth, to be cut) or inside it (damage) shows only when that chain is
// walked; until then the free cluster must not go to another file. It is
// held (up to the table's size; past it the walk-time cut alone guards).
void hold_links_to_free(Drive& d) {
  Volume& v = d.v;
  v.held_n = 0;
  bool overflow = false;
  for (u32 i = 0; i < g_free_map.size(); ++i) {
    for (u64 bits = g_free_map[i] & g_linked_map[i]; bits; bits &= bits - 1) {
      const u32 cl = i * 64 + static_cast<u32>(__builtin_ctzll(bits));
      if (v.held_n < v.held.size()) v.held[v.held_n++] = cl;
      else overflow = true;
    }
  }
  if (v.held_n) log("prfile2: drive %c: links into free clusters; those clusters held", 'A' + drive_index(d));
  if (overflow) log("prfile2: drive %c: more links into free clusters than can be held", 'A' + drive_index(d));
}

}  // namespace

Err fat_get(Drive& d, u32 cl, u32& val) {
  const Volume& v = d.v;
  val = 0;
  if (cl > v.max_cluster()) return damage(d, "cluster number outside the FAT");
  u32 off = entry_offset(v, cl);
  if (v.type == FatType::Fat12) {
    // An entry may straddle two sectors: fetch the bytes one at a time.
    u8 b0, b1;
    if (Err e = get_byte(d, off, b0)) return e;
    if (Err e = get_byte(d, off + 1, b1)) return e;
    u32 w = static_cast<u32>(b0) | (static_cast<u32>(b1) << 8);
    val = (cl & 1) ? (w >> 4) : (w & 0xfff);
    return 0;
  }
  Err e;
  u8* p = fat_page(d, off, e);
  if (!p) return e;
  val = v.type == FatType::Fat16 ? rd16(p + off % kSector) : (rd32(p + off % kSector) & 0x0fffffffu);
  return 0;
}

Err fat_set(Drive& d, u32 cl, u32 val) {
  const Volume& v = d.v;
  if (cl < 2 || cl > v.max_cluster()) return damage(d, "cluster number outside the FAT");
  if (v.read_only || v.damaged) return PF_ERR_EROFS;
  u32 off = entry_offset(v, cl);
  if (v.type == FatType::Fat12) {
    u8 b0, b1;
    if (Err e = get_byte(d, off, b0)) return e;
    if (Err e = get_byte(d, off + 1, b1)) return e;
    val &= 0xfff;
    if (cl & 1) {
      b0 = static_cast<u8>((b0 & 0x0f) | ((val << 4) & 0xf0));
      b1 = static_cast<u8>(val >> 4);
    } else {
      b0 = static_cast<u8>(val);
      b1 = static_cast<u8>((b1 & 0xf0) | ((val >> 8) & 0x0f));
    }
    if (Err e = set_byte(d, off, b0)) return e;
    return set_byte(d, off + 1, b1);
  }
  Err e;
  u8* p = fat_page(d, off, e);
  if (!p) return e;
  if (v.type == FatType::Fat16) {
    wr16(p + off % kSector, val);
  } else {
    // The top four bits of a FAT32 entry are reserved and kept.
    u32 old = rd32(p + off % kSector);
    wr32(p + off % kSector, (old & 0xf0000000u) | (val & 0x0fffffffu));
  }
  cache_dirty(d, p);
  return 0;
}

Err chain_next(Drive& d, u32 cl, u32& next, bool& end) {
  if (!d.v.valid_cluster(cl)) return damage(d, "cluster number outside the volume");
  u32 val;
  if (Err e = fat_get(d, cl, val)) return e;
  return chain_value(d, val, next, end);
}

Err chain_steps(Drive& d, u32& cur, u32& index, u32 n, bool& end, bool stop_at_jump) {
  const Volume& v = d.v;
  end = false;
  for (u32 done = 0; done < n;) {
    // One step as chain_next takes it, through the cache.
    if (!v.valid_cluster(cur)) return damage(d, "cluster number outside the volume");
    u32 val;
    const u8* page = nullptr;
    if (in_place(v)) {
      Err e;
      page = fat_page(d, entry_offset(v, cur), e);
      if (!page) return e;
      val = page_entry(v, page, cur);
    } else if (Err e = fat_get(d, cur, val)) {
      return e;
    }
    u32 next;
    if (Err e = chain_value(d, val, next, end)) return e;
    if (end) return 0;
    const bool jump = next != cur + 1;
    const u32 limit = sector_end(v, cur);
    cur = next;
    ++index;
    ++done;
    if (jump && stop_at_jump) return 0;
    if (jump || !page) continue;
    // Then links to the next cluster whose entries share that page. Such a
    // link passes all of chain_next's checks; any other value is left to
    // a step through the cache.
    const u32 stop = std::min(limit, last_linkable(v));
    u32 hits = v.type == FatType::Fat16 ? Entries<2>::contiguous(page, cur, stop, n - done)
                                        : Entries<4>::contiguous(page, cur, stop, n - done);
    cur += hits;
    index += hits;
    done += hits;
    cache_repeat(d, PageKind::Fat, hits);
  }
  return 0;
}

Err chain_walk(Drive& d, u32 first, u32& length, u32& last, u32 bound) {
  length = 0;
  last = 0;
  if (first == 0) return 0;
  if (bound == 0 || bound > d.v.clusters) bound = d.v.clusters;
  if (bound == 0) {
    length = 1;
    return damage(d, "cluster chain loops or is too long");
  }
  // The links of the first bound - 1 clusters, then the bound-th cluster's
  // link must end the chain.
  u32 cl = first, index = 0;
  bool end;
  Err e = chain_steps(d, cl, index, bound - 1, end, false);
  length = index + 1;
  last = cl;
  if (e || end) return e;
  u32 next;
  if (Err er = chain_next(d, cl, next, end)) return er;
  if (end) return 0;
  length = bound + 1;
  return damage(d, "cluster chain loops or is too long");
}

Err file_chain(Drive& d, u32 first, u32 size, u32& length, u32& last) {
  const Volume& v = d.v;
  const u32 need = size_clusters(v, size);
  if (first == 0 || need >= v.clusters) return chain_walk(d, first, length, last);
  // Among the clusters the size covers, a broken link is damage.
  u32 cl = first, index = 0;
  bool end;
  Err e = chain_steps(d, cl, index, need - 1, end, false);
  length = index + 1;
  last = cl;
  if (e || end) return e;
  const u32 keep = cl;
  u32 past = 0;  // walked clusters past the size that belong to the chain
  u32 free_target = 0;
  for (;;) {
    u32 val;
    if (Err er = fat_get(d, cl, val)) return er;
    const Link k = link_kind(v, val);
    if (k == Link::End) {
      length = index + 1;
      last = cl;
      return 0;
    }
    if (k == Link::Next) {
      if (index + 1 >= v.clusters) {
        length = index + 2;
        return damage(d, "cluster chain loops or is too long");
      }
      cl = val;
      ++index;
      continue;
    }
    // The size's own last cluster free is damage. Past it a free or bad
    // cluster was never part of the chain: the link to it broke. A link
    // outside the volume, or a bad mark on the size's last cluster, is the
    // link of this cluster torn (a FAT12 entry across two sectors).
    if (k == Link::Free && cl == keep) return chain_value(d, val, past, end);
    if (k == Link::Free) free_target = val;
    const bool ours = k == Link::Outside || cl == keep;
    past = index - (need - 1) - (ours ? 0 : 1);
    break;
  }
  // Past the size the chain breaks: a growth that a power cut left half
  // written. The file ends at its size, as fsck.fat ends it, and the
  // clusters walked past it go back to the free space.
  length = need;
  last = keep;
  log("prfile2: drive %c: a file's chain breaks past its size; cut at the size", 'A' + drive_index(d));
  if (v.read_only || v.damaged) return 0;
  u32 next;
  if (Err er = fat_get(d, keep, next)) return er;
  if (Err er = fat_set(d, keep, v.eoc())) return er;
  d.v.release_hold(free_target);
  return past ? release_chain(d, next, past, true) : 0;
}

Err link_chain(Drive& d, u32 from, u32 first, u32 last) {
  const Volume& v = d.v;
  // A chain that did not wrap lies between its first and last cluster: when
  // those entries and the link share one FAT sector, one write takes them
  // all. Otherwise the chain goes to the medium first (the write-back goes
  // in sector order, and the link may lie before the chain's end), and the
  // link right after it: data written into a chain on the medium that
  // nothing reaches is lost space after a power cut.
  const u32 s = entry_sector_lo(v, from);
  const bool one_sector = first <= last && entry_sector_hi(v, from) == s && entry_sector_lo(v, first) == s &&
                          entry_sector_hi(v, last) == s;
  if (one_sector) return fat_set(d, from, first);
  if (Err e = cache_flush_kind(d, PageKind::Fat)) return e;
  if (Err e = fat_set(d, from, first)) return e;
  return cache_flush_kind(d, PageKind::Fat);
}

Err chain_seek(Drive& d, u32 first, u32 idx, u32& out) {
  u32 cl = first;
  for (u32 i = 0; i < idx; ++i) {
    u32 next;
    bool end;
    if (Err e = chain_next(d, cl, next, end)) return e;
    if (end) return damage(d, "chain shorter than expected");
    cl = next;
  }
  out = cl;
  return 0;
}

Err release_chain(Drive& d, u32 first, u32 count, bool counted) {
  Volume& v = d.v;
  u32 c = first;
  for (u32 i = 0; i < count && v.valid_cluster(c); ++i) {
    u32 val;
    if (Err e = fat_get(d, c, val)) return e;
    if (Err e = fat_set(d, c, 0)) return e;
    if (counted && v.free_state != FreeState::Unknown) v.free_count = std::min(v.free_count + 1, v.clusters);
    d.alloc_changed = true;
    c = val;
  }
  return 0;
}

Err alloc_chain(Drive& d, u32 n, u32 near, u32& first, u32& last, u32 tail) {
  Volume& v = d.v;
  if (v.read_only || v.damaged) return PF_ERR_EROFS;
  if (n == 0) return PF_ERR_EINVAL;
  if (v.free_state == FreeState::Exact && v.free_count < n) return PF_ERR_ENOSPC;
  // Start after `near` so that a growing file stays contiguous.
  u32 start = v.valid_cluster(near + 1) ? near + 1 : (v.valid_cluster(v.next_free) ? v.next_free : 2);
  u32 cl = start;
  u32 got = 0, prev = 0;
  first = 0;
  // Clusters taken so far go back when the chain cannot be completed; nothing
  // links to them yet. Best effort: the original fault is what is answered.
  auto undo = [&](u32 loose) {
    release_chain(d, first, got);
    if (loose) fat_set(d, loose, 0);
  };
  u32 scanned = 0;
  // The entries of cl's sector from cl on, in place (the one of cl came
  // through the cache): a fat_get per cluster, a fat_set(cl, end) and a
  // fat_set(prev, cl) per free one; the link to a prev in another sector
  // goes through the cache. 0, or the fault after the undo.
  auto in_page = [&]<u32 W>(u8* page) -> Err {
    using E = Entries<W>;
    const u32 sector = cl / E::kPer;
    u32 hits = 0;
    bool dirty = false;
    for (;;) {
      if (E::get(page, cl) == 0 && !v.holds(cl)) {
        if (v.read_only || v.damaged) {
          // fat_set refuses (a write-back on the way damaged the volume).
          cache_repeat(d, PageKind::Fat, hits);
          if (dirty) cache_dirty(d, page);
          return undo(cl), PF_ERR_EROFS;
        }
        E::set(page, cl, v.eoc());
        dirty = true;
        ++hits;
        if (!prev) {
          first = cl;
        } else if (prev / E::kPer == sector) {
          E::set(page, prev, cl);
          ++hits;
        } else {
          // The other sector's page comes through the cache: this one must
          // be marked and its uses counted first; it may be gone after.
          cache_repeat(d, PageKind::Fat, hits);
          cache_dirty(d, page);
          if (Err er = fat_set(d, prev, cl)) return undo(cl), er;
          prev = cl;
          ++got;
          cl = cl == v.max_cluster() ? 2 : cl + 1;
          return 0;
        }
        prev = cl;
        ++got;
      }
      cl = cl == v.max_cluster() ? 2 : cl + 1;
      if (scanned + 1 >= v.clusters || got >= n || cl / E::kPer != sector || cl == 2) break;
      ++scanned;
      ++hits;  // the fat_get of the next cluster
    }
    cache_repeat(d, PageKind::Fat, hits);
    if (dirty) cache_dirty(d, page);
    return 0;
  };
  for (; scanned < v.clusters && got < n; ++scanned) {
    if (in_place(v)) {
      Err e;
      u8* page = fat_page(d, entry_offset(v, cl), e);
      if (!page) return undo(0), e;
      e = v.type == FatType::Fat16 ? in_page.template operator()<2>(page) : in_page.template operator()<4>(page);
      if (e) return e;
      continue;
    }
    u32 val;
    if (Err e = fat_get(d, cl, val)) return undo(0), e;
    if (val == 0 && !v.holds(cl)) {
      if (Err e = fat_set(d, cl, v.eoc())) return undo(cl), e;
      if (prev) {
        if (Err e = fat_set(d, prev, cl)) return undo(cl), e;
      } else {
        first = cl;
      }
      prev = cl;
      ++got;
    }
    cl = cl == v.max_cluster() ? 2 : cl + 1;
  }
  if (got < n) {
    if (Err e = release_chain(d, first, got)) return e;
    // The whole FAT was scanned: the count is known exactly now.
    v.free_state = FreeState::Exact;
    v.free_count = got;
    return PF_ERR_ENOSPC;
  }
  if (tail) {
    if (Err e = fat_set(d, prev, tail)) return undo(0), e;
  }
  last = prev;
  v.next_free = v.valid_cluster(prev + 1) ? prev + 1 : 2;
  if (v.free_state != FreeState::Unknown) v.free_count = v.free_count >= n ? v.free_count - n : 0;
  d.alloc_changed = true;
  return 0;
}

Err free_chain(Drive& d, u32 first, std::optional<u32> file_size) {
  Volume& v = d.v;
  if (first == 0) return 0;
  if (v.read_only || v.damaged) return PF_ERR_EROFS;
  const u32 need = file_size ? size_clusters(v, *file_size) : v.clusters + 1;
  u32 cl = first, n = 0;
  for (;;) {
    if (++n > v.clusters) return damage(d, "cluster chain loops");
    u32 next;
    bool end;
    if (n >= need && v.valid_cluster(cl)) {
      // Past the file's size a broken link ends the chain, as for an open; a
      // free or bad cluster stays as it is.
      u32 val;
      if (Err e = fat_get(d, cl, val)) return e;
      const Link k = link_kind(v, val);
      if (k == Link::Free && n == need) return chain_value(d, val, next, end);
      if (k == Link::Free) v.release_hold(cl);
      if (k == Link::Free || k == Link::Bad) break;
      if (k == Link::Outside) {
        end = true;
      } else if (Err e = chain_value(d, val, next, end)) {
        return e;
      }
    } else if (Err e = chain_next(d, cl, next, end)) {
      return e;
    }
    if (Err e = fat_set(d, cl, 0)) return e;
    if (v.free_state != FreeState::Unknown) ++v.free_count;
    d.alloc_changed = true;
    if (end) break;
    cl = next;
  }
  if (v.free_state != FreeState::Unknown) v.free_count = std::min(v.free_count, v.clusters);
  return 0;
}

Err chain_truncate(Drive& d, u32 first, u32 keep, u32& last) {
  if (Err e = chain_seek(d, first, keep - 1, last)) return e;
  u32 rest;
  bool end;
  if (Err e = chain_next(d, last, rest, end)) return e;
  if (Err e = fat_set(d, last, d.v.eoc())) return e;
  if (end) return 0;
  return free_chain(d, rest);
}

Err count_free(Drive& d) {
  Volume& v = d.v;
  // The medium must hold what the cache knows before it is read whole.
  if (!v.read_only && !v.damaged) {
    if (Err e = cache_flush(d)) return e;
  }
  u32 fat0 = v.fat_start + v.active_fat * v.fat_sectors;
  u32 need = (entry_offset(v, v.max_cluster()) + (v.type == FatType::Fat12 ? 2 : v.bits() / 8) + kSector - 1) / kSector;
  need = std::min(need, v.fat_sectors);
  u32 free = 0;
  const bool mapped = v.type != FatType::Fat32;
  if (mapped) g_free_map.fill(0), g_linked_map.fill(0);
  auto note = [&](u32 val, u32 cl) {
    g_fat_copy[cl] = static_cast<u16>(val);
    if (val == 0) {
      ++free;
      map_set(g_free_map, cl);
    } else if (v.valid_cluster(val)) {
      map_set(g_linked_map, val);
    }
  };
  if (v.type == FatType::Fat12) {
    // At most 4085 entries: 12 sectors, read at once.
    if (need * kSector > sizeof g_fatbuf) return damage(d, "FAT12 larger than possible");
    if (Err e = dev_read(d, fat0, need, g_fatbuf)) return e;
    for (u32 cl = 2; cl <= v.max_cluster(); ++cl) {
      u32 off = cl + cl / 2;
      u32 w = static_cast<u32>(g_fatbuf[off]) | (static_cast<u32>(g_fatbuf[off + 1]) << 8);
      note((cl & 1) ? (w >> 4) : (w & 0xfff), cl);
    }
  } else {
    const u32 per = static_cast<u32>(sizeof g_fatbuf) / kSector;
    u32 width = v.bits() / 8;
    for (u32 s = 0; s < need; s += per) {
      u32 n = std::min(per, need - s);
      if (Err e = dev_read(d, fat0 + s, n, g_fatbuf)) return e;
      u32 first_entry = s * kSector / width;
      u32 count = n * kSector / width;
      // Entries of clusters 2 .. max_cluster only.
      u32 lo = first_entry < 2 ? 2 - first_entry : 0;
      u32 hi = v.max_cluster() < first_entry ? 0 : std::min(count, v.max_cluster() - first_entry + 1);
      if (width == 2) {
        for (u32 i = lo; i < hi; ++i) note(rd16(g_fatbuf + i * 2), first_entry + i);
      } else {
        for (u32 i = lo; i < hi; ++i) free += (rd32(g_fatbuf + i * 4) & 0x0fffffffu) == 0;
      }
    }
  }
  v.free_count = free;
  v.free_state = FreeState::Exact;
  if (mapped) hold_links_to_free(d);
  return 0;
}

void find_lost(Drive& d) {
  Volume& v = d.v;
  v.lost_n = 0;
  // A FAT32 table is too large to copy at the mount: its walk waits for the
  // first change, so a card that is only read is only read. FSInfo's count
  // is marked unknown on the medium before any FAT sector changes and
  // written again at the commit: a valid count says no change was cut off.
  const bool cut = !v.fsinfo || !v.fsi_disk_known || v.fsi_disk_free == 0xffffffffu;
  v.lost_scan32 = v.type == FatType::Fat32 && cut && !v.damaged && !v.read_only;
  if (v.type == FatType::Fat32 || v.damaged || v.free_state != FreeState::Exact) return;
  g_owned_map.fill(0);
  // Marks a chain as reached, up to a cluster reached before (a cross-link
  // or a loop) or a link that names no cluster.
  auto own = [&](u32 cl) {
    for (u32 n = 0; v.valid_cluster(cl) && !map_has(g_owned_map, cl) && n < v.clusters; ++n) {
      map_set(g_owned_map, cl);
      const u32 val = g_fat_copy[cl];
      if (v.is_eoc(val) || !v.valid_cluster(val)) break;
      cl = val;
    }
  };
  // Directories still to read (first clusters, 0 the fixed root). Past the
  // table's size, or at any read error, nothing is taken for lost.
  constexpr u32 kDirs = 4096;
  static std::array<u32, kDirs> todo;
  u32 n_todo = 1;
  todo[0] = 0;
  static_assert(sizeof g_zero % kSector == 0);
  alignas(8) static u8 buf[sizeof g_zero];
  const u32 per = static_cast<u32>(sizeof buf) / kSector;
  // Reads `count` sectors from `first` and notes the entries; false at the
  // directory's end marker.
  bool ok = true;
  auto scan = [&](u32 first, u32 count) {
    for (u32 s = 0; s < count && ok; s += per) {
      const u32 n = std::min(per, count - s);
      if (dev_read(d, first + s, n, buf) != 0) return ok = false;
      for (u32 i = 0; i < n * kEntriesPerSector; ++i) {
        const u8* e = buf + i * 32;
        if (e[0] == 0) return false;
        if (e[0] == 0xe5 || e[0] == '.' || (e[11] & 0x3f) == 0x0f || (e[11] & 0x08)) continue;
        const u32 cl = rd16(e + 26);
        if (!v.valid_cluster(cl) || map_has(g_owned_map, cl)) continue;
        own(cl);
        if (e[11] & PF_ATTR_DIR) {
          if (n_todo == kDirs) return ok = false;
          todo[n_todo++] = cl;
        }
      }
    }
    return true;
  };
  while (n_todo && ok) {
    const u32 dir = todo[--n_todo];
    if (dir == 0) {
      scan(v.root_start, v.root_sectors);
      continue;
    }
    for (u32 cl = dir, n = 0; ok && n < v.clusters; ++n) {
      if (!scan(v.cluster_sector(cl), v.spc)) break;
      const u32 val = g_fat_copy[cl];
      if (v.is_eoc(val) || !v.valid_cluster(val)) break;
      cl = val;
    }
  }
  if (!ok) return;
  std::array<u64, kMapBits / 64>& lost = g_lost_maps[static_cast<std::size_t>(drive_index(d))];
  lost.fill(0);
  for (u32 cl = 2; cl <= v.max_cluster(); ++cl) {
    const u32 val = g_fat_copy[cl];
    if (val == 0 || bad_mark(v, val) || map_has(g_owned_map, cl)) continue;
    map_set(lost, cl);
    ++v.lost_n;
  }
  if (v.lost_n)
    log("prfile2: drive %c: %u clusters in use by no file; freed at the first change", 'A' + drive_index(d),
        static_cast<unsigned>(v.lost_n));
}

namespace {

// FAT32: the clusters no file or directory reaches are found and freed in
// windows of kMapBits clusters, each window a walk of every chain through
// the FAT's pages. A read error, a directory tree past kDirs or a chain that
// loops stops the walk with nothing more freed.
Err free_lost32(Drive& d) {
  Volume& v = d.v;
  constexpr u32 kDirs = 4096;
  static std::array<u32, kDirs> todo;
  alignas(8) static u8 buf[sizeof g_zero];
  const u32 per = static_cast<u32>(sizeof buf) / kSector;
  u32 freed = 0;
  for (u32 base = 0; base <= v.max_cluster(); base += kMapBits) {
    g_owned_map.fill(0);
    auto mine = [&](u32 cl) { return cl >= base && cl - base < kMapBits; };
    bool ok = true;
    // Marks the chain from cl; false when it is longer than the volume.
    auto own = [&](u32 cl) {
      for (u32 n = 0; v.valid_cluster(cl); ++n) {
        if (n >= v.clusters) return ok = false;
        if (mine(cl)) {
          if (map_has(g_owned_map, cl - base)) return true;  // reached before: the rest is marked
          map_set(g_owned_map, cl - base);
        }
        u32 val;
        if (fat_get(d, cl, val) != 0) return ok = false;
        if (v.is_eoc(val)) return true;
        cl = val;
      }
      return true;
    };
    u32 n_todo = 0, walked = 0;
    if (!own(v.root_cluster)) return 0;
    todo[n_todo++] = v.root_cluster;
    while (n_todo && ok) {
      if (++walked > kDirs) return 0;
      u32 cl = todo[--n_todo];
      bool end = false;
      // A chain that comes back on itself (a damaged directory) stops the
      // walk: read on, it would be read once per cluster of the volume.
      u32 mark = cl, power = 1, steps = 0;
      for (u32 n = 0; ok && !end && v.valid_cluster(cl) && n < v.clusters; ++n) {
        for (u32 s = 0; ok && !end && s < v.spc; s += per) {
          const u32 cnt = std::min(per, v.spc - s);
          if (dev_read(d, v.cluster_sector(cl) + s, cnt, buf) != 0) return 0;
          for (u32 i = 0; ok && i < cnt * kEntriesPerSector; ++i) {
            const u8* e = buf + i * 32;
            if (e[0] == 0) {
              end = true;
              break;
            }
            if (e[0] == 0xe5 || e[0] == '.' || (e[11] & 0x3f) == 0x0f || (e[11] & 0x08)) continue;
            const u32 first = rd16(e + 26) | static_cast<u32>(rd16(e + 20)) << 16;
            if (!v.valid_cluster(first)) continue;
            // A directory's chain is read, and so marked, as it is walked.
            if (e[11] & PF_ATTR_DIR) {
              if (n_todo == kDirs) return 0;
              todo[n_todo++] = first;
            }
            own(first);
          }
        }
        u32 val;
        if (fat_get(d, cl, val) != 0) return 0;
        if (v.is_eoc(val)) break;
        cl = val;
        if (cl == mark) return 0;
        if (++steps == power) {
          mark = cl;
          power <<= 1;
          steps = 0;
        }
      }
    }
    if (!ok) return 0;
    const u32 hi = std::min<u32>(v.max_cluster(), base + kMapBits - 1);
    for (u32 cl = std::max<u32>(base, 2); cl <= hi; ++cl) {
      u32 val;
      if (Err e = fat_get(d, cl, val)) return e;
      if (val == 0 || bad_mark(v, val) || map_has(g_owned_map, cl - base)) continue;
      if (Err e = fat_set(d, cl, 0)) return e;
      if (v.free_state != FreeState::Unknown) v.free_count = std::min(v.free_count + 1, v.clusters);
      ++freed;
    }
  }
  if (freed) {
    d.alloc_changed = true;
    log("prfile2: drive %c: %u clusters in use by no file freed", 'A' + drive_index(d), static_cast<unsigned>(freed));
  }
  return 0;
}

}  // namespace

Err free_lost(Drive& d) {
  Volume& v = d.v;
  if (v.lost_scan32 && !v.read_only && !v.damaged) {
    v.lost_scan32 = false;
    return free_lost32(d);
  }
  if (v.lost_n == 0 || v.read_only || v.damaged) return 0;
  const std::array<u64, kMapBits / 64>& lost = g_lost_maps[static_cast<std::size_t>(drive_index(d))];
  const u32 n = v.lost_n;
  v.lost_n = 0;
  for (u32 i = 0; i < lost.size(); ++i) {
    for (u64 bits = lost[i]; bits; bits &= bits - 1) {
      const u32 cl = i * 64 + static_cast<u32>(__builtin_ctzll(bits));
      if (Err e = fat_set(d, cl, 0)) return e;
      if (v.free_state != FreeState::Unknown) v.free_count = std::min(v.free_count + 1, v.clusters);
    }
  }
  d.alloc_changed = true;
  log("prfile2: drive %c: %u clusters in use by no file freed", 'A' + drive_index(d), static_cast<unsigned>(n));
  return 0;
}

Err damage(Drive& d, const char* what) {
  if (!d.v.damaged) log("prfile2: drive %c: damaged volume: %s; no further writes", 'A' + drive_index(d), what);
  d.v.damaged = true;
  d.v.read_only = true;
  publish_state(d);
  // What this request changed so far must not reach the medium.
  cache_drop_drive(d, true);
  return PF_ERR_ECORRUPT;
}

Err zero_clusters(Drive& d, u32 first, u32 count) {
  Volume& v = d.v;
  if (count == 0) return 0;
  if (hooks.zero_clusters) {
    // The hook walks the chain on the medium: it must be there first.
    if (Err e = cache_flush_kind(d, PageKind::Fat)) return e;
    if (hooks.zero_clusters(drive_index(d), first, count) >= 0) {
      u32 cl = first;
      for (u32 i = 0; i < count; ++i) {
        cache_before_direct_write(d, v.cluster_sector(cl), v.spc);
        if (i + 1 < count) {
          u32 next;
          bool end;
          if (Err e = chain_next(d, cl, next, end)) return e;
          if (end) break;
          cl = next;
        }
      }
      return 0;
    }
    log("prfile2: zero-clusters hook failed, zeroing here");
  }
  const u32 per = static_cast<u32>(sizeof g_zero) / kSector;
  u32 cl = first;
  for (u32 i = 0; i < count; ++i) {
    u32 s = v.cluster_sector(cl);
    cache_before_direct_write(d, s, v.spc);
    for (u32 done = 0; done < v.spc; done += per) {
      if (Err e = dev_write(d, s + done, std::min(per, v.spc - done), g_zero)) return e;
    }
    if (i + 1 < count) {
      u32 next;
      bool end;
      if (Err e = chain_next(d, cl, next, end)) return e;
      if (end) return damage(d, "chain shorter than expected");
      cl = next;
    }
  }
  return 0;
}

}  // namespace fatkit
