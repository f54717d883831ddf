// Log ring, printk and the print daemon.
//
// Writers append under the CPU lock from any context; only the daemon (or
// printk_flush) moves the read index, except when a writer laps the reader:
// then the writer drops the oldest text up to the next whole line.
#include "sys/printk.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/itron.h"
#include "kernel/kit.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/rtc.h"
#include "sys/task_name.h"
#include "sys/uart.h"
#include "sys_internal.h"

namespace {

constexpr FLGPTN kLogPattern = 1;
constexpr TMO kDaemonWait = 500;
constexpr int kFileLineMax = 128;
constexpr std::uint32_t kImageOffset = 0x10000000u;
constexpr int kDspArgs = 5;

struct LogFile {
  bool open = false;
  ff_file_t* file = nullptr;
  ID sem = 0;
};

struct LogState {
  bool started = false;          // ring and switches initialised
  bool daemon_started = false;
  bool daemon_running = false;
  bool daemon_busy = false;
  bool fatal = false;
  ID flag = 0;
  ID daemon = 0;
  std::uint32_t rd = 0;
  std::uint32_t wr = 0;
  std::uint32_t laps = 0;        // times a writer pushed the read index on
  std::array<std::int32_t, PRINTK_LINE_SLOTS> line_start{};
  std::uint32_t next_slot = 0;
  std::uint32_t dsp_index = 0;
  std::uint32_t dsp_expected = 1;
  printk_dsp_consumer_t consumer = nullptr;
  void* consumer_arg = nullptr;
  std::array<std::uint32_t, 3> image{};
  bool console = false;
  bool dsp = false;
  bool file = false;
  bool file_allow = false;
  int level = 0;
  LogFile log;
};

LogState g;
char g_line[PRINTK_LINE_MAX];
char g_cont[PRINTK_LINE_MAX];

char* ring() { return static_cast<char*>(dram_span(PRINTK_RING_ADDR, PRINTK_RING_SIZE)); }

std::uint32_t dsp_record_addr(std::uint32_t index) {
  return PRINTK_DSP_ADDR + (index % PRINTK_DSP_RECORDS) * PRINTK_DSP_RECORD_SIZE;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The CPU lock of the calling context; a caller that already holds it keeps it.
class CpuLock {
 public:
  CpuLock() : task_(!sns_ctx()), took_(kit_running() && !sns_loc()) {
    if (took_) task_ ? loc_cpu() : iloc_cpu();
  }
  ~CpuLock() {
    if (took_) task_ ? unl_cpu() : iunl_cpu();
  }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool task_;
  bool took_;
};

// First use: both areas cleared, indices and switches at zero.
void log_init() {
  if (g.started) return;
  std::memset(ring(), 0, PRINTK_RING_SIZE);
  std::memset(dram_span(PRINTK_DSP_ADDR, PRINTK_DSP_RECORDS * PRINTK_DSP_RECORD_SIZE), 0,
              PRINTK_DSP_RECORDS * PRINTK_DSP_RECORD_SIZE);
  g.rd = g.wr = 0;
  g.line_start.fill(-1);
  g.next_slot = 0;
  g.dsp_index = 0;
  g.dsp_expected = 1;
  g.console = g.dsp = g.file = g.file_allow = false;
  g.started = true;
}

// Copies bytes into the ring at the write index (caller holds the lock).
void ring_put(const char* s, std::uint32_t n) {
  if (n == 0) return;
  if (n >= PRINTK_RING_SIZE) {  // only the tail of a giant text can survive
    s += n - (PRINTK_RING_SIZE - 1);
    n = PRINTK_RING_SIZE - 1;
  }
  std::uint32_t used = (g.wr + PRINTK_RING_SIZE - g.rd) % PRINTK_RING_SIZE;
  bool lapped = used + n >= PRINTK_RING_SIZE;
  char* r = ring();
  std::uint32_t first = PRINTK_RING_SIZE - g.wr;
  if (n <= first) {
    std::memcpy(r + g.wr, s, n);
  } else {
    std::memcpy(r + g.wr, s, first);
    std::memcpy(r, s + first, n - first);
  }
  g.wr = (g.wr + n) % PRINTK_RING_SIZE;
  if (lapped) {
    // The oldest text is gone: resume at the first whole line after the
    // bytes just written.
    std::uint32_t pos = (g.wr + 1) % PRINTK_RING_SIZE;
    for (std::uint32_t i = 0; i + 1 < PRINTK_RING_SIZE && pos != g.wr; ++i) {
      char c = r[pos];
      pos = (pos + 1) % PRINTK_RING_SIZE;
      if (c == '\n') break;
    }
    g.rd = pos;
    ++g.laps;
  }
}

void start_daemon();

// Formats and appends one piece of text; answers the bytes appended.
int log_append(const char* fmt, va_list ap, bool crlf) {
  if (fmt == nullptr) return 0;
  bool task = kit_running() && !sns_ctx();
  if (task && !g.daemon_started && !g.fatal && !sns_loc() && !sns_dsp()) {
    {
      CpuLock lock;
      log_init();
    }
    start_daemon();
  }
  int total;
  {
    CpuLock lock;
    log_init();
    char* buf = crlf ? g_line : g_cont;
    // Room for CR LF and the terminator after the text.
    std::size_t room = crlf ? PRINTK_LINE_MAX - 2 : PRINTK_LINE_MAX;
    int n = std::vsnprintf(buf, room, fmt, ap);
    if (n < 0) n = 0;
    std::size_t len = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
    if (crlf) {
      buf[len++] = '\r';
      buf[len++] = '\n';
    }
    g.line_start[g.next_slot] = static_cast<std::int32_t>(g.wr);
    g.next_slot = (g.next_slot + 1) % PRINTK_LINE_SLOTS;
    ring_put(buf, static_cast<std::uint32_t>(len));
    total = static_cast<int>(len);
  }
  // Interrupt handlers leave the text for the daemon's next wake-up.
  if (task && g.flag != 0 && !g.fatal) set_flg(g.flag, kLogPattern);
  return total;
}

// The first task-context call creates the daemon and waits until it runs,
// so that the daemon exists before the caller goes on.
void print_daemon_task(VP_INT exinf);

void start_daemon() {
  g.daemon_started = true;
  T_CFLG cf{TA_CLR, 0};
  ER_ID flag = acre_flg(&cf);
  if (flag <= 0) return;
  g.flag = flag;
  ID self = 0;
  get_tid(&self);
  T_CTSK ct{TA_ACT, static_cast<VP_INT>(self), print_daemon_task, PRINTK_DAEMON_PRI, 512, nullptr};
  ER_ID id = acre_tsk(&ct);
  if (id <= 0) return;
  g.daemon = id;
  task_set_name(id, "print_daemon_task");
  slp_tsk();
}

// Sends the undrained text out: to the log file when file logging is on and
// a file is open, to UART channel 0 when `uart` says so.
void drain(bool uart, bool always_uart) {
  while (g.rd != g.wr) {
    bool to_file = g.file && g.log.open;
    bool to_uart = always_uart || (uart && g.console);
    if (!to_file && !to_uart) {
      g.rd = g.wr;  // dropped from output; still in the ring for dumps
      return;
    }
    std::uint32_t rd = g.rd;
    std::uint32_t end = g.wr >= rd ? g.wr : PRINTK_RING_SIZE;
    std::uint32_t n = end - rd;
    std::uint32_t laps = g.laps;
    const char* p = ring() + rd;
    if (to_file) {
      bool locked = !always_uart && g.log.sem != 0;
      if (locked) wai_sem(g.log.sem);
      ff_fwrite(p, 1, n, g.log.file);
      if (locked) sig_sem(g.log.sem);
    }
    std::uint32_t done = n;
    if (to_uart && !always_uart) {
      // The daemon sleeps while each byte drains, so the read index follows
      // the line byte by byte: a flush meanwhile, or a writer lapping the
      // ring, takes over exactly there, and the daemon stops its stretch.
      for (std::uint32_t i = 0; i < n; ++i) {
        const bool sent = uart_write(0, 1, p + i) == 1;
        CpuLock lock;
        if (g.laps != laps || g.rd != (rd + i) % PRINTK_RING_SIZE) break;
        // A stuck line drops the rest of the stretch.
        g.rd = (rd + (sent ? i + 1 : n)) % PRINTK_RING_SIZE;
        if (!sent) break;
      }
      continue;
    }
    if (to_uart) {
      // The flush before a halt keeps the CPU: nothing else is to run.
      int sent = uart_write_polled(0, static_cast<int>(n), p);
      done = sent > 0 ? static_cast<std::uint32_t>(sent) : 0;
      if (done == 0) return;  // the line is stuck: give up
    }
    CpuLock lock;
    if (g.laps == laps && g.rd == rd) g.rd = (rd + done) % PRINTK_RING_SIZE;
  }
}

// Appends formatted DSP text to the ring as printk does, without a line-start
// entry and without waking the daemon.
void append_raw(const char* s, std::uint32_t n) {
  CpuLock lock;
  ring_put(s, n);
}

void dsp_records() {
  for (int guard = 0; guard < PRINTK_DSP_RECORDS; ++guard) {
    std::uint32_t addr = dsp_record_addr(g.dsp_index);
    void* rec = dram_span(addr, PRINTK_DSP_RECORD_SIZE);
    flush_d_cache_region(rec, PRINTK_DSP_RECORD_SIZE);
    std::uint32_t seq = le32(static_cast<const std::uint8_t*>(rec));
    if (seq < g.dsp_expected) return;
    if (g.dsp) {
      VP blk = nullptr;
      if (get_mpl(HEAP_MPLID, PRINTK_LINE_MAX, &blk) != E_OK) {
        printk("out of memory");
      } else {
        char* text = static_cast<char*>(blk);
        int n = printk_format_dsp_lmsg(text, rec, g.image[0], g.image[1], g.image[2]);
        if (n > 0) {
          std::size_t len = static_cast<std::size_t>(n);
          if (text[len - 1] == '\n') --len;
          text[len++] = '\r';
          text[len++] = '\n';
          append_raw(text, static_cast<std::uint32_t>(len));
        }
        rel_mpl(HEAP_MPLID, blk);
      }
    }
    if (g.consumer) g.consumer(g.consumer_arg, rec, PRINTK_DSP_RECORD_SIZE);
    g.dsp_expected = seq + 1;
    g.dsp_index = (g.dsp_index + 1) % PRINTK_DSP_RECORDS;
  }
}

void print_daemon_task(VP_INT exinf) {
  wup_tsk(static_cast<ID>(exinf));
  g.daemon_running = true;
  while (g.daemon_running) {
    FLGPTN p = 0;
    twai_flg(g.flag, kLogPattern, TWF_ORW, &p, kDaemonWait);
    g.daemon_busy = true;
    drain(true, false);
    g.daemon_busy = false;
    dsp_records();
  }
  ext_tsk();
}

int color_of(int c) { return c >= 1 && c <= 5 ? c : 0; }

const char* const kColor[6] = {"\x1b[0m", "\x1b[0;31m", "\x1b[0;32m", "\x1b[0;33m", "\x1b[0;34m", "\x1b[0;35m"};

int vcolor(int color, const char* fmt, va_list ap) {
  if (fmt == nullptr) return 0;
  printk_cont("%s", kColor[color_of(color)]);
  int n = log_append(fmt, ap, false);
  printk("%s", kColor[0]);
  return n;
}

// ---------------------------------------------------------------- DSP text

bool dram_range(std::uint32_t addr, std::uint32_t len) {
  return addr >= DRAM_START && std::uint64_t{addr} + len <= std::uint64_t{DRAM_START} + DRAM_TOTAL;
}

// One DSP image in DRAM: from its start to the next image's start (or the
// end of DRAM). Texts the DSP names are read only inside their image.
struct DspImage {
  std::uint64_t start = 0, end = 0;
};

DspImage dsp_image(std::uint32_t base, const std::uint32_t (&bases)[3]) {
  DspImage im{std::uint64_t{base} + kImageOffset, std::uint64_t{DRAM_START} + DRAM_TOTAL};
  for (std::uint32_t b : bases) {
    const std::uint64_t other = std::uint64_t{b} + kImageOffset;
    if (b != 0 && other > im.start && other < im.end) im.end = other;
  }
  return im;
}

// Copies a NUL-terminated string at offset off of the image, bounded by max
// and by the image; "???" when the offset lies outside it.
void dsp_string(const DspImage& im, std::uint64_t off, char* out, std::size_t max) {
  std::size_t n = 0;
  const std::uint64_t addr = im.start + off;
  if (addr >= im.start && addr < im.end && dram_range(static_cast<std::uint32_t>(addr), 1)) {
    std::uint64_t avail = im.end - addr;
    std::size_t lim = avail < max - 1 ? static_cast<std::size_t>(avail) : max - 1;
    const char* s =
        static_cast<const char*>(dram_span(static_cast<std::uint32_t>(addr), static_cast<std::uint32_t>(lim)));
    while (n < lim && s[n]) {
      out[n] = s[n];
      ++n;
    }
  } else {
    std::memcpy(out, "???", 3);
    n = 3;
  }
  out[n] = '\0';
}

struct Out {
  char* buf;
  std::size_t cap;  // usable bytes, terminator excluded
  std::size_t len = 0;
  void put(const char* s, std::size_t n) {
    std::size_t k = n < cap - len ? n : cap - len;
    std::memcpy(buf + len, s, k);
    len += k;
    buf[len] = '\0';
  }
  void put(const char* s) { put(s, std::strlen(s)); }
};

// Formats the DSP's format text with its arguments, allowing only the plain
// integer, character, pointer and string conversions.
void dsp_format(Out& out, const char* fmt, const std::uint32_t* args, const DspImage& image) {
  int used = 0;
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      const char* q = p;
      while (*q && *q != '%') ++q;
      out.put(p, static_cast<std::size_t>(q - p));
      p = q;
      continue;
    }
    const char* spec = p++;
    if (*p == '%') {
      out.put("%", 1);
      ++p;
      continue;
    }
    char conv[24];
    std::size_t c = 0;
    conv[c++] = '%';
    while (*p && std::strchr("-+ #0", *p) && c < 8) conv[c++] = *p++;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 3) conv[c++] = *p++, ++digits;
    bool bad = *p >= '0' && *p <= '9';
    if (*p == '.') {
      conv[c++] = *p++;
      digits = 0;
      while (*p >= '0' && *p <= '9' && digits < 3) conv[c++] = *p++, ++digits;
      bad = bad || (*p >= '0' && *p <= '9');
    }
    while (*p == 'l' || *p == 'h') ++p;  // every argument is a 32-bit word
    char k = *p;
    if (bad || k == '\0' || !std::strchr("diouxXcsp", k) || used >= kDspArgs) {
      // Not a conversion this formatter trusts: shown as it stands.
      if (k != '\0') ++p;
      out.put(spec, static_cast<std::size_t>(p - spec));
      continue;
    }
    ++p;
    std::uint32_t a = args[used++];
    char piece[PRINTK_LINE_MAX];
    int n = 0;
    if (k == 's') {
      conv[c++] = 's';
      conv[c] = '\0';
      char str[256];
      if (a == 0) std::strcpy(str, "(null)");
      else dsp_string(image, a, str, sizeof str);
      n = std::snprintf(piece, sizeof piece, conv, str);
    } else if (k == 'p') {
      n = std::snprintf(piece, sizeof piece, "0x%08x", static_cast<unsigned>(a));
    } else {
      conv[c++] = k;
      conv[c] = '\0';
      if (k == 'd' || k == 'i') n = std::snprintf(piece, sizeof piece, conv, static_cast<int>(static_cast<std::int32_t>(a)));
      else if (k == 'c') n = std::snprintf(piece, sizeof piece, conv, static_cast<int>(a & 0xff));
      else n = std::snprintf(piece, sizeof piece, conv, static_cast<unsigned>(a));
    }
    if (n > 0) out.put(piece, static_cast<std::size_t>(n) < sizeof piece ? static_cast<std::size_t>(n) : sizeof piece - 1);
  }
}

}  // namespace

