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

#include "board/i2cslave.h"
#include "board/script.h"
#include "sim/sim.h"
#include "soc/soc.h"

namespace board {

class Lis33de : public I2cSlave {
 public:
  static constexpr std::uint8_t kAddr = 0x38;

  Lis33de(soc::Soc& soc, Script& script);

  void set_axes(int x, int y, int z);
  void shock(int x, int y, int z, sim::Time duration);
  std::uint8_t reg(int r) const { return regs_[static_cast<std::size_t>(r & 0x3f)]; }
  // Level of the interrupt output (INT1) as control register 3 selects it.
  bool int1();

 protected:
  void on_pointer(std::uint8_t b) override;
  void on_write(std::uint8_t b) override;
  std::uint8_t on_read() override;

 private:
  void write_reg(std::uint8_t r, std::uint8_t v);
  bool ff_wu_event() const;

  std::array<std::uint8_t, 0x40> regs_{};
  std::array<int, 3> axes_{};
  std::array<int, 3> saved_axes_{};
  std::uint8_t ptr_ = 0;
  bool autoinc_ = false;
  bool ff_latched_ = false;
  sim::Time last_read_ = 0;
  std::unique_ptr<sim::Event> shock_end_;
};

}  // namespace board
