// Polled driver of the synchronous serial port (0x70002000) with eight
// slave selects, for a serial PROM and display peripherals.
#pragma once

#include <cstdint>

namespace boot {

constexpr std::uint32_t kSpiBase = 0x70002000u;
constexpr int kSpiSlaves = 8;

// One slave's set-up, filled by spi_config.
struct spi_slave_cfg_t {
  std::uint8_t mode;
  std::uint8_t cpol;
  std::uint8_t cpha;
  std::uint8_t frame_format;  // 0 Motorola, 1 TI, 2 three-wire command format
  std::uint8_t dfs;           // data frame size code
  std::uint8_t cfs;           // control frame size code
  std::uint16_t baud;         // even divider; 0 stops the clock
  std::uint8_t mw_cfg;        // modes 5-8: (mode - 5) >> 1
  std::uint8_t mw_loaded;
  std::uint8_t mw_bit;        // modes 5-8: (mode - 5) & 1
  std::uint8_t pad;
};
static_assert(sizeof(spi_slave_cfg_t) == 12);

// Chip-select GPIO line of slave id 0-7.
constexpr int kSpiSelectLine[kSpiSlaves] = {5, 6, 48, 49, 77, 78, 79, 80};

void spi_init();
// frame: data frame size code in the low nibble, control frame size code
// above it. rate in Hz, -1 for no divider.
void spi_config(int id, int mode, int frame, int rate);
const spi_slave_cfg_t& spi_slave(int id);
void spi_set_reg(const spi_slave_cfg_t& e, int threshold);
int spi_write(int id, const std::uint16_t* words, int n);
int spi_read(int id, std::uint16_t* buf, int n);
int spi_write_read(int id, const std::uint16_t* tx, std::uint16_t* rx, int nt, int nr);

// Serial-PROM access: no boot path programs or reads a serial PROM.
int spi_prom_read(std::uint32_t addr, std::uint8_t* buf, int len);
int spi_prom_write(std::uint32_t addr, const std::uint8_t* buf, int len);
int spi_prom_erase(std::uint32_t addr, int len);

// Back to the zeroed data area of a fresh program start.
void spi_reset_state();

}  // namespace boot
