#include "soc/irq.h"

#include <bit>

namespace soc {

int IrqRouter::next() const {
  for (std::size_t w = 0; w < pending_.size(); ++w)
    if (pending_[w]) return static_cast<int>(w * 32) + std::countr_zero(pending_[w]);
  return -1;
}

IrqRouter& irq_router() {
  static IrqRouter router;
  return router;
}

}  // namespace soc
