// Slow shutter on the booted firmware with the OV2710 model and the DSP
// model: 15 fps asked through the AMP command on pipeline mode 1, taken by
// the Image Manager's own frame step: the recorder hears the divider at the
// next frame, the sensor's extra lines come at the second, and the sensor's
// frames then last twice as long. (The Image Manager's ticks follow the DSP
// model's own frame period, which the sensor's rate does not change.)
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "dsp/iavobj.h"
#include "dsp_util.h"
#include "image/img_dsp.h"
#include "image/img_stat.h"
#include "image/imgr.h"
#include "mw/kind_ops.h"
#include "mw/registry.h"
#include "preview_start.h"
#include "record_util.h"
#include "sim/sim.h"
#include "soc/soc.h"

namespace {

soc::Ov2710& sensor() { return fwh::board().soc().idc().sensor(); }

// The Image Manager's messages in order: its frame ticks (with the sensor
// writes so far and the time) and the slow-shutter message 67.
struct Tick {
  std::size_t writes;
  sim::Time at;
};
std::vector<Tick> g_ticks;
int g_request_tick = -1;  // ticks seen when message 67 was taken
void spy(UW code, VP_INT, VP_INT) {
  if (code == IMGR_MSG_TICK) g_ticks.push_back({sensor().writes().size(), sim::now()});
  if (code == 67 && g_request_tick < 0) g_request_tick = static_cast<int>(g_ticks.size());
}

// The recorder core as it is, with the frame-rate records noted at the
// tick they were sent in.
const rec_core_ops_t* g_real = nullptr;
struct Rate {
  int tick;
  std::array<UW, 2> words;
};
std::vector<Rate> g_rates;
int tap_init() { return g_real->init(); }
int tap_create(const mw_recorder_ops* k, std::int32_t* out) { return g_real->create_pipe(k, out); }
int tap_release(int pipe) { return g_real->release_pipe(pipe); }
int tap_set(std::uint32_t id, std::uint32_t v) { return g_real->set_param(id, v); }
int tap_get(std::uint32_t id, std::uint32_t* out) { return g_real->get_param(id, out); }
int tap_cmd(std::uint32_t c, VP_INT p1, VP_INT p2) {
  if (c == 0xba00202eu && p2 != 0) {
    const auto* rec = reinterpret_cast<const std::uint32_t*>(p2);
    g_rates.push_back({static_cast<int>(g_ticks.size()), {rec[0], rec[1]}});
  }
  return g_real->cmd(c, p1, p2);
}
const rec_core_ops_t kTap{tap_init, tap_create, tap_release, tap_set, tap_get, tap_cmd};

}  // namespace

TEST(SlowShutterBoard, FifteenFpsByTheAmpCommandReachesRecorderSensorAndFramePeriod) {
  std::string img = dsptest::test_card("slow_shutter_board.img");
  g_ticks.clear();
  g_rates.clear();
  g_request_tick = -1;
  sim::Time full = 0, slow = 0;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
  dsprec::Source src;
  src.start = [&]() -> std::string {
    if (const std::string failed = imgtest::start_preview_with_statistics(); !failed.empty()) return failed;
    full = sensor().frame_period();
    g_real = mw_registry.recorder_core;
    if (g_real == nullptr) return "no recorder core";
    mw_registry.recorder_core = &kTap;
    imgr_set_spy(spy);
    // Sensor mode 0 (pipeline mode 1's), 15 frames a second.
    const int sent = mw_simgmgr_cmd(0xb60008b0u, 0, 15);
    dly_tsk(700);
    imgr_set_spy(nullptr);
    mw_registry.recorder_core = g_real;
    if (sent != 0) return "the slow-shutter command refused";
    slow = sensor().frame_period();
    writes.assign(sensor().writes().begin(), sensor().writes().end());
    return "";
  };
  dsprec::Result res = dsprec::record(img, 3, {}, src);
  ASSERT_EQ(res.error, "") << res.run.console;
  std::remove(img.c_str());
  ASSERT_GE(g_request_tick, 0) << "message 67 never reached the Image Manager";
  // The divider of 30 -> 15 once, in the first frame step after the request.
  ASSERT_EQ(g_rates.size(), 1u);
  EXPECT_EQ(g_rates[0].words, (std::array<UW, 2>{1, 2}));
  EXPECT_EQ(g_rates[0].tick, g_request_tick + 1) << "the next frame";
  // 0x350C/D = 04/50 in the frame step of the change's second frame, and
  // in no other.
  std::vector<int> extra_at;
  for (std::size_t t = 0; t + 1 < g_ticks.size(); ++t) {
    bool c = false, d = false;
    for (std::size_t i = g_ticks[t].writes; i < g_ticks[t + 1].writes && i < writes.size(); ++i) {
      if (writes[i] == std::pair<std::uint16_t, std::uint8_t>{0x350c, 0x04}) c = true;
      if (writes[i] == std::pair<std::uint16_t, std::uint8_t>{0x350d, 0x50}) d = true;
    }
    if (c || d) {
      EXPECT_TRUE(c && d) << t;
      extra_at.push_back(static_cast<int>(t) + 1);
    }
  }
  EXPECT_EQ(extra_at, std::vector<int>{g_rates[0].tick + 1}) << "the change's second frame";
  // 2420 x (1104 + 1104) / 80 MHz.
  EXPECT_EQ(full, sim::Time(33396000));
  EXPECT_EQ(slow, sim::Time(66792000));
}
