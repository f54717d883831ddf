// Interrupt sources, the shared-line interrupt manager and the interrupt
// statistics.
#include "sys/irq.h"

#include <array>
#include <cstring>
#include <utility>

#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/printk.h"
#include "hw_internal.h"

namespace {

constexpr std::uint32_t kVic = 0x60003000u;
constexpr std::uint32_t kVicSelect = kVic + 0x0c;
constexpr std::uint32_t kVicEnable = kVic + 0x10;
constexpr std::uint32_t kVicEnableClr = kVic + 0x14;
constexpr std::uint32_t kVicSense = kVic + 0x24;
constexpr std::uint32_t kVicBoth = kVic + 0x28;
constexpr std::uint32_t kVicEvent = kVic + 0x2c;
constexpr std::uint32_t kVicEdgeClr = kVic + 0x38;

constexpr std::uint32_t kGpioSense = 0x08;
constexpr std::uint32_t kGpioBoth = 0x0c;
constexpr std::uint32_t kGpioEvent = 0x10;
constexpr std::uint32_t kGpioIe = 0x14;
constexpr std::uint32_t kGpioIc = 0x24;

// Left out of the statistics by timer_line.
constexpr int kTimerLines[] = {12, 13, 14};

bool valid_line(int line) { return line >= 0 && line < IRQ_NUM_LINES; }
std::uint32_t bit_of(int line) { return 1u << (line % 32); }
std::uint32_t gpio_base(int line) { return hw::kGpioBank[static_cast<std::size_t>(line / 32 - 1)]; }

// The CPU lock saves the controller's enable word and restores it at the
// end. A source masked or unmasked while the lock is held must keep that
// state after the restore, so changes made under the lock are folded into
// the restored word.
struct LockState {
  bool locked = false;
  // A bit is in at most one of set and clr: each change removes it from the other word, so the
  // latest request wins.
  std::uint32_t set = 0;
  std::uint32_t clr = 0;
};
LockState g_lock;

// ------------------------------------------------------------ manager data

struct Slot {
  bool enabled = false;
  bool mask_while_running = false;
  // A null fn marks the slot as free.
  irq_handler_t fn = nullptr;
  void* arg = nullptr;
};

struct Line {
  // Stays true after the last handler is released, so a later request reuses the entry already
  // defined in the kernel.
  bool installed = false;
  bool shared = false;
  bool option = false;
  int count = 0;  // occupied slots
  std::array<Slot, IRQ_MAX_HANDLERS> slot{};
  // Counts entries into irq_dispatch, spurious ones included.
  std::uint64_t dispatched = 0;
};

std::array<Line, IRQ_NUM_LINES> g_lines{};

// Interrupts off for a manager operation: handlers must never see a line
// record half changed.
using IrqOff = hw::CpuLock;

void irq_dispatch(int line);

// def_inh handlers take no argument: one entry per line.
template <std::size_t... N>
constexpr std::array<INTHDR, sizeof...(N)> make_entries(std::index_sequence<N...>) {
  // Each lambda captures nothing and so converts to a plain function pointer, with its line number
  // fixed at compile time.
  return {[]() { irq_dispatch(static_cast<int>(N)); }...};
}
constexpr auto kEntries = make_entries(std::make_index_sequence<IRQ_NUM_LINES>{});

// Looks up by function alone: if one function is registered twice on a line with different
// arguments, the first slot is the one found.
Slot* find_slot(Line& l, irq_handler_t fn) {
  for (auto& s : l.slot)
    if (s.fn != nullptr && s.fn == fn) return &s;
  return nullptr;
}

int enabled_slots(const Line& l) {
  int n = 0;
  for (const auto& s : l.slot) n += (s.fn != nullptr && s.enabled) ? 1 : 0;
  return n;
}

void irq_dispatch(int line) {
  Line& l = g_lines[static_cast<std::size_t>(line)];
  ++l.dispatched;
  int called = 0;
  // Every slot is looked at: a released slot may leave a hole below
  // handlers that are still there.
  for (auto& s : l.slot) {
    // A registered but disabled handler is skipped; if no other handler runs, the interrupt is
    // reported as spurious and the line masked.
    if (s.fn == nullptr || !s.enabled) continue;
    if (s.mask_while_running) irq_mask(static_cast<INHNO>(line));
    s.fn(s.arg);
    if (s.mask_while_running) irq_unmask(static_cast<INHNO>(line));
    ++called;
  }
  if (called == 0) {
    // The daemon sends the report: flushing here would hold the CPU for as
    // long as the line takes to drain the whole log.
    printk("spurious interrupt on %d ...!", line);
    // Nobody clears the source: left unmasked it would come back at once
    // for ever. irq_enable unmasks it again.
    irq_mask(static_cast<INHNO>(line));
  }
}

// ------------------------------------------------------------- statistics

struct TaskEntry {
  // Number of times ms overflowed; the full total is wraps * 2^32 + ms.
  UW wraps;
  UW ms;
};
struct LineEntry {
  // Value of timer 1 when the handler was entered.
  UW stamp;
  UW wraps;
  // Roughly microseconds; float_scale removes the rounding error of int_scale when the value is
  // read.
  UW acc;
  UW count;
};
struct Stats {
  // The task that an interrupt's arrival is charged against, set at each task switch.
  ID last_task;
  UW ref;  // kernel ms at the last switch or handler exit; 0 = none
  std::array<TaskEntry, KIT_MAX_TSK + 1> task;
  std::array<LineEntry, IRQ_NUM_LINES> line;
  UW int_scale;
  double float_scale;
};

Stats g_live{};
Stats g_snap{};

UW kernel_ms() { return static_cast<UW>(kit_systim()); }

void charge(ID tskid, UW now) {
  // No interval is open, for instance while a handler is running, so there is nothing to charge.
  if (g_live.ref == 0) return;
  if (tskid < 0 || tskid > KIT_MAX_TSK) return;
  TaskEntry& e = g_live.task[static_cast<std::size_t>(tskid)];
  // Unsigned arithmetic keeps this right across a clock wrap: now = 5 and ref = 0xfffffffe give 7.
  UW elapsed = now - g_live.ref;
  UW sum = e.ms + elapsed;
  // A sum smaller than the old value means the 32-bit total has overflowed.
  if (sum < e.ms) ++e.wraps;
  e.ms = sum;
}

bool timer_line(INHNO line) {
  for (int t : kTimerLines)
    if (static_cast<int>(line) == t) return true;
  return false;
}

UW line_ms(const Stats& s, int line) {
  // Corrects the scale, then turns microseconds into whole milliseconds, rounding down. Overflows
  // counted in wraps are not added.
  double v = static_cast<double>(s.line[static_cast<std::size_t>(line)].acc) * s.float_scale / 1000.0;
  return static_cast<UW>(v);
}

}  // namespace

