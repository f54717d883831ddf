// Sector media: the boot and storage partitions laid out on an SD card, their
// partition operations, and the card-bound operations of the SD block
// drivers that move drive D or L into the card's storage partition.
#include "storage/sdsm.h"

#include <cstring>

#include "sdprf_internal.h"
#include "stg_util.h"
#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "storage/sdmmc.h"
#include "storage/sdprf.h"
#include "storage/storage.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

// Divides an SD card into fixed partitions and reads, writes and erases them by partition-relative
// sector. sm_dev_init computes the one shared layout and picks the card access functions for its
// slot; until then partition transfers fail. The drives' operation tables use the same layout:
// when a drive holds the sector-media card, their sector transfers are checked against the storage
// partition and moved into it. Two copy helpers for transfer buffers close the code.
constexpr UW kSector = 512;
constexpr UW kStgAlign = 8192;  // sectors
constexpr UW kEraseChunk = 16;  // sectors per erase write

sm_layout_t g_layout;

constexpr UW sectors_of(UW bytes) { return (bytes + kSector - 1) / kSector; }

// ---------------------------------------------------------------- card-bound operations

// Moves a transfer of a drive into the storage partition when its card is
// the sector-media card; false when it would leave the partition.
bool sm_shift(int drive, UW* sector, UW count) {
  int slot = sdp::scm_slot(drive);
  if (scardmgr_get_sm_slot() != slot) return true;
  const sm_range_t& r = g_layout.part[MP_STG];
  if (static_cast<std::uint64_t>(*sector) + count > r.count) {
    printk("Slot %d of SM partition %d cross boundary", slot, MP_STG);
    return false;
  }
  *sector += r.first;
  return true;
}

// Binds the drive number at compile time, because the function pointers in the tables have no
// parameter for it. Entries that take a sector go through sm_shift first, except card_read and
// card_write, whose sectors are already counted from the start of the card.
template <int D>
struct DriveOps {
  static INT format_drive(const char* param) { return sdprf2_format_drive(D, param); }
  static INT bind(pdm_disk_tbl* tbl, UW ext) { return sdprf_bind(D, tbl, ext); }
  static INT init(UW disk) { return sdprf_kit_init(D, disk); }
  static INT final(UW disk) { return sdprf_kit_final(D, disk); }
  static INT mount(UW disk) { return sdprf_kit_mount(D, disk); }
  static INT unmount(UW disk) { return sdprf_kit_unmount(D, disk); }
  static INT format(UW disk, const char* param) { return sdprf_format(D, disk, param); }
  static INT pread(UW disk, UB* buf, UW sector, UW count, UW* done) {
    if (!sm_shift(D, &sector, count)) return -1;
    return sdprf2_pread(D, disk, buf, sector, count, done);
  }
  static INT pwrite(UW disk, const UB* buf, UW sector, UW count, UW* done) {
    if (!sm_shift(D, &sector, count)) return -1;
    return sdprf2_pwrite(D, disk, buf, sector, count, done);
  }
  static INT get_info(UW disk, blkdrv_disk_info* info) { return sdprf_get_info(D, disk, info); }
  static INT raw_read(UB* buf, UW sector, UW count) {
    if (!sm_shift(D, &sector, count)) return -1;
    return sd_pread(D, buf, sector, count);
  }
  static INT raw_write(const UB* buf, UW sector, UW count) {
    if (!sm_shift(D, &sector, count)) return -1;
    return sd_pwrite(D, buf, sector, count);
  }
  // The card itself, for the sector-media layout.
  static INT card_read(UB* buf, UW sector, UW count) { return sd_pread(D, buf, sector, count); }
  static INT card_write(const UB* buf, UW sector, UW count) { return sd_pwrite(D, buf, sector, count); }
  static INT stat_enable(VP_INT on) { return sdprf_stat_enable(D, on); }
  static INT stat_get(VP_INT out) { return sdprf_stat_get(D, out); }
  static INT locked_write(const UB* buf, UW sector, UW count) {
    if (!sm_shift(D, &sector, count)) return -1;
    return sdprf_locked_write(D, buf, sector, count);
  }
  static INT fsi_cache_set(INT on) { return sdprf_fsi_cache_set(D, on); }
  static INT fsi_enabled() { return sdprf_fsi_enabled(D); }
  static INT fsi_free_clusters() { return sdprf_fsi_free_clusters(D); }
  static INT fsi_flush(INT in_handler) { return sdprf_fsi_flush(D, in_handler); }
  static INT boot_sector(UB* buf) { return sdprf_boot_sector(D, buf); }

  // Filled by position, so the entries must follow the field order of sd_drive_ops_t; the inner
  // braces are the kit operations that sdprf_init copies.
  static constexpr sd_drive_ops_t ops{
      format_drive,
      bind,
      {init, final, mount, unmount, format, pread, pwrite, get_info},
      raw_read,
      raw_write,
      stat_enable,
      stat_get,
      locked_write,
      fsi_cache_set,
      fsi_enabled,
      fsi_free_clusters,
      fsi_flush,
      boot_sector,
  };
};

}  // namespace

