// The NAND chips and the flash I/O controller's NAND side: chip choice by ID,
// the cells (AND programs, erases), the image file, faults, power cuts,
// snapshots, and the controller's commands, DMA transfers and ECC.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "board/board.h"
#include "test_support/card_image.h"

namespace {

board::Config quiet() {
  board::Config c;
  c.console_stdio = false;
  return c;
}

constexpr std::uint32_t kFio = 0x60001000u;
constexpr std::uint32_t kDmaCh0 = 0x60005300u;

TEST(NandChipTable, ChipsByTheirIds) {
  struct Case {
    const char* spec;
    bool ok;
    std::uint32_t blocks, page, spare, ppb;
    int banks;
    const char* error_part;
  };
  const Case cases[] = {
      {"ecdc1095", true, 4096, 2048, 64, 64, 1, ""},
      {"ecdcc115", true, 4096, 2048, 64, 64, 1, ""},  // any ec dc: the built-in row
      {"adda1095", true, 2048, 2048, 64, 64, 1, ""},
      {"ad760000", true, 4096, 512, 16, 32, 1, ""},
      {"ecd35195", true, 8192, 2048, 64, 64, 1, ""},
      {"ecd35195:2", true, 16384, 2048, 64, 64, 2, ""},
      {"ecd35195:4", true, 32768, 2048, 64, 64, 4, ""},
      {"2cdc0000", true, 8192, 2048, 64, 64, 2, ""},
      {"adda1095:2", false, 0, 0, 0, 0, 0, "bank"},
      {"079d0000", false, 0, 0, 0, 0, 0, "address mode 1"},
      {"92f18095", false, 0, 0, 0, 0, 0, "address mode 1"},
      {"12345678", false, 0, 0, 0, 0, 0, "no chip"},
      {"adda10", false, 0, 0, 0, 0, 0, "four ID bytes"},
      {"ecd35195:5", false, 0, 0, 0, 0, 0, "bank count"},
  };
  for (const Case& c : cases) {
    board::NandGeometry g;
    std::string err;
    bool ok = board::nand_chip_by_id(c.spec, &g, &err);
    EXPECT_EQ(ok, c.ok) << c.spec << ": " << err;
    if (!ok) {
      EXPECT_NE(err.find(c.error_part), std::string::npos) << c.spec << ": " << err;
      continue;
    }
    EXPECT_EQ(g.blocks(), c.blocks) << c.spec;
    EXPECT_EQ(g.page_size, c.page) << c.spec;
    EXPECT_EQ(g.spare_size, c.spare) << c.spec;
    EXPECT_EQ(g.pages_per_block, c.ppb) << c.spec;
    EXPECT_EQ(g.banks, c.banks) << c.spec;
  }
}

std::vector<std::uint8_t> page_of(const board::NandChip& c, std::uint8_t main_byte, std::uint8_t spare_byte) {
  std::vector<std::uint8_t> v(c.page_size() + c.spare_size(), main_byte);
  std::fill(v.begin() + c.page_size(), v.end(), spare_byte);
  return v;
}

TEST(NandChip, ProgramsAndIntoCellsAndEraseSetsOnes) {
  board::Board b(quiet());  // a world for the chip's power-cut stop
  board::NandChip c;
  auto p = page_of(c, 0xf0, 0xff);
  EXPECT_TRUE(c.block_erased(7));
  ASSERT_TRUE(c.program_page(7 * 64 + 3, p.data(), p.data() + 2048));
  EXPECT_FALSE(c.block_erased(7));
  auto q = page_of(c, 0x3c, 0x5a);
  ASSERT_TRUE(c.program_page(7 * 64 + 3, q.data(), q.data() + 2048));
  auto got = c.page_bytes(7 * 64 + 3);
  EXPECT_EQ(got[0], 0x30);
  EXPECT_EQ(got[2048], 0x5a);
  EXPECT_EQ(c.page_bytes(7 * 64 + 4), std::vector<std::uint8_t>(2112, 0xff));
  ASSERT_TRUE(c.erase_block(7));
  EXPECT_TRUE(c.block_erased(7));
  EXPECT_EQ(c.page_bytes(7 * 64 + 3), std::vector<std::uint8_t>(2112, 0xff));
  EXPECT_EQ(c.operations(), 3u);
  EXPECT_EQ(c.pages_programmed(), 2u);
  EXPECT_EQ(c.blocks_erased(), 1u);
}

TEST(NandChip, ImageFileIsTheRawDump) {
  board::Board b(quiet());
  board::NandGeometry g;
  std::string err;
  ASSERT_TRUE(board::nand_chip_by_id("ad730000", &g, &err));  // 16 MB, 512-byte pages
  const std::string path = tsup::temp_path("nand_dump.img");
  std::remove(path.c_str());
  {
    board::NandChip c(g);
    ASSERT_TRUE(c.attach_file(path, &err)) << err;
    std::vector<std::uint8_t> page(528, 0x11);
    ASSERT_TRUE(c.program_page(5 * 32 + 2, page.data(), page.data() + 512));
    c.poke(9 * 32 + 31, 527, 0x7e);  // a block whose last byte alone is programmed
  }
  // The file itself, read plainly: the programmed cells at their offsets,
  // holes where the blocks are erased (blocks 0-3, and 11 to the end).
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), g.file_bytes());
  const std::size_t block = 32 * 528;
  EXPECT_EQ(tsup::read_file(path, (5 * 32 + 2) * 528, 528), std::vector<std::uint8_t>(528, 0x11));
  EXPECT_EQ(tsup::read_file(path, (9 * 32 + 31) * 528 + 527, 1), std::vector<std::uint8_t>{0x7e});
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_GE(::lseek(fd, 0, SEEK_DATA), static_cast<off_t>(4 * block)) << "blocks 0-3 hold data";
    errno = 0;
    EXPECT_EQ(::lseek(fd, 11 * block, SEEK_DATA), -1) << "blocks 11 on hold data";
    EXPECT_EQ(errno, ENXIO);
    ::close(fd);
  }
  // Around them the cells are erased, however the file keeps them.
  const std::size_t off = (5 * 32 + 2) * 528;
  EXPECT_EQ(board::read_nand_image(path, off + 528, 528), std::vector<std::uint8_t>(528, 0xff));
  EXPECT_EQ(board::read_nand_image(path, 0, 4 * block), std::vector<std::uint8_t>(4 * block, 0xff));
  {
    board::NandChip again(g);  // the image is read back
    ASSERT_TRUE(again.attach_file(path, &err)) << err;
    EXPECT_EQ(again.page_bytes(5 * 32 + 2)[100], 0x11);
    EXPECT_TRUE(again.block_erased(4));
    EXPECT_FALSE(again.block_erased(9));
    EXPECT_EQ(again.page_bytes(9 * 32 + 31)[527], 0x7e);
  }
  board::NandChip other;  // the built-in chip is bigger: refused
  EXPECT_FALSE(other.attach_file(path, &err));
  EXPECT_NE(err.find("holds"), std::string::npos) << err;
  std::remove(path.c_str());
}

