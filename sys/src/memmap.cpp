// Memory map, MMU translation tables, memory pools, aligned buffers and the
// small shared utilities.
#include "sys/memmap.h"

#include <cctype>
#include <cstring>

#include "kernel/kit.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "sys/cpu.h"
#include "sys/pending.h"
#include "sys/printk.h"
#include "sys/romfs.h"

// Lays out the memory map, writes the MMU tables for it into DRAM, and supplies small helpers for
// aligned buffers, timing, memory comparison, path text and ROM file copies. memmap_init fills
// this region table first and then derives the page attributes from it. sys_pools_create turns the
// two heap regions into kernel memory pools, so it has to come after memmap_init. The buffer
// helpers and romfs_copy_to_file draw on those pools and need both steps done.
memmap_t memmap;

namespace {

constexpr std::uint32_t kMB = 0x100000u;
constexpr std::uint32_t kPage = 0x1000u;
// The low two bits of a first-level descriptor give its type, 2 for a section and 1 for a coarse
// table; remap and mmu_lookup branch on them.
constexpr std::uint32_t kSectionIo = 0xc12u;     // full access, uncached, unbuffered
constexpr std::uint32_t kCoarse = 0x11u;         // coarse table, domain 0
constexpr std::uint32_t kPageWB = 0xffeu;        // cached write-back
constexpr std::uint32_t kPageNC = 0xff2u;        // uncached, unbuffered
constexpr std::uint32_t kPageRO = 0x00au;        // read-only, write-through
constexpr std::uint32_t kVectorMB = 0xfffu;
// The last coarse table belongs to the vector megabyte. DRAM megabytes 0xc00 to 0xc34 take tables
// 0 to 52, so MMU_COARSE_TABLES must be at least 54 or the two uses would overlap.
constexpr std::uint32_t kVectorTable = MMU_COARSE_TABLES - 1;
constexpr std::uint32_t kHighVectors = 0xffff0000u;

constexpr std::uint32_t kDspStart = 0xc3500000u;
constexpr std::uint32_t kNcHeapStart = 0xc34a0000u;
constexpr std::uint32_t kNcHeapEnd = 0xc34fffffu;

// Control register bits: M, C, W, S, R, I, V (A stays clear).
constexpr std::uint32_t kCtrlM = 1u << 0, kCtrlC = 1u << 2, kCtrlW = 1u << 3, kCtrlS = 1u << 8, kCtrlR = 1u << 9,
                        kCtrlI = 1u << 12, kCtrlV = 1u << 13;

// Control state is kept in plain variables: mmu_off clears a bit here and mmu_enabled reads it
// back.
struct Cp15 {
  std::uint32_t control = 0;
  std::uint32_t ttb = 0;
  std::uint32_t dacr = 0;
};
Cp15 g_cp15;

std::uint32_t* l1() { return static_cast<std::uint32_t*>(dram_span(MMU_TABLE_ADDR, MMU_L1_ENTRIES * 4)); }

// The coarse tables follow the first-level table without a gap. Each must start on a 1 KB
// boundary, because the readers of a descriptor mask off its low ten bits to recover this address.
std::uint32_t coarse_addr(std::uint32_t index) { return MMU_TABLE_ADDR + MMU_L1_ENTRIES * 4 + index * MMU_L2_ENTRIES * 4; }

std::uint32_t* coarse(std::uint32_t index) {
  return static_cast<std::uint32_t*>(dram_span(coarse_addr(index), MMU_L2_ENTRIES * 4));
}

memmap_region_t region(std::uint32_t start, std::uint32_t end, std::uint32_t size) { return {start, end, size}; }

// Gives every small page of [start, end] the descriptor bits.
void remap(std::uint32_t start, std::uint32_t end, std::uint32_t bits) {
  // The end is inclusive and the start is rounded down, so a partly covered page changes as a
  // whole. The 64-bit counter keeps the loop finite when the end lies in the last page of the
  // address space.
  for (std::uint64_t a = start & ~(kPage - 1); a <= end; a += kPage) {
    std::uint32_t e = l1()[a >> 20];
    // Sections and unmapped megabytes have no page entries to change and are passed over.
    if ((e & 3u) != 1u) continue;
    auto* t = static_cast<std::uint32_t*>(dram_span(e & 0xfffffc00u, MMU_L2_ENTRIES * 4));
    // The entry is rebuilt from the page's own address, which fits identity-mapped ranges only.
    // Used on the vector megabyte, it would lose the mapping to the image.
    t[(a >> 12) & 0xff] = static_cast<std::uint32_t>(a) | bits;
  }
}

std::uint32_t addr_of(const void* p) { return p != nullptr && dram_holds(p, 1) ? dram_addr(p) : 0; }

}  // namespace

