// Null block driver: drives the FAT kit knows that hold no medium and
// refuse every transfer.
#include "storage/nullprf.h"

#include <array>
#include <cstring>
#include <utility>

#include "ff_switch.h"
#include "sys/printk.h"

namespace {

// Presents a fixed set of drives to the FAT kit through a table of block driver callbacks.
// nullprf_init fills a drive's slot in g and opens its disk and partition; nullprf_attach and
// nullprf_detach then hand that record to the kit or take it back. The slots are static, so the
// pointers kept inside them and handed out stay valid.
constexpr int kPages = 4;  // 2 FAT pages and 2 data pages

struct Ctx {
  VP page_desc;
  VP sector_buf;
  blkdrv_ops ops;
  blkdrv_bind_rec bind;
  UW disk;
  pf_drive_rec rec;
  pf_cache_cfg cache;
};

std::array<Ctx, NULLPRF_DRIVES> g{};
// Shared by every null drive: they never transfer a sector.
alignas(8) UB g_page_desc[kPages * PF_PAGE_DESC_SIZE];
alignas(8) UB g_sector_buf[kPages * 512];

INT op_init(UW disk) {
  if (disk == 0) return -1;
  pdm_media_inserted(disk);
  return 0;
}

INT op_final(UW disk) {
  if (disk == 0) return -1;
  pdm_media_ejected(disk);
  // Unused slots hold disk 0, so the check for 0 above also keeps this loop from matching them.
  for (auto& c : g) {
    if (c.disk == disk) {
      c.rec.drive_letter = 0;
      c.rec.status = 0;
    }
  }
  return 0;
}

// Mount and unmount succeed although format and every transfer fail.
INT op_mount(UW) { return 0; }
INT op_unmount(UW) { return 0; }
INT op_format(UW, const char*) { return -1; }
INT op_pread(UW, UB*, UW, UW, UW*) { return -1; }
INT op_pwrite(UW, const UB*, UW, UW, UW*) { return -1; }
INT op_get_info(UW, blkdrv_disk_info*) { return 0; }

// One bind function per drive: the kit tells disks apart by their bind.
template <int I>
INT bind(pdm_disk_tbl* tbl, UW ext) {
  if (!tbl) return -1;
  tbl->ops = &g[I].ops;
  tbl->ext = ext;
  return 0;
}

template <std::size_t... I>
constexpr std::array<INT (*)(pdm_disk_tbl*, UW), sizeof...(I)> make_binds(std::index_sequence<I...>) {
  // Expands to bind<0>, bind<1> and so on, so entry d hands out the callbacks of g[d].
  return {bind<static_cast<int>(I)>...};
}
constexpr auto kBinds = make_binds(std::make_index_sequence<NULLPRF_DRIVES>{});

bool valid(INT d) { return d >= 0 && d < NULLPRF_DRIVES; }

}  // namespace

pf_drive_rec* nullprf_init(INT drive) {
  if (!valid(drive)) return nullptr;
  Ctx& c = g[static_cast<std::size_t>(drive)];
  // Wipes the status and drive letter that nullprf_detach relies on, so an attached drive must be
  // detached before it is initialised again.
  c = Ctx{};
  c.page_desc = g_page_desc;
  c.sector_buf = g_sector_buf;
  c.ops = blkdrv_ops{op_init, op_final, op_mount, op_unmount, op_format, op_pread, op_pwrite, op_get_info};
  c.bind = blkdrv_bind_rec{kBinds[static_cast<std::size_t>(drive)], 0};
  if (pdm_open_disk(&c.bind, &c.disk) < 0) printk("pdm_open_disk failed");
  UW part = 0;
  if (pdm_open_partition(c.disk, 0, &part) < 0) printk("pdm_open_partition failed");
  // Two FAT and two data pages use up the kPages buffers.
  c.cache = pf_cache_cfg{g_page_desc, g_sector_buf, 2, 2, 1, 1};
  c.rec.part_handle = part;
  c.rec.cache = &c.cache;
  c.rec.drive_letter = 0;
  c.rec.status = 0;
  c.rec.self = &c.rec;
  c.rec.rsv = 0;
  return &c.rec;
}

INT nullprf_attach(INT drive) {
  if (!valid(drive)) return -1;
  pf_drive_rec& r = g[static_cast<std::size_t>(drive)].rec;
  if (r.status & PF_DRV_ATTACHED) return 0;
  // The null entry ends the list.
  pf_drive_rec* table[2] = {&r, nullptr};
  INT e = pf_attach(table);
  if (e < 0) printk("nullprf pf_attach failed");
  return e;
}

INT nullprf_detach(INT drive) {
  if (!valid(drive)) return -1;
  pf_drive_rec& r = g[static_cast<std::size_t>(drive)].rec;
  // Detaching a drive that is not attached counts as success.
  if (!(r.status & PF_DRV_ATTACHED)) return 0;
  INT e = pf_detach(static_cast<UB>(r.drive_letter));
  if (e < 0) printk("nullprf pf_detach failed");
  return e;
}

pf_drive_rec* nullprf_get_record(INT drive) { return valid(drive) ? &g[static_cast<std::size_t>(drive)].rec : nullptr; }
