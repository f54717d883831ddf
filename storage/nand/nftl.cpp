/*
 * Presents each NAND partition as a row of 512-byte logical sectors, mapped block by block onto
 * erase blocks. l2p and p2l hold the mapping in RAM, while the spare bytes of each block hold its
 * logical tag and a bitmap of written sectors, from which a scan can rebuild the tables. init
 * fills the tables from a saved chunk or by that scan and must succeed before lread and lwrite are
 * used. A write goes into blank sectors of the current block or builds a fresh block and erases
 * the old one. Saved chunks are consumed before the blocks change, so a stale table is not loaded
 * later.
 */
#include "nftl.h"

#include <algorithm>
#include <cstring>

#include "stg_util.h"
#include "sys/printk.h"

namespace nftl {

namespace {

constexpr std::array<const char*, NFTL_PARTS> kNames = {"nftl_prf", "nftl_cal", "nftl_raw", "nftl_stg", "nftl_stg2"};
constexpr UW kMarkA = 0x11335577u;
constexpr UW kMarkC = 0x27398067u;
constexpr UB kMarkOpen = 0xa5;
// Bytes of a kind-2 slice holding a bitmap word, least significant first.
constexpr std::array<UW, 4> kBitmapBytes = {5, 13, 14, 15};

std::array<Part, NFTL_PARTS> g_parts;

// The work buffers and the bad-block list buffer (8-byte aligned, cached
// pool), taken once; false when the pool has no room.
bool take_buffers(Part& p) {
  const auto need = [](stg::PoolArray<UB>& a, UW n) { return a.size() == n || a.take(n, true); };
  if (!need(p.spare_buf, 4096) || !need(p.page_buf, 2048) || !need(p.page_buf2, 2048)) return false;
  // The list is blanked only when its buffer is new: reclaim_bad_block calls this again while the
  // list is in use.
  if (p.bad.buf.size() == 0) {
    if (!p.bad.buf.take(1024, true)) return false;
    std::fill(p.bad.buf.begin(), p.bad.buf.end(), 0xffffffffu);
  }
  return true;
}

// Gives every pool block of the context back.
void release_all(Part& p) {
  for (stg::PoolArray<UB>* a : {&p.spare_buf, &p.page_buf, &p.page_buf2, &p.chunk_buf, &p.clean}) a->release();
  p.bad.buf.release();
  p.bad.count = 0;
  p.own_l2p.release();
  p.p2l.release();
  // l2p may point into chunk_buf or own_l2p, both of which have just been given back.
  p.l2p = nullptr;
}

INT ok_or(INT r) { return r < 0 ? r : 0; }

// The tables and the bad list count blocks from the start of the partition's data area, whereas
// the page layer wants absolute NAND blocks.
UW abs_block(const Part& p, UW phys) { return p.data_first + phys; }

// ------------------------------------------------------------------ bitmaps, tags

bool bitmap_empty(const Bitmap& b) {
  return std::all_of(b.begin(), b.end(), [](UW w) { return w == 0; });
}
// Sector 70 is bit 6 of word 2.
bool bitmap_test(const Bitmap& b, UW s) { return (b[s / 32] >> (s % 32)) & 1u; }
void bitmap_set_range(Bitmap* b, UW a, UW e) {
  for (UW s = a; s < e; ++s) (*b)[s / 32] |= 1u << (s % 32);
}
bool bitmap_covers(const Bitmap& big, const Bitmap& small) {
  for (std::size_t i = 0; i < big.size(); ++i)
    if ((small[i] & ~big[i]) != 0) return false;
  return true;
}

// The bitmap from the spares of pages 0 (and 1).
Bitmap bitmap_from_spares(const Part& p, const UB* sp) {
  Bitmap b{};
  if (p.kind == 1) {
    // Bits are stored inverted, so an erased spare reads as an empty bitmap. Marking further
    // sectors then only clears flash bits, which lets write_bitmap program an extended bitmap over
    // the old one without an erase.
    b[0] = ~stg::get32(sp + 11);
    return b;
  }
  // Each page holds four words, one per 16-byte slice. With 64-byte spares, word 5 sits in page 1,
  // slice 1, at buffer bytes 85, 93, 94 and 95.
  for (UW w = 0; w < 8; ++w) {
    const UB* slice = sp + (w / 4) * p.spare_size + (w % 4) * 16;
    UW v = 0;
    for (UW i = 0; i < 4; ++i) v |= static_cast<UW>(slice[kBitmapBytes[i]]) << (8 * i);
    b[w] = ~v;
  }
  return b;
}

// Must agree with the offsets used by bitmap_from_spares and write_bitmap. Copies blank these
// bytes so that a half-built block claims no sectors, and range_blank ignores them.
bool is_bitmap_byte(const Part& p, UW page, UW offset) {
  if (p.kind == 1) return page == 0 && offset >= 11 && offset <= 14;
  if (page > 1) return false;
  UW in_slice = offset % 16;
  return in_slice == 5 || in_slice >= 13;
}

// In kind 2 each sector has its own tag: sector 6 is the third of its page, so its tag is at byte
// 34. In kind 1 the tag is at the start of the spare.
UW tag_offset(const Part& p, UW sector) { return p.kind == 1 ? 0 : (sector % 4) * 16 + 2; }
UW page_of(const Part& p, UW sector) { return sector / p.sectors_per_page; }

INT read_spares(UW block, UW page, UW count, UB* buf) {
  return nand_read_pages(block, page, count, buf, NAND_AREA_SPARE);
}

INT read_bitmap(Part& p, UW block, Bitmap* out) {
  std::array<UB, 128> sp{};
  INT r = read_spares(block, 0, p.kind == 1 ? 1 : 2, sp.data());
  if (r < 0) return r;
  *out = bitmap_from_spares(p, sp.data());
  return 0;
}

// One program per spare page, page 0 first: a cut between the two leaves
// the second page's words blank, which the scan's claimant rule recognises.
INT write_bitmap(Part& p, UW block, const Bitmap& b) {
  std::array<UB, 128> sp;
  // The 0xff filler leaves tags and other spare bytes already on flash untouched.
  sp.fill(0xff);
  if (p.kind == 1) {
    stg::put32(sp.data() + 11, ~b[0]);
    return nand_prog_pages(block, 0, 1, sp.data(), NAND_AREA_SPARE);
  }
  for (UW w = 0; w < 8; ++w) {
    UB* slice = sp.data() + (w / 4) * p.spare_size + (w % 4) * 16;
    UW v = ~b[w];
    for (UW i = 0; i < 4; ++i) slice[kBitmapBytes[i]] = static_cast<UB>(v >> (8 * i));
  }
  return nand_prog_pages(block, 0, 2, sp.data(), NAND_AREA_SPARE);
}

// ------------------------------------------------------------------ bad blocks

void list_bad(Part& p, UW phys) {
  // Out-of-range and repeated blocks are ignored, so callers may report the same block more than
  // once. When the list is full, the partition turns read-only instead of losing track of a bad
  // block.
  if (phys >= p.data_blocks) return;
  if (std::find(p.bad.begin(), p.bad.end(), phys) != p.bad.end()) return;
  if (p.bad.size() >= kBadListCap) {
    printk("%s: dranger! too many bad blocks!", p.name);
    // At init the partition stays down instead.
    if (p.inited && !p.read_only) printk("%s: the bad-block list is full, the partition is read-only", p.name);
    p.read_only = true;
    return;
  }
  p.bad.buf[p.bad.count++] = phys;
}
bool listed_bad(const Part& p, UW phys) { return std::find(p.bad.begin(), p.bad.end(), phys) != p.bad.end(); }

INT erase_phys(Part& p, UW phys) {
  INT r = nand_erase_block(abs_block(p, phys));
  if (r < 0) {
    ++p.stats.failed_erases;
    list_bad(p, phys);
    p.clean[phys] = 0;
    return r;
  }
  // A set flag means erased and not programmed since, which lets take_block skip the erase.
  // attempt clears it once it picks the block.
  p.clean[phys] = 1;
  return 0;
}

// ------------------------------------------------------------------ table area

bool area_listed(const Part& p, UW b) {
  const auto end = p.area_bad.begin() + p.area_bad_count;
  return std::find(p.area_bad.begin(), end, b) != end;
}

// Absolute block and page of linear page n of the table area.
bool area_page(const Part& p, UW n, UW* block, UW* page) {
  UW want = n / p.pages_per_block;
  UW good = 0;
  for (UW b = p.area_first; b < p.area_first + p.area_blocks; ++b) {
    if (area_listed(p, b)) continue;
    if (good++ == want) {
      *block = b;
      *page = n % p.pages_per_block;
      return true;
    }
  }
  return false;
}

INT marker_io(Part& p, UW k, UB* page_buf, bool write) {
  UW b = 0, pg = 0;
  // The marker is the last page of its chunk: with 8 pages per chunk, chunk 2 has its marker on
  // linear page 23.
  if (!area_page(p, k * p.chunk_pages + p.chunk_pages - 1, &b, &pg)) return -1;
  return write ? nand_prog_pages(b, pg, 1, page_buf, NAND_AREA_MAIN) : nand_read_pages(b, pg, 1, page_buf, NAND_AREA_MAIN);
}

// A marker page is programmed several times without an erase: opening it, committing it and
// consuming it each write their own bytes and leave the rest 0xff. Consuming turns 0xa5 into 0x00,
// which only clears bits. The page is written without ECC.
INT program_marker(Part& p, UW k, bool a, bool open_bytes, bool commit, bool consume) {
  stg::PoolArray<UB>& m = p.page_buf2;
  std::fill(m.begin(), m.end(), 0xff);
  if (a) stg::put32(m.data(), kMarkA);
  if (open_bytes) {
    m[8] = kMarkOpen;
    stg::put32(m.data() + 12, kMarkC);
  }
  if (commit) stg::put32(m.data() + 4, kMarkA);
  if (consume) m[8] = 0x00;
  return marker_io(p, k, m.data(), true);
}

INT open_chunk(Part& p, UW k) { return program_marker(p, k, true, true, false, false); }

// A failed block does not stop the loop; the last error is the one returned.
INT erase_area(Part& p) {
  INT result = 0;
  for (UW b = p.area_first; b < p.area_first + p.area_blocks; ++b) {
    if (area_listed(p, b)) continue;
    INT r = nand_erase_block(b);
    if (r < 0) result = r;
  }
  return result;
}

INT chunk_pages_io(Part& p, UW k, bool write) {
  // Stops one page short, because the last page is the marker and is written separately.
  for (UW i = 0; i + 1 < p.chunk_pages; ++i) {
    UW b = 0, pg = 0;
    if (!area_page(p, k * p.chunk_pages + i, &b, &pg)) return -1;
    UB* buf = p.chunk_buf.data() + static_cast<std::size_t>(i) * p.page_size;
    INT r = write ? nand_prog_pages(b, pg, 1, buf, NAND_AREA_MAIN_ECC) : nand_read_pages(b, pg, 1, buf, NAND_AREA_MAIN_ECC);
    if (r < 0) return r;
  }
  return 0;
}

void setup_area(Part& p) {
  const nftl_part_geom_t& g = p.host->geom[p.number];
  p.area_first = g.table_first;
  p.area_blocks = g.table_blocks;
  p.chunk_pages = g.table_pages;
  p.area_bad_count = 0;
  for (UW b = p.area_first; b < p.area_first + p.area_blocks && p.area_bad_count < kAreaBadCap; ++b) {
    INT k = nand_is_bad_block(b);
    // A block marked while running gives result 2 and still counts here, so its mark does not
    // renumber the linear pages after it.
    if (k == 1) p.area_bad[p.area_bad_count++] = b;
  }
  UW good = p.area_blocks - p.area_bad_count;
  // With 64 pages per block, 6 good blocks and 128 pages per chunk there are 3 chunks. Zero chunks
  // switches table copies off, and init then relies on the scan.
  p.chunks = p.chunk_pages ? p.pages_per_block * good / p.chunk_pages : 0;
  p.part2_pages = 4096 / p.page_size;
  // A chunk holds the l2p table, 4096 bytes of bad-block list, one page of search positions and
  // the marker page. With 2048-byte pages and 16 pages per chunk, that leaves 12 pages for the
  // table.
  p.part1_pages = p.chunk_pages - 2 - p.part2_pages;
  if (p.chunks != 0 && !p.chunk_buf.take(p.chunk_pages * p.page_size, true)) {
    printk("%s: no memory for the table chunk, no table copies", p.name);
    p.chunks = 0;
  }
  if (p.chunks != 0) std::fill(p.chunk_buf.begin(), p.chunk_buf.end(), 0xff);
}

// Builds parts 2 and 3 in the chunk buffer; part 1 needs no copy when l2p already lives there, as
// use_own_l2p arranges where it fits.
INT save_tables(Part& p) {
  UB* part2 = p.chunk_buf.data() + static_cast<std::size_t>(p.part1_pages) * p.page_size;
  std::memset(part2, 0xff, static_cast<std::size_t>(p.part2_pages + 1) * p.page_size);
  stg::put32(part2, static_cast<UW>(p.bad.size()));
  for (std::size_t i = 0; i < p.bad.size(); ++i) stg::put32(part2 + 4 + 4 * i, p.bad[i]);
  UB* part3 = part2 + static_cast<std::size_t>(p.part2_pages) * p.page_size;
  for (UW z = 0; z < p.zones && 4 * z + 4 <= p.page_size; ++z) stg::put32(part3 + 4 * z, p.search[z]);
  INT r = chunk_pages_io(p, p.chunk, true);
  if (r < 0) return r;
  // The commit mark goes last. A save that was cut earlier leaves an uncommitted, non-blank chunk,
  // which load_tables consumes instead of loading.
  return program_marker(p, p.chunk, false, false, true, false);
}

// Retires the current chunk and opens the next one. After the last chunk the whole area is erased
// and numbering restarts at 0, so erases are spread over many saves.
INT validate_next_tchunk(Part& p) {
  INT r = program_marker(p, p.chunk, false, false, false, true);
  if (r >= 0) {
    if (++p.chunk < p.chunks) {
      r = open_chunk(p, p.chunk);
    } else {
      r = erase_area(p);
      p.chunk = 0;
      if (r >= 0) r = open_chunk(p, 0);
    }
  }
  // dirty means that flash holds no committed copy of the current tables; it is set even when
  // opening the next chunk failed.
  p.dirty = true;
  if (r < 0) printk("%s: nftl_validate_next_tchunk failed", p.name);
  return r;
}

// True when no page of chunk k but its marker was ever programmed.
bool chunk_blank(Part& p, UW k) {
  std::array<UB, 64> sp{};
  const auto blank = [](const UB* b, UW n) { return std::all_of(b, b + n, [](UB v) { return v == 0xff; }); };
  for (UW i = 0; i + 1 < p.chunk_pages; ++i) {
    UW b = 0, pg = 0;
    if (!area_page(p, k * p.chunk_pages + i, &b, &pg)) return false;
    // A page that cannot be read counts as used, so a doubtful chunk is passed over rather than
    // programmed again.
    if (nand_read_pages(b, pg, 1, p.page_buf2.data(), NAND_AREA_MAIN) < 0 || !blank(p.page_buf2.data(), p.page_size))
      return false;
    if (read_spares(b, pg, 1, sp.data()) < 0 || !blank(sp.data(), p.spare_size)) return false;
  }
  return true;
}

void load_tables(Part& p) {
  setup_area(p);
  if (p.chunks == 0) return;
  p.area_ready = true;
  stg::PoolArray<UB>& m = p.page_buf;
  for (UW k = 0; k < p.chunks; ++k) {
    if (marker_io(p, k, m.data(), false) < 0) continue;
    // Consumed chunks have 0x00 in byte 8 and are skipped, so the first match is the current
    // chunk.
    if (m[8] != kMarkOpen || stg::get32(m.data() + 12) != kMarkC) continue;
    p.chunk = k;
    p.dirty = true;
    const bool committed = stg::get32(m.data()) == kMarkA && stg::get32(m.data() + 4) == kMarkA;
    if (!committed && chunk_blank(p, k)) return;  // open: the next save goes here
    // A chunk is saved into once: a committed one (loaded when readable) and
    // an open one that a save cut before its commit left programmed are
    // consumed, and the next one is opened.
    if (committed && chunk_pages_io(p, k, false) >= 0 && marker_io(p, k, m.data(), false) >= 0) p.loaded = true;
    validate_next_tchunk(p);
    return;
  }
  // No open chunk was found, so the area is erased and started afresh.
  erase_area(p);
  open_chunk(p, 0);
  p.chunk = 0;
  p.dirty = true;
}

// Before anything changes the blocks: a committed chunk must not outlive it.
void touch(Part& p) {
  // dirty is false only after sync_tables has saved. The first change then consumes that chunk and
  // sets dirty, so later calls do nothing until the next save.
  if ((p.options & 1u) && p.area_ready && !p.dirty) validate_next_tchunk(p);
}

// ------------------------------------------------------------------ scan

INT use_own_l2p(Part& p) {
  UW n = p.zones * p.L;
  // The table takes two bytes per logical block; 12 pages of 2048 bytes have room for 12288
  // entries. When it fits, it lives in the chunk buffer, where a loaded chunk has already put it.
  if (p.area_ready && p.part1_pages * p.page_size >= n * 2) {
    p.own_l2p.release();
    p.l2p = reinterpret_cast<UH*>(p.chunk_buf.data());
    return 0;
  }
  if (p.own_l2p.size() != n && !p.own_l2p.take(n, false)) {
    printk("%s: pget_mpl() failed for logical NAND translation table", p.name);
    p.l2p = nullptr;
    return -12;
  }
  p.l2p = p.own_l2p.data();
  return 0;
}

// The chunk buffer's table is little-endian u16 on flash: keep it that way.
UH get_l2p(const Part& p, UW l) { return stg::get16(reinterpret_cast<const UB*>(p.l2p + l)); }
void set_l2p(Part& p, UW l, UH v) { stg::put16(reinterpret_cast<UB*>(p.l2p + l), v); }

// Builds the reverse table and checks l2p at the same time: an entry beyond the zone or a block
// used twice gives -12, which init_tables takes as a bad chunk. Both tables hold numbers relative
// to the zone. With B = 1024 and L = 1000, logical block 1005 with entry 7 sets p2l[1031] to 5.
INT build_p2l(Part& p) {
  const UW n = p.zones * p.B;
  if (p.p2l.size() != n && !p.p2l.take(n, false)) {
    printk("%s: pget_mpl() failed for physical NAND translation table", p.name);
    return -12;
  }
  std::fill(p.p2l.begin(), p.p2l.end(), kUnmapped);
  for (UW l = 0; l < p.zones * p.L; ++l) {
    UH e = get_l2p(p, l);
    if (e == kUnmapped) continue;
    if (e >= p.B) return -12;
    UH& back = p.p2l[(l / p.L) * p.B + e];
    if (back != kUnmapped) return -12;  // two logical blocks on one block
    back = static_cast<UH>(l % p.L);
  }
  return 0;
}

// Of two blocks claiming one logical block, whether the first found (the
// lower index) keeps it. A finished copy holds every sector of the block it
// replaces, so the bitmap that covers the other's wins; equal ones keep the
// lower. Neither covering the other is a copy whose bitmap was cut between
// its two programs (page 0's words land first): its second page's words are
// still blank while the block it copies has written sectors there.
bool first_claimant_wins(const Part& p, const Bitmap& first, const Bitmap& second) {
  if (bitmap_covers(first, second)) return true;
  if (bitmap_covers(second, first)) return false;
  if (p.kind != 2) return true;
  auto second_page_blank = [](const Bitmap& b) { return std::all_of(b.begin() + 4, b.end(), [](UW w) { return w == 0; }); };
  // Here the first block loses only when its words 4 to 7 are all zero and the second's are not;
  // in the other cases the lower index stays.
  return !second_page_blank(first) || second_page_blank(second);
}

// Fills l2p from the spares of each data block, listing marked blocks as bad and settling double
// claims on the way. p2l is not touched, so build_p2l has to follow.
INT cre_lba_tbl(Part& p) {
  for (UW l = 0; l < p.zones * p.L; ++l) set_l2p(p, l, kUnmapped);
  std::array<UB, 4 * 64> sp{};
  const UW marker = p.spare_size == 16 ? 5 : 0;
  for (UW z = 0; z < p.zones; ++z) {
    for (UW i = 0; i < p.B; ++i) {
      const UW phys = z * p.B + i;
      const UW blk = abs_block(p, phys);
      // One read of four spares brings the markers of pages 0 to 3, the bitmap and the tag of
      // sector 0.
      INT r = read_spares(blk, 0, 4, sp.data());
      if (r < 0) {
        printk("%s: nand_oread failed, failed at %d", p.name, static_cast<int>(blk));
        list_bad(p, phys);
        return r;
      }
      bool bad = false;
      for (UW pg = 0; pg < 4; ++pg) bad = bad || sp[pg * p.spare_size + marker] != 0xff;
      if (bad) {
        list_bad(p, phys);
        continue;
      }
      Bitmap bits = bitmap_from_spares(p, sp.data());
      if (bitmap_empty(bits)) continue;  // free; erased before its first use
      UH t = stg::get16(sp.data() + tag_offset(p, 0));
      // Sector 0 may be unwritten and so have no tag; the first written sector supplies it
      // instead. In kind 2, if that is sector 9, the tag is in page 2 at byte 18. The loop ends
      // because the bitmap is not empty.
      if (t == kUnmapped) {
        UW s = 0;
        while (!bitmap_test(bits, s)) ++s;
        std::array<UB, 64> one{};
        r = read_spares(blk, page_of(p, s), 1, one.data());
        if (r < 0) {
          list_bad(p, phys);
          return r;
        }
        t = stg::get16(one.data() + tag_offset(p, s));
      }
      if (t == kUnmapped) {
        printk("%s: nftl_cre_lba_tbl erase current block %d", p.name, static_cast<int>(blk));
        erase_phys(p, phys);
        continue;
      }
      // A tag beyond the zone's logical blocks cannot index the table, so the block is erased and
      // returns to the free ones.
      if (t >= p.L) {
        printk("%s: nftl_cre_lba_tbl LBA abnormal, erase block %d", p.name, static_cast<int>(blk));
        erase_phys(p, phys);
        continue;
      }
      const UW l = z * p.L + t;
      const UH prev = get_l2p(p, l);
      if (prev == kUnmapped) {
        set_l2p(p, l, static_cast<UH>(i));
        continue;
      }
      // Two blocks claim one logical block: a move cut before the old block
      // was erased.
      const UW other = z * p.B + prev;
      Bitmap first{};
      r = read_bitmap(p, abs_block(p, other), &first);
      if (r < 0) {
        list_bad(p, other);
        return r;
      }
      const bool keep_first = first_claimant_wins(p, first, bits);
      UW loser = keep_first ? phys : other;
      printk("%s: nftl_cre_lba_tbl erase current block %d", p.name, static_cast<int>(abs_block(p, loser)));
      // If this erase fails, erase_phys lists the loser as bad, so it is not handed out again.
      erase_phys(p, loser);
      if (!keep_first) set_l2p(p, l, static_cast<UH>(i));
    }
  }
  return 0;
}

INT init_tables(Part& p, bool from_chunk) {
  p.search.fill(0);
  if (p.clean.size() != p.data_blocks && !p.clean.take(p.data_blocks, false)) {
    printk("%s: pget_mpl() failed for physical NAND translation table", p.name);
    return -12;
  }
  // After a start the state of the free blocks is unknown, so each one is erased before its first
  // use.
  std::fill(p.clean.begin(), p.clean.end(), 0);
  if (INT r = use_own_l2p(p); r < 0) return r;
  if (from_chunk && p.loaded && p.area_ready) {
    const UB* part2 = p.chunk_buf.data() + static_cast<std::size_t>(p.part1_pages) * p.page_size;
    // The count comes from flash and is limited to the list's capacity before it is used as a loop
    // bound.
    UW n = std::min<UW>(stg::get32(part2), kBadListCap);
    bool sane = true;
    for (UW i = 0; i < n; ++i) {
      const UW phys = stg::get32(part2 + 4 + 4 * i);
      sane = sane && phys < p.data_blocks;
      p.bad.buf[i] = phys;
    }
    p.bad.count = n;
    const UB* part3 = part2 + static_cast<std::size_t>(p.part2_pages) * p.page_size;
    for (UW z = 0; z < p.zones; ++z) {
      UW s = stg::get32(part3 + 4 * z);
      // A position outside its own zone falls back to the start of the zone, which search_range
      // relies on.
      p.search[z] = s >= z * p.B && s < (z + 1) * p.B ? s : z * p.B;
    }
    if (sane && build_p2l(p) == 0) return 0;
    // An inconsistent chunk: fall back to the scan.
    printk("%s: table chunk inconsistent, scanning", p.name);
  }
  for (UW z = 0; z < p.zones; ++z) p.search[z] = z * p.B;
  // A rejected chunk may already have filled the list, so the scan starts with an empty one.
  p.bad.count = 0;
  INT r = cre_lba_tbl(p);
  if (r < 0) return r;
  return build_p2l(p);
}

// ------------------------------------------------------------------ free blocks

INT take_block(Part& p, UW z, UW b) {
  if (p.p2l[b] != kUnmapped || listed_bad(p, b)) return -1;
  if (!p.clean[b] && erase_phys(p, b) < 0) return -1;
  p.search[z] = b;
  return static_cast<INT>(b);
}

INT search_range(Part& p, UW z, UW lo, UW hi, UW step) {
  if (lo >= hi) return -1;
  UW start = p.search[z];
  if (start < lo || start >= hi) start = lo;
  // Puts the start back on the grid of step from lo, since the saved position may come from a
  // search with another step. With lo 2, step 2 and position 7, the search begins at 6, runs up to
  // hi and then covers the part from 2.
  start = lo + ((start - lo) / step) * step;
  for (UW b = start; b < hi; b += step)
    if (take_block(p, z, b) >= 0) return static_cast<INT>(b);
  for (UW b = lo; b < start; b += step)
    if (take_block(p, z, b) >= 0) return static_cast<INT>(b);
  return -1;
}

INT search_plain(Part& p, UW z) { return search_range(p, z, z * p.B, (z + 1) * p.B, 1); }

// Looks for a free block in the zone, preferring those the source can reach by copy-back, and
// falls back to the whole zone. If nothing is free it reclaims bad blocks, rebuilds the tables and
// tries once more; -12 means that this failed too.
INT search_with_retry(Part& p, UW l, INT src_phys) {
  const UW z = l / p.L;
  for (int attempt = 0; attempt < 2; ++attempt) {
    INT b = -1;
    if (src_phys >= 0 && p.copyback != 0 && p.blocks_per_chip != 0) {
      // Blocks on the source's chip that copy-back can reach from it.
      const UW src_abs = abs_block(p, static_cast<UW>(src_phys));
      const UW chip = src_abs / p.blocks_per_chip;
      const UW zlo = z * p.B, zhi = (z + 1) * p.B;
      // Turns the chip's limits into partition-relative blocks, held at 0 because the numbers are
      // unsigned. With data_first 100 and 1024 blocks per chip, chip 0 covers blocks 0 to 923 and
      // chip 1 starts at 924.
      const UW clo = std::max(zlo, chip * p.blocks_per_chip > p.data_first ? chip * p.blocks_per_chip - p.data_first : 0);
      const UW chi = std::min(zhi, (chip + 1) * p.blocks_per_chip - p.data_first);
      const UW planes = std::max<UW>(p.planes, 1);
      if (p.copyback == 1) {
        // Planes alternate block by block here, so the search starts on the source's plane and
        // moves in steps of the plane count. With two planes, an odd source block gets an odd
        // destination.
        UW lo = clo;
        while (lo < chi && (abs_block(p, lo) % planes) != (src_abs % planes)) ++lo;
        b = search_range(p, z, lo, chi, planes);
      } else if (p.copyback == 2 && p.blocks_per_plane) {
        // In this mode a plane is a run of neighbouring blocks, so the search covers the source's
        // run one block at a time.
        UW grp = src_abs / p.blocks_per_plane;
        UW lo = std::max(clo, grp * p.blocks_per_plane > p.data_first ? grp * p.blocks_per_plane - p.data_first : 0);
        UW hi = std::min(chi, (grp + 1) * p.blocks_per_plane - p.data_first);
        b = search_range(p, z, lo, hi, 1);
      } else if (p.copyback == 3 && planes >= 2) {
        // Here the source's half of the chip is combined with alternating blocks inside it: with
        // four planes the step is 2.
        UW half = p.blocks_per_chip / 2;
        UW grp = src_abs / half;
        UW lo = std::max(clo, grp * half > p.data_first ? grp * half - p.data_first : 0);
        UW hi = std::min(chi, (grp + 1) * half - p.data_first);
        UW step = planes / 2;
        while (lo < hi && (abs_block(p, lo) % step) != (src_abs % step)) ++lo;
        b = search_range(p, z, lo, hi, step);
      }
    }
    if (b < 0) b = search_plain(p, z);
    if (b >= 0) return b;
    printk(src_phys >= 0 ? "%s: nftl_search_erased_block_cb fail!" : "%s: nftl_search_erased_block fail!", p.name);
    if (attempt == 1) break;
    printk("%s: Try to do nftl_reclaim_bad_block...", p.name);
    // Mask 2 selects blocks marked in pages 2 or 3, which is where the page layer puts its own
    // marks.
    reclaim_bad_block(p, 2);
    // The scan that follows lists the blocks that still carry a marker.
    p.bad.count = 0;
    for (UW zz = 0; zz < p.zones; ++zz) p.search[zz] = zz * p.B;
    if (cre_lba_tbl(p) < 0 || build_p2l(p) < 0) {
      printk("%s: init tables failed!", p.name);
      return -12;
    }
    printk("%s: Retry nftl_search_erased_block", p.name);
  }
  return -12;
}

// ------------------------------------------------------------------ writes

// Spare image of one page with the tag in every slice (or page) of sectors
// [a, e) of that page, 0xff elsewhere.
void tag_spare(const Part& p, UB* sp, UW page, UW a, UW e, UH tag) {
  std::memset(sp, 0xff, p.spare_size);
  for (UW s = std::max(a, page * p.sectors_per_page); s < std::min(e, (page + 1) * p.sectors_per_page); ++s)
    stg::put16(sp + tag_offset(p, s), tag);
}

// Writes sectors [a, e) of data into block dst; the pages they share with
// other sectors merge the source block's written sectors (src < 0: none).
INT write_range(Part& p, UW dst, INT src, const Bitmap& old, UW a, UW e, const UB* data, UH tag) {
  const UW spp = p.sectors_per_page;
  const UW dblk = abs_block(p, dst);
  stg::PoolArray<UB>& page = p.page_buf;
  std::array<UB, 64> sp{};
  UW s = a;
  while (s < e) {
    const UW pg = s / spp;
    const UW pend = std::min(e, (pg + 1) * spp);
    if (s % spp == 0 && pend == (pg + 1) * spp) {
      // A run of whole pages: data with ECC, then the tags.
      UW pages = (e - s) / spp;
      INT r = nand_prog_pages(dblk, pg, pages, data + static_cast<std::size_t>(s - a) * 512, NAND_AREA_MAIN_ECC);
      if (r < 0) return r;
      // The 4096 bytes are enough for the 64-byte spares of a full 64-page block.
      stg::PoolArray<UB>& spares = p.spare_buf;
      for (UW i = 0; i < pages; ++i) tag_spare(p, spares.data() + i * p.spare_size, pg + i, s, e, tag);
      r = nand_prog_pages(dblk, pg, pages, spares.data(), NAND_AREA_SPARE);
      if (r < 0) return r;
      s += pages * spp;
      continue;
    }
    // A partial page (kind 2 only).
    std::fill(page.begin(), page.end(), 0xff);
    std::fill(sp.begin(), sp.end(), 0xff);
    bool has_old = false;
    // Merging is needed only when the page has written sectors outside the new range; otherwise
    // the rest of the page stays 0xff.
    for (UW x = pg * spp; x < (pg + 1) * spp; ++x)
      if ((x < s || x >= pend) && src >= 0 && bitmap_test(old, x)) has_old = true;
    if (has_old) {
      const UW sblk = abs_block(p, static_cast<UW>(src));
      // The source's written sectors one by one: an unwritten one may hold
      // what a cut program left, whose ECC would fail a whole-page read.
      for (UW x = pg * spp; x < (pg + 1) * spp; ++x) {
        if ((x >= s && x < pend) || !bitmap_test(old, x)) continue;
        INT r = nand_read_sectors(sblk, pg, x % spp, 1, page.data() + (x % spp) * 512, NAND_AREA_MAIN_ECC);
        if (r < 0) return r;
      }
      INT r = read_spares(sblk, pg, 1, sp.data());
      if (r < 0) return r;
      for (UW x = pg * spp; x < (pg + 1) * spp; ++x) {
        UB* slice = sp.data() + (x % spp) * 16;
        if (x >= s && x < pend) {
          std::memset(slice, 0xff, 16);
        } else if (!bitmap_test(old, x)) {
          std::memset(page.data() + (x % spp) * 512, 0xff, 512);
          std::memset(slice, 0xff, 16);
        }
      }
      // The copied spare may carry the source's bitmap. It is blanked here because the new bitmap
      // is programmed after the data.
      for (UW off = 0; off < p.spare_size; ++off)
        if (is_bitmap_byte(p, pg, off)) sp[off] = 0xff;
    }
    std::memcpy(page.data() + (s % spp) * 512, data + static_cast<std::size_t>(s - a) * 512,
                static_cast<std::size_t>(pend - s) * 512);
    INT r = nand_prog_pages(dblk, pg, 1, page.data(), NAND_AREA_MAIN_ECC);
    if (r < 0) return r;
    for (UW x = s; x < pend; ++x) stg::put16(sp.data() + tag_offset(p, x), tag);
    r = nand_prog_pages(dblk, pg, 1, sp.data(), NAND_AREA_SPARE);
    if (r < 0) return r;
    s = pend;
  }
  return 0;
}

// Copies the pages of src holding written sectors outside [a, e) and no
// sector of that range. A page whose sectors are all written goes through
// the page layer's copy (the chip's copy-back where it allows it). The
// bitmap pages and pages with unwritten sectors are copied raw: data, ECC
// and tags as they are, so that what a cut program left in an unwritten
// sector never fails the copy, and the bitmap bytes blank until the new
// bitmap is written (a copy cut before it must not claim the old sectors).
INT copy_old(Part& p, UW dst, UW src, const Bitmap& old, UW a, UW e) {
  const UW spp = p.sectors_per_page;
  stg::PoolArray<UB>& page = p.page_buf;
  std::array<UB, 64> sp{};
  const UW sblk = abs_block(p, src), dblk = abs_block(p, dst);
  const UW bitmap_pages = p.kind == 1 ? 1 : 2;
  for (UW pg = 0; pg < p.pages_per_block; ++pg) {
    bool touched = a < (pg + 1) * spp && e > pg * spp;
    UW written = 0;
    for (UW x = pg * spp; x < (pg + 1) * spp; ++x) written += bitmap_test(old, x) ? 1 : 0;
    // Pages that touch the new range were already merged by write_range; programming them again
    // would disturb that data.
    if (touched || written == 0) continue;
    if (pg >= bitmap_pages && written == spp) {
      if (INT r = nand_copy_page(sblk, pg, dblk); r < 0) return r;
      continue;
    }
    INT r = nand_read_pages(sblk, pg, 1, page.data(), NAND_AREA_MAIN);
    if (r >= 0) r = read_spares(sblk, pg, 1, sp.data());
    if (r < 0) return r;
    for (UW off = 0; off < p.spare_size; ++off)
      if (is_bitmap_byte(p, pg, off)) sp[off] = 0xff;
    r = nand_prog_pages(dblk, pg, 1, page.data(), NAND_AREA_MAIN);
    if (r >= 0) r = nand_prog_pages(dblk, pg, 1, sp.data(), NAND_AREA_SPARE);
    if (r < 0) return r;
  }
  return 0;
}

// True when sectors [a, e) of a mapped block are blank in data and spare
// (nothing left by a write that a power cut interrupted).
bool range_blank(Part& p, UW phys, UW a, UW e) {
  const UW spp = p.sectors_per_page;
  const UW blk = abs_block(p, phys);
  std::array<UB, 64> sp{};
  for (UW pg = a / spp; pg <= (e - 1) / spp; ++pg) {
    if (nand_read_pages(blk, pg, 1, p.page_buf.data(), NAND_AREA_MAIN) < 0) return false;
    if (read_spares(blk, pg, 1, sp.data()) < 0) return false;
    for (UW s = std::max(a, pg * spp); s < std::min(e, (pg + 1) * spp); ++s) {
      const UB* d = p.page_buf.data() + (s % spp) * 512;
      if (!std::all_of(d, d + 512, [](UB v) { return v == 0xff; })) return false;
      const UW slice_len = p.kind == 1 ? p.spare_size : 16;
      const UW base = p.kind == 1 ? 0 : (s % spp) * 16;
      for (UW off = base; off < base + slice_len; ++off) {
        if (is_bitmap_byte(p, pg, off)) continue;
        if (pg < 4 && off == (p.spare_size == 16 ? 5u : 0u)) continue;  // the bad-block marker
        if (sp[off] != 0xff) return false;
      }
    }
  }
  return true;
}

// Clears both directions of the mapping but does not erase the block. Later reads of l return
// 0xff.
void unmap(Part& p, UW l) {
  UH e = get_l2p(p, l);
  if (e == kUnmapped) return;
  p.p2l[(l / p.L) * p.B + e] = kUnmapped;
  set_l2p(p, l, kUnmapped);
}

// phys counts from the partition's start and must lie in the zone of l, because the entry is
// stored relative to it: with B = 1024, block 1031 in zone 1 is stored as 7.
void map(Part& p, UW l, UW phys) {
  set_l2p(p, l, static_cast<UH>(phys - (l / p.L) * p.B));
  p.p2l[phys] = static_cast<UH>(l % p.L);
}

INT lookup(const Part& p, UW l) {
  UH e = get_l2p(p, l);
  return e == kUnmapped ? -1 : static_cast<INT>((l / p.L) * p.B + e);
}

// Positive, so that it cannot be confused with success or with the negative errors.
enum : INT { kRedo = 1 };

// One write step into logical block l: sectors [a, e) of it.
INT attempt(Part& p, UW l, UW a, UW e, const UB* data, INT* failed) {
  const UH tag = static_cast<UH>(l % p.L);
  const INT cur = lookup(p, l);
  Bitmap old{};
  if (cur >= 0) {
    INT r = read_bitmap(p, abs_block(p, static_cast<UW>(cur)), &old);
    if (r < 0) {
      *failed = cur;
      return r;
    }
  }
  Bitmap range{};
  bitmap_set_range(&range, a, e);
  // Flash cannot be rewritten without an erase, so one already written sector in the range rules
  // out writing in place.
  bool overlap = false;
  for (std::size_t i = 0; i < range.size(); ++i) overlap = overlap || (range[i] & old[i]) != 0;
  const bool whole = a == 0 && e == p.sectors_per_block;
  if (cur >= 0 && !whole && !overlap && !listed_bad(p, static_cast<UW>(cur)) &&
      range_blank(p, static_cast<UW>(cur), a, e)) {
    p.kind_in_progress = a == 0 ? kInPlaceLast : kInPlaceFirst;
    INT r = write_range(p, static_cast<UW>(cur), -1, old, a, e, data, tag);
    Bitmap bits = old;
    bitmap_set_range(&bits, a, e);
    // The bitmap comes after data and tags: a write cut short leaves its sectors marked unwritten,
    // and range_blank later notices what it left there.
    if (r >= 0) r = write_bitmap(p, abs_block(p, static_cast<UW>(cur)), bits);
    if (r < 0) *failed = cur;
    return r;
  }
  p.kind_in_progress = whole ? kWholeBlocks : (a == 0 ? kMovedLast : kMovedFirst);
  // A whole-block write passes the old block here too, although it copies nothing from it.
  INT fresh = search_with_retry(p, l, cur);
  if (fresh < 0) return -12;
  const auto f = static_cast<UW>(fresh);
  p.clean[f] = 0;
  INT r = write_range(p, f, whole ? -1 : cur, old, a, e, data, tag);
  if (r >= 0 && cur >= 0 && !whole) r = copy_old(p, f, static_cast<UW>(cur), old, a, e);
  Bitmap bits = whole ? Bitmap{} : old;
  bitmap_set_range(&bits, a, e);
  // Writing the bitmap is what makes the fresh block a valid claimant. It must follow the data and
  // the copied sectors, and must come before the erase of the old block; a cut between the two
  // leaves both, and the scan picks one with first_claimant_wins.
  if (r >= 0) r = write_bitmap(p, abs_block(p, f), bits);
  if (r < 0) {
    // A read failure belongs to the source; anything else to the fresh block.
    *failed = r == NAND_OP_READ_ER ? cur : fresh;
    if (r != NAND_OP_READ_ER) list_bad(p, f);
    return r;
  }
  if (cur >= 0) {
    p.p2l[static_cast<UW>(cur)] = kUnmapped;
    // A listed block is dropped from the mapping without an erase.
    if (!listed_bad(p, static_cast<UW>(cur))) erase_phys(p, static_cast<UW>(cur));
  }
  map(p, l, f);
  return 0;
}

// Decides what follows a failed step. A program error is redone, because the data is still in the
// caller's buffer and can go to another block. A read error unmaps l, since the old content could
// not be carried over. The remaining cases end the step with their own result, and a step with too
// many failures ends with -11.
INT bad_blk_handler(Part& p, INT err, UW l, INT failed) {
  ++p.stats.failed_steps;
  if (++p.retries > kMaxRetries) return -11;
  switch (err) {
    case NAND_OP_DRIVER_ER: printk("%s: nftl_bad_blk_handler (NAND_OP_DRIVER_ER)", p.name); return -1;
    case NAND_OP_ERASE_ER: printk("%s: nftl_bad_blk_handler (NAND_OP_ERASE_ER)", p.name); return 0;
    case NAND_OP_PROG_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_PROG_ER)", p.name);
      ++p.stats.program_errors;
      if (failed >= 0) list_bad(p, static_cast<UW>(failed));
      return kRedo;
    case NAND_OP_READ_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_READ_ER)", p.name);
      ++p.stats.uncorrectable;
      if (failed >= 0) list_bad(p, static_cast<UW>(failed));
      unmap(p, l);
      return -4;
    case NAND_OP_WP_ER: printk("%s: nftl_bad_blk_handler (NAND_OP_WP_ER)", p.name); return -5;
    case NAND_OP_NOT_READY_ER: printk("%s: nftl_bad_blk_handler (NAND_OP_NOT_READY_ER)", p.name); return -6;
    case NAND_OP_MARK_BBLK_ER: printk("%s: nftl_bad_blk_handler (NAND_OP_MARK_BBLK_ER)", p.name); return -7;
    default: printk("%s: nftl_bad_blk_handler (fatal error)", p.name); return -11;
  }
}

