// System time, time-outs, cyclic and alarm handlers.
#include <gtest/gtest.h>

#include "harness.h"

using kt::note;

namespace {

// Checks that waits, cyclic handlers and alarms end or fire at the exact millisecond. Each run
// reads kt::now_ms at its start and compares later readings, or the firings recorded in g_fired,
// with offsets from it. Cyclic and alarm handlers share one handler function and are told apart by
// their exinf. g_fired outlives a run, so it must be cleared before each run that uses it.
TEST(Time, TimeOutsExpireAtTheExactMillisecond) {
  for (TMO tmo : {1, 7, 50, 1000}) {
    kt::run([tmo] {
      T_CSEM cs{TA_TFIFO, 0, 1};
      ID sem = acre_sem(&cs);
      T_CFLG cf{TA_WSGL, 0};
      ID flg = acre_flg(&cf);
      T_CDTQ cd{TA_TFIFO, 1, nullptr};
      ID dtq = acre_dtq(&cd);
      ID empty = acre_dtq(&cd);
      T_CMTX cm{TA_TFIFO, 0};
      ID mtx = acre_mtx(&cm);
      // Priority 5 lets this task take the mutex before main goes on. It then sleeps while holding
      // it, so tloc_mtx can only time out.
      kt::spawn(5, [mtx] {
        loc_mtx(mtx);
        slp_tsk();
      });
      psnd_dtq(dtq, 0);  // full, so a sender waits
      struct Wait {
        const char* name;
        std::function<ER()> call;
      } waits[] = {
          {"twai_sem", [&] { return twai_sem(sem, tmo); }},
          {"twai_flg", [&] { FLGPTN p; return twai_flg(flg, 1, TWF_ORW, &p, tmo); }},
          {"trcv_dtq", [&] { VP_INT v; return trcv_dtq(empty, &v, tmo); }},
          {"tsnd_dtq", [&] { return tsnd_dtq(dtq, 1, tmo); }},
          {"tloc_mtx", [&] { return tloc_mtx(mtx, tmo); }},
          {"tslp_tsk", [&] { return tslp_tsk(tmo); }},
      };
      for (auto& w : waits) {
        std::uint64_t t0 = kt::now_ms();
        EXPECT_EQ(w.call(), E_TMOUT) << w.name;
        // Demands equality: an expiry one tick early or late fails.
        EXPECT_EQ(kt::now_ms() - t0, static_cast<std::uint64_t>(tmo)) << w.name << " tmo " << tmo;
      }
      std::uint64_t t0 = kt::now_ms();
      // For dly_tsk the end of the time is the normal result, so it answers E_OK and not E_TMOUT.
      EXPECT_EQ(dly_tsk(static_cast<RELTIM>(tmo)), E_OK);
      EXPECT_EQ(kt::now_ms() - t0, static_cast<std::uint64_t>(tmo)) << "dly_tsk";
    });
  }
}

TEST(Time, PollingAndForeverAreNotTimeOuts) {
  kt::run([] {
    T_CSEM cs{TA_TFIFO, 0, 1};
    ID sem = acre_sem(&cs);
    std::uint64_t t0 = kt::now_ms();
    // Polling gives the same code as an expired wait, but the clock must not move.
    EXPECT_EQ(twai_sem(sem, TMO_POL), E_TMOUT);
    EXPECT_EQ(kt::now_ms(), t0);
    EXPECT_EQ(twai_sem(sem, -7), E_PAR);
    kt::spawn(20, [sem] {
      dly_tsk(300);
      sig_sem(sem);
    });
    EXPECT_EQ(twai_sem(sem, TMO_FEVR), E_OK);
    // Counted from t0, so the poll and the refused call must have taken no time.
    EXPECT_EQ(kt::now_ms() - t0, 300u);
  });
}

TEST(Time, GetTimAdvancesSoBusyWaitsEnd) {
  kt::run([] {
    SYSTIM a, b;
    get_tim(&a);
    // The loop ends only because get_tim itself moves the time on; nothing else in it waits.
    do get_tim(&b);
    while (b.ltime - a.ltime < 3);
    note("waited");
    SYSTIM set{0, 1000000};
    set_tim(&set);
    get_tim(&b);
    // At least, not exactly, since reading the time may advance it.
    EXPECT_GE(b.ltime, 1000000u);
  });
  EXPECT_EQ(kt::joined(), "waited");
}

std::vector<std::uint64_t> g_fired;
void cyc_handler(VP_INT exinf) {
  EXPECT_EQ(sns_ctx(), TRUE);
  // Packs time and exinf into one number: exinf 3 at 27 ms gives 273. exinf must stay below 10 to
  // remain readable.
  g_fired.push_back(kt::now_ms() * 10 + static_cast<std::uint64_t>(exinf));
}

TEST(Cyclic, PhasePeriodStartAndStop) {
  g_fired.clear();
  kt::run([] {
    std::uint64_t t0 = kt::now_ms();
    T_CCYC c{TA_STA, 1, cyc_handler, 10, 3};
    ID cyc = acre_cyc(&c);
    ASSERT_GT(cyc, 0);
    dly_tsk(25);  // fires at +3, +13, +23
    EXPECT_EQ(stp_cyc(cyc), E_OK);
    dly_tsk(20);
    T_RCYC r;
    ref_cyc(cyc, &r);
    EXPECT_EQ(r.cycstat, TCYC_STP);
    EXPECT_EQ(sta_cyc(cyc), E_OK);  // without TA_PHS: next one a period from now (+55)
    // Ends at +57, after the firing at +55 and before one at +65 could come.
    dly_tsk(12);
    del_cyc(cyc);
    // A deleted handler that still fired would add an entry here.
    dly_tsk(30);
    std::vector<std::uint64_t> want;
    for (std::uint64_t at : {3u, 13u, 23u, 55u}) want.push_back((t0 + at) * 10 + 1);
    EXPECT_EQ(g_fired, want);
  });
}

TEST(Cyclic, KeepPhaseWhileStopped) {
  g_fired.clear();
  kt::run([] {
    std::uint64_t t0 = kt::now_ms();
    T_CCYC c{TA_PHS, 2, cyc_handler, 10, 5};  // created stopped, phase kept
    ID cyc = acre_cyc(&c);
    dly_tsk(12);
    // At +12 the firing of +5 has passed unseen. The next is +15, not +22, as the phase is kept
    // while stopped.
    sta_cyc(cyc);  // the grid of +5, +15, +25 ... holds
    dly_tsk(20);
    // Stopped at +32, before +35 is due.
    stp_cyc(cyc);
    std::vector<std::uint64_t> want;
    for (std::uint64_t at : {15u, 25u}) want.push_back((t0 + at) * 10 + 2);
    EXPECT_EQ(g_fired, want);
    T_CCYC bad{TA_STA, 0, cyc_handler, 0, 0};
    EXPECT_EQ(acre_cyc(&bad), E_PAR);
    T_CCYC bad_atr{0x40, 0, cyc_handler, 10, 0};
    EXPECT_EQ(acre_cyc(&bad_atr), E_RSATR);
  });
}

// A cyclic handler's next firing is set when it fires: a time event due at
// the same tick fires before it when armed earlier, after it when later.
TEST(Cyclic, SharesATickWithAnAlarmInTheOrderTheyWereArmed) {
  const struct {
    RELTIM arm_at, alarm_in;  // the alarm is armed at +arm_at, due at +20
    bool alarm_first;
  } cases[] = {{5, 15, true}, {12, 8, false}};
  // The cyclic handler arms its +20 firing at +10. An alarm armed at +5 for 15 ms is older and
  // goes first; one armed at +12 for 8 ms is newer and goes second.
  for (const auto& c : cases) {
    g_fired.clear();
    kt::run([&c] {
      std::uint64_t t0 = kt::now_ms();
      T_CCYC cc{TA_STA, 1, cyc_handler, 10, 10};  // +10, +20, ...
      ID cyc = acre_cyc(&cc);
      T_CALM ca{TA_HLNG, 3, cyc_handler};
      ID alm = acre_alm(&ca);
      dly_tsk(c.arm_at);
      sta_alm(alm, c.alarm_in);
      // Ends at +25 in both cases, past the shared tick and before the cyclic firing at +30.
      dly_tsk(25 - c.arm_at);
      stp_cyc(cyc);
      const std::uint64_t cyc20 = (t0 + 20) * 10 + 1, alm20 = (t0 + 20) * 10 + 3;
      std::vector<std::uint64_t> want{(t0 + 10) * 10 + 1};
      if (c.alarm_first) want.insert(want.end(), {alm20, cyc20});
      else want.insert(want.end(), {cyc20, alm20});
      EXPECT_EQ(g_fired, want) << "armed at +" << c.arm_at;
    });
  }
}

TEST(Alarm, FiresOnceAndCanBeStopped) {
  g_fired.clear();
  kt::run([] {
    std::uint64_t t0 = kt::now_ms();
    T_CALM c{TA_HLNG, 3, cyc_handler};
    ID a = acre_alm(&c);
    sta_alm(a, 7);
    dly_tsk(20);
    // An alarm that has fired can be started again; stopping it before its 5 ms are over must
    // leave only the entry for +7.
    sta_alm(a, 5);
    stp_alm(a);
    dly_tsk(20);
    EXPECT_EQ(g_fired, std::vector<std::uint64_t>{(t0 + 7) * 10 + 3});
  });
}

}  // namespace
