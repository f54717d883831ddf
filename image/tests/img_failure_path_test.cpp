// Audit tests of the image layer's guards: a bad-pixel detection whose raw
// captures all fail, and the slow-shutter gain row when the shutter
// already runs past the slow-shutter limit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bpc_map_pages.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image_bare.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/img_stat.h"
#include "image/img_tables.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "ov2710_internal.h"
#include "mw/pending.h"
#include "soc/soc.h"
#include "sys/idc.h"
#include "sys/memmap.h"
#include "sys/pending.h"
#include "soc/dram.h"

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

// A detection that fails (its captures, or the buffer of the average)
// leaves the pipeline as it found it and the map unbuilt: the statistics
// enables and black levels are back, every page and the calibration
// record's packed entries hold what they held. Page 3 is set apart from
// page 0, so a page build after the failure would show.
TEST(ImgBadPixelFailures, AFailedDetectionRestoresThePipelineAndLeavesTheMapAsItWas) {
  struct Case {
    const char* name;
    UB method;
    bool no_buffer;
    const char* message;
  } cases[] = {{"average, captures fail", 0, false, "capture raw failed!"},
               {"per capture, captures fail", 1, false, "capture raw failed!"},
               {"average, no buffer", 0, true, "cannot get buffer for bad pixel detect!"},
               {"per capture, no buffer", 1, true, "cannot get buffer for bad pixel detect!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = 0;
    UB enables[8] = {}, enables_after[8] = {};
    H black_after[4] = {};
    std::vector<UB> pages, pages_after;
    UB calib[BPC_CALIB_SIZE] = {}, calib_after[BPC_CALIB_SIZE] = {};
    fwh::Run r = image_on_stat_pools(kServices, [&] {
      const bpc_map_desc* m = bpc_map(0);
      ASSERT_NE(m->page[0], 0u);
      ASSERT_NE(m->page[3], 0u);
      const UW size = m->width / 8u * m->height;
      auto* p0 = static_cast<UB*>(dram_span(m->page[0], size));
      auto* p3 = static_cast<UB*>(dram_span(m->page[3], size));
      for (UW i = 0; i < size; i += 97) p0[i] = 0x11, p3[i] = 0xa5;
      const UB on[8] = {1, 1, 1, 0, 1, 0, 1, 1};
      img_set_aaa_stat_enable(on);
      const H levels[4] = {-120, 64, 65, -3};
      img_set_black_level(levels);
      img_get_aaa_stat_enable(enables);
      bpc_get_calib_record(calib);
      calib[14] = 0x34, calib[18] = 0x56;  // packed size and capacity of the still map
      bpc_set_calib_record(calib);
      pages = bpc_map_pages(0);
      std::vector<VP> taken;
      if (c.no_buffer)
        for (UW sz : {1u << 20, 65536u, 1024u, 16u})
          for (VP b = nullptr; pget_mpl(HEAP_MPLID, sz, &b) == E_OK && b != nullptr; b = nullptr) taken.push_back(b);
      UB rec[17] = {};
      rec[0] = 2;  // two captures
      rec[2] = c.method;
      rec[11] = 24;
      rec[13] = 24;
      result = img_bad_pixel_detect(0, rec);
      for (VP b : taken) rel_mpl(HEAP_MPLID, b);
      img_get_aaa_stat_enable(enables_after);
      std::memcpy(black_after, img_ctx.black_level, sizeof black_after);
      pages_after = bpc_map_pages(0);
      bpc_get_calib_record(calib_after);
    });
    ASSERT_TRUE(r.body_finished) << r.detail << r.console;
    EXPECT_EQ(result, -1) << r.console;
    EXPECT_NE(r.console.find(c.message), std::string::npos) << r.console;
    EXPECT_EQ(std::memcmp(enables_after, enables, sizeof enables), 0) << "statistics enables restored";
    EXPECT_EQ(black_after[0], -120);
    EXPECT_EQ(black_after[1], 64);
    EXPECT_EQ(black_after[2], 65);
    EXPECT_EQ(black_after[3], -3);
    EXPECT_TRUE(pages_after == pages) << "the map's pages as they were";
    EXPECT_EQ(std::memcmp(calib_after, calib, sizeof calib), 0) << "the packed entries as they were";
    EXPECT_EQ(r.console.find("build bad pixel maps"), std::string::npos) << r.console;
  }
}

// A detection that ends while the pipeline stays in the capture state
// (nothing here takes it out: no frame step runs on a bare board) still
// restores the statistics enables and black levels and answers; it does
// not hold the caller.
TEST(ImgBadPixelFailures, ADetectionEndingInTheCaptureStateStillRestoresAndAnswers) {
  for (UB method : {UB{0}, UB{1}}) {
    SCOPED_TRACE(method == 0 ? "average" : "per capture");
    int result = 0;
    UB enables[8] = {}, enables_after[8] = {};
    H black_after[4] = {};
    fwh::Run r = image_on_stat_pools(kServices, [&] {
      const UB on[8] = {1, 1, 1, 0, 1, 0, 1, 1};
      img_set_aaa_stat_enable(on);
      const H levels[4] = {-120, 64, 65, -3};
      img_set_black_level(levels);
      img_get_aaa_stat_enable(enables);
      img_ctx.pipeline_state = IMG_MODE_STILL;
      UB rec[17] = {};
      rec[0] = 1;
      rec[2] = method;
      rec[11] = 24;
      rec[13] = 24;
      result = img_bad_pixel_detect(0, rec);
      img_get_aaa_stat_enable(enables_after);
      std::memcpy(black_after, img_ctx.black_level, sizeof black_after);
      img_ctx.pipeline_state = 1;
    });
    ASSERT_TRUE(r.body_finished) << r.detail << r.console;
    EXPECT_EQ(result, -1) << r.console;
    EXPECT_EQ(std::memcmp(enables_after, enables, sizeof enables), 0) << "statistics enables restored";
    EXPECT_EQ(black_after[0], -120);
    EXPECT_EQ(black_after[3], -3);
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
