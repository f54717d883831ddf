// Digital zoom over a table the tests build from the OV2710's own: a zoom
// from a row binned more than the sensor mode (a binning shift below 0),
// and the zoom ratio asked of a row of width 0.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "dsp/core.h"
#include "dsp/transport.h"
#include "fw_harness.h"
#include "image_bare.h"
#include "image/img_aaa.h"
#include "image/img_dzoom.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "ov2710_internal.h"
#include "sys/hmi.h"
#include "sys/idc.h"
#include "sys/pending.h"
#include "sys/vin.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kHmi;

int core_init() { return 0; }
int core_set_param(std::uint32_t, std::uint32_t) { return 0; }
int core_cmd(std::uint32_t, VP_INT, VP_INT) { return 0; }
const rec_core_ops_t kCore{core_init, nullptr, nullptr, core_set_param, nullptr, core_cmd};

std::array<sensor_zoom_row, SENSOR_ZOOM_STEPS> g_rows{};

// The sensor in mode 0 with the zoom walking a copy of its window table
// that edit may change; the mode's binning as the status gives it.
fwh::Run on_table(const std::function<void(sensor_zoom_row*)>& edit, const std::function<void()>& body) {
  return image_on_bare(kServices, [&] {
    ASSERT_EQ(sensor_init(0), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba000001u, reinterpret_cast<VP_INT>(&kCore), 0), 0);
    ASSERT_NE(sensor_drv.status.window_table, nullptr);
    for (int i = 0; i < SENSOR_ZOOM_STEPS; ++i) g_rows[i] = sensor_drv.status.window_table[i];
    edit(g_rows.data());
    sensor_drv.status.window_table = g_rows.data();
    ASSERT_EQ(img_dzoom_load_tables(), 0);
    image_dzoom_pipeline_running();
    body();
    mw_registry.recorder_core = nullptr;
  });
}

int frames_to_end(int limit) {
  for (int i = 1; i <= limit; ++i) {
    iav_vdsp_isr_count_inc();
    img_dzoom_step();
    img_3a_recovery();
    UW m = 0;
    if (hmi_trcv_msg(&m, 0) == E_OK && m == 0x40080006u) return i;
  }
  return -1;
}

UH position() {
  UB st[4] = {};
  img_get_dzoom_status(st);
  return static_cast<UH>(st[2] | st[3] << 8);
}

}  // namespace

// The first step's binning factor is 2^(mode binning - binning of the row
// left). Rows binned more than the mode (shift -1 and -2 here) are factor
// 1, not a negative shift: the zoom still goes in and comes back.
TEST(ImgDzoomGuard, RowsBinnedMoreThanTheModeStillZoomInAndOut) {
  for (UB extra : {UB{1}, UB{2}}) {
    SCOPED_TRACE(int{extra});
    fwh::Run r = on_table(
        [extra](sensor_zoom_row* rows) {
          const UB mode_binning = sensor_drv.status.binning;
          for (int i = 0; i < SENSOR_ZOOM_STEPS; ++i) rows[i].binning = static_cast<UB>(mode_binning + extra);
        },
        [] {
          const std::array<UB, 8> in{0, 0, 1, 0, 5, 0, 0, 0};
          ASSERT_EQ(img_dzoom_request(in.data()), 0);
          ASSERT_GT(frames_to_end(40), 0);
          EXPECT_GT(position(), 0u);
          const std::array<UB, 8> out{1, 0, 1, 0, 40, 0, 0, 0};
          ASSERT_EQ(img_dzoom_request(out.data()), 0);
          ASSERT_GT(frames_to_end(40), 0);
          EXPECT_EQ(position(), 0u);
        });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

// The zoom ratio is row 0's width over the current row's (x 1000): a
// current row of width 0 answers -1 and leaves the caller's value; the
// table as given answers 1000 at position 0.
TEST(ImgDzoomGuard, ARowOfWidthZeroLeavesTheRatio) {
  struct Case {
    const char* what;
    bool zero;
    int result;
    UW ratio;
  };
  for (const Case& c : {Case{"the table as given", false, 0, 1000u}, Case{"row 0 of width 0", true, -1, 4321u}}) {
    SCOPED_TRACE(c.what);
    fwh::Run r = on_table(
        [&c](sensor_zoom_row* rows) {
          if (c.zero) rows[0].window_width = 0;
        },
        [&c] {
          ASSERT_EQ(position(), 0u);
          UW ratio = 4321;
          EXPECT_EQ(img_get_dzoom_ratio(&ratio), c.result);
          EXPECT_EQ(ratio, c.ratio);
        });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}
