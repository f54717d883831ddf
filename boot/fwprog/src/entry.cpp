#include "boot/fwprog.h"
#include "boot/gpio.h"
#include "boot/memmap.h"
#include "boot/nand.h"
#include "boot/sdmmc.h"
#include "boot/spi.h"
#include "soc/barecpu.h"
#include "soc/dram.h"

namespace boot {

void fwprog_reset_state() {
  gpio_reset_state();
  nand_reset_state();
  sdmmc_reset_state();
  spi_reset_state();
}

void boot_build_page_tables(std::uint32_t ttb, std::uint32_t coarse) {
  auto* t = static_cast<std::uint8_t*>(dram_span(ttb, 0x4000));
  for (std::uint32_t i = 0; i < 4096; ++i) {
    std::uint32_t v = 0;
    if (i >= 0x600 && i <= 0x7ff) v = (i << 20) | 0xc12u;
    else if (i >= 0xc00 && i <= 0xc7f) v = (i << 20) | 0xc1eu;
    else if (i == 0xfff) v = coarse | 0x11u;
    flash_le::put32(t + 4 * i, v);
  }
  auto* c = static_cast<std::uint8_t*>(dram_span(coarse, 0x400));
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t v = i < 0xf0 ? 0u : i == 0xf0 ? 0xc000000eu : i <= 0xfe ? 2u : 0u;
    flash_le::put32(c + 4 * i, v);
  }
}

int fwprog_entry(std::uint32_t base) {
  // The MMU's tables first (the MMU itself is the host's), then a fresh
  // start: the zeroed data area, both interrupt masks set (the programmer
  // takes no interrupts), the boot programs' GPIO state.
  boot_build_page_tables(kFwprogTtb, kFwprogCoarse);
  fwprog_reset_state();
  bare_mask_interrupts(true, true);
  gpio_start_state();
  // The programmer image holds the offset of the layout header.
  const std::uint32_t layout = flash_le::get32(static_cast<const std::uint8_t*>(dram_span(base + 0x40, 4)));
  return memfwprog_main(base, layout);
}

}  // namespace boot
