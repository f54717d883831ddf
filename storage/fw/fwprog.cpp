// Programming a firmware file: the 408-byte layout header is checked whole
// (offsets, magic, every partition range) before the boot device's layout
// is replaced, then each image present is checked and written to its
// partition and recorded in the partition table, and a report is printed.
#include <algorithm>
#include <array>
#include <cstring>

#include "storage/ff.h"
#include "fw_buf.h"
#include "storage/fwprog.h"
#include "storage/nand.h"
#include "storage/nor.h"
#include "storage/sdsm.h"
#include "sys/clk.h"
#include "sys/crc32.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/ptb.h"

// Takes an open firmware file from its header to the boot medium, and can also erase a single
// partition. program_firmware_file checks the header, has apply_layout rewrite the live layout,
// then hands the ranges present to fwfile_program_partition, which picks the NAND or the card
// writer by the boot flags. The new layout must be in place first, because fwprog_locate_partition
// answers from it. A partition's table entry is stored after its image has been written and read
// back equal. Codes from 0 down to -11 index the messages here by their negation.
const char* const fwprog_result_msg[12] = {
    "program ok",           "wrong magic number",     "invalid length",      "invalid CRC32 code",
    "invalid version number", "invalid version date", "program image failed", "get ptb failed",
    "set ptb failed",       "can't access firmware file", "incorrect firmware prog flag", "out of memory"};

