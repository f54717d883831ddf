// The page layer: blocks and pages of the whole NAND, the chip status after
// programs and erases, the bad-block markers, and marking a block bad the
// moment a program, erase or read of it fails.
#include <array>
#include <cstring>

#include "stg_util.h"
#include "storage/nand.h"
#include "storage/scardmgr.h"
#include "sys/memmap.h"

namespace {

// The index is the negated error code, so the order of the texts must follow the codes: -3 gives
// "Program error".
constexpr std::array<const char*, 8> kErrText = {"",        "Driver error",  "Erase error",  "Program error",
                                                 "Read error", "Write protect", "Not ready", "Mark bad block error"};

struct Ctx {
  ID mtx;
  bool inited;
  UB* scratch;
  // Address as the pool handed it out, kept beside the aligned pointer because the release in
  // nand_page_deinit takes this one.
  void* scratch_raw;
};
Ctx g{};

// How one area constant turns into driver arguments: ecc and spare go to the host operations as
// they are, while spare_bytes tells the callers to count a page as spare_size bytes instead of
// page_size.
struct AreaModes {
  UW ecc;
  UW spare;
  bool spare_bytes;
};
bool area_modes(INT area, AreaModes* m) {
  switch (area) {
    case NAND_AREA_MAIN: *m = {0, 0, false}; return true;
    case NAND_AREA_SPARE: *m = {1, 0, true}; return true;
    case NAND_AREA_MAIN_ECC: *m = {2, 2, false}; return true;
    case NAND_AREA_SPARE_ECC: *m = {3, 1, true}; return true;
    default: return false;
  }
}

// The page layer's mutex, taken only once the layer is inited.
class PageLock {
 public:
  PageLock() : guard_(g.inited ? g.mtx : 0) {}

 private:
  stg::MutexGuard guard_;
};

// Passes r through unchanged, so a return statement can wrap it; zero and positive results are not
// logged.
INT logged(INT r) {
  if (r < 0) scardmgr_log_error(SCM_SLOT_NAND, r, nand_err_str(r));
  return r;
}

nand_host_t* host() { return nand_get_host(); }

// The block is widened before the multiplication because the byte address can pass 32 bits: block
// 40000 with 64 pages of 2048 bytes starts at 5,242,880,000. Callers hand the driver the high and
// low halves separately.
std::uint64_t page_addr(const nand_host_t* h, UW block, UW page) {
  return (static_cast<std::uint64_t>(block) * h->pages_per_block + page) * h->page_size;
}

// Bit 0 is the chip's fail flag and bit 6 its ready flag. The fail flag is the same for programs
// and erases, so a failed erase also comes back as NAND_OP_PROG_ER and the erase paths translate
// it.
INT chip_status(nand_host_t* h) {
  UW st = 0;
  if (h->ops.get_status(h, h, &st) < 0) return NAND_OP_DRIVER_ER;
  if (st & 1u) return NAND_OP_PROG_ER;
  if ((st & 0x40u) == 0) return NAND_OP_NOT_READY_ER;
  return 0;
}

UW marker_at(const nand_host_t* h) { return h->spare_size == 16 ? 5 : 0; }

// Marker check and marking inside a hold of the mutex: their own reads and
// programs never mark further.
INT is_bad_locked(UW block) {
  nand_host_t* h = host();
  if (h == nullptr) return 1;
  std::array<UB, 4 * 64> sp{};
  // This test must come before the read, because sp has room for four spares of at most 64 bytes.
  if (h->spare_size != 16 && h->spare_size != 64) {
    printk("Unknown spare size, treat this block as bad block");
    return 4;
  }
  std::uint64_t a = page_addr(h, block, 0);
  if (h->ops.read(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a), sp.data(), 4 * h->spare_size, 1, 0) < 0) {
    printk("nand_read failed, treat this block as bad block");
    return 1;
  }
  for (UW p = 0; p < 4; ++p)
    if (sp[p * h->spare_size + marker_at(h)] != 0xff) return p < 2 ? 1 : 2;
  return 0;
}