// Clears the bookkeeping only; the interrupt controller's registers are not written.
void hw::irq_reset() {
  g_lock = LockState{};
  g_lines = {};
  g_live = Stats{};
  g_snap = Stats{};
}

// ================================================================ sources

void irq_set_trigger(int line, int type) {
  if (!valid_line(line)) return;
  std::uint32_t sense_reg, both_reg, event_reg;
  // The first 32 lines are configured in the interrupt controller, the rest in a GPIO bank; both
  // have sense, both-edge and event registers with the same bit meanings.
  if (line < 32) {
    sense_reg = kVicSense;
    both_reg = kVicBoth;
    event_reg = kVicEvent;
  } else {
    std::uint32_t b = gpio_base(line);
    sense_reg = b + kGpioSense;
    both_reg = b + kGpioBoth;
    event_reg = b + kGpioEvent;
  }
  std::uint32_t bit = bit_of(line);
  std::uint32_t sense = readl(sense_reg), both = readl(both_reg), event = readl(event_reg);
  auto put = [bit](std::uint32_t& w, bool on) { w = on ? (w | bit) : (w & ~bit); };
  switch (type) {
    case IRQ_RISING_EDGE: put(sense, false), put(both, false), put(event, true); break;
    case IRQ_FALLING_EDGE: put(sense, false), put(both, false), put(event, false); break;
    case IRQ_BOTH_EDGES: put(sense, false), put(both, true), put(event, false); break;
    case IRQ_LOW_LEVEL: put(sense, true), put(both, false), put(event, false); break;
    case IRQ_HIGH_LEVEL: put(sense, true), put(both, false), put(event, true); break;
    default: break;  // registers written back unchanged
  }
  writel(sense_reg, sense);
  writel(both_reg, both);
  writel(event_reg, event);
}

void irq_mask(INHNO no) {
  int line = static_cast<int>(no);
  if (!valid_line(line)) return;
  std::uint32_t bit = bit_of(line);
  if (line < 32) {
    // Under the lock the line is recorded as well as masked; otherwise vic_restore would bring it
    // back from the saved word.
    if (g_lock.locked) {
      g_lock.clr |= bit;
      g_lock.set &= ~bit;
    }
    writel(kVicEnableClr, bit);
    return;
  }
  std::uint32_t b = gpio_base(line);
  writel(b + kGpioIe, readl(b + kGpioIe) & ~bit);
  // Also drops an edge already latched in the bank, by the same write as irq_clear_edge.
  writel(b + kGpioIc, bit);
}

void irq_unmask(INHNO no) {
  int line = static_cast<int>(no);
  if (!valid_line(line)) return;
  std::uint32_t bit = bit_of(line);
  if (line < 32) {
    if (g_lock.locked) {
      g_lock.set |= bit;
      g_lock.clr &= ~bit;
      return;  // takes effect when the lock ends
    }
    writel(kVicEnable, bit);
    return;
  }
  std::uint32_t b = gpio_base(line);
  // Written at once even under the lock, since the saved enable word covers just the first 32
  // lines.
  writel(b + kGpioIe, readl(b + kGpioIe) | bit);
}

int irq_clear_edge(int line) {
  if (!valid_line(line)) return 0;
  if (line < 32) writel(kVicEdgeClr, bit_of(line));
  else writel(gpio_base(line) + kGpioIc, bit_of(line));
  return 0;
}

// Masks the controller's 32 lines and clears their latched edges. The GPIO banks are not touched.
void vic_init(void) {
  g_lock = LockState{};
  writel(kVicSense, 0);
  writel(kVicBoth, 0);
  writel(kVicEvent, 0);
  writel(kVicSelect, 0);
  writel(kVicEnableClr, 0xffffffffu);
  writel(kVicEdgeClr, 0xffffffffu);
}

void vic_save_disable(UW* saved, UW* saved2) {
  UW en = readl(kVicEnable);
  if (saved) *saved = en;
  // One enable word covers the controller, so the second save word is not needed.
  if (saved2) *saved2 = 0;
  writel(kVicEnableClr, en);
  // From here until vic_restore, enable requests are collected in g_lock and do not reach the
  // controller.
  g_lock.locked = true;
  g_lock.set = 0;
  g_lock.clr = 0;
}

void vic_restore(UW saved) {
  UW en = (saved | g_lock.set) & ~g_lock.clr;
  // Ended before the lines are opened, so code that runs right after the write finds the lock over
  // and its own mask changes act directly.
  g_lock = LockState{};
  writel(kVicEnable, en);
}

void vic_enable_mask(UW mask) {
  if (g_lock.locked) {
    g_lock.set |= mask;
    g_lock.clr &= ~mask;
    return;
  }
  writel(kVicEnable, mask);
}

void vic_disable_mask(UW mask) {
  if (g_lock.locked) {
    g_lock.clr |= mask;
    g_lock.set &= ~mask;
  }
  // Masking is not deferred: it takes effect now, and the clr bits keep it in force after the
  // restore.
  writel(kVicEnableClr, mask);
}

UW vic_get_enable(void) { return readl(kVicEnable); }

// The save, restore, mask and unmask hooks share g_lock and so belong together; the last three
// feed the statistics.
void irq_fill_kit_hooks(KIT_HOOKS* hooks) {
  if (hooks == nullptr) return;
  hooks->vic_init = vic_init;
  hooks->vic_save_disable = vic_save_disable;
  hooks->vic_restore = vic_restore;
  hooks->irq_mask = irq_mask;
  hooks->irq_unmask = irq_unmask;
  hooks->irq_enter = irq_stats_irq_enter;
  hooks->irq_exit = irq_stats_irq_exit;
  hooks->task_switch = irq_stats_task_switch;
}

// ================================================================ manager

void irq_mgr_init(void) {
  IrqOff off;
  // Also forgets which lines were installed, so the next request on a line defines its kernel
  // handler again.
  g_lines = {};
}

