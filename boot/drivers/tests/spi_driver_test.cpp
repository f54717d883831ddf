// The boot programs' SPI driver on the SPI model: slave settings and their
// refusals, writes of both frame orders, receives and two-way transfers
// with a loop-back slave, and the waits that give up.
#include <gtest/gtest.h>

#include <vector>

#include "boot/rct.h"
#include "boot/spi.h"
#include "boot_rig.h"

namespace {

using boot_test::BareRig;
constexpr std::uint32_t kSpi = boot::kSpiBase;
constexpr std::uint32_t kGpio2Func = 0x7000e000u + 0x18;

// The driver keeps its slave table outside the rig, so the constructor clears it first; otherwise
// settings from an earlier test would carry over. The SPI clock is set before spi_init(), and
// tests then only need spi_config() for their slave.
struct SpiRig : BareRig {
  SpiRig() {
    boot::spi_reset_state();
    start();
    boot::rct_set_spi_clk();
    boot::spi_init();
  }
  soc::Spi& model() { return chip.spi(); }
};

// The values climb from 0x1000 in steps of 0x111, so a lost, repeated or swapped word shows. With
// the 40 words used at most they stay below 0xffff, the filler sent during receives.
std::vector<std::uint16_t> words(int n) {
  std::vector<std::uint16_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint16_t>(0x1000 + i * 0x111));
  return v;
}

TEST(BootSpi, SlaveTableFromModeFrameAndRate) {
  SpiRig rig;
  const std::uint32_t clk = boot::get_spi_clk_freq();
  ASSERT_NE(clk, 0u);
  struct Case {
    int id, mode, frame, rate;
    std::uint8_t cpol, cpha, format, dfs, cfs;
    std::uint16_t baud;
    std::uint8_t mw_cfg, mw_loaded, mw_bit;
  };
  // Rounds the quotient up to an even number: 13 becomes 14, while 12 becomes 13 and then drops
  // back to 12.
  const std::uint16_t one_mhz = static_cast<std::uint16_t>((clk / 1000000u + 1u) & ~1u);
  // The low two bits of the mode give cpol and cpha, for instance 6 gives 1 and 0. Modes 0 to 3
  // use format 0, mode 4 format 1, and 5 to 8 format 2, the command format, where mode - 5
  // supplies mw_cfg (high bit) and mw_bit (low bit). Frame 0x7f splits into dfs 15 and cfs 7. A
  // rate of -1 leaves the divider at 0.
  const Case cases[] = {
      {0, 0, 0x07, -1, 0, 0, 0, 7, 0, 0, 0, 0, 0},
      {1, 1, 0x0f, 1000000, 0, 1, 0, 15, 0, one_mhz, 0, 0, 0},
      {2, 2, 0x07, 1000000, 1, 0, 0, 7, 0, one_mhz, 0, 0, 0},
      {3, 3, 0x0f, 1000000, 1, 1, 0, 15, 0, one_mhz, 0, 0, 0},
      {4, 4, 0x07, 1000000, 0, 0, 1, 7, 0, one_mhz, 0, 0, 0},
      {5, 5, 0x7f, 1000000, 0, 1, 2, 15, 7, one_mhz, 0, 1, 0},
      {6, 6, 0x7f, 1000000, 1, 0, 2, 15, 7, one_mhz, 0, 1, 1},
      {7, 7, 0x7f, 1000000, 1, 1, 2, 15, 7, one_mhz, 1, 1, 0},
      {0, 8, 0x7f, 1000000, 0, 0, 2, 15, 7, one_mhz, 1, 1, 1},
      // A rate so slow or 0 takes the slowest divider, never a wrapped one.
      {1, 0, 0x07, 1, 0, 0, 0, 7, 0, 0xfffe, 0, 0, 0},
      {1, 0, 0x07, 0, 0, 0, 0, 7, 0, 0xfffe, 0, 0, 0},
  };
  for (const Case& c : cases) {
    boot::spi_config(c.id, c.mode, c.frame, c.rate);
    const boot::spi_slave_cfg_t& e = boot::spi_slave(c.id);
    EXPECT_EQ(e.mode, c.mode) << c.id << "/" << c.mode;
    EXPECT_EQ(e.cpol, c.cpol) << c.mode;
    EXPECT_EQ(e.cpha, c.cpha) << c.mode;
    EXPECT_EQ(e.frame_format, c.format) << c.mode;
    EXPECT_EQ(e.dfs, c.dfs) << c.mode;
    EXPECT_EQ(e.cfs, c.cfs) << c.mode;
    EXPECT_EQ(e.baud, c.baud) << c.mode << " rate " << c.rate;
    EXPECT_EQ(e.baud & 1, 0) << "the divider is even";
    // The mw columns count only for the command format; their zeros in the other rows are not
    // compared.
    if (c.mode >= 5) {
      EXPECT_EQ(e.mw_cfg, c.mw_cfg) << c.mode;
      EXPECT_EQ(e.mw_loaded, c.mw_loaded) << c.mode;
      EXPECT_EQ(e.mw_bit, c.mw_bit) << c.mode;
    }
    // The chip select goes to the hardware function.
    const int line = boot::kSpiSelectLine[c.id];
    EXPECT_NE(readl(boot::gpio_bank_base(line) + 0x18) & boot::gpio_bit(line), 0u) << "slave " << c.id;
  }
  // Slave 2 sets bit 22 of bank 2's function select; slaves 4-7 clear bit id + 14.
  writel(kGpio2Func, 0x003c0000u);
  // The value written before this call sets bits 18 to 21 and clears bit 22, the opposite of what
  // the calls must leave, so a call that did nothing would fail.
  boot::spi_config(2, 0, 7, -1);
  EXPECT_NE(readl(kGpio2Func) & (1u << 22), 0u);
  for (int id = 4; id < 8; ++id) {
    boot::spi_config(id, 0, 7, -1);
    EXPECT_EQ(readl(kGpio2Func) & (1u << (id + 14)), 0u) << id;
  }
}

