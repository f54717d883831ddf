// The bit-banged I2C bus on GPIO 49 (data) and GPIO 41 (clock), shared by
// the G-sensor and the audio codec.
#include <cstdint>

#include "sys/bsp.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

namespace {

constexpr int kSda = 49;
constexpr int kScl = 41;
constexpr UW kT0 = 2;
constexpr UW kT1 = 1;
constexpr UW kStartStop = 50;
constexpr int kAckPolls = 600;

struct SoftI2c {
  ID sem = 0;
};
SoftI2c g;

// Sets the direction on each call because ack_clock and receive_byte leave the pin as an input.
void sda(int level) {
  gpio_config(kSda, GPIO_FUNC_OUT);
  if (level) gpio_set(kSda);
  else gpio_clr(kSda);
}
// Relies on start() having made the clock pin an output.
void scl(int level) {
  if (level) gpio_set(kScl);
  else gpio_clr(kScl);
}
int sda_level() {
  // Starts high, so a read that stores nothing counts as no acknowledge.
  UH v = 1;
  gpio_get(kSda, &v);
  return v;
}

// Data falls while the clock is high, which is the start condition. It also serves as the repeated
// start in gpio_i2c_read: the clock is low then, so raising data first does not look like a stop.
void start() {
  gpio_config(kScl, GPIO_FUNC_OUT);
  sda(1);
  scl(1);
  soft_i2c_delay(kStartStop);
  sda(0);
  soft_i2c_delay(kT0);
  scl(0);
  soft_i2c_delay(kT1);
}

void stop() {
  sda(0);
  soft_i2c_delay(kT1);
  scl(1);
  soft_i2c_delay(kStartStop);
  sda(1);
  soft_i2c_delay(kT1);
}

// The slave's acknowledge; true when it pulled data low.
bool ack_clock() {
  sda(1);
  soft_i2c_delay(kT1);
  // Releases the line so that the slave can drive it. The clock stays high for up to kAckPolls
  // reads, and the first low one ends the wait.
  gpio_config(kSda, GPIO_FUNC_IN);
  scl(1);
  soft_i2c_delay(kT1);
  bool ack = false;
  for (int i = 0; i < kAckPolls && !ack; ++i) ack = sda_level() == 0;
  scl(0);
  return ack;
}

// Sends the highest bit first and changes data only while the clock is low, since a change during
// high would read as a start or stop.
bool send_byte(UW byte) {
  for (int bit = 7; bit >= 0; --bit) {
    soft_i2c_delay(kT1);
    sda((byte >> bit) & 1u);
    soft_i2c_delay(kT1);
    scl(1);
    soft_i2c_delay(kT0);
    scl(0);
  }
  return ack_clock();
}

UB receive_byte(bool last) {
  gpio_config(kSda, GPIO_FUNC_IN);
  UB v = 0;
  for (int bit = 0; bit < 8; ++bit) {
    soft_i2c_delay(kT1);
    scl(1);
    soft_i2c_delay(kT1);
    int a = sda_level();
    soft_i2c_delay(kT1);
    int b = sda_level();
    // A bit counts as 1 only when both samples are high.
    v = static_cast<UB>(v << 1 | (a && b ? 1 : 0));
    scl(0);
    soft_i2c_delay(kT1);
  }
  // The master's acknowledge, or not-acknowledge after the last byte.
  sda(last ? 1 : 0);
  soft_i2c_delay(kT1);
  scl(1);
  soft_i2c_delay(kT1);
  scl(0);
  return v;
}

// Modes 2 and 3 use a one-byte register address, 4 and 5 two bytes. Data is one byte in modes 2
// and 4, two in 3 and 5.
int reg_bytes(int mode) { return mode >= 4 ? 2 : 1; }
bool wide_data(int mode) { return mode == 3 || mode == 5; }

struct BusLock : hw::SemLock {
  BusLock() : hw::SemLock(g.sem) {}
};

// The send stands before "&& ok" so that it runs even after a missing acknowledge; the other order
// would skip bytes.
bool send_reg(int mode, UW reg) {
  bool ok = true;
  if (reg_bytes(mode) == 2) ok = send_byte((reg >> 8) & 0xffu) && ok;
  return send_byte(reg & 0xffu) && ok;
}

}  // namespace

namespace hw {
void soft_i2c_reset() { g = SoftI2c{}; }
}  // namespace hw

// Divides first, which keeps the product small but truncates: at 216 MHz, 50 units give 21 * 50 /
// 10 = 105.
void soft_i2c_delay(UW units) { hw::spin(get_core_freq() / 10000000u * units / 10u); }

void gpio_i2c_init(void) {
  T_CSEM cs{TA_TFIFO, 1, 1};
  ER_ID id = acre_sem(&cs);
  g.sem = id > 0 ? id : 0;
}

// Bit 0 of addr is the direction and is replaced here, so 0x34 and 0x35 name the same slave. A
// missing acknowledge does not cut the transfer short; it runs on to stop() and then returns -1.
int gpio_i2c_write(int mode, UW addr, UW reg, const UH* words, int count) {
  if (mode < 2 || mode > 5 || count < 0 || (words == nullptr && count > 0)) return -1;
  BusLock lock;
  start();
  bool ok = send_byte(addr & ~1u);
  if (!ok && mode <= 4) printk("<idc_sw_write_idc%d>Addr = 0x%x,ACK is Fail!\n", mode, addr & ~1u);
  ok = send_reg(mode, reg) && ok;
  for (int i = 0; i < count; ++i) {
    if (wide_data(mode)) ok = send_byte((words[i] >> 8) & 0xffu) && ok;
    ok = send_byte(words[i] & 0xffu) && ok;
  }
  stop();
  return ok ? 0 : -1;
}

// Writes the register address, then turns the bus round with a second start. The buffer is filled
// even if an acknowledge was missing, so its contents count only when 0 is returned.
int gpio_i2c_read(int mode, UW addr, UW reg, UH* buf, int count) {
  if (mode < 2 || mode > 5 || count < 0 || (buf == nullptr && count > 0)) return -1;
  BusLock lock;
  start();
  bool ok = send_byte(addr & ~1u);
  if (!ok) {
    if (mode == 5) printk("<read_i2c> Read addr 0x%x  Fail!\n", addr & ~1u);
    else printk("<idc_sw_read_idc%d> Read addr 0x%x  Fail!\n", mode, addr & ~1u);
  }
  ok = send_reg(mode, reg) && ok;
  start();
  ok = send_byte(addr | 1u) && ok;
  for (int i = 0; i < count; ++i) {
    bool last_word = i == count - 1;
    if (wide_data(mode)) {
      UB hi = receive_byte(false);
      // Only the final byte of the whole read is refused an acknowledge, which tells the slave to
      // let go of data before the stop. The high byte comes first: 0x12 then 0x34 gives 0x1234.
      UB lo = receive_byte(last_word);
      buf[i] = static_cast<UH>(hi << 8 | lo);
    } else {
      buf[i] = receive_byte(last_word);
    }
  }
  stop();
  return ok ? 0 : -1;
}
