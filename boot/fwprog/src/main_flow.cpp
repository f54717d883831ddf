/*
 * Walks the seven ranges of a layout header, has each present one checked and programmed, and
 * prints a report. Two entry points share the range table and helpers: one runs the stand-alone
 * programmer over a flashing image, the other runs inside the boot loader over a received file.
 * The first sets up clocks, console and flash itself and mirrors its report into DRAM; the second
 * validates the whole layout before it writes anything and keeps its report local. In both, a
 * range that fails to program does not stop the ones after it, and the failure shows in the
 * report, not in the return value.
 */
#include <array>

#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "boot/nand.h"
#include "boot/rct.h"
#include "boot/spi.h"
#include "soc/dram.h"

namespace boot {

namespace {
// The layout header's seven ranges: their partition id, report word, found
// line, and the boot loader's "not correct" line.
struct Range {
  int id;
  // Index into the report, which differs from the range's position because word 4 (BAK) has no
  // range.
  int word;
  const char* found;
  const char* bad;
};
// The position in this array is the range index passed to the layout header, so the rows must stay
// in the header's order.
constexpr std::array<Range, 7> kRanges = {{
    {MP_BST, 0, "BST code found in firmware!\r\n", "BST code is not correct!\r\n"},
    {MP_BLD, 1, "\r\nBLD code found in firmware!\r\n", "BLD code is not correct!\r\n"},
    {MP_PBA, 2, "\r\nPBA code found in firmware!\r\n", "PBA code is not correct!\r\n"},
    {MP_PRI, 3, "\r\nkernel image found in firmware!\r\n", "kernel code is not correct!\r\n"},
    {MP_RMD, 5, "\r\nramdisk found in firmware!\r\n", "ramdisk code is not correct!\r\n"},
    {MP_ROM, 6, "\r\nromfs found in firmware!\r\n", "romfs code is not correct!\r\n"},
    {MP_DSP, 7, "\r\nDSP microcode found in firmware!\r\n", "DSP code is not correct!\r\n"},
}};
constexpr const char* kReportName[8] = {"BST", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
// Eight partition words, then the report magic in word 8.
constexpr int kReportWords = 9;

using Report = std::array<std::uint32_t, kReportWords>;

void result_line(int r) {
  if (r == 0) {
    uart_puts("\r\n");
    uart_puts(fwprog_code_text(0));
    uart_puts("\r\n");
  } else {
    uart_puts("\r\nfailed: (");
    uart_puts(fwprog_code_text(r));
    uart_puts(")!\r\n");
  }
}

// Packs the size into the low 24 bits and the result's magnitude into the top byte: size 0x1234
// with -FW_CRC gives 0x03001234, and success leaves the top byte 0.
std::uint32_t report_word(std::uint32_t size, int r) {
  std::uint32_t code = static_cast<std::uint32_t>(r < 0 ? -r : r) & 0xff;
  return (size & 0xffffff) | code << 24;
}

void print_report(const Report& rep) {
  uart_puts("\r\n------ Report ------\r\n");
  for (int i = 0; i < 8; ++i) {
    std::uint32_t w = rep[static_cast<std::size_t>(i)];
    // A size of 0 marks a partition that was never attempted, so it gets no line.
    if ((w & 0xffffff) == 0) continue;
    uart_puts(kReportName[i]);
    uart_puts(":\t");
    // Below 0x1000000 the code byte is 0, which means success.
    uart_puts(w < 0x1000000u ? "success\r\n" : "*** FAILED! ***\r\n");
  }
}

// A partition's bytes must lie inside the image they came with: a header,
// and 256 + img_len bytes within [begin, end), end within the image. The
// length is checked before the CRC reads any of it.
bool extent_ok(std::uint32_t base, std::uint32_t begin, std::uint32_t end, std::uint32_t limit) {
  // The order matters: end < begin is ruled out before the unsigned subtraction, which would
  // otherwise wrap to a huge size.
  if (end > limit || end < begin || end - begin < part_header_t::kSize) return false;
  part_header_t h = fwprog_read_header(base + begin);
  // Summed in 64 bits because img_len is unchecked input: 0xffffff80 + 256 would wrap to 0x80 in
  // 32 bits and pass.
  return std::uint64_t{part_header_t::kSize} + h.img_len <= end - begin;
}

// Programs one present range; answers its result.
int program_range(const Range& r, std::uint32_t base, std::uint32_t begin, std::uint32_t end, std::uint32_t limit) {
  if (!extent_ok(base, begin, end, limit)) return -FW_LENGTH;
  fwprog_dump_header(base + begin);
  return fwprog_program_partition(r.id, base + begin, end - begin);
}

// Like program_range, but the boot mode decides first whether there is a place for the bootstrap.
// The -1 for other media has the same value as -FW_MAGIC and is reported with that text.
int program_bst(std::uint32_t mode, std::uint32_t base, std::uint32_t begin, std::uint32_t end, std::uint32_t limit) {
  if (mode & (kBootNand | kBootNor | kBootSpi)) {
    if (!extent_ok(base, begin, end, limit)) return -FW_LENGTH;
    fwprog_dump_header(base + begin);
    return fwprog_program_partition(MP_BST, base + begin, end - begin);
  }
  // Sector media would take the boot parameters here; the strapping never
  // selects one.
  return -1;
}
}  // namespace

// Since layout_offset is also the limit for the ranges, partition images must lie before the
// layout header.
int memfwprog_main(std::uint32_t base, std::uint32_t layout_offset) {
  const std::uint32_t mode = rct_get_boot_mode();
  rct_set_sd_clk();
  rct_reset_peripherals();
  flash_io_clear_mode_bit();
  uart_init();
  uart_puts("\x1b[4l\r\n\r\n");
  uart_puts("------------------------------------------------------\r\n");
  uart_puts("In-memory Firmware Flash Programming Utility\r\n");
  uart_puts("lumora dash camera: boot device programmer\r\n");
  uart_puts("------------------------------------------------------\r\n");
  rct_reset_peripherals();
  if (mode & kBootSpi) spi_init();
  if (mode & kBootNand) {
    nand_detect();
    nand_init();
  }

  // The DRAM copy of the report is rewritten after each range, so it is current even if a later
  // range never finishes.
  auto* area = static_cast<std::uint8_t*>(dram_span(kFwprogReport, 4 * kReportWords));
  mem_zero(area, 4 * kReportWords);
  Report rep{};
  rep[8] = kFwprogReportMagic;
  auto store = [&] {
    for (int i = 0; i < kReportWords; ++i) flash_le::put32(area + 4 * i, rep[static_cast<std::size_t>(i)]);
  };
  // Puts the magic in place with all eight partition words still 0, before any flash is written.
  store();

  const fwfile_header_t layout = fwfile_header_t::decode(
      static_cast<const std::uint8_t*>(dram_span(base + layout_offset, fwfile_header_t::kSize)));
  for (std::size_t i = 0; i < kRanges.size(); ++i) {
    const Range& r = kRanges[i];
    const int ri = static_cast<int>(i);
    if (!layout.present(ri)) continue;
    const std::uint32_t begin = layout.begin(ri), end = layout.end(ri);
    uart_puts(r.found);
    int result = r.id == MP_BST ? program_bst(mode, base, begin, end, layout_offset)
                                : program_range(r, base, begin, end, layout_offset);
    // The size is recorded for failures too, as print_report drops words whose size is 0.
    rep[static_cast<std::size_t>(r.word)] = report_word(end - begin, result);
    store();
    result_line(result);
  }
  print_report(rep);
  uart_puts("\r\n\t- Program Terminated -\r\n");
  return 0;
}

// Makes two passes: the first only checks ranges against the file length, and one bad range ends
// the call with nothing written. The second programs, and its failures appear in the report while
// the call still returns 0.
int bld_memfwprog(std::uint32_t image, std::uint32_t length) {
  const std::uint32_t mode = rct_get_boot_mode();
  uart_puts("\x1b[4l");
  // The layout header is the file's first bytes: a shorter file has none.
  if (length < fwfile_header_t::kSize) {
    uart_puts("firmware file too short!\r\n");
    return -1;
  }
  const fwfile_header_t layout =
      fwfile_header_t::decode(static_cast<const std::uint8_t*>(dram_span(image, fwfile_header_t::kSize)));
  int failures = 0;
  for (std::size_t i = 0; i < kRanges.size(); ++i) {
    const int ri = static_cast<int>(i);
    if (!layout.present(ri)) continue;
    const Range& r = kRanges[i];
    // Only the PBA line keeps its leading blank line here.
    const char* found = r.found;
    // Skips the two characters "\r\n"; the test on the first one is needed because the BST line
    // has no leading blank line.
    if (r.id != MP_PBA && found[0] == '\r') found += 2;
    uart_puts(found);
    // The bootstrap's range matters only where this flow would write it.
    if (r.id == MP_BST && !(mode & (kBootNand | kBootNor))) continue;
    // The file's start belongs to the layout header, so low offsets are refused. A range that ends
    // before it begins can get through here; the second pass refuses it by its wrapped size or in
    // extent_ok.
    if (layout.begin(ri) < part_header_t::kSize || layout.end(ri) > length) {
      uart_puts(r.bad);
      ++failures;
    }
  }
  if (failures > 0) return -failures;

  // Indexed by partition id; 0 admits no image. The size compared includes the 256-byte partition
  // header, so the 0x40000 of BLD leaves 0x3ff00 bytes for the body. The 0 for BST is not
  // consulted, as that id takes the other branch.
  static constexpr std::uint32_t kMax[kFwPartitions] = {0, 0, 0x40000, 0, 0x600000, 0, 0, 0x500000, 0x200000};
  Report rep{};
  rep[8] = kFwprogReportMagic;
  for (std::size_t i = 0; i < kRanges.size(); ++i) {
    const Range& r = kRanges[i];
    const int ri = static_cast<int>(i);
    if (!layout.present(ri)) continue;
    const std::uint32_t begin = layout.begin(ri), end = layout.end(ri), size = end - begin;
    int result;
    uart_puts(r.found);
    if (r.id == MP_BST) {
      result = program_bst(mode, image, begin, end, length);
    } else {
      if (r.id == MP_PBA || r.id == MP_RMD || size > kMax[r.id]) result = -FW_LENGTH;
      else result = program_range(r, image, begin, end, length);
    }
    rep[static_cast<std::size_t>(r.word)] = report_word(size, result);
    result_line(result);
  }
  print_report(rep);
  uart_puts("\r\n\t- Program Terminated -\r\n");
  return 0;
}

}  // namespace boot
