// The command ring of channel 0, its delivery into the command area at the
// video interrupts, the temporary queue used while commands are disabled,
// the direct write, command batches and the default command list.
#include "dsp/transport.h"

#include <new>

#include "dsp/cmd.h"
#include "iav_util.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

using iav::CpuLock;

constexpr ID kNoOwner = -18;

// A byte ring of 128-byte slots: wp and rp name the last byte written and
// read, so wp == rp is empty unless records are held.
struct SlotRing {
  std::uint32_t wp;
  std::uint32_t rp;
  std::uint8_t* data;
  std::uint32_t size;
  std::uint32_t held;  // records written and not yet taken

  void reset(std::uint32_t sz) {
    size = sz;
    wp = rp = sz - 1;
    held = 0;
  }
  std::uint32_t bytes() const {
    if (wp > rp) return wp - rp;
    return held != 0 ? wp + size - rp : 0;
  }
  // Zero-fills the next slot and copies the record. Sizes are whole slots,
  // so a slot never runs across the end.
  void put(const void* record, std::uint32_t n) {
    static_assert(DSP_CMD_RING_SIZE % DSP_CMD_SLOT == 0 && DSP_CMD_TMP_SIZE % DSP_CMD_SLOT == 0);
    std::uint32_t start = wp + 1 == size ? 0 : wp + 1;
    std::memset(data + start, 0, DSP_CMD_SLOT);
    std::memcpy(data + start, record, n);
    wp += DSP_CMD_SLOT;
    if (wp >= size) wp -= size;
    ++held;
  }
  // Copies every held byte (from rp + 1, across the end) to out.
  std::uint32_t take(std::uint8_t* out) {
    std::uint32_t n = bytes();
    std::uint32_t start = rp + 1 == size ? 0 : rp + 1;
    std::uint32_t first = size - start < n ? size - start : n;
    std::memcpy(out, data + start, first);
    std::memcpy(out + first, data, n - first);
    rp = (rp + n) % size;
    held = 0;
    return n;
  }
};

struct Ring {
  SlotRing r;
  std::uint8_t data[DSP_CMD_RING_SIZE];
  std::uint8_t* area;
  std::uint32_t waiting;
};
struct TmpQueue {
  SlotRing q;
  std::uint8_t data[DSP_CMD_TMP_SIZE];
};
struct WriterState {
  std::uint32_t switching;
  std::uint8_t disabled;
};
struct BatchLock {
  ID owner;
  std::uint32_t locked;
  std::uint32_t hold;
};

struct Transport {
  Ring* ring = nullptr;
  WriterState* writer = nullptr;
  BatchLock* batch = nullptr;
  TmpQueue* tmp = nullptr;
  ID writer_flag = 0;
  ID batch_flag = 0;
  bool created = false;
  bool switch_hold = false;
  std::uint32_t vdsp_count = 0;
  std::uint8_t cmd_echo = 0;
  std::uint8_t vdsp_echo = 0;
  // Default command list.
  std::uint8_t* list = nullptr;
  std::uint32_t list_next = 0;
  std::uint32_t list_limit = 0;
  int default_mode = 0;
};
Transport t;

std::uint32_t code_of(const void* record) { return iav::get32(static_cast<const std::uint8_t*>(record)); }

// A fresh zero-filled record from the cached heap, or null.
template <typename T>
T* make_record() {
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, sizeof(T), &blk) != E_OK) return nullptr;
  std::memset(blk, 0, sizeof(T));
  return new (blk) T{};
}

template <typename T>
void drop_record(T* old) {
  if (old == nullptr) return;
  old->~T();
  rel_mpl(HEAP_MPLID, old);
}

bool ready() { return t.ring != nullptr && t.writer != nullptr && t.batch != nullptr && t.tmp != nullptr; }

int refuse_missing(const void* record) {
  printk("ERR: no dsp command transport, cmd 0x%x is dropped", static_cast<unsigned>(code_of(record)));
  return -1;
}

