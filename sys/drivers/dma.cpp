// DMA driver: channels, completion flags and callbacks, audio rings.
#include "sys/dma.h"

#include <array>

#include "soc/bus.h"
#include "soc/dram.h"
#include "sys/irq.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

// The DSP interface's presentation time stamp of its last decode message.
std::uint32_t iav_peek_latest_pts(void);

namespace {

constexpr std::uint32_t kCh = 0x60005300u;
constexpr std::uint32_t kDescAddr = 0x60005380u;
constexpr std::uint32_t kPending = 0x600053f0u;
constexpr std::uint32_t kVicEnable = 0x60003010u;
constexpr std::uint32_t kVicEnableClr = 0x60003014u;
constexpr std::uint32_t kResetControl = 0x38000000u;
constexpr std::uint32_t kStart = 0x80000000u;
constexpr std::uint32_t kChained = 0x40000000u;
// Largest count that fits the count bits of the control register: 0x3fffff is 4194303 bytes.
constexpr std::uint32_t kCountMask = 0x3fffffu;
constexpr TMO kWaitLimit = 5000;

// The channels' register blocks are 0x10 apart. Within a block the code uses 0x0 for control, 0x4
// for source, 0x8 for destination and 0xc for status, so the status of channel 2 is at 0x6000532c.
std::uint32_t ch_reg(int ch, std::uint32_t off) { return kCh + 0x10u * static_cast<std::uint32_t>(ch) + off; }

// A callback starts out disabled; dma_isr passes over it until dma_enable_cb finds it.
struct Slot {
  bool enabled = false;
  dma_cb_t fn = nullptr;
  void* arg = nullptr;
};

// Slots 0 to count-1 are in use without gaps, in order of registration. status is the copy dma_isr
// took at the last interrupt, and a flag of 0 means that no event flag could be created.
struct Channel {
  UW status = 0;
  bool wait = false;
  bool chained = false;
  ID flag = 0;
  int count = 0;
  std::array<Slot, DMA_CALLBACKS> slot{};
};

// index is the descriptor whose completion is expected next, and completed counts since the last
// start. descs and stamps stay the caller's memory and must outlive the running ring; stamps needs
// count entries.
struct Ring {
  int channel = 0;
  dma_xfer_desc_t* descs = nullptr;
  int count = 0;
  UW size = 0;
  int index = 0;
  bool running = false;
  UW completed = 0;
  bool ended = false;
  UW* stamps = nullptr;
};

struct DmaState {
  std::array<Channel, DMA_CHANNELS> ch{};
  std::array<Ring, DMA_RINGS> ring{};
  Ring ext{};
};
DmaState g;

bool valid(int ch) { return ch >= 0 && ch < DMA_CHANNELS; }

// Bits 31-22 of a channel status that mean the transfer is over: a single
// transfer (0x001) or a chain that ended (0x061).
bool completed_status(UW st) {
  // Only the top ten bits count: 0x18400000 >> 22 is 0x061, a chain that ended.
  UW top = st >> 22;
  return top == 0x001u || top == 0x061u;
}

// Goes byte by byte, so neither alignment nor the byte order of the CPU matters: 78 56 34 12 gives
// 0x12345678.
UW le32(const std::uint8_t* p) {
  return UW{p[0]} | UW{p[1]} << 8 | UW{p[2]} << 16 | UW{p[3]} << 24;
}
void put_le32(std::uint8_t* p, UW v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Matches on the function alone, not on its argument. If one function is registered twice on a
// channel, the first registration is the one found.
Slot* find_slot(Channel& c, dma_cb_t fn) {
  for (int i = 0; i < c.count; ++i)
    if (c.slot[static_cast<std::size_t>(i)].fn == fn) return &c.slot[static_cast<std::size_t>(i)];
  return nullptr;
}

int set_enabled(int channel, dma_cb_t fn, bool enabled) {
  if (!valid(channel)) return -1;
  // Held over both lookup and write, because dma_remove_cb shifts slots and could otherwise move
  // the one just found.
  hw::CpuLock lock;
  Slot* s = find_slot(g.ch[static_cast<std::size_t>(channel)], fn);
  if (s == nullptr) return -1;
  s->enabled = enabled;
  return 0;
}

// Runs once per DMA interrupt with the line masked: for each pending channel it saves the status,
// wakes the waiter and then runs the enabled callbacks in order of registration. Callbacks are in
// interrupt context and must not block.
void dma_isr(void*) {
  writel(kVicEnableClr, 1u << DMA_IRQ);
  UW pending = readl(kPending);
  for (int i = 0; i < DMA_CHANNELS; ++i) {
    if (!(pending & (1u << i))) continue;
    Channel& c = g.ch[static_cast<std::size_t>(i)];
    // The copy has to come before the register is zeroed and before the flag is set, since
    // wait_done reads c.status as soon as it wakes.
    c.status = readl(ch_reg(i, 0xc));
    writel(ch_reg(i, 0xc), 0);
    if (c.wait && c.flag > 0) iset_flg(c.flag, 1);
    for (int k = 0; k < c.count; ++k) {
      const Slot& s = c.slot[static_cast<std::size_t>(k)];
      if (s.enabled && s.fn != nullptr) s.fn(s.arg);
    }
  }
  writel(kVicEnable, 1u << DMA_IRQ);
}

// One completion on a ring: every descriptor whose report says done is
// counted (a late interrupt may cover more than one).
void ring_step(Ring& r, bool with_stamps) {
  // Takes at most one lap per call, so a ring whose reports all say done still ends the loop. With
  // 4 descriptors, index 3 and reports 3 and 0 done, completed grows by 2 and index ends at 1.
  for (int n = 0; n < r.count && r.running; ++n) {
    UW addr = dma_desc_get(&r.descs[r.index], DMA_D_REPORT);
    if (addr == 0) return;
    UW rep = dma_report_get(addr);
    // Clearing running ends the loop after this pass, but the done bit below is still handled, so
    // the last descriptor is counted too.
    if (rep & DMA_REPORT_ENDED) {
      r.ended = true;
      r.running = false;
      rep &= ~DMA_REPORT_ENDED;
    }
    bool done = (rep & DMA_REPORT_DONE) != 0;
    if (done) {
      // Stored before index moves on, so stamps[i] belongs to descriptor i.
      if (with_stamps && r.stamps != nullptr) r.stamps[r.index] = iav_peek_latest_pts();
      ++r.completed;
      rep &= ~DMA_REPORT_DONE;
    }
    // Writing the report back without its bits keeps the next lap from counting this completion
    // again.
    dma_report_set(addr, rep);
    if (!done) return;
    r.index = (r.index + 1) % r.count;
  }
}

// Sets the stop bit on the three descriptors after the current one, wrapping at the end: with
// count 4 and index 2 these are 3, 0 and 1. The other control bits are kept. A ring that was never
// started is left alone.
void mark_next(Ring& r) {
  if (r.descs == nullptr || r.count <= 0) return;
  for (int k = 1; k <= 3; ++k) {
    dma_xfer_desc_t* d = &r.descs[(r.index + k) % r.count];
    dma_desc_set(d, DMA_D_CTRL, dma_desc_get(d, DMA_D_CTRL) | DMA_CTRL_STOP);
  }
}

// Each output pointer may be null. The callers hold the lock, so the three values belong together.
void ring_status(const Ring& r, UW* completed, UW* index, UW* ended) {
  if (completed) *completed = r.completed;
  if (index) *index = static_cast<UW>(r.index);
  if (ended) *ended = r.ended ? 1 : 0;
}

bool ring_ok(int ring) { return ring >= 0 && ring < DMA_RINGS; }

}  // namespace

namespace hw {
// Only the software state goes back to its start; no controller register is written.
void dma_reset() { g = DmaState{}; }
}  // namespace hw

// ================================================================ records

void dma_desc_fill(dma_xfer_desc_t* d, UW src, UW dst, UW next, UW report, UW count, UW ctrl) {
  if (d == nullptr) return;
  // The order here is the record's layout: word k lies at byte 4*k, and the DMA_D_ indices must
  // agree with it.
  const UW w[6] = {src, dst, next, report, count, ctrl};
  for (int i = 0; i < 6; ++i) put_le32(d->bytes + 4 * i, w[i]);
}

UW dma_desc_get(const dma_xfer_desc_t* d, int word) {
  if (d == nullptr || word < 0 || word > 5) return 0;
  return le32(d->bytes + 4 * word);
}

void dma_desc_set(dma_xfer_desc_t* d, int word, UW value) {
  if (d == nullptr || word < 0 || word > 5) return;
  put_le32(d->bytes + 4 * word, value);
}

// The address must lie in DRAM with four bytes behind it, as the span is used directly.
UW dma_report_get(UW addr) { return le32(static_cast<const std::uint8_t*>(dram_span(addr, 4))); }
void dma_report_set(UW addr, UW value) { put_le32(static_cast<std::uint8_t*>(dram_span(addr, 4)), value); }

// ================================================================ channels

void dma_init(void) {
  // This also drops registered callbacks, so dma_register_cb and dma_ring_init belong after
  // dma_init. The flags are created before the handler that sets them is requested, and irq_enable
  // comes last, once the channels are reset.
  g = DmaState{};
  for (auto& c : g.ch) {
    // TA_CLR empties the flag when a wait ends, so a completion is used up by the wait it
    // releases; TA_WMUL allows more than one waiting task.
    T_CFLG f{TA_WMUL | TA_CLR, 0};
    ER_ID id = acre_flg(&f);
    // On failure flag stays 0, which dma_isr and dma_start test before they touch it; the other
    // channels are still set up.
    if (id > 0) c.flag = id;
    else printk("dma_init(): ERR: acre_flg failed (%d)", id);
  }
  irq_set_trigger(DMA_IRQ, IRQ_HIGH_LEVEL);
  irq_request(DMA_IRQ, 0, dma_isr, nullptr);
  for (int i = 0; i < DMA_CHANNELS; ++i) {
    writel(ch_reg(i, 0xc), 0);
    writel(ch_reg(i, 0x0), kResetControl);
  }
  irq_enable(DMA_IRQ, dma_isr);
}

// Appends the callback disabled; dma_enable_cb has to follow. Duplicates are not looked for, and a
// full table gives -1.
int dma_register_cb(int channel, dma_cb_t fn, void* arg) {
  if (!valid(channel) || fn == nullptr) return -1;
  hw::CpuLock lock;
  Channel& c = g.ch[static_cast<std::size_t>(channel)];
  if (c.count >= DMA_CALLBACKS) return -1;
  c.slot[static_cast<std::size_t>(c.count)] = Slot{false, fn, arg};
  ++c.count;
  return 0;
}

int dma_enable_cb(int channel, dma_cb_t fn) { return set_enabled(channel, fn, true); }
int dma_disable_cb(int channel, dma_cb_t fn) { return set_enabled(channel, fn, false); }

int dma_remove_cb(int channel, dma_cb_t fn) {
  if (!valid(channel)) return -1;
  hw::CpuLock lock;
  Channel& c = g.ch[static_cast<std::size_t>(channel)];
  for (int i = 0; i < c.count; ++i) {
    if (c.slot[static_cast<std::size_t>(i)].fn != fn) continue;
    // Closing the gap keeps the slots packed and the remaining callbacks in their order.
    for (int k = i; k + 1 < c.count; ++k) c.slot[static_cast<std::size_t>(k)] = c.slot[static_cast<std::size_t>(k + 1)];
    c.slot[static_cast<std::size_t>(c.count - 1)] = Slot{};
    --c.count;
    return 0;
  }
  return -1;
}

int dma_cb_count(int channel) { return valid(channel) ? g.ch[static_cast<std::size_t>(channel)].count : -1; }

// Asks the hardware's start bit, not the software state. A bad channel number reads as not busy.
int dma_busy(int channel) { return valid(channel) && (readl(ch_reg(channel, 0x0)) & kStart) != 0 ? 1 : 0; }

// Starts a transfer and returns at once. A single record is copied into the channel registers, so
// it may be reused after the call; a chain is only pointed at, so its descriptors must stay in
// place until the transfer is over.
int dma_start(const dma_xfer_desc_t* xfer, int channel) {
  if (!valid(channel) || xfer == nullptr) return -1;
  Channel& c = g.ch[static_cast<std::size_t>(channel)];
  UW next = dma_desc_get(xfer, DMA_D_NEXT);
  UW count = dma_desc_get(xfer, DMA_D_COUNT);
  // The count shares a register with the control bits: 0x400000 would already spill into bit 22.
  if (next == 0 && count > kCountMask) {
    printk("dma_start(): ERR: %u bytes are more than one transfer moves", count);
    return -1;
  }
  if (next != 0 && !dram_holds(xfer, sizeof *xfer)) {
    printk("dma_start(): ERR: a descriptor chain must lie in DRAM");
    return -1;
  }
  // Tested before any state changes, so a refused start leaves the running transfer's status
  // alone.
  if (dma_busy(channel)) {
    printk("dma_start(): ERR: channel %d is still busy", channel);
    return -1;
  }
  {
    // Set up before the hardware starts, because the completion interrupt may come right after the
    // control write.
    hw::CpuLock lock;
    c.wait = true;
    c.status = 0;
    c.chained = next != 0;
  }
  // A completion nobody waited for must not end the next wait early.
  if (c.flag > 0 && !sns_ctx()) clr_flg(c.flag, 0);
  writel(ch_reg(channel, 0xc), 0);
  if (next == 0) {
    writel(ch_reg(channel, 0x4), dma_desc_get(xfer, DMA_D_SRC));
    writel(ch_reg(channel, 0x8), dma_desc_get(xfer, DMA_D_DST));
    // This write starts the channel, so source and destination are already in place. Control bits
    // 0 and count 0x200 give 0x80000200.
    writel(ch_reg(channel, 0x0), ((dma_desc_get(xfer, DMA_D_CTRL) | count) & ~kChained) | kStart);
  } else {
    // One descriptor address register per channel, 4 bytes apart: channel 2 uses 0x60005388.
    writel(kDescAddr + 4u * static_cast<std::uint32_t>(channel), dram_addr(xfer));
    writel(ch_reg(channel, 0x0), kStart | kChained);
  }
  return 0;
}

namespace {
// Blocks until the saved status shows the end of the transfer, so it is for tasks only. Gives 0
// when done, E_TMOUT when the time ran out and -1 for a bad channel, a kernel error or a failed
// transfer.
int wait_done(int channel, TMO tmo) {
  if (!valid(channel)) return -1;
  Channel& c = g.ch[static_cast<std::size_t>(channel)];
  for (;;) {
    FLGPTN p = 0;
    ER e = tmo == TMO_FEVR ? wai_flg(c.flag, 1, TWF_ORW, &p) : twai_flg(c.flag, 1, TWF_ORW, &p, tmo);
    if (e == E_TMOUT) return e;
    if (e < 0) return -1;
    UW st = c.status;
    if (st & DMA_STATUS_ERROR) return -1;
    // The flag can also be set while the transfer is not over, for instance by dma_set_flag; then
    // the loop waits again, with the full time limit anew.
    if (completed_status(st)) return 0;
  }
}

int start_ring(Ring& r, dma_xfer_desc_t* descs, int channel, int count, UW* stamps, int start) {
  {
    hw::CpuLock lock;
    r.channel = channel;
    r.descs = descs;
    r.count = count;
    r.size = static_cast<UW>(count) * sizeof(dma_xfer_desc_t);
    r.stamps = stamps;
    r.index = start;
    r.completed = 0;
    r.ended = false;
    r.running = true;  // before the start: its first completion may come soon
  }
  int e = dma_start(&descs[start], channel);
  if (e != 0) printk("Can not issue DMA");
  return e;
}
}  // namespace

int dma_wait(int channel) { return wait_done(channel, TMO_FEVR); }
int dma_wait_xfer(int channel) { return wait_done(channel, kWaitLimit); }

int dma_xfer(const dma_xfer_desc_t* xfer, int channel) {
  int r = dma_start(xfer, channel);
  // Without a started transfer no completion would come, and dma_wait has no time limit.
  if (r != 0) return r;
  return dma_wait(channel);
}

int dma_check_status(int channel, const UW* status, int chained) {
  (void)channel;
  if (status == nullptr) return -1;
  // Only bits 31-22 are compared; the caller's lower 22 bits do not matter.
  UW want = chained ? 0x18400000u : 0x08400000u;
  return (*status >> 22) == (want >> 22) ? 0 : -1;
}

int dma_clear_flag(int channel) {
  if (!valid(channel)) return -1;
  return clr_flg(g.ch[static_cast<std::size_t>(channel)].flag, 0) == E_OK ? 0 : -1;
}

// Works from tasks and interrupts. It wakes wait_done, which goes back to waiting unless the saved
// status is final or shows an error.
int dma_set_flag(int channel) {
  if (!valid(channel)) return -1;
  return any_set_flg(g.ch[static_cast<std::size_t>(channel)].flag, 1) == E_OK ? 0 : -1;
}

// Reads 0 from dma_start until the transfer's first interrupt, and also for a bad channel.
UW dma_last_status(int channel) { return valid(channel) ? g.ch[static_cast<std::size_t>(channel)].status : 0; }

// ================================================================ rings

void dma_ring_init(void) {
  {
    hw::CpuLock lock;
    // A ring that is not running ignores completions, so none is stepped while the callbacks are
    // being set up.
    for (auto& r : g.ring) r.running = false;
  }
  // Ring 1 is the input on channel 1, ring 0 the output on channel 2.
  const int chan[DMA_RINGS] = {2, 1};
  for (int i = 0; i < DMA_RINGS; ++i) {
    Channel& c = g.ch[static_cast<std::size_t>(chan[i])];
    bool have = false;
    // Looks for the pair of function and ring, so that calling dma_ring_init again does not
    // register a second copy that would step the ring twice.
    for (int k = 0; k < c.count; ++k)
      have = have || (c.slot[static_cast<std::size_t>(k)].fn == dma_ring_complete &&
                      c.slot[static_cast<std::size_t>(k)].arg == &g.ring[static_cast<std::size_t>(i)]);
    if (!have) dma_register_cb(chan[i], dma_ring_complete, &g.ring[static_cast<std::size_t>(i)]);
    dma_enable_cb(chan[i], dma_ring_complete);
  }
}

int dma_ring_start(int ring, dma_xfer_desc_t* descs, int channel, int count, UW* stamps, int start) {
  // start must be a valid index, since both the first descriptor and the modulo in ring_step build
  // on it. Completions reach the ring through the callback of its channel, which dma_ring_init
  // sets up for ring 0 on channel 2 and ring 1 on channel 1.
  if (!ring_ok(ring) || descs == nullptr || count <= 0 || start < 0 || start >= count || !valid(channel)) return -1;
  return start_ring(g.ring[static_cast<std::size_t>(ring)], descs, channel, count, stamps, start);
}

int dma_ring_mark_next(int ring) {
  if (!ring_ok(ring)) return -1;
  hw::CpuLock lock;
  mark_next(g.ring[static_cast<std::size_t>(ring)]);
  return 0;
}

int dma_ring_get_status(int ring, UW* completed, UW* index, UW* ended) {
  if (!ring_ok(ring)) return -1;
  hw::CpuLock lock;
  ring_status(g.ring[static_cast<std::size_t>(ring)], completed, index, ended);
  return 0;
}

int dma_ring_get_count(int ring, UW* completed) {
  if (!ring_ok(ring)) return -1;
  hw::CpuLock lock;
  if (completed) *completed = g.ring[static_cast<std::size_t>(ring)].completed;
  return 0;
}

int dma_ring_clear_end(int ring) {
  if (!ring_ok(ring)) return -1;
  hw::CpuLock lock;
  // Only the end mark is cleared; running stays as it is until the next dma_ring_start.
  g.ring[static_cast<std::size_t>(ring)].ended = false;
  return 0;
}

// Called from dma_isr with the Ring that was registered as its argument.
void dma_ring_complete(void* ring) {
  if (ring == nullptr) return;
  Ring& r = *static_cast<Ring*>(ring);
  if (r.running) ring_step(r, true);
}

// Starts at descriptor 0 and takes no time stamps. dma_ring_init does not register
// dma_ext_ring_complete, so the caller has to register and enable it on the channel.
int dma_ext_ring_start(dma_xfer_desc_t* descs, int channel, int count) {
  if (descs == nullptr || count <= 0 || !valid(channel)) return -1;
  return start_ring(g.ext, descs, channel, count, nullptr, 0);
}

void dma_ext_ring_complete(void*) {
  if (g.ext.running) ring_step(g.ext, false);
}

int dma_ext_ring_mark_next(void) {
  hw::CpuLock lock;
  mark_next(g.ext);
  return 0;
}

int dma_ext_ring_get_status(UW* completed, UW* index, UW* ended) {
  hw::CpuLock lock;
  ring_status(g.ext, completed, index, ended);
  return 0;
}
