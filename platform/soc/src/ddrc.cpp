#include "soc/ddrc.h"

namespace soc {

std::uint32_t Ddrc::read(std::uint32_t offset, int) { return regs_[(offset & 0xfff) / 4]; }

void Ddrc::write(std::uint32_t offset, std::uint32_t value, int) {
  regs_[(offset & 0xfff) / 4] = value;
  ++writes_;
  SIM_TRACE(sim::kTraceDevice, "ddrc: register 0x%03x = 0x%08x", offset & 0xfffu, value);
}

}  // namespace soc
