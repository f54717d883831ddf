// UART driver: line set-up and polled output on the UART model.
#include <gtest/gtest.h>

#include <string>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/uart.h"

namespace {

TEST(UartDriver, DivisorRoundsHalvesUp) {
  EXPECT_EQ(uart_divisor(13500000, 115200), 7u);   // 7.32
  EXPECT_EQ(uart_divisor(13500000, 112500), 8u);   // exactly 7.5
  EXPECT_EQ(uart_divisor(13500000, 9600), 88u);    // 87.89
  EXPECT_EQ(uart_divisor(13500000, 4800), 176u);
  EXPECT_EQ(uart_divisor(13500000, 0), 0u);
}

TEST(UartDriver, ConfigProgramsTheLine) {
  fwh::Run r = fwh::run_bare(0, [] {
    soc::Uart& u = fwh::board().soc().uart();
    ASSERT_EQ(uart_set_baud(0, 9600), 0);
    EXPECT_EQ(u.divisor(), 88u);
    EXPECT_EQ(u.lcr(), 0x03);
    ASSERT_EQ(uart_set_baud_7e1(0, 4800), 0);
    EXPECT_EQ(u.divisor(), 176u);
    EXPECT_EQ(u.lcr(), 0x1a);
    ASSERT_EQ(uart_config(0, 115200, 2, 5, 2), 0);
    EXPECT_EQ(u.lcr(), 0x14);
    EXPECT_EQ(u.divisor(), 7u);
    EXPECT_EQ(uart_config(1, 9600, 0, 8, 1), 0);  // no registers: nothing changes
    EXPECT_EQ(u.divisor(), 7u);
    EXPECT_EQ(uart_config(2, 9600, 0, 8, 1), -1);
    EXPECT_EQ(uart_config(0, 0, 0, 8, 1), -1);
    EXPECT_EQ(uart_config(0, 9600, 3, 8, 1), -1);
    EXPECT_EQ(uart_config(0, 9600, 0, 9, 1), -1);
    EXPECT_EQ(uart_config(0, 9600, 0, 8, 3), -1);
    EXPECT_EQ(uart_config(0, 10, 0, 8, 1), -1);  // divisor above 16 bits
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(UartDriver, PolledOutputReachesTheConsoleAtTheLineRate) {
  fwh::Run r = fwh::run_bare(0, [] {
    std::string text = "hello, console\r\n";
    sim::Time t0 = sim::now();
    EXPECT_EQ(uart_write(0, static_cast<int>(text.size()), text.data()), static_cast<int>(text.size()));
    sim::Time took = sim::now() - t0;
    sim::Time ct = fwh::board().soc().uart().char_time();
    EXPECT_GE(took, (text.size() - 1) * ct);
    EXPECT_LE(took, (text.size() + 1) * ct);
    EXPECT_EQ(uart_putc(0, '>'), 0);
    EXPECT_EQ(uart_puts(0, " ok\r\n"), 0);
    EXPECT_EQ(uart_write(1, 3, "abc"), 3);  // channel 1 goes nowhere
    EXPECT_EQ(uart_write(2, 3, "abc"), 0);
    EXPECT_EQ(fwh::console(), "hello, console\r\n> ok\r\n");
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(UartDriver, AStuckTransmitterTimesOut) {
  fwh::Run r = fwh::run_bare(0, [] {
    // Without a UART clock the line never drains.
    writel(0x70170038u, 0);
    EXPECT_EQ(uart_write(0, 3, "abc"), 1);
    EXPECT_EQ(uart_putc(0, 'x'), -1);
    EXPECT_EQ(uart_tx_timeouts(), 2u);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
