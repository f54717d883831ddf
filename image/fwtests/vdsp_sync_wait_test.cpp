// The wait for the next VDSP frame on the booted firmware: the frame
// interrupt (line 2) masked, so no frame comes; the wait ends after its
// bound with 0 instead of holding the caller for ever.
#include <gtest/gtest.h>

#include <string>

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

namespace {

// With the frames running: a wait granted, then a second one 3 ms later
// answers 0 at once with "**** skip one VDSP ***** time:%d" (the time of
// the call); the skipped call counts as the last one, so a third 3 ms
// after it is skipped as well.
TEST(ImgVdspSync, AWaitWithinFiveMsOfTheLastIsSkippedAtOnceWithItsMessage) {
  int granted = 0, second = 7, third = 7;
  long second_ms = -1;
  UW second_at = 0, third_at = 0;
  fwh::Run r = fwh::boot([&] {
    dly_tsk(300);
    // The image manager's task waits as well: a call within 5 ms of its
    // grant is skipped; the next frame's is not.
    for (int i = 0; i < 5 && granted != 1; ++i) {
      granted = img_wait_vdsp_sync();
      if (granted != 1) dly_tsk(10);
    }
    dly_tsk(3);
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    second = img_wait_vdsp_sync();
    get_tim(&t1);
    second_at = t0.ltime;
    second_ms = static_cast<long>(t1.ltime - t0.ltime);
    dly_tsk(3);
    get_tim(&t0);
    third = img_wait_vdsp_sync();
    third_at = t0.ltime;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(granted, 1) << "no frame released the wait";
  EXPECT_EQ(second, 0);
  EXPECT_LT(second_ms, 1) << "a skipped wait does not wait";
  EXPECT_EQ(third, 0);
  const auto printed_at = [&r](UW ms) {
    for (UW t : {ms, ms + 1})
      if (r.console.find("**** skip one VDSP ***** time:" + std::to_string(t)) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(printed_at(second_at)) << second_at;
  EXPECT_TRUE(printed_at(third_at)) << third_at;
}

}  // namespace