const sd_drive_ops_t* sd_drive_get_ops(int drive) {
  switch (drive) {
    case 0: return &DriveOps<0>::ops;
    case 2: return &DriveOps<2>::ops;
    default: return nullptr;
  }
}

int sd1prf_fsi_flush(int in_handler) { return sdprf_fsi_flush(0, in_handler); }
int sdioprf_fsi_flush(int in_handler) { return sdprf_fsi_flush(2, in_handler); }

// ---------------------------------------------------------------- layout

void sm_layout_reset(void) { std::memset(&g_layout, 0, sizeof g_layout); }

// Clears the layout first, so after a failure the initialised flag is 0 and partition transfers
// find no room. A negative slot is handed back unchanged as the error.
int sm_dev_init(int slot) {
  if (slot < 0) return slot;
  std::memset(&g_layout, 0, sizeof g_layout);
  g_layout.slot = static_cast<UW>(slot);
  g_layout.sector_size = kSector;

  int drive;
  if (slot == SCM_SLOT_SD) {
    drive = 0;
    g_layout.read = DriveOps<0>::card_read;
    g_layout.write = DriveOps<0>::card_write;
  } else if (slot == SCM_SLOT_SDIO) {
    drive = 2;
    g_layout.read = DriveOps<2>::card_read;
    g_layout.write = DriveOps<2>::card_write;
  } else {
    printk("Secotr-Media initial failure: %d", slot);
    return -1;
  }
  sdmmc_host_t* host = sdmmc_drive_host(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  if (!host || !card) {
    printk("Secotr-Media initial failure: %d", slot);
    return -1;
  }
  // The card is reset and identified again before its capacity is used. A failed identification is
  // logged, and the size check below then decides.
  if (host->ops.get_cd(host, card)) {
    host->ops.reset_all(host, card);
    if (sdmmc_init_card(host, card, 0x14, 0) != 0) printk("%s: sdmmc_init_card fail", "sm_dev_init");
  }
  UW total = static_cast<UW>(card->capacity / kSector);
  g_layout.sectors = total;

  auto& p = g_layout.part;
  // 512 and 1024 sectors. These two partitions sit at the very end of the card, so their position
  // depends on its capacity, while the others are placed from the front.
  UW cal = sectors_of(256 * 1024), prf = sectors_of(512 * 1024);
  if (total < cal + prf) {
    printk("Secotr-Media initial failure: %d", slot);
    return -1;
  }
  p[MP_CAL] = {total - cal, cal};
  p[MP_PRF] = {total - cal - prf, prf};
  UW at = 0;
  // Places partitions back to back, so the order of the calls is the order on the card: changing a
  // size or the order moves those behind it away from data already written. A size of 0 gives an
  // empty range and takes no room.
  auto place = [&](int id, UW bytes) {
    UW n = sectors_of(bytes);
    if (n == 0) {
      p[id] = {0, 0};
      return;
    }
    p[id] = {at, n};
    at += n;
  };
  place(MP_BST, 2 * 1024);
  place(MP_PTB, 256 * 1024);
  place(MP_BLD, 256 * 1024);
  place(MP_PBA, 0);
  place(MP_PRI, 6 * 1024 * 1024);
  place(MP_BAK, 0);
  place(MP_RMD, 0);
  place(MP_ROM, 5 * 1024 * 1024);
  place(MP_DSP, 2 * 1024 * 1024);
  place(MP_RAW, 5 * 1024 * 1024);
  // The partitions so far end at sector 37892, which rounds up to 40960. MP_STG2 takes 10240
  // sectors from there to 51200, and the storage partition starts at the next multiple of 8192,
  // which is 57344.
  UW stg2 = (at + kStgAlign - 1) / kStgAlign * kStgAlign;
  p[MP_STG2] = {stg2, sectors_of(5 * 1024 * 1024)};
  UW stg2_end = stg2 + p[MP_STG2].count;
  UW stg = (stg2_end + kStgAlign - 1) / kStgAlign * kStgAlign;
  // The storage partition needs room of its own before the preferences.
  if (stg2_end >= p[MP_PRF].first || stg >= p[MP_PRF].first) {
    std::memset(&g_layout.part, 0, sizeof g_layout.part);
    printk("Secotr-Media initial failure: %d", slot);
    return -1;
  }
  // Storage takes what is left: on a card of 2000000 sectors MP_PRF begins at 1998464, so storage
  // gets 1941120.
  p[MP_STG] = {stg, p[MP_PRF].first - stg};

  if (scardmgr_get_sm_slot() == slot) stk_slot_hook(slot, 1);
  // Set last, since sdprf_total_sectors relies on the flag before it reports the size of the
  // storage partition.
  g_layout.initialised = 1;
  return 0;
}

// One flag serves for the whole layout, because the partitions are computed together.
int sm_part_is_init(int part) {
  (void)part;
  return static_cast<int>(g_layout.initialised);
}

int sm_part_init(int part, UW arg) {
  (void)part;
  (void)arg;
  return 0;
}

UW sm_part_get_sectors(int part) {
  // Tested before the range check, as it is a request for the card and not an index into the
  // table. The size comes from the card record, and is 0 for a slot without a drive.
  if (part == SM_WHOLE_CARD) {
    int drive = g_layout.slot == SCM_SLOT_SD ? 0 : (g_layout.slot == SCM_SLOT_SDIO ? 2 : -1);
    sdmmc_card_t* card = drive >= 0 ? sdmmc_drive_card(drive) : nullptr;
    return card ? static_cast<UW>(card->capacity / kSector) : 0;
  }
  if (part < 0 || part >= MP_COUNT) return 0;
  return g_layout.part[part].count;
}

// first counts from the start of the partition: sector 10 of one that begins at 57344 is card
// sector 57354. A request past the end is refused whole, not shortened.
int sm_part_read(int part, void* buf, UW first, UW count) {
  if (part < 0 || part >= MP_COUNT || !g_layout.read) return -1;
  const sm_range_t& r = g_layout.part[part];
  if (static_cast<std::uint64_t>(first) + count > r.count) return -1;
  return g_layout.read(static_cast<UB*>(buf), r.first + first, count);
}

int sm_part_write(int part, const void* buf, UW first, UW count) {
  if (part < 0 || part >= MP_COUNT || !g_layout.write) return -1;
  const sm_range_t& r = g_layout.part[part];
  if (static_cast<std::uint64_t>(first) + count > r.count) return -1;
  return g_layout.write(static_cast<const UB*>(buf), r.first + first, count);
}

// Erasing here means writing zeros through sm_part_write in chunks of 16 sectors, the last one
// shorter if needed; the 4 sectors of MP_BST take a single write. It stops at the first failure,
// leaving the rest as it was, and frees the buffer either way. An empty partition succeeds at
// once.
int sm_part_erase(int part, UW arg) {
  (void)arg;
  if (part < 0 || part >= MP_COUNT || !g_layout.write) return -1;
  void* buf = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&buf, &raw, kEraseChunk * kSector, 8, 1) != 0) return -1;
  std::memset(buf, 0, kEraseChunk * kSector);
  const sm_range_t& r = g_layout.part[part];
  int result = 0;
  for (UW s = 0; s < r.count && result == 0; s += kEraseChunk) {
    UW n = r.count - s < kEraseChunk ? r.count - s : kEraseChunk;
    if (sm_part_write(part, buf, s, n) != 0) result = -1;
  }
  rel_align_buf(raw, 1);
  return result;
}

