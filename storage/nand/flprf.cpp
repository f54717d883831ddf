// NAND block drivers: drive A on the stg partition (slot 0) and drive G on
// stg2 (slot 6). The FAT kit's operations map onto the translation layer;
// the FAT32 FSInfo sector is kept in RAM and reaches the NAND only every
// 101st write, on flush, on cache switch-off and on eject.
#include <cstdlib>
#include <cstring>

#include "ff_switch.h"
#include "nand_internal.h"
#include "drv_stats.h"
#include "fsi_cache.h"
#include "kit_cache.h"
#include "stg_util.h"
#include "storage/fat_format.h"
#include "storage/sdprf.h"
#include "storage/storage.h"
#include "sys/bootopt.h"
#include "sys/memmap.h"

namespace {

// Serves two NAND partitions to the FAT kit and the card manager from one context per drive, with
// templates fixing the drive number in callbacks that have no argument for it. flprf_init has to
// run first: it fills the context and opens the kit's disk and partition. flprf_media_change then
// tells the kit about the medium and has flprf_probe_type find the partition type and the boot
// sector, from which the place of the FSInfo sector is worked out. The kit's transfers pass
// through the FSInfo cache, the card manager's go straight to the translation layer, and
// write-backs of the cached sector are posted to the flusher.
constexpr UW kSector = 512;
constexpr UW kFsiAbsorb = 100;
constexpr int kDrives = 2;

struct Ctx {
  void* sbuf;
  void* sbuf_raw;
  void* pdesc;
  void* pdesc_raw;
  UB sector[512];
  // Boot sector copy from the last probe. fsi_sector and dev_boot_sector use it without reading
  // the NAND, so a format has to be followed by a new probe.
  UB boot[512];
  blkdrv_ops ops;
  blkdrv_bind_rec bind;
  UW disk;
  UW part;
  pf_drive_rec drv;
  pf_cache_cfg cache;
  stg::FsiCache fsi;
  UW fsi_was_on;  // the cache state at the last eject, for the next insert
  sdprf_stat_t stat;
  INT slot;
  INT nftl_part;
  // Each drive its own write-back record: a post for one drive must not
  // redirect the other's pending write-back.
  flusher_req_t flush_req;
};

// Static storage, because the kit and the flusher are given addresses inside these records
// (operations, drive record, cached sector).
Ctx g_ctx[kDrives];

Ctx* ctx(int drive) { return drive >= 0 && drive < kDrives ? &g_ctx[drive] : nullptr; }
nand_host_t* host() { return nand_get_host(); }
bool nand_present() { return host() != nullptr && host()->known != 0; }
char letter(int drive) { return drive == 0 ? 'a' : 'g'; }

UW now_ms() { return stg::now_ms(); }

void count_stats(Ctx* c, bool write, UW sectors, UW start_ms) { stg::count_transfer(&c->stat, write, sectors, start_ms); }

// Offset 28 of a boot sector holds the number of sectors before the volume, and FSInfo is the
// sector after the boot sector: a volume starting at sector 56 has it at 57. The result counts
// from the start of the partition, as the kit's sector numbers do.
UW fsi_sector(const Ctx* c) { return stg::get32(c->boot + 28) + 1; }

// Turns the translation layer's result into 0 or -1. A failed transfer returns before the
// statistics, so these count completed requests only.
INT part_write(Ctx* c, const UB* buf, UW sector, UW count) {
  UW start = now_ms();
  INT r = nftl_api_write(c->nftl_part, buf, sector, count);
  if (r < 0) return -1;
  count_stats(c, true, count, start);
  return 0;
}

INT part_read(Ctx* c, UB* buf, UW sector, UW count) {
  UW start = now_ms();
  INT r = nftl_api_read(c->nftl_part, buf, sector, count);
  if (r < 0) return -1;
  count_stats(c, false, count, start);
  return 0;
}

void post_writeback(int drive, INT in_handler) {
  Ctx* c = ctx(drive);
  c->flush_req.slot = c->slot;
  // The request carries the address of the cached sector, not its bytes.
  c->flush_req.buffer = reinterpret_cast<VP_INT>(c->fsi.data);
  c->flush_req.sector = static_cast<VP_INT>(fsi_sector(c));
  c->flush_req.count = 1;
  flusher_post(&c->flush_req, in_handler);
}

INT fsi_cache_set(int drive, INT on) {
  Ctx* c = ctx(drive);
  if (!c) return -1;
  if (on) {
    c->fsi.enable();
    return 0;
  }
  // The callback posts the write-back before the cached data is given up; sns_ctx() picks the post
  // form that the calling context allows.
  c->fsi.disable([&] { post_writeback(drive, sns_ctx() ? 1 : 0); });
  return 0;
}

// ------------------------------------------------------------------ kit operations

template <int kDrive>
INT bind_op(pdm_disk_tbl* tbl, UW ext) {
  Ctx* c = ctx(kDrive);
  if (!tbl) return -1;
  tbl->ops = &c->ops;
  tbl->ext = ext;
  return 0;
}

INT kit_init(UW disk) {
  if (disk == 0) return -1;
  pdm_media_inserted(disk);
  return 0;
}

template <int kDrive>
INT kit_final(UW disk) {
  if (disk == 0) return -1;
  pdm_media_ejected(disk);
  // Back to the state flprf_init sets: no letter and no attached bit, so later media changes and
  // formats skip the unmount.
  ctx(kDrive)->drv.drive_letter = 0;
  ctx(kDrive)->drv.status = 0;
  return 0;
}

INT kit_mount(UW disk) { return disk == 0 ? -1 : 0; }

template <int kDrive>
INT kit_pread(UW disk, UB* buf, UW sector, UW count, UW* done) {
  Ctx* c = ctx(kDrive);
  if (!nand_present() || !disk || !buf || !done) return -1;
  flusher_set_busy(c->slot, 1);
  INT r = 0;
  // Only a single-sector read of FSInfo is answered from RAM, which may be newer than the NAND; a
  // longer read starting there goes to the NAND.
  if (c->fsi.on && c->fsi.valid && sector == fsi_sector(c) && count == 1) {
    c->fsi.copy_out(buf);
    *done = count;
  } else {
    *done = 0;
    r = part_read(c, buf, sector, count);
    if (r == 0) *done = count;
  }
  // With the cache on, the slot is stamped at the end of the transfer, so its idle time is counted
  // from here. With the cache off there is nothing to write back and the stamp stays cleared.
  flusher_set_busy(c->slot, c->fsi.on ? 0 : 1);
  return r;
}

template <int kDrive>
INT kit_pwrite(UW disk, const UB* buf, UW sector, UW count, UW* done) {
  Ctx* c = ctx(kDrive);
  if (!nand_present() || !disk || !buf || !done) return -1;
  flusher_set_busy(c->slot, 1);
  INT r = 0;
  bool through = true;
  if (c->fsi.on && sector == fsi_sector(c)) {
    // The RAM copy is updated even when the write also goes through, so later reads from the cache
    // match the NAND. Counts 0 to 99 stay in RAM; at 100 the write goes through and counting
    // restarts. A request of several sectors goes through at once, since the cache holds just one.
    const UW before = c->fsi.store(buf);
    if (before < kFsiAbsorb && count == 1) {
      through = false;
      *done = count;
    } else {
      c->fsi.count = 0;
    }
  }
  if (through) {
    *done = 0;
    r = part_write(c, buf, sector, count);
    if (r == 0) *done = count;
  }
  flusher_set_busy(c->slot, c->fsi.on ? 0 : 1);
  return r;
}

template <int kDrive>
INT kit_get_info(UW disk, blkdrv_disk_info* info) {
  Ctx* c = ctx(kDrive);
  if (!nand_present() || !nftl_api_is_init(c->nftl_part) || !disk || !info) return -1;
  UW total = nftl_api_get_sectors(c->nftl_part);
  std::memset(info, 0, sizeof *info);
  info->total_sectors = total;
  // One cylinder is 16 x 63 = 1008 sectors, rounded down: 262144 sectors give 260 cylinders, and
  // the 64 left over appear only in total_sectors.
  info->cylinders = static_cast<UH>(total / 1008);
  info->heads = 16;
  info->sectors_per_track = 63;
  info->bytes_per_sector = kSector;
  info->media_attr = 8;
  info->format_param = 0;
  return 0;
}

INT write_cb_drive(int drive, const UB* buf, UW sector, UW count) { return part_write(ctx(drive), buf, sector, count); }
template <int kDrive>
INT write_cb(const UB* buf, UW sector, UW count) {
  return write_cb_drive(kDrive, buf, sector, count);
}

// Lays out and writes a whole partition: choose the FAT type, place the volume, clear the start,
// then write MBR, FATs and boot sectors. Each step runs only if the earlier ones succeeded. The
// caller unmounts before and probes after.
INT format(int drive, const char* options) {
  Ctx* c = ctx(drive);
  if (!nand_present() || !nftl_api_is_init(c->nftl_part)) return -1;
  const UW total = nftl_api_get_sectors(c->nftl_part);
  fat_format_params_t p;
  std::memset(&p, 0, sizeof p);
  p.medium = drive == 0 ? FAT_MEDIUM_NAND1 : FAT_MEDIUM_NAND2;
  // The choice of type counts the clusters of the partition's real sectors:
  // whole MiB would lose drive G's last half MiB and pick a FAT12 that its
  // real cluster count does not fit.
  p.first_sector = 0;
  p.last_sector = total - 1;
  if (fat_select_format(total / 2048, options ? options : "", &p) != 0) return -1;
  const bool fat32 = p.fat_bits == 32;
  // Counts clusters over the whole partition, because the volume's start is not known yet: it
  // depends on this FAT size.
  p.sectors_per_fat = fat_size_nand(p.fat_bits, total / p.sectors_per_cluster, p.sectors_per_cluster);
  const UW spc = p.sectors_per_cluster;
  UW first;
  if (p.reserved != 0) {
    first = p.reserved;
  } else {
    // The data area starts on a cluster boundary.
    UW a = (fat32 ? 32u : 17u) + 2 * p.sectors_per_fat;
    first = (a + spc - 1) / spc * spc + spc - a;
  }
  p.first_sector = first;
  p.last_sector = total - 1;
  p.sectors = p.last_sector - first + 1;
  p.heads = 16;
  p.sectors_per_track = 63;
  void* buf = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&buf, &raw, 16 * 1024, 8, 1) != 0) {
    printk("get_align_buf() failed for fl%dprf_format() buffer", drive + 1);
    return -1;
  }
  auto* b = static_cast<UB*>(buf);
  // The formatter's write callback has no drive argument, so each drive needs its own instance.
  fat_write_cb_t write = drive == 0 ? write_cb<0> : write_cb<1>;
  INT result = 0;
  fat_build_boot_sector(&p, b);
  const UW reserved = p.reserved ? p.reserved : (fat32 ? 32u : 1u);
  const UW end = p.first_sector + reserved + 2 * p.sectors_per_fat;
  std::memset(b, 0, 16 * 1024);
  // Clears from sector 0, 32 sectors (the 16 KB buffer) at a time, the last piece cut to fit; an
  // end of 288 takes nine writes. This wipes the old MBR, so the new one has to be written
  // afterwards.
  for (UW s = 0; s < end && result == 0; s += 32) {
    UW n = end - s < 32 ? end - s : 32;
    if (write(b, s, n) < 0) result = -1;
  }
  if (result == 0) {
    fat_build_mbr(&p, b);
    if (write(b, 0, 1) < 0) result = -1;
  }
  if (result == 0) {
    fat_build_boot_sector(&p, b);
    if (fat_create_fat(&p, b, write) < 0) result = -1;
  }
  if (result == 0 && fat_write_boot_sectors(&p, write) < 0) result = -1;
  // Reached on success and on write errors alike, so the buffer is given back either way; a failed
  // release turns a finished format into -1.
  if (rel_align_buf(raw, 1) != 0) {
    printk("rel_align_buf() failed for fl%dprf_format() buffer", drive + 1);
    result = -1;
  }
  return result;
}

