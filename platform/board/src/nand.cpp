/*
 * Models a NAND flash chip with page reads, page programs and block erases, plus bad blocks, armed
 * faults and power cuts for tests. blocks_ maps a block number to its bytes, and a block missing
 * from it reads as erased (0xff). attach_file loads an image into blocks_; from then on a change
 * is made in blocks_ first and write_through then brings the file into line, leaving erased parts
 * as holes when holes_ is set. Snapshots share block buffers with the chip, so bytes have to be
 * changed through writable(). nand_chip_by_id supplies the geometry of a chip.
 */
#include "board/nand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "sim/sim.h"

namespace board {

namespace {

// The chips the board can carry: ID, banks, page / spare / pages per block,
// blocks per chip, and whether the chip uses address mode 1.
struct Row {
  std::uint32_t id;
  int banks;
  std::uint32_t page, spare, ppb, blocks;
  bool mode1;
  const char* name;
};

// blocks counts one bank, so the capacity is page * ppb * blocks * banks: 0x2cdc0000 has 2048 * 64
// * 4096 = 512 MB a bank and 1 GB in all.
constexpr Row kRows[] = {
    {0x079d0000u, 1, 2048, 64, 64, 32768, true, "RENSAS HN29V1G91T_256MB_PG2K"},
    {0xadf1801du, 1, 2048, 64, 64, 1024, false, "HYNIX HY27UF081G2A_128MB_PG2K"},
    {0xadda1095u, 1, 2048, 64, 64, 2048, false, "HYNIX HY27UF082G2B_256MB_PG2K"},
    {0xaddc8095u, 1, 2048, 64, 64, 4096, false, "HYNIX HY27UF084G2M_512MB_PG2K"},
    {0xad760000u, 1, 512, 16, 32, 4096, false, "HYNIX HY27US08121M_64MB_PG512"},
    {0xad730000u, 1, 512, 16, 32, 1024, false, "HYNIX HY27US08281A_16MB_PG512"},
    {0xad750000u, 1, 512, 16, 32, 2048, false, "HYNIX HY27US08561A_32MB_PG512"},
    {0xad790000u, 1, 512, 16, 32, 8192, false, "HYNIX HY27UA081G1M_128MB_PG512"},
    {0xadf1001du, 1, 2048, 64, 64, 1024, false, "HYNIX HY27U1G8F2B_128MB_PG2K"},
    {0xadda9095u, 1, 2048, 64, 64, 2048, false, "HYNIX HY27U2G8F2C_256MB_PG2K"},
    {0xec76a5c0u, 1, 512, 16, 32, 4096, false, "SAMSUNG K9F1208_64MB_PG512"},
    {0xec765a3fu, 1, 512, 16, 32, 4096, false, "SAMSUNG K9F1208X0C_64MB_PG512"},
    {0xecf10000u, 1, 2048, 64, 64, 1024, false, "SAMSUNG K9F1G08U0A_128MB_PG2K"},
    {0xecf10095u, 1, 2048, 64, 64, 1024, false, "SAMSUNG K9F1G08U0B_128MB_PG2K"},
    {0xecf10015u, 1, 2048, 64, 64, 1024, false, "SAMSUNG K9F1G08U0D_128MB_PG2K"},
    {0xec730000u, 1, 512, 16, 32, 1024, false, "SAMSUNG K9F2808_16MB_PG512"},
    {0xecda0000u, 1, 2048, 64, 64, 2048, false, "SAMSUNG K9F2G08_256MB_PG2K"},
    {0xec750000u, 1, 512, 16, 32, 2048, false, "SAMSUNG K9F5608_32MB_PG512"},
    {0xecdcc115u, 1, 2048, 64, 64, 4096, false, "SAMSUNG K9K4G08_512MB_PG2K"},
    {0xecd35195u, 1, 2048, 64, 64, 8192, false, "SAMSUNG K9K8G08_1GB_PG2K"},
    {0x20790000u, 1, 512, 16, 32, 8192, false, "STMicroelectronics ST01GW3A_128MB_PG512"},
    {0x20f1001du, 1, 2048, 64, 64, 1024, false, "STMicroelectronics ST01GW3B_128MB_PG2K"},
    {0x20da0000u, 1, 2048, 64, 64, 2048, false, "STMicroelectronics ST02GW3B2C_256MB_PG2K"},
    {0x20730000u, 1, 512, 16, 32, 1024, false, "STMicroelectronics ST128W3A_16MB_PG512"},
    {0x20750000u, 1, 512, 16, 32, 2048, false, "STMicroelectronics ST256W3A_32MB_PG512"},
    {0x20760000u, 1, 512, 16, 32, 4096, false, "STMicroelectronics ST512W3A_64MB_PG512"},
    {0x98730000u, 1, 512, 16, 32, 1024, false, "TOSHIBA TC58DVM72A_16MB_PG512"},
    {0x98750000u, 1, 512, 16, 32, 2048, false, "TOSHIBA TC58DVM82A_32MB_PG512"},
    {0x98760000u, 1, 512, 16, 32, 4096, false, "TOSHIBA TC58DVM92A_64MB_PG512"},
    {0x98f19095u, 1, 2048, 64, 64, 1024, false, "TOSHIBA TC58NVG0S3C_128MB_PG2K"},
    {0x98d19015u, 1, 2048, 64, 64, 1024, false, "TOSHIBA TC58NVG0S3E_128MB_PG2K"},
    {0x2cda0000u, 1, 2048, 64, 64, 2048, false, "Micron MT29F2G08"},
    {0x2cdc0000u, 2, 2048, 64, 64, 4096, false, "Micron MT29F8G08DAA_1GB_PG2K"},
    {0x20da1095u, 1, 2048, 64, 64, 2048, false, "NUMONYX NAND02GW3B2D_256MB_PG2K"},
    {0x92f18095u, 1, 2048, 64, 64, 1024, true, "Power_flash_asu1ga30ht_128MB_PG2K"},
};

// Chips of one ID sold with several banks.
bool multi_bank_id(std::uint32_t id) { return id == 0xecd35195u; }

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A result of 0
// counts as a failure, or the loop could spin forever.
bool full_write(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    off += static_cast<std::uint64_t>(w);
  }
  return true;
}

// A read cut short by the end of the file fails with errno 0.
bool full_read(int fd, std::uint8_t* p, std::size_t n, std::uint64_t off) {
  // pread does not set errno at the end of the file, so a stale value would make a short file look
  // like an I/O error to the caller.
  errno = 0;
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

// The first offset at or after pos that holds data, -1 when nothing but a
// hole follows. A file system that cannot tell (no hole support) takes pos
// as data.
off_t next_data(int fd, off_t pos) {
  off_t data = ::lseek(fd, pos, SEEK_DATA);
  return data < 0 && errno != ENXIO ? pos : data;
}

// Reads n bytes at off of a NAND image: the holes of the file read as
// erased cells, only its data is read. A read cut short by the end of the
// file fails with errno 0.
bool read_cells(int fd, std::uint8_t* p, std::size_t n, std::uint64_t off) {
  // pread would return zeros for a hole, while here a hole stands for erased cells. Filling first
  // lets the loop skip the holes.
  std::memset(p, 0xff, n);
  const off_t end = static_cast<off_t>(off + n);
  off_t pos = static_cast<off_t>(off);
  while (pos < end) {
    const off_t data = next_data(fd, pos);
    if (data < 0 || data >= end) {
      struct stat st {};
      errno = 0;
      // There is no data before end, so the rest is a hole, provided the file is that long. errno
      // is cleared because lseek may have left ENXIO in it.
      return ::fstat(fd, &st) == 0 && st.st_size >= end;
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // A failed query takes the rest as data. In a file cut short, its end counts as a hole, so the
    // next round finds no data and fails the size test above.
    if (hole < 0 || hole > end) hole = end;
    if (!full_read(fd, p + (data - static_cast<off_t>(off)), static_cast<std::size_t>(hole - data),
                   static_cast<std::uint64_t>(data)))
      return false;
    pos = hole;
  }
  return true;
}

// Erased bytes, made once, to compare with (memcmp takes many bytes a step,
// where a byte loop costs most of an attach of a big image) and to write
// erased cells to the file from, in pieces that stay in the CPU's cache
// while the kernel copies them.
constexpr std::size_t kErasedPiece = 128u << 10;
const std::uint8_t* erased_piece() {
  static const std::vector<std::uint8_t> ff(kErasedPiece, 0xff);
  return ff.data();
}

bool all_ff(const std::uint8_t* p, std::size_t n) {
  for (std::size_t at = 0; at < n; at += kErasedPiece)
    if (std::memcmp(p + at, erased_piece(), std::min(kErasedPiece, n - at)) != 0) return false;
  return true;
}

// dst &= src over n bytes, eight at a time.
void and_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t d, v;
    std::memcpy(&d, dst + i, 8);
    std::memcpy(&v, src + i, 8);
    d &= v;
    std::memcpy(dst + i, &d, 8);
  }
  for (; i < n; ++i) dst[i] &= src[i];
}

}  // namespace

