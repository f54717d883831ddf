// Byte-range reads of the firmware partitions on the boot medium: raw NAND,
// where a partition's logical block k is its k-th good block, or a card laid
// out as sector media.
#include <array>
#include <cstring>

#include "storage/fw_part.h"
#include "storage/nand.h"
#include "storage/sdsm.h"
#include "sys/clk.h"
#include "sys/printk.h"
#include "sys/ptb.h"

namespace {

constexpr int kParts = 9;  // bst .. dsp
constexpr UW kMaxBad = 126;
constexpr UB kMediaNand = 0;
constexpr UB kMediaSector = 2;

// The result of one scan. Only the first count entries of blocks are valid, and they mean nothing
// until scanned is set; before that, bad_block asks the NAND driver each time.
struct BadList {
  UW count;
  std::array<UW, kMaxBad> blocks;
  UB scanned;
};

// One shared state serves both media: init fills the geometry and start, scans fill bad, and
// partial reads use bounce. A unit is a NAND page or a card sector, and start counts blocks on
// NAND but sectors on a card, so its values must be scaled by media.
struct Ctx {
  UW block_bytes;
  UW unit;
  UW units_per_block;
  UB media;
  UB inited;
  std::array<UW, kParts> start;
  std::array<UB, 2048> bounce;
  std::array<BadList, kParts> bad;
};

Ctx g{};

// The first call that needs the geometry runs fw_part_init. After a failure inited stays 0, so the
// next call tries again.
bool ready() { return g.inited || fw_part_init() == 0; }

// The partition that holds block (or sector) n: the last one in id order
// whose start is set and at most n.
int locate(UW n) {
  int found = 0;
  for (int i = 1; i < kParts; ++i) {
    const UW s = g.start[static_cast<std::size_t>(i)];
    if (s == 0) continue;
    // Stopping here relies on the set starts rising with the id. With starts 0, 8, 0, 40, block 20
    // passes 8, skips the unset start and stops at 40, which gives id 1.
    if (s > n) break;
    found = i;
  }
  return found;
}

// Turns the first/count pair into an inclusive range. An empty partition is refused, as its last
// block would come out below its first; the outputs are written only on success.
bool range_of(int id, UW* first, UW* last) {
  if (id < 0 || id >= kParts) return false;
  const fw_pair_t p = fwprog_nand_pair(id);
  if (p.count == 0) return false;
  *first = p.first;
  *last = p.first + p.count - 1;
  return true;
}

bool bad_block(int id, UW block) {
  const BadList& l = g.bad[static_cast<std::size_t>(id)];
  if (l.scanned) {
    for (UW i = 0; i < l.count; ++i)
      if (l.blocks[i] == block) return true;
    return false;
  }
  return nand_is_bad_block(block) != 0;
}

// The next good block of the partition at or after block, stepping over at
// most kMaxBad bad ones; false past the partition's end.
bool good_from(int id, UW* block) {
  UW first = 0, last = 0;
  if (!range_of(id, &first, &last)) return false;
  // On failure *block has already moved on, so callers must not use it afterwards.
  for (UW steps = 0; steps <= kMaxBad && *block <= last; ++steps, ++*block)
    if (!bad_block(id, *block)) return true;
  return false;
}

// The good block holding logical block `logical` (numbered from the
// partition's first block as if it had no bad blocks): its k-th good block.
bool good_block_of(int id, UW logical, UW* block) {
  UW first = 0, last = 0;
  if (!range_of(id, &first, &last) || logical < first || logical > last) return false;
  *block = first;
  if (!good_from(id, block)) return false;
  // Each step goes one block on and then past any bad ones. With first 10 and block 11 bad,
  // logical 12 starts at 10, moves to 12 for k = 10 and to 13 for k = 11.
  for (UW k = first; k < logical; ++k) {
    ++*block;
    if (!good_from(id, block)) return false;
  }
  return true;
}

int read_nand(UB* out, UW addr, UW length) {
  if (g.block_bytes == 0 || g.unit == 0) return -1;
  const UW logical = addr / g.block_bytes;
  const int id = locate(logical);
  UW first = 0, last = 0;
  if (!range_of(id, &first, &last)) return -1;
  UW block = 0;
  if (!good_block_of(id, logical, &block)) return 0;
  // With 2048-byte pages and 64 pages a block, address 133632 is logical block 1, page 1, offset
  // 512. A 4096-byte read then takes 1536 bytes through the bounce page, one whole page directly
  // and the last 512 bytes through the bounce page.
  UW page = (addr % g.block_bytes) / g.unit;
  UW offset = addr % g.unit;
  UW done = 0;
  while (done < length) {
    if (page == g.units_per_block) {
      ++block;
      page = 0;
      if (!good_from(id, &block)) break;
    }
    const UW want = length - done;
    if (offset == 0 && want >= g.unit) {
      // Whole pages straight into the caller's buffer, up to the block's end.
      UW pages = want / g.unit;
      if (pages > g.units_per_block - page) pages = g.units_per_block - page;
      if (nand_read_pages(block, page, pages, out + done, NAND_AREA_MAIN_ECC) != 0) break;
      done += pages * g.unit;
      page += pages;
      continue;
    }
    if (nand_read_pages(block, page, 1, g.bounce.data(), NAND_AREA_MAIN_ECC) != 0) break;
    const UW n = want < g.unit - offset ? want : g.unit - offset;
    std::memcpy(out + done, g.bounce.data() + offset, n);
    done += n;
    offset = 0;
    ++page;
  }
  return static_cast<int>(done);
}

// The read goes in up to three parts: a partial first sector through bounce, whole sectors
// straight into out, and a partial tail through bounce. A part that fails returns the bytes
// finished before it.
int read_sector_media(UB* out, UW addr, UW length) {
  if (g.media != kMediaSector || g.unit == 0) return -1;
  const UW sector = addr / g.unit;
  const int id = locate(sector);
  if (!sm_part_is_init(id)) {
    printk("SM part %d is not init", id);
    return -1;
  }
  UW rel = sector - g.start[static_cast<std::size_t>(id)];
  UW offset = addr % g.unit;
  UW done = 0;
  if (offset != 0) {
    if (sm_part_read(id, g.bounce.data(), rel, 1) < 0) return 0;
    const UW n = length < g.unit - offset ? length : g.unit - offset;
    std::memcpy(out, g.bounce.data() + offset, n);
    done = n;
    ++rel;
  }
  const UW whole = (length - done) / g.unit;
  if (whole > 0) {
    if (sm_part_read(id, out + done, rel, whole) < 0) return static_cast<int>(done);
    done += whole * g.unit;
    rel += whole;
  }
  if (done < length) {
    if (sm_part_read(id, g.bounce.data(), rel, 1) < 0) return static_cast<int>(done);
    std::memcpy(out + done, g.bounce.data(), length - done);
    done = length;
  }
  return static_cast<int>(done);
}

}  // namespace

