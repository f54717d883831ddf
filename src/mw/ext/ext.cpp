// EXT unit: one task per external data track.
#include <array>
#include <cstdio>
#include <cstring>

#include "mw/deps.h"
#include "mw/ext.h"
#include "mw/util.h"
#include "soc/dram.h"

namespace {

// Runs up to two tasks that carry timed data records through circular buffers in DRAM. Each task
// makes one pass per period: in one direction it takes a record out and hands it to a callback, in
// the other it formats text from a source callback and puts it in. ext_init must run first, then a
// task is created, bound to a buffer object and started through ext_func. Pausing and stopping
// suspend the task, and a later start resumes it. The instances and settings live in the shared
// Unit.
constexpr int kInstances = 2;
constexpr std::uint32_t kDirRecent = 0x10000u;

struct Inst {
  std::uint32_t in_use;
  ID task;
  // Milliseconds between passes, like the other times here except those converted to 90 ticks per
  // millisecond.
  std::uint32_t period;
  std::uint8_t direction;  // 0 parse, 1 produce
  std::uint8_t run_state;  // 0 stopped, 1 running, 2 paused
  std::uint32_t elapsed;
  std::uint32_t start_time;
  // Absolute time of the next pass; it moves on by whole periods.
  std::uint32_t next_wake;
  std::int32_t obj;
  std::uint32_t bits_start;  // DRAM addresses of the object's bits buffer
  // Address of the last byte itself, not one past it, hence the + 1 when room is worked out.
  std::uint32_t bits_last;
  std::uint32_t last_size;
  std::uint32_t counter;
  std::uint32_t deliver_dir;
  bool activated;  // the task body has been started
  std::uint8_t* buf;
  std::uint32_t buf_size;
  std::uint32_t wrap_s;
  mw_ext_source_t source;
  mw_ext_deliver_t deliver;
  std::uint32_t start_delay;
};

struct Unit {
  std::array<Inst, kInstances> inst;
  std::uint32_t inited;
  ID mutex;
  std::uint8_t flag;
};
Unit u{};

std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// Copies into the circular bits buffer, wrapping past its last byte.
void ring_write(const Inst& in, std::uint32_t at, const std::uint8_t* src, std::uint32_t n) {
  if (at < in.bits_start || at > in.bits_last) return;
  // With a buffer from 100 to 199, writing 27 bytes at 190 puts 10 at the end and 17 from 100 on.
  // It wraps only once, so n must not exceed the buffer's size.
  std::uint32_t room = in.bits_last - at + 1;
  std::uint32_t first = n <= room ? n : room;
  std::memcpy(dram_span(at, first), src, first);
  if (n > first) std::memcpy(dram_span(in.bits_start, n - first), src + first, n - first);
}

void ring_read(const Inst& in, std::uint32_t at, std::uint8_t* dst, std::uint32_t n) {
  // For an address outside the buffer, dst is left unchanged.
  if (at < in.bits_start || at > in.bits_last) return;
  std::uint32_t room = in.bits_last - at + 1;
  std::uint32_t first = n <= room ? n : room;
  std::memcpy(dst, dram_span(at, first), first);
  if (n > first) std::memcpy(dst + first, dram_span(in.bits_start, n - first), n - first);
}

// Skips records that are out of date for the chosen direction and delivers at most one per pass.
// An empty queue ends the pass.
void parse_pass(Inst& in) {
  std::uint32_t t = get_latest_pts();
  for (;;) {
    std::uint32_t slot = iavobj_get_desc_rp(in.obj);
    if (slot == 0 || slot == IAV_NO_SLOT) return;
    const bits_info_t* d = dram_ptr_as<bits_info_t>(slot);
    if (iavobj_get_bits_rp(in.obj) != d->start) printk("EXT info parsing error. data length mis-match");
    // The length is in the upper 24 bits: 0x1b00 means 27 bytes.
    std::uint32_t size = d->size_flags >> 8;
    // With the latest time at 9000, the default direction skips a record stamped 8910 and delivers
    // one stamped 9090; the other direction does the opposite.
    bool stale = in.deliver_dir == kDirRecent ? d->pts <= t : d->pts >= t;
    if (!stale) {
      if (in.buf == nullptr || size > in.buf_size) {
        printk("ext frame size %u exceeds buffer size %u!!!", size, in.buf_size);
        return;
      }
      // Copied out before the read pointers move, because the space may be reused afterwards.
      ring_read(in, d->start, in.buf, size);
    }
    iavobj_dsp_update_bits_rp(in.obj, size);
    iavobj_update_desc_rp(in.obj);
    if (!stale) {
      in.last_size = size;
      // The callback gets the instance's own buffer, which a later pass overwrites, so data to be
      // kept must be copied.
      if (in.deliver) in.deliver(size, in.buf);
      return;
    }
  }
}

void produce_pass(Inst& in) {
  std::uint32_t size = 0;
  const char* text = "";
  if (in.source) in.source(&size, &text);
  std::uint32_t t90 = in.elapsed * 90;
  std::uint32_t rec_time = t90;
  // With wrap_s 10 and 10100 ms elapsed, t90 is 909000, which is over 900000: the record shows
  // 9000 and the clock restarts from now. The descriptor's pts still gets 909000.
  if (in.wrap_s != 0 && t90 > in.wrap_s * 90000u) {
    in.start_time = in.next_wake = now_ms();
    rec_time = t90 - in.wrap_s * 90000u;
  }
  // The record is formatted in 200 bytes: longer source texts are cut.
  char work[200] = {};
  // The fixed parts take 27 characters and the terminator one, which leaves 172 of the 200 bytes.
  if (size > 172) size = 172;
  char src[173] = {};
  std::memcpy(src, text, size);
  std::snprintf(work, sizeof work, "$BEGIN%s;$TIME:%010u$END", src, rec_time);
  // $BEGIN is 6 characters, ;$TIME: is 7, the number is 10 and $END is 4, 27 in all. A 20-byte
  // source gives a record of 47 bytes.
  std::uint32_t n = size + 27;
  if (in.obj == 4) {
    std::size_t end = std::strlen(work);
    // For object 4 the terminator after the text becomes a space. It falls inside the counted
    // bytes when the source text is shorter than its stated size.
    if (end < sizeof work) work[end] = ' ';
  }
  if (n > sizeof work) n = sizeof work;
  std::uint32_t slot = iavobj_get_desc_wp(in.obj);
  std::uint32_t wp = iavobj_get_bits_wp(in.obj);
  // With no free descriptor or write address, this pass's record is dropped.
  if (slot == 0 || slot == IAV_NO_SLOT || wp == 0) return;
  bits_info_t* d = dram_ptr_as<bits_info_t>(slot);
  d->pts = t90;
  // Keeps the low 8 flag bits and puts the length above them.
  d->size_flags = (d->size_flags & 0xffu) | n << 8;
  d->start = wp;
  d->frame_num = in.counter++;
  ring_write(in, wp, reinterpret_cast<const std::uint8_t*>(work), n);
  // Space is taken in steps of 32 bytes, so a 47-byte record uses 64. Both write pointers move
  // only after descriptor and data are complete.
  iavobj_update_bits_wp(in.obj, (n + 31) / 32 * 32);
  iavobj_update_desc_wp(in.obj);
}

void task(VP_INT exinf) {
  Inst& in = u.inst[static_cast<std::size_t>(exinf)];
  chg_pri(TSK_SELF, 64);
  for (;;) {
    in.elapsed = now_ms() - in.start_time;
    if (in.direction == 0)
      parse_pass(in);
    else
      produce_pass(in);
    // Adding the period to the planned time, not to the current one, keeps the work from shifting
    // the rhythm: a pass planned for 1000 with period 100 that ends at 1030 sleeps 70 ms. The
    // signed difference also copes with the millisecond counter wrapping.
    in.next_wake += in.period;
    auto wait = static_cast<std::int32_t>(in.next_wake - now_ms());
    // A late pass catches up from now instead of sleeping a wrapped delay.
    if (wait <= 0) {
      in.next_wake = now_ms();
      wait = 1;
    }
    dly_tsk(static_cast<RELTIM>(wait));
  }
}

int create_task() {
  int idx = -1;
  for (int i = 0; i < kInstances; ++i)
    if (u.inst[static_cast<std::size_t>(i)].in_use == 0) {
      idx = i;
      break;
    }
  if (idx < 0) {
    printk("ext_task_create(): create task fail due to max task number.");
    return -1;
  }
  Inst& in = u.inst[static_cast<std::size_t>(idx)];
  // Created dormant: it must not run a pass before its first start.
  T_CTSK ct{TA_HLNG, idx, task, 100, 0x2000, nullptr};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) {
    printk("ext_task_create: can't get task id");
    return -1;
  }
  task_set_name(t, "EXT encode/decode tsk");
  // The buffer size is set before creation, so it has to survive the reset of the instance.
  std::uint32_t size = in.buf_size;
  in = Inst{};
  in.task = t;
  in.buf_size = size;
  in.source = ext_dummy_source;
  in.deliver_dir = kDirRecent;
  in.period = 100;
  void* b = nullptr;
  // If this allocation fails, the instance is still created with a null buffer; parse_pass tests
  // for that before copying.
  if (mw_mpl_get(MW_MPL_HEAP, &b, MW_MPL_NO_RAW, size) == 0) in.buf = static_cast<std::uint8_t*>(b);
  in.in_use = 1;
  return idx;
}

