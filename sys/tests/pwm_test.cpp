// PWM driver against the PWM block models.
#include <gtest/gtest.h>

#include <string>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/pwm.h"

namespace {

// Programs the PWM channels through the driver and checks the registers and output waves that the
// block models show. Each test boots a bare kernel, calls pwm_init() first (apart from the test of
// calls made too early), and reads results back through model(), hw_fn() or readl(). Periods go
// into the registers minus one, which explains most of the expected values.
constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

soc::Pwm& model() { return fwh::board().soc().pwm(); }
bool hw_fn(int line) { return (fwh::board().soc().gpio(line / 32).function() >> (line % 32)) & 1u; }

TEST(Pwm, CallsBeforeInitAndUnknownIdsOnlySaySo) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    pwm_cfg_t c{420, 604, 1024, 30, 30, 0, 0};
    EXPECT_EQ(pwm_config(1, &c), -1);
    EXPECT_EQ(pwm_enable(1), -1);
    EXPECT_EQ(pwm_disable(1), -1);
    EXPECT_EQ(pwm_get_lvl(1), -1);
    EXPECT_EQ(pwm_set_lvl(1, 3), -1);
    pwm_init();
    EXPECT_EQ(pwm_enable(5), -1);
    // Log text is read from r.console after the run, so it must leave the ring before the body
    // ends.
    fwh::drain_log();
  });
  EXPECT_TRUE(r.body_finished);
  for (const char* fn : {"pwm_config", "pwm_enable", "pwm_disable", "pwm_get_lvl", "pwm_set_lvl"})
    EXPECT_NE(r.console.find(std::string(fn) + "() called before pwm_init() is done"), std::string::npos) << fn;
  EXPECT_NE(r.console.find("Unknow PWM ID"), std::string::npos);
}

TEST(Pwm, LedChannelWaveLevelsAndEnable) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    pwm_init();
    pwm_cfg_t c{420, 604, 1024, 30, 30, 0, 0};
    ASSERT_EQ(pwm_config(1, &c), 0);
    EXPECT_TRUE(hw_fn(45));
    EXPECT_FALSE(hw_fn(46));
    // Low time minus one sits in the low bits and high time minus one from bit 10: 604 gives 603,
    // 420 gives 419.
    EXPECT_EQ(model().reg1(0x300), 603u | 419u << 10);
    EXPECT_EQ(pwm_set_lvl(1, 100), 0);
    // A new level keeps the period of 1024: 100 high leaves 924 low, stored as 99 and 923.
    EXPECT_EQ(model().reg1(0x300), 923u | 99u << 10);
    EXPECT_EQ(pwm_get_lvl(1), 100);
    // Configuring and setting a level do not start the output; only pwm_enable does.
    EXPECT_FALSE(model().output(1).enabled);
    pwm_enable(1);
    soc::PwmOutput o = model().output(1);
    EXPECT_EQ(o.id, 1);
    EXPECT_TRUE(o.enabled);
    EXPECT_EQ(o.on, 100u);
    EXPECT_EQ(o.off, 924u);
    // The clock: APB over the divider.
    EXPECT_EQ(readl(0x70170040u), 27000000u / (get_apb_freq() / 30));
    // Id 2 takes the pair: its main pin is 46 and its control loses enable.
    pwm_cfg_t c2{10, 20, 30, 1, 1, 0, 1};
    ASSERT_EQ(pwm_config(2, &c2), 0);
    EXPECT_TRUE(hw_fn(46));
    // Bit 31 marks the complementary pin as owner of the pair. Bit 0, set by the earlier
    // pwm_enable(1), is cleared.
    EXPECT_EQ(model().reg1(0x304), 0x80000000u);
    pwm_cfg_t got{};
    ASSERT_EQ(pwm_get_config(2, &got), 0);
    EXPECT_EQ(got.complementary, 1u);
    // Id 1 again keeps the enable bit of the pair.
    pwm_enable(1);
    // Going back to id 1 clears bit 31 but leaves enable alone, so the control reads 1.
    ASSERT_EQ(pwm_set_wave(1, 5, 6, 11), 0);
    EXPECT_EQ(model().reg1(0x304), 1u);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(Pwm, ChannelZeroWaveControlAndPrescaler) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    pwm_init();
    pwm_cfg_t c{3, 5, 8, 2, 4, 1, 0};
    ASSERT_EQ(pwm_config(0, &c), 0);
    EXPECT_TRUE(hw_fn(16));
    // Channel 0 has 16-bit halves instead: low time 5 is stored as 4, high time 3 as 2 in the
    // upper half.
    EXPECT_EQ(model().reg0(0x00), 4u | 2u << 16);
    EXPECT_EQ(model().reg0(0x0c), 4u | 2u << 16);
    EXPECT_EQ(model().reg0(0x08), 1u | 3u << 1);
    pwm_enable(0);
    EXPECT_EQ(model().reg0(0x04), 1u);
    pwm_set_lvl(0, 6);
    // Level 6 of a period of 8 leaves 2 low, stored as 1 and 5.
    EXPECT_EQ(model().reg0(0x0c), 1u | 5u << 16);
    EXPECT_EQ(pwm_get_lvl(0), 6);
    pwm_disable(0);
    EXPECT_FALSE(model().output(0).enabled);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(Pwm, PatternChannelSetsItsClockAndKeepsTheNandSelectBit) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    pwm_init();
    pwm_cfg_t led{420, 604, 1024, 30, 30, 0, 0};
    ASSERT_EQ(pwm_config(1, &led), 0);  // another PWM clock before
    // Makes sure the clock differs beforehand, so the next check proves that pwm_pattern_init
    // changed it.
    ASSERT_NE(readl(0x70170040u), 2048u);
    pwm_pattern_init();
    EXPECT_EQ(readl(0x70170040u), 2048u) << "27 MHz / 2048";
    // 27000000 / 2048 is 13183.59, cut to 13183.
    EXPECT_EQ(rct_get_pwm_clk(), 13183u);
    // Sets two select bits so the later check can tell them apart: the pattern setup must clear
    // 0x10 and leave 0x4.
    writel(0x6000b04cu, 0x4u | 0x10u);
    UB table[48] = {0x21};
    table[4] = 0x11;
    table[8] = 0x22;
    table[40] = 0x99;  // the second word of the fifth pair
    ASSERT_EQ(pwm_pattern_config(1, table, 1000, 1, 3, 2), 0);
    EXPECT_EQ(model().reg1(0x100), 12u | 0x21u << 16);  // (13183 + 500) / 1000 - 1
    // Table byte n belongs to register 0x100 + n, so byte 4 shows up at 0x104 and byte 40 at
    // 0x128.
    EXPECT_EQ(model().reg1(0x104), 0x11u);
    EXPECT_EQ(model().reg1(0x108), 0x22u);
    EXPECT_EQ(model().reg1(0x128), 0x99u);
    EXPECT_EQ(readl(0x6000b04cu), 0x4u);
    pwm_pattern_start(1, 0x55);
    // Starting fills the low bits with the given data beside the settings from the configuration;
    // stopping clears just those bits.
    EXPECT_EQ(model().reg1(0x12c), 0x80000000u | 2u << 24 | 3u << 16 | 0x55u);
    pwm_pattern_stop(1);
    EXPECT_EQ(model().reg1(0x12c), 0x80000000u | 2u << 24 | 3u << 16);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
