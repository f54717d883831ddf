// GPIO API over the three GPIO banks.
#include "sys/gpio.h"

#include <array>

#include "soc/bus.h"
#include "sys/irq.h"
#include "../src/hw_internal.h"

namespace {

constexpr std::uint32_t kData = 0x00;
constexpr std::uint32_t kDir = 0x04;
constexpr std::uint32_t kFunc = 0x18;
constexpr std::uint32_t kIntClear = 0x24;
constexpr std::uint32_t kMask = 0x28;
constexpr std::uint32_t kEnable = 0x2c;

// Starting values of one bank. A func bit of 1 gives the line to its hardware function, and a dir
// bit of 1 makes it an output, as gpio_config uses them.
struct Start {
  std::uint32_t func, dir, data;
};
constexpr std::array<Start, 3> kStart = {{
    {0xffffffffu, 0x00000000u, 0x00000000u},
    {0xfff2f6ffu, 0x000d0600u, 0x00000100u},
    {0xffbffce1u, 0x0000031eu, 0x00000300u},
}};

// The controller's lines of the three banks.
constexpr std::array<int, 3> kBankIrq = {10, 11, 30};

bool valid(int line) { return line >= 0 && line < GPIO_LINES; }
std::uint32_t reg(int line, std::uint32_t off) { return hw::kGpioBank[static_cast<std::size_t>(line / 32)] + off; }
std::uint32_t bit(int line) { return 1u << (line % 32); }

// Clears before it sets, so a bit in both masks ends up as 1. The read and the write are separate
// accesses; callers hold the CpuLock around them.
void update(std::uint32_t addr, std::uint32_t clear, std::uint32_t set) {
  writel(addr, (readl(addr) & ~clear) | set);
}

}  // namespace

void gpio_bank_isr(void*) {}

void gpio_init(void) {
  for (std::size_t b = 0; b < hw::kGpioBank.size(); ++b) {
    std::uint32_t base = hw::kGpioBank[b];
    writel(base + kMask, 0xffffffffu);
    // Levels before directions, so that no output shows a stale level.
    writel(base + kData, kStart[b].data);
    writel(base + kDir, kStart[b].dir);
    writel(base + kFunc, kStart[b].func);
    writel(base + kIntClear, 0xffffffffu);
    writel(base + kEnable, 1);
  }
  for (int line : kBankIrq) {
    irq_set_trigger(line, IRQ_HIGH_LEVEL);
    irq_request(line, IRQF_SHARED, gpio_bank_isr, nullptr);
  }
}

void gpio_config(int line, int func) {
  if (!valid(line)) return;
  std::uint32_t b = bit(line);
  // Other drivers configure other lines of the same bank: keep each
  // read-modify-write whole.
  hw::CpuLock lock;
  switch (func) {
    case GPIO_FUNC_IN:
    case GPIO_FUNC_OUT:
      // A cleared function bit takes the line from the hardware function to plain GPIO; the
      // direction bit is then 1 for output and 0 for input.
      update(reg(line, kFunc), b, 0);
      update(reg(line, kMask), 0, b);
      update(reg(line, kDir), func == GPIO_FUNC_OUT ? 0 : b, func == GPIO_FUNC_OUT ? b : 0);
      break;
    case GPIO_FUNC_HW:
      update(reg(line, kFunc), 0, b);
      update(reg(line, kMask), b, 0);
      break;
    // An unknown func leaves function and direction as they are.
    default: break;
  }
  update(reg(line, kMask), 0, b);
}

void gpio_set(int line) {
  // A bad line number is ignored without a report, here and in gpio_clr.
  if (!valid(line)) return;
  hw::CpuLock lock;
  update(reg(line, kData), 0, bit(line));
}

void gpio_clr(int line) {
  if (!valid(line)) return;
  hw::CpuLock lock;
  update(reg(line, kData), bit(line), 0);
}

// Reads the data register whatever the line's function is. On -1 the caller's level is not
// written.
int gpio_get(int line, UH* level) {
  if (!valid(line) || level == nullptr) return -1;
  *level = (readl(reg(line, kData)) & bit(line)) ? 1 : 0;
  return 0;
}

// Either output may be null; hw_func becomes 1 when the line belongs to its hardware function.
int gpio_get_state(int line, int* hw_func, int* level) {
  if (!valid(line)) return -1;
  if (hw_func) *hw_func = (readl(reg(line, kFunc)) & bit(line)) ? 1 : 0;
  if (level) *level = (readl(reg(line, kData)) & bit(line)) ? 1 : 0;
  return 0;
}

int gpio_line_count(void) { return 81; }