void memmap_init(void) {
  // 1. The region table of this build.
  std::uint32_t heap = (IMAGE_END + 0x10000u) & 0xffff0000u;
  memmap.fios_dma = region(0xc0000000u, 0xc007ffffu, 0x80000u);
  memmap.empty1 = region(0, 0, 0);
  memmap.empty2 = region(0, 0, 0);
  memmap.rtos_app = region(IMAGE_START, IMAGE_END - 1, IMAGE_END - IMAGE_START);
  memmap.ramdisk = region(0, 0, 0);
  memmap.dsp = region(kDspStart, 0xc7ffffffu, 0x4b00000u);
  memmap.noncached_heap = region(kNcHeapStart, kNcHeapEnd, kNcHeapEnd + 1 - kNcHeapStart);
  // The heap starts on a 64 KB boundary above the image; an image ending at 0xc0123456 would give
  // 0xc0130000. An end already on a boundary moves up a full 64 KB. The heap runs up to the first
  // non-cached byte.
  memmap.cached_heap = region(heap, kNcHeapStart - 1, kNcHeapStart - heap);
  memmap.cached_heap2 = region(0xc8000000u, 0xc7ffffffu, 0);
  // A size of 0 marks a region as empty, whatever its addresses say. With an inclusive end, equal
  // start and end would otherwise read as one byte.
  memmap.noncached_heap2 = region(0xc7ffffffu, 0xc7ffffffu, 0);
  memmap.total = DRAM_TOTAL;

  // 2. MMU off while the tables change.
  mmu_off();

  // 3. First-level table.
  std::uint32_t* t = l1();
  // Each entry covers one megabyte, and those matched by no branch stay 0, which mmu_lookup
  // reports as unmapped.
  for (std::uint32_t mb = 0; mb < MMU_L1_ENTRIES; ++mb) {
    std::uint32_t e = 0;
    if (mb >= 0x600 && mb <= 0x7ff) {
      e = mb << 20 | kSectionIo;
    } else if (mb >= 0xc00 && mb <= 0xc34) {
      // These megabytes get coarse tables because their attributes differ from page to page. All
      // pages begin as cached write-back, and step 4 then changes the exceptions, so it must
      // follow this loop.
      std::uint32_t idx = mb - 0xc00;
      std::uint32_t* c = coarse(idx);
      for (std::uint32_t p = 0; p < MMU_L2_ENTRIES; ++p) c[p] = (mb << 20 | p << 12) | kPageWB;
      e = coarse_addr(idx) | kCoarse;
    } else if (mb >= 0xc35 && mb <= 0xc7f) {
      e = mb << 20 | kSectionIo;
    } else if (mb == kVectorMB) {
      // Page p of this megabyte shows page p of the image. The high vectors fall on entry 0xf0,
      // which would show IMAGE_START + 0xf0000, so that entry is replaced after the loop.
      std::uint32_t* c = coarse(kVectorTable);
      for (std::uint32_t p = 0; p < MMU_L2_ENTRIES; ++p) c[p] = (IMAGE_START + p * kPage) | kPageRO;
      // The high vectors must see the image's first page, its vector page.
      c[(kHighVectors >> 12) & 0xff] = IMAGE_START | kPageRO;
      e = coarse_addr(kVectorTable) | kCoarse;
    }
    t[mb] = e;
  }

  // 4. Uncached and read-only pages.
  remap(memmap.fios_dma.start, memmap.fios_dma.end, kPageNC);
  // The inclusive end needs the -1; without it a page-aligned size would make one page too many
  // read-only.
  remap(IMAGE_START, IMAGE_START + IMAGE_RO_SIZE - 1, kPageRO);
  remap(memmap.noncached_heap.start, memmap.noncached_heap.end, kPageNC);
  if (memmap.noncached_heap2.size != 0) remap(memmap.noncached_heap2.start, memmap.noncached_heap2.end, kPageNC);

  // 5. Table base, caches clean, domain 0 client, ROM protection, MMU on.
  g_cp15.ttb = MMU_TABLE_ADDR;
  cpu_invalidate_dcache();
  g_cp15.dacr = 1;
  // kPageRO has its access permission bits at 0, which this MMU reads as read-only when R is set
  // and S is clear. V moves the exception vectors to 0xffff0000, the reason for mapping the vector
  // megabyte.
  g_cp15.control = kCtrlM | kCtrlC | kCtrlW | kCtrlR | kCtrlI | kCtrlV;
  g_cp15.control &= ~kCtrlS;
}

