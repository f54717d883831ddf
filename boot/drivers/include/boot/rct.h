// Boot-time clock and reset controller (block 0x70170000): the core PLL, the
// peripheral clock dividers, the USB PHY clocking, reset pulses and the
// boot-mode word of the board strapping. Every clock comes from 27 MHz.
#pragma once

#include <cstdint>

namespace boot {

constexpr std::uint32_t kRctBase = 0x70170000u;
constexpr std::uint32_t kRefFreq = 27000000u;
constexpr std::uint32_t kCorePllWord = 0x0f100100u;

// Boot-mode word bits.
constexpr std::uint32_t kBootNand = 0x1;
constexpr std::uint32_t kBootNor = 0x2;
constexpr std::uint32_t kBootSpi = 0x4;
constexpr std::uint32_t kBootMedia = 0xf0;  // never set by the strapping
constexpr std::uint32_t kBootUsbWait = 0x8000;

// PLL output in Hz for a control word; 0 while the fraction register is set.
std::uint32_t rct_get_pll_freq(std::uint32_t ctrl);
std::uint32_t get_core_freq();
std::uint32_t get_dram_freq();
std::uint32_t get_nand_clk_freq();
std::uint32_t get_apb_freq();
std::uint32_t get_uart_clk_freq();
std::uint32_t get_spi_clk_freq();
std::uint32_t get_ir_clk_freq();
std::uint32_t get_sd_clk_freq();
std::uint32_t get_ext_osc_freq();

// The boot-mode word from a strapping value, and from the register.
std::uint32_t rct_boot_mode_of(std::uint32_t strapping);
std::uint32_t rct_get_boot_mode();
std::uint32_t rct_get_config_bit15();

void rct_init_pll_config();
std::uint32_t rct_set_core_pll();
void rct_set_pll(std::uint32_t ctrl);
// SD clock divider for a core clock in Hz.
std::uint32_t rct_sd_divider(std::uint32_t core_hz);
void rct_set_sd_clk();
void rct_set_uart_clk();
void rct_set_spi_clk();
void rct_set_ir_clk();
void rct_set_usb_phy_clk();
// The USB PHY clocked from the external oscillator, whatever the core clock.
void rct_set_usb_phy_ext_clk();
void rct_usb_phy_on();
void rct_usb_phy_suspend();
void rct_usb_pll_power_down();
void rct_usb_pll_power_up();
// Resets the chip; on the host it returns once the run is asked to stop.
void rct_soft_reset();
void rct_reset_peripherals();
void flash_io_clear_mode_bit();
// Fills 2, 1, 0; answers 1 (the flash programmer reads it).
int rct_get_revision(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c);

// UART divisor for 115,200 baud at a UART clock, rounded at the first
// decimal of the quotient.
std::uint32_t uart_divisor(std::uint32_t uart_hz);

}  // namespace boot
