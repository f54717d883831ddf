/*
 * Routes accesses by address: those from kDramBase up go to host memory, those in the I/O range go
 * through a page table to the Block mapped there, and the rest end in sim::fatal. A read steps
 * simulated time before the target is looked at; a write calls the poll point after it has landed.
 * One Bus exists at a time, registered by its constructor, and readl to writeb reach its templated
 * bodies through bus().
 */
#include "soc/bus.h"

#include <cstring>
#include <vector>

#include "soc/dram.h"
#include "soc/dram_fault.h"

namespace soc {

namespace {
Bus* g_bus = nullptr;
std::vector<std::uint32_t> g_dram_faults;  // word addresses
}

Bus::Bus() : page_((kIoEnd - kIoBase) >> kPageShift) {
  if (g_bus != nullptr) sim::fatal("a second register bus was created while one is alive");
  g_bus = this;
  // The fault list is global and outlives a Bus, so a new board starts with none; faults have to
  // be added after the Bus is created.
  g_dram_faults.clear();
}

Bus::~Bus() { g_bus = nullptr; }

Bus& bus() {
  if (g_bus == nullptr) sim::fatal("register access without a board");
  return *g_bus;
}

bool bus_present() { return g_bus != nullptr; }

void Bus::map(std::uint32_t base, std::uint32_t size, Block* block) {
  // The sum is taken in 64 bits so that a window near the top of the address space cannot wrap
  // past the check.
  if (base < kIoBase || std::uint64_t{base} + size > kIoEnd || (base & 0xfff) || (size & 0xfff) || size == 0)
    sim::fatal("bus: cannot map %s at 0x%08x (+0x%x)", block->name(), base, size);
  // The whole range is checked before the second loop assigns a page, so an overlap is found while
  // the table is still unchanged.
  for (std::uint32_t a = base; a < base + size; a += 1u << kPageShift) {
    const Page& p = page_[(a - kIoBase) >> kPageShift];
    if (p.block != nullptr) sim::fatal("bus: %s at 0x%08x overlaps %s", block->name(), a, p.block->name());
  }
  for (std::uint32_t a = base; a < base + size; a += 1u << kPageShift) page_[(a - kIoBase) >> kPageShift] = {block, base};
  windows_.push_back({base, size, block});
}

void Bus::unmap(Block* block) {
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    if (windows_[i].block != block) continue;
    const Window& w = windows_[i];
    for (std::uint32_t a = w.base; a < w.base + w.size; a += 1u << kPageShift)
      page_[(a - kIoBase) >> kPageShift] = {};
    // The entry stays in the list with a null block, so a second unmap of the same block finds
    // nothing to clear.
    windows_[i].block = nullptr;
  }
}

Block* Bus::find(std::uint32_t addr, std::uint32_t* offset) const {
  // The subtraction is unsigned: an address below kIoBase wraps to a huge value and fails the same
  // comparison as one past the end.
  if (addr - kIoBase >= kIoEnd - kIoBase) return nullptr;
  const Page& p = page_[(addr - kIoBase) >> kPageShift];
  if (p.block == nullptr) return nullptr;
  *offset = addr - p.base;
  return p.block;
}

namespace {

bool bus_traced() { return sim::has_world() && sim::world().trace().on(sim::kTraceBus); }

// Traced accesses apart: an untraced one keeps nothing across the block's call.
__attribute__((noinline, cold)) std::uint32_t read_traced(Block* b, std::uint32_t off, int width) {
  std::uint32_t v = b->read(off, width);
  SIM_TRACE(sim::kTraceBus, "read%d %s+0x%03x = 0x%08x", width * 8, b->name(), off, v);
  return v;
}

__attribute__((noinline, cold)) void write_traced(Block* b, std::uint32_t off, std::uint32_t value, int width) {
  // Traced before the block acts, so that anything the block traces follows the write that caused
  // it. A read has to be traced afterwards, as its value is part of the line.
  SIM_TRACE(sim::kTraceBus, "write%d %s+0x%03x = 0x%08x", width * 8, b->name(), off, value);
  b->write(off, value, width);
}

}  // namespace

// The address is compared with the one given to Bus::write, so it must be a bus address, not an
// offset into DRAM. Data stored through a host pointer, as Dma::copy does, bypasses these faults.
void dram_fault_add(std::uint32_t addr) { g_dram_faults.push_back(addr & ~3u); }

