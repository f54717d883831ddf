// ADC driver.
#include "sys/adc.h"

#include <array>
#include <cstdlib>

#include "soc/bus.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

namespace {

constexpr std::uint32_t kControl = ADC_BASE + 0x00;
constexpr std::uint32_t kResult0 = ADC_BASE + 0x04;
constexpr std::uint32_t kEnable = ADC_BASE + 0x14;
constexpr std::uint32_t kRun = ADC_BASE + 0x18;
constexpr std::uint32_t kStart = 0x2;
constexpr std::uint32_t kDone = 0x1;
constexpr std::uint32_t kSuspended = 0x4;
constexpr RELTIM kPhaseMs = 5;
// A conversion takes a few microseconds; a converter that never reports
// done must not hang the caller (or the sampling handler).
constexpr int kDonePolls = 2000;

// One registered client. The handler counts sampling rounds in counted and sets flag when wanted
// is reached; wanted 0 turns the counting off.
struct Node {
  adc_client_t* client;
  ID flag;
  UW counted;
  UW wanted;
  Node* next;
};

struct AdcContext {
  std::array<adc_watch_t, ADC_WATCH_SLOTS> watch{};
  UW watches = 0;
  UW events = 0;
  Node* nodes = nullptr;
  UW node_count = 0;
  UW buffers = 0;
  bool running = false;
  UW samples = 0;
  ID cyc = 0;
  UW period = ADC_DEFAULT_PERIOD_MS;
  std::array<UW, ADC_CHANNELS> previous{};
  bool initialised = false;
};
// Shared by the calling tasks and the cyclic handler, which is why the watch table and the node
// list are changed under a CpuLock.
AdcContext g;

// Starts one conversion and polls for its end, so it can run in the handler as well as in a task.
// On failure out is left untouched; on success each value is 0 to 1023.
int convert(std::array<UW, ADC_CHANNELS>& out) {
  if (!g.initialised) return -1;  // not enabled: no conversion would finish
  writel(kControl, kStart);
  int polls = 0;
  while (!(readl(kControl) & kDone)) {
    if (++polls >= kDonePolls) {
      printk("adc: conversion time-out");
      return -1;
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = readl(kResult0 + 4 * static_cast<std::uint32_t>(i)) & 0x3ffu;
  return 0;
}

// Runs once per period: converts, reports changes to the watches, then fills the client buffers.
// After a failed conversion it leaves previous alone, so the next good round is compared with the
// last good one.
void sample_handler(VP_INT) {
  std::array<UW, ADC_CHANNELS> s{};
  if (convert(s) != 0) return;
  ++g.samples;
  for (const adc_watch_t& w : g.watch) {
    if (w.callback == nullptr) continue;
    UW mask = 0;
    for (std::size_t c = 0; c < s.size(); ++c) {
      int diff = std::abs(static_cast<int>(s[c]) - static_cast<int>(g.previous[c]));
      // The change is measured against the round before, in either direction. With threshold 20,
      // going from 500 to 480 sets the channel's bit, but a drift of 5 per round never does. A
      // threshold of 0 leaves the channel out.
      if (w.threshold[c] != 0 && static_cast<UW>(diff) >= w.threshold[c]) mask |= 1u << c;
    }
    if (mask != 0) {
      peri_task_dispatch_adc(w.callback, mask, s[0], s[1], s[2], s[3]);
      ++g.events;
    }
  }
  for (Node* n = g.nodes; n != nullptr; n = n->next) {
    bool stored = false;
    for (std::size_t c = 0; c < s.size(); ++c) {
      adc_chan_buf_t& b = n->client->ch[c];
      if (b.buffer == nullptr || b.length == 0) continue;
      // The client owns index and length, so the index is brought back into range before it is
      // used for the store.
      if (b.index >= b.length) b.index = 0;
      b.buffer[b.index] = static_cast<UH>(s[c]);
      b.index = (b.index + 1) % b.length;
      stored = true;
    }
    // A round that stored nothing is not counted, so a waiting client needs at least one channel
    // with a buffer and a length.
    if (!stored || n->wanted == 0) continue;
    // With wanted 3 the flag is set on every third stored round, however many channels each round
    // filled.
    if (++n->counted >= n->wanted) {
      iset_flg(n->flag, 1);
      n->counted = 0;
      ++g.buffers;
    }
  }
  // Updated only after the watches have been compared, or every difference would be 0.
  g.previous = s;
}

bool cyc_running() {
  T_RCYC r{};
  return g.cyc > 0 && ref_cyc(g.cyc, &r) == E_OK && r.cycstat == TCYC_STA;
}

int make_cyclic(UW period) {
  // Created without the start attribute, so a new cyclic handler stays stopped unless sampling is
  // already switched on.
  T_CCYC c{TA_HLNG, 0, sample_handler, period, kPhaseMs};
  ER_ID id = acre_cyc(&c);
  if (id < 0) {
    printk("adc: acre_cyc failed (%d)", static_cast<int>(id));
    g.cyc = 0;
    return id;
  }
  g.cyc = id;
  if (g.running) sta_cyc(g.cyc);
  return 0;
}

Node* find_node(const adc_client_t* client) {
  for (Node* n = g.nodes; n != nullptr; n = n->next)
    if (n->client == client) return n;
  return nullptr;
}

}  // namespace

namespace hw {
void adc_reset() { g = AdcContext{}; }
}  // namespace hw

int adc_init(void) {
  if (g.initialised) return 0;
  writel(kEnable, 1);
  // Drops all earlier state, so watches and clients have to be added after this call. Sampling
  // itself begins with adc_resume.
  g = AdcContext{};
  // Full scale stands in for the missing earlier round: a first reading of 300 counts as a change
  // of 723, one of 1023 as none.
  g.previous.fill(1023);
  g.period = ADC_DEFAULT_PERIOD_MS;
  int e = make_cyclic(g.period);
  if (e != 0) return e;
  // Set last, so after a failed creation convert keeps refusing and adc_init can be called again.
  g.initialised = true;
  return 0;
}

void adc_resume(void) {
  g.running = true;
  if (readl(kRun) == 0) writel(kRun, 1);
  {
    // The control register is read, changed and written back; the lock keeps the handler from
    // starting a conversion in between.
    hw::CpuLock lock;
    clrbitsl(kControl, kSuspended);
  }
  if (g.cyc > 0 && !cyc_running()) sta_cyc(g.cyc);
}

void adc_suspend(void) {
  g.running = false;
  // The handler is stopped before the converter, so no round is started on a converter that is
  // switched off.
  if (cyc_running()) stp_cyc(g.cyc);
  writel(kRun, 0);
}

// Replaces the cyclic handler by one with the new period, which runs at once if sampling was on.
// Period 0 also clears running, so a later non-zero period stays idle until adc_resume.
void adc_start_periodic(UW period_ms) {
  if (period_ms == g.period) return;
  if (g.cyc > 0) {
    stp_cyc(g.cyc);
    del_cyc(g.cyc);
    g.cyc = 0;
  }
  g.period = period_ms;
  if (period_ms == 0) {
    adc_suspend();
    return;
  }
  make_cyclic(period_ms);
}

int adc_read(UW out[ADC_CHANNELS]) {
  std::array<UW, ADC_CHANNELS> s{};
  if (out == nullptr || convert(s) != 0) return -1;
  for (std::size_t c = 0; c < s.size(); ++c) out[c] = s[c];
  return 0;
}

int adc_read_all(UW* ch0, UW* ch1, UW* ch2, UW* ch3) {
  std::array<UW, ADC_CHANNELS> s{};
  if (convert(s) != 0) return -1;
  UW* outs[ADC_CHANNELS] = {ch0, ch1, ch2, ch3};
  for (std::size_t c = 0; c < s.size(); ++c)
    if (outs[c] != nullptr) *outs[c] = s[c];
  return 0;
}

// Converts all channels and hands back one; values that must belong together should come from a
// single adc_read_all.
int adc_read_ch(UW channel, UW* out) {
  if (channel >= ADC_CHANNELS || out == nullptr) return -1;
  std::array<UW, ADC_CHANNELS> s{};
  if (convert(s) != 0) return -1;
  *out = s[channel];
  return 0;
}

int adc_read_ch0(UW* out) { return adc_read_ch(0, out); }
int adc_read_ch1(UW* out) { return adc_read_ch(1, out); }
int adc_read_ch2(UW* out) { return adc_read_ch(2, out); }
int adc_read_ch3(UW* out) { return adc_read_ch(3, out); }

int adc_add_watch(const adc_watch_t* watch) {
  if (watch == nullptr || watch->callback == nullptr) return -1;
  hw::CpuLock lock;
  for (adc_watch_t& w : g.watch) {
    if (w.callback != nullptr) continue;
    w = *watch;
    ++g.watches;
    return 0;
  }
  return -1;
}

int adc_remove_watch(const adc_watch_t* watch) {
  if (watch == nullptr) return -1;
  hw::CpuLock lock;
  for (adc_watch_t& w : g.watch) {
    // Matched by callback alone; the thresholds passed in play no part, and only the first match
    // is freed.
    if (w.callback != watch->callback) continue;
    w = adc_watch_t{};
    --g.watches;
    return 0;
  }
  return -1;
}

// Keeps the pointer, not a copy, so the client must stay valid until it is unregistered. The
// memory and the flag are obtained before the lock, and the node is complete before it is linked,
// because the handler may walk the list right afterwards.
int adc_register_cb(adc_client_t* client) {
  if (client == nullptr) return -1;
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, sizeof(Node), &blk) != E_OK) {
    printk("pget_mpl() failed in adc_register_cb");
    return -1;
  }
  T_CFLG f{TA_CLR, 0};
  ER_ID flag = acre_flg(&f);
  if (flag < 0) {
    printk("adc_register_cb: acre_flg failed (%d)", static_cast<int>(flag));
    rel_mpl(HEAP_MPLID, blk);
    return -1;
  }
  Node* n = static_cast<Node*>(blk);
  *n = Node{client, flag, 0, 0, nullptr};
  hw::CpuLock lock;
  Node** tail = &g.nodes;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = n;
  ++g.node_count;
  return 0;
}

