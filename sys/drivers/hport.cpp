// Host port driver.
#include "sys/hport.h"

#include <array>
#include <cstring>
#include <span>

#include "soc/bus.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "../src/hw_internal.h"

namespace {

constexpr std::uint32_t reg(std::uint32_t off) { return HPORT_BASE + off; }
constexpr std::uint32_t kControl = reg(0x24), kStatus = reg(0x28), kBlock = reg(0x4c);
constexpr std::uint32_t kRctHportClock = 0x70170048u;
constexpr UW kCtlFinish = 1u << 0, kCtlRx = 1u << 1, kCtlTx = 1u << 2, kBlockEnable = 1u << 0;
constexpr UW kRxCtrl = 0xb20007u, kTxCtrl = 0x720003u, kTxLastCtrl = 0x1720003u;
constexpr UW kGenericRxCtrl = 0xb10007u, kGenericTxCtrl = 0x710007u;
constexpr UW kReportDone = 0x08400000u;
constexpr UW kHeaderBytes = HPORT_HEADER_WORDS * 4;
constexpr PRI kRxTaskPri = 40;
constexpr int kQueueEntries = 16;
constexpr UW kDefaultPacketBytes = HPORT_RX_INFO_WORDS * 4;
// A transmission that never reports finished must not hold the sender.
constexpr int kFinishPolls = 100000;

void put32(void* p, UW v) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
UW get32(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<UW>(b[0]) | static_cast<UW>(b[1]) << 8 | static_cast<UW>(b[2]) << 16 |
         static_cast<UW>(b[3]) << 24;
}

// Working pointer of a raw block: low 3 bits cleared, plus 8.
std::uint8_t* work_ptr(void* raw) {
  auto v = reinterpret_cast<std::uintptr_t>(raw);
  return reinterpret_cast<std::uint8_t*>((v & ~std::uintptr_t{7}) + 8);
}

// A block of the uncached pool and the size it was taken with.
struct Block {
  void* raw = nullptr;
  UW size = 0;
};

struct Chains {
  // Generic chains.
  dma_xfer_desc_t* gen_desc[2] = {nullptr, nullptr};  // 0 transmit, 1 receive
  void* gen_raw[2] = {nullptr, nullptr};
  UW gen_count[2] = {0, 0};
  UW tx_index = 0;
  UW tx_count = 0;  // descriptors of the last generic chain
};

struct Rx {
  ID task = 0;
  ID flg_dma = 0;
  ID flg_pkt = 0;
  ID dtq_in = 0;
  ID dtq_out = 0;
  std::array<Block, 5> mem{};  // buffers, descriptors, reports, queue IN, queue OUT areas
  UW n = 0;
  UW b = 0;
  bool allocated = false;
  UW in_size = 0, out_size = 0;
  UW s1 = 0, s2 = 0;
  UW packets = 0;
  UW dropped = 0;
  UW resets = 0;
  UW index = 0;
  UW generation = 0;  // counts configurations: a task step of an older one stops
  UW packet_bytes = kDefaultPacketBytes;
  dma_xfer_desc_t* desc = nullptr;
  std::uint8_t* report = nullptr;
  std::uint8_t* bufs = nullptr;
  // Parser.
  std::uint8_t* cur = nullptr;
  std::uint8_t* wp = nullptr;
  bool have_buf = false;
  bool waiting = false;  // a retry for a buffer or queue room is going on
  bool stopping = false;  // a stop request ended such a retry
  bool header_done = false;
  bool dropping = false;
  UW l = 0, r = 0, k = 0;
  bool payload = false;
  bool s1_seen = false, s2_seen = false, lo_seen = false, hi_seen = false;
};

struct Tx {
  ID sem = 0;
  std::array<Block, 3> mem{};  // descriptors, reports, header block
  UW chunk = 0;
  UW max_desc = 0;
  UW used = 0;
  bool configured = false;
  bool allocated = false;
  bool idle = true;
  bool tx_enabled = false;
  dma_xfer_desc_t* desc = nullptr;
  std::uint8_t* report = nullptr;
  std::uint8_t* header = nullptr;
};

Chains g_chain;
Rx g_rx;
Tx g_tx;

void rmw(std::uint32_t addr, UW bit, bool on) {
  if (on) setbitsl(addr, bit);
  else clrbitsl(addr, bit);
}

void reset_parser() {
  g_rx.s1_seen = g_rx.s2_seen = g_rx.lo_seen = g_rx.hi_seen = false;
  g_rx.r = 0;
  g_rx.k = 0;
  g_rx.header_done = false;
  g_rx.payload = false;
  g_rx.dropping = false;
}

void header_complete() {
  g_rx.hi_seen = true;
  g_rx.header_done = true;
  if (!(g_rx.l & 0x80000000u)) {
    g_rx.r = HPORT_RX_INFO_WORDS;
    g_rx.k = 0;
  } else {
    g_rx.r = HPORT_RX_INFO_WORDS + (g_rx.l & 0x7fffffffu) / 2;
    g_rx.k = HPORT_RX_INFO_WORDS;
    g_rx.payload = true;
  }
  // A packet its buffer cannot hold is read past and counted, never
  // written beyond the buffer.
  UW bytes = (g_rx.r - g_rx.k) * 4;
  if (bytes > g_rx.packet_bytes) {
    g_rx.dropping = true;
    printk("Host Port RX: a packet of %u bytes exceeds its %u-byte buffer, dropped", static_cast<unsigned>(bytes),
           static_cast<unsigned>(g_rx.packet_bytes));
  }
}

// A stop request raised while the task waits for a packet buffer or for
// room in queue OUT ends the wait; the task's flag wait then takes it.
bool stop_pending() {
  T_RFLG r{};
  if (ref_flg(g_rx.flg_dma, &r) != E_OK) return false;
  if (r.flgptn & HPORT_FLG_STOP) g_rx.stopping = true;
  return g_rx.stopping;
}

// One parser step on word w; true when the word was consumed.
bool parse_word(UW w) {
  Rx& x = g_rx;
  if (!x.have_buf) {
    VP_INT b = 0;
    if (prcv_dtq(x.dtq_in, &b) != E_OK) {
      // Said once a wait: a line every retry would flood the log.
      if (!x.waiting) printk("No Enough Space for Parsing Data");
      x.waiting = true;
      if (stop_pending()) return false;
      dly_tsk(1);  // let the consumer give a buffer back
      return false;
    }
    x.waiting = false;
    x.cur = x.wp = reinterpret_cast<std::uint8_t*>(b);
    x.have_buf = true;
    return false;
  }
  if (x.header_done && x.r > 0) {
    if (x.k > 0) --x.k;
    else if (!x.dropping) {
      put32(x.wp, w);
      x.wp += 4;
    }
    --x.r;
    return true;
  }
  if (x.header_done) {
    if (x.dropping) {
      ++x.dropped;
      reset_parser();
      x.wp = x.cur;  // the buffer serves the next packet
      return false;
    }
    if (psnd_dtq(x.dtq_out, reinterpret_cast<VP_INT>(x.cur)) != E_OK) {
      if (!x.waiting) printk("Parsed Data can't be sent out");
      x.waiting = true;
      if (stop_pending()) return false;
      dly_tsk(1);
      return false;
    }
    x.waiting = false;
    reset_parser();
    x.have_buf = false;
    ++x.packets;
    set_flg(x.flg_pkt, 1);
    return false;
  }
  if (!x.s1_seen) {
    if (w == x.s1) x.s1_seen = true;
  } else if (!x.s2_seen) {
    if (w == x.s2) x.s2_seen = true;
    else x.s1_seen = false;
  } else if (!x.lo_seen) {
    x.l = w & 0xffffu;
    x.lo_seen = true;
  } else {
    x.l |= (w & 0xffffu) << 16;
    header_complete();
  }
  return true;
}

bool descriptor_done(UW i) {
  UW rep = get32(g_rx.report + 4 * i);
  return (rep & 0xffc00000u) == kReportDone || (rep & 0xffc00000u) == (kReportDone | DMA_REPORT_ENDED);
}

void parse_buffer(UW i) {
  const std::uint8_t* buf = g_rx.bufs + i * g_rx.b;
  const UW words = g_rx.b / 4, generation = g_rx.generation;
  for (UW at = 0; at < words && !g_rx.stopping && generation == g_rx.generation;)
    if (parse_word(get32(buf + 4 * at))) ++at;
}

void rx_task(VP_INT) {
  for (;;) {
    FLGPTN p = 0;
    // A stop request is seen whether or not a buffer completed with it.
    if (wai_flg(g_rx.flg_dma, HPORT_FLG_DMA_DONE | HPORT_FLG_STOP, TWF_ORW, &p) != E_OK) {
      dly_tsk(1);
      continue;
    }
    if (p & HPORT_FLG_STOP) {
      hport_rx_unmark_all();
      g_rx.index = 0;
      reset_parser();
      g_rx.stopping = false;
      g_rx.waiting = false;
      g_rx.wp = g_rx.cur;  // a buffer held keeps serving, from its start
      g_rx.packets = 0;
      ++g_rx.resets;
      continue;
    }
    // Completions may have come faster than the task woke: take every
    // buffer whose descriptor reports done.
    while (g_rx.n != 0 && !g_rx.stopping && descriptor_done(g_rx.index)) {
      put32(g_rx.report + 4 * g_rx.index, 0);
      const UW generation = g_rx.generation;
      parse_buffer(g_rx.index);
      // Configured again meanwhile: the new ring starts at its first descriptor.
      if (generation == g_rx.generation) g_rx.index = (g_rx.index + 1) & (g_rx.n - 1);
    }
  }
}

void* alloc_block(UW size, const char* what) {
  VP p = nullptr;
  if (get_mpl(NONHEAP_MPLID, size, &p) != E_OK || p == nullptr) {
    printk("%s", what);
    return nullptr;
  }
  return p;
}

void release_block(Block& b) {
  rel_mpl(NONHEAP_MPLID, b.raw);
  b = Block{};
}

struct BlockNeed {
  UW size;
  const char* what;
};

// Takes every block at the size it needs, all or none: a failure returns
// what it took and leaves the configuration in use untouched.
bool take_blocks(std::span<Block> mem, std::span<const BlockNeed> need) {
  for (std::size_t i = 0; i < mem.size(); ++i) {
    mem[i].raw = alloc_block(need[i].size, need[i].what);
    if (mem[i].raw == nullptr) {
      for (Block& b : mem)
        if (b.raw != nullptr) release_block(b);
      return false;
    }
    mem[i].size = need[i].size;
  }
  return true;
}

// A receive ring the DMA may still sit on: there is no way to abort a
// transfer that waits for the FIFO, so its buffers, descriptors and report
// words are held until the channel is idle or a completion in the ring
// shows the DMA left it.
struct Retired {
  std::array<Block, 3> mem{};
  std::uint8_t* report = nullptr;
  UW n = 0;
};
std::array<Retired, 4> g_retired;

// Every descriptor goes on to `to`, or ends the chain when there is none.
void relink(dma_xfer_desc_t* d, UW n, const dma_xfer_desc_t* to) {
  for (UW i = 0; i < n; ++i) {
    UW c = dma_desc_get(&d[i], DMA_D_CTRL);
    if (to == nullptr) {
      dma_desc_set(&d[i], DMA_D_CTRL, c | DMA_CTRL_STOP);
    } else {
      dma_desc_set(&d[i], DMA_D_NEXT, dram_addr(to));
      dma_desc_set(&d[i], DMA_D_CTRL, c & ~DMA_CTRL_STOP);
    }
  }
}

void reap_retired() {
  bool idle = !dma_busy(HPORT_RX_DMA);
  for (Retired& r : g_retired) {
    if (r.mem[0].raw == nullptr) continue;
    bool left = idle;
    for (UW i = 0; i < r.n && !left; ++i) left = get32(r.report + 4 * i) != 0;
    if (!left) continue;
    for (Block& b : r.mem) release_block(b);
    r = Retired{};
  }
}

Retired* free_retired_slot() {
  reap_retired();
  for (Retired& r : g_retired)
    if (r.mem[0].raw == nullptr) return &r;
  return nullptr;
}

// Sends the DMA from the current ring and every held one on to `to` (or
// ends it there), then gives back the current ring's DMA blocks, or holds
// them while the channel still runs. The caller reserved `slot`.
void leave_current_ring(const dma_xfer_desc_t* to, Retired* slot) {
  Rx& x = g_rx;
  reap_retired();
  for (Retired& r : g_retired)
    if (r.mem[0].raw != nullptr)
      relink(reinterpret_cast<dma_xfer_desc_t*>(work_ptr(r.mem[1].raw)), r.n, to);
  if (!x.allocated) return;
  relink(x.desc, x.n, to);
  // Checked after the relink: a chain that ended before it is known idle.
  if (dma_busy(HPORT_RX_DMA) && slot != nullptr) {
    // Cleared after the relink: a completion seen from now on moved on.
    std::memset(x.report, 0, 4 * x.n);
    *slot = Retired{{x.mem[0], x.mem[1], x.mem[2]}, x.report, x.n};
    x.mem[0] = x.mem[1] = x.mem[2] = Block{};
  }
  for (std::size_t i : {1, 0, 2, 3, 4})
    if (x.mem[i].raw != nullptr) release_block(x.mem[i]);
  x.allocated = false;
}

bool tx_alloc() {
  Tx& t = g_tx;
  const BlockNeed blocks[3] = {{(t.max_desc + 1) * 64, "alloc tx_req_bufs for DMA transfer error"},
                               {(t.max_desc + 1) * 44, "alloc tx_rpts_bufs for DMA transfer error"},
                               {80, "alloc header_descriptor for DMA transfer error"}};
  std::array<Block, 3> mem{};
  if (!take_blocks(mem, blocks)) return false;
  hport_tx_release();
  t.mem = mem;
  t.desc = reinterpret_cast<dma_xfer_desc_t*>(work_ptr(t.mem[0].raw));
  t.report = work_ptr(t.mem[1].raw);
  t.header = work_ptr(t.mem[2].raw);
  std::memset(t.header, 0, kHeaderBytes);
  t.allocated = true;
  return true;
}

void tx_done_common() {
  g_tx.idle = true;
  sig_sem(g_tx.sem);
  for (int i = 0; i < kFinishPolls && !(readl(kStatus) & 1u); ++i) {
  }
  hport_tx_finish();
}

}  // namespace