TEST(BootSpi, RefusedSettingsChangeNothing) {
  SpiRig rig;
  boot::spi_config(3, 1, 0x0f, 1000000);
  // This must be a copy: a reference to the table entry would compare the entry with itself below.
  const boot::spi_slave_cfg_t before = boot::spi_slave(3);
  rig.take();
  struct Case {
    int id, mode, frame;
    const char* text;
  };
  // The ids lie just outside 0 to 7 on both sides, 9 is one past the last mode, and 0x107 has a
  // bit above the two frame nibbles. Each call also passes a new rate, so a partly applied setting
  // would change baud.
  const Case cases[] = {
      {8, 1, 0x07, "Invalid SPI ID!\r\n"},
      {-1, 1, 0x07, "Invalid SPI ID!\r\n"},
      {3, 9, 0x07, "Invalid SPI Mode!\r\n"},
      {3, 2, 0x107, "Invalid SPI Control Frame Size!\r\n"},
  };
  for (const Case& c : cases) {
    boot::spi_config(c.id, c.mode, c.frame, 500000);
    EXPECT_EQ(rig.take(), c.text);
    const boot::spi_slave_cfg_t& e = boot::spi_slave(3);
    EXPECT_EQ(e.mode, before.mode);
    EXPECT_EQ(e.baud, before.baud);
    EXPECT_EQ(e.dfs, before.dfs);
  }
}