// spec is eight hexadecimal digits with an optional bank count, such as ecd35195:2. An empty count
// after the colon parses as 0 and is refused. *out is written only when everything is accepted.
bool nand_chip_by_id(const std::string& spec, NandGeometry* out, std::string* error) {
  std::string hex = spec;
  int banks = 0;
  if (auto colon = spec.find(':'); colon != std::string::npos) {
    hex = spec.substr(0, colon);
    char* end = nullptr;
    long b = std::strtol(spec.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || b < 1 || b > 4) {
      *error = "bank count 1 to 4 expected after ':'";
      return false;
    }
    banks = static_cast<int>(b);
  }
  char* end = nullptr;
  unsigned long id = std::strtoul(hex.c_str(), &end, 16);
  if (hex.size() != 8 || *end != '\0') {
    *error = "four ID bytes in hexadecimal expected, such as adda1095";
    return false;
  }
  auto id32 = static_cast<std::uint32_t>(id);
  NandGeometry g;
  // An ID with 0xecdc in its upper half takes this branch whatever its lower half is: the table is
  // not searched and the other fields keep the defaults of NandGeometry.
  if ((id32 >> 16) == 0xecdcu) {
    // The firmware's built-in row: one bank of 4096 blocks of 64 x 2 KB pages.
    g.id = id32;
  } else {
    const Row* row = nullptr;
    for (const Row& r : kRows)
      if (r.id == id32) {
        row = &r;
        break;
      }
    if (row == nullptr) {
      *error = "no chip with ID " + hex + " in the chip table";
      return false;
    }
    if (row->mode1) {
      *error = std::string(row->name) +
               " uses address mode 1, whose page address formula gives two pages one address "
               "(block 4 page 0 and block 0 page 2): the board offers no such chip";
      return false;
    }
    g = NandGeometry{row->id, row->banks, row->page, row->spare, row->ppb, row->blocks, row->name};
  }
  if (banks != 0) {
    // Only a multi-bank ID may have its count changed. For the others a count passes if it repeats
    // the chip's own: adda1095:1 is accepted, adda1095:2 is not.
    if (!multi_bank_id(id32) && banks != g.banks) {
      *error = "this chip comes with " + std::to_string(g.banks) + " bank(s) only";
      return false;
    }
    g.banks = banks;
  }
  *out = g;
  return true;
}

