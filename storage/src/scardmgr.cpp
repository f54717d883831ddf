// Card manager: slot registry, pass-through operations, FAT mounts, event
// queue and task, error histories, per-slot counters, flash I/O selector.
#include "storage/scardmgr.h"

#include <array>
#include <cstring>

#include "ff_switch.h"
#include "neighbours.h"
#include "storage/ffmon.h"
#include "soc/bus.h"
#include "stg_util.h"
#include "storage/fat_format.h"
#include "storage/storage.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// Keeps a device record for each slot and carries out slot operations through the function
// pointers in that record. slot_mtx guards the registry, cb_mtx the callback table. State changes
// are packed into one word by scardmgr_post_event, pass through a data queue and reach the
// registered callbacks in scardmgr_task, which first brings the free-fall monitor up to date.
// scardmgr_init has to create the queue before events can be posted; until then posting returns
// -1. The per-slot counters and the flash I/O selector work without the queue.
constexpr int kCallbacks = 8;
constexpr int kTimers = 4;
// Posting is a forced send, so when ten events are waiting the next one pushes out the oldest
// instead of failing.
constexpr UINT kQueueDepth = 10;

struct SlotTimer {
  scardmgr_timer_cb_t cb;
  UW flags;
  UW threshold;
  UW counter;
};

// slot repeats the entry's own index while a device is registered and is -1 otherwise; dev_of
// returns the pointer only when they agree.
struct Slot {
  INT slot;
  scardmgr_dev_t* dev;
  std::array<SlotTimer, kTimers> timers;
};

struct Ctx {
  UW running;
  UW slot2_monitor;
  UW resume_clock;
  std::array<Slot, SCM_SLOTS> slots;
  std::array<scardmgr_cb_t, kCallbacks> callbacks;
  ID tskid;
  ID dtqid;
  ID slot_mtx;
  ID cb_mtx;
};

Ctx g{};
fio_ctx_t g_fio{0, -1, -1};

bool valid(INT slot) { return slot >= 0 && slot < SCM_SLOTS; }

// The device of a slot without the lock (handler context, or when held).
scardmgr_dev_t* dev_of(INT slot) {
  if (!valid(slot)) return nullptr;
  const Slot& s = g.slots[static_cast<std::size_t>(slot)];
  return s.slot == slot ? s.dev : nullptr;
}

void clear_slots() {
  for (auto& s : g.slots) {
    s.slot = -1;
    s.dev = nullptr;
    s.timers = {};
  }
}

// Counts present mechanical drives and switches the free-fall monitor.
void update_monitor() {
  int count = 0;
  for (INT s = 0; s < SCM_SLOTS; ++s) {
    scardmgr_dev_t* d = scardmgr_get_slot_dev(s);
    if (!d || !d->get_status) continue;
    scardmgr_status_t st{};
    if (d->get_status(&st) == 0 && st.present == 1 && (st.flags & SCM_ST_MECHANICAL)) ++count;
  }
  if (count == 0) {
    if (ffmon_is_running()) {
      ffmon_stop();
      printk("ffmon disabled");
    }
  } else if (!ffmon_is_running()) {
    ffmon_start_default();
    printk("ffmon enabled: %d mechanical drive(s) present", count);
  }
}

// Unpacks 0x0302 as slot 3, event 2. cb_mtx stays held for the whole round, so a task that
// registers or removes a callback waits for it to end, and a slow callback delays the events
// behind it.
void scardmgr_task(VP_INT) {
  while (g.running) {
    VP_INT word = 0;
    if (rcv_dtq(g.dtqid, &word) != E_OK) continue;
    INT slot = static_cast<INT>((word >> 8) & 0xff);
    INT event = static_cast<INT>(word & 0xff);
    stg::MutexGuard lock(g.cb_mtx);
    if (event == SCM_EV_READY || event == SCM_EV_GONE) update_monitor();
    for (scardmgr_cb_t cb : g.callbacks)
      if (cb) cb(slot, event);
  }
  ext_tsk();
}

}  // namespace

// ------------------------------------------------------------------ start

