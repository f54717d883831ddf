// The server task "prfile2": receives one request at a time from its
// mailbox, serves it, writes the answer into the sender's record and wakes
// the sender.
#include <algorithm>

#include "kit.h"
#include "sim/sim.h"

using namespace fatkit;

namespace {

// Test hook: the drive-information request fails as a block driver's read
// error would, e.g. a FAT that cannot be read for the free-cluster count.
const sim::FaultPoint kGetdevFault{"fatkit.getdev"};

// ------------------------------------------------------------------ helpers

Err drive_arg(UB letter, Drive*& d) {
  // The drive index is the letter's distance from A in either case, so 'c' and 'C' both give 2.
  // Any other byte, zero included, fails with d left untouched.
  int idx;
  if (letter >= 'a' && letter <= 'z') idx = letter - 'a';
  else if (letter >= 'A' && letter <= 'Z') idx = letter - 'A';
  else return PF_ERR_EINVAL;
  d = &g.drives[static_cast<std::size_t>(idx)];
  return 0;
}

// Both areas must be present and 4-byte aligned, with at least one FAT page and two data pages
// left after division by the buffer sizes.
bool cache_cfg_ok(const pf_cache_cfg* c) {
  if (!c || !c->page_desc || !c->sector_buf) return false;
  if (reinterpret_cast<std::uintptr_t>(c->page_desc) % 4 || reinterpret_cast<std::uintptr_t>(c->sector_buf) % 4)
    return false;
  if (c->fat_pages < 1 || c->data_pages < 2 || c->fat_buf >= 65536 || c->data_buf >= 32768) return false;
  // A buffer size of 0 counts as 1, which also keeps the divisions below from dividing by zero.
  // With 8 data pages a data_buf of 4 leaves 2 and passes, while 5 leaves 1 and is refused.
  u32 fb = c->fat_buf ? c->fat_buf : 1, db = c->data_buf ? c->data_buf : 1;
  if (c->fat_pages / fb < 1 || c->data_pages / db < 2) return false;
  return static_cast<u32>(c->fat_pages) + c->data_pages <= kMaxCachePages;
}

// ------------------------------------------------------------------ drive requests

Err do_attach(pf_drive_rec* const* recs) {
  // recs is an array of record pointers ended by a null pointer. An array holding only that null
  // attaches nothing and succeeds.
  if (!recs) return PF_ERR_EINVAL;
  // Holds the drive index chosen for each record, or -1 while a record without a letter still
  // waits for one.
  std::array<int, PF_MAX_DRIVES> want{};
  std::array<bool, PF_MAX_DRIVES> taken{};
  for (std::size_t i = 0; i < taken.size(); ++i) taken[i] = g.drives[i].attached;
  // A partition serves one drive at most. Marking it here for attached drives and again per record
  // also catches the same partition named twice in one call.
  std::array<bool, PF_MAX_DISKS> part_used{};
  for (auto& d : g.drives)
    if (d.attached) part_used[d.part] = true;
  std::size_t n = 0;
  // Everything is checked before anything is attached.
  for (; recs[n]; ++n) {
    if (n >= PF_MAX_DRIVES) return PF_ERR_EINVAL;
    const pf_drive_rec* r = recs[n];
    // Handles count from 1 and g.parts from 0, so handle 0 has to be refused before the
    // subtraction.
    if (r->part_handle == 0 || r->part_handle > PF_MAX_DISKS || !g.parts[r->part_handle - 1].used) return PF_ERR_EINVAL;
    if (part_used[r->part_handle - 1]) return PF_ERR_EINVAL;
    part_used[r->part_handle - 1] = true;
    if (!cache_cfg_ok(r->cache)) return PF_ERR_EINVAL;
    char l = r->drive_letter;
    if (l == 0) {
      // The choice waits until all explicit letters are reserved. With no drive attached, records
      // asking for 0 and 'A' get B and A: the second reserves index 0 first, then the first finds
      // index 1 free.
      want[n] = -1;
      continue;
    }
    int idx = l >= 'a' && l <= 'z' ? l - 'a' : l >= 'A' && l <= 'Z' ? l - 'A' : -2;
    if (idx < 0 || taken[static_cast<std::size_t>(idx)]) return PF_ERR_EINVAL;
    taken[static_cast<std::size_t>(idx)] = true;
    want[n] = idx;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (want[i] >= 0) continue;
    // Letters not asked for go in array order to the first free ones.
    std::size_t idx = 0;
    while (idx < taken.size() && taken[idx]) ++idx;
    // Running out of letters can still return directly, because so far only local arrays have
    // changed.
    if (idx == taken.size()) return PF_ERR_EINVAL;
    taken[idx] = true;
    want[i] = static_cast<int>(idx);
  }
  for (std::size_t i = 0; i < n; ++i) {
    Drive& d = g.drives[static_cast<std::size_t>(want[i])];
    d = Drive{};
    // The record pointer is kept, not a copy, and do_detach writes through it later, so the
    // caller's record must stay alive as long as the drive is attached.
    d.rec = recs[i];
    d.part = recs[i]->part_handle - 1;
    if (Err e = cache_bind(d, *recs[i]->cache)) {
      // Only shared areas of different sizes get here: undo this call.
      for (std::size_t k = 0; k < i; ++k) {
        // The cache is unbound and the record's flag cleared while u still holds its data; the
        // reset comes last because it wipes the record pointer.
        Drive& u = g.drives[static_cast<std::size_t>(want[k])];
        cache_unbind(u);
        u.rec->status &= static_cast<UB>(~PF_DRV_ATTACHED);
        u = Drive{};
      }
      d = Drive{};
      return e;
    }
    d.attached = true;
    recs[i]->drive_letter = static_cast<char>('A' + want[i]);
    recs[i]->status |= PF_DRV_ATTACHED;
  }
  return 0;
}

// The order matters: unmounting comes while the cache is still bound, and the record's status is
// cleared before the reset loses the pointer to it. Files still open on the drive keep their slots
// but turn stale, which makes do_flush pass over them.
Err do_detach(Drive& d) {
  if (!d.attached) return PF_ERR_ENOMEDIUM;
  unmount_drive(d, true);
  for (auto& f : g.files)
    if (f.used && f.drive == drive_index(d)) f.stale = true;
  cache_unbind(d);
  d.rec->status &= static_cast<UB>(~PF_DRV_ATTACHED);
  d = Drive{};
  return 0;
}

Err do_getdev(Drive& d, pf_devinf_t* out) {
  if (!out) return PF_ERR_EINVAL;
  Drive* dp;
  if (Err e = use_drive(drive_index(d), dp)) return e;
  if (sim::has_world() && sim::fault(kGetdevFault)) return PF_ERR_EIO;
  Volume& v = d.v;
  // Counting happens only while no count is known. Once the state has left Unknown, later requests
  // answer from free_count.
  if (v.free_state == FreeState::Unknown) {
    // The formatter's counter may answer faster than reading the FAT here;
    // its answer is a hint like a valid FSInfo count.
    INT hint = v.type == FatType::Fat32 && hooks.count_free ? hooks.count_free(drive_index(d), 0) : -1;
    // The hint is -1 without a hook or on a volume that is not FAT32. That, like a hint above the
    // cluster count, falls through to the real count.
    if (hint >= 0 && static_cast<u32>(hint) <= v.clusters) {
      v.free_state = FreeState::Hint;
      v.free_count = static_cast<u32>(hint);
    } else if (Err e = count_free(d)) {
      return e;
    }
  }
  out->total_clusters = v.clusters;
  out->free_clusters = v.free_count;
  out->bytes_per_sector = v.bps;
  out->sectors_per_cluster = v.spc / v.k;
  return 0;
}

Err do_getvol(Drive& d, pf_volinfo_t* out) {
  if (!out) return PF_ERR_EINVAL;
  Drive* dp;
  if (Err e = use_drive(drive_index(d), dp)) return e;
  char label[11];
  // The boot sector's label is the fallback if the scan below ends without finding a label entry.
  std::memcpy(label, d.v.bs_label, 11);
  // A label entry in the root directory wins over the boot sector's copy.
  DirCursor c;
  c.dir = 0;
  for (u32 idx = 0;; ++idx) {
    u8 raw[32];
    bool end;
    if (Err e = dir_read_raw(d, c, idx, raw, end)) return e;
    // A first byte of 0 marks the end of the used entries, so nothing after it needs reading.
    if (end || raw[0] == 0) break;
    // Skips deleted entries (0xe5) and long-name entries. The latter carry attribute 0x0f, which
    // includes the volume bit, so they would otherwise be taken for labels by the next test.
    if (raw[0] == 0xe5 || (raw[11] & 0x3f) == 0x0f) continue;
    if ((raw[11] & (PF_ATTR_VOLUME | PF_ATTR_DIR)) == PF_ATTR_VOLUME) {
      std::memcpy(label, raw, 11);
      break;
    }
  }
  for (int i = 0; i < 11; ++i) {
    // Going through unsigned char keeps bytes from 0x80 up out of the control-character test, so
    // only values below 0x20 become blanks.
    unsigned char ch = static_cast<unsigned char>(label[i]);
    out->label[i] = ch < 0x20 ? ' ' : static_cast<char>(ch);
  }
  out->label[11] = 0;
  out->fat_bits = d.v.bits();
  out->num_fats = d.v.num_fats;
  out->media = d.v.media;
  out->serial = d.v.serial;
  return 0;
}

Err do_query(Drive& d, pf_drvquery_t* q) {
  if (!q) return PF_ERR_EINVAL;
  *q = pf_drvquery_t{};
  // A drive that is not attached is a valid question: the answer is success with the cleared
  // record. This request does not go through use_drive, so it reports the mount state as it finds
  // it.
  if (!d.attached) return 0;
  q->status = PF_DQ_ATTACHED;
  Disk& k = disk_of(d);
  if (k.present) q->status |= PF_DQ_PRESENT;
  if (d.mounted) {
    q->status |= PF_DQ_MOUNTED;
    if (d.v.read_only) q->status |= PF_DQ_READONLY;
    if (d.v.damaged) q->status |= PF_DQ_DAMAGED;
    q->fat_bits = d.v.bits();
    q->first_sector = d.v.first;
    q->total_sectors = d.v.sectors;
  }
  q->media_attr = k.info.media_attr;
  q->open_files = files_open_on(drive_index(d));
  // Exactly one of ENABLE and DISABLE is reported, following fsi_keep; TRUST is added
  // independently.
  q->fsi_mode = (d.fsi_trust ? PF_FSI_TRUST : 0) | (d.fsi_keep ? PF_FSI_ENABLE : PF_FSI_DISABLE);
  q->setting = d.setting;
  return 0;
}

Err do_setupfsi(Drive& d, u32 mode) {
  Drive* dp;
  if (Err e = use_drive(drive_index(d), dp)) return e;
  Volume& v = d.v;
  if (v.type != FatType::Fat32) return PF_ERR_EINVAL;
  // Only the low five mode bits are accepted. Mode 0x20 is refused here, before any setting
  // changes.
  if (mode & ~0x1fu) return PF_ERR_EINVAL;
  if (mode & PF_FSI_TRUST) {
    d.fsi_trust = true;
    // The count read from the disk is adopted only when no count is known yet and it does not
    // exceed the number of clusters. A count already held is never replaced by it.
    if (v.free_state == FreeState::Unknown && v.fsi_disk_known && v.fsi_disk_free <= v.clusters) {
      v.free_state = FreeState::Hint;
      v.free_count = v.fsi_disk_free;
    }
  }
  if (mode & PF_FSI_DISABLE) d.fsi_keep = false;
  // Tested after DISABLE, so with both bits set fsi_keep ends up true, though the write step below
  // still runs.
  if (mode & PF_FSI_ENABLE) {
    d.fsi_keep = true;
    d.fsic.flags |= PF_FSIC_WRITEBACK;
  }
  // Runs after the TRUST step and before the write step, so a recount asked for together with a
  // write is done by the time FSInfo is written.
  if (mode & PF_FSI_RECOUNT) {
    if (Err e = count_free(d)) return e;
  }
  // DISABLE writes FSInfo too, but passes false unless WRITE is also set. The cache is flushed
  // first, and a failed flush leaves FSInfo unwritten.
  if (mode & (PF_FSI_WRITE | PF_FSI_DISABLE)) {
    if (Err e = writable(d)) return e;
    if (Err e = cache_flush(d)) return e;
    if (Err e = fsinfo_write(d, (mode & PF_FSI_WRITE) != 0)) return e;
  }
  return 0;
}

Err do_flush(Drive& d, u32 value) {
  Drive* dp;
  if (Err e = use_drive(drive_index(d), dp)) return e;
  // Nothing is written to a read-only or damaged volume, and the request still succeeds.
  if (d.v.read_only || d.v.damaged) return 0;
  // One failing file does not stop the others from being committed; the first error is kept for
  // the end. An error from commit_volume is returned in its place and skips the cache drop.
  Err first = 0;
  for (auto& f : g.files) {
    if (!f.used || f.stale || f.drive != drive_index(d)) continue;
    Err e = file_commit(f);
    if (e && !first) first = e;
  }
  if (Err e = commit_volume(d, true)) return e;
  // Value bit 0: the next reads go to the medium again.
  if (value & 1) cache_drop_drive(d, false);
  return first;
}

// ------------------------------------------------------------------ dispatch

// Results of the requests that answer 0 or -1.
VP_INT status(Err e) { return e ? -1 : 0; }

// The two parts are independent: result goes back to the sender, err into its errnum slot. A
// partial transfer can carry a positive result and an error together.
struct Answer {
  VP_INT result;
  Err err;
};

// Dispatch has two stages. Requests that work on paths, file handles or the whole kit are answered
// in the first switch; the rest fall out of it, have their drive letter resolved and go through
// the second.
Answer serve(pf_req_t& r) {
  INT code = r.code;
  if (code >= 200) return {-1, PF_ERR_ENOSYS};  // the device layer's and the fourth set: not served here
  // Taken before code is remapped, since afterwards the two character widths can no longer be told
  // apart. Only the local copy changes; r.code keeps the sender's value.
  bool wide = code >= 100;
  // UTF-16 codes map onto the 8-bit operations.
  if (wide) {
    switch (code) {
      case PF_REQ_W_FOPEN: code = PF_REQ_FOPEN; break;
      case PF_REQ_W_REMOVE: code = PF_REQ_REMOVE; break;
      case PF_REQ_W_RENAME: code = PF_REQ_RENAME; break;
      case PF_REQ_W_MKDIR: code = PF_REQ_MKDIR; break;
      case PF_REQ_W_RMDIR: code = PF_REQ_RMDIR; break;
      case PF_REQ_W_CHDIR: code = PF_REQ_CHDIR; break;
      case PF_REQ_W_FSTAT: code = PF_REQ_FSTAT; break;
      case PF_REQ_W_SETATTR: code = PF_REQ_SETATTR; break;
      case PF_REQ_W_SETATTR_DIR: code = PF_REQ_SETATTR_DIR; break;
      case PF_REQ_W_FINDFIRST: code = PF_REQ_FINDFIRST; break;
      case PF_REQ_W_FINDNEXT: code = PF_REQ_FINDNEXT; break;
      case PF_REQ_W_CHMOD: code = PF_REQ_CHMOD; break;
      case PF_REQ_W_COMBINE: code = PF_REQ_COMBINE; break;
      case PF_REQ_W_DIVIDE: code = PF_REQ_DIVIDE; break;
      case PF_REQ_W_MOVE: code = PF_REQ_MOVE; break;
      case PF_REQ_W_CINSERT: code = PF_REQ_CINSERT; break;
      case PF_REQ_W_CDELETE: code = PF_REQ_CDELETE; break;
      case PF_REQ_W_CLEANDIR: code = PF_REQ_CLEANDIR; break;
      case PF_REQ_W_MKDIR_PATH: code = PF_REQ_MKDIR_PATH; break;
      case PF_REQ_W_CHMODDIR: code = PF_REQ_CHMODDIR; break;
      default: return {-1, PF_ERR_ENOSYS};
    }
  }
  u32 p1 = static_cast<u32>(r.p1), p2 = static_cast<u32>(r.p2);
  Drive* d = nullptr;
  switch (code) {
    case PF_REQ_FOPEN: {
      pf_file_t* f = nullptr;
      Err e = file_open(r.p3, r.p4, wide, f);
      // Opening answers with the file pointer as an integer, so its failure value is 0 instead of
      // -1.
      return {e ? 0 : reinterpret_cast<VP_INT>(f), e};
    }
    case PF_REQ_FCLOSE: {
      OpenFile* f = file_of(r.p3);
      if (!f) return {-1, PF_ERR_EBADF};
      Err e = file_close(*f);
      return {status(e), e};
    }
    case PF_REQ_FREAD:
    case PF_REQ_FWRITE: {
      OpenFile* f = file_of(r.p4);
      if (!f) return {-1, PF_ERR_EBADF};
      // An item size of 0 transfers nothing without an error, and leaving here also protects the
      // division by p1 below. A null buffer gives 0 as well, but with EINVAL.
      if (!r.p3 || p1 == 0) return {0, r.p3 ? 0 : PF_ERR_EINVAL};
      // The product is formed in 64 bits so that it cannot wrap: 65536 items of 65536 bytes would
      // come out as 0 in 32 bits, but here exceed the limit and are refused.
      u64 bytes = static_cast<u64>(p1) * p2;
      if (bytes > 0xffffffffu) return {-1, PF_ERR_EINVAL};
      u32 done = 0;
      Err e = code == PF_REQ_FREAD ? file_read(*f, static_cast<u8*>(r.p3), static_cast<u32>(bytes), done)
                                   : file_write(*f, static_cast<const u8*>(r.p3), static_cast<u32>(bytes), done);
      if (e && done == 0) return {-1, e};
      // The answer counts whole items. With p1 = 512 and 1300 bytes done it is 2, and an error
      // that cut the transfer short is still passed on.
      return {static_cast<VP_INT>(done / p1), e};
    }
    case PF_REQ_REMOVE: { Err e = op_remove(r.p3, wide); return {status(e), e}; }
    case PF_REQ_RENAME: { Err e = op_rename(r.p3, r.p4, wide, false); return {status(e), e}; }
    case PF_REQ_MOVE: { Err e = op_rename(r.p3, r.p4, wide, true); return {status(e), e}; }
    case PF_REQ_MKDIR: { Err e = op_mkdir(r.p3, wide); return {status(e), e}; }
    case PF_REQ_MKDIR_PATH: { Err e = op_mkdir_path(r.p3, wide); return {status(e), e}; }
    case PF_REQ_RMDIR: { Err e = op_rmdir(r.p3, wide); return {status(e), e}; }
    case PF_REQ_CHDIR: { Err e = op_chdir(r.p3, wide); return {status(e), e}; }
    case PF_REQ_FSTAT: { Err e = op_stat(r.p3, wide, static_cast<pf_stat_t*>(r.p4)); return {status(e), e}; }
    case PF_REQ_SETATTR: { Err e = op_setattr(r.p3, wide, p1, false); return {status(e), e}; }
    case PF_REQ_SETATTR_DIR: { Err e = op_setattr(r.p3, wide, p1, true); return {status(e), e}; }
    case PF_REQ_FINDFIRST: {
      Err e = op_findfirst(r.p3, wide, p1 & 0xff, static_cast<pf_dta_t*>(r.p4));
      return {status(e), e};
    }
    case PF_REQ_FINDNEXT: { Err e = op_findnext(static_cast<pf_dta_t*>(r.p3)); return {status(e), e}; }
    case PF_REQ_CHMOD: { Err e = op_chmod(static_cast<pf_dta_t*>(r.p3), p1, r.drive); return {status(e), e}; }
    case PF_REQ_CLEANDIR: {
      // CLEANDIR and CHMODDIR share op_walk; the boolean tells them apart, and only CHMODDIR hands
      // over p2.
      Err e = op_walk(r.p3, r.p4, wide, p1, true, 0, static_cast<UW*>(r.p5));
      return {status(e), e};
    }
    case PF_REQ_CHMODDIR: {
      Err e = op_walk(r.p3, r.p4, wide, p1, false, p2, static_cast<UW*>(r.p5));
      return {status(e), e};
    }
    case PF_REQ_COMBINE: { Err e = op_combine(r.p3, r.p4, wide); return {status(e), e}; }
    case PF_REQ_DIVIDE: { Err e = op_divide(r.p3, r.p4, wide, p1); return {status(e), e}; }
    case PF_REQ_CINSERT:
    case PF_REQ_CDELETE: {
      u32 done = 0;
      Err e = code == PF_REQ_CINSERT ? op_cinsert(r.p3, wide, p1, p2, done) : op_cdelete(r.p3, wide, p1, p2, done);
      // Unlike a read or write, an error hides the partial count: the result is then -1 whatever
      // done holds.
      return {e ? -1 : static_cast<VP_INT>(done), e};
    }
    case PF_REQ_FEOF: {
      OpenFile* f = file_of(r.p3);
      if (!f) return {-1, PF_ERR_EBADF};
      return {f->pub.position >= f->pub.size ? 1 : 0, 0};
    }
    case PF_REQ_FSYNC: {
      OpenFile* f = file_of(r.p3);
      if (!f) return {-1, PF_ERR_EBADF};
      Err e = file_sync(*f);
      return {status(e), e};
    }
    case PF_REQ_FSEEK: {
      OpenFile* f = file_of(r.p3);
      if (!f) return {-1, PF_ERR_EBADF};
      if (!r.p4) return {-1, PF_ERR_EINVAL};
      UW pos;
      // Copying the position bytewise means p4 does not have to be aligned for a UW.
      std::memcpy(&pos, r.p4, sizeof pos);
      Err e = file_seek(*f, pos);
      return {status(e), e};
    }
    case PF_REQ_CLSTLINK: {
      OpenFile* f = file_of(r.p3);
      if (!f) return {-1, PF_ERR_EBADF};
      Err e = file_set_link(*f, p1, static_cast<const pf_clstlink_t*>(r.p4));
      return {status(e), e};
    }
    case PF_REQ_ERRNUM:
      // Reading the error number answers with err 0, and server_task stores only nonzero errors,
      // so asking does not clear it.
      return {r.tid > 0 && r.tid <= KIT_MAX_TSK ? g.errnum[static_cast<std::size_t>(r.tid)] : 0, 0};
    case PF_REQ_ATTACH: { Err e = do_attach(static_cast<pf_drive_rec* const*>(r.p3)); return {status(e), e}; }
    default: break;
  }
  // Requests on a drive.
  if (Err e = drive_arg(r.drive, d)) return {-1, e};
  Err e = 0;
  switch (code) {
    case PF_REQ_MOUNT: e = mount_drive(*d); break;
    case PF_REQ_UNMOUNT: e = d->attached ? unmount_drive(*d, (p1 & 1) != 0) : PF_ERR_ENOMEDIUM; break;
    case PF_REQ_DETACH: e = do_detach(*d); break;
    case PF_REQ_FORMAT: e = format_drive(*d, static_cast<const char*>(r.p3)); break;
    case PF_REQ_DRVSET: {
      if (!d->attached) {
        e = PF_ERR_ENOMEDIUM;
        break;
      }
      // The setting is stored even while the drive is not mounted; only the flush below needs a
      // mounted volume.
      d->setting = p1;
      // Write-through starts with nothing left behind in the cache.
      if ((p1 & 1) && d->mounted) e = do_flush(*d, 0);
      break;
    }
    case PF_REQ_FLUSH: e = do_flush(*d, p1); break;
    case PF_REQ_GETDEV: e = do_getdev(*d, static_cast<pf_devinf_t*>(r.p3)); break;
    case PF_REQ_DEVQUERY: e = do_query(*d, static_cast<pf_drvquery_t*>(r.p3)); break;
    case PF_REQ_GETVOL: e = do_getvol(*d, static_cast<pf_volinfo_t*>(r.p3)); break;
    case PF_REQ_SETUPFSI: e = do_setupfsi(*d, p1); break;
    case PF_REQ_SET_FSICACHE:
    case PF_REQ_GET_FSICACHE: {
      auto* rec = static_cast<pf_fsicache_t*>(r.p3);
      if (!rec) {
        e = PF_ERR_EINVAL;
      } else if (!d->attached) {
        e = PF_ERR_ENOMEDIUM;
      } else if (code == PF_REQ_SET_FSICACHE) {
        // Only the write-back bit is taken over from the caller; other flag bits are dropped.
        d->fsic.flags = rec->flags & PF_FSIC_WRITEBACK;
        d->fsic.interval = rec->interval;
      } else {
        *rec = d->fsic;
        // 0xffffffff stands for "not known". The free count needs a mounted volume and a known
        // state, next_free only the mount.
        bool known = d->mounted && d->v.free_state != FreeState::Unknown;
        rec->free_count = known ? d->v.free_count : 0xffffffffu;
        rec->next_free = d->mounted ? d->v.next_free : 0xffffffffu;
      }
      break;
    }
    default: return {-1, PF_ERR_ENOSYS};
  }
  return {status(e), e};
}

void server_task(VP_INT) {
  for (;;) {
    T_MSG* m = nullptr;
    if (rcv_mbx(g.server.mbxid, &m) != E_OK || !m) continue;
    pf_msg_t* msg = reinterpret_cast<pf_msg_t*>(m);
    pf_req_t& r = msg->req;
    // Copied out because the record belongs to the sender, which may discard it as soon as it runs
    // again. The result is therefore stored before the wake-up and r is not touched after it.
    ID sender = r.tid;
    Answer a = serve(r);
    // Success leaves the slot alone, so it holds the task's last error, not the outcome of its
    // last request. The range test keeps the index inside the table.
    if (a.err && sender > 0 && sender <= KIT_MAX_TSK) g.errnum[static_cast<std::size_t>(sender)] = a.err;
    r.result = a.result;
    wup_tsk(sender);
  }
}

}  // namespace

