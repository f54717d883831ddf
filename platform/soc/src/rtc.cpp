/*
 * Models a seconds counter without a tick: the time is base_ plus the simulated time since since_,
 * worked out when it is asked for. Loading, setting or stopping the clock moves both values
 * together. Offsets below 0x20 are passed on to low_.
 */
#include "soc/rtc.h"

namespace soc {

Rtc::Rtc() { since_ = sim::has_world() ? sim::now() : 0; }

std::uint32_t Rtc::seconds() const {
  if (!running_) return base_ & 0x7fffffffu;
  sim::Time now = sim::has_world() ? sim::now() : since_;
  // With base_ 100 taken at 5 s, a read at 8.9 s gives 103. The mask keeps bit 31 free for the
  // alarm flag that read() adds.
  return static_cast<std::uint32_t>(base_ + (now - since_) / sim::kSec) & 0x7fffffffu;
}

void Rtc::set_time(std::uint32_t seconds, bool kept_alive) {
  base_ = seconds & 0x7fffffffu;
  since_ = sim::has_world() ? sim::now() : 0;
  alive_ = kept_alive;
}

void Rtc::set_running(bool on) {
  if (on == running_) return;
  // The time must be taken before since_ and running_ change, or the seconds counted so far would
  // be lost.
  base_ = seconds();
  since_ = sim::has_world() ? sim::now() : 0;
  running_ = on;
  if (!on) alive_ = false;
}

std::uint32_t Rtc::read(std::uint32_t offset, int width) {
  if (offset < 0x20) return low_ ? low_->read(offset, width) : 0;
  switch (offset) {
    case 0x20: return cfg_[0];
    case 0x24: return cfg_[1];
    case 0x28: return cfg_[2];
    case 0x2c: return load_alarm_;
    case 0x30: return load_value_;
    case 0x34: return seconds() | (armed_ ? 0x80000000u : 0u);
    case 0x38: return alarm_;
    case 0x3c: return alive_ ? 0x2u : 0u;
    case 0x40: return strobe_;
    default: return 0;
  }
}

void Rtc::write(std::uint32_t offset, std::uint32_t value, int width) {
  if (offset < 0x20) {
    if (low_) low_->write(offset, value, width);
    return;
  }
  switch (offset) {
    case 0x20: cfg_[0] = value; break;
    case 0x24: cfg_[1] = value; break;
    case 0x28: cfg_[2] = value; break;
    case 0x2c: load_alarm_ = value; break;
    case 0x30: load_value_ = value; break;
    case 0x40:
      // The load happens on the rising edge of bit 0, so software writes 0 before it can load
      // again.
      if ((value & 1u) && !(strobe_ & 1u) && running_) {
        base_ = load_value_ & 0x7fffffffu;
        since_ = sim::now();
        armed_ = (load_value_ & 0x80000000u) != 0;
        alarm_ = load_alarm_;
        alive_ = true;
        ++loads_;
        SIM_TRACE(sim::kTraceDevice, "rtc: load %u%s", base_, armed_ ? " (alarm armed)" : "");
      }
      strobe_ = value;
      break;
    default: break;
  }
}

}  // namespace soc
