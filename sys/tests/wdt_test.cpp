// Task watchdog and hardware watchdog against the watchdog model.
#include <gtest/gtest.h>

#include <vector>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/clk.h"
#include "sys/printk.h"
#include "sys/wdt.h"

namespace {

// Checks the task watchdog, which counts how long each registered slot goes without a kick, and
// the hardware watchdog it keeps restarting while no slot is silent. The slot tests initialise,
// set the interval, register and only then enable; the last test drives the hardware layer
// directly. The log service is included because the silence report and the stop failure are looked
// for on the console. A reset ends the run, so results needed afterwards are kept in statics.
constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

soc::Wdt& model() { return fwh::board().soc().wdt(); }

// One silence report: when it came, the slot's counter, and how often the hardware watchdog had
// been restarted by then. A later report with a higher restart count would mean the chip was still
// being kept alive.
struct Silence {
  sim::Time at;
  UW counter;
  std::uint64_t hw_restarts;
};
std::vector<Silence> g_silent;
// The argument points to the slot number, so that variable must live as long as the callback stays
// registered.
void on_silent(void* arg) {
  task_watchdog_state_t st{};
  dog_get_state(&st);
  g_silent.push_back({sim::now(), st.slot[*static_cast<int*>(arg)].counter, model().restarts()});
}

TEST(TaskWatchdog, SlotsLimitsAndTheOffSwitch) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    ASSERT_EQ(task_watchdog_init(), 0);
    task_watchdog_set_interval(3);
    task_watchdog_state_t st{};
    dog_get_state(&st);
    // An interval of 3 is raised to 10, and so is the limit of 3 registered below.
    EXPECT_EQ(st.interval, 10u);
    EXPECT_EQ(dog_register(3), 0);
    dog_get_state(&st);
    EXPECT_EQ(st.slot[0].limit, 10u);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(dog_register(500), i);
    EXPECT_EQ(dog_register(500), -1) << "the eleventh";
    EXPECT_EQ(dog_release(4), 0);
    EXPECT_EQ(dog_register(700), 4) << "a released slot is taken again";
    // Valid slots are 0 to 9, so 10 is the first one past the end. The kick has no result to
    // check; it just has to return.
    for (int bad : {10, 11, -1}) {
      EXPECT_EQ(dog_activate(bad, 1), -1);
      EXPECT_EQ(dog_release(bad), -1);
      EXPECT_EQ(dog_set_callback(bad, on_silent, nullptr), -1);
      EXPECT_EQ(dog_clear_callback(bad), -1);
      dog_kick(bad);
    }
    task_watchdog_enable(0);  // off already: nothing happens
    EXPECT_FALSE(model().running());
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(TaskWatchdog, AnInactiveDogNeverBarks) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    task_watchdog_init();
    task_watchdog_set_interval(100);
    int slot = dog_register(200);
    ASSERT_EQ(slot, 0);
    task_watchdog_enable(1);
    EXPECT_TRUE(model().running());
    dly_tsk(2000);
    task_watchdog_state_t st{};
    dog_get_state(&st);
    // Checks run at half the interval, every 50 ms, so 2000 ms holds 40 of them; 39 allows for
    // where the first one falls.
    EXPECT_GE(st.restarts, 39u);
    // The slot is registered but never activated, so its counter stays at 0 although its 200 ms
    // limit passes many times.
    EXPECT_EQ(st.slot[0].counter, 0u);
    task_watchdog_enable(0);
    EXPECT_FALSE(model().running());
    EXPECT_EQ(readl(WDT_BASE + 0x0c), 0u);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(r.console.find("silent"), std::string::npos);
}

