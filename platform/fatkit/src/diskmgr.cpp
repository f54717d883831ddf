// The disk manager: disks opened through the drivers' bind records, their
// partitions, and the media notifications of the drivers.
#include "kernel/kit.h"
#include "kit.h"

namespace fatkit {

Kit g;
Hooks hooks;

namespace {
// The configuration and hooks a run gave the kit are that run's: the next
// run (a new boot of the board) starts from power-on.
[[maybe_unused]] const bool g_resets_at_run_end = kit_at_run_end([] { hooks = Hooks{}; }) == 0;
}  // namespace

}  // namespace fatkit

using namespace fatkit;

namespace {

Disk* disk_from(UW handle) {
  if (handle == 0 || handle > PF_MAX_DISKS) return nullptr;
  Disk& k = g.disks[handle - 1];
  return k.used ? &k : nullptr;
}

}  // namespace

INT pdm_init_diskmanager(void) {
  g.disks.fill(Disk{});
  g.parts.fill(Partition{});
  return 0;
}

INT pdm_open_disk(const blkdrv_bind_rec* bind, UW* disk) {
  if (!bind || !bind->bind || !disk) return -1;
  for (std::size_t i = 0; i < g.disks.size(); ++i) {
    Disk& k = g.disks[i];
    if (k.used && k.bind == bind) {
      ++k.opens;
      *disk = disk_handle(static_cast<u32>(i));
      return 0;
    }
  }
  for (std::size_t i = 0; i < g.disks.size(); ++i) {
    Disk& k = g.disks[i];
    if (k.used) continue;
    k = Disk{};
    if (bind->bind(&k.tbl, bind->ext) != 0 || !k.tbl.ops) {
      k = Disk{};
      return -1;
    }
    k.used = true;
    k.bind = bind;
    UW h = disk_handle(static_cast<u32>(i));
    // init runs at the first open; it usually reports the medium inserted.
    if (k.tbl.ops->init && k.tbl.ops->init(h) != 0) {
      k = Disk{};
      return -1;
    }
    k.opens = 1;
    *disk = h;
    return 0;
  }
  return -1;
}

INT pdm_close_disk(UW disk) {
  Disk* k = disk_from(disk);
  if (!k) return -1;
  if (--k->opens > 0) return 0;
  if (k->tbl.ops->final) k->tbl.ops->final(disk);
  *k = Disk{};
  return 0;
}

INT pdm_open_partition(UW disk, UW n, UW* part) {
  if (!disk_from(disk) || !part || n > 3) return -1;
  for (std::size_t i = 0; i < g.parts.size(); ++i) {
    Partition& p = g.parts[i];
    if (p.used && p.disk == disk - 1 && p.index == n) {
      ++p.opens;
      *part = static_cast<UW>(i + 1);
      return 0;
    }
  }
  for (std::size_t i = 0; i < g.parts.size(); ++i) {
    Partition& p = g.parts[i];
    if (p.used) continue;
    p = Partition{true, disk - 1, n, 1};
    *part = static_cast<UW>(i + 1);
    return 0;
  }
  return -1;
}

INT pdm_close_partition(UW part) {
  if (part == 0 || part > PF_MAX_DISKS || !g.parts[part - 1].used) return -1;
  Partition& p = g.parts[part - 1];
  if (p.opens == 1)
    for (auto& d : g.drives)
      if (d.attached && d.part == part - 1) return -1;  // still attached
  if (--p.opens == 0) p = Partition{};
  return 0;
}

namespace {

// The counter moves by 2 per change; a mounted drive sees the move at its
// next request and mounts again.
INT media_change(UW disk, bool present) {
  Disk* k = disk_from(disk);
  if (!k) return -1;
  k->media_counter += 2;
  k->present = present;
  return 0;
}

}  // namespace

INT pdm_media_inserted(UW disk) { return media_change(disk, true); }
INT pdm_media_ejected(UW disk) { return media_change(disk, false); }

void pf_set_datetime_cb(void (*cb)(pf_sys_date_t*, pf_sys_time_t*)) { hooks.datetime = cb; }
void pf_set_zero_clusters_hook(INT (*hook)(INT, UW, UW)) { hooks.zero_clusters = hook; }
void pf_set_count_free_hook(INT (*hook)(INT, UW)) { hooks.count_free = hook; }
void pf_set_format_param_hook(INT (*hook)(UW, const char*, pf_format_params_t*)) { hooks.format_param = hook; }
void pf_set_config(const UB* mixed_volume) { hooks.mixed_volume = mixed_volume; }
void pf_set_print_hook(void (*print)(const char*)) { hooks.print = print; }
void pf_set_task_name_hook(void (*set_name)(ID, const char*)) { hooks.set_name = set_name; }
