// The middleware's forwards to the HMI queue and timers, on virtual time.
#include <gtest/gtest.h>

#include "fw_harness.h"
#include "mw/util.h"
#include "sys/hmi.h"

namespace {

SYSTIM now() {
  SYSTIM t{};
  get_tim(&t);
  return t;
}

TEST(MwMsg, TimerIdIsTheHmiSlotAndReceiveForwardsTheQueue) {
  fwh::Run r = fwh::run_bare(fwh::kAll, [] {
    ASSERT_EQ(mw_timer_create(3, 100), 0);
    EXPECT_EQ(hmi_queue.timer[3].in_use, 1u);
    const UW t0 = now().ltime;
    std::uint32_t m = 0;
    for (int i = 1; i <= 2; ++i) {
      ASSERT_EQ(mw_rcv_msg(&m), E_OK);
      EXPECT_EQ(m, 0x000a0003u);
      EXPECT_EQ(now().ltime - t0, 100u * static_cast<UW>(i));
    }
    EXPECT_EQ(mw_timer_delete(3), 0);
    EXPECT_EQ(hmi_queue.timer[3].in_use, 0u);
    EXPECT_EQ(mw_timer_create(8, 100), -1);  // no such slot
    ASSERT_EQ(hmi_send_msg(0xfffe000cu), E_OK);
    ASSERT_EQ(mw_rcv_msg(&m), E_OK);
    EXPECT_EQ(m, 0xfffe000cu);  // nothing from the deleted timer came first
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
