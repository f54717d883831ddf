#include "soc/bus.h"

#include <cstring>

#include "soc/dram.h"

namespace soc {

namespace {
Bus* g_bus = nullptr;
}

Bus::Bus() : page_((kIoEnd - kIoBase) >> kPageShift, -1) {
  if (g_bus != nullptr) sim::fatal("a second register bus was created while one is alive");
  g_bus = this;
}

Bus::~Bus() { g_bus = nullptr; }

Bus& bus() {
  if (g_bus == nullptr) sim::fatal("register access without a board");
  return *g_bus;
}

bool bus_present() { return g_bus != nullptr; }

void Bus::map(std::uint32_t base, std::uint32_t size, Block* block) {
  if (base < kIoBase || std::uint64_t{base} + size > kIoEnd || (base & 0xfff) || (size & 0xfff) || size == 0)
    sim::fatal("bus: cannot map %s at 0x%08x (+0x%x)", block->name(), base, size);
  for (std::uint32_t a = base; a < base + size; a += 1u << kPageShift) {
    std::int16_t& slot = page_[(a - kIoBase) >> kPageShift];
    if (slot >= 0) sim::fatal("bus: %s at 0x%08x overlaps %s", block->name(), a, windows_[static_cast<std::size_t>(slot)].block->name());
    slot = static_cast<std::int16_t>(windows_.size());
  }
  windows_.push_back({base, size, block});
}

void Bus::unmap(Block* block) {
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    if (windows_[i].block != block) continue;
    const Window& w = windows_[i];
    for (std::uint32_t a = w.base; a < w.base + w.size; a += 1u << kPageShift)
      page_[(a - kIoBase) >> kPageShift] = -1;
    windows_[i].block = nullptr;
  }
}

Block* Bus::find(std::uint32_t addr, std::uint32_t* offset) const {
  if (addr < kIoBase || addr >= kIoEnd) return nullptr;
  std::int16_t slot = page_[(addr - kIoBase) >> kPageShift];
  if (slot < 0) return nullptr;
  const Window& w = windows_[static_cast<std::size_t>(slot)];
  if (w.block == nullptr) return nullptr;
  *offset = addr - w.base;
  return w.block;
}

std::uint32_t Bus::read(std::uint32_t addr, int width) {
  ++accesses_;
  // A context that keeps reading one register is polling it: charge it more
  // each time, so that long waits cost few host iterations.
  if (addr == last_read_) {
    read_cost_ = read_cost_ * 2 > kMaxReadCost ? kMaxReadCost : read_cost_ * 2;
  } else {
    last_read_ = addr;
    read_cost_ = kReadCost;
  }
  sim::cpu_step(read_cost_);
  if (addr >= kDramBase) {
    std::uint32_t v = 0;
    std::memcpy(&v, dram_span(addr, static_cast<std::uint32_t>(width)), static_cast<std::size_t>(width));
    return v;
  }
  std::uint32_t off;
  Block* b = find(addr, &off);
  if (b == nullptr) sim::fatal("bus: %d-bit read of 0x%08x reaches no register block", width * 8, addr);
  std::uint32_t v = b->read(off, width);
  SIM_TRACE(sim::kTraceBus, "read%d %s+0x%03x = 0x%08x", width * 8, b->name(), off, v);
  return v;
}

void Bus::write(std::uint32_t addr, std::uint32_t value, int width) {
  ++accesses_;
  last_read_ = 0;
  if (addr >= kDramBase) {
    std::memcpy(dram_span(addr, static_cast<std::uint32_t>(width)), &value, static_cast<std::size_t>(width));
    sim::cpu_poll_point();
    return;
  }
  std::uint32_t off;
  Block* b = find(addr, &off);
  if (b == nullptr) sim::fatal("bus: %d-bit write of 0x%08x to 0x%08x reaches no register block", width * 8, value, addr);
  SIM_TRACE(sim::kTraceBus, "write%d %s+0x%03x = 0x%08x", width * 8, b->name(), off, value);
  b->write(off, value, width);
  sim::cpu_poll_point();
}

}  // namespace soc

std::uint32_t readl(std::uint32_t addr) { return soc::bus().read(addr, 4); }
std::uint16_t readw(std::uint32_t addr) { return static_cast<std::uint16_t>(soc::bus().read(addr, 2)); }
std::uint8_t readb(std::uint32_t addr) { return static_cast<std::uint8_t>(soc::bus().read(addr, 1)); }
void writel(std::uint32_t addr, std::uint32_t value) { soc::bus().write(addr, value, 4); }
void writew(std::uint32_t addr, std::uint16_t value) { soc::bus().write(addr, value, 2); }
void writeb(std::uint32_t addr, std::uint8_t value) { soc::bus().write(addr, value, 1); }