// A write over faulty words: bit 0 of each keeps its level.
__attribute__((noinline, cold)) void write_faulty(std::uint32_t addr, std::uint8_t* at, std::uint32_t value, int width) {
  std::uint8_t before[4];
  std::memcpy(before, at, static_cast<std::size_t>(width));
  std::memcpy(at, &value, static_cast<std::size_t>(width));
  for (std::uint32_t f : g_dram_faults) {
    // A fault matters only if its word's first byte is among those written. With a fault at word
    // 0x100 (relative to DRAM), a byte write to 0x101 is untouched, while a 4-byte write at 0x0fe
    // meets it at i = 2. There, 0xff written over 0x00 leaves 0xfe.
    if (f < addr || f - addr >= static_cast<std::uint32_t>(width)) continue;
    const std::uint32_t i = f - addr;
    at[i] = static_cast<std::uint8_t>((at[i] & ~1u) | (before[i] & 1u));
  }
}

// One body for Bus::read and the firmware's readl/readw/readb, built into
// each so that an access costs one call into the bus.
template <int kWidth>
inline __attribute__((always_inline)) std::uint32_t Bus::read_as(std::uint32_t addr, int any_width) {
  // A nonzero kWidth makes the width a compile-time constant; 0 takes it from the argument. DRAM
  // accesses copy through 4-byte variables, so it must not exceed 4.
  const int width = kWidth != 0 ? kWidth : any_width;
  ++accesses_;
  // A context that keeps reading one register is polling it: charge it more
  // each time, so that long waits cost few host iterations.
  if (addr == last_read_) {
    // Repeated reads cost kReadCost, then 2, 4, 8 times that, up to kMaxReadCost.
    read_cost_ = read_cost_ * 2 > kMaxReadCost ? kMaxReadCost : read_cost_ * 2;
  } else {
    last_read_ = addr;
    read_cost_ = kReadCost;
  }
  // Time moves before the value is fetched, so the read sees the state at the end of its charged
  // time and a polling loop lets its device progress.
  sim::cpu_step(read_cost_);
  if (addr >= kDramBase) {
    std::uint32_t v = 0;
    std::memcpy(&v, dram_span(addr, static_cast<std::uint32_t>(width)), static_cast<std::size_t>(width));
    return v;
  }
  std::uint32_t off;
  Block* b = find(addr, &off);
  if (b == nullptr) sim::fatal("bus: %d-bit read of 0x%08x reaches no register block", width * 8, addr);
  if (bus_traced()) [[unlikely]]
    return read_traced(b, off, width);
  return b->read(off, width);
}

template <int kWidth>
inline __attribute__((always_inline)) void Bus::write_as(std::uint32_t addr, std::uint32_t value, int any_width) {
  const int width = kWidth != 0 ? kWidth : any_width;
  ++accesses_;
  // A write ends the run of repeated reads, so the next read of the same register costs kReadCost
  // again.
  last_read_ = 0;
  if (addr >= kDramBase) {
    auto* at = static_cast<std::uint8_t*>(dram_span(addr, static_cast<std::uint32_t>(width)));
    if (!g_dram_faults.empty()) [[unlikely]] {
      write_faulty(addr, at, value, width);
    } else {
      std::memcpy(at, &value, static_cast<std::size_t>(width));
    }
    // Polling comes after the store, so a handler run from here already sees the new value.
    sim::cpu_poll_point();
    return;
  }
  std::uint32_t off;
  Block* b = find(addr, &off);
  if (b == nullptr)
    sim::fatal("bus: %d-bit write of 0x%08x to 0x%08x reaches no register block", width * 8, value, addr);
  if (bus_traced()) [[unlikely]]
    write_traced(b, off, value, width);
  else
    b->write(off, value, width);
  sim::cpu_poll_point();
}

std::uint32_t Bus::read(std::uint32_t addr, int width) {
  switch (width) {
    case 1: return read_as<1>(addr);
    case 2: return read_as<2>(addr);
    case 4: return read_as<4>(addr);
    default: return read_as<0>(addr, width);
  }
}

void Bus::write(std::uint32_t addr, std::uint32_t value, int width) {
  switch (width) {
    case 1: write_as<1>(addr, value); break;
    case 2: write_as<2>(addr, value); break;
    case 4: write_as<4>(addr, value); break;
    default: write_as<0>(addr, value, width); break;
  }
}

}  // namespace soc

std::uint32_t readl(std::uint32_t addr) { return soc::bus().read_as<4>(addr); }
std::uint16_t readw(std::uint32_t addr) { return static_cast<std::uint16_t>(soc::bus().read_as<2>(addr)); }
std::uint8_t readb(std::uint32_t addr) { return static_cast<std::uint8_t>(soc::bus().read_as<1>(addr)); }
void writel(std::uint32_t addr, std::uint32_t value) { soc::bus().write_as<4>(addr, value); }
void writew(std::uint32_t addr, std::uint16_t value) { soc::bus().write_as<2>(addr, value); }
void writeb(std::uint32_t addr, std::uint8_t value) { soc::bus().write_as<1>(addr, value); }
