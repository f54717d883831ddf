// Storage glue: free space of a slot, FSInfo rewrite, write-cache switching
// around formats, the flusher's per-slot write, and the volume label of the
// next format.
#include <cstring>

#include "ff_switch.h"
#include "stg_util.h"
#include "storage/scardmgr.h"
#include "storage/storage.h"
#include "sys/printk.h"

namespace {

stk_volume_label_t g_label{};

bool fat32(INT type) { return type == SCM_PT_FAT32 || type == SCM_PT_FAT32_LBA; }

UB upper_letter(INT slot) { return static_cast<UB>('A' + slot); }

}  // namespace

INT scardmgr_get_free_space(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (d && d->free_space) {
    INT own = d->free_space();
    if (own != -1) return own;
  }
  scardmgr_status_t st{};
  if (scardmgr_get_status(slot, &st) != 0 || st.present != 1) return 0;
  pf_devinf_t info{};
  if (pf_getdev(upper_letter(slot), &info) != 0) return -1;
  return static_cast<INT>(info.free_clusters);
}

INT scardmgr_set_dev_cache(INT slot, INT mode) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (!d || !d->cache_set) return -4;
  INT on = 0;
  if (mode == 1 || mode == 2) {
    scardmgr_status_t st{};
    if (scardmgr_get_status(slot, &st) != 0 || st.present != 1) return -1;
    if (!fat32(st.part_type)) return -3;
    if (mode == 1 && !(st.flags & SCM_ST_MECHANICAL)) return -2;
    on = 1;
  }
  return d->cache_set(on) != 0 ? -4 : 0;
}

INT scardmgr_dev_cache_state(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (!d || !d->cache_state) return -1;
  return d->cache_state();
}

INT fsi_sync(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  scardmgr_status_t st{};
  if (!d || scardmgr_get_status(slot, &st) != 0) return -1;
  bool cache_was_on = d->cache_state && d->cache_state() > 0;
  if (cache_was_on && d->cache_set) d->cache_set(0);

  INT result = -1;
  if (fat32(st.part_type)) {
    UB letter = upper_letter(slot);
    // The drive's own write-back record: write-back on, a longer interval
    // while the sector is rewritten.
    pf_fsicache_t rec{};
    bool have = pf_get_fsicache(letter, &rec) == 0;
    if (have) {
      rec.flags |= PF_FSIC_WRITEBACK;
      rec.interval = rec.interval > 0x1fffffffu ? 0xffffffffu : rec.interval * 8;
      pf_set_fsicache(letter, &rec);
    }
    if (pf_setupfsi(letter, 6) < 0 || pf_setupfsi(letter, 5) < 0) printk("pf_setupfsi failed");
    else result = 0;
    if (have) {
      rec.flags |= PF_FSIC_WRITEBACK;
      rec.interval /= 8;
      pf_set_fsicache(letter, &rec);
    }
  }
  // Whatever happened, the cache is as it was before.
  if (cache_was_on && (!d->cache_set || d->cache_set(1) != 0)) printk("fsi_cache_set failed");
  return result;
}

INT fsi_refresh(INT slot) {
  UB letter = upper_letter(slot);
  if (pf_setupfsi(letter, 10) < 0) {
    printk("pf_setupfsi failed");
    return -1;
  }
  pf_devinf_t info{};
  if (pf_getdev(letter, &info) != 0) {
    printk("pf_getdev failed");
    return -1;
  }
  if (pf_setupfsi(letter, 5) < 0) {
    printk("pf_setupfsi failed");
    return -1;
  }
  return static_cast<INT>(info.free_clusters);
}

INT scardmgr_flush_slot(VP_INT slot, VP_INT buffer, VP_INT sector, VP_INT count) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(static_cast<INT>(slot));
  if (!d || !d->write || !d->locked_write) return -1;
  return d->locked_write(reinterpret_cast<const UB*>(buffer), static_cast<UW>(sector), static_cast<UW>(count));
}

INT scardmgr_dev_op11(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  return d && d->fsi_flush ? d->fsi_flush(0) : -1;
}

INT stk_slot_hook(INT, INT) { return -1; }

INT stk_set_volume_label(const char* label) {
  stg::copy_text(g_label.label, sizeof g_label.label, label ? label : "");
  g_label.label_set = 1;
  printk("volume label:%s", g_label.label);
  return 0;
}

INT stk_set_label_word(UW value) {
  g_label.word = value;
  return 0;
}

const stk_volume_label_t* stk_get_volume_label(void) { return &g_label; }
