// HMI queue and timers; MQUEUE message queues.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "kernel/kit.h"
#include "sys/hmi.h"
#include "sys/mqueue.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kHmi | fwh::kMqueue;

void run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(kServices, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

void after_ms(RELTIM ms, ALMHDR fn, VP_INT arg = 0) {
  T_CALM a{TA_HLNG, arg, fn};
  ER_ID id = acre_alm(&a);
  ASSERT_GT(id, 0);
  ASSERT_EQ(sta_alm(id, ms), E_OK);
}

std::uint64_t now_ms() { return kit_systim(); }

TEST(Hmi, FullQueueLosesTheOldestCodes) {
  run([] {
    for (std::uint32_t code = 1; code <= 129; ++code) ASSERT_EQ(hmi_send_msg(code), E_OK);
    for (std::uint32_t want = 2; want <= 129; ++want) {
      std::uint32_t got = 0;
      ASSERT_EQ(hmi_trcv_msg(&got, 0), E_OK);
      EXPECT_EQ(got, want);
    }
    std::uint32_t got = 0;
    EXPECT_EQ(hmi_trcv_msg(&got, 10), E_TMOUT);
  });
}

TEST(Hmi, HandlersPostWithoutWaiting) {
  run([] {
    after_ms(3, [](VP_INT) { EXPECT_EQ(hmi_send_msg(0xf1000001u), E_OK); });
    std::uint32_t got = 0;
    ASSERT_EQ(hmi_rcv_msg(&got), E_OK);
    EXPECT_EQ(got, 0xf1000001u);
    EXPECT_EQ(now_ms(), 3u);
  });
}

TEST(Hmi, TimersPostTheirCodeEveryPeriod) {
  run([] {
    std::uint64_t t0 = now_ms();
    ASSERT_EQ(hmi_timer_start(3, 1000), 0);
    std::vector<std::uint64_t> at;
    for (int i = 0; i < 3; ++i) {
      std::uint32_t got = 0;
      ASSERT_EQ(hmi_rcv_msg(&got), E_OK);
      EXPECT_EQ(got, 0x000A0003u);
      at.push_back(now_ms() - t0);
    }
    EXPECT_EQ(at, (std::vector<std::uint64_t>{1000, 2000, 3000}));
    // A second start replaces the handler: new period, phase from now.
    std::uint64_t t1 = now_ms();
    ASSERT_EQ(hmi_timer_start(3, 500), 0);
    std::uint32_t got = 0;
    ASSERT_EQ(hmi_rcv_msg(&got), E_OK);
    EXPECT_EQ(now_ms() - t1, 500u);
    ASSERT_EQ(hmi_timer_stop(3), 0);
    EXPECT_EQ(hmi_queue.timer[3].in_use, 0u);
    EXPECT_EQ(hmi_trcv_msg(&got, 2000), E_TMOUT);
  });
}

TEST(Hmi, BadSlotsAndFailedTimers) {
  run([] {
    EXPECT_EQ(hmi_timer_start(8, 100), -1);
    EXPECT_EQ(hmi_timer_start(-1, 100), -1);
    EXPECT_EQ(hmi_timer_stop(8), -1);
    for (const auto& t : hmi_queue.timer) EXPECT_EQ(t.in_use, 0u);
    // No cyclic handler left to create: the slot stays free.
    std::vector<ID> taken;
    T_CCYC c{0, 0, [](VP_INT) {}, 1000, 0};
    for (ER_ID id; (id = acre_cyc(&c)) > 0;) taken.push_back(id);
    EXPECT_EQ(hmi_timer_start(2, 100), -1);
    EXPECT_EQ(hmi_queue.timer[2].in_use, 0u);
    del_cyc(taken.back());
    EXPECT_EQ(hmi_timer_start(2, 100), 0);
    EXPECT_EQ(hmi_queue.timer[2].in_use, 1u);
    EXPECT_EQ(hmi_timer_stop(2), 0);
  });
}

using W = VP_INT;

TEST(Mqueue, ForcedSendReplacesTheNewestMessage) {
  run([] {
    int q = cre_mqueue(2);
    ASSERT_GT(q, 0);
    EXPECT_EQ(snd_mqueue(q, 1, 11, 111), 0);
    EXPECT_EQ(snd_mqueue(q, 2, 22, 222), 0);
    EXPECT_EQ(fsnd_mqueue(q, 3, 33, 333), 0);
    EXPECT_EQ(psnd_mqueue(q, 4, 44, 444), -1);
    W a, b, c;
    ASSERT_EQ(rcv_mqueue(q, &a, &b, &c), 0);
    EXPECT_EQ((std::vector<W>{a, b, c}), (std::vector<W>{1, 11, 111}));
    ASSERT_EQ(rcv_mqueue(q, &a, &b, &c), 0);
    EXPECT_EQ((std::vector<W>{a, b, c}), (std::vector<W>{3, 33, 333}));
    EXPECT_EQ(prcv_mqueue(q, &a, &b, &c), -1);
    EXPECT_EQ(mqueue_cb[q - 1].high_water, 2u);
    EXPECT_EQ(mqueue_cb[q - 1].total, 2u);
  });
}

TEST(Mqueue, BlockedSenderGoesOnWhenSpaceFrees) {
  run([] {
    static int q = cre_mqueue(1);
    ASSERT_GT(q, 0);
    ASSERT_EQ(snd_mqueue(q, 1, 0, 0), 0);
    static std::uint64_t sent_at = 0;
    fwh::spawn(60, [] {
      EXPECT_EQ(snd_mqueue(q, 2, 0, 0), 0);  // waits: the queue is full
      sent_at = kit_systim();
    });
    dly_tsk(20);
    EXPECT_EQ(sent_at, 0u);
    W a = 0;
    ASSERT_EQ(rcv_mqueue(q, &a, nullptr, nullptr), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(sent_at, kit_systim()) << "the sender ran as soon as space was free";
    ASSERT_EQ(rcv_mqueue(q, &a, nullptr, nullptr), 0);
    EXPECT_EQ(a, 2);
  });
}

TEST(Mqueue, ReceiverWaitsForHandlersAndWrapsWithoutLoss) {
  run([] {
    static int q = cre_mqueue(3);
    ASSERT_GT(q, 0);
    after_ms(5, [](VP_INT) { EXPECT_EQ(ipsnd_mqueue(q, 77, 0, 0), 0); });
    W a = 0;
    ASSERT_EQ(rcv_mqueue(q, &a, nullptr, nullptr), 0);
    EXPECT_EQ(a, 77);
    for (W i = 0; i < 50; ++i) {
      ASSERT_EQ(snd_mqueue(q, i, i + 1, i + 2), 0);
      if (i % 2) {
        W x, y, z;
        ASSERT_EQ(rcv_mqueue(q, &x, &y, &z), 0);
        ASSERT_EQ(rcv_mqueue(q, &x, &y, &z), 0);
        EXPECT_EQ((std::vector<W>{x, y, z}), (std::vector<W>{i, i + 1, i + 2}));
      }
    }
  });
}

TEST(Mqueue, InterruptSendsToAFullQueue) {
  run([] {
    static int q = cre_mqueue(1);
    ASSERT_EQ(snd_mqueue(q, 1, 0, 0), 0);
    after_ms(1, [](VP_INT) {
      EXPECT_EQ(isnd_mqueue(q, 2, 0, 0), -1);  // a handler cannot wait: dropped
      EXPECT_EQ(ipsnd_mqueue(q, 3, 0, 0), -1);
      EXPECT_EQ(ifsnd_mqueue(q, 4, 0, 0), 0);  // replaces the message stored last
    });
    dly_tsk(3);
    W a = 0;
    ASSERT_EQ(rcv_mqueue(q, &a, nullptr, nullptr), 0);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(prcv_mqueue(q, &a, nullptr, nullptr), -1);
    EXPECT_TRUE(fwh::drain_log());
  });
}

TEST(Mqueue, SixteenQueuesAndBadIds) {
  fwh::Run r = fwh::run_bare(kServices | fwh::kLog, [] {
    std::vector<int> ids;
    for (int i = 0; i < 16; ++i) ids.push_back(cre_mqueue(2));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], i + 1);
    EXPECT_EQ(cre_mqueue(2), 0);
    for (int id : ids) EXPECT_EQ(psnd_mqueue(id, id, 0, 0), 0);
    for (int id : ids) {
      W a = 0;
      EXPECT_EQ(prcv_mqueue(id, &a, nullptr, nullptr), 0);
      EXPECT_EQ(a, id);
    }
    EXPECT_EQ(del_mqueue(5), 0);
    EXPECT_EQ(snd_mqueue(5, 1, 2, 3), -1);
    EXPECT_EQ(cre_mqueue(1), 5);  // lowest free id again
    EXPECT_EQ(snd_mqueue(17, 1, 2, 3), -1);
    EXPECT_EQ(psnd_mqueue(0, 1, 2, 3), -1);
    W a;
    EXPECT_EQ(rcv_mqueue(-3, &a, &a, &a), -1);
    EXPECT_EQ(del_mqueue(99), -1);
    EXPECT_EQ(cre_mqueue(0), 0);
    ASSERT_TRUE(fwh::drain_log());
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  for (const char* line : {"MQUEUE: snd_mqueue(5) fails\r\n", "MQUEUE: snd_mqueue(17) fails\r\n",
                           "MQUEUE: psnd_mqueue(0) fails\r\n", "MQUEUE: rcv_mqueue(-3) fails\r\n",
                           "MQUEUE: del_mqueue(99) fails\r\n"})
    EXPECT_NE(r.console.find(line), std::string::npos) << line;
}

TEST(Mqueue, DeletingAQueueReleasesItsWaiters) {
  run([] {
    static int q = cre_mqueue(1);
    static int result = 1;
    fwh::spawn(60, [] {
      W a;
      result = rcv_mqueue(q, &a, nullptr, nullptr);
    });
    dly_tsk(5);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(del_mqueue(q), 0);
    dly_tsk(1);
    EXPECT_EQ(result, -1);
  });
}

// A wait ended by the kernel (released, not by a message) leaves the queue's
// waiter counts as they were before it; the queue works on.
TEST(Mqueue, AReleasedWaiterIsNoLongerCountedAndTheQueueWorksOn) {
  run([] {
    static int q = cre_mqueue(1);
    ASSERT_GT(q, 0);
    static int result = 1;
    struct Waiter {
      const char* name;
      std::uint32_t mqueue_cb_t::*count;
      void (*wait)();
    };
    const Waiter waiters[] = {
        {"a receiver on the empty queue", &mqueue_cb_t::wait_rcv,
         [] {
           W a;
           result = rcv_mqueue(q, &a, nullptr, nullptr);
         }},
        {"a sender on the full queue", &mqueue_cb_t::wait_snd, [] { result = snd_mqueue(q, 2, 0, 0); }},
    };
    for (const Waiter& w : waiters) {
      SCOPED_TRACE(w.name);
      if (w.count == &mqueue_cb_t::wait_snd) {
        ASSERT_EQ(snd_mqueue(q, 1, 0, 0), 0);  // full
      }
      result = 1;
      ID task = fwh::spawn(60, w.wait);
      dly_tsk(5);
      EXPECT_EQ(mqueue_cb[q - 1].*w.count, 1u);
      ASSERT_EQ(rel_wai(task), E_OK);
      dly_tsk(1);
      EXPECT_EQ(result, -1);
      EXPECT_EQ(mqueue_cb[q - 1].*w.count, 0u);
    }

    W a = 0;
    ASSERT_EQ(rcv_mqueue(q, &a, nullptr, nullptr), 0);
    EXPECT_EQ(a, 1);
    ASSERT_EQ(snd_mqueue(q, 3, 0, 0), 0);
    ASSERT_EQ(rcv_mqueue(q, &a, nullptr, nullptr), 0);
    EXPECT_EQ(a, 3);
  });
}

// Two receivers wait; the first is released by the kernel and, before it
// runs again, a message arrives: the other receiver takes it, the released
// one fails, and neither stays counted.
TEST(Mqueue, AReleaseRacingAMessageLeavesTheOtherReceiverItsMessage) {
  fwh::Options o;
  o.body_pri = 20;  // the waiters run only when the body sleeps
  fwh::Run r = fwh::run_bare(kServices, [] {
    static int q = cre_mqueue(1);
    ASSERT_GT(q, 0);
    static int res[2] = {1, 1};
    static W got[2] = {0, 0};
    ID first = fwh::spawn(60, [] { res[0] = rcv_mqueue(q, &got[0], nullptr, nullptr); });
    fwh::spawn(70, [] { res[1] = rcv_mqueue(q, &got[1], nullptr, nullptr); });
    dly_tsk(5);
    ASSERT_EQ(mqueue_cb[q - 1].wait_rcv, 2u);
    ASSERT_EQ(rel_wai(first), E_OK);
    ASSERT_EQ(snd_mqueue(q, 5, 0, 0), 0);
    dly_tsk(5);
    EXPECT_EQ(res[0], -1);
    EXPECT_EQ(res[1], 0);
    EXPECT_EQ(got[1], 5);
    EXPECT_EQ(mqueue_cb[q - 1].wait_rcv, 0u);
    EXPECT_EQ(mqueue_cb[q - 1].count, 0u);
    // The queue serves the next receiver with the next message.
    static int res2 = 1;
    static W got2 = 0;
    fwh::spawn(60, [] { res2 = rcv_mqueue(q, &got2, nullptr, nullptr); });
    dly_tsk(5);
    ASSERT_EQ(snd_mqueue(q, 6, 0, 0), 0);
    dly_tsk(5);
    EXPECT_EQ(res2, 0);
    EXPECT_EQ(got2, 6);
    EXPECT_EQ(mqueue_cb[q - 1].wait_rcv, 0u);
  }, o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// An interrupt taken as a receiver lets go of the lock, just before it waits,
// wakes a task that deletes the queue and makes a new one in the same slot
// (the kernel would give it the same event flag id). The receiver still
// comes back failed, and it takes no wake-up meant for a receiver of the new
// queue.
TEST(Mqueue, AQueueRemadeBeforeItsReceiverWaitsDoesNotHoldItOrStealAWakeUp) {
  run([] {
    static int q = cre_mqueue(1);
    ASSERT_GT(q, 0);
    static const ID old_flag = mqueue_cb[q - 1].flag;
    static int q2 = 0;
    static ID deleter = fwh::spawn(10, [] {
      slp_tsk();
      EXPECT_EQ(del_mqueue(q), 0);
      q2 = cre_mqueue(1);
    });
    static int w_result = 1;
    fwh::spawn(40, [] {
      after_ms(1, [](VP_INT) { iwup_tsk(deleter); });
      loc_cpu();
      kit_cpu_step(3 * sim::kMs);  // the tick's interrupt is pending when the lock is let go
      W a;
      w_result = rcv_mqueue(q, &a, nullptr, nullptr);
    });
    dly_tsk(10);
    ASSERT_EQ(q2, q);
    EXPECT_NE(mqueue_cb[q2 - 1].flag, old_flag) << "the new queue shares a flag its old receiver may still wait on";
    EXPECT_EQ(w_result, -1) << "the receiver of the deleted queue still waits";
    static int r_result = 1;
    static W r_got = 0;
    fwh::spawn(80, [] { r_result = rcv_mqueue(q2, &r_got, nullptr, nullptr); });
    dly_tsk(5);
    ASSERT_EQ(snd_mqueue(q2, 7, 0, 0), 0);
    dly_tsk(5);
    EXPECT_EQ(r_result, 0) << "the new queue's receiver still waits with a message queued";
    EXPECT_EQ(r_got, 7);
  });
}


// Queues deleted under three receivers each, many times over: every
// receiver comes back failed, the deleted queue's flag is gone once they
// are all back, and queues can still be made (no flag is leaked).
TEST(Mqueue, QueuesDeletedUnderSeveralReceiversLeaveNoFlagBehind) {
  run([] {
    for (int round = 0; round < MQUEUE_MAX + 4; ++round) {  // three tasks a round: the kernel has ids for ~90
      SCOPED_TRACE("round " + std::to_string(round));
      static int q = 0;
      q = cre_mqueue(1);
      ASSERT_GT(q, 0);
      const ID flag = mqueue_cb[q - 1].flag;
      static int res[3];
      for (int i = 0; i < 3; ++i) res[i] = 1;
      fwh::spawn(60, [] { res[0] = rcv_mqueue(q, nullptr, nullptr, nullptr); });
      fwh::spawn(61, [] { res[1] = rcv_mqueue(q, nullptr, nullptr, nullptr); });
      fwh::spawn(62, [] { res[2] = rcv_mqueue(q, nullptr, nullptr, nullptr); });
      dly_tsk(5);
      ASSERT_EQ(mqueue_cb[q - 1].wait_rcv, 3u);
      ASSERT_EQ(del_mqueue(q), 0);
      dly_tsk(5);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(res[i], -1) << "receiver " << i;
      T_RFLG rf{};
      EXPECT_EQ(ref_flg(flag, &rf), E_NOEXS) << "the deleted queue's flag is still there";
      if (HasFailure()) return;
    }
  });
}

}  // namespace

namespace {

// The test harness's spawned tasks end in ext_tsk, which never returns:
// a function whose captures live on the heap must still be freed with the
// run, not left behind in the ended task's frame.
TEST(FwHarness, ASpawnedTasksFunctionIsFreedWithTheRun) {
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> seen = token;
  static bool ran = false;
  ran = false;
  {
    std::array<std::uint64_t, 16> big{};  // past std::function's inline storage
    big[3] = 3;
    run([token, big] {
      fwh::spawn(60, [token, big] { ran = *token == 7 && big[3] == 3; });
      dly_tsk(5);
    });
  }
  token.reset();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(seen.expired()) << "the spawned function's captures outlived the run";
}

}  // namespace
