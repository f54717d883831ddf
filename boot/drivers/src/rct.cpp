/*
 * Works out the chip's clock rates from its clock registers, and programs the PLL, the dividers,
 * the USB clock and the resets. Core, DRAM and NAND rates are half the PLL output and the APB rate
 * is a quarter. The SD, SPI and USB setters derive their values from the core rate of the moment,
 * so they belong after the PLL is set.
 */
#include "boot/rct.h"

#include "soc/barecpu.h"
#include "soc/bus.h"

namespace boot {

namespace {
constexpr std::uint32_t reg(std::uint32_t off) { return kRctBase + off; }
constexpr std::uint32_t kFioCtrl = 0x60001000u;
constexpr std::uint32_t kLockBit = 1u << 6;
// A PLL locks in microseconds; a stuck one is not waited for for ever.
constexpr int kLockPolls = 100000;

void wait_lock() {
  // Gives up quietly after kLockPolls reads, so a return does not prove the lock.
  for (int i = 0; i < kLockPolls && !(readl(reg(0x02c)) & kLockBit); ++i) {
  }
}

std::uint32_t pll_out() { return rct_get_pll_freq(readl(reg(0x000))); }
}  // namespace

std::uint32_t rct_get_pll_freq(std::uint32_t ctrl) {
  // Any of the low 31 bits set gives 0, which carries through to the rates derived from the PLL.
  if (readl(reg(0x004)) & 0x7fffffffu) return 0;
  std::uint64_t mul = (ctrl >> 24) & 0x7f;
  std::uint64_t sout = (ctrl >> 16) & 0xf;
  std::uint64_t sdiv = (ctrl >> 12) & 0xf;
  std::uint64_t b = (readl(reg(0x104)) >> 6) & 1u;
  // A mul of 15 with the other fields 0 gives 16 times kRefFreq. The product is formed in 64 bits,
  // as it can outgrow 32 before the division.
  return static_cast<std::uint32_t>(std::uint64_t{kRefFreq} * (mul + 1 + b) * (sdiv + 1) / (sout + 1));
}

std::uint32_t get_core_freq() { return pll_out() / 2; }
std::uint32_t get_dram_freq() { return pll_out() / 2; }
std::uint32_t get_nand_clk_freq() { return pll_out() / 2; }
std::uint32_t get_apb_freq() { return pll_out() / 4; }

std::uint32_t get_uart_clk_freq() {
  std::uint32_t d = readl(reg(0x038));
  return d ? kRefFreq / d : 0;
}

std::uint32_t get_spi_clk_freq() {
  std::uint32_t d = readl(reg(0x03c));
  return d ? get_apb_freq() / d : 0;
}

std::uint32_t get_ir_clk_freq() {
  std::uint32_t d = readl(reg(0x044));
  return d ? kRefFreq / d : 0;
}

std::uint32_t get_sd_clk_freq() {
  std::uint32_t d = readl(reg(0x00c)) & 0xffffu;
  return d ? pll_out() / d : 0;
}

std::uint32_t get_ext_osc_freq() { return 12288000u; }

std::uint32_t rct_boot_mode_of(std::uint32_t s) {
  std::uint32_t mode = 0;
  bool b0 = s & 1u, b8 = s & (1u << 8), b10 = s & (1u << 10), b11 = s & (1u << 11);
  // Bit 11 alone means SPI only; with bit 10 also set, SPI is added to the NOR or NAND that bit 0
  // picks. With neither set, bit 0 still picks the flash.
  if (b10) mode = b0 ? kBootNor : kBootNand;
  if (b11) mode |= kBootSpi;
  if (!b10 && !b11) mode |= b0 ? kBootNor : kBootNand;
  if (b8) mode |= kBootUsbWait;
  return mode;
}

std::uint32_t rct_get_boot_mode() { return rct_boot_mode_of(readl(reg(0x034))); }
std::uint32_t rct_get_config_bit15() { return (readl(reg(0x034)) >> 15) & 1u; }

void rct_init_pll_config() {
  writel(reg(0x000), readl(reg(0x000)) | 0x100000u);
  writel(reg(0x104), 0x00068300u);
  writel(reg(0x100), 0x3f710000u);
  writel(reg(0x09c), 0x00010006u);
  writel(reg(0x068), readl(reg(0x068)) & ~1u);
}

std::uint32_t rct_set_core_pll() {
  std::uint32_t now = readl(reg(0x000));
  // A PLL that already holds the word, with or without bit 0, is left alone, so no new lock is
  // waited for.
  if (now != kCorePllWord && now != (kCorePllWord | 1u)) {
    writel(reg(0x000), kCorePllWord);
    writel(reg(0x000), kCorePllWord | 1u);
    wait_lock();
  }
  std::uint32_t mode = rct_get_boot_mode();
  if (mode & kBootSpi) writel(reg(0x158), 0x7000u);
  return mode;
}

void rct_set_pll(std::uint32_t ctrl) {
  writel(reg(0x000), ctrl & ~1u);
  writel(reg(0x000), ctrl | 1u);
  wait_lock();
}

// A core rate of 216 MHz gives 10, which divides the PLL output of 432 MHz to 43.2 MHz.
std::uint32_t rct_sd_divider(std::uint32_t c) {
  if (c >= 270000000u) return 12;
  if (c >= 243000000u) return 11;
  if (c >= 216000000u) return 10;
  if (c >= 182250000u) return 8;
  if (c < 135000000u) return 5;
  return 6;
}

void rct_set_sd_clk() {
  std::uint32_t old = readl(reg(0x00c));
  // The mask clears bit 24 and the low half, so the sum sets them without a carry and the other
  // upper bits keep their values.
  writel(reg(0x00c), (old & 0xfeff0000u) + (0x01000000u | rct_sd_divider(get_core_freq())));
}

void rct_set_uart_clk() { writel(reg(0x038), 2); }
void rct_set_spi_clk() { writel(reg(0x03c), get_core_freq() / kRefFreq); }
void rct_set_ir_clk() { writew(reg(0x044), 2048); }

void rct_set_usb_phy_clk() {
  std::uint32_t core = get_core_freq();
  if (core == 216000000u || core == 162000000u) {
    writel(reg(0x088), readl(reg(0x088)) | 1u);
    std::uint32_t bits = core == 216000000u ? 0x00100012u : 0x0001001bu;
    writel(reg(0x07c), (readl(reg(0x07c)) & 0xffe0ff00u) | bits);
  } else {
    rct_set_usb_phy_ext_clk();
  }
}

void rct_set_usb_phy_ext_clk() {
  writel(reg(0x07c), 0x00100012u);
  writel(reg(0x088), (readl(reg(0x088)) & ~0xfu) | 1u);
}

void rct_usb_phy_on() { writel(reg(0x050), readl(reg(0x050)) | 6u); }
void rct_usb_phy_suspend() { writel(reg(0x050), readl(reg(0x050)) & ~6u); }
void rct_usb_pll_power_down() { writel(reg(0x088), readl(reg(0x088)) | 0x20u); }

void rct_usb_pll_power_up() {
  writel(reg(0x088), readl(reg(0x088)) & ~0x20u);
  bare_loop(65536);
}

void rct_soft_reset() {
  writel(reg(0x068), 0);
  writel(reg(0x068), 1);
}

void rct_reset_peripherals() {
  writel(reg(0x074), 15);
  bare_loop(65535);
  writel(reg(0x074), 0);
  bare_loop(65535);
}

void flash_io_clear_mode_bit() { writel(kFioCtrl, readl(kFioCtrl) & ~2u); }

int rct_get_revision(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c) {
  *a = 2;
  *b = 1;
  *c = 0;
  return 1;
}

std::uint32_t uart_divisor(std::uint32_t f) {
  constexpr std::uint32_t kBase = 1843200u;  // 16 x 115,200
  std::uint32_t d = f / kBase;
  // Rounds to nearest by the first decimal: 27 MHz is 14.6 times kBase, so tenth is 6 and the
  // result 15.
  std::uint32_t tenth = (f % kBase) * 10 / kBase;
  return tenth >= 5 ? d + 1 : d;
}

}  // namespace boot