template <int kDrive>
INT kit_format(UW, const char* options) {
  return format(kDrive, options);
}

// ------------------------------------------------------------------ device operations

template <int kDrive>
INT dev_read(UB* buf, UW sector, UW count) {
  return nand_present() ? part_read(ctx(kDrive), buf, sector, count) : -1;
}
template <int kDrive>
INT dev_write(const UB* buf, UW sector, UW count) {
  return nand_present() ? part_write(ctx(kDrive), buf, sector, count) : -1;
}
template <int kDrive>
INT dev_stat_enable(VP_INT on) {
  Ctx* c = ctx(kDrive);
  if (on) {
    // Switching on clears the counters even if they were already running. dev_stat_get refuses
    // once they are off, so read them first.
    std::memset(&c->stat, 0, sizeof c->stat);
    c->stat.on = 1;
  } else {
    c->stat.on = 0;
  }
  return 0;
}
template <int kDrive>
INT dev_stat_get(VP_INT out) {
  Ctx* c = ctx(kDrive);
  if (!c->stat.on || out == 0) return -1;
  std::memcpy(reinterpret_cast<sdprf_stat_t*>(out), &c->stat, sizeof c->stat);
  return 0;
}
template <int kDrive>
INT dev_locked_write(const UB* buf, UW sector, UW count) {
  Ctx* c = ctx(kDrive);
  // Fails while the cache has no mutex. The write goes past the cache, so even the FSInfo sector
  // reaches the translation layer.
  if (c->fsi.mtx == 0) return -1;
  stg::MutexGuard lock(c->fsi.mtx);
  return part_write(c, buf, sector, count);
}
template <int kDrive>
INT dev_cache_set(INT on) {
  return fsi_cache_set(kDrive, on);
}
template <int kDrive>
INT dev_cache_state(void) {
  return ctx(kDrive)->fsi.on ? 1 : 0;
}
template <int kDrive>
INT dev_free_space(void) {
  Ctx* c = ctx(kDrive);
  const INT type = host() ? host()->part_type[kDrive] : 0;
  // Types 11 and 12 are the two FAT32 partition types; other volumes have no FSInfo count. -1
  // means that the device has no answer of its own.
  if (!nand_present() || !c->fsi.on || (type != 11 && type != 12) || !c->fsi.valid) return -1;
  return c->fsi.free_clusters();
}
template <int kDrive>
INT dev_fsi_flush(INT in_handler) {
  return flprf_fsinfo_flush(kDrive, in_handler);
}
template <int kDrive>
INT dev_boot_sector(UB* buf) {
  if (!buf) return -1;
  std::memcpy(buf, ctx(kDrive)->boot, kSector);
  return 0;
}

