// UART driver: line set-up, polled output, the receive ring and its readers.
// The start-up and the receive interrupt are in uart_irq.cpp.
#include "sys/uart.h"

#include <cstring>

#include "soc/bus.h"
#include "sys/clk.h"
#include "uart_internal.h"

uart_chan_t uart_chan[UART_CHANNELS];

namespace {

constexpr std::uint32_t kRbr = UART0_BASE + 0x00;
constexpr std::uint32_t kThr = UART0_BASE + 0x00;
constexpr std::uint32_t kDll = UART0_BASE + 0x00;
constexpr std::uint32_t kDlh = UART0_BASE + 0x04;
constexpr std::uint32_t kLcr = UART0_BASE + 0x0c;
constexpr std::uint32_t kLsr = UART0_BASE + 0x14;
constexpr std::uint8_t kThre = 0x20;
constexpr std::uint8_t kTemt = 0x40;
constexpr std::uint8_t kDlab = 0x80;
constexpr FLGPTN kAnyByte = 0xffffffffu;

// A byte takes under 35 ms even at 300 baud; a transmitter that has not
// drained after this many polls, or within this time, is stuck.
constexpr std::uint32_t kTxPolls = 1u << 20;
constexpr TMO kTxWaitMs = 100;

std::uint32_t g_tx_timeouts = 0;

bool valid(int channel) { return channel >= 0 && channel < UART_CHANNELS; }

// Polls until the transmitter is empty (or reads as 0, no UART behind it:
// once uart_init has run a 0 is a full holding register that a sleeping
// writer left behind a busy shift register).
bool tx_ready_polled() {
  for (std::uint32_t i = 0; i < kTxPolls; ++i) {
    std::uint8_t lsr = readb(kLsr);
    if ((lsr == 0 && uart_tx_flag == 0) || (lsr & kTemt)) return true;
  }
  ++g_tx_timeouts;
  return false;
}

// A task sleeps on the transmit interrupt until the holding register is
// free: spinning on the line status would hold the CPU from every lower
// task (the key task among them) for as long as the line takes, which at
// the GPS receiver's 9600 baud is a second for a screenful of log text.
// The look at the line and the byte's write go together under the CPU lock,
// so that writers woken together never put two bytes into one register;
// the flag is cleared before the interrupt is armed, so that a wake-up is
// never lost, and it stays set until the next writer clears it, so that
// every sleeper wakes. A wake-up that finds the register taken (another
// writer, or a spurious interrupt) sleeps again.
bool put_sleeping(std::uint8_t c) {
  for (;;) {
    loc_cpu();
    if (readb(kLsr) & (kThre | kTemt)) {
      writeb(kThr, c);
      unl_cpu();
      return true;
    }
    clr_flg(uart_tx_flag, static_cast<FLGPTN>(~UART_TX_READY));
    uart_tx_irq_arm();
    unl_cpu();
    FLGPTN p = 0;
    if (twai_flg(uart_tx_flag, UART_TX_READY, TWF_ORW, &p, kTxWaitMs) != E_OK) {
      ++g_tx_timeouts;
      return false;
    }
  }
}

// Handlers, a locked CPU or dispatcher, and the start before the interrupt
// is installed cannot sleep: they poll.
bool can_sleep() { return uart_tx_flag != 0 && !sns_ctx() && !sns_loc() && !sns_dsp(); }

// Only channel 0 has registers; output on channel 1 goes nowhere.
int put_raw(int channel, std::uint8_t c, bool polled = false) {
  if (channel != 0) return 0;
  if (!polled && can_sleep()) return put_sleeping(c) ? 0 : -1;
  if (!tx_ready_polled()) return -1;
  writeb(kThr, c);
  return 0;
}

class ChanLock {
 public:
  explicit ChanLock(int channel) : id_(uart_chan[channel].mutex) {
    ok_ = id_ != 0 && !sns_ctx() && loc_mtx(id_) == E_OK;
  }
  ~ChanLock() {
    if (ok_) unl_mtx(id_);
  }
  ChanLock(const ChanLock&) = delete;
  ChanLock& operator=(const ChanLock&) = delete;

 private:
  ID id_;
  bool ok_;
};

int echo(int channel, const char* s) {
  ChanLock lock(channel);
  for (; *s; ++s)
    if (put_raw(channel, static_cast<std::uint8_t>(*s)) < 0) return -1;
  return 0;
}

}  // namespace

std::uint32_t uart_divisor(std::uint32_t clk, std::uint32_t baud) {
  if (baud == 0) return 0;
  std::uint64_t d10 = std::uint64_t{clk} * 10 / baud / 16;
  return static_cast<std::uint32_t>((d10 + 5) / 10);
}

