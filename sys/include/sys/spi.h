// SPI master (channel 0 at 0x70002000, a 16-frame transmit FIFO): per-slave
// settings and transfers. The LCD panel's set-up interface is its user.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define SPI_BASE 0x70002000u
#define SPI_CHANNELS 1
#define SPI_SLAVES 8
#define SPI_FIFO_DEPTH 16

#define SPI_MODE_TX_ONLY 1
#define SPI_MODE_RX_ONLY 2

typedef struct spi_slave_cfg {
  UB mode;        // 0..8
  UB cpol;        // bit 1 of the mode
  UB cpha;        // bit 0 of the mode
  UB frame;       // 0 Motorola (modes 0-3), 1 TI (4), 2 Microwire (5-8)
  UB data_size;   // frame bits' low 4 bits
  UB ctrl_size;   // frame bits' high 4 bits (Microwire control word)
  UH baud_div;
  UB mw_seq;      // Microwire: (mode - 5) / 2
  UB mw_tx;       // Microwire: transmit direction
  UB mw_hs;       // Microwire: 1 - bit 0 of the mode
} spi_slave_cfg;

// Peripheral start list: the semaphore and the SPI clock.
int spi_init(void);
// Stores the slave's setting (baud in Hz; -1 keeps the divider 0) and gives
// its select pins their function. 0, or -1 for a bad channel or slave.
int spi_config(int channel, int slave, int mode, int frame_bits, int baud);
// 0, or -1 when the controller reported an overflow (or bad arguments).
int spi_write(int channel, int slave, const UH* words, int count);
int spi_read(int channel, int slave, UH* buf, int count);
int spi_xfer(int channel, int slave, const UH* tx, UH* rx, int count);
int spi_start(int channel, int slave, int mode, int tx_threshold, int rx_threshold, UW mask);
// Waits for the controller to drain, then answers its interrupt status
// anded with mask; deselects and disables it.
UW spi_stop(int channel, UW mask);
// The stored setting of a slave (nullptr for a bad one).
const spi_slave_cfg* spi_get_slave_cfg(int channel, int slave);