namespace {

using fwbuf::AlignedBuf;

// Masks for get_boot_config. kBootSm covers four bits, so a test with it holds when at least one
// is set. Where several kinds are set, NAND is tested first and NOR takes precedence over the
// card.
constexpr UW kBootNand = 1u;
constexpr UW kBootNor = 2u;
constexpr UW kBootProm = 4u;
constexpr UW kBootSm = 0xf0u;
// The NAND copy step and the size of both its buffers. The page size must divide it, or the
// padding of a full step would run past the buffer; with 2048-byte pages a step is 8 pages.
constexpr UW kStep = 16 * 1024;
constexpr UW kSmStepSectors = 32;
constexpr UW kMaxOffset = 0x10000000u;


// The texts for one range: found is printed when the range is present, bad when its bounds fail in
// bad_ranges, and report names it in the closing report.
struct RangeText {
  const char* found;
  const char* bad;
  const char* report;
};
// Indexed like the header's seven ranges: bst, bld, pba, pri, rmd, rom, dsp.
constexpr std::array<RangeText, 7> kRangeText = {{
    {"BST code found in firmware!", "BST code is not correct!", "BST"},
    {"BLD code found in firmware!", "BLD code is not correct!", "BLD"},
    {"PBA code found in firmware!", "PBA code is not correct!", "PBA"},
    {"kernel image found in firmware!", "kernel code is not correct!", "kernel"},
    {"ramdisk found in firmware!", "ramdisk code is not correct!", "ramdisk"},
    {"romfs found in firmware!", "romfs code is not correct!", "romfs"},
    {"DSP microcode found in firmware!", "DSP code is not correct!", "DSP"},
}};

// A code of -3 picks entry 3, "invalid CRC32 code"; positive codes and those below -11 have no
// entry and get the fallback text.
const char* result_text(INT code) { return code <= 0 && code >= -11 ? fwprog_result_msg[-code] : "unknown error"; }

// A short read counts as a failure, so callers don't work on a partly filled buffer.
bool read_exact(ff_file_t* f, void* buf, UW n) { return ff_fread(buf, 1, n, f) == n; }
// The offset is cast to a signed 32-bit value and must stay below 2 GiB; offsets_ok holds the
// header's offsets to 256 MiB.
bool seek_to(ff_file_t* f, UW offset) { return ff_fseek(f, static_cast<std::int32_t>(offset), 0) == 0; }

// Reads a step of the image and pads the rest of its last page with 0xff.
bool read_step(ff_file_t* f, UB* buf, UW n, UW unit) {
  if (!read_exact(f, buf, n)) return false;
  // Rounds n up to whole units. With n = 5000 and unit = 2048 this gives 3 units, 6144 bytes, so
  // 1144 bytes are padded; the buffer must have room for the rounded size.
  const UW whole = (n + unit - 1) / unit * unit;
  std::memset(buf + n, 0xff, whole - n);
  return true;
}

void progress(fwprog_progress_cb cb, void* arg, UW left, UW total) {
  // The product is taken in 64 bits because 100 times the byte count passes 32 bits from about 43
  // MB on. With 40 of 160 bytes left the callback gets 75; a total of 0 divides by 1 instead.
  if (cb) cb(static_cast<INT>(static_cast<std::uint64_t>(total - left) * 100 / (total ? total : 1)), arg);
}

// Writes the image (L bytes from the file's current image offset) into the
// first good blocks of a NAND range.
INT write_nand_partition(INT id, ff_file_t* f, UW image_at, UW L, fw_pair_t range, fwprog_progress_cb cb,
                         void* arg) {
  nand_host_t* h = nand_get_host();
  if (h == nullptr || !h->known) return -6;
  const UW ps = h->page_size;
  const UW ppb = h->pages_per_block;
  // This bound counts bad blocks as usable, so passing it does not prove that the image fits.
  // Running out of good blocks shows up after the loop as left != 0.
  if (static_cast<std::uint64_t>(L) > static_cast<std::uint64_t>(range.count) * ppb * ps) return -2;
  AlignedBuf data(kStep);
  AlignedBuf back(kStep);
  if (!data.ok() || !back.ok()) return -11;
  if (!seek_to(f, image_at)) return -9;
  UW left = L;
  UW completed = 0;  // bytes in blocks written whole and checked
  for (UW b = range.first; b < range.first + range.count && left > 0; ++b) {
    const INT s = nand_is_bad_block(b);
    // Either of bits 0 and 2 in the status skips the block. No image data is used up, so the image
    // carries on in the next usable block and its blocks need not be contiguous.
    if (s & 5) {
      fwprog_report_bad_block(b, s);
      printk("Try next block...");
      continue;
    }
    if (id == MP_BST) {
      // A failed erase is only logged for MP_BST; programming is still tried, and the read-back
      // comparison decides the result.
      if (nand_erase_block_raw(b) != 0) {
        printk("erase failed. <block %d>", static_cast<int>(b));
        printk("Try to program...");
      }
    } else {
      if (nand_erase_block(b) != 0) {
        printk("erase failed. <block %d>", static_cast<int>(b));
        printk("Try next block...");
        // The block is marked so that later passes can skip it. If even the mark fails the whole
        // write is given up.
        if (nand_mark_bad_blk(b) != 0) {
          printk("Mark bad block failed while program firmware");
          return -6;
        }
        continue;
      }
      // After a failed block, left has been put back but the file position is still further on.
      // With L = 300000 and left = 168928 the image resumes at its byte 131072. MP_BST needs no
      // seek, as its first failed step ends the write.
      if (!seek_to(f, image_at + (L - left))) return -9;
    }
    const UW left_at_start = left;
    bool failed = false;
    for (UW page = 0; page < ppb && left > 0 && !failed;) {
      // A step is cut to the data left and to the pages left in this block, so it can't cross into
      // a block that has not been checked and erased.
      const UW n = std::min({kStep, left, (ppb - page) * ps});
      if (!read_step(f, data.data(), n, ps)) return -9;
      const UW pages = (n + ps - 1) / ps;
      const char* what = nullptr;
      // Program, read back and compare run in this order, and the first failure keeps the later
      // calls from running.
      if (nand_prog_pages(b, page, pages, data.data(), NAND_AREA_MAIN_ECC) != 0) what = "program failed.";
      else if (nand_read_pages(b, page, pages, back.data(), NAND_AREA_MAIN_ECC) != 0) what = "read failed.";
      else if (mem_compare_report(data.data(), back.data(), pages * ps) != 0) what = "check failed.";
      if (what) {
        printk("%s <block %d, page %d, pages %d>", what, static_cast<int>(b), static_cast<int>(page),
               static_cast<int>(pages));
        failed = true;
        break;
      }
      // left drops by the image bytes without padding, while page advances by whole pages. The two
      // can differ on the last step, where the image ends inside a page.
      left -= n;
      page += pages;
    }
    if (failed) {
      if (id == MP_BST) return -6;  // the bootstrap never moves to a further block
      // Gives back what was written to this block, so the next good block receives the same data
      // from its start.
      left = left_at_start;
      if (nand_mark_bad_blk(b) != 0) {
        printk("Mark bad block failed while program firmware");
        return -6;
      }
      continue;
    }
    completed += left_at_start - left;
    progress(cb, arg, left, L);
  }
  if (left != 0) return -6;
  // Apart from MP_BST, success also requires that the blocks finished whole add up to the image
  // length.
  return (id == MP_BST || completed == L) ? 0 : -6;
}

// Writes the image from sector 0 of the partition, up to 32 sectors at a time, and reads each step
// back. Unlike the NAND writer it has no spare place to move to, so the first failed step ends it
// with -6.
INT write_sm_partition(INT id, ff_file_t* f, UW image_at, UW L, fwprog_progress_cb cb, void* arg) {
  const UW sectors = sm_part_get_sectors(id);
  constexpr UW ss = 512;
  if (static_cast<std::uint64_t>(L) > static_cast<std::uint64_t>(sectors) * ss) return -2;
  AlignedBuf data(kSmStepSectors * ss);
  AlignedBuf back(kSmStepSectors * ss);
  if (!data.ok() || !back.ok()) return -11;
  if (!seek_to(f, image_at)) return -9;
  UW left = L;
  for (UW sector = 0; left > 0 && sector < sectors;) {
    const UW n = std::min(left, kSmStepSectors * ss);
    if (!read_step(f, data.data(), n, ss)) return -9;
    // 5000 bytes take 10 sectors, 5120 bytes, the last 120 of them 0xff from read_step.
    const UW count = (n + ss - 1) / ss;
    const char* what = nullptr;
    if (sm_part_write(id, data.data(), sector, count) != 0) what = "program failed.";
    else if (sm_part_read(id, back.data(), sector, count) != 0) what = "read failed.";
    else if (mem_compare_report(data.data(), back.data(), count * ss) != 0) what = "check failed.";
    if (what) {
      printk("%s <pid %d, sector %d, sectors %d>", what, static_cast<int>(id), static_cast<int>(sector),
             static_cast<int>(count));
      return -6;
    }
    left -= n;
    sector += count;
    progress(cb, arg, left, L);
  }
  return left == 0 ? 0 : -6;
}

// The boot-parameter block that loads bld from the card, in sector 1 of bst.
INT write_sm_boot_params() {
  AlignedBuf blk(512);
  if (!blk.ok()) return -11;
  std::memset(blk.data(), 0, 512);
  sdboot_build_params(2, blk.data());
  printk("\nprogram sm boot parameters");
  const bool ok = sm_part_write(MP_BST, blk.data(), 1, 1) == 0;
  printk(ok ? "ok" : "failed");
  return ok ? 0 : -6;
}

// Each non-zero end or begin word must stay within 256 MiB and never go back.
bool offsets_ok(const fwfile_header_t& hd) {
  // Zero words are passed over and leave highest as it was. 0x800, 0, 0x1000 is accepted, 0x1000,
  // 0x800 is not, and equal neighbours are allowed. Word 0 starts the chain, so its own limit is
  // tested at the end.
  UW highest = hd.w[0];
  for (int i = 1; i <= 13; ++i) {
    const UW v = hd.w[static_cast<std::size_t>(i)];
    if (v != 0 && (v > kMaxOffset || v < highest)) return false;
    highest = std::max(highest, v);
  }
  return hd.w[0] <= kMaxOffset;
}

// The number of bad ranges, with their messages.
int bad_ranges(const fwfile_header_t& hd, UW file_size) {
  // Counting goes on after a bad range so that each one gets its message. The caller returns the
  // count negated, so -2 from there means two bad ranges, not a message index.
  int bad = 0;
  for (int i = 0; i < 7; ++i) {
    if (!hd.present(i)) continue;
    printk("%s", kRangeText[static_cast<std::size_t>(i)].found);
    const UW size = hd.end(i) - hd.begin(i);
    // A range must hold at least its part header, and neither end may lie past the end of the
    // file.
    if (size < part_header_t::kSize || hd.begin(i) > file_size || hd.end(i) > file_size) {
      printk("%s", kRangeText[static_cast<std::size_t>(i)].bad);
      ++bad;
    }
  }
  return bad;
}

// Replaces the layout of the current boot device with the header's.
int apply_layout(const fwfile_header_t& hd) {
  const UW flags = get_boot_config();
  if (flags & kBootNand) {
    const UW bs = fwprog_nand_layout[13];
    if (bs == 0 || (bs & (bs - 1)) != 0) return 0;  // no chip: nothing to place
    std::array<std::uint32_t, kFwPartitions> sizes{};
    for (int i = 0; i < kFwPartitions; ++i) sizes[static_cast<std::size_t>(i)] = hd.nand_size(i);
    const auto pairs = nand_place_pairs(sizes, bs);
    // The media partitions the new firmware lays out behind its own must fit
    // and start: the post-process rebuilds them only after every firmware
    // partition is written, over whatever those blocks held.
    nand_media_layout_t media;
    if (fwfile_media_layout(hd, nand_fw_end(pairs), &media) < 0) return -18;
    // Stops the media partitions that start below the new firmware end before their blocks are
    // overwritten. It comes after the media check, so a refused header leaves them running.
    fwupd_yield_media(nand_fw_end(pairs));
    for (int i = 0; i < kFwPartitions; ++i) {
      fwprog_nand_layout[14 + 2 * i] = pairs[static_cast<std::size_t>(i)].first;
      fwprog_nand_layout[15 + 2 * i] = pairs[static_cast<std::size_t>(i)].count;
    }
  } else if (flags & kBootNor) {
    // These 18 words are nine first and count pairs, filling entries 8 to 25;
    // fwprog_locate_partition reads them back as 8 + 2 * id and 9 + 2 * id.
    for (int i = 0; i < 18; ++i) fwprog_nor_layout[8 + i] = hd.w[static_cast<std::size_t>(fwfile_header_t::kNorLayout + i)];
  } else if (flags & kBootSm) {
    // The card's own layout bounds the header's: every pair on the card and
    // clear of the raw and storage partitions behind the firmware.
    const sm_layout_t* l = sm_layout_get();
    for (int i = 0; l != nullptr && l->sectors != 0 && i < kFwPartitions; ++i) {
      const fw_pair_t p = hd.pair(fwfile_header_t::kSmLayout, i);
      if (p.count == 0) continue;
      // Summed in 64 bits, so a huge first or count can't wrap round and pass as a small end.
      const std::uint64_t end = static_cast<std::uint64_t>(p.first) + p.count;
      bool ok = end <= l->sectors;
      for (int m = MP_RAW; ok && m < MP_COUNT; ++m) {
        const sm_range_t& r = l->part[m];
        // Ranges are half-open. A pair with first 100 and count 50 ends at 150, so it may touch a
        // partition starting at 150 but overlaps one starting at 149. Empty partitions don't
        // restrict it.
        ok = r.count == 0 || end <= r.first || p.first >= static_cast<std::uint64_t>(r.first) + r.count;
      }
      if (!ok) {
        printk("%s does not fit the card's firmware area", kMediaPartitionName[static_cast<std::size_t>(i)]);
        return -16;
      }
    }
    // A second pass, so that a pair refused above leaves the card's layout wholly unchanged.
    for (int i = 0; i < kFwPartitions; ++i) {
      const fw_pair_t p = hd.pair(fwfile_header_t::kSmLayout, i);
      sm_layout_set_range(i, p.first, p.count);
    }
  }
  return 0;
}

}  // namespace

