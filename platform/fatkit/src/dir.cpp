// Directories: entries, long-name sets, creation and removal, paths.
#include <algorithm>
#include <bitset>

#include "kit.h"

namespace fatkit {

namespace {

// Treats a FAT directory as a run of numbered 32-byte entries, and turns path strings into a
// directory plus a last name. A position is a directory's first cluster (0 stands for the root,
// also on FAT32) and an entry index; dir_locate maps it to a sector, and raw reads and writes go
// through the cache from there. dir_next joins long-name pieces to their short entry, and name
// lookup and the empty test build on it. Creation picks a short name, finds or grows free entries,
// then writes the set. Entry writes only mark cache pages dirty; they do not flush them.
constexpr u8 kLfnAttr = 0x0f;
constexpr u32 kLfnChars = 13;
// Byte offsets of the 13 UTF-16 units in a long-name entry. The gaps leave room for the attribute,
// type and checksum bytes (11 to 13) and the cluster field (26), so the units cannot be copied as
// one block.
constexpr u32 kLfnOffsets[kLfnChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// FAT12 and FAT16 keep the root in a fixed area outside the clusters, so it has no chain to follow
// and cannot grow. A FAT32 root is an ordinary chain and answers false here.
bool fixed_root(Drive& d, u32 dir) { return dir == 0 && d.v.type != FatType::Fat32; }

u32 entries_per_cluster(Drive& d) { return d.v.cluster_bytes / 32; }

// Cache group of a directory sector: its cluster, or the fixed root.
void dir_group(Drive& d, u32 dir, u32 sector, u32& lo, u32& hi) {
  if (fixed_root(d, dir)) {
    lo = d.v.root_start;
    hi = d.v.root_start + d.v.root_sectors;
  } else {
    // Rounds down to the first sector of the cluster. With data_start 100 and spc 8, sector 117
    // gives 100 + (17 / 8) * 8 = 116, so the group is 116 up to but not including 124.
    lo = d.v.data_start + ((sector - d.v.data_start) / d.v.spc) * d.v.spc;
    hi = lo + d.v.spc;
  }
}

// A directory chain that loops would list its entries over and over: each
// directory's chain is checked once per mount against the largest
// directory FAT allows.
Err check_dir_chain(Drive& d, u32 first) {
  for (u32 c : d.dir_ok)
    if (c == first) return 0;
  // Rounds up to whole clusters, so a directory of exactly the largest size still passes.
  u32 bound = (kMaxDirEntries * 32 + d.v.cluster_bytes - 1) / d.v.cluster_bytes;
  u32 len, last;
  if (Err e = chain_walk(d, first, len, last, bound)) return e;
  // dir_ok is a ring: once full, the next directory overwrites the slot that was filled longest
  // ago, and the one pushed out is simply walked again at its next use.
  d.dir_ok[d.dir_ok_next] = first;
  d.dir_ok_next = (d.dir_ok_next + 1) % static_cast<u32>(d.dir_ok.size());
  return 0;
}

}  // namespace

// Compares all 11 name bytes including the padding, so an entry that merely begins with a dot does
// not count as "." or "..".
bool is_dot_entry(const u8* raw) {
  return raw[0] == '.' && (std::memcmp(raw + 1, "          ", 10) == 0 || (raw[1] == '.' && std::memcmp(raw + 2, "         ", 9) == 0));
}

u32 dir_first_cluster(Drive& d, u32 dir) {
  if (dir == 0) return d.v.type == FatType::Fat32 ? d.v.root_cluster : 0;
  return dir;
}

// Maps entry idx to its sector and the byte offset in it. The cursor remembers the last cluster
// reached, so rising indexes follow each link once, while a step back to an earlier cluster
// restarts from the first. Running off the directory is no error: `end` is set and `sector` stays
// 0, so callers must test `end` before using it.
Err dir_locate(Drive& d, DirCursor& c, u32 idx, u32& sector, u32& offset, bool& end) {
  end = false;
  sector = 0;
  offset = (idx % kEntriesPerSector) * 32;
  if (fixed_root(d, c.dir)) {
    if (idx >= d.v.root_entries) {
      end = true;
      return 0;
    }
    sector = d.v.root_start + idx / kEntriesPerSector;
    return 0;
  }
  if (idx >= kMaxDirEntries) {
    end = true;
    return 0;
  }
  u32 epc = entries_per_cluster(d);
  u32 ci = idx / epc;
  // 0xffffffff marks a cursor that has no position yet. FAT chains link forward only, so an
  // earlier cluster can be reached only from the start.
  if (c.idx_cluster == 0xffffffffu || ci < c.idx_cluster) {
    c.cluster = dir_first_cluster(d, c.dir);
    c.idx_cluster = 0;
    if (!d.v.valid_cluster(c.cluster)) return damage(d, "directory starts outside the volume");
    if (Err e = check_dir_chain(d, c.cluster)) return e;
  }
  while (c.idx_cluster < ci) {
    u32 next;
    bool stop;
    if (Err e = chain_next(d, c.cluster, next, stop)) return e;
    // The cursor stays on the last cluster of the chain, so a later call with a smaller or equal
    // cluster index still finds it valid.
    if (stop) {
      end = true;
      return 0;
    }
    c.cluster = next;
    ++c.idx_cluster;
  }
  // With 512-byte sectors and 4096-byte clusters, epc is 128: entry 200 lies in cluster 1 of the
  // chain at slot 72, which is sector 4 of that cluster, at offset (200 % 16) * 32 = 256.
  sector = d.v.cluster_sector(c.cluster) + (idx % epc) / kEntriesPerSector;
  return 0;
}

Err dir_read_raw(Drive& d, DirCursor& c, u32 idx, u8* out, bool& end) {
  u32 sector, off;
  if (Err e = dir_locate(d, c, idx, sector, off, end)) return e;
  if (end) {
    std::memset(out, 0, 32);  // past the end reads as the end marker
    return 0;
  }
  u32 lo, hi;
  dir_group(d, c.dir, sector, lo, hi);
  Err e;
  u8* p = cache_get(d, PageKind::Dir, sector, true, e, lo, hi);
  if (!p) return e;
  std::memcpy(out, p + off, 32);
  return 0;
}

// Unlike a read, a write past the end is treated as damage: callers write only to indexes they
// have already found inside the directory. The cursor must belong to the same directory as idx.
Err dir_write_raw(Drive& d, DirCursor& c, u32 idx, const u8* in) {
  if (Err e = writable(d)) return e;
  u32 sector, off;
  bool end;
  if (Err e = dir_locate(d, c, idx, sector, off, end)) return e;
  if (end) return damage(d, "directory entry beyond the directory");
  u32 lo, hi;
  dir_group(d, c.dir, sector, lo, hi);
  Err e;
  u8* p = cache_get(d, PageKind::Dir, sector, true, e, lo, hi);
  if (!p) return e;
  std::memcpy(p + off, in, 32);
  cache_dirty(d, p);
  return 0;
}

// Returns the next short entry at or after idx, with its long name if a valid set precedes it. On
// success idx is left one past the entry, so calling again with the same cursor and idx continues
// the listing. Volume labels and dot entries are returned too; callers filter them.
Err dir_next(Drive& d, DirCursor& c, u32& idx, Entry& e, bool& found) {
  found = false;
  std::array<char16_t, 20 * kLfnChars + 1> lfn{};
  int expect = -1;  // next ordinal expected, -1 none
  u8 chk = 0;
  u32 first = 0;
  for (;; ++idx) {
    u8 raw[32];
    bool end;
    if (Err er = dir_read_raw(d, c, idx, raw, end)) return er;
    if (end || raw[0] == 0x00) return 0;
    // A deleted entry between the pieces breaks the set, so the pieces gathered so far must not be
    // given to a later short entry.
    if (raw[0] == 0xe5) {
      expect = -1;
      continue;
    }
    if ((raw[11] & 0x3f) == kLfnAttr) {
      u32 ord = raw[0] & 0x1f;
      // Bit 0x40 marks the piece stored first, which carries the highest ordinal. For a
      // 20-character name the pieces are 0x42, then 0x01, then the short entry.
      if (raw[0] & 0x40) {
        if (ord == 0 || ord > 20) {
          expect = -1;
          continue;
        }
        // Filling with 0xffff gives the name an end even when it has no zero terminator, as with a
        // name of exactly 13 or 26 characters.
        lfn.fill(0xffff);
        expect = static_cast<int>(ord);
        chk = raw[13];
        first = idx;
      } else if (expect < 0 || ord != static_cast<u32>(expect) || raw[13] != chk) {
        expect = -1;
        continue;
      }
      for (u32 i = 0; i < kLfnChars; ++i) lfn[(ord - 1) * kLfnChars + i] = rd16(raw + kLfnOffsets[i]);
      expect = static_cast<int>(ord) - 1;
      continue;
    }
    // A short entry: the one the long-name set (if any) belongs to.
    std::memcpy(e.raw, raw, 32);
    e.index = idx;
    e.short_len = short_to_display(raw, e.short_name);
    // expect is 0 only once the piece with ordinal 1 has been taken. The checksum ties the set to
    // this short name: if the short entry was rewritten without its long name, the sum differs and
    // the stale pieces are ignored.
    bool use_lfn = expect == 0 && lfn_checksum(raw) == chk;
    u32 n = 0;
    if (use_lfn) {
      while (n < PF_MAX_NAME && n < lfn.size() && lfn[n] != 0 && lfn[n] != 0xffff) ++n;
      if (n == 0) use_lfn = false;
    }
    if (use_lfn) {
      std::copy(lfn.begin(), lfn.begin() + n, e.long_name.s.begin());
      e.long_name.len = n;
      e.first_index = first;
      e.has_lfn = true;
    } else {
      std::copy(e.short_name, e.short_name + e.short_len, e.long_name.s.begin());
      e.long_name.len = e.short_len;
      // Without a usable long name the set is this one entry, so dir_delete leaves any unmatched
      // pieces before it alone.
      e.first_index = idx;
      e.has_lfn = false;
    }
    e.long_name.s[e.long_name.len] = 0;
    found = true;
    ++idx;
    return 0;
  }
}

// Linear search that matches either the long or the short name, so a file answers to both.
// `narrow` adds a further comparison against the short name for callers that passed an 8-bit
// string. When nothing matches it returns 0 with `found` false.
Err dir_find(Drive& d, u32 dir, std::u16string_view name, Entry& e, bool& found, bool narrow) {
  DirCursor c;
  c.dir = dir;
  u32 idx = 0;
  for (;;) {
    if (Err er = dir_next(d, c, idx, e, found)) return er;
    if (!found) return 0;
    // A volume label shares the entry format but names no file, so it must not match a lookup.
    if ((e.attr() & PF_ATTR_VOLUME) && !(e.attr() & PF_ATTR_DIR)) continue;
    const std::u16string_view sn(e.short_name, e.short_len);
    if (name_equal(name, e.long_name.view()) || name_equal(name, sn)) return 0;
    if (narrow && short_name_equal_8bit(name, sn)) return 0;
  }
}

// The first cluster is stored in two halves: 0x00012345 on FAT32 puts 0x2345 at offset 26 and
// 0x0001 at offset 20. FAT12 and FAT16 numbers fit in the low half, and the high one is cleared.
void entry_set_cluster(const Volume& v, u8* raw, u32 c) {
  wr16(raw + 26, c & 0xffff);
  wr16(raw + 20, v.type == FatType::Fat32 ? (c >> 16) : 0);
}

// Sets the attribute and the creation, access and write stamps from one clock reading. Name, first
// cluster and size are left untouched, so the caller fills those in.
void entry_stamp_new(u8* raw, u8 attr) {
  u16 t, dt;
  u8 cs;
  now_stamp(t, dt, cs);
  raw[11] = attr;
  raw[12] = 0;
  raw[13] = cs;
  wr16(raw + 14, t);
  wr16(raw + 16, dt);
  wr16(raw + 18, dt);
  wr16(raw + 22, t);
  wr16(raw + 24, dt);
}

namespace {

// Numbers N already used as basis~N in the directory (below 65536).
std::bitset<65536> g_used_tail;

// Gives the 8.3 name to store. One pass over the directory notes whether the plain name is taken
// and which numbers are in use, then the lowest free number is chosen. `ignore` is the index of an
// entry whose name does not count as taken, such as the one being replaced.
Err pick_short_name(Drive& d, u32 dir, const ShortName& sn, u8* out, bool& need_tail, u32 ignore) {
  // Which basis names and numbered tails are in use?
  u32 blen = 8;
  while (blen > 0 && sn.raw[blen - 1] == ' ') --blen;
  g_used_tail.reset();
  bool basis_used = false;
  DirCursor c;
  c.dir = dir;
  for (u32 idx = 0;; ++idx) {
    u8 raw[32];
    bool end;
    if (Err e = dir_read_raw(d, c, idx, raw, end)) return e;
    if (end || raw[0] == 0) break;
    if (raw[0] == 0xe5 || (raw[11] & 0x3f) == 0x0f || idx == ignore) continue;
    if (std::memcmp(raw, sn.raw, 11) == 0) basis_used = true;
    if (std::memcmp(raw + 8, sn.raw + 8, 3) != 0) continue;
    for (u32 digits = 1; digits <= 6; ++digits) {
      // The tail must fit in 8 characters, so more digits leave less of the basis. For LONGFILE,
      // one digit keeps 6 characters (LONGFI~1) and two keep 5 (LONGF~10); a short basis such as
      // AB is kept whole (AB~1).
      u32 p = std::min(blen, 7 - digits);
      if (std::memcmp(raw, sn.raw, p) != 0 || raw[p] != '~') continue;
      u32 num = 0;
      bool ok = true;
      for (u32 i = 0; i < digits; ++i) {
        u8 ch = raw[p + 1 + i];
        if (ch < '0' || ch > '9') ok = false;
        num = num * 10 + (ch - '0');
      }
      for (u32 i = p + 1 + digits; i < 8 && ok; ++i)
        if (raw[i] != ' ') ok = false;
      if (ok && num < g_used_tail.size()) g_used_tail.set(num);
    }
  }
  std::memcpy(out, sn.raw, 11);
  need_tail = sn.lossy || basis_used;
  if (!need_tail) return 0;
  for (u32 num = 1; num < g_used_tail.size(); ++num) {
    if (g_used_tail.test(num)) continue;
    char digits[8];
    int nd = 0;
    for (u32 v = num; v; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
    u32 p = std::min(blen, 7 - static_cast<u32>(nd));
    // Only the 8 name bytes are rebuilt; the extension copied before stays as it is.
    std::memcpy(out, sn.raw, 8);
    out[p] = '~';
    for (int i = 0; i < nd; ++i) out[p + 1 + i] = static_cast<u8>(digits[nd - 1 - i]);
    for (u32 i = p + 1 + static_cast<u32>(nd); i < 8; ++i) out[i] = ' ';
    return 0;
  }
  return PF_ERR_EEXIST;
}

// n free entries in a row; the directory grows by a zeroed cluster when
// they are not there.
Err find_free_run(Drive& d, u32 dir, u32 n, u32& start, bool& past_end) {
  DirCursor c;
  c.dir = dir;
  u32 run = 0;
  u32 idx = 0;
  past_end = false;
  for (;; ++idx) {
    u8 raw[32];
    bool end;
    if (Err e = dir_read_raw(d, c, idx, raw, end)) return e;
    if (end) break;
    // Everything after the end marker is free, whatever it holds.
    if (raw[0] == 0x00) past_end = true;
    if (past_end || raw[0] == 0xe5) {
      // `start` is the first entry of the current run. A used entry resets the run, so the n
      // entries found are always adjacent, as a name set requires.
      if (run++ == 0) start = idx;
      if (run == n) return 0;
    } else {
      run = 0;
    }
  }
  past_end = true;
  if (fixed_root(d, dir)) return PF_ERR_ENOSPC;
  // Grow: enough clusters for what is missing.
  u32 epc = entries_per_cluster(d);
  u32 missing = n - run;
  // Free entries at the very end count towards the run. With 64 entries per cluster, n = 4 and run
  // = 1, 3 are missing and (3 + 63) / 64 = 1 cluster is added.
  u32 add = (missing + epc - 1) / epc;
  if (idx + add * epc > kMaxDirEntries) return PF_ERR_ENOSPC;
  if (run == 0) start = idx;
  u32 first, last, len, tail;
  if (Err e = chain_walk(d, dir_first_cluster(d, dir), len, tail)) return e;
  if (Err e = alloc_chain(d, add, tail, first, last)) return e;
  // A directory cluster must read as empty before anything links to it.
  if (Err e = zero_clusters(d, first, add)) {
    free_chain(d, first);
    return e;
  }
  // The new clusters become part of the directory only here, after they were zeroed. Linked
  // earlier, their old contents could be read as entries.
  return link_chain(d, tail, first, last);
}

}  // namespace

namespace {

// Picks the short name and the place of a new entry set and writes it. With
// `old`, the set takes the place of that one when it fits in the slots of
// `old` and those lie in one sector (so one sector write replaces the name);
// otherwise `placed` answers false and nothing changed.
Err create_set(Drive& d, u32 dir, std::u16string_view name, const u8* tmpl, Entry& out, u32 ignore, const Entry* old,
               bool& placed) {
  placed = false;
  if (Err e = writable(d)) return e;
  ShortName sn = make_short_name(name);
  u8 sfn[11];
  bool tail;
  // When replacing, the old entry's own short name must not count as a collision, or renaming a
  // file to a similar name would force a numbered tail.
  if (Err e = pick_short_name(d, dir, sn, sfn, tail, old ? old->index : ignore)) return e;
  bool lfn = !(sn.fits && !tail);
  // One piece per 13 characters, rounded up: 13 characters need 1 piece, 14 need 2. The short
  // entry takes one more slot after them.
  u32 nl = lfn ? (static_cast<u32>(name.size()) + kLfnChars - 1) / kLfnChars : 0;
  u32 start = 0;
  bool past_end = false;
  DirCursor c;
  c.dir = dir;
  if (old) {
    if (nl + 1 > old->index - old->first_index + 1) return 0;
    u32 s0, s1, off;
    bool end;
    if (Err e = dir_locate(d, c, old->first_index, s0, off, end)) return e;
    if (end) return 0;
    if (Err e = dir_locate(d, c, old->index, s1, off, end)) return e;
    if (end || s0 != s1) return 0;
    start = old->first_index;
  } else {
    if (Err e = find_free_run(d, dir, nl + 1, start, past_end)) return e;
  }
  u8 raw[32];
  std::memcpy(raw, tmpl, 32);
  std::memcpy(raw, sfn, 11);
  raw[12] = 0;  // case shows in the long name, never through NT case flags
  // Must follow the copy of the chosen short name into raw, because every piece carries the
  // checksum of exactly those 11 bytes.
  u8 chk = lfn_checksum(raw);
  for (u32 i = 0; i < nl; ++i) {
    u32 ord = nl - i;  // physical order: highest ordinal first
    u8 l[32];
    std::memset(l, 0, 32);
    l[0] = static_cast<u8>(ord | (i == 0 ? 0x40 : 0));
    l[11] = 0x0f;
    l[13] = chk;
    for (u32 k = 0; k < kLfnChars; ++k) {
      u32 pos = (ord - 1) * kLfnChars + k;
      // After the name comes one zero unit, then 0xffff padding. A name that fills its last piece
      // exactly gets neither.
      u16 ch = pos < name.size() ? name[pos] : (pos == name.size() ? 0 : 0xffff);
      wr16(l + kLfnOffsets[k], ch);
    }
    if (Err e = dir_write_raw(d, c, start + i, l)) return e;
  }
  if (Err e = dir_write_raw(d, c, start + nl, raw)) return e;
  if (old) {
    // Slots of the old set the new one does not use.
    for (u32 i = start + nl + 1; i <= old->index; ++i) {
      u8 rest[32];
      bool end;
      if (Err e = dir_read_raw(d, c, i, rest, end)) return e;
      rest[0] = 0xe5;
      if (Err e = dir_write_raw(d, c, i, rest)) return e;
    }
  }
  if (past_end) {
    // The end marker moves behind the new set: stale entries that followed
    // the old marker must not come to life.
    u8 next[32];
    bool end;
    if (Err e = dir_read_raw(d, c, start + nl + 1, next, end)) return e;
    if (!end && next[0] != 0) {
      std::memset(next, 0, 32);
      if (Err e = dir_write_raw(d, c, start + nl + 1, next)) return e;
    }
  }
  std::memcpy(out.raw, raw, 32);
  out.index = start + nl;
  out.first_index = start;
  out.short_len = short_to_display(raw, out.short_name);
  std::copy(name.begin(), name.end(), out.long_name.s.begin());
  out.long_name.len = static_cast<u32>(name.size());
  out.long_name.s[out.long_name.len] = 0;
  out.has_lfn = lfn;
  placed = true;
  return 0;
}

}  // namespace

Err dir_create(Drive& d, u32 dir, std::u16string_view name, const u8* tmpl, Entry& out, u32 ignore) {
  bool placed;
  return create_set(d, dir, name, tmpl, out, ignore, nullptr, placed);
}

// `placed` false with a 0 return means the new set did not fit over the old one and nothing was
// written, so the caller has to take another route. On an error, `placed` is false too.
Err dir_replace(Drive& d, u32 dir, std::u16string_view name, const u8* tmpl, const Entry& old, Entry& out,
                bool& placed) {
  return create_set(d, dir, name, tmpl, out, 0xffffffffu, &old, placed);
}

// Marks the whole set deleted, from the first long-name piece to the short entry. Only the first
// byte of each entry changes, and the cluster chain is not freed here.
Err dir_delete(Drive& d, u32 dir, const Entry& e) {
  DirCursor c;
  c.dir = dir;
  for (u32 i = e.first_index; i <= e.index; ++i) {
    u8 raw[32];
    bool end;
    if (Err er = dir_read_raw(d, c, i, raw, end)) return er;
    if (end) return damage(d, "entry set beyond the directory");
    raw[0] = 0xe5;
    if (Err er = dir_write_raw(d, c, i, raw)) return er;
  }
  return 0;
}

Err dir_update(Drive& d, u32 dir, u32 index, const u8* raw) {
  DirCursor c;
  c.dir = dir;
  return dir_write_raw(d, c, index, raw);
}

// Writes back a copy of e.raw with a new first cluster, size, write time and the archive bit. The
// caller's Entry keeps its old bytes, and any other field that is out of date in e.raw is written
// to the directory as it stands.
Err rewrite_entry(Drive& d, u32 dir, const Entry& e, u32 first, u32 size) {
  u8 raw[32];
  std::memcpy(raw, e.raw, 32);
  entry_set_cluster(d.v, raw, first);
  wr32(raw + 28, size);
  u16 t, dt;
  u8 cs;
  now_stamp(t, dt, cs);
  wr16(raw + 22, t);
  wr16(raw + 24, dt);
  raw[11] |= PF_ATTR_ARCH;
  return dir_update(d, dir, e.index, raw);
}

// Stops at the first entry other than "." and "..". `empty` starts as true and stays so on a read
// error, so the return value must be checked first.
Err dir_is_empty(Drive& d, u32 dir_cluster, bool& empty) {
  DirCursor c;
  c.dir = dir_cluster;
  u32 idx = 0;
  Entry e;
  empty = true;
  for (;;) {
    bool found;
    if (Err er = dir_next(d, c, idx, e, found)) return er;
    if (!found) return 0;
    if (is_dot_entry(e.raw)) continue;
    empty = false;
    return 0;
  }
}

// ------------------------------------------------------------------ paths

Err get_string(const void* arg, bool wide, char16_t* out, u32 cap, u32& len) {
  if (!arg) return PF_ERR_EINVAL;
  // Bytes from 0x80 up are taken as Latin-1, which maps one to one onto UTF-16, unless the
  // configuration is present and set to 0; then they are refused.
  bool latin1 = !hooks.mixed_volume || *hooks.mixed_volume != 0;
  const u8* p = static_cast<const u8*>(arg);
  // `cap` includes the terminator: with cap 5, "ABCD" fits and "ABCDE" gives ENAMETOOLONG. `len`
  // does not count the terminator.
  for (len = 0; len < cap; ++len) {
    char16_t c;
    if (wide) {
      c = static_cast<char16_t>(rd16(p + 2 * len));
    } else {
      c = p[len];
      if (c >= 0x80 && !latin1) return PF_ERR_EINVAL;
    }
    if (c == 0) {
      out[len] = 0;
      return 0;
    }
    out[len] = c;
  }
  return PF_ERR_ENAMETOOLONG;
}

namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// Reads the parent from entry 1, where every subdirectory keeps "..". The root is its own parent,
// so ".." at the top stays there. `dir` is passed by value, so a caller may use the same variable
// for input and result.
Err parent_of(Drive& d, u32 dir, u32& parent) {
  if (dir == 0) {
    parent = 0;
    return 0;
  }
  DirCursor c;
  c.dir = dir;
  u8 raw[32];
  bool end;
  if (Err e = dir_read_raw(d, c, 1, raw, end)) return e;
  if (end || raw[0] != '.' || raw[1] != '.') return damage(d, "directory without its \"..\" entry");
  u32 p = rd16(raw + 26) | (d.v.type == FatType::Fat32 ? static_cast<u32>(rd16(raw + 20)) << 16 : 0);
  // The rest of the code knows the root as 0, so a ".." that holds the real FAT32 root cluster is
  // folded to that value.
  if (p == d.v.root_cluster && d.v.type == FatType::Fat32) p = 0;
  if (p != 0 && !d.v.valid_cluster(p)) return damage(d, "\"..\" entry outside the volume");
  parent = p;
  return 0;
}

// The directory an entry names: its first cluster (0 for the root).
Err dir_of_entry(Drive& d, const Entry& e, u32& out) {
  u32 c = e.cluster(d.v);
  if (c == 0 || (d.v.type == FatType::Fat32 && c == d.v.root_cluster)) {
    out = 0;
    return 0;
  }
  if (!d.v.valid_cluster(c)) return damage(d, "directory entry points outside the volume");
  out = c;
  return 0;
}

}  // namespace

Err parent_dir(Drive& d, u32 dir, u32& parent) { return parent_of(d, dir, parent); }

// Resolves all components but the last and leaves that one in out.last without looking it up, so
// the same call serves opening and creating. The text is held in a static buffer, so two calls
// must not overlap; out.last is a copy and outlives the next call.
Err parse_path(const void* arg, bool wide, PathRef& out, bool last_may_wild) {
  static std::array<char16_t, PF_MAX_PATH + 1> buf;
  u32 len;
  if (Err e = get_string(arg, wide, buf.data(), PF_MAX_PATH + 1, len)) return e;
  if (len == 0) return PF_ERR_ENOENT;
  u32 pos = 0;
  int drv = g.cur_drive;
  if (len >= 2 && buf[1] == u':') {
    char16_t l = buf[0];
    if (l >= u'a' && l <= u'z') drv = l - u'a';
    else if (l >= u'A' && l <= u'Z') drv = l - u'A';
    else return PF_ERR_EINVAL;
    pos = 2;
  }
  Drive* d;
  if (Err e = use_drive(drv, d)) return e;
  out = PathRef{};
  out.d = d;
  out.narrow = !wide;
  u32 dir = d->cwd;
  // A leading separator starts at the root. Otherwise the path is relative to the current
  // directory of the chosen drive, so "C:foo" depends on that drive's cwd.
  if (pos < len && is_sep(buf[pos])) dir = 0;
  // Components; the last one is kept for the caller.
  u32 comp_start = pos;
  bool have_last = false;
  while (true) {
    while (comp_start < len && is_sep(buf[comp_start])) ++comp_start;
    if (comp_start >= len) break;
    u32 comp_end = comp_start;
    while (comp_end < len && !is_sep(buf[comp_end])) ++comp_end;
    u32 clen = comp_end - comp_start;
    u32 next = comp_end;
    std::u16string_view raw_comp(buf.data() + comp_start, clen);
    // Trailing dots and spaces are not part of a FAT name: "name." is "name".
    if (raw_comp != u"." && raw_comp != u"..") {
      while (clen > 0 && (buf[comp_start + clen - 1] == u'.' || buf[comp_start + clen - 1] == u' ')) --clen;
      // A component made only of dots and spaces, such as "...", has nothing left after trimming
      // and is refused.
      if (clen == 0) return PF_ERR_EINVAL;
    }
    if (clen > PF_MAX_NAME) return PF_ERR_ENAMETOOLONG;
    std::u16string_view comp(buf.data() + comp_start, clen);
    while (next < len && is_sep(buf[next])) ++next;
    // Separators after a component are skipped first, so "DIR\" still has DIR as its last
    // component.
    bool last = next >= len;
    if (last) {
      if (comp == u"." || comp == u"..") {
        if (comp == u"..") {
          if (Err e = parent_of(*d, dir, dir)) return e;
        }
        // A path ending in "." or ".." leaves no last name, so the result names a directory
        // directly and out.root becomes true.
        break;
      }
      if (has_wild(comp) && !last_may_wild) return PF_ERR_ENOENT;
      std::copy(comp.begin(), comp.end(), out.last.s.begin());
      out.last.len = clen;
      out.last.s[clen] = 0;
      have_last = true;
      break;
    }
    if (comp == u".") {
    } else if (comp == u"..") {
      if (Err e = parent_of(*d, dir, dir)) return e;
    } else {
      if (has_wild(comp)) return PF_ERR_ENOENT;
      Entry e;
      bool found;
      if (Err er = dir_find(*d, dir, comp, e, found, !wide)) return er;
      if (!found) return PF_ERR_ENOENT;
      if (!e.is_dir()) return PF_ERR_ENOTDIR;
      if (Err er = dir_of_entry(*d, e, dir)) return er;
    }
    comp_start = next;
  }
  out.dir = dir;
  out.root = !have_last;  // the path names the directory `dir` itself
  return 0;
}

// For a path that names a directory itself there is no entry to look up: `found` is false and the
// return is 0, the same as for a missing name. Callers tell the two apart by p.root.
Err path_lookup(PathRef& p, Entry& e, bool& found) {
  found = false;
  if (p.root) return 0;
  return dir_find(*p.d, p.dir, p.last.view(), e, found, p.narrow);
}

Err entry_dir_cluster(Drive& d, const Entry& e, u32& out) { return dir_of_entry(d, e, out); }

}  // namespace fatkit
