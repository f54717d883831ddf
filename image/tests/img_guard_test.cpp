// Guards of the image layer that the sensor's own constants never reach:
// a target rate of 0 before the sensor clock comes back, a preflash whose
// gain step is worth no shutter step, a preflash on a board without a
// strobe line, and a still whose strobe line is absent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "image_bare.h"
#include "preflash_board.h"
#include "still_board.h"
#include "image/img_aaa.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "ov2710_internal.h"
#include "sim/sim.h"
#include "soc/bus.h"
#include "soc/gpio.h"
#include "soc/soc.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/idc.h"
#include "sys/pending.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kHmi;

soc::Ov2710& sensor() { return fwh::board().soc().idc().sensor(); }

fwh::Run on_sensor(const std::function<void()>& body) { return image_on_sensor(kServices, body); }

// A sensor whose base rate has no divider row (24) takes any target,
// 0 among them: the clock then comes back without a wait (60 / 0 would
// trap) and the sensor is woken.
TEST(ImgClockGate, ATargetRateOfZeroGatesTheClockOnWithoutAWait) {
  fwh::Run r = on_sensor([] {
    ASSERT_EQ(img_init_slowshutter(), 0);
    sensor_drv.status.base_fps = 24;
    ASSERT_EQ(img_set_slowshutter(0, 0), 0);
    img_slowshutter_state_t ss{};
    img_get_slowshutter_state(&ss);
    ASSERT_EQ(ss.target_fps, 0u);
    img_ctx.sensor_clk_mode = 2;
    sensor().clear_log();
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(img_sensor_clk_on(), 0);
    get_tim(&t1);
    EXPECT_LE(static_cast<long>(t1.ltime - t0.ltime), 1);
    EXPECT_EQ(fwh::board().soc().rct().peek(0xbc) & 0xffu, 1u);
    EXPECT_EQ(sensor().reg(0x3008), 0x02u);
    img_ctx.sensor_clk_mode = 0;
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// ------------------------------------------------------------ preflash

using Edge = PreflashEdge;

fwh::Run on_preflash_board(bool strobe, const std::function<void(std::vector<Edge>&)>& body) {
  return preflash_on_board(kServices, strobe, body);
}

void start_preflash() { preflash_start(); }

// The 1/60 s preflash exposure moves the AGC by (kept shutter - 1/60 s
// index) / q, q = shutter steps per EV / gain rows per doubling (128 / 16
// on the OV2710: 1012 -> 1140 gives 40 - 16). A gain range whose rows per
// doubling is 0 or above 128 makes q 0: the AGC is left as it was, the
// shutter still goes to 1/60 s.
TEST(ImgPreflashGuard, AZeroShutterStepsPerGainRowLeavesTheAgc) {
  struct Case {
    const char* what;
    bool change;
    UH rows_per_doubling;
    UH agc;
  };
  const Case cases[] = {{"the sensor's own range", false, 0, 24},
                        {"rows per doubling 0", true, 0, 40},
                        {"rows per doubling 200 (q = 128 / 200 = 0)", true, 200, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fwh::Run r = on_preflash_board(false, [&c](std::vector<Edge>&) {
      if (c.change) sensor_drv.agc_limits.rows_per_doubling = c.rows_per_doubling;
      ASSERT_NO_FATAL_FAILURE(start_preflash());
      EXPECT_EQ(img_ctx.preflash_state, 1u);
      img_exposure_t e{};
      ASSERT_EQ(img_get_exposure(1, &e), 0);
      sensor_shutter_info si{};
      sensor_get_shutter_info(&si);
      EXPECT_EQ(e.shutter, si.idx_1_60);
      EXPECT_EQ(e.agc, c.agc);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

// The core clock at 135 MHz (the PLL multiplier 10 instead of 16): fast.
void fast_core_clock() {
  const UW ctrl = readl(0x70170000u);
  writel(0x70170000u, (ctrl & ~(0x7fu << 24)) | (9u << 24));
}

// A fast clock pulses the strobe in state 4 by GPIO bank 0's registers.
// Without a strobe line nothing is written there: pin 9, driven low as an
// output by someone else, never rises and its direction stays.
TEST(ImgPreflashGuard, WithoutAStrobeLineAFastPulseLeavesAnOutputPinAlone) {
  for (bool strobe : {true, false}) {
    SCOPED_TRACE(strobe ? "strobe on 9" : "no strobe line");
    fwh::Run r = on_preflash_board(strobe, [strobe](std::vector<Edge>& edges) {
      fast_core_clock();
      ASSERT_EQ(get_core_freq(), 135000000u);
      gpio_config(9, GPIO_FUNC_OUT);
      gpio_clr(9);
      const UW dir_before = fwh::board().soc().gpio(0).direction();
      ASSERT_NE(dir_before & 0x200u, 0u);
      edges.clear();
      ASSERT_NO_FATAL_FAILURE(start_preflash());
      for (int i = 0; i < 5; ++i) preflash_frame();
      EXPECT_EQ(img_ctx.pipeline_state, 4u);
      std::size_t rises = 0;
      for (const Edge& e : edges) rises += e.level ? 1 : 0;
      EXPECT_EQ(rises, strobe ? 1u : 0u);
      UH level = 1;
      gpio_get(9, &level);
      EXPECT_EQ(level, 0u);
      if (!strobe) {
        EXPECT_EQ(fwh::board().soc().gpio(0).direction(), dir_before);
      }
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}

// ------------------------------------------------------------ still

// Each raw capture asked for reads busy at one poll and idle (RJPEG_MODE)
// at the next.
img_raw_reading_t g_dsp{};
int g_done = 0;
bool g_busy_seen = false;
void dsp_reading(img_raw_reading_t* out) {
  still_auto_dsp_step(g_dsp, g_done, g_busy_seen);
  *out = g_dsp;
}

// The generic sequence turns the strobe trigger off as a picture starts
// and when it ends. On a board whose strobe line is absent (0xff) there is
// no trigger to turn off: the sensor is sent no trigger record (it would
// refuse it with "== trigger is not correct"). With the strobe on GPIO 9
// the record goes out and is taken.
TEST(ImgStillStrobe, WithoutAStrobeLineTheStillSendsNoTriggerRecord) {
  for (bool strobe : {false, true}) {
    SCOPED_TRACE(strobe ? "strobe on 9" : "no strobe line");
    rec_spy_reset();
    g_dsp = {};
    g_done = 0;
    g_busy_seen = false;
    fwh::Run r = on_sensor([strobe] {
      if (strobe) {
        image_wire_strobe_on_gpio9();
      }
      ASSERT_EQ(img_still_capture_init(), 0);
      ASSERT_EQ(mw_recorder_cmd(0xba000001u, reinterpret_cast<VP_INT>(&kRecSpyCore), 0), 0);
      img_still_set_raw_source(dsp_reading);
      img_set_cur_mode(1);
      img_ctx.aaa_enable[0] = 1;
      img_ctx.capture_flags = 1;
      img_aaa_result = img_aaa_result_t{};
      img_aaa_result.exp_still[0] = img_exposure_t{0, 1200, 3, 0, 1024, 0, 0};
      img_ctx.pictures_taken = 1;
      int frames = 0;
      for (; frames < 20; ++frames) {
        ++img_ctx.step_counter;
        if (img_still_capture_step(&img_ctx, &img_aaa_result) != 0) break;
      }
      EXPECT_LT(frames, 20) << "the capture ends";
      img_still_state_t st{};
      img_still_get_state(&st);
      EXPECT_EQ(st.done, 1u);
      mw_registry.recorder_core = nullptr;
      sensor_set_board_wiring(nullptr);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_NE(r.console.find("Consumption time is"), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("== trigger is not correct"), std::string::npos) << r.console;
  }
}

}  // namespace
