// Model of the power controller's real-time counter (block 0x7000d000).
//
// A 32-bit count of seconds that keeps running across power cycles of the
// board. Registers: 0x20, 0x24, 0x28 configuration; 0x2c alarm seconds to
// load; 0x30 counter value to load (bit 31: alarm armed); 0x34 the counter
// (bit 31: alarm armed); 0x38 the alarm as loaded; 0x3c status (bit 1: the
// counter was kept alive); 0x40 load strobe: writing 1 loads 0x30 and 0x2c.
// Offsets below 0x20 belong to the ADC that shares the block: they go to the
// block attached with attach_low (reads 0 without one).
//
// The board chooses the counter's value at power-on (set_time); the SoC
// starts it at kDefaultSeconds, kept alive, so runs are deterministic.
#pragma once

#include <cstdint>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Rtc : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x7000d000u;
  static constexpr std::uint32_t kDefaultSeconds = 1356998400u;  // 2013-01-01 00:00:00 UTC

  Rtc();
  const char* name() const override { return "pwc"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // The counter reads `seconds` now and counts on from here.
  void set_time(std::uint32_t seconds, bool kept_alive = true);
  // A board without a running counter: it stays where it is and ignores
  // loads.
  void set_running(bool on);
  std::uint32_t seconds() const;
  bool alarm_armed() const { return armed_; }
  std::uint32_t alarm() const { return alarm_; }
  std::uint64_t loads() const { return loads_; }

  void attach_low(Block* b) { low_ = b; }

 private:
  std::uint32_t base_ = kDefaultSeconds;
  sim::Time since_ = 0;
  bool running_ = true;
  bool alive_ = true;
  bool armed_ = false;
  std::uint32_t alarm_ = 0;
  std::uint32_t cfg_[3] = {0, 0, 0};
  std::uint32_t load_alarm_ = 0;
  std::uint32_t load_value_ = 0;
  std::uint32_t strobe_ = 0;
  std::uint64_t loads_ = 0;
  Block* low_ = nullptr;
};

}  // namespace soc