std::uint64_t disk_bytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~0ull;
}

// A blank chip's image is a sparse file: its holes read as erased cells, to
// the chip that attaches it again and to read_nand_image. Two banks of 8192
// blocks (2.1 GB of cells) cost next to no disk.
TEST(NandChip, ABlankImageIsSparseAndItsHolesReadErased) {
  board::Board b(quiet());
  struct Case {
    const char* chip;
    std::uint32_t page;  // programmed here
  };
  for (const Case& c : {Case{"ecd35195:2", 16383 * 64 + 62}, Case{"ad730000", 5 * 32 + 2}}) {
    board::NandGeometry g;
    std::string err;
    ASSERT_TRUE(board::nand_chip_by_id(c.chip, &g, &err));
    const std::string path = tsup::temp_path("nand_sparse.img");
    std::remove(path.c_str());
    const std::uint32_t stride = g.page_size + g.spare_size;
    {
      board::NandChip chip(g);
      ASSERT_TRUE(chip.attach_file(path, &err)) << err;
      EXPECT_LT(disk_bytes(path), 1u << 20) << c.chip << ": a blank chip costs no disk";
      std::vector<std::uint8_t> page(stride, 0x42);
      ASSERT_TRUE(chip.program_page(c.page, page.data(), page.data() + g.page_size));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), g.file_bytes()) << c.chip;
    EXPECT_LT(disk_bytes(path), 1u << 20) << c.chip;
    const std::uint64_t at = std::uint64_t{c.page} * stride;
    // The page and the erased cells on both sides of it.
    auto around = board::read_nand_image(path, at - stride, 3 * std::size_t{stride});
    ASSERT_EQ(around.size(), 3u * stride) << c.chip;
    EXPECT_EQ(std::vector<std::uint8_t>(around.begin(), around.begin() + stride), std::vector<std::uint8_t>(stride, 0xff));
    EXPECT_EQ(std::vector<std::uint8_t>(around.begin() + stride, around.begin() + 2 * stride),
              std::vector<std::uint8_t>(stride, 0x42));
    EXPECT_EQ(std::vector<std::uint8_t>(around.begin() + 2 * stride, around.end()), std::vector<std::uint8_t>(stride, 0xff));
    EXPECT_EQ(board::read_nand_image(path, 0, 4096), std::vector<std::uint8_t>(4096, 0xff)) << c.chip;
    EXPECT_TRUE(board::read_nand_image(path, g.file_bytes() - 10, 11).empty()) << "past the end";
    {
      board::NandChip again(g);
      ASSERT_TRUE(again.attach_file(path, &err)) << err;
      EXPECT_EQ(again.page_bytes(c.page), std::vector<std::uint8_t>(stride, 0x42)) << c.chip;
      EXPECT_EQ(again.page_bytes(c.page - 1), std::vector<std::uint8_t>(stride, 0xff)) << c.chip;
      EXPECT_TRUE(again.block_erased(0)) << c.chip << ": a hole is no programmed block";
      EXPECT_FALSE(again.block_erased(c.page / g.pages_per_block)) << c.chip;
    }
    std::remove(path.c_str());
  }
}