NandChip::NandChip(const NandGeometry& g) : g_(g) {}

NandChip::~NandChip() = default;

// Nothing partial is returned: the result is empty if the file cannot be opened or read, or ends
// before offset + len. Holes come back as 0xff.
std::vector<std::uint8_t> read_nand_image(const std::string& path, std::uint64_t offset, std::size_t len) {
  std::vector<std::uint8_t> v(len);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  if (!read_cells(fd, v.data(), len, offset)) v.clear();
  ::close(fd);
  return v;
}

// Compares what a chip would read, so a hole equals written 0xff bytes and a sparse image can
// match a full one. where may be null; it is written only when the result is false.
bool same_nand_image(const std::string& a, const std::string& b, std::string* where) {
  std::string sink;
  std::string& why = where ? *where : sink;
  const int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  struct stat sa {}, sb {};
  bool same = false;
  if (fa < 0 || fb < 0 || ::fstat(fa, &sa) != 0 || ::fstat(fb, &sb) != 0) {
    why = "cannot open " + a + " or " + b;
  } else if (sa.st_size != sb.st_size) {
    why = "sizes " + std::to_string(sa.st_size) + " and " + std::to_string(sb.st_size);
  } else {
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<std::uint8_t> pa(kPiece), pb(kPiece);
    const off_t end = sa.st_size;
    same = true;
    for (off_t pos = 0; same && pos < end;) {
      // Where both files are holes, both read erased.
      off_t da = next_data(fa, pos), db = next_data(fb, pos);
      if (da < 0) da = end;
      if (db < 0) db = end;
      // Up to the nearer start of data both files are holes, so that stretch is skipped. A file
      // with no more data counts as starting at end.
      pos = std::min(da, db);
      if (pos >= end) break;
      const std::size_t n = static_cast<std::size_t>(std::min<off_t>(end - pos, kPiece));
      if (!read_cells(fa, pa.data(), n, static_cast<std::uint64_t>(pos)) ||
          !read_cells(fb, pb.data(), n, static_cast<std::uint64_t>(pos))) {
        why = "cannot read at " + std::to_string(pos);
        same = false;
      } else if (std::memcmp(pa.data(), pb.data(), n) != 0) {
        const auto diff = std::mismatch(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(n), pb.begin());
        const std::size_t i = static_cast<std::size_t>(diff.first - pa.begin());
        why = "offset " + std::to_string(pos + static_cast<off_t>(i)) + " (" + std::to_string(pa[i]) + " and " +
              std::to_string(pb[i]) + ")";
        same = false;
      }
      pos += static_cast<off_t>(n);
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Ties the chip to an image file and creates a blank one if none exists. An existing file must
// hold exactly g_.file_bytes() bytes. The descriptor used for checking and loading is closed
// before ImageFile opens the path for later writes, and image_ is set only when that succeeds.
bool NandChip::attach_file(const std::string& path, std::string* error) {
  const std::uint64_t size = g_.file_bytes();
  int fd = ::open(path.c_str(), O_RDWR);
  bool fresh = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    fresh = true;
  }
  if (fd < 0) {
    *error = "cannot open the NAND image " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  ::fstat(fd, &st);
  if (!fresh && static_cast<std::uint64_t>(st.st_size) != size) {
    *error = "the NAND image " + path + " holds " + std::to_string(st.st_size) + " bytes; a " + g_.name + " takes " +
             std::to_string(size);
    ::close(fd);
    return false;
  }
  if (fresh) {
    // A blank chip costs no disk where the file system keeps holes and says
    // where they are; elsewhere its erased cells are written out.
    holes_ = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
             (size == 0 || (::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO));
  } else {
    // A file written out in full has its first hole at its end, which is at size; an earlier one
    // shows that the image is sparse, and writes then keep it so.
    holes_ = size > 0 && ::lseek(fd, 0, SEEK_HOLE) < static_cast<off_t>(size);
  }
  if (fresh && !holes_) {
    for (std::uint64_t off = 0; off < size; off += kErasedPiece) {
      if (!full_write(fd, erased_piece(), static_cast<std::size_t>(std::min<std::uint64_t>(kErasedPiece, size - off)),
                      off)) {
        *error = "cannot write the NAND image " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
      }
    }
  }
  if (!fresh && size > 0) {
    // Read a few blocks a call into one buffer that stays in the CPU's
    // cache; only programmed blocks are kept. (A mapping would turn a read
    // error or a file cut short under us into SIGBUS.)
    const std::size_t bb = block_bytes();
    // A block of 64 * 2112 = 135168 bytes is read one at a time, blocks of 32 * 528 = 16896 bytes
    // 15 at a time. max keeps the step at 1 for a block above 256 KB, as a step of 0 would never
    // end the loop.
    const std::uint32_t per_read = static_cast<std::uint32_t>(std::max<std::size_t>(1, (256u << 10) / bb));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(per_read) * bb);
    for (std::uint32_t b = 0; b < g_.blocks(); b += per_read) {
      // Blocks inside a hole are erased: on to the next data.
      const off_t data = ::lseek(fd, static_cast<off_t>(b) * static_cast<off_t>(bb), SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;
      // The division rounds down to the block that holds the data: with blocks of 135168 bytes,
      // data at 300000 moves b to 2. The part of that block before the data reads as 0xff.
      if (data > 0) b = std::max(b, static_cast<std::uint32_t>(static_cast<std::uint64_t>(data) / bb));
      if (b >= g_.blocks()) break;
      const std::uint32_t n = std::min(per_read, g_.blocks() - b);
      if (!read_cells(fd, buf.data(), n * bb, static_cast<std::uint64_t>(b) * bb)) {
        *error = "cannot read the NAND image " + path + ": " + (errno != 0 ? std::strerror(errno) : "the file ends early");
        blocks_.clear();
        ::close(fd);
        return false;
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* p = buf.data() + static_cast<std::size_t>(i) * bb;
        // Erased blocks stay out of the map, where absence already means 0xff, so a mostly blank
        // chip takes little memory.
        if (!all_ff(p, bb)) blocks_[b + i] = std::make_shared<Block>(p, p + bb);
      }
    }
  }
  ::close(fd);
  // Programs and erases go through the image's write-behind: pages
  // programmed in order reach the file as one write.
  auto image = std::make_unique<ImageFile>();
  if (!image->open(path, size, error)) return false;
  image_ = std::move(image);
  return true;
}

void NandChip::flush() {
  if (image_) image_->flush();
}

// A bank past the last one answers 0: with two banks, addresses from 2 * chip_bytes() upwards do.
std::uint32_t NandChip::read_id(std::uint64_t addr) {
  std::uint64_t bank = addr / g_.chip_bytes();
  return bank < static_cast<std::uint64_t>(g_.banks) ? g_.id : 0u;
}

// Gives a block's bytes for changing. An absent block is created erased, and one that a snapshot
// also holds (use count above 1) is copied first, so the snapshot keeps its contents. The caller
// has to call write_through afterwards, as nothing here touches the file.
NandChip::Block& NandChip::writable(std::uint32_t block) {
  auto& p = blocks_[block];
  if (!p) p = std::make_shared<Block>(block_bytes(), 0xff);
  else if (p.use_count() > 1) p = std::make_shared<Block>(*p);
  return *p;
}

// Uses up one shot of the first armed fault that fits, in the order they were armed; a negative
// page fits any page. The iterator is not used again after the erase, which invalidates it.
bool NandChip::take_fault(Fault kind, std::uint32_t block, std::uint32_t page) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind || it->block != block || (it->page >= 0 && static_cast<std::uint32_t>(it->page) != page))
      continue;
    if (--it->times <= 0) faults_.erase(it);
    return true;
  }
  return false;
}

