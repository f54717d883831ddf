// NAND diagnostics of `diag nand`: read, program, erase and verify sweeps,
// the reclaim of blocks marked bad and the CRC check of the partition
// images; `diag nor verify` has no NOR to test.
#include <array>
#include <cstdint>

#include "boot/bld.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/nand.h"
#include "soc/barecpu.h"
#include "soc/dram.h"

namespace boot {

namespace {

// Exercises NAND blocks through a fixed DRAM scratch area and reports on the console. The read,
// program and erase sweeps cover the storage blocks behind the partitions, while verify and
// reclaim can also reach the partitions and destroy what the tested blocks hold. Those two share
// one cycle: erase, program, read back, erase, spare bytes, erase, then compare in DRAM, and a
// block that fails is marked. The partition check just reads, running a CRC over each image. A key
// press ends a sweep between blocks, or between passes of the partition check.
constexpr std::uint32_t kScratch = 0xc0100000u;

struct Areas {
  std::uint32_t data, back, spare, spare_back;
  std::uint32_t block_bytes, spare_bytes;
};

// Places the four areas back to back. With 0x20000-byte blocks and 64 pages of 64 spare bytes,
// data is at 0xc0100000, back at 0xc0120000, spare at 0xc0140000 and spare_back at 0xc0141000.
// Both spare areas hold a whole block's spare bytes.
Areas areas() {
  const nand_info_t& in = nand_info();
  Areas a{};
  a.block_bytes = in.block_bytes();
  a.spare_bytes = in.pages_per_block * in.spare_size;
  a.data = kScratch;
  a.back = kScratch + a.block_bytes;
  a.spare = kScratch + 2 * a.block_bytes;
  a.spare_back = a.spare + a.spare_bytes;
  return a;
}

std::uint8_t* bytes(std::uint32_t addr, std::uint32_t n) { return static_cast<std::uint8_t*>(dram_span(addr, n)); }

// The C library's example generator, the one the test data comes from.
std::uint32_t g_seed = 1;
// Yields 0 to 32767. The seed carries over from one call to the next, so repeated tests in a run
// get different data.
int next_rand() {
  g_seed = g_seed * 1103515245u + 12345u;
  return static_cast<int>((g_seed / 65536u) % 32768u);
}
void fill_random(std::uint32_t addr, std::uint32_t n) {
  std::uint8_t* p = bytes(addr, n);
  // Dividing by 256 leaves 0 to 127. From seed 1 the first number is 16838, which gives the byte
  // 65.
  for (std::uint32_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(next_rand() / 256);
}

// Adds up the partition sizes, which is the first block behind them as long as they lie back to
// back from block 0.
std::uint32_t first_storage_block() {
  std::uint32_t n = 0;
  for (const nand_part_t& p : nand_info().part) n += p.count;
  return n;
}

// A key ends a sweep; it is taken.
bool key_pressed() {
  // A stopping run counts as a key press, so the sweep loops end without waiting for input.
  if (bare_run_stopping()) return true;
  if (!uart_rx_ready()) return false;
  (void)uart_try_getc();
  return true;
}

void sweep_start() {
  uart_puts("running nand stress test ...\r\n");
  uart_puts("press any key to terminate!\r\n");
}

void progress(std::uint32_t i, std::uint32_t total) {
  uart_puts(".");
  // Every sixteenth dot is followed by the position: i = 31 of 64 prints 31/64 and 48%. The
  // closing carriage return lets the next dots overwrite the line, and the 64-bit product keeps i
  // * 100 from overflowing.
  if (i % 16 != 15) return;
  uart_puts(" ");
  uart_putdec(i);
  uart_puts("/");
  uart_putdec(total);
  uart_puts(" (");
  uart_putdec(total == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{i} * 100 / total));
  uart_puts("%)\t\t\r");
}

void failed_at(std::uint32_t block) {
  uart_puts("\r\nfailed at block ");
  uart_putdec(block);
  uart_puts("\r\n");
}

bool is(const char* a, const char* b) { return str_compare(a, b) == 0; }

// Initial and other bad blocks are left alone (late ones are tested).
bool skipped(std::uint32_t block) {
  const int kind = fwprog_check_bad_block(block);
  // The bits are those diag_nand_reclaim selects by: 1 initial, 2 late, 4 other. A kind of 2 is
  // therefore tested, while 1, 4 or any mix with them is reported and skipped.
  if ((kind & 5) == 0) return false;
  fwprog_print_bad_block(block, kind);
  return true;
}

std::uint32_t differences(std::uint32_t a, std::uint32_t b, std::uint32_t n) {
  const std::uint8_t* x = bytes(a, n);
  const std::uint8_t* y = bytes(b, n);
  std::uint32_t d = 0;
  for (std::uint32_t i = 0; i < n; ++i) d += x[i] != y[i];
  return d;
}

// The spare bytes of every page programmed from the spare test area and
// read back; 1 for a program failure, 2 for a read failure.
int spare_round(std::uint32_t block, const Areas& a) {
  // Needs a freshly erased block. It stops at the first failure and compares nothing: the caller
  // checks spare against spare_back afterwards.
  const nand_info_t& in = nand_info();
  for (std::uint32_t p = 0; p < in.pages_per_block; ++p) {
    if (nand_prog_spare(block, p, 1, a.spare + p * in.spare_size) < 0) return 1;
    if (nand_read_spare(block, p, 1, a.spare_back + p * in.spare_size) < 0) return 2;
  }
  return 0;
}

}  // namespace

// Tests whether blocks can be read, not what they hold: the data lands in the back area and is not
// compared. Blocks marked bad are read too.
void diag_nand_read() {
  const Areas a = areas();
  const std::uint32_t first = first_storage_block(), total = nand_info().blocks();
  sweep_start();
  for (std::uint32_t b = first, i = 0; b < total; ++b, ++i) {
    if (key_pressed()) break;
    if (nand_read_block_raw(b, a.block_bytes, a.back, 1) < 0) failed_at(b);
    progress(i, total - first);
  }
  uart_puts("\r\ndone!\r\n");
}

void diag_nand_prog() {
  const Areas a = areas();
  const std::uint32_t first = first_storage_block(), total = nand_info().blocks();
  std::uint8_t* p = bytes(a.data, a.block_bytes);
  // The pattern counts 0 to 255 and repeats. No erase precedes the programming, which can only
  // turn 1 bits into 0, so the pattern arrives intact only on erased blocks.
  for (std::uint32_t i = 0; i < a.block_bytes; ++i) p[i] = static_cast<std::uint8_t>(i);
  sweep_start();
  uart_puts("\r\nstart to program blocks\r\n");
  for (std::uint32_t b = first, i = 0; b < total; ++b, ++i) {
    if (key_pressed()) break;
    if (nand_prog_block_raw(b, a.block_bytes, a.data, 1) < 0) failed_at(b);
    progress(i, total - first);
  }
  uart_puts("\r\ndone!\r\n");
}

void diag_nand_erase(const char* end_block) {
  const std::uint32_t first = first_storage_block(), total = nand_info().blocks();
  std::uint32_t end = 0;
  // A typing slip is no request for the whole storage area.
  if (parse_number(end_block, &end) != 0) {
    uart_puts("invalid end block!\r\n");
    return;
  }
  // The end is exclusive, so total itself is allowed, and 0 stands for it. With storage starting
  // at 100, an end of 110 erases blocks 100 to 109.
  if (end > total) {
    uart_puts("end block out of range!\r\n");
    return;
  }
  if (end == 0) end = total;
  // An end not above the storage area's start leaves nothing to erase.
  if (end <= first) return;
  const std::uint32_t count = end - first;
  sweep_start();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t b = first + i;
    if (key_pressed()) break;
    if (skipped(b)) continue;
    if (nand_erase_block(b) < 0) failed_at(b);
    progress(i, count);
  }
  uart_puts("\r\ndone!\r\n");
}

