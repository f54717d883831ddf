// SD block drivers of drives D and L: the FAT kit's operations, raw sector
// access for the card manager, I/O statistics, the FSInfo sector cache, the
// format check of a card and its following of insertions and removals.
#include "storage/sdprf.h"

#include <cstdlib>
#include <cstring>

#include "ff_switch.h"
#include "sd_internal.h"
#include "sdprf_internal.h"
#include "drv_stats.h"
#include "kit_cache.h"
#include "stg_util.h"
#include "storage/fat_format.h"
#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "storage/sdmmc.h"
#include "storage/sdsm.h"
#include "storage/storage.h"
#include "sys/bootopt.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace sdp {

// Moves sectors between a card and the FAT kit or raw callers, with one static context per drive
// for its mutex, bounce area, statistics and FSInfo copy. sdprf_init must run first: it registers
// the context that transfers, statistics and cache calls look up through ctx_of. A kit request may
// be served in part from the FSInfo copy; the rest goes through sector loops that cut it at DMA
// window boundaries under the drive mutex. A card event runs the format check, whose partition
// type and boot sector tell the cache where the FSInfo sector lies.
Ctx g_ctx[SDPRF_DRIVES];
// An entry stays null until sdprf_init fills it, which is how ctx_of tells an initialised drive
// from one that merely has a valid number.
Ctx* g_table[SDPRF_DRIVES] = {nullptr, nullptr, nullptr};
// Remembers across a removal whether the FSInfo cache was on, so that sdprf_card_event can turn it
// on again at the next insertion.
UW g_fsi_was_on[SDPRF_DRIVES] = {0, 0, 0};

Ctx* ctx_of(int drive) {
  if (drive < 0 || drive >= SDPRF_DRIVES) return nullptr;
  return g_table[drive];
}

// Asks the host's card-detect operation on every call, so the answer is the state at this moment
// and may change before a transfer ends.
bool card_present(int drive) {
  sdmmc_host_t* host = sdmmc_drive_host(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  return host && card && host->ops.get_cd(host, card);
}

int scm_slot(int drive) {
  switch (drive) {
    case 0: return SCM_SLOT_SD;
    case 1: return SCM_SLOT_SD2;
    default: return SCM_SLOT_SDIO;
  }
}

char letter(int drive) {
  switch (drive) {
    case 0: return 'd';
    case 1: return 'e';
    default: return 'l';
  }
}

}  // namespace sdp

using namespace sdp;

