/*
 * Puts a checked image into its NAND partition and records it in the partition table. Data goes
 * out block by block: check the bad-block marks, erase, program each page, read it back and
 * compare. One shared loop serves two writers, which differ in how they treat a failing block. The
 * table is updated only after the data was written in full, so a failed write never gets a new
 * entry. Page and spare checks go through fixed DRAM scratch areas that each call overwrites, so
 * their contents must be used before the next NAND helper runs.
 */
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "boot/nand.h"
#include "boot/rct.h"
#include "soc/dram.h"

namespace boot {

namespace {
std::uint8_t* dram(std::uint32_t a, std::uint32_t n) { return static_cast<std::uint8_t*>(dram_span(a, n)); }

void print_block_line(const char* what, std::uint32_t block) {
  uart_puts(what);
  uart_putdec(block);
  uart_puts(">\r\n");
}

void print_page_failure(const char* what, std::uint32_t block, std::uint32_t page) {
  uart_puts(what);
  uart_putdec(block);
  uart_puts(", page ");
  uart_putdec(page);
  uart_puts(">\r\n");
}

// kMarking marks a failing block bad and moves its data to the next one. kBootstrap never marks:
// it still tries to program after a failed erase, and gives up at the first page failure.
enum class Writer { kMarking, kBootstrap };

// Programs one page from the image at pos and checks it; the last page is
// padded with 0xff rather than taken from whatever follows the image.
// 0, or 1 program / 2 read / 3 compare failure.
int write_page(std::uint32_t data, std::uint32_t len, std::uint32_t pos, std::uint32_t block, std::uint32_t page) {
  const std::uint32_t ps = nand_info().page_size;
  std::uint32_t src = data + pos;
  // Needs pos < len, or the unsigned difference wraps. With 2048-byte pages and len 5000, the page
  // at pos 4096 takes 904 image bytes and 1144 bytes of 0xff.
  if (len - pos < ps) {
    mem_fill(dram(kPadPage, ps), 0xff, ps);
    mem_copy(dram(kPadPage, ps), dram(data + pos, len - pos), len - pos);
    src = kPadPage;
  }
  if (nand_prog_pages(block, page, 1, src) < 0) return 1;
  // Reads into a different scratch page than the padded source, so the compare sees what the flash
  // returned and not the data just sent.
  if (nand_read_pages(block, page, 1, kPageScratch) < 0) return 2;
  return mem_compare(dram(src, ps), dram(kPageScratch, ps), ps) == 0 ? 0 : 3;
}

// Spreads the image over the good blocks in order. With 128 KB blocks, a 300 KB image needs three;
// if the second one fails under kMarking, the data ends up in blocks first, first + 2 and first +
// 3.
int write_nand(Writer kind, std::uint32_t data, std::uint32_t len, std::uint32_t first, std::uint32_t count,
               fwprog_progress_fn progress) {
  const nand_info_t& in = nand_info();
  // Image bytes held by finished blocks. It moves on only when a block succeeds, so the next block
  // repeats a failed block's data from its start.
  std::uint32_t committed = 0;
  bool complete = false;
  for (std::uint32_t block = first; block < first + count && !complete; ++block) {
    // Only result 1 skips the block. A block with marks just in pages 2 or 3 gives 2 and is erased
    // and tried again.
    if (fwprog_check_bad_block(block) == 1) {
      fwprog_print_bad_block(block, 1);
      continue;
    }
    if (nand_erase_block(block) < 0) {
      print_block_line("erase failed. <block ", block);
      if (kind == Writer::kBootstrap) {
        uart_puts("Try to program...\r\n");
      } else {
        uart_puts("Try next block...\r\n");
        // A block that can be neither used nor marked ends the whole write.
        if (fwprog_mark_bad_block(block) < 0) return -FW_PROGRAM;
        continue;
      }
    }
    std::uint32_t pos = committed;
    bool failed = false;
    for (std::uint32_t page = 0; page < in.pages_per_block && pos < len; ++page) {
      int r = write_page(data, len, pos, block, page);
      if (r != 0) {
        static const char* const kWhat[] = {"", "program failed. <block ", "read failed. <block ",
                                            "check failed. <block "};
        print_page_failure(kWhat[r], block, page);
        if (kind == Writer::kBootstrap) return -FW_PROGRAM;
        if (fwprog_mark_bad_block(block) < 0) return -FW_PROGRAM;
        failed = true;
        break;
      }
      pos += in.page_size;
    }
    if (failed) continue;
    // An empty image also completes here, after one usable block has been erased and no page
    // programmed.
    if (pos >= len) complete = true;
    if (progress != nullptr) {
      // The product is taken in 64 bits, since 32 would overflow beyond about 42 MB. Completion
      // forces 100 because pos runs past len when the last page is padded.
      std::uint32_t pct = complete || len == 0 ? 100 : static_cast<std::uint32_t>(std::uint64_t{pos} * 100 / len);
      progress(static_cast<int>(pct), 0);
    }
    committed = pos;
  }
  // Reached without completion when the range ran out of usable blocks.
  return complete ? 0 : -FW_PROGRAM;
}
}  // namespace

// Returns 0 for no mark in the first four pages, 1 for a mark in page 0 or 1, 2 for one in page 2
// or 3. The first marked page decides, and a block whose spare area can't be read counts as 1.
int fwprog_check_bad_block(std::uint32_t block) {
  const nand_info_t& in = nand_info();
  const std::uint32_t n = 4 * in.spare_size;
  if (nand_read_spare(block, 0, 4, kSpareScratch) < 0) {
    uart_puts("check bad block failed >> read spare data error.\r\n");
    return 1;
  }
  const std::uint8_t* s = dram(kSpareScratch, n);
  for (std::uint32_t page = 0; page < 4; ++page)
    if (s[page * in.spare_size + in.marker_offset()] != 0xff) return page < 2 ? 1 : 2;
  return 0;
}

// Here kind is a set of bits, and bit 0 wins if both are set.
void fwprog_print_bad_block(std::uint32_t block, int kind) {
  if (kind & 1) uart_puts("initial bad block. <block ");
  else if (kind & 2) uart_puts("late developed bad block. <block ");
  else uart_puts("other bad block. <block ");
  uart_putdec(block);
  uart_puts(">\r\n");
  uart_puts("Try next block...\r\n");
}

// Marks pages 2 and 3 and leaves 0 and 1 alone, which is how fwprog_check_bad_block can tell these
// blocks (2) from initially bad ones (1).
int fwprog_mark_bad_block(std::uint32_t block) {
  const nand_info_t& in = nand_info();
  const std::uint32_t ss = in.spare_size;
  // The read-back buffer starts 0x400 bytes on, so a spare area must not exceed that size or the
  // two would overlap.
  const std::uint32_t buf = kSpareScratch, back = kSpareScratch + 0x400;
  for (std::uint32_t page : {2u, 3u}) {
    // Programming NAND can only clear bits, so the 0xff bytes leave the rest of the spare area as
    // it was.
    mem_fill(dram(buf, ss), 0xff, ss);
    dram(buf, ss)[in.marker_offset()] = 0;
    int r = nand_prog_spare(block, page, 1, buf);
    if (r < 0) {
      uart_puts("mark bad block failed >> write spare data error.\r\n");
      return r;
    }
    r = nand_read_spare(block, page, 1, back);
    if (r < 0) {
      uart_puts("mark bad block failed >> read spare data error.\r\n");
      return r;
    }
    if (dram(back, ss)[in.marker_offset()] == 0xff) {
      uart_puts("mark bad block failed >> verify failed at block ");
      uart_putdec(block);
      uart_puts("\r\n");
      return -1;
    }
  }
  return 0;
}

int fwprog_write_nand(std::uint32_t data, std::uint32_t len, std::uint32_t first, std::uint32_t count,
                      fwprog_progress_fn progress) {
  return write_nand(Writer::kMarking, data, len, first, count, progress);
}

int fwprog_write_nand_bst(std::uint32_t data, std::uint32_t len, std::uint32_t first, std::uint32_t count,
                          fwprog_progress_fn progress) {
  return write_nand(Writer::kBootstrap, data, len, first, count, progress);
}

// Bad blocks are skipped and failing ones marked; only a failure to mark stops the run. With a
// count of 0 the loop, and its division by count, is never entered.
int fwprog_erase_unused_blocks(std::uint32_t first, std::uint32_t count, fwprog_progress_fn progress) {
  uart_puts("\r\n\nErase Unused Block in Flash!\r\nBegin:");
  uart_putdec(first);
  uart_puts(" End:");
  uart_putdec(first + count);
  uart_puts("\r\n");
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t block = first + i;
    if (fwprog_check_bad_block(block) == 1) {
      fwprog_print_bad_block(block, 1);
      continue;
    }
    if (nand_erase_block(block) < 0) {
      print_block_line("erase failed. <block ", block);
      uart_puts("Try next block...\r\n");
      if (fwprog_mark_bad_block(block) < 0) return -FW_PROGRAM;
      continue;
    }
    if (progress != nullptr) progress(static_cast<int>(std::uint64_t{i} * 100 / count), 0);
  }
  // The loop itself stops short of 100 (block 49 of 50 gives 98), and the 100 also resets the
  // state of fwprog_progress for the next run.
  if (progress != nullptr) progress(100, 0);
  return 0;
}

