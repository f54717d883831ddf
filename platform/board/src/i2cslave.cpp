#include "board/i2cslave.h"

#include <cstdio>
#include <map>

#include "sim/sim.h"

namespace board {

namespace {
// Slaves pulling SDA low, per board: the line is high only when none does.
std::map<const soc::Soc*, int>& sda_pullers() {
  static std::map<const soc::Soc*, int> m;
  return m;
}
}  // namespace

I2cSlave::I2cSlave(soc::Soc& soc, std::uint8_t addr) : soc_(soc), addr_(addr) {
  soc_.set_gpio_input(kSda, true);  // pull-ups
  soc_.set_gpio_input(kScl, true);
  soc_.gpio(1).watch([this](int pin, bool level) {
    if (pin == kSda - 32 || pin == kScl - 32) on_pin(pin + 32, level);
  });
}

I2cSlave::~I2cSlave() {
  if (!driving_) return;
  auto& m = sda_pullers();
  if (--m[&soc_] <= 0) m.erase(&soc_);
}

void I2cSlave::add(const char* fmt, unsigned v, char ack) {
  char t[16];
  std::snprintf(t, sizeof t, fmt, v);
  if (!cur_.empty()) cur_ += ' ';
  cur_ += t;
  if (ack != 0) cur_ += ack;
}

void I2cSlave::drive_sda(bool low) {
  if (driving_ == low) return;
  driving_ = low;
  int& n = sda_pullers()[&soc_];
  n += low ? 1 : -1;
  self_ = true;
  soc_.set_gpio_input(kSda, n == 0);
  self_ = false;
}

void I2cSlave::on_pin(int line, bool level) {
  if (line == kScl) {
    if (level == scl_) return;
    scl_ = level;
    if (level) scl_rise();
    else scl_fall();
    return;
  }
  if (level == sda_) return;
  sda_ = level;
  // Another slave may drive SDA from inside its own SCL-fall callback,
  // before this one has heard of the fall: the line itself decides.
  if (self_ || !scl_ || !soc_.gpio(kScl / 32).level(kScl % 32)) return;
  // SDA moved while SCL is high: START or STOP, legal only between bytes.
  if (state_ != State::Idle && state_ != State::Foreign && bit_ > 0) {
    char e[96];
    std::snprintf(e, sizeof e, "%.3f ms: SDA changed while SCL high (bit %d)", static_cast<double>(sim::now()) / sim::kMs, bit_);
    errors_.emplace_back(e);
  }
  if (!level) start_condition();
  else stop_condition();
}

void I2cSlave::start_condition() {
  if (state_ == State::Idle) cur_.clear();
  if (!cur_.empty()) cur_ += ' ';
  cur_ += 'S';
  state_ = State::Addr;
  sending_ = false;
  bit_ = -1;  // the master's clock falls once before the first bit
  byte_ = 0;
  drive_sda(false);
}

void I2cSlave::stop_condition() {
  drive_sda(false);
  if (state_ != State::Idle && state_ != State::Foreign) {
    add("P", 0, 0);
    log_.push_back(cur_);
    cur_.clear();
  }
  state_ = State::Idle;
  bit_ = 0;
}

void I2cSlave::scl_rise() {
  if (state_ == State::Idle || state_ == State::Ignore || state_ == State::Foreign) return;
  if (bit_ < 8) {
    if (!sending_) byte_ = static_cast<std::uint8_t>(byte_ << 1 | (sda_ ? 1 : 0));
  } else if (sending_) {
    master_ack_ = !sda_;
  }
}

void I2cSlave::scl_fall() {
  if (state_ == State::Idle || state_ == State::Ignore || state_ == State::Foreign) return;
  if (++bit_ <= 0) {
    bit_ = 0;
    return;
  }
  if (bit_ < 8) {
    if (sending_) drive_sda(!((out_ >> (7 - bit_)) & 1u));
    return;
  }
  if (bit_ == 8) {
    if (sending_) drive_sda(false);  // the master answers
    else byte_received();
    return;
  }
  bit_ = 0;
  byte_ = 0;
  if (sending_) {
    add("%02x", out_, master_ack_ ? '+' : '-');
    if (!master_ack_) {
      state_ = State::Ignore;  // the master's last byte: a STOP follows
      drive_sda(false);
      return;
    }
  } else {
    drive_sda(false);  // the acknowledge clock is over
    if (!acked_) {
      state_ = State::Ignore;
      return;
    }
    if (state_ != State::Read) return;
    sending_ = true;
  }
  out_ = on_read();
  drive_sda(!((out_ >> 7) & 1u));
}

void I2cSlave::byte_received() {
  std::uint8_t b = byte_;
  acked_ = !silent_;
  switch (state_) {
    case State::Addr:
      if ((b & 0xfeu) != addr_) {
        // Another device's transaction: stay off the line until the STOP.
        state_ = State::Foreign;
        cur_.clear();
        return;
      }
      add("%02x", b, acked_ ? '+' : '-');
      if (acked_) state_ = (b & 1u) ? State::Read : State::Reg;
      break;
    case State::Reg:
      add("%02x", b, acked_ ? '+' : '-');
      if (acked_) on_pointer(b);
      state_ = State::Write;
      break;
    case State::Write:
      add("%02x", b, acked_ ? '+' : '-');
      if (acked_) on_write(b);
      break;
    default: break;
  }
  if (!acked_) {
    char e[64];
    std::snprintf(e, sizeof e, "%.3f ms: missing ACK after %02x", static_cast<double>(sim::now()) / sim::kMs, b);
    errors_.emplace_back(e);
  }
  drive_sda(acked_);
}

}  // namespace board
