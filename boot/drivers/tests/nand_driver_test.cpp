// The boot NAND driver: chip choice, timing, layout, and its page, spare and
// block operations on the NAND chip model behind the flash I/O controller.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/rct.h"
#include "boot_rig.h"
#include "soc/dram.h"

namespace {

using boot_test::BareRig;

constexpr std::uint32_t kBuf = 0xc1000000u;
constexpr std::uint32_t kBack = 0xc2000000u;

std::uint8_t* dram(std::uint32_t a, std::uint32_t n) { return static_cast<std::uint8_t*>(dram_span(a, n)); }

int row_of(const boot::nand_chip_desc_t* d) {
  for (int r = 0; r < boot::kNandChipRows; ++r)
    if (boot::nand_chip_row(r) == d) return r;
  return d == &boot::nand_default_desc() ? -1 : -2;
}

std::uint32_t g_answering = 1;
std::uint32_t answering(const boot::nand_chip_desc_t*) { return g_answering; }

TEST(BootNandTable, RowChoiceById) {
  struct Case {
    std::uint32_t id, chips;
    int row;  // -1: the built-in default
  };
  const Case cases[] = {
      {0xecdc1095u, 1, -1}, {0xecdcc115u, 2, -1}, {0xecdc0000u, 1, -1},  // never rows 20 or 23
      {0xecd35195u, 1, 21}, {0xecd35195u, 2, 24}, {0xecd35195u, 4, 22}, {0xecd35195u, 3, 21},
      {0xecf10000u, 1, 14},                                               // list order: never row 39
      {0xadda1095u, 1, 2},  {0xad750000u, 1, 7},  {0xad760000u, 1, 4},
      {0xaddc0000u, 1, 3},                                                // maker and device only
      {0x98f10000u, 1, 34}, {0x12345678u, 1, -1}, {0x00000000u, 1, -1},
  };
  for (const Case& c : cases) {
    g_answering = c.chips;
    EXPECT_EQ(row_of(boot::nand_select_desc(c.id, answering)), c.row) << std::hex << c.id << " x" << c.chips;
  }
  EXPECT_STREQ(boot::nand_chip_row(40)->name, "Power_flash_asu1ga30ht_128MB_PG2K");
  EXPECT_EQ(boot::nand_chip_row(41), nullptr);
  EXPECT_EQ(boot::nand_default_desc().blocks_per_chip(), 4096u);
}

TEST(BootNandTable, TimingCyclesAndDefaultLayout) {
  // At 216 MHz a cycle is 4 ns: 12 ns is 3 cycles, 0 ns 1 cycle or 255 in a
  // reduced field (the built-in row's T48 is 0).
  auto w = boot::nand_timing_words(boot::nand_default_desc(), 216000000u);
  EXPECT_EQ(w[0], 0x03030503u);
  EXPECT_EQ(w[4] & 0xffu, 1u);              // K(T48 = 0)
  boot::nand_chip_desc_t zero = boot::nand_default_desc();
  zero.timing[39 - 29] = 0;
  EXPECT_EQ((boot::nand_timing_words(zero, 216000000u)[2] >> 8) & 0xffu, 255u);  // K1(0)
  zero.timing[39 - 29] = 8;                 // n = 2 also gives 1
  EXPECT_EQ((boot::nand_timing_words(zero, 216000000u)[2] >> 8) & 0xffu, 1u);
  zero.timing[29 - 29] = 1024;              // n = 256 truncates to 0
  EXPECT_EQ(boot::nand_timing_words(zero, 216000000u)[0] >> 24, 0u);

  struct Case {
    std::uint32_t page, ppb;
    std::array<std::array<std::uint32_t, 2>, 9> parts;
  };
  const Case cases[] = {
      {2048, 64, {{{0, 1}, {1, 2}, {3, 2}, {5, 0}, {5, 48}, {0, 0}, {0, 0}, {53, 40}, {93, 16}}}},
      {512, 32, {{{0, 1}, {1, 16}, {17, 16}, {33, 0}, {33, 384}, {0, 0}, {0, 0}, {417, 320}, {737, 128}}}},
  };
  for (const Case& c : cases) {
    boot::nand_info_t in{};
    in.page_size = c.page;
    in.pages_per_block = c.ppb;
    boot::nand_default_layout(&in);
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(in.part[static_cast<std::size_t>(i)].first, c.parts[static_cast<std::size_t>(i)][0]) << c.page << " part " << i;
      EXPECT_EQ(in.part[static_cast<std::size_t>(i)].count, c.parts[static_cast<std::size_t>(i)][1]) << c.page << " part " << i;
    }
  }
}

