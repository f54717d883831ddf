/*
 * Resolves addresses for bus masters, accepting both bus addresses from kDramBase and physical
 * ones from 0. Failure is a null or false result, which the caller must handle.
 */
#include "soc/busmaster.h"

#include "soc/dram.h"

namespace soc {

std::uint8_t* bus_master_at(std::uint32_t addr, std::uint32_t n) {
  if (!dram_present()) return nullptr;
  std::uint32_t phys;
  if (addr >= kDramBase && addr - kDramBase < kDramSize) phys = addr - kDramBase;
  else if (addr < kDramSize) phys = addr;
  else return nullptr;
  // A zero length is checked as one byte.
  const std::uint32_t len = n == 0 ? 1 : n;
  if (std::uint64_t{phys} + len > kDramSize) return nullptr;
  return static_cast<std::uint8_t*>(dram_phys_ptr(phys, len));
}

bool bus_master_read32(std::uint32_t addr, std::uint32_t* v) {
  // Going byte by byte, lowest first, needs no alignment and no particular host byte order.
  const std::uint8_t* p = bus_master_at(addr, 4);
  if (p == nullptr) return false;
  *v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  return true;
}

bool bus_master_write32(std::uint32_t addr, std::uint32_t v) {
  std::uint8_t* p = bus_master_at(addr, 4);
  if (p == nullptr) return false;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return true;
}

}  // namespace soc