template <int kDrive>
void fill_ops(Ctx* c) {
  // The same function serves mount and unmount, as both only check the disk handle.
  c->ops = blkdrv_ops{kit_init,         kit_final<kDrive>,  kit_mount,          kit_mount,
                      kit_format<kDrive>, kit_pread<kDrive>, kit_pwrite<kDrive>, kit_get_info<kDrive>};
  c->bind.bind = bind_op<kDrive>;
  c->bind.ext = 0;
}

void setup_cache(Ctx* c, int drive) {
  static constexpr UW kDefaults[4] = {32, 32, 4, 8};
  stg::KitCache a{};
  // A failed allocation is only reported, and start-up goes on with whatever pointers came back.
  if (!stg::setup_kit_cache("flprf2_cache", kDefaults, &a, &c->cache))
    printk("fl%dprf_init() - get_align_buf failed!", drive + 1);
  c->sbuf = a.sbuf;
  c->sbuf_raw = a.sbuf_raw;
  c->pdesc = a.pdesc;
  c->pdesc_raw = a.pdesc_raw;
  printk("fl%dprf2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d", drive + 1,
         static_cast<int>(c->cache.fat_pages), static_cast<int>(c->cache.data_pages),
         static_cast<int>(c->cache.fat_buf), static_cast<int>(c->cache.data_buf));
}

}  // namespace