int uart_config(int channel, std::uint32_t baud, int parity, int data_bits, int stop_bits) {
  if (!valid(channel) || baud == 0 || data_bits < 5 || data_bits > 8 || (stop_bits != 1 && stop_bits != 2) ||
      parity < 0 || parity > 2)
    return -1;
  if (channel != 0) return 0;
  std::uint32_t div = uart_divisor(rct_get_uart_clk(), baud);
  if (div == 0 || div > 0xffff) return -1;
  std::uint8_t format = static_cast<std::uint8_t>(data_bits - 5);
  if (stop_bits == 2) format |= 0x04;
  if (parity == 1) format |= 0x18;
  else if (parity == 2) format |= 0x10;
  // While the latch is open offset 4 is the divisor's high byte: the
  // interrupt handler, which writes the interrupt enable there, waits.
  const bool lock = uart_tx_flag != 0 && !sns_ctx() && !sns_loc();
  if (lock) loc_cpu();
  writeb(kLcr, kDlab);
  writeb(kDll, static_cast<std::uint8_t>(div));
  writeb(kDlh, static_cast<std::uint8_t>(div >> 8));
  writeb(kLcr, format);
  if (lock) unl_cpu();
  return 0;
}

int uart_set_baud(int channel, std::uint32_t baud) { return uart_config(channel, baud, 0, 8, 1); }
int uart_set_baud_7e1(int channel, std::uint32_t baud) { return uart_config(channel, baud, 1, 7, 1); }

int uart_putc(int channel, int byte) {
  if (!valid(channel)) return -1;
  ChanLock lock(channel);
  return put_raw(channel, static_cast<std::uint8_t>(byte));
}

int uart_puts(int channel, const char* text) {
  if (!valid(channel) || text == nullptr) return -1;
  return echo(channel, text);
}

namespace {

int write_bytes(int channel, int count, const void* bytes, bool polled) {
  if (!valid(channel) || bytes == nullptr || count <= 0) return 0;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (int i = 0; i < count; ++i)
    if (put_raw(channel, p[i], polled) < 0) return i;
  return count;
}

}  // namespace

int uart_write(int channel, int count, const void* bytes) { return write_bytes(channel, count, bytes, false); }

int uart_write_polled(int channel, int count, const void* bytes) { return write_bytes(channel, count, bytes, true); }

namespace {

// Takes the next byte of the ring, -1 when it is empty.
int ring_take(int channel) {
  uart_chan_t& ch = uart_chan[channel];
  ChanLock lock(channel);
  int c = -1;
  loc_cpu();
  if (ch.rd != ch.wr) {
    c = ch.ring[ch.rd];
    ch.rd = (ch.rd + 1) % UART_RX_RING;
  }
  unl_cpu();
  return c;
}

}  // namespace

int uart_getc(int channel) {
  if (!valid(channel)) return -1;
  for (;;) {
    int c = ring_take(channel);
    if (c >= 0) return c;
    FLGPTN p = 0;
    if (uart_chan[channel].flag == 0 || wai_flg(uart_chan[channel].flag, kAnyByte, TWF_ORW, &p) != E_OK) return -1;
  }
}

int uart_getc_timeout(int channel, TMO ms) {
  if (!valid(channel)) return -1;
  for (;;) {
    int c = ring_take(channel);
    if (c >= 0) return c;
    FLGPTN p = 0;
    if (uart_chan[channel].flag == 0 || twai_flg(uart_chan[channel].flag, kAnyByte, TWF_ORW, &p, ms) != E_OK)
      return -1;
  }
}

int uart_gets(int channel, char* buf, int size, int echo_on) {
  if (!valid(channel) || buf == nullptr || size <= 0) return -1;
  int n = 0;
  buf[0] = '\0';
  for (;;) {
    int c = uart_getc(channel);
    if (c < 0) {
      buf[n] = '\0';
      return c;
    }
    if (c == '\r' || c == '\n') {
      buf[n] = '\0';
      if (echo_on) echo(channel, "\r\n");
      return n;
    }
    if (c == 8) {
      if (n > 0) {
        --n;
        if (echo_on) echo(channel, "\b \b");
      }
      continue;
    }
    if (c == 3) {
      if (size >= 2) {
        buf[0] = '\n';
        buf[1] = '\0';
      }
      return 1;
    }
    if (c >= 0x80) {
      buf[n] = '\0';
      if (echo_on) echo(channel, "\n");
      return c;
    }
    if (c >= 0x20 && n < size - 1) {
      buf[n++] = static_cast<char>(c);
      buf[n] = '\0';
      if (echo_on) {
        char s[2] = {static_cast<char>(c), '\0'};
        echo(channel, s);
      }
    }
  }
}

int uart_register_cb(int channel, uart_cb_t fn) {
  if (!valid(channel) || fn == nullptr) return -1;
  for (auto& slot : uart_chan[channel].cb) {
    if (slot == nullptr) {
      slot = fn;
      return 0;
    }
  }
  return -1;
}

int uart_unregister_cb(int channel, uart_cb_t fn) {
  if (!valid(channel) || fn == nullptr) return -1;
  for (auto& slot : uart_chan[channel].cb)
    if (slot == fn) slot = nullptr;
  return 0;
}

std::uint32_t uart_tx_timeouts(void) { return g_tx_timeouts; }

void uart_reset(void) {
  std::memset(uart_chan, 0, sizeof uart_chan);
  g_tx_timeouts = 0;
  uart_tx_flag = 0;
}

// Stores one received byte (interrupt side); the oldest byte gives way when
// the ring is full.
void uart_ring_put(int channel, std::uint8_t c) {
  uart_chan_t& ch = uart_chan[channel];
  ch.ring[ch.wr] = c;
  ch.wr = (ch.wr + 1) % UART_RX_RING;
  if (ch.wr == ch.rd) ch.rd = (ch.rd + 1) % UART_RX_RING;
}
