#include "soc/soc.h"

#include "kernel/kit.h"

namespace soc {

namespace {
Soc* g_soc = nullptr;
int next_irq() { return irq_router().next(); }
}  // namespace

Soc::Soc() : timers_(&vic_, [this] { return apb_hz_; }), rct_([this](std::uint64_t core) { set_apb_hz(core / 2); }) {
  if (g_soc != nullptr) sim::fatal("a second SoC was created while one is alive");
  g_soc = this;
  irq_router() = IrqRouter{};
  bus_.map(Vic::kBase, 0x1000, &vic_);
  bus_.map(Timers::kBase, 0x1000, &timers_);
  bus_.map(Rct::kBase, 0x1000, &rct_);
  for (auto& g : gpio_) bus_.map(GpioBank::kBase[g.index()], 0x1000, &g);
  bus_.map(Dma::kBase, 0x1000, &dma_);
  bus_.map(Rtc::kBase, 0x1000, &rtc_);
  apb_hz_ = rct_.core_hz() / 2;
  kit_set_irq_source(next_irq);
}

Soc::~Soc() {
  kit_set_irq_source(nullptr);
  irq_router() = IrqRouter{};
  g_soc = nullptr;
}

void Soc::set_apb_hz(std::uint64_t hz) {
  apb_hz_ = hz;
  timers_.clock_changed();
}

Soc& current() {
  if (g_soc == nullptr) sim::fatal("no SoC exists");
  return *g_soc;
}

bool present() { return g_soc != nullptr; }

}  // namespace soc