bool bad_size(const void* record, std::uint32_t size) {
  if (record != nullptr && size >= 4 && size <= DSP_CMD_SLOT && size % 4 == 0) return false;
  printk("ERR: bad dsp command record (size %u)", static_cast<unsigned>(size));
  return true;
}

void print_vdsp_count() {
  if (dsp_cmd_log_is_on()) printk("CMD: vdsp_isr_count = %u", static_cast<unsigned>(t.vdsp_count));
}

ID self() {
  ID id = 0;
  if (sns_ctx()) return 0;
  get_tid(&id);
  return id;
}

std::uint8_t* area_slots() { return t.ring->area + 8; }
std::uint32_t area_count() { return iav::get32(t.ring->area + 4); }

}  // namespace

void dsp_cmd_buf_init(void* area) {
  // The old records leave the handlers' and writers' reach before they are
  // freed: a task woken by a free must not find them.
  Ring* old_ring;
  WriterState* old_writer;
  BatchLock* old_batch;
  TmpQueue* old_tmp;
  {
    CpuLock lock;
    old_ring = t.ring, old_writer = t.writer, old_batch = t.batch, old_tmp = t.tmp;
    t.ring = nullptr, t.writer = nullptr, t.batch = nullptr, t.tmp = nullptr;
  }
  drop_record(old_ring);
  drop_record(old_writer);
  drop_record(old_batch);
  drop_record(old_tmp);

  Ring* ring = area != nullptr ? make_record<Ring>() : nullptr;  // no area: nothing can be delivered
  WriterState* writer = make_record<WriterState>();
  BatchLock* batch = make_record<BatchLock>();
  TmpQueue* tmp = make_record<TmpQueue>();
  if (ring) {
    ring->r.data = ring->data;
    ring->r.reset(DSP_CMD_RING_SIZE);
    ring->area = static_cast<std::uint8_t*>(area);
    dram_span(dram_addr(area), DSP_CMD_AREA_SIZE);  // the whole area lies in DRAM
  }
  if (tmp) {
    tmp->q.data = tmp->data;
    tmp->q.reset(DSP_CMD_TMP_SIZE);
  }
  if (batch) batch->owner = kNoOwner;
  {
    CpuLock lock;
    t.ring = ring, t.writer = writer, t.batch = batch, t.tmp = tmp;
  }
  if (!t.created) {
    T_CFLG cf{TA_WMUL, 0};
    t.writer_flag = acre_flg(&cf);
    t.batch_flag = acre_flg(&cf);
    t.created = t.writer_flag > 0 && t.batch_flag > 0;
  } else {
    // Made again (suspend): writers still waiting for room in the old ring or
    // for the end of an old batch go on with the new, empty records.
    set_flg(t.writer_flag, 1u);
    set_flg(t.batch_flag, 1u);
  }
}

int dsp_cmd_ring_write(int channel, const void* record, std::uint32_t size, int reset) {
  if (bad_size(record, size)) return -1;
  if (!ready() || !t.created || channel != 0) return refuse_missing(record);
  const std::uint32_t code = code_of(record);
  ID me = self();
  for (;;) {
    // Checked again after every wait: the transport may have been made anew.
    if (!ready()) return refuse_missing(record);
    if (t.writer->switching == 1) {
      printk("Reject dsp command 0x%x during switch mode", static_cast<unsigned>(code));
      return -1;
    }
    // Another task's batch is open: wait until it ends.
    if (t.batch->locked && t.batch->owner != me) {
      FLGPTN got = 0;
      if (wai_flg(t.batch_flag, 1u, TWF_ORW, &got) != E_OK) return -1;
      continue;
    }

    CpuLock lock;
    if (t.batch->locked && t.batch->owner != me) continue;  // a batch opened meanwhile
    if (!t.batch->locked && reset != 1 && t.ring->r.held + 1 > DSP_CMD_AREA_MAX) {
      // Room is tested and the wait announced in one section, so the delivery
      // that frees the ring always sees the waiter.
      t.ring->waiting = 1;
      clr_flg(t.writer_flag, ~(1u << channel));
      lock.release();
      printk("----iav wait flg----");
      FLGPTN got = 0;
      if (wai_flg(t.writer_flag, 1u << channel, TWF_ORW, &got) != E_OK) return -1;
      clr_flg(t.writer_flag, ~(1u << channel));
      printk("----iav get flg----");
      continue;
    }
    if (reset == 1) {
      // The reset goes out alone and closes the ring at once, disabled or
      // not: what waits in either store would reach a DSP leaving its mode.
      t.ring->r.reset(DSP_CMD_RING_SIZE);
      t.tmp->q.reset(DSP_CMD_TMP_SIZE);
      t.writer->switching = 1;
    } else if (t.writer->disabled) {
      // Only after the room wait: a full ring holds the writer even while
      // commands are disabled, as the temporary queue shares its 31 records.
      lock.release();
      return dsp_cmd_tmp_put(record, size);
    }
    // The area takes at most 31 records: a batch never holds more.
    if (t.ring->r.held >= DSP_CMD_AREA_MAX) {
      lock.release();
      printk("sp_ring[%d] buffer full", channel);
      return -1;
    }
    t.ring->r.put(record, size);
    iav_msg_log(1, t.cmd_echo, "wr to ring 0x%x, %u", static_cast<unsigned>(code), static_cast<unsigned>(iav::now_ms()));
    lock.release();
    print_vdsp_count();
    return 0;
  }
}

