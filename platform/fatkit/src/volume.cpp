// Drives and volumes: attach, mount and unmount, boot-sector checks, FSInfo,
// drive information and write-back.
#include <algorithm>

#include "kit.h"

namespace fatkit {

namespace {

// Zero needs its own test: 0 & (0 - 1) is 0 and would pass. For 8, 8 & 7 is 0; for 6, 6 & 5 leaves
// 4.
bool power_of_two(u32 v) { return v && !(v & (v - 1)); }

// The type decides which table entries count towards a partition index, nothing more. The FAT
// width comes from the boot sector, so an entry of type 0x0b over a FAT16 boot sector still mounts
// as FAT16.
bool fat_part_type(u8 t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0b || t == 0x0c || t == 0x0e; }

// The minimal shape of a FAT boot sector (its fields are checked in full
// when the volume is mounted).
bool looks_like_boot_sector(const u8* s) {
  if (s[510] != 0x55 || s[511] != 0xaa) return false;
  if (s[0] != 0xeb && s[0] != 0xe9) return false;
  u32 bps = rd16(s + 11);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  // Refusing zero sectors per cluster here keeps the division by spc in read_volume defined.
  if (!power_of_two(s[13]) || rd16(s + 14) == 0 || s[16] == 0) return false;
  return true;
}

// Every structural refusal gives the caller the same error number; the reason goes to the log
// alone. Returning the error lets a check log and leave in one statement.
Err bad_volume(Drive& d, const char* why) {
  log("prfile2: drive %c: no FAT volume: %s", 'A' + drive_index(d), why);
  return PF_ERR_EFORMAT;
}

// One sector buffer shared by the mount and FSInfo code. Each read replaces what it held, so
// fields must be copied out before the next disk_read or dev_read.
alignas(8) u8 g_sec[kSector];

// Reads and checks the boot sector of partition `index` of the disk.
Err read_volume(Drive& d, Disk& k, u32 index, Volume& v) {
  if (Err e = disk_read(k, 0, 1, g_sec)) return e;
  u32 start = 0, limit = k.info.total_sectors;
  // A boot sector and a partition table both end in 55 aa, so the stricter boot-sector shape is
  // tried first. A medium that matches has no table and holds a single volume, index 0.
  if (looks_like_boot_sector(g_sec)) {
    if (index != 0) return bad_volume(d, "no such partition");
  } else {
    if (g_sec[510] != 0x55 || g_sec[511] != 0xaa) return bad_volume(d, "no boot signature");
    u32 found = 0;
    bool got = false;
    for (u32 i = 0; i < 4 && !got; ++i) {
      const u8* pe = g_sec + 446 + 16 * i;
      if (pe[0] != 0x00 && pe[0] != 0x80) return bad_volume(d, "bad partition table");
      if (!fat_part_type(pe[4])) continue;
      // Counts FAT entries alone: with one foreign entry followed by two FAT ones, index 1 selects
      // the third table entry.
      if (found++ != index) continue;
      start = rd32(pe + 8);
      u32 size = rd32(pe + 12);
      // The sum is taken in 64 bits. In 32 bits a start of 0xffffff00 with a size of 0x200 would
      // wrap to 0x100 and pass.
      if (start == 0 || size == 0 || static_cast<u64>(start) + size > k.info.total_sectors)
        return bad_volume(d, "partition outside the medium");
      limit = size;
      got = true;
    }
    if (!got) return bad_volume(d, "no FAT partition");
    if (Err e = disk_read(k, start, 1, g_sec)) return e;
    if (!looks_like_boot_sector(g_sec)) return bad_volume(d, "partition without a FAT boot sector");
  }
  const u8* s = g_sec;
  u32 bps = rd16(s + 11);
  u32 spc = s[13];
  u32 reserved = rd16(s + 14);
  u32 nfats = s[16];
  u32 root_entries = rd16(s + 17);
  u32 total = rd16(s + 19) ? rd16(s + 19) : rd32(s + 32);
  u8 media = s[21];
  u32 fatsz = rd16(s + 22) ? rd16(s + 22) : rd32(s + 36);
  if (spc > 128 || bps * spc > 65536) return bad_volume(d, "bad cluster size");
  if (media != 0xf0 && media < 0xf8) return bad_volume(d, "bad media byte");
  if (nfats > 4) return bad_volume(d, "bad FAT count");
  if (total == 0 || fatsz == 0) return bad_volume(d, "zero size");
  // Boot-sector fields count the volume's own sectors, the driver counts kSector units. kk
  // converts: with 2048-byte sectors and a kSector of 512 it is 4.
  u32 kk = bps / kSector;
  if (static_cast<u64>(total) * kk > limit) return bad_volume(d, "volume larger than its medium");
  // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes, and no
  // entries (FAT32) give 0.
  u32 root_secs = (root_entries * 32 + bps - 1) / bps;
  u64 meta = static_cast<u64>(reserved) + static_cast<u64>(nfats) * fatsz + root_secs;
  // Must come before the subtraction below, which is unsigned and would wrap if the metadata were
  // larger than the volume.
  if (meta >= total) return bad_volume(d, "no data area");
  u32 clusters = static_cast<u32>((total - meta) / spc);
  if (clusters == 0) return bad_volume(d, "no clusters");
  // A FAT32 boot sector (no 16-bit FAT size) makes a FAT32 volume whatever
  // its cluster count, as other systems read it; otherwise the count
  // decides between FAT12 and FAT16.
  bool bpb32 = rd16(s + 22) == 0;
  FatType type = bpb32 ? FatType::Fat32 : clusters < 4085 ? FatType::Fat12 : FatType::Fat16;
  if (!bpb32 && clusters >= 65525) return bad_volume(d, "too many clusters for FAT16");
  if (type == FatType::Fat32 && root_entries != 0) return bad_volume(d, "FAT32 with a fixed root");
  if (type != FatType::Fat32 && root_entries == 0) return bad_volume(d, "no root directory");
  u32 bits = type == FatType::Fat12 ? 12 : type == FatType::Fat16 ? 16 : 32;
  // The FAT needs two entries more than there are clusters, as cluster numbers start at 2. One
  // 512-byte sector of FAT16 holds 256 entries and so serves at most 254 clusters.
  if (static_cast<u64>(fatsz) * bps * 8 / bits < static_cast<u64>(clusters) + 2) return bad_volume(d, "FAT too small");
  if (type == FatType::Fat32 && clusters > 0x0ffffff5u) return bad_volume(d, "too many clusters");

  // From here positions and sizes are in kSector units from the start of the disk, not of the
  // partition. A later refusal may leave v half filled; mount_drive copies it into the drive on
  // success only.
  v = Volume{};
  v.type = type;
  v.first = start;
  v.sectors = total * kk;
  v.bps = bps;
  v.k = kk;
  v.spc = spc * kk;
  v.cluster_bytes = spc * bps;
  v.num_fats = nfats;
  v.fat_start = start + reserved * kk;
  v.fat_sectors = fatsz * kk;
  v.root_entries = root_entries;
  v.root_start = v.fat_start + nfats * v.fat_sectors;
  v.root_sectors = root_secs * kk;
  v.data_start = v.root_start + v.root_sectors;
  v.clusters = clusters;
  v.media = media;
  if (type == FatType::Fat32) {
    u32 flags = rd16(s + 40);
    // Bit 7 turns mirroring off, and the low four bits then name the one FAT in use. With two
    // FATs, 0 and 1 pass and 2 is refused.
    if (flags & 0x80) {
      v.mirror = false;
      v.active_fat = flags & 0x0f;
      if (v.active_fat >= nfats) return bad_volume(d, "active FAT out of range");
    }
    if (rd16(s + 42) != 0) return bad_volume(d, "unknown FAT32 version");
    v.root_cluster = rd32(s + 44);
    if (!v.valid_cluster(v.root_cluster)) return bad_volume(d, "root cluster outside the volume");
    u32 fsi = rd16(s + 48);
    // The sector must lie in the reserved area: fsinfo_write changes it later, and a number beyond
    // that area would point into a FAT or the data.
    if (fsi != 0 && fsi != 0xffff && fsi < reserved) v.fsinfo = start + fsi * kk;
    v.serial = rd32(s + 67);
    std::memcpy(v.bs_label, s + 71, 11);
  } else {
    v.serial = rd32(s + 39);
    std::memcpy(v.bs_label, s + 43, 11);
  }
  if (v.fsinfo) {
    if (Err e = disk_read(k, v.fsinfo, 1, g_sec)) return e;
    u32 fc = rd32(g_sec + 488), nf = rd32(g_sec + 492);
    bool sig = rd32(g_sec) == 0x41615252u && rd32(g_sec + 484) == 0x61417272u && rd32(g_sec + 508) == 0xaa550000u;
    if (!sig) {
      v.fsinfo = 0;  // not an FSInfo sector: never written
    } else {
      // These fields mirror what the medium holds, so that fsinfo_write can skip an identical
      // write and fsinfo_invalidate can tell that the count already reads unknown.
      v.fsi_disk_known = true;
      v.fsi_disk_free = fc;
      v.fsi_disk_next = nf;
      // The count is a hint, and only when it is possible at all.
      if (fc <= clusters && d.fsi_trust) {
        v.free_state = FreeState::Hint;
        v.free_count = fc;
      }
      if (nf >= 2 && nf <= v.max_cluster()) v.next_free = nf;
    }
  }
  if (k.info.media_attr & BLKDRV_MEDIA_WP) v.read_only = true;
  return 0;
}

// Drives on partitions of one disk share its driver, so the driver is unmounted when the last user
// leaves. Its failure is logged at most, and drv_mounted is cleared either way.
void release_driver(Disk& k, u32 disk, bool forced) {
  if (k.drv_users > 0) --k.drv_users;
  if (k.drv_users == 0 && k.drv_mounted) {
    INT r = k.tbl.ops->unmount ? k.tbl.ops->unmount(disk_handle(disk)) : 0;
    if (r != 0 && !forced) log("prfile2: driver unmount failed (%d)", r);
    k.drv_mounted = false;
  }
}

}  // namespace

// Mounting a drive whose medium has not changed does nothing. After a change the old mount is torn
// down first, which is why use_drive can call this in the middle of a request.
Err mount_drive(Drive& d) {
  if (!d.attached) return PF_ERR_ENOMEDIUM;
  u32 disk = g.parts[d.part].disk;
  Disk& k = g.disks[disk];
  if (d.mounted && d.media_counter == k.media_counter && k.present) return 0;
  if (d.mounted) {
    // The medium changed under a mounted volume: what was cached and every
    // open file belong to the old medium.
    files_mark_stale(drive_index(d));
    cache_drop_drive(d, true);
    d.mounted = false;
    publish_state(d);
    release_driver(k, disk, true);
  }
  if (!k.present) return PF_ERR_ENOMEDIUM;
  // Skipped when another partition of the same disk has already mounted the driver for this
  // medium; k.info is then still valid.
  if (!k.drv_mounted || k.drv_counter != k.media_counter) {
    u32 h = disk_handle(disk);
    if (k.tbl.ops->mount && k.tbl.ops->mount(h) != 0) {
      log("prfile2: drive %c: driver mount failed", 'A' + drive_index(d));
      return PF_ERR_EIO;
    }
    blkdrv_disk_info info{};
    if (!k.tbl.ops->get_info || k.tbl.ops->get_info(h, &info) != 0) {
      // drv_mounted is not set yet, so release_driver would not undo the mount; each failure path
      // here has to do it itself.
      if (k.tbl.ops->unmount) k.tbl.ops->unmount(h);
      log("prfile2: drive %c: driver get_info failed", 'A' + drive_index(d));
      return PF_ERR_EIO;
    }
    if (info.bytes_per_sector != kSector) {
      if (k.tbl.ops->unmount) k.tbl.ops->unmount(h);
      log("prfile2: drive %c: sector size %u not served", 'A' + drive_index(d), info.bytes_per_sector);
      return PF_ERR_ESECTOR;
    }
    k.info = info;
    k.drv_mounted = true;
    k.drv_counter = k.media_counter;
  }
  Volume v;
  if (Err e = read_volume(d, k, g.parts[d.part].index, v)) {
    // With no other drive using the disk, a failed mount lets the driver go again; otherwise the
    // driver stays up for the others.
    if (k.drv_users == 0) {
      ++k.drv_users;
      release_driver(k, disk, true);
    }
    return e;
  }
  d.v = v;
  d.dir_ok.fill(0);
  d.mounted = true;
  ++d.mount_gen;
  d.media_counter = k.media_counter;
  d.cwd = 0;
  ++k.drv_users;
  publish_state(d);
  // The fixed FATs are small: their free count is taken at once. A FAT32
  // root chain is checked now; damage leaves the volume read-only.
  Err e = 0;
  if (v.type == FatType::Fat32) {
    u32 len, last;
    chain_walk(d, v.root_cluster, len, last);
    find_lost(d);
  } else {
    e = count_free(d);
    // A damaged FAT does not fail the mount, so that what can still be read stays reachable. The
    // search for lost clusters is skipped then.
    if (e == PF_ERR_ECORRUPT) e = 0;
    if (e == 0) find_lost(d);
  }
  publish_state(d);
  return e;
}

// Open files are committed first, then the cache is flushed and the FSInfo written, and only then
// is the cache dropped. An error does not stop the teardown: the first one is kept and returned,
// except when forced, which returns 0.
Err unmount_drive(Drive& d, bool forced) {
  if (!d.mounted) return 0;
  int idx = drive_index(d);
  if (!forced && files_open_on(idx) != 0) return PF_ERR_EBUSY;
  Err first = 0;
  for (auto& f : g.files) {
    if (!f.used || f.stale || f.drive != idx) continue;
    Err e = file_commit(f);
    if (e && !first) first = e;
    f.stale = true;
  }
  if (!d.v.read_only && !d.v.damaged && disk_of(d).present) {
    Err e = cache_flush(d);
    if (!e) e = commit_volume(d, true);
    if (e && !first) first = e;
  }
  cache_drop_drive(d, true);
  d.mounted = false;
  publish_state(d);
  release_driver(disk_of(d), g.parts[d.part].disk, forced);
  return forced ? 0 : first;
}

// A drive that is not mounted is reported, not mounted, but one whose medium changed under it is
// mounted again here. Any index in range sets out, even when an error follows.
Err use_drive(int index, Drive*& out) {
  if (index < 0 || index >= PF_MAX_DRIVES) return PF_ERR_EINVAL;
  Drive& d = g.drives[static_cast<std::size_t>(index)];
  out = &d;
  if (!d.attached || !d.mounted) return PF_ERR_ENOMEDIUM;
  Disk& k = disk_of(d);
  if (!k.present) return PF_ERR_ENOMEDIUM;
  if (d.media_counter != k.media_counter) return mount_drive(d);
  return 0;
}

Err writable(Drive& d) {
  if (d.v.damaged || d.v.read_only) return PF_ERR_EROFS;
  // A cut between a new chain and its link left clusters that no file
  // reaches: the first change gives them back, so a card that is only read
  // is never written.
  return free_lost(d);
}

// Falls back to 1980-01-01 00:00:00 without a callback or when any checked field is out of range.
// Date and time are taken together, so a good date with hour 25 is dropped as well.
void now_stamp(u16& time, u16& date, u8& cs) {
  pf_sys_date_t dt{1980, 1, 1};
  pf_sys_time_t tm{0, 0, 0, 0};
  if (hooks.datetime) {
    pf_sys_date_t a{};
    pf_sys_time_t b{};
    hooks.datetime(&a, &b);
    bool ok = a.year >= 1980 && a.year <= 2107 && a.month >= 1 && a.month <= 12 && a.day >= 1 && a.day <= 31 &&
              b.hour < 24 && b.min < 60 && b.sec < 60;
    if (ok) {
      dt = a;
      tm = b;
    }
  }
  // Seconds are stored halved and the odd one goes into cs: 33 s and 250 ms give 16 here and 100 +
  // 25 = 125 below.
  time = static_cast<u16>(tm.hour << 11 | tm.min << 5 | tm.sec / 2);
  date = static_cast<u16>((dt.year - 1980) << 9 | dt.month << 5 | dt.day);
  cs = static_cast<u8>((tm.sec % 2) * 100 + (tm.msec < 1000 ? tm.msec / 10 : 0));
}

Err fsinfo_write(Drive& d, bool exact) {
  Volume& v = d.v;
  if (!v.fsinfo || v.read_only || v.damaged) return 0;
  if (exact && v.free_state != FreeState::Exact) {
    if (Err e = count_free(d)) return e;
  }
  u32 fc = v.free_state == FreeState::Unknown ? 0xffffffffu : v.free_count;
  u32 nf = v.valid_cluster(v.next_free) ? v.next_free : 0xffffffffu;
  // A drive that does not keep its FSInfo gets "unknown" in both fields rather than values that
  // may go stale.
  if (!d.fsi_keep) fc = nf = 0xffffffffu;
  if (v.fsi_disk_known && v.fsi_disk_free == fc && v.fsi_disk_next == nf) return 0;
  if (Err e = dev_read(d, v.fsinfo, 1, g_sec)) return e;
  // The sector is read afresh so its other bytes survive, and it is left alone if the signatures
  // are gone.
  if (rd32(g_sec) != 0x41615252u || rd32(g_sec + 484) != 0x61417272u) return 0;
  wr32(g_sec + 488, fc);
  wr32(g_sec + 492, nf);
  if (Err e = dev_write(d, v.fsinfo, 1, g_sec)) return e;
  v.fsi_disk_known = true;
  v.fsi_disk_free = fc;
  v.fsi_disk_next = nf;
  d.fsic.changes = 0;
  return 0;
}

Err fsinfo_invalidate(Drive& d) {
  Volume& v = d.v;
  if (!v.fsinfo || !v.fsi_disk_known || v.fsi_disk_free == 0xffffffffu) return 0;
  if (v.free_state != FreeState::Unknown && v.free_count == v.fsi_disk_free) return 0;
  // The FAT on the medium is about to change: until the new count is
  // written the sector says "unknown", so a power cut never leaves a wrong
  // count behind.
  if (Err e = dev_read(d, v.fsinfo, 1, g_sec)) return e;
  if (rd32(g_sec) != 0x41615252u || rd32(g_sec + 484) != 0x61417272u) return 0;
  // The next-free field is left as it was, so fsi_disk_next still matches the medium.
  wr32(g_sec + 488, 0xffffffffu);
  if (Err e = dev_write(d, v.fsinfo, 1, g_sec)) return e;
  v.fsi_disk_free = 0xffffffffu;
  return 0;
}

Err commit_volume(Drive& d, bool force) {
  if (d.v.read_only || d.v.damaged) return 0;
  bool through = (d.setting & 1) != 0;
  if (force || through) {
    if (Err e = cache_flush(d)) return e;
  }
  if (d.alloc_changed) {
    // All allocation since the last call counts as one change, however many clusters it took.
    d.alloc_changed = false;
    ++d.fsic.changes;
  }
  if (d.v.type != FatType::Fat32 || !d.v.fsinfo || d.fsic.changes == 0) return 0;
  if (!d.fsi_keep || !(d.fsic.flags & PF_FSIC_WRITEBACK)) return 0;
  // Commit points write the count at once; other requests every
  // `interval` changes.
  if (!force && !(d.fsic.interval && d.fsic.changes >= d.fsic.interval)) return 0;
  if (!force && !through) {
    // The FAT must reach the medium before the count that describes it; forced and write-through
    // calls have flushed above.
    if (Err e = cache_flush(d)) return e;
  }
  return fsinfo_write(d, false);
}

}  // namespace fatkit