// Clearing inited makes the next ready() rebuild the geometry. The scan lists go too, so none
// outlives the chip it was made for.
void fw_part_reset(void) { g = Ctx{}; }

int fw_part_init(void) {
  const UW boot = get_boot_config();
  g.block_bytes = g.unit = g.units_per_block = 0;
  g.media = kMediaNand;
  bool ok = false;
  if (boot & 1u) {
    nand_host_t* h = nand_get_host();
    // A page larger than bounce would overrun it in the partial-page reads, so such a chip is
    // refused.
    if (nand_host_ready() && h != nullptr && h->page_size <= g.bounce.size()) {
      g.unit = h->page_size;
      g.units_per_block = h->pages_per_block;
      g.block_bytes = g.unit * g.units_per_block;
      for (int i = 0; i < kParts; ++i) g.start[static_cast<std::size_t>(i)] = fwprog_nand_pair(i).first;
      ok = true;
    }
  } else if ((boot & 0xf0u) && sm_part_is_init(0)) {
    const sm_layout_t* l = sm_layout_get();
    g.media = kMediaSector;
    g.unit = l->sector_size;
    g.units_per_block = 32;
    g.block_bytes = g.unit * 32;
    for (int i = 0; i < kParts; ++i) g.start[static_cast<std::size_t>(i)] = l->part[i].first;
    ok = g.unit != 0 && g.unit <= g.bounce.size();
  }
  g.inited = ok ? 1 : 0;
  printk(ok ? "FW_PART: initialized" : "FW_PART: failed to initialize!");
  return ok ? 0 : -1;
}