void hw::hport_reset() {
  g_chain = Chains{};
  g_rx = Rx{};
  g_tx = Tx{};
  g_retired = {};
}

// ================================================================ registers

void hport_write_config(const UW* rec) {
  if (rec == nullptr) return;
  for (std::uint32_t i = 0; i < 6; ++i) writel(reg(4 * i), rec[i]);
  writel(reg(0x20), rec[6]);
  writel(reg(0x18), rec[7]);
  writel(reg(0x1c), rec[8]);
  writel(kRctHportClock, rec[9]);
}

void hport_configure(int mode, UW value) {
  hport_block_disable();
  hport_tx_hw_disable();
  hport_rx_hw_disable();
  UW rec[10] = {4, mode == 0 ? 2u : 0u, mode == 0 ? 0x28u : 8u, 15, 0, 0,
                mode == 0 ? (0x3e0u | (value & 0x1fu)) : mode == 1 ? (0x20u | (value & 0x1fu)) : (value & 0x1fu),
                0x30, 0x20, 2};
  hport_write_config(rec);
  hport_block_enable();
}

void hport_block_enable(void) { rmw(kBlock, kBlockEnable, true); }
void hport_block_disable(void) { rmw(kBlock, kBlockEnable, false); }
void hport_tx_hw_enable(void) { rmw(kControl, kCtlTx, true); }
void hport_tx_hw_disable(void) { rmw(kControl, kCtlTx, false); }
void hport_enable(void) { rmw(kControl, kCtlRx, true); }
void hport_rx_hw_disable(void) { rmw(kControl, kCtlRx, false); }
void hport_tx_finish(void) { rmw(kControl, kCtlFinish, true); }
UW hport_get_status(void) { return readl(kStatus); }
UW hport_get_reg34(void) { return readl(reg(0x34)); }
void hport_set_reg44(UW value) { writel(reg(0x44), value); }
void hport_set_reg48(UW value) { writel(reg(0x48), value); }

