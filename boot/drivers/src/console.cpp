/*
 * Polls the UART's line status for console input and output, and supplies the byte, string, number
 * and CRC helpers. Timed line and block reads zero timer 1's tick count once and then call wait_rx
 * for each byte, so their limit covers the whole call. Those counts advance only in the tick
 * interrupt handlers, so tick_timer_init must have run and interrupts must be open before a time
 * limit can expire. The UART waits also end when bare_run_stopping() reports a stop.
 */
#include "boot/console.h"

#include <array>

#include "boot/gpio.h"
#include "boot/rct.h"
#include "soc/barecpu.h"
#include "soc/bus.h"

namespace boot {

namespace {
constexpr std::uint32_t kData = kUartBase + 0x00;
constexpr std::uint32_t kDivHigh = kUartBase + 0x04;
constexpr std::uint32_t kLineCtrl = kUartBase + 0x0c;
constexpr std::uint32_t kLineStatus = kUartBase + 0x14;
constexpr std::uint8_t kRxReady = 0x01;
constexpr std::uint8_t kTxEmpty = 0x40;
constexpr char kCr = 13, kLf = 10, kEsc = 27, kBs = 8;

// Entry i is the remainder of byte i after eight shifts, low bit first. For i = 128, seven shifts
// leave 1 and the eighth gives 0xedb88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

// Waits for a received character until timer 1 has counted past 10 x s
// ticks (s > 0) or without limit; false on expiry or when the run stops.
bool wait_rx(int seconds) {
  while (!uart_rx_ready()) {
    // A tick is a tenth of a second, so 3 seconds expire at count 31, not 30. The extra tick
    // matters because resetting the count does not restart the timer, and the first tick may come
    // early.
    if (seconds > 0 && tick_count_get(1) > 10u * static_cast<std::uint32_t>(seconds)) return false;
    if (bare_run_stopping()) return false;
  }
  return true;
}
}  // namespace

void uart_init() {
  rct_set_uart_clk();
  std::uint32_t div = uart_divisor(get_uart_clk_freq());
  // 0x80 opens the divisor latch, which makes the data register take the divisor's low byte.
  // Writing 0x03 closes it again and selects 8 data bits, no parity, one stop bit; until then no
  // character can be sent.
  writeb(kLineCtrl, 0x80);
  writeb(kData, static_cast<std::uint8_t>(div));
  writeb(kDivHigh, static_cast<std::uint8_t>(div >> 8));
  writeb(kLineCtrl, 0x03);
}

void uart_putc(char c) {
  while (!(readb(kLineStatus) & kTxEmpty)) {
    // The character is dropped when the run stops.
    if (bare_run_stopping()) return;
  }
  writeb(kData, static_cast<std::uint8_t>(c));
}

void uart_getc(char* c) {
  while (!uart_rx_ready()) {
    if (bare_run_stopping()) {
      *c = 0;
      return;
    }
  }
  *c = static_cast<char>(readb(kData));
}

// Returns the number of characters sent, 0 for a null pointer. No line ending is added or
// converted.
int uart_puts(const char* s) {
  if (s == nullptr) return 0;
  int n = 0;
  for (; s[n] != '\0'; ++n) uart_putc(s[n]);
  return n;
}

// Finds each digit by repeated subtraction and skips leading zeros: 305 prints "305", and the d ==
// 1 test lets 0 print "0". Values above 1,000,000,000 print as "?".
void uart_putdec(std::uint32_t v) {
  if (v > 1000000000u) {
    uart_putc('?');
    return;
  }
  bool started = false;
  for (std::uint32_t d = 1000000000u; d != 0; d /= 10) {
    char digit = '0';
    while (v >= d) {
      v -= d;
      ++digit;
    }
    if (digit != '0' || started || d == 1) {
      uart_putc(digit);
      started = true;
    }
  }
}

void uart_puthex(std::uint32_t v) {
  for (int shift = 28; shift >= 0; shift -= 4) uart_putc("0123456789abcdef"[(v >> shift) & 0xf]);
}

void uart_puthex2(std::uint32_t v) {
  uart_putc("0123456789abcdef"[(v >> 4) & 0xf]);
  uart_putc("0123456789abcdef"[v & 0xf]);
}

int uart_rx_ready() { return (readb(kLineStatus) & kRxReady) ? 1 : 0; }

int uart_try_getc() { return uart_rx_ready() ? readb(kData) : -1; }

void uart_flush_rx() {
  while (uart_rx_ready()) (void)readb(kData);
}

// Returns 1 on CR, LF or ESC and 0 once ms ticks of timer 2 have passed; other characters are read
// and discarded. Timer 2 runs only for this wait, so both ways out must stop it.
int uart_wait_key(std::uint32_t ms) {
  tick_count_reset(2);
  tick_timer_enable(2);
  while (tick_count_get(2) < ms && !bare_run_stopping()) {
    if (!uart_rx_ready()) continue;
    char c = static_cast<char>(readb(kData));
    if (c == kCr || c == kLf || c == kEsc) {
      tick_timer_disable(2);
      return 1;
    }
  }
  tick_timer_disable(2);
  return 0;
}

int uart_getline(char* buf, int size, int seconds) {
  if (size <= 0) return 0;
  tick_count_reset(1);
  int n = 0;
  while (n < size - 1) {
    if (!wait_rx(seconds)) break;
    char c = static_cast<char>(readb(kData));
    if (c == kCr || c == kLf) {
      // Line ends before the first character are skipped, so the LF left over from a CR LF pair
      // does not yield an empty line.
      if (n == 0) continue;
      break;
    }
    buf[n++] = c;
  }
  buf[n] = '\0';
  return n;
}

// Unlike uart_getline, an immediate CR or LF returns an empty line with 0. A timeout returns the
// count typed so far, while a stopped run returns -1; the buffer is terminated in both cases.
int uart_getline_echo(char* buf, int size, int seconds) {
  if (size <= 0) return 0;
  tick_count_reset(1);
  int n = 0;
  while (n < size - 1) {
    if (!wait_rx(seconds)) {
      buf[n] = '\0';
      if (seconds > 0 && !bare_run_stopping()) return n;
      // No character can come any more.
      uart_putc(kLf);
      return -1;
    }
    char c = static_cast<char>(readb(kData));
    if (c == kCr || c == kLf) {
      buf[n] = '\0';
      uart_puts("\r\n");
      return n;
    }
    if (c == kBs) {
      // Steps back, blanks the character and steps back again. With nothing typed the backspace is
      // ignored, so a prompt stays intact.
      if (n > 0) {
        uart_puts("\b \b");
        --n;
      }
      continue;
    }
    buf[n++] = c;
    uart_putc(c);
  }
  buf[n] = '\0';
  return n;
}

// Returns the number of bytes stored, which is less than count after a timeout or a stop.
int uart_read(std::uint8_t* buf, int count, int seconds) {
  tick_count_reset(1);
  for (int i = 0; i < count; ++i) {
    if (!wait_rx(seconds)) return i;
    buf[i] = readb(kData);
  }
  return count;
}

// Applies no complement, so a buffer may be fed in pieces by passing each result to the next call.
std::uint32_t crc32_update(std::uint32_t crc, const void* buf, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  for (std::size_t i = 0; i < len; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xffu] ^ (crc >> 8);
  return crc;
}

// The text "123456789" gives 0xcbf43926, and a length of 0 gives 0.
std::uint32_t crc32(const void* buf, std::size_t len) { return ~crc32_update(0xffffffffu, buf, len); }

// Copies upwards byte by byte, so overlapping ranges come out right only when dst lies below src.
void mem_copy(void* dst, const void* src, std::size_t len) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  for (std::size_t i = 0; i < len; ++i) d[i] = s[i];
}

