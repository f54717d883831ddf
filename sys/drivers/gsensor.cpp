// G-sensor (LIS33DE), its level monitor and the motion data log.
#include "sys/gsensor.h"

#include <array>
#include <cstring>

// The log goes to the FAT kit directly, relative to the kit's current drive.
#include "../../storage/src/ff_switch.h"
#include "sys/anyctx.h"
#include "sys/bsp.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "../src/hw_internal.h"

namespace {

constexpr UW kWriteAddr = 0x38;
constexpr UW kReadAddr = 0x39;
constexpr int kBusMode = 2;

struct RegSetting {
  UW reg;
  UH value;
};
// Written to the sensor in this order by lis33de_init, which then reads register 0x20 back, so
// that entry also serves as the check value.
constexpr std::array<RegSetting, 5> kInit = {{{0x21, 0x40}, {0x20, 0x4f}, {0x22, 0x04}, {0x30, 0x7f}, {0x32, 0x7f}}};
// Must equal the value kInit writes to register 0x20. If the two differ, no attempt is ever
// accepted as a success.
constexpr UH kCtrl1 = 0x4f;

struct SensorState {
  UB initialised = 0;
  UW attempts = 0;
};
SensorState g_sensor;

// ---- motion log
constexpr std::size_t kBankBytes = GSENSOR_LOG_BANK_WORDS * 4;
constexpr const char* kLogName = "ffmdl.dat";

struct LogContext {
  std::array<UW, 4> header{};
  UW logging = 0;
  pf_file_t* file = nullptr;
  std::array<std::array<UW, GSENSOR_LOG_BANK_WORDS>, 2> bank{};
  UW current = 0;
  // Next free word in the current bank, counted in words, not records. A value of
  // GSENSOR_LOG_BANK_WORDS means the bank is full and no other bank was free to switch to.
  UW index = 0;
  // Completed banks waiting for the writer, oldest first.
  std::array<UW, 2> pending{};
  UW npending = 0;
  UW overruns = 0;
  ID task = 0;
  ID flag = 0;
  ID file_sem = 0;  // one writer of the file at a time
  UW start_ms = 0;
  // Byte image of the words being written, at most one bank. Every write goes through it, so
  // write_words is called with file_sem held.
  std::array<UB, kBankBytes> out{};
};
LogContext g_log;

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

int read_reg(UW reg, UH* v) { return gpio_i2c_read(kBusMode, kReadAddr, reg, v, 1); }

// Writes words of a bank as little-endian bytes; false when the kit did not
// take them all.
bool write_words(const UW* words, UW count) {
  // Low byte first whatever the CPU's byte order: 0x01020304 goes out as 04 03 02 01. A count
  // above GSENSOR_LOG_BANK_WORDS would run past the buffer.
  for (UW i = 0; i < count; ++i) {
    UW w = words[i];
    for (int b = 0; b < 4; ++b) g_log.out[i * 4 + static_cast<UW>(b)] = static_cast<UB>(w >> (8 * b));
  }
  return pf_fwrite(g_log.out.data(), 1, count * 4, g_log.file) == count * 4;
}

// Only looks at the queue. The bank stays pending while it is being written, so gsensor_log_put
// cannot refill it until release_oldest takes it out.
bool oldest_pending(UW* bank) {
  hw::CpuLock lock;
  if (g_log.npending == 0) return false;
  *bank = g_log.pending[0];
  return true;
}

// The oldest bank is on the card: it takes records again, at once when the
// current bank is full and waiting too.
void release_oldest() {
  hw::CpuLock lock;
  UW written = g_log.pending[0];
  g_log.pending[0] = g_log.pending[1];
  --g_log.npending;
  if (g_log.index >= GSENSOR_LOG_BANK_WORDS) {
    g_log.current = written;
    g_log.index = 0;
  }
}

// Writes every completed bank in order. The caller holds the file.
void write_pending() {
  UW bank = 0;
  while (g_log.logging && oldest_pending(&bank)) {
    if (!write_words(g_log.bank[bank].data(), GSENSOR_LOG_BANK_WORDS)) printk("Write file failed");
    else printk("Write data to file");
    // Runs after a failed write too: that bank's records are given up and the log goes on.
    release_oldest();
  }
}

// One writer of the file at a time.
struct FileLock : hw::SemLock {
  FileLock() : hw::SemLock(g_log.file_sem) {}
};

void logging_daemon_task(VP_INT) {
  for (;;) {
    FLGPTN p = 0;
    if (wai_flg(g_log.flag, 1, TWF_ORW, &p) != E_OK) return;
    FileLock lock;
    // The flag clears on each wait, so two banks completed before the task wakes give one wake-up.
    // write_pending therefore drains the whole queue.
    write_pending();
  }
}

// Tag in the top byte, then three sample bytes: tag 1 with bytes 0x12, 0x34, 0x56 gives
// 0x01123456.
UW sample_word(UW tag, const triax_sample_t& s) {
  return tag << 24 | UW{s.raw[24]} << 16 | UW{s.raw[25]} << 8 | s.raw[26];
}

// Sends two queue words for each registered callback, its address and then the event, so the
// receiver must take them in pairs.
void post(triax_monitor_t* m, UW event) {
  for (triax_callback_t cb : m->callback) {
    if (cb == nullptr) continue;
    if (sns_ctx()) {
      // The pair stays together in the queue.
      iloc_cpu();
      ifsnd_dtq(m->dtq, reinterpret_cast<VP_INT>(cb));
      ifsnd_dtq(m->dtq, static_cast<VP_INT>(event));
      iunl_cpu();
    } else {
      fsnd_dtq(m->dtq, reinterpret_cast<VP_INT>(cb));
      fsnd_dtq(m->dtq, static_cast<VP_INT>(event));
    }
  }
}

}  // namespace