// Marks pages 2 and 3 and leaves 0xff in pages 0 and 1, so that is_bad_locked can tell these marks
// (result 2) from those in the first two pages (result 1). Programming 0xff leaves the cells as
// they are.
INT mark_bad_locked(UW block) {
  nand_host_t* h = host();
  if (h == nullptr) return -1;
  std::array<UB, 4 * 64> sp;
  sp.fill(0xff);
  for (UW p = 2; p < 4; ++p) {
    if (h->spare_size == 16) {
      sp[p * 16 + 5] = 0x00;
    } else {
      // With a 64-byte spare and four sectors this clears bytes 0, 16, 32 and 48 of the page's
      // spare; byte 0 is the one is_bad_locked looks at.
      for (UW s = 0; s < h->sectors_per_page; ++s) sp[p * h->spare_size + s * 16] = 0x00;
    }
  }
  std::uint64_t a = page_addr(h, block, 0);
  if (h->ops.program(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a), sp.data(), 4 * h->spare_size, 1, 0) < 0)
    return NAND_OP_DRIVER_ER;
  // A failing program still leaves what landed; the re-check decides.
  return is_bad_locked(block) != 0 ? 0 : -1;
}

// The caller sees the original code when the marker took hold; otherwise the marking failure
// replaces it.
INT mark_result(UW block, INT code) { return mark_bad_locked(block) == 0 ? code : NAND_OP_MARK_BBLK_ER; }

INT prog_block_pages(UW block, UW page, UW count, const void* buf, INT area) {
  nand_host_t* h = host();
  AreaModes m;
  if (h == nullptr || !area_modes(area, &m)) return logged(NAND_OP_DRIVER_ER);
  std::uint64_t a = page_addr(h, block, page);
  UW len = count * (m.spare_bytes ? h->spare_size : h->page_size);
  if (h->ops.program(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a), buf, len, m.ecc, m.spare) < 0)
    return logged(NAND_OP_DRIVER_ER);
  INT r = chip_status(h);
  // A fail status condemns the block, while a chip that is not ready or a driver error leaves it
  // unmarked.
  if (r == NAND_OP_PROG_ER) r = mark_result(block, r);
  return logged(r);
}

INT read_block_pages(UW block, UW page, UW count, void* buf, INT area) {
  nand_host_t* h = host();
  AreaModes m;
  if (h == nullptr || !area_modes(area, &m)) return logged(NAND_OP_DRIVER_ER);
  std::uint64_t a = page_addr(h, block, page);
  UW len = count * (m.spare_bytes ? h->spare_size : h->page_size);
  INT r = h->ops.read(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a), buf, len, m.ecc, m.spare);
  // Of the driver's read results, -2 alone marks the block bad; other negative values are reported
  // as driver errors and leave the block as it was.
  if (r == -2) return logged(mark_result(block, NAND_OP_READ_ER));
  if (r < 0) return logged(NAND_OP_DRIVER_ER);
  return 0;
}

template <typename Buf, typename Fn>
INT multi_block(UW block, UW page, UW count, Buf buf, INT area, Fn fn) {
  nand_host_t* h = host();
  AreaModes m;
  if (h == nullptr || !area_modes(area, &m)) return logged(NAND_OP_DRIVER_ER);
  const UW unit = m.spare_bytes ? h->spare_size : h->page_size;
  const UW ppb = h->pages_per_block;
  if (count <= ppb - page) return fn(block, page, count, buf, area);
  INT r = 0;
  auto step = [&](UW n) {
    r = fn(block, page, n, buf, area);
    buf += static_cast<std::size_t>(n) * unit;
    count -= n;
    ++block;
    page = 0;
  };
  if (ppb - page > 0) step(ppb - page);
  while (r >= 0 && count >= ppb) step(ppb);
  if (r >= 0 && count > 0) step(count);
  return r;
}

INT erase_locked(UW block) {
  nand_host_t* h = host();
  if (h == nullptr) return logged(NAND_OP_DRIVER_ER);
  std::uint64_t a = page_addr(h, block, 0);
  if (h->ops.erase(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a)) < 0) return logged(NAND_OP_DRIVER_ER);
  INT r = chip_status(h);
  // chip_status reports the fail flag as a program error; here the operation was an erase, so the
  // code is changed before it reaches the caller.
  if (r == NAND_OP_PROG_ER) r = mark_result(block, NAND_OP_ERASE_ER);
  return logged(r);
}

}  // namespace

const char* nand_err_str(INT code) {
  // Keeps the negated code inside the eight entries of kErrText.
  if (code > 0 || code < -7) return "Unknown error";
  return kErrText[static_cast<std::size_t>(-code)];
}

