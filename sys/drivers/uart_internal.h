// Shared by the UART driver's files.
#pragma once

#include <cstdint>

#include "sys/uart.h"

extern uart_chan_t uart_chan[UART_CHANNELS];

// Interrupt enable: received data and line status always; the transmitter's
// interrupt (holding register empty) only while a writer waits for it.
inline constexpr std::uint32_t kUartIer = UART0_BASE + 0x04;
inline constexpr std::uint8_t kUartIerBase = 0x05;
inline constexpr std::uint8_t kUartIerTx = 0x02;
inline constexpr std::uint8_t kUartLsrThre = 0x20;
// The pattern of the transmit flag that the interrupt sets.
inline constexpr FLGPTN kUartTxReady = 1;

void uart_ring_put(int channel, std::uint8_t c);
void uart_reset(void);
