#include "boot/spi.h"

#include <array>

#include "boot/console.h"
#include "boot/gpio.h"
#include "boot/rct.h"
#include "boot/wait.h"
#include "soc/bus.h"

namespace boot {

namespace {
constexpr std::uint32_t kCtrl0 = 0x00, kCtrl1 = 0x04, kEnable = 0x08, kMw = 0x0c, kSelect = 0x10, kBaud = 0x14;
constexpr std::uint32_t kTxThr = 0x18, kRxThr = 0x1c, kStatus = 0x28, kMask = 0x2c, kIsr = 0x30, kClear = 0x48,
                        kData = 0x60;
constexpr std::uint32_t kBusy = 1u << 0, kTxNotFull = 1u << 1, kTxEmpty = 1u << 2, kRxNotEmpty = 1u << 3;
constexpr std::uint32_t kTxOverflow = 1u << 1, kRxErrors = 0x1cu;
constexpr int kIdlePolls = 999999;
constexpr int kRxPolls = 0x7fff;
constexpr std::uint32_t kGpio2Func = 0x7000e000u + 0x18;
constexpr int kFifo = 16;

std::array<spi_slave_cfg_t, kSpiSlaves> g_slave{};

std::uint32_t rd(std::uint32_t off) { return readl(kSpiBase + off); }
void wr(std::uint32_t off, std::uint32_t v) { writel(kSpiBase + off, v); }

bool wait_not_busy() { return poll_until(kIdlePolls, [] { return (rd(kStatus) & kBusy) == 0; }); }

void hang_message(const char* first) {
  uart_puts(first);
  uart_puts("Disable the SPI module!\r\n");
}

std::uint32_t control0(const spi_slave_cfg_t& e, std::uint32_t transfer_mode) {
  return std::uint32_t{e.cfs} << 12 | transfer_mode << 8 | std::uint32_t{e.cpol} << 7 | std::uint32_t{e.cpha} << 6 |
         std::uint32_t{e.frame_format} << 4 | e.dfs;
}

// The controller as spi_set_reg leaves it, with the transfer mode and the
// interrupts a transfer needs.
void program(const spi_slave_cfg_t& e, std::uint32_t transfer_mode, int tx_thr, int rx_thr, std::uint32_t mask) {
  wr(kEnable, 0);
  wr(kCtrl0, control0(e, transfer_mode));
  if (e.mode >= 5) wr(kMw, ((e.mode - 5u) & 1u) | ((e.mode - 5u) >> 1) << 2 | 2u);
  wr(kBaud, e.baud);
  wr(kTxThr, static_cast<std::uint32_t>(tx_thr));
  wr(kRxThr, static_cast<std::uint32_t>(rx_thr));
  wr(kMask, mask);
  wr(kEnable, 1);
}

bool bad_id(int id) {
  if (id >= 0 && id < kSpiSlaves) return false;
  uart_puts("Invalid SPI ID!\r\n");
  return true;
}

// The end of every transfer: the error bits read and cleared, the slave
// released, the controller off. -1 on an error bit or a wait that expired.
int finish(std::uint32_t error_bits, bool timed_out) {
  const std::uint32_t isr = rd(kIsr);
  (void)rd(kClear);
  wr(kSelect, 0);
  wr(kEnable, 0);
  return (isr & error_bits) || timed_out ? -1 : 0;
}

// Takes n received words into buf, calling feed while the receive FIFO is
// empty; false after that many empty polls in a row.
template <class Feed>
bool receive_words(std::uint16_t* buf, int n, Feed feed) {
  int got = 0, empty = 0;
  while (got < n) {
    if (rd(kStatus) & kRxNotEmpty) {
      buf[got++] = static_cast<std::uint16_t>(rd(kData));
      empty = 0;
      continue;
    }
    feed();
    if (++empty >= kRxPolls) return false;
  }
  return true;
}

// Waits until the transmit FIFO is empty and the controller idle.
bool wait_drained() {
  if (poll_until(kIdlePolls, [] { return (rd(kStatus) & (kBusy | kTxEmpty)) == kTxEmpty; })) return true;
  hang_message("SPI hanged!\r\n");
  return false;
}
}  // namespace

void spi_reset_state() { g_slave = {}; }

void spi_init() {
  wr(kSelect, 0);
  wr(kEnable, 0);
  rct_set_spi_clk();
}

const spi_slave_cfg_t& spi_slave(int id) { return g_slave[static_cast<std::size_t>(id & 7)]; }

void spi_config(int id, int mode, int frame, int rate) {
  const int dfs = frame & 0x0f, cfs = frame >> 4;
  if (id < 0 || id > 7) {
    uart_puts("Invalid SPI ID!\r\n");
    return;
  }
  if (mode < 0 || mode > 8) {
    uart_puts("Invalid SPI Mode!\r\n");
    return;
  }
  if (dfs > 15) {
    uart_puts("Invalid SPI Data Frame Size!\r\n");
    return;
  }
  if (cfs < 0 || cfs > 15) {
    uart_puts("Invalid SPI Control Frame Size!\r\n");
    return;
  }
  spi_slave_cfg_t& e = g_slave[static_cast<std::size_t>(id)];
  e.mode = static_cast<std::uint8_t>(mode);
  e.cpol = static_cast<std::uint8_t>((mode >> 1) & 1);
  e.cpha = static_cast<std::uint8_t>(mode & 1);
  e.frame_format = static_cast<std::uint8_t>(mode <= 3 ? 0 : mode == 4 ? 1 : 2);
  e.dfs = static_cast<std::uint8_t>(dfs);
  e.cfs = static_cast<std::uint8_t>(cfs);
  if (rate == -1) {
    e.baud = 0;
  } else {
    // A rate of 0 or below the slowest divider takes the slowest: the
    // 16-bit register must not wrap to a fast clock.
    const std::uint32_t div = rate > 0 ? (get_spi_clk_freq() / static_cast<std::uint32_t>(rate) + 1u) & ~1u : 0xfffeu;
    e.baud = static_cast<std::uint16_t>(div > 0xfffeu ? 0xfffeu : div);
  }
  if (mode >= 5) {
    e.mw_cfg = static_cast<std::uint8_t>((mode - 5) >> 1);
    e.mw_loaded = 1;
    e.mw_bit = static_cast<std::uint8_t>((mode - 5) & 1);
  }
  gpio_set_hw_func(kSpiSelectLine[id]);
  if (id == 2) writel(kGpio2Func, readl(kGpio2Func) | 1u << 22);
  if (id >= 4) writel(kGpio2Func, readl(kGpio2Func) & ~(1u << (id + 14)));
}

void spi_set_reg(const spi_slave_cfg_t& e, int threshold) {
  if (threshold > 15) uart_puts("arguement wrong setting in spi_set_reg!\r\n");
  if (!wait_not_busy()) hang_message("SPI hanged!");
  program(e, 1, threshold, 7, 3);
}

int spi_write(int id, const std::uint16_t* words, int n) {
  if (bad_id(id)) return -1;
  const spi_slave_cfg_t& e = g_slave[static_cast<std::size_t>(id)];
  if (e.frame_format == 2 && (n & 1)) {
    uart_puts("Invalid size!\r\n");
    return -1;
  }
  if (n <= 0) return 0;
  spi_set_reg(e, n < kFifo ? n - 1 : 15);
  const int first = n < kFifo ? n : kFifo;
  // The command format starts the frame at the select: the FIFO is filled
  // first. The others shift each word out as it comes.
  if (e.frame_format != 2) wr(kSelect, 1u << id);
  for (int i = 0; i < first; ++i) wr(kData, words[i]);
  if (e.frame_format == 2) wr(kSelect, 1u << id);
  bool timed_out = false;
  for (int i = first; i < n && !timed_out; ++i) {
    if (!poll_until(kIdlePolls, [] { return (rd(kStatus) & kTxNotFull) != 0; })) {
      hang_message("SPI hanged!\r\n");
      timed_out = true;
      break;
    }
    wr(kData, words[i]);
  }
  if (!timed_out) timed_out = !wait_drained();
  return finish(kTxOverflow, timed_out);
}

int spi_read(int id, std::uint16_t* buf, int n) {
  if (bad_id(id)) return -1;
  if (n <= 0) return 0;
  const spi_slave_cfg_t& e = g_slave[static_cast<std::size_t>(id)];
  wr(kCtrl1, static_cast<std::uint32_t>(n - 1));
  if (!wait_not_busy()) hang_message("SPI hanged!");
  // Receive errors are unmasked so that a lost word shows in the status.
  program(e, 2, n < kFifo ? n - 1 : 15, 7, 3 | kRxErrors);
  if (e.frame_format == 2) {
    // The command: the first word (modes 6 and 8) or the first n words
    // (modes 5 and 7); then 0xffff keeps the clock going.
    const int cmd = (e.mode == 6 || e.mode == 8) ? 1 : n;
    int sent = 0;
    for (; sent < cmd && sent < kFifo; ++sent) wr(kData, buf[sent]);
    wr(kSelect, 1u << id);
    const bool ok = receive_words(buf, n, [&] {
      if (rd(kStatus) & kTxNotFull) wr(kData, sent < cmd ? buf[sent++] : 0xffffu);
    });
    if (!ok) uart_puts("IFP lost - SPI Time out\r\n");
    return finish(kTxOverflow, !ok);
  }
  wr(kData, 0xffffu);
  wr(kSelect, 1u << id);
  const bool ok = receive_words(buf, n, [] {});
  return finish(kRxErrors, !ok);
}

int spi_write_read(int id, const std::uint16_t* tx, std::uint16_t* rx, int nt, int nr) {
  if (bad_id(id)) return -1;
  const spi_slave_cfg_t& e = g_slave[static_cast<std::size_t>(id)];
  if (e.frame_format == 2) return -1;
  if (nt < 0 || nr < 0) return -1;
  const int total = nt > nr ? nt : nr;
  if (total == 0) return 0;
  if (!wait_not_busy()) hang_message("SPI hanged!");
  program(e, 0, 15, 0, 3 | kRxErrors);
  auto word = [&](int i) -> std::uint32_t { return i < nt ? tx[i] : 0xffffu; };
  int sent = 0, got = 0;
  for (; sent < total && sent < kFifo; ++sent) wr(kData, word(sent));
  wr(kSelect, 1u << id);
  bool timed_out = false;
  int empty = 0;
  while (got < total) {
    if (rd(kStatus) & kRxNotEmpty) {
      const auto w = static_cast<std::uint16_t>(rd(kData));
      if (got < nr) rx[got] = w;
      ++got;
      empty = 0;
      continue;
    }
    // Never more words in flight than the receive FIFO holds.
    if (sent < total && sent - got < kFifo && (rd(kStatus) & kTxNotFull)) {
      wr(kData, word(sent++));
      continue;
    }
    if (++empty >= 0x8000) {
      uart_puts("IFP lost - SPI Time out\r\n");
      timed_out = true;
      break;
    }
  }
  if (!timed_out) timed_out = !wait_drained();
  return finish(kTxOverflow | kRxErrors, timed_out);
}

int spi_prom_read(std::uint32_t, std::uint8_t*, int) { return -1; }
int spi_prom_write(std::uint32_t, const std::uint8_t*, int) { return -1; }
int spi_prom_erase(std::uint32_t, int) { return -1; }

}  // namespace boot