// ---------------------------------------------------------------- printing

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = log_append(fmt, ap, true);
  va_end(ap);
  return n;
}

int printk_cont(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = log_append(fmt, ap, false);
  va_end(ap);
  return n;
}

int printk_color(int color, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vcolor(color, fmt, ap);
  va_end(ap);
  return n;
}

int printk_level(int level, const char* fmt, ...) {
  if (level > g.level) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vcolor(level >= 0 && level <= 4 ? level + 1 : 0, fmt, ap);
  va_end(ap);
  return n;
}

int printk_set_level(int level) {
  g.level = level;
  return 0;
}

void printk_flush(void) {
  if (!g.started) return;
  // The daemon may be asleep in the middle of a stretch: it stays asleep
  // while the flush writes, so the two never interleave on the line.
  const bool hold = !sns_ctx() && !sns_loc() && !sns_dsp();
  if (hold) dis_dsp();
  drain(true, true);
  if (hold) ena_dsp();
}

// ---------------------------------------------------------------- switches

namespace {
void set_switch(bool LogState::*sw, bool on) {
  CpuLock lock;
  log_init();
  g.*sw = on;
}
}  // namespace

void printk_console_on(void) { set_switch(&LogState::console, true); }
void printk_console_off(void) { set_switch(&LogState::console, false); }
void printk_dsp_on(void) { set_switch(&LogState::dsp, true); }
void printk_dsp_off(void) { set_switch(&LogState::dsp, false); }
void printk_file_on(void) { set_switch(&LogState::file, true); }
void printk_file_allow(void) { set_switch(&LogState::file_allow, true); }