// *uncorrectable is set on a fault but not cleared otherwise, so the caller must set it to false
// beforehand.
void NandChip::read_page(std::uint64_t page, std::uint8_t* main, std::uint8_t* spare, bool* uncorrectable) {
  auto block = static_cast<std::uint32_t>(page / g_.pages_per_block);
  auto p = static_cast<std::uint32_t>(page % g_.pages_per_block);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    std::memset(main, 0xff, g_.page_size);
    std::memset(spare, 0xff, g_.spare_size);
  } else {
    const std::uint8_t* src = it->second->data() + static_cast<std::size_t>(p) * stride();
    std::memcpy(main, src, g_.page_size);
    std::memcpy(spare, src + g_.page_size, g_.spare_size);
  }
  if (faults_.empty()) return;  // the common case: every page read passes here
  if (take_fault(Fault::kUncorrectable, block, p)) *uncorrectable = true;
  // The flip goes into the caller's copy only. The stored cells stay as they were, so the page
  // reads as before once the fault is used up.
  if (take_fault(Fault::kBitflip, block, p)) main[37] ^= 0x10;
}

// Counts one program or erase and tells whether the power fails during it. cut_at_ of 0 means that
// no cut is armed; arm_powercut sets it to at least 1.
bool NandChip::cut_now() {
  if (dead_) return true;
  ++ops_;
  if (cut_at_ == 0 || ops_ != cut_at_) return false;
  return true;
}