int fwprog_program_partition(int id, std::uint32_t hdr, std::uint32_t) {
  const std::uint32_t mode = rct_get_boot_mode();
  uart_puts("program ");
  uart_puts(fwprog_part_name(id));
  if (id == MP_BST && (mode & kBootSpi)) {
    uart_puts(" to PROM ...\r\n");
  } else if (mode & kBootMedia) {
    // The strapping never selects a sector medium; the programmer has no
    // writer for one.
    uart_puts(" to SDMMC ...\r\n");
    return -FW_MAGIC;
  } else if (mode & kBootNand) {
    uart_puts(" to NAND flash ...\r\n");
  } else {
    return -FW_MAGIC;
  }
  int r = fwprog_check_image(hdr);
  if (r < 0) return r;
  if (id == MP_BST && (mode & kBootSpi)) return -FW_MAGIC;

  const part_header_t h = fwprog_read_header(hdr);
  static constexpr std::uint32_t kLimit[kFwPartitions] = {2048, 0, 0x40000, 0, 0x600000, 0, 0, 0x500000, 0x200000};
  // Must come before kLimit and the partition array are indexed with id. The partition table is
  // refused because fwprog_set_ptb writes it.
  if (id < 0 || id >= kFwPartitions || id == MP_PTB) return -FW_MAGIC;
  // A limit of 0: the partition has no room on this flash for any image.
  if (kLimit[id] == 0 || h.img_len > kLimit[id]) {
    uart_puts(fwprog_part_name(id));
    if (id == MP_BST) {
      uart_puts(" length is bigger than 2048\r\n");
      uart_puts("It may be caused by nand and nor drivers compiled into bst at the same time\r\n");
    } else {
      uart_puts(" length is bigger than ");
      uart_puts(fwprog_part_name(id));
      uart_puts(" partition\r\n");
    }
    return -FW_LENGTH;
  }

  const nand_info_t& in = nand_info();
  const nand_part_t part = in.part[static_cast<std::size_t>(id)];
  const std::uint32_t data = hdr + part_header_t::kSize;
  if (id == MP_BST) {
    // Writing a bootstrap also wipes the prf blocks; the result is ignored, so a failed erase
    // there does not hold up the bootstrap.
    fwprog_erase_partition(MP_PRF);
    r = fwprog_write_nand_bst(data, h.img_len, part.first, part.count, fwprog_progress);
  } else {
    r = fwprog_write_nand(data, h.img_len, part.first, part.count, fwprog_progress);
    if (id == MP_DSP) {
      // Every block after the firmware, to the device's own last block.
      std::uint32_t from = part.first + part.count;
      std::uint32_t total = in.blocks();
      // The comparison keeps total - from from wrapping. The erase runs even if the DSP write
      // failed, and that earlier error is the one returned.
      int e = fwprog_erase_unused_blocks(from, total > from ? total - from : 0, fwprog_progress);
      if (r == 0) r = e;
    }
  }
  if (r != 0) return r;

  ptb_t table;
  // On failure the table is filled with 0xff, so the code carries on with a blank one and the
  // entries of other partitions are not kept.
  if (fwprog_get_ptb(&table) < 0) uart_puts("Can't get ptb, erase it\r\n");
  table.set_entry(id, ptb_entry_t::from_header(h));
  // Each successful write also resets these boot settings and the command line to their defaults,
  // whichever partition it was.
  ptb_dev_t dev = table.dev();
  dev.usbdl_mode = 0;
  dev.auto_boot = 1;
  ptb_dev_t::set_boot_cmdline(&dev, kDefaultCmdline);
  table.set_dev(dev);
  return fwprog_set_ptb(&table);
}

}  // namespace boot
