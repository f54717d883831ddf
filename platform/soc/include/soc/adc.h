// Model of the 4-channel, 10-bit ADC in the low offsets (below 0x20) of the
// power controller's block 0x7000d000 (attached to the RTC model).
//
// Registers: 0x00 control (writing bit 1 starts a conversion of all four
// channels; bit 0 reads 1 once it is done; bit 2 is a suspend flag the
// firmware clears); 0x04, 0x08, 0x0c, 0x10 the results of channels 0-3;
// 0x14 enable; 0x18 run. A conversion takes kConversion and completes only
// while the ADC is enabled: a disabled ADC never reports done. The board
// sets the analogue level of each channel (the key ladder on channel 0).
#pragma once

#include <array>
#include <cstdint>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Adc : public Block {
 public:
  static constexpr sim::Time kConversion = 5 * sim::kUs;
  static constexpr std::uint32_t kMax = 1023;

  const char* name() const override { return "adc"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // The analogue input of channel 0-3 (clamped to 0-1023).
  void set_level(int channel, std::uint32_t value);
  std::uint32_t level(int channel) const { return level_[static_cast<std::size_t>(channel & 3)]; }
  std::uint64_t conversions() const { return conversions_; }
  bool enabled() const { return enable_ != 0; }
  bool running() const { return run_ != 0; }

 private:
  void settle();
  std::array<std::uint32_t, 4> level_{kMax, kMax, kMax, kMax};
  std::array<std::uint32_t, 4> result_{};
  std::uint32_t control_ = 0;
  std::uint32_t enable_ = 0;
  std::uint32_t run_ = 0;
  bool busy_ = false;
  sim::Time done_at_ = 0;
  std::uint64_t conversions_ = 0;
};

}  // namespace soc