pf_drive_rec* flprf_init(INT drive);

pf_drive_rec* fl1prf_init(void) { return flprf_init(0); }
pf_drive_rec* fl2prf_init(void) { return flprf_init(1); }

// Meant to run once per drive: the clear below drops the handles and buffer pointers of an earlier
// call without releasing them. Failures to open are printed, and the record is still returned.
pf_drive_rec* flprf_init(INT drive) {
  Ctx* c = ctx(drive);
  if (!c) return nullptr;
  printk("Initialize FL%d block driver ...", static_cast<int>(drive + 1));
  std::memset(c, 0, sizeof *c);
  c->slot = drive == 0 ? SCM_SLOT_NAND : SCM_SLOT_NAND2;
  c->nftl_part = drive == 0 ? NP_STG : NP_STG2;
  // The bind record must be complete before pdm_open_disk is given it, since the kit gets its
  // operations through it.
  if (drive == 0) fill_ops<0>(c);
  else fill_ops<1>(c);
  if (pdm_open_disk(&c->bind, &c->disk) < 0) printk("pdm_open_disk failed");
  if (pdm_open_partition(c->disk, 0, &c->part) < 0) printk("pdm_open_partition failed");
  setup_cache(c, drive);
  c->drv.part_handle = c->part;
  c->drv.cache = &c->cache;
  c->drv.drive_letter = 0;
  c->drv.status = 0;
  c->drv.self = &c->drv;
  c->drv.rsv = 0;
  return &c->drv;
}

