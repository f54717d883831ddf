// The bootstrap on the models: a NAND programmed by the flash programmer,
// the boot ROM's view of its first 2 KB, and the boot loader in DRAM.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/bst.h"
#include "boot/rct.h"
#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "boot_rig.h"
#include "flashimg.h"
#include "soc/dram.h"

namespace {

using boot_test::BareRig;

std::vector<flashimg::Part> parts(std::size_t bld_bytes) {
  auto all = flashimg::default_parts(0x07dd0c0d);
  all[1].data.resize(bld_bytes);
  for (std::size_t i = 0; i < bld_bytes; ++i) all[1].data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  all[2].data.resize(4096);  // a small main firmware keeps the runs short
  return all;
}

struct Case {
  const char* name;
  const char* chip;
  std::size_t bld_bytes;
  int bad_block;         // factory-bad, -1 none
  int fail_block;        // program failure on its page 0, -1 none
};

TEST(Bootstrap, LoadsTheBootLoaderFromTheProgrammedNand) {
  const Case cases[] = {
      {"2 KB pages", "adda1095", 0x24130, -1, -1},
      {"512-byte pages, blocks 17-32", "ad750000", 0x24130, -1, -1},
      {"factory-bad block 1: table from block 2", "adda1095", 0x24130, 1, -1},
      {"a block marked by the programmer is skipped", "adda1095", 0x10000, -1, 3},
  };
  for (const Case& c : cases) {
    BareRig rig;
    rig.fit_nand(c.chip);
    const bool big = rig.nand->geometry().page_size == 2048;
    rig.chip.rct().set_strapping(big ? 0x420 : 0x400);
    if (c.bad_block >= 0) rig.nand->set_bad(static_cast<std::uint32_t>(c.bad_block));
    if (c.fail_block >= 0) rig.nand->arm_fault(board::NandChip::Fault::kProgram, static_cast<std::uint32_t>(c.fail_block), 0);
    rig.start();
    auto p = parts(c.bld_bytes);
    flashimg::Image img = flashimg::build(p);
    std::memcpy(dram_span(boot::kFlashImageBase, static_cast<std::uint32_t>(img.bytes.size())), img.bytes.data(), img.bytes.size());
    ASSERT_EQ(boot::memfwprog_main(boot::kFlashImageBase, img.layout_offset), 0);
    ASSERT_EQ(rig.take().find("FAILED"), std::string::npos) << c.name;
    // Power-on: DRAM holds nothing of the programmer's run.
    std::memset(dram_span(0xc0000000u, 0x100000), 0, 0x100000);
    // The boot ROM shows the first 2 KB of the main area at address 0.
    std::vector<std::uint8_t> rom;
    const std::uint32_t ps = rig.nand->geometry().page_size;
    for (std::uint64_t pg = 0; rom.size() < 2048; ++pg) {
      auto b = rig.nand->page_bytes(pg);
      rom.insert(rom.end(), b.begin(), b.begin() + ps);
    }
    const char* why = nullptr;
    ASSERT_EQ(boot::bst_main(rom.data(), &why), 0) << c.name << ": " << why;
    EXPECT_EQ(std::memcmp(dram_span(boot::kBldBase, static_cast<std::uint32_t>(c.bld_bytes)), p[1].data.data(), c.bld_bytes), 0)
        << c.name;
    // The second stage runs from DRAM, copied by the image's layout words.
    EXPECT_EQ(std::memcmp(dram_span(boot::kBstStage2, 0x368), p[0].data.data() + 0x3c0, 0x368), 0) << c.name;
    // The DRAM controller was brought up to its final state.
    EXPECT_EQ(rig.chip.ddrc().peek(0x00) & 0x80000000u, 0x80000000u) << c.name;
  }
}

TEST(Bootstrap, EndlessLoops) {
  {
    // Erased table blocks: no valid entries.
    BareRig rig;
    rig.fit_nand("adda1095");
    rig.chip.rct().set_strapping(0x420);
    std::vector<std::uint8_t> rom(2048, 0);
    flash_le::put32(rom.data() + 0x28, 0x3c0);
    flash_le::put32(rom.data() + 0x2c, 0x728);
    flash_le::put32(rom.data() + 0x30, 0xc7f00000u);
    const char* why = nullptr;
    EXPECT_EQ(boot::bst_main(rom.data(), &why), -1);
    EXPECT_STREQ(why, "the partition table has no valid bootstrap and boot loader entries");
    // Strapped for NOR: the second stage loops.
    rig.chip.rct().set_strapping(0x401);
    EXPECT_EQ(boot::bst_main(rom.data(), &why), -1);
    EXPECT_STREQ(why, "not a NAND boot");
  }
}

// The PLL: a warm start with the control word already at 0x0f100100 leaves
// every PLL register as it finds it; any other word is set up afresh.
TEST(Bootstrap, CorePllOnWarmAndColdStarts) {
  const struct {
    const char* name;
    std::uint32_t ctrl;
    bool rewritten;
  } cases[] = {{"warm", boot::kCorePllWord, false}, {"cold", 0x0e100100u, true}, {"locked", boot::kCorePllWord | 1u, true}};
  for (const auto& c : cases) {
    BareRig rig;
    rig.fit_nand("adda1095");
    writel(boot::kRctBase + 0x104, 0x00068301u);
    writel(boot::kRctBase + 0x100, 0x3f700000u);
    writel(boot::kRctBase, c.ctrl);
    std::vector<std::uint8_t> rom(2048, 0);
    const char* why = nullptr;
    EXPECT_EQ(boot::bst_main(rom.data(), &why), -1) << c.name;  // no layout words
    EXPECT_EQ(rig.chip.rct().peek(0x104), c.rewritten ? 0x00068300u : 0x00068301u) << c.name;
    EXPECT_EQ(rig.chip.rct().peek(0x100), c.rewritten ? 0x3f710000u : 0x3f700000u) << c.name;
    EXPECT_EQ(rig.chip.rct().peek(0x000), c.rewritten ? boot::kCorePllWord | 1u : c.ctrl) << c.name;
  }
}

}  // namespace