// ================================================================ generic chains

int hport_build_chain(int direction, UW base, UW stride, int count) {
  if ((direction != 0 && direction != 1) || count <= 0) return -1;
  void* aligned = nullptr;
  void* raw = nullptr;
  UW size = static_cast<UW>(count) * 28;
  if (get_align_buf(&aligned, &raw, size, 8, 0) != 0) {
    printk("get_align_buf failed");
    return -1;
  }
  auto* desc = static_cast<dma_xfer_desc_t*>(aligned);
  std::uint8_t* reports = static_cast<std::uint8_t*>(aligned) + static_cast<UW>(count) * sizeof(dma_xfer_desc_t);
  std::memset(reports, 0, 4 * static_cast<UW>(count));
  for (int i = 0; i < count; ++i) {
    UW next = dram_addr(&desc[(i + 1) % count]);
    UW at = base + static_cast<UW>(i) * stride;
    if (direction == 0) dma_desc_fill(&desc[i], at, HPORT_TX_FIFO, next, dram_addr(reports + 4 * i), stride, kGenericTxCtrl);
    else dma_desc_fill(&desc[i], HPORT_RX_FIFO, at, next, dram_addr(reports + 4 * i), stride, kGenericRxCtrl);
  }
  if (g_chain.gen_raw[direction]) rel_align_buf(g_chain.gen_raw[direction], 0);
  g_chain.gen_raw[direction] = raw;
  g_chain.gen_desc[direction] = desc;
  g_chain.gen_count[direction] = static_cast<UW>(count);
  g_chain.tx_count = static_cast<UW>(count);
  if (direction == 0) g_chain.tx_index = 0;
  return 0;
}

