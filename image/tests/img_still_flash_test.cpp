// The flash of a still on a bare board with the strobe wired to GPIO 9:
// the "MYFLASH task" holds the line high for the pulse length setting, in
// virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "fw_harness.h"
#include "preflash_board.h"
#include "image/img_still.h"
#include "kernel/itron.h"
#include "sim/sim.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kHmi;

}  // namespace

// The setting 0xff (the initial one) is a 3 ms pulse; any other value is
// the pulse in ms (on the kernel's 1 ms tick).
TEST(ImgStillFlash, ThePulseLastsThreeMsForTheSettingFFElseTheSettingInMs) {
  struct Case {
    const char* name;
    bool set;
    UB setting;
    sim::Time ms;
  };
  const Case cases[] = {
      {"initial", false, 0, 3}, {"0xff", true, 0xff, 3}, {"10", true, 10, 10}, {"1", true, 1, 1}, {"200", true, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = preflash_on_board(kServices, true, [&](std::vector<PreflashEdge>& edges) {
      ASSERT_EQ(img_still_capture_init(), 0);
      if (c.set) img_still_set_pulse_len(c.setting);
      dly_tsk(5);
      edges.clear();
      loc_cpu();
      img_flash_handler(nullptr);
      unl_cpu();
      dly_tsk(static_cast<RELTIM>(c.ms + 20));
      std::vector<sim::Time> rises, falls;
      for (const PreflashEdge& e : edges) (e.level ? rises : falls).push_back(e.at);
      ASSERT_EQ(rises.size(), 1u);
      ASSERT_EQ(falls.size(), 1u);
      const sim::Time high = falls[0] - rises[0];
      // Kernel delays on a 1 ms tick: within a tick of the length.
      EXPECT_GT(high, (c.ms - 1) * 1000000) << high;
      EXPECT_LE(high, (c.ms + 1) * 1000000) << high;
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}
