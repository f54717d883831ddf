/*
 * Models the register block as a word array that logs its writes, where a reset written at offset
 * 0 clears the done bit and arms a completion timer.
 */
#include "soc/vin.h"

namespace soc {

namespace {
constexpr std::uint32_t kResetBit = 1u << 31, kDoneBit = 1u << 30, kResyncBit = 1u << 10;
constexpr std::uint32_t kFieldBit = 1u << 6;
}  // namespace

std::uint32_t Vin::read(std::uint32_t offset, int /*width*/) {
  offset &= 0xffcu;
  std::uint32_t v = regs_[offset / 4];
  if (offset == 8 && first_field_) v = first_field_() ? (v | kFieldBit) : (v & ~kFieldBit);
  return v;
}

void Vin::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  offset &= 0xffcu;
  trace_.push_back({sim::now(), offset, value});
  SIM_TRACE(sim::kTraceDevice, "vin: register 0x%03x = 0x%08x", offset, value);
  if (offset == 0) {
    if (value & kResetBit) {
      regs_[0] = value & ~kDoneBit;
      // A repeated reset starts the full delay again; under the fault no completion is scheduled.
      reset_done_.cancel();
      if (!sim::fault(fault_reset_)) reset_done_.schedule_in(kResetTime);
      if (on_write_) on_write_();
      return;
    }
    // Compares with the old word, so it must run before the store below; rewriting a set bit
    // counts nothing.
    if ((value & kResyncBit) && !(regs_[0] & kResyncBit)) ++resyncs_;
  }
  regs_[offset / 4] = value;
  if (on_write_) on_write_();
}

}  // namespace soc
