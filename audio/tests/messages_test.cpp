// Audio messages: handler-context senders and the return of messages to
// their pools.
#include <gtest/gtest.h>

#include "audio/audio.h"
#include "fw_harness.h"

namespace {

fwh::Run run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, [&body] {
    audio_reset();
    ASSERT_EQ(audio_tasks_init(), 0);
    body();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

struct Burst {
  ID queue;
  std::uint16_t code;
  int count;
  int done;
};

// A cyclic handler that posts `count` messages in one go, as a clock
// callback posts several completions in one tick.
void burst_handler(VP_INT exinf) {
  auto* b = reinterpret_cast<Burst*>(exinf);
  if (b->done) return;
  b->done = 1;
  for (int i = 0; i < b->count; ++i) audio_isend_msg_out(b->queue, b->code, static_cast<std::uint32_t>(i + 3), 0);
}

ID start_burst(Burst* b) {
  T_CCYC c{TA_HLNG | TA_STA, reinterpret_cast<VP_INT>(b), burst_handler, 10, 0};
  ER_ID id = acre_cyc(&c);
  EXPECT_GT(id, 0);
  return id;
}

TEST(AudioMessages, HandlerMessagesPostedInOneTickKeepTheirOwnArguments) {
  run([] {
    T_CDTQ q{TA_TFIFO, 16, nullptr};
    ID dtq = acre_dtq(&q);
    ASSERT_GT(dtq, 0);
    for (int count : {2, 16}) {
      Burst b{dtq, 0x5400, count, 0};
      ID cyc = start_burst(&b);
      for (int i = 0; i < count; ++i) {
        audio_msg_t* m = nullptr;
        ASSERT_EQ(dtq_rcv_msg(dtq, &m), 0);
        EXPECT_EQ(m->code, 0x5400);
        EXPECT_EQ(m->param1, static_cast<std::uint32_t>(i + 3)) << "message " << i << " of " << count;
        EXPECT_TRUE(audio_msg_is_static(m));
      }
      stp_cyc(cyc);
      del_cyc(cyc);
    }
  });
}

TEST(AudioMessages, EveryMessageGoesBackWhereItCameFrom) {
  run([] {
    for (int slot : {AUDIO_T_AIN, AUDIO_T_AOUT, AUDIO_T_ADEC}) {
      const audio_module_ids_t* id = audio_module_ids(slot);
      T_RMPL before{};
      ASSERT_EQ(ref_mpl(id->msg_pool, &before), E_OK);
      // Far more task messages than the pool holds, with the codes of
      // handler messages among them: each is released after its turn.
      for (int i = 0; i < 600; ++i) {
        std::uint16_t code = i % 3 == 0 ? 0x5300 : i % 3 == 1 ? 0x6000 : 0x0300;
        ASSERT_EQ(audio_send_msg(id->cmd_queue, id->msg_pool, code, 0, 0), 0) << slot << " " << i;
        if (i % 32 == 31) dly_tsk(1);
      }
      // Handler messages never enter a pool.
      Burst b{id->cmd_queue, 0x6000, 16, 0};
      ID cyc = start_burst(&b);
      dly_tsk(30);
      stp_cyc(cyc);
      del_cyc(cyc);
      T_RMPL after{};
      ASSERT_EQ(ref_mpl(id->msg_pool, &after), E_OK);
      EXPECT_EQ(after.fmplsz, before.fmplsz) << slot;
    }
  });
}

}  // namespace