// Adds a handler in the disabled state; irq_enable has to follow before it is called. Gives -1 for
// bad arguments or a failed installation, -2 for a full line, and -3 or -4 when the sharing flag
// conflicts with the handlers already there.
int irq_request(int line, UW flags, irq_handler_t handler, void* arg) {
  if (!valid_line(line) || handler == nullptr) return -1;
  IrqOff off;
  Line& l = g_lines[static_cast<std::size_t>(line)];
  bool shared = (flags & IRQF_SHARED) != 0;
  if (l.count >= IRQ_MAX_HANDLERS) {
    printk("irq %d already has %d handlers!", line, l.count);
    return -2;
  }
  if (shared && l.count > 0 && !l.shared) {
    printk("irq %d was requested without sharing!", line);
    return -3;
  }
  if (!shared && (l.count > 0 || l.shared)) {
    printk("irq %d was requested with sharing!", line);
    return -4;
  }
  // The count check above guarantees a free slot. It may be a hole left by a release, so the
  // search starts at the bottom.
  Slot* s = nullptr;
  for (auto& c : l.slot)
    if (c.fn == nullptr) {
      s = &c;
      break;
    }
  *s = Slot{false, (flags & IRQF_MASK_WHILE_RUNNING) != 0, handler, arg};
  ++l.count;
  l.shared = shared;
  if (flags & IRQF_OPTION) l.option = true;
  if (!l.installed) {
    // The line is kept closed while its entry is defined, as no handler on it is enabled yet.
    irq_mask(static_cast<INHNO>(line));
    T_DINH d{TA_HLNG, kEntries[static_cast<std::size_t>(line)]};
    // Undoes the registration, so a failed request leaves the line as free as before.
    if (def_inh(static_cast<INHNO>(line), &d) != E_OK) {
      *s = Slot{};
      --l.count;
      if (l.count == 0) l.shared = l.option = false;
      printk("irq_request(): ERR: cannot install the handler of irq %d", line);
      return -1;
    }
    l.installed = true;
  }
  return 0;
}

int irq_enable(int line, irq_handler_t handler) {
  if (!valid_line(line)) return -1;
  {
    IrqOff off;
    Slot* s = find_slot(g_lines[static_cast<std::size_t>(line)], handler);
    if (s == nullptr) return -1;
    // Enabled before the line is opened: an interrupt that found no enabled handler would be taken
    // as spurious and mask the line again.
    s->enabled = true;
    ena_int(static_cast<INHNO>(line));
  }
  return 0;
}

int irq_disable(int line, irq_handler_t handler) {
  if (!valid_line(line)) return -1;
  IrqOff off;
  Line& l = g_lines[static_cast<std::size_t>(line)];
  Slot* s = find_slot(l, handler);
  if (s == nullptr) return -1;
  s->enabled = false;
  // Other handlers on a shared line still need it, so it is closed only when the last enabled one
  // goes.
  if (enabled_slots(l) == 0) dis_int(static_cast<INHNO>(line));
  return 0;
}

int irq_release(int line, irq_handler_t handler) {
  if (!valid_line(line)) return -1;
  IrqOff off;
  // irq_disable's own IrqOff does nothing as the lock is already held, so the release stays one
  // step. Its success also proves that the slot looked up below exists.
  if (irq_disable(line, handler) != 0) return -1;
  Line& l = g_lines[static_cast<std::size_t>(line)];
  Slot* s = find_slot(l, handler);
  *s = Slot{};
  --l.count;
  // A line without handlers is free again for any kind of request.
  if (l.count == 0) l.shared = l.option = false;
  return 0;
}

// A zero flag leaves the latched edge alone; the result is 0 either way.
int irq_ack(int line, int flag) {
  if (flag != 0) irq_clear_edge(line);
  return 0;
}

// Fills out[0] to out[count - 1] for consecutive lines from first and returns count. Each argument
// error has its own negative code, and nothing is written in that case.
int irq_get_info(irq_info_t* out, int capacity, int first, int count) {
  if (out == nullptr) return -1;
  if (capacity <= 0) return -2;
  if (count > capacity) return -3;
  if (first < 0 || first > IRQ_NUM_LINES - 1) return -4;
  if (count < 0 || first + count > IRQ_NUM_LINES) return -5;
  IrqOff off;
  for (int i = 0; i < count; ++i) {
    const Line& l = g_lines[static_cast<std::size_t>(first + i)];
    // Bit 0: some handler masks the line while running; bit 1: shared; bit 2: the option flag was
    // given.
    UW flags = 0;
    for (const auto& s : l.slot)
      if (s.fn != nullptr && s.mask_while_running) flags |= 1;
    if (l.shared) flags |= 2;
    if (l.option) flags |= 4;
    // The 64-bit dispatch count is split into two words, high word first.
    out[i] = irq_info_t{static_cast<UW>(first + i), l.installed ? 1u : 0u, flags, static_cast<UW>(enabled_slots(l)),
                        static_cast<UW>(l.dispatched >> 32), static_cast<UW>(l.dispatched)};
  }
  return count;
}