void fwprog_dump_header(UW length, const part_header_t& h) {
  printk("\tlength:\t\t%d", static_cast<int>(length));
  printk("\tcrc32:\t\t0x%08x", static_cast<unsigned>(h.crc32));
  // Major and minor share one word: 0x00010002 prints as 1.2. The date packs year, month and day
  // the same way, so 0x07e80315 prints as 2024/3/21.
  printk("\tver_num:\t%d.%d", static_cast<int>(h.ver_num >> 16), static_cast<int>(h.ver_num & 0xffff));
  printk("\tver_date:\t%d/%d/%d", static_cast<int>(h.ver_date >> 16), static_cast<int>((h.ver_date >> 8) & 0xff),
         static_cast<int>(h.ver_date & 0xff));
  printk("\timg_len:\t%d", static_cast<int>(h.img_len));
  printk("\tmem_addr:\t0x%08x", static_cast<unsigned>(h.mem_addr));
  printk("\tflag:\t\t0x%08x", static_cast<unsigned>(h.flag));
  printk("\tmagic:\t\t0x%08x", static_cast<unsigned>(h.magic));
}

// Gives the range in the boot device's own units, which are erase blocks on NAND. MP_PTB, an id
// out of range and a missing device all give 0 and 0, which callers see as an empty partition.
// Either pointer may be null.
void fwprog_locate_partition(INT id, UW* first, UW* count) {
  UW f = 0, c = 0;
  const UW flags = get_boot_config();
  if (id >= 0 && id < kFwPartitions && id != MP_PTB) {
    if (flags & kBootNand) {
      const fw_pair_t p = fwprog_nand_pair(id);
      f = p.first;
      c = p.count;
    } else if (flags & kBootNor) {
      if (nor_get_dev() != nullptr) {  // without a NOR device: as without a boot device
        f = fwprog_nor_layout[8 + 2 * id];
        c = fwprog_nor_layout[9 + 2 * id];
      }
    } else if (flags & kBootSm) {
      if (const sm_range_t* r = sm_part_get_range(id)) {
        f = r->first;
        c = r->count;
      }
    }
  }
  if (first) *first = f;
  if (count) *count = c;
}