int dsp_cmd_tmp_put(const void* record, std::uint32_t size) {
  if (bad_size(record, size)) return -1;
  if (!ready()) return refuse_missing(record);
  const std::uint32_t code = code_of(record);
  CpuLock lock;
  if (t.tmp->q.held >= DSP_CMD_AREA_MAX || t.tmp->q.held + t.ring->r.held >= DSP_CMD_AREA_MAX) {
    lock.release();
    printk("ERR: temp command buffer full, cmd 0x%x is skipped", static_cast<unsigned>(code));
    return -1;
  }
  t.tmp->q.put(record, size);
  iav_msg_log(1, t.cmd_echo, "wr to tmp 0x%x, %u", static_cast<unsigned>(code), static_cast<unsigned>(iav::now_ms()));
  lock.release();
  print_vdsp_count();
  return 0;
}

void dsp_cmd_deliver(int channel) {
  if (!ready() || channel != 0) return;
  CpuLock lock;
  if (!t.switch_hold) t.writer->switching = 0;
  std::uint8_t* area = t.ring->area;
  iav::put32(area, iav::get32(area) + 1);
  SlotRing& r = t.ring->r;
  if (t.batch->hold || r.bytes() == 0) {
    iav::put32(area + 4, 0);
    clean_d_cache_region(area, 8);
    return;
  }
  std::uint32_t count = r.held;
  iav::put32(area + 4, count);
  std::uint32_t n = r.take(area_slots());
  if (t.ring->waiting == 1) {
    iset_flg(t.writer_flag, 1u << channel);
    t.ring->waiting = 0;
  }
  clean_d_cache_region(area, n + 8);
  iav_msg_log(1, t.cmd_echo, "copy from ring to command area");
  for (std::uint32_t i = 0; i < count; ++i)
    iav_msg_log(0, 0, " 0x%x", static_cast<unsigned>(iav::get32(area_slots() + i * DSP_CMD_SLOT)));
  iav_msg_log(1, 0, "%s", "");
}