// Sets these ten entries and leaves the rest of the device record as it was. A drive other than 0
// gets drive G's functions.
void flprf_fill_device(int drive, scardmgr_dev_t* dev) {
  if (drive == 0) {
    dev->read = dev_read<0>;
    dev->write = dev_write<0>;
    dev->stat_enable = dev_stat_enable<0>;
    dev->stat_get = dev_stat_get<0>;
    dev->locked_write = dev_locked_write<0>;
    dev->cache_set = dev_cache_set<0>;
    dev->cache_state = dev_cache_state<0>;
    dev->free_space = dev_free_space<0>;
    dev->fsi_flush = dev_fsi_flush<0>;
    dev->boot_sector = dev_boot_sector<0>;
  } else {
    dev->read = dev_read<1>;
    dev->write = dev_write<1>;
    dev->stat_enable = dev_stat_enable<1>;
    dev->stat_get = dev_stat_get<1>;
    dev->locked_write = dev_locked_write<1>;
    dev->cache_set = dev_cache_set<1>;
    dev->cache_state = dev_cache_state<1>;
    dev->free_space = dev_free_space<1>;
    dev->fsi_flush = dev_fsi_flush<1>;
    dev->boot_sector = dev_boot_sector<1>;
  }
}

// Leaves its result in the host's part_type, 0 for an unreadable or unknown medium; the return
// value is 0 in every case.
INT flprf_probe_type(INT drive) {
  Ctx* c = ctx(drive);
  nand_host_t* h = host();
  if (!c || !nand_present()) return 0;
  // A reference into the host record, so each assignment below is seen by flprf_part_type at once.
  INT& type = h->part_type[drive];
  if (nftl_api_read(c->nftl_part, c->sector, 0, 1) < 0) {
    type = 0;
    return 0;
  }
  if (c->sector[510] != 0x55 || c->sector[511] != 0xaa) {
    std::memset(c->sector, 0, sizeof c->sector);
    type = 0;
    return 0;
  }
  type = fat_detect_type(c->sector);
  if (type != 0) {
    std::memcpy(c->boot, c->sector, kSector);
    // Sector 0 is itself a boot sector, so the volume has no partition table. Clearing the scratch
    // makes the start read below 0, which skips the second read.
    std::memset(c->sector, 0, sizeof c->sector);
  } else {
    // Sector 0 is an MBR: the first table entry begins at 446, with its type at byte 450 and its
    // start sector at 454.
    type = c->sector[450];
  }
  UW start = stg::get32(c->sector + 454);
  if (start != 0) {
    if (nftl_api_read(c->nftl_part, c->boot, start, 1) < 0) {
      type = 0;
      return 0;
    }
    if (type == 0) type = fat_detect_type(c->boot);
  }
  return 0;
}