void mem_zero(void* dst, std::size_t len) { mem_fill(dst, 0, len); }

void mem_fill(void* dst, int byte, std::size_t len) {
  auto* d = static_cast<std::uint8_t*>(dst);
  for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<std::uint8_t>(byte);
}

int mem_compare(const void* a, const void* b, std::size_t len) {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  for (std::size_t i = 0; i < len; ++i)
    if (x[i] != y[i]) return -static_cast<int>(len - i);
  return 0;
}

// Both bounds are inclusive, so pass the last byte's address as b; an end address of 0xc8000000 is
// refused.
int dram_range_check(std::uint32_t a, std::uint32_t b) {
  auto in = [](std::uint32_t x) { return x >= 0xc0000000u && x <= 0xc7ffffffu; };
  return in(a) && in(b) ? 0 : -1;
}

int str_len(const char* s) {
  int n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Bytes compare as unsigned, so 0x80 and above sort after ASCII.
int str_compare(const char* a, const char* b) {
  if (a == b) return 0;
  for (;; ++a, ++b) {
    if (*a != *b) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
    if (*a == '\0') return 0;
  }
}

int str_ncompare(const char* a, const char* b, int n) {
  if (a == b) return 0;
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    if (a[i] == '\0') return 0;
  }
  return 0;
}

// Returns the position after the last byte written, terminator included: "ab" with n = 5 returns
// dst + 3. If n bytes pass without a terminator, none is added.
char* str_copy_n(char* dst, const char* src, int n) {
  int i = 0;
  for (; i < n; ++i) {
    dst[i] = src[i];
    if (src[i] == '\0') return dst + i + 1;
  }
  return dst + i;
}

// Here n is the buffer size, so at most n - 1 characters are kept.
char* str_copy_term(char* dst, const char* src, int n) {
  if (n <= 0) return dst;
  int i = 0;
  for (; i < n - 1 && src[i] != '\0'; ++i) dst[i] = src[i];
  dst[i] = '\0';
  dst[n - 1] = '\0';
  return dst;
}

void str_join_args(char* buf, int size, int argc, char* const* argv) {
  if (size <= 0) return;
  if (argc <= 0) {
    buf[0] = '\0';
    return;
  }
  mem_zero(buf, static_cast<std::size_t>(size));
  int used = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) {
      // A blank goes in only if a character still fits after it. Joining "ab", "cd" and "ef" gives
      // "ab cd e" for size 8 but "ab cd" for size 7.
      if (used + 1 >= size - 1) break;
      buf[used++] = ' ';
    }
    for (const char* w = argv[i]; *w != '\0' && used < size - 1; ++w) buf[used++] = *w;
    if (used >= size - 1) break;
  }
  buf[used] = '\0';
}

int parse_number(const char* s, std::uint32_t* out) {
  const bool hex = s[0] == '0' && s[1] == 'x';
  const std::uint64_t base = hex ? 16 : 10;
  std::uint64_t v = 0;
  *out = 0;
  for (const char* p = hex ? s + 2 : s; *p != '\0'; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (hex && *p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else return -1;
    // v is at most 0xffffffff before this step, so the 64-bit product cannot overflow ahead of the
    // range check.
    v = v * base + static_cast<std::uint64_t>(d);
    // A number past 32 bits is refused, not taken modulo 2^32.
    if (v > 0xffffffffu) return -1;
    *out = static_cast<std::uint32_t>(v);
  }
  return 0;
}

}  // namespace boot
