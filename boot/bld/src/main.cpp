#include <cstring>

#include "boot/bld.h"
#include "boot/eth.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/gpio.h"
#include "boot/memmap.h"
#include "boot/nand.h"
#include "boot/rct.h"
#include "boot/sdmmc.h"
#include "soc/barecpu.h"
#include "soc/dram.h"

namespace boot {

namespace {

// Ethernet first; then the USB controller before the timers.
void bld_irq() {
  const std::uint32_t s = irq_pending();
  if (s & (1u << kIrqEth)) eth_isr();
  if (s & (1u << kIrqUsb)) bld_usb_isr();
  else if (s & (1u << kIrqTimer1)) tick_isr_1();
  else if (s & (1u << kIrqTimer2)) tick_isr_2();
  else if (s & (1u << kIrqTimer3)) tick_isr_3();
}

}  // namespace

void bld_print_banner() {
  uart_puts(
      "\r\n"
      " __      __ _  _    _                    _   \r\n"
      " \\ \\    / /| || |_ | |__    ___    ___  | |_ \r\n"
      "  \\ \\  / / | || __|| '_ \\  / _ \\  / _ \\ | __|\r\n"
      "   \\ \\/ /  | || |_ | |_) || (_) || (_) || |_ \r\n"
      "    \\__/   |_| \\__||_.__/  \\___/  \\___/  \\__|\r\n"
      "----------------------------------------------\r\n"
      "Vltboot(R) Boot Loader for the lumora camera\r\n");
}

int bld_main() {
  const std::uint32_t mode = rct_get_boot_mode();
  rct_init_pll_config();
  rct_set_core_pll();
  rct_set_sd_clk();
  rct_reset_peripherals();
  flash_io_clear_mode_bit();
  irq_init();
  uart_init();
  tick_timer_init();
  bld_link_commands();
  uart_puts("\x1b[4l");
  uart_puts("\r\n");
  rct_set_usb_phy_clk();

  if (mode & kBootMedia) {
    sm_init(BLD_SM);
  } else if (!(mode & kBootNand)) {
    uart_puts("Unknow boot device\r\n");
    return -1;
  } else {
    nand_detect();
    nand_init();
  }

  ptb_t table;
  if (fwprog_get_ptb(&table) == 0 && !table.dev().valid()) {
    // The main firmware keeps its RTC offset in the reserved halves: a reset
    // environment keeps them as found.
    const ptb_dev_t found = table.dev();
    std::memset(table.raw.data() + ptb_t::kDevOffset, 0, ptb_dev_t::kSize);
    ptb_dev_t fresh = ptb_dev_t::defaults();
    fresh.rtc_offset_lo = found.rtc_offset_lo;
    fresh.rtc_offset_hi = found.rtc_offset_hi;
    table.set_dev(fresh);
    if (fwprog_set_ptb(&table) == 0) uart_puts("sanitized ptb.dev\r\n");
  }
  ptb_dev_t dev = table.dev();
  dev.cmdline[dev.cmdline.size() - 1] = '\0';

  int key = 0;
  if (dev.auto_boot || dev.usbdl_mode) key = uart_wait_key(50);
  // USB download only with a host on the cable; else the PHY goes idle.
  if (!key && dev.usbdl_mode && bld_usb_host_attached()) bld_usb_download_mode(dev.usbdl_mode);
  else bld_usb_phy_idle();
  if (bld_handover().done) return 0;
  if (bare_run_stopping()) return -1;
  if (!key && dev.auto_boot && board_boot_select_hook(0) == 0) {
    bld_boot(dev.cmdline.data(), 0);
    if (bld_handover().done) return 0;
  }
  bld_net_setup();
  if (!key && dev.auto_dl) {
    uart_puts("auto-boot from network\r\n");
    bld_netboot(dev.cmdline.data());
    if (bld_handover().done) return 0;
  }
  if (bare_run_stopping()) return -1;

  bld_print_banner();
  uart_puts("core freq: ");
  uart_putdec(get_core_freq());
  uart_puts("\r\n");
  uart_puts("dram freq: ");
  uart_putdec(get_dram_freq());
  uart_puts("\r\n");
  for (;;) {
    uart_puts("vltboot> ");
    char line[257];
    const int n = uart_getline_echo(line, sizeof line, 0);
    if (n < 0) return -1;  // the console input has ended
    if (n > 0) bld_exec_command(line);
    if (bld_handover().done) return 0;
    // A reset or a refused jump has ended the run: no prompt after it.
    if (bare_run_stopping()) return -1;
  }
}

int bld_entry() {
  // Out of reset: the zeroed data area, IRQ and FIQ masked, the GPIO start
  // state, the translation tables, then the main flow.
  bld_reset_state();
  bare_mask_interrupts(true, true);
  bare_set_irq_entry(bld_irq);
  mem_zero(dram_span(kBootDataBase, kBootDataEnd - kBootDataBase), kBootDataEnd - kBootDataBase);
  gpio_start_state();
  bld_build_page_tables();
  icache_enable(true);
  dcache_enable(true);
  return bld_main();
}

}  // namespace boot