// Returns the number of bad blocks, counting those skipped for their mark as well as those that
// fail now. An unknown area word returns 0 before anything is touched.
int diag_nand_verify(const char* area, const char* ecc_word) {
  const std::uint32_t first = first_storage_block(), total = nand_info().blocks();
  std::uint32_t from = 0, to = 0;
  // The range is half-open, and an empty word means storage. The boot and all ranges start at
  // block 0 and so erase the partitions.
  if (area[0] == '\0' || is(area, "storage")) from = first, to = total;
  else if (is(area, "boot")) from = 0, to = first;
  else if (is(area, "all")) from = 0, to = total;
  else return 0;
  const int ecc = is(ecc_word, "no_ecc") ? 0 : 1;
  const Areas a = areas();
  fill_random(a.data, a.block_bytes);
  fill_random(a.spare, a.spare_bytes);
  sweep_start();
  int bad = 0;
  for (std::uint32_t b = from; b < to; ++b) {
    if (key_pressed()) break;
    if (skipped(b)) {
      ++bad;
      continue;
    }
    const char* fault = nullptr;
    std::uint32_t diff = 0;
    // The first failing step ends the chain. The erase before spare_round gives it blank pages,
    // and the last one leaves the block empty. The comparison can wait until then because both
    // copies are in DRAM; the spare areas are compared only if the main data matched, so diff
    // counts bytes of one area.
    if (nand_erase_block(b) < 0) fault = "\r\nnand_erase_block failed\r\n";
    else if (nand_prog_block_raw(b, a.block_bytes, a.data, ecc) < 0) fault = "\r\nnand_prog_block failed\r\n";
    else if (nand_read_block_raw(b, a.block_bytes, a.back, ecc) < 0) fault = "\r\nnand_read_block failed\r\n";
    else if (nand_erase_block(b) < 0) fault = "\r\nnand_erase_block failed\r\n";
    else if (int r = spare_round(b, a); r != 0)
      fault = r == 1 ? "\r\nnand_prog_block failed\r\n" : "\r\nnand_read_block failed\r\n";
    else if (nand_erase_block(b) < 0) fault = "\r\nnand_erase_block failed\r\n";
    else if ((diff = differences(a.data, a.back, a.block_bytes)) == 0)
      diff = differences(a.spare, a.spare_back, a.spare_bytes);
    // After a failed step diff is still 0, so both must be tested before the block passes.
    if (fault == nullptr && diff == 0) {
      progress(b - from, to - from);
      continue;
    }
    nand_verify_bad_mark(b);
    if (fault != nullptr) {
      uart_puts(fault);
    } else {
      uart_puts("\r\nnand verify data error count ");
      uart_putdec(diff);
    }
    failed_at(b);
    ++bad;
  }
  uart_puts("\r\ntotal bad blocks: ");
  uart_putdec(static_cast<std::uint32_t>(bad));
  uart_puts("\r\n");
  uart_puts("\r\ndone!\r\n");
  return bad;
}

