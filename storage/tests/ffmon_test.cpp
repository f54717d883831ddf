// File-system monitor: its task, the dropping of queued event pairs, the
// callback slots and the level monitor's cyclic handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fw_harness.h"
#include "storage/ffmon.h"
#include "sys/gsensor.h"
#include "sys/task_name.h"

namespace {

// The monitor's callbacks take only the event, with no user argument, so they record into this
// shared list. A test that reads it must clear it first.
std::vector<int> g_events;
void record_cb(INT event) { g_events.push_back(event); }
// Keeps the monitor's task busy while the test queues more pairs.
void slow_cb(INT event) {
  g_events.push_back(event);
  dly_tsk(50);
}

// The returned record still holds the console text after the body has ended, so callers search it
// for warnings and count its lines.
fwh::Run run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

// A pair is two consecutive words in the queue, the callback first and then its event; swapping
// them would make the task call the event number. psnd_dtq polls instead of waiting, so a full
// queue fails the assertion here.
void post(ffmon_callback_t cb, INT event) {
  ffmon_ctx_t* c = ffmon_get_ctx();
  ASSERT_EQ(psnd_dtq(c->level.dtq, reinterpret_cast<VP_INT>(cb)), E_OK);
  ASSERT_EQ(psnd_dtq(c->level.dtq, event), E_OK);
}

TEST(Ffmon, QueuedPairsBeyondTwoAreDroppedOldestFirst) {
  struct Case {
    int queued;
    std::vector<int> handled;  // after the busy first pair (event 0)
    const char* warning;
  };
  // The expected lists fit dropping two pairs at a time while more than two wait: 6 goes to 4,
  // then 2, leaving events 5 and 6, while 5 goes to 3, then 1, leaving only event 5. Two waiting
  // pairs are both handled.
  const Case cases[] = {
      {6, {0, 5, 6}, "WARNING: 4 redundancy events were erased!"},
      {5, {0, 5}, "WARNING: 4 redundancy events were erased!"},
      {3, {0, 3}, "WARNING: 2 redundancy events were erased!"},
      {2, {0, 1, 2}, nullptr},
  };
  for (const Case& c : cases) {
    g_events.clear();
    fwh::Run r = run([&c] {
      ASSERT_EQ(ffmon_init(), 0);
      post(slow_cb, 0);
      dly_tsk(1);  // the task now sits in the slow callback
      // These posts must finish within the 50 ms of slow_cb, so that the task finds them all
      // waiting when it returns to the queue.
      for (int i = 1; i <= c.queued; ++i) post(record_cb, i);
      dly_tsk(200);
    });
    EXPECT_EQ(g_events, c.handled) << c.queued << " pairs";
    if (c.warning) EXPECT_NE(r.console.find(c.warning), std::string::npos) << r.console;
    else EXPECT_EQ(r.console.find("redundancy"), std::string::npos);
  }
}

// Each N gives a function with its own address, which lets the test tell the slots apart.
template <int N>
void cb_n(INT) {}

// Each match adds 1 to the sum. The name is read for each id from 1 to 96, whether or not a task
// has it, so task_get_name must return a valid string for all of them.
int tasks_named(const char* name) {
  int n = 0;
  for (ID id = 1; id <= 96; ++id) n += std::string(task_get_name(id)) == name;
  return n;
}

TEST(Ffmon, StartsOnceWithEightCallbackSlots) {
  run([] {
    ASSERT_EQ(ffmon_init(), 0);
    ASSERT_EQ(ffmon_init(), 0);
    EXPECT_EQ(tasks_named("ffmon_task"), 1);
    EXPECT_EQ(gsensor_attempts(), 1) << "the G-sensor set up once";
    EXPECT_EQ(tasks_named("logging_daemon_task"), 1) << "the motion log started once";
    // One callback more than there are slots: the ninth, cb_n<8>, must leave the first eight in
    // place and gets in only once slot 3 is freed.
    const ffmon_callback_t cbs[] = {cb_n<0>, cb_n<1>, cb_n<2>, cb_n<3>, cb_n<4>, cb_n<5>, cb_n<6>, cb_n<7>, cb_n<8>};
    for (ffmon_callback_t cb : cbs) ffmon_register_callback(cb);
    ffmon_ctx_t* c = ffmon_get_ctx();
    for (int i = 0; i < FFMON_CALLBACKS; ++i) EXPECT_EQ(c->level.callback[i], cbs[i]);
    ffmon_unregister_callback(cb_n<3>);
    EXPECT_EQ(c->level.callback[3], nullptr);
    ffmon_register_callback(cb_n<8>);
    EXPECT_EQ(c->level.callback[3], cb_n<8>) << "the first empty slot";
  });
}

// Level samples the monitor took since the count before (its history ring).
unsigned samples_since(UW before) {
  // The index wraps at TRIAX_HISTORY, so the ring size is added before subtracting to keep the
  // unsigned difference from going below zero. With a ring of 32, going from 30 to 5 gives (5 + 32
  // - 30) % 32 = 7. A full lap would count as 0, so the interval must stay shorter than one.
  UW now = ffmon_get_ctx()->level.history_index;
  return static_cast<unsigned>((now + TRIAX_HISTORY - before) % TRIAX_HISTORY);
}

std::size_t lines(const std::string& console, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1)) ++n;
  return n;
}

