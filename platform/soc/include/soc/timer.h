// Model of the three hardware timers at 0x7000b000.
//
// Timer n (1..3) has counter, reload, match 1 and match 2 registers at
// 0x10*(n-1) + 0x0, 0x4, 0x8, 0xc. Control register 0x30: timer 1 enable
// bit 0 and interrupt bit 2 (5 = running with its interrupt); timer 2 enable
// bit 4, timer 3 enable bit 8; interrupt bits 6 or 9 (timer 2) and 10 (timer 3).
// Counters count down at the peripheral clock; reaching zero raises the
// timer's interrupt line (12, 13, 14) and restarts from the reload value. A
// reload of 0 stops the timer at zero. Match registers hold their values and
// raise nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Vic;

// Whole counts in dt at hz, and the time that n counts take (rounded up, so
// an expiry never fires before the counter has reached zero). Exact over
// the whole 64-bit range.
std::uint64_t timer_counts_in(sim::Time dt, std::uint64_t hz);
sim::Time timer_time_of(std::uint64_t n, std::uint64_t hz);

class Timers : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x7000b000u;

  // apb_hz reports the peripheral clock (the clock model may change it).
  Timers(Vic* vic, std::function<std::uint64_t()> apb_hz);
  const char* name() const override { return "timers"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // The peripheral clock changed: running timers keep their count.
  void clock_changed();

 private:
  struct Timer {
    std::uint32_t counter = 0;  // value at `since`
    std::uint32_t reload = 0;
    std::uint32_t match1 = 0;
    std::uint32_t match2 = 0;
    bool running = false;
    sim::Time since = 0;        // when counter was last pinned
    std::uint64_t hz = 0;       // clock when pinned
    sim::Event expiry;
  };

  bool enabled(int i) const;
  bool irq_enabled(int i) const;
  std::uint32_t current(int i) const;
  void pin(int i);             // fold elapsed counts into counter
  void arm(int i);
  void expire(int i);
  void control(std::uint32_t value);

  Vic* vic_;
  std::function<std::uint64_t()> apb_hz_;
  std::uint32_t ctrl_ = 0;
  std::array<Timer, 3> t_;
};

}  // namespace soc
