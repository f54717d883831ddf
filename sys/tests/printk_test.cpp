// The log ring, printk and the print daemon on a bare kernel with the tick
// and the UART console.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fw_harness.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

// Drives the log from printk through the ring and the print daemon to the text that the UART
// console receives. run() boots a bare kernel with the services a test picks and runs the test
// body as a task in it. The body logs, lets the daemon catch up with dly_tsk or fwh::drain_log(),
// then compares fwh::console() or the ring indices with exact text. Tests that leave out fwh::kLog
// begin with the console off and the daemon not started. The body's priority decides whether the
// daemon can empty the ring while the body is still logging.
constexpr unsigned kBase = fwh::kPools | fwh::kIrq | fwh::kTick;

// An alarm handler (non-task context) running fn after ms.
void after_ms(RELTIM ms, ALMHDR fn, VP_INT arg = 0) {
  T_CALM a{TA_HLNG, arg, fn};
  ER_ID id = acre_alm(&a);
  // An ASSERT returns from this helper only, so after a failure the calling test body carries on
  // without its alarm.
  ASSERT_GT(id, 0);
  ASSERT_EQ(sta_alm(id, ms), E_OK);
}

std::size_t pos(const std::string& s, const std::string& what) { return s.find(what); }

// Smaller numbers run first. The default 120 lets the daemon preempt the body; tests that need
// text to stay in the ring pass 50.
void run(unsigned services, const std::function<void()>& body, PRI pri = 120) {
  fwh::Options o;
  o.body_pri = pri;
  fwh::Run r = fwh::run_bare(services, body, o);
  // Catches a body that hung or died, whose remaining checks would otherwise be skipped without a
  // failure.
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(Printk, TasksAndHandlersReachTheUartInOrder) {
  run(kBase | fwh::kLog, [] {
    printk("task one");
    after_ms(5, [](VP_INT) { printk("from handler %d", 1); });
    // Sleeping 10 ms lets the 5 ms alarm fire first, so the handler's line enters the ring between
    // the two task lines.
    dly_tsk(10);
    printk("task two");
    ASSERT_TRUE(fwh::drain_log());
    std::string c = fwh::console();
    ASSERT_NE(pos(c, "task one\r\n"), std::string::npos) << c;
    EXPECT_LT(pos(c, "task one\r\n"), pos(c, "from handler 1\r\n"));
    EXPECT_LT(pos(c, "from handler 1\r\n"), pos(c, "task two\r\n"));
  });
}

TEST(Printk, HandlerTextIsOutWithin500msWithoutATask) {
  run(kBase | fwh::kLog, [] {
    printk("start");
    ASSERT_TRUE(fwh::drain_log());
    after_ms(100, [](VP_INT) { printk("late handler text"); });
    // 2 ms past the alarm, the text is already in the ring but the daemon still sleeps.
    dly_tsk(102);
    EXPECT_EQ(pos(fwh::console(), "late handler text"), std::string::npos) << "a handler does not wake the daemon";
    // Longer than the 500 ms after which the daemon wakes by itself, counted from a point already
    // behind the handler.
    dly_tsk(510);
    EXPECT_NE(pos(fwh::console(), "late handler text\r\n"), std::string::npos);
  });
}

TEST(Printk, OnlyATaskStartsTheDaemon) {
  run(kBase, [] {
    after_ms(1, [](VP_INT) { printk("handler first"); });
    dly_tsk(5);
    EXPECT_EQ(printk_daemon_started(), 0);
    // The handler's text is kept in the ring, where it waits until a task's printk brings up the
    // daemon.
    EXPECT_GT(printk_pending(), 0u);
    printk("task");
    EXPECT_EQ(printk_daemon_started(), 1);
  });
}

TEST(Printk, ALineAcrossTheRingEndArrivesWhole) {
  run(kBase, [] {
    // With the console off the daemon drops the filler from output.
    std::string filler(1000, 'x');
    // Each call stores 1000 characters and a two-byte line end, so 130 calls store 130260 bytes
    // and leave the write index less than 1000 bytes from the end.
    for (int i = 0; i < 130; ++i) printk("%s", filler.c_str());
    ASSERT_TRUE(fwh::drain_log());
    std::uint32_t rd0, wr0;
    printk_get_indices(&rd0, &wr0);
    ASSERT_GT(wr0 + 1000, PRINTK_RING_SIZE) << "the next line must cross the end";
    // Must follow the drain: with the console on earlier, the filler would reach the UART too and
    // break the exact comparison at the end.
    printk_console_on();
    // 5 + 990 + 3 characters and the line end make 1000 bytes, the length the assertion above
    // uses. The two markers show that neither end of the line is lost at the wrap.
    std::string line = "BEGIN" + std::string(990, 'y') + "END";
    printk("%s", line.c_str());
    std::uint32_t rd1, wr1;
    printk_get_indices(&rd1, &wr1);
    // A smaller write index after more output is the proof that the line went past the end and on
    // at the start.
    EXPECT_LT(wr1, wr0);
    ASSERT_TRUE(fwh::drain_log());
    std::string c = fwh::console();
    EXPECT_EQ(c, line + "\r\n");
  });
}

TEST(Printk, OverflowDropsTheOldestTextAtALineBoundary) {
  // Above the daemon: nothing is drained while the ring overflows.
  run(
      kBase,
      [] {
        printk_console_on();
        std::string pad(88, '.');
        // 1500 lines of 101 bytes are 151500 bytes, more than the ring holds, so the oldest lines
        // must give way.
        for (int i = 0; i < 1500; ++i) printk("line %06d%s", i, pad.c_str());  // 101 bytes a line
        // Strictly less: even after an overflow the pending count stays below the ring size.
        EXPECT_LT(printk_pending(), PRINTK_RING_SIZE);
        // Writes the pending text out from the calling task, without waiting for the
        // lower-priority daemon.
        printk_flush();
        EXPECT_EQ(printk_pending(), 0u);
        std::string c = fwh::console();
        // Had the drop stopped in the middle of a line, the output would begin with digits or
        // dots.
        ASSERT_EQ(c.compare(0, 5, "line "), 0) << c.substr(0, 40);
        // The six digits after "line " give the number of the oldest line that was kept.
        int first = std::stoi(c.substr(5, 6));
        EXPECT_GT(first, 200);
        // Every line from the first kept one to the last, whole and in order.
        std::string want;
        for (int i = first; i < 1500; ++i) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "line %06d", i);
          want += buf + pad + "\r\n";
        }
        // Comparing to a bool keeps a failure report to two numbers; EXPECT_EQ would print both
        // very long strings.
        EXPECT_TRUE(c == want) << "kept " << c.size() << " bytes from line " << first;
        // Bounds the loss from the other side: no more than about ten lines' worth of room may go
        // unused.
        EXPECT_GT(c.size(), PRINTK_RING_SIZE - 1100);
      },
      50);
}

