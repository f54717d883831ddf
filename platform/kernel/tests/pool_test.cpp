// Fixed-size and variable-size memory pools.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "kernel/pool_watch.h"

using kt::note;

namespace {

TEST(VariablePool, RefReportsTotalAndLargestFreeBlock) {
  kt::run([] {
    static char area[4096] __attribute__((aligned(16)));
    T_CMPL c{TA_TFIFO, sizeof area, area};
    ID p = acre_mpl(&c);
    ASSERT_GT(p, 0);
    T_RMPL r;
    ref_mpl(p, &r);
    EXPECT_EQ(r.fmplsz, 4096u);
    EXPECT_EQ(r.fblksz, 4096u);
    VP a, b, d;
    ASSERT_EQ(pget_mpl(p, 1000, &a), E_OK);  // rounded to 1008
    ASSERT_EQ(pget_mpl(p, 1000, &b), E_OK);
    ASSERT_EQ(pget_mpl(p, 1000, &d), E_OK);
    EXPECT_GE(static_cast<char*>(a), area);
    EXPECT_LE(static_cast<char*>(d) + 1000, area + sizeof area);
    std::memset(b, 0x5a, 1000);
    ASSERT_EQ(rel_mpl(p, a), E_OK);
    ASSERT_EQ(rel_mpl(p, d), E_OK);
    ref_mpl(p, &r);
    // Free: the first block (1008) and the tail after b (4096 - 2016).
    EXPECT_EQ(r.fmplsz, 4096u - 1008u);
    EXPECT_EQ(r.fblksz, 4096u - 2016u);
    EXPECT_EQ(rel_mpl(p, b), E_OK);
    ref_mpl(p, &r);
    EXPECT_EQ(r.fblksz, 4096u) << "released neighbours merge";
    EXPECT_EQ(rel_mpl(p, b), E_PAR) << "double release";
    EXPECT_EQ(rel_mpl(p, area + 8), E_PAR);
    EXPECT_EQ(pget_mpl(p, 5000, &a), E_PAR) << "larger than the pool";
    EXPECT_EQ(pget_mpl(p, 0, &a), E_PAR);
  });
}

TEST(VariablePool, WaitersAreServedInOrderOnRelease) {
  kt::run([] {
    T_CMPL c{TA_TFIFO, 1024, nullptr};
    ID p = acre_mpl(&c);
    VP big;
    ASSERT_EQ(pget_mpl(p, 1024, &big), E_OK);
    kt::spawn(5, [p] {
      VP b;
      note("w1=%d", get_mpl(p, 512, &b));
    });
    kt::spawn(6, [p] {
      VP b;
      note("w2=%d", tget_mpl(p, 512, &b, 20));
    });
    kt::spawn(7, [p] {
      VP b;
      note("w3=%d", tget_mpl(p, 512, &b, 20));
    });
    note("release");
    rel_mpl(p, big);
    dly_tsk(30);
  });
  EXPECT_EQ(kt::joined(), "release w1=0 w2=0 w3=-50");
}

// The pool watch sees every take with the task it went to (a waiter served
// by a release gets its own id, not the releaser's) and every release, on
// its pool; nothing once it is removed.
TEST(VariablePool, WatchSeesEachTakeByItsTaskAndEachRelease) {
  static std::vector<std::string> seen;
  seen.clear();
  kt::run([] {
    T_CMPL c{TA_TFIFO, 1024, nullptr};
    ID p = acre_mpl(&c);
    ASSERT_GT(p, 0);
    ID self = 0;
    get_tid(&self);
    kit_set_mpl_watch([](ID mpl, ID tsk, UINT size, bool take) {
      seen.push_back(std::string(take ? "take" : "rel") + " " + std::to_string(mpl) + " " + std::to_string(tsk) +
                     " " + std::to_string(size));
    });
    VP big = nullptr;
    ASSERT_EQ(pget_mpl(p, 1024, &big), E_OK);
    VP none = nullptr;
    EXPECT_EQ(pget_mpl(p, 16, &none), E_TMOUT);  // a failed take is not one
    ID waiter = 0;
    kt::spawn(5, [p, &waiter] {
      get_tid(&waiter);
      VP b = nullptr;
      get_mpl(p, 512, &b);
      rel_mpl(p, b);
    });
    dly_tsk(1);
    rel_mpl(p, big);
    dly_tsk(5);
    kit_set_mpl_watch(nullptr);
    VP after = nullptr;
    ASSERT_EQ(pget_mpl(p, 16, &after), E_OK);
    const std::string P = std::to_string(p), me = std::to_string(self), w = std::to_string(waiter);
    EXPECT_EQ(seen, (std::vector<std::string>{"take " + P + " " + me + " 1024", "rel " + P + " " + me + " 1024",
                                              "take " + P + " " + w + " 512", "rel " + P + " " + w + " 512"}));
  });
}

// A 1024-byte pool of which the first 512 bytes are taken (*held).
ID half_held_pool(ATR atr, VP* held) {
  T_CMPL cm{atr, 1024, nullptr};
  ID p = acre_mpl(&cm);
  EXPECT_GT(p, 0);
  EXPECT_EQ(pget_mpl(p, 512, held), E_OK);
  return p;
}

// A waiter at the head of the queue leaves without a block (time-out,
// forced release, termination, or a more urgent waiter behind it): the next
// waiter whose request fits is served at once, not at the next release.
struct HeadLeaves {
  const char* name;
  TMO head_tmo;
  std::function<void(ID head, ID next)> leave;  // run by main at +5 ms
  const char* want;
};

void PrintTo(const HeadLeaves& c, std::ostream* os) { *os << c.name; }

class VariablePoolQueue : public ::testing::TestWithParam<HeadLeaves> {};

TEST_P(VariablePoolQueue, NextWaiterIsServedWhenTheHeadLeaves) {
  const HeadLeaves& c = GetParam();
  kt::run([&c] {
    VP held;
    ID p = half_held_pool(TA_TPRI, &held);
    std::uint64_t t0 = kt::now_ms();
    ID head = kt::spawn(5, [p, &c] {
      VP b;
      note("head=%d", tget_mpl(p, 1024, &b, c.head_tmo));
    });
    ID next = kt::spawn(6, [p, t0] {
      VP b;
      ER e = get_mpl(p, 256, &b);
      note("next=%d at +%llu", e, static_cast<unsigned long long>(kt::now_ms() - t0));
      rel_mpl(p, b);
    });
    dly_tsk(5);
    c.leave(head, next);
    dly_tsk(20);
    rel_mpl(p, held);
  });
  EXPECT_EQ(kt::joined(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, VariablePoolQueue,
    ::testing::Values(
        HeadLeaves{"time_out", 5, [](ID, ID) {}, "head=-50 next=0 at +5"},
        HeadLeaves{"forced_release", TMO_FEVR, [](ID head, ID) { rel_wai(head); }, "head=-49 next=0 at +5"},
        HeadLeaves{"termination", TMO_FEVR, [](ID head, ID) { ter_tsk(head); }, "next=0 at +5"},
        HeadLeaves{"overtaken_by_priority", TMO_FEVR, [](ID, ID next) { chg_pri(next, 4); }, "next=0 at +5 head=0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Half of the pool is held and a task of priority 6 waits for all of it; a
// newcomer then asks for a block that fits. It is served at once only where
// it becomes the head of the queue (a more urgent task, TA_TPRI).
struct Newcomer {
  const char* name;
  ATR atr;
  PRI pri;
  TMO tmo;
  const char* want;
};

void PrintTo(const Newcomer& c, std::ostream* os) { *os << c.name; }

class VariablePoolNewcomer : public ::testing::TestWithParam<Newcomer> {};

TEST_P(VariablePoolNewcomer, IsServedWhenItBecomesTheHeadAndFits) {
  const Newcomer& c = GetParam();
  kt::run([&c] {
    VP held;
    ID p = half_held_pool(c.atr, &held);
    kt::spawn(6, [p] {
      VP b;
      note("head=%d", get_mpl(p, 1024, &b));
      rel_mpl(p, b);
    });
    kt::spawn(c.pri, [p, &c] {
      VP b;
      ER e = tget_mpl(p, 256, &b, c.tmo);
      note("newcomer=%d", e);
      if (e == E_OK) rel_mpl(p, b);
    });
    dly_tsk(20);
    rel_mpl(p, held);
  });
  EXPECT_EQ(kt::joined(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, VariablePoolNewcomer,
    ::testing::Values(Newcomer{"priority_more_urgent", TA_TPRI, 5, 10, "newcomer=0 head=0"},
                      Newcomer{"priority_more_urgent_polling", TA_TPRI, 5, TMO_POL, "newcomer=0 head=0"},
                      Newcomer{"priority_equal_queues_behind", TA_TPRI, 6, 10, "newcomer=-50 head=0"},
                      Newcomer{"priority_less_urgent_queues_behind", TA_TPRI, 7, 10, "newcomer=-50 head=0"},
                      Newcomer{"fifo_more_urgent_queues_behind", TA_TFIFO, 5, 10, "newcomer=-50 head=0"},
                      Newcomer{"fifo_more_urgent_polling", TA_TFIFO, 5, TMO_POL, "newcomer=-50 head=0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FixedPool, BlocksTimeOutsAndMisuse) {
  kt::run([] {
    T_CMPF c{TA_TFIFO, 3, 24, nullptr};
    ID p = acre_mpf(&c);
    std::vector<VP> got;
    for (int i = 0; i < 3; ++i) {
      VP b;
      ASSERT_EQ(pget_mpf(p, &b), E_OK);
      got.push_back(b);
    }
    VP b;
    EXPECT_EQ(pget_mpf(p, &b), E_TMOUT);
    EXPECT_EQ(tget_mpf(p, &b, 5), E_TMOUT);
    T_RMPF r;
    ref_mpf(p, &r);
    EXPECT_EQ(r.fblkcnt, 0u);
    EXPECT_EQ(rel_mpf(p, static_cast<char*>(got[0]) + 1), E_PAR);
    EXPECT_EQ(rel_mpf(p, got[1]), E_OK);
    EXPECT_EQ(rel_mpf(p, got[1]), E_PAR);
    ref_mpf(p, &r);
    EXPECT_EQ(r.fblkcnt, 1u);
    T_CMPF bad{TA_TFIFO, 0, 24, nullptr};
    EXPECT_EQ(acre_mpf(&bad), E_PAR);
  });
}

// The areas are the board's memory: once a run ends the board writes there
// (boot tags for the next start) and must not meet the free blocks' poison.
TEST(Pools, AreasAreTheOwnersAgainWhenTheRunEnds) {
  static char area[2048] __attribute__((aligned(16)));
  kt::run([] {
    T_CMPF f{TA_TFIFO, 4, 64, area};
    T_CMPL v{TA_TFIFO, 1024, area + 1024};
    ID pf = acre_mpf(&f), pv = acre_mpl(&v);
    ASSERT_GT(pf, 0);
    ASSERT_GT(pv, 0);
    VP b;
    ASSERT_EQ(pget_mpf(pf, &b), E_OK);
    ASSERT_EQ(pget_mpl(pv, 100, &b), E_OK);
  });
  std::memset(area, 0x5a, sizeof area);  // AddressSanitizer stops here while free blocks stay poisoned
  EXPECT_EQ(area[sizeof area - 1], 0x5a);
}

TEST(Pools, ExhaustedIdsAnswerNoid) {
  kt::run([] {
    T_CMPL c{TA_TFIFO, 256, nullptr};
    for (int i = 0; i < KIT_MAX_MPL; ++i) ASSERT_GT(acre_mpl(&c), 0);
    EXPECT_EQ(acre_mpl(&c), E_NOID);
    EXPECT_EQ(cre_mpl(3, &c), E_OBJ);
    EXPECT_EQ(cre_mpl(KIT_MAX_MPL + 1, &c), E_ID);
  });
}

}  // namespace
