// Storage glue: free space of a slot, FSInfo rewrite, write-cache switching
// around formats, the flusher's per-slot write, and the volume label of the
// next format.
#include <array>
#include <cstring>

#include "ff_switch.h"
#include "stg_util.h"
#include "storage/scardmgr.h"
#include "storage/storage.h"
#include "kernel/kit.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

// Works on a slot's volume through its card manager record and the FAT kit: it finds the free
// cluster count, has FSInfo rewritten with the device's write cache switched off meanwhile, and
// passes the flusher's writes on. Apart from that it keeps two pieces of state of its own. One is
// the label record that a later format reads through stk_get_volume_label; the other is the set of
// DMA descriptor lists, allocated by list_of at first use and rewritten by chain_set.
stk_volume_label_t g_label{};

// The prepared DMA chains: per chain a source and a destination list. The
// descriptors are handed to the controller, so they live in non-cached DRAM
// from the kernel pool, taken at first use in a run.
constexpr UW kChainStep[FIO_DMA_CHAINS] = {512, 64, 16};
constexpr UW kListBytes = FIO_DMA_CHAIN_DESCS * FIO_DMA_DESC_BYTES;
// last holds, for each list, the index of the descriptor that carries the end mark, so that
// chain_set can clear exactly that one.
struct Chains {
  UB* desc = nullptr;  // [chain][list][index][48 bytes]
  INT last[FIO_DMA_CHAINS][2]{};
};
Chains g_chains;

void put_le32(UB* p, UW v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UB>(v >> (8 * i));
}
UW get_le32(const UB* p) {
  return static_cast<UW>(p[0]) | static_cast<UW>(p[1]) << 8 | static_cast<UW>(p[2]) << 16 |
         static_cast<UW>(p[3]) << 24;
}

// The pool goes with the run: the next run takes its descriptors afresh.
[[maybe_unused]] const bool g_chains_reset = kit_at_run_end([] { g_chains = Chains{}; }) == 0;

// Lists lie one after another, source before destination: chain 1, list 1 starts three list
// lengths in. The first call allocates and zeroes all of them and marks each last descriptor as
// the end. If the pool refuses, desc stays null and the next call tries again.
UB* list_of(INT chain, int list) {
  if (g_chains.desc == nullptr) {
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, FIO_DMA_CHAINS * 2 * kListBytes, 32, 0) != 0) return nullptr;
    g_chains.desc = static_cast<UB*>(aligned);
    std::memset(g_chains.desc, 0, FIO_DMA_CHAINS * 2 * kListBytes);
    for (INT c = 0; c < FIO_DMA_CHAINS; ++c)
      for (int l = 0; l < 2; ++l) {
        g_chains.last[c][l] = FIO_DMA_CHAIN_DESCS - 1;
        UB* d = g_chains.desc + (static_cast<UW>(c) * 2 + static_cast<UW>(l)) * kListBytes;
        put_le32(d + (FIO_DMA_CHAIN_DESCS - 1) * FIO_DMA_DESC_BYTES + 4, FIO_DMA_DESC_END);
      }
  }
  return g_chains.desc + (static_cast<UW>(chain) * 2 + static_cast<UW>(list)) * kListBytes;
}

INT chain_set(INT chain, int list, UW base, UW length) {
  if (chain < 0 || chain >= FIO_DMA_CHAINS) return -1;
  const UW step = kChainStep[chain];
  // Refused before the list is touched, so a bad length leaves the earlier setting in force. On
  // chain 0, 1536 bytes make three descriptors and the end mark goes to index 2.
  if (length == 0 || length % step != 0 || length / step > FIO_DMA_CHAIN_DESCS) return -1;
  UB* d = list_of(chain, list);
  if (d == nullptr) return -1;
  INT& old = g_chains.last[chain][list];
  for (UW i = 0; i < FIO_DMA_CHAIN_DESCS; ++i) put_le32(d + i * FIO_DMA_DESC_BYTES, base + i * step);
  const INT last = static_cast<INT>(length / step - 1);
  UB* old_ctl = d + static_cast<UW>(old) * FIO_DMA_DESC_BYTES + 4;
  // The old mark is cleared before the new one is set; when both fall on the same descriptor, the
  // other order would leave the list without an end.
  put_le32(old_ctl, get_le32(old_ctl) & ~FIO_DMA_DESC_END);
  UB* ctl = d + static_cast<UW>(last) * FIO_DMA_DESC_BYTES + 4;
  put_le32(ctl, get_le32(ctl) | FIO_DMA_DESC_END);
  old = last;
  return 0;
}

bool fat32(INT type) { return type == SCM_PT_FAT32 || type == SCM_PT_FAT32_LBA; }

UB upper_letter(INT slot) { return static_cast<UB>('A' + slot); }

}  // namespace

INT scardmgr_get_free_space(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  // The device's own answer wins, unless it is -1, which means asking the kit. A slot without a
  // medium has 0 free, while a failure of the kit gives -1.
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
  // Both modes need a present FAT32 medium, and mode 1 a mechanical drive as well. Other modes
  // switch the cache off without these tests, so that also works after the medium is gone.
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
      // An interval of 100 becomes 800 and is divided back to 100 afterwards. Above 0x1fffffff the
      // product would not fit 32 bits, so the largest value is used.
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
  // Read between the two pf_setupfsi calls, so the count returned is the one the kit holds after
  // the first.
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
  // A null label is stored as an empty one and still counts as set.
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

INT fio_dma_chain_set_src(INT chain, UW base, UW length) { return chain_set(chain, 0, base, length); }
INT fio_dma_chain_set_dst(INT chain, UW base, UW length) { return chain_set(chain, 1, base, length); }
// May be the first user of the lists and so allocate them; null means an index out of range or no
// memory.
const UB* fio_dma_chain_desc(INT chain, INT dst, INT index) {
  if (chain < 0 || chain >= FIO_DMA_CHAINS || index < 0 || index >= FIO_DMA_CHAIN_DESCS) return nullptr;
  const UB* d = list_of(chain, dst ? 1 : 0);
  return d == nullptr ? nullptr : d + static_cast<UW>(index) * FIO_DMA_DESC_BYTES;
}