TEST(Printk, FlushWritesWhatTheDaemonHasNotPassed) {
  run(kBase, [] {
    printk("early");
    ASSERT_TRUE(fwh::drain_log());  // dropped: console off
    printk("late one");
    printk("late two");
    EXPECT_GT(printk_pending(), 0u);
    // The console was never switched on here, yet the text is expected on the UART: a flush writes
    // what is pending regardless of that switch.
    printk_flush();
    EXPECT_EQ(printk_pending(), 0u);
    EXPECT_EQ(fwh::console(), "late one\r\nlate two\r\n");
  }, 50);  // above the daemon, which would drain at once
}

TEST(Printk, FormattingTruncationAndColours) {
  run(kBase | fwh::kLog, [] {
    std::string big(2000, 'z');
    // The result counts the line end: 1021 characters survive and "\r\n" makes 1023.
    EXPECT_EQ(printk("%s", big.c_str()), 1023);
    // volatile hides the null from the compiler, which could otherwise warn about the format or
    // act on it.
    const char* volatile none = nullptr;
    EXPECT_EQ(printk(none), 0);
    // Adds no line end, so it returns 3 and the next printk completes the same line, with 3 + 2 =
    // 5.
    EXPECT_EQ(printk_cont("abc"), 3);
    EXPECT_EQ(printk("def"), 5);
    // The coloured calls return the length of the text alone; neither escape sequences nor line
    // end are counted.
    EXPECT_EQ(printk_color(7, "c%d", 7), 2);
    EXPECT_EQ(printk_color(1, "red"), 3);
    // Messages with a level above the set one are dropped and return 0, so level 2 vanishes and
    // level 1 passes.
    printk_set_level(1);
    EXPECT_EQ(printk_level(2, "hidden"), 0);
    EXPECT_EQ(printk_level(1, "green"), 5);
    ASSERT_TRUE(fwh::drain_log());
    std::string want = std::string(1021, 'z') + "\r\n" + "abcdef\r\n" + "\x1b[0mc7\x1b[0m\r\n" +
                       "\x1b[0;31mred\x1b[0m\r\n" + "\x1b[0;32mgreen\x1b[0m\r\n";
    EXPECT_EQ(fwh::console(), want);
  });
}