INT write_step(Part& p, UW l, UW a, UW e, const UB* data) {
  for (;;) {
    INT failed = -1;
    INT r = attempt(p, l, a, e, data, &failed);
    // -12 means that search_with_retry has already tried reclaiming, so repeating the step would
    // not help.
    if (r >= 0 || r == -12) return r;
    if (p.read_only) return -1;
    r = bad_blk_handler(p, r, l, failed);
    if (r != kRedo) return r;
  }
}

// Reads sectors [a, e) of logical block l; unwritten sectors read 0xff.
INT read_block(Part& p, UW l, UW a, UW e, UB* out) {
  // Filling the output first means that unmapped blocks and unwritten sectors need no further
  // handling.
  std::memset(out, 0xff, static_cast<std::size_t>(e - a) * 512);
  const INT cur = lookup(p, l);
  if (cur < 0) return 0;
  const UW blk = abs_block(p, static_cast<UW>(cur));
  Bitmap bits{};
  INT r = read_bitmap(p, blk, &bits);
  const UW spp = p.sectors_per_page;
  UW s = a;
  while (r >= 0 && s < e) {
    if (!bitmap_test(bits, s)) {
      ++s;
      continue;
    }
    UW run_end = s;
    while (run_end < e && bitmap_test(bits, run_end)) ++run_end;
    UB* dst = out + static_cast<std::size_t>(s - a) * 512;
    // Whole written pages are read in one call and the edges by sector. With four sectors per page
    // and 2 to 10 written, a read of [0, 12) fetches sectors 2-3, page 1 and sectors 8-10. In kind
    // 1 a page is one sector, so this branch serves every run and nand_read_sectors is not used.
    if (s % spp == 0 && run_end - s >= spp) {
      UW pages = (run_end - s) / spp;
      r = nand_read_pages(blk, s / spp, pages, dst, NAND_AREA_MAIN_ECC);
      s += pages * spp;
    } else {
      UW n = std::min(run_end, (s / spp + 1) * spp) - s;
      r = nand_read_sectors(blk, s / spp, s % spp, n, dst, NAND_AREA_MAIN_ECC);
      s += n;
    }
  }
  if (r < 0) {
    list_bad(p, static_cast<UW>(cur));
    // Only an uncorrectable read drops the mapping; after other errors the block stays mapped and
    // a later read may try it again.
    if (r == NAND_OP_READ_ER) {
      ++p.stats.uncorrectable;
      printk("%s: nftl_lread (NAND_OP_READ_ER) (lba = %d, pba = %d)", p.name, static_cast<int>(l),
             static_cast<int>(blk));
      unmap(p, l);
    }
    return r;
  }
  return 0;
}