void printk_get_switches(int* console, int* dsp) {
  if (console) *console = g.console;
  if (dsp) *dsp = g.dsp;
}

void printk_set_dsp_images(std::uint32_t base1, std::uint32_t base2, std::uint32_t base3) {
  CpuLock lock;
  g.image = {base1, base2, base3};
}

void printk_get_dsp_images(std::uint32_t* base1, std::uint32_t* base2, std::uint32_t* base3) {
  if (base1) *base1 = g.image[0];
  if (base2) *base2 = g.image[1];
  if (base3) *base3 = g.image[2];
}

// ---------------------------------------------------------------- log file

int printk_open_log_file(void) {
  if (g.log.open) return -1;
  if (!g.file && !g.file_allow) return -2;
  // "d:\MISC\log-20120323.txt" with today's two-digit year, month and day.
  static const char kTemplate[] = "d:\\MISC\\log-20120323.txt";
  sys_tm now{};
  sys_get_time(&now);
  char name[sizeof kTemplate];
  std::memcpy(name, kTemplate, sizeof kTemplate);
  auto two = [](std::int32_t v) { return static_cast<unsigned>(((v % 100) + 100) % 100); };
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02u%02u%02u", two(now.year - 2000), two(now.mon + 1), two(now.mday));
  std::memcpy(name + 14, digits, 6);
  std::uint16_t path[sizeof kTemplate];
  for (std::size_t i = 0; i < sizeof kTemplate; ++i) path[i] = static_cast<std::uint8_t>(name[i]);
  g.log = LogFile{};
  T_CSEM cs{TA_TFIFO, 1, 1};
  ER_ID sem = acre_sem(&cs);
  if (sem <= 0) return -1;
  g.log.sem = sem;
  wai_sem(sem);
  // The open mode follows the path's width: UTF-16 like the path.
  static const std::uint16_t kAppend[] = {'a', 0};
  ff_file_t* f = ff_fopen(path, kAppend);
  if (f != nullptr) {
    g.log.file = f;
    g.log.open = true;
  }
  sig_sem(sem);
  if (f == nullptr) {
    del_sem(sem);
    g.log.sem = 0;
    return -1;
  }
  return 0;
}