const std::uint32_t* mmu_l1_table(void) { return l1(); }

const std::uint32_t* mmu_coarse_table(int index) {
  if (index < 0 || index >= MMU_COARSE_TABLES) return nullptr;
  return coarse(static_cast<std::uint32_t>(index));
}

// Returns the raw descriptor, not a physical address, and 0 for an unmapped address. After
// memmap_init, 0x60003014 gives the section 0x60000c12, while 0xc34a5123 goes through entry 0xa5
// of its coarse table and gives 0xc34a5ff2.
std::uint32_t mmu_lookup(std::uint32_t vaddr) {
  std::uint32_t e = l1()[vaddr >> 20];
  switch (e & 3u) {
    case 2: return e;
    case 1: {
      std::uint32_t base = e & 0xfffffc00u;
      if (base < DRAM_START) return 0;
      return static_cast<const std::uint32_t*>(dram_span(base, MMU_L2_ENTRIES * 4))[(vaddr >> 12) & 0xff];
    }
    default: return 0;
  }
}

void mmu_off(void) { g_cp15.control &= ~kCtrlM; }
int mmu_enabled(void) { return (g_cp15.control & kCtrlM) != 0; }

// The pools are laid over the fixed DRAM ranges of the region table. The first error is returned,
// and the second pool is not tried if the first fails.
ER sys_pools_create(void) {
  T_CMPL heap{TA_TFIFO, memmap.cached_heap.size, dram_span(memmap.cached_heap.start, memmap.cached_heap.size)};
  ER e = cre_mpl(HEAP_MPLID, &heap);
  if (e != E_OK) return e;
  T_CMPL nc{TA_TFIFO, memmap.noncached_heap.size,
            dram_span(memmap.noncached_heap.start, memmap.noncached_heap.size)};
  return cre_mpl(NONHEAP_MPLID, &nc);
}

void print_memory_usage(const memmap_t* m) {
  if (m == nullptr) return;
  struct Row {
    const char* label;
    const memmap_region_t* r;
  };
  const Row rows[] = {{"fios/dma:           ", &m->fios_dma},     {"rtos + app:         ", &m->rtos_app},
                      {"cached heap:        ", &m->cached_heap},  {"non-cached heap:    ", &m->noncached_heap},
                      {"ramdisk:            ", &m->ramdisk},      {"dsp:                ", &m->dsp},
                      {"cached_heap2:       ", &m->cached_heap2}, {"non-cached_heap2:   ", &m->noncached_heap2}};
  printk("Memory Usage:");
  for (const Row& row : rows) {
    if (row.r->size == 0) continue;
    printk("%s0x%08x - 0x%08x [0x%08x]", row.label, static_cast<unsigned>(row.r->start),
           static_cast<unsigned>(row.r->end), static_cast<unsigned>(row.r->size));
  }
  printk("total memory: 0x%08x", static_cast<unsigned>(m->total));
}

void mpl_map_print(void) {
  printk(" ID      ADDR       SIZE");
  printk("==========================");
  for (ID id = 1; id <= KIT_MAX_MPL; ++id) {
    T_RMPL r;
    if (ref_mpl(id, &r) != E_OK) continue;
    struct Sum {
      std::uint32_t holes = 0;
      std::uint64_t total = 0;
    } sum;
    VP area = nullptr;
    SIZE size = 0;
    // The pool's own line first: walk once for the area, then for the blocks.
    if (kit_mpl_walk(id, nullptr, nullptr, &area, &size) != E_OK) continue;
    printk("\n%08d 0x%08x 0x%08x", static_cast<int>(id), static_cast<unsigned>(size),
           static_cast<unsigned>(addr_of(area)));
    // A lambda without captures can serve as a plain callback, so the running sums travel through
    // the argument pointer.
    kit_mpl_walk(
        id,
        [](void* arg, VP start, SIZE len) {
          auto* s = static_cast<Sum*>(arg);
          ++s->holes;
          s->total += len;
          printk("         0x%08x 0x%08x", static_cast<unsigned>(addr_of(start)), static_cast<unsigned>(len));
        },
        &sum, nullptr, nullptr);
    printk(" HOLES              %08d", static_cast<int>(sum.holes));
    printk(" SUM                0x%08x", static_cast<unsigned>(sum.total));
  }
}