INT scardmgr_init(void) {
  printk("Initialize SCM");
  g.running = 0;
  g.slot2_monitor = 0;
  g.resume_clock = 0;
  clear_slots();
  g.callbacks.fill(nullptr);

  T_CDTQ cd{TA_TFIFO, kQueueDepth, nullptr};
  ER_ID dtq = acre_dtq(&cd);
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m1 = acre_mtx(&cm);
  ER_ID m2 = acre_mtx(&cm);
  g.dtqid = dtq > 0 ? dtq : 0;
  g.slot_mtx = m1 > 0 ? m1 : 0;
  g.cb_mtx = m2 > 0 ? m2 : 0;
  if (dtq <= 0) printk("scardmgr_init: acre_dtq failed (%d)", static_cast<int>(dtq));

  // Set before the task is created: TA_ACT starts it at once, and its loop ends in ext_tsk when it
  // finds running at 0.
  g.running = 1;
  ID self = 0;
  get_tid(&self);
  T_CTSK ct{TA_HLNG | TA_ACT, self, scardmgr_task, 99, 1280, nullptr};
  stg::start_task("scardmgr_init", ct, "scardmgr_task", &g.tskid);
  ffmon_register_callback(scardmgr_slot2_event_cb);

  // These follow the creation of the queue because the storage task reports its media changes
  // through scardmgr_post_event.
  flusher_task_init();
  stk_task_init();
  debou_task_init();
  return 0;
}

INT scardmgr_deinit(void) {
  stk_task_deinit();
  ffmon_unregister_callback(scardmgr_slot2_event_cb);
  return 0;
}

// ------------------------------------------------------------------ registry

INT scardmgr_register_slot(INT slot, scardmgr_dev_t* dev) {
  if (!valid(slot)) return -1;
  stg::MutexGuard lock(g.slot_mtx);
  g.slots[static_cast<std::size_t>(slot)].slot = slot;
  g.slots[static_cast<std::size_t>(slot)].dev = dev;
  return 0;
}

INT scardmgr_unregister_slot(INT slot) {
  if (!valid(slot)) return -1;
  stg::MutexGuard lock(g.slot_mtx);
  g.slots[static_cast<std::size_t>(slot)].slot = -1;
  g.slots[static_cast<std::size_t>(slot)].dev = nullptr;
  return 0;
}

// The lock covers the lookup, not the use of the result. Callers work on the record after slot_mtx
// is free, so it has to stay alive while such a call may still run.
scardmgr_dev_t* scardmgr_get_slot_dev(INT slot) {
  if (!valid(slot)) return nullptr;
  stg::MutexGuard lock(g.slot_mtx);
  return dev_of(slot);
}

INT scardmgr_get_slot_info(INT slot, scardmgr_slot_info_t* out) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (!d) return -1;
  if (out) {
    out->slot = slot;
    out->letter = static_cast<char>('A' + slot);
    stg::copy_text(out->name, sizeof out->name, d->name);
  }
  return 0;
}

// Packs the entries without gaps: with devices in slots 0 and 3, out[0] describes A and out[1]
// describes D. A null out just counts, up to max.
INT scardmgr_list_slots(scardmgr_slot_info_t* out, INT max) {
  INT n = 0;
  for (INT s = 0; s < SCM_SLOTS && n < max; ++s)
    if (scardmgr_get_slot_info(s, out ? &out[n] : nullptr) == 0) ++n;
  return n;
}

INT scardmgr_count_slots(void) {
  INT n = 0;
  for (INT s = 0; s < SCM_SLOTS; ++s)
    if (scardmgr_get_slot_dev(s)) ++n;
  return n;
}

// ------------------------------------------------------------------ pass-through

INT scardmgr_get_status(INT slot, scardmgr_status_t* st) {
  // Like the calls below, this returns -1 for an empty slot or a missing operation, which the
  // caller cannot tell from a -1 of the device itself.
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (!d || !d->get_status || !st) return -1;
  return d->get_status(st);
}

INT scardmgr_read_sectors(INT slot, UB* buf, UW sector, UW count) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  return d && d->read ? d->read(buf, sector, count) : -1;
}

INT scardmgr_write_sectors(INT slot, const UB* buf, UW sector, UW count) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  return d && d->write ? d->write(buf, sector, count) : -1;
}