int printk_log_file_is_open(void) { return g.log.open ? 1 : 0; }

int printk_close_log_file(void) {
  if (!g.log.open) return -1;
  wai_sem(g.log.sem);
  ff_file_t* f = g.log.file;
  g.log.open = false;
  g.log.file = nullptr;
  sig_sem(g.log.sem);
  ff_fclose(f);
  del_sem(g.log.sem);
  g.log.sem = 0;
  return 0;
}

int printk_file_write(const void* buf, int length) {
  if (g.log.open && buf != nullptr && length > 0) {
    wai_sem(g.log.sem);
    if (g.log.open) ff_fwrite(buf, 1, static_cast<std::uint32_t>(length), g.log.file);
    sig_sem(g.log.sem);
  }
  return length;
}

int printk_file_line(const char* fmt, ...) {
  if (!g.log.open) return -1;
  if (fmt == nullptr) return 0;
  char line[kFileLineMax];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, kFileLineMax - 2, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  std::size_t len = static_cast<std::size_t>(n) < kFileLineMax - 2 ? static_cast<std::size_t>(n) : kFileLineMax - 3;
  int r = printk("%s", line);
  line[len] = '\r';
  line[len + 1] = '\n';
  printk_file_write(line, static_cast<int>(len + 2));
  return r;
}