// The block is over-allocated and the aligned address picked inside it. The caller must keep raw,
// since that is what rel_align_buf needs; on failure neither output is written.
int get_align_buf(void** aligned, void** raw, std::uint32_t size, std::uint32_t alignment, int cached) {
  if (aligned == nullptr || raw == nullptr || alignment == 0 || (alignment & (alignment - 1)) != 0) {
    printk("get_align_buf(): alignment %u is not a power of two", static_cast<unsigned>(alignment));
    return -1;
  }
  // The sum is formed in 64 bits so that a huge size fails the limit test instead of wrapping to a
  // small request.
  std::uint64_t total = std::uint64_t{size} + 2ull * alignment;
  VP blk = nullptr;
  if (total > 0x7fffffffu || pget_mpl(cached ? HEAP_MPLID : NONHEAP_MPLID, static_cast<UINT>(total), &blk) != E_OK) {
    printk("pget_mpl() failed in get_align_buf");
    return -1;
  }
  // The offset runs from 1 to alignment and is never 0. With alignment 32, a block at 0xc0100024
  // moves up 28 bytes to 0xc0100040, and one at 0xc0100020 moves a full 32. At least alignment
  // bytes stay free behind the buffer.
  std::uint32_t off = alignment - dram_addr(blk) % alignment;
  *raw = blk;
  *aligned = static_cast<char*>(blk) + off;
  return 0;
}

// Takes the raw pointer, not the aligned one, and the same cached choice as the allocation,
// because that selects the pool.
int rel_align_buf(void* raw, int cached) {
  if (raw == nullptr || rel_mpl(cached ? HEAP_MPLID : NONHEAP_MPLID, raw) != E_OK) {
    printk("rel_mpl() failed in rel_align_buf");
    return -1;
  }
  return 0;
}

void get_time_start(SYSTIM* start) {
  if (start == nullptr) return;
  ER e = get_tim(start);
  if (e != E_OK) printk("get_time_start: get_tim failed (%d)", static_cast<int>(e));
}

std::uint32_t get_time_end(const SYSTIM* start, SYSTIM* end) {
  if (start == nullptr || end == nullptr) return 0;
  ER e = get_tim(end);
  if (e != E_OK) printk("get_time_end: get_tim failed (%d)", static_cast<int>(e));
  // Unsigned subtraction stays right across one wrap of the low word: from 0xfffffff0 to 0x10
  // gives 0x20.
  return end->ltime - start->ltime;
}

int mem_compare_report(const void* a, const void* b, std::uint32_t length) {
  if (a == nullptr || b == nullptr) return 0;
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  int n = 0;
  for (std::uint32_t i = 0; i < length; ++i)
    if (x[i] != y[i]) ++n;
  if (n) printk("(data error byte counts %d)", n);
  return n;
}

int mem_compare_dump(const void* src, const void* dst, std::uint32_t length) {
  if (src == nullptr || dst == nullptr) return 0;
  const auto* s = static_cast<const std::uint8_t*>(src);
  const auto* d = static_cast<const std::uint8_t*>(dst);
  // Neighbours outside the compared range show as 0.
  auto at = [length](const std::uint8_t* p, std::uint32_t i, int delta) -> unsigned {
    // Signed 64-bit arithmetic turns the neighbour before byte 0 into -1, which the range test
    // catches, rather than a huge index.
    std::int64_t j = std::int64_t{i} + delta;
    return j < 0 || j >= std::int64_t{length} ? 0u : p[j];
  };
  // Addresses in DRAM are shown as the firmware sees them, others as offsets.
  auto where = [](const std::uint8_t* p, std::uint32_t i) -> unsigned {
    return dram_holds(p + i, 1) ? dram_addr(p + i) : i;
  };
  int n = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    if (s[i] == d[i]) continue;
    ++n;
    printk("\nsrc 0x%.2x: 0x%.2x [0x%.2x] 0x%.2x", where(s, i), at(s, i, -1), s[i], at(s, i, 1));
    printk("dst 0x%.2x: 0x%.2x [0x%.2x] 0x%.2x", where(d, i), at(d, i, -1), d[i], at(d, i, 1));
  }
  if (n) printk("(data error byte counts %d)", n);
  return n;
}

// The mask keeps the argument within the range tolower accepts. 'C' gives 2, but a non-letter
// gives a value outside 0 to 25, so callers must check the range.
int drive_letter_to_index(int letter) { return std::tolower(letter & 0xff) - 'a'; }
char drive_index_to_letter(int index) { return static_cast<char>('a' + index); }

