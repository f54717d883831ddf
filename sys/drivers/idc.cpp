// I2C master driver.
#include "sys/idc.h"

#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/anyctx.h"
#include "sys/irq.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

namespace {

// Drives an I2C master step by step: a register write starts each byte or burst, then the caller
// sleeps on an event flag that idc_isr sets. Public transfers check their arguments, claim the
// controller through Bus, which also switches between the two channels, and run their steps
// through an Xfer that remembers a failure while the remaining steps still run. idc_init has to
// come first, since without the event flag each step counts as failed.
constexpr std::uint32_t kBase = 0x70003000u;
constexpr std::uint32_t kEnable = kBase + 0x00;
constexpr std::uint32_t kCommand = kBase + 0x04;
constexpr std::uint32_t kData = kBase + 0x08;
constexpr std::uint32_t kStatus = kBase + 0x0c;
constexpr std::uint32_t kPreLo = kBase + 0x10;
constexpr std::uint32_t kPreHi = kBase + 0x14;
constexpr std::uint32_t kFifoCtl = kBase + 0x18;
constexpr std::uint32_t kFifoData = kBase + 0x1c;
constexpr int kIrq = 19;
constexpr int kSelectGpio = 87;
constexpr TMO kStepTimeout = 1000;

constexpr UW kCmdStart = 4, kCmdByte = 0, kCmdLast = 1, kCmdStop = 8;
constexpr UW kStatusNack = 1;

struct IdcState {
  ID sem = 0;
  ID flag = 0;
  UB speed = IDC_SPEED_100K;
};
IdcState g;

// One transaction: remembers whether any step failed.
struct Xfer {
  bool failed = false;

  // The flag is created with TA_CLR, so a successful wait consumes the interrupt and the next step
  // waits for its own. A missing flag or a timeout marks the transaction failed.
  void wait() {
    FLGPTN p = 0;
    if (g.flag <= 0 || twai_flg(g.flag, 1, TWF_ORW, &p, kStepTimeout) != E_OK) {
      printk("IDC bus failure");
      failed = true;
    }
  }
  void command(UW cmd, bool check_ack) {
    writel(kCommand, cmd);
    wait();
    if (check_ack && (readl(kStatus) & kStatusNack)) failed = true;
  }
  void send(UW byte, UW cmd = kCmdByte) {
    writel(kData, byte & 0xffu);
    command(cmd, true);
  }
  // The ten-bit form splits the address over two bytes: 0x234 goes out as 0xf2 and then 0x34.
  void start(UW addr, bool ten_bit) {
    if (ten_bit) {
      writel(kData, 0xf0u | ((addr >> 8) & 7u));
      command(kCmdStart, true);
      send(addr & 0xffu);
    } else {
      writel(kData, addr & 0xffu);
      command(kCmdStart, true);
    }
  }
  UB receive(bool last) {
    command(last ? kCmdLast : kCmdByte, false);
    return static_cast<UB>(readl(kData));
  }
  void stop() { command(kCmdStop, false); }
};

// Register address length by mode: 2 and 3 give one byte, 4 and 5 two, 8 and 9 one, 10 and 11 two.
int reg_bytes(int mode) {
  if (mode <= 5) return mode / 2;
  if (mode == 8 || mode == 9) return 1;
  if (mode == 10 || mode == 11) return 2;
  return 0;
}
// Above mode 5 the FIFO path uses its own numbering: mode 10 sends one register byte here but two
// in reg_bytes.
int fifo_reg_bytes(int mode) {
  if (mode <= 5) return mode / 2;
  if (mode == 10 || mode == 11) return 1;
  if (mode == 12 || mode == 13) return 2;
  return 0;
}
bool ten_bit(int mode) { return mode > 5; }
bool wide(int mode) { return (mode & 1) != 0; }

// Serialises whole transactions and routes the controller to the channel's
// bus; false for a channel that does not exist.
class Bus {
 public:
  explicit Bus(int channel) : ok_(channel == 0 || channel == 1), lock_(ok_ ? g.sem : 0) {
    if (ok_) gpio_config(kSelectGpio, channel == 0 ? GPIO_FUNC_OUT : GPIO_FUNC_HW);
  }
  bool ok() const { return ok_; }