// ---------------------------------------------------------------- dumps

int printk_get_lmsg(int n, printk_lmsg_t* out) {
  if (!g.started || out == nullptr) return -1;
  CpuLock lock;
  out->ring_start = PRINTK_RING_ADDR;
  out->ring_end = PRINTK_RING_ADDR + PRINTK_RING_SIZE;
  out->write_ptr = PRINTK_RING_ADDR + g.wr;
  out->line = out->write_ptr;
  int found = 0;
  std::uint32_t slot = g.next_slot;
  for (int i = 0; i < PRINTK_LINE_SLOTS && found < n; ++i) {
    slot = (slot + PRINTK_LINE_SLOTS - 1) % PRINTK_LINE_SLOTS;
    if (g.line_start[slot] < 0) break;
    out->line = PRINTK_RING_ADDR + static_cast<std::uint32_t>(g.line_start[slot]);
    ++found;
  }
  return found;
}

int printk_get_dsp_lmsg(int n, printk_dsp_lmsg_t* out) {
  if (!g.started || out == nullptr) return -1;
  out->base = PRINTK_DSP_ADDR;
  out->limit = dsp_record_addr(PRINTK_DSP_RECORDS - 1);
  out->end = dsp_record_addr(g.dsp_index);
  out->start = out->end;
  for (int i = 0; i < 3; ++i) out->image[i] = g.image[static_cast<std::size_t>(i)];
  int walked = 0;
  std::uint32_t idx = g.dsp_index;
  while (walked < n && walked < PRINTK_DSP_RECORDS) {
    std::uint32_t prev = (idx + PRINTK_DSP_RECORDS - 1) % PRINTK_DSP_RECORDS;
    const auto* rec = static_cast<const std::uint8_t*>(dram_span(dsp_record_addr(prev), PRINTK_DSP_RECORD_SIZE));
    if (le32(rec) == 0) break;
    idx = prev;
    ++walked;
  }
  out->start = dsp_record_addr(idx);
  return walked;
}