// Programs one image whose part header lies at begin; size counts that header too and must be at
// least part_header_t::kSize. All header and CRC checks come before the first write, so a damaged
// image leaves the old partition contents alone.
INT fwfile_program_partition(INT id, ff_file_t* f, UW begin, UW size, fwprog_progress_cb cb, void* arg) {
  const char* name = (id >= 0 && id < kFwPartitions) ? kMediaPartitionName[static_cast<std::size_t>(id)] : "?";
  ptb_t table;
  if (get_ptb(table.raw.data()) != 0) printk("Can't get ptb, erase it");
  std::array<UB, part_header_t::kSize> raw{};
  if (!seek_to(f, begin) || !read_exact(f, raw.data(), part_header_t::kSize)) return -9;
  const part_header_t h = part_header_t::decode(raw.data());
  fwprog_dump_header(size, h);
  if (h.img_len != size - part_header_t::kSize) return -2;
  if (h.magic != kPartHeaderMagic) return -1;
  if (h.ver_num == 0) return -4;
  if (h.ver_date == 0) return -5;
  // The CRC comes back in 64 bits, which leaves negative values free to report a read failure
  // without clashing with a real checksum.
  const std::int64_t crc = crc32_file(f, begin + part_header_t::kSize, h.img_len);
  if (crc < 0) return -9;
  if (static_cast<UW>(crc) != h.crc32) {
    printk("verifying image crc ... 0x%x != 0x%x failed!", static_cast<unsigned>(crc), static_cast<unsigned>(h.crc32));
    return -3;
  }
  printk("verifying image crc ... done");
  const UW flags = get_boot_config();
  if (id == MP_BST) {
    if (flags & kBootProm) {
      printk("program %s to PROM ...", name);
      return -1;
    }
    if (h.img_len > 2048) {
      printk("%s length over 2048 bytes", name);
      return -2;
    }
  }
  UW first = 0, count = 0;
  fwprog_locate_partition(id, &first, &count);
  INT r;
  if (flags & kBootNand) {
    // The writers start behind the part header, so the medium receives the bare image; the
    // header's fields are kept in the partition table entry.
    printk("program %s to NAND flash ...", name);
    r = write_nand_partition(id, f, begin + part_header_t::kSize, h.img_len, fw_pair_t{first, count}, cb, arg);
  } else if ((flags & kBootSm) && !(flags & kBootNor)) {
    printk("program %s to SDMMC ...", name);
    r = write_sm_partition(id, f, begin + part_header_t::kSize, h.img_len, cb, arg);
  } else {
    r = -1;
  }
  // Returning here leaves the stored table untouched, so it does not describe an image that was
  // not fully written.
  if (r != 0) return r;
  table.set_entry(id, ptb_entry_t::from_header(h));
  if (id == MP_BST || id == MP_BLD || id == MP_PBA) {
    // Replacing one of these three also resets the boot settings: USB download mode off, automatic
    // boot on, default command line. They are changed in a copy, which set_dev must put back
    // before set_ptb stores the table.
    ptb_dev_t d = table.dev();
    d.usbdl_mode = 0;
    d.auto_boot = 1;
    ptb_dev_t::set_boot_cmdline(&d, kDefaultCmdline);
    table.set_dev(d);
  }
  r = set_ptb(table.raw.data());
  if (r != 0) printk("Unable to update ptb %s", name);
  return r;
}

