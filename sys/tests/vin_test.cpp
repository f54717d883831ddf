// Video-input register layer against the video-input model.
#include <gtest/gtest.h>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/vin.h"

namespace {

// Runs each body on the bare board, where the tests call the video-input setters and compare whole
// register words, or write registers directly and check what the getters return. Most expected
// words are spelled out as shifted fields, so they also document the packing. Bodies that need a
// known control word start with vin_reset, then configure, and enable last.
void run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

soc::Vin& model() { return fwh::board().soc().vin(); }

TEST(Vin, SensorModeStartWindowAndResync) {
  run([] {
    vin_reset();
    EXPECT_EQ(readl(VIN_BASE), 0x40000000u) << "reset done";
    vin_cfg cfg{};
    cfg.field[0] = 1;
    cfg.field[9] = 1;
    cfg.field[11] = 1;
    vin_config(&cfg);
    // The three fields set to 1 give bits 0, 2 and 16. The enable is bit 7, which turns this word
    // into 0x00010085 further down.
    EXPECT_EQ(readl(VIN_BASE), 0x00010005u) << "disabled until enabled";
    EXPECT_FALSE(model().enabled());
    ASSERT_EQ(vin_set_window(0, 0, 1919, 1079), 0);
    EXPECT_EQ(readl(VIN_BASE + 0x2c), 0u);
    EXPECT_EQ(readl(VIN_BASE + 0x30), 1919u << 16 | 1079u);
    // The starting values all differ from the expected ones, so a getter that skips an output is
    // caught.
    UH x0 = 9, y0 = 9, x1 = 0, y1 = 0;
    vin_get_window(&x0, &y0, &x1, &y1);
    EXPECT_EQ(x0, 0);
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(x1, 1919);
    EXPECT_EQ(y1, 1079);
    vin_set_reg18(1900, 1060);
    // Both halves are stored less one: 1900 becomes 1899 and 1060 becomes 1059.
    EXPECT_EQ(readl(VIN_BASE + 0x18), 1899u << 16 | 1059u);
    vin_enable();
    EXPECT_EQ(readl(VIN_BASE), 0x00010085u);
    std::uint64_t before = model().resyncs();
    ASSERT_EQ(vin_resync(), 0);
    EXPECT_EQ(model().resyncs(), before + 1);
    EXPECT_EQ(readl(VIN_BASE), 0x00010085u) << "as it was, enabled";
  });
}

TEST(Vin, BlackLevelsKeepTheirSign) {
  run([] {
    struct Case {
      UW reg;
      UH read;
    };
    // The register value is 15 bits wide with its sign in bit 14, which the getter copies into bit
    // 15. So 0x7ff0 reads as 0xfff0, or -16, while 0x3fff has bit 14 clear and stays as it is.
    const Case cases[] = {{0x7ff0u, 0xfff0u}, {0x0010u, 16u}, {0x4000u, 0xc000u}, {0x3fffu, 0x3fffu}};
    for (const Case& c : cases) {
      writel(VIN_BASE + 0x54, c.reg);
      UH a, b, v, d;
      vin_get_black_level(&a, &b, &v, &d);
      EXPECT_EQ(v, c.read) << std::hex << c.reg;
    }
    vin_set_black_level(static_cast<UH>(-16), 16, 0, static_cast<UH>(-1));
    // Writing drops the top bit again: -16 is 0xfff0 as a UH and 0x7ff0 in the register.
    EXPECT_EQ(readl(VIN_BASE + 0x4c), 0x7ff0u);
    EXPECT_EQ(readl(VIN_BASE + 0x50), 16u);
    EXPECT_EQ(readl(VIN_BASE + 0x58), 0x7fffu);
    UH a, b, v, d;
    vin_get_black_level(&a, &b, &v, &d);
    EXPECT_EQ(static_cast<std::int16_t>(a), -16);
    EXPECT_EQ(static_cast<std::int16_t>(d), -1);
  });
}

TEST(Vin, TriggersTimingAndTheOtherWords) {
  run([] {
    vin_trigger t1{1, 0, 0x1234, 0x567};
    vin_trigger t2{0, 1, 2, 3};
    vin_set_trigger1(&t1);
    vin_set_trigger2(&t2);
    // The first member lands in bit 29 and the second in bit 28; the two triggers set one each, so
    // a swap would show.
    EXPECT_EQ(readl(VIN_BASE + 0x1c), 1u << 29 | 0x567u << 16 | 0x1234u);
    EXPECT_EQ(readl(VIN_BASE + 0x20), 1u << 28 | 3u << 16 | 2u);
    vin_timing tm{3, 10, 20, 30, 40, 5};
    vin_set_timing(&tm);
    EXPECT_EQ(readl(VIN_BASE + 0x24), 20u);
    EXPECT_EQ(readl(VIN_BASE + 0x38), 30u << 16 | 10u);
    EXPECT_EQ(readl(VIN_BASE + 0x34), 3u << 20 | 5u << 16 | 40u);
    // The same arguments go to three setters because they differ in what is stored less one: the
    // second value only, neither, or both.
    vin_set_reg0c(7, 100);
    vin_set_reg10(7, 100);
    vin_set_reg14(7, 100);
    EXPECT_EQ(readl(VIN_BASE + 0x0c), 7u << 16 | 99u);
    EXPECT_EQ(readl(VIN_BASE + 0x10), 7u << 16 | 100u);
    EXPECT_EQ(readl(VIN_BASE + 0x14), 6u << 16 | 99u);
    vin_set_reg28(99, 0xabc);
    // Only the second argument reaches the register; the 99 leaves no trace.
    EXPECT_EQ(readl(VIN_BASE + 0x28), 0xabcu);
    // Bit 16 is set in each word to show that the getter returns the low half alone.
    for (std::uint32_t i = 0; i < 4; ++i) writel(VIN_BASE + 0x3c + 4 * i, 0x10000u + i);
    UH r[4];
    vin_get_regs3c(&r[0], &r[1], &r[2], &r[3]);
    for (UH i = 0; i < 4; ++i) EXPECT_EQ(r[i], i);
  });
}

TEST(Vin, AResetThatNeverCompletesEndsAfterItsPolls) {
  run([] {
    // The armed fault spoils one reset only: the first call returns with the done bit clear, and
    // the second completes normally.
    sim::world().faults().arm("vin.reset");
    vin_reset();
    EXPECT_EQ(readl(VIN_BASE) & 0x40000000u, 0u);
    vin_reset();
    EXPECT_EQ(readl(VIN_BASE), 0x40000000u);
  });
}

}  // namespace