int printk_set_dsp_consumer(printk_dsp_consumer_t fn, void* arg) {
  if (fn == nullptr) return -1;
  CpuLock lock;
  if (g.consumer != nullptr) return -1;
  g.consumer = fn;
  g.consumer_arg = arg;
  return 0;
}

int printk_take_dsp_consumer(printk_dsp_consumer_t fn, void** arg) {
  void* a;
  {
    CpuLock lock;
    if (g.consumer == nullptr) return -1;
    a = g.consumer_arg;
    g.consumer = nullptr;
    g.consumer_arg = nullptr;
  }
  if (arg) *arg = a;
  if (fn == nullptr || !g.started) return 0;
  std::uint32_t idx = g.dsp_index, expected = g.dsp_expected;
  for (int i = 0; i < PRINTK_DSP_RECORDS; ++i) {
    const void* rec = dram_span(dsp_record_addr(idx), PRINTK_DSP_RECORD_SIZE);
    std::uint32_t seq = le32(static_cast<const std::uint8_t*>(rec));
    if (seq < expected) break;
    fn(a, rec, PRINTK_DSP_RECORD_SIZE);
    expected = seq + 1;
    idx = (idx + 1) % PRINTK_DSP_RECORDS;
  }
  return 0;
}

int printk_format_dsp_lmsg(char* text, const void* record, std::uint32_t base1, std::uint32_t base2,
                           std::uint32_t base3) {
  if (text == nullptr || record == nullptr) return 0;
  text[0] = '\0';
  const auto* r = static_cast<const std::uint8_t*>(record);
  std::uint32_t seq = le32(r);
  std::uint8_t image = r[4];
  std::uint8_t thread = r[5];
  std::uint32_t off = le32(r + 8);
  if (off == 0) return 0;
  std::uint32_t args[kDspArgs];
  for (int i = 0; i < kDspArgs; ++i) args[i] = le32(r + 12 + 4 * i);
  static const char* const kNames[3] = {"code", "memd", "mdxf"};
  const char* name = image < 3 ? kNames[image] : "?";
  std::uint32_t base = image == 0 ? base1 : image == 2 ? base2 : base3;
  const std::uint32_t bases[3] = {base1, base2, base3};
  const DspImage im = dsp_image(base, bases);
  char fmt[PRINTK_LINE_MAX];
  if (base == 0) std::strcpy(fmt, "???");
  else dsp_string(im, off, fmt, sizeof fmt);
  // Room for the CR LF that the daemon may add.
  Out out{text, PRINTK_LINE_MAX - 3};
  char prefix[64];
  int n = thread ? std::snprintf(prefix, sizeof prefix, "[%s:th%d:%u] ", name, thread - 1, static_cast<unsigned>(seq))
                 : std::snprintf(prefix, sizeof prefix, "[%s::%u] ", name, static_cast<unsigned>(seq));
  out.put(prefix, static_cast<std::size_t>(n));
  dsp_format(out, fmt, args, im);
  return static_cast<int>(out.len);
}

// ---------------------------------------------------------------- state

std::uint32_t printk_pending(void) { return (g.wr + PRINTK_RING_SIZE - g.rd) % PRINTK_RING_SIZE; }

void printk_get_indices(std::uint32_t* read, std::uint32_t* write) {
  if (read) *read = g.rd;
  if (write) *write = g.wr;
}

int printk_daemon_busy(void) { return g.daemon_busy ? 1 : 0; }

int printk_daemon_started(void) { return g.daemon_started && g.daemon > 0; }

void printk_enter_fatal(void) { g.fatal = true; }

void printk_reset(void) { g = LogState{}; }