INT program_firmware_file(ff_file_t* f, UW file_size, fwprog_progress_cb cb, void* arg) {
  std::array<UB, fwfile_header_t::kSize> raw{};
  // The header is read from the current file position without a seek, so the caller must pass the
  // file just opened or rewound.
  if (!f || !read_exact(f, raw.data(), fwfile_header_t::kSize)) {
    printk("can't read firmware file");
    return -9;
  }
  const fwfile_header_t hd = fwfile_header_t::decode(raw.data());
  if (!offsets_ok(hd)) {
    printk("firmware header is illegal!");
    return -15;
  }
  if (hd.magic() != kFwFileMagic) {
    printk("no partition info in firmware!");
    return -16;
  }
  // Every range is checked before the layout in use is replaced.
  if (int bad = bad_ranges(hd, file_size)) return -bad;
  if (int r = apply_layout(hd)) return r;

  const UW flags = get_boot_config();
  // A failed range does not stop the later ones. Each result is kept for the report, and the first
  // failure becomes the return value.
  std::array<bool, 7> failed{};
  INT first_failure = 0;
  for (int i = 0; i < 7; ++i) {
    if (!hd.present(i)) continue;
    const int id = fwfile_header_t::kRangeIds[static_cast<std::size_t>(i)];
    INT r;
    if (id == MP_BST && !(flags & (kBootNand | kBootNor | kBootProm))) {
      // On a card the file's bst image is not written; a boot-parameter block is built in its
      // place, and this path records no partition table entry.
      r = (flags & kBootSm) ? write_sm_boot_params() : -1;
    } else {
      r = fwfile_program_partition(id, f, hd.begin(i), hd.end(i) - hd.begin(i), cb, arg);
    }
    if (r == 0) {
      printk("\n\r%s\r\n", result_text(0));
    } else {
      printk("\r\nfailed: (%s)!\r\n", result_text(r));
      failed[static_cast<std::size_t>(i)] = true;
      if (first_failure == 0) first_failure = r;
    }
  }
  printk("\n------ Report ------");
  for (int i = 0; i < 7; ++i) {
    if (!hd.present(i)) continue;
    printk("Program to %s %s", kRangeText[static_cast<std::size_t>(i)].report,
           failed[static_cast<std::size_t>(i)] ? "failure" : "success");
  }
  return first_failure;
}