int hport_start_chain(int direction) {
  if ((direction != 0 && direction != 1) || g_chain.gen_desc[direction] == nullptr) return -1;
  return dma_start(g_chain.gen_desc[direction], direction == 0 ? HPORT_TX_DMA : HPORT_RX_DMA);
}

void hport_tx_check(void) {
  dma_xfer_desc_t* d = g_chain.gen_desc[0];
  if (d == nullptr || g_chain.tx_count == 0) return;
  dma_xfer_desc_t& cur = d[g_chain.tx_index];
  UW report_addr = dma_desc_get(&cur, DMA_D_REPORT);
  UW want = kReportDone | dma_desc_get(&cur, DMA_D_COUNT);
  UW got = dma_report_get(report_addr);
  if (got == want) dma_report_set(report_addr, 0);
  else printk("status = 0x%X reg = 0x%X", static_cast<unsigned>(got), static_cast<unsigned>(want));
  g_chain.tx_index = (g_chain.tx_index + 1) % g_chain.tx_count;
}

void hport_tx_mark_all(int flag, int count) {
  dma_xfer_desc_t* d = g_chain.gen_desc[0];
  if (d == nullptr) return;
  for (int i = 0; i < count && static_cast<UW>(i) < g_chain.gen_count[0]; ++i) {
    UW c = dma_desc_get(&d[i], DMA_D_CTRL);
    dma_desc_set(&d[i], DMA_D_CTRL, flag == 0 ? (c | DMA_CTRL_STOP) : (c & ~DMA_CTRL_STOP));
  }
}

