// Scheduling: priorities, FIFO among equals, yielding, termination.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "harness.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using kt::note;

namespace {

// Runs small sets of tasks under the kernel and checks who gets the CPU, which state each task is
// in and what each call answers. The body given to kt::run is the main task at priority 10: a task
// spawned with a smaller number runs inside the spawn call until it blocks or ends, while one with
// an equal or larger number waits until main gives way. Execution order is checked through joined
// notes, other results through reference calls and statics. Statics and globals outlive a run, so
// tests that count with them reset them first.
TEST(Tasks, HigherPriorityTaskPreemptsAtCreation) {
  kt::run([] {
    note("main-start");
    kt::spawn(5, [] { note("urgent"); });
    note("main-after");
    kt::spawn(20, [] { note("lazy"); });
    note("main-end");
    // Main has to block here, or the task at priority 20 would get no turn.
    slp_tsk();
  });
  EXPECT_EQ(kt::joined(), "main-start urgent main-after main-end lazy");
}

TEST(Tasks, EqualPrioritiesRunInFifoOrder) {
  kt::run([] {
    // i is captured by value because the tasks start only when main delays, after the loop has
    // ended.
    for (int i = 1; i <= 4; ++i) kt::spawn(20, [i] { note("t%d", i); });
    note("main");
    dly_tsk(5);
    note("done");
  });
  EXPECT_EQ(kt::joined(), "main t1 t2 t3 t4 done");
}

TEST(Tasks, DelayOfZeroGivesTheCpuAway) {
  kt::run([] {
    kt::spawn(10, [] {
      note("peer");
    });
    note("before");
    std::uint64_t t0 = kt::now_ms();
    // Zero still means a real wait until the next tick, so the peer gets its turn and the clock
    // reads 1 ms more.
    EXPECT_EQ(dly_tsk(0), E_OK);
    note("after +%llu", static_cast<unsigned long long>(kt::now_ms() - t0));
  });
  // The peer of equal priority runs while main yields; main resumes at the next tick.
  EXPECT_EQ(kt::joined(), "before peer after +1");
}

TEST(Tasks, RotateReadyQueueYieldsToPeers) {
  kt::run([] {
    kt::spawn(10, [] { note("peer"); });
    note("a");
    // TPRI_SELF rotates the queue of main's own priority. The peer becomes its head and runs to
    // its end before main notes "b".
    EXPECT_EQ(rot_rdq(TPRI_SELF), E_OK);
    note("b");
  });
  EXPECT_EQ(kt::joined(), "a peer b");
}

TEST(Tasks, TerminatingABlockedTaskReleasesItAndItsMutex) {
  kt::run([] {
    T_CSEM cs{TA_TFIFO, 0, 1};
    ID sem = acre_sem(&cs);
    T_CMTX cm{TA_INHERIT, 0};
    ID mtx = acre_mtx(&cm);
    // At priority 5 the victim runs at once, takes the mutex and blocks on the empty semaphore, so
    // it holds one object and waits for another when it is terminated.
    ID victim = kt::spawn(5, [sem, mtx] {
      loc_mtx(mtx);
      note("victim-waits");
      wai_sem(sem);
      note("victim-never");
    });
    T_RTSK r;
    ASSERT_EQ(ref_tsk(victim, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_WAI);
    EXPECT_EQ(r.tskwait, TTW_SEM);
    EXPECT_EQ(ter_tsk(victim), E_OK);
    ASSERT_EQ(ref_tsk(victim, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_DMT);
    T_RSEM rs;
    ASSERT_EQ(ref_sem(sem, &rs), E_OK);
    // The semaphore's queue must have lost the victim too, or a later signal would go to a dormant
    // task.
    EXPECT_EQ(rs.wtskid, TSK_NONE);
    T_RMTX rm;
    ASSERT_EQ(ref_mtx(mtx, &rm), E_OK);
    EXPECT_EQ(rm.htskid, TSK_NONE) << "a terminated task gives its mutexes back";
    EXPECT_EQ(ter_tsk(victim), E_OBJ);
    EXPECT_EQ(ter_tsk(TSK_SELF), E_ILUSE);
    // It can run again from the start.
    EXPECT_EQ(act_tsk(victim), E_OK);
    note("main-end");
  });
  EXPECT_EQ(kt::joined(), "victim-waits victim-waits main-end");
}

TEST(Tasks, ActivationRequestsQueueUpToTheLimit) {
  kt::run([] {
    static int runs;
    runs = 0;
    // The false argument creates the task without activating it, so the activations below are the
    // only ones.
    ID t = kt::spawn(20, [] { ++runs; }, false);
    // Priority 20 cannot run while main does. The first request makes the task ready, the second
    // is queued and the third exceeds the limit of one, which leaves two runs.
    EXPECT_EQ(act_tsk(t), E_OK);
    EXPECT_EQ(act_tsk(t), E_OK);  // queued
    EXPECT_EQ(act_tsk(t), E_QOVR);
    dly_tsk(2);
    EXPECT_EQ(runs, 2);
  });
}

TEST(Tasks, ExitAndRestartRunsTheBodyFromTheTop) {
  kt::run([] {
    static int entries;
    entries = 0;
    ID t = kt::spawn(5, [] {
      ++entries;
      ext_tsk();
    });
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(act_tsk(t), E_OK);
    EXPECT_EQ(entries, 2);
    // Deleting works because ext_tsk left the task dormant; afterwards its id no longer exists.
    EXPECT_EQ(del_tsk(t), E_OK);
    T_RTST r;
    EXPECT_EQ(ref_tst(t, &r), E_NOEXS);
  });
}

// Frames of a terminated task never return: AddressSanitizer's poison of
// their red zones stays on the stack, and the next start on that stack must
// find it all cleared (the kernel also writes the first frame there).
std::uintptr_t g_deepest;

// noinline gives each level a frame of its own, and volatile keeps the writes to it. With depth
// 200 there are 201 frames of at least 3000 bytes.
__attribute__((noinline)) void descend(int depth) {
  volatile char frame[3000];
  frame[0] = static_cast<char>(depth);
  if (depth > 0) {
    descend(depth - 1);
  } else {
    g_deepest = reinterpret_cast<std::uintptr_t>(&frame[0]);
    // Parks the task at the deepest point, so that termination abandons all frames while they are
    // open.
    slp_tsk();
  }
  // Using the frame after the recursive call keeps it alive during that call and rules out a tail
  // call.
  frame[1] = frame[0];
}

TEST(Tasks, ARestartAfterTerminationFindsTheStackFreeOfTheOldFramesPoison) {
  kt::run([] {
    static int lives;
    static std::uintptr_t old_deepest;
    static bool clean;
    lives = 0;
    clean = false;
    ID t = kt::spawn(5, [] {
      if (++lives == 1) {
        descend(200);  // about 600 KiB of frames
        return;
      }
      char here = 0;
      // Stays 4096 bytes below a local of the second life, so the check leaves out the frame now
      // in use and covers only what the first life left behind.
      const auto top = reinterpret_cast<std::uintptr_t>(&here) - 4096;
#if defined(__SANITIZE_ADDRESS__)
      clean = old_deepest < top &&
              __asan_region_is_poisoned(reinterpret_cast<void*>(old_deepest), top - old_deepest) == nullptr;
#else
      // Without AddressSanitizer there is no poison to look for; this only confirms that the first
      // life reached deeper into the stack.
      clean = top > old_deepest;
#endif
    });
    EXPECT_EQ(lives, 1);
    // Must be set before act_tsk, which runs the second life, and with it the check, before
    // returning.
    old_deepest = g_deepest;
    EXPECT_EQ(ter_tsk(t), E_OK);
    EXPECT_EQ(act_tsk(t), E_OK);
    EXPECT_EQ(lives, 2);
    EXPECT_TRUE(clean);
  });
}

TEST(Tasks, SuspendAndResume) {
  kt::run([] {
    T_CSEM cs{TA_TFIFO, 0, 1};
    ID sem = acre_sem(&cs);
    ID t = kt::spawn(5, [sem] {
      wai_sem(sem);
      note("released");
    });
    EXPECT_EQ(sus_tsk(t), E_OK);
    T_RTST r;
    ref_tst(t, &r);
    EXPECT_EQ(r.tskstat, TTS_WAS);
    sig_sem(sem);  // released while suspended: stays suspended
    ref_tst(t, &r);
    EXPECT_EQ(r.tskstat, TTS_SUS);
    note("resume");
    // The semaphore was already granted, so the task runs on at once and notes "released" before
    // main gets to "end".
    EXPECT_EQ(rsm_tsk(t), E_OK);
    note("end");
  });
  EXPECT_EQ(kt::joined(), "resume released end");
}

TEST(Tasks, SleepWakeupCountsEarlyWakeups) {
  kt::run([] {
    ID self;
    get_tid(&self);
    EXPECT_EQ(wup_tsk(self), E_OK);
    EXPECT_EQ(slp_tsk(), E_OK);  // consumes the queued wake-up at once
    // Timing out shows that the one queued wake-up is used up.
    EXPECT_EQ(tslp_tsk(10), E_TMOUT);
    ID t = kt::spawn(20, [self] { wup_tsk(self); });
    (void)t;
    EXPECT_EQ(slp_tsk(), E_OK);
  });
}

TEST(Tasks, ReleaseWaitAnswersRlwai) {
  kt::run([] {
    ID t = kt::spawn(5, [] { note("slp=%d", slp_tsk()); });
    EXPECT_EQ(rel_wai(t), E_OK);
    // The released task outranks main and has already run to its end, so there is no wait left to
    // release.
    EXPECT_EQ(rel_wai(t), E_OBJ);
  });
  EXPECT_EQ(kt::joined(), "slp=-49");
}

TEST(Tasks, BadArgumentsAnswerErrorsAndTheRunGoesOn) {
  kt::run([] {
    T_CTSK ok{TA_HLNG, 0, [](VP_INT) {}, 10, 1024, nullptr};
    // The calls run while the array is initialized, in the order written; the loop below only
    // compares their results.
    struct Case {
      const char* what;
      ER got;
      ER want;
    } cases[] = {
        {"act_tsk(97)", act_tsk(97), E_ID},
        {"act_tsk(-3)", act_tsk(-3), E_ID},
        {"act_tsk(50) missing", act_tsk(50), E_NOEXS},
        {"cre_tsk(1) exists", cre_tsk(1, &ok), E_OBJ},
        {"cre_tsk(0)", cre_tsk(0, &ok), E_ID},
        {"cre_tsk null", cre_tsk(60, nullptr), E_PAR},
        {"chg_pri 0 (initial)", chg_pri(TSK_SELF, TPRI_INI), E_OK},
        {"chg_pri 256", chg_pri(TSK_SELF, 256), E_PAR},
        {"ter_tsk(50)", ter_tsk(50), E_NOEXS},
        {"del_tsk self", del_tsk(TSK_SELF), E_OBJ},
        {"wup_tsk(96) missing", wup_tsk(96), E_NOEXS},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // Each copy spoils a single field, so the error can come from nothing else.
    T_CTSK bad_atr = ok;
    bad_atr.tskatr = 0x80;
    EXPECT_EQ(acre_tsk(&bad_atr), E_RSATR);
    T_CTSK bad_pri = ok;
    // Zero is refused at creation, although chg_pri takes it as TPRI_INI, the initial priority.
    bad_pri.itskpri = 0;
    EXPECT_EQ(acre_tsk(&bad_pri), E_PAR);
    T_CTSK no_body = ok;
    no_body.task = nullptr;
    EXPECT_EQ(acre_tsk(&no_body), E_PAR);
    // Exhaustion: every id is taken, then one more.
    int made = 0;
    for (;;) {
      // Without TA_ACT the tasks stay dormant and keep their ids, so the loop ends when the ids
      // run out.
      ER_ID id = acre_tsk(&ok);
      if (id < 0) {
        EXPECT_EQ(id, E_NOID);
        break;
      }
      ++made;
    }
    // One less than the maximum, because main itself holds an id.
    EXPECT_EQ(made, KIT_MAX_TSK - 1);
    note("alive");
  });
  EXPECT_EQ(kt::joined(), "alive");
}

// Per-task state kept by id elsewhere is told of every creation, with the
// new id, before the new task runs; a refused creation tells nothing.
std::vector<ID> g_created;
int g_seen_by_new_task = -1;
void record_creation(ID id) { g_created.push_back(id); }
// Notes how many creations had been recorded when the new task began. exd_tsk then ends and
// deletes the task, which frees its id for the next creation.
void count_on_entry(VP_INT) {
  g_seen_by_new_task = static_cast<int>(g_created.size());
  exd_tsk();
}

TEST(Tasks, CreationRoutinesSeeEveryNewIdBeforeTheTaskRuns) {
  ASSERT_EQ(kit_at_task_create(record_creation), 0);
  ASSERT_EQ(kit_at_task_create(record_creation), 0);  // once only
  g_created.clear();
  kt::run([] {
    const std::size_t before = g_created.size();  // the harness's own task
    // TA_ACT with priority 1 starts the task inside the creating call, so a creation routine
    // called too late would show as a count of before instead of before + 1.
    T_CTSK urgent{TA_ACT, 0, count_on_entry, 1, 4096, nullptr};
    ER_ID a = acre_tsk(&urgent);  // runs at once and deletes itself
    ASSERT_GT(a, 0);
    EXPECT_EQ(g_seen_by_new_task, static_cast<int>(before + 1));
    ER_ID b = acre_tsk(&urgent);  // the same id again
    EXPECT_EQ(b, a);
    EXPECT_EQ(cre_tsk(a, &urgent), E_OK);
    T_CTSK bad = urgent;
    bad.itskpri = 0;
    EXPECT_EQ(acre_tsk(&bad), E_PAR);
    EXPECT_EQ(cre_tsk(1, &urgent), E_OBJ);  // taken: nothing created
    // Two acre_tsk calls and one cre_tsk succeeded, giving three entries. The refused ones add
    // none, nor does the second registration double them.
    ASSERT_EQ(g_created.size(), before + 3);
    EXPECT_EQ(g_created[before], a);
    EXPECT_EQ(g_created[before + 1], a);
    EXPECT_EQ(g_created[before + 2], a);
    note("done");
  });
  EXPECT_EQ(kt::joined(), "done");
}

}  // namespace