// Accepts only a zero config and a null param. It clears all drives, caches, files and error
// numbers, so whatever was attached or open before is forgotten.
INT pf_init_prfile2(UW config, VP param) {
  if (config != 0 || param != nullptr) return -1;
  g.drives.fill(Drive{});
  g.caches.fill(Cache{});
  g.files.fill(OpenFile{});
  g.errnum.fill(0);
  g.cur_drive = 0;
  g.server = pf_server_t{};
  T_CMBX cm{TA_TFIFO | TA_MFIFO, 0, nullptr};
  ER_ID mbx = acre_mbx(&cm);
  if (mbx < 0) return -1;
  // Created dormant, named, then started.
  T_CTSK ct{TA_HLNG, 0, server_task, PF_SERVER_PRI, PF_SERVER_STKSZ, nullptr};
  ER_ID tsk = acre_tsk(&ct);
  if (tsk < 0) {
    del_mbx(mbx);
    return -1;
  }
  // The ids must be in place before act_tsk, because the new task may run at once and its first
  // step reads g.server.mbxid.
  g.server.mbxid = mbx;
  g.server.tskid = tsk;
  if (hooks.set_name) hooks.set_name(tsk, PF_SERVER_NAME);
  if (act_tsk(tsk) != E_OK) return -1;
  return 0;
}

