// I2C master driver against the controller model and its two buses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/idc.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

soc::Idc& model() { return fwh::board().soc().idc(); }
using Log = std::vector<std::string>;

TEST(Idc, SensorRegisterReadAndWriteOnBusZero) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    idc_init();
    UH v[2] = {};
    ASSERT_EQ(idc_read_regs(0, 4, 0x6d, 0x300a, v, 2), 0);
    EXPECT_EQ(v[0], 0x27u);
    EXPECT_EQ(v[1], 0x10u);
    // Each entry is one bus step: S with the bus number and address byte, W or R with a data byte,
    // P for the stop. A plus marks an acknowledged byte. The master leaves the last byte read
    // unacknowledged, hence 10-, to tell the device to stop sending.
    EXPECT_EQ(model().log(), (Log{"S0 6c+", "W 30+", "W 0a+", "S0 6d+", "R 27+", "R 10-", "P"}));
    model().clear_log();
    UH w[2] = {0x1234, 0x5678};
    // With 5 as the second argument each UH travels as two bytes, high byte first, so 0x1234 and
    // 0x5678 fill registers 0x3500 to 0x3503. With 4, as in the read above, each UH carries one
    // byte.
    ASSERT_EQ(idc_write_regs(0, 5, 0x6c, 0x3500, w, 2), 0);
    EXPECT_EQ(model().sensor().regs[0x3500], 0x12u);
    EXPECT_EQ(model().sensor().regs[0x3503], 0x78u);
    UH back[2] = {};
    ASSERT_EQ(idc_read_regs(0, 5, 0x6d, 0x3500, back, 2), 0);
    EXPECT_EQ(back[1], 0x5678u);
    // The FIFO write: 100 bytes in two chunks, the last with STOP.
    std::vector<UH> many(100);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<UH>(i + 1);
    model().clear_log();
    ASSERT_EQ(idc_write_fifo(0, 4, 0x6c, 0x4000, many.data(), 100), 0);
    EXPECT_EQ(model().sensor().regs[0x4000], 1u);
    // The hundredth byte lies 99, or 0x63, above the start address and carries the value 100, so a
    // chunk that restarted at a wrong address would show here.
    EXPECT_EQ(model().sensor().regs[0x4063], 100u);
    EXPECT_EQ(model().log().back(), "P");
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(Idc, DdcReadFollowsTheSegmentPointerOnBusOne) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    idc_init();
    model().ddc().absent = false;  // a sink is plugged
    auto& d = model().ddc().data;
    d.assign(512, 0);
    // The term i >> 8 makes the two 256-byte segments differ, as i * 7 alone repeats after 256
    // bytes. Offset 0x10 gives 112 in segment 0 and 113 in segment 1, so a read from the wrong
    // segment is caught.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    UB buf[4] = {};
    ASSERT_EQ(idc_ddc_read(1, 1, 0x10, buf, 4), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], d[256u + 0x10u + static_cast<unsigned>(i)]);
    Log steps = model().log();
    // Five addressing steps, four data bytes and the stop.
    ASSERT_EQ(steps.size(), 10u);
    EXPECT_EQ(Log(steps.begin(), steps.begin() + 5), (Log{"S1 60+", "W 01+", "S1 a0+", "W 10+", "S1 a1+"}));
    for (int i = 5; i < 8; ++i) EXPECT_EQ(steps[static_cast<std::size_t>(i)].back(), '+');
    EXPECT_EQ(steps[8].back(), '-');
    EXPECT_EQ(steps[9], "P");
    // The speed comes back to the one set before.
    idc_set_speed(1, IDC_SPEED_400K);
    UW pre = readl(0x70003010u);
    ASSERT_EQ(idc_ddc_read(1, 0, 0, buf, 2), 0);
    EXPECT_EQ(readl(0x70003010u), pre);
    EXPECT_EQ(buf[0], d[0]);
    EXPECT_EQ(idc_ddc_read(2, 0, 0, buf, 2), -1);  // no channel 2
    // A negative segment: a plain read, the segment pointer never written.
    model().clear_log();
    ASSERT_EQ(idc_ddc_read(1, -1, 0x10, buf, 4), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], d[0x10u + static_cast<unsigned>(i)]);
    steps = model().log();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(Log(steps.begin(), steps.begin() + 3), (Log{"S1 a0+", "W 10+", "S1 a1+"}));
    // Without a sink nothing answers.
    model().ddc().absent = true;
    EXPECT_EQ(idc_ddc_read(1, -1, 0, buf, 2), -1);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(Idc, MissingDeviceAndStuckBusGiveMinusOneAfterTheStop) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    idc_init();
    UH v[1] = {0xbeef};
    EXPECT_EQ(idc_read_regs(0, 2, 0x43, 0x10, v, 1), -1);  // nobody at 0x42/0x43
    EXPECT_EQ(model().log().back(), "P");
    model().clear_log();
    model().set_stuck(true);
    sim::Time t0 = sim::now();
    EXPECT_EQ(idc_read_regs(0, 4, 0x6d, 0x300a, v, 1), -1);
    sim::Time waited = (sim::now() - t0) / sim::kMs;
    // START, two register bytes, START, one byte, STOP: six waits of 1000 ms.
    EXPECT_GE(waited, 6000u);
    EXPECT_LT(waited, 6100u);
    model().set_stuck(false);
    ASSERT_EQ(idc_read_regs(0, 4, 0x6d, 0x300a, v, 1), 0);  // the bus serves again
    EXPECT_EQ(v[0], 0x27u);
    // Lets the queued messages reach the console before the run ends, so that the count below sees
    // them.
    fwh::drain_log();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  std::size_t n = 0;
  // Each match moves the search on by one character, so every message counts once. The six belong
  // to the six timed-out waits; the read from the missing device earlier in this run must add
  // none.
  for (std::size_t at = 0; (at = r.console.find("IDC bus failure", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 6u);
}

}  // namespace
