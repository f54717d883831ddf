// The format request. A driver with a format operation lays out its own
// medium (the SD driver follows the SD card rules); for the others the kit
// lays out the volume itself, from the driver's geometry, the option string
// and what the format-parameter hook fills in.
//
// Options (comma separated): FAT12, FAT16, FAT32; spc=N (sectors per
// cluster); bs=N (partition start: a partition table is written); label=NAME.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "kit.h"

namespace fatkit {

namespace {

// Puts a FAT volume on a drive's disk, or leaves that to the driver when it has a format
// operation. format_drive turns away drives with open files, unmounts, brings the disk's geometry
// up to date, runs builtin_format and mounts the result. builtin_format turns options and hook
// values into a Layout and settles it with size_fat and type_fits before the first write; the boot
// sector goes out last. The steps share this one static buffer, so its contents last only until
// the next step fills it.
alignas(8) u8 g_fbuf[16384];

bool ieq(const char* a, std::size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Only a is folded, so b must be given in lower case. A key with nothing after it does not match:
// "spc=" alone counts as an unknown word. vlen is set on success only.
bool prefix(const char* a, std::size_t n, const char* b, std::size_t& vlen) {
  std::size_t bl = std::strlen(b);
  if (n <= bl) return false;
  for (std::size_t i = 0; i < bl; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  vlen = n - bl;
  return true;
}

// Words the kit does not know are the parameter hook's business; without
// a hook they are refused.
Err parse_options(const char* opt, pf_format_params_t& p, bool strict) {
  if (!opt) return 0;
  std::size_t len = strnlen(opt, 256);
  if (len >= 256) return PF_ERR_EINVAL;
  std::size_t i = 0;
  while (i < len) {
    std::size_t j = i;
    while (j < len && opt[j] != ',') ++j;
    const char* w = opt + i;
    std::size_t n = j - i;
    std::size_t vl;
    if (n == 0) {
    } else if (ieq(w, n, "FAT12")) {
      p.fat_bits = 12;
    } else if (ieq(w, n, "FAT16")) {
      p.fat_bits = 16;
    } else if (ieq(w, n, "FAT32")) {
      p.fat_bits = 32;
    } else if (prefix(w, n, "spc=", vl) || prefix(w, n, "bs=", vl)) {
      bool spc = w[0] == 's' || w[0] == 'S';
      const char* v = w + (spc ? 4 : 3);
      u32 val = 0;
      for (std::size_t k = 0; k < vl; ++k) {
        // Testing val before the multiplication keeps it within 32 bits: the largest value let
        // through, 100000000, grows to at most 1000000009.
        if (v[k] < '0' || v[k] > '9' || val > 100000000u) return PF_ERR_EINVAL;
        val = val * 10 + static_cast<u32>(v[k] - '0');
      }
      if (spc) {
        // A power of two shares no bit with its predecessor: 8 & 7 is 0 and passes, 12 & 11 is 8
        // and is refused. 128 is the largest one that fits the boot sector's one-byte field.
        if (!val || val > 128 || (val & (val - 1))) return PF_ERR_EINVAL;
        p.sectors_per_cluster = static_cast<UH>(val);
      } else {
        p.boot_sector = val;
      }
    } else if (prefix(w, n, "label=", vl)) {
      if (vl > 11) return PF_ERR_EINVAL;
      std::memset(p.label, ' ', 11);
      for (std::size_t k = 0; k < vl; ++k) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(w[6 + k])));
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*+,./:;<=>?[\\]|", c)) return PF_ERR_EINVAL;
        p.label[k] = c;
      }
    } else if (strict) {
      return PF_ERR_EINVAL;
    }
    i = j + 1;
  }
  return 0;
}

// Sizes count 512-byte sectors, and start is absolute on the disk. On the medium the order is
// reserved sectors, two FATs, fixed root, clusters; FAT32 has no fixed root, so both root fields
// are 0 there.
struct Layout {
  u32 start, sectors, bits, spc, reserved, root_entries, root_secs, fatsz, clusters;
};

// A first choice by volume size: a FAT16 volume of 300000 sectors gets 8. FAT12 starts at 1 and
// relies on the doubling in builtin_format.
u32 default_spc(u32 bits, u32 sectors) {
  if (bits == 32) {
    if (sectors <= 532480) return 1;
    if (sectors <= 16777216) return 8;
    if (sectors <= 33554432) return 16;
    if (sectors <= 67108864) return 32;
    return 64;
  }
  if (bits == 16) {
    if (sectors <= 32680) return 2;
    if (sectors <= 262144) return 4;
    if (sectors <= 524288) return 8;
    if (sectors <= 1048576) return 16;
    if (sectors <= 2097152) return 32;
    if (sectors <= 4194304) return 64;
    return 128;
  }
  return 1;
}

// FAT size and cluster count for a layout, by iteration to a fixed point.
bool size_fat(Layout& l) {
  l.root_secs = (l.root_entries * 32 + kSector - 1) / kSector;
  l.fatsz = 1;
  // The FAT's size depends on the cluster count and the reverse, so the FAT grows until it covers
  // the clusters left. FAT16, 32768 sectors, spc 4, 512 root entries: a FAT of 1 sector leaves
  // 8183 clusters, which need 32; with 32, 8167 clusters remain and still need 32, so it stops.
  for (int it = 0; it < 64; ++it) {
    u64 meta = static_cast<u64>(l.reserved) + 2ull * l.fatsz + l.root_secs;
    if (meta >= l.sectors) return false;
    u32 clusters = static_cast<u32>((l.sectors - meta) / l.spc);
    // Entries 0 and 1 stand for no cluster, hence the + 2. The extra FAT12 byte covers the half
    // byte the division drops: 3973 entries take 5959.5 bytes.
    u64 bytes = (static_cast<u64>(clusters) + 2) * l.bits / 8 + (l.bits == 12 ? 1 : 0);
    u32 need = static_cast<u32>((bytes + kSector - 1) / kSector);
    if (need <= l.fatsz) {
      l.clusters = clusters;
      return true;
    }
    l.fatsz = need;
  }
  return false;
}

// FAT readers tell the type from the cluster count alone, so a count outside the range of bits
// would be read with the wrong entry width.
bool type_fits(const Layout& l) {
  if (l.bits == 12) return l.clusters >= 1 && l.clusters < 4085;
  if (l.bits == 16) return l.clusters >= 4085 && l.clusters < 65525;
  return l.clusters >= 65525 && l.clusters < 0x0ffffff5u;
}

Err zero_sectors(Disk& k, u32 first, u32 count) {
  std::memset(g_fbuf, 0, sizeof g_fbuf);
  const u32 per = static_cast<u32>(sizeof g_fbuf) / kSector;
  for (u32 s = 0; s < count; s += per)
    if (Err e = disk_write(k, first + s, std::min(per, count - s), g_fbuf)) return e;
  return 0;
}

// Packs a sector number for the partition table: head, then sector from 1 with cylinder bits 8 and
// 9 on top, then the low cylinder byte. With 255 heads and 63 sectors, 2048 gives head 32, sector
// 33, cylinder 0. Cylinders past 1023 do not fit and get a fixed marker.
void chs(u32 lba, u32 heads, u32 spt, u8* out) {
  u32 cyl = lba / (spt * heads);
  if (cyl > 1023) {
    out[0] = 0xfe;
    out[1] = 0xff;
    out[2] = 0xff;
    return;
  }
  out[0] = static_cast<u8>((lba / spt) % heads);
  out[1] = static_cast<u8>((lba % spt + 1) | ((cyl >> 2) & 0xc0));
  out[2] = static_cast<u8>(cyl);
}

Err builtin_format(Drive& d, Disk& k, const char* options) {
  const blkdrv_disk_info& info = k.info;
  if (info.media_attr & BLKDRV_MEDIA_WP) return PF_ERR_EROFS;
  pf_format_params_t p{};
  p.sectors = info.total_sectors;
  p.last_sector = info.total_sectors ? info.total_sectors - 1 : 0;
  p.heads = info.heads ? info.heads : 255;
  p.sectors_per_track = info.sectors_per_track ? info.sectors_per_track : 63;
  // 0xffff means not chosen, for the cluster size and the partition type alike; the tests below
  // depend on it.
  p.sectors_per_cluster = 0xffff;
  p.part_type = 0xffff;
  std::memcpy(p.label, "NO NAME    ", 11);
  if (Err e = parse_options(options, p, hooks.format_param == nullptr)) return e;
  // The hook runs after the options, so it sees their values in p and can override them. The size
  // it gets is in MiB, 2048 sectors each.
  if (hooks.format_param && hooks.format_param(info.total_sectors / 2048, options ? options : "", &p) < 0) {
    log("prfile2: drive %c: format refused", 'A' + drive_index(d));
    return PF_ERR_EINVAL;
  }
  Layout l{};
  l.start = p.boot_sector ? p.boot_sector : p.first_sector;
  if (l.start >= info.total_sectors) return PF_ERR_EINVAL;
  l.sectors = std::min(p.sectors, info.total_sectors - l.start);
  if (p.boot_sector && p.sectors == info.total_sectors) l.sectors = info.total_sectors - l.start;
  l.bits = p.fat_bits;
  // An explicit FAT width wins, then the partition type, then the volume's size.
  if (!l.bits && p.part_type != 0xffff) l.bits = p.part_type == 1 ? 12 : (p.part_type == 4 || p.part_type == 6) ? 16 : 32;
  if (!l.bits) l.bits = l.sectors < 8400 ? 12 : l.sectors < 1048576 ? 16 : 32;
  // The 32 sectors of FAT32 hold the boot sector, FSInfo at 1 and their copies at 6 and 7.
  l.reserved = p.reserved ? p.reserved : (l.bits == 32 ? 32 : 1);
  l.root_entries = l.bits == 32 ? 0 : (p.root_entries ? p.root_entries : 512);
  bool spc_given = p.sectors_per_cluster != 0xffff && p.sectors_per_cluster != 0;
  l.spc = spc_given ? p.sectors_per_cluster : default_spc(l.bits, l.sectors);
  bool ok = false;
  // Only a cluster size picked here may grow. FAT12 on 8000 sectors has 7919 clusters at spc 1,
  // too many; at spc 2 it has 3971 and fits. Too few clusters cannot be mended this way and end in
  // the refusal below.
  for (;;) {
    ok = size_fat(l) && type_fits(l);
    if (ok || spc_given) break;
    // Too many clusters for the FAT width: bigger clusters.
    if (l.bits != 32 && l.clusters >= (l.bits == 12 ? 4085u : 65525u) && l.spc < 128) {
      l.spc *= 2;
      continue;
    }
    break;
  }
  if (!ok) {
    log("prfile2: drive %c: FAT%u does not fit %u sectors", 'A' + drive_index(d), l.bits, l.sectors);
    return PF_ERR_EINVAL;
  }
  u32 serial = p.serial;
  if (!serial) {
    u16 t, dt;
    u8 cs;
    now_stamp(t, dt, cs);
    serial = (static_cast<u32>(dt) << 16 | t) + cs;
  }
  u8 part_type = p.part_type != 0xffff ? static_cast<u8>(p.part_type)
                 : l.bits == 12 ? 0x01 : l.bits == 16 ? (l.sectors < 65536 ? 0x04 : 0x06) : 0x0b;
  u32 root_cluster_secs = l.bits == 32 ? l.spc : 0;
  // The boot sector is zeroed first and written last: a cut in between
  // leaves a medium that reads as unformatted, not a half volume.
  u32 meta = l.reserved + 2 * l.fatsz + l.root_secs + root_cluster_secs;
  // Zeros mean free clusters in the FATs and end of directory in the root, so later only the first
  // sector of each FAT needs writing. For FAT32 the range takes in cluster 2, the root.
  if (Err e = zero_sectors(k, l.start, meta)) return e;
  if (l.start > 0) {
    u8* m = g_fbuf;
    std::memset(m, 0, kSector);
    // The first of four table entries; the other three stay zero, which marks them empty.
    u8* pe = m + 446;
    pe[0] = 0x00;
    chs(l.start, p.heads, p.sectors_per_track, pe + 1);
    pe[4] = part_type;
    chs(l.start + l.sectors - 1, p.heads, p.sectors_per_track, pe + 5);
    wr32(pe + 8, l.start);
    wr32(pe + 12, l.sectors);
    m[510] = 0x55;
    m[511] = 0xaa;
    if (Err e = disk_write(k, 0, 1, m)) return e;
  }
  u8 media = 0xf8;
  // Both copies get the same reserved entries: the media byte fills the low end of entry 0, and
  // entry 1 is an end mark. Three bytes hold the pair for FAT12, four for FAT16, eight for FAT32.
  for (u32 f = 0; f < 2; ++f) {
    u8* s = g_fbuf;
    std::memset(s, 0, kSector);
    s[0] = media;
    s[1] = 0xff;
    s[2] = 0xff;
    if (l.bits >= 16) s[3] = 0xff;
    if (l.bits == 32) {
      s[3] = 0x0f;
      wr32(s + 4, 0x0fffffff);
      wr32(s + 8, 0x0fffffff);  // the root directory's cluster
    }
    if (Err e = disk_write(k, l.start + l.reserved + f * l.fatsz, 1, s)) return e;
  }
  // The boot sector.
  u8 bs[kSector];
  std::memset(bs, 0, kSector);
  bs[0] = 0xeb;
  // The jump lands just past the fields below: 2 + 0x58 is 90, or 64 + 26 for FAT32; 2 + 0x3c is
  // 62, or 36 + 26 otherwise.
  bs[1] = l.bits == 32 ? 0x58 : 0x3c;
  bs[2] = 0x90;
  std::memcpy(bs + 3, "MSWIN4.1", 8);
  wr16(bs + 11, kSector);
  bs[13] = static_cast<u8>(l.spc);
  wr16(bs + 14, l.reserved);
  bs[16] = 2;
  wr16(bs + 17, l.root_entries);
  // Just one of the two total fields is filled; the other stays 0, which sends readers to the one
  // in use.
  if (l.sectors < 65536 && l.bits != 32) wr16(bs + 19, l.sectors);
  else wr32(bs + 32, l.sectors);
  bs[21] = media;
  wr16(bs + 24, p.sectors_per_track);
  wr16(bs + 26, p.heads);
  wr32(bs + 28, l.start);
  // The label is padded with spaces to its 11 bytes.
  u32 ext;
  if (l.bits == 32) {
    wr32(bs + 36, l.fatsz);
    wr32(bs + 44, 2);
    wr16(bs + 48, 1);
    wr16(bs + 50, 6);
    ext = 64;
  } else {
    wr16(bs + 22, l.fatsz);
    ext = 36;
  }
  bs[ext] = 0x80;
  bs[ext + 2] = 0x29;
  wr32(bs + ext + 3, serial);
  std::memcpy(bs + ext + 7, p.label, 11);
  std::memcpy(bs + ext + 18, l.bits == 12 ? "FAT12   " : l.bits == 16 ? "FAT16   " : "FAT32   ", 8);
  bs[510] = 0x55;
  bs[511] = 0xaa;
  // The default text stands for no label, so it gets no entry in the root directory.
  bool labelled = std::memcmp(p.label, "NO NAME    ", 11) != 0;
  if (labelled) {
    u8 ent[kSector];
    std::memset(ent, 0, kSector);
    std::memcpy(ent, p.label, 11);
    u16 t, dt;
    u8 cs;
    now_stamp(t, dt, cs);
    ent[11] = PF_ATTR_VOLUME;
    wr16(ent + 22, t);
    wr16(ent + 24, dt);
    // This holds for every width: the fixed root follows the FATs, and on FAT32, with no fixed
    // root, cluster 2 starts there.
    u32 root = l.start + l.reserved + 2 * l.fatsz;
    if (Err e = disk_write(k, root, 1, ent)) return e;
  }
  if (l.bits == 32) {
    u8 fsi[kSector];
    std::memset(fsi, 0, kSector);
    wr32(fsi, 0x41615252u);
    wr32(fsi + 484, 0x61417272u);
    // The root occupies cluster 2, so one cluster less is free and the search for free ones starts
    // at 3.
    wr32(fsi + 488, l.clusters - 1);
    wr32(fsi + 492, 3);
    wr32(fsi + 508, 0xaa550000u);
    if (Err e = disk_write(k, l.start + 1, 1, fsi)) return e;
    if (Err e = disk_write(k, l.start + 7, 1, fsi)) return e;
    if (Err e = disk_write(k, l.start + 6, 1, bs)) return e;
  }
  // Until this write succeeds the volume's first sector is still zero, so an error above leaves
  // nothing to mount.
  return disk_write(k, l.start, 1, bs);
}

}  // namespace

