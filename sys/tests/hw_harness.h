// Runs the interrupt, clock, time, GPIO and DMA code on a fresh simulated
// board: the firmware's interrupt hooks in the kernel kit, vic_init at
// kernel start, and a test body in a task after tick_timer_init and
// irq_mgr_init.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/kit.h"
#include "soc/soc.h"

namespace hwt {

struct Options {
  sim::Time until = 120 * sim::kSec;
  PRI pri = 10;
  bool tick = true;      // tick_timer_init before the body
  bool irq_mgr = true;   // irq_mgr_init before the body
  std::function<void(soc::Soc&)> board;  // runs before the kernel starts
  sim::StopReason expect = sim::StopReason::ScriptEnd;  // how the run must end
};

// Answers why the run stopped; a run that ends otherwise than expected
// (by default: the body finished) fails the test.
sim::StopReason run(std::function<void()> body, Options opt = {});

soc::Soc& chip();
sim::World& world();

// Everything printk wrote in the current run (after the run: in the run
// that ended last).
std::string log();
bool logged(const std::string& text);

// Notes of the test, in order.
void note(const std::string& s);
std::vector<std::string>& notes();
std::string joined();

// A task running fn at priority pri (TA_ACT); answers its id.
ID spawn(PRI pri, std::function<void()> fn);

// A pulse on the GPIO pin behind interrupt line 32-127: low, high, low.
void irq_pulse(int irq_line);

}  // namespace hwt
