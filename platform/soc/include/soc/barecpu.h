// The ARM core as the bare boot programs see it: no kernel, one context with
// its own IRQ and FIQ mask bits. With IRQ unmasked, a pending enabled line of
// the interrupt controller runs the program's IRQ entry at its next register
// access, as the core takes the exception between two instructions. Time
// moves with the program's register accesses and busy loops.
//
// One BareCpu exists while a boot program owns the CPU; it installs itself as
// the world's CPU (the kernel kit is not running then).
#pragma once

#include <cstdint>

#include "sim/sim.h"

namespace soc {

class BareCpu {
 public:
  BareCpu();
  ~BareCpu();
  BareCpu(const BareCpu&) = delete;
  BareCpu& operator=(const BareCpu&) = delete;

  void set_irq_entry(void (*entry)()) { entry_ = entry; }
  void set_masks(bool irq, bool fiq) {
    irq_masked_ = irq;
    fiq_masked_ = fiq;
  }
  bool irq_masked() const { return irq_masked_; }
  bool fiq_masked() const { return fiq_masked_; }
  std::uint64_t irqs_taken() const { return irqs_; }

 private:
  static void step(sim::Time dt);
  static void poll_point();
  void take_irq();

  void (*entry_)() = nullptr;
  bool irq_masked_ = true;  // out of reset both are masked
  bool fiq_masked_ = true;
  bool in_irq_ = false;
  std::uint64_t irqs_ = 0;
};

bool bare_cpu_present();

}  // namespace soc

// The boot programs' side: CPSR mask bits, the IRQ vector, busy loops.
void bare_set_irq_entry(void (*entry)());
void bare_mask_interrupts(bool irq, bool fiq);
bool bare_irq_masked();
// A busy loop of n passes: n x 2 core cycles.
void bare_loop(std::uint32_t passes);
// True once the run has been asked to stop (power cut, reset, end of the
// console input): an unbounded wait gives up then.
bool bare_run_stopping();
// True once the run stopped at its time limit (--until, a stop signal): the
// clock moves no further, so a wait for a block can never end.
bool bare_clock_stopped();