bool usable(const Part& p, const void* buf, UW first, UW count) {
  // The sum is taken in 64 bits, so a large first plus count cannot wrap round and pass the check.
  return p.host != nullptr && p.host->known && p.inited && buf != nullptr && count >= 1 &&
         static_cast<std::uint64_t>(first) + count <= p.logical_sectors;
}

}  // namespace

// A number out of range selects partition 0, so the result is a valid reference in each case.
Part& part(INT n) { return g_parts[static_cast<std::size_t>(n < 0 || n >= NFTL_PARTS ? 0 : n)]; }

// Clears a context but its number and the partition mutex of the wrappers.
void clear(Part& p, INT n) {
  const ID mtx = p.mtx;
  const UW mtx_exists = p.mtx_exists;
  p = Part{};
  p.number = n;
  p.mtx = mtx;
  p.mtx_exists = mtx_exists;
}

void reset_all() {
  for (INT n = 0; n < NFTL_PARTS; ++n) clear(g_parts[static_cast<std::size_t>(n)], n);
}

INT init(Part& p, UW flags) {
  nand_host_t* h = nand_get_host();
  if (p.inited || h == nullptr) return -12;
  const INT n = p.number;
  release_all(p);  // what an erase service took while the partition was down
  clear(p, n);
  p.host = h;
  p.name = kNames[static_cast<std::size_t>(n)];
  const nftl_part_geom_t& g = h->geom[n];
  if (g.zones == 0 || g.data_blocks <= g.reserve) return -12;
  p.page_size = h->page_size;
  p.spare_size = h->spare_size;
  p.sectors_per_page = h->sectors_per_page;
  p.pages_per_block = h->pages_per_block;
  p.sectors_per_block = h->sectors_per_block;
  p.kind = (p.page_size == 512 && p.pages_per_block == 32 && p.spare_size == 16)    ? 1
           : (p.page_size == 2048 && p.pages_per_block == 64 && p.spare_size == 64) ? 2
                                                                                    : 0;
  if (p.kind == 0) {
    printk("%s: unsupported NAND geometry", p.name);
    return -1;
  }
  p.data_blocks = g.data_blocks;
  // Table entries are 16 bits wide, which limits how many blocks a partition can use.
  if (p.data_blocks > 0xffff) {
    p.data_blocks = 0xfffe;
    printk("%s: exceed the maximun supported blocks, set total blocks to 0x%x", p.name, 0xfffe);
  }
  p.zones = g.zones;
  // B is the number of physical blocks per zone and L the number of logical ones; the reserve is
  // what leaves room for moves and bad blocks. With 2048 blocks, 2 zones and a reserve of 24, B is
  // 1024 and L is 1000, giving 512000 sectors at 256 per block.
  p.B = p.data_blocks / p.zones;
  p.L = p.B - g.reserve;
  p.logical_sectors = p.sectors_per_block * p.zones * p.L;
  p.blocks_per_plane = h->blocks_per_plane;
  p.planes = h->planes;
  p.blocks_per_chip = h->blocks_per_chip;
  p.copyback = h->copyback;
  p.data_first = g.data_first;
  // search has a fixed number of entries, one per zone.
  if (p.zones > kMaxZones) return -12;
  p.options |= flags;
  INT r = take_buffers(p) ? 0 : -12;
  // Has to run before init_tables, which uses the chunk buffer and the loaded flag to choose
  // between the saved tables and a scan.
  if (r == 0 && (p.options & 1u) && g.table_blocks > 0) load_tables(p);
  if (r == 0) r = init_tables(p, true);
  if (r == 0 && p.bad.size() >= kBadListCap) {
    if (!p.read_only) printk("%s: dranger! too many bad blocks!", p.name);
    r = -12;
  }
  if (r < 0) {
    release_all(p);
    clear(p, n);
    return r;
  }
  p.inited = true;
  return 0;
}