void delete_task(Inst& in) {
  if (in.in_use == 0) return;
  // The task must be ended before its buffer is released and its state cleared.
  ter_tsk(in.task);
  del_tsk(in.task);
  if (in.buf) mw_mpl_rel(MW_MPL_HEAP, in.buf);
  std::uint32_t size = in.buf_size;
  in = Inst{};
  in.buf_size = size;
}

// Starting from stopped resets the counters; resuming from pause keeps the record numbers going.
// In both cases time counts again from 0.
void start(Inst& in) {
  if (in.run_state == 0) {
    in.elapsed = 0;
    in.last_size = 0;
    in.counter = 1;
  }
  // This delays the caller, not the instance's task.
  if (in.start_delay) dly_tsk(in.start_delay);
  in.start_time = in.next_wake = now_ms();
  // Read before run_state is overwritten, so a task that is already running gets no extra resume.
  bool was_running = in.run_state == 1;
  in.run_state = 1;
  // The first start activates the dormant task; later ones undo the suspension.
  if (!in.activated) {
    in.activated = true;
    act_tsk(in.task);
  } else if (!was_running) {
    rsm_tsk(in.task);
  }
  chg_pri(in.task, 64);
}

// Serves both pause (2) and stop (0), which differ only in what start resets. Only a running task
// is suspended, because uITRON counts suspensions and a second one would need a second resume.
void suspend(Inst& in, std::uint8_t state) {
  if (in.run_state == 1 && in.activated) sus_tsk(in.task);
  in.run_state = state;
}