// Handles insertion and removal alike, telling them apart by the present state of the translation
// layer and the host rather than by an argument.
INT flprf_media_change(INT drive) {
  Ctx* c = ctx(drive);
  if (!c) return -1;
  auto unmount = [&] {
    if (c->drv.status & PF_DRV_ATTACHED) {
      if (pf_unmount(static_cast<UB>(letter(drive)), 1) < 0) printk("pf_unmount failed");
    }
  };
  if (!nftl_api_is_init(c->nftl_part)) {
    unmount();
    pdm_media_ejected(c->disk);
    return 0;
  }
  if (nand_present()) {
    pdm_media_inserted(c->disk);
    flprf_probe_type(drive);
    // Each drive gets its own state back, and only a FAT32 volume has an
    // FSInfo sector to cache (elsewhere that sector belongs to the FAT).
    const INT type = flprf_part_type(drive);
    if (c->fsi_was_on && (type == SCM_PT_FAT32 || type == SCM_PT_FAT32_LBA)) fsi_cache_set(drive, 1);
    return 0;
  }
  unmount();
  pdm_media_ejected(c->disk);
  // Has to be noted before the switch-off below, which changes the state being saved.
  c->fsi_was_on = c->fsi.on;
  if (c->fsi.on) fsi_cache_set(drive, 0);
  return 0;
}

INT flprf_format_cmd(INT drive, const char* options) {
  Ctx* c = ctx(drive);
  if (!c) return -1;
  // Slot 0 gives 'a' and slot 6 gives 'g', the same letters as letter().
  if (c->drv.status & PF_DRV_ATTACHED) pf_unmount(static_cast<UB>('a' + c->slot), 1);
  INT r = format(drive, options);
  if (r != 0) printk("pf_format failed");
  // Done after a failed format too, so that type and boot sector copy follow what is now on the
  // NAND.
  pdm_media_inserted(c->disk);
  flprf_probe_type(drive);
  return r;
}

// 0 means that nothing was waiting or that the write-back was posted, not that the sector has
// reached the NAND.
INT flprf_fsinfo_flush(INT drive, INT in_handler) {
  Ctx* c = ctx(drive);
  if (!c) return -1;
  if (!c->fsi.dirty) return 0;
  post_writeback(drive, in_handler);
  c->fsi.settled();
  return 0;
}

INT flprf_part_type(INT drive) {
  nand_host_t* h = host();
  return h && drive >= 0 && drive < kDrives ? h->part_type[drive] : 0;
}

// Returns 0 even when there is no host or the drive is out of range and nothing was stored.
INT flprf_set_part_type(INT drive, INT type) {
  nand_host_t* h = host();
  if (h && drive >= 0 && drive < kDrives) h->part_type[drive] = type;
  return 0;
}

// The table stays owned by the drive's context. Before flprf_init its entries are null and the
// disk handle is 0.
const blkdrv_ops* flprf_kit_ops(INT drive, UW* disk) {
  Ctx* c = ctx(drive);
  if (!c) return nullptr;
  if (disk) *disk = c->disk;
  return &c->ops;
}
