/*
 * Loads and stores the partition table, maps partition ids to NAND blocks and erases partitions.
 * Reading takes the first block of the table's partition that has no marks, reads without error
 * and isn't blank; writing repairs the table and hands it to the bootstrap writer. Both pass
 * through the same DRAM scratch area, so a caller's table lives in its own ptb_t. Erasing a
 * partition also rewrites the table, so that an erased firmware partition loses its entry.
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

// Stricter than fwprog_check_bad_block: a mark in any of the first four pages, or an unreadable
// spare area, rules the block out.
bool markers_clear(std::uint32_t block) {
  const nand_info_t& in = nand_info();
  if (nand_read_spare(block, 0, 4, kSpareScratch) < 0) {
    uart_puts("check bad block failed >> read spare data error.\r\n");
    return false;
  }
  const std::uint8_t* s = dram(kSpareScratch, 4 * in.spare_size);
  for (std::uint32_t p = 0; p < 4; ++p)
    if (s[p * in.spare_size + in.marker_offset()] != 0xff) return false;
  return true;
}
}  // namespace

int fwprog_get_ptb(ptb_t* table) {
  const std::uint32_t mode = rct_get_boot_mode();
  if (mode & kBootNand) {
    const nand_info_t& in = nand_info();
    const std::uint32_t pages = ptb_pages(in.page_size);
    // The pages are read whole, so their total, not just the table's size, has to fit the scratch
    // area.
    if (pages * in.page_size > kPtbScratchSize) {
      uart_puts("out of buf\n\r");
    } else {
      const nand_part_t part = in.part[MP_PTB];
      for (std::uint32_t block = part.first; block < part.first + part.count; ++block) {
        if (!markers_clear(block)) continue;
        bool ok = true;
        for (std::uint32_t p = 0; p < pages && ok; ++p)
          ok = nand_read_pages(block, p, 1, kPtbScratch + p * in.page_size) == 0;
        if (!ok) continue;
        // Erased pages read back clean: a block that was never written holds
        // no table (a written one always carries its magics).
        const std::uint8_t* got = dram(kPtbScratch, ptb_t::kSize);
        bool blank = true;
        for (std::size_t i = 0; i < ptb_t::kSize && blank; ++i) blank = got[i] == 0xff;
        if (blank) continue;
        mem_copy(table->raw.data(), got, ptb_t::kSize);
        return 0;
      }
    }
  }
  uart_puts("Get ptb failed\r\n");
  // Callers go on after a failure, so they must find a defined, blank table here and not
  // uninitialised bytes.
  table->raw.fill(0xff);
  return -FW_GET_PTB;
}

// Repairs the caller's table in place, so the caller sees the changes too.
int fwprog_set_ptb(ptb_t* table) {
  table->repair();
  mem_zero(dram(kPtbScratch, kPtbScratchSize), kPtbScratchSize);
  mem_copy(dram(kPtbScratch, ptb_t::kSize), table->raw.data(), ptb_t::kSize);
  int r = -1;
  if (rct_get_boot_mode() & kBootNand) {
    const nand_part_t part = nand_info().part[MP_PTB];
    // This writer never marks blocks bad and stops at the first page failure. The null progress
    // keeps table updates from printing percentages.
    r = fwprog_write_nand_bst(kPtbScratch, ptb_t::kSize, part.first, part.count, nullptr);
  }
  if (r >= 0) return r;
  uart_puts("Set ptb failed\r\n");
  return -FW_SET_PTB;
}

bool fwprog_nand_range(int id, std::uint32_t* first, std::uint32_t* count) {
  const nand_info_t& in = nand_info();
  if (id >= 0 && id < kFwPartitions) {
    *first = in.part[static_cast<std::size_t>(id)].first;
    *count = in.part[static_cast<std::size_t>(id)].count;
    return true;
  }
  if (id == kIdAll) {
    *first = 0;
    *count = in.blocks();
    return true;
  }
  int row;
  switch (id) {
    case MP_RAW: row = NP_RAW; break;
    case MP_STG: row = NP_STG; break;
    case MP_PRF: row = NP_PREF; break;
    case MP_CAL: row = NP_CALIB; break;
    default: return false;
  }
  // Adding up the block counts gives the end of the firmware area only if its partitions lie back
  // to back from block 0; the media rows are laid out from there.
  std::uint32_t fw_end = 0;
  for (const nand_part_t& p : in.part) fw_end += p.count;
  nand_media_layout_t L = nand_layout_media(fw_end, in.blocks(), in.block_bytes());
  if (L.out_of_space) uart_puts("NAND is out of space for partitinos\r\n");
  // Only the blocks the row owns: a row that does not fit owns none, so
  // nothing of its neighbours (or past the device) is erased.
  const nand_layout_part_t owned = nand_media_owned(L, row);
  *first = owned.first;
  *count = owned.blocks;
  return true;
}

int fwprog_erase_partition(int id) {
  uart_puts("erase ");
  uart_puts(fwprog_part_name(id));
  uart_puts(" ... \r\n");
  std::uint32_t first = 0, count = 0;
  // On a boot mode other than NAND the range is never looked up, and an unknown id gives the same
  // -1.
  if (!(rct_get_boot_mode() & kBootNand) || !fwprog_nand_range(id, &first, &count)) return -1;
  int outcome = 0;
  for (std::uint32_t block = first; block < first + count; ++block) {
    if (fwprog_check_bad_block(block) == 1) {
      fwprog_print_bad_block(block, 1);
      outcome = 0;
      continue;
    }
    outcome = nand_erase_block(block);
    if (outcome < 0) {
      uart_puts(" failed! <block ");
      uart_putdec(block);
      uart_puts(">\r\n");
    }
  }
  if (outcome >= 0) {
    ptb_t table;
    if (fwprog_get_ptb(&table) < 0) uart_puts("Can't get ptb, erase it\r\n");
    // Only firmware partitions have an entry to clear; for media ids the table is written back
    // without that step. After the table's own partition is erased, the read above finds nothing
    // and a fresh table is written.
    if (id == MP_BST || (id >= MP_BLD && id < kFwPartitions)) {
      int off = ptb_entry_offset(id);
      for (std::size_t i = 0; i < ptb_entry_t::kSize; ++i) table.raw[static_cast<std::size_t>(off) + i] = 0xff;
    }
    // A failed table update is only printed; the return value still speaks for the erase.
    if (fwprog_set_ptb(&table) < 0) uart_puts("unable to update PTB!\r\n");
    uart_puts("done\r\n");
  }
  return outcome;
}

}  // namespace boot