// Interval 100 ms, limit 200 ms: the dog that stops kicking is reported at
// the fourth check after its last kick; from then on the hardware watchdog
// is not restarted and resets the chip within its 100 ms.
TEST(TaskWatchdog, ASilentDogIsReportedAtTheFourthCheckThenTheChipResets) {
  static int slot = -1;
  static sim::Time last_kick = 0;
  static std::string seen;
  g_silent.clear();
  fwh::Run r = fwh::run_bare(kServices, [] {
    task_watchdog_init();
    task_watchdog_set_interval(100);
    slot = dog_register(200);
    dog_activate(slot, 1);
    dog_set_callback(slot, on_silent, &slot);
    task_watchdog_enable(1);
    EXPECT_EQ(readl(0x70170078u) & 1u, 1u) << "reset mode armed";
    // Kicking goes on for 25 * 20 = 500 ms, well past the 200 ms limit, so the dog survives only
    // because of the kicks.
    for (int i = 0; i < 25; ++i) {
      dog_kick(slot);
      last_kick = sim::now();
      dly_tsk(20);
    }
    dog_kick(slot);
    last_kick = sim::now();
    while (g_silent.empty()) dly_tsk(1);
    // The report goes through the log, so it is flushed before the console is copied, and copied
    // before the reset ends the run.
    printk_flush();
    seen = fwh::console();
    dly_tsk(5000);
    ADD_FAILURE() << "the chip was not reset";
  });
  EXPECT_EQ(r.why, sim::StopReason::Reset) << r.detail;
  ASSERT_FALSE(g_silent.empty());
  // Four checks of 50 ms each bring the counter to 200, which already counts as silent because the
  // limit is inclusive.
  EXPECT_EQ(g_silent[0].counter, 200u);
  sim::Time quiet = g_silent[0].at - last_kick;
  // The last kick falls somewhere between two checks, so the first check after it comes within 50
  // ms and the fourth between 150 and 200 ms.
  EXPECT_GT(quiet, 150 * sim::kMs);
  EXPECT_LE(quiet, 200 * sim::kMs);
  EXPECT_NE(seen.find("dog 0 silent (200 >= 200)!"), std::string::npos) << seen;
  EXPECT_GT(r.end, g_silent[0].at);
  // The last hardware restart was at the check 50 ms before the report, which leaves about 50 of
  // its 100 ms; the extra millisecond is tolerance.
  EXPECT_LE(r.end - g_silent[0].at, 50 * sim::kMs + sim::kMs);
  for (const Silence& s : g_silent) EXPECT_EQ(s.hw_restarts, g_silent[0].hw_restarts) << "restarted after the report";
}

TEST(Wdt, CountsAtThePeripheralClockAndStopsWithinBounds) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    EXPECT_EQ(wdt_get_mode(), 0);
    EXPECT_EQ(wdt_set_mode(2), -1);
    EXPECT_EQ(wdt_start(1000), WDT_CTRL_RESET);
    // The counter is loaded in peripheral clock ticks: milliseconds times the clock in kHz.
    EXPECT_EQ(readl(WDT_BASE + 0x04), 1000u * (get_apb_freq() / 1000u));
    dly_tsk(300);
    UW left = wdt_remaining_ms();
    // 1000 - 300 leaves about 700 ms, with a little room for tick rounding.
    EXPECT_GE(left, 695u);
    EXPECT_LE(left, 701u);
    wdt_reload(500);
    EXPECT_GE(wdt_remaining_ms(), 499u);
    EXPECT_EQ(wdt_stop(), 0);
    EXPECT_EQ(wdt_set_mode(1), 0);
    EXPECT_EQ(wdt_start(10), WDT_CTRL_IRQ);
    dly_tsk(20);
    EXPECT_EQ(wdt_is_expired(), 1u) << "interrupt mode: the flag, no reset";
    wdt_clear_expired();
    EXPECT_EQ(wdt_is_expired(), 0u);
    wdt_set_reset_pulse(0x1ff);
    EXPECT_EQ(wdt_get_reset_pulse(), 0xffu);
    // Armed last, because from here on the watchdog can no longer be stopped normally.
    sim::world().faults().arm("wdt.stuck");
    EXPECT_EQ(wdt_stop(), -1) << "a control register that never reads 0 is a failure, not a hang";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("wdt_stop: the watchdog does not stop"), std::string::npos);
}

}  // namespace
