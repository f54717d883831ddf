#include "boot/cf.h"

#include <array>

#include "boot/rct.h"
#include "soc/bus.h"

namespace boot {

namespace {

constexpr std::uint32_t kFio = 0x60001000u;
using Row = std::array<std::int32_t, 17>;

// Row n: true-IDE PIO mode n; word 0 is the cycle time.
constexpr std::array<Row, 5> kCfPioTiming = {{
    {600, 70, 165, 290, 0, 60, 30, 50, 5, 30, 90, 60, 20, 0, 35, 1250, 5},
    {383, 50, 125, 290, 0, 45, 20, 35, 5, 30, 50, 45, 15, 0, 35, 1250, 5},
    {240, 30, 100, 290, 0, 35, 15, 20, 5, 30, 40, 30, 10, 0, 35, 1250, 5},
    {180, 30, 80, 80, 70, 30, 10, 20, 5, 30, 0, 0, 10, 0, 35, 1250, 5},
    {120, 25, 70, 70, 25, 20, 10, 20, 5, 30, 0, 0, 10, 0, 35, 1250, 5},
}};

// The fixed sets of selectors 0 and 1, in the PIO row's order and placed as
// the PIO path places them: CF common-memory mode (250 ns cycle, 150 ns
// strobes) and CF I/O mode (255 ns cycle, 165 ns strobes, 70 ns set-up).
constexpr Row kCfMemoryTiming = {250, 30, 150, 150, 0, 20, 15, 20, 5, 30, 0, 0, 20, 0, 35, 1250, 5};
constexpr Row kCfIoTiming = {255, 70, 165, 165, 0, 35, 20, 30, 5, 30, 0, 0, 20, 0, 35, 1250, 5};

std::uint32_t c(std::int32_t t) { return cf_ns_to_cycles(0, t) & 0xffu; }

void zero_all() {
  for (std::uint32_t off = 0x208; off <= 0x248; off += 4) writel(kFio + off, 0);
}

void write_row(const Row& p) {
  zero_all();
  writel(kFio + 0x214, c(p[3]) << 16 | c(p[12]) << 8 | c(p[1]));
  writel(kFio + 0x218, c(p[0]) << 24 | c(p[2] - p[7]) << 16 | c(p[1] + p[2] - p[7]));
  writel(kFio + 0x21c, c(p[2]) << 16 | c(p[9]) << 8 | c(p[4]));
  writel(kFio + 0x22c, c(p[2]) << 16 | c(p[12]) << 8 | c(p[1]));
  writel(kFio + 0x230, c(p[6]) << 24 | c(p[5]) << 16);
  writel(kFio + 0x234, c(p[9] - p[8]) << 24 | c(p[4]) << 16 | c(p[2]) << 8 | c(p[0]));
  writel(kFio + 0x238, 0x64800000u);
  writel(kFio + 0x23c, 0x00571800u);
}

}  // namespace

std::uint32_t cf_ns_to_cycles(int flag, std::int32_t t) {
  if (t <= 0) return 0;
  const std::uint64_t khz = get_nand_clk_freq() / 1000u;
  const std::uint64_t cycles = (static_cast<std::uint64_t>(t) * khz + 999999u) / 1000000u;
  const std::uint64_t less = flag == 1 ? 2 : 1;
  return cycles <= less ? 0 : static_cast<std::uint32_t>(cycles - less);
}

void cf_set_timing(std::uint32_t selector) {
  const std::uint32_t n = selector & 0xfu;
  if (selector == 0) write_row(kCfMemoryTiming);
  else if (selector == 1) write_row(kCfIoTiming);
  else if ((selector & ~0xfu) == 0x10 && n <= 4) write_row(kCfPioTiming[n]);
  else if ((selector & ~0xfu) == 0x20 && n <= 2) write_row(kCfPioTiming[0]);
  // Outside the table (other modes, both bits, no bit): nothing to time.
  else zero_all();
}

}  // namespace boot