 private:
  // Must stay declared before lock_: members are initialised in declaration order, and lock_ reads
  // ok_ to choose its semaphore.
  bool ok_;
  hw::SemLock lock_;
};

void send_reg(Xfer& x, UW reg, int n) {
  if (n == 2) x.send((reg >> 8) & 0xffu);
  if (n >= 1) x.send(reg & 0xffu);
}

void receive_words(Xfer& x, int mode, UH* buf, int count) {
  for (int i = 0; i < count; ++i) {
    // Just the final byte of the transfer is requested as last; for a 16-bit word that is the low
    // byte.
    bool last = i == count - 1;
    if (wide(mode)) {
      UB hi = x.receive(false);
      UB lo = x.receive(last);
      buf[i] = static_cast<UH>(hi << 8 | lo);
    } else {
      buf[i] = x.receive(last);
    }
  }
}

int idc_xfer(int direction, int mode, UW addr, UW reg, UH* buf, const UH* words, int count) {
  Xfer x;
  // A read is given the address with its read bit set, so subtracting 1 yields the write address
  // for the register phase: 0xa1 becomes 0xa0. The second start then switches to reading with no
  // stop in between.
  x.start(addr - static_cast<UW>(direction), ten_bit(mode));
  send_reg(x, reg, reg_bytes(mode));
  if (direction == 1) {
    x.start(addr, ten_bit(mode));
    receive_words(x, mode, buf, count);
  } else {
    for (int i = 0; i < count; ++i) {
      if (wide(mode)) x.send(words[i] >> 8);
      x.send(words[i] & 0xffu);
    }
  }
  x.stop();
  return x.failed ? -1 : 0;
}

void program_speed(int setting) {
  UW rate = setting == IDC_SPEED_100K ? 100000u : setting == IDC_SPEED_10K ? 10000u : 400000u;
  // Rounds to the nearest divider. With a 60 MHz bus clock and 100 kHz, 60200000 / 400000 gives
  // 150, less 1 is 149, so the low byte is 0x95 and the high byte 0.
  UW pre = (get_apb_freq() + rate * 2) / (rate * 4) - 1;
  writel(kPreLo, pre & 0xffu);
  writel(kPreHi, (pre >> 8) & 0xffu);
  g.speed = static_cast<UB>(setting);
}

}  // namespace

namespace hw {
void idc_reset() { g = IdcState{}; }
}  // namespace hw

void idc_isr(void*) {
  if (g.flag > 0) any_set_flg(g.flag, 1);
  irq_ack(kIrq, 1);
}

void idc_init(void) {
  T_CSEM cs{TA_TFIFO, 1, 1};
  ER_ID s = acre_sem(&cs);
  g.sem = s > 0 ? s : 0;
  T_CFLG cf{TA_CLR, 0};
  ER_ID f = acre_flg(&cf);
  // A failed creation is stored as 0, the value that the handler and Xfer::wait test for.
  g.flag = f > 0 ? f : 0;
  irq_set_trigger(kIrq, IRQ_RISING_EDGE);
  if (irq_request(kIrq, 0, idc_isr, nullptr) == 0) irq_enable(kIrq, idc_isr);
  writel(kEnable, 0);
  program_speed(IDC_SPEED_100K);
  writel(kEnable, 1);
}

void idc_set_speed(int, int setting) { program_speed(setting); }

int idc_read_regs(int channel, int mode, UW addr, UW reg, UH* buf, int count) {
  if (buf == nullptr || count < 0) return -1;
  Bus bus(channel);
  if (!bus.ok()) return -1;
  return idc_xfer(1, mode, addr, reg, buf, nullptr, count);
}

// With count 0 the words may be null, and just the address and register bytes go out.
int idc_write_regs(int channel, int mode, UW addr, UW reg, const UH* words, int count) {
  if ((words == nullptr && count > 0) || count < 0) return -1;
  Bus bus(channel);
  if (!bus.ok()) return -1;
  return idc_xfer(0, mode, addr, reg, nullptr, words, count);
}

