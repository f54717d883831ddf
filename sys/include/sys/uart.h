// UART driver: channel 0 is the console (block 0x70005000, 16550 style,
// interrupt 9); received bytes go to a 1024-byte ring per channel and to up
// to 8 callbacks through the peripheral event task. Output is polled.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define UART_CHANNELS 2
#define UART_RX_RING 1024
#define UART_CALLBACKS 8
#define UART_IRQ 9
#define UART0_BASE 0x70005000u

typedef void (*uart_cb_t)(std::uint32_t byte);

// Channel context: callbacks, receive ring and its indices, flag and mutex.
typedef struct uart_chan {
  uart_cb_t cb[UART_CALLBACKS];
  std::uint8_t ring[UART_RX_RING];
  std::uint32_t rd;
  std::uint32_t wr;
  std::uint16_t flag;
  std::uint16_t mutex;
} uart_chan_t;

void uart_init(void);
// 0, or -1 for a bad channel or argument.
int uart_config(int channel, std::uint32_t baud, int parity, int data_bits, int stop_bits);
int uart_set_baud(int channel, std::uint32_t baud);
int uart_set_baud_7e1(int channel, std::uint32_t baud);
// The divisor uart_config programs for a UART clock and a baud rate.
std::uint32_t uart_divisor(std::uint32_t uart_clk, std::uint32_t baud);

// 0, or -1 when the transmitter did not drain in time (or a bad channel).
int uart_putc(int channel, int byte);
int uart_puts(int channel, const char* text);
// Output without the mutex; the number of bytes sent (fewer than count only
// when the transmitter stopped draining). A task sleeps on the transmit
// interrupt while the line drains; handlers and a locked CPU poll.
int uart_write(int channel, int count, const void* bytes);
// The same, polling the line in any context (the flush before a halt).
int uart_write_polled(int channel, int count, const void* bytes);

int uart_getc(int channel);
int uart_getc_timeout(int channel, TMO ms);
int uart_gets(int channel, char* buf, int size, int echo);

int uart_register_cb(int channel, uart_cb_t fn);
int uart_unregister_cb(int channel, uart_cb_t fn);

// The receive interrupt handler (installed on line 9 by uart_init).
void uart_isr(void* arg);
// Transmitter waits that ran out (a stuck line).
std::uint32_t uart_tx_timeouts(void);
