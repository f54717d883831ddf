// Audit tests of the image layer's guards: a bad-pixel detection whose raw
// captures all fail, and the slow-shutter gain row when the shutter
// already runs past the slow-shutter limit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image_bare.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "ov2710_internal.h"
#include "mw/pending.h"
#include "soc/soc.h"
#include "sys/idc.h"
#include "sys/pending.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

fwh::Run on_sensor(const std::function<void()>& body) { return image_on_sensor(kServices, body); }

// A detection whose raw captures all fail (no recorder on a bare board)
// answers -1 rather than a count of 0 found, after one "capture raw
// failed!".
TEST(ImgBadPixelFailures, ADetectionWhoseCapturesFailAnswersMinusOne) {
  for (UB method : {UB{0}, UB{1}}) {
    SCOPED_TRACE(method == 0 ? "average" : "or");
    int result = 0;
    fwh::Run r = image_on_stat_pools(kServices, [&] {
      UB rec[17] = {};
      rec[0] = 2;  // two captures
      rec[2] = method;
      rec[11] = 12;
      rec[13] = 0xe8, rec[14] = 0x03;
      result = img_bad_pixel_detect(0, rec);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(result, -1) << r.console;
    EXPECT_NE(r.console.find("capture raw failed!"), std::string::npos) << r.console;
  }
}

// The coordinate dump's raw capture is tried twenty times, 100 ms apart,
// before it gives up with "capture raw failed!" and -1 (no recorder on a
// bare board answers any of them).
TEST(ImgBadPixelFailures, TheDumpTriesItsCaptureTwentyTimesThenAnswersMinusOne) {
  int result = 0;
  long waited = 0;
  fwh::Run r = image_on_stat_pools(kServices, [&] {
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    result = bpc_dump_coordinates(0);
    get_tim(&t1);
    waited = static_cast<long>(t1.ltime - t0.ltime);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(result, -1);
  EXPECT_NE(r.console.find("capture raw failed!"), std::string::npos) << r.console;
  EXPECT_GE(waited, 2000);
  EXPECT_LT(waited, 2100);
}

// A line-length change while the shutter index is already past the
// slow-shutter limit (512; the 1/30 s preview index is 1012): the longer
// frame adds no shutter, so the gain row should stay where it was.
// (Taken unsigned, 512 - 1012 wraps and its quotient's low byte, 193,
// became the level: the row fell to its floor, 1.)
TEST(ImgSlowShutterLimit, AShutterPastTheLimitLowersNoGainRow) {
  fwh::Run r = on_sensor([] {
    img_slowshutter_reset();
    ASSERT_EQ(sensor_set_shutter(0, 1012), 0);
    ASSERT_EQ(sensor_set_agc_row(96), 0);
    sensor_drv.status.line_length = static_cast<UH>(sensor_line_length() + 1);
    ASSERT_EQ(img_set_slowshutter(0, 15), 0);
    for (int frame = 1; frame <= 6; ++frame) img_slowshutter_step();
    UH row = 0;
    sensor_get_agc_row(&row);
    EXPECT_EQ(row, 96u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