INT deinit(Part& p) {
  // The save must come before the release, since the tables may live in the chunk buffer. Its
  // result is not needed: without a committed chunk the next init scans.
  if (p.inited && (p.options & 1u) && p.area_ready && p.dirty) save_tables(p);
  release_all(p);
  clear(p, p.number);
  return 0;
}

INT lread(Part& p, void* buf, UW first, UW count) {
  if (!usable(p, buf, first, count)) return -1;
  auto* out = static_cast<UB*>(buf);
  const UW spb = p.sectors_per_block;
  UW s = first;
  const UW end = first + count;
  while (s < end) {
    UW l = s / spb;
    // Cuts the request at logical block ends. With 256 sectors per block, 20 sectors from 250
    // become sectors 250 to 255 of block 0 and 0 to 13 of block 1.
    UW e = std::min(end, (l + 1) * spb);
    INT r = read_block(p, l, s % spb, e - l * spb, out + static_cast<std::size_t>(s - first) * 512);
    if (r < 0) return r;
    s = e;
  }
  return 0;
}

INT lwrite(Part& p, const void* buf, UW first, UW count) {
  if (!usable(p, buf, first, count)) return -1;
  if (p.read_only) {
    printk("%s: read-only (the bad-block list is full)", p.name);
    return -1;
  }
  // The saved chunk has to be consumed before the first block changes, or a power cut would let
  // init load tables that no longer match.
  touch(p);
  const auto* in = static_cast<const UB*>(buf);
  const UW spb = p.sectors_per_block;
  UW s = first;
  const UW end = first + count;
  while (s < end) {
    UW l = s / spb;
    UW e = std::min(end, (l + 1) * spb);
    // The retry budget counts per logical block, not for the whole request. An error ends the
    // request with the earlier blocks already written.
    p.retries = 0;
    INT r = write_step(p, l, s % spb, e - l * spb, in + static_cast<std::size_t>(s - first) * 512);
    if (r < 0) return r;
    s = e;
  }
  return 0;
}