// The flush comes first so that the file holds what landed before the cut. dead_ then makes later
// programs and erases fail until restore() clears it.
void NandChip::cut_off() {
  flush();
  dead_ = true;
  cut_at_ = 0;
  sim::world().request_stop(sim::StopReason::PowerOff, "power cut while the NAND programmed or erased");
}

// The operation is counted before bad blocks and faults are looked at, so a program that fails
// still counts toward an armed power cut and can be the one it hits. A bad block fails before
// take_fault is asked, so it does not use up an armed fault.
bool NandChip::program_page(std::uint64_t page, const std::uint8_t* main, const std::uint8_t* spare) {
  auto block = static_cast<std::uint32_t>(page / g_.pages_per_block);
  auto p = static_cast<std::uint32_t>(page % g_.pages_per_block);
  if (dead_) return false;
  bool cut = cut_now();
  ++programmed_;
  if (std::find(bad_.begin(), bad_.end(), block) != bad_.end() || take_fault(Fault::kProgram, block, p)) {
    if (cut) cut_off();
    return false;
  }
  // A torn program lands the first half of the page's bytes.
  std::uint32_t land = cut ? (torn_ ? stride() / 2 : 0) : stride();
  // With pages of 2048 + 64 bytes, a torn program lands 1056 bytes, all of them main data, and the
  // spare stays as it was. A cut that is not torn lands nothing.
  if (land > 0) {
    Block& b = writable(block);
    std::uint8_t* dst = b.data() + static_cast<std::size_t>(p) * stride();
    const std::uint32_t in_main = std::min(land, g_.page_size);
    // Programming can only clear bits, hence the AND: 0x3c over a cell of 0xf0 leaves 0x30. Only
    // an erase brings bits back to 1.
    and_into(dst, main, in_main);
    and_into(dst + in_main, spare, land - in_main);
    write_through(block, p);
  }
  if (cut) {
    cut_off();
    return false;
  }
  return true;
}