// NAND images compare by their cells: an erased block (a hole) and a block
// programmed to zeros differ; a hole and erased cells written out as 0xff
// do not. A comparison that reads holes as zeros (as card images are)
// takes the first two for the same.
TEST(NandChip, ImagesOfDifferentCellsDoNotCompareEqual) {
  board::NandGeometry g;
  std::string err;
  ASSERT_TRUE(board::nand_chip_by_id("ad730000", &g, &err));
  const std::size_t stride = g.page_size + g.spare_size, block = std::size_t{g.pages_per_block} * stride;
  enum Kind { kMarked, kZeroBlock, kDenseMarked };
  const std::string path[] = {tsup::temp_path("nand_cmp_marked.img"), tsup::temp_path("nand_cmp_zeros.img"),
                              tsup::temp_path("nand_cmp_dense.img")};
  for (Kind k : {kMarked, kZeroBlock, kDenseMarked}) {
    std::remove(path[k].c_str());
    if (k == kDenseMarked) {
      ASSERT_TRUE(tsup::write_file(path[k], std::vector<std::uint8_t>(g.file_bytes(), 0xff)));
    }
    board::NandChip chip(g);
    ASSERT_TRUE(chip.attach_file(path[k], &err)) << err;
    std::vector<std::uint8_t> mark(stride, 0x42);
    ASSERT_TRUE(chip.program_page(0, mark.data(), mark.data() + g.page_size));
    if (k == kZeroBlock) {
      std::vector<std::uint8_t> zeros(stride, 0x00);
      for (std::uint32_t pg = 0; pg < g.pages_per_block; ++pg)
        ASSERT_TRUE(chip.program_page(5 * g.pages_per_block + pg, zeros.data(), zeros.data() + g.page_size));
    }
  }
  ASSERT_NE(board::read_nand_image(path[kMarked], 5 * block, block),
            board::read_nand_image(path[kZeroBlock], 5 * block, block));
  struct Case {
    Kind a, b;
    bool same;
    std::string where;
  } cases[] = {
      {kMarked, kZeroBlock, false, "offset " + std::to_string(5 * block) + " (255 and 0)"},
      {kZeroBlock, kDenseMarked, false, "offset " + std::to_string(5 * block) + " (0 and 255)"},
      {kMarked, kDenseMarked, true, ""},
      {kDenseMarked, kMarked, true, ""},
      {kZeroBlock, kZeroBlock, true, ""},
  };
  for (const Case& c : cases) {
    std::string where;
    EXPECT_EQ(board::same_nand_image(path[c.a], path[c.b], &where), c.same) << c.a << " " << c.b << ": " << where;
    EXPECT_EQ(where, c.where) << c.a << " " << c.b;
  }
  // Another chip's image, or none, is no image of the same cells.
  const std::string other = tsup::temp_path("nand_cmp_other.img");
  std::remove(other.c_str());
  {
    board::NandGeometry og;
    ASSERT_TRUE(board::nand_chip_by_id("ad750000", &og, &err));
    board::NandChip chip(og);
    ASSERT_TRUE(chip.attach_file(other, &err)) << err;
  }
  std::string where;
  EXPECT_FALSE(board::same_nand_image(path[kMarked], other, &where));
  EXPECT_NE(where.find("sizes"), std::string::npos) << where;
  EXPECT_FALSE(board::same_nand_image(path[kMarked], other + ".missing", &where));
  for (const std::string& p : path) std::remove(p.c_str());
  std::remove(other.c_str());
}