// Gives out the live layout, so a later sm_dev_init or reset changes what the caller sees through
// the pointer.
const sm_layout_t* sm_layout_get(void) { return &g_layout; }

const sm_range_t* sm_part_get_range(int part) {
  if (part < 0 || part >= MP_COUNT) return nullptr;
  return &g_layout.part[part];
}

void sm_layout_set_range(int part, UW first, UW count) {
  if (part >= 0 && part < MP_COUNT) g_layout.part[part] = sm_range_t{first, count};
}

const media_part_ops_t sm_part_ops = {sm_part_is_init, sm_part_init, sm_part_get_sectors,
                                      sm_part_read,    sm_part_write, sm_part_erase};

// ---------------------------------------------------------------- transfer copies

namespace {

// Whole 32-byte blocks by the widest store both sides allow.
void copy_blocks(UB* dst, const UB* src, UW len) {
  auto d = reinterpret_cast<std::uintptr_t>(dst);
  auto s = reinterpret_cast<std::uintptr_t>(src);
  // Joining both addresses tests them together: a low bit set in either one rules out the wider
  // step. With 0x1002 and 0x2004 the copy goes by halfwords.
  if (((d | s) & 3u) == 0) {
    for (UW i = 0; i < len; i += 4) {
      UW w;
      // The fixed-size memcpy loads a word without breaking the aliasing rules. The loop runs in
      // steps of 4, so len must be a multiple of 4, which xfer_copy ensures by passing on
      // multiples of 32.
      std::memcpy(&w, src + i, 4);
      std::memcpy(dst + i, &w, 4);
    }
  } else if (((d | s) & 1u) == 0) {
    for (UW i = 0; i < len; i += 2) {
      UH h;
      std::memcpy(&h, src + i, 2);
      std::memcpy(dst + i, &h, 2);
    }
  } else {
    for (UW i = 0; i < len; ++i) dst[i] = src[i];
  }
}

// Null pointers and a zero length are ignored silently. A length such as 40, not a multiple of 32,
// goes to memcpy as a whole.
void xfer_copy(void* dst, const void* src, UW len) {
  if (!dst || !src || len == 0) return;
  if (len % 32u != 0) {
    std::memcpy(dst, src, len);
    return;
  }
  copy_blocks(static_cast<UB*>(dst), static_cast<const UB*>(src), len);
}

}  // namespace

void xfer_copy_in(void* dst, const void* src, UW len) { xfer_copy(dst, src, len); }
void xfer_copy_out(void* dst, const void* src, UW len) { xfer_copy(dst, src, len); }