TEST(Printk, LineIndexForDumps) {
  run(kBase, [] {
    printk_lmsg_t m{};
    EXPECT_EQ(printk_get_lmsg(1, &m), -1);  // nothing logged yet
    printk("first");
    printk("second");
    printk("third");
    // Counts back from the newest line: 1 would be "third", 2 is "second". The result says how
    // many lines back it really went.
    EXPECT_EQ(printk_get_lmsg(2, &m), 2);
    EXPECT_EQ(m.ring_start, PRINTK_RING_ADDR);
    EXPECT_EQ(m.ring_end, PRINTK_RING_ADDR + PRINTK_RING_SIZE);
    EXPECT_EQ(std::string(static_cast<const char*>(dram_span(m.line, 8)), 8), "second\r\n");
    // Asking for more lines than exist stops at the oldest, hence 3 and "first".
    EXPECT_EQ(printk_get_lmsg(10, &m), 3);
    EXPECT_EQ(std::string(static_cast<const char*>(dram_span(m.line, 5)), 5), "first");
  });
}

// DSP debug records: strings of the "code" image live at 0xc00c0000.
constexpr std::uint32_t kStrings = 0xc00c0000u;
// A string lies at image base + 0x10000000 + its offset. With this offset the first format string
// lands exactly on kStrings.
constexpr std::uint32_t kFmtOff = 0x100;
constexpr std::uint32_t kBase1 = kStrings - kFmtOff - 0x10000000u;

// Stores the low byte first, so 0xbeef becomes ef be 00 00.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Builds one 32-byte record: sequence number at 0, image at 4, thread at 5, format offset at 8,
// arguments from 12. Five arguments fill it to the last byte; a sixth would write into the next
// record. Unused arguments stay 0.
void record(std::uint32_t index, std::uint32_t seq, std::uint8_t image, std::uint8_t thread, std::uint32_t fmt,
            std::initializer_list<std::uint32_t> args) {
  auto* r = static_cast<std::uint8_t*>(dram_span(PRINTK_DSP_ADDR + index * 32, 32));
  std::memset(r, 0, 32);
  put32(r, seq);
  r[4] = image;
  r[5] = thread;
  put32(r + 8, fmt);
  int i = 0;
  for (std::uint32_t a : args) put32(r + 12 + 4 * i++, a);
}

void put_string(std::uint32_t off, const char* s) {
  std::memcpy(dram_span(kStrings - kFmtOff + off, static_cast<std::uint32_t>(std::strlen(s) + 1)), s,
              std::strlen(s) + 1);
}

