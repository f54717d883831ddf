// Semaphores, event flags, data queues, mailboxes and mutexes.
#include <gtest/gtest.h>

#include "harness.h"

using kt::note;

namespace {

ID make_sem(UINT init, UINT max, ATR atr = TA_TFIFO) {
  T_CSEM c{atr, init, max};
  return acre_sem(&c);
}

ID make_flg(ATR atr, FLGPTN init = 0) {
  T_CFLG c{atr, init};
  return acre_flg(&c);
}

ID make_dtq(UINT cnt) {
  T_CDTQ c{TA_TFIFO, cnt, nullptr};
  return acre_dtq(&c);
}

// A lower-priority task or an interrupt handler readies a more urgent task:
// the urgent one runs before the signalling call returns to a task.
struct WakeCase {
  const char* name;
  bool from_handler;
  int object;  // 0 semaphore, 1 flag, 2 data queue
};

class Preemption : public ::testing::TestWithParam<WakeCase> {};

// Globals because test_isr is a plain function and cannot capture. They are set before the handler
// is defined and the waiter is spawned, as both read them.
ID g_obj;
int g_kind;

// The handler forms of the calls. The numbers are those of WakeCase::object, and the switch in the
// test body has to follow the same order.
void signal_object() {
  switch (g_kind) {
    case 0: isig_sem(g_obj); break;
    case 1: iset_flg(g_obj, 1); break;
    case 2: ipsnd_dtq(g_obj, 7); break;
  }
}

void test_isr() {
  kt::clear_irq(40);
  note("isr");
  signal_object();
  // Comes before "urgent" in the trace: the waiter is already ready here, but tasks are switched
  // only after the handler has returned.
  note("isr-end");
}

TEST_P(Preemption, UrgentWaiterRunsFirst) {
  const WakeCase c = GetParam();
  kt::run([c] {
    g_kind = c.object;
    g_obj = c.object == 0 ? make_sem(0, 1) : c.object == 1 ? make_flg(TA_CLR) : make_dtq(4);
    T_DINH d{TA_HLNG, test_isr};
    def_inh(40, &d);
    // Priority 5 against main's 10: the task runs at once and is waiting on the object before main
    // signals or arms the interrupt.
    kt::spawn(5, [] {
      FLGPTN p;
      VP_INT v;
      ER e = g_kind == 0 ? wai_sem(g_obj) : g_kind == 1 ? wai_flg(g_obj, 1, TWF_ORW, &p) : rcv_dtq(g_obj, &v);
      note("urgent(%d)", e);
    });
    // Main is the lower task. It signals itself or lets an interrupt do it.
    if (c.from_handler) {
      kt::raise_irq_at(40, sim::now() + 3 * sim::kMs);
      note("main-polls");
      SYSTIM t;
      // get_tim is where the interrupt can be taken. The fourth note is "urgent", after
      // "main-polls", "isr" and "isr-end", so the loop normally ends there. The bound of 100000
      // stops it if the wake-up never comes.
      for (int i = 0; i < 100000 && kt::notes().size() < 4; ++i) get_tim(&t);
      note("main-after");
    } else {
      note("main-signals");
      switch (c.object) {
        case 0: sig_sem(g_obj); break;
        case 1: set_flg(g_obj, 1); break;
        case 2: snd_dtq(g_obj, 7); break;
      }
      note("main-after");
    }
  });
  if (c.from_handler)
    EXPECT_EQ(kt::joined(), "main-polls isr isr-end urgent(0) main-after");
  else
    EXPECT_EQ(kt::joined(), "main-signals urgent(0) main-after");
}

INSTANTIATE_TEST_SUITE_P(Kernel, Preemption,
                         ::testing::Values(WakeCase{"sig_sem_task", false, 0}, WakeCase{"set_flg_task", false, 1},
                                           WakeCase{"snd_dtq_task", false, 2}, WakeCase{"isig_sem_isr", true, 0},
                                           WakeCase{"iset_flg_isr", true, 1}, WakeCase{"ipsnd_dtq_isr", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Semaphore, CountsUpToTheMaximum) {
  kt::run([] {
    ID s = make_sem(0, 2);
    EXPECT_EQ(sig_sem(s), E_OK);
    EXPECT_EQ(sig_sem(s), E_OK);
    // The count stays at 2 after the overflow, so exactly two of the polls below succeed.
    EXPECT_EQ(sig_sem(s), E_QOVR);
    EXPECT_EQ(pol_sem(s), E_OK);
    EXPECT_EQ(pol_sem(s), E_OK);
    EXPECT_EQ(pol_sem(s), E_TMOUT);
    // The initial count 3 is above the maximum 2.
    T_CSEM bad{TA_TFIFO, 3, 2};
    EXPECT_EQ(acre_sem(&bad), E_PAR);
    T_CSEM bad_atr{0x10, 0, 1};
    EXPECT_EQ(acre_sem(&bad_atr), E_RSATR);
    EXPECT_EQ(sig_sem(0), E_ID);
    // 0 is not a valid id at all, whereas 200 is valid but has no semaphore. A deleted semaphore
    // answers like the latter.
    EXPECT_EQ(sig_sem(200), E_NOEXS);
    EXPECT_EQ(del_sem(s), E_OK);
    EXPECT_EQ(sig_sem(s), E_NOEXS);
  });
}

TEST(Semaphore, PriorityOrderedQueueServesTheMostUrgentFirst) {
  kt::run([] {
    ID s = make_sem(0, 5, TA_TPRI);
    // Each task blocks as soon as it is spawned, so they arrive in the order 8, 6, 7. A queue in
    // arrival order would give "p8 p6 p7".
    kt::spawn(8, [s] { wai_sem(s); note("p8"); });
    kt::spawn(6, [s] { wai_sem(s); note("p6"); });
    kt::spawn(7, [s] { wai_sem(s); note("p7"); });
    // 9 is still less urgent than all the waiters, so each sig_sem lets the released task run
    // before the next one is sent.
    chg_pri(TSK_SELF, 9);
    for (int i = 0; i < 3; ++i) sig_sem(s);
  });
  EXPECT_EQ(kt::joined(), "p6 p7 p8");
}

TEST(Semaphore, DeletionReleasesWaitersWithDlt) {
  kt::run([] {
    ID s = make_sem(0, 1);
    // -51 is E_DLT, the result of a wait whose object was deleted.
    kt::spawn(5, [s] { note("w=%d", wai_sem(s)); });
    del_sem(s);
  });
  EXPECT_EQ(kt::joined(), "w=-51");
}

TEST(EventFlag, ClearOnReleaseAndMultipleWaiters) {
  kt::run([] {
    ID f = make_flg(TA_WMUL | TA_CLR);
    kt::spawn(5, [f] {
      FLGPTN p = 0;
      wai_flg(f, 0x3, TWF_ANDW, &p);
      note("and:%x", p);
    });
    kt::spawn(6, [f] {
      FLGPTN p = 0;
      wai_flg(f, 0x4, TWF_ORW, &p);
      note("or:%x", p);
    });
    set_flg(f, 0x1);  // not enough for the AND waiter
    note("1");
    // The pattern becomes 0x1 | 0x2 = 0x3, which satisfies the AND waiter. It sees 3, and the
    // clear leaves 0 for ref_flg.
    set_flg(f, 0x2);  // releases the AND waiter and clears
    T_RFLG r;
    ref_flg(f, &r);
    note("after=%x", r.flgptn);
    // The waiter asked only for 0x4 but is given the whole pattern 0xc. The release clears all of
    // it, including the 0x8 nobody waited for.
    set_flg(f, 0x4 | 0x8);
    ref_flg(f, &r);
    note("end=%x", r.flgptn);
  });
  EXPECT_EQ(kt::joined(), "1 and:3 after=0 or:c end=0");
}

TEST(EventFlag, WithoutClearAllSatisfiedWaitersGoAndThePatternStays) {
  kt::run([] {
    ID f = make_flg(TA_WMUL);
    for (int i = 0; i < 3; ++i)
      kt::spawn(5, [f, i] {
        FLGPTN p;
        wai_flg(f, 1u << i, TWF_ORW, &p);
        note("w%d", i);
      });
    // 0x5 has bits 0 and 2, so w0 and w2 go together while w1 keeps waiting for bit 1.
    set_flg(f, 0x5);
    FLGPTN p = 0;
    EXPECT_EQ(pol_flg(f, 0x4, TWF_ANDW, &p), E_OK);
    EXPECT_EQ(p, 0x5u);
    // The argument names the bits to keep, not those to clear: 0x5 & ~0x4 leaves 0x1, and the poll
    // for 0x4 then fails.
    EXPECT_EQ(clr_flg(f, ~0x4u), E_OK);
    EXPECT_EQ(pol_flg(f, 0x4, TWF_ORW, &p), E_TMOUT);
  });
  EXPECT_EQ(kt::joined(), "w0 w2");
}

TEST(EventFlag, SingleWaiterFlagRefusesASecondWaiterAndBadArguments) {
  kt::run([] {
    ID f = make_flg(TA_WSGL);
    kt::spawn(5, [f] {
      FLGPTN p;
      wai_flg(f, 1, TWF_ORW, &p);
    });
    FLGPTN p;
    // The spawned task, at priority 5, already waits, so main would be the second waiter. It is
    // refused at once instead of after 10 ms.
    EXPECT_EQ(twai_flg(f, 1, TWF_ORW, &p, 10), E_ILUSE);
    // An empty pattern could never be met, and 7 in the next call is no wait mode.
    EXPECT_EQ(pol_flg(f, 0, TWF_ORW, &p), E_PAR);
    EXPECT_EQ(pol_flg(f, 1, 7, &p), E_PAR);
    T_CFLG bad{0x100, 0};
    EXPECT_EQ(acre_flg(&bad), E_RSATR);
  });
}

TEST(DataQueue, ForcedSendDropsTheOldestWordAndPollingSendFails) {
  kt::run([] {
    ID q = make_dtq(3);
    for (VP_INT v = 1; v <= 3; ++v) EXPECT_EQ(psnd_dtq(q, v), E_OK);
    EXPECT_EQ(psnd_dtq(q, 4), E_TMOUT);
    // The queue holds 1 2 3. Sending 5 drops the 1 and gives 2 3 5; sending 6 drops the 2 and
    // leaves 3 5 6.
    EXPECT_EQ(fsnd_dtq(q, 5), E_OK);
    EXPECT_EQ(fsnd_dtq(q, 6), E_OK);
    std::string got;
    VP_INT v;
    while (prcv_dtq(q, &v) == E_OK) got += std::to_string(v);
    EXPECT_EQ(got, "356");
    // A queue of capacity 0 has no oldest word to drop, so a forced send is misuse. A polling send
    // just finds no receiver.
    ID sync = make_dtq(0);
    EXPECT_EQ(fsnd_dtq(sync, 1), E_ILUSE);
    EXPECT_EQ(psnd_dtq(sync, 1), E_TMOUT);
  });
}

TEST(DataQueue, PointerSizedWordsAndBlockedSenders) {
  kt::run([] {
    ID q = make_dtq(1);
    static int object;
    // A VP_INT has to carry a pointer unchanged; a queue that cut its words to a smaller integer
    // would fail the comparison below.
    auto word = reinterpret_cast<VP_INT>(&object);
    kt::spawn(5, [q, word] {
      snd_dtq(q, word);
      note("s1");
      snd_dtq(q, 2);  // blocks: the queue is full
      note("s2");
    });
    VP_INT v = 0;
    // Taking the first word makes room for the blocked sender's 2. The sender is more urgent than
    // main, so "s2" is noted before main receives again.
    EXPECT_EQ(rcv_dtq(q, &v), E_OK);
    EXPECT_EQ(v, word);
    EXPECT_EQ(rcv_dtq(q, &v), E_OK);
    EXPECT_EQ(v, 2);
    note("main");
  });
  EXPECT_EQ(kt::joined(), "s1 s2 main");
}

TEST(DataQueue, ZeroCapacityHandsOverDirectly) {
  kt::run([] {
    ID q = make_dtq(0);
    // Less urgent than main, so it gets the CPU only when main blocks in rcv_dtq. Its send then
    // hands 42 straight to main, which preempts it before "sent".
    kt::spawn(20, [q] {
      note("sender");
      snd_dtq(q, 42);
      note("sent");
    });
    VP_INT v = 0;
    EXPECT_EQ(rcv_dtq(q, &v), E_OK);
    note("got %d", static_cast<int>(v));
    // Gives the sender the CPU to finish its call and note "sent".
    dly_tsk(1);
  });
  EXPECT_EQ(kt::joined(), "sender got 42 sent");
}

TEST(Mailbox, PriorityOrderedMessages) {
  kt::run([] {
    T_CMBX c{TA_MPRI, 10, nullptr};
    ID m = acre_mbx(&c);
    static T_MSG_PRI a, b, d;
    a.msgpri = 5;
    b.msgpri = 2;
    // Same priority as a but sent later, so it must come out after a: the expected order is b, a,
    // d.
    d.msgpri = 5;
    snd_mbx(m, &a.msgque);
    snd_mbx(m, &b.msgque);
    snd_mbx(m, &d.msgque);
    T_MSG* got;
    ASSERT_EQ(prcv_mbx(m, &got), E_OK);
    EXPECT_EQ(got, &b.msgque);
    ASSERT_EQ(prcv_mbx(m, &got), E_OK);
    EXPECT_EQ(got, &a.msgque);
    ASSERT_EQ(prcv_mbx(m, &got), E_OK);
    EXPECT_EQ(got, &d.msgque);
    EXPECT_EQ(prcv_mbx(m, &got), E_TMOUT);
    static T_MSG_PRI bad;
    // One past the lowest priority the mailbox was created for, which is 10.
    bad.msgpri = 11;
    EXPECT_EQ(snd_mbx(m, &bad.msgque), E_PAR);
  });
}

TEST(Mutex, PriorityInheritanceRaisesAndRestoresTheOwner) {
  kt::run([] {
    T_CMTX c{TA_INHERIT, 0};
    ID m = acre_mtx(&c);
    kt::spawn(30, [m] {
      loc_mtx(m);
      note("low-locked");
      // Keeps the mutex while it sleeps, so that high and mid start in the meantime. It wakes
      // during mid's busy loop, and only the inherited priority 4 lets it preempt mid at 20.
      dly_tsk(5);
      PRI p;
      get_pri(TSK_SELF, &p);
      note("low-pri=%d", p);
      // Hands the mutex to high and drops low back to 30. Mid then finishes first, so "low-after"
      // is the last note.
      unl_mtx(m);
      get_pri(TSK_SELF, &p);
      note("low-after=%d", p);
    });
    dly_tsk(1);  // low takes the mutex
    kt::spawn(4, [m] {
      note("high-waits");
      loc_mtx(m);
      note("high-got");
      unl_mtx(m);
    });
    // A busy middle task: without inheritance it would keep low, and so
    // high, off the CPU until it is done.
    kt::spawn(20, [] {
      note("mid-start");
      SYSTIM t0, t;
      get_tim(&t0);
      // Never sleeps, so mid gives up the CPU only to a more urgent task. Each get_tim also lets
      // the tick in, which moves the time on.
      do get_tim(&t);
      while (t.ltime - t0.ltime < 10);
      note("mid-end");
    });
    dly_tsk(30);
  });
  EXPECT_EQ(kt::joined(), "low-locked high-waits mid-start low-pri=4 high-got mid-end low-after=30");
}

TEST(Mutex, InheritanceIsUndoneWhenTheWaiterTimesOut) {
  kt::run([] {
    T_CMTX c{TA_INHERIT, 0};
    ID m = acre_mtx(&c);
    ID low = kt::spawn(30, [m] {
      loc_mtx(m);
      // Sleeps without unlocking. The fall back to 30 can therefore only come from the waiter's
      // time-out, not from a release.
      slp_tsk();
    });
    dly_tsk(1);
    kt::spawn(4, [m] { note("tloc=%d", tloc_mtx(m, 5)); });
    PRI p;
    get_pri(low, &p);
    note("during=%d", p);
    dly_tsk(10);
    get_pri(low, &p);
    note("after=%d", p);
  });
  EXPECT_EQ(kt::joined(), "during=4 tloc=-50 after=30");
}

TEST(Mutex, MisuseIsRefused) {
  kt::run([] {
    T_CMTX c{TA_TPRI, 0};
    ID m = acre_mtx(&c);
    EXPECT_EQ(unl_mtx(m), E_ILUSE);
    EXPECT_EQ(loc_mtx(m), E_OK);
    // A mutex is not recursive: even its owner is refused a second lock, and the single unlock
    // below is enough.
    EXPECT_EQ(loc_mtx(m), E_ILUSE);
    EXPECT_EQ(unl_mtx(m), E_OK);
    T_CMTX bad{7, 0};
    EXPECT_EQ(acre_mtx(&bad), E_RSATR);
    T_CMTX ceil{TA_CEILING, 5};
    ID cm = acre_mtx(&ceil);
    EXPECT_EQ(loc_mtx(cm), E_OK);  // main at 10 is below the ceiling 5
    PRI p;
    get_pri(TSK_SELF, &p);
    // The lock alone raises main to the ceiling, without any waiter. Under TA_INHERIT it takes a
    // more urgent waiter.
    EXPECT_EQ(p, 5);
    EXPECT_EQ(unl_mtx(cm), E_OK);
    get_pri(TSK_SELF, &p);
    EXPECT_EQ(p, 10);
  });
}

}  // namespace