void diag_nand_reclaim(const char* kind) {
  // One bit for each kind of bad block, combined to 7 for all. An unknown word returns before any
  // block is erased.
  int mask = 0;
  if (is(kind, "init")) mask = 1;
  else if (is(kind, "late")) mask = 2;
  else if (is(kind, "other")) mask = 4;
  else if (is(kind, "all")) mask = 7;
  else return;
  const nand_info_t& in = nand_info();
  const Areas a = areas();
  fill_random(a.data, a.block_bytes);
  fill_random(a.spare, a.spare_bytes);
  uart_puts("\r\n Start to reclaim bad blocks...\r\n");
  for (std::uint32_t b = 0; b < in.blocks(); ++b) {
    if (key_pressed()) break;
    // A block qualifies if it has at least one selected bit: with late, kind 3 is tried and kind 1
    // is left alone. Good blocks, kind 0, match no mask and keep their data.
    if ((fwprog_check_bad_block(b) & mask) == 0) continue;
    const char* fault = nullptr;
    std::uint32_t diff = 0;
    if (nand_erase_block(b) < 0) fault = "nand_erase_block failed\r\n";
    else if (nand_prog_pages(b, 0, in.pages_per_block, a.data) < 0) fault = "nand_prog_pages failed\r\n";
    else if (nand_read_pages(b, 0, in.pages_per_block, a.back) < 0) fault = "and_read_pages failed\r\n";
    else if (nand_erase_block(b) < 0) fault = "nand_erase_block failed\r\n";
    else if (int r = spare_round(b, a); r != 0) fault = r == 1 ? "nand_prog_spare failed\r\n" : "nand_read_spare failed\r\n";
    else if (nand_erase_block(b) < 0) fault = "nand_erase_block failed\r\n";
    else if ((diff = differences(a.data, a.back, a.block_bytes)) == 0)
      diff = differences(a.spare, a.spare_back, a.spare_bytes);
    if (fault == nullptr && diff == 0) {
      // The last erase took the bad-block marks with it.
      uart_puts("block ");
      uart_putdec(b);
      uart_puts(" is a good block\r\n");
      continue;
    }
    // The trial may already have erased the old mark, so a failing block is marked again;
    // otherwise it would pass for good later.
    fwprog_mark_bad_block(b);
    if (fault != nullptr) {
      uart_puts(fault);
    } else {
      uart_puts("nand verify data error count\r\n");
      uart_putdec(diff);
    }
    uart_puts("\r\nblock ");
    uart_putdec(b);
    uart_puts(" is a bad block\r\n");
  }
  uart_puts("done!\r\n");
}

