/*
 * Backs the board's DRAM with one host mapping and converts between simulated addresses and host
 * pointers. The Dram constructor publishes the mapping in two globals, which the destructor
 * clears, and the free functions depend on them. Bad addresses or pointers end the run in
 * sim::fatal, except in dram_holds(), which just answers false.
 */
#include "soc/dram.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "sim/sim.h"

namespace soc {

namespace {
Dram* g_dram = nullptr;
}

std::uint8_t* g_dram_host = nullptr;

Dram::Dram() {
  if (g_dram != nullptr) sim::fatal("a second DRAM was created while one is alive");
  // Anonymous pages read as zero and take host memory only once touched.
  void* m = mmap(nullptr, kDramSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) sim::fatal("cannot map %u bytes of host memory for DRAM", kDramSize);
  base_ = static_cast<std::uint8_t*>(m);
  g_dram = this;
  g_dram_host = base_;
}

Dram::~Dram() {
  munmap(base_, kDramSize);
  g_dram = nullptr;
  g_dram_host = nullptr;
}

bool dram_present() { return g_dram != nullptr; }

}  // namespace soc

using soc::g_dram;

namespace {
std::uint8_t* dram_base(const char* who) {
  if (g_dram == nullptr) sim::fatal("%s: the board has no DRAM", who);
  return g_dram->base();
}
}  // namespace

// Only the first byte is checked; a longer access needs dram_span() with its length.
void* dram_ptr(std::uint32_t addr) { return dram_span(addr, 1); }

void soc::dram_span_fault(std::uint32_t addr, std::uint32_t len) {
  // Called for its check alone, so that a missing DRAM is reported as such and not as a bad
  // address.
  dram_base("dram_ptr");
  sim::fatal("dram_ptr: 0x%08x (+%u bytes) lies outside DRAM 0x%08x-0x%08x", addr, len, soc::kDramBase,
             soc::kDramBase + soc::kDramSize - 1);
}

std::uint32_t dram_addr(const void* p) {
  std::uint8_t* base = dram_base("dram_addr");
  auto* b = static_cast<const std::uint8_t*>(p);
  if (b < base || b >= base + soc::kDramSize)
    sim::fatal("dram_addr: host pointer %p does not point into DRAM", p);
  return soc::kDramBase + static_cast<std::uint32_t>(b - base);
}

void* dram_phys_ptr(std::uint32_t phys, std::uint32_t len) {
  std::uint8_t* base = dram_base("dram_phys_ptr");
  // In 64 bits, 0xffffffff + 2 stays above the limit where 32 bits would wrap to 1.
  std::uint64_t end = std::uint64_t{phys} + len;
  if (end > soc::kDramSize)
    sim::fatal("DMA/DSP access to physical 0x%08x (+%u bytes) lies outside DRAM", phys, len);
  return base + phys;
}

bool dram_holds(const void* p, std::size_t len) {
  if (g_dram == nullptr) return false;
  auto* b = static_cast<const std::uint8_t*>(p);
  std::uint8_t* base = g_dram->base();
  // len is bounded before it is added to b, so a huge length cannot wrap the pointer.
  return b >= base && len <= soc::kDramSize && b + len <= base + soc::kDramSize;
}