INT scardmgr_reinit_slot(INT slot, UW clock) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  return d && d->reinit ? d->reinit(clock) : -1;
}

INT scardmgr_stat_enable(INT slot, VP_INT on) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  return d && d->stat_enable ? d->stat_enable(on) : -1;
}

INT scardmgr_stat_get(INT slot, VP_INT out) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  return d && d->stat_get ? d->stat_get(out) : -1;
}

INT scardmgr_insert(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  return d && d->insert ? d->insert() : -1;
}

INT scardmgr_eject(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  return d && d->eject ? d->eject() : -1;
}

INT scardmgr_sync(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  return d && d->sync ? d->sync() : -1;
}

INT scardmgr_ext_op(INT slot, INT n, VP_INT arg) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (!d || n < 0 || n >= 8 || !d->ext[n]) return -1;
  return d->ext[n](arg);
}

INT scardmgr_get_fs_info(INT slot, scardmgr_fs_info_t* out) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (!d || !d->boot_sector || !out) return -1;
  // Cleared before the read, so a result of -2 leaves zeros in *out; the -1 above leaves it
  // untouched.
  out->bytes_per_sector = 0;
  out->sectors_per_cluster = 0;
  out->total_sectors = 0;
  UB sec[FAT_SECTOR] = {};
  if (d->boot_sector(sec) < 0) return -2;
  // A boot sector ends in 55 aa. Its fields are little-endian: bytes 00 02 at offset 11 give
  // 0x0200, or 512 bytes per sector.
  if (sec[510] != 0x55 || sec[511] != 0xaa) return -2;
  out->bytes_per_sector = stg::get16(sec + 11);
  out->sectors_per_cluster = sec[13];
  out->total_sectors = stg::get32(sec + 32);
  return 0;
}

// ------------------------------------------------------------------ mounts

namespace {

// -1 when the status cannot be had, -99 no medium, -1 not mountable; else
// 0 with the partition type.
INT mountable(INT slot, INT* type) {
  scardmgr_status_t st{};
  if (scardmgr_get_status(slot, &st) != 0) return -1;
  // Tested before the type, so a partition type left over from a removed card is not looked at.
  if (st.present != 1) return -99;
  switch (st.part_type) {
    case SCM_PT_FAT12:
    case SCM_PT_FAT16_SMALL:
    case SCM_PT_FAT16:
    case SCM_PT_FAT16_LBA:
    case SCM_PT_FAT32:
    case SCM_PT_FAT32_LBA:
      *type = st.part_type;
      return 0;
    default:
      return -1;
  }
}

}  // namespace

INT scardmgr_mount(INT slot) {
  if (!valid(slot)) return -1;
  fat_check_format_slot(slot);
  INT type = 0;
  if (INT e = mountable(slot, &type)) return e;
  UB letter = static_cast<UB>('a' + slot);
  INT r = pf_mount(letter);
  // A card that was just put in is only read: the free count comes from its
  // FAT, and FSInfo is first written when the camera changes the volume,
  // which the kit has then found sound.
  if (r == 0 && (type == SCM_PT_FAT32 || type == SCM_PT_FAT32_LBA)) {
    // FSInfo exists only on FAT32, hence the test of the type. A failure is logged and the mount
    // still counts as done.
    if (pf_setupfsi(letter, (scardmgr_get_slot_flag(slot) ? 5 : 10) & ~static_cast<INT>(PF_FSI_WRITE)) < 0)
      printk("pf_setupfsi failed");
  }
  return r;
}

INT scardmgr_unmount(INT slot) {
  if (!valid(slot)) return -1;
  INT type = 0;
  if (INT e = mountable(slot, &type)) return e;
  return pf_unmount(static_cast<UB>('a' + slot), 1);
}

// ------------------------------------------------------------------ power

INT scardmgr_suspend(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (!d || !d->suspend) return -1;
  INT r = d->suspend(g.resume_clock);
  if (r == 0) scardmgr_post_event(slot, SCM_EV_SUSPENDED);
  return r;
}

