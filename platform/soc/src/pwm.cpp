/*
 * Decodes three PWM outputs from register words and reports changes. output() builds a snapshot,
 * and publish() compares it with last_ and calls the watchers for outputs that differ.
 */
#include "soc/pwm.h"

namespace soc {

Pwm::Pwm(std::function<bool(int)> pin_hw) : pin_hw_(std::move(pin_hw)) {
  for (int i = 0; i < 3; ++i) last_[static_cast<std::size_t>(i)] = output(i);
}

PwmOutput Pwm::output(int index) const {
  PwmOutput o;
  if (index == 0) {
    std::uint32_t wave = r0_[0x0c / 4];
    o.id = 0;
    o.enabled = (r0_[0x04 / 4] & 1u) != 0;
    o.on = (wave >> 16) + 1;
    o.off = (wave & 0xffffu) + 1;
    return o;
  }
  std::uint32_t base = index == 1 ? 0x300u : 0x310u;
  int first = index == 1 ? 1 : 3;
  int main_a = index == 1 ? 45 : 50, main_b = index == 1 ? 46 : 51;
  // The second pin of a pair is chosen just when the first is not in hardware mode and the second
  // is.
  bool second = pin_hw_ && !pin_hw_(main_a) && pin_hw_(main_b);
  std::uint32_t wave = r1_[base / 4];
  o.id = second ? first + 1 : first;
  o.enabled = (r1_[(base + 4) / 4] & 1u) != 0;
  o.on = (wave >> 10) + 1;
  o.off = (wave & 0x3ffu) + 1;
  return o;
}

void Pwm::publish() {
  for (int i = 0; i < 3; ++i) {
    PwmOutput now = output(i);
    if (now == last_[static_cast<std::size_t>(i)]) continue;
    last_[static_cast<std::size_t>(i)] = now;
    for (auto& w : watchers_) w(now);
  }
}

}  // namespace soc