int idc_xfer_raw(int channel, int mode, UW addr, UH* words, int count) {
  if ((words == nullptr && count > 0) || count < 0) return -1;
  Bus bus(channel);
  if (!bus.ok()) return -1;
  Xfer x;
  // The address goes out unchanged, so the caller supplies the read bit.
  x.start(addr, ten_bit(mode));
  receive_words(x, mode, words, count);
  x.stop();
  return x.failed ? -1 : 0;
}

int idc_write_fifo(int channel, int mode, UW addr, UW reg, const UH* words, int count) {
  if ((words == nullptr && count > 0) || count < 0) return -1;
  Bus bus(channel);
  if (!bus.ok()) return -1;
  Xfer x;
  int regs = fifo_reg_bytes(mode);
  writel(kFifoCtl, 4);
  int header;
  if (ten_bit(mode)) {
    writel(kFifoData, 0xf0u | ((addr >> 8) & 7u));
    writel(kFifoData, addr & 0xffu);
    header = 3;
  } else {
    writel(kFifoData, addr & 0xffu);
    header = 2;
  }
  if (regs == 2) writel(kFifoData, (reg >> 8) & 0xffu);
  if (regs >= 1) writel(kFifoData, reg & 0xffu);
  // The data bytes, high byte first for 16-bit words.
  int total = wide(mode) ? 2 * count : count;
  auto byte_at = [&](int i) -> UW {
    if (!wide(mode)) return words[i] & 0xffu;
    UH w = words[i / 2];
    return (i % 2 == 0 ? w >> 8 : w) & 0xffu;
  };
  // Space for data in the first burst. With a 7-bit address and one register byte it is 63 - 2 - 1
  // - 1 = 59 for bytes and 60 for 16-bit words. The word case is rounded down to even so that no
  // word is split between bursts.
  int room = 63 - header - regs - (wide(mode) ? 0 : 1);
  if (wide(mode)) room &= ~1;
  int sent = 0;
  // Runs once even with no data, so that the address and register bytes are still sent.
  do {
    int n = total - sent < room ? total - sent : room;
    for (int i = 0; i < n; ++i) writel(kFifoData, byte_at(sent + i));
    sent += n;
    bool last = sent >= total;
    writel(kCommand, 0);
    writel(kFifoCtl, last ? 0x0au : 0x02u);
    x.wait();
    if (readl(kStatus) & kStatusNack) x.failed = true;
    writel(kCommand, 1);
    room = 62;
  } while (sent < total);
  return x.failed ? -1 : 0;
}

int idc_ddc_read(int channel, int segment, int offset, UB* buf, int count) {
  if ((buf == nullptr && count > 0) || count < 0) return -1;
  Bus bus(channel);
  if (!bus.ok()) return -1;
  UB saved = g.speed;
  program_speed(IDC_SPEED_100K);
  Xfer x;
  // A negative segment makes a plain read without the segment pointer.
  if (segment >= 0) {
    // Written out rather than passed through start() and send(), which would count a missing
    // acknowledge as a failure.
    writel(kData, 0x60);
    writel(kCommand, kCmdStart);
    x.wait();
    // A sink without a segment pointer does not acknowledge it; segment 0
    // is its only segment.
    bool seg_nack = (readl(kStatus) & kStatusNack) != 0;
    writel(kData, static_cast<UW>(segment) & 0xffu);
    writel(kCommand, kCmdByte);
    x.wait();
    seg_nack = seg_nack || (readl(kStatus) & kStatusNack) != 0;
    if (seg_nack && segment != 0) x.failed = true;
  }
  x.start(0xa0, false);
  x.send(static_cast<UW>(offset) & 0xffu);
  x.start(0xa1, false);
  for (int i = 0; i < count; ++i) buf[i] = x.receive(i == count - 1);
  x.stop();
  // Restored while bus still holds the lock, before the next transaction can claim the controller.
  program_speed(saved);
  return x.failed ? -1 : 0;
}
