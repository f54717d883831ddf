// Open files: open, read, write, seek, sync and close.
//
// A file's directory entry is written when the file is committed (close,
// sync, drive flush, or every write under the write-through setting), after
// its data and its FAT entries: a power cut loses at most what was written
// since the last commit of an open file, never a closed file.
#include <algorithm>
#include <functional>

#include "kit.h"

namespace fatkit {

namespace {

alignas(8) const u8 g_zeros[16384] = {};

u32 capacity(u32 clusters, u32 cb) { return static_cast<u32>(std::min<u64>(static_cast<u64>(clusters) * cb, 0xffffffffu)); }

struct OpenMode {
  u32 bits = 0;
  bool create = false;
  bool truncate = false;
};

Err parse_mode(const void* arg, bool wide, OpenMode& m) {
  char16_t s[16];
  u32 len;
  if (Err e = get_string(arg, wide, s, 16, len)) return e == PF_ERR_ENAMETOOLONG ? PF_ERR_EINVAL : e;
  if (len == 0) return PF_ERR_EINVAL;
  switch (s[0]) {
    case u'r': m.bits = PF_FMODE_READ; break;
    case u'w': m.bits = PF_FMODE_WRITE; m.create = m.truncate = true; break;
    case u'a': m.bits = PF_FMODE_WRITE | PF_FMODE_APPEND; m.create = true; break;
    default: return PF_ERR_EINVAL;
  }
  for (u32 i = 1; i < len; ++i) {
    if (s[i] == u'+') m.bits |= PF_FMODE_READ | PF_FMODE_WRITE;
    else if (s[i] != u'b' && s[i] != u't') return PF_ERR_EINVAL;
  }
  return 0;
}

Drive& drive_of(OpenFile& f) { return g.drives[f.drive]; }

// A file whose medium went away or was remounted is stale.
Err check_file(OpenFile& f) {
  if (f.stale) return PF_ERR_EBADF;
  Drive* d;
  if (Err e = use_drive(f.drive, d)) return e;
  if (f.stale || d->mount_gen != f.mount_gen) return PF_ERR_EBADF;
  return 0;
}

// The link table notes the clusters it passes, in order from the first.
void link_note(OpenFile& f, u32 idx, u32 cl) {
  if (!f.link || idx % f.link_step) return;
  u32 j = idx / f.link_step;
  if (j != f.link_valid || j >= f.link_entries) return;
  wr32(f.link + 4 * j, cl);
  ++f.link_valid;
}

// The cluster at chain index idx (idx < n_clusters), walking from where the
// file was last positioned, or from the nearest noted cluster before idx.
Err cluster_at(OpenFile& f, u32 idx, u32& cl) {
  Drive& d = drive_of(f);
  if (f.cur_cluster == 0 || idx < f.cur_index) {
    f.cur_cluster = f.first;
    f.cur_index = 0;
    link_note(f, 0, f.first);
  }
  if (f.link_valid > 0) {
    u32 j = std::min(idx / f.link_step, f.link_valid - 1);
    if (j * f.link_step > f.cur_index) {
      u32 c = rd32(f.link + 4 * j);
      if (d.v.valid_cluster(c)) {
        f.cur_cluster = c;
        f.cur_index = j * f.link_step;
      } else {
        f.link_valid = 0;  // the owner wrote over its table: walk instead
      }
    }
  }
  if (idx == f.n_clusters - 1 && idx > f.cur_index) {
    f.cur_cluster = f.last_cluster;
    f.cur_index = idx;
  }
  if (!f.link && f.cur_index < idx) {
    bool end;
    if (Err e = chain_steps(d, f.cur_cluster, f.cur_index, idx - f.cur_index, end, false)) return e;
    if (end) return damage(d, "file chain shorter than its clusters");
  }
  while (f.cur_index < idx) {
    u32 next;
    bool end;
    if (Err e = chain_next(d, f.cur_cluster, next, end)) return e;
    if (end) return damage(d, "file chain shorter than its clusters");
    f.cur_cluster = next;
    ++f.cur_index;
    link_note(f, f.cur_index, next);
  }
  cl = f.cur_cluster;
  return 0;
}

// Moves bytes between buf and the file at pos. Whole sectors go straight to
// the driver in runs over contiguous clusters; partial sectors go through
// the cache.
Err transfer(OpenFile& f, u32 pos, u8* rbuf, const u8* wbuf, u32 bytes, u32 old_size) {
  Drive& d = drive_of(f);
  const Volume& v = d.v;
  u32 done = 0;
  while (done < bytes) {
    u32 p = pos + done;
    u32 cl;
    if (Err e = cluster_at(f, p / v.cluster_bytes, cl)) return e;
    u32 in_cl = p % v.cluster_bytes;
    u32 sector = v.cluster_sector(cl) + in_cl / kSector;
    u32 in_sec = in_cl % kSector;
    u32 left = bytes - done;
    if (in_sec != 0 || left < kSector) {
      u32 n = std::min(left, kSector - in_sec);
      u32 lo = v.cluster_sector(cl);
      // A sector wholly past the old end of the file holds nothing to keep.
      bool fill = rbuf || (p - in_sec) < old_size;
      Err e;
      u8* page = cache_get(d, PageKind::Data, sector, fill, e, lo, lo + v.spc);
      if (!page) return e;
      if (rbuf) {
        std::memcpy(rbuf + done, page + in_sec, n);
      } else {
        std::memcpy(page + in_sec, wbuf + done, n);
        cache_dirty(d, page);
      }
      done += n;
      continue;
    }
    // Whole sectors: to the end of this cluster, then on through the
    // following clusters while they are contiguous.
    u32 nsec = std::min(left / kSector, v.spc - in_cl / kSector);
    u32 idx = p / v.cluster_bytes;
    u32 last = cl;
    while (nsec < left / kSector && idx + 1 < f.n_clusters) {
      if (!f.link && f.cur_index == idx && idx + 2 < f.n_clusters) {
        // The steps cluster_at would take one at a time, short of the
        // last cluster (which it takes from last_cluster).
        u32 want = (left / kSector - nsec + v.spc - 1) / v.spc;
        u32 from = f.cur_index;
        bool end;
        if (Err e = chain_steps(d, f.cur_cluster, f.cur_index, std::min(want, f.n_clusters - 2 - idx), end, true))
          return e;
        if (end) return damage(d, "file chain shorter than its clusters");
        u32 steps = f.cur_index - from;
        bool jump = steps > 0 && f.cur_cluster != last + steps;
        if (jump) --steps;
        idx += steps;
        last += steps;
        for (u32 i = 0; i < steps; ++i) nsec += std::min(left / kSector - nsec, v.spc);
        if (jump) break;
        continue;
      }
      u32 next;
      if (Err e = cluster_at(f, idx + 1, next)) return e;
      if (next != last + 1) break;
      ++idx;
      last = next;
      nsec += std::min(left / kSector - nsec, v.spc);
    }
    if (rbuf) {
      if (Err e = dev_read(d, sector, nsec, rbuf + done)) return e;
      cache_after_direct_read(d, sector, nsec, rbuf + done);
    } else {
      cache_before_direct_write(d, sector, nsec);
      if (Err e = dev_write(d, sector, nsec, wbuf + done)) return e;
    }
    done += nsec * kSector;
  }
  return 0;
}

// Clusters for `bytes` from the start of the file; fewer when the volume is
// full (then `bytes` shrinks to what fits).
Err grow(OpenFile& f, u32& bytes) {
  Drive& d = drive_of(f);
  u32 cb = d.v.cluster_bytes;
  u32 need = static_cast<u32>((static_cast<u64>(bytes) + cb - 1) / cb);
  if (need <= f.n_clusters) return 0;
  u32 add = need - f.n_clusters;
  u32 first, last;
  Err e = alloc_chain(d, add, f.last_cluster, first, last);
  if (e == PF_ERR_ENOSPC) {
    u32 avail = d.v.free_state == FreeState::Exact ? d.v.free_count : 0;
    if (avail == 0) {
      bytes = capacity(f.n_clusters, cb);
      return e;
    }
    add = avail;
    e = alloc_chain(d, add, f.last_cluster, first, last);
    if (e) return e;
    bytes = capacity(f.n_clusters + add, cb);
  } else if (e) {
    return e;
  }
  if (f.n_clusters == 0) {
    f.first = first;
    f.entry_dirty = true;
  } else {
    // The new chain goes back when it cannot be linked to the file.
    if (Err er = link_chain(d, f.last_cluster, first, last)) return release_chain(d, first, add, true), er;
  }
  f.n_clusters += add;
  f.last_cluster = last;
  return 0;
}

// Shortens the file's chain back to `clusters` (its first cluster `first`,
// last `last`), giving the rest to the free space.
Err give_back(OpenFile& f, u32 clusters, u32 first, u32 last) {
  if (f.n_clusters == clusters) return 0;
  Drive& d = drive_of(f);
  if (clusters == 0) {
    if (Err e = free_chain(d, f.first)) return e;
  } else {
    u32 keep_last;
    if (Err e = chain_truncate(d, f.first, clusters, keep_last)) return e;
  }
  f.first = first;
  f.n_clusters = clusters;
  f.last_cluster = last;
  f.cur_cluster = 0;
  f.link_valid = std::min(f.link_valid, (clusters + f.link_step - 1) / f.link_step);
  return 0;
}

OpenFile* find_free_slot() {
  for (auto& f : g.files)
    if (!f.used) return &f;
  return nullptr;
}

}  // namespace

Err chain_io(Drive& d, u32 first, u32 nclusters, u32 last, u32 pos, u8* rbuf, const u8* wbuf, u32 bytes,
             u32 old_size) {
  OpenFile f;
  f.drive = static_cast<u8>(drive_index(d));
  f.first = first;
  f.n_clusters = nclusters;
  f.last_cluster = last;
  return transfer(f, pos, rbuf, wbuf, bytes, old_size);
}

OpenFile* open_file_of(int drive, u32 dir, u32 index) {
  for (auto& f : g.files)
    if (f.used && !f.stale && f.drive == drive && f.dir == dir && f.entry == index &&
        f.mount_gen == g.drives[static_cast<std::size_t>(drive)].mount_gen)
      return &f;
  return nullptr;
}

OpenFile* file_of(void* p) {
  if (!p) return nullptr;
  for (auto& f : g.files)
    if (p == &f.pub) return f.used && f.pub.magic == PF_FILE_MAGIC ? &f : nullptr;
  return nullptr;
}

bool entry_is_open(int drive, u32 dir, u32 index, bool* for_write) {
  bool any = false;
  if (for_write) *for_write = false;
  for (auto& f : g.files) {
    if (!f.used || f.stale || f.drive != drive || f.dir != dir || f.entry != index) continue;
    if (f.mount_gen != g.drives[static_cast<std::size_t>(drive)].mount_gen) continue;
    any = true;
    if (for_write && (f.pub.mode & PF_FMODE_WRITE)) *for_write = true;
  }
  return any;
}

void files_mark_stale(int drive) {
  for (auto& f : g.files)
    if (f.used && f.drive == drive) f.stale = true;
}

u32 files_open_on(int drive) {
  u32 n = 0;
  for (auto& f : g.files)
    if (f.used && !f.stale && f.drive == drive) ++n;
  return n;
}

Err file_open(const void* path, const void* mode, bool wide, pf_file_t*& out) {
  out = nullptr;
  OpenMode m;
  if (Err e = parse_mode(mode, wide, m)) return e;
  PathRef p;
  if (Err e = parse_path(path, wide, p)) return e;
  if (p.root) return PF_ERR_EISDIR;
  Drive& d = *p.d;
  OpenFile* slot = find_free_slot();
  if (!slot) return PF_ERR_EMFILE;
  Entry e;
  bool found;
  if (Err er = path_lookup(p, e, found)) return er;
  bool write = (m.bits & PF_FMODE_WRITE) != 0;
  if (found) {
    if (e.is_dir()) return PF_ERR_EISDIR;
    if (e.attr() & PF_ATTR_VOLUME) return PF_ERR_ENOENT;
    if (write && (e.attr() & PF_ATTR_RDONLY)) return PF_ERR_EACCES;
    bool open_for_write;
    bool open = entry_is_open(drive_index(d), p.dir, e.index, &open_for_write);
    if (open_for_write || (write && open)) return PF_ERR_EBUSY;
  } else if (!m.create) {
    return PF_ERR_ENOENT;
  }
  if (write) {
    if (Err er = writable(d)) return er;
  }
  OpenFile f;
  f.drive = static_cast<u8>(drive_index(d));
  f.mount_gen = d.mount_gen;
  f.dir = p.dir;
  if (found) {
    f.entry = e.index;
    f.first = e.cluster(d.v);
    f.attr = e.attr();
    if (f.first != 0 && !d.v.valid_cluster(f.first)) return damage(d, "file starts outside the volume");
    if (Err er = file_chain(d, f.first, e.size(), f.n_clusters, f.last_cluster)) return er;
    // A size beyond the chain (a cut during a cluster edit) reads as far as
    // the chain goes.
    u64 cap = static_cast<u64>(f.n_clusters) * d.v.cluster_bytes;
    f.pub.size = static_cast<u32>(std::min<u64>(e.size(), cap));
    if (f.first == 0) f.pub.size = 0;
    if (m.truncate && (f.first != 0 || e.size() != 0)) {
      // The entry lets go of the chain on the medium before the chain is
      // freed.
      if (Err er = rewrite_entry(d, p.dir, e, 0, 0)) return er;
      if (Err er = cache_flush(d)) return er;
      if (Err er = free_chain(d, f.first)) return er;
      f.first = 0;
      f.n_clusters = 0;
      f.last_cluster = 0;
      f.pub.size = 0;
      if (Err er = commit_volume(d, false)) return er;
    }
  } else {
    if (!valid_long_name(p.last) || has_wild(p.last.view())) return PF_ERR_EINVAL;
    u8 tmpl[32] = {};
    entry_stamp_new(tmpl, PF_ATTR_ARCH);
    Entry ne;
    if (Err er = dir_create(d, p.dir, p.last.view(), tmpl, ne)) return er;
    f.entry = ne.index;
    f.attr = PF_ATTR_ARCH;
    f.entry_dirty = true;
  }
  f.used = true;
  f.pub.magic = PF_FILE_MAGIC;
  f.pub.mode = m.bits;
  f.pub.slot = static_cast<INT>(slot - g.files.data());
  f.pub.position = (m.bits & PF_FMODE_APPEND) ? f.pub.size : 0;
  *slot = f;
  out = &slot->pub;
  return 0;
}

Err file_read(OpenFile& f, u8* buf, u32 bytes, u32& done) {
  done = 0;
  if (Err e = check_file(f)) return e;
  if (!(f.pub.mode & PF_FMODE_READ)) return PF_ERR_EACCES;
  if (f.pub.position >= f.pub.size || bytes == 0) return 0;
  u32 n = std::min(bytes, f.pub.size - f.pub.position);
  if (Err e = transfer(f, f.pub.position, buf, nullptr, n, f.pub.size)) return e;
  f.pub.position += n;
  done = n;
  return 0;
}

Err file_write(OpenFile& f, const u8* buf, u32 bytes, u32& done) {
  done = 0;
  if (Err e = check_file(f)) return e;
  if (!(f.pub.mode & PF_FMODE_WRITE)) return PF_ERR_EACCES;
  Drive& d = drive_of(f);
  if (Err e = writable(d)) return e;
  if (f.pub.mode & PF_FMODE_APPEND) f.pub.position = f.pub.size;
  if (bytes == 0) return 0;
  u64 end64 = static_cast<u64>(f.pub.position) + bytes;
  if (end64 > 0xffffffffu) return PF_ERR_ENOSPC;  // FAT files end at 4 GiB - 1
  // Every cluster the write needs is taken before anything is written, so
  // that a volume too small for it leaves the file as it was.
  const u32 old_clusters = f.n_clusters, old_first = f.first, old_last = f.last_cluster;
  const bool old_entry_dirty = f.entry_dirty, old_modified = f.modified;
  const u32 old_size = f.pub.size;
  u32 end = static_cast<u32>(end64);
  u32 fit = end;
  Err ge = grow(f, fit);
  if (ge && ge != PF_ERR_ENOSPC) return ge;
  // A write that fails answers 0 bytes: the file keeps its size and chain.
  auto undo = [&](Err e) {
    f.pub.size = old_size;
    Err er = give_back(f, old_clusters, old_first, old_last);
    f.entry_dirty = old_entry_dirty;
    f.modified = old_modified;
    // Clusters that cannot be given back would stay linked past the end.
    if (er) return damage(d, "cluster chain of a failed write not given back");
    return e;
  };
  if (fit <= f.pub.position) return undo(ge ? ge : PF_ERR_ENOSPC);  // not one byte of the data fits
  // A position past the end leaves a gap that reads as zeros.
  while (f.pub.size < f.pub.position) {
    u32 chunk = static_cast<u32>(sizeof g_zeros);
    u32 gap = std::min<u32>(f.pub.position - f.pub.size, chunk - f.pub.size % chunk);
    if (Err e = transfer(f, f.pub.size, nullptr, g_zeros, gap, f.pub.size)) return undo(e);
    f.pub.size += gap;
    f.entry_dirty = f.modified = true;
  }
  u32 n = std::min(bytes, fit - f.pub.position);
  if (Err e = transfer(f, f.pub.position, nullptr, buf, n, f.pub.size)) return undo(e);
  f.pub.position += n;
  if (f.pub.position > f.pub.size) f.pub.size = f.pub.position;
  f.entry_dirty = f.modified = true;
  done = n;
  if (d.setting & 1) {
    if (Err er = file_commit(f)) return er;
  }
  return n < bytes ? PF_ERR_ENOSPC : 0;
}

Err file_seek(OpenFile& f, u32 pos) {
  if (Err e = check_file(f)) return e;
  f.pub.position = pos;
  return 0;
}

Err file_commit(OpenFile& f) {
  if (!f.entry_dirty && !f.modified) return 0;
  Drive& d = drive_of(f);
  if (Err e = writable(d)) return e;
  u32 cb = d.v.cluster_bytes;
  u32 need = static_cast<u32>((static_cast<u64>(f.pub.size) + cb - 1) / cb);
  DirCursor c;
  c.dir = f.dir;
  u8 raw[32];
  bool end;
  if (Err e = dir_read_raw(d, c, f.entry, raw, end)) return e;
  if (end || raw[0] == 0 || raw[0] == 0xe5) return damage(d, "directory entry of an open file vanished");
  wr32(raw + 28, f.pub.size);
  entry_set_cluster(d.v, raw, need ? f.first : 0);
  if (f.modified) {
    u16 t, dt;
    u8 cs;
    now_stamp(t, dt, cs);
    wr16(raw + 22, t);
    wr16(raw + 24, dt);
    wr16(raw + 18, dt);
    raw[11] |= PF_ATTR_ARCH;
  }
  if (Err e = dir_update(d, f.dir, f.entry, raw)) return e;
  // Data, then FAT, then the entry.
  if (Err e = cache_flush(d)) return e;
  f.entry_dirty = f.modified = false;
  // Clusters beyond the size (a failed write, a chain longer than its file)
  // are freed after the entry stopped covering them.
  if (f.n_clusters > need) {
    if (need == 0) {
      if (Err e = free_chain(d, f.first)) return e;
      f.first = 0;
      f.last_cluster = 0;
    } else {
      u32 keep_last;
      if (Err e = chain_truncate(d, f.first, need, keep_last)) return e;
      f.last_cluster = keep_last;
    }
    f.n_clusters = need;
    f.cur_cluster = 0;
    f.link_valid = std::min(f.link_valid, (need + f.link_step - 1) / f.link_step);
  }
  return commit_volume(d, true);
}

Err file_set_link(OpenFile& f, u32 mode, const pf_clstlink_t* link) {
  if (f.stale) return PF_ERR_EBADF;
  if (mode == 0) {
    f.link = nullptr;
    f.link_entries = f.link_valid = 0;
    return 0;
  }
  if (mode != 1 || !link || !link->buffer || link->entries == 0 || link->buffer % 4 != 0) return PF_ERR_EINVAL;
  f.link = reinterpret_cast<u8*>(link->buffer);
  f.link_entries = link->entries;
  f.link_step = static_cast<u32>(link->interval) + 1;
  f.link_valid = 0;
  return 0;
}

Err file_sync(OpenFile& f) {
  if (Err e = check_file(f)) return e;
  if (Err e = file_commit(f)) return e;
  return commit_volume(drive_of(f), true);
}

Err file_close(OpenFile& f) {
  Err e = 0;
  if (f.stale) {
    e = PF_ERR_EBADF;
  } else {
    e = check_file(f);
    if (!e) e = file_commit(f);
  }
  // Nothing of the file, its link table included, is used after this.
  f = OpenFile{};
  return e;
}

}  // namespace fatkit
