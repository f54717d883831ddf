// Storage monitor (warns the recorder before the card fills, counting what
// still waits in the asynchronous stream and the encoder) and PCBR monitor
// (keeps the average bit rate near its target).
#include <array>

#include "monitor_base.h"
#include "mw/deps.h"
#include "mw/stream.h"
#include "mw/util.h"

namespace {

using mwmon::Base;

// Runs two periodic tasks for a recording, each with its own state object that its parameter and
// command functions share with its task. The storage cycle compares free space with the reserve,
// the margin and the data not yet written, then warns and estimates the time left. The bit rate
// cycle sums how far the stream's growth strays from its target and turns that into a scale factor
// for the DSP. Init resets the state, so parameters come after it; START then supplies the
// recording's objects and lets the cycles run, provided the monitor is also enabled.
struct Storage {
  Base base{"VLTA_STORAGEMON"};
  std::uint32_t period = 1000;
  std::int32_t margin = 0;
  std::int32_t reserve = 0;
  std::int32_t iav_obj = 0;
  std::int32_t aio_id = -1;
  std::uint16_t warn_mode = 0;  // 0 warn once, 1 warned, 0xff every period
  std::int32_t first_free = 0;
  std::uint32_t periods = 0;
  std::int32_t estimate = 0;
  std::array<void (*)(void), 2> cb{};
  std::array<std::uint8_t, 2> cb_on{};
};
Storage st;

void stmon_cycle() {
  std::uint32_t start = mwmon::now_ms();
  int root = AMP_system_cmd(0xb0000084u, 0, 0);
  // A negative root counts as no free space, which skips the whole check for this cycle. Root 0
  // gives 'A', 1 gives 'B'.
  int free = root < 0 ? 0 : AMP_system_cmd(0xb0000075u, 'A' + root, 0);
  if (free > 0) {
    std::int64_t pending = mw_stream_cmd(MW_STREAM_GET_PENDING, st.aio_id, 0);
    if (pending < 0) pending = 0;
    std::int32_t unsaved = st.iav_obj != 0 ? iavobj_check_unsaved_size(st.iav_obj) : 0;
    // Bytes become KB here, the unit of free, reserve and margin. A negative size from either
    // source adds nothing.
    std::int64_t waiting_kb = (pending + (unsaved > 0 ? unsaved : 0)) >> 10;
    // Reserve 2048, margin 1024 and 512 KB waiting make 3584, so 3000 KB free warns. An unsaved
    // size of -1 holds the warning back for this cycle.
    if (st.reserve + st.margin + waiting_kb > free && unsaved != -1) {
      printk("STORAGE_MON: The memory space is running out!");
      printk("Freespace: %d, Reservspace: %d, Asyncunsaved: %d, Unsaved: %d", free, st.reserve,
             static_cast<int>(pending >> 10), unsaved >> 10);
      // The callbacks run in this task, in each cycle that finds space short; warn_mode limits
      // only the recorder's message below.
      for (std::size_t i = 0; i < st.cb.size(); ++i)
        if (st.cb[i] != nullptr && st.cb_on[i] == 1) st.cb[i]();
      if (st.warn_mode == 0 || st.warn_mode == 0xff) {
        mw_recorder_cmd(0xba000086u, 0, 0);
        if (st.warn_mode == 0) st.warn_mode = 1;
      }
    }
    if (st.periods == 0) {
      // The first cycle after START sets the baseline from which consumption is measured.
      st.first_free = free;
    } else if (free != st.first_free) {
      // Seconds left at the average rate since the baseline: 100000 KB at first, 90000 now, 1000
      // reserved and none waiting give 89000 / 10000 * 10 periods of 1000 ms = 89. Unchanged free
      // space never gets here, which avoids a division by zero.
      double left = static_cast<double>(free - (st.reserve + waiting_kb));
      double used = static_cast<double>(st.first_free - free);
      st.estimate = static_cast<std::int32_t>(left / used * st.periods * st.period / 1000.0);
    }
  }
  ++st.periods;
  mwmon::sleep_rest(start, st.period);
}

void stmon_task(VP_INT) {
  for (;;) {
    st.base.wait_run();
    stmon_cycle();
  }
}

int stmon_init() {
  // Must come before create, which stores the flag and task ids in this same object.
  st = Storage{};
  return st.base.create("Storage monitor", 83, 0x500, stmon_task);
}
int stmon_set(std::uint32_t code, VP_INT v) {
  switch (code) {
    case 0xb1008006u: st.period = static_cast<std::uint32_t>(v); return 0;
    case 0xb100800du: st.margin = static_cast<std::int32_t>(v); return 0;
    // Writing 0 also re-arms a single warning that was already given.
    case 0xb1008016u: st.warn_mode = v != 0 ? 0xff : 0; return 0;
    default: return st.base.no_param(code);
  }
}
int stmon_get(std::uint32_t code, VP_INT* out) {
  if (out == nullptr) return -1;
  switch (code) {
    case 0xb1008006u: *out = st.period; return 0;
    case 0xb100800du: *out = st.margin; return 0;
    case 0xb1008016u: *out = st.warn_mode == 0xff; return 0;
    case 0xb100800eu: *out = st.estimate; return 0;
    default: return st.base.no_param(code);
  }
}
int stmon_enable() { return st.base.enable(); }
int stmon_disable() { return st.base.disable(); }
int stmon_command(std::uint32_t code, VP_INT arg) {
  switch (code) {
    case MW_MON_START: {
      auto* w = reinterpret_cast<const VP_INT*>(arg);
      if (w == nullptr) return -1;
      st.reserve = static_cast<std::int32_t>(w[0]);
      st.iav_obj = static_cast<std::int32_t>(w[1]);
      st.aio_id = static_cast<std::int32_t>(w[2]);
      st.first_free = 0;
      st.periods = 0;
      st.estimate = 0;
      // A new recording may warn once again; the every-period mode stays as set.
      if (st.warn_mode == 1) st.warn_mode = 0;
      printk("G_storagemon.reservspace %d", st.reserve);
      // Raised last, because the task may start a cycle as soon as this bit is up.
      return st.base.set_valid();
    }
    case MW_MON_STOP:
      st.reserve = 0;
      st.iav_obj = 0;
      st.aio_id = -1;
      // A cycle already under way still finishes; the task blocks at its next wait_run.
      return st.base.clear_valid();
    case MW_MON_STORAGE_CB: {
      auto fn = reinterpret_cast<void (*)(void)>(arg);
      const int r = mw_slot_register(st.cb, fn, "vlta_preview_proc_register");
      if (r >= 0)
        printk("vlta_preview_proc_register %d %x", r, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(fn)));
      return r;
    }
    case MW_MON_STORAGE_CB_ENABLE: {
      auto* w = reinterpret_cast<const VP_INT*>(arg);
      if (w == nullptr || w[0] < 0 || w[0] >= 2) return -1;
      // Registering alone does not make a callback run: its entry here must be exactly 1.
      st.cb_on[static_cast<std::size_t>(w[0])] = static_cast<std::uint8_t>(w[1]);
      return 0;
    }
    default: return st.base.no_command(code);
  }
}

