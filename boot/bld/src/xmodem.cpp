// XMODEM reception over the console (128-byte blocks with CRC-16 or a
// checksum, 1024-byte blocks) and the `xmdl` command.
#include <array>
#include <cstdint>

#include "boot/bld.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "soc/barecpu.h"
#include "soc/dram.h"

namespace boot {

namespace {

constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr std::uint8_t kCrcRequest = 0x43;
constexpr int kByteTimeout = 10;  // seconds
constexpr int kErrorReplies = 4;  // error replies in a row before the fifth error gives up

// The block buffer: a block reaches memory only when it is good.
std::array<std::uint8_t, 1024> g_block;

std::uint16_t crc16_xmodem(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (p[i] << 8));
    for (int k = 0; k < 8; ++k)
      crc = static_cast<std::uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
  }
  return crc;
}

bool read_byte(std::uint8_t* b) { return uart_read(b, 1, kByteTimeout) == 1; }

// Reads the rest of a block after its header byte. False when a byte is
// missing; *ok tells whether the number pair and the check agree. The whole
// block is read before anything is judged, so the line stays in step.
bool read_block(std::size_t size, bool crc_mode, std::uint8_t* number, bool* ok) {
  std::uint8_t num = 0, inv = 0;
  if (!read_byte(&num) || !read_byte(&inv)) return false;
  for (std::size_t i = 0; i < size; ++i)
    if (!read_byte(&g_block[i])) return false;
  bool good = static_cast<std::uint8_t>(num + inv) == 0xff;
  if (crc_mode) {
    std::uint8_t hi = 0, lo = 0;
    if (!read_byte(&hi) || !read_byte(&lo)) return false;
    good = good && crc16_xmodem(g_block.data(), size) == (std::uint16_t{hi} << 8 | lo);
  } else {
    std::uint8_t sum = 0, got = 0;
    if (!read_byte(&got)) return false;
    for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + g_block[i]);
    good = good && sum == got;
  }
  *number = num;
  *ok = good;
  return true;
}

}  // namespace

int xmodem_receive(std::uint32_t destination, std::uint32_t limit) {
  bool crc_mode = true;
  std::uint8_t expected = 1;
  std::uint8_t reply = kCrcRequest;
  int errors = 0;
  std::uint32_t total = 0;
  uart_flush_rx();
  uart_putc(static_cast<char>(kCrcRequest));
  for (;;) {
    if (bare_run_stopping()) return -1;
    bool with_byte = false;
    std::uint8_t head = 0;
    if (read_byte(&head)) {
      with_byte = true;
      if (head == kEot) {
        uart_putc(static_cast<char>(kAck));
        return static_cast<int>(total);
      }
      if (head == kSoh || head == kStx) {
        const std::size_t size = head == kSoh ? 128 : 1024;
        std::uint8_t number = 0;
        bool good = false;
        if (read_block(size, crc_mode, &number, &good) && good) {
          if (number == static_cast<std::uint8_t>(expected - 1)) {
            // The sender missed our ACK: it is the block already written.
            uart_putc(static_cast<char>(kAck));
            continue;
          }
          // Counted only when it fits: a block past the limit is refused
          // whole and leaves memory past it alone.
          if (number == expected && size <= limit - total) {
            mem_copy(dram_span(destination + total, static_cast<std::uint32_t>(size)), g_block.data(), size);
            total += static_cast<std::uint32_t>(size);
            ++expected;
            uart_putc(static_cast<char>(kAck));
            errors = 0;
            reply = kNak;
            continue;
          }
        }
      }
    }
    if (bare_run_stopping()) return -1;
    if (with_byte) reply = kNak;
    if (errors >= kErrorReplies) {
      if (reply == kCrcRequest) {
        // Only silence so far: the sender may know the checksum only.
        crc_mode = false;
        reply = kNak;
        errors = 0;
      } else {
        for (int i = 0; i < 5; ++i) uart_putc(static_cast<char>(kCan));
        for (int i = 0; i < 5; ++i) uart_putc('\b');
        return -1;
      }
    }
    uart_flush_rx();
    ++errors;
    uart_putc(static_cast<char>(reply));
  }
}

int cmd_xmdl(int argc, char** argv) {
  std::uint32_t addr = 0;
  const bool firmware = argc >= 2 && str_compare(argv[1], "firmware") == 0;
  if (firmware) {
    addr = kFlashImageBase;
  } else if (argc < 2 || parse_number(argv[1], &addr) != 0) {
    uart_puts("address (eg. 0xc0100000) is required\r\n");
    return -1;
  }
  bool exec = false;
  if (argc >= 3) {
    if (argc > 3 || str_compare(argv[2], "exec") != 0) {
      uart_puts("3rd argument must be exec...\r\n");
      return -2;
    }
    exec = !firmware;
  }
  // Memory ends at the DRAM's end: the limit is the room left there.
  if (addr < kBldLoadLow || addr >= kDramEnd) {
    uart_puts("address out of range!\r\n");
    return -3;
  }
  uart_puts("download to 0x");
  uart_puthex(addr);
  uart_puts("\r\n");
  uart_puts("start sending using the XMODEM protocol...\r\n");
  uart_puts("  press ^X to quit\r\n");
  const int n = xmodem_receive(addr, kDramEnd - addr);
  if (n < 0) {
    uart_puts("\r\ndownload failed!\r\n");
    return n;
  }
  // An empty transfer (EOT first) leaves only what memory held before:
  // nothing to program or start.
  if (n == 0 && (firmware || exec)) {
    uart_puts("\r\nno data received!\r\n");
    return -4;
  }
  uart_puts("\r\nsuccessfully received ");
  uart_putdec(static_cast<std::uint32_t>(n));
  uart_puts(" bytes.\r\n");
  if (firmware) return bld_memfwprog(addr, static_cast<std::uint32_t>(n));
  if (exec) {
    uart_puts("jumping to 0x");
    uart_puthex(addr);
    uart_puts(" ...\r\n");
    bld_run_program(addr);
  }
  return 0;
}

}  // namespace boot
