// The preflash on a bare board with the OV2710 model and a strobe wired to
// GPIO 9: the exposure of the flash frame and its restore, the pulse on
// the GPIO model in virtual time, the three luma lines and the still after.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fw_harness.h"
#include "image_bare.h"
#include "preflash_board.h"
#include "image/img_aaa.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/pending.h"
#include "sim/sim.h"
#include "soc/bus.h"
#include "soc/gpio.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/idc.h"
#include "sys/pending.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kHmi;

using Edge = PreflashEdge;

fwh::Run on_board(bool strobe, const std::function<void(std::vector<Edge>&)>& body) {
  return preflash_on_board(kServices, strobe, body);
}

void frame() { preflash_frame(); }
void start_preflash() { preflash_start(); }

constexpr const char* kLuma[3] = {
    "------------------------------------------------------------------1 Y value before preflash ",
    "------------------------------------------------------------------2 Y value before preflash ",
    "------------------------------------------------------------------3 Y value of preflash "};

}  // namespace

TEST(ImgPreflash, StrobeOnGpio9InStateThreeThenTheStillWithTheSavedExposure) {
  fwh::Run r = on_board(true, [](std::vector<Edge>& edges) {
    ASSERT_EQ(get_core_freq(), 216000000u) << "a slow clock: the pulse comes in state 3";
    // Frame 1: the flash frame's exposure, 1/60 s with the AGC moved by
    // the shutter's change over 128 / 16 index steps a gain row.
    start_preflash();
    EXPECT_EQ(img_ctx.preflash_state, 1u);
    img_exposure_t e{};
    ASSERT_EQ(img_get_exposure(1, &e), 0);
    EXPECT_EQ(e.shutter, 1140u);
    EXPECT_EQ(e.agc, 24u);  // 40 + (1012 - 1140) / 8
    std::vector<UB> states;
    sim::Time state3_at = 0;
    for (int i = 0; i < 5; ++i) {
      if (img_ctx.preflash_state == 3) state3_at = sim::now();
      frame();
      states.push_back(img_ctx.preflash_state);
    }
    // 1 -> 2 -> 3 -> 4 -> 5 -> 6, and the frame step at 6 ends it.
    EXPECT_EQ(states, (std::vector<UB>{2, 3, 4, 5, 0}));
    EXPECT_EQ(img_ctx.pipeline_substate, 4u);
    EXPECT_EQ(img_ctx.pipeline_state, 4u) << "the still follows";
    ASSERT_EQ(img_get_exposure(1, &e), 0);
    EXPECT_EQ(e.shutter, 1012u);
    EXPECT_EQ(e.agc, 40u);
    // GPIO 9: output low (states 1 and 5 only drive it low), one pulse in
    // state 3, 29 ms after the state began (the 216 MHz board is slow).
    std::vector<Edge> rises;
    for (const Edge& x : edges)
      if (x.level) rises.push_back(x);
    ASSERT_EQ(rises.size(), 1u);
    ASSERT_GE(edges.size(), 2u);
    const Edge& high = rises[0];
    const Edge* low = nullptr;
    for (const Edge& x : edges)
      if (!x.level && x.at >= high.at) {
        low = &x;
        break;
      }
    ASSERT_NE(low, nullptr);
    // dly_tsk (29) on the 1 ms tick: 28 to 30 ms.
    EXPECT_GE(high.at - state3_at, sim::Time(28) * 1000000);
    EXPECT_LT(high.at - state3_at, sim::Time(30) * 1000000);
    EXPECT_GT(low->at, high.at) << "800 busy turns take virtual time";
    EXPECT_LT(low->at - high.at, sim::Time(5) * 1000000);
    UH level = 1;
    gpio_get(9, &level);
    EXPECT_EQ(level, 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::size_t at = 0;
  for (const char* m : kLuma) {
    const std::size_t p = r.console.find(m, at);
    EXPECT_NE(p, std::string::npos) << m;
    at = p == std::string::npos ? at : p;
  }
  EXPECT_NE(r.console.find("preflash time start "), std::string::npos);
  EXPECT_NE(r.console.find("preflash time end "), std::string::npos);
}

// This board has no strobe line: the steps and measurements run, no GPIO.
TEST(ImgPreflash, WithoutAStrobeLineNoGpioMovesAndTheStillStillFollows) {
  fwh::Run r = on_board(false, [](std::vector<Edge>& edges) {
    start_preflash();
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(img_ctx.pipeline_state, 4u);
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(fwh::board().soc().gpio(0).direction() & 0x200u, 0u) << "line 9 left alone";
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (const char* m : kLuma) EXPECT_NE(r.console.find(m), std::string::npos) << m;
}

namespace {

// The core clock at 135 MHz (the PLL multiplier 10 instead of 16): fast.
void fast_core_clock() {
  const UW ctrl = readl(0x70170000u);
  writel(0x70170000u, (ctrl & ~(0x7fu << 24)) | (9u << 24));
}

}  // namespace

// With a fast clock (135 MHz) the pulse comes in state 4 by
// GPIO bank 0's registers, none in state 3; without a strobe line no
// register moves.
TEST(ImgPreflash, AFastClockPulsesInStateFourAndWithoutALineNothing) {
  for (bool strobe : {true, false}) {
    SCOPED_TRACE(strobe ? "strobe on 9" : "no strobe line");
    fwh::Run r = on_board(strobe, [strobe](std::vector<Edge>& edges) {
      fast_core_clock();
      ASSERT_EQ(get_core_freq(), 135000000u);
      const UW mask_before = readl(0x70009028u), data_before = readl(0x70009000u);
      start_preflash();
      std::vector<std::pair<UB, std::size_t>> rises_by_state;
      for (int i = 0; i < 5; ++i) {
        const UB st = img_ctx.preflash_state;
        const std::size_t before = edges.size();
        frame();
        std::size_t rises = 0;
        for (std::size_t k = before; k < edges.size(); ++k) rises += edges[k].level ? 1 : 0;
        rises_by_state.emplace_back(st, rises);
      }
      EXPECT_EQ(img_ctx.pipeline_state, 4u);
      using V = std::vector<std::pair<UB, std::size_t>>;
      const V want = strobe ? V{{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 0}} : V{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
      EXPECT_EQ(rises_by_state, want);
      UH level = 1;
      gpio_get(9, &level);
      EXPECT_EQ(level, 0u);
      if (!strobe) {
        EXPECT_EQ(readl(0x70009028u), mask_before) << "no mask register write without a line";
        EXPECT_EQ(readl(0x70009000u), data_before) << "no data register write without a line";
      }
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
}