namespace hw {
void gsensor_reset() {
  g_sensor = SensorState{};
  g_log = LogContext{};
}
}  // namespace hw

// ----------------------------------------------------------------- sensor

void lis33de_init(void) {
  // Does nothing after a success or once the attempts are used up, which lets gsensor_read call it
  // every time.
  if (g_sensor.initialised || g_sensor.attempts >= LIS33DE_ATTEMPTS) return;
  for (const RegSetting& s : kInit) gpio_i2c_write(kBusMode, kWriteAddr, s.reg, &s.value, 1);
  // Starts at a value that differs from kCtrl1, so a read that stores nothing counts as a failed
  // attempt.
  UH ctrl1 = 0;
  read_reg(0x20, &ctrl1);
  ++g_sensor.attempts;
  if (ctrl1 == kCtrl1) {
    printk("-------lis33de_init OK-------");
    g_sensor.initialised = 1;
  } else {
    printk("control_reg1_setting wrong=0x%x,try_count=%d", ctrl1, static_cast<int>(g_sensor.attempts));
  }
}

int gsensor_initialised(void) { return g_sensor.initialised; }
int gsensor_attempts(void) { return static_cast<int>(g_sensor.attempts); }

// Reads one signed byte per axis. After the first failing read the others are skipped and all
// outputs become 0, so a caller never gets a mix of fresh and missing axes. Null outputs are
// allowed.
int gsensor_read_raw(int* x, int* y, int* z) {
  int* out[3] = {x, y, z};
  constexpr UW kRegs[3] = {0x29, 0x2b, 0x2d};
  int v[3] = {};
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    UH r = 0;
    ok = ok && read_reg(kRegs[i], &r) == 0;
    // Sign-extends the low byte: 0xf0 becomes -16.
    v[i] = static_cast<std::int8_t>(r & 0xffu);
  }
  for (int i = 0; i < 3; ++i)
    if (out[i] != nullptr) *out[i] = ok ? v[i] : 0;
  return ok ? 0 : 1;
}

int gsensor_read(int* x, int* y, int* z) {
  lis33de_init();
  int v[3] = {};
  int r = g_sensor.initialised ? gsensor_read_raw(&v[0], &v[1], &v[2]) : 1;
  // Offsets are taken off good readings only; on failure the outputs stay 0 and the result is 1.
  if (r == 0) {
    v[0] -= GSENSOR_OFFSET_X;
    v[1] -= GSENSOR_OFFSET_Y;
    v[2] -= GSENSOR_OFFSET_Z;
  }
  if (x != nullptr) *x = v[0];
  if (y != nullptr) *y = v[1];
  if (z != nullptr) *z = v[2];
  return r;
}

void gsensor_set_x_mv(int) { printk("----------------Set value  mV to x----------------"); }
void gsensor_set_y_mv(int) { printk("----------------Set value mV to y----------------"); }
void gsensor_set_z_mv(int) { printk("----------------Set value mV to z----------------"); }
void __triax_sen_enable(void) { printk("----------------__triax_sen_enable----------------"); }
void __triax_sen_disable(void) { printk("----------------__triax_sen_disable----------------"); }

// ---------------------------------------------------------- level monitor

float triax_read_level(triax_sample_t*) { return 34.0f; }

void triax_level_monitor(VP_INT exinf) {
  auto* m = reinterpret_cast<triax_monitor_t*>(exinf);
  if (m == nullptr) return;
  triax_sample_t s{};
  float level = triax_read_level(&s);
  gsensor_log_put(sample_word(GSENSOR_TAG_SAMPLE, s));
  m->history[m->history_index] = level;
  m->history_index = (m->history_index + 1) % TRIAX_HISTORY;
  // A level equal to the threshold counts as below. One reading on the other side restarts the
  // run, so only consecutive readings add up to a state change.
  if (level > m->threshold) {
    m->below_count = 0;
    ++m->above_count;
    // Strictly greater: with a period of 20 ms and a minimum of 100 ms, five readings give 100 and
    // are not enough, the sixth switches. The state test makes each change post once.
    if (m->state != TRIAX_ABOVE && m->period_ms * m->above_count > m->min_above_ms) {
      m->state = TRIAX_ABOVE;
      post(m, TRIAX_ABOVE);
      gsensor_log_put(sample_word(GSENSOR_TAG_ABOVE, s));
    }
  } else {
    m->above_count = 0;
    ++m->below_count;
    if (m->state != TRIAX_BELOW && m->period_ms * m->below_count > m->min_below_ms) {
      m->state = TRIAX_BELOW;
      post(m, TRIAX_BELOW);
      gsensor_log_put(sample_word(GSENSOR_TAG_BELOW, s));
    }
  }
}