INT nand_page_init(void) {
  // The old context is overwritten without being released, so a running layer has to go through
  // nand_page_deinit first.
  g = Ctx{};  // a new boot
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &g.scratch_raw, 2048, 8, 1) != 0) return -1;
  g.scratch = static_cast<UB*>(aligned);
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cm);
  // Without a mutex the layer still comes up, and PageLock then hands its guard the id 0.
  g.mtx = m > 0 ? m : 0;
  g.inited = true;
  return 0;
}

INT nand_page_deinit(void) {
  if (!g.inited) return 0;
  rel_align_buf(g.scratch_raw, 1);
  if (g.mtx > 0) del_mtx(g.mtx);
  g = Ctx{};
  return 0;
}

// Unlike nand_prog_pages, this call and the read below take no mutex and do not split at block
// ends: the run must stay inside the block.
INT nand_prog_block_pages(UW block, UW page, UW count, const void* buf, INT area) {
  return prog_block_pages(block, page, count, buf, area);
}
INT nand_read_block_pages(UW block, UW page, UW count, void* buf, INT area) {
  return read_block_pages(block, page, count, buf, area);
}

INT nand_prog_pages(UW block, UW page, UW count, const void* buf, INT area) {
  PageLock lock;
  return multi_block(block, page, count, static_cast<const UB*>(buf), area, prog_block_pages);
}

INT nand_read_pages(UW block, UW page, UW count, void* buf, INT area) {
  PageLock lock;
  return multi_block(block, page, count, static_cast<UB*>(buf), area, read_block_pages);
}

INT nand_erase_block(UW block) {
  PageLock lock;
  return erase_locked(block);
}

INT nand_is_bad_block(UW block) {
  PageLock lock;
  return is_bad_locked(block);
}

INT nand_mark_bad_blk(UW block) {
  PageLock lock;
  return mark_bad_locked(block);
}

INT nand_copy_page(UW src, UW page, UW dst) {
  PageLock lock;
  nand_host_t* h = host();
  if (h == nullptr) return logged(NAND_OP_DRIVER_ER);
  const UW bpc = h->blocks_per_chip;
  // Reduces the plane mask to block bits within one chip. With 1024 blocks per chip and a mask of
  // 1, blocks 10 and 12 can use copy-back, 10 and 13 differ in plane, and 1000 and 1030 lie on
  // different chips.
  const UW pm = h->plane_mask & (bpc - 1);
  if (h->copyback && src / bpc == dst / bpc && h->plane_mask != 0 && (pm & src) == (pm & dst)) {
    std::uint64_t s = page_addr(h, src, page);
    std::uint64_t d = page_addr(h, dst, page);
    if (h->ops.copyback(h, h, static_cast<UW>(s >> 32), static_cast<UW>(s), static_cast<UW>(d)) < 0)
      return logged(NAND_OP_DRIVER_ER);
    INT r = chip_status(h);
    // The program half of a copy-back lands in dst, so dst is the block to mark.
    if (r == NAND_OP_PROG_ER) r = mark_result(dst, r);
    return logged(r);
  }
  if (g.scratch == nullptr) return logged(NAND_OP_DRIVER_ER);
  // Without copy-back the page goes through the scratch buffer: main data with ECC first, then the
  // spare bytes as read. The helpers mark src on a failed read and dst on a failed program, so
  // nothing more is marked here.
  INT r = read_block_pages(src, page, 1, g.scratch, NAND_AREA_MAIN_ECC);
  if (r < 0) return r;
  r = prog_block_pages(dst, page, 1, g.scratch, NAND_AREA_MAIN_ECC);
  if (r < 0) return r;
  std::array<UB, 64> sp{};
  r = read_block_pages(src, page, 1, sp.data(), NAND_AREA_SPARE);
  if (r < 0) return r;
  return prog_block_pages(dst, page, 1, sp.data(), NAND_AREA_SPARE);
}

INT nand_oread(UW base, UW block, UW page, UW count, void* buf, INT area) {
  return nand_read_pages(base + block, page, count, buf, area);
}
INT nand_oprog(UW base, UW block, UW page, UW count, const void* buf, INT area) {
  return nand_prog_pages(base + block, page, count, buf, area);
}
INT nand_oerase(UW base, UW block) { return nand_erase_block(base + block); }
INT nand_ocopy(UW base, UW src, UW page, UW dst) { return nand_copy_page(base + src, page, base + dst); }
INT nand_oread_sectors(UW base, UW block, UW page, UW sector, UW count, void* buf, INT area) {
  return nand_read_sectors(base + block, page, sector, count, buf, area);
}