// Erases a partition and then blanks its table entry. MP_PTB is refused because the other
// partitions' entries live there.
INT fwprog_erase_partition(INT id) {
  if (id == MP_PTB || id < 0 || id >= kFwPartitions) return -1;
  const char* name = kMediaPartitionName[static_cast<std::size_t>(id)];
  UW first = 0, count = 0;
  fwprog_locate_partition(id, &first, &count);
  const UW flags = get_boot_config();
  bool ok = true;
  if (flags & kBootNand) {
    for (UW b = first; b < first + count; ++b) {
      const INT s = nand_is_bad_block(b);
      if (s & 5) {
        fwprog_report_bad_block(b, s);
        printk("Try next block...");
        ok = b + 1 < first + count ? ok : false;
        continue;
      }
      if (nand_erase_block_raw(b) != 0) {
        printk("erase failed. <block %d>", static_cast<int>(b));
        ok = false;
      } else {
        ok = true;
      }
    }
  } else if ((flags & kBootNor) && nor_get_dev() != nullptr) {
    for (UW u = first; u < first + count; ++u) {
      if (nor_unit_ops.erase(u) != 0) {
        printk("failed");
        ok = false;
      }
    }
  } else if ((flags & kBootSm) && !(flags & kBootNor)) {
    ok = sm_part_erase(id, 0) == 0;
    if (!ok) printk("failed");
  } else {
    return -1;
  }
  if (ok) {
    ptb_t table;
    if (get_ptb(table.raw.data()) != 0) printk("Can't get ptb, erase it");
    // Only this partition's entry is filled with 0xff; the rest of the table goes back as it was
    // read. A failed table update is logged but does not change the result.
    std::memset(table.raw.data() + ptb_entry_offset(id), 0xff, ptb_entry_t::kSize);
    if (set_ptb(table.raw.data()) != 0) printk("Unable to update ptb while erase %s", name);
  }
  if (count != 0) printk("erase %s done", name);
  return ok ? 0 : -1;
}
