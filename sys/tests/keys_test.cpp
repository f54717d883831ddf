// Keys and the button task against the ADC, GPIO and IR models: what the
// key callback receives, when (virtual ms) and in which order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fw_harness.h"
#include "ir_trains.h"
#include "soc/soc.h"
#include "sys/adc.h"
#include "sys/gpio.h"
#include "sys/ir.h"
#include "sys/keys.h"
#include "sys/peri_task.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick;

struct Ev {
  UW ms;
  int key;
  int event;
};
std::vector<Ev> g_ev;
void on_key(int key, int event) {
  SYSTIM t{};
  get_tim(&t);
  g_ev.push_back({t.ltime, key, event});
}

std::string seen() {
  std::string s;
  for (const Ev& e : g_ev) {
    if (!s.empty()) s += ' ';
    s += std::to_string(e.key);
    s += e.event == 0 ? 'd' : e.event == 1 ? 'u' : 'p';
  }
  return s;
}

soc::Soc& chip() { return fwh::board().soc(); }

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// The drivers as peripheral_init and main_task start them, with the test's
// key callback; `board` sets the inputs before key scanning starts.
void run(const std::function<void()>& board, const std::function<void()>& body) {
  g_ev.clear();
  fwh::Run r = fwh::run_bare(kServices, [&] {
    gpio_init();
    ASSERT_EQ(peri_task_init(), 0);
    ASSERT_EQ(adc_init(), 0);
    ASSERT_EQ(ir_init(), 0);
    if (board) board();
    ASSERT_EQ(button_task_init(), 0);
    button_register_cb(on_key);
    ASSERT_EQ(key_scan_init(), 0);
    dly_tsk(200);  // the scanners settle on the idle inputs
    g_ev.clear();
    body();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

void idle_inputs() {
  chip().adc().set_level(0, 1023);
  chip().set_gpio_input(38, false);
  chip().set_gpio_input(52, true);
  chip().set_gpio_input(47, false);
}

TEST(Keys, AdcLadderScriptedRuns) {
  struct Step {
    UW level;
    int ms;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* want;
  };
  const Case cases[] = {
      {"limit 390 is key 0", {{390, 200}, {1023, 200}}, "0d 0u"},
      {"limit 650 is key 15", {{650, 200}, {1023, 200}}, "15d 15u"},
      {"limit 983 is no key", {{983, 200}, {0, 200}, {1023, 200}}, "1d 1u"},
      {"three samples are not a press", {{500, 75}, {1023, 200}}, ""},
      {"a bounce restarts the count", {{500, 60}, {100, 30}, {500, 60}, {100, 30}, {1023, 200}}, ""},
      {"band to band", {{500, 200}, {800, 200}, {1023, 200}}, "0d 0u 15d 15u"},
  };
  for (const Case& c : cases) {
    run(idle_inputs, [&] {
      for (const Step& s : c.steps) {
        chip().adc().set_level(0, s.level);
        dly_tsk(static_cast<RELTIM>(s.ms));
      }
      EXPECT_EQ(seen(), c.want) << c.name;
      if (std::string(c.name) == "band to band") {
        ASSERT_EQ(g_ev.size(), 4u);
        EXPECT_EQ(g_ev[1].ms, g_ev[2].ms) << "the old key's release and the new press come in one scan";
      }
    });
  }
}

TEST(Keys, AdcPressOnTheFourthIdenticalSample) {
  run(idle_inputs, [] {
    // Just after a scan: the next four scans see the key.
    UW t0 = now_ms();
    chip().adc().set_level(0, 500);
    dly_tsk(150);
    ASSERT_EQ(seen(), "0d");
    UW after = g_ev[0].ms - t0;
    EXPECT_GT(after, 90u);
    EXPECT_LE(after, 120u);
  });
}

TEST(Keys, GpioKeysAfterThreeScansReleaseOnTheFirstIdleSample) {
  run(idle_inputs, [] {
    chip().set_gpio_input(52, false);  // active low
    dly_tsk(60);                       // two scans
    chip().set_gpio_input(52, true);
    dly_tsk(100);
    EXPECT_EQ(seen(), "");
    UW t0 = now_ms();
    chip().set_gpio_input(52, false);
    dly_tsk(150);
    ASSERT_EQ(seen(), "17d");
    EXPECT_GT(g_ev[0].ms - t0, 60u);
    EXPECT_LE(g_ev[0].ms - t0, 90u);
    UW t1 = now_ms();
    chip().set_gpio_input(52, true);
    dly_tsk(100);
    ASSERT_EQ(seen(), "17d 17u");
    EXPECT_LE(g_ev[1].ms - t1, 30u);
    // The power key is active high.
    chip().set_gpio_input(38, true);
    dly_tsk(150);
    chip().set_gpio_input(38, false);
    dly_tsk(100);
    EXPECT_EQ(seen(), "17d 17u 12d 12u");
  });
}

TEST(Keys, PowerKeyIgnoredAfterTheJackLineRises) {
  run(idle_inputs, [] {
    chip().set_gpio_input(47, true);
    dly_tsk(100);
    chip().set_gpio_input(38, true);  // within the 600 ms after the edge
    dly_tsk(300);
    EXPECT_EQ(seen(), "");
    chip().set_gpio_input(38, false);
    dly_tsk(100);
    chip().set_gpio_input(38, true);  // line 47 still high, long after its edge
    dly_tsk(200);
    EXPECT_EQ(seen(), "12d");
    // A key held across the next edge is forgotten without a release.
    chip().set_gpio_input(47, false);
    dly_tsk(60);
    chip().set_gpio_input(47, true);
    dly_tsk(100);
    chip().set_gpio_input(38, false);
    dly_tsk(100);
    EXPECT_EQ(seen(), "12d");
  });
}

TEST(Keys, HeldKeyDown_DuringStartSendsNothingUntilPressedAgain) {
  run([] {
    idle_inputs();
    chip().set_gpio_input(52, false);
  }, [] {
    dly_tsk(200);
    EXPECT_EQ(seen(), "");
    chip().set_gpio_input(52, true);
    dly_tsk(100);
    EXPECT_EQ(seen(), "");
  });
}

TEST(Keys, IrRemoteKeys) {
  std::vector<std::uint32_t> k45 = irt::train("nec", 0x807f38c7u);
  std::vector<std::uint32_t> repeat = irt::train("nec-repeat");
  std::vector<std::uint32_t> unknown = irt::train("nec", 0x12345678u);
  run(idle_inputs, [&] {
    chip().ir().play(k45);
    chip().ir().play(repeat, 40000);
    chip().ir().play(unknown, 60000);
    dly_tsk(600);
    EXPECT_EQ(seen(), "45d");
    // The repeat key (not in the table) is the only one that repeats.
    ir_key_cb(0x807ffa05u);
    ir_key_cb(0);
    dly_tsk(20);
    EXPECT_EQ(seen(), "45d 56d");
  });
}

TEST(Keys, RepeatPeriodRedeliversAHeldKeyUntilItsRelease) {
  run(idle_inputs, [] {
    button_set_repeat(100);
    dly_tsk(150);  // the new period applies from the next wait
    chip().adc().set_level(0, 100);
    dly_tsk(420);
    chip().adc().set_level(0, 1023);
    dly_tsk(400);
    ASSERT_GE(g_ev.size(), 5u);
    EXPECT_EQ(g_ev.front().key, 1);
    for (std::size_t i = 1; i + 1 < g_ev.size(); ++i) {
      EXPECT_EQ(g_ev[i].event, KEY_PRESS) << i;
      EXPECT_EQ(g_ev[i].ms - g_ev[i - 1].ms, 100u) << i;
    }
    EXPECT_EQ(g_ev.back().event, KEY_RELEASE);
    EXPECT_EQ(seen().find("1u"), seen().size() - 2);  // nothing after the release
  });
}

TEST(Keys, InvalidWordsReachTheQueueButNotTheCallback) {
  run(idle_inputs, [] {
    button_send_event(58, 0);
    button_send_event(3, 3);
    button_send_event(-1, 0);
    button_send_event(57, 2);
    dly_tsk(10);
    EXPECT_EQ(seen(), "57p");
    // One slot: a second callback is not taken; unregistering frees it.
    button_register_cb([](int, int) { g_ev.push_back({0, 99, 0}); });
    button_send_event(4, 0);
    dly_tsk(10);
    EXPECT_EQ(seen(), "57p 4d");
    button_unregister_cb(on_key);
    button_send_event(5, 0);
    dly_tsk(10);
    EXPECT_EQ(seen(), "57p 4d");
  });
}

}  // namespace
