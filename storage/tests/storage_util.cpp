/*
 * Serves one card image in host memory to the storage services over two paths: the k_ functions
 * are the FAT kit's block driver, and the d_ functions are the card manager's device. Both work on
 * the same g_card, and the device's reads and writes go through the driver's, so the presence,
 * range, write-protect and bad-sector rules hold for either path. A test sets up the card first
 * and then calls start_storage_on_ram_card, which fills the tables and brings the services up on
 * them.
 */
#include "storage_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "ff_switch.h"
#include "storage/fat_format.h"
#include "storage/ff.h"
#include "storage/nullprf.h"
#include "storage/storage.h"

namespace stgtest {

namespace {

RamCard g_card;
blkdrv_ops g_ops{};
blkdrv_bind_rec g_bind{};
UW g_disk = 0;
pf_drive_rec g_rec{};
pf_cache_cfg g_cache{};
// The 16 + 16 here and in g_bufs has to agree with the two 16s given to g_cache.
alignas(8) UB g_desc[(16 + 16) * PF_PAGE_DESC_SIZE];
alignas(8) UB g_bufs[(16 + 16) * 512];
scardmgr_dev_t g_dev{};
std::array<pf_drive_rec*, STK_DRIVES + 1> g_table{};

bool in_range(UW sector, UW count) {
  // The sum is made in 64 bits: sector 0xffffffff with count 1 would wrap to 0 in 32 bits and
  // pass.
  return static_cast<std::uint64_t>(sector) + count <= g_card.sectors();
}

INT k_init(UW disk) {
  if (g_card.present) pdm_media_inserted(disk);
  return 0;
}
INT k_final(UW disk) {
  pdm_media_ejected(disk);
  return 0;
}
INT k_mount(UW) { return g_card.present ? 0 : -1; }
INT k_unmount(UW) { return 0; }
INT k_format(UW, const char*) { return -1; }
INT k_pread(UW, UB* buf, UW sector, UW count, UW* done) {
  if (!g_card.present || !in_range(sector, count)) return -1;
  // Fails when the bad sector lies inside the request: with bad sector 10, a read of 4 from sector
  // 8 gives 2 < 4. The default ~0u never matches a request that passed the range check.
  if (g_card.bad_sector >= sector && g_card.bad_sector - sector < count) return -1;
  std::memcpy(buf, g_card.image.data() + static_cast<std::size_t>(sector) * 512, count * 512u);
  *done = count;
  return 0;
}
INT k_pwrite(UW, const UB* buf, UW sector, UW count, UW* done) {
  if (!g_card.present || g_card.write_protect || !in_range(sector, count)) return -1;
  std::memcpy(g_card.image.data() + static_cast<std::size_t>(sector) * 512, buf, count * 512u);
  g_card.writes += count;
  *done = count;
  return 0;
}
INT k_get_info(UW, blkdrv_disk_info* info) {
  if (!g_card.present) return -1;
  info->total_sectors = g_card.sectors();
  info->heads = 64;
  info->sectors_per_track = 63;
  // One cylinder is 64 * 63 = 4032 sectors, so 131072 sectors give 32 cylinders and the rest is
  // dropped; total_sectors keeps the exact size.
  info->cylinders = static_cast<UH>(g_card.sectors() / (64 * 63));
  info->bytes_per_sector = 512;
  info->media_attr = 8u | (g_card.write_protect ? BLKDRV_MEDIA_WP : 0u);
  info->format_param = 0;
  return 0;
}
INT k_bind(pdm_disk_tbl* tbl, UW ext) {
  tbl->ops = &g_ops;
  tbl->ext = ext;
  return 0;
}

INT d_read(UB* buf, UW sector, UW count) {
  UW done = 0;
  return k_pread(0, buf, sector, count, &done);
}
INT d_write(const UB* buf, UW sector, UW count) {
  UW done = 0;
  // Counted before the write is tried, so a refused write adds here too, while writes grows only
  // on success.
  g_card.raw_writes += count;
  return k_pwrite(0, buf, sector, count, &done);
}
INT d_boot(UB* buf) {
  if (!g_card.present) return -1;
  std::memcpy(buf, g_card.image.data(), 512);
  // A card without a partition table has its boot sector in sector 0. Otherwise sector 0 is an
  // MBR, whose first entry begins at 446 and holds the start sector 8 bytes in, at 454.
  if (fat_detect_type(buf) == 0 && buf[510] == 0x55) {
    UW start = stg_get32(buf + 454);
    if (!in_range(start, 1)) return -1;
    std::memcpy(buf, g_card.image.data() + static_cast<std::size_t>(start) * 512, 512);
  }
  return 0;
}
INT d_status(scardmgr_status_t* st) {
  st->present = g_card.present ? 1 : 0;
  st->flags = SCM_ST_MEMORY | SCM_ST_SD;
  st->sectors = g_card.sectors();
  st->sector_size = 512;
  st->write_protect = g_card.write_protect ? 1 : 0;
  st->part_type = 0;
  if (g_card.present && g_card.image.size() >= 512) {
    const UB* s = g_card.image.data();
    INT t = fat_detect_type(s);
    if (t == 0 && s[510] == 0x55 && s[511] == 0xaa) t = s[450];
    st->part_type = t;
  }
  std::snprintf(st->info, sizeof st->info, "N/A");
  return 0;
}

}  // namespace

std::uint32_t stg_get32(const std::uint8_t* p) {
  // The top byte is widened before its shift, since 0x80 or more shifted by 24 would overflow a
  // signed int.
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

RamCard& ram_card() { return g_card; }
scardmgr_dev_t* ram_device() { return &g_dev; }
pf_drive_rec* ram_drive_record() { return &g_rec; }

void ram_media_changed() {
  if (g_card.present) pdm_media_inserted(g_disk);
  else pdm_media_ejected(g_disk);
}

void start_storage_on_ram_card() {
  g_ops = blkdrv_ops{k_init, k_final, k_mount, k_unmount, k_format, k_pread, k_pwrite, k_get_info};
  g_bind = blkdrv_bind_rec{k_bind, 0};
  g_dev = scardmgr_dev_t{};
  std::snprintf(g_dev.name, sizeof g_dev.name, "RAM card");
  g_dev.read = d_read;
  g_dev.write = d_write;
  g_dev.boot_sector = d_boot;
  g_dev.get_status = d_status;

  scardmgr_init();
  pdm_init_diskmanager();
  pf_init_prfile2(0, nullptr);
  pf_set_datetime_cb(ff_get_datetime_cb);
  pf_set_count_free_hook(fat32_count_free);
  pf_set_zero_clusters_hook(fat_zero_clusters);
  // Index 3 is drive D; its record needs the partition number and is put in once the partition is
  // open.
  for (INT i = 0; i < STK_DRIVES; ++i) g_table[static_cast<std::size_t>(i)] = i == 3 ? nullptr : nullprf_init(i);
  pdm_open_disk(&g_bind, &g_disk);
  UW part = 0;
  pdm_open_partition(g_disk, 0, &part);
  g_cache = pf_cache_cfg{g_desc, g_bufs, 16, 16, 4, 8};
  g_rec = pf_drive_rec{part, &g_cache, 0, 0, &g_rec, 0};
  g_table[3] = &g_rec;
  g_table[STK_DRIVES] = nullptr;
  // A failed assertion returns from this function, leaving slot 3 unregistered and drive D
  // unmounted.
  ASSERT_EQ(pf_attach(g_table.data()), 0);
  ff_api_init();
  scardmgr_register_slot(SCM_SLOT_SD, &g_dev);
  ff_set_all_task_modes(FF_MODE_8BIT);
  scardmgr_mount(SCM_SLOT_SD);
}

}  // namespace stgtest
