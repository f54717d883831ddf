/*
 * Converter model with no scheduled events: each register access first calls settle(), which
 * completes a conversion once its time has passed.
 */
#include "soc/adc.h"

#include <algorithm>

namespace soc {

void Adc::set_level(int channel, std::uint32_t value) {
  level_[static_cast<std::size_t>(channel & 3)] = std::min(value, kMax);
}

// A conversion in flight finishes at its time, sampling the inputs then.
void Adc::settle() {
  // With the converter disabled a conversion stays in flight; it completes at the first settle()
  // after enabling, if done_at_ has passed.
  if (!busy_ || enable_ == 0 || sim::now() < done_at_) return;
  busy_ = false;
  result_ = level_;
  control_ |= 1u;
  ++conversions_;
}

std::uint32_t Adc::read(std::uint32_t offset, int) {
  settle();
  switch (offset) {
    case 0x00: return control_;
    case 0x04: case 0x08: case 0x0c: case 0x10: return result_[(offset - 4) / 4];
    case 0x14: return enable_;
    case 0x18: return run_;
    default: return 0;
  }
}

void Adc::write(std::uint32_t offset, std::uint32_t value, int) {
  settle();
  switch (offset) {
    case 0x00:
      // Bit 1 starts a conversion, or restarts the one in flight, and drops the done flag in bit
      // 0.
      if (value & 2u) {
        busy_ = true;
        done_at_ = sim::now() + kConversion;
        control_ = (value & ~1u);
      } else {
        control_ = (control_ & 1u) | (value & ~1u);
      }
      break;
    case 0x14: enable_ = value & 1u; break;
    case 0x18: run_ = value & 1u; break;
    default: break;
  }
}

}  // namespace soc