int set_flag(VP_INT, VP_INT) {
  loc_mtx(u.mutex);
  u.flag = 1;
  unl_mtx(u.mutex);
  return 0;
}
int clear_flag(VP_INT, VP_INT) {
  loc_mtx(u.mutex);
  u.flag = 0;
  unl_mtx(u.mutex);
  return 0;
}
int lock_only(VP_INT, VP_INT) {
  loc_mtx(u.mutex);
  unl_mtx(u.mutex);
  return -1;
}
int minus1(VP_INT, VP_INT) { return -1; }
int last_op() { return 0; }

int ext_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd < 0xc1000006u || cmd > 0xc1000017u) return -1;
  // Handled before the index check, since creation picks the slot itself and returns its index.
  if (cmd == 0xc1000011u) return create_task();
  if (p2 < 0 || p2 >= kInstances) return -1;
  Inst& in = u.inst[static_cast<std::size_t>(p2)];
  switch (cmd) {
    case 0xc1000006u: in.period = p1 < 200 ? 200 : static_cast<std::uint32_t>(p1); return 0;
    // Also sets the period to 500, so a different period has to be sent after this command.
    case 0xc1000007u: in.direction = 0; in.period = 500; return 0;
    case 0xc1000008u: in.direction = 1; return 0;
    case 0xc1000009u: in.run_state = 0; return 0;
    case 0xc100000au: if (in.in_use) start(in); return 0;
    case 0xc100000bu: suspend(in, 2); return 0;
    case 0xc100000cu: suspend(in, 0); return 0;
    // Binds the buffer object and remembers its address range, which the ring copies depend on;
    // send it before starting.
    case 0xc100000du: {
      in.obj = static_cast<std::int32_t>(p1);
      iavobj_set_ext_use_mode(in.obj);
      iavobj_buf_info_t bi{};
      iavobj_get_buf_info(in.obj, &bi);
      in.bits_start = bi.bits_start;
      in.bits_last = bi.bits_last;
      return 0;
    }
    case 0xc100000eu: in.source = reinterpret_cast<mw_ext_source_t>(p1); return 0;
    case 0xc100000fu:
      if (p1 != 0) *reinterpret_cast<std::uint32_t*>(p1) = in.last_size;
      return 0;
    case 0xc1000010u: in.deliver = reinterpret_cast<mw_ext_deliver_t>(p1); return 0;
    case 0xc1000012u: delete_task(in); return 0;
    case 0xc1000013u:
      // The player names which frames it wants delivered.
      if (p1 == 0x10000 || p1 == 0x20000) in.deliver_dir = static_cast<std::uint32_t>(p1);
      return 0;
    // Send this before creating the task, because create_task allocates the buffer with this size.
    case 0xc1000014u: in.buf_size = static_cast<std::uint32_t>(p1); return 0;
    case 0xc1000015u:
      if (p1 != 0) *reinterpret_cast<std::uint32_t*>(p1) = in.buf_size;
      return 0;
    case 0xc1000016u: in.start_delay = static_cast<std::uint32_t>(p1); return 0;
    case 0xc1000017u: in.wrap_s = static_cast<std::uint32_t>(p1); return 0;
    default: return -1;
  }
}

}  // namespace

