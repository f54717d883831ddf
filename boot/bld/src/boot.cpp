/*
 * Loads images listed in the flash partition table into DRAM and hands the processor to them. The
 * boot mode picks the medium, bld_load_partition() checks a table entry and its target range, and
 * the image is then read straight to its address or, when it is gzip, through a scratch area and
 * bld_inflate(). bld_boot() loads the RMD, the ROM and then the PRI image, whose failure alone
 * ends the boot once the table is read, and bld_start_main() stops Ethernet and writes the tag
 * list before the jump. bld_boot_bios() takes the same path for the PBA image but passes no tags.
 */
#include <zlib.h>

#include "boot/bld.h"
#include "boot/eth.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "boot/nand.h"
#include "boot/rct.h"
#include "boot/sdmmc.h"
#include "soc/dram.h"

namespace boot {

namespace {

// A null result covers both an id outside 0..8 and the unnamed slot 1, so bld_load_partition()
// refuses either with one test.
const char* part_name(int id) {
  static const char* const names[] = {"BST", nullptr, "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
  return id >= 0 && id <= 8 ? names[id] : nullptr;
}

// A load may only write inside [lo, end): the boot loader's own image,
// records and scratch lie below, the compressed scratch above.
bool inside(std::uint32_t addr, std::uint32_t len, std::uint32_t lo, std::uint32_t end) {
  // The order matters: end - addr cannot wrap once addr <= end holds, and comparing len with the
  // room left avoids addr + len, which could overflow. With addr 0xfffffff0 and len 0x20 that sum
  // would wrap to 0x10 and look small.
  return addr >= lo && addr <= end && len <= end - addr;
}

// Gives 0 on success, not a length. A bad block uses up a block of the partition but does not
// advance done, so the next good block supplies the same part of the image: three blocks of data
// in a five-block partition survive two bad ones.
int nand_reader(int id, std::uint32_t dst, std::uint32_t len) {
  if (id == MP_PTB) return 0;
  const nand_info_t& in = nand_info();
  const nand_part_t part = in.part[static_cast<std::size_t>(id)];
  const std::uint32_t ps = in.page_size;
  std::uint32_t done = 0;
  for (std::uint32_t block = part.first; block < part.first + part.count && done < len; ++block) {
    if (fwprog_check_bad_block(block) != 0) {
      // Said whatever the loader goes on to do: a block that went bad after
      // the image was written shifts the rest of the image by a block.
      uart_puts(part_name(id));
      uart_puts(": skipped bad block ");
      uart_putdec(block);
      uart_puts("\r\n");
      continue;
    }
    // With 2048-byte pages and 131072-byte blocks, a len of 300000 takes two full blocks and then
    // 37856 bytes: 18 whole pages (36864) and 992 bytes of a last page.
    const std::uint32_t take = len - done < in.block_bytes() ? len - done : in.block_bytes();
    const std::uint32_t whole = take / ps;
    int r = whole ? nand_read_pages(block, 0, whole, dst + done) : 0;
    if (r == 0 && take % ps) {
      // The partial page is read whole into scratch and only its used bytes are copied, so nothing
      // past dst + len is overwritten; the range check before the read covered len bytes, not
      // whole pages.
      r = nand_read_pages(block, whole, 1, kPageScratch);
      if (r == 0) mem_copy(dram_span(dst + done + whole * ps, take % ps), dram_span(kPageScratch, take % ps), take % ps);
    }
    if (r < 0) {
      uart_puts("failed!\r\n");
      return r;
    }
    done += take;
  }
  // The range ran out of good blocks first: part of the image is missing.
  if (done < len) {
    uart_puts("failed!\r\n");
    return -1;
  }
  return 0;
}

int sector_reader(int id, std::uint32_t dst, std::uint32_t len) {
  const sm_part_t* part = sm_get_part(id);
  int r = part ? sm_read_bytes(part->first, dst, len) : -1;
  if (r < 0) uart_puts("failed!\r\n");
  return r;
}

int read_image(int media, int id, std::uint32_t dst, std::uint32_t len) {
  if (media == BLD_NAND) return nand_reader(id, dst, len);
  if (media == BLD_SM) return sector_reader(id, dst, len);
  return -1;
}

// The sector media bits are tested first, so they win when the mode also has NAND bits set.
int boot_media() {
  const std::uint32_t mode = rct_get_boot_mode();
  if (mode & kBootMedia) return BLD_SM;
  if (mode & kBootNand) return BLD_NAND;
  return -1;
}

// Each line shows the first block and the count, not the last block. A sector partition that
// sm_get_part() does not know prints as 0/0.
void print_ranges(int media) {
  static const char* const labels[] = {"BST:", "PTB:", "BLD:", "PBA:", "PRI:", "BAK:", "RMD:", "ROM:", "DSP:"};
  for (int id = 0; id < 9; ++id) {
    std::uint32_t first = 0, count = 0;
    if (media == BLD_NAND) {
      first = nand_info().part[static_cast<std::size_t>(id)].first;
      count = nand_info().part[static_cast<std::size_t>(id)].count;
    } else {
      if (const sm_part_t* part = sm_get_part(id)) {
        first = part->first;
        count = part->count;
      }
    }
    uart_puts(labels[id]);
    uart_putdec(first);
    uart_puts("/");
    uart_putdec(count);
    uart_puts("\r\n");
  }
  uart_puts("\r\n");
}

}  // namespace

// Gives the inflated size, kInflateNoRoom when the output does not fit between dst and end, or -1
// for other failures. Bytes already written stay at dst after a failure, so the target must not
// hold anything still needed.
int bld_inflate(const char* name, std::uint32_t src, std::uint32_t len, std::uint32_t dst, std::uint32_t end) {
  if (end > kBldLoadEnd) end = kBldLoadEnd;
  if (dst < kBldLoadLow || dst >= end) {
    uart_puts(name);
    uart_puts(": inflated image out of memory range!\r\n");
    return kInflateNoRoom;
  }
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check the
  // trailer's CRC and length; a bare zlib stream is refused.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return -1;
  z.next_in = static_cast<Bytef*>(dram_span(src, len));
  z.avail_in = len;
  z.next_out = static_cast<Bytef*>(dram_span(dst, end - dst));
  z.avail_out = end - dst;
  // All input and all output room are given up front, so this single call has to finish the
  // stream, and any result but Z_STREAM_END is a failure.
  const int r = inflate(&z, Z_FINISH);
  const std::uint32_t out = static_cast<std::uint32_t>(z.total_out);
  inflateEnd(&z);
  if (r != Z_STREAM_END) {
    // Z_BUF_ERROR also comes from input that ends too early; only a full output buffer means the
    // image was too big.
    const bool no_room = r == Z_BUF_ERROR && z.avail_out == 0;
    uart_puts(name);
    uart_puts(no_room ? ": inflated image out of memory range!\r\n" : ": inflate failed!\r\n");
    return no_room ? kInflateNoRoom : -1;
  }
  return static_cast<int>(out);
}

// Negative results: -2 for an empty entry, -3 when flag bit 0 forbids loading, and -1 or the
// reader's own code for the rest. Otherwise a gzip image gives its inflated size and a plain one
// the reader's result, which is 0 from NAND.
int bld_load_partition(int media, int id, const ptb_entry_t& e, int verbose) {
  const char* name = id == MP_PTB ? nullptr : part_name(id);
  if (name == nullptr) {
    uart_puts("illegal partition ID.\r\n");
    return -1;
  }
  if (e.magic != kPtbEntryMagic) return -1;
  // An erased flash word reads as all ones, so that length means an unwritten entry just as 0
  // does.
  if (e.img_len == 0 || e.img_len == 0xffffffffu) return -2;
  if (e.flag & 1u) return -3;
  if (verbose) {
    uart_puts("loading ");
    uart_puts(name);
    uart_puts(" to 0x");
  }
  const bool gz = (e.flag & 2u) != 0;
  if (verbose) {
    uart_puthex(gz ? kBldGzipScratch : e.mem_addr);
    uart_puts("\r\n");
  }
  if (media != BLD_NAND && media != BLD_SM) return -1;
  // A table entry is only data from the flash: the image must land where
  // the boot loader's own code and records are not.
  const bool fits = gz ? inside(kBldGzipScratch, e.img_len, kBldGzipScratch, kDramEnd) &&
                             inside(e.mem_addr, 0, kBldLoadLow, kBldLoadEnd - 1)
                       : inside(e.mem_addr, e.img_len, kBldLoadLow, kBldLoadEnd);
  // The inflated size is not known yet, so for gzip only the start of the target is checked:
  // length 0 against kBldLoadEnd - 1 refuses an address equal to the end. bld_inflate() enforces
  // the upper limit later through its output room.
  if (!fits) {
    uart_puts(name);
    uart_puts(": load address out of range!\r\n");
    return -1;
  }
  if (!gz) return read_image(media, id, e.mem_addr, e.img_len);
  int r = read_image(media, id, kBldGzipScratch, e.img_len);
  if (r < 0) return r;
  r = bld_inflate(name, kBldGzipScratch, e.img_len, e.mem_addr, kBldLoadEnd);
  return r < 0 ? -1 : r;
}

// Each tag begins with its size in 32-bit words, header included, and its id; p moves on by that
// size so that the next tag follows directly.
void bld_setup_atags(const char* cmdline, std::uint32_t mem_size, std::uint32_t initrd_start, std::uint32_t initrd_size) {
  auto* base = static_cast<std::uint8_t*>(dram_span(kBldAtags, kBldAtagsArea));
  mem_zero(base, kBldAtagsArea);
  std::uint8_t* p = base;
  auto tag = [&](std::uint32_t size, std::uint32_t id) {
    flash_le::put32(p, size);
    flash_le::put32(p + 4, id);
  };
  // Five words: the two of the header, then flags, page size and root device.
  tag(5, kAtagCore);
  flash_le::put32(p + 8, 1);
  flash_le::put32(p + 12, 4096);
  flash_le::put32(p + 16, 0);
  p += 20;
  tag(4, kAtagMem);
  flash_le::put32(p + 8, mem_size);
  flash_le::put32(p + 12, 0xc0000000u);
  p += 16;
  // Without both values the tag is left out, which is how a failed RMD load reaches the image.
  if (initrd_start != 0 && initrd_size != 0) {
    tag(4, kAtagInitrd2);
    flash_le::put32(p + 8, initrd_start);
    flash_le::put32(p + 12, initrd_size);
    p += 16;
  }
  const int n = cmdline ? str_len(cmdline) : 0;
  // A command line of 1024 characters or more is dropped whole, not cut.
  if (n > 0 && n < 1024) {
    const std::uint32_t size = static_cast<std::uint32_t>(n) + 3;
    tag(size, kAtagCmdline);
    // The copy brings no NUL; the area cleared at the start supplies it.
    mem_copy(p + 8, cmdline, static_cast<std::size_t>(n));
    p += size * 4;
  }
  // A tag of size 0 ends the list.
  tag(0, 0);
}

void bld_print_ptb(const ptb_t& table) {
  static const int order[] = {MP_BST, MP_BLD, MP_PBA, MP_PRI, MP_BAK, MP_RMD, MP_ROM, MP_DSP};
  static const char* const names[] = {"bst", "bld", "pba", "pri", "bak", "rmd", "rom", "dsp"};
  for (int i = 0; i < 8; ++i) {
    const ptb_entry_t e = table.entry(order[i]);
    // Tested before the magic, so an unused entry is passed over silently and not reported as
    // damaged.
    if (e.img_len == 0 || e.img_len == 0xffffffffu) continue;
    uart_puts(names[i]);
    if (e.magic != kPtbEntryMagic) {
      uart_puts(": partition appears damaged...\r\n");
      continue;
    }
    uart_puts(": 0x");
    uart_puthex(e.crc32);
    uart_puts(" ");
    // The upper half is the major number and the lower half the minor one: 0x00010003 prints as
    // 1.3.
    uart_putdec(e.ver_num >> 16);
    uart_puts(".");
    uart_putdec(e.ver_num & 0xffff);
    uart_puts(" \t(");
    if ((e.ver_date >> 16) == 0) uart_puts("0000");
    else uart_putdec(e.ver_date >> 16);
    uart_puts("/");
    uart_putdec((e.ver_date >> 8) & 0xff);
    uart_puts("/");
    uart_putdec(e.ver_date & 0xff);
    uart_puts(")\t0x");
    uart_puthex(e.mem_addr);
    uart_puts(" 0x");
    uart_puthex(e.flag);
    uart_puts(" (");
    uart_putdec(e.img_len);
    uart_puts(")\r\n");
  }
}

int bld_boot(const char* cmdline, int verbose) {
  const int media = boot_media();
  if (media < 0) return -1;
  ptb_t table;
  int r = fwprog_get_ptb(&table);
  if (r < 0) return r;
  if (verbose) {
    bld_print_ptb(table);
    print_ranges(media);
  }
  std::uint32_t rd_start = 0, rd_size = 0;
  const ptb_entry_t rmd = table.entry(MP_RMD);
  r = bld_load_partition(media, MP_RMD, rmd, verbose);
  if (r >= 0) {
    rd_start = rmd.mem_addr;
    // img_len is the stored size, so a gzip image needs the inflated size from the load instead; a
    // result of 0, as from a plain NAND read, falls back to img_len.
    rd_size = r > 0 ? static_cast<std::uint32_t>(r) : rmd.img_len;
  }
  bld_load_partition(media, MP_ROM, table.entry(MP_ROM), verbose);
  const ptb_entry_t pri = table.entry(MP_PRI);
  r = bld_load_partition(media, MP_PRI, pri, verbose);
  if (r < 0) return r;
  if (pri.mem_addr == 0) return r;
  if (verbose) {
    uart_puts("jumping to 0x");
    uart_puthex(pri.mem_addr);
    uart_puts(" ...\r\n");
  }
  bld_start_main(pri.mem_addr, cmdline, rd_start, rd_size);
  return 0;
}

void bld_start_main(std::uint32_t entry, const char* cmdline, std::uint32_t initrd_start, std::uint32_t initrd_size) {
  // The Ethernet DMA writes received frames to DRAM by itself, so it has to stop before the image
  // takes over that memory.
  eth_stop();
  bld_setup_atags(cmdline, kBldMemSize, initrd_start, initrd_size);
  bld_jump_to_image(entry);
}

int bld_boot_bios(const char*, int verbose) {
  const std::uint32_t mode = rct_get_boot_mode();
  // The whole mode word must match here, while boot_media() tests bits.
  const int media = mode == kBootNand ? BLD_NAND : (mode == 4 || mode == 0xf0) ? BLD_SM : -1;
  if (media < 0) return -1;
  ptb_t table;
  int r = fwprog_get_ptb(&table);
  if (r < 0) return r;
  const ptb_entry_t pba = table.entry(MP_PBA);
  r = bld_load_partition(media, MP_PBA, pba, verbose);
  if (r < 0) return r;
  if (pba.mem_addr == 0) return r;
  if (verbose) {
    uart_puts("jumping to 0x");
    uart_puthex(pba.mem_addr);
    uart_puts(" ...\r\n");
  }
  eth_stop();
  bld_jump_to_image(pba.mem_addr);
  return 0;
}

// Skips the range checks of bld_load_partition(), so the caller must supply a dst with room for
// len bytes.
int bld_read_nand_image(int id, std::uint32_t dst, std::uint32_t len) { return nand_reader(id, dst, len); }

}  // namespace boot