// excess is the running sum in KB of written minus allowed, negative when the stream is behind its
// target; tolerance is in the same unit.
struct Pcbr {
  Base base{"VLTA_PCBRMON"};
  std::uint32_t period = 10000;
  std::uint32_t target = 0;
  std::uint32_t tolerance = 0;
  std::int32_t excess = 0;
  std::uint32_t periods = 0;
  const mw_stream_ops* ops = nullptr;
  STREAM_CONTEXT* ctx = nullptr;
  std::int64_t last = 0;
};
Pcbr pc;

void pcbr_cycle() {
  std::uint32_t start = mwmon::now_ms();
  std::int64_t pos = pc.ops != nullptr && pc.ops->getpos != nullptr ? pc.ops->getpos(pc.ctx) : 0;
  // The first two cycles after START only record the position, so measuring begins with the third.
  if (pc.periods >= 2) {
    auto written = static_cast<std::int32_t>((pos - pc.last) >> 10);
    // Bits per second over whole seconds, shifted by 13 to KB: a target of 8000000 plus 192000,
    // over 10 s, allows 10000 KB.
    std::uint64_t allowed = (static_cast<std::uint64_t>(pc.target) + 192000u) * (pc.period / 1000) >> 13;
    pc.excess += written - static_cast<std::int32_t>(allowed);
    int factor = mw_mon_pcbr_factor(pc.excess, pc.tolerance);
    // 256 means unchanged scale, so the DSP is not called for it.
    if (factor != 256) dsp_set_bitrate_realtime(factor);
  }
  pc.last = pos;
  ++pc.periods;
  mwmon::sleep_rest(start, pc.period);
}