Err format_drive(Drive& d, const char* options) {
  if (!d.attached) return PF_ERR_ENOMEDIUM;
  int idx = drive_index(d);
  // Checked before the unmount, so a busy drive stays as it was.
  if (files_open_on(idx) != 0) return PF_ERR_EBUSY;
  if (d.mounted) unmount_drive(d, true);
  u32 disk = g.parts[d.part].disk;
  Disk& k = g.disks[disk];
  if (!k.present) return PF_ERR_ENOMEDIUM;
  u32 h = disk_handle(disk);
  if (k.tbl.ops->format) {
    if (k.tbl.ops->format(h, options ? options : "") != 0) {
      log("prfile2: drive %c: driver format failed", 'A' + idx);
      return PF_ERR_EIO;
    }
  } else {
    // The kit's own layout starts from the whole disk's geometry, so just the partition with index
    // 0 may ask for it.
    if (g.parts[d.part].index != 0) return PF_ERR_EINVAL;
    // A differing counter means the medium changed since the driver's mount, and k.info may
    // describe the old one. The new geometry is stored only after all checks pass.
    if (!k.drv_mounted || k.drv_counter != k.media_counter) {
      if (k.tbl.ops->mount && k.tbl.ops->mount(h) != 0) return PF_ERR_EIO;
      blkdrv_disk_info info{};
      if (!k.tbl.ops->get_info || k.tbl.ops->get_info(h, &info) != 0) return PF_ERR_EIO;
      if (info.bytes_per_sector != kSector) return PF_ERR_ESECTOR;
      k.info = info;
      k.drv_mounted = true;
      k.drv_counter = k.media_counter;
    }
    if (Err e = builtin_format(d, k, options)) return e;
  }
  // The medium now holds another volume: mount it afresh.
  k.media_counter += 2;
  // An error from here comes after the medium has already been rewritten.
  return mount_drive(d);
}

}  // namespace fatkit