// A plain cut leaves the block as it was, a torn one erases its first half, and a normal erase
// drops the block from blocks_. A snapshot that shares the buffer keeps it. A block that was not
// in the map is erased already and costs no write.
bool NandChip::erase_block(std::uint64_t block64) {
  auto block = static_cast<std::uint32_t>(block64);
  if (dead_ || block >= g_.blocks()) return false;
  bool cut = cut_now();
  ++erased_;
  if (std::find(bad_.begin(), bad_.end(), block) != bad_.end() || take_fault(Fault::kErase, block, 0)) {
    if (cut) cut_off();
    return false;
  }
  if (cut && torn_) {
    // Half the pages are erased.
    Block& b = writable(block);
    std::fill(b.begin(), b.begin() + block_bytes() / 2, 0xff);
    write_through(block);
  } else if (!cut && blocks_.erase(block) != 0) {
    write_through(block);  // an erased block's bytes are already 0xff in the file
  }
  if (cut) {
    cut_off();
    return false;
  }
  return true;
}

void NandChip::gather(std::uint64_t from, std::size_t len, std::uint8_t* out) const {
  const std::uint64_t bb = block_bytes();
  while (len > 0) {
    const auto block = static_cast<std::uint32_t>(from / bb);
    const std::size_t at = static_cast<std::size_t>(from % bb), n = std::min<std::size_t>(len, bb - at);
    auto it = blocks_.find(block);
    if (it == blocks_.end()) std::memset(out, 0xff, n);
    else std::memcpy(out, it->second->data() + at, n);
    out += n;
    from += n;
    len -= n;
  }
}

// Brings the file's bytes from from up to, not including, to into line with blocks_. Holes are
// made in whole grains, so the range is widened to grain borders and the neighbours inside are
// gathered from blocks_ as well. With a grain of 4096, page 1 of 2112 bytes (2112 to 4224) becomes
// 0 to 8192. The end is capped at the image size.
void NandChip::write_sparse(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t grain = image_->grain();
  from = from / grain * grain;
  to = std::min(g_.file_bytes(), (to + grain - 1) / grain * grain);
  // Every program passes here: one scratch kept across calls, each byte
  // gathered anew (no zero fill, no allocation per page).
  thread_local std::vector<std::uint8_t> scratch;
  if (scratch.size() < to - from) scratch.resize(static_cast<std::size_t>(to - from));
  const std::span<std::uint8_t> bytes(scratch.data(), static_cast<std::size_t>(to - from));
  gather(from, bytes.size(), bytes.data());
  // Runs of erased blocks and runs of blocks with data, each in one call.
  auto erased = [&](std::uint64_t at) {
    return all_ff(bytes.data() + (at - from), static_cast<std::size_t>(std::min(grain, to - at)));
  };
  for (std::uint64_t at = from; at < to;) {
    const bool hole = erased(at);
    std::uint64_t end = std::min(to, at + grain);
    while (end < to && erased(end) == hole) end = std::min(to, end + grain);
    // If the hole cannot be made, the run is written out as 0xff bytes, or the file would keep the
    // old data there.
    if (!hole || !image_->punch_hole(at, end - at))
      image_->write(at, bytes.data() + (at - from), static_cast<std::size_t>(end - at));
    at = end;
  }
}

// Call this after blocks_ has changed, as the bytes are taken from there. Without an attached
// image the chip lives in memory alone and nothing is written.
void NandChip::write_through(std::uint32_t block, std::uint32_t page) {
  if (!image_) return;
  if (holes_) {
    const std::uint64_t at = static_cast<std::uint64_t>(block) * block_bytes() + std::uint64_t{page} * stride();
    write_sparse(at, at + stride());
    return;
  }
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return;
  const std::size_t at = static_cast<std::size_t>(page) * stride();
  image_->write(static_cast<std::uint64_t>(block) * block_bytes() + at, it->second->data() + at, stride());
}

void NandChip::write_through(std::uint32_t block) {
  if (!image_) return;
  std::uint64_t off = static_cast<std::uint64_t>(block) * block_bytes();
  if (holes_) {
    write_sparse(off, off + block_bytes());
    return;
  }
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    for (std::size_t at = 0; at < block_bytes(); at += kErasedPiece)
      image_->write(off + at, erased_piece(), std::min<std::size_t>(kErasedPiece, block_bytes() - at));
  } else {
    image_->write(off, it->second->data(), it->second->size());
  }
}

