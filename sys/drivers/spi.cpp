// SPI master driver.
#include "sys/spi.h"

#include <algorithm>
#include <array>

#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/cpu.h"
#include "sys/gpio.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

namespace {

constexpr std::uint32_t kCtrl = SPI_BASE + 0x00, kRxFrames = SPI_BASE + 0x04, kEnable = SPI_BASE + 0x08;
constexpr std::uint32_t kMwCtrl = SPI_BASE + 0x0c, kSelect = SPI_BASE + 0x10, kBaud = SPI_BASE + 0x14;
constexpr std::uint32_t kTxThr = SPI_BASE + 0x18, kRxThr = SPI_BASE + 0x1c, kTxLevel = SPI_BASE + 0x20;
constexpr std::uint32_t kRxLevel = SPI_BASE + 0x24, kStatus = SPI_BASE + 0x28, kMask = SPI_BASE + 0x2c;
constexpr std::uint32_t kIsr = SPI_BASE + 0x30, kClear = SPI_BASE + 0x48, kData = SPI_BASE + 0x60;
constexpr UW kBusy = 1u << 0, kTxNotFull = 1u << 1, kRxNotEmpty = 1u << 3;
constexpr UW kIdlePolls = 0x10000000u;
// A receive that never completes is a failed transfer, not a hang.
constexpr UW kDataPolls = 0x100000u;
constexpr std::array<int, SPI_SLAVES> kSelectPin = {5, 6, 48, 49, 77, 78, 79, 80};

// The channel only picks a row of stored settings; all channels use the same registers at
// SPI_BASE.
struct SpiState {
  ID sem = 0;
  std::array<std::array<spi_slave_cfg, SPI_SLAVES>, SPI_CHANNELS> slave{};
};
SpiState g;

bool valid(int channel, int slave) { return channel >= 0 && channel < SPI_CHANNELS && slave >= 0 && slave < SPI_SLAVES; }

// The driver's semaphore for a scope (nothing before spi_init made it).
struct SpiLock : hw::SemLock {
  SpiLock() : hw::SemLock(g.sem) {}
};

// Waits until the transmit FIFO is empty and the controller is idle, for a bounded number of
// polls. A controller still busy after that halts the CPU, with the message flushed first so that
// it gets out.
void wait_idle() {
  UW n = 0;
  while ((readl(kTxLevel) != 0 || (readl(kStatus) & kBusy)) && n < kIdlePolls) ++n;
  if (readl(kStatus) & kBusy) {
    printk("SPI hanged!");
    printk_flush();
    cpu_halt(0);
  }
  if (readl(kTxLevel) != 0) {
    printk("TX FIFO not Empty!");  // the daemon sends it; the run goes on
  }
}

// Mode here is the transfer direction, not the slave's stored mode. For a slave set up with mode 3
// and frame_bits 7, direction 0 gives 0x80 | 0x40 | 7 = 0xc7.
UW control_word(const spi_slave_cfg& c, int mode) {
  return static_cast<UW>(c.ctrl_size) << 12 | static_cast<UW>(mode & 3) << 8 | static_cast<UW>(c.cpol) << 7 |
         static_cast<UW>(c.cpha) << 6 | static_cast<UW>(c.frame) << 4 | c.data_size;
}

}  // namespace

int spi_init(void) {
  // Forgets all slave settings, so spi_config calls have to come after this.
  g = SpiState{};
  T_CSEM cs{TA_TFIFO, 1, 1};
  ER_ID id = acre_sem(&cs);
  if (id < 0) {
    printk("spi_init: acre_sem failed (%d)", static_cast<int>(id));
    return -1;
  }
  g.sem = id;
  rct_set_spi_div();
  return 0;
}

// Stores a slave's settings and sets up its pins; the controller registers are written later, by
// spi_start. The low four bits of frame_bits are the data size and the next four the control size.
int spi_config(int channel, int slave, int mode, int frame_bits, int baud) {
  if (!valid(channel, slave) || mode < 0 || mode > 8) return -1;
  SpiLock lock;
  spi_slave_cfg c{};
  c.mode = static_cast<UB>(mode);
  c.cpol = static_cast<UB>((mode >> 1) & 1);
  c.cpha = static_cast<UB>(mode & 1);
  c.frame = static_cast<UB>(mode <= 3 ? 0 : mode == 4 ? 1 : 2);
  c.data_size = static_cast<UB>(frame_bits & 0xf);
  c.ctrl_size = static_cast<UB>((frame_bits >> 4) & 0xf);
  if (baud != -1 && baud > 0) {
    // Rounds an odd quotient up to an even divisor: 13 becomes 14 and 12 stays 12. The cap below
    // is the largest even 16-bit value. With a baud of 0 or less the divisor keeps its initial
    // value.
    UW div = (rct_get_spi_clk() / static_cast<UW>(baud) + 1) & ~1u;
    c.baud_div = static_cast<UH>(std::min<UW>(div, 0xfffeu));
  }
  if (mode >= 5) {
    // Modes 5 to 8 spread over two bits: 5 and 6 give mw_seq 0, 7 and 8 give 1, while mw_hs is 1
    // for the even ones.
    c.mw_seq = static_cast<UB>((mode - 5) / 2);
    c.mw_tx = 1;
    c.mw_hs = static_cast<UB>(1 - (mode & 1));
  }
  g.slave[static_cast<std::size_t>(channel)][static_cast<std::size_t>(slave)] = c;
  gpio_config(kSelectPin[static_cast<std::size_t>(slave)], GPIO_FUNC_HW);
  if (slave == 2) gpio_config(86, GPIO_FUNC_HW);
  // Slaves 4 to 7 each have a matching input on GPIO 82 to 85; slave 6 uses 84.
  if (slave >= 4) gpio_config(82 + (slave - 4), GPIO_FUNC_IN);
  return 0;
}

