// Model of the hardware watchdog at 0x7000c000.
//
// Registers: 0x00 current count (read), 0x04 reload value, 0x08 restart
// (writing 0x4755 loads the count from the reload value), 0x0c control
// (0 off, 3 on with a chip reset at expiry, 5 on with the expired flag and
// no reset; reads back what was written), 0x10 status (bit 0 expired),
// 0x14 status clear (write 1), 0x18 reset pulse width (8 bits).
// The count runs down at the peripheral clock while the control word
// enables it. Expiry in reset mode stops the run as a chip reset.
// Fault point "wdt.stuck": the control write at that hit does not land.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/fault.h"
#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Wdt : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x7000c000u;
  static constexpr std::uint32_t kRestartMagic = 0x4755u;

  explicit Wdt(std::function<std::uint64_t()> clock_hz) : clock_hz_(std::move(clock_hz)) {
    expiry_.set([this] { expire(); });
  }
  const char* name() const override { return "wdt"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  bool running() const { return control_ == 3 || control_ == 5; }
  std::uint64_t restarts() const { return restarts_; }
  std::uint64_t expiries() const { return expiries_; }
  // Virtual time of the next expiry (sim::kForever when none is due).
  sim::Time due() const { return expiry_.pending() ? due_ : sim::kForever; }

 private:
  std::uint32_t count() const;
  void load();
  void expire();

  std::function<std::uint64_t()> clock_hz_;
  std::uint32_t reload_ = 0;
  std::uint32_t loaded_ = 0;   // count at loaded_at_
  sim::Time loaded_at_ = 0;
  std::uint32_t control_ = 0;
  std::uint32_t status_ = 0;
  std::uint32_t pulse_ = 0;
  std::uint64_t restarts_ = 0;
  std::uint64_t expiries_ = 0;
  sim::Time due_ = 0;
  sim::Event expiry_;
  sim::FaultPoint fault_stuck_{"wdt.stuck"};
};

}  // namespace soc