INT sync_tables(Part& p) {
  if (!p.inited || !p.area_ready || !p.dirty) return -1;
  INT r = save_tables(p);
  if (r < 0) return r;
  // From here on the chunk matches the tables, so the next change must consume it, which touch
  // does. With nothing to save the call returns -1.
  p.dirty = false;
  return 0;
}

// After this the mapping is gone although the partition still counts as inited, so rebuild_tables
// has to run before the next read or write.
INT free_tables(Part& p) {
  const bool ok = p.own_l2p.release() && p.p2l.release();
  p.l2p = nullptr;
  return ok ? 0 : -1;
}

INT rebuild_tables(Part& p) {
  // The scan may erase blocks, so a saved chunk is consumed first.
  touch(p);
  p.loaded = false;
  INT r = init_tables(p, false);
  return ok_or(r);
}

namespace {

// Programs every page of an erased block with zeros (ECC) and reads each
// back: true when all of them hold.
bool zeros_hold(Part& p, UW blk, UW page_size, UW pages) {
  std::fill(p.page_buf.begin(), p.page_buf.end(), 0);
  for (UW pg = 0; pg < pages; ++pg) {
    if (nand_prog_pages_raw(blk, pg, 1, p.page_buf.data(), NAND_AREA_MAIN_ECC) != 0 ||
        nand_read_pages_raw(blk, pg, 1, p.page_buf2.data(), NAND_AREA_MAIN_ECC) != 0 ||
        !std::equal(p.page_buf.begin(), p.page_buf.begin() + page_size, p.page_buf2.begin()))
      return false;
  }
  return true;
}

}  // namespace