INT scardmgr_resume(INT slot) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (!d || !d->resume) return -1;
  INT r = d->resume(g.resume_clock);
  if (r == 0) scardmgr_post_event(slot, SCM_EV_RESUMED);
  return r;
}

void scardmgr_set_resume_clock(UW clock) { g.resume_clock = clock; }
UW scardmgr_get_resume_clock(void) { return g.resume_clock; }

INT scardmgr_set_slot2_monitor(INT on) {
  g.slot2_monitor = on ? 1 : 0;
  return 0;
}

// scardmgr_init registers this, but it does nothing until scardmgr_set_slot2_monitor turns it on.
// Event 1 resumes the device in slot 2 and event 2 suspends it, provided that a medium is present.
void scardmgr_slot2_event_cb(INT event) {
  if (!g.slot2_monitor) return;
  scardmgr_dev_t* d = scardmgr_get_slot_dev(2);
  if (!d || !d->get_status) return;
  scardmgr_status_t st{};
  if (d->get_status(&st) != 0 || st.present != 1) return;
  if (event == 1 && d->resume) {
    if (d->resume(g.resume_clock) == 0) scardmgr_post_event(2, SCM_EV_RESUMED);
  } else if (event == 2 && d->suspend) {
    if (d->suspend(g.resume_clock) == 0) scardmgr_post_event(2, SCM_EV_SUSPENDED);
  }
}

// ------------------------------------------------------------------ events

INT scardmgr_register_callback(scardmgr_cb_t cb) {
  if (!cb) return -1;
  // Takes the first free entry without looking for duplicates: a callback registered twice is
  // called twice for an event and has to be removed twice.
  stg::MutexGuard lock(g.cb_mtx);
  for (auto& c : g.callbacks) {
    if (!c) {
      c = cb;
      return 0;
    }
  }
  return -1;
}

INT scardmgr_unregister_callback(scardmgr_cb_t cb) {
  stg::MutexGuard lock(g.cb_mtx);
  for (auto& c : g.callbacks) {
    if (c == cb) {
      c = nullptr;
      return 0;
    }
  }
  return -1;
}

// Packs slot 3 and event 2 as 0x0302. Both are cut to eight bits, so a slot of -1 reaches the
// callbacks as 255. Tasks and handlers may both call this.
INT scardmgr_post_event(INT slot, INT event) {
  if (g.dtqid <= 0) return -1;
  VP_INT word = static_cast<VP_INT>((slot & 0xff) << 8 | (event & 0xff));
  return stg::fsnd(g.dtqid, word);
}

// ------------------------------------------------------------------ errors

void scardmgr_log_error(INT slot, INT code, const char* text) {
  if (!valid(slot)) return;
  stg::MutexGuard lock(g.slot_mtx);
  // slot_mtx is already held, so the device comes from dev_of; scardmgr_get_slot_dev would try to
  // lock it again.
  scardmgr_dev_t* d = dev_of(slot);
  if (!d || !d->get_status) return;
  // err_index is the place of the next entry: with 2, the entry goes to err[2] and the index
  // becomes 3. After the last place it returns to 0 and the oldest entry is overwritten.
  UW i = d->err_index % SCM_ERR_HISTORY;
  scardmgr_err_t& e = d->err[i];
  e.time = stg::now_ms64();
  e.code = code;
  stg::copy_text(e.text, sizeof e.text, text ? text : "");
  d->err_index = (i + 1) % SCM_ERR_HISTORY;
}

INT scardmgr_read_error_log(INT slot, scardmgr_err_t* out, INT count) {
  scardmgr_dev_t* d = scardmgr_get_slot_dev(slot);
  if (!d) return -1;
  if (count < 0) return count;
  if (!out) return -1;
  INT n = count < SCM_ERR_HISTORY ? count : SCM_ERR_HISTORY;
  stg::CpuLock lock;
  UW next = d->err_index % SCM_ERR_HISTORY;
  for (INT k = 0; k < n; ++k) {
    // Newest first: with next at 2, k = 0 reads entry 1, k = 1 entry 0, and k = 2 wraps to the
    // last one. Adding SCM_ERR_HISTORY keeps the unsigned subtraction from passing below zero.
    UW idx = (next + SCM_ERR_HISTORY - 1 - static_cast<UW>(k)) % SCM_ERR_HISTORY;
    out[k] = d->err[idx];
  }
  return 0;
}

