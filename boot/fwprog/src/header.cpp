/*
 * Judges one partition image in DRAM by its header and checksum, and supplies the console texts
 * and progress line the programmer prints. The header is decoded again on each call, so the check
 * and the dump share no state. The image body is taken to start right after the header. Results
 * are negated fwprog_code values, and the text lookup takes either sign.
 */
#include "boot/console.h"
#include "boot/fwprog.h"
#include "soc/dram.h"

namespace boot {

namespace {
// Indexed by fwprog_code, so the order must follow the enum: -FW_CRC becomes 3 and yields "invalid
// CRC32 code".
const char* const kCodeText[] = {"program ok",           "wrong magic number",    "invalid length",
                                 "invalid CRC32 code",   "invalid version number", "invalid version date",
                                 "program image failed", "get ptb failed",        "set ptb failed"};
const char* const kPartName[] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd",
                                 "rom", "dsp", "raw", "stg", "prf", "cal"};
}  // namespace

const char* fwprog_code_text(int code) {
  if (code < 0) code = -code;
  return code <= 8 ? kCodeText[code] : "unknown error";
}

const char* fwprog_part_name(int id) {
  if (id == kIdAll) return "all";
  return id >= 0 && id <= 12 ? kPartName[id] : "";
}

part_header_t fwprog_read_header(std::uint32_t hdr) {
  return part_header_t::decode(static_cast<const std::uint8_t*>(dram_span(hdr, part_header_t::kSize)));
}

// Tests the magic first, since the other fields mean nothing without it, and the costly CRC last.
// It reads img_len bytes without a bound of its own, so a caller must check that length against
// the image's extent beforehand.
int fwprog_check_image(std::uint32_t hdr) {
  part_header_t h = fwprog_read_header(hdr);
  if (h.magic != kPartHeaderMagic) {
    uart_puts("wrong magic!\r\n");
    return -FW_MAGIC;
  }
  if (h.ver_num == 0) {
    uart_puts("invalid version!\r\n");
    return -FW_VERSION;
  }
  if (h.ver_date == 0) {
    uart_puts("invalid date!\r\n");
    return -FW_DATE;
  }
  uart_puts("verifying image crc ... ");
  // An empty body counts as CRC 0 without a zero-byte span being requested, so its header must
  // hold 0.
  std::uint32_t crc = h.img_len == 0 ? 0 : crc32(dram_span(hdr + part_header_t::kSize, h.img_len), h.img_len);
  if (crc == h.crc32) {
    uart_puts("done\r\n");
    return 0;
  }
  uart_puts("0x");
  uart_puthex(crc);
  uart_puts(" != 0x");
  uart_puthex(h.crc32);
  uart_puts(" failed!\r\n");
  return -FW_CRC;
}

void fwprog_dump_header(std::uint32_t hdr) {
  part_header_t h = fwprog_read_header(hdr);
  uart_puts("\tcrc32:\t\t0x");
  uart_puthex(h.crc32);
  uart_puts("\r\n\tver_num:\t");
  // High half, then low half: 0x00010002 prints 1.2.
  uart_putdec(h.ver_num >> 16);
  uart_puts(".");
  uart_putdec(h.ver_num & 0xffff);
  uart_puts("\r\n\tver_date:\t");
  uart_putdec(h.ver_date >> 16);
  uart_puts("/");
  uart_putdec((h.ver_date >> 8) & 0xff);
  uart_puts("/");
  uart_putdec(h.ver_date & 0xff);
  uart_puts("\r\n\timg_len:\t");
  uart_putdec(h.img_len);
  uart_puts("\r\n\tmem_addr:\t0x");
  uart_puthex(h.mem_addr);
  uart_puts("\r\n\tflag:\t\t0x");
  uart_puthex(h.flag);
  uart_puts("\r\n\tmagic:\t\t0x");
  uart_puthex(h.magic);
  uart_puts("\r\n");
}

namespace {
// No real percentage equals -1, so the next call prints whatever it gets.
int g_last_percent = -1;
}  // namespace

// One line per step of the percentage: a call per NAND block would bury the
// console (a log or a serial capture keeps every overwritten fragment). A
// run ends at 100; the next starts afresh.
void fwprog_progress(int percent, int) {
  if (percent == g_last_percent) return;
  g_last_percent = percent >= 100 ? -1 : percent;
  uart_puts("progress: ");
  uart_putdec(static_cast<std::uint32_t>(percent));
  uart_puts("%\r\n");
}

}  // namespace boot
