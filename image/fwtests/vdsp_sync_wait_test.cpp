// The wait for the next VDSP frame on the booted firmware: the frame
// interrupt (line 2) masked, so no frame comes; the wait ends after its
// bound with 0 instead of holding the caller for ever.
#include <gtest/gtest.h>

#include "fw_harness.h"
#include "image/img_aaa.h"
#include "kernel/itron.h"
#include "sys/irq.h"

namespace {

TEST(ImgVdspSync, AFrameThatNeverComesEndsTheWaitAfterItsBound) {
  struct Seen {
    int result = 7;
    long ms = -1;
  };
  Seen first, second;
  fwh::Run r = fwh::boot([&] {
    irq_mask(2);
    dly_tsk(50);
    auto timed = [](Seen& s) {
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      s.result = img_wait_vdsp_sync();
      get_tim(&t1);
      s.ms = static_cast<long>(t1.ltime - t0.ltime);
    };
    timed(first);
    dly_tsk(10);
    timed(second);
    irq_unmask(2);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (const Seen* s : {&first, &second}) {
    EXPECT_EQ(s->result, 0);
    EXPECT_GE(s->ms, IMG_VDSP_SYNC_MAX_MS);
    EXPECT_LT(s->ms, IMG_VDSP_SYNC_MAX_MS + 10);
  }
}

}  // namespace