// ------------------------------------------------------------------ counters

INT scardmgr_add_slot_timer(INT slot, UW flags, UW threshold, scardmgr_timer_cb_t cb) {
  if (!valid(slot)) return -1;
  for (auto& t : g.slots[static_cast<std::size_t>(slot)].timers) {
    if (!t.cb) {
      t = SlotTimer{cb, flags, threshold, 0};
      return 0;
    }
  }
  return -1;
}

INT scardmgr_del_slot_timer(INT slot, scardmgr_timer_cb_t cb) {
  if (!valid(slot)) return -1;
  for (auto& t : g.slots[static_cast<std::size_t>(slot)].timers)
    if (t.cb == cb) t = SlotTimer{};
  return 0;
}

// Counts first, then compares: with a threshold of 3 the callback runs on the third tick and on
// each later one, until scardmgr_fire_slot_timers clears the counter.
INT scardmgr_tick_slot_timers(INT slot) {
  if (!valid(slot)) return -1;
  for (auto& t : g.slots[static_cast<std::size_t>(slot)].timers) {
    if (!t.cb) continue;
    ++t.counter;
    if ((t.flags & 1u) && t.counter >= t.threshold) t.cb(1);
  }
  return 0;
}

INT scardmgr_fire_slot_timers(INT slot) {
  if (!valid(slot)) return -1;
  for (auto& t : g.slots[static_cast<std::size_t>(slot)].timers) {
    if (t.cb && (t.flags & 1u) && t.counter >= t.threshold) t.cb(1);
    t.counter = 0;
  }
  return 0;
}

// ------------------------------------------------------------------ other

INT scardmgr_get_sm_slot(void) { return -1; }
INT scardmgr_insert_blocked(INT, INT) { return 0; }
INT scardmgr_reserved_op(void) { return -1; }

// ------------------------------------------------------------------ flash I/O selector

fio_ctx_t* fio_get_ctx(void) { return &g_fio; }

// With lock set, the mutex is still held on return, even for an unknown module; the caller ends
// the access with fio_unlock and the same lock argument. Both calls test can_wait, so the pair
// belongs in one context.
INT fio_select(INT module, INT lock) {
  if (lock && g_fio.mtxid > 0 && stg::can_wait()) loc_mtx(g_fio.mtxid);
  if (module == FIO_MOD_LOCK_ONLY) return 0;
  UW dma = readl(FIO_DMACTR_REG);
  UW ctr = readl(FIO_CTR_REG);
  UW sel = 0;
  bool wait = false;
  switch (module) {
    case 0: sel = 0; break;
    case 1: sel = 1; ctr |= 1u; break;
    case 2: sel = 2; ctr &= ~1u; break;
    case 3: sel = 3; ctr &= ~1u; break;
    // Shares selector 3 with the case above but sets bit 0 of the control register. The delay
    // after the write is taken only when the bit was clear before.
    case 4:
      sel = 3;
      wait = (ctr & 1u) == 0;
      ctr |= 1u;
      break;
    default:
      writel(FIO_DMACTR_REG, dma);
      writel(FIO_CTR_REG, ctr);
      return 0;
  }
  // Bits 28 and 29 are cleared before the new value goes in: a selector of 2 becomes 0x20000000
  // and the other bits survive.
  dma = (dma & ~(3u << 28)) | (sel << 28);
  writel(FIO_DMACTR_REG, dma);
  writel(FIO_CTR_REG, ctr);
  if (wait) dly_tsk(1);
  return 0;
}

INT fio_unlock(INT lock) {
  if (lock && g_fio.mtxid > 0 && stg::can_wait()) unl_mtx(g_fio.mtxid);
  return 0;
}

// Bits 26 and 25 are tested before bit 24, so 0x05000000, with 26 and 24 set, gives -2 and not 0.
// With none of the three set the result is -1.
INT fio_dma_result(UW status) {
  if (status & (1u << 26)) return -2;
  if (status & (1u << 25)) return -3;
  if (status & (1u << 24)) return 0;
  return -1;
}
