// Board DRAM: 128 MiB that the firmware addresses as 0xc0000000-0xc7ffffff.
// The DSP and DMA engines see the physical alias (address & 0x0fffffff).
//
// Firmware turns a 32-bit DRAM address into a pointer only with dram_ptr and
// a pointer into an address only with dram_addr; both stop the run with a
// clear message when the argument lies outside DRAM.
#pragma once

#include <cstddef>
#include <cstdint>

namespace soc {

constexpr std::uint32_t kDramBase = 0xc0000000u;
constexpr std::uint32_t kDramSize = 128u << 20;
constexpr std::uint32_t kDramPhysMask = 0x0fffffffu;

// Owns the host memory behind DRAM. One exists while a board is alive.
class Dram {
 public:
  Dram();
  ~Dram();
  Dram(const Dram&) = delete;
  Dram& operator=(const Dram&) = delete;
  std::uint8_t* base() const { return base_; }

 private:
  std::uint8_t* base_;
};

bool dram_present();

// Host memory behind the live DRAM (null: none), for the inline fast path
// of dram_span.
extern std::uint8_t* g_dram_host;
// Stops the run with dram_span's message (no DRAM, or a range outside it).
[[noreturn]] void dram_span_fault(std::uint32_t addr, std::uint32_t len);

}  // namespace soc

// Pointer to the byte at DRAM address addr (0xc0000000-based).
void* dram_ptr(std::uint32_t addr);
// Pointer to len bytes at addr; the whole range must lie in DRAM. Inline:
// the firmware's bit readers and writers come here for every word.
inline void* dram_span(std::uint32_t addr, std::uint32_t len) {
  if (soc::g_dram_host == nullptr || addr < soc::kDramBase ||
      std::uint64_t{addr} + len > std::uint64_t{soc::kDramBase} + soc::kDramSize)
    soc::dram_span_fault(addr, len);
  return soc::g_dram_host + (addr - soc::kDramBase);
}
// DRAM address of a pointer into DRAM.
std::uint32_t dram_addr(const void* p);
// Pointer for a physical (DSP/DMA) address.
void* dram_phys_ptr(std::uint32_t phys, std::uint32_t len);
// True when [p, p + len) lies inside DRAM (for drivers choosing a bounce buffer).
bool dram_holds(const void* p, std::size_t len);

template <typename T>
T* dram_ptr_as(std::uint32_t addr) {
  return static_cast<T*>(dram_span(addr, sizeof(T)));
}
