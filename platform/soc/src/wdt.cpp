/*
 * Models a down counter without ticking it: the count is worked out from a loaded value and the
 * time it was loaded, and one scheduled event stands for reaching zero. Restart and control writes
 * set the loaded value first and then call load() to move that event.
 */
#include "soc/wdt.h"

namespace soc {

namespace {
constexpr std::uint32_t kCount = 0x00, kReload = 0x04, kRestart = 0x08, kControl = 0x0c;
constexpr std::uint32_t kStatus = 0x10, kClear = 0x14, kPulse = 0x18;
}  // namespace

std::uint32_t Wdt::count() const {
  if (!running()) return loaded_;
  std::uint64_t hz = clock_hz_();
  std::uint64_t ticks = static_cast<std::uint64_t>(sim::now() - loaded_at_) * hz / sim::kSec;
  return ticks >= loaded_ ? 0 : static_cast<std::uint32_t>(loaded_ - ticks);
}

// (Re)arms the expiry from the count at this moment.
void Wdt::load() {
  loaded_at_ = sim::now();
  expiry_.cancel();
  if (!running()) return;
  std::uint64_t hz = clock_hz_();
  if (hz == 0) return;
  // Rounds up so that the event does not come before count() has reached 0.
  due_ = loaded_at_ + static_cast<sim::Time>((static_cast<std::uint64_t>(loaded_) * sim::kSec + hz - 1) / hz);
  expiry_.schedule_at(due_);
}

void Wdt::expire() {
  ++expiries_;
  status_ |= 1u;
  // A zero load keeps count() at 0 until a restart brings in the reload value.
  loaded_ = 0;
  loaded_at_ = sim::now();
  if (control_ == 3) {
    SIM_TRACE(sim::kTraceDevice, "wdt: expired, chip reset");
    sim::world().request_stop(sim::StopReason::Reset, "watchdog reset");
  }
}

std::uint32_t Wdt::read(std::uint32_t offset, int /*width*/) {
  switch (offset & 0xfcu) {
    case kCount: return count();
    case kReload: return reload_;
    case kControl: return control_;
    case kStatus: return status_;
    case kPulse: return pulse_;
    default: return 0;
  }
}

void Wdt::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  switch (offset & 0xfcu) {
    case kReload: reload_ = value; return;
    case kRestart:
      if (value != kRestartMagic) return;
      ++restarts_;
      loaded_ = reload_;
      load();
      return;
    case kControl: {
      if (sim::fault(fault_stuck_)) return;
      // The count is sampled before the control word and load time change, so the countdown goes
      // on from what was left.
      std::uint32_t now_count = count();
      control_ = value;
      loaded_ = now_count;
      load();
      return;
    }
    case kClear:
      if (value & 1u) status_ &= ~1u;
      return;
    case kPulse: pulse_ = value & 0xffu; return;
    default: return;
  }
}

}  // namespace soc