// Listing the block in bad_ makes its programs and erases fail; the 0x00 markers let software find
// it by reading. The marker is byte 5 of a 16-byte spare and byte 0 of any other: offset 517 in a
// 512-byte page, 2048 in a 2048-byte one.
void NandChip::set_bad(std::uint32_t block) {
  if (block >= g_.blocks()) return;
  if (std::find(bad_.begin(), bad_.end(), block) == bad_.end()) bad_.push_back(block);
  Block& b = writable(block);
  const std::uint32_t marker = g_.spare_size == 16 ? 5 : 0;
  for (std::uint32_t p = 0; p < 2; ++p) b[static_cast<std::size_t>(p) * stride() + g_.page_size + marker] = 0x00;
  write_through(block);
  flush();
}

// Markers count as well as bad_, so a block marked in a loaded image is reported bad. program_page
// and erase_block go by bad_ alone. A block absent from blocks_ is erased and so has no marker.
bool NandChip::block_bad(std::uint32_t block) const {
  if (std::find(bad_.begin(), bad_.end(), block) != bad_.end()) return true;
  auto it = blocks_.find(block);
  if (block >= g_.blocks() || it == blocks_.end()) return false;
  const std::uint32_t marker = g_.spare_size == 16 ? 5 : 0;
  for (std::uint32_t p = 0; p < 4 && p < g_.pages_per_block; ++p)
    if ((*it->second)[static_cast<std::size_t>(p) * stride() + g_.page_size + marker] != 0xff) return true;
  return false;
}

// A negative page fits any page. erase_block asks with page 0, so an erase fault fits with page 0
// or a negative one.
void NandChip::arm_fault(Fault kind, std::uint32_t block, int page, int times) {
  faults_.push_back(Armed{kind, block, page, times < 1 ? 1 : times});
}

// n counts from now: with ops_ at 40, n = 3 cuts during operation 43. 0 is taken as 1, the next
// operation.
void NandChip::arm_powercut(std::uint64_t n, bool torn) {
  cut_at_ = ops_ + (n < 1 ? 1 : n);
  torn_ = torn;
}

// Returns the main and spare bytes in one run without asking take_fault, so looking at a page does
// not use up an armed fault.
std::vector<std::uint8_t> NandChip::page_bytes(std::uint64_t page) const {
  auto block = static_cast<std::uint32_t>(page / g_.pages_per_block);
  auto p = static_cast<std::size_t>(page % g_.pages_per_block);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return std::vector<std::uint8_t>(stride(), 0xff);
  const std::uint8_t* src = it->second->data() + p * stride();
  return std::vector<std::uint8_t>(src, src + stride());
}

// Stores the value as it is, so unlike a program it can turn bits from 0 to 1. offset runs through
// the main bytes and on into the spare.
void NandChip::poke(std::uint64_t page, std::uint32_t offset, std::uint8_t value) {
  auto block = static_cast<std::uint32_t>(page / g_.pages_per_block);
  auto p = static_cast<std::size_t>(page % g_.pages_per_block);
  writable(block)[p * stride() + offset] = value;
  write_through(block, static_cast<std::uint32_t>(p));
  flush();  // test hooks act between runs, where the file holds the cells
}

// Shares the buffers instead of copying bytes; writable() copies a block before the next change to
// it. Only the blocks and the operation count are recorded.
NandChip::Snapshot NandChip::snapshot() const {
  Snapshot s;
  for (const auto& [b, p] : blocks_) s.blocks[b] = p;
  s.ops = ops_;
  return s;
}

void NandChip::restore(const Snapshot& s) {
  // The file holds the cells: only blocks whose bytes differ go to it (a
  // block shared with the snapshot is the same bytes).
  std::vector<std::uint32_t> touched;
  // The list has to be made before blocks_ is replaced. This loop finds blocks added or changed
  // since the snapshot, the next one those erased since.
  for (const auto& [b, p] : blocks_) {
    auto it = s.blocks.find(b);
    if (it == s.blocks.end() || it->second.get() != p.get()) touched.push_back(b);
  }
  for (const auto& [b, p] : s.blocks)
    if (blocks_.count(b) == 0) touched.push_back(b);
  blocks_.clear();
  // The const is cast away to share the buffer again. The snapshot's own pointer keeps the use
  // count above 1, so writable() copies before it changes anything.
  for (const auto& [b, p] : s.blocks) blocks_[b] = std::const_pointer_cast<Block>(p);
  for (std::uint32_t b : touched) write_through(b);
  flush();
  // The operation count goes back with the cells. Armed faults and a pending cut are dropped, and
  // a chip that lost power works again.
  ops_ = s.ops;
  faults_.clear();
  cut_at_ = 0;
  dead_ = false;
}