// Hands out the live record, not a copy, so its ids change with a later initialisation.
const pf_server_t* pf_get_server(void) { return &g.server; }

int pf_fsetclstlink(void* file, int mode, pf_clstlink_t* link) {
  // The file belongs to the server: the change goes through it like any
  // request, never behind its back.
  ID tid = 0;
  // The server task must not get past this point: it would sleep waiting for an answer that only
  // it can give. A mailbox id of 0 or less means there is no server to ask.
  if (get_tid(&tid) != E_OK || tid == g.server.tskid || g.server.mbxid <= 0) return -1;
  // The message can live on this stack because the task sleeps until the server has written the
  // result into it.
  pf_msg_t msg{};
  msg.req.tid = tid;
  msg.req.code = PF_REQ_CLSTLINK;
  msg.req.p1 = mode;
  msg.req.p3 = file;
  msg.req.p4 = link;
  if (snd_mbx(g.server.mbxid, &msg.hdr) != E_OK) return -1;
  // If the server answers before this call, the kernel has queued the wake-up and the sleep
  // returns at once.
  if (slp_tsk() != E_OK) return -1;
  return static_cast<INT>(msg.req.result);
}

// Reads the calling task's slot directly, without a request to the server. Outside the range of
// valid task ids the answer is 0, the same as when no error was stored.
INT pf_errnum(void) {
  ID tid = 0;
  if (get_tid(&tid) != E_OK || tid <= 0 || tid > KIT_MAX_TSK) return 0;
  return g.errnum[static_cast<std::size_t>(tid)];
}
