// I2S controller and audio clock against the I2S, clock-controller and
// codec models.
#include <gtest/gtest.h>

#include <algorithm>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/clk.h"
#include "sys/i2s.h"
#include "sys/pending.h"

namespace {

// A body that does not reach its end fails here, so the tests that ignore the returned Run still
// notice it.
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
    // One read for each entry and none beyond: the count must match the filled FIFO exactly, which
    // shows that the drain stops as soon as it is empty.
    EXPECT_EQ(model().rx_reads() - before, soc::I2s::kFifo);
    EXPECT_EQ(readl(I2S_BASE + 0x24) & 2u, 0u);

    model().set_rx_streaming(true);  // the FIFO keeps filling
    before = model().rx_reads();
    // With the model refilling the FIFO, a drain that waited for empty would never end. The limit
    // of 256 reads turns this into -1 and a message, which the console check after the run looks
    // for.
    EXPECT_EQ(i2s_rx_disable(), -1);
    EXPECT_EQ(model().rx_reads() - before, 256u);
    model().set_rx_streaming(false);
  });
  EXPECT_NE(r.console.find("ERROR!! I2S_RX_FIFO_CNTR_REG: 0x40"), std::string::npos) << r.console;
}

TEST(I2s, OnePllUpdateForARepeatedSetting) {
  run([] {
    soc::Rct& rct = fwh::board().soc().rct();
    // Each programming ends with the apply write; count those.
    auto programmed = [&rct] { return rct.peek(0x5c); };
    audio_clk_setting[0] = 0;
    audio_clk_setting[3] = 2;
    audio_pll_update();
    EXPECT_EQ(programmed(), 0x00010011u) << "rate index 2 from the crystal";
    // Clearing the apply word by hand makes a second programming visible: it would put 0x00010011
    // back, while a skipped update leaves the 0 expected below.
    writel(0x7017005c, 0);  // a repeated setting must not program it again
    audio_pll_update();
    EXPECT_EQ(programmed(), 0u);
    audio_clk_setting[3] = 7;
    audio_pll_update();
    EXPECT_EQ(programmed(), 0x00010021u) << "a new value";
    EXPECT_EQ(rct.audio_mclk_hz(), 6144000u);
    // Setting 1 follows the audio clock: a changed clock reprograms it.
    rct_record_audio_clk(74250000);
    // Entry 3 keeps the value 7 from above, so the output clock has to stay at 6144000 Hz although
    // the source changes; only the programmed words may differ.
    audio_clk_setting[0] = 1;
    audio_pll_update();
    UW first = programmed();
    EXPECT_NE(first, 0x00010021u);
    writel(0x7017005c, 0);
    audio_pll_update();
    EXPECT_EQ(programmed(), 0u);
    // Neither setting entry changes here, only the recorded clock, which doubles from 74250000 to
    // 148500000. An update that compared the two entries alone would skip this and leave the apply
    // word at 0.
    rct_record_audio_clk(148500000);
    audio_pll_update();
    EXPECT_NE(programmed(), 0u);
    EXPECT_EQ(rct.audio_mclk_hz(), 6144000u);
    writel(0x7017005c, 0);
    audio_pll_update();
    EXPECT_EQ(programmed(), 0u);
    // The reset forgets the last setting: the same pair is programmed again,
    // after the two auxiliary words.
    writel(0x70170124, 0);
    writel(0x7017012c, 0);
    // Both auxiliary words were zeroed just before, so the values read below can only come from
    // this call.
    audio_pll_reset_update();
    EXPECT_NE(programmed(), 0u);
    EXPECT_EQ(rct.peek(0x124), 0x3f770000u);
    EXPECT_EQ(rct.peek(0x12c), 0x00069300u);
  });
}

TEST(I2s, ConfigWritesTheModeFormatsAndDivider) {
  run([] {
    i2s_ctx* c = i2s_get_ctx();
    c->mode = 1;
    c->output = 1;
    c->chan_type = 1;
    // The low part 0x18 is 24, and the register at 0x10 is expected to hold one less, 23. The
    // second configuration below uses 0x20 instead and expects 15 there.
    c->word_len = 0x40 | 0x18;  // column 1
    c->clk_idx = 4;
    i2s_clk_invert_on();
    i2s_config();
    EXPECT_EQ(readl(I2S_BASE + 0x00), 1u);
    EXPECT_EQ(readl(I2S_BASE + 0x0c), 0x20u);
    EXPECT_EQ(readl(I2S_BASE + 0x10), 23u);
    EXPECT_EQ(readl(I2S_BASE + 0x14), 7u);
    EXPECT_EQ(readl(I2S_BASE + 0x50), 0u);
    // The inversion bit 0x400 was set before i2s_config ran, so the configuration has to keep it
    // while it writes the divider: 0x7c5 here, and 0x3c5 once the inversion is switched off.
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
    // The position lives in the three low bits of the register at 0x08, so 8 does not fit and is
    // refused, while 5 is accepted and read back through the mask 7.
    EXPECT_EQ(i2s_set_word_pos(8), -1);
    ASSERT_EQ(i2s_set_word_pos(5), 0);
    EXPECT_EQ(readl(I2S_BASE + 0x08) & 7u, 5u);
    i2s_loopback(1);
    EXPECT_EQ(readl(I2S_BASE + 0x08) & 0x80u, 0x80u);
    // Loopback also switches bits 1 and 2 of the register at 0x24 on, and switching it off must
    // clear both again.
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
    // 0x1b has bits 0, 1, 3 and 4 set, so those four transmit flags add up to 4. The receive
    // status 0x04 sets bit 2 alone. The flags are fetched only after both interrupts, so the
    // transmit ones must survive the later receive interrupt.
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
    T_RFLG rf{};
    ASSERT_EQ(ref_flg(flag, &rf), E_OK);
    EXPECT_EQ(rf.flgptn, 1u) << "initial pattern 1";
    audio_clk_init();
    EXPECT_EQ(readl(I2S_BASE + 0x24) & 1u, 1u);
    // The codec chip was reset and set up; the PLL locked.
    const auto& ev = fwh::board().codec().events();
    // Stops the body when no event was recorded, because front below needs at least one.
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front().kind, board::Tlv320aic31::Event::ResetLow);
    auto read94 = std::find_if(ev.begin(), ev.end(), [](const board::Tlv320aic31::Event& e) {
      return e.kind == board::Tlv320aic31::Event::Read && e.reg == 94;
    });
    EXPECT_NE(read94, ev.end()) << "the chip's set-up ran to its end";
    EXPECT_EQ(readl(0x7017002c) & 0x80u, 0x80u);
    EXPECT_EQ(get_ext_audio_clk_freq(), 12288000u);
  });
}

}  // namespace