// Clears the manager's dispatch counts; the counts kept by the statistics are separate.
void irq_clear_counts(void) {
  IrqOff off;
  for (auto& l : g_lines) l.dispatched = 0;
}

// ============================================================= statistics

void irq_stats_init(void) {
  IrqOff off;
  g_live = Stats{};
  UW m = get_apb_freq() / 1000000u;
  // Avoids a division per interrupt: ticks * int_scale / 1024 is close to microseconds. At 24 MHz
  // int_scale is 1000 / 24 = 41, and float_scale, about 1.04, makes up for the rounding.
  g_live.int_scale = m != 0 ? 1000u / m : 0;
  g_live.float_scale = (m != 0 && g_live.int_scale != 0)
                           ? (1.0 / static_cast<double>(m)) / (static_cast<double>(g_live.int_scale) / 1024.0)
                           : 0.0;
  timer_disable(1);
  // Counts down from the top and reloads the same value, so the difference of two readings holds
  // across one wrap.
  timer_set(1, 0xffffffffu, 0xffffffffu);
  timer_enable(1);
}

void irq_stats_task_switch(ID new_tskid, ID old_tskid) {
  UW now = kernel_ms();
  // The outgoing task gets the time since ref before ref moves on to the new task.
  charge(old_tskid, now);
  g_live.last_task = new_tskid;
  g_live.ref = now;
}

void irq_stats_irq_enter(INHNO line) {
  if (line >= IRQ_NUM_LINES || timer_line(line)) return;
  LineEntry& e = g_live.line[line];
  ++e.count;
  charge(g_live.last_task, kernel_ms());
  // Closes the interval, so the handler's time is not charged to the interrupted task.
  g_live.ref = 0;
  // Read last, to leave the bookkeeping above out of the handler's time.
  e.stamp = timer_get(1);
}

void irq_stats_irq_exit(INHNO line) {
  if (line >= IRQ_NUM_LINES || timer_line(line)) return;
  // Opens a new interval for the interrupted task.
  g_live.ref = kernel_ms();
  LineEntry& e = g_live.line[line];
  UW elapsed = e.stamp - timer_get(1);  // the timer counts down
  // The product needs 64 bits. At 24 MHz, 2400 ticks give 2400 * 41 / 1024 = 96, which float_scale
  // later brings back to about 100 microseconds.
  UW add = static_cast<UW>((static_cast<std::uint64_t>(elapsed) * g_live.int_scale) / 1024u);
  UW sum = e.acc + add;
  if (sum < e.acc) ++e.wraps;
  e.acc = sum;
}

void irq_stats_snapshot(void) {
  IrqOff off;
  // Copied whole with interrupts off, scales included, so the snapshot readers see figures from
  // one moment.
  g_snap = g_live;
}

void irq_stats_clear(void) {
  IrqOff off;
  // The current task, its open interval and the scales are kept, so counting goes on without a new
  // init.
  g_live.task = {};
  g_live.line = {};
}

namespace {
int task_time(const Stats& s, int tskid, UW* ms) {
  // Index 0 is accepted: the table has one entry more than the highest task id.
  if (tskid < 0 || tskid > KIT_MAX_TSK || ms == nullptr) return -1;
  *ms = s.task[static_cast<std::size_t>(tskid)].ms;
  return 0;
}
int irq_time(const Stats& s, int line, UW* ms) {
  if (!valid_line(line) || ms == nullptr) return -1;
  *ms = line_ms(s, line);
  return 0;
}
}  // namespace

int irq_stats_task_time(int tskid, UW* ms) { return task_time(g_live, tskid, ms); }
int irq_stats_task_time_snap(int tskid, UW* ms) { return task_time(g_snap, tskid, ms); }
int irq_stats_irq_time(int line, UW* ms) { return irq_time(g_live, line, ms); }
int irq_stats_irq_time_snap(int line, UW* ms) { return irq_time(g_snap, line, ms); }
// An invalid line reads as 0, the same as a line that has had no interrupts.
UW irq_stats_irq_count(int line) { return valid_line(line) ? g_live.line[static_cast<std::size_t>(line)].count : 0; }
UW irq_stats_irq_count_snap(int line) {
  return valid_line(line) ? g_snap.line[static_cast<std::size_t>(line)].count : 0;
}
void irq_stats_scales(UW* int_scale, double* float_scale) {
  if (int_scale) *int_scale = g_live.int_scale;
  if (float_scale) *float_scale = g_live.float_scale;
}
