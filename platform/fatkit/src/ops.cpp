// Requests on paths: remove, rename and move, directories, attributes,
// find, the clean and attribute walks, and the cluster edits.
//
// Requests that change a closed file order their writes so that a power cut
// between any two of them leaves nothing worse than what fsck.fat repairs
// without losing data: chains that grow are linked after their data and
// after the size that covers them; chains that shrink are cut before the
// size, and freed after the entry stopped pointing at them.
#include <algorithm>
#include <array>

#include "kit.h"

namespace fatkit {

namespace {

constexpr u32 kDtaMagic = 0x50464454u;
constexpr u8 kSettable = PF_ATTR_RDONLY | PF_ATTR_HIDDEN | PF_ATTR_SYSTEM | PF_ATTR_ARCH;

alignas(8) u8 g_buf[65536];
alignas(8) const u8 g_zero64[65536] = {};

// Attribute masks: every attribute bit of an entry must be in the mask;
// plain files count as having PF_ATTR_FILES. The archive bit of a directory
// is not looked at.
bool mask_match(u8 attr, u8 mask) {
  u8 ea = attr & 0x3f;
  if (attr & PF_ATTR_DIR) ea &= static_cast<u8>(~PF_ATTR_ARCH);
  if (!(attr & (PF_ATTR_DIR | PF_ATTR_VOLUME))) ea |= PF_ATTR_FILES;
  return (ea & static_cast<u8>(~mask)) == 0;
}

bool is_label(const Entry& e) { return (e.attr() & PF_ATTR_VOLUME) && !(e.attr() & PF_ATTR_DIR); }

bool name_matches(std::u16string_view pattern, const Entry& e) {
  return wild_match(pattern, e.long_name.view()) || wild_match(pattern, {e.short_name, e.short_len});
}

// An existing entry named by a path (not a root).
Err lookup_entry(const void* path, bool wide, PathRef& p, Entry& e) {
  if (Err er = parse_path(path, wide, p)) return er;
  if (p.root) return PF_ERR_EACCES;
  bool found;
  if (Err er = path_lookup(p, e, found)) return er;
  if (!found || is_label(e)) return PF_ERR_ENOENT;
  return 0;
}

// A closed, writable plain file named by a path: what the cluster edits take.
Err edit_file(const void* path, bool wide, PathRef& p, Entry& e) {
  if (Err er = lookup_entry(path, wide, p, e)) return er;
  if (e.is_dir()) return PF_ERR_EISDIR;
  if (Err er = writable(*p.d)) return er;
  if (e.attr() & PF_ATTR_RDONLY) return PF_ERR_EACCES;
  if (entry_is_open(drive_index(*p.d), p.dir, e.index)) return PF_ERR_EBUSY;
  return 0;
}

// The chain of an entry: first cluster, length, last cluster.
struct Chain {
  u32 first = 0, n = 0, last = 0;
};

Err chain_of(Drive& d, const Entry& e, Chain& c) {
  c.first = e.cluster(d.v);
  if (c.first != 0 && !d.v.valid_cluster(c.first)) return damage(d, "file starts outside the volume");
  return file_chain(d, c.first, e.size(), c.n, c.last);
}

// The cluster at index k (< length) of a chain and the one before it (0 for
// the first).
Err cluster_at(Drive& d, const Chain& c, u32 k, u32& prev, u32& at) {
  prev = 0;
  if (k == 0) {
    at = c.first;
    return 0;
  }
  if (Err e = chain_seek(d, c.first, k - 1, prev)) return e;
  bool end;
  if (Err e = chain_next(d, prev, at, end)) return e;
  if (end) return damage(d, "chain shorter than its length");
  return 0;
}

// The file goes on with next (0: it ends) after cluster prev, or starts with
// next when front, and takes its new, smaller size. Away from the front the
// chain is cut before the size is written.
Err relink(Drive& d, u32 dir, const Entry& e, const Chain& c, bool front, u32 prev, u32 next, u32 size) {
  if (front) {
    if (Err er = rewrite_entry(d, dir, e, next, size)) return er;
    return cache_flush(d);
  }
  if (Err er = fat_set(d, prev, next ? next : d.v.eoc())) return er;
  if (Err er = cache_flush(d)) return er;
  if (Err er = rewrite_entry(d, dir, e, c.first, size)) return er;
  return cache_flush(d);
}

// Zeroes bytes [from, to) of a chain; whole sectors go straight out.
Err zero_chain_range(Drive& d, const Chain& c, u32 from, u32 to) {
  while (from < to) {
    u32 n = std::min<u32>(to - from, sizeof g_zero64);
    if (Err e = chain_io(d, c.first, c.n, c.last, from, nullptr, g_zero64, n, from)) return e;
    from += n;
  }
  return 0;
}

void put_names(pf_dta_t* t, const Entry& e) {
  bool latin1 = !hooks.mixed_volume || *hooks.mixed_volume != 0;
  auto narrow = [latin1](char16_t c) -> char {
    if (c < 0x80 || (latin1 && c <= 0xff)) return static_cast<char>(c);
    return '_';
  };
  for (u32 i = 0; i <= e.short_len && i < 13; ++i) {
    t->short_name_w[i] = i < e.short_len ? e.short_name[i] : 0;
    // Short names list as their code page bytes where Latin-1 has no form.
    t->short_name[i] = i < e.short_len ? narrow(latin1 ? short_char_8bit(e.short_name[i]) : e.short_name[i]) : 0;
  }
  // The long name is empty when the entry has none.
  u32 n = e.has_lfn ? e.long_name.len : 0;
  for (u32 i = 0; i < n; ++i) {
    t->long_name_w[i] = e.long_name.s[i];
    t->long_name[i] = narrow(e.long_name.s[i]);
  }
  t->long_name_w[n] = 0;
  t->long_name[n] = 0;
}

void fill_dta(pf_dta_t* t, const Entry& e) {
  t->time = rd16(e.raw + 22);
  t->date = rd16(e.raw + 24);
  t->size = e.size();
  t->attr = e.attr();
  put_names(t, e);
}

// The directory a path names: a root, ".", "..", or an entry that is a
// directory.
Err dir_of_path(const void* path, bool wide, PathRef& p, u32& dir) {
  if (Err e = parse_path(path, wide, p)) return e;
  if (p.root) {
    dir = p.dir;
    return 0;
  }
  Entry e;
  bool found;
  if (Err er = path_lookup(p, e, found)) return er;
  if (!found || is_label(e)) return PF_ERR_ENOENT;
  if (!e.is_dir()) return PF_ERR_ENOTDIR;
  return entry_dir_cluster(*p.d, e, dir);
}

}  // namespace

Err op_remove(const void* path, bool wide) {
  PathRef p;
  Entry e;
  if (Err er = lookup_entry(path, wide, p, e)) return er;
  if (e.is_dir()) return PF_ERR_EISDIR;
  Drive& d = *p.d;
  if (Err er = writable(d)) return er;
  if (e.attr() & PF_ATTR_RDONLY) return PF_ERR_EACCES;
  if (entry_is_open(drive_index(d), p.dir, e.index)) return PF_ERR_EBUSY;
  u32 first = e.cluster(d.v);
  if (first != 0 && !d.v.valid_cluster(first)) return damage(d, "file starts outside the volume");
  if (Err er = dir_delete(d, p.dir, e)) return er;
  if (Err er = cache_flush(d)) return er;
  if (Err er = free_chain(d, first, e.size())) return er;
  return commit_volume(d, true);
}

Err op_rename(const void* from, const void* to, bool wide, bool replace) {
  PathRef src;
  Entry se;
  if (Err er = lookup_entry(from, wide, src, se)) return er;
  Drive& d = *src.d;
  if (Err er = writable(d)) return er;
  if (se.is_dir() && is_dot_entry(se.raw)) return PF_ERR_EINVAL;
  if (entry_is_open(drive_index(d), src.dir, se.index)) return PF_ERR_EBUSY;
  // A plain name renames in place; a path may move within the drive.
  PathRef dst;
  {
    char16_t tmp[PF_MAX_PATH + 1];
    u32 len;
    if (Err er = get_string(to, wide, tmp, PF_MAX_PATH + 1, len)) return er;
    bool plain = len > 0 && !(len >= 2 && tmp[1] == u':');
    for (u32 i = 0; i < len && plain; ++i)
      if (tmp[i] == u'\\' || tmp[i] == u'/') plain = false;
    if (plain) {
      if (len > PF_MAX_NAME) return PF_ERR_ENAMETOOLONG;
      dst.d = &d;
      dst.dir = src.dir;
      std::copy(tmp, tmp + len, dst.last.s.begin());
      dst.last.len = len;
    } else {
      if (Err er = parse_path(to, wide, dst)) return er;
      if (dst.d != &d) return PF_ERR_EXDEV;
      if (dst.root) return PF_ERR_EEXIST;
    }
  }
  if (has_wild(dst.last.view()) || !valid_long_name(dst.last)) return PF_ERR_EINVAL;
  u32 src_dir_cluster = 0;
  if (se.is_dir()) {
    if (Err er = entry_dir_cluster(d, se, src_dir_cluster)) return er;
    // Never into its own subtree.
    for (u32 up = dst.dir, steps = 0;; ++steps) {
      if (up == src_dir_cluster) return PF_ERR_EINVAL;
      if (up == 0 || steps > d.v.clusters) break;
      if (Err er = parent_dir(d, up, up)) return er;
    }
  }
  Entry de;
  bool found;
  if (Err er = dir_find(d, dst.dir, dst.last.view(), de, found, dst.narrow)) return er;
  bool same = found && dst.dir == src.dir && de.index == se.index;
  if (same && de.long_name.view() == dst.last.view()) return 0;  // nothing changes
  u32 drop_first = 0;
  bool drop = found && !same;
  // A rename cut off between its two writes leaves the file under both
  // names, one chain for the two: the same rename again finishes it. The
  // old name goes; nothing is freed, the new name still holds the chain.
  const u32 src_first = se.is_dir() ? 0 : se.cluster(d.v);
  if (drop && !de.is_dir() && !is_label(de) && src_first != 0 && de.cluster(d.v) == src_first &&
      de.size() == se.size()) {
    if (entry_is_open(drive_index(d), dst.dir, de.index)) return PF_ERR_EBUSY;
    if (Err er = dir_delete(d, src.dir, se)) return er;
    if (Err er = cache_flush(d)) return er;
    return commit_volume(d, true);
  }
  if (drop) {
    if (!replace) return PF_ERR_EEXIST;
    if (de.is_dir() || is_label(de)) return PF_ERR_EISDIR;
    if (de.attr() & PF_ATTR_RDONLY) return PF_ERR_EACCES;
    if (entry_is_open(drive_index(d), dst.dir, de.index)) return PF_ERR_EBUSY;
    drop_first = de.cluster(d.v);
    if (drop_first != 0 && !d.v.valid_cluster(drop_first)) return damage(d, "file starts outside the volume");
  }
  // The new entry reaches the medium before the old ones are removed: a cut
  // in between leaves two names for one file, never none. It takes the
  // replaced entry's place only where one sector write does both.
  Entry ne;
  bool placed = false;
  std::array<std::array<u8, 32>, kEntriesPerSector> saved;
  // The replaced entry set as it was found, back in the cache.
  auto restore = [&] {
    for (u32 i = de.first_index; i <= de.index; ++i) dir_update(d, dst.dir, i, saved[i - de.first_index].data());
  };
  if (drop && de.index - de.first_index < saved.size()) {
    DirCursor c;
    c.dir = dst.dir;
    for (u32 i = de.first_index; i <= de.index; ++i) {
      bool end;
      if (Err er = dir_read_raw(d, c, i, saved[i - de.first_index].data(), end)) return er;
      if (end) return damage(d, "entry set beyond the directory");
    }
    if (Err er = dir_replace(d, dst.dir, dst.last.view(), se.raw, de, ne, placed)) {
      restore();
      return er;
    }
  }
  // A change of case only may keep the short name the entry has now.
  if (!placed) {
    if (Err er = dir_create(d, dst.dir, dst.last.view(), se.raw, ne, same ? se.index : 0xffffffffu)) return er;
  }
  if (Err er = cache_flush(d)) {
    // Nothing of the move may reach the medium later.
    if (placed) {
      restore();
    } else {
      dir_delete(d, dst.dir, ne);
    }
    return er;
  }
  if (drop && !placed) {
    if (Err er = dir_delete(d, dst.dir, de)) return er;
  }
  // Entries never move: the old set is still where it was found.
  const Entry& old = se;
  if (Err er = dir_delete(d, src.dir, old)) return er;
  if (Err er = cache_flush(d)) return er;
  // The replaced file's clusters are freed once no entry names them (a
  // chain the moved file starts at too is its own).
  if (drop_first != src_first)
    if (Err er = free_chain(d, drop_first, de.size())) return er;
  if (se.is_dir() && dst.dir != src.dir) {
    DirCursor c;
    c.dir = src_dir_cluster;
    u8 raw[32];
    bool end;
    if (Err er = dir_read_raw(d, c, 1, raw, end)) return er;
    if (!end && raw[0] == '.' && raw[1] == '.') {
      entry_set_cluster(d.v, raw, dst.dir);
      if (Err er = dir_write_raw(d, c, 1, raw)) return er;
    }
  }
  return commit_volume(d, true);
}

Err op_mkdir(const void* path, bool wide) {
  PathRef p;
  if (Err er = parse_path(path, wide, p)) return er;
  if (p.root) return PF_ERR_EEXIST;
  Drive& d = *p.d;
  if (has_wild(p.last.view()) || !valid_long_name(p.last)) return PF_ERR_EINVAL;
  Entry e;
  bool found;
  if (Err er = path_lookup(p, e, found)) return er;
  if (found) return PF_ERR_EEXIST;
  if (Err er = writable(d)) return er;
  u32 c, last;
  if (Err er = alloc_chain(d, 1, p.dir, c, last)) return er;
  if (Err er = zero_clusters(d, c, 1)) return er;
  u8 dot[32];
  std::memset(dot, ' ', 11);
  entry_stamp_new(dot, PF_ATTR_DIR);
  std::memset(dot + 28, 0, 4);
  wr16(dot + 20, 0);
  dot[0] = '.';
  entry_set_cluster(d.v, dot, c);
  DirCursor dc;
  dc.dir = c;
  if (Err er = dir_write_raw(d, dc, 0, dot)) return er;
  dot[1] = '.';
  entry_set_cluster(d.v, dot, p.dir);
  if (Err er = dir_write_raw(d, dc, 1, dot)) return er;
  // The new directory is complete on the medium before its parent names it.
  if (Err er = cache_flush(d)) return er;
  u8 tmpl[32] = {};
  entry_stamp_new(tmpl, PF_ATTR_DIR);
  entry_set_cluster(d.v, tmpl, c);
  Entry ne;
  if (Err er = dir_create(d, p.dir, p.last.view(), tmpl, ne)) {
    // Give the cluster back; nothing names it.
    Err e2 = free_chain(d, c);
    (void)e2;
    commit_volume(d, true);
    return er;
  }
  return commit_volume(d, true);
}

Err op_mkdir_path(const void* path, bool wide) {
  static std::array<char16_t, PF_MAX_PATH + 2> s;
  static std::array<char16_t, PF_MAX_PATH + 2> pre;
  u32 len;
  if (Err e = get_string(path, wide, s.data(), PF_MAX_PATH + 1, len)) return e;
  bool made = false;
  for (u32 i = 0; i <= len; ++i) {
    bool cut = i == len || s[i] == u'\\' || s[i] == u'/';
    if (!cut || i == 0 || (i == 2 && s[1] == u':') || (i > 0 && (s[i - 1] == u'\\' || s[i - 1] == u'/')))
      continue;
    std::copy(s.begin(), s.begin() + i, pre.begin());
    pre[i] = 0;
    u8 wbuf[(PF_MAX_PATH + 2) * 2];
    for (u32 k = 0; k <= i; ++k) wr16(wbuf + 2 * k, pre[k]);
    Err e = op_mkdir(wbuf, true);
    if (e == PF_ERR_EEXIST) {
      pf_stat_t st{};
      if (Err es = op_stat(wbuf, true, &st)) return es;
      if (!(st.attr & PF_ATTR_DIR)) return PF_ERR_ENOTDIR;
      continue;
    }
    if (e) return e;
    made = true;
  }
  return made ? 0 : PF_ERR_EEXIST;
}

Err op_rmdir(const void* path, bool wide) {
  PathRef p;
  Entry e;
  if (Err er = lookup_entry(path, wide, p, e)) return er;
  if (!e.is_dir()) return PF_ERR_ENOTDIR;
  if (is_dot_entry(e.raw)) return PF_ERR_EINVAL;
  Drive& d = *p.d;
  if (Err er = writable(d)) return er;
  u32 c;
  if (Err er = entry_dir_cluster(d, e, c)) return er;
  if (c == 0) return damage(d, "directory entry names the root");
  if (d.cwd == c) return PF_ERR_EBUSY;
  bool empty;
  if (Err er = dir_is_empty(d, c, empty)) return er;
  if (!empty) return PF_ERR_ENOTEMPTY;
  if (Err er = dir_delete(d, p.dir, e)) return er;
  if (Err er = cache_flush(d)) return er;
  if (Err er = free_chain(d, c)) return er;
  return commit_volume(d, true);
}

Err op_chdir(const void* path, bool wide) {
  PathRef p;
  u32 dir;
  if (Err e = dir_of_path(path, wide, p, dir)) return e;
  g.cur_drive = drive_index(*p.d);
  p.d->cwd = dir;
  return 0;
}

Err op_stat(const void* path, bool wide, pf_stat_t* st) {
  if (!st) return PF_ERR_EINVAL;
  PathRef p;
  if (Err er = parse_path(path, wide, p)) return er;
  Drive& d = *p.d;
  u8 raw[32] = {};
  if (p.root) {
    if (p.dir == 0) {
      *st = pf_stat_t{};
      st->attr = PF_ATTR_DIR;
      return 0;
    }
    DirCursor c;
    c.dir = p.dir;
    bool end;
    if (Err er = dir_read_raw(d, c, 0, raw, end)) return er;
    if (end) return damage(d, "directory without entries");
  } else {
    Entry e;
    bool found;
    if (Err er = path_lookup(p, e, found)) return er;
    if (!found || is_label(e)) return PF_ERR_ENOENT;
    std::memcpy(raw, e.raw, 32);
    // An open file reports the size it has now.
    if (OpenFile* f = open_file_of(drive_index(d), p.dir, e.index)) wr32(raw + 28, f->pub.size);
  }
  st->size = (raw[11] & PF_ATTR_DIR) ? 0 : rd32(raw + 28);
  st->ctime_cs = raw[13];
  st->mtime = rd16(raw + 22);
  st->mdate = rd16(raw + 24);
  st->ctime = rd16(raw + 14);
  st->cdate = rd16(raw + 16);
  st->adate = rd16(raw + 18);
  st->attr = raw[11];
  return 0;
}

Err op_setattr(const void* path, bool wide, u32 bits, bool dir) {
  PathRef p;
  Entry e;
  if (Err er = lookup_entry(path, wide, p, e)) return er;
  if (dir && !e.is_dir()) return PF_ERR_ENOTDIR;
  if (!dir && e.is_dir()) return PF_ERR_EISDIR;
  if (is_dot_entry(e.raw)) return PF_ERR_EINVAL;
  Drive& d = *p.d;
  if (Err er = writable(d)) return er;
  u8 raw[32];
  std::memcpy(raw, e.raw, 32);
  raw[11] = static_cast<u8>((raw[11] & (PF_ATTR_DIR | PF_ATTR_VOLUME)) | (bits & kSettable));
  if (raw[11] == e.raw[11]) return 0;
  if (Err er = dir_update(d, p.dir, e.index, raw)) return er;
  return commit_volume(d, true);
}

Err op_findfirst(const void* pattern, bool wide, u32 mask, pf_dta_t* t) {
  if (!t) return PF_ERR_EINVAL;
  PathRef p;
  if (Err er = parse_path(pattern, wide, p, true)) return er;
  t->st_magic = kDtaMagic;
  t->st_drive = static_cast<UB>(drive_index(*p.d));
  t->st_mask = static_cast<UB>(mask & 0xff);
  t->st_wide = wide ? 1 : 0;
  t->st_dir = p.dir;
  t->st_next = 0;
  t->st_found = 0xffffffffu;
  t->st_first = 0xffffffffu;
  t->st_mount = p.d->mount_gen;
  u32 n = p.root ? 1 : p.last.len;
  for (u32 i = 0; i < n; ++i) t->st_pattern[i] = p.root ? u'*' : p.last.s[i];
  t->st_pattern[n] = 0;
  return op_findnext(t);
}

Err op_findnext(pf_dta_t* t) {
  if (!t || t->st_magic != kDtaMagic || t->st_drive >= PF_MAX_DRIVES) return PF_ERR_EINVAL;
  Drive* d;
  if (Err e = use_drive(t->st_drive, d)) return e;
  if (d->mount_gen != t->st_mount) return PF_ERR_EBADF;
  Name pat;
  while (pat.len < PF_MAX_NAME && t->st_pattern[pat.len]) {
    pat.s[pat.len] = t->st_pattern[pat.len];
    ++pat.len;
  }
  std::u16string_view pattern = pat.view();
  DirCursor c;
  c.dir = t->st_dir;
  u32 idx = t->st_next;
  Entry e;
  for (;;) {
    bool found;
    if (Err er = dir_next(*d, c, idx, e, found)) return er;
    if (!found) {
      t->st_next = idx;
      return PF_ERR_ENOENT;
    }
    // A subdirectory's "." and ".." are reported like any directory, as the
    // FAT kits the firmware was written for do (the DCF's first scan expects
    // a directory search to find at least "."); callers skip them by name.
    if (!mask_match(e.attr(), t->st_mask)) continue;
    if (!name_matches(pattern, e)) continue;
    fill_dta(t, e);
    t->st_found = e.index;
    t->st_first = e.first_index;
    t->st_next = idx;
    return 0;
  }
}

Err op_chmod(pf_dta_t* t, u32 mode, u8 value) {
  if (!t || t->st_magic != kDtaMagic || t->st_drive >= PF_MAX_DRIVES || t->st_found == 0xffffffffu)
    return PF_ERR_EINVAL;
  Drive* d;
  if (Err e = use_drive(t->st_drive, d)) return e;
  if (d->mount_gen != t->st_mount) return PF_ERR_EBADF;
  DirCursor c;
  c.dir = t->st_dir;
  u8 raw[32];
  bool end;
  if (Err e = dir_read_raw(*d, c, t->st_found, raw, end)) return e;
  if (end || raw[0] == 0 || raw[0] == 0xe5 || (raw[11] & 0x3f) == 0x0f) return PF_ERR_ENOENT;
  if (is_dot_entry(raw)) return PF_ERR_EINVAL;
  u8 a = raw[11];
  u8 v = value & kSettable;
  switch (mode) {
    case PF_CHMOD_SET: a |= v; break;
    case PF_CHMOD_CLEAR: a &= static_cast<u8>(~v); break;
    case PF_CHMOD_QUERY: break;
    case PF_CHMOD_REPLACE: a = static_cast<u8>((a & (PF_ATTR_DIR | PF_ATTR_VOLUME)) | v); break;
    default: return PF_ERR_EINVAL;
  }
  if (a != raw[11]) {
    if (Err e = writable(*d)) return e;
    raw[11] = a;
    if (Err e = dir_write_raw(*d, c, t->st_found, raw)) return e;
    if (Err e = commit_volume(*d, true)) return e;
  }
  t->attr = a;
  t->time = rd16(raw + 22);
  t->date = rd16(raw + 24);
  t->size = rd32(raw + 28);
  return 0;
}

Err op_walk(const void* dirpath, const void* pattern, bool wide, u32 filter, bool clean, u32 mode, UW* count) {
  if (count) *count = 0;
  PathRef p;
  u32 dir;
  if (Err e = dir_of_path(dirpath, wide, p, dir)) return e;
  Drive& d = *p.d;
  Name pat;
  if (pattern) {
    if (Err e = get_string(pattern, wide, pat.s.data(), PF_MAX_NAME + 1, pat.len)) return e;
  }
  if (pat.len == 0) {
    pat.s[0] = u'*';
    pat.len = 1;
  }
  if (!clean && !(mode & (PF_CHMODDIR_SET | PF_CHMODDIR_CLEAR))) return PF_ERR_EINVAL;
  if (Err e = writable(d)) return e;
  u8 mask = static_cast<u8>(filter & 0xff);
  if (filter & PF_FILTER_PLAIN) mask |= PF_ATTR_FILES;
  Err last_err = 0;
  u32 done = 0;
  // Chains of removed files are freed in batches, after their entries are
  // gone from the medium.
  struct Dropped {
    u32 first, size;
  };
  std::array<Dropped, 128> pending{};
  u32 npending = 0;
  auto release = [&]() -> Err {
    if (npending == 0) return 0;
    if (Err e = cache_flush(d)) return e;
    for (u32 i = 0; i < npending; ++i)
      if (Err e = free_chain(d, pending[i].first, pending[i].size)) return e;
    npending = 0;
    return commit_volume(d, true);
  };
  DirCursor c;
  c.dir = dir;
  u32 idx = 0;
  Entry e;
  for (;;) {
    bool found;
    if (Err er = dir_next(d, c, idx, e, found)) return er;
    if (!found) break;
    if (is_dot_entry(e.raw) || is_label(e)) continue;
    if (e.is_dir() && (clean || (filter & PF_FILTER_FILES_ONLY))) continue;
    if (!mask_match(e.attr(), mask) || !name_matches(pat.view(), e)) continue;
    if (clean) {
      if (entry_is_open(drive_index(d), dir, e.index)) {
        last_err = PF_ERR_EBUSY;
        continue;
      }
      u32 first = e.cluster(d.v);
      if (first != 0 && !d.v.valid_cluster(first)) return damage(d, "file starts outside the volume");
      if (Err er = dir_delete(d, dir, e)) return er;
      if (first) pending[npending++] = {first, e.size()};
      ++done;
      if (npending == pending.size()) {
        if (Err er = release()) return er;
      }
    } else {
      u8 raw[32];
      std::memcpy(raw, e.raw, 32);
      u8 bits = static_cast<u8>(mode & kSettable);
      u8 a = raw[11];
      if (mode & PF_CHMODDIR_SET) a |= bits;
      if (mode & PF_CHMODDIR_CLEAR) a &= static_cast<u8>(~bits);
      if (a == raw[11]) continue;
      raw[11] = a;
      if (Err er = dir_update(d, dir, e.index, raw)) return er;
      ++done;
    }
  }
  if (Err er = release()) return er;
  if (Err er = commit_volume(d, true)) return er;
  if (count) *count = done;
  return last_err;
}

// ------------------------------------------------------------------ cluster edits

// A directory takes inserted clusters at its end only: room for entries
// made ahead of time.
Err grow_directory(Drive& d, const Entry& e, u32 pos, u32 count, u32& done) {
  if (Err er = writable(d)) return er;
  u32 dir;
  if (Err er = entry_dir_cluster(d, e, dir)) return er;
  if (dir == 0) return PF_ERR_EINVAL;
  Chain ch;
  if (Err er = chain_walk(d, dir, ch.n, ch.last)) return er;
  if (pos != ch.n) return PF_ERR_EINVAL;
  if (count == 0) return 0;
  u64 entries = (static_cast<u64>(ch.n) + count) * d.v.cluster_bytes / 32;
  if (entries > kMaxDirEntries) return PF_ERR_ENOSPC;
  u32 nf, nl;
  if (Err er = alloc_chain(d, count, ch.last, nf, nl)) return er;
  if (Err er = zero_clusters(d, nf, count)) return release_chain(d, nf, count, true), er;
  if (Err er = cache_flush(d)) return er;
  if (Err er = fat_set(d, ch.last, nf)) return er;
  done = count;
  return commit_volume(d, true);
}

Err op_cinsert(const void* path, bool wide, u32 pos, u32 count, u32& done) {
  done = 0;
  if (count > 0xffff) return PF_ERR_EINVAL;  // the answer is a 16-bit count
  PathRef p;
  Entry e;
  {
    PathRef q;
    Entry de;
    if (Err er = lookup_entry(path, wide, q, de)) return er;
    if (de.is_dir() && !is_dot_entry(de.raw)) return grow_directory(*q.d, de, pos, count, done);
  }
  if (Err er = edit_file(path, wide, p, e)) return er;
  Drive& d = *p.d;
  Chain ch;
  if (Err er = chain_of(d, e, ch)) return er;
  if (pos > ch.n) return PF_ERR_EINVAL;
  if (count == 0) return 0;
  u32 cb = d.v.cluster_bytes;
  u32 size = static_cast<u32>(std::min<u64>(e.size(), static_cast<u64>(ch.n) * cb));
  u64 base = pos == ch.n ? static_cast<u64>(ch.n) * cb : size;  // appending completes the last cluster
  u64 new_size = base + static_cast<u64>(count) * cb;
  if (new_size > 0xffffffffu) return PF_ERR_ENOSPC;
  u32 prev = 0, at = 0;
  if (pos < ch.n) {
    if (Err er = cluster_at(d, ch, pos, prev, at)) return er;
  } else if (pos > 0) {
    if (Err er = chain_seek(d, ch.first, pos - 1, prev)) return er;  // appending
  }
  // 1. The new clusters: zeroed, chained, ending in the rest of the file.
  u32 nf, nl;
  if (Err er = alloc_chain(d, count, prev, nf, nl, at)) return er;
  if (Err er = zero_clusters(d, nf, count)) return release_chain(d, nf, count, true), er;
  if (pos == ch.n && size < base) {
    if (Err er = zero_chain_range(d, ch, size, static_cast<u32>(base))) return er;
  }
  if (Err er = cache_flush(d)) return er;
  if (pos == 0) {
    // 2. One entry write links the new front and the size.
    if (Err er = rewrite_entry(d, p.dir, e, nf, static_cast<u32>(new_size))) return er;
    if (Err er = cache_flush(d)) return er;
  } else {
    // 2. The size first (a cut leaves a size beyond the chain, which fsck
    // shortens), 3. then the link.
    if (Err er = rewrite_entry(d, p.dir, e, ch.first, static_cast<u32>(new_size))) return er;
    if (Err er = cache_flush(d)) return er;
    if (Err er = fat_set(d, prev, nf)) return er;
    if (Err er = cache_flush(d)) return er;
  }
  done = count;
  return commit_volume(d, true);
}

Err op_cdelete(const void* path, bool wide, u32 pos, u32 count, u32& done) {
  done = 0;
  PathRef p;
  Entry e;
  if (Err er = edit_file(path, wide, p, e)) return er;
  if (count > 0xffff) return PF_ERR_EINVAL;
  Drive& d = *p.d;
  Chain ch;
  if (Err er = chain_of(d, e, ch)) return er;
  if (count == 0) return 0;
  if (pos >= ch.n) return PF_ERR_EINVAL;
  count = std::min(count, ch.n - pos);
  u32 cb = d.v.cluster_bytes;
  u32 size = static_cast<u32>(std::min<u64>(e.size(), static_cast<u64>(ch.n) * cb));
  // The bytes of the file that lay in the removed clusters.
  u64 from = static_cast<u64>(pos) * cb, to = static_cast<u64>(pos + count) * cb;
  u64 removed = size > from ? std::min<u64>(size, to) - from : 0;
  u32 new_size = static_cast<u32>(size - removed);
  u32 prev, del_first, del_last, after = 0;
  if (Err er = cluster_at(d, ch, pos, prev, del_first)) return er;
  if (Err er = chain_seek(d, del_first, count - 1, del_last)) return er;
  bool tail_end;
  if (Err er = chain_next(d, del_last, after, tail_end)) return er;
  if (tail_end) after = 0;
  // 1. The removed clusters leave the file (at the front: one entry write).
  if (Err er = relink(d, p.dir, e, ch, pos == 0, prev, after, new_size)) return er;
  // 2. The removed clusters are free once nothing on the medium reaches them.
  if (Err er = fat_set(d, del_last, d.v.eoc())) return er;
  if (Err er = free_chain(d, del_first)) return er;
  done = count;
  return commit_volume(d, true);
}

Err op_divide(const void* path, const void* path2, bool wide, u32 offset) {
  PathRef p;
  Entry e;
  if (Err er = edit_file(path, wide, p, e)) return er;
  Drive& d = *p.d;
  PathRef q;
  if (Err er = parse_path(path2, wide, q)) return er;
  if (q.d != &d) return PF_ERR_EXDEV;
  if (q.root) return PF_ERR_EEXIST;
  if (has_wild(q.last.view()) || !valid_long_name(q.last)) return PF_ERR_EINVAL;
  Entry qe;
  bool found;
  if (Err er = path_lookup(q, qe, found)) return er;
  if (found) return PF_ERR_EEXIST;
  Chain ch;
  if (Err er = chain_of(d, e, ch)) return er;
  u32 cb = d.v.cluster_bytes;
  u32 size = static_cast<u32>(std::min<u64>(e.size(), static_cast<u64>(ch.n) * cb));
  if (offset > size) return PF_ERR_EINVAL;
  u32 k = offset / cb, r = offset % cb;
  u8 tmpl[32] = {};
  entry_stamp_new(tmpl, PF_ATTR_ARCH);
  if (k >= ch.n) {
    // Nothing lies at or after the offset: the second file is empty.
    Entry ne;
    if (Err er = dir_create(d, q.dir, q.last.view(), tmpl, ne)) return er;
    return commit_volume(d, true);
  }
  u32 at, prev;
  if (Err er = cluster_at(d, ch, k, prev, at)) return er;
  // The cluster holding the offset goes to the second file; the first
  // keeps its own copy of the bytes before the offset, so that the two
  // files never share a cluster.
  u32 copy = 0;
  if (r != 0) {
    u32 cl, last;
    if (Err er = alloc_chain(d, 1, prev ? prev : at, cl, last)) return er;
    copy = cl;
    if (Err er = chain_io(d, at, 1, at, 0, g_buf, nullptr, r, cb)) return er;
    if (Err er = chain_io(d, copy, 1, copy, 0, nullptr, g_buf, r, 0)) return er;
    if (Err er = zero_chain_range(d, Chain{copy, 1, copy}, r, cb)) return er;
  }
  if (Err er = cache_flush(d)) return er;
  // The second file names the tail before the first lets go of it.
  entry_set_cluster(d.v, tmpl, at);
  wr32(tmpl + 28, size - k * cb);
  Entry ne;
  if (Err er = dir_create(d, q.dir, q.last.view(), tmpl, ne)) return er;
  if (Err er = cache_flush(d)) return er;
  if (Err er = relink(d, p.dir, e, ch, k == 0, prev, copy, offset)) return er;
  return commit_volume(d, true);
}

Err op_combine(const void* path, const void* path2, bool wide) {
  PathRef p, q;
  Entry e1, e2;
  if (Err er = edit_file(path, wide, p, e1)) return er;
  if (Err er = edit_file(path2, wide, q, e2)) return er;
  Drive& d = *p.d;
  if (q.d != &d) return PF_ERR_EXDEV;
  if (p.dir == q.dir && e1.index == e2.index) return PF_ERR_EINVAL;
  Chain c1, c2;
  if (Err er = chain_of(d, e1, c1)) return er;
  if (Err er = chain_of(d, e2, c2)) return er;
  u32 cb = d.v.cluster_bytes;
  u32 s1 = static_cast<u32>(std::min<u64>(e1.size(), static_cast<u64>(c1.n) * cb));
  u32 s2 = static_cast<u32>(std::min<u64>(e2.size(), static_cast<u64>(c2.n) * cb));
  u64 base = static_cast<u64>(c1.n) * cb;  // the first file is completed to whole clusters
  u64 new_size = base + s2;
  if (new_size > 0xffffffffu) return PF_ERR_ENOSPC;
  // Clusters of the second file beyond its size are dropped first: the
  // joined chain must match the joined size.
  u32 need2 = (s2 + cb - 1) / cb;
  if (c2.n > need2) {
    if (need2 == 0) {
      if (Err er = rewrite_entry(d, q.dir, e2, 0, 0)) return er;
      if (Err er = cache_flush(d)) return er;
      if (Err er = free_chain(d, c2.first)) return er;
      c2 = Chain{};
    } else {
      u32 keep;
      if (Err er = chain_truncate(d, c2.first, need2, keep)) return er;
      c2.n = need2;
      c2.last = keep;
    }
  }
  if (s1 < base) {
    if (Err er = zero_chain_range(d, c1, s1, static_cast<u32>(base))) return er;
  }
  if (Err er = cache_flush(d)) return er;
  if (c1.n == 0) {
    if (Err er = rewrite_entry(d, p.dir, e1, c2.first, s2)) return er;
    if (Err er = cache_flush(d)) return er;
  } else {
    if (Err er = rewrite_entry(d, p.dir, e1, c1.first, static_cast<u32>(new_size))) return er;
    if (Err er = cache_flush(d)) return er;
    if (c2.first) {
      if (Err er = fat_set(d, c1.last, c2.first)) return er;
      if (Err er = cache_flush(d)) return er;
    }
  }
  // The second name goes last.
  if (Err er = dir_delete(d, q.dir, e2)) return er;
  return commit_volume(d, true);
}

}  // namespace fatkit
