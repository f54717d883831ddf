#include "soc/fio.h"

namespace soc {

std::uint32_t Fio::read(std::uint32_t offset, int width) {
  std::uint32_t word = regs_[(offset & 0xfff) / 4];
  if (width == 4) return word;
  unsigned shift = (offset & 3u) * 8;
  return (word >> shift) & (width == 2 ? 0xffffu : 0xffu);
}

void Fio::write(std::uint32_t offset, std::uint32_t value, int width) {
  std::uint32_t& word = regs_[(offset & 0xffc) / 4];
  if (width == 4) {
    word = value;
  } else {
    // Narrow writes change only their own bytes.
    unsigned shift = (offset & 3u) * 8;
    std::uint32_t mask = (width == 2 ? 0xffffu : 0xffu) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
  }
  SIM_TRACE(sim::kTraceDevice, "fio: register 0x%03x = 0x%08x", offset & 0xffcu, word);
  int slot = sd_slot();
  if ((offset & 0xffc) != 0x000 && (offset & 0xffc) != 0x080) return;
  if (slot == slot_) return;
  slot_ = slot;
  if (on_route_) on_route_(slot);
}

int Fio::sd_slot() const {
  if (module_select() != 3) return -1;
  return (peek(0x000) & 1u) ? 1 : 0;
}

}  // namespace soc