namespace {

constexpr UW kSector = 512;
constexpr UW kDefaultFatPages = 64;
constexpr UW kDefaultDataPages = 32;
constexpr UW kDefaultFatBuf = 4;
constexpr UW kDefaultDataBuf = 8;

// Block-addressed cards take the sector number itself, the others a byte offset: sector 3 becomes
// address 1536.
UW card_address(const sdmmc_card_t* card, UW sector) { return card->block_addr ? sector : sector * kSector; }

// Whole sectors from a buffer position to the next 512 KB boundary of the
// DMA window.
UW sectors_to_boundary(const void* p) {
  // The distance is measured on the address the DMA engine sees, not on the CPU pointer. A buffer
  // exactly on a boundary gets the full window of 1024 sectors; one 1280 bytes before it gets 2,
  // the remaining 256 bytes being rounded away.
  std::uintptr_t a = sdvlt_dma_addr(p);
  std::uintptr_t end = (a / SD_DMA_WINDOW + 1) * SD_DMA_WINDOW;
  return static_cast<UW>((end - a) / kSector);
}

// Zero whole sectors before the boundary means that the sector at p straddles it. A sector ending
// exactly on the boundary gives 1 and does not count as crossing.
bool crosses(const void* p) { return sectors_to_boundary(p) == 0; }

UW now_ms() { return stg::now_ms(); }

void count_stats(Ctx* c, bool write, UW sectors, UW start_ms) { stg::count_transfer(&c->stat, write, sectors, start_ms); }

// 11 and 12 are the MBR partition types of FAT32 with CHS and with LBA addressing. The FSInfo
// sector exists on FAT32 alone, so other types never use the cache.
bool is_fat32(const sdmmc_card_t* card) { return card && (card->part_type == 11 || card->part_type == 12); }

// The FSInfo sector of the volume: partition start (hidden sectors of the
// boot sector) + 1.
bool fsi_sector(const Ctx* c, const sdmmc_card_t* card, UW* sector) {
  // The boot copy and part_type both come from sdprf_check_format, so the result holds for the
  // card that was last checked. With 8192 hidden sectors the FSInfo sector is 8193.
  if (!is_fat32(card)) return false;
  *sector = stg::get32(c->boot + 28) + 1;
  return true;
}

// Reads under the drive mutex: sectors crossing a 512 KB boundary alone
// through the bounce area, every run inside one window with one CMD18.
int read_sectors(Ctx* c, int drive, UB* buf, UW sector, UW count, UW* done) {
  sdmmc_host_t* host = sdmmc_drive_host(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  // Held over the whole loop because the bounce area belongs to the drive: a second transfer in
  // between would overwrite it.
  stg::MutexGuard lock(c->mtx);
  UW i = 0;
  while (i < count) {
    UB* p = buf + static_cast<std::size_t>(i) * kSector;
    int r;
    UW n;
    if (crosses(p)) {
      n = 1;
      r = sdmmc_read_single(host, card, card_address(card, sector + i), c->bounce);
      if (r == 0) std::memcpy(p, c->bounce, kSector);
    } else if (count == 1) {
      n = 1;
      r = sdmmc_read_single(host, card, card_address(card, sector), p);
    } else {
      n = sectors_to_boundary(p);
      // The run ends at the window boundary or at the end of the request, whichever comes first. A
      // remainder of one sector still goes out here as a multiple-block read of one block.
      if (n > count - i) n = count - i;
      r = sdmmc_read_multiple(host, card, card_address(card, sector + i), n, p);
    }
    if (r != 0) return r;
    i += n;
    if (done) *done += n;
  }
  return 0;
}

// A write piece: pre-erase count on SD cards, then CMD24 or CMD25.
int write_piece(sdmmc_host_t* host, sdmmc_card_t* card, UW sector, UW n, const UB* p, bool single) {
  // The count announced must match the blocks that follow, so it is sent per piece and not once
  // for the whole request. MMC cards skip it.
  if (card->is_sd) sdmmc_pre_erase(host, card, n);
  if (single) return sdmmc_write_single(host, card, card_address(card, sector), p);
  return sdmmc_write_multiple(host, card, card_address(card, sector), n, p);
}

// Kit writes: never a single block inside a multiple-sector request; the
// pieces around a 512 KB boundary go as two blocks through the bounce area.
int write_sectors_kit(Ctx* c, int drive, const UB* buf, UW sector, UW count, UW* done) {
  sdmmc_host_t* host = sdmmc_drive_host(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  stg::MutexGuard lock(c->mtx);
  if (count == 1) {
    // A lone request is the one case where a single-block write is used here; the bounce area
    // steps in when the sector straddles a boundary.
    const UB* p = buf;
    if (crosses(buf)) {
      std::memcpy(c->bounce, buf, kSector);
      p = c->bounce;
    }
    int r = write_piece(host, card, sector, 1, p, true);
    if (r == 0 && done) ++*done;
    return r;
  }
  UW f = 0, n = count;
  while (n > 0) {
    const UB* p = buf + static_cast<std::size_t>(f) * kSector;
    UW t = sectors_to_boundary(p);
    int r;
    // Reached when the piece before ended at a boundary and left one sector over. A count of 1 was
    // handled above, so f is at least 1 and the sector before p lies inside the caller's buffer.
    if (n == 1) {
      // The last sector alone: write it again with the one before.
      std::memcpy(c->bounce, p - kSector, 2 * kSector);
      // The sector before is being rewritten, so it is taken off the count until the pair is
      // written. For 3 sectors with 2 before the boundary, *done goes 2, 1, 3, and stays at 1 if
      // the pair fails.
      if (done) --*done;
      r = write_piece(host, card, sector + f - 1, 2, c->bounce, false);
      if (r != 0) return r;
      if (done) *done += 2;
      return 0;
    }
    UW piece;
    // One whole sector before the boundary is treated like none, since writing it directly would
    // make a single-block piece. At least two sectors are left at this point, so copying two stays
    // within the buffer, and two are what the bounce area holds.
    if (t <= 1) {
      std::memcpy(c->bounce, p, 2 * kSector);
      piece = 2;
      r = write_piece(host, card, sector + f, 2, c->bounce, false);
    } else {
      // t is at least 2 here, so neither choice yields a single block.
      piece = t >= n ? n : t;
      r = write_piece(host, card, sector + f, piece, p, false);
    }
    if (r != 0) return r;
    if (done) *done += piece;
    f += piece;
    n -= piece;
  }
  return 0;
}

// Raw writes: a sector crossing a 512 KB boundary alone with CMD24 through
// the bounce area, every run inside one window with one CMD25.
int write_sectors_raw(Ctx* c, int drive, const UB* buf, UW sector, UW count) {
  sdmmc_host_t* host = sdmmc_drive_host(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  stg::MutexGuard lock(c->mtx);
  UW i = 0;
  while (i < count) {
    const UB* p = buf + static_cast<std::size_t>(i) * kSector;
    int r;
    UW n;
    if (crosses(p)) {
      std::memcpy(c->bounce, p, kSector);
      n = 1;
      r = write_piece(host, card, sector + i, 1, c->bounce, true);
    } else if (count == 1) {
      n = 1;
      r = write_piece(host, card, sector, 1, p, true);
    } else {
      n = sectors_to_boundary(p);
      if (n > count - i) n = count - i;
      r = write_piece(host, card, sector + i, n, p, false);
    }
    if (r != 0) return r;
    i += n;
  }
  return 0;
}

// Set before a kit transfer touches the card or the FSInfo copy, and settled again by
// flusher_stamp afterwards.
void flusher_mark_busy(int drive) { flusher_set_busy(scm_slot(drive), 1); }

// With the FSInfo cache on, the mark drops to 0 so that a write-back may follow once the drive is
// idle. With it off there is no cached sector to write back, and the mark stays at 1.
void flusher_stamp(const Ctx* c, int drive) { flusher_set_busy(scm_slot(drive), c->fsi.on ? 0 : 1); }

// A transfer's start: the drive's context while a card is in, else null.
Ctx* transfer_ctx(int drive, const char* name) {
  // One check covers both a drive that was never initialised and an empty slot, so the log line
  // appears in either case.
  Ctx* c = ctx_of(drive);
  if (!c || !card_present(drive)) {
    printk("%s() called when card is absent", name);
    return nullptr;
  }
  return c;
}

// A transfer's end: a failure logged, a success counted.
INT transfer_end(Ctx* c, const char* name, int r, bool write, UW count, UW start) {
  // The caller gets a plain -1; the driver's own code survives in the log alone. Failed transfers
  // do not enter the statistics, even if part of the data moved.
  if (r < 0) {
    printk("%s() failed (%d)", name, r);
    return -1;
  }
  count_stats(c, write, count, start);
  return 0;
}

// Cache areas of the kit: the boot option's four values when they are sound
// and the memory is there, else the defaults.
void setup_cache(Ctx* c) {
  // The order is fixed: FAT pages, data pages, FAT buffers, data buffers.
  static constexpr UW kDefaults[4] = {kDefaultFatPages, kDefaultDataPages, kDefaultFatBuf, kDefaultDataBuf};
  stg::KitCache a{};
  if (!stg::setup_kit_cache("sdprf2_cache", kDefaults, &a, &c->cache)) printk("sdprf_init() - get_align_buf failed!");
  c->sbuf = a.sbuf;
  c->sbuf_raw = a.sbuf_raw;
  c->pdesc = a.pdesc;
  c->pdesc_raw = a.pdesc_raw;
  printk("sdprf2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d", static_cast<int>(c->cache.fat_pages),
         static_cast<int>(c->cache.data_pages), static_cast<int>(c->cache.fat_buf), static_cast<int>(c->cache.data_buf));
}

}  // namespace

// ---------------------------------------------------------------- start

pf_drive_rec* sdprf_init(int drive) {
  printk("Initialize SD%d block driver ...", drive);
  // Drive 1 has no operations table: sd_drive_get_ops answers null for it, and the code below
  // reads through that pointer.
  if (drive < 0 || drive >= SDPRF_DRIVES || drive == 1) return nullptr;
  Ctx* c = &g_ctx[drive];
  std::memset(c, 0, sizeof *c);
  // Registered before the disk is opened, because the bind function handed to pdm_open_disk ends
  // in sdprf_bind, which looks the context up in this table.
  g_table[drive] = c;
  g_fsi_was_on[drive] = 0;

  T_CMTX cm{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cm);
  // A failed creation leaves 0 in place of the negative error code, so the field holds either a
  // valid ID or 0.
  c->mtx = m > 0 ? m : 0;

  // Two sectors are needed for the paired kit writes. If the allocation fails, the static 1024
  // bytes take over, so bounce is never null after init.
  if (get_align_buf(&c->bounce_mem, &c->bounce_raw, 2 * kSector, 32, 1) == 0) c->bounce = static_cast<UB*>(c->bounce_mem);
  else c->bounce = c->bounce_static;

  const sd_drive_ops_t* ops = sd_drive_get_ops(drive);
  // The operations are copied into the context because sdprf_bind hands out their address; they
  // must be in place before the disk is opened.
  c->ops = ops->kit;
  c->bind.bind = ops->bind;
  c->bind.ext = 0;
  if (pdm_open_disk(&c->bind, &c->disk) < 0) printk("pdm_open_disk failed");
  if (pdm_open_partition(c->disk, 0, &c->part) < 0) printk("pdm_open_partition failed");
  setup_cache(c);
  c->drv.part_handle = c->part;
  c->drv.cache = &c->cache;
  c->drv.drive_letter = 0;
  c->drv.status = 0;
  c->drv.self = &c->drv;
  c->drv.rsv = 0;
  return &c->drv;
}

// The record lives inside the static context, so the pointer stays valid; it is null for a drive
// that was not initialised.
pf_drive_rec* sdprf_drive_record(int drive) {
  Ctx* c = ctx_of(drive);
  return c ? &c->drv : nullptr;
}

UW sdprf_disk(int drive) {
  Ctx* c = ctx_of(drive);
  return c ? c->disk : 0;
}

// ---------------------------------------------------------------- kit operations

INT sdprf_bind(int drive, pdm_disk_tbl* tbl, UW ext) {
  Ctx* c = ctx_of(drive);
  if (!c || !tbl) return -1;
  // The table receives a pointer into the context, not a copy, so later changes to c->ops would
  // show through it.
  tbl->ops = &c->ops;
  tbl->ext = ext;
  return 0;
}

INT sdprf_kit_init(int drive, UW disk) {
  (void)drive;
  if (disk == 0) return -1;
  pdm_media_inserted(disk);
  return 0;
}

INT sdprf_kit_final(int drive, UW disk) {
  if (disk == 0) return -1;
  pdm_media_ejected(disk);
  // Letter and status are cleared together, so the drive no longer counts as attached and a
  // following sdprf_card_event does not unmount it again.
  if (Ctx* c = ctx_of(drive)) {
    c->drv.drive_letter = 0;
    c->drv.status = 0;
  }
  return 0;
}

// Nothing has to be done on the card for a mount; a zero disk handle is the one thing refused.
INT sdprf_kit_mount(int drive, UW disk) {
  (void)drive;
  return disk == 0 ? -1 : 0;
}

INT sdprf_kit_unmount(int drive, UW disk) {
  (void)drive;
  return disk == 0 ? -1 : 0;
}

UW sdprf_total_sectors(int drive) {
  sdmmc_host_t* host = sdmmc_drive_host(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  if (!host || !card) return 0;
  // On the sector-media card the kit is told the size of the storage partition, matching sm_shift,
  // which moves its sector numbers into that partition. The whole capacity would let it address
  // sectors that sm_shift refuses.
  if (scardmgr_get_sm_slot() == scm_slot(drive) && sm_part_is_init(MP_STG)) return sm_part_get_sectors(MP_STG);
  return static_cast<UW>(card->capacity / kSector);
}

INT sdprf_get_info(int drive, UW disk, blkdrv_disk_info* info) {
  sdmmc_host_t* host = sdmmc_drive_host(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  if (!host || !card || !host->ops.get_cd(host, card) || !card->initialised || !disk || !info) return -1;
  UW total = sdprf_total_sectors(drive);
  // 2048 sectors make one MB. A card of 3911680 sectors is 1910 MB, which gives 64 heads and 63
  // sectors per track, hence 970 cylinders with the remainder dropped.
  sdp::Geometry g = sdp::geometry(total / 2048, false);
  std::memset(info, 0, sizeof *info);
  info->total_sectors = total;
  info->heads = static_cast<UB>(g.heads);
  info->sectors_per_track = static_cast<UB>(g.spt);
  info->cylinders = static_cast<UH>(total / g.heads / g.spt);
  info->bytes_per_sector = kSector;
  // The write-protect state is read afresh here and kept in the card record; in media_attr it
  // shows as bit 0, the difference between 8 and 9.
  card->wp = static_cast<UB>(host->ops.get_ro(host, card) ? 1 : 0);
  info->media_attr = card->wp ? 9u : 8u;
  info->format_param = 0;
  return 0;
}

INT sdprf2_pread(int drive, UW disk, UB* buf, UW sector, UW count, UW* done) {
  Ctx* c = transfer_ctx(drive, __func__);
  if (!c) return -1;
  if (!disk || !buf || !done) return -1;
  *done = 0;
  if (count == 0) return 0;
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  UW start = now_ms();
  flusher_mark_busy(drive);
  UW fsi = 0;
  int r = 0;
  // The copy is used when the request starts at the FSInfo sector. With that sector at 8193, a
  // read of 4 takes one from RAM and three from 8194 on, and *done starts at 1 for the sector
  // already delivered.
  if (c->fsi.on && c->fsi.valid && fsi_sector(c, card, &fsi) && sector == fsi) {
    c->fsi.copy_out(buf);
    *done = 1;
    if (count > 1) r = read_sectors(c, drive, buf + kSector, sector + 1, count - 1, done);
  } else {
    r = read_sectors(c, drive, buf, sector, count, done);
  }
  flusher_stamp(c, drive);
  return transfer_end(c, __func__, r, false, count, start);
}

INT sdprf2_pwrite(int drive, UW disk, const UB* buf, UW sector, UW count, UW* done) {
  Ctx* c = transfer_ctx(drive, __func__);
  if (!c) return -1;
  if (!disk || !buf || !done) return -1;
  *done = 0;
  if (count == 0) return 0;
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  UW start = now_ms();
  flusher_mark_busy(drive);
  UW fsi = 0;
  int r = 0;
  bool write_all = true;
  if (c->fsi.on && fsi_sector(c, card, &fsi) && sector == fsi) {
    // The new contents go into the copy in either case; the value returned decides whether the
    // card is written now as well. Once it reaches SDPRF_FSI_ABSORB, the request goes to the card
    // in full and the count starts over, so frequent small updates cost few card writes.
    const UW before = c->fsi.store(buf);
    if (before < SDPRF_FSI_ABSORB) {
      // Kept in RAM; the flusher writes it back once the drive is idle.
      write_all = false;
      *done = 1;
      if (count > 1) r = write_sectors_kit(c, drive, buf + kSector, sector + 1, count - 1, done);
    } else {
      c->fsi.count = 0;
    }
  }
  if (write_all) r = write_sectors_kit(c, drive, buf, sector, count, done);
  flusher_stamp(c, drive);
  return transfer_end(c, __func__, r, true, count, start);
}

// ---------------------------------------------------------------- raw access

INT sd_pread(int drive, UB* buf, UW sector, UW count) {
  Ctx* c = transfer_ctx(drive, __func__);
  if (!c) return -1;
  if (!buf) return -1;
  if (count == 0) return 0;
  UW start = now_ms();
  UW done = 0;
  int r = read_sectors(c, drive, buf, sector, count, &done);
  return transfer_end(c, __func__, r, false, count, start);
}

INT sd_pwrite(int drive, const UB* buf, UW sector, UW count) {
  Ctx* c = transfer_ctx(drive, __func__);
  if (!c) return -1;
  if (!buf) return -1;
  if (count == 0) return 0;
  UW start = now_ms();
  int r = write_sectors_raw(c, drive, buf, sector, count);
  return transfer_end(c, __func__, r, true, count, start);
}

// ---------------------------------------------------------------- statistics

INT sdprf_stat_enable(int drive, VP_INT on) {
  Ctx* c = ctx_of(drive);
  if (!c) return -1;
  // Switching on clears the old figures; switching off keeps them, so they can still be fetched
  // with sdprf_stat_get.
  if (on) {
    std::memset(&c->stat, 0, sizeof c->stat);
    c->stat.on = 1;
  } else {
    c->stat.on = 0;
  }
  return 0;
}

INT sdprf_stat_get(int drive, VP_INT out) {
  Ctx* c = ctx_of(drive);
  if (!c || out == 0) return -1;
  // out carries the address of the caller's sdprf_stat_t as an integer and must have room for the
  // whole structure.
  std::memcpy(reinterpret_cast<sdprf_stat_t*>(out), &c->stat, sizeof c->stat);
  return 0;
}

// ---------------------------------------------------------------- FSInfo cache

INT sdprf_fsi_cache_set(int drive, INT on) {
  Ctx* c = ctx_of(drive);
  if (!c) return -1;
  if (on) {
    c->fsi.enable();
    return 0;
  }
  // The write-back is passed in as a callback, and sns_ctx() tells it whether this runs outside
  // task context, where the handler form of the post is needed.
  c->fsi.disable([&] { sdprf_fsi_flush(drive, sns_ctx() ? 1 : 0); });
  return 0;
}

INT sdprf_fsi_enabled(int drive) {
  Ctx* c = ctx_of(drive);
  return (c && c->fsi.on) ? 1 : 0;
}

INT sdprf_fsi_free_clusters(int drive) {
  Ctx* c = ctx_of(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  if (!c || !card_present(drive) || !c->fsi.on || !c->fsi.valid || !is_fat32(card)) return -1;
  return c->fsi.free_clusters();
}

// Posts a request and returns without waiting for the card. A clean copy is a success with nothing
// posted.
INT sdprf_fsi_flush(int drive, INT in_handler) {
  Ctx* c = ctx_of(drive);
  if (!c) return -1;
  if (!c->fsi.dirty) return 0;
  UW sector = stg::get32(c->boot + 28) + 1;
  c->flush_req.slot = scm_slot(drive);
  // The request points at the cached sector itself and is a member of the context, so both outlive
  // this call, as a posted request requires.
  c->flush_req.buffer = reinterpret_cast<VP_INT>(c->fsi.data);
  c->flush_req.sector = static_cast<VP_INT>(sector);
  c->flush_req.count = 1;
  flusher_post(&c->flush_req, in_handler);
  c->fsi.settled();
  return 0;
}

// Takes the FSInfo mutex first and the drive mutex inside sd_pwrite. Code that needs both must
// keep this order, or two tasks can block each other.
INT sdprf_locked_write(int drive, const UB* buf, UW sector, UW count) {
  Ctx* c = ctx_of(drive);
  if (!c || c->fsi.mtx == 0) return -1;
  stg::MutexGuard lock(c->fsi.mtx);
  return sd_pwrite(drive, buf, sector, count);
}

INT sdprf_boot_sector(int drive, UB* buf) {
  Ctx* c = ctx_of(drive);
  if (!c || !buf) return -1;
  // Hands out the copy held by the context, without card access; it is zeros until a format check
  // has filled it.
  std::memcpy(buf, c->boot, kSector);
  return 0;
}

// ---------------------------------------------------------------- format check, card events

int sdprf_check_format(int drive) {
  Ctx* c = ctx_of(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  if (!c || !card) return -1;
  if (!card_present(drive)) {
    printk("sdprf_check_format() called while card is absent!");
    return -1;
  }
  UW total = static_cast<UW>(card->capacity / kSector);
  if (sd_pread(drive, c->mbr, 0, 1) != 0) {
    card->part_type = 0;
    return 0;
  }
  if (c->mbr[510] != 0x55 || c->mbr[511] != 0xaa) {
    std::memset(c->mbr, 0, sizeof c->mbr);
    card->part_type = 0;
    return 0;
  }
  INT type = fat_detect_type(c->mbr);
  // Sector 0 is itself a boot sector, so the card has no partition table. It moves to the boot
  // copy, and the MBR copy is cleared to show that there is none.
  if (type != 0) {
    std::memcpy(c->boot, c->mbr, kSector);
    std::memset(c->mbr, 0, sizeof c->mbr);
    card->part_type = type;
    return 0;
  }
  // The first partition entry starts at byte 446; its type is at offset 4 and its first sector at
  // offset 8, hence 450 and 454.
  type = c->mbr[450];
  UW start = stg::get32(c->mbr + 454);
  if (start != 0 && start < total) {
    if (sd_pread(drive, c->boot, start, 1) != 0) {
      card->part_type = 0;
      return 0;
    }
  }
  // An entry without a type is judged by the contents of the boot sector copy.
  if (type == 0) type = fat_detect_type(c->boot);
  card->part_type = type;
  return 0;
}

int sdprf_card_event(int drive) {
  Ctx* c = ctx_of(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  if (!c || !card) return -1;
  // Presence alone is not enough: a card that has no address yet, or was identified as neither SD
  // nor MMC, takes the removal path below.
  if (card_present(drive) && card->rca != 0 && (card->is_sd || card->is_mmc)) {
    pdm_media_inserted(c->disk);
    // Must come before the cache is enabled, since part_type and the boot copy decide where the
    // FSInfo sector is.
    sdprf_check_format(drive);
    if (g_fsi_was_on[drive]) sdprf_fsi_cache_set(drive, 1);
    return 0;
  }
  pdm_media_ejected(c->disk);
  if (c->drv.status & PF_DRV_ATTACHED) {
    if (pf_unmount(static_cast<UB>(letter(drive)), 1) < 0) printk("pf_unmount failed");
  }
  // Saved before the cache is switched off, or the next insertion would find it recorded as off.
  g_fsi_was_on[drive] = c->fsi.on;
  if (c->fsi.on) sdprf_fsi_cache_set(drive, 0);
  return 0;
}