// An erased block reads blank from the file whole, also where it is bigger
// than the piece of erased bytes it is written from (2112-byte pages, 64 a
// block) and where its ends are not on file-system blocks (528-byte pages,
// 32 a block); a sparse image gets its disk back. An image written out
// whole (as made before images were sparse) stays so.
TEST(NandChip, AnErasedBlockIsBlankInTheFileWhole) {
  board::Board b(quiet());
  struct Case {
    const char* chip;
    bool dense;  // the image file is all written: 0xff where erased
  };
  for (const Case& c : {Case{"ecf10095", false}, Case{"ad730000", false}, Case{"ad730000", true}}) {
    board::NandGeometry g;
    std::string err;
    ASSERT_TRUE(board::nand_chip_by_id(c.chip, &g, &err));
    const std::string path = tsup::temp_path("nand_erase.img");
    std::remove(path.c_str());
    if (c.dense) {
      ASSERT_TRUE(tsup::write_file(path, std::vector<std::uint8_t>(g.file_bytes(), 0xff)));
    }
    const std::size_t stride = g.page_size + g.spare_size, block = g.pages_per_block * stride;
    std::uint64_t programmed = 0;
    {
      board::NandChip chip(g);
      ASSERT_TRUE(chip.attach_file(path, &err)) << err;
      const auto zeros = page_of(chip, 0x00, 0x00);
      for (std::uint32_t blk : {3u, 4u, 5u})
        for (std::uint32_t pg = 0; pg < g.pages_per_block; ++pg)
          ASSERT_TRUE(chip.program_page(blk * g.pages_per_block + pg, zeros.data(), zeros.data() + g.page_size));
      chip.flush();
      programmed = disk_bytes(path);
      ASSERT_EQ(board::read_nand_image(path, 3 * block + block - 1, 1), std::vector<std::uint8_t>{0x00});
      ASSERT_TRUE(chip.erase_block(4));
    }
    const std::string name = std::string(c.chip) + (c.dense ? " dense" : " sparse");
    EXPECT_EQ(board::read_nand_image(path, 3 * block, block), std::vector<std::uint8_t>(block, 0x00)) << name;
    EXPECT_EQ(board::read_nand_image(path, 4 * block, block), std::vector<std::uint8_t>(block, 0xff)) << name;
    EXPECT_EQ(board::read_nand_image(path, 5 * block, block), std::vector<std::uint8_t>(block, 0x00)) << name;
    if (c.dense) {
      EXPECT_EQ(tsup::read_file(path, 4 * block, block), std::vector<std::uint8_t>(block, 0xff)) << name;
    } else {
      EXPECT_LE(disk_bytes(path) + block - 8192, programmed) << name << ": the erased block's disk is given back";
    }
    board::NandChip again(g);
    ASSERT_TRUE(again.attach_file(path, &err)) << err;
    EXPECT_TRUE(again.block_erased(4)) << name;
    EXPECT_EQ(again.page_bytes(3 * g.pages_per_block + g.pages_per_block - 1), std::vector<std::uint8_t>(stride, 0x00))
        << name;
    EXPECT_EQ(again.page_bytes(5 * g.pages_per_block), std::vector<std::uint8_t>(stride, 0x00)) << name;
    std::remove(path.c_str());
  }
}