void hport_tx_enable_once(void) {
  if (g_tx.tx_enabled) return;
  g_tx.tx_enabled = true;
  hport_tx_hw_enable();
}

void hport_tx_disable(void) {
  if (!g_tx.tx_enabled) return;
  hport_tx_hw_disable();
  g_tx.tx_enabled = false;
}

// ================================================================ receive

int hport_rx_init(void) {
  printk("Initialize Host Port Rx Module");
  UW keep_packet = g_rx.packet_bytes;
  g_rx = Rx{};
  g_rx.packet_bytes = keep_packet;
  T_CFLG cf{TA_CLR, 0};
  ER_ID f1 = acre_flg(&cf);
  ER_ID f2 = acre_flg(&cf);
  if (f1 < 0 || f2 < 0) {
    printk("hport_rx_init: acre_flg failed");
    return -1;
  }
  g_rx.flg_dma = f1;
  g_rx.flg_pkt = f2;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, rx_task, kRxTaskPri, 0x400, nullptr};
  ER_ID t = acre_tsk(&ct);
  if (t < 0) {
    printk("hport_rx_init: acre_tsk failed (%d)", static_cast<int>(t));
    return -1;
  }
  g_rx.task = t;
  task_set_name(t, "hport_rx_task");
  clr_flg(g_rx.flg_dma, ~(HPORT_FLG_DMA_DONE | HPORT_FLG_STOP));
  clr_flg(g_rx.flg_pkt, ~1u);
  return 0;
}

