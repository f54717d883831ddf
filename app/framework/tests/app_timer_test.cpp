// Application timers on the HMI timer slots, and the remap of key commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/hmsg.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "fw_harness.h"
#include "sys/hmi.h"

namespace {

// Shared by the handlers below: each call appends one entry, and calls() reads the list and
// empties it.
std::vector<std::string> g_calls;

// Each N gives a separate function with its own address, so the timer code sees different
// handlers. The entry is "N:event"; handler<2> called with event 1 logs "2:1".
template <int N>
INT handler(INT event) {
  g_calls.push_back(std::to_string(N) + ":" + std::to_string(event));
  return 0;
}

// Emptying the list here means each check covers only the calls made since the previous one.
std::string calls() {
  std::string s;
  for (const std::string& c : g_calls) s += (s.empty() ? "" : " ") + c;
  g_calls.clear();
  return s;
}

// Application timer ids index the HMI timer slots directly, so the same id serves both tables.
bool kernel_timer(UW id) { return hmi_queue.timer[id].in_use != 0; }

// The log is cleared after app_timer_init so a body starts with an empty list, and drained after
// the body so its output is in the console when the caller searches it.
fwh::Run boot(const std::function<void()>& body) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  fwh::Run r = fwh::boot(
      [&] {
        app_timer_init();
        g_calls.clear();
        body();
        fwh::drain_log();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

TEST(AppTimer, HandlersAttachOnceAndTheKernelTimerLivesWhileOneIsAttached) {
  boot([] {
    const UW periods[APP_TIMERS] = {15000, 1000, 500, 250, 100, 5000, 30000, 3000};
    for (UW id = 0; id < APP_TIMERS; ++id) {
      EXPECT_EQ(app_timers[id].period, periods[id]) << id;
      EXPECT_EQ(app_timers[id].count, 0u) << id;
    }
    EXPECT_FALSE(kernel_timer(2));
    ASSERT_EQ(app_timer_add(2, handler<1>), 0);
    EXPECT_TRUE(kernel_timer(2));
    // Attaching the same handler twice succeeds but adds nothing: the count stays at 1, so a tick
    // calls it once.
    ASSERT_EQ(app_timer_add(2, handler<1>), 0);  // already attached
    EXPECT_EQ(app_timers[2].count, 1u);
    ASSERT_EQ(app_timer_add(2, handler<2>), 0);
    EXPECT_EQ(app_timers[2].count, 2u);
    // Event 1 is the tick, passed to the handlers in the order they were attached.
    EXPECT_EQ(app_timer_tick(2), 0);
    EXPECT_EQ(calls(), "1:1 2:1");
    // The kernel timer posts the tick code every 500 ms.
    std::uint32_t code = 0;
    // Waiting 600 ms leaves room for one full 500 ms period.
    ASSERT_EQ(hmi_trcv_msg(&code, 600), E_OK);
    EXPECT_EQ(code, hmsg_timer(2));
    // The handler taken off is itself told with event 2; the one that stays hears nothing, and the
    // kernel timer lives on for it.
    EXPECT_EQ(app_timer_remove(2, handler<1>), 0);
    EXPECT_EQ(calls(), "1:2");
    EXPECT_TRUE(kernel_timer(2));
    EXPECT_EQ(app_timer_remove(2, handler<1>), 0);  // not attached: nobody is called
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(app_timer_remove(2, handler<2>), 0);
    EXPECT_EQ(calls(), "2:2");
    EXPECT_FALSE(kernel_timer(2));
    // Removing an unattached handler gives 0 while others remain, but -1 once the list is empty.
    EXPECT_EQ(app_timer_remove(2, handler<2>), -1);  // no handler left
    EXPECT_EQ(app_timer_tick(2), -1);
    // Ticks queued before the timer was deleted must be emptied first, or the next wait would
    // receive an old one.
    while (hmi_trcv_msg(&code, 0) == E_OK) {
    }
    // Four 500 ms periods pass here, so a timer still running would show.
    EXPECT_EQ(hmi_trcv_msg(&code, 2000), E_TMOUT);  // no tick once deleted
    // Bad ids and null handlers.
    EXPECT_EQ(app_timer_add(8, handler<1>), -1);
    EXPECT_EQ(app_timer_add(1, nullptr), -1);
    EXPECT_EQ(app_timer_remove(8, handler<1>), -1);
    EXPECT_EQ(app_timer_remove(1, nullptr), -1);
    EXPECT_EQ(app_timer_tick(8), -1);
    EXPECT_EQ(calls(), "");
  });
}

TEST(AppTimer, ANinthHandlerIsRefusedAndResetCallsNobody) {
  boot([] {
    for (app_timer_handler_t h : {handler<1>, handler<2>, handler<3>, handler<4>, handler<5>, handler<6>,
                                  handler<7>, handler<8>, handler<9>})
      EXPECT_EQ(app_timer_add(4, h), 0);
    // The ninth add also returned 0, so only the count and the tick below show that handler<9> was
    // left out.
    EXPECT_EQ(app_timers[4].count, 8u);
    EXPECT_EQ(app_timer_tick(4), 0);
    EXPECT_EQ(calls(), "1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1");
    ASSERT_EQ(app_timer_add(0, handler<1>), 0);
    ASSERT_EQ(app_timer_add(7, handler<2>), 0);
    // Unlike a removal, the reset drops handlers without sending them event 2.
    EXPECT_EQ(app_timer_reset(), 0);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(app_timers[4].count, 0u);
    EXPECT_EQ(app_timers[7].count, 0u);
    EXPECT_FALSE(kernel_timer(4));
    EXPECT_FALSE(kernel_timer(7));
    // Timer 0 keeps its handler and its kernel timer.
    EXPECT_EQ(app_timers[0].count, 1u);
    EXPECT_TRUE(kernel_timer(0));
    EXPECT_EQ(app_timer_tick(4), -1);
    EXPECT_EQ(app_timer_tick(0), 0);
    EXPECT_EQ(calls(), "1:1");
    app_timer_remove(0, handler<1>);
    EXPECT_FALSE(kernel_timer(0));
  });
}

// A handler that takes itself off during its tick leaves the others ticking.
INT self_removing(INT event) {
  g_calls.push_back("s:" + std::to_string(event));
  // The removal calls this function again with event 2 before it returns. Testing for the tick
  // keeps that inner call from removing once more.
  if (event == APP_TIMER_TICK) app_timer_remove(1, self_removing);
  return 0;
}

TEST(AppTimer, AHandlerMayRemoveItselfOnItsTick) {
  boot([] {
    app_timer_add(1, self_removing);
    app_timer_add(1, handler<2>);
    EXPECT_EQ(app_timer_tick(1), 0);
    // handler<2> sits behind the one that left, so it would be missed if the walk skipped an entry
    // when the list shrank.
    EXPECT_EQ(calls(), "s:1 s:2 2:1");
    EXPECT_EQ(app_timer_tick(1), 0);
    EXPECT_EQ(calls(), "2:1");
    app_timer_remove(1, handler<2>);
  });
}

TEST(AppRemap, KeysAreRemappedPerApplication) {
  // The result can depend on state as well as on the application: for 16, 0xfffe0011 becomes
  // 0xfffe002d in rec_state 1 but 0xfffe004d in rec_state 3. For 27, 0xfffe000c is remapped only
  // while quick_record is 0.
  struct Case {
    UW app;
    UW cmd;
    UB rec_state;
    W quick_record;
    UW want;
  } cases[] = {
      {16, 0xfffe0000, 0, 0, 0xfffe0008},  {16, 0xfffea001, 0, 0, 0xfffea009}, {16, 0xfffe000f, 0, 0, 0xfffe000f},
      {16, 0xfffe000f, 3, 0, 0x00150005},  {16, 0xfffe000f, 2, 0, 0x00150005}, {16, 0xfffe0011, 3, 0, 0xfffe004d},
      {16, 0xfffe0011, 1, 0, 0xfffe002d},  {16, 0xfffe000c, 3, 0, 0xfffe000c},  // no pair: unchanged
      {20, 0xfffe000c, 0, 0, 0xfffe000e},  {27, 0xfffe000c, 0, 0, 0xfffeffff}, {27, 0xfffe000c, 0, 1, 0xfffe000c},
      {27, 0xfffe0026, 0, 0, 0xfffe0057},  {22, 0xfffea006, 0, 0, 0xfffeffff}, {23, 0xfffe000f, 0, 0, 0xfffe0035},
      {14, 0xfffe0001, 0, 0, 0xfffe0003},  {11, 0xfffe000f, 0, 0, 0xfffeffff}, {57, 0xfffe0000, 0, 0, 0xfffe0002},
      {58, 0xfffe0000, 0, 0, 0xfffe0000},  {3, 0xfffea032, 0, 0, 0xffffffff},  {3, 0xfffe000f, 0, 0, 0xfffe000b},
      {3, 0xfffe000c, 0, 1, 0xfffe000c},   {7, 0xfffe0011, 0, 0, 0xfffe0001},  {9, 0xfffe000f, 0, 0, 0xfffe0011},
      {17, 0xfffe000c, 3, 0, 0xfffe000c},  {18, 0xfffe000f, 3, 0, 0xfffe000f},  // no record: unchanged
  };
  fwh::Run r = boot([&] {
    pref_load();
    for (const Case& c : cases) {
      // Both settings are written for every case, since values from the case before would
      // otherwise carry over.
      sys_status.rec_state = c.rec_state;
      pref_set(pref_f::quick_record, c.quick_record);
      EXPECT_EQ(app_remap_user_cmd(c.app, c.cmd), c.want) << c.app << " " << std::hex << c.cmd;
    }
    // This remap takes no application id. It runs with rec_state 3 and quick_record 0, left by the
    // last case.
    EXPECT_EQ(app_rec_remap_key(0xfffe002d), 0xfffe0011u);
    EXPECT_EQ(app_rec_remap_key(0xfffe000c), 0xfffe0011u);
    EXPECT_EQ(app_rec_remap_key(0xfffe0008), 0xfffe0002u);
    EXPECT_EQ(app_rec_remap_key(0xfffe0009), 0xfffe0003u);
    EXPECT_EQ(app_rec_remap_key(0xfffe0011), 0xfffe0011u);
  });
  EXPECT_NE(r.console.find("application id=16 user command 0xFFFE000F, rematch to 0x150005\r\n"), std::string::npos);
  // The line end directly after the command shows that no "rematch" part was printed for an
  // application without a record.
  EXPECT_NE(r.console.find("application id=17 user command 0xFFFE000C\r\n"), std::string::npos);
  EXPECT_NE(r.console.find("application id=58 user command 0xFFFE0000\r\n"), std::string::npos);
}

// A record whose 18 pairs are all used is not walked into the next record.
TEST(AppRemap, AFullRecordIsWalkedOnlyOverItsEighteenPairs) {
  boot([] {
    std::vector<app_cmd_remap_t> table(3);
    table[0].app_id = 5;
    // k runs from 0 to 17, so the last pair turns 0xfffe0111 into 0xfffe0211, the first lookup
    // below.
    for (UW k = 0; k < APP_REMAP_PAIRS; ++k) {
      table[0].pairs[k][0] = 0xfffe0100u + k;
      table[0].pairs[k][1] = 0xfffe0200u + k;
    }
    table[1].app_id = 0xfffe0077u;  // read as a command by a walk past the 18
    table[1].pairs[0][0] = 0xfffe0123u;
    table[2].app_id = APP_REMAP_END_ID;
    EXPECT_EQ(app_remap_user_cmd_in(table.data(), 5, 0xfffe0111u), 0xfffe0211u);
    // A walk that ran on would match the next record's app_id and return 0xfffe0123; the command
    // must come back unchanged.
    EXPECT_EQ(app_remap_user_cmd_in(table.data(), 5, 0xfffe0077u), 0xfffe0077u);
  });
}

}  // namespace