// The image's write-behind holds pages programmed in order; what the file
// holds after a power cut, a flush, a test hook, a fatal stop's flush_all,
// the end of a board's run and the chip's end is the cells, byte for byte.
TEST(NandChip, ImageFileHoldsTheCellsWhereverTheRunEnds) {
  board::NandGeometry g;
  std::string err;
  ASSERT_TRUE(board::nand_chip_by_id("ad730000", &g, &err));  // 512-byte pages, 32 a block
  const std::string path = tsup::temp_path("nand_behind.img");
  std::remove(path.c_str());
  auto c = std::make_shared<board::NandChip>(g);
  const std::uint32_t stride = g.page_size + g.spare_size;
  auto cells = [&] {
    std::vector<std::uint8_t> all;
    for (std::uint64_t p = 0; p < c->total_pages(); ++p) {
      auto b = c->page_bytes(p);
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  };
  auto file = [&] { return board::read_nand_image(path, 0, g.file_bytes()); };
  std::uint32_t next = 40 * 32 + 5;  // pages programmed in order, over block ends
  auto program = [&](int n, std::uint8_t v) {
    std::vector<std::uint8_t> page(stride, v);
    for (int i = 0; i < n; ++i) c->program_page(next++, page.data(), page.data() + g.page_size);
  };
  {
    board::Board b(quiet());
    ASSERT_TRUE(c->attach_file(path, &err)) << err;
    program(70, 0x3c);
    EXPECT_EQ(board::read_nand_image(path, (40 * 32 + 6) * stride, 1)[0], 0xff);  // held back
    c->flush();
    EXPECT_EQ(file(), cells()) << "after a flush";
    ASSERT_TRUE(c->erase_block(41));
    program(9, 0x5a);
    c->arm_powercut(6, true);
    program(8, 0x81);  // the sixth is torn, the two after it do not land
    EXPECT_FALSE(c->powered());
    EXPECT_EQ(board::read_nand_image(path, (next - 3) * std::uint64_t{stride}, stride)[stride / 2 - 1], 0x81);
    EXPECT_EQ(file(), cells()) << "after a power cut";
  }
  {
    board::Board b(quiet());
    c->restore(c->snapshot());  // power on again
    program(33, 0x07);
    c->poke(40 * 32 + 1, 3, 0x00);  // test hooks leave the file holding the cells
    EXPECT_EQ(file(), cells()) << "after a poke";
    program(5, 0x07);
    board::ImageFile::flush_all();
    EXPECT_EQ(file(), cells()) << "after flush_all";
  }
  {
    board::Config cfg = quiet();
    cfg.nand_device = c;
    board::Board b(cfg);
    program(12, 0x66);
  }
  EXPECT_EQ(file(), cells()) << "after the board's end";
  program(3, 0x99);
  auto last = cells();
  c.reset();
  EXPECT_EQ(file(), last) << "after the chip's end";
  std::remove(path.c_str());
}

TEST(NandChip, BadBlocksFaultsAndPowerCuts) {
  board::Board b(quiet());
  board::NandChip c;
  auto p = page_of(c, 0x00, 0xff);
  c.set_bad(9);
  EXPECT_EQ(c.page_bytes(9 * 64)[2048], 0x00);
  EXPECT_EQ(c.page_bytes(9 * 64 + 1)[2048], 0x00);
  EXPECT_EQ(c.page_bytes(9 * 64 + 2)[2048], 0xff);
  EXPECT_FALSE(c.program_page(9 * 64 + 5, p.data(), p.data() + 2048));
  EXPECT_FALSE(c.erase_block(9));

  c.arm_fault(board::NandChip::Fault::kProgram, 10, 4, 2);
  EXPECT_TRUE(c.program_page(10 * 64 + 3, p.data(), p.data() + 2048));
  EXPECT_FALSE(c.program_page(10 * 64 + 4, p.data(), p.data() + 2048));
  EXPECT_FALSE(c.program_page(10 * 64 + 4, p.data(), p.data() + 2048));
  EXPECT_TRUE(c.program_page(10 * 64 + 4, p.data(), p.data() + 2048));
  EXPECT_EQ(c.page_bytes(10 * 64 + 4)[0], 0x00);

  auto snap = c.snapshot();
  c.arm_powercut(2, true);
  EXPECT_TRUE(c.erase_block(10));
  EXPECT_FALSE(c.program_page(11 * 64, p.data(), p.data() + 2048));  // torn: half lands
  EXPECT_FALSE(c.powered());
  EXPECT_TRUE(b.world().stop_requested());
  auto torn = c.page_bytes(11 * 64);
  EXPECT_EQ(torn[0], 0x00);
  EXPECT_EQ(torn[1055], 0x00);
  EXPECT_EQ(torn[1056], 0xff);
  EXPECT_FALSE(c.program_page(12 * 64, p.data(), p.data() + 2048));  // nothing lands after the cut
  EXPECT_TRUE(c.block_erased(12));

  c.restore(snap);
  EXPECT_TRUE(c.powered());
  EXPECT_TRUE(c.block_erased(11));
  EXPECT_EQ(c.page_bytes(10 * 64 + 4)[0], 0x00);  // the erase is undone too
  EXPECT_EQ(c.operations(), snap.ops);
}

TEST(NandChip, ScriptCommands) {
  std::string err;
  for (const char* bad : {"1ms nand bad\n", "1ms nand bad x\n", "1ms nand fault melt 3\n",
                          "1ms nand fault program\n", "1ms nand fault erase 3 4 times 0\n", "1ms nand powercut 0\n",
                          "1ms nand powercut 3 half\n", "1ms nand\n", "1ms nand bad 99999999999999999999\n"}) {
    board::Board other(quiet());
    EXPECT_FALSE(other.script().parse(bad, &err)) << bad;
  }
  board::Board b(quiet());
  ASSERT_TRUE(b.script().parse("1ms nand bad 3 4\n1ms nand fault erase 5 times 2\n1ms nand fault uncorrectable 6 7\n"
                               "1ms nand powercut 1\n",
                               &err))
      << err;
  b.script().start();
  b.world().advance(2 * sim::kMs);
  board::NandChip& c = b.nand();
  EXPECT_EQ(c.page_bytes(3 * 64)[2048], 0x00);
  EXPECT_EQ(c.page_bytes(4 * 64 + 1)[2048], 0x00);
  EXPECT_FALSE(c.erase_block(5));  // also the power cut
  EXPECT_FALSE(c.powered());
}

// Blocks and pages are checked against the fitted chip when the script is
// read: one past the last is refused with its line, the last is taken.
TEST(NandChip, ScriptBlocksAndPagesPastTheChipAreRefused) {
  struct Case {
    const char* chip;  // "" the built-in chip (4096 blocks of 64 pages)
    const char* line;
    const char* error;  // "" accepted
  };
  const Case cases[] = {
      {"", "nand bad 4095", ""},
      {"", "nand bad 4096", "block 4096 is past the chip (SAMSUNG K9F4G08_512MB_PG2K: 4096 blocks, 0-4095)"},
      {"", "nand bad 3 99999", "block 99999 is past the chip"},
      {"", "nand fault program 99999", "block 99999 is past the chip"},
      {"", "nand fault erase 4096 times 2", "block 4096 is past the chip"},
      {"", "nand fault bitflip 4095 63", ""},
      {"", "nand fault uncorrectable 7 64", "page 64 is past the block (64 pages, 0-63)"},
      {"adda1095", "nand bad 2048", "block 2048 is past the chip (HYNIX HY27UF082G2B_256MB_PG2K: 2048 blocks, 0-2047)"},
      {"ad750000", "nand fault program 5 32", "page 32 is past the block (32 pages, 0-31)"},
      {"ecd35195:2", "nand bad 16383", ""},
      {"ecd35195:2", "nand bad 16384", "block 16384 is past the chip"},
  };
  for (const Case& c : cases) {
    board::Config cfg = quiet();
    cfg.nand_chip = c.chip;
    board::Board b(cfg);
    std::string err;
    const bool ok = b.script().parse(std::string("1s quit\n2s ") + c.line + "\n", &err);
    EXPECT_EQ(ok, *c.error == '\0') << c.chip << " " << c.line << ": " << err;
    if (*c.error != '\0') {
      EXPECT_EQ(err.rfind("line 2: nand: ", 0), 0u) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << c.chip << " " << c.line << ": " << err;
    }
  }
}

// Register-level use of the controller, as the NAND host driver does it.
struct Host {
  board::Board& b;
  void wait_cmd() {
    for (int i = 0; i < 100000 && (readl(kFio + 0x004) & 1u) == 0; ++i) b.world().advance(sim::kUs);
    writel(kFio + 0x150, 0);
  }
  std::uint32_t command(std::uint32_t addr, std::uint32_t cmd) {
    writel(kFio + 0x120, 0x3e00560u);
    writel(kFio + 0x124, addr | cmd);
    wait_cmd();
    return readl(kFio + 0x140);
  }
  // ecc_bits: 0 main, 1 main with ECC, 3 spare.
  std::uint32_t dma(bool program, std::uint32_t addr, std::uint32_t dram, std::uint32_t len, std::uint32_t ecc_bits) {
    writel(kFio + 0x120, 0x3e00560u | ecc_bits << 26 | (ecc_bits == 1 ? (program ? 0x20000u : 0x80000u) : 0u));
    writel(kDmaCh0 + 0xc, 0);
    writel(kDmaCh0 + 0x4, program ? dram : 0x60000000u);
    writel(kDmaCh0 + 0x8, program ? 0x60000000u : dram);
    writel(kDmaCh0 + 0x0, 0x80000000u | len);
    writel(kFio + 0x084, addr);
    writel(kFio + 0x080, len | (program ? 0xc6800000u : 0x86800000u));
    for (int i = 0; i < 100000 && (readl(kFio + 0x08c) & 0x07000000u) == 0; ++i) b.world().advance(sim::kUs);
    std::uint32_t st = readl(kFio + 0x08c);
    writel(kFio + 0x08c, 0);
    wait_cmd();
    return st;
  }
};

TEST(FlashIoNand, CommandsTransfersAndEcc) {
  board::Board b(quiet());
  Host h{b};
  soc::Soc& soc = b.soc();
  EXPECT_EQ(h.command(0, 10) & 0x40u, 0x40u);
  EXPECT_EQ(readl(kFio + 0x144), 0xecdc1095u);
  EXPECT_EQ(h.command(0x20000000u, 10), 0x40u);  // past the only bank: nobody answers
  EXPECT_EQ(readl(kFio + 0x144), 0u);

  // Write-protect low: programs and erases fail, the cells stay.
  auto* buf = static_cast<std::uint8_t*>(dram_span(0xc1000000u, 8192));
  for (std::uint32_t i = 0; i < 2048; ++i) buf[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  h.dma(true, 64 * 2048, 0xc1000000u, 2048, 1);
  EXPECT_EQ(readl(kFio + 0x140), 0x41u);
  EXPECT_TRUE(b.nand().block_erased(1));

  soc.gpio(1).set_input(7, true);  // GPIO 39 high (as the driver's output would)
  sim::Time t0 = b.world().now();
  EXPECT_EQ(h.command(64 * 2048, 9), 0x40u);
  EXPECT_GE(b.world().now() - t0, 2 * sim::kMs);
  EXPECT_EQ(h.dma(true, 64 * 2048, 0xc1000000u, 2048, 1), 1u << 24);
  EXPECT_EQ(readl(kFio + 0x140), 0x40u);
  auto cells = b.nand().page_bytes(64);
  EXPECT_EQ(std::memcmp(cells.data(), buf, 2048), 0);
  EXPECT_NE(cells[2048 + 6] & cells[2048 + 7] & cells[2048 + 8], 0xff);  // ECC written into slice 0

  // Read back with ECC: clean, one flipped bit corrected, more uncorrectable.
  auto* out = static_cast<std::uint8_t*>(dram_span(0xc1010000u, 2048));
  EXPECT_EQ(h.dma(false, 64 * 2048, 0xc1010000u, 2048, 1), 1u << 24);
  EXPECT_EQ(std::memcmp(out, buf, 2048), 0);
  b.nand().arm_fault(board::NandChip::Fault::kBitflip, 1, 0);
  std::memset(out, 0, 2048);
  EXPECT_EQ(h.dma(false, 64 * 2048, 0xc1010000u, 2048, 1), 1u << 24);
  EXPECT_EQ(std::memcmp(out, buf, 2048), 0);
  b.nand().arm_fault(board::NandChip::Fault::kUncorrectable, 1, 0);
  EXPECT_EQ(h.dma(false, 64 * 2048, 0xc1010000u, 2048, 1), (1u << 24) | (1u << 26));
  b.nand().poke(64, 100, static_cast<std::uint8_t>(cells[100] ^ 0x01));
  b.nand().poke(64, 200, static_cast<std::uint8_t>(cells[200] ^ 0x40));  // two bits in one sector
  EXPECT_NE(h.dma(false, 64 * 2048, 0xc1010000u, 2048, 1) & (1u << 26), 0u);

  // Spare only, raw; a blank sector programmed over a written page changes nothing.
  auto* sp = static_cast<std::uint8_t*>(dram_span(0xc1020000u, 64));
  EXPECT_EQ(h.dma(false, 64 * 2048, 0xc1020000u, 64, 3), 1u << 24);
  EXPECT_EQ(std::memcmp(sp, cells.data() + 2048, 64), 0);
  std::memset(buf, 0xff, 2048);
  EXPECT_EQ(h.dma(true, 65 * 2048, 0xc1000000u, 2048, 1), 1u << 24);
  EXPECT_EQ(b.nand().page_bytes(65), std::vector<std::uint8_t>(2112, 0xff));
}

TEST(FlashIoNand, EccCorrectsEveryBitOfASector) {
  std::vector<std::uint8_t> s(512);
  for (int i = 0; i < 512; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 31 + 5);
  std::uint8_t slice[16];
  std::memset(slice, 0xff, sizeof slice);
  soc::nand_ecc_store(s.data(), slice);
  for (int bit = 0; bit < 4096; bit += 37) {
    auto t = s;
    t[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(soc::nand_ecc_check(t.data(), slice), 1) << bit;
    EXPECT_EQ(t, s) << bit;
  }
  std::vector<std::uint8_t> blank(512, 0xff);
  EXPECT_EQ(soc::nand_ecc(blank.data()), 0u);
}

// A sector whose ECC slice is erased was never programmed with its ECC (a
// raw program, or one cut before its spare landed): only an erased sector
// with at most one flipped bit passes; data of either parity is
// uncorrectable. Constant fills, whose bit-position code is 0, keep a
// stored ECC of their own.
TEST(FlashIoNand, AnErasedEccPassesOnlyAnErasedSector) {
  std::uint8_t erased[16];
  std::memset(erased, 0xff, sizeof erased);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    int want;
  };
  std::vector<std::uint8_t> odd(512, 0xff), even(512, 0xff), flip(512, 0xff);
  odd[0] = 0xfe;  // one byte of torn data: the old code took it for one flipped bit
  odd[1] = 0x12;
  even[0] = 0x03;
  flip[100] = 0xef;
  const Case cases[] = {{"odd parity", odd, -1}, {"even parity", even, -1}, {"one flip", flip, 1},
                        {"erased", std::vector<std::uint8_t>(512, 0xff), 0}};
  for (const Case& c : cases) {
    auto t = c.data;
    EXPECT_EQ(soc::nand_ecc_check(t.data(), erased), c.want) << c.name;
    if (c.want == 1) {
      EXPECT_EQ(t, std::vector<std::uint8_t>(512, 0xff)) << c.name;
    }
  }
  for (std::uint8_t v : {0x00, 0x05, 0x03}) {
    std::vector<std::uint8_t> fill(512, v);
    std::uint8_t slice[16];
    std::memset(slice, 0xff, sizeof slice);
    soc::nand_ecc_store(fill.data(), slice);
    EXPECT_FALSE(slice[6] == 0xff && slice[7] == 0xff && slice[8] == 0xff) << int(v);
    EXPECT_EQ(soc::nand_ecc_check(fill.data(), slice), 0) << int(v);
    fill[7] ^= 0x04;
    EXPECT_EQ(soc::nand_ecc_check(fill.data(), slice), 1) << int(v);
    EXPECT_EQ(fill, std::vector<std::uint8_t>(512, v)) << int(v);
  }
}

// The controller keeps its page buffers from one transfer to the next: no
// byte of an earlier page, spare or program may reach a later transfer, nor
// a board booted after this one.
TEST(FlashIoNand, ATransferSeesOnlyItsOwnPage) {
  std::vector<std::uint8_t> pattern(2048);
  for (std::uint32_t i = 0; i < 2048; ++i) pattern[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
  {
    board::Board b(quiet());
    Host h{b};
    b.soc().gpio(1).set_input(7, true);
    ASSERT_EQ(h.command(64 * 2048, 9), 0x40u);
    auto* buf = static_cast<std::uint8_t*>(dram_span(0xc1000000u, 2048));
    std::memcpy(buf, pattern.data(), 2048);
    ASSERT_EQ(h.dma(true, 64 * 2048, 0xc1000000u, 2048, 1), 1u << 24);
    const auto cells = b.nand().page_bytes(64);
    ASSERT_NE(std::vector<std::uint8_t>(cells.begin() + 2048, cells.end()), std::vector<std::uint8_t>(64, 0xff));

    auto* out = static_cast<std::uint8_t*>(dram_span(0xc1010000u, 2048));
    struct Read {
      const char* what;
      std::uint32_t addr, len, ecc_bits;
    };
    // Each read of an erased page follows a read of the written one.
    const Read reads[] = {{"whole page with ECC", 66 * 2048, 2048, 1},
                          {"whole page raw", 66 * 2048, 2048, 0},
                          {"last sector with ECC", 66 * 2048 + 1536, 512, 1},
                          {"spare", 66 * 2048, 64, 3},
                          {"last page of the block", 127 * 2048, 2048, 1}};
    for (const Read& r : reads) {
      ASSERT_EQ(h.dma(false, 64 * 2048, 0xc1010000u, r.ecc_bits == 3 ? 64 : 2048, r.ecc_bits), 1u << 24) << r.what;
      std::memset(out, 0x00, 2048);
      EXPECT_EQ(h.dma(false, r.addr, 0xc1010000u, r.len, r.ecc_bits), 1u << 24) << r.what;
      EXPECT_EQ(std::vector<std::uint8_t>(out, out + r.len), std::vector<std::uint8_t>(r.len, 0xff)) << r.what;
    }
    EXPECT_EQ(h.dma(false, 64 * 2048, 0xc1010000u, 2048, 1), 1u << 24);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 2048), pattern);

    // A program of one raw sector after a whole page: the rest of its page
    // and its spare stay erased.
    std::memset(buf, 0x5a, 512);
    ASSERT_EQ(h.dma(true, 65 * 2048, 0xc1000000u, 512, 0), 1u << 24);
    std::vector<std::uint8_t> want(2112, 0xff);
    std::fill(want.begin(), want.begin() + 512, 0x5a);
    EXPECT_EQ(b.nand().page_bytes(65), want);
  }
  board::Board b(quiet());
  Host h{b};
  auto* out = static_cast<std::uint8_t*>(dram_span(0xc1010000u, 2048));
  std::memset(out, 0x00, 2048);
  EXPECT_EQ(h.dma(false, 64 * 2048, 0xc1010000u, 2048, 1), 1u << 24);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 2048), std::vector<std::uint8_t>(2048, 0xff));
  EXPECT_EQ(h.dma(false, 64 * 2048, 0xc1010000u, 64, 3), 1u << 24);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 64), std::vector<std::uint8_t>(64, 0xff));
}

}  // namespace
