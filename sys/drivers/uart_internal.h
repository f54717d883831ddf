// Shared by the UART driver's files.
#pragma once

#include <cstdint>

#include "sys/uart.h"

extern uart_chan_t uart_chan[UART_CHANNELS];

void uart_ring_put(int channel, std::uint8_t c);
void uart_reset(void);
