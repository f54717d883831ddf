// UART driver: line set-up and polled output on the UART model.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/irq.h"
#include "sys/peri_task.h"
#include "sys/printk.h"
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

namespace {

// The driver started as the board start does it: interrupt manager,
// peripheral event task, then the UART.
void with_uart(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick, [&body] {
    ASSERT_EQ(peri_task_init(), 0);
    uart_init();
    body();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(UartDriver, InitSetsTheLineAndTheReceiveInterrupt) {
  with_uart([] {
    soc::Soc& s = fwh::board().soc();
    EXPECT_EQ(s.uart().divisor(), 7u);
    EXPECT_EQ(s.uart().lcr(), 0x03);
    EXPECT_EQ(readb(UART0_BASE + 0x04), 5);  // received data and line status
    EXPECT_EQ(s.rct().peek(0x38), 2u);
    EXPECT_NE(s.gpio(0).read(0x18, 4) & 0xc000u, 0u);  // GPIO 14 and 15 hardware function
  });
}

// While a task's text drains at 9600 baud (the GPS receiver's rate) the
// writer sleeps on the transmit interrupt: a lower task runs meanwhile, all
// along the write, and the text still comes out whole at the line rate. A
// handler's write, which cannot sleep, polls; so does the halt's flush.
TEST(UartDriver, WriterSleepsWhileTheLineDrainsSoLowerTasksRun) {
  with_uart([] {
    ASSERT_EQ(uart_set_baud(0, 9600), 0);
    const sim::Time ct = fwh::board().soc().uart().char_time();
    struct Low {
      int runs = 0;
      sim::Time first = 0, last = 0;
      bool stop = false;
    } low;
    // The body runs at 120; the lower task at 130 counts its turns.
    fwh::spawn(130, [&low] {
      while (!low.stop) {
        if (low.runs++ == 0) low.first = sim::now();
        low.last = sim::now();
        dly_tsk(1);
      }
    });
    const std::string text(200, 'x');
    const sim::Time t0 = sim::now();
    EXPECT_EQ(uart_write(0, static_cast<int>(text.size()), text.data()), static_cast<int>(text.size()));
    const sim::Time t1 = sim::now();
    EXPECT_GE(t1 - t0, (text.size() - 2) * ct) << "faster than the line";
    EXPECT_LE(t1 - t0, (text.size() + 2) * ct);
    EXPECT_GT(low.runs, 100) << "the lower task was held off while the line drained";
    EXPECT_LT(low.first, t0 + 10 * ct);
    EXPECT_GT(low.last, t1 - 10 * ct);
    EXPECT_EQ(uart_tx_timeouts(), 0u);
    // Polled: the lower task waits until the text is out.
    const int before = low.runs;
    EXPECT_EQ(uart_write_polled(0, 50, text.data()), 50);
    EXPECT_LE(low.runs, before + 1);
    low.stop = true;
    dly_tsk(5);
    fwh::drain_log();
    const std::string out = fwh::console();
    EXPECT_EQ(out.size(), 250u);
    EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(readb(UART0_BASE + 0x04), 5) << "the transmit interrupt is off after the write";
  });
}

// Writers that sleep on the line at the same time (the print daemon and a
// shell's echo, say) each get every byte out, in their own order, without a
// wait that runs out; no two bytes share the holding register.
TEST(UartDriver, SeveralWritersSleepOnTheLineAtOnce) {
  with_uart([] {
    ASSERT_EQ(uart_set_baud(0, 9600), 0);
    const std::string a(60, 'a'), b(60, 'b'), c(60, 'c');
    int done = 0;
    for (const std::string* t : {&b, &c})
      fwh::spawn(120, [t, &done] {
        EXPECT_EQ(uart_write(0, static_cast<int>(t->size()), t->data()), static_cast<int>(t->size()));
        ++done;
      });
    EXPECT_EQ(uart_write(0, static_cast<int>(a.size()), a.data()), static_cast<int>(a.size()));
    while (done < 2) dly_tsk(5);
    dly_tsk(5);
    EXPECT_EQ(uart_tx_timeouts(), 0u);
    const std::string out = fwh::console();
    ASSERT_EQ(out.size(), 180u) << out;
    for (char ch : {'a', 'b', 'c'})
      EXPECT_EQ(std::count(out.begin(), out.end(), ch), 60) << ch << " in " << out;
    EXPECT_EQ(fwh::board().soc().uart().tx_dropped(), 0u);
  });
}

// A spurious interrupt (a line opened with no enabled handler) while a
// screenful of log text waits for the 9600-baud line: its report is left to
// the print daemon, so a task above the daemon is never held off for more
// than a few character times while the text drains.
TEST(UartDriver, ASpuriousInterruptWhileTheLogDrainsHoldsNoTaskOff) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, [] {
    ASSERT_EQ(peri_task_init(), 0);
    uart_init();
    ASSERT_EQ(uart_set_baud(0, 9600), 0);
    const sim::Time ct = fwh::board().soc().uart().char_time();
    constexpr int kLine = 40;  // GPIO bank 0, pin 8
    irq_set_trigger(kLine, IRQ_RISING_EDGE);
    ASSERT_EQ(irq_request(kLine, 0, [](void*) {}, nullptr), 0);
    irq_unmask(kLine);
    struct High {
      sim::Time last = 0, worst = 0;
      bool stop = false;
    } high;
    fwh::spawn(50, [&high] {
      high.last = sim::now();
      while (!high.stop) {
        dly_tsk(1);
        const sim::Time t = sim::now();
        if (t - high.last > high.worst) high.worst = t - high.last;
        high.last = t;
      }
    });
    for (int i = 0; i < 12; ++i) printk("line %02d of the text that waits for the slow line ..........", i);
    dly_tsk(20);
    fwh::board().soc().set_gpio_input(8, true);
    fwh::board().soc().set_gpio_input(8, false);
    dly_tsk(20);
    EXPECT_TRUE(fwh::drain_log());
    high.stop = true;
    dly_tsk(5);
    EXPECT_NE(fwh::console().find("spurious interrupt on 40 ...!"), std::string::npos) << fwh::console();
    EXPECT_LT(high.worst, 4 * ct) << "a task above the daemon waited for the line";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(UartDriver, GetsEditsTheLineAndEchoes) {
  with_uart([] {
    char buf[16];
    fwh::type("ab\bc\r");
    EXPECT_EQ(uart_gets(0, buf, sizeof buf, 1), 2);
    EXPECT_STREQ(buf, "ac");
    fwh::type("x\x03");
    EXPECT_EQ(uart_gets(0, buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "\n");
    fwh::type("q\x9b");
    EXPECT_EQ(uart_gets(0, buf, sizeof buf, 0), 0x9b);
    EXPECT_STREQ(buf, "q");
    fwh::type("0123456789\n");
    EXPECT_EQ(uart_gets(0, buf, 5, 0), 4);  // at most size - 1 characters
    EXPECT_STREQ(buf, "0123");
    EXPECT_EQ(fwh::console(), "ab\b \bc\r\n");
  });
}

TEST(UartDriver, RingKeepsTheNewest1023Bytes) {
  with_uart([] {
    std::string in;
    for (int i = 0; i < 1024; ++i) in.push_back(static_cast<char>(0x20 + i % 90));
    fwh::type(in);
    dly_tsk(120);  // 1024 characters at 115200 baud take about 85 ms
    std::string got;
    for (int c; (c = uart_getc_timeout(0, 0)) >= 0;) got.push_back(static_cast<char>(c));
    EXPECT_EQ(got, in.substr(1));
    EXPECT_EQ(fwh::board().soc().uart().rx_overruns(), 0u) << "the handler kept up";
    EXPECT_EQ(uart_getc_timeout(0, 50), -1);
  });
}

std::string g_seen;
ID g_seen_task = 0;
void seen(std::uint32_t byte) {
  g_seen.push_back(static_cast<char>(byte));
  get_tid(&g_seen_task);
}

TEST(UartDriver, CallbacksGetEveryByteInTheEventTask) {
  with_uart([] {
    g_seen.clear();
    ASSERT_EQ(uart_register_cb(0, seen), 0);
    fwh::type("hey");
    EXPECT_EQ(uart_getc(0), 'h');
    dly_tsk(5);
    EXPECT_EQ(g_seen, "hey");
    EXPECT_EQ(g_seen_task, peri_task_id());
    EXPECT_EQ(uart_unregister_cb(0, seen), 0);
    for (int i = 0; i < UART_CALLBACKS; ++i) EXPECT_EQ(uart_register_cb(0, seen), 0);
    EXPECT_EQ(uart_register_cb(0, seen), -1);
    EXPECT_EQ(uart_register_cb(0, nullptr), -1);
    EXPECT_EQ(uart_register_cb(2, seen), -1);
  });
}

}  // namespace
