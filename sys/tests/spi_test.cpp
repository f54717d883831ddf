// SPI driver against the SPI model: slave settings, the FIFO refill of a
// long write, and two-way transfers with a loop-back slave.
#include <gtest/gtest.h>

#include <vector>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/spi.h"

namespace {

// Drives the SPI driver on the bare board and checks it from three sides: the words the model
// logs, the registers left behind, and the slave settings the driver keeps. Each body calls
// spi_init and gpio_init, then spi_config for a slave, and only then transfers data to it. The
// model belongs to the running board, so its log and its attached slave are set up inside the
// body.
constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick;

// A failed ASSERT inside a body only returns from that lambda, so body_finished is checked as well
// to catch a run that stopped before its body returned.
void run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(kServices, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

soc::Spi& model() { return fwh::board().soc().spi(); }

TEST(Spi, TwentyWordsFillTheFifoBeforeTheSelectAndTheRestFollowAsItDrains) {
  run([] {
    ASSERT_EQ(spi_init(), 0);
    gpio_init();
    ASSERT_EQ(spi_config(0, 1, 3, 15, 1000000), 0);
    std::vector<UH> words;
    // Every word is different, from 0x1000 up to 0x1000 + 19 * 0x111 = 0x2443, so a lost, repeated
    // or swapped word shows in the comparison.
    for (UH i = 0; i < 20; ++i) words.push_back(static_cast<UH>(0x1000 + i * 0x111));
    model().clear_log();
    ASSERT_EQ(spi_write(0, 1, words.data(), 20), 0);
    // 16 of the 20 words are queued when the select goes active; the last four can only enter as
    // earlier ones leave.
    EXPECT_EQ(model().level_at_select(), 16u);
    const auto& log = model().log();
    ASSERT_EQ(log.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
      EXPECT_EQ(log[i].word, words[i]) << i;
      EXPECT_EQ(log[i].select, 1u << 1);
    }
    EXPECT_LT(log[0].at, log[19].at);
    EXPECT_EQ(readl(SPI_BASE + 0x10), 0u) << "deselected after the write";
    EXPECT_EQ(readl(SPI_BASE + 0x08), 0u) << "disabled after the write";
    // The low field holds the frame length less one, so 15 means 16 bits; the whole value is
    // 0x1cf.
    EXPECT_EQ(readl(SPI_BASE + 0x00), 3u << 6 | 1u << 8 | 15u) << "mode 3, transmit only, 16-bit frames";
    EXPECT_EQ(readl(SPI_BASE + 0x18), 15u) << "transmit threshold";
  });
}

TEST(Spi, SlaveSettingsDividerAndPins) {
  run([] {
    ASSERT_EQ(spi_init(), 0);
    gpio_init();
    UW clk = rct_get_spi_clk();
    ASSERT_NE(clk, 0u);
    struct Case {
      int slave, mode, bits, baud;
      UB frame, cpol, cpha;
      UH div;
    };
    // A baud of -1 leaves the divider at 0; otherwise it is the clock over the baud, made even and
    // held to 0xfffe. The bits argument packs two sizes: 0x27 gives data size 7 from the low
    // nibble and control size 2 from the high one.
    const Case cases[] = {
        {0, 0, 7, -1, 0, 0, 0, 0},
        {1, 3, 15, static_cast<int>(clk / 4), 0, 1, 1, 4},
        {2, 4, 0x27, static_cast<int>(clk / 9), 1, 0, 0, 10},  // (9 + 1) with bit 0 cleared
        {4, 6, 0x77, 1, 2, 1, 0, 0xfffe},                      // capped
    };
    for (const Case& c : cases) {
      ASSERT_EQ(spi_config(0, c.slave, c.mode, c.bits, c.baud), 0);
      const spi_slave_cfg* s = spi_get_slave_cfg(0, c.slave);
      EXPECT_EQ(s->baud_div, c.div) << c.slave;
      EXPECT_EQ(s->frame, c.frame) << c.slave;
      EXPECT_EQ(s->cpol, c.cpol) << c.slave;
      EXPECT_EQ(s->cpha, c.cpha) << c.slave;
      EXPECT_EQ(s->data_size, c.bits & 0xf) << c.slave;
      EXPECT_EQ(s->ctrl_size, (c.bits >> 4) & 0xf) << c.slave;
    }
    EXPECT_EQ(spi_get_slave_cfg(0, 4)->mw_seq, 0);
    EXPECT_EQ(spi_get_slave_cfg(0, 4)->mw_hs, 1);
    int hw = 0, level = 0;
    for (int line : {5, 6, 48, 86, 77}) {
      ASSERT_EQ(gpio_get_state(line, &hw, &level), 0);
      EXPECT_EQ(hw, 1) << "GPIO " << line;
    }
    ASSERT_EQ(gpio_get_state(82, &hw, &level), 0);
    EXPECT_EQ(hw, 0) << "slave 4 takes GPIO 82 as a software line";
    // One bad argument per call: slave 8, channel 1, then mode 9.
    EXPECT_EQ(spi_config(0, 8, 0, 7, 1000), -1);
    EXPECT_EQ(spi_config(1, 0, 0, 7, 1000), -1);
    EXPECT_EQ(spi_config(0, 0, 9, 7, 1000), -1);
  });
}

TEST(Spi, TwoWayAndReceiveTransfersWithALoopbackSlave) {
  run([] {
    ASSERT_EQ(spi_init(), 0);
    gpio_init();
    model().attach_loopback(2);
    ASSERT_EQ(spi_config(0, 2, 0, 7, 2000000), 0);
    std::vector<UH> tx(40), rx(40, 0);
    // Masked to 8 bits to match the frame size, since wider values could not come back equal.
    // Forty words also exceed the 16 seen queued in the first test.
    for (std::size_t i = 0; i < tx.size(); ++i) tx[i] = static_cast<UH>((i * 7 + 1) & 0xff);
    ASSERT_EQ(spi_xfer(0, 2, tx.data(), rx.data(), 40), 0);
    EXPECT_EQ(rx, tx);
    std::vector<UH> in(5, 0);
    ASSERT_EQ(spi_read(0, 2, in.data(), 5), 0);
    for (UH w : in) EXPECT_EQ(w, 0xffu) << "the idle line, 8-bit frames";
    model().attach(2, {});
  });
}

}  // namespace
