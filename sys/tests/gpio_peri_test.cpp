// GPIO API over the bank models, and the peripheral event task.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hw_harness.h"
#include "soc/bus.h"
#include "sys/gpio.h"
#include "sys/irq.h"
#include "sys/peri_task.h"

namespace {

constexpr std::array<std::uint32_t, 3> kBank = {0x70009000u, 0x7000a000u, 0x7000e000u};

// Every register of the three banks, with the output latches in place of
// the data registers (which show input levels for input lines).
std::vector<std::uint32_t> bank_regs() {
  std::vector<std::uint32_t> v;
  // Each bank adds 12 words, offsets 0 to 0x2c, so a register's place in the result is 12 * bank +
  // offset / 4.
  for (int b = 0; b < 3; ++b)
    for (std::uint32_t off = 0; off <= 0x2c; off += 4)
      v.push_back(off == 0 ? hwt::chip().gpio(b).data() : readl(kBank[static_cast<std::size_t>(b)] + off));
  return v;
}

// ---------------------------------------------------------------- GPIO

TEST(Gpio, StartValuesOfTheThreeBanks) {
  hwt::run([] {
    gpio_init();
    struct Want {
      std::uint32_t func, dir, data;
    };
    const Want want[3] = {{0xffffffffu, 0, 0}, {0xfff2f6ffu, 0x000d0600u, 0x100u}, {0xffbffce1u, 0x31eu, 0x300u}};
    for (int b = 0; b < 3; ++b) {
      EXPECT_EQ(readl(kBank[b] + 0x18), want[b].func) << b;
      EXPECT_EQ(readl(kBank[b] + 0x04), want[b].dir) << b;
      EXPECT_EQ(hwt::chip().gpio(b).data(), want[b].data) << b;
      EXPECT_EQ(readl(kBank[b] + 0x28), 0xffffffffu) << b;
      EXPECT_EQ(readl(kBank[b] + 0x2c), 1u) << b;
    }
    // The bank interrupts are shared, high-level lines of the controller.
    irq_info_t info[1];
    // Three controller lines serve the three banks, and gpio_init() itself must have installed and
    // enabled them.
    for (int line : {10, 11, 30}) {
      irq_get_info(info, 1, line, 1);
      EXPECT_EQ(info[0].installed, 1u) << line;
      EXPECT_EQ(info[0].flags, 2u) << line;
      EXPECT_NE(readl(0x60003024) & (1u << line), 0u) << line;
    }
    EXPECT_EQ(gpio_line_count(), 81);
  });
}

TEST(Gpio, SetAndClearTouchOneBitOnly) {
  hwt::run([] {
    gpio_init();
    // Without this the later set would change no bit and the comparison would have nothing to
    // find.
    gpio_clr(40);  // its start level is high
    std::vector<std::uint32_t> before = bank_regs();
    gpio_set(40);
    std::vector<std::uint32_t> after = bank_regs();
    for (std::size_t i = 0; i < before.size(); ++i) {
      std::uint32_t diff = before[i] ^ after[i];
      EXPECT_EQ(diff, i == 12 ? 1u << 8 : 0u) << "register " << i;  // bank 1 data
    }
    gpio_config(40, GPIO_FUNC_OUT);
    // 9 is no possible level, so reading 1 afterwards proves that the call wrote the value.
    UH level = 9;
    EXPECT_EQ(gpio_get(40, &level), 0);
    EXPECT_EQ(level, 1);
    EXPECT_TRUE(hwt::chip().gpio(1).level(8));
    gpio_clr(40);
    gpio_get(40, &level);
    EXPECT_EQ(level, 0);
    // Lines 96 and above change nothing.
    before = bank_regs();
    gpio_config(96, GPIO_FUNC_OUT);
    gpio_set(96);
    gpio_clr(200);
    // A negative line number is ignored in the same way as one that is too large.
    gpio_config(-1, GPIO_FUNC_OUT);
    EXPECT_EQ(bank_regs(), before);
    EXPECT_EQ(gpio_get(96, &level), -1);
  });
}

TEST(Gpio, ConfigurationAndInputs) {
  hwt::run([] {
    gpio_init();
    gpio_config(70, GPIO_FUNC_IN);  // bank 2, pin 6
    // A clear function bit puts the line under software control, and a clear direction bit makes
    // it an input. Output differs only in the direction bit, as the end of this test shows.
    EXPECT_EQ(readl(kBank[2] + 0x18) & (1u << 6), 0u);
    EXPECT_EQ(readl(kBank[2] + 0x04) & (1u << 6), 0u);
    hwt::chip().set_gpio_input(70, true);
    UH level = 0;
    gpio_get(70, &level);
    EXPECT_EQ(level, 1);
    int hw = 9, lv = 9;
    // The state call reports ownership and level separately: hw is 0 while software drives the
    // line and becomes 1 after GPIO_FUNC_HW.
    EXPECT_EQ(gpio_get_state(70, &hw, &lv), 0);
    EXPECT_EQ(hw, 0);
    EXPECT_EQ(lv, 1);
    gpio_config(70, GPIO_FUNC_HW);
    gpio_get_state(70, &hw, &lv);
    EXPECT_EQ(hw, 1);
    EXPECT_NE(readl(kBank[2] + 0x28) & (1u << 6), 0u) << "enable bit set at the end";
    gpio_config(70, GPIO_FUNC_OUT);
    EXPECT_NE(readl(kBank[2] + 0x04) & (1u << 6), 0u);
    EXPECT_EQ(readl(kBank[2] + 0x18) & (1u << 6), 0u);
  });
}

int g_hits = 0;
void count_hit(void*) {
  ++g_hits;
  irq_ack(32 + 12, 1);
}

// Each of the four pulses has one rising and one falling edge. Only falling ones are selected, so
// 4 hits are expected where both edges would give 8. The 1 ms delays let each edge be handled
// before the level changes again.
TEST(Gpio, InputEdgesReachTheInterruptManager) {
  hwt::run([] {
    g_hits = 0;
    gpio_init();
    gpio_config(12, GPIO_FUNC_IN);
    irq_set_trigger(32 + 12, IRQ_FALLING_EDGE);
    irq_request(32 + 12, 0, count_hit, nullptr);
    // The trigger is chosen and the handler installed first, so the line is enabled only when an
    // edge can be served.
    irq_enable(32 + 12, count_hit);
    for (int i = 0; i < 4; ++i) {
      hwt::chip().set_gpio_input(12, true);
      dly_tsk(1);
      hwt::chip().set_gpio_input(12, false);
      dly_tsk(1);
    }
    EXPECT_EQ(g_hits, 4);
  });
}

// ---------------------------------------------------------------- peri_task

std::vector<std::string>& calls() {
  static std::vector<std::string> v;
  return v;
}
// Each callback writes a letter for its kind and then its arguments, so one list shows order and
// contents together.
void on_uart(std::uint32_t b) { calls().push_back(std::string("u").append(std::to_string(b))); }
void on_ir(std::uint32_t c) { calls().push_back(std::string("i").append(std::to_string(c))); }
void on_adc(std::uint32_t m, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  calls().push_back(std::string("a").append(std::to_string(m)).append(":").append(std::to_string(a)).append(",")
                        .append(std::to_string(b)).append(",").append(std::to_string(c)).append(",")
                        .append(std::to_string(d)));
}

constexpr INHNO kLine = 45;

// Runs as an interrupt handler and posts four records of three kinds. The callbacks themselves are
// left to the peripheral task, which the dispatch calls only queue for.
void producer(void*) {
  EXPECT_TRUE(sns_ctx());
  peri_task_dispatch_uart(on_uart, 0x1ff);
  peri_task_dispatch_adc(on_adc, 5, 10, 11, 12, 13);
  peri_task_dispatch_ir(on_ir, 0x20df10ef);
  peri_task_dispatch_uart(on_uart, 'x');
  irq_ack(kLine, 1);
}

TEST(PeriTask, CallbacksRunInTaskContextInPostingOrder) {
  hwt::run([] {
    calls().clear();
    ASSERT_EQ(peri_task_init(), 0);
    T_RTSK r;
    ref_tsk(peri_task_id(), &r);
    EXPECT_EQ(r.tskpri, PERI_TASK_PRI);
    irq_set_trigger(kLine, IRQ_RISING_EDGE);
    irq_request(kLine, 0, producer, nullptr);
    irq_enable(kLine, producer);
    hwt::irq_pulse(kLine);
    dly_tsk(2);
    // The UART byte is cut to eight bits, so 0x1ff arrives as 255. The infrared code keeps all 32
    // bits: 0x20df10ef is 551489775.
    std::vector<std::string> want = {"u255", "a5:10,11,12,13", "i551489775", "u120"};
    EXPECT_EQ(calls(), want);
  });
}

TEST(PeriTask, FullQueueDropsWholeRecordsWithTheProducersMessage) {
  hwt::run([] {
    calls().clear();
    ASSERT_EQ(peri_task_init(), 0);
    // The task cannot take records while dispatching is off.
    dis_dsp();
    int ok = 0;
    // Accepted records are counted rather than stopping at the first refusal, so a queue that took
    // a record again after being full would change the total.
    for (int i = 0; i < 50; ++i) ok += peri_task_dispatch_uart(on_uart, static_cast<std::uint32_t>(i)) == 0;
    EXPECT_EQ(ok, 42) << "128 words hold 42 three-word records";
    EXPECT_TRUE(hwt::logged("peri_task_dispatch_uart() queue overflow!"));
    // The 42 records use 126 words, and the 2 left are too few for an infrared record, so a
    // different kind of record is refused too.
    EXPECT_EQ(peri_task_dispatch_ir(on_ir, 1), -1);
    EXPECT_TRUE(hwt::logged("peri_task_dispatch_ir() queue overflow!"));
    // With dispatching back on, the task empties the queue during the short delay that follows.
    ena_dsp();
    dly_tsk(2);
    ASSERT_EQ(calls().size(), 42u);
    EXPECT_EQ(calls().back(), "u41") << "no partial record was taken as a type word";
    calls().clear();
    dis_dsp();
    ok = 0;
    for (int i = 0; i < 20; ++i) ok += peri_task_dispatch_adc(on_adc, 1, 2, 3, 4, static_cast<std::uint32_t>(i)) == 0;
    // 18 records of seven words again fill 126 of the 128 words. The last one accepted therefore
    // carries 17, as checked below.
    EXPECT_EQ(ok, 18) << "128 words hold 18 seven-word records";
    EXPECT_TRUE(hwt::logged("peri_task_dispatch_adc() queue overflow!"));
    ena_dsp();
    dly_tsk(2);
    ASSERT_EQ(calls().size(), 18u);
    EXPECT_EQ(calls().back(), "a1:2,3,4,17");
    // The queue works on after the overflow.
    calls().clear();
    peri_task_dispatch_ir(on_ir, 7);
    dly_tsk(1);
    EXPECT_EQ(calls(), std::vector<std::string>{"i7"});
  });
}

}  // namespace