TEST(Printk, DspRecordsBecomeLines) {
  run(kBase | fwh::kLog, [] {
    // Has to come before the records are written, because starting the log would wipe them.
    printk("log started");  // clears the DSP buffer
    ASSERT_TRUE(fwh::drain_log());
    put_string(kFmtOff, "value %d name %s hex %08x %c%%\n");
    put_string(0x200, "abc");
    // %n and %*d must come out as plain text and take no argument, so the record's one argument is
    // left for %s.
    put_string(0x300, "bad %n and %*d and %s");
    // Static because the consumer is a lambda without captures, passed as a plain function
    // pointer.
    static int consumed = 0;
    ASSERT_EQ(printk_set_dsp_consumer([](void*, const void*, int size) { consumed += size == 32; }, nullptr), 0);
    // Only one consumer fits; a second registration fails and leaves the first in place.
    EXPECT_EQ(printk_set_dsp_consumer([](void*, const void*, int) {}, nullptr), -1);
    printk_set_dsp_images(kBase1, 0, 0);
    // The records below go straight into DRAM, which wakes nobody; the daemon finds them on its
    // timed wake-ups.
    printk_dsp_on();
    record(0, 1, 0, 3, kFmtOff, {static_cast<std::uint32_t>(-5), 0x200, 0xbeef, 'Q'});
    record(1, 2, 1, 0, kFmtOff, {});
    record(2, 3, 0, 0, 0x300, {0x40000000u});
    record(3, 1, 0, 0, kFmtOff, {});  // below the expected number: ignored
    // One wake-up of the daemon formats them, the next one drains them.
    dly_tsk(1100);
    std::string c = fwh::console();
    // The tag is image, thread, sequence number. Thread 3 prints as th2, and thread 0 leaves the
    // field empty.
    EXPECT_NE(pos(c, "[code:th2:1] value -5 name abc hex 0000beef Q%\r\n"), std::string::npos) << c;
    EXPECT_NE(pos(c, "[memd::2] ???\r\n"), std::string::npos) << c;
    EXPECT_NE(pos(c, "[code::3] bad %n and %*d and ???\r\n"), std::string::npos) << c;
    EXPECT_EQ(consumed, 3);
    printk_dsp_lmsg_t d{};
    EXPECT_EQ(printk_get_dsp_lmsg(10, &d), 3);
    // The end lies behind the third record; the ignored fourth does not move it.
    EXPECT_EQ(d.end, PRINTK_DSP_ADDR + 3 * 32);
    EXPECT_EQ(d.start, PRINTK_DSP_ADDR);
    EXPECT_EQ(d.limit, PRINTK_DSP_ADDR + 4095 * 32);
    // A non-null start value shows that the call really overwrites arg with the registered
    // nullptr.
    void* arg = reinterpret_cast<void*>(1);
    EXPECT_EQ(printk_take_dsp_consumer(nullptr, &arg), 0);
    EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(printk_take_dsp_consumer(nullptr, &arg), -1);
  });
}

// A string argument is read only inside its own image: not past the start
// of the next image, and not through an offset that wraps around.
TEST(Printk, DspStringsStayInsideTheirImage) {
  run(kBase, [] {
    const std::uint32_t memd = kBase1 + 0x400;  // the next image starts 0x400 bytes on
    // The closing bar shows where the inserted string stopped.
    put_string(kFmtOff, "s=%s|");
    // Only "abcd" fits below offset 0x400, and no terminator precedes the boundary, so the image
    // limit alone must end the string.
    std::memcpy(dram_span(kStrings - kFmtOff + 0x3fc, 8), "abcdefgh", 8);
    // Offset 0xffffff00 added to the base in 32 bits wraps to 0x100 bytes before it, right onto
    // this text.
    std::memcpy(dram_span(kStrings - kFmtOff - 0x100, 5), "LEAK", 5);
    struct Case {
      std::uint32_t arg;
      const char* text;
    } cases[] = {
        {0x3fc, "[code::7] s=abcd|"},        // cut where the next image begins
        {0xffffff00u, "[code::7] s=???|"},   // would wrap to before the image
        {0x400, "[code::7] s=???|"},         // the next image's first byte
    };
    for (const auto& c : cases) {
      std::uint8_t r[32] = {};
      put32(r, 7);
      put32(r + 8, kFmtOff);
      put32(r + 12, c.arg);
      char text[PRINTK_LINE_MAX];
      // Calls the formatter directly, without daemon or ring; the result is a length and carries
      // no line end.
      const int n = printk_format_dsp_lmsg(text, r, kBase1, 0, memd);
      EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), c.text) << std::hex << c.arg;
    }
  });
}

TEST(Printk, LogFileNeedsItsSwitchesAndAFileSystem) {
  run(kBase, [] {
    // -2 means the log file has not been allowed yet; once it is, a failing open gives -1.
    EXPECT_EQ(printk_open_log_file(), -2);
    printk_file_allow();
    EXPECT_EQ(printk_open_log_file(), -1);  // no card in this firmware yet
    EXPECT_EQ(printk_log_file_is_open(), 0) << "a file that cannot be opened is not open";
    EXPECT_EQ(printk_close_log_file(), -1);
    EXPECT_EQ(printk_file_line("x"), -1);
    // Reports the full length even though no file is open, unlike printk_file_line.
    EXPECT_EQ(printk_file_write("abc", 3), 3);
  });
}

}  // namespace