// Tests listed blocks whose marker kind is in mask (bits 1, 2 and 4 match the results of
// nand_is_bad_block). Main area and spare are programmed with zeros and read back, and a block
// that passes is erased and free again. The test destroys the block's content.
INT reclaim_bad_block(Part& p, UW mask) {
  if (!take_buffers(p)) return -1;
  std::array<UB, 64> sp{}, spb{};
  // The list is emptied and walked in place: a block put back lands at an
  // index already walked.
  const UW listed = p.bad.count;
  p.bad.count = 0;
  for (UW i = 0; i < listed; ++i) {
    const UW phys = p.bad.buf[i];
    const UW blk = abs_block(p, phys);
    INT kind = nand_is_bad_block(blk);
    UW bit = kind == 1 ? 1u : kind == 2 ? 2u : kind == 4 ? 4u : 0u;
    if (kind == 0 || (bit & mask) == 0) continue;
    bool ok = nand_erase_block_raw(blk) == 0 && zeros_hold(p, blk, p.page_size, p.pages_per_block);
    sp.fill(0);
    for (UW pg = 0; ok && pg < p.pages_per_block; ++pg) {
      ok = nand_prog_pages_raw(blk, pg, 1, sp.data(), NAND_AREA_SPARE) == 0 &&
           nand_read_pages_raw(blk, pg, 1, spb.data(), NAND_AREA_SPARE) == 0 &&
           std::equal(sp.begin(), sp.begin() + p.spare_size, spb.begin());
    }
    // The last erase removes the test zeros and with them the marker bytes.
    ok = ok && nand_erase_block_raw(blk) == 0;
    if (ok) {
      p.clean[phys] = 1;
      continue;
    }
    // The erase may have wiped the old marker, so a block that failed is marked again and listed
    // once the marker reads back.
    nand_mark_bad_blk(blk);
    if (nand_is_bad_block(blk) != 0) list_bad(p, phys);
    else printk("%s: nftl_makr_bad_blk failure!", p.name);
  }
  return 0;
}