struct BootNand : ::testing::Test {
  BareRig rig;
  void fit(const std::string& id) {
    rig.fit_nand(id);
    rig.start();
    ASSERT_EQ(boot::nand_detect(), 0);
    boot::nand_init();
  }
  void fill(std::uint32_t addr, std::uint32_t n, std::uint8_t seed) {
    for (std::uint32_t i = 0; i < n; ++i) dram(addr, n)[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
};

TEST(BootNandDetect, DetectsTheFittedChip) {
  struct Case {
    const char* id;
    std::uint32_t chips, bpc, page, ppb, control;
  };
  const Case cases[] = {
      {"adda1095", 1, 2048, 2048, 64, 0x03e00150u},
      {"ad750000", 1, 2048, 512, 32, 0x00200120u},
      {"ecdc1095", 1, 4096, 2048, 64, 0x03e00160u},
      {"ecd35195:2", 2, 8192, 2048, 64, 0x03e00174u},  // row 24, chip-count code 1
  };
  for (const Case& c : cases) {
    BareRig rig;
    rig.fit_nand(c.id);
    rig.start();
    ASSERT_EQ(boot::nand_detect(), 0) << c.id;
    boot::nand_init();
    const boot::nand_info_t& in = boot::nand_info();
    EXPECT_EQ(in.chips, c.chips) << c.id;
    EXPECT_EQ(in.blocks_per_chip, c.bpc) << c.id;
    EXPECT_EQ(in.page_size, c.page) << c.id;
    EXPECT_EQ(in.pages_per_block, c.ppb) << c.id;
    EXPECT_EQ(in.control, c.control) << c.id;
    EXPECT_EQ(readl(0x60001120), c.control) << c.id;
    EXPECT_EQ((readl(0x6000b04c) & 4u) != 0, c.chips > 1) << c.id;
  }
  // No chip answers: the built-in row after five tries.
  BareRig bare;
  bare.start();
  EXPECT_EQ(boot::nand_detect(), 0);
  EXPECT_EQ(boot::nand_info().blocks_per_chip, 4096u);
  EXPECT_EQ(boot::nand_info().chips, 1u);
}

TEST_F(BootNand, PagesSpareAndEraseOnTheCells) {
  fit("adda1095");
  const std::uint32_t ps = 2048;
  fill(kBuf, 4 * ps, 3);
  ASSERT_EQ(boot::nand_prog_pages(7, 2, 4, kBuf), 0);
  std::memset(dram(kBack, 4 * ps), 0, 4 * ps);
  ASSERT_EQ(boot::nand_read_pages(7, 2, 4, kBack), 0);
  EXPECT_EQ(std::memcmp(dram(kBuf, 4 * ps), dram(kBack, 4 * ps), 4 * ps), 0);
  // The cells hold the bytes; ECC never touches the marker byte 0 of the spare.
  auto raw = rig.nand->page_bytes(7 * 64 + 3);
  EXPECT_EQ(std::memcmp(raw.data(), dram(kBuf + ps, ps), ps), 0);
  EXPECT_EQ(raw[ps + 0], 0xff);
  // Descriptor reads see the same pages.
  ASSERT_EQ(boot::nand_read_page_desc(7, 5, kBack), 0);
  EXPECT_EQ(std::memcmp(dram(kBuf + 3 * ps, ps), dram(kBack, ps), ps), 0);
  EXPECT_EQ(boot::nand_read_pages_desc(7, 0, 0, kBack), 0);
  // Spare bytes of two pages.
  fill(kBuf, 128, 0x40);
  dram(kBuf, 128)[0] = 0x00;
  ASSERT_EQ(boot::nand_prog_spare(9, 0, 2, kBuf), 0);
  ASSERT_EQ(boot::nand_read_spare(9, 0, 2, kBack), 0);
  EXPECT_EQ(std::memcmp(dram(kBuf, 128), dram(kBack, 128), 128), 0);
  EXPECT_EQ(rig.nand->page_bytes(9 * 64)[ps], 0x00);
  // Erase gives the block back to 0xff.
  ASSERT_EQ(boot::nand_erase_block(7), 0);
  EXPECT_TRUE(rig.nand->block_erased(7));
  // One page through a descriptor program.
  fill(kBuf, ps, 9);
  ASSERT_EQ(boot::nand_prog_page_desc(11, 63, kBuf), 0);
  ASSERT_EQ(boot::nand_read_pages(11, 63, 1, kBack), 0);
  EXPECT_EQ(std::memcmp(dram(kBuf, ps), dram(kBack, ps), ps), 0);
  // Raw block access from page 0, with and without ECC.
  fill(kBuf, 2 * ps, 1);
  ASSERT_EQ(boot::nand_prog_block_raw(12, 2 * ps, kBuf, 1), 0);
  ASSERT_EQ(boot::nand_read_block_raw(12, 2 * ps, kBack, 0), 0);
  EXPECT_EQ(std::memcmp(dram(kBuf, 2 * ps), dram(kBack, 2 * ps), 2 * ps), 0);
  // The write-protect line is low again after every program and erase.
  EXPECT_FALSE(rig.chip.gpio(1).level(7));
}

TEST_F(BootNand, ParameterChecksAndFailures) {
  fit("adda1095");
  EXPECT_EQ(boot::nand_read_pages(3, 63, 2, kBuf), -1);
  EXPECT_NE(rig.out.find("ERR: parameter error in nand_read_pages()\r\n"), std::string::npos);
  EXPECT_EQ(boot::nand_prog_pages(3, 0, 0, kBuf), -1);
  EXPECT_NE(rig.out.find("ERR: parameter error in nand_prog_pages()\r\n"), std::string::npos);
  EXPECT_EQ(boot::nand_read_pages(3, 0, 64, 0), -1);
  EXPECT_EQ(boot::nand_read_pages(3, 0, 64, kBuf), 0);
  // Program and erase failures come back as -1.
  rig.nand->arm_fault(board::NandChip::Fault::kProgram, 20, 2);
  fill(kBuf, 2048, 5);
  EXPECT_EQ(boot::nand_prog_pages(20, 2, 1, kBuf), -1);
  EXPECT_EQ(boot::nand_prog_pages(20, 3, 1, kBuf), 0);
  rig.nand->arm_fault(board::NandChip::Fault::kErase, 21);
  EXPECT_EQ(boot::nand_erase_block(21), -1);
  rig.nand->arm_fault(board::NandChip::Fault::kUncorrectable, 20, 3);
  EXPECT_EQ(boot::nand_read_pages(20, 3, 1, kBack), -1);
  // With the write-protect line held low by a stuck pin the chip refuses.
  rig.nand->set_bad(30);
  EXPECT_EQ(boot::nand_erase_block(30), -1);
}

TEST(BootNandDetect, BadMarkVerification) {
  for (const char* id : {"adda1095", "ad750000"}) {
    BareRig r;
    r.fit_nand(id);
    r.start();
    ASSERT_EQ(boot::nand_detect(), 0);
    boot::nand_init();
    const boot::nand_info_t& in = boot::nand_info();
    EXPECT_EQ(boot::nand_verify_bad_mark(40), 0) << id;
    auto raw = r.nand->page_bytes(40ull * in.pages_per_block + in.pages_per_block - 1);
    EXPECT_EQ(raw[in.page_size + in.marker_offset()], 0x00) << id;
    // A block whose spare cannot be programmed fails the check with its line.
    r.nand->arm_fault(board::NandChip::Fault::kProgram, 41, -1, 1000);
    EXPECT_EQ(boot::nand_verify_bad_mark(41), -1) << id;
    EXPECT_NE(r.out.find("\r\nmask bad block verify failed at block 41\r\n"), std::string::npos) << id;
  }
}

// A controller that never answers: every NAND wait gives up with -1.
class DeadBlock : public soc::Block {
 public:
  const char* name() const override { return "dead fio"; }
  std::uint32_t read(std::uint32_t, int) override { return 0; }
  void write(std::uint32_t, std::uint32_t, int) override {}
};

TEST_F(BootNand, WaitsOnASilentControllerAreBounded) {
  fit("adda1095");
  DeadBlock dead;
  rig.chip.bus().unmap(&rig.chip.fio());
  rig.chip.bus().map(0x60001000u, 0x1000, &dead);
  sim::Time t0 = rig.world.now();
  EXPECT_EQ(boot::nand_erase_block(3), -1);
  fill(kBuf, 2048, 1);
  EXPECT_EQ(boot::nand_prog_pages(3, 0, 1, kBuf), -1);
  EXPECT_EQ(boot::nand_read_pages(3, 0, 1, kBack), -1);
  EXPECT_EQ(boot::nand_read_spare(3, 0, 1, kBack), -1);
  EXPECT_LT(rig.world.now() - t0, 60 * sim::kSec);
  EXPECT_FALSE(rig.chip.gpio(1).level(7));
  rig.chip.bus().unmap(&dead);
  rig.chip.bus().map(0x60001000u, 0x1000, &rig.chip.fio());
}

}  // namespace