TEST(BootSpi, WritesEveryWordInOrderWithTheFifoFilledByFrameFormat) {
  struct Case {
    int mode;
    int n;
    std::size_t level_at_select;  // the command format fills the FIFO first
    std::uint32_t ctrl0;
  };
  // In the command format the FIFO holds min(n, 16) words when the slave is selected; the other
  // formats select with it empty. The control word carries cfs from bit 12, cpol at bit 7, cpha at
  // bit 6, the format from bit 4 and dfs at the bottom, so mode 7 has 2 << 4 and 3 << 6.
  const Case cases[] = {
      {1, 20, 0, 7u << 12 | 1u << 6 | 1u << 8 | 15u},
      {4, 3, 0, 7u << 12 | 1u << 4 | 1u << 8 | 15u},
      {5, 20, 16, 7u << 12 | 2u << 4 | 1u << 6 | 1u << 8 | 15u},
      {7, 4, 4, 7u << 12 | 2u << 4 | 3u << 6 | 1u << 8 | 15u},
  };
  for (const Case& c : cases) {
    SpiRig rig;
    boot::spi_config(1, c.mode, 0x7f, 1000000);
    auto w = words(c.n);
    rig.model().clear_log();
    ASSERT_EQ(boot::spi_write(1, w.data(), c.n), 0) << c.mode;
    EXPECT_EQ(rig.model().level_at_select(), c.level_at_select) << c.mode;
    const auto& log = rig.model().log();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(c.n)) << c.mode;
    for (int i = 0; i < c.n; ++i) {
      EXPECT_EQ(log[static_cast<std::size_t>(i)].word, w[static_cast<std::size_t>(i)]) << c.mode << " word " << i;
      EXPECT_EQ(log[static_cast<std::size_t>(i)].select, 1u << 1);
    }
    EXPECT_EQ(readl(kSpi + 0x00), c.ctrl0) << c.mode;
    // The register holds the smaller of the word count and 16, less one: 3 words give 2, 20 words
    // give 15.
    EXPECT_EQ(readl(kSpi + 0x18), c.n < 16 ? static_cast<std::uint32_t>(c.n - 1) : 15u) << c.mode;
    EXPECT_EQ(readl(kSpi + 0x1c), 7u);
    if (c.mode >= 5) {
      // Bit 0 follows mw_bit and bit 2 follows mw_cfg, with bit 1 set in both cases. Mode 7 gives
      // 0 | 1 << 2 | 2 = 6, mode 5 gives 2.
      EXPECT_EQ(readl(kSpi + 0x0c), ((c.mode - 5u) & 1u) | ((c.mode - 5u) >> 1) << 2 | 2u) << c.mode;
    }
    EXPECT_EQ(readl(kSpi + 0x10), 0u) << "deselected after the write";
    EXPECT_EQ(readl(kSpi + 0x08), 0u) << "disabled after the write";
  }
}

TEST(BootSpi, RefusedTransfersSendNothing) {
  SpiRig rig;
  boot::spi_config(0, 5, 0x7f, 1000000);
  boot::spi_config(1, 0, 0x07, 1000000);
  auto w = words(3);
  std::uint16_t rx[3] = {};
  rig.take();
  rig.model().clear_log();
  // Three words are refused in the command format, although the write test sends 4 and 20 that
  // way.
  EXPECT_EQ(boot::spi_write(0, w.data(), 3), -1);
  EXPECT_EQ(rig.take(), "Invalid size!\r\n");
  EXPECT_EQ(boot::spi_write(8, w.data(), 2), -1);
  EXPECT_EQ(rig.take(), "Invalid SPI ID!\r\n");
  EXPECT_EQ(boot::spi_read(8, rx, 2), -1);
  EXPECT_EQ(rig.take(), "Invalid SPI ID!\r\n");
  EXPECT_EQ(boot::spi_write_read(0, w.data(), rx, 2, 2), -1) << "no two-way transfer in the command format";
  // Checked before spi_set_reg() below, which leaves the controller enabled.
  EXPECT_TRUE(rig.model().log().empty());
  // A threshold past the FIFO is reported and the set-up goes on.
  boot::spi_set_reg(boot::spi_slave(1), 16);
  EXPECT_EQ(rig.take(), "arguement wrong setting in spi_set_reg!\r\n");
  EXPECT_EQ(readl(kSpi + 0x08), 1u);
}

