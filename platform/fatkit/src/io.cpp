// Sector transfers through the block driver of a disk.
#include <cstdarg>
#include <cstdio>

#include "kit.h"

namespace fatkit {

// Carries sector transfers from the kit to a disk's block driver and formats log lines for the
// print hook. dev_read and dev_write serve a mounted drive and check the volume's bounds, then go
// through disk_read and disk_write, which check the disk's bounds and call the driver. Mounting
// and formatting use the disk_ pair directly, as no volume bounds exist yet.
void log(const char* fmt, ...) {
  if (!hooks.print) return;
  char line[200];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 199 characters and the terminator.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  hooks.print(line);
}

namespace {

// The index comes from the address, so k must be the element in g.disks itself, not a copy.
u32 handle_of(Disk& k) { return disk_handle(static_cast<u32>(&k - g.disks.data())); }

bool in_disk(const Disk& k, u32 sector, u32 count) {
  // The sum is taken in 64 bits: sector 0xffffffff with count 2 would wrap to 1 in 32 bits and
  // pass. A count of 0 is refused.
  u64 end = static_cast<u64>(sector) + count;
  return count > 0 && end <= k.info.total_sectors;
}

// Transfers never leave the mounted volume: a damaged boot sector or a bad
// cluster number must not turn into a write elsewhere on the medium.
bool in_volume(const Drive& d, u32 sector, u32 count) {
  u64 end = static_cast<u64>(sector) + count;
  return count > 0 && sector >= d.v.first && end <= static_cast<u64>(d.v.first) + d.v.sectors;
}

}  // namespace

Err disk_read(Disk& k, u32 sector, u32 count, u8* buf) {
  if (!k.present) return PF_ERR_ENOMEDIUM;
  if (!in_disk(k, sector, count) || !k.tbl.ops || !k.tbl.ops->pread) return PF_ERR_EIO;
  UW done = 0;
  INT r = k.tbl.ops->pread(handle_of(k), buf, sector, count, &done);
  // A driver that reports success but moved fewer sectors counts as failed.
  if (r != 0 || done != count) {
    log("prfile2: read of %u sectors at %u failed (%d, %u done)", count, sector, r, done);
    return PF_ERR_EIO;
  }
  return 0;
}

Err disk_write(Disk& k, u32 sector, u32 count, const u8* buf) {
  if (!k.present) return PF_ERR_ENOMEDIUM;
  if (!in_disk(k, sector, count) || !k.tbl.ops || !k.tbl.ops->pwrite) return PF_ERR_EIO;
  if (k.info.media_attr & BLKDRV_MEDIA_WP) return PF_ERR_EROFS;
  UW done = 0;
  INT r = k.tbl.ops->pwrite(handle_of(k), buf, sector, count, &done);
  if (r != 0 || done != count) {
    log("prfile2: write of %u sectors at %u failed (%d, %u done)", count, sector, r, done);
    return PF_ERR_EIO;
  }
  return 0;
}

Err dev_read(Drive& d, u32 sector, u32 count, u8* buf) {
  if (!in_volume(d, sector, count)) return damage(d, "transfer outside the volume");
  return disk_read(disk_of(d), sector, count, buf);
}

Err dev_write(Drive& d, u32 sector, u32 count, const u8* buf) {
  // Tested before the bounds, so a volume already marked damaged answers read-only whatever the
  // sector.
  if (d.v.read_only || d.v.damaged) return PF_ERR_EROFS;
  if (!in_volume(d, sector, count)) return damage(d, "transfer outside the volume");
  return disk_write(disk_of(d), sector, count, buf);
}

}  // namespace fatkit
