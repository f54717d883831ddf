// NAND flash chips on the flash I/O controller: 1 to 4 banks of one chip
// type, answering at the chip strides, pages addressed linearly over all
// banks. Programs AND into the cells and may repeat on a page; an erase sets
// a block to 0xff. Erased blocks cost no memory.
//
// The image file (--nand FILE) is a raw dump: pages in order (bank, block,
// page), each its main then its spare bytes, erased = 0xff; a hole of the
// file reads as erased cells. A missing file is created blank as a sparse
// file (where the file system reports holes; else written with 0xff), and an
// erase of a sparse image leaves a hole; one of another size is refused. Programs and erases are
// written through a write-behind buffer (pages programmed in order reach the
// file as one write); it is written out at a power cut, at flush(), after the
// test hooks (set_bad, poke, restore), when the board ends a run and when the
// chip goes, so the file holds the chip however the run ends.
//
// Script commands:
//   <time> nand bad BLOCK...        factory-bad blocks: markers in pages 0-1,
//                                   later programs and erases fail
//   <time> nand fault program|erase|uncorrectable|bitflip BLOCK [PAGE] [times N]
//                                   the next N (default 1) programs, erases or
//                                   reads of the block (or of that page) fail,
//                                   read uncorrectable, or read one bit flipped
//   <time> nand powercut N [torn]   the N-th program or erase from now does not
//                                   land (torn: half of it does) and the run
//                                   stops as at a power-off
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/imagefile.h"
#include "board/script.h"
#include "soc/fio.h"

namespace board {

struct NandGeometry {
  std::uint32_t id = 0xecdc1095u;  // maker in bits 31-24
  int banks = 1;
  std::uint32_t page_size = 2048;
  std::uint32_t spare_size = 64;
  std::uint32_t pages_per_block = 64;
  std::uint32_t blocks_per_chip = 4096;
  std::string name = "SAMSUNG K9F4G08_512MB_PG2K";

  std::uint32_t blocks() const { return blocks_per_chip * static_cast<std::uint32_t>(banks); }
  std::uint64_t chip_bytes() const {
    return static_cast<std::uint64_t>(blocks_per_chip) * pages_per_block * page_size;
  }
  std::uint64_t file_bytes() const {
    return static_cast<std::uint64_t>(blocks()) * pages_per_block * (page_size + spare_size);
  }
};

// The geometry of a chip named by its four ID bytes in hexadecimal
// ("adda1095"), optionally with a bank count ("ecd35195:2"); false with a
// message for unknown chips, bad bank counts and chips of address mode 1.
bool nand_chip_by_id(const std::string& spec, NandGeometry* out, std::string* error);

// len bytes of a NAND image file from offset, its holes read as erased cells
// (0xff); empty when the file cannot be read or ends before.
std::vector<std::uint8_t> read_nand_image(const std::string& path, std::uint64_t offset, std::size_t len);

// Whether two NAND image files hold the same cells, their holes read as
// erased: an erased cell and a programmed zero differ, a hole and a written
// 0xff do not. False with the first differing offset (or the sizes) in
// where.
bool same_nand_image(const std::string& a, const std::string& b, std::string* where = nullptr);

class NandChip : public soc::NandDevice {
 public:
  explicit NandChip(const NandGeometry& g = NandGeometry{});
  ~NandChip() override;
  NandChip(const NandChip&) = delete;
  NandChip& operator=(const NandChip&) = delete;

  const NandGeometry& geometry() const { return g_; }

  // Backs the chip with an image file (created blank when missing).
  bool attach_file(const std::string& path, std::string* error);
  // Writes out what the image holds back: the file then holds the cells.
  void flush();

