// The partition table: one 2048-byte block at the start of the first good
// block of the ptb partition, read and written whole. Also the NAND image
// writer that puts an in-memory image into the first good blocks of a range.
#include <algorithm>
#include <cstring>

#include "fw_buf.h"
#include "storage/fwprog.h"
#include "storage/nand.h"
#include "storage/nor.h"
#include "storage/sdsm.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/ptb.h"

namespace {

using fwbuf::AlignedBuf;

constexpr UW kBootNand = 1u;
constexpr UW kBootNor = 2u;
constexpr UW kBootSm = 0xf0u;


// Walks the ptb blocks in order and takes the first one that is good, reads without error and is
// not erased. out is written only on success; -11 means no buffer, -7 no usable table.
int nand_table_read(UB* out) {
  nand_host_t* h = nand_get_host();
  if (h == nullptr || !h->known || h->page_size == 0) return -7;
  const UW ps = h->page_size;
  // A 512-byte page gives 4 pages; a 4096-byte page gives 1, of which only the first 2048 bytes
  // are used.
  const UW pages = ptb_pages(ps);
  AlignedBuf buf(pages * ps);
  if (!buf.ok()) return -11;
  const fw_pair_t r = fwprog_nand_pair(MP_PTB);
  for (UW b = r.first; b < r.first + r.count; ++b) {
    if (nand_is_bad_block(b) != 0) continue;
    if (nand_read_pages(b, 0, pages, buf.data(), NAND_AREA_MAIN_ECC) != 0) continue;
    // An erased block reads without error but holds no table.
    if (std::all_of(buf.data(), buf.data() + ptb_t::kSize, [](UB v) { return v == 0xff; })) continue;
    std::memcpy(out, buf.data(), ptb_t::kSize);
    return 0;
  }
  return -7;
}

}  // namespace

void fwprog_report_bad_block(UW block, INT kind) {
  if (kind & 1) printk("Initial bad block. <block %d>", static_cast<int>(block));
  else if (kind & 2) printk("Late developed bad block. <block %d>", static_cast<int>(block));
  else printk("Other bad block. <block %d>", static_cast<int>(block));
}

// Fills one good block after another, reading each page back before offset moves on. Answers 0
// once offset reaches length, and -6 when the range runs out first or no known NAND host is there.
INT fwprog_write_nand_image(const void* image, UW length, UW first, UW count, fwprog_progress_cb cb, void* arg) {
  nand_host_t* h = nand_get_host();
  if (h == nullptr || !h->known) return -6;
  const UW ps = h->page_size;
  const UW ppb = h->pages_per_block;
  AlignedBuf back((length + 2047) / 2048 * 2048 + ps);
  AlignedBuf page(ps);
  if (!back.ok() || !page.ok()) return -11;
  const auto* img = static_cast<const UB*>(image);
  UW offset = 0;
  for (UW b = first; b < first + count && offset < length; ++b) {
    INT s = nand_is_bad_block(b);
    // Bits 0 and 2 rule a block out; a state of 2 alone still goes on to the erase.
    if (s & 5) {
      fwprog_report_bad_block(b, s);
      printk("Try next block...");
      continue;
    }
    // A failed block is given up whole, so its data must go again from here. With 64 pages of 2048
    // bytes, a failure at page 10 of the second block takes offset from 151552 back to 131072.
    const UW start = offset;
    bool failed = false;
    if (nand_erase_block(b) != 0) {
      printk("erase failed. <block %d>", static_cast<int>(b));
      printk("Try next block...");
      failed = true;
    }
    for (UW p = 0; !failed && p < ppb && offset < length; ++p) {
      // The last page is padded with 0xff, never with what follows the image.
      const UW n = std::min(ps, length - offset);
      std::memset(page.data(), 0xff, ps);
      std::memcpy(page.data(), img + offset, n);
      if (nand_prog_pages(b, p, 1, page.data(), NAND_AREA_MAIN_ECC) != 0) {
        printk("program failed. <block %d, page %d>", static_cast<int>(b), static_cast<int>(p));
        failed = true;
      } else if (nand_read_pages(b, p, 1, back.data(), NAND_AREA_MAIN_ECC) != 0) {
        printk("read failed. <block %d, page %d>", static_cast<int>(b), static_cast<int>(p));
        failed = true;
      } else if (mem_compare_report(page.data(), back.data(), ps) != 0) {
        printk("check failed. <block %d, page %d>", static_cast<int>(b), static_cast<int>(p));
        failed = true;
      } else {
        offset += n;
      }
    }
    if (failed) {
      offset = start;
      // The mark keeps nand_table_read, which stops at the first good block with data, from
      // picking up a half-written table. If marking fails, the write ends here instead of trying
      // the next block.
      if (nand_is_bad_block(b) == 0 && nand_mark_bad_blk(b) != 0) {
        printk("Mark bad block failed while program firmware");
        return -6;
      }
      continue;
    }
    // Runs once per finished block. The product is taken in 64 bits because offset * 100 passes 32
    // bits from 42949673 bytes on.
    if (cb) cb(static_cast<INT>(static_cast<std::uint64_t>(offset) * 100 / (length ? length : 1)), arg);
  }
  return offset >= length ? 0 : -6;
}