// ------------------------------------------------------------- motion log

int gsensor_log_init(void) {
  g_log = LogContext{};
  T_CFLG cf{TA_CLR, 0};
  ER_ID f = acre_flg(&cf);
  if (f < 0) return f;
  g_log.flag = f;
  T_CSEM cs{TA_TFIFO, 1, 1};
  ER_ID s = acre_sem(&cs);
  if (s < 0) return s;
  g_log.file_sem = s;
  // TA_ACT lets the task run as soon as it is created, so the flag and the semaphore it uses must
  // exist before this.
  T_CTSK ct{TA_HLNG | TA_ACT, 0, logging_daemon_task, 99, 0x200, nullptr};
  ER_ID t = acre_tsk(&ct);
  if (t < 0) return t;
  g_log.task = t;
  task_set_name(t, "logging_daemon_task");
  return 0;
}

// Stores a record of two words, time and data. Returns -1 when nothing was stored, 0 when stored,
// and 1 when the record also completed a bank.
int gsensor_log_put(UW word) {
  {
    hw::CpuLock lock;
    if (!g_log.logging) return -1;
    if (g_log.index >= GSENSOR_LOG_BANK_WORDS) {
      // Both banks wait for the writer: the record is dropped, not written
      // over a bank that is not on the card yet.
      ++g_log.overruns;
      return -1;
    }
    auto& b = g_log.bank[g_log.current];
    // Unsigned subtraction stays right when the clock wraps: 0x10 - 0xfffffff0 is 0x20, or 32 ms.
    // Room was checked once for both words, so the bank size must be even.
    b[g_log.index++] = now_ms() - g_log.start_ms;
    b[g_log.index++] = word;
    if (g_log.index < GSENSOR_LOG_BANK_WORDS) return 0;
    g_log.pending[g_log.npending++] = g_log.current;
    // With both banks pending the index is left at its full mark. That makes later calls drop
    // their records until release_oldest frees a bank, and keeps npending from passing 2.
    if (g_log.npending < 2) {
      g_log.current ^= 1u;
      g_log.index = 0;
    }
  }
  // Set after the CPU lock's scope has ended. The flag id is 0 until gsensor_log_init has created
  // it.
  if (g_log.flag > 0) any_set_flg(g_log.flag, 1);
  return 1;
}

int gsensor_log_write_bank(void) {
  FileLock lock;
  write_pending();
  return 0;
}

int gsensor_log_open(void) {
  {
    hw::CpuLock lock;
    g_log.current = 0;
    g_log.index = 0;
    g_log.npending = 0;
    std::memset(g_log.bank[0].data(), 0, kBankBytes / 2);
    g_log.header = {};
  }
  if (g_log.logging) return 0;
  g_log.start_ms = now_ms();
  g_log.overruns = 0;
  pf_file_t* f = pf_fopen(kLogName, "w");
  if (f == nullptr) {
    printk("Create file failed!");
    return -1;
  }
  g_log.file = f;
  // The header passes through the shared output buffer, so it needs the same lock as the banks.
  FileLock lock;
  if (!write_words(g_log.header.data(), static_cast<UW>(g_log.header.size()))) printk("Write file failed");
  // Set last: gsensor_log_put refuses records until then, so none can precede the header in the
  // file.
  g_log.logging = 1;
  return 0;
}

int gsensor_log_close(void) {
  if (!g_log.logging) return 0;
  FileLock lock;
  // The completed banks first, in order, then the part of the current one.
  write_pending();
  UW n = 0;
  UW bank = 0;
  {
    // Index, bank and the switch-off are taken in one step, so no record can slip in after the
    // count is read. Logging has to stay on until here because write_pending stops once it is off.
    hw::CpuLock cpu;
    n = g_log.index;
    bank = g_log.current;
    g_log.logging = 0;
  }
  int r = 0;
  // A partial bank is written at its real length: n = 6 means three records, 24 bytes.
  if (n > 0 && n < GSENSOR_LOG_BANK_WORDS && !write_words(g_log.bank[bank].data(), n)) {
    printk("Write file failed");
    r = -1;
  }
  if (pf_fclose(g_log.file) != 0) {
    printk("Close file failed!");
    r = -1;
  }
  g_log.file = nullptr;
  return r;
}

void gsensor_log_set_enable(int flag) {
  hw::CpuLock lock;
  // Logging can be turned on only while a file is open; otherwise the request leaves it off.
  g_log.logging = flag && g_log.file != nullptr ? 1 : 0;
}
int gsensor_log_enabled(void) { return static_cast<int>(g_log.logging); }
int gsensor_log_status(void) { return 0; }
UW gsensor_log_overruns(void) { return g_log.overruns; }