  // soc::NandDevice
  std::uint32_t page_size() const override { return g_.page_size; }
  std::uint32_t spare_size() const override { return g_.spare_size; }
  std::uint32_t pages_per_block() const override { return g_.pages_per_block; }
  std::uint64_t total_pages() const override { return static_cast<std::uint64_t>(g_.blocks()) * g_.pages_per_block; }
  std::uint32_t read_id(std::uint64_t addr) override;
  void read_page(std::uint64_t page, std::uint8_t* main, std::uint8_t* spare, bool* uncorrectable) override;
  bool program_page(std::uint64_t page, const std::uint8_t* main, const std::uint8_t* spare) override;
  bool erase_block(std::uint64_t block) override;

  // ---- test hooks (the script commands use the same)
  enum class Fault { kProgram, kErase, kUncorrectable, kBitflip };
  void set_bad(std::uint32_t block);
  // page -1: any page of the block.
  void arm_fault(Fault kind, std::uint32_t block, int page = -1, int times = 1);
  // The n-th program or erase from now (1 = the next) is cut.
  void arm_powercut(std::uint64_t n, bool torn);
  bool powered() const { return !dead_; }
  // Programs plus erases so far.
  std::uint64_t operations() const { return ops_; }
  // Wear: pages programmed and blocks erased since the chip was made (a
  // failed or cut operation counts: the cells took it).
  std::uint64_t pages_programmed() const { return programmed_; }
  std::uint64_t blocks_erased() const { return erased_; }

  // Raw access to the cells (main then spare of a page).
  std::vector<std::uint8_t> page_bytes(std::uint64_t page) const;
  void poke(std::uint64_t page, std::uint32_t offset, std::uint8_t value);
  bool block_erased(std::uint32_t block) const { return blocks_.count(block) == 0; }
  // Bad: made bad by the board, or a marker set in the spare of one of its
  // first four pages (byte 5 on 16-byte spares, else byte 0).
  bool block_bad(std::uint32_t block) const;

  struct Snapshot {
    std::map<std::uint32_t, std::shared_ptr<const std::vector<std::uint8_t>>> blocks;
    std::uint64_t ops = 0;
  };
  Snapshot snapshot() const;
  // Back to a snapshot: cells, bad blocks kept; faults and power cut cleared,
  // power on again.
  void restore(const Snapshot& s);

  // "nand ..." script commands acting on *chip.
  static void add_commands(Script& script, NandChip** chip);

 private:
  using Block = std::vector<std::uint8_t>;
  std::uint32_t stride() const { return g_.page_size + g_.spare_size; }
  std::uint32_t block_bytes() const { return stride() * g_.pages_per_block; }
  Block& writable(std::uint32_t block);
  bool take_fault(Fault kind, std::uint32_t block, std::uint32_t page);
  bool cut_now();
  void write_through(std::uint32_t block);
  void write_through(std::uint32_t block, std::uint32_t page);
  // The cells of the file's bytes [from, from + len).
  void gather(std::uint64_t from, std::size_t len, std::uint8_t* out) const;
  // A sparse image's bytes [from, to) from the cells, in whole file-system
  // blocks (a write into a hole makes a whole block of data): blocks all
  // erased become holes again.
  void write_sparse(std::uint64_t from, std::uint64_t to);
  void cut_off();

  struct Armed {
    Fault kind;
    std::uint32_t block;
    int page;
    int times;
  };

  NandGeometry g_;
  // Blocks with any programmed cell; shared so that snapshots cost nothing
  // until a block changes again.
  std::map<std::uint32_t, std::shared_ptr<Block>> blocks_;
  std::vector<std::uint32_t> bad_;
  std::vector<Armed> faults_;
  std::uint64_t cut_at_ = 0;  // operation count of the cut, 0 none
  bool torn_ = false;
  bool dead_ = false;
  std::uint64_t ops_ = 0;
  std::uint64_t programmed_ = 0, erased_ = 0;
  std::unique_ptr<ImageFile> image_;
  // The image is sparse: erased blocks go back to holes.
  bool holes_ = false;
};

}  // namespace board
