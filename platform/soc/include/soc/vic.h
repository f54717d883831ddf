// Model of the vectored interrupt controller at 0x60003000 (lines 0-31).
//
// Registers: 0x00 IRQ status, 0x04 FIQ status, 0x08 raw status (read only);
// 0x0c IRQ/FIQ select (1 = FIQ); 0x10 enable (read) / enable set (write);
// 0x14 enable clear (write); 0x18 software interrupt set, 0x1c software
// interrupt clear; 0x24 level sense (1 = level), 0x28 both edges, 0x2c event
// (1 = rising edge or high level); 0x38 edge latch clear (write 1s).
#pragma once

#include <cstdint>

#include "soc/bus.h"

namespace soc {

class Vic : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x60003000u;

  Vic();
  const char* name() const override { return "vic"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // A device drives its interrupt output. Most calls repeat the level the
  // line already has: those stop here, without a call.
  void set_line(int line, bool level) {
    if (line < 0 || line > 31 || ((input_ >> line) & 1u) == static_cast<std::uint32_t>(level)) return;
    change_line(std::uint32_t{1} << line, level);
  }
  // A device signals an event with a short pulse.
  void pulse(int line);

  std::uint32_t enabled() const { return enable_; }
  std::uint32_t raw() const { return latched_ | level_ | soft_; }

 private:
  void change_line(std::uint32_t bit, bool level);
  std::uint32_t level_active() const;
  // The level lines' part changes only with the inputs, the sense or the
  // polarity: it is kept, not worked out at every register write.
  void relevel() { level_ = level_active(); }
  void update();

  std::uint32_t input_ = 0;    // current line levels
  std::uint32_t latched_ = 0;  // edge latches
  std::uint32_t enable_ = 0;
  std::uint32_t select_ = 0;
  std::uint32_t sense_ = 0;
  std::uint32_t both_ = 0;
  std::uint32_t event_ = 0;
  std::uint32_t soft_ = 0;
  std::uint32_t level_ = 0;  // level_active() as of the last change of its inputs
};

}  // namespace soc