namespace {

// A whole-partition erase took the table area too (a chunk left there would
// describe the blocks before it): the area starts again at chunk 0.
INT after_partition_erase(Part& p) {
  if (p.area_ready && p.chunks != 0) {
    open_chunk(p, 0);
    p.chunk = 0;
    p.dirty = true;
  }
  if (!p.inited) return 0;
  std::fill(p.clean.begin(), p.clean.end(), 1);
  return reclaim_bad_block(p, 2);
}

}  // namespace

INT blank_partition(Part& p, UW) {
  touch(p);
  const nftl_part_geom_t& g = p.host ? p.host->geom[p.number] : nand_get_host()->geom[p.number];
  for (UW b = g.first_block; b < g.first_block + g.total_blocks; ++b) {
    if (nand_is_bad_block(b) != 0) continue;
    // The page layer marks a block whose erase fails; the message appears only if it still reads
    // as good afterwards.
    if (nand_erase_block(b) < 0 && nand_is_bad_block(b) == 0) printk("nand_mark_bad_blkfailed at %d", static_cast<int>(b));
  }
  return after_partition_erase(p);
}

INT test_partition(Part& p, UW passes) {
  touch(p);
  nand_host_t* h = nand_get_host();
  const nftl_part_geom_t& g = h->geom[p.number];
  if (!take_buffers(p)) return -1;
  for (UW b = g.first_block; b < g.first_block + g.total_blocks; ++b) {
    INT k = nand_is_bad_block(b);
    // Blocks marked in pages 2 or 3 are tested again and may return to use; those with other marks
    // are left alone.
    if (k != 0 && k != 2) continue;
    bool ok = true;
    for (UW pass = 0; ok && pass < passes; ++pass) {
      ok = nand_erase_block_raw(b) == 0 && zeros_hold(p, b, h->page_size, h->pages_per_block);
      ok = ok && nand_erase_block_raw(b) == 0;
    }
    if (!ok) nand_mark_bad_blk(b);
  }
  return after_partition_erase(p);
}

