// CF timing: the registers each selector leaves, against a python3 model of
// the conversion at the board's NAND clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "boot/cf.h"
#include "boot/rct.h"
#include "boot_rig.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using boot_test::BareRig;
constexpr std::uint32_t kFio = 0x60001000u;

// Dumps the 17 words from 0x208 to 0x248 as text, one "offset value" pair a line. The result is
// compared whole with the model's output, so digits, spacing and the final newline all count.
std::string registers() {
  std::string s;
  char line[32];
  for (std::uint32_t off = 0x208; off <= 0x248; off += 4) {
    std::snprintf(line, sizeof line, "0x%03x 0x%08x\n", off, readl(kFio + off));
    s += line;
  }
  return s;
}

// Fills the same range with a pattern, so a register the next selector fails to write shows up
// instead of passing on the value an earlier selector left.
void scribble() {
  for (std::uint32_t off = 0x208; off <= 0x248; off += 4) writel(kFio + off, 0xdeadbeefu);
}

TEST(CfTiming, PioAndDmaSelectorsMatchTheModel) {
  BareRig rig;
  boot::rct_set_core_pll();
  const std::uint32_t hz = boot::get_nand_clk_freq();
  // The model is given this clock too; pinning it keeps both sides from agreeing at a wrong rate.
  ASSERT_EQ(hz, 216000000u);
  for (std::uint32_t sel : {0x10u, 0x11u, 0x12u, 0x13u, 0x14u, 0x20u, 0x21u, 0x22u, 0x02u, 0x0fu, 0x40u, 0x80u}) {
    scribble();
    boot::cf_set_timing(sel);
    int st = -1;
    const std::string want = tsup::run(tsup::python3_stdlib() + " " + std::string(CF_TIMING_PY) + " " +
                                           std::to_string(hz) + " " + std::to_string(sel),
                                       &st);
    ASSERT_EQ(st, 0) << want;
    EXPECT_EQ(registers(), want) << std::hex << "selector 0x" << sel;
  }
}

TEST(CfTiming, CycleConversionEdges) {
  BareRig rig;
  boot::rct_set_core_pll();  // 216 MHz: 4.63 ns a cycle
  struct Case {
    int flag;
    std::int32_t ns;
    std::uint32_t cycles;
  } cases[] = {
      {0, 0, 0},   {0, -5, 0},  {0, 4, 0},   {0, 5, 1},   {1, 5, 0},   {1, 10, 1},
      {0, 600, 129}, {1, 600, 128}, {0, 1250, 269}, {0, 1, 0}, {1, 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(boot::cf_ns_to_cycles(c.flag, c.ns), c.cycles) << c.flag << " " << c.ns;
}

// The two fixed sets fill the PIO placement; both bits, or a mode past the
// table, leave every register 0.
TEST(CfTiming, FixedSetsAndSelectorsOutsideTheTable) {
  BareRig rig;
  boot::rct_set_core_pll();
  for (std::uint32_t sel : {0u, 1u}) {
    scribble();
    boot::cf_set_timing(sel);
    EXPECT_NE(readl(kFio + 0x218), 0u);
    EXPECT_EQ(readl(kFio + 0x238), 0x64800000u);
    EXPECT_EQ(readl(kFio + 0x240), 0u);
    EXPECT_EQ(readl(kFio + 0x208), 0u);
  }
  scribble();
  boot::cf_set_timing(0);
  const std::string memory = registers();
  // No scribble in between: if selector 1 wrote nothing, the dump would still equal the one of
  // selector 0.
  boot::cf_set_timing(1);
  EXPECT_NE(registers(), memory);
  // 0x30 has both placement bits; the others have one bit with a mode past 0x14 or 0x22, the
  // highest that the model test uses.
  for (std::uint32_t sel : {0x15u, 0x23u, 0x30u, 0x1fu}) {
    scribble();
    boot::cf_set_timing(sel);
    for (std::uint32_t off = 0x208; off <= 0x248; off += 4) EXPECT_EQ(readl(kFio + off), 0u) << std::hex << sel << " " << off;
  }
}

}  // namespace