void dsp_cmd_tmp_flush(void) {
  if (!ready()) return;
  CpuLock lock;
  SlotRing& q = t.tmp->q;
  if (t.batch->hold || q.bytes() == 0) return;
  std::uint32_t in_area = area_count();
  std::uint32_t room = in_area < DSP_CMD_AREA_MAX ? DSP_CMD_AREA_MAX - in_area : 0;
  std::uint32_t move = q.held < room ? q.held : room;  // what does not fit waits for the next flush
  if (move == 0) return;
  std::uint8_t* dst = area_slots() + in_area * DSP_CMD_SLOT;
  std::uint32_t start = q.rp + 1 == q.size ? 0 : q.rp + 1;
  for (std::uint32_t i = 0; i < move; ++i) {
    std::uint32_t at = (start + i * DSP_CMD_SLOT) % q.size;
    std::memcpy(dst + i * DSP_CMD_SLOT, q.data + at, DSP_CMD_SLOT);
  }
  q.rp = (q.rp + move * DSP_CMD_SLOT) % q.size;
  q.held -= move;
  iav::put32(t.ring->area + 4, in_area + move);
  clean_d_cache_region(t.ring->area + 4, 4);
  clean_d_cache_region(dst, move * DSP_CMD_SLOT);
  iav_msg_log(1, t.cmd_echo, "copy from tmp to ring");
  for (std::uint32_t i = 0; i < move; ++i)
    iav_msg_log(0, 0, " 0x%x", static_cast<unsigned>(iav::get32(dst + i * DSP_CMD_SLOT)));
  iav_msg_log(1, 0, "%s", "");
}

void dsp_cmd_disable(int) {
  if (!ready()) return;
  t.writer->disabled = 1;
  iav_msg_log(1, t.cmd_echo && t.vdsp_echo, "CMD DISABLE %u", static_cast<unsigned>(iav::now_ms()));
}

void dsp_cmd_enable(int) {
  if (!ready()) return;
  t.writer->disabled = 0;
  iav_msg_log(1, t.cmd_echo && t.vdsp_echo, "CMD ENABLE %u", static_cast<unsigned>(iav::now_ms()));
}

int dsp_cmd_write_direct(const void* record, std::uint32_t size) {
  if (bad_size(record, size)) return -1;
  if (!ready()) return refuse_missing(record);
  const std::uint32_t code = code_of(record);
  {
    // The count is read where it is used: a delivery in between must not
    // leave a full area to be written past its end.
    CpuLock lock;
    std::uint32_t n = area_count();
    if (n >= DSP_CMD_AREA_MAX) {
      iav_msg_log(1, t.cmd_echo, "buf full, 0x%x wr to tmp", static_cast<unsigned>(code));
      lock.release();
      return dsp_cmd_ring_write(0, record, size, 0) == 0 ? 1 : -1;
    }
    if (t.writer->disabled) {
      lock.release();
      return dsp_cmd_tmp_put(record, size) == 0 ? 1 : -1;
    }
    std::uint8_t* slot = area_slots() + n * DSP_CMD_SLOT;
    std::memset(slot, 0, DSP_CMD_SLOT);
    std::memcpy(slot, record, size);
    iav::put32(t.ring->area + 4, n + 1);
    clean_d_cache_region(t.ring->area + 4, 4);
    clean_d_cache_region(slot, DSP_CMD_SLOT);
  }
  iav_msg_log(1, t.cmd_echo, "wr cmd directly 0x%x, %u", static_cast<unsigned>(code),
              static_cast<unsigned>(iav::now_ms()));
  print_vdsp_count();
  return 0;
}

// Longest wait for the interrupt a batch starts after.
constexpr int kBatchWaitMs = 1000;

int dsp_cmd_batch_begin(void) {
  if (!ready() || !t.created || sns_ctx()) return -1;
  std::uint32_t noted = t.vdsp_count;
  {
    // Flag and owner change with the lock bit, so a writer that runs first
    // sees a complete batch and waits instead of spinning on a stale flag.
    CpuLock lock;
    if (t.batch->locked == 1) return -1;
    t.batch->locked = 1;
    clr_flg(t.batch_flag, 0);
    t.batch->owner = self();
  }
  // Start just after an interrupt, so the whole batch has a frame period. A
  // silent DSP must not keep the batch (and every writer behind it) for good.
  int waited = 0;
  while (t.vdsp_count == noted) {
    if (waited >= kBatchWaitMs) {
      printk("ERR: dsp_cmd_batch_begin: no VDSP interrupt after %d ms", kBatchWaitMs);
      dsp_cmd_batch_end();
      return -1;
    }
    dly_tsk(1);
    ++waited;
  }
  CpuLock lock;
  // The transport may have been made again meanwhile: hold only our own batch.
  if (!ready() || !t.batch->locked || t.batch->owner != self()) return -1;
  t.batch->hold = 1;
  return 0;
}