const mw_ext_ops vlta_ext{ext_init, set_flag, clear_flag, lock_only, minus1, ext_func, last_op};

int ext_init(void) {
  // A repeated call leaves existing tasks and settings alone and reports success.
  if (u.inited) {
    printk("EXT ext_init: Already initialized");
    return 0;
  }
  u = Unit{};
  T_CMTX cm{0, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("GSP ext_init: cannot create mutex");
    return -1;
  }
  u.mutex = m;
  // Default size, used by create_task unless a command changes it first.
  for (auto& in : u.inst) in.buf_size = 512;
  u.inited = 1;
  return 0;
}

namespace {
// The dummy source's text; its leading digit counts on across instances.
struct DummyText {
  char c[20];
};
constexpr DummyText kDummyText{"0:I am Dummy >_Ob "};
DummyText g_dummy = kDummyText;
}  // namespace

// Advances the digit before returning, so the first call gives 1, and 9 is followed by 0. The text
// is one shared buffer that the next call changes; produce_pass copies it right away.
void ext_dummy_source(std::uint32_t* size, const char** text) {
  char& digit = g_dummy.c[0];
  digit = digit == '9' ? '0' : static_cast<char>(digit + 1);
  *size = sizeof g_dummy.c;
  *text = g_dummy.c;
}

int mw_ext_view(int index, mw_ext_view_t* out) {
  if (index < 0 || index >= kInstances || out == nullptr) return -1;
  const Inst& in = u.inst[static_cast<std::size_t>(index)];
  *out = mw_ext_view_t{in.in_use, in.period, in.direction, in.run_state, in.counter, in.start_time, in.buf_size};
  return 0;
}

// Clears the state without ending tasks or freeing their buffers.
void mw_ext_reset_for_test(void) {
  u = Unit{};
  g_dummy = kDummyText;
}
