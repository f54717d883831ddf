/*
 * Models one 32-pin GPIO bank with edge and level interrupts. A change of state follows one
 * pattern: take levels() first, change the fields, then call changed with the old levels. That
 * call latches edges, republishes the bank's interrupt word and tells watchers and observers, so
 * code that skips it leaves them stale.
 */
#include "soc/gpio.h"

#include "sim/sim.h"
#include "soc/irq.h"

namespace soc {

namespace {
constexpr const char* kNames[3] = {"gpio0", "gpio1", "gpio2"};
}

GpioBank::GpioBank(int index) : index_(index) {
  if (index < 0 || index > 2) sim::fatal("gpio: no bank %d", index);
  update();
}

const char* GpioBank::name() const { return kNames[index_]; }

std::uint32_t GpioBank::levels() const {
  // Outputs show the latch; inputs and pins given to a peripheral show the
  // outside level.
  std::uint32_t out = dir_ & ~afsel_;
  return (data_ & out) | (input_ & ~out);
}

bool GpioBank::level(int pin) const { return (levels() >> (pin & 31)) & 1u; }
bool GpioBank::is_output(int pin) const { return ((dir_ & ~afsel_) >> (pin & 31)) & 1u; }

std::uint32_t GpioBank::raw_status() const {
  std::uint32_t lv = levels();
  // Level interrupts are computed afresh and not latched: they end when the pin leaves its active
  // level, and the clear register can't remove them.
  std::uint32_t level_active = sense_ & ((lv & event_) | (~lv & ~event_));
  return latched_ | level_active;
}

void GpioBank::update() { irq_router().publish(index_ + 1, raw_status() & ie_); }

void GpioBank::changed(std::uint32_t before) {
  std::uint32_t now = levels();
  std::uint32_t diff = before ^ now;
  if (diff != 0) {
    std::uint32_t rising = diff & now, falling = diff & ~now;
    std::uint32_t edge = ~sense_;
    // both_ overrides event_; otherwise event_ picks the rising edge (1) or the falling one (0).
    latched_ |= edge & ((both_ & diff) | (~both_ & ((event_ & rising) | (~event_ & falling))));
  }
  // Needed even when no pin changed, since a write to the enable or clear register alters the
  // interrupt word too.
  update();
  for (int pin = 0; pin < 32 && diff != 0; ++pin) {
    if (!((diff >> pin) & 1u)) continue;
    SIM_TRACE(sim::kTraceDevice, "%s pin %d -> %d", name(), pin, static_cast<int>((now >> pin) & 1u));
    for (auto& w : watchers_) w(pin, (now >> pin) & 1u);
  }
  for (auto& o : observers_) o();
}

void GpioBank::set_input(int pin, bool level) {
  if (pin < 0 || pin > 31) sim::fatal("gpio%d: no pin %d", index_, pin);
  std::uint32_t before = levels();
  std::uint32_t bit = 1u << pin;
  input_ = level ? input_ | bit : input_ & ~bit;
  changed(before);
}

std::uint32_t GpioBank::read(std::uint32_t offset, int /*width*/) {
  switch (offset) {
    case 0x00: return levels();
    case 0x04: return dir_;
    case 0x08: return sense_;
    case 0x0c: return both_;
    case 0x10: return event_;
    case 0x14: return ie_;
    case 0x18: return afsel_;
    case 0x1c: return raw_status();
    case 0x20: return raw_status() & ie_;
    case 0x28: return wmask_;
    case 0x2c: return enable_;
    default: return 0;
  }
}

void GpioBank::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  std::uint32_t before = levels();
  switch (offset) {
    // Only bits set in wmask_ change: data_ 0xf0, wmask_ 0x3c and value 0x0f give 0xcc.
    case 0x00: data_ = (data_ & ~wmask_) | (value & wmask_); break;
    case 0x04: dir_ = value; break;
    case 0x08: sense_ = value; break;
    case 0x0c: both_ = value; break;
    case 0x10: event_ = value; break;
    case 0x14: ie_ = value; break;
    case 0x18: afsel_ = value; break;
    case 0x24: latched_ &= ~value; break;
    case 0x28: wmask_ = value; break;
    case 0x2c: enable_ = value; break;
    default: break;
  }
  // A new direction or peripheral setting can itself move a level and so latch an edge.
  changed(before);
}

}  // namespace soc
