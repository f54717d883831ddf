#include "soc/ddrc.h"

namespace soc {

namespace {
// Start bits of the controller's initialisation commands: set by the write
// (or written by the firmware), they clear themselves when the command is
// done, kCommandTime later. The boot code polls them.
std::uint32_t start_bits(std::uint32_t offset) {
  switch (offset) {
    case 0x0c:
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1c: return 0x80000000u;
    case 0x20: return 0xff000000u;
    case 0x24:
    case 0x28: return 0x1u;
    default: return 0;
  }
}
}  // namespace

std::uint32_t Ddrc::read(std::uint32_t offset, int) {
  offset &= 0xfffu;
  std::uint32_t& r = regs_[offset / 4];
  std::uint32_t bits = start_bits(offset);
  if (bits != 0 && sim::now() >= done_at_[offset / 4]) r &= ~bits;
  return r;
}

void Ddrc::write(std::uint32_t offset, std::uint32_t value, int) {
  offset &= 0xfffu;
  std::uint32_t bits = start_bits(offset);
  // The busy bit of a command register reads 1 while the command runs.
  if (bits == 0x80000000u && offset != 0x20) value |= bits;
  regs_[offset / 4] = value;
  if (bits != 0) done_at_[offset / 4] = sim::now() + kCommandTime;
  ++writes_;
  SIM_TRACE(sim::kTraceDevice, "ddrc: register 0x%03x = 0x%08x", offset, value);
}

}  // namespace soc
