#include "soc/fio.h"

namespace soc {

std::uint32_t Fio::read(std::uint32_t offset, int) { return regs_[(offset & 0xfff) / 4]; }

void Fio::write(std::uint32_t offset, std::uint32_t value, int) {
  regs_[(offset & 0xfff) / 4] = value;
  SIM_TRACE(sim::kTraceDevice, "fio: register 0x%03x = 0x%08x", offset & 0xfffu, value);
}

}  // namespace soc
