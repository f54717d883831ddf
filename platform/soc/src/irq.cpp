#include "soc/irq.h"

namespace soc {

constinit IrqRouter g_irq_router;

}  // namespace soc