int hport_rx_config(UW buf_bytes, UW count, UW in_size, UW out_size, UW sync) {
  Rx& x = g_rx;
  if (count == 0 || (count & (count - 1)) != 0 || buf_bytes == 0 || buf_bytes % 4 != 0) {
    printk("hport_rx_config: %u buffers of %u bytes: a power of two of whole words is needed",
           static_cast<unsigned>(count), static_cast<unsigned>(buf_bytes));
    return -1;
  }
  // A ring the DMA still sits on is held, not given back, until it leaves.
  Retired* slot = nullptr;
  if (x.allocated && dma_busy(HPORT_RX_DMA) && (slot = free_retired_slot()) == nullptr) {
    printk("Host Port RX: earlier rings still wait for their DMA");
    return -1;
  }
  const std::uint64_t sizes[5] = {(std::uint64_t{buf_bytes} + 40) * count, std::uint64_t{count} * 64,
                                  std::uint64_t{count} * 44, std::uint64_t{in_size} * 44, std::uint64_t{out_size} * 44};
  const char* const what[5] = {"alloc rx_req_bufs for DMA transfer error", "alloc rx_req_bufs for DMA descriptor error",
                               "alloc rx_rpts_bufs for DMA statur report error", "alloc Rx input data queue error",
                               "alloc Rx output data queue error"};
  std::array<BlockNeed, 5> need{};
  for (std::size_t i = 0; i < 5; ++i)  // a size past 32 bits fails as a pool too small would
    need[i] = {sizes[i] > 0xffffffffu ? 0xffffffffu : static_cast<UW>(sizes[i]), what[i]};
  std::array<Block, 5> mem{};
  if (!take_blocks(mem, need)) {
    printk("Host Port RX Memory initialization Error");
    return -1;
  }
  // The new ring is built before the DMA is sent on to it.
  auto* desc = reinterpret_cast<dma_xfer_desc_t*>(work_ptr(mem[1].raw));
  std::uint8_t* report = work_ptr(mem[2].raw);
  std::uint8_t* bufs = work_ptr(mem[0].raw);
  std::memset(report, 0, 4 * count);
  for (UW i = 0; i < count; ++i)
    dma_desc_fill(&desc[i], HPORT_RX_FIFO, dram_addr(bufs + i * buf_bytes), dram_addr(&desc[(i + 1) % count]),
                  dram_addr(report + 4 * i), buf_bytes, kRxCtrl);
  // The packet buffer the task held goes back to the receiver's supply.
  std::uint8_t* held = x.have_buf ? x.cur : nullptr;
  for (ID* q : {&x.dtq_in, &x.dtq_out}) {
    if (*q > 0) del_dtq(*q);
    *q = 0;
  }
  leave_current_ring(desc, slot);
  x.mem = mem;
  x.desc = desc;
  x.report = report;
  x.bufs = bufs;
  x.b = buf_bytes;
  x.n = count;
  x.in_size = in_size;
  x.out_size = out_size;
  x.s1 = sync & 0xffffu;
  x.s2 = sync >> 16;
  x.allocated = true;
  // A configuration starts the receiver afresh: new queues, the first
  // descriptor, no packet half parsed.
  T_CDTQ cin{TA_TFIFO, kQueueEntries, work_ptr(x.mem[3].raw)};
  T_CDTQ cout{TA_TFIFO, kQueueEntries, work_ptr(x.mem[4].raw)};
  x.dtq_in = acre_dtq(&cin);
  x.dtq_out = acre_dtq(&cout);
  x.index = 0;
  ++x.generation;
  reset_parser();
  x.have_buf = false;
  x.cur = x.wp = nullptr;
  if (held != nullptr) psnd_dtq(x.dtq_in, reinterpret_cast<VP_INT>(held));
  // A chain still running (a stop that timed out) goes on into this ring by
  // itself once its descriptor completes.
  if (!dma_busy(HPORT_RX_DMA) && dma_start(&x.desc[0], HPORT_RX_DMA) != 0) return -1;
  dma_remove_cb(HPORT_RX_DMA, hport_rx_dma_done);  // one callback, however often configured
  dma_register_cb(HPORT_RX_DMA, hport_rx_dma_done, nullptr);
  dma_enable_cb(HPORT_RX_DMA, hport_rx_dma_done);
  return 0;
}