// NAND comes before NOR, and NOR before sector media, when several flags are set. table must hold
// 2048 bytes. It is left alone on -11 (no memory) and -1 (no source), and filled with 0xff on -7.
int ptb_read_table(std::uint8_t* table) {
  const UW flags = get_boot_config();
  int r;
  UW nor_unit = 0;
  if (flags & kBootNand) {
    r = nand_table_read(table);
  } else if ((flags & kBootNor) && nor_unit_ops.unit_size(&nor_unit) == 0) {
    // The first 2048 bytes of the ptb range.
    AlignedBuf buf(ptb_t::kSize);
    if (!buf.ok()) return -11;
    r = nor_unit_ops.read(fwprog_nor_layout[8 + 2 * MP_PTB], buf.data(), ptb_t::kSize) == 0 ? 0 : -7;
    if (r == 0) std::memcpy(table, buf.data(), ptb_t::kSize);
  } else if (flags & kBootSm) {
    AlignedBuf buf(ptb_t::kSize);
    if (!buf.ok()) return -11;
    r = sm_part_read(MP_PTB, buf.data(), 0, ptb_t::kSize / 512) == 0 ? 0 : -7;
    if (r == 0) std::memcpy(table, buf.data(), ptb_t::kSize);
  } else {
    // NOR without a registered device (this board) answers as no boot device.
    printk("Unknow boot source.");
    return -1;
  }
  if (r == -11) return r;
  if (r != 0) {
    printk("Get ptb failed");
    // With 0xff in place of each magic, ptb_t::repair would reset the boot environment and all
    // eight entries, so stale bytes cannot pass as a table.
    std::memset(table, 0xff, ptb_t::kSize);
    return -7;
  }
  return 0;
}

// table is both input and output: repairs are copied back before the flash is touched, so they
// stay there even when the write then fails.
int ptb_write_table(std::uint8_t* table) {
  AlignedBuf buf(ptb_t::kSize);
  if (!buf.ok()) {
    printk("Set ptb failed");
    return -11;
  }
  ptb_t t;
  std::memcpy(t.raw.data(), table, ptb_t::kSize);
  t.repair();
  std::memcpy(table, t.raw.data(), ptb_t::kSize);  // the caller sees the repairs
  std::memcpy(buf.data(), t.raw.data(), ptb_t::kSize);
  const UW flags = get_boot_config();
  // Stays -8 when neither branch below runs, as on a NOR-only boot.
  INT r = -8;
  if (flags & kBootNand) {
    const fw_pair_t p = fwprog_nand_pair(MP_PTB);
    r = fwprog_write_nand_image(buf.data(), ptb_t::kSize, p.first, p.count, nullptr, nullptr);
  } else if (flags & kBootSm) {
    r = sm_part_write(MP_PTB, buf.data(), 0, ptb_t::kSize / 512);
  }
  if (r != 0) {
    printk("Set ptb failed");
    return -8;
  }
  return 0;
}

void ptb_register(void) { sys_set_ptb_backend(ptb_read_table, ptb_write_table); }