// Sectors of 512 bytes (or their 16-byte spare slices) from sector x of a
// page; served for 2048-byte pages of 64-page blocks only.
INT nand_read_sectors(UW block, UW page, UW sector, UW count, void* buf, INT area) {
  PageLock lock;
  nand_host_t* h = host();
  AreaModes m;
  if (h == nullptr || !area_modes(area, &m)) return logged(NAND_OP_DRIVER_ER);
  if (h->page_size != 2048 || h->pages_per_block != 64 || h->spare_size != 64 || g.scratch == nullptr)
    return logged(NAND_OP_DRIVER_ER);
  const UW unit = m.spare_bytes ? 16 : 512;
  auto* out = static_cast<UB*>(buf);
  std::array<UB, 64> sp{};
  UB* page_buf = m.spare_bytes ? sp.data() : g.scratch;
  // n units from sector x of page pg: a partial page moves only its own
  // sectors, so the ECC of the page's other sectors (an unwritten one may
  // hold what a cut program left) never fails it.
  auto read_run = [&](UW pg, UW x, UW n, void* to) -> INT {
    // The page part of the address counts 2048 bytes for spare reads too; only the offset in the
    // page is scaled. Page 3, sector 2 is 6144 + 1024 = 7168 for data and 6144 + 32 = 6176 for
    // spare.
    std::uint64_t a = (static_cast<std::uint64_t>(block) * 64 + pg) * 2048 + x * (m.spare_bytes ? 16 : 512);
    INT r = h->ops.read(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a), to, n * unit, m.ecc, m.spare);
    if (r == -2) return logged(mark_result(block, NAND_OP_READ_ER));
    if (r < 0) return logged(NAND_OP_DRIVER_ER);
    return 0;
  };
  sector += page * 4;  // linear sector within the block from here on
  while (count > 0) {
    UW pg = sector / 4;
    UW x = sector % 4;
    // Partial pages go through page_buf and whole pages straight to the caller. Ten sectors from
    // sector 3 become 1 sector, then 8 as two whole pages, then 1.
    if (x != 0 || count < 4) {
      UW n = std::min<UW>(4 - x, count);
      INT r = read_run(pg, x, n, page_buf);
      if (r < 0) return r;
      std::memcpy(out, page_buf, n * unit);
      out += n * unit;
      sector += n;
      count -= n;
      continue;
    }
    UW pages = count / 4;
    INT r = read_run(pg, 0, pages * 4, out);
    if (r < 0) return r;
    out += pages * 4 * unit;
    sector += pages * 4;
    count -= pages * 4;
  }
  return 0;
}

// The raw calls hand failures back without logging or marking, so that the block tests can provoke
// errors and decide about the marker themselves.
INT nand_read_pages_raw(UW block, UW page, UW count, void* buf, INT area) {
  PageLock lock;
  nand_host_t* h = host();
  AreaModes m;
  if (h == nullptr || !area_modes(area, &m)) return -1;
  std::uint64_t a = page_addr(h, block, page);
  UW len = count * (m.spare_bytes ? h->spare_size : h->page_size);
  return h->ops.read(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a), buf, len, m.ecc, m.spare);
}

INT nand_prog_pages_raw(UW block, UW page, UW count, const void* buf, INT area) {
  PageLock lock;
  nand_host_t* h = host();
  AreaModes m;
  if (h == nullptr || !area_modes(area, &m)) return -1;
  const UW unit = m.spare_bytes ? h->spare_size : h->page_size;
  const auto* p = static_cast<const UB*>(buf);
  for (UW i = 0; i < count; ++i) {
    std::uint64_t a = page_addr(h, block, page + i);
    if (h->ops.program(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a), p + i * unit, unit, m.ecc, m.spare) < 0)
      return -1;
    // Starting from 0 means that a status read which stores nothing ends as not ready rather than
    // as success.
    UW st = 0;
    h->ops.read_status(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a), &st);
    if (st & 1u) return NAND_OP_PROG_ER;
    if ((st & 0x40u) == 0) return NAND_OP_NOT_READY_ER;
  }
  return 0;
}

INT nand_erase_block_raw(UW block) {
  PageLock lock;
  nand_host_t* h = host();
  if (h == nullptr) return -1;
  std::uint64_t a = page_addr(h, block, 0);
  if (h->ops.erase(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a)) < 0) return -1;
  INT r = chip_status(h);
  return r == NAND_OP_PROG_ER ? NAND_OP_ERASE_ER : r;
}
