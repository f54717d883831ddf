// The SoC as one object: DRAM, the register bus and the block models. The
// board program builds one per run, after the sim::World; drivers reach the
// blocks through readl/writel, models through the accessors here.
#pragma once

#include <cstdint>
#include <memory>

#include "soc/bus.h"
#include "soc/dram.h"
#include "soc/irq.h"
#include "soc/timer.h"
#include "soc/vic.h"

namespace soc {

class Soc {
 public:
  Soc();
  ~Soc();
  Soc(const Soc&) = delete;
  Soc& operator=(const Soc&) = delete;

  Dram& dram() { return dram_; }
  Bus& bus() { return bus_; }
  Vic& vic() { return vic_; }
  Timers& timers() { return timers_; }

  // Peripheral (APB) clock in Hz: half the core clock.
  std::uint64_t apb_hz() const { return apb_hz_; }
  void set_apb_hz(std::uint64_t hz);

 private:
  Dram dram_;
  Bus bus_;
  Vic vic_;
  std::uint64_t apb_hz_ = 108000000;
  Timers timers_;
};

Soc& current();
bool present();

}  // namespace soc