TEST(Ffmon, TheLevelMonitorRunsAtItsPeriodAndRestartsWithoutASecondHandler) {
  fwh::Run r = run([] {
    ASSERT_EQ(ffmon_init(), 0);
    EXPECT_EQ(ffmon_is_running(), 0);
    ASSERT_EQ(ffmon_start_default(), 0);
    ffmon_cfg_t cfg{};
    ffmon_get_config(&cfg);
    EXPECT_EQ(cfg.threshold, 1.0f);
    EXPECT_EQ(cfg.period_ms, 5u);
    EXPECT_EQ(cfg.min_below_ms, 300u);
    EXPECT_EQ(cfg.min_above_ms, 300u);
    ID first = ffmon_get_ctx()->level.cyc;
    EXPECT_EQ(ffmon_is_running(), 1);
    UW before = ffmon_get_ctx()->level.history_index;
    dly_tsk(100);
    unsigned ran = samples_since(before);
    // 100 ms at a 5 ms period is 20 samples, with one either way for where the delay falls between
    // ticks.
    EXPECT_GE(ran, 19u);
    EXPECT_LE(ran, 21u);
    ffmon_stop();
    EXPECT_EQ(ffmon_is_running(), 0);
    ASSERT_EQ(ffmon_start_default(), 0);
    EXPECT_EQ(ffmon_get_ctx()->level.cyc, first) << "same period: the same handler started again";
    // This start comes without a stop before it, and must neither fail nor replace the handler.
    ASSERT_EQ(ffmon_start_default(), 0);
    EXPECT_EQ(ffmon_get_ctx()->level.cyc, first);
    EXPECT_EQ(ffmon_is_running(), 1);
    ffmon_cfg_t slower{1.0f, 20, 300, 300};
    ASSERT_EQ(ffmon_start(&slower), 0);
    EXPECT_EQ(ffmon_is_running(), 1);
    before = ffmon_get_ctx()->level.history_index;
    dly_tsk(100);
    ran = samples_since(before);
    // 100 ms at 20 ms is 5 samples; a leftover 5 ms handler would add about 20 more.
    EXPECT_GE(ran, 4u) << "one handler at 20 ms: the 5 ms one was deleted";
    EXPECT_LE(ran, 6u);
    EXPECT_EQ(ffmon_start(nullptr), -1);
    EXPECT_EQ(ffmon_read_level(), 34.0f);
    // Threshold 1.0 under the constant level 34: "above" after 300 ms.
    EXPECT_EQ(ffmon_get_ctx()->level.state, static_cast<UW>(TRIAX_ABOVE));
  });
  EXPECT_EQ(lines(r.console, "----------------__triax_sen_disable----------------"), 1u);
  // One enable for each of the four successful starts; the call with a null configuration adds
  // none. The single disable comes from ffmon_stop, so starting again while running prints no
  // disable.
  EXPECT_EQ(lines(r.console, "----------------__triax_sen_enable----------------"), 4u);
}

// The level monitor works on the monitor's own record: with the card
// manager's configuration the constant level 34 stays above 1.0, and after
// 300 ms each registered callback gets one "above" in the monitor's task.
TEST(Ffmon, LevelEventsReachTheCallbacksOnceThroughTheTask) {
  g_events.clear();
  run([] {
    ASSERT_EQ(ffmon_init(), 0);
    ffmon_register_callback(record_cb);
    ASSERT_EQ(ffmon_start_default(), 0);
    dly_tsk(250);
    EXPECT_TRUE(g_events.empty()) << "not before the minimum time above";
    // Now 500 ms have passed, well beyond the 300 ms minimum. The level stays above the threshold
    // for the rest of that time, so a repeated event would show up as a second entry in the list.
    dly_tsk(250);
    ffmon_stop();
    EXPECT_EQ(ffmon_get_ctx()->level.state, static_cast<UW>(TRIAX_ABOVE));
  });
  EXPECT_EQ(g_events, std::vector<int>{FFMON_EVENT_ABOVE});
}

}  // namespace
