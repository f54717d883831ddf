// The IAV message log: a text ring in uncached memory that traces the
// transport and the interrupts, made on request from the debug shell.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dsp/transport.h"
#include "iav_util.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

struct MsgRing {
  std::uint8_t* base = nullptr;
  std::uint8_t* raw = nullptr;
  std::uint32_t write = 0;   // offset of the next byte
  std::uint32_t filled = 0;  // bytes written, capped at the size
};
MsgRing m;

void put_bytes(const char* s, std::uint32_t n) {
  while (n > 0) {
    std::uint32_t room = IAV_MSG_SIZE - m.write;
    std::uint32_t c = n < room ? n : room;
    std::memcpy(m.base + m.write, s, c);
    m.write = (m.write + c) % IAV_MSG_SIZE;
    s += c;
    n -= c;
    m.filled += c;
  }
}

}  // namespace

int iav_msg_init(void) {
  // Loggers in handlers must never see the old ring once it is freed.
  std::uint8_t* old = nullptr;
  {
    iav::CpuLock lock;
    old = m.raw;
    m = {};
  }
  if (old != nullptr) rel_align_buf(old, 0);
  void* aligned = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&aligned, &raw, IAV_MSG_SIZE, 32, 0) != 0) {
    printk("loacte 0x%x byte non-cache memory for iav msg failed", IAV_MSG_SIZE);
    return -1;
  }
  m.base = static_cast<std::uint8_t*>(aligned);
  m.raw = static_cast<std::uint8_t*>(raw);
  std::memset(m.base, 0, IAV_MSG_SIZE);
  printk("iav_msg.base at 0x%x size 0x%x", static_cast<unsigned>(dram_addr(m.base)), IAV_MSG_SIZE);
  return 0;
}

int iav_msg_log(int newline, int echo, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  int len = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (len < 0) len = 0;
  if (len >= static_cast<int>(sizeof text)) len = sizeof text - 1;
  if (len > 0) {
    if (echo) printk("%s", text);
    if (m.base == nullptr) return -1;
    put_bytes(text, static_cast<std::uint32_t>(len));
  }
  if (newline && m.base != nullptr) put_bytes("\n", 1);
  if (m.filled > IAV_MSG_SIZE) m.filled = IAV_MSG_SIZE;
  return 0;
}

// The ring's memory belongs to the run that made it: a new run starts without one.
void iav_msg_reset(void) { m = {}; }

int iav_msg_exists(void) { return m.base != nullptr; }

std::uint32_t iav_msg_snapshot(std::uint8_t* out, std::uint32_t max) {
  iav::CpuLock lock;
  if (m.base == nullptr || m.filled == 0 || out == nullptr) return 0;
  std::uint32_t n = m.filled < max ? m.filled : max;
  if (m.filled == IAV_MSG_SIZE) {
    // Full: from the write position to the end, then from the base.
    std::uint32_t tail = IAV_MSG_SIZE - m.write;
    std::uint32_t c = tail < n ? tail : n;
    std::memcpy(out, m.base + m.write, c);
    std::memcpy(out + c, m.base, n - c);
  } else {
    std::memcpy(out, m.base, n);
  }
  return n;
}