void pcbr_task(VP_INT) {
  for (;;) {
    pc.base.wait_run();
    pcbr_cycle();
  }
}

int pcbr_init() {
  pc = Pcbr{};
  return pc.base.create("PCBR monitor", 84, 0x400, pcbr_task);
}
int pcbr_set(std::uint32_t code, VP_INT v) {
  switch (code) {
    case 0xb1008006u: pc.period = static_cast<std::uint32_t>(v); return 0;
    case 0xb1008011u: pc.target = static_cast<std::uint32_t>(v); return 0;
    default: return pc.base.no_param(code);
  }
}
int pcbr_get(std::uint32_t code, VP_INT* out) {
  if (out == nullptr) return -1;
  switch (code) {
    case 0xb1008006u: *out = pc.period; return 0;
    case 0xb1008011u: *out = pc.target; return 0;
    default: return pc.base.no_param(code);
  }
}
int pcbr_enable() { return pc.base.enable(); }
int pcbr_disable() { return pc.base.disable(); }
int pcbr_command(std::uint32_t code, VP_INT arg) {
  switch (code) {
    case MW_MON_START: {
      auto* w = reinterpret_cast<const VP_INT*>(arg);
      if (w == nullptr) return -1;
      pc.ops = reinterpret_cast<const mw_stream_ops*>(w[0]);
      pc.ctx = reinterpret_cast<STREAM_CONTEXT*>(w[1]);
      pc.excess = 0;
      pc.periods = 0;
      // The target in KB per second times 64, taken once here, so the target must be set before
      // START. 8000000 gives 976 * 64 = 62464; a target below 8192 gives 0, which turns the
      // correction off.
      pc.tolerance = (pc.target >> 13) << 6;
      return pc.base.set_valid();
    }
    case MW_MON_STOP: return pc.base.clear_valid();
    default:
      printk("VLTA_STORAGEMON: unknown monitor command %X", code);
      return -1;
  }
}

}  // namespace

int mw_mon_pcbr_factor(std::int32_t excess, std::uint32_t tolerance) {
  // Without a target there is nothing to scale toward.
  if (tolerance == 0) return 256;
  // With a tolerance of 62464, an excess of 31232 gives 128 and -31232 gives 384. The 64-bit type
  // lets the smallest excess be negated and the result fall below zero before the clamp.
  std::int64_t f;
  if (excess > 0)
    f = 256 - static_cast<std::int64_t>(static_cast<std::uint64_t>(excess) * 256u / tolerance);
  else
    f = 256 + static_cast<std::int64_t>(static_cast<std::uint64_t>(-static_cast<std::int64_t>(excess)) * 256u / tolerance);
  // Limits one correction to between 100/256 and twice the neutral 256.
  if (f < 100) f = 100;
  if (f > 512) f = 512;
  return static_cast<int>(f);
}

const mw_monitor_ops mw_mon_storage{stmon_init, stmon_set, stmon_get, stmon_enable, stmon_disable,
                                    stmon_command};
const mw_monitor_ops mw_mon_pcbr{pcbr_init, pcbr_set, pcbr_get, pcbr_enable, pcbr_disable, pcbr_command};

// Puts back the default fields, ids included, so init must run again before enable or START can
// use the flag.
void mw_storage_monitors_reset(void) {
  st = Storage{};
  pc = Pcbr{};
}
