// Model of one GPIO bank (three exist: 0x70009000, 0x7000a000, 0x7000e000).
//
// 32 lines per bank, one bit per line. Registers:
//   0x00 data: writes set the output latch (bits allowed by 0x28); reads give
//        the output latch for output lines and the pin level for inputs
//   0x04 direction (1 = output)
//   0x08 interrupt sense (1 = level), 0x0c both edges, 0x10 event (1 = rising
//        edge or high level)
//   0x14 interrupt enable (1 = enabled)
//   0x18 function select (1 = peripheral function, the pin is not a GPIO)
//   0x1c raw interrupt status (read), 0x20 enabled interrupt status (read)
//   0x24 interrupt clear (write 1s: clears edge latches)
//   0x28 data write mask (1 = a data write changes the bit)
//   0x2c bank enable
// The bank's lines are interrupt lines 32 + 32 * bank + bit; the bank
// publishes its pending-and-enabled bits on the interrupt router directly.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "soc/bus.h"

namespace soc {

class GpioBank : public Block {
 public:
  static constexpr std::uint32_t kBase[3] = {0x70009000u, 0x7000a000u, 0x7000e000u};

  explicit GpioBank(int index);
  const char* name() const override;
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  int index() const { return index_; }

  // A board device or a test drives the level of a pin from outside. The
  // level counts for the pin while it is an input; edges latch interrupts.
  void set_input(int pin, bool level);
  // The level a pin shows now (driven output or outside level).
  bool level(int pin) const;
  // True when the bank drives the pin as a software output.
  bool is_output(int pin) const;

  // Called with (pin, level) whenever the level of a pin changes, whatever
  // changed it (LEDs, chip selects and other outputs are watched this way).
  using Watcher = std::function<void(int pin, bool level)>;
  void watch(Watcher w) { watchers_.push_back(std::move(w)); }
  // Called after every register write and outside level change, whatever
  // it changed (direction and function changes included).
  void observe(std::function<void()> fn) { observers_.push_back(std::move(fn)); }

  std::uint32_t data() const { return data_; }
  std::uint32_t direction() const { return dir_; }
  std::uint32_t function() const { return afsel_; }
  std::uint32_t irq_enable() const { return ie_; }
  std::uint32_t raw_status() const;

 private:
  std::uint32_t levels() const;  // current pin levels
  void changed(std::uint32_t before);
  void update();

  int index_;
  std::uint32_t data_ = 0;      // output latch
  std::uint32_t dir_ = 0;
  std::uint32_t input_ = 0;     // levels driven from outside
  std::uint32_t sense_ = 0;
  std::uint32_t both_ = 0;
  std::uint32_t event_ = 0;
  std::uint32_t ie_ = 0;
  std::uint32_t afsel_ = 0;
  std::uint32_t latched_ = 0;
  std::uint32_t wmask_ = 0xffffffffu;
  std::uint32_t enable_ = 0;
  std::vector<Watcher> watchers_;
  std::vector<std::function<void()>> observers_;
};

}  // namespace soc
