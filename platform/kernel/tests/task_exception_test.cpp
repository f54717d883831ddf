// Task exceptions and base-priority changes.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

using kt::note;

namespace {

// Checks when a task exception routine starts and what it leaves undisturbed, then where a task
// lands among its peers when its base priority changes. Each scenario runs as the main task inside
// kt::run; tasks, handlers and routines leave notes in the order they run, and the joined notes
// are compared with one expected string. Handlers and routines are plain function pointers, so
// what they need or find out passes through globals, which must be set before they can start.
constexpr INHNO kLine = 41;

void tex_routine(TEXPTN ptn, VP_INT) { note("tex(%u)", static_cast<unsigned>(ptn)); }

// A failed ASSERT returns from this helper alone; the calling scenario goes on without a routine.
void define_tex(ID task) {
  T_DTEX d{TA_HLNG, tex_routine};
  ASSERT_EQ(def_tex(task, &d), E_OK);
}

// Polls (each get_tim is a point where interrupts are taken) until the
// handler has noted its visit.
void poll_until_noted(const char* what) {
  SYSTIM t;
  // The bound turns an interrupt that is never taken into a test failure instead of an endless
  // loop. The failure is not fatal, so the scenario goes on after it.
  for (int i = 0; i < 100000; ++i) {
    // rfind with position 0 matches only at the start of a note, so "isr" also finds a note that
    // continues after those letters.
    for (const auto& n : kt::notes())
      if (n.rfind(what, 0) == 0) return;
    get_tim(&t);
  }
  ADD_FAILURE() << "the handler never ran";
}

// ---------------------------------------------------------------- sns_tex

BOOL g_sensed;
void sensing_isr() {
  kt::clear_irq(kLine);
  // The answer is stored before the note, so it is already there when poll_until_noted sees "isr".
  g_sensed = sns_tex();
  note("isr");
}

struct SenseCase {
  const char* name;
  bool define;    // the running task has a routine
  bool enable;    // ... with exceptions enabled
  bool idle;      // no task runs when the handler starts
  BOOL want;
};

void PrintTo(const SenseCase& c, std::ostream* os) { *os << c.name; }

class SnsTexFromHandler : public ::testing::TestWithParam<SenseCase> {};

TEST_P(SnsTexFromHandler, AnswersForTheTaskThatWasRunning) {
  const SenseCase c = GetParam();
  // Neither TRUE nor FALSE, so a handler that did not run fails the final comparison in every
  // case.
  g_sensed = -1;
  kt::run([c] {
    T_DINH d{TA_HLNG, sensing_isr};
    def_inh(kLine, &d);
    if (c.define) define_tex(TSK_SELF);
    if (c.enable) {
      ASSERT_EQ(ena_tex(), E_OK);
    }
    // A task without a routine counts as disabled: sns_tex answers FALSE only once ena_tex has
    // succeeded.
    EXPECT_EQ(sns_tex(), c.enable ? FALSE : TRUE) << "in the task itself";
    if (c.idle) {
      // The interrupt comes 3 ms from now, well inside the 10 ms delay. Main is then waiting and
      // no other task was spawned, so the handler finds no running task and must get TRUE although
      // main has exceptions enabled.
      kt::raise_irq_at(kLine, sim::now() + 3 * sim::kMs);
      dly_tsk(10);
    } else {
      kt::raise_irq_now(kLine);
      poll_until_noted("isr");
    }
  });
  EXPECT_EQ(g_sensed, c.want);
}

INSTANTIATE_TEST_SUITE_P(Kernel, SnsTexFromHandler,
                         ::testing::Values(SenseCase{"enabled", true, true, false, FALSE},
                                           SenseCase{"disabled", true, false, false, TRUE},
                                           SenseCase{"no_routine", false, false, false, TRUE},
                                           SenseCase{"no_task_running", true, true, true, TRUE}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- start of the routine

void raising_isr() {
  kt::clear_irq(kLine);
  note("isr");
  iras_tex(1, 1);
}

// A CPU exception whose handler raises a task exception for main (task 1).
void raise_from_exception_handler() {
  // The lambda captures nothing, as it must to convert to a handler pointer. It notes "exc" before
  // raising pattern 32, which puts "exc" ahead of "tex(32)" in the expected string.
  T_DEXC d{TA_HLNG, [](const T_EXCINF*) {
             note("exc");
             iras_tex(1, 32);
           }};
  ASSERT_EQ(def_exc(4, &d), E_OK);
  T_EXCINF e{};
  // Must equal the number given to def_exc, or the handler above is not the one selected.
  e.excno = 4;
  ASSERT_EQ(kit_raise_exception(&e), E_OK);
}

// Main (task 1) has its routine enabled; each scenario raises an exception
// for it and notes "back" once main goes on after the raise.
struct StartCase {
  const char* name;
  std::function<void()> scenario;
  const char* want;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class TexStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(TexStart, RoutineRunsAsSoonAsItsTaskRunsUnlocked) {
  const StartCase& c = GetParam();
  kt::run([&c] {
    T_DINH d{TA_HLNG, raising_isr};
    def_inh(kLine, &d);
    // The routine has to be defined first: ena_tex answers E_OBJ for a task that has none.
    define_tex(TSK_SELF);
    ASSERT_EQ(ena_tex(), E_OK);
    c.scenario();
  });
  EXPECT_EQ(kt::joined(), c.want);
}

const StartCase kStartCases[] = {
    {"handler_returns_with_dispatch_enabled",
     [] {
       kt::raise_irq_now(kLine);
       poll_until_noted("isr");
       note("back");
     },
     "isr tex(1) back"},
    {"handler_returns_with_dispatch_disabled",
     [] {
       // Disabled dispatching does not hold the routine back, because no task switch is needed:
       // "tex(1)" must come before "back", while ena_dsp is called only after it.
       dis_dsp();
       kt::raise_irq_now(kLine);
       poll_until_noted("isr");
       note("back");
       ena_dsp();
     },
     "isr tex(1) back"},
    {"raised_by_itself_while_cpu_locked",
     [] {
       // The raise is accepted under the lock but stays pending. "locked" is noted first, and the
       // routine runs before main gets past unl_cpu to "back".
       loc_cpu();
       EXPECT_EQ(ras_tex(TSK_SELF, 2), E_OK);
       note("locked");
       unl_cpu();
       note("back");
     },
     "locked tex(2) back"},
    {"enabled_while_cpu_locked",
     [] {
       // With exceptions disabled, pattern 4 stays pending. Enabling them under the lock must not
       // start the routine either; the lock is then the only thing holding it, and unl_cpu lets it
       // go.
       dis_tex();
       EXPECT_EQ(ras_tex(TSK_SELF, 4), E_OK);
       loc_cpu();
       ena_tex();
       note("locked");
       unl_cpu();
       note("back");
     },
     "locked tex(4) back"},
    {"resumed_after_suspending_itself",
     [] {
       // At priority 20 the helper runs only once main (10) has stopped. Its raise leaves main
       // suspended, hence "helper" before "tex(8)"; rsm_tsk lets main run, and the routine comes
       // before the code after sus_tsk.
       kt::spawn(20, [] {
         ras_tex(1, 8);
         note("helper");
         rsm_tsk(1);
       });
       sus_tsk(TSK_SELF);
       note("back");
     },
     "helper tex(8) back"},
    {"released_from_a_wait",
     [] {
       // ras_tex does not end the wait: "helper" is still noted before the routine runs. wup_tsk
       // makes main ready, and the routine runs before slp_tsk gets back to its caller.
       kt::spawn(20, [] {
         ras_tex(1, 16);
         note("helper");
         wup_tsk(1);
       });
       slp_tsk();
       note("back");
     },
     "helper tex(16) back"},
    {"exception_handler_returns",
     [] {
       raise_from_exception_handler();
       note("back");
     },
     "exc tex(32) back"},
    {"exception_handler_returns_with_dispatch_disabled",
     [] {
       // Combines both conditions: the routine must start after the exception handler even though
       // dispatching stays disabled until "back" has been noted.
       dis_dsp();
       raise_from_exception_handler();
       note("back");
       ena_dsp();
     },
     "exc tex(32) back"},
};

INSTANTIATE_TEST_SUITE_P(Kernel, TexStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a routine that waits

// The routine starts as its task leaves a wait; a wait of the routine's own
// must not change what that first wait answers or hands over.
ID g_dtq, g_full_dtq;
// The routine is a plain function pointer and cannot capture, so each case hands its body over
// here before kt::run.
std::function<void()> g_routine_body;
void waiting_routine(TEXPTN ptn, VP_INT) {
  note("tex(%u)", static_cast<unsigned>(ptn));
  g_routine_body();
}

struct InnerWaitCase {
  const char* name;
  std::function<void()> routine_body;
  std::function<void()> scenario;  // run by main
  const char* want;
};

void PrintTo(const InnerWaitCase& c, std::ostream* os) { *os << c.name; }

class TexThatWaits : public ::testing::TestWithParam<InnerWaitCase> {};

TEST_P(TexThatWaits, LeavesTheInterruptedWaitsResult) {
  const InnerWaitCase& c = GetParam();
  g_routine_body = c.routine_body;
  kt::run([&c] {
    T_CDTQ q{TA_TFIFO, 1, nullptr};
    // A queue with no buffer: a sender waits unless a receiver is already there. No one receives
    // from it here, so the routine's send has to time out.
    T_CDTQ none{TA_TFIFO, 0, nullptr};
    g_dtq = acre_dtq(&q);
    g_full_dtq = acre_dtq(&none);
    ASSERT_GT(g_dtq, 0);
    ASSERT_GT(g_full_dtq, 0);
    // define_tex would install tex_routine, which does not wait, so the definition is spelled out
    // here.
    T_DTEX d{TA_HLNG, waiting_routine};
    ASSERT_EQ(def_tex(TSK_SELF, &d), E_OK);
    ASSERT_EQ(ena_tex(), E_OK);
    c.scenario();
  });
  EXPECT_EQ(kt::joined(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, TexThatWaits,
    ::testing::Values(
        InnerWaitCase{"forced_release_while_the_routine_delays", [] { note("dly=%d", dly_tsk(1)); },
                      [] {
                        // While main sleeps, the helper makes pattern 1 pending and then forces
                        // the release. Before slp_tsk returns, the routine delays and gets 0; the
                        // outer call must still answer -49 (E_RLWAI), not the 0 of the inner wait.
                        kt::spawn(20, [] {
                          ras_tex(1, 1);
                          rel_wai(1);
                        });
                        note("slp=%d", slp_tsk());
                      },
                      "tex(1) dly=0 slp=-49"},
        InnerWaitCase{"received_data_while_the_routine_sends",
                      [] { note("snd=%d", tsnd_dtq(g_full_dtq, 222, 1)); },
                      [] {
                        // Main is already waiting in rcv_dtq, so 111 goes to it as the wait ends.
                        // The routine then tries to send 222 and times out with -50. Main must
                        // still see 0 and 111, which shows that neither the inner result nor the
                        // inner data replaced its own.
                        kt::spawn(20, [] {
                          ras_tex(1, 2);
                          snd_dtq(g_dtq, 111);
                        });
                        VP_INT data = 0;
                        ER e = rcv_dtq(g_dtq, &data);
                        note("rcv=%d data=%d", e, static_cast<int>(data));
                      },
                      "tex(2) snd=-50 rcv=0 data=111"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskException, DefinitionStateAndMisuse) {
  kt::run([] {
    T_RTEX r;
    EXPECT_EQ(ref_tex(TSK_SELF, &r), E_OBJ) << "no routine yet";
    EXPECT_EQ(ras_tex(TSK_SELF, 1), E_OBJ);
    EXPECT_EQ(ena_tex(), E_OBJ);
    define_tex(TSK_SELF);
    ASSERT_EQ(ref_tex(TSK_SELF, &r), E_OK);
    EXPECT_EQ(r.texstat, TTEX_DIS) << "a task starts with exceptions disabled";
    // An empty pattern is refused, so a successful raise always leaves something pending.
    EXPECT_EQ(ras_tex(TSK_SELF, 0), E_PAR);
    EXPECT_EQ(ras_tex(TSK_SELF, 0x30), E_OK);
    ASSERT_EQ(ref_tex(TSK_SELF, &r), E_OK);
    EXPECT_EQ(r.pndptn, 0x30u);
    // Noted between the raise and ena_tex to show that the routine waited for the enable: 0x30 is
    // 48, hence "pending tex(48)".
    note("pending");
    EXPECT_EQ(ena_tex(), E_OK);
    ASSERT_EQ(ref_tex(TSK_SELF, &r), E_OK);
    EXPECT_EQ(r.texstat, TTEX_ENA);
    // The routine has already run inside ena_tex and taken the whole pattern with it.
    EXPECT_EQ(r.pndptn, 0u);
    // A null definition removes the routine, and ref_tex answers E_OBJ as it did at the start.
    EXPECT_EQ(def_tex(TSK_SELF, nullptr), E_OK);
    EXPECT_EQ(ref_tex(TSK_SELF, &r), E_OBJ);
  });
  EXPECT_EQ(kt::joined(), "pending tex(48)");
}

// ---------------------------------------------------------------- chg_pri

// Main (priority 10) prepares a state, then a peer of main's current
// priority becomes ready behind it, then main changes its base priority.
// Without a mutex main goes behind the peer, even for its own priority;
// holding one, only when its current priority changed.
struct PriCase {
  const char* name;
  std::function<void()> prepare;
  PRI peer_pri;
  PRI new_base;
  const char* want;
};

void PrintTo(const PriCase& c, std::ostream* os) { *os << c.name; }

class ChgPriOrder : public ::testing::TestWithParam<PriCase> {};

TEST_P(ChgPriOrder, MovesBehindPeersUnlessAMutexKeepsItsPriority) {
  const PriCase& c = GetParam();
  kt::run([&c] {
    c.prepare();
    // The peer does not preempt, being at or below main's current priority. In the cases that
    // lower main to 12, the peer sits at the new priority and gets the CPU only when chg_pri puts
    // main behind it.
    kt::spawn(c.peer_pri, [] { note("peer"); });
    ASSERT_EQ(chg_pri(TSK_SELF, c.new_base), E_OK);
    PRI p = 0;
    // Reads the current priority, which differs from the new base while a mutex keeps it raised.
    get_pri(TSK_SELF, &p);
    note("main@%d", p);
    // Lets the peer run in the cases where main kept its place.
    dly_tsk(2);
  });
  EXPECT_EQ(kt::joined(), c.want);
}

const PriCase kPriCases[] = {
    {"same_priority_goes_behind_its_peers", [] {}, 10, 10, "peer main@10"},
    {"initial_priority_goes_behind_its_peers", [] {}, 10, TPRI_INI, "peer main@10"},
    {"ceiling_mutex_keeps_the_current_priority",
     [] {
       // Locking lifts main from 10 to the ceiling of 5. The new base of 8 is lower than that, so
       // the current priority stays 5 and main keeps its place before the peer.
       T_CMTX cm{TA_CEILING, 5};
       ASSERT_EQ(loc_mtx(acre_mtx(&cm)), E_OK);
     },
     5, 8, "main@5 peer"},
    {"inherited_priority_is_kept",
     [] {
       T_CMTX cm{TA_INHERIT, 0};
       ID m = acre_mtx(&cm);
       ASSERT_EQ(loc_mtx(m), E_OK);
       // This task preempts main at once and blocks on the mutex, so main inherits priority 4. The
       // new base of 8 does not show while the waiter is queued.
       kt::spawn(4, [m] {
         loc_mtx(m);
         unl_mtx(m);
       });
     },
     4, 8, "main@4 peer"},
    {"held_mutex_at_the_same_priority_keeps_its_place",
     [] {
       T_CMTX cm{TA_INHERIT, 0};
       ASSERT_EQ(loc_mtx(acre_mtx(&cm)), E_OK);
     },
     10, 10, "main@10 peer"},
    {"held_mutex_lowered_goes_behind_its_new_peers",
     [] {
       T_CMTX cm{TA_INHERIT, 0};
       ASSERT_EQ(loc_mtx(acre_mtx(&cm)), E_OK);
     },
     12, 12, "peer main@12"},
    {"lowered_goes_behind_its_new_peers", [] {}, 12, 12, "peer main@12"},
    {"raised_runs_on", [] {}, 10, 9, "main@9 peer"},
};

INSTANTIATE_TEST_SUITE_P(Kernel, ChgPriOrder, ::testing::ValuesIn(kPriCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another ready task given its own priority goes behind its peers too.
TEST(ChgPri, AnotherReadyTaskGivenItsOwnPriorityGoesBehindItsPeers) {
  kt::run([] {
    ID a = kt::spawn(20, [] { note("a"); });
    kt::spawn(20, [] { note("b"); });
    // Both tasks are still ready, since main at 10 has kept the CPU. The call moves a from the
    // head to the tail of priority 20, giving "b a".
    ASSERT_EQ(chg_pri(a, 20), E_OK);
    dly_tsk(2);
  });
  EXPECT_EQ(kt::joined(), "b a");
}

TEST(ChgPri, BaseAboveTheCeilingOfAHeldOrAwaitedMutexIsRefused) {
  kt::run([] {
    T_CMTX cm{TA_CEILING, 5};
    ID m = acre_mtx(&cm);
    ASSERT_EQ(loc_mtx(m), E_OK);
    ID waiter = kt::spawn(6, [m] {
      // The note is written only when loc_mtx returns, which is after main's unlock at the end.
      note("waiter=%d", loc_mtx(m));
      unl_mtx(m);
    });
    dly_tsk(1);  // the waiter queues on the mutex
    T_RTSK r;
    ASSERT_EQ(ref_tsk(waiter, &r), E_OK);
    ASSERT_EQ(r.tskwait, TTW_MTX);
    // The order matters, as each accepted change stays in force for the next entries. A smaller
    // number is a higher priority, so 4 lies above the ceiling of 5 and is refused for holder and
    // waiter alike.
    struct Case {
      const char* what;
      ID task;
      PRI pri;
      ER want;
    } cases[] = {
        {"holder above the ceiling", TSK_SELF, 4, E_ILUSE},
        {"waiter above the ceiling", waiter, 4, E_ILUSE},
        {"waiter at the ceiling", waiter, 5, E_OK},
        {"holder at the ceiling", TSK_SELF, 5, E_OK},
        {"holder below the ceiling", TSK_SELF, 10, E_OK},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(chg_pri(c.task, c.pri), c.want) << c.what;
      ASSERT_EQ(ref_tsk(c.task, &r), E_OK);
      if (c.want == E_OK) {
        // Compares the base priority; the holder's current one is raised by the ceiling and would
        // hide a change to 10.
        EXPECT_EQ(r.tskbpri, c.pri) << c.what;
      } else {
        EXPECT_NE(r.tskbpri, c.pri) << c.what << ": a refused change leaves the base priority";
      }
    }
    // Main's base is 10 by now and the waiter's is 5, so the waiter gets the mutex and notes 0
    // (E_OK) before the run ends.
    unl_mtx(m);
  });
  EXPECT_EQ(kt::joined(), "waiter=0");
}

}  // namespace
