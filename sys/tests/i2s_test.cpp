// I2S controller and audio clock against the I2S model; the audio
// services' PLL and codec steps are placeholders that note their calls.
#include <gtest/gtest.h>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/clk.h"
#include "sys/i2s.h"
#include "sys/pending.h"

namespace {

fwh::Run run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

soc::I2s& model() { return fwh::board().soc().i2s(); }

TEST(I2s, ReceiveDisableDrainsTheFifoOrGivesUpAfter256Reads) {
  fwh::Run r = run([] {
    i2s_rx_enable();
    EXPECT_EQ(readl(I2S_BASE + 0x24) & 2u, 2u);
    model().fill_rx(soc::I2s::kFifo);
    std::uint64_t before = model().rx_reads();
    EXPECT_EQ(i2s_rx_disable(), 0);
    EXPECT_EQ(model().rx_count(), 0u);
    EXPECT_EQ(model().rx_reads() - before, soc::I2s::kFifo);
    EXPECT_EQ(readl(I2S_BASE + 0x24) & 2u, 0u);

    model().set_rx_streaming(true);  // the FIFO keeps filling
    before = model().rx_reads();
    EXPECT_EQ(i2s_rx_disable(), -1);
    EXPECT_EQ(model().rx_reads() - before, 256u);
    model().set_rx_streaming(false);
  });
  EXPECT_NE(r.console.find("ERROR!! I2S_RX_FIFO_CNTR_REG: 0x40"), std::string::npos) << r.console;
}

TEST(I2s, OnePllUpdateForARepeatedSetting) {
  run([] {
    audio_clk_setting[0] = 2;
    audio_clk_setting[3] = 48;
    audio_pll_update();
    audio_pll_update();
    EXPECT_EQ(pending_count("audio_pll_config"), 1u);
    std::intptr_t a = 0, b = 0;
    ASSERT_EQ(pending_last_args("audio_pll_config", &a, &b), 0);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 48);
    audio_clk_setting[3] = 44;
    audio_pll_update();
    EXPECT_EQ(pending_count("audio_pll_config"), 2u) << "a new value";
    // Setting 1 follows the audio clock: a changed clock reprograms it.
    audio_clk_setting[0] = 1;
    audio_pll_update();
    audio_pll_update();
    EXPECT_EQ(pending_count("audio_pll_config"), 3u);
    rct_record_audio_clk(rct_get_audio_clk() + 1000);
    audio_pll_update();
    EXPECT_EQ(pending_count("audio_pll_config"), 4u);
    audio_pll_update();
    EXPECT_EQ(pending_count("audio_pll_config"), 4u);
    // The reset forgets the last setting: the same pair is programmed again.
    audio_pll_reset_update();
    EXPECT_EQ(pending_count("audio_pll_config"), 5u);
    const char* names[16];
    unsigned n = pending_journal(names, 16);
    ASSERT_GE(n, 3u);
    EXPECT_STREQ(names[n - 3], "audio_pll_write_ctrl_a");
    EXPECT_STREQ(names[n - 2], "audio_pll_write_ctrl_b");
    EXPECT_STREQ(names[n - 1], "audio_pll_config");
  });
}

TEST(I2s, ConfigWritesTheModeFormatsAndDivider) {
  run([] {
    i2s_ctx* c = i2s_get_ctx();
    c->mode = 1;
    c->output = 1;
    c->chan_type = 1;
    c->word_len = 0x40 | 0x18;  // column 1
    c->clk_idx = 4;
    i2s_clk_invert_on();
    i2s_config();
    EXPECT_EQ(readl(I2S_BASE + 0x00), 1u);
    EXPECT_EQ(readl(I2S_BASE + 0x0c), 0x20u);
    EXPECT_EQ(readl(I2S_BASE + 0x10), 23u);
    EXPECT_EQ(readl(I2S_BASE + 0x14), 7u);
    EXPECT_EQ(readl(I2S_BASE + 0x50), 0u);
    EXPECT_EQ(readl(I2S_BASE + 0x20), 5u | 0x3c0u | 0x400u) << "divider column 1, the inversion kept";
    EXPECT_EQ(readl(I2S_BASE + 0x04), 2u);
    EXPECT_EQ(readl(I2S_BASE + 0x18), 0x10u);
    EXPECT_EQ(readl(I2S_BASE + 0x1c), 0x40u);
    EXPECT_EQ(readl(I2S_BASE + 0x44), 8u);
    EXPECT_EQ(readl(I2S_BASE + 0x48), 8u);
    i2s_clk_invert_off();
    EXPECT_EQ(readl(I2S_BASE + 0x20), 5u | 0x3c0u);
    c->output = 0;
    c->word_len = 0x20;
    c->mode = 6;
    c->clk_idx = 7;
    i2s_config();
    EXPECT_EQ(readl(I2S_BASE + 0x10), 15u);
    EXPECT_EQ(readl(I2S_BASE + 0x14), 0u);
    EXPECT_EQ(readl(I2S_BASE + 0x50), 0x20u);
    EXPECT_EQ(readl(I2S_BASE + 0x20), 23u | 0x3c0u);
    EXPECT_EQ(i2s_set_word_pos(8), -1);
    ASSERT_EQ(i2s_set_word_pos(5), 0);
    EXPECT_EQ(readl(I2S_BASE + 0x08) & 7u, 5u);
    i2s_loopback(1);
    EXPECT_EQ(readl(I2S_BASE + 0x08) & 0x80u, 0x80u);
    EXPECT_EQ(readl(I2S_BASE + 0x24) & 6u, 6u);
    i2s_loopback(0);
    EXPECT_EQ(readl(I2S_BASE + 0x08) & 0x80u, 0u);
    EXPECT_EQ(readl(I2S_BASE + 0x24) & 6u, 0u);
    i2s_mute_on();
    EXPECT_EQ(readl(I2S_BASE + 0x4c), 1u);
    i2s_mute_off();
    EXPECT_EQ(readl(I2S_BASE + 0x4c), 0u);
  });
}

TEST(I2s, InterruptsLeaveStickyFlagsAndAudioClockStart) {
  run([] {
    ASSERT_EQ(i2s_irq_init(), 0);
    model().raise_tx_status(0x1bu);
    dly_tsk(1);
    model().raise_rx_status(0x04u);
    dly_tsk(1);
    i2s_irq_flags f{};
    i2s_get_irq_flags(&f);
    EXPECT_EQ(f.tx[0] + f.tx[1] + f.tx[3] + f.tx[4], 4);
    EXPECT_EQ(f.rx[2], 1);
    EXPECT_EQ(f.rx[0] + f.rx[1] + f.rx[3] + f.rx[4], 0);
    ER_ID flag = audio_adda_flag_init();
    ASSERT_GT(flag, 0);
    FLGPTN p = 0;
    EXPECT_EQ(pol_flg(flag, 1, TWF_ORW, &p), E_OK) << "initial pattern 1";
    audio_clk_init();
    EXPECT_EQ(readl(I2S_BASE + 0x24) & 1u, 1u);
    const char* names[16];
    unsigned n = pending_journal(names, 16);
    ASSERT_EQ(n, 6u);
    const char* want[] = {"audio_pll_write_ctrl_a", "audio_pll_write_ctrl_b", "audio_pll_config",
                          "adda_ctrl_start_1",      "adda_ctrl_start_2",      "adda_ctrl_start_3"};
    for (unsigned i = 0; i < n; ++i) EXPECT_STREQ(names[i], want[i]);
    EXPECT_EQ(get_ext_audio_clk_freq(), 12288000u);
  });
}

}  // namespace
