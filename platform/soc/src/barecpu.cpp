#include "soc/barecpu.h"

#include "soc/irq.h"
#include "soc/soc.h"

namespace soc {

namespace {
BareCpu* g_cpu = nullptr;
}

BareCpu::BareCpu() {
  if (g_cpu != nullptr) sim::fatal("a second bare CPU was created while one is alive");
  g_cpu = this;
  sim::world().cpu().step = step;
  sim::world().cpu().poll_point = poll_point;
}

BareCpu::~BareCpu() {
  if (sim::has_world()) {
    sim::world().cpu().step = nullptr;
    sim::world().cpu().poll_point = nullptr;
  }
  g_cpu = nullptr;
}

bool bare_cpu_present() { return g_cpu != nullptr; }

void BareCpu::step(sim::Time dt) {
  // The run's time limit holds for a bare program too: one that only polls
  // (a shell at its prompt) would otherwise never end.
  sim::World& w = sim::world();
  w.poll_host_stop();
  const sim::Time target = dt > sim::kForever - w.now() ? sim::kForever : w.now() + dt;
  if (target >= w.until()) {
    w.advance_to(w.until());
    w.request_stop(sim::StopReason::Until);
  } else {
    w.advance_to(target);
  }
  poll_point();
}

void BareCpu::poll_point() {
  if (g_cpu != nullptr) g_cpu->take_irq();
}

void BareCpu::take_irq() {
  if (irq_masked_ || in_irq_ || entry_ == nullptr || !present()) return;
  // Only IRQ-routed lines of the interrupt controller reach the IRQ vector.
  if (current().vic().read(0x00, 4) == 0) return;
  // The core masks IRQ on entry and the return restores it.
  in_irq_ = true;
  irq_masked_ = true;
  ++irqs_;
  entry_();
  irq_masked_ = false;
  in_irq_ = false;
}

}  // namespace soc

void bare_set_irq_entry(void (*entry)()) {
  if (soc::g_cpu != nullptr) soc::g_cpu->set_irq_entry(entry);
}

void bare_mask_interrupts(bool irq, bool fiq) {
  if (soc::g_cpu != nullptr) soc::g_cpu->set_masks(irq, fiq);
}

bool bare_irq_masked() { return soc::g_cpu == nullptr || soc::g_cpu->irq_masked(); }

void bare_loop(std::uint32_t passes) {
  std::uint64_t hz = soc::present() ? soc::current().rct().core_hz() : 0;
  if (hz == 0) hz = 216000000;
  sim::cpu_step(static_cast<sim::Time>(std::uint64_t{passes} * 2 * sim::kSec / hz));
}

bool bare_run_stopping() { return sim::has_world() && sim::world().stop_requested(); }

bool bare_clock_stopped() {
  return sim::has_world() && sim::world().stop_requested() && sim::world().now() >= sim::world().until();
}