TEST(BootSpi, TwoWayAndReceiveTransfersWithALoopbackSlave) {
  SpiRig rig;
  rig.model().attach_loopback(2);
  boot::spi_config(2, 3, 0x0f, 1000000);
  struct Case {
    int nt, nr;
  };
  // The pairs cover equal counts, more received than sent, more sent than received, and both
  // beyond 16 words. With 3 sent and 5 received, the last two words read are the 0xffff filler
  // coming back; with 5 and 2, the surplus answers must be discarded.
  for (Case c : {Case{20, 20}, Case{3, 5}, Case{5, 2}, Case{40, 33}}) {
    auto tx = words(c.nt);
    // The extra element is a guard that shows a store past the receive count.
    std::vector<std::uint16_t> rx(static_cast<std::size_t>(c.nr) + 1, 0x5a5a);
    ASSERT_EQ(boot::spi_write_read(2, tx.data(), rx.data(), c.nt, c.nr), 0) << c.nt << "/" << c.nr;
    for (int i = 0; i < c.nr; ++i)
      EXPECT_EQ(rx[static_cast<std::size_t>(i)], i < c.nt ? tx[static_cast<std::size_t>(i)] : 0xffffu) << i;
    EXPECT_EQ(rx[static_cast<std::size_t>(c.nr)], 0x5a5a) << "nothing stored past the receive count";
    EXPECT_EQ(readl(kSpi + 0x08), 0u);
  }
  // A receive clocks 0xffff out; the loop-back slave answers it.
  std::vector<std::uint16_t> buf(21, 0);
  ASSERT_EQ(boot::spi_read(2, buf.data(), 20), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(buf[static_cast<std::size_t>(i)], 0xffffu) << i;
  EXPECT_EQ(buf[20], 0u);
  // The register holds the frame count less one, here 20 - 1.
  EXPECT_EQ(readl(kSpi + 0x04), 19u);
  // The command format: the command word goes first, then the answer fills
  // the buffer.
  boot::spi_config(2, 6, 0x7f, 1000000);
  // The buffer serves both ways: its first word is sent as the command and is then overwritten by
  // the first answer, so a caller who needs the command again must keep a copy. The fourth word
  // guards the end of the three received.
  std::vector<std::uint16_t> cmd = {0xa5a5, 0, 0, 0x1234};
  ASSERT_EQ(boot::spi_read(2, cmd.data(), 3), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cmd[static_cast<std::size_t>(i)], 0xffffu) << i;
  EXPECT_EQ(cmd[3], 0x1234u);
}

TEST(BootSpi, WaitsThatExpireAnswerMinusOne) {
  {
    // A frame that never finishes: the write reports the hang and fails.
    SpiRig rig;
    boot::spi_config(1, 0, 0x0f, 1000000);
    // Armed after the set-up, so that the fault meets the transfer itself.
    rig.world.faults().arm("spi.stuck");
    auto w = words(4);
    rig.take();
    EXPECT_EQ(boot::spi_write(1, w.data(), 4), -1);
    EXPECT_EQ(rig.take(), "SPI hanged!\r\nDisable the SPI module!\r\n");
    EXPECT_EQ(readl(kSpi + 0x08), 0u) << "the controller is left disabled";
  }
  {
    // No divider: the clock never runs, so nothing arrives.
    SpiRig rig;
    // A rate of -1 stores divider 0, as in the first row of the slave table test.
    boot::spi_config(1, 0, 0x0f, -1);
    std::uint16_t buf[2] = {};
    EXPECT_EQ(boot::spi_read(1, buf, 2), -1);
    auto w = words(2);
    EXPECT_EQ(boot::spi_write_read(1, w.data(), buf, 2, 2), -1);
    // The output of both calls is searched together, so the message may come from either of them.
    EXPECT_NE(rig.take().find("IFP lost - SPI Time out\r\n"), std::string::npos);
  }
}

TEST(BootSpi, InitStopsTheControllerAndSetsTheClock) {
  SpiRig rig;
  // The controller is enabled, a slave selected and the clock register cleared, so that each check
  // below fails unless spi_init() itself writes that register.
  writel(kSpi + 0x08, 1);
  writel(kSpi + 0x10, 4);
  writel(0x70170000u + 0x03c, 0);
  boot::spi_init();
  EXPECT_EQ(readl(kSpi + 0x08), 0u);
  EXPECT_EQ(readl(kSpi + 0x10), 0u);
  EXPECT_EQ(readl(0x70170000u + 0x03c), boot::get_core_freq() / boot::kRefFreq);
  EXPECT_NE(boot::get_spi_clk_freq(), 0u);
  std::uint8_t b[4];
  EXPECT_EQ(boot::spi_prom_read(0, b, 4), -1);
  EXPECT_EQ(boot::spi_prom_write(0, b, 4), -1);
  EXPECT_EQ(boot::spi_prom_erase(0, 4), -1);
}

}  // namespace