namespace {

struct PartName {
  const char* name;
  int id;
};
constexpr std::array<PartName, 8> kParts = {{{"bst", MP_BST},
                                             {"bld", MP_BLD},
                                             {"pba", MP_PBA},
                                             {"pri", MP_PRI},
                                             {"bak", MP_BAK},
                                             {"rmd", MP_RMD},
                                             {"rom", MP_ROM},
                                             {"dsp", MP_DSP}}};

// An erased entry reads as all ones, so that length means no image, just as 0 does.
bool has_image(const ptb_entry_t& e) { return e.img_len != 0 && e.img_len != 0xffffffffu; }

}  // namespace

// Returns 0 only if the CRC matches. A missing image, a wrong magic, an unknown name, a failed
// read and running out of blocks all give -1.
int nand_verify_part_image(const ptb_entry_t& entry, const char* name) {
  if (!has_image(entry) || entry.magic != kPtbEntryMagic) return -1;
  int id = -1;
  for (const PartName& p : kParts)
    if (is(p.name, name)) id = p.id;
  if (id < 0) return -1;
  const nand_info_t& in = nand_info();
  std::uint32_t block = in.part[static_cast<std::size_t>(id)].first;
  std::uint32_t left = entry.img_len;
  std::uint32_t crc = 0xffffffffu;
  std::uint32_t page = 0;
  while (left > 0) {
    // Bad blocks are looked for only on entering a block, and here any kind is passed over, late
    // ones included. If block 11 is bad, an image that fills block 10 goes on in block 12.
    if (page == 0) {
      while (block < in.blocks() && fwprog_check_bad_block(block) != 0) ++block;
      if (block >= in.blocks()) return -1;
    }
    if (nand_read_page_desc(block, page, kScratch) < 0) return -1;
    // The last page counts only up to the image's end: 5000 bytes in 2048-byte pages are taken as
    // 2048, 2048 and 904.
    const std::uint32_t n = left < in.page_size ? left : in.page_size;
    crc = crc32_update(crc, bytes(kScratch, n), n);
    left -= n;
    if (++page == in.pages_per_block) {
      page = 0;
      ++block;
    }
  }
  return ~crc == entry.crc32 ? 0 : -1;
}

void diag_nand_part(const char* name, const char* count) {
  ptb_t table;
  if (fwprog_get_ptb(&table) < 0) return;
  // These arrays share the index of kParts. A partition without an image is left out of the
  // report, while one with an image but a wrong entry magic is taken and counted as failed.
  std::array<bool, kParts.size()> taking{};
  std::array<std::uint32_t, kParts.size()> good{}, failed{};
  for (std::size_t i = 0; i < kParts.size(); ++i)
    taking[i] = (is(name, "all") || is(name, kParts[i].name)) && has_image(table.entry(kParts[i].id));
  std::uint32_t passes = 0;
  // An empty or unreadable count means no passes, and the totals are then printed as zeros.
  if (count[0] != '\0' && parse_number(count, &passes) != 0) passes = 0;
  sweep_start();
  std::uint32_t done = 0;
  for (; done < passes; ++done) {
    // Keys are looked at between passes, so done counts whole passes and, for each partition
    // taken, success and failure add up to it.
    if (key_pressed()) break;
    for (std::size_t i = 0; i < kParts.size(); ++i) {
      if (!taking[i]) continue;
      if (nand_verify_part_image(table.entry(kParts[i].id), kParts[i].name) == 0) ++good[i];
      else ++failed[i];
    }
    progress(done, passes);
  }
  uart_puts("\r\nTotal:\t");
  uart_putdec(done);
  for (std::size_t i = 0; i < kParts.size(); ++i) {
    if (!taking[i]) continue;
    uart_puts("\r\n");
    uart_puts(kParts[i].name);
    uart_puts("\tSuccess: ");
    uart_putdec(good[i]);
    uart_puts("\tFailed: ");
    uart_putdec(failed[i]);
  }
  uart_puts("\r\ndone\r\n");
}

void diag_nor_verify() { uart_puts("NOR disabled!\r\n"); }

}  // namespace boot