// Counts sectors that the bitmap calls unwritten but whose data is not blank, as an interrupted
// write can leave them. It brings the partition up if needed. Each finding takes three list
// entries (absolute block, page, sector in page), and size counts findings. With size 10 and 25
// findings, 30 entries are filled and 25 is returned; a null list just counts.
INT check_unwritten(Part& p, UH* list, INT size) {
  if (!p.inited && init(p, p.options) < 0) return -1;
  INT found = 0;
  stg::PoolArray<UB>& page = p.page_buf;
  for (UW phys = 0; phys < p.data_blocks; ++phys) {
    if (listed_bad(p, phys)) continue;
    const UW blk = abs_block(p, phys);
    Bitmap bits{};
    if (read_bitmap(p, blk, &bits) < 0) continue;
    for (UW pg = 0; pg < p.pages_per_block; ++pg) {
      if (nand_read_pages(blk, pg, 1, page.data(), NAND_AREA_MAIN) < 0) continue;
      for (UW x = 0; x < p.sectors_per_page; ++x) {
        UW s = pg * p.sectors_per_page + x;
        if (bitmap_test(bits, s)) continue;
        const UB* d = page.data() + x * 512;
        if (std::all_of(d, d + 512, [](UB v) { return v == 0xff; })) continue;
        if (list && found < size) {
          list[3 * found] = static_cast<UH>(blk);
          list[3 * found + 1] = static_cast<UH>(pg);
          list[3 * found + 2] = static_cast<UH>(x);
        }
        ++found;
      }
    }
  }
  return found;
}

}  // namespace nftl
