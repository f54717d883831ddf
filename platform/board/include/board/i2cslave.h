// A register device on the board's bit-banged I2C bus (SDA GPIO 49, SCL
// GPIO 41): an open-drain slave that follows the two lines bit by bit,
// acknowledges its own address (8-bit form, write address even), keeps a
// log of every transaction and flags protocol errors. Several slaves share
// the bus; the data line is low while any of them pulls it low.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soc/soc.h"

namespace board {

class I2cSlave {
 public:
  static constexpr int kSda = 49;
  static constexpr int kScl = 41;

  I2cSlave(soc::Soc& soc, std::uint8_t addr);
  virtual ~I2cSlave();
  I2cSlave(const I2cSlave&) = delete;
  I2cSlave& operator=(const I2cSlave&) = delete;

  // A silent device acknowledges nothing and never drives the bus.
  void set_silent(bool silent) { silent_ = silent; }

  // One entry per transaction: "S 38+ 21+ 40+ P" (bytes with the
  // acknowledge that followed them; "S 39+ 4f-": read bytes and the master's
  // answer).
  const std::vector<std::string>& log() const { return log_; }
  // Protocol errors: "SDA changed while SCL high" in the middle of a byte,
  // "missing ACK" where the slave did not acknowledge.
  const std::vector<std::string>& errors() const { return errors_; }
  void clear() {
    log_.clear();
    errors_.clear();
  }

 protected:
  // The first byte after the address: the register pointer.
  virtual void on_pointer(std::uint8_t b) = 0;
  // A data byte the master wrote.
  virtual void on_write(std::uint8_t b) = 0;
  // The next byte the master reads.
  virtual std::uint8_t on_read() = 0;

  soc::Soc& soc_;

 private:
  // Foreign: another device's transaction, up to its STOP.
  enum class State { Idle, Addr, Reg, Write, Read, Ignore, Foreign };
  void on_pin(int pin, bool level);
  void start_condition();
  void stop_condition();
  void scl_rise();
  void scl_fall();
  void drive_sda(bool low);
  void byte_received();
  void add(const char* fmt, unsigned v, char ack);

  std::uint8_t addr_;
  bool silent_ = false;
  bool scl_ = true, sda_ = true;
  bool driving_ = false;
  bool self_ = false;
  State state_ = State::Idle;
  int bit_ = 0;
  std::uint8_t byte_ = 0;
  std::uint8_t out_ = 0;
  bool acked_ = false;
  bool sending_ = false;  // the slave sends the bytes of a read
  bool master_ack_ = false;
  std::string cur_;
  std::vector<std::string> log_;
  std::vector<std::string> errors_;
};

}  // namespace board
