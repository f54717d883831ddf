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

int fwprog_entry(std::uint32_t base) {
  // A fresh start: the zeroed data area, both interrupt masks set (the
  // programmer takes no interrupts), the boot programs' GPIO state.
  fwprog_reset_state();
  bare_mask_interrupts(true, true);
  gpio_start_state();
  // The programmer image holds the offset of the layout header.
  const std::uint32_t layout = flash_le::get32(static_cast<const std::uint8_t*>(dram_span(base + 0x40, 4)));
  return memfwprog_main(base, layout);
}

}  // namespace boot
