// The LIS33DE accelerometer on the bit-banged I2C bus: an open-drain slave
// at 0x38/0x39 watching GPIO 49 (SDA) and GPIO 41 (SCL) bit by bit, with its
// register file (0x0f who-am-i 0x3b, 0x20-0x22 control, 0x27 status, 0x29 /
// 0x2b / 0x2d the axes in counts, 0x30-0x37 free-fall / wake-up), its
// interrupt output as control register 3 selects it, and a checker that logs
// every transaction and flags protocol errors.
//
//   accel X Y Z               axes in counts (64 per g), -128..127
//   accel shock X Y Z TIME    the axes for TIME, then back
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/script.h"
#include "sim/sim.h"
#include "soc/soc.h"

namespace board {

class Lis33de {
 public:
  static constexpr int kSda = 49;
  static constexpr int kScl = 41;
  static constexpr std::uint8_t kAddr = 0x38;

  Lis33de(soc::Soc& soc, Script& script);

  void set_axes(int x, int y, int z);
  void shock(int x, int y, int z, sim::Time duration);
  // A silent device acknowledges nothing and never drives the bus.
  void set_silent(bool silent) { silent_ = silent; }
  std::uint8_t reg(int r) const { return regs_[static_cast<std::size_t>(r & 0x3f)]; }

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
  // Level of the interrupt output (INT1) as control register 3 selects it.
  bool int1();

 private:
  enum class State { Idle, Addr, Reg, Write, Read, Ignore };
  void on_pin(int pin, bool level);
  void start_condition();
  void stop_condition();
  void scl_rise();
  void scl_fall();
  void drive_sda(bool low);
  void byte_received();
  std::uint8_t read_reg();
  void write_reg(std::uint8_t r, std::uint8_t v);
  void add(const char* fmt, unsigned v, char ack);
  bool ff_wu_event() const;

  soc::Soc& soc_;
  std::array<std::uint8_t, 0x40> regs_{};
  std::array<int, 3> axes_{};
  std::array<int, 3> saved_axes_{};
  bool silent_ = false;
  bool scl_ = true, sda_ = true;
  bool driving_ = false;
  bool self_ = false;
  State state_ = State::Idle;
  int bit_ = 0;
  std::uint8_t byte_ = 0;
  std::uint8_t out_ = 0;
  std::uint8_t ptr_ = 0;
  bool autoinc_ = false;
  bool acked_ = false;
  bool sending_ = false;  // the slave sends the bytes of a read
  bool master_ack_ = false;
  bool ff_latched_ = false;
  sim::Time last_read_ = 0;
  std::string cur_;
  std::vector<std::string> log_;
  std::vector<std::string> errors_;
  std::unique_ptr<sim::Event> shock_end_;
};

}  // namespace board