int dsp_cmd_batch_end(void) {
  if (!ready()) return 0;
  if (t.batch->locked && t.batch->owner == self()) {
    {
      CpuLock lock;
      t.batch->locked = 0;
      t.batch->owner = kNoOwner;
      t.batch->hold = 0;
    }
    set_flg(t.batch_flag, 1u);
  }
  return 0;
}

void dsp_cmd_check_empty(void) {
  if (t.ring == nullptr) return;
  std::uint32_t n = area_count();
  if (n == 0) return;
  printk("DSP Command Buffer NOT Empty");
  for (std::uint32_t i = 0; i < n && i < DSP_CMD_AREA_MAX; ++i)
    printk("cmd_code = 0x%x", static_cast<unsigned>(iav::get32(area_slots() + i * DSP_CMD_SLOT)));
}

void dsp_default_cmd_init(void* list, std::uint32_t max) {
  CpuLock lock;
  t.list = static_cast<std::uint8_t*>(list);
  if (t.list == nullptr) return;
  // The list is 4096 bytes: never more slots than that holds.
  std::uint32_t cap = (DSP_DEFAULT_LIST_SIZE - 8) / DSP_CMD_SLOT + 1;
  if (max > cap) max = cap;
  t.list_limit = max > 0 ? max - 1 : 0;
  t.list_next = 8;
  iav::put32(t.list + 4, 0);
}

int dsp_default_cmd_add(const void* record, std::uint32_t size) {
  if (bad_size(record, size)) return -1;
  const std::uint32_t code = code_of(record);
  CpuLock lock;
  if (t.list == nullptr) {
    lock.release();
    printk("ERR: no default command list, cmd 0x%x is skipped", static_cast<unsigned>(code));
    return -1;
  }
  std::uint32_t count = iav::get32(t.list + 4);
  if (count >= t.list_limit) {
    lock.release();
    printk("ERR: default command is over MAX command = %u, cmd 0x%x is skipped", static_cast<unsigned>(t.list_limit),
           static_cast<unsigned>(code));
    return -1;
  }
  std::memset(t.list + t.list_next, 0, DSP_CMD_SLOT);
  std::memcpy(t.list + t.list_next, record, size);
  iav::put32(t.list + 4, count + 1);
  t.list_next += DSP_CMD_SLOT;
  return 0;
}

void dsp_cmd_transport_reset(void) { t = Transport{}; }

void dsp_default_cmd_mode_set(int on) { t.default_mode = on ? 1 : 0; }
int dsp_default_cmd_mode(void) { return t.default_mode; }
void dsp_cmd_set_switch_hold(int hold) { t.switch_hold = hold != 0; }

std::uint32_t iav_vdsp_isr_count(void) { return t.vdsp_count; }
void iav_vdsp_isr_count_inc(void) { ++t.vdsp_count; }

int dsp_cmd_get_info(dsp_cmd_ring_info_t* out) {
  if (out == nullptr) return -1;
  *out = {};
  if (!ready()) return -1;
  CpuLock lock;
  out->wp = t.ring->r.wp;
  out->rp = t.ring->r.rp;
  out->pending = t.ring->r.held;
  out->waiting = t.ring->waiting;
  out->tmp_wp = t.tmp->q.wp;
  out->tmp_rp = t.tmp->q.rp;
  out->tmp_count = t.tmp->q.held;
  out->switching = t.writer->switching;
  out->disabled = t.writer->disabled;
  out->batch_locked = t.batch->locked;
  out->batch_hold = t.batch->hold;
  out->area = dram_addr(t.ring->area);
  return 0;
}

void iav_set_cmd_echo(int on) { t.cmd_echo = on ? 1 : 0; }
void iav_set_vdsp_echo(int on) { t.vdsp_echo = on ? 1 : 0; }
int iav_cmd_echo(void) { return t.cmd_echo; }
int iav_vdsp_echo(void) { return t.vdsp_echo; }