// chip is read anew each time a command is checked or run, so a chip fitted or replaced after this
// call is found. While it is null, the range checks pass and the action does nothing.
void NandChip::add_commands(Script& script, NandChip** chip) {
  auto number = [](const std::string& s, long* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtol(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0' && *out >= 0 && errno == 0;
  };
  // A block or page past the fitted chip would fault nothing (or, for a bad
  // marker, nothing at all): refused before the run with the line's number.
  auto within = [chip](bool page, long v, std::string* e) {
    if (*chip == nullptr) return true;
    const NandGeometry& g = (*chip)->geometry();
    const std::uint32_t limit = page ? g.pages_per_block : g.blocks();
    if (static_cast<unsigned long>(v) < limit) return true;
    const std::string what = page ? "page" : "block";
    const std::string last = std::to_string(limit) + " " + what + "s, 0-" + std::to_string(limit - 1);
    *e = what + " " + std::to_string(v) + " is past the " + (page ? "block (" + last : "chip (" + g.name + ": " + last) + ")";
    return false;
  };
  script.add_command(
      "nand",
      "<time> nand bad BLOCK... | fault program|erase|uncorrectable|bitflip BLOCK [PAGE] [times N] | powercut N [torn]",
      [number, within](const Script::Args& a, std::string* e) {
        long v = 0;
        if (a.size() >= 2 && a[0] == "bad") {
          for (std::size_t i = 1; i < a.size(); ++i) {
            if (!number(a[i], &v)) {
              *e = "block numbers expected";
              return false;
            }
            if (!within(false, v, e)) return false;
          }
          return true;
        }
        if (a.size() >= 3 && a[0] == "fault") {
          if (a[1] != "program" && a[1] != "erase" && a[1] != "uncorrectable" && a[1] != "bitflip") {
            *e = "program, erase, uncorrectable or bitflip expected";
            return false;
          }
          // i steps over the optional page. In "fault program 7 3 times 2" it goes from 2 (block
          // 7) to 3 (page 3) and stops at 4, where times and its count must be the last two
          // arguments.
          std::size_t i = 2;
          if (!number(a[i++], &v)) {
            *e = "a block number expected";
            return false;
          }
          if (!within(false, v, e)) return false;
          if (i < a.size() && a[i] != "times") {
            if (!number(a[i++], &v)) {
              *e = "a page number expected";
              return false;
            }
            if (!within(true, v, e)) return false;
          }
          if (i < a.size() && (a[i] != "times" || i + 2 != a.size() || !number(a[i + 1], &v) || v < 1)) {
            *e = "times N expected (N from 1)";
            return false;
          }
          return true;
        }
        if (a.size() >= 2 && a.size() <= 3 && a[0] == "powercut" && number(a[1], &v) && v >= 1 &&
            (a.size() == 2 || a[2] == "torn"))
          return true;
        *e = "bad BLOCK..., fault KIND BLOCK [PAGE] [times N] or powercut N [torn] expected";
        return false;
      },
      [chip](const Script::Args& a) {
        NandChip* c = *chip;
        if (c == nullptr) return;
        if (a[0] == "bad") {
          for (std::size_t i = 1; i < a.size(); ++i) c->set_bad(static_cast<std::uint32_t>(std::stoul(a[i])));
        } else if (a[0] == "fault") {
          Fault k = a[1] == "program" ? Fault::kProgram
                    : a[1] == "erase" ? Fault::kErase
                    : a[1] == "uncorrectable" ? Fault::kUncorrectable
                                              : Fault::kBitflip;
          auto block = static_cast<std::uint32_t>(std::stoul(a[2]));
          int page = -1;
          int times = 1;
          std::size_t i = 3;
          if (i < a.size() && a[i] != "times") page = std::stoi(a[i++]);
          if (i + 1 < a.size()) times = std::stoi(a[i + 1]);
          c->arm_fault(k, block, page, times);
        } else {
          c->arm_powercut(std::stoull(a[1]), a.size() == 3);
        }
      });
}

}  // namespace board