void hport_rx_release(void) {
  // A chain still running ends after its descriptor and its ring is held
  // until then; none free to hold it: it stays allocated.
  Retired* slot = nullptr;
  if (g_rx.allocated && dma_busy(HPORT_RX_DMA) && (slot = free_retired_slot()) == nullptr) return;
  leave_current_ring(nullptr, slot);
  reap_retired();
}

void hport_rx_dma_done(void*) { iset_flg(g_rx.flg_dma, HPORT_FLG_DMA_DONE); }
void hport_rx_enable(void) { hport_enable(); }

int hport_rx_stop(void) {
  if (!g_rx.allocated) return -1;
  dma_xfer_desc_t& d = g_rx.desc[g_rx.index];
  dma_desc_set(&d, DMA_D_CTRL, dma_desc_get(&d, DMA_D_CTRL) | DMA_CTRL_STOP);
  // Bounded: a FIFO the peer stopped feeding never finishes the descriptor.
  if (dma_wait_xfer(HPORT_RX_DMA) != 0) {
    printk("Wait Host Port DMA RX Descriptor Stop TimeOut !!!");
    return -1;
  }
  hport_rx_hw_disable();
  set_flg(g_rx.flg_dma, HPORT_FLG_STOP);
  return 0;
}

void hport_rx_unmark_all(void) {
  for (UW i = 0; i < g_rx.n && g_rx.desc; ++i)
    dma_desc_set(&g_rx.desc[i], DMA_D_CTRL, dma_desc_get(&g_rx.desc[i], DMA_D_CTRL) & ~DMA_CTRL_STOP);
}

void hport_rx_set_packet_size(UW bytes) { g_rx.packet_bytes = bytes; }

ER hport_rx_put_buffer(void* buffer) { return psnd_dtq(g_rx.dtq_in, reinterpret_cast<VP_INT>(buffer)); }

// What the packet takes answer when queue OUT is empty.
constexpr std::uintptr_t kNoPacket = static_cast<std::uintptr_t>(-1);

std::uintptr_t hport_rx_poll_packet(void) {
  VP_INT p = 0;
  return prcv_dtq(g_rx.dtq_out, &p) == E_OK ? static_cast<std::uintptr_t>(p) : kNoPacket;
}

std::uintptr_t hport_rx_get_packet(void) {
  // The flag clears on every wait: packets delivered together set it once,
  // so a packet already queued is taken without waiting.
  for (;;) {
    std::uintptr_t a = hport_rx_poll_packet();
    if (a != kNoPacket) return a;
    FLGPTN p = 0;
    if (wai_flg(g_rx.flg_pkt, 1, TWF_ORW, &p) != E_OK) return kNoPacket;
  }
}

void hport_rx_get_stats(hport_rx_stats* out) {
  if (out == nullptr) return;
  out->packets = g_rx.packets;
  out->dropped = g_rx.dropped;
  out->index = g_rx.index;
  out->resets = g_rx.resets;
}

// ================================================================ transmit

int hport_tx_init(void) {
  printk("Initialize Host Port Tx Module");
  T_CSEM cs{TA_TPRI, 1, 1};
  ER_ID s = acre_sem(&cs);
  if (s < 0) return -1;
  g_tx = Tx{};
  g_tx.sem = s;
  return 0;
}

