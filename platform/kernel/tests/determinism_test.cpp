// The same program gives the same run, event for event.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

ID g_q, g_sem, g_flg, g_mtx;

void producer_cyc(VP_INT) { ipsnd_dtq(g_q, 1); }

std::string busy_run() {
  std::string trace;
  kt::Options opt;
  opt.until = 2 * sim::kSec;
  kt::run(
      [&trace] {
        // The sink gets every traced event as one line. The newline keeps the boundaries between
        // events part of the comparison.
        sim::world().trace().enable(sim::kTraceAll, [&trace](std::string_view l) {
          trace.append(l);
          trace.push_back('\n');
        });
        T_CDTQ q{TA_TFIFO, 8, nullptr};
        g_q = acre_dtq(&q);
        T_CSEM s{TA_TPRI, 0, 10};
        g_sem = acre_sem(&s);
        T_CFLG f{TA_WMUL | TA_CLR, 0};
        g_flg = acre_flg(&f);
        T_CMTX m{TA_INHERIT, 0};
        g_mtx = acre_mtx(&m);
        T_CCYC c{TA_STA, 0, producer_cyc, 7, 1};
        acre_cyc(&c);
        // Priorities run from 20 to 22, two tasks on each, and receive time-outs from 5 to 10, so
        // equal priorities, time-outs and mutex contention all mix.
        for (int i = 0; i < 6; ++i) {
          kt::spawn(20 + i % 3, [i] {
            for (int n = 0; n < 200; ++n) {
              VP_INT v;
              if (trcv_dtq(g_q, &v, 5 + i) == E_OK) sig_sem(g_sem);
              loc_mtx(g_mtx);
              SYSTIM t;
              get_tim(&t);
              unl_mtx(g_mtx);
              // Task i sets bit i, which together makes the 0x3f awaited below. When n % 7 is 6,
              // no task sets a bit.
              if (n % 7 == i) set_flg(g_flg, 1u << i);
              if (n % 11 == 0) dly_tsk(static_cast<RELTIM>(i));
            }
          });
        }
        kt::spawn(15, [] {
          // Never returns; the time limit of 2 s ends the run.
          for (;;) {
            FLGPTN p;
            twai_flg(g_flg, 0x3f, TWF_ORW, &p, 13);
            twai_sem(g_sem, 3);
          }
        });
        dly_tsk(1500);
        kt::note("stats");
      },
      opt);
  return trace;
}

TEST(Determinism, TwoRunsGiveByteIdenticalTraces) {
  std::string a = busy_run();
  std::string b = busy_run();
  // Two empty traces would also be equal, so the run must first prove that it recorded something.
  EXPECT_GT(a.size(), 10000u);
  EXPECT_EQ(a, b);
}

}  // namespace
