// Shared by the UART driver's files.
#pragma once

#include <cstdint>

#include "sys/uart.h"

extern uart_chan_t uart_chan[UART_CHANNELS];

void uart_ring_put(int channel, std::uint8_t c);
void uart_reset(void);

// The transmit side's event flag (0 until uart_init made it) and its bit,
// set by the interrupt handler when the holding register is free.
extern ID uart_tx_flag;
constexpr FLGPTN UART_TX_READY = 1;
// Enables the transmit interrupt once (the caller holds the CPU lock); the
// handler disables it again.
void uart_tx_irq_arm(void);