int hport_tx_config(UW chunk, UW max_desc, UW sync) {
  // The DMA reads the chain and writes its report words until the send in
  // progress ends; a transmission always ends, the FIFO takes or refuses.
  while (dma_busy(HPORT_TX_DMA)) dly_tsk(1);
  // A failure keeps the sizes the blocks in use were taken for.
  const UW old_chunk = g_tx.chunk, old_max = g_tx.max_desc;
  g_tx.chunk = chunk;
  g_tx.max_desc = max_desc;
  const bool ok = tx_alloc();
  if (ok) {
    put32(g_tx.header, sync);
  } else {
    g_tx.chunk = old_chunk;
    g_tx.max_desc = old_max;
  }
  g_tx.configured = true;
  return ok ? 0 : -1;
}

void hport_tx_release(void) {
  if (!g_tx.allocated) return;
  for (Block& b : g_tx.mem) release_block(b);
  g_tx.allocated = false;
}

int hport_tx_send_info(const UW* info) {
  if (!g_tx.configured || !g_tx.allocated || info == nullptr) {
    printk("hport_tx_send_info: the transmitter is not configured");
    return -1;
  }
  wai_sem(g_tx.sem);
  for (int i = 0; i < HPORT_INFO_WORDS; ++i) put32(g_tx.header + 8 + 4 * i, info[i]);
  put32(g_tx.header + 4, get32(g_tx.header + 4) & ~0x80000000u);
  // A chain of one: the descriptor ends it (bit 24).
  dma_desc_fill(&g_tx.desc[0], dram_addr(g_tx.header), HPORT_TX_FIFO, dram_addr(&g_tx.desc[0]), dram_addr(g_tx.report),
                kHeaderBytes, kTxLastCtrl);
  g_tx.used = 1;
  g_tx.idle = false;
  hport_tx_enable_once();
  dma_start(&g_tx.desc[0], HPORT_TX_DMA);
  return 0;
}

int hport_tx_send(const void* data, UW length) {
  Tx& t = g_tx;
  if (!t.configured || !t.allocated || t.chunk == 0) {
    printk("hport_tx_send: the transmitter is not configured");
    return -1;
  }
  if (data == nullptr || length == 0 || length > 0x7fffffffu || !dram_holds(data, length)) {
    printk("hport_tx_send: no data to send");
    return -1;
  }
  UW data_desc = (length + t.chunk - 1) / t.chunk;
  if (data_desc > t.max_desc) {
    printk("hport_tx_send: %u bytes need %u descriptors, %u configured", static_cast<unsigned>(length),
           static_cast<unsigned>(data_desc), static_cast<unsigned>(t.max_desc));
    return -1;
  }
  wai_sem(t.sem);
  put32(t.header + 4, length | 0x80000000u);
  UW total = 1 + data_desc;
  UW src = dram_addr(data);
  for (UW i = 0; i < total; ++i) {
    UW next = dram_addr(&t.desc[(i + 1) % total]);
    UW rep = dram_addr(t.report + 4 * i);
    if (i == 0) {
      dma_desc_fill(&t.desc[0], dram_addr(t.header), HPORT_TX_FIFO, next, rep, kHeaderBytes, kTxCtrl);
      continue;
    }
    UW off = (i - 1) * t.chunk;
    UW count = i == total - 1 ? length - off : t.chunk;
    dma_desc_fill(&t.desc[i], src + off, HPORT_TX_FIFO, next, rep, count, i == total - 1 ? kTxLastCtrl : kTxCtrl);
  }
  t.used = total;
  t.idle = false;
  hport_tx_enable_once();
  dma_start(&t.desc[0], HPORT_TX_DMA);
  return 0;
}

int hport_tx_wait(void) {
  if (dma_wait(HPORT_TX_DMA) != 0) return 1;
  tx_done_common();
  return 0;
}

int hport_tx_stop(void) {
  if (g_tx.idle) {
    hport_tx_release();
    hport_tx_disable();
    g_tx.configured = false;
    return 0;
  }
  if (dma_wait(HPORT_TX_DMA) != 0) {
    printk("Host Port Tx is busy....");
    return -1;
  }
  tx_done_common();
  return 0;
}

UW hport_tx_desc_used(void) { return g_tx.used; }
dma_xfer_desc_t* hport_tx_descs(void) { return g_tx.desc; }