// Returns the index of the first star or -1 if there is none. Null gives 0, the same as a star in
// first place.
int str_find_wildcard(const char* text) {
  if (text == nullptr) return 0;
  const char* p = std::strchr(text, '*');
  return p ? static_cast<int>(p - text) : -1;
}

int wcs_find_wildcard(const std::uint16_t* text) {
  if (text == nullptr) return 0;
  for (int i = 0; text[i]; ++i)
    if (text[i] == '*') return i;
  return -1;
}

// Only backslashes count as separators: "a:\dir\x.bin" gives 7, while "a:x.bin" gives 0 and keeps
// its drive prefix.
int path_basename_pos(const char* path) {
  if (path == nullptr) return 0;
  const char* p = std::strrchr(path, '\\');
  return p ? static_cast<int>(p - path) + 1 : 0;
}

int wpath_basename_pos(const std::uint16_t* path) {
  if (path == nullptr) return 0;
  int pos = 0;
  for (int i = 0; path[i]; ++i)
    if (path[i] == '\\') pos = i + 1;
  return pos;
}

// Testing the first character before the second keeps an empty string from being read past its
// terminator. Null counts as having no drive.
int path_has_no_drive(const char* path) { return path != nullptr && path[0] && path[1] == ':' ? 0 : 1; }
int wpath_has_no_drive(const std::uint16_t* path) { return path != nullptr && path[0] && path[1] == ':' ? 0 : 1; }

// Replaces whole occurrences of pattern, which may be longer than one character, and does not
// search the inserted text again. size is the capacity of text: "aab" with "a" replaced by "xy"
// becomes "xyxyb", cut to "xyx" when size is 4.
int str_replace_char(char* text, std::uint32_t size, const char* pattern, const char* replacement) {
  if (text == nullptr || pattern == nullptr || pattern[0] == '\0' || replacement == nullptr || size == 0) return 0;
  char work[256];
  std::size_t plen = std::strlen(pattern), rlen = std::strlen(replacement), n = 0;
  int changed = 0;
  const char* p = text;
  while (*p && n < sizeof work - 1) {
    if (std::strncmp(p, pattern, plen) == 0) {
      // The replacement is clipped to the space left, so the work area holds at most 255
      // characters.
      std::size_t k = rlen < sizeof work - 1 - n ? rlen : sizeof work - 1 - n;
      std::memcpy(work + n, replacement, k);
      n += k;
      p += plen;
      changed = 1;
    } else {
      work[n++] = *p++;
    }
  }
  // The caller's buffer bounds the result as well as the work area.
  if (n > size - 1) n = size - 1;
  std::memcpy(text, work, n);
  text[n] = '\0';
  return changed;
}

// Returns 0 on success, -1 for a null argument or missing ROM file, -2 without pool memory, -4 if
// the destination cannot be opened and -5 for a failed read or write. An empty ROM file skips the
// loop and still returns 0.
int romfs_copy_to_file(const std::uint16_t* dest, const char* rom_name) {
  constexpr std::uint32_t kChunk = 128 * 1024;
  if (dest == nullptr || rom_name == nullptr) return -1;
  int size = romfs_fsize(rom_name);
  if (size < 0) {
    printk("romfs_copy_to_file(): no ROM file %s", rom_name);
    return -1;
  }
  VP buf = nullptr;
  if (pget_mpl(HEAP_MPLID, kChunk, &buf) != E_OK) {
    printk("mem failed");
    return -2;
  }
  int rc = 0;
  ff_file_t* f = ff_fopen(dest, "w");
  if (f == nullptr) {
    printk("open dest file failed\n");
    rc = -4;
  } else {
    auto total = static_cast<std::uint32_t>(size);
    // A 300 KB file goes in pieces of 131072, 131072 and 45056 bytes. An error ends the loop
    // through rc, so the file is still closed and the buffer released below.
    for (std::uint32_t off = 0; off < total && rc == 0; off += kChunk) {
      std::uint32_t n = total - off < kChunk ? total - off : kChunk;
      int got = romfs_read_file(rom_name, buf, n, off);
      if (got != static_cast<int>(n)) {
        printk("read error");
        rc = -5;
      } else if (ff_fwrite(buf, 1, n, f) != n) {
        printk("write error");
        rc = -5;
      }
      std::memset(buf, 0, kChunk);
    }
    ff_fclose(f);
  }
  rel_mpl(HEAP_MPLID, buf);
  return rc;
}
