// Audio clock objects on the kernel's cyclic handlers and pool 1.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/audio_clk.h"
#include "dsp_util.h"
#include "sys/memmap.h"

namespace {

using dsptest::log;
using dsptest::run_plain;

// Shared by the tests through count(), so a test that reads it sets it to 0 before creating its
// clock.
int g_ticks = 0;
// Ticks that arrive while active is 0 are not counted, so a steady g_ticks alone does not show
// that the kernel handler stopped.
void count(audio_clk_obj_t* o) {
  if (o->active) ++g_ticks;
}

// Total free bytes of pool 1; equal values before and after a sequence show that it gave back what
// it took.
SIZE pool_free() {
  T_RMPL r{};
  ref_mpl(HEAP_MPLID, &r);
  return r.fmplsz;
}

TEST(AudioClk, CreateStartsTheClockAndStopStartGateIt) {
  auto r = run_plain([] {
    g_ticks = 0;
    audio_clk_obj_t* o = nullptr;
    ASSERT_EQ(create_audio_clk_obj(HEAP_MPLID, 10, count, &o), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->active, 1u) << "running when create returns";
    EXPECT_EQ(o->period, 10u);
    EXPECT_EQ(o->pool, HEAP_MPLID);
    EXPECT_EQ(o->user1 | o->user2, 0u);
    dly_tsk(100);
    // 100 ms at a period of 10 ms is ten ticks; one either way allows for where the delay falls
    // between ticks.
    EXPECT_GE(g_ticks, 9);
    EXPECT_LE(g_ticks, 11);
    EXPECT_EQ(o->stop(o), E_OK);
    EXPECT_EQ(o->active, 0u);
    int at_stop = g_ticks;
    dly_tsk(50);
    EXPECT_EQ(g_ticks, at_stop);
    EXPECT_EQ(o->stop(o), stp_cyc(o->cyc_id)) << "a second stop answers the kernel's result";
    EXPECT_EQ(o->active, 0u);
    EXPECT_EQ(o->start(o), 0);
    dly_tsk(50);
    EXPECT_GT(g_ticks, at_stop);

    // No handler: it ticks and does nothing.
    audio_clk_obj_t* idle = nullptr;
    // With a period of 200, the 450 ms delay below spans two expiries, so the null handler case is
    // really exercised.
    ASSERT_EQ(create_audio_clk_obj(HEAP_MPLID, 200, nullptr, &idle), 0);
    T_RCYC rc{};
    ASSERT_EQ(ref_cyc(idle->cyc_id, &rc), E_OK);
    EXPECT_EQ(rc.cycstat, TCYC_STA);
    dly_tsk(450);
    EXPECT_EQ(delete_audio_clk_obj(idle), E_OK);
    EXPECT_EQ(delete_audio_clk_obj(o), E_OK);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(AudioClk, DeleteStopsFirstAndKeepsTheObjectWhenTheKernelRefuses) {
  auto r = run_plain([] {
    g_ticks = 0;
    SIZE before = pool_free();
    audio_clk_obj_t* o = nullptr;
    ASSERT_EQ(create_audio_clk_obj(HEAP_MPLID, 10, count, &o), 0);
    // Copied out because the delete frees the object, and the identifier is still needed to query
    // the kernel.
    ID cyc = o->cyc_id;
    EXPECT_EQ(delete_audio_clk_obj(o), E_OK);
    EXPECT_EQ(pool_free(), before);
    T_RCYC rc{};
    EXPECT_EQ(ref_cyc(cyc, &rc), E_NOEXS) << "the cyclic handler is deleted";
    int at_delete = g_ticks;
    dly_tsk(50);
    EXPECT_EQ(g_ticks, at_delete);

    // A handler that is already gone: the stop fails, the object stays.
    ASSERT_EQ(create_audio_clk_obj(HEAP_MPLID, 10, count, &o), 0);
    SIZE with_obj = pool_free();
    // Deletes the handler behind the object's back, so the E_NOEXS below comes from the kernel and
    // the block must stay allocated.
    del_cyc(o->cyc_id);
    EXPECT_EQ(delete_audio_clk_obj(o), E_NOEXS);
    EXPECT_EQ(pool_free(), with_obj) << "object kept";

    // A pool that refuses the block.
    ASSERT_EQ(create_audio_clk_obj(HEAP_MPLID, 10, count, &o), 0);
    o->pool = 99;
    EXPECT_EQ(delete_audio_clk_obj(o), -1);
    EXPECT_NE(log().find("delete_audio_clk_obj:: Can not free memory"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(AudioClk, FailedCreationsLeaveNothingBehind) {
  auto r = run_plain([] {
    // A pool without room.
    T_CMPL cm{TA_TFIFO, 16, nullptr};
    // The pool is 16 bytes and the next request takes all 16, which leaves nothing for the clock
    // object.
    ER_ID tiny = acre_mpl(&cm);
    ASSERT_GT(tiny, 0);
    VP fill = nullptr;
    ASSERT_EQ(pget_mpl(tiny, 16, &fill), E_OK);
    // Starts as a non-null marker, so the null check further down proves that a failed create
    // cleared it.
    audio_clk_obj_t* o = reinterpret_cast<audio_clk_obj_t*>(1);
    EXPECT_EQ(create_audio_clk_obj(tiny, 10, count, &o), -1);
    EXPECT_NE(log().find("create_audio_clk_obj:: Can not allocate memory"), std::string::npos);

    // Every cyclic-handler identifier taken.
    std::vector<ID> taken;
    for (;;) {
      // Created without TA_STA, these handlers only occupy identifiers and never run.
      T_CCYC cc{TA_HLNG, 0, [](VP_INT) {}, 1000, 0};
      ER_ID id = acre_cyc(&cc);
      if (id < 0) {
        EXPECT_EQ(id, E_NOID);
        break;
      }
      taken.push_back(id);
    }
    // Measured after the identifiers are used up, so only the failing create can change the
    // figure.
    SIZE before = pool_free();
    EXPECT_EQ(create_audio_clk_obj(HEAP_MPLID, 10, count, &o), E_NOID);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(pool_free(), before) << "the block went back to its pool";
    for (ID id : taken) del_cyc(id);
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace
