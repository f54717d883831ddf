// Contexts: handler context, CPU lock, dispatch disable, refused calls.
#include <gtest/gtest.h>

#include "harness.h"

using kt::note;

namespace {

// refusing_isr stores one result per call here and the test checks them after kt::run has
// returned. The slot numbers tie the two together, so a call added or moved in the handler needs
// the same change in the checks.
ER g_results[8];
int g_hook_calls;
ID g_sem;

void refusing_isr() {
  // A raised line stays pending until it is cleared. Left set, it would be taken again after the
  // handler returns.
  kt::clear_irq(33);
  g_results[0] = wai_sem(g_sem);
  g_results[1] = sig_sem(g_sem);
  g_results[2] = dly_tsk(1);
  g_results[3] = loc_cpu();
  g_results[4] = isig_sem(g_sem);  // the handler form is fine
  ID tid = -1;
  g_results[5] = iget_tid(&tid);
  g_results[6] = tid;  // the interrupted task
  g_results[7] = sns_ctx();
}

TEST(Context, TaskOnlyCallsFromAHandlerAreRefused) {
  g_hook_calls = 0;
  kt::run([] {
    static const KIT_HOOKS hooks = {.context_error = [](const char*, const char*, int) { ++g_hook_calls; }};
    kit_set_hooks(&hooks);
    T_CSEM cs{TA_TFIFO, 0, 5};
    g_sem = acre_sem(&cs);
    T_DINH d{TA_HLNG, refusing_isr};
    def_inh(33, &d);
    kt::raise_irq_now(33);
    SYSTIM t;
    get_tim(&t);  // a polling point: the interrupt is taken here
    T_RSEM r;
    ref_sem(g_sem, &r);
    // The count starts at 0 and only the isig_sem call may add to it. A 1 shows that the refused
    // sig_sem changed nothing and that the refused wai_sem took nothing.
    EXPECT_EQ(r.semcnt, 1u);
    EXPECT_EQ(sns_ctx(), FALSE);
    kit_set_hooks(nullptr);
  });
  EXPECT_EQ(g_results[0], E_CTX);
  EXPECT_EQ(g_results[1], E_CTX);
  EXPECT_EQ(g_results[2], E_CTX);
  EXPECT_EQ(g_results[3], E_CTX);
  EXPECT_EQ(g_results[4], E_OK);
  EXPECT_EQ(g_results[5], E_OK);
  // The harness creates the body as task 1, and that is the task the interrupt cut into.
  EXPECT_EQ(g_results[6], 1);
  EXPECT_EQ(g_results[7], TRUE);
  // One report for each of the refused calls in slots 0 to 3. The handler forms and sns_ctx add
  // none.
  EXPECT_EQ(g_hook_calls, 4);
}

// The task a handler interrupted is still the running one: the handler
// sees it in the running state, and a task it readies is only ready.
STAT g_seen_main, g_seen_other;
ID g_other;
void state_isr() {
  kt::clear_irq(36);
  T_RTST r;
  ref_tst(1, &r);
  g_seen_main = r.tskstat;
  iwup_tsk(g_other);
  ref_tst(g_other, &r);
  g_seen_other = r.tskstat;
}

TEST(Context, HandlerSeesTheInterruptedTaskRunning) {
  g_seen_main = g_seen_other = 0;
  kt::run([] {
    T_DINH d{TA_HLNG, state_isr};
    def_inh(36, &d);
    // Priority 20 is less urgent than main's 10, and main does not block before the interrupt.
    // This task therefore has not had the CPU when the handler looks at it.
    g_other = kt::spawn(20, [] { slp_tsk(); });
    kt::raise_irq_now(36);
    SYSTIM t;
    get_tim(&t);
    T_RTSK r;
    // A failing ASSERT returns from this lambda only. That ends the body of task 1, while the
    // checks after kt::run are still made.
    ASSERT_EQ(ref_tsk(TSK_SELF, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_RUN);
  });
  EXPECT_EQ(g_seen_main, TTS_RUN);
  EXPECT_EQ(g_seen_other, TTS_RDY);
}

void noting_isr() {
  kt::clear_irq(34);
  note("isr");
}

TEST(Context, CpuLockHoldsOffInterruptsAndDispatch) {
  kt::run([] {
    T_DINH d{TA_HLNG, noting_isr};
    def_inh(34, &d);
    T_CSEM cs{TA_TFIFO, 0, 1};
    ID sem = acre_sem(&cs);
    // At priority 5 this task preempts main at once and is already waiting on the semaphore when
    // main locks the CPU.
    kt::spawn(5, [sem] {
      wai_sem(sem);
      note("urgent");
    });
    EXPECT_EQ(loc_cpu(), E_OK);
    EXPECT_EQ(sns_loc(), TRUE);
    kt::raise_irq_now(34);
    SYSTIM t;
    get_tim(&t);
    EXPECT_EQ(sig_sem(sem), E_OK);  // allowed, but nobody runs yet
    EXPECT_EQ(wai_sem(sem), E_CTX);  // waiting is not
    note("locked");
    // Everything held back happens inside this call: first the pending interrupt, then the task
    // that sig_sem made ready, and only then does main go on to "unlocked".
    EXPECT_EQ(unl_cpu(), E_OK);
    note("unlocked");
  });
  EXPECT_EQ(kt::joined(), "locked isr urgent unlocked");
}

void stopping_isr() {
  kt::clear_irq(35);
  note("isr");
  sim::world().request_stop(sim::StopReason::PowerOff, "cut in a handler");
  sim::cpu_poll_point();  // the handler's next register access
  // Must not appear in the trace: the poll point above does not return once a stop has been
  // requested.
  note("after the access");
}

// A stop asked for inside a handler ends the run at the handler's next
// register access; after a handler, a task's register accesses take
// interrupts again.
TEST(Context, AStopInAHandlerEndsTheRunAtItsNextRegisterAccess) {
  sim::StopReason why = kt::run([] {
    T_DINH d{TA_HLNG, noting_isr};
    def_inh(34, &d);
    T_DINH s{TA_HLNG, stopping_isr};
    def_inh(35, &s);
    kt::raise_irq_now(34);
    sim::cpu_poll_point();
    note("task");
    kt::raise_irq_now(34);
    sim::cpu_poll_point();
    note("task again");
    kt::raise_irq_now(35);
    sim::cpu_poll_point();
    note("task after the stop");
  });
  EXPECT_EQ(why, sim::StopReason::PowerOff);
  EXPECT_EQ(kt::joined(), "isr task isr task again isr");
}

TEST(Context, DispatchDisableHoldsTasksButNotInterrupts) {
  kt::run([] {
    T_DINH d{TA_HLNG, noting_isr};
    def_inh(34, &d);
    // Created but not started. spawn takes the lowest free id and main is task 1, so this one is
    // task 2, the id that act_tsk uses below. Another spawn before it would break that.
    kt::spawn(5, [] { note("urgent"); }, false);
    dis_dsp();
    act_tsk(2);
    kt::raise_irq_now(34);
    SYSTIM t;
    get_tim(&t);
    // Sleeping would need a switch to another task, so it is refused while dispatching is
    // disabled.
    EXPECT_EQ(slp_tsk(), E_CTX);
    note("disabled");
    // The priority 5 task has been ready since act_tsk and runs before this call returns, hence
    // "urgent" before "enabled".
    ena_dsp();
    note("enabled");
  });
  EXPECT_EQ(kt::joined(), "isr disabled urgent enabled");
}

TEST(Context, InterruptWithoutHandlerIsMaskedAndReported) {
  // Static because the hook is a plain function pointer, so its lambda cannot capture. The start
  // value -1 is not an interrupt line and shows a hook that was never called.
  static int masked = -1;
  kt::run([] {
    static const KIT_HOOKS hooks = {.irq_mask = [](INHNO l) {
      masked = static_cast<int>(l);
      kt::clear_irq(l);
    }};
    kit_set_hooks(&hooks);
    kt::raise_irq_now(70);
    SYSTIM t;
    get_tim(&t);
    note("alive");
    kit_set_hooks(nullptr);
  });
  EXPECT_EQ(masked, 70);
  EXPECT_EQ(kt::joined(), "alive");
}

TEST(Context, ExceptionHandlerRunsInHandlerContext) {
  static T_EXCINF seen;
  kt::run([] {
    T_DEXC d{TA_HLNG, [](const T_EXCINF* e) {
               // Copied because the caller's record is a local of the body: its excno changes to 5
               // later, and it is gone by the time the checks run.
               seen = *e;
               note("exc ctx=%d", sns_ctx());
             }};
    ASSERT_EQ(def_exc(4, &d), E_OK);
    T_EXCINF e{};
    e.excno = 4;
    e.pc = 0xc0123456;
    EXPECT_EQ(kit_raise_exception(&e), E_OK);
    // Nothing was defined for exception 5, which gives E_OBJ. Number 9 below is refused as a
    // parameter when it is being defined.
    e.excno = 5;
    EXPECT_EQ(kit_raise_exception(&e), E_OBJ);
    EXPECT_EQ(def_exc(9, &d), E_PAR);
  });
  EXPECT_EQ(seen.pc, 0xc0123456u);
  EXPECT_EQ(kt::joined(), "exc ctx=1");
}

TEST(Context, HaltStopsTheRun) {
  sim::StopReason why = kt::run([] {
    note("before");
    kit_halt();
  });
  EXPECT_EQ(why, sim::StopReason::Halted);
  EXPECT_EQ(kt::joined(), "before");
}

TEST(Context, RunEndsAtTheTimeLimitAndWhenIdleForEver) {
  kt::Options opt;
  opt.until = 250 * sim::kMs;
  EXPECT_EQ(kt::run([] { slp_tsk(); }, opt), sim::StopReason::Until);
  opt.until = sim::kForever;
  // With the tick on there is always a next event, so only the time limit can end a run whose task
  // sleeps. Without tick and limit nothing is left to happen, and the run ends as idle.
  opt.tick = false;
  EXPECT_EQ(kt::run([] { slp_tsk(); }, opt), sim::StopReason::Idle);
}

}  // namespace

namespace {

void never_clears_isr() {}  // forgets to clear its source

TEST(ContextDeath, AnInterruptThatIsNeverClearedStopsTheRunAsAStorm) {
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 5 does not end the
  // test program. The text is matched against what the child wrote to stderr.
  EXPECT_EXIT(kt::run([] {
                T_DINH d{TA_HLNG, never_clears_isr};
                def_inh(35, &d);
                kt::raise_irq_now(35);
                SYSTIM t;
                get_tim(&t);
              }),
              ::testing::ExitedWithCode(5), "interrupt storm");
}

}  // namespace
