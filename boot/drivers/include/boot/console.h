// Boot console on the first UART (polled, unbuffered) and the small memory,
// string, number and CRC-32 routines the boot programs carry instead of a
// runtime library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boot {

constexpr std::uint32_t kUartBase = 0x70005000u;

void uart_init();
void uart_putc(char c);
void uart_getc(char* c);
int uart_puts(const char* s);
void uart_putdec(std::uint32_t v);
void uart_puthex(std::uint32_t v);
void uart_puthex2(std::uint32_t v);
int uart_rx_ready();
int uart_try_getc();
void uart_flush_rx();
int uart_wait_key(std::uint32_t ms);
// Both line inputs store at most size - 1 characters and always terminate
// the text.
int uart_getline(char* buf, int size, int seconds);
int uart_getline_echo(char* buf, int size, int seconds);
int uart_read(std::uint8_t* buf, int count, int seconds);

std::uint32_t crc32(const void* buf, std::size_t len);
// The running form: crc32_update(0xffffffff, ...) and a final complement.
std::uint32_t crc32_update(std::uint32_t crc, const void* buf, std::size_t len);

void mem_copy(void* dst, const void* src, std::size_t len);
void mem_zero(void* dst, std::size_t len);
void mem_fill(void* dst, int byte, std::size_t len);
int mem_compare(const void* a, const void* b, std::size_t len);
int dram_range_check(std::uint32_t a, std::uint32_t b);

int str_len(const char* s);
int str_compare(const char* a, const char* b);
int str_ncompare(const char* a, const char* b, int n);
char* str_copy_n(char* dst, const char* src, int n);
char* str_copy_term(char* dst, const char* src, int n);
// Joins words with one blank into buf; never writes past size - 1 and always
// terminates (size > 0).
void str_join_args(char* buf, int size, int argc, char* const* argv);
// "0x" and lower-case hex digits, or decimal: 0, or -1 for another
// character or a value past 32 bits (the digits before it stay stored).
int parse_number(const char* s, std::uint32_t* out);

}  // namespace boot