// Blocks until n more rounds have been stored. An unregistered client gets 0 at once, without any
// waiting.
int adc_wait_cb(adc_client_t* client, UW n) {
  Node* node = find_node(client);
  if (node == nullptr) return 0;
  {
    hw::CpuLock lock;
    node->counted = 0;
    node->wanted = n;
  }
  FLGPTN got = 0;
  ER e = wai_flg(node->flag, 1, TWF_ORW, &got);
  return e == E_OK ? 0 : e;
}

int adc_unregister_cb(adc_client_t* client) {
  Node* found = nullptr;
  {
    hw::CpuLock lock;
    for (Node** p = &g.nodes; *p != nullptr; p = &(*p)->next) {
      if ((*p)->client != client) continue;
      found = *p;
      *p = found->next;
      --g.node_count;
      break;
    }
  }
  if (found == nullptr) return -1;
  // The node is already out of the list, so the handler cannot reach the flag or the memory any
  // more. A task still waiting on the flag is released with an error, which adc_wait_cb returns.
  del_flg(found->flag);
  rel_mpl(HEAP_MPLID, found);
  return 0;
}

void adc_get_stats(UW out[ADC_STAT_COUNT]) {
  if (out == nullptr) return;
  out[ADC_STAT_WATCHES] = g.watches;
  out[ADC_STAT_EVENTS] = g.events;
  out[ADC_STAT_NODES] = g.node_count;
  out[ADC_STAT_BUFFERS] = g.buffers;
  out[ADC_STAT_RUNNING] = g.running ? 1 : 0;
  out[ADC_STAT_SAMPLES] = g.samples;
  out[ADC_STAT_PERIOD] = g.period;
}
