#include "soc/vic.h"

#include "soc/irq.h"

namespace soc {

Vic::Vic() {
  relevel();
  update();
}

std::uint32_t Vic::level_active() const {
  // Level lines are pending while the input matches the event polarity.
  std::uint32_t high = input_ & event_;
  std::uint32_t low = ~input_ & ~event_;
  return sense_ & (high | low);
}

void Vic::update() { irq_router().publish(0, (latched_ | level_ | soft_) & enable_); }

void Vic::change_line(std::uint32_t bit, bool level) {
  input_ = level ? input_ | bit : input_ & ~bit;
  if (!(sense_ & bit)) {
    bool rising = level;
    bool take = (both_ & bit) || (rising == ((event_ & bit) != 0));
    if (take) latched_ |= bit;
  } else {
    relevel();
  }
  update();
}

void Vic::pulse(int line) {
  // set_line(line, true) then set_line(line, false), published once: the
  // high level in between is never seen by anyone.
  if (line < 0 || line > 31) return;
  std::uint32_t bit = 1u << line;
  // An edge line latches unless it was high already and takes only rising
  // edges (from low, one of the two edges is always taken).
  latched_ |= bit & ~sense_ & (~input_ | both_ | ~event_);
  input_ &= ~bit;
  if (sense_ & bit) relevel();
  update();
}

std::uint32_t Vic::read(std::uint32_t offset, int /*width*/) {
  std::uint32_t pending = latched_ | level_ | soft_;
  switch (offset) {
    case 0x00: return pending & enable_ & ~select_;
    case 0x04: return pending & enable_ & select_;
    case 0x08: return pending;
    case 0x0c: return select_;
    case 0x10:
    case 0x14: return enable_;
    case 0x18: return soft_;
    case 0x24: return sense_;
    case 0x28: return both_;
    case 0x2c: return event_;
    default: return 0;
  }
}

void Vic::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  switch (offset) {
    case 0x0c: select_ = value; break;
    case 0x10: enable_ |= value; break;
    case 0x14: enable_ &= ~value; break;
    case 0x18: soft_ |= value; break;
    case 0x1c: soft_ &= ~value; break;
    case 0x24:
      sense_ = value;
      relevel();
      break;
    case 0x28: both_ = value; break;
    case 0x2c:
      event_ = value;
      relevel();
      break;
    case 0x38: latched_ &= ~value; break;
    default: break;
  }
  update();
}

}  // namespace soc
