// Models of the PWM blocks: PWM 0 at 0x70008000, PWMs 1-4 and the pattern
// generator at 0x70004000.
//
// PWM 0: 0x00 wave ((off - 1) | (on - 1) << 16), 0x04 enable (bit 0),
// 0x08 control (bits | (prescaler - 1) << 1), 0x0c the wave register's
// active copy. Block 0x70004000: pattern channel n at n x 0x100 (0x00
// divisor and first step, 0x04-0x28 step pairs, 0x2c start word); the pair
// of PWMs 1/2 at 0x300 (wave) / 0x304 (control) and 3/4 at 0x310 / 0x314:
// wave (off - 1) | (on - 1) << 10, control bit 0 enable, bit 31 the
// complementary output. Which id of a pair drives its pins follows the GPIO
// functions: the pair reports as its second id (2, 4) when only that id's
// main pin (GPIO 46, 51) has its hardware function.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "soc/bus.h"

namespace soc {

struct PwmOutput {
  int id = 0;
  bool enabled = false;
  std::uint32_t on = 0;   // ticks
  std::uint32_t off = 0;  // ticks
  bool operator==(const PwmOutput&) const = default;
};

class Pwm {
 public:
  static constexpr std::uint32_t kBase0 = 0x70008000u;
  static constexpr std::uint32_t kBase1 = 0x70004000u;

  // pin_hw(line): whether a GPIO line has its hardware function.
  explicit Pwm(std::function<bool(int)> pin_hw);
  Block* block0() { return &b0_; }
  Block* block1() { return &b1_; }

  // Output of PWM 0, of the pair 1/2 (index 1) and of the pair 3/4 (2).
  PwmOutput output(int index) const;
  // Called with the new output whenever one changes.
  using Watcher = std::function<void(const PwmOutput&)>;
  void watch(Watcher w) { watchers_.push_back(std::move(w)); }
  // Raw register words (tests).
  std::uint32_t reg0(std::uint32_t offset) const { return r0_[(offset & 0xff) / 4]; }
  std::uint32_t reg1(std::uint32_t offset) const { return r1_[(offset & 0xfff) / 4]; }
  // Re-reads the pin functions (after a GPIO function change).
  void pins_changed() { publish(); }

 private:
  struct B0 : Block {
    Pwm* p;
    explicit B0(Pwm* pwm) : p(pwm) {}
    const char* name() const override { return "pwm0"; }
    std::uint32_t read(std::uint32_t offset, int) override { return p->r0_[(offset & 0xff) / 4]; }
    void write(std::uint32_t offset, std::uint32_t value, int) override {
      p->r0_[(offset & 0xff) / 4] = value;
      p->publish();
    }
  };
  struct B1 : Block {
    Pwm* p;
    explicit B1(Pwm* pwm) : p(pwm) {}
    const char* name() const override { return "pwm1"; }
    std::uint32_t read(std::uint32_t offset, int) override { return p->r1_[(offset & 0xfff) / 4]; }
    void write(std::uint32_t offset, std::uint32_t value, int) override {
      p->r1_[(offset & 0xfff) / 4] = value;
      p->publish();
    }
  };
  void publish();

  std::function<bool(int)> pin_hw_;
  std::array<std::uint32_t, 0x100 / 4> r0_{};
  std::array<std::uint32_t, 0x1000 / 4> r1_{};
  B0 b0_{this};
  B1 b1_{this};
  std::array<PwmOutput, 3> last_{};
  std::vector<Watcher> watchers_;
};

}  // namespace soc