// Returns -7 when the partition table cannot be read, -1 for another id or an invalid entry, -2
// for a length of zero or all ones, and -4 when bit 1 of flag is set. The table is read first, so
// -7 wins over a wrong id.
int fw_part_check(int id) {
  std::array<std::uint8_t, ptb_t::kSize> raw{};
  if (get_ptb(raw.data()) != 0) return -7;
  if (id != MP_ROM && id != MP_DSP) return -1;
  ptb_t t;
  t.raw = raw;
  const ptb_entry_t e = t.entry(id);
  if (!e.valid()) return -1;
  if (e.img_len == 0 || e.img_len == 0xffffffffu) return -2;
  if (e.flag & 2u) return -4;
  return 0;
}

// Gives the byte offset where the partition starts, not its length: start block 8 with 131072-byte
// blocks gives 1048576. A bad id gives 0, and so does a partition that starts at 0.
std::uint32_t fw_part_get_size(int id) {
  if (id < 0 || id >= kParts || !ready()) return 0;
  const UW start = g.start[static_cast<std::size_t>(id)];
  return g.media == kMediaSector ? g.unit * start : g.block_bytes * start;
}

int fw_part_read(void* buf, std::uint32_t addr, std::uint32_t length) {
  if (buf == nullptr || !ready()) return -1;
  if (length == 0) return 0;
  auto* out = static_cast<UB*>(buf);
  return g.media == kMediaSector ? read_sector_media(out, addr, length) : read_nand(out, addr, length);
}

int fw_part_block_range(int id, std::uint32_t* first, std::uint32_t* last) {
  UW f = 0, l = 0;
  if (first == nullptr || last == nullptr || !range_of(id, &f, &l)) return -1;
  *first = f;
  *last = l;
  return 0;
}

int fw_part_bb_scan(int id) {
  if (!ready() || id < 0 || id >= kParts || g.media != kMediaNand) return 0;
  UW first = 0, last = 0;
  if (!range_of(id, &first, &last)) return 0;
  nand_host_t* h = nand_get_host();
  if (h == nullptr || last >= h->blocks_per_chip * h->banks) return 0;
  BadList& l = g.bad[static_cast<std::size_t>(id)];
  l = BadList{};
  for (UW b = first; b <= last; ++b) {
    if (nand_is_bad_block(b) == 0) continue;
    if (l.count < kMaxBad) l.blocks[l.count++] = b;
    else printk("Warning - partition %dtoo many bad blocks...", id);
  }
  l.scanned = 1;
  return 0;
}

int fw_part_is_bad_block(int id, std::uint32_t block) {
  if (id < 0 || id >= kParts || !ready()) return 0;
  if (g.bad[static_cast<std::size_t>(id)].scanned) return bad_block(id, block) ? 1 : 0;
  return nand_is_bad_block(block);
}

int fw_part_count_bad(int id, std::uint32_t first, std::uint32_t last) {
  if (id < 0 || id >= kParts || !ready()) return 0;
  int n = 0;
  for (UW b = first; b <= last; ++b) n += bad_block(id, b) ? 1 : 0;
  return n;
}

// Returns a page or sector number counted from the start of the medium. If logical block 12 sits
// in good block 13 and a block has 64 pages, page 5 gives 13 * 64 + 5 = 837.
int fw_part_locate(int id, std::uint32_t block, std::uint32_t page) {
  if (id < 0 || id >= kParts || !ready() || page >= g.units_per_block) return -1;
  if (g.media == kMediaSector) {
    // No bad blocks: a block is 32 sectors of the partition.
    const sm_range_t* r = sm_part_get_range(id);
    if (r == nullptr || r->count == 0) return -1;
    const UW sector = block * g.units_per_block + page;
    return sector >= r->first && sector < r->first + r->count ? static_cast<int>(sector) : -1;
  }
  UW good = 0;
  if (!good_block_of(id, block, &good)) return -1;
  return static_cast<int>(good * g.units_per_block + page);
}
