// The stabiliser on a board with a gyro: while stabilisation runs the zoom
// task wakes the "Image Stabilizer" once a frame and it runs its step
// (a for a stabiliser kind other than 0, b for kind 0); when it stops, no
// more steps. The stabilisation module itself is a recorded placeholder.
#include <gtest/gtest.h>

#include <string>

#include "dsp_util.h"
#include "image/img_eis.h"
#include "image/img_gyro.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "record_util.h"

namespace {

struct Steps {
  unsigned running = 0, after = 0, other = 0;
};

}  // namespace

TEST(Stabiliser, OneStepAFrameWhileActiveAndTheKindPicksTheStep) {
  struct Case {
    UB kind;
    const char* step;
    const char* other;
  };
  for (const Case c : {Case{1, "eis_step_a", "eis_step_b"}, Case{0, "eis_step_b", "eis_step_a"}}) {
    SCOPED_TRACE(c.step);
    gyro_desc_t gyro{};
    gyro.present = c.kind;
    gyro.mult = gyro.div = 1;
    gyro_set_desc(gyro);
    Steps s;
    std::string img = dsptest::test_card("eis.img");
    dsprec::Source src;
    src.start = [&s, &c]() -> std::string {
      if (mw_simgmgr_cmd(0xb6000849u, 1, 0) != 0) return "the source selection failed";
      if (dsptest::start_vout0() != 0) return "no display";
      dly_tsk(100);
      if (mw_pending_count(c.step, 0) != 0) return "a step before stabilisation runs";
      img_eis_set_active(true);
      dly_tsk(500);
      img_eis_set_active(false);
      s.running = mw_pending_count(c.step, 0);
      dly_tsk(200);
      s.after = mw_pending_count(c.step, 0) - s.running;
      s.other = mw_pending_count(c.other, 0);
      return "";
    };
    dsprec::Result r = dsprec::record(img, 30, {}, src);
    std::remove(img.c_str());
    gyro_reset();
    ASSERT_EQ(r.error, "") << r.run.console;
    // 500 ms of frames: one step each (the display's 60 or the sensor's 30 a second).
    EXPECT_GE(s.running, 14u);
    EXPECT_LE(s.running, 31u);
    EXPECT_LE(s.after, 1u) << "one frame may be on its way";
    EXPECT_EQ(s.other, 0u);
  }
}