// Points into the live table without taking the semaphore, so a later spi_config for that slave
// changes what the caller sees.
const spi_slave_cfg* spi_get_slave_cfg(int channel, int slave) {
  return valid(channel, slave) ? &g.slave[static_cast<std::size_t>(channel)][static_cast<std::size_t>(slave)] : nullptr;
}

// Takes no lock itself; the transfer functions below call it with SpiLock held. No slave is
// selected yet, so the caller can fill the FIFO first.
int spi_start(int channel, int slave, int mode, int tx_threshold, int rx_threshold, UW mask) {
  if (!valid(channel, slave)) return -1;
  const spi_slave_cfg& c = g.slave[static_cast<std::size_t>(channel)][static_cast<std::size_t>(slave)];
  wait_idle();
  // The settings are written with the controller disabled, and enabling it is the last step.
  writel(kEnable, 0);
  writel(kCtrl, control_word(c, mode));
  if (c.mode >= 5) writel(kMwCtrl, static_cast<UW>(c.mw_seq) | static_cast<UW>(c.mw_tx) << 1 | static_cast<UW>(c.mw_hs) << 2);
  writel(kBaud, c.baud_div);
  writel(kTxThr, static_cast<UW>(tx_threshold));
  writel(kRxThr, static_cast<UW>(rx_threshold));
  writel(kMask, mask);
  writel(kEnable, 1);
  return 0;
}

UW spi_stop(int channel, UW mask) {
  // Handing back the whole mask makes a bad channel look like a failed transfer to callers that
  // test for nonzero.
  if (channel < 0 || channel >= SPI_CHANNELS) return mask;
  // Has to precede the deselect, or the last frames would be cut off.
  wait_idle();
  UW status = readl(kIsr);
  (void)readl(kClear);
  writel(kSelect, 0);
  writel(kEnable, 0);
  return status & mask;
}

int spi_write(int channel, int slave, const UH* words, int count) {
  if (!valid(channel, slave) || words == nullptr || count <= 0) return -1;
  SpiLock lock;
  int first = std::min(count, SPI_FIFO_DEPTH);
  spi_start(channel, slave, SPI_MODE_TX_ONLY, first - 1, 7, 3);
  // Loaded before the select below, so the transfer begins with a stock of frames.
  for (int i = 0; i < first; ++i) writel(kData, words[i]);
  writel(kSelect, 1u << slave);
  {
    // The FIFO must not run dry in the middle of the sequence.
    hw::CpuLock cpu;
    for (int i = first; i < count;)
      if (readl(kStatus) & kTxNotFull) writel(kData, words[i++]);
  }
  return spi_stop(channel, 2) != 0 ? -1 : 0;
}

int spi_read(int channel, int slave, UH* buf, int count) {
  if (!valid(channel, slave) || buf == nullptr || count <= 0 || count > 0x10000) return -1;
  SpiLock lock;
  spi_start(channel, slave, SPI_MODE_RX_ONLY, 0, std::min(count, SPI_FIFO_DEPTH) - 1, 0xc);
  // Holds the count minus one, so the largest accepted count, 0x10000, becomes 0xffff.
  writel(kRxFrames, static_cast<UW>(count - 1));
  writel(kSelect, 1u << slave);
  int got = 0;
  // The poll limit covers the whole transfer, not each frame. When it runs out, the frames
  // received so far stay in buf and the result is -1.
  for (UW polls = 0; got < count && polls < kDataPolls; ++polls)
    if (readl(kStatus) & kRxNotEmpty) buf[got++] = static_cast<UH>(readl(kData));
  UW bad = spi_stop(channel, 0xc);
  return got == count && bad == 0 ? 0 : -1;
}

// Sends and receives together: each frame sent brings one back, so the transfer is complete when
// got reaches count.
int spi_xfer(int channel, int slave, const UH* tx, UH* rx, int count) {
  if (!valid(channel, slave) || tx == nullptr || rx == nullptr || count <= 0) return -1;
  SpiLock lock;
  int first = std::min(count, SPI_FIFO_DEPTH);
  spi_start(channel, slave, 0, first - 1, 0, 0xe);
  for (int i = 0; i < first; ++i) writel(kData, tx[i]);
  writel(kSelect, 1u << slave);
  int sent = first, got = 0;
  for (UW polls = 0; got < count && polls < kDataPolls; ++polls) {
    // Keep no more frames in flight than the receive FIFO can hold.
    if (sent < count && sent - got < SPI_FIFO_DEPTH && (readl(kStatus) & kTxNotFull)) writel(kData, tx[sent++]);
    if (readl(kStatus) & kRxNotEmpty) rx[got++] = static_cast<UH>(readl(kData));
  }
  UW bad = spi_stop(channel, 0xe);
  if (got != count || bad != 0) {
    printk("SPI at %x", static_cast<unsigned>(bad));
    return -1;
  }
  return 0;
}
