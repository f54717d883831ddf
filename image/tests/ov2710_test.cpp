// The OV2710 driver against the sensor model on IDC bus 0, the video input
// and the GPIO and clock models.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fw_harness.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "image/sensor.h"
#include "ov2710_internal.h"
#include "soc/soc.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/idc.h"
#include "sys/vin.h"
#include "sys/pending.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;
using Writes = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

soc::Soc& chip() { return fwh::board().soc(); }
soc::Ov2710& sensor() { return chip().idc().sensor(); }

// A bare board with the I2C driver up and a fresh driver record.
fwh::Run on_board(const std::function<void()>& body) {
  sensor_reset_driver();
  lens_reset_driver();
  pending_reset();
  return fwh::run_bare(kServices, [&] {
    idc_init();
    body();
    fwh::drain_log();
  });
}

// The 39 rows of a register column, as the sensor must receive them.
Writes column(int c) {
  Writes w;
  for (const auto& r : sensor_reg_table) w.emplace_back(r[0], static_cast<std::uint8_t>(r[c]));
  return w;
}

TEST(Ov2710, StartInMode0ProgramsClocksResetRegistersAndVideoInput) {
  std::vector<std::pair<sim::Time, bool>> reset_line;
  std::vector<soc::Vin::Write> vin;
  Writes writes;
  fwh::Run r = on_board([&] {
    chip().set_gpio_input(46, true);  // the line idles high until driven
    chip().gpio(1).watch([&](int pin, bool level) {
      if (pin == 46 - 32) reset_line.emplace_back(sim::now(), level);
    });
    chip().vin().clear_trace();
    ASSERT_EQ(sensor_init(0), 0);
    vin = chip().vin().trace();
    writes = sensor().writes();
    EXPECT_EQ(rct_get_sensor_clk(), 23976024u);
    std::intptr_t a = 0, b = 0;
    ASSERT_EQ(pending_last_args("rct_set_mode_clk", &a, &b), 0);
    EXPECT_EQ(a, 114723158);
    ASSERT_EQ(pending_last_args("rct_set_ref_clk", &a, &b), 0);
    EXPECT_EQ(a, 96000000);
    UH x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    vin_get_window(&x0, &y0, &x1, &y1);
    EXPECT_EQ((std::array<UH, 4>{x0, y0, x1, y1}), (std::array<UH, 4>{0, 4, 1919, 1083}));
    EXPECT_EQ(chip().vin().peek(0x18), (1899u << 16) | 1063u);
    EXPECT_TRUE(chip().vin().enabled());
    EXPECT_TRUE(sensor().streaming());
    EXPECT_EQ(sensor().out_width(), 1920u);
    EXPECT_EQ(sensor().out_height(), 1088u);
    EXPECT_EQ(sensor().frame_period(), sim::Time(33396000));  // 2420 x 1104 / 80 MHz
    sensor_status_t st{};
    sensor_get_status(&st);
    EXPECT_EQ(st.line_length, 2420u);
    EXPECT_EQ(st.base_fps, 30u);
    EXPECT_EQ(st.mode, 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  // 50 start-up writes, then the 39 rows of column 1.
  ASSERT_EQ(writes.size(), 89u);
  EXPECT_EQ(writes.front(), (std::pair<std::uint16_t, std::uint8_t>{0x3103, 0x93}));
  EXPECT_EQ(writes[49], (std::pair<std::uint16_t, std::uint8_t>{0x3203, 0x7f}));
  EXPECT_EQ(Writes(writes.begin() + 50, writes.end()), column(1));
  EXPECT_EQ(writes[51], (std::pair<std::uint16_t, std::uint8_t>{0x3801, 0xc4}));
  // GPIO 46: low for 3 ms, then high.
  ASSERT_GE(reset_line.size(), 2u);
  auto low = reset_line[reset_line.size() - 2], high = reset_line.back();
  EXPECT_FALSE(low.second);
  EXPECT_TRUE(high.second);
  // Delays are counted in kernel ticks: within one tick of the delay.
  auto about = [](sim::Time d, int ms) { return d > (ms - 1) * sim::kMs && d < (ms + 1) * sim::kMs; };
  EXPECT_TRUE(about(high.first - low.first, 3)) << high.first - low.first;
  // Enable, disable, enable, 10 ms apart.
  std::vector<sim::Time> ctrl;
  for (const auto& w : vin)
    if (w.offset == 0 && !(w.value & 0x80000000u)) ctrl.push_back(w.at);
  ASSERT_GE(ctrl.size(), 3u);
  std::size_t n = ctrl.size();
  EXPECT_TRUE(about(ctrl[n - 2] - ctrl[n - 3], 10)) << ctrl[n - 2] - ctrl[n - 3];
  EXPECT_TRUE(about(ctrl[n - 1] - ctrl[n - 2], 10)) << ctrl[n - 1] - ctrl[n - 2];
  EXPECT_NE(r.console.find("[OV2710]:Sensor Driver Version #2710"), std::string::npos);
  EXPECT_NE(r.console.find("[OV2710]:sensor_init(), mode = 0"), std::string::npos);
  EXPECT_NE(r.console.find("platform=1"), std::string::npos);
}

TEST(Ov2710, EmptyModeRowsAreRefusedWithoutARegisterWrite) {
  fwh::Run r = on_board([] {
    for (int mode : {12, 17, 19, 37, -1}) {
      EXPECT_EQ(sensor_init(mode), -1) << mode;
      EXPECT_EQ(set_sensor_mode(mode), -1) << mode;
      EXPECT_EQ(sensor_apply_mode(mode), -1) << mode;
    }
    EXPECT_TRUE(sensor().writes().empty());
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Ov2710, GainTableFollowsItsRule) {
  struct Row {
    int row;
    UH gain_q8, agc, reg;
  };
  const Row rows[] = {{0, 16384, 6144, 0x1ff}, {15, 8555, 5184, 0x1f1}, {16, 8192, 5120, 0x0ff},
                      {32, 4096, 4096, 0x07f}, {48, 2048, 3072, 0x03f}, {64, 1024, 2048, 0x01f},
                      {79, 535, 1088, 0x011},  {80, 512, 1024, 0x00f},  {94, 279, 128, 0x001},
                      {95, 267, 64, 0x001},    {96, 256, 0, 0x000}};
  for (const Row& c : rows) {
    const sensor_agc_entry& e = sensor_agc_table[static_cast<std::size_t>(c.row)];
    EXPECT_EQ(e.gain_q8, c.gain_q8) << c.row;
    EXPECT_EQ(e.agc, c.agc) << c.row;
    EXPECT_EQ(e.reg_350a << 8 | e.reg_350b, c.reg) << c.row;
  }
}

TEST(Ov2710, GainSettersProgramOneGroupAppliedAtTheNextFrame) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    sensor().clear_log();
    ASSERT_EQ(sensor_set_agc(6000), 0);
    EXPECT_EQ(sensor().writes(), (Writes{{0x3212, 0x00}, {0x350a, 0x01}, {0x350b, 0xfc}, {0x3212, 0x10}, {0x3212, 0xa0}}));
    UH row = 0;
    sensor_get_agc_row(&row);
    EXPECT_EQ(row, 3u);
    // Latched until the next frame start.
    EXPECT_EQ(sensor().gain(), 0u);
    dly_tsk(40);
    EXPECT_EQ(sensor().gain(), 0x1fcu);

    struct Case {
      int (*fn)(int);
      int arg;
      int result;
      int row;
    };
    const Case cases[] = {{sensor_set_gain_db, 3, 0, 88},  {sensor_set_gain_db, 4, -1, 88},
                          {sensor_set_gain_db, 39, -1, 88}, {sensor_set_agc_row, 0, -1, 88},
                          {sensor_set_agc_row, 97, -1, 88}, {sensor_set_agc_row, 96, 0, 96},
                          {sensor_set_agc, 6145, -1, 96},   {sensor_set_agc, -1, -1, 96},
                          {sensor_set_agc, 0, 0, 96}};
    for (const Case& c : cases) {
      sensor().clear_log();
      EXPECT_EQ(c.fn(c.arg), c.result) << c.arg;
      EXPECT_EQ(sensor().writes().size(), c.result == 0 ? 5u : 0u) << c.arg;
      sensor_get_agc_row(&row);
      EXPECT_EQ(row, c.row) << c.arg;
    }
    sensor_set_gain_db(3);
    dly_tsk(40);
    EXPECT_EQ(sensor().gain(), 0x007u);
    H db = 0;
    sensor_get_gain_db(&db);
    EXPECT_EQ(db, 3);
    sensor_set_agc_row(0 + 1);
    sensor_set_agc(6144);
    sensor_status_t st{};
    sensor_get_status(&st);
    EXPECT_EQ(st.gain_db_q10, 37748u);
    sensor_get_gain_db(&db);
    EXPECT_EQ(db, 36);
    UH agc = 1;
    EXPECT_EQ(sensor_ev_index_to_agc(96, &agc), 0);
    EXPECT_EQ(agc, 0u);
    EXPECT_EQ(sensor_ev_index_to_agc(97, &agc), -1);
    EXPECT_EQ(agc, 0xffffu);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("Non-valid ev index."), std::string::npos);
}

TEST(Ov2710, ShutterProgramsLinesOfTheModesLineTime) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    sensor().clear_log();
    ASSERT_EQ(sensor_set_shutter(0, 1012), 0);
    EXPECT_EQ(sensor_drv.line_time_ns, 30250u);
    EXPECT_EQ(sensor().exposure_x16(), (1101u - 3u) * 16u);
    EXPECT_EQ(sensor().writes().size(), 3u);
    sensor_status_t st{};
    sensor_get_status(&st);
    EXPECT_EQ(st.shutter_index, 1012u);
    EXPECT_EQ(st.tv_den, 1000u);
    EXPECT_EQ(st.tv_x1000, -(3000 - 1000 * 1012 / 128));
    // Index 0 and past the table: nothing written.
    sensor().clear_log();
    EXPECT_EQ(sensor_set_shutter(0, 0), -1);
    EXPECT_EQ(sensor_set_shutter(0, 2048), -1);
    EXPECT_TRUE(sensor().writes().empty());
    // 1/15 s is longer than the 1080p30 frame: only extend lengthens it.
    EXPECT_EQ(sensor_set_shutter(0, 884), 0);
    EXPECT_EQ(sensor().reg(0x350c) << 8 | sensor().reg(0x350d), 0);
    EXPECT_EQ(sensor_set_shutter(1, 884), 0);
    UW lines = 34133333u / (30250u * 512u / 1000u);
    EXPECT_EQ(sensor().reg(0x350c) << 8 | sensor().reg(0x350d), static_cast<int>(lines - 1104u));
    EXPECT_EQ(sensor().exposure_x16(), (lines - 3u) * 16u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// A shutter index and a line length that give exactly `lines` lines of
// exposure: line time = HTS x 12.5 ns, lines = time / (line time x 512 / 1000).
std::pair<int, UH> setting_for(UW lines) {
  for (int i = 2047; i >= 1; --i) {
    const UW t = sensor_shutter_time[static_cast<std::size_t>(i)];
    const double per_line = lines == 0 ? t + 1.0 : double(t) / lines;
    const long guess = std::lround(per_line / 6.4);
    for (long h = std::max(1L, guess - 3); h <= std::min(65535L, guess + 3); ++h) {
      const UW pl = static_cast<UW>(h) * 25u / 2u * 512u / 1000u;
      if (pl != 0 && t / pl == lines) return {i, static_cast<UH>(h)};
    }
  }
  return {0, 0};
}

// The exposure and extra-line registers at the edges of what they hold:
// exposure in 1/16 lines over 20 bits (0x3500 bits 16..19), at least one
// line; extra lines over 16 bits.
TEST(Ov2710, ShutterLimitsReachTheRegistersClamped) {
  struct Row {
    const char* what;
    int index;  // 0: found for `lines`
    UW lines;
    UH vts;  // 0: the mode's
    int extend;
    bool slow;  // 15 fps slow shutter on 1080p30 (2208 lines)
    int result;
    std::array<UB, 3> exposure;
    int extra;  // -1: not written
  };
  const Row rows[] = {
      {"index 0", 0, 0, 0, 0, false, -1, {}, -1},
      {"index past the table", 2048, 0, 0, 0, false, -1, {}, -1},
      {"first index, 8 s", 1, 0, 0, 0, false, 0, {0x0f, 0xff, 0xf0}, -1},
      {"last index", 2047, 0, 0, 0, false, 0, {0x00, 0x00, 0x20}, -1},
      {"0 lines", -1, 0, 0, 0, false, 0, {0x00, 0x00, 0x10}, -1},
      {"3 lines", -1, 3, 0, 0, false, 0, {0x00, 0x00, 0x10}, -1},
      {"4 lines", -1, 4, 0, 0, false, 0, {0x00, 0x00, 0x10}, -1},
      {"5 lines", -1, 5, 0, 0, false, 0, {0x00, 0x00, 0x20}, -1},
      {"16 bits of lines less one", -1, 65537, 0, 0, false, 0, {0x0f, 0xff, 0xe0}, -1},
      {"the last exposure held", -1, 65538, 0, 0, false, 0, {0x0f, 0xff, 0xf0}, -1},
      {"one line past it", -1, 65539, 0, 0, false, 0, {0x0f, 0xff, 0xf0}, -1},
      {"extend, the frame's length", -1, 1104, 1104, 1, false, 0, {0x00, 0x44, 0xd0}, -1},
      {"extend, one line past", -1, 1105, 1104, 1, false, 0, {0x00, 0x44, 0xe0}, 1},
      {"extend, the last extra held", -1, 65535 + 100, 100, 1, false, 0, {0x0f, 0xff, 0xf0}, 0xffff},
      {"extend, one extra past it", -1, 65536 + 100, 100, 1, false, 0, {0x0f, 0xff, 0xf0}, 0xffff},
      {"extend 0, longer than the frame", -1, 65536 + 100, 100, 0, false, 0, {0x0f, 0xff, 0xf0}, -1},
      {"slow, within the long frame", -1, 2000, 0, 1, true, 0, {0x00, 0x7c, 0xd0}, -1},
      {"slow, past the long frame", -1, 70000, 0, 1, true, 0, {0x00, 0x89, 0xd0}, -1},
      {"slow, 2 lines", -1, 2, 0, 0, true, 0, {0x00, 0x00, 0x10}, -1},
  };
  fwh::Run r = on_board([&] {
    for (const Row& c : rows) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(sensor_init(0), 0);
      if (c.slow) {
        ASSERT_EQ(sensor_set_slow_shutter(0, 15), 0);
      }
      int index = c.index;
      if (index < 0) {
        const auto [i, hts] = setting_for(c.lines);
        ASSERT_GT(i, 0) << "no setting gives " << c.lines << " lines";
        index = i;
        sensor_write_reg(0x380c, static_cast<UB>(hts >> 8));
        sensor_write_reg(0x380d, static_cast<UB>(hts & 0xff));
      }
      if (c.vts != 0) {
        sensor_write_reg(0x380e, static_cast<UB>(c.vts >> 8));
        sensor_write_reg(0x380f, static_cast<UB>(c.vts & 0xff));
      }
      sensor().clear_log();
      EXPECT_EQ(sensor_set_shutter(c.extend, index), c.result);
      Writes want;
      if (c.result == 0) {
        if (c.extra >= 0) want = {{0x350c, static_cast<UB>(c.extra >> 8)}, {0x350d, static_cast<UB>(c.extra & 0xff)}};
        want.insert(want.end(), {{0x3500, c.exposure[0]}, {0x3501, c.exposure[1]}, {0x3502, c.exposure[2]}});
      }
      EXPECT_EQ(sensor().writes(), want);
      if (c.result == 0) {
        EXPECT_EQ(sensor().exposure_x16(), UW{c.exposure[0]} << 16 | UW{c.exposure[1]} << 8 | c.exposure[2]);
      }
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Ov2710, ShutterTablesKeepAnchorsOrderAndFloor) {
  struct Anchor {
    int index;
    UW time;
    UH code;
  };
  const Anchor anchors[] = {{0, 4096000000u, 0x4050}, {128, 2048000000u, 0x4028}, {884, 34133333u, 0},
                            {978, 20480000u, 0},      {1012, 17066667u, 0},       {1106, 10240000u, 0},
                            {1140, 8533333u, 0},      {1234, 5120000u, 0xc3e5},   {1268, 4266667u, 0xc4af},
                            {2035, 77616u, 0},        {2047, 77616u, 0x9fd3}};
  for (const Anchor& a : anchors) {
    EXPECT_EQ(sensor_shutter_time[static_cast<std::size_t>(a.index)], a.time) << a.index;
    if (a.code != 0) {
      EXPECT_EQ(sensor_shutter_table[static_cast<std::size_t>(a.index)].time_code, a.code) << a.index;
    }
  }
  for (std::size_t i = 1; i < 2035; ++i) EXPECT_GT(sensor_shutter_time[i - 1], sensor_shutter_time[i]) << i;
  for (std::size_t i = 2035; i < 2048; ++i) EXPECT_EQ(sensor_shutter_time[i], 77616u) << i;
  const std::pair<int, H> logs[] = {{0, 3000}, {128, 2000}, {1000, -4812}, {2047, -12992}};
  for (auto [i, v] : logs) EXPECT_EQ(sensor_shutter_table[static_cast<std::size_t>(i)].log2t_x1000, v) << i;

  struct Frac {
    int index;
    int result;
    UW num, den;
  };
  const Frac fracs[] = {{0, 0, 8, 1}, {128, 0, 4, 1}, {1234, 0, 10, 997}, {2047, 0, 1, 8147}, {2048, -1, 0, 0}};
  for (const Frac& f : fracs) {
    UW n = 0, d = 0;
    EXPECT_EQ(sensor_get_exposure_fraction(f.index, &n, &d), f.result) << f.index;
    EXPECT_EQ(n, f.num) << f.index;
    EXPECT_EQ(d, f.den) << f.index;
  }
  UW t = 5;
  EXPECT_EQ(sensor_get_shutter_time(2048, &t), -1);
  EXPECT_EQ(t, 5u);
  // Nearest index: exact values, between two entries, and outside the range.
  const std::pair<UW, int> nearest[] = {{17066667u, 1012}, {4096000000u, 0}, {4200000000u, 0},
                                        {sensor_shutter_time[600] + 1, 600}};
  for (auto [time, index] : nearest) EXPECT_EQ(sensor_nearest_shutter_index(time), index) << time;
}

TEST(Ov2710, SlowShutterLengthensTheFrameByExtraLines) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    sensor().clear_log();
    ASSERT_EQ(sensor_set_slow_shutter(0, 15), 0);
    EXPECT_EQ(sensor().writes(), (Writes{{0x350c, 0x04}, {0x350d, 0x50}}));
    EXPECT_EQ(sensor_drv.vts_extended, 2208u);
    EXPECT_EQ(sensor_drv.status.cur_fps, 15u);
    EXPECT_EQ(sensor().frame_period(), sim::Time(66792000));
    // A zoom-step reprogramming keeps the lengthened frame in its group.
    sensor().clear_log();
    ASSERT_EQ(sensor_set_binning(0), 0);
    const Writes& w = sensor().writes();
    ASSERT_EQ(w.size(), 1u + 39u + 2u + 2u);
    EXPECT_EQ(w.front(), (std::pair<std::uint16_t, std::uint8_t>{0x3212, 0x00}));
    EXPECT_EQ(w[40], (std::pair<std::uint16_t, std::uint8_t>{0x350c, 0x04}));
    EXPECT_EQ(w[41], (std::pair<std::uint16_t, std::uint8_t>{0x350d, 0x50}));
    EXPECT_EQ(w.back(), (std::pair<std::uint16_t, std::uint8_t>{0x3212, 0xa0}));
    // An unsupported rate changes nothing.
    sensor().clear_log();
    EXPECT_EQ(sensor_set_slow_shutter(0, 7), -1);
    EXPECT_TRUE(sensor().writes().empty());
    EXPECT_EQ(sensor_drv.status.cur_fps, 15u);
    for (int mode : {8, 9, 18}) EXPECT_EQ(sensor_set_slow_shutter(mode, 15), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("*~ OV2710 slow shutter ~*"), std::string::npos);
  EXPECT_NE(r.console.find("====This frame rate not supported===="), std::string::npos);
}

// Stopped, the sensor streams nothing: its status names no mode and no
// rate, and what reprograms "the current mode" has nothing to reprogram.
TEST(Ov2710, StopLeavesTheStatusNamingNoMode) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(1), 0);
    ASSERT_EQ(sensor_set_slow_shutter(1, 30), 0);
    sensor_stop();
    EXPECT_FALSE(sensor().streaming());
    sensor_status_t st{};
    sensor_get_status(&st);
    EXPECT_EQ(st.mode, SENSOR_MODE_NONE);
    EXPECT_EQ(st.base_fps, 0u);
    EXPECT_EQ(st.cur_fps, 0u);
    EXPECT_EQ(st.window_table, nullptr);
    EXPECT_EQ(st.line_length, 0u);
    sensor().clear_log();
    EXPECT_EQ(sensor_set_binning(0), -1);
    EXPECT_EQ(sensor_set_slow_shutter(st.mode, 15), -1);
    EXPECT_EQ(sensor_set_shutter(0, 1012), -1);
    EXPECT_EQ(sensor_init(st.mode), -1);
    EXPECT_TRUE(sensor().writes().empty());
    // A start after the stop names its own mode again.
    ASSERT_EQ(sensor_init(0), 0);
    sensor_get_status(&st);
    EXPECT_EQ(st.mode, 0u);
    EXPECT_EQ(st.base_fps, 30u);
    EXPECT_EQ(st.cur_fps, 30u);
    EXPECT_EQ(st.line_length, 2420u);
    EXPECT_NE(st.window_table, nullptr);
    EXPECT_TRUE(sensor().streaming());
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Ov2710, FrameRateDividers) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    struct Case {
      int mode, fps, div;
    };
    // Mode 0 base 30, 1 base 60, 4 base 25, 5 base 50.
    const Case cases[] = {{0, 30, 1}, {0, 15, 2}, {0, 8, 4}, {0, 4, 8}, {0, 7, 1}, {1, 30, 2}, {1, 8, 8},
                          {4, 50, 1}, {4, 25, 1}, {4, 3, 8}, {5, 3, 16}, {5, 25, 2}};
    for (const Case& c : cases) {
      UH hts = 0, vts = 0;
      ASSERT_EQ(sensor_frame_rate_div(c.mode, c.fps, &hts, &vts), 0);
      EXPECT_EQ(hts, 2420u);
      EXPECT_EQ(vts, 1104u * static_cast<unsigned>(c.div)) << c.mode << " " << c.fps;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Ov2710, CommandEntryZoomStepsAndUnfilledRows) {
  fwh::Run r = on_board([] {
    for (UW code : {0xffff0001u, 0x10001u, 0x10002u, 0x20001u, 0x30002u}) EXPECT_EQ(sensor_cmd(code), -1);
    ASSERT_EQ(sensor_init(4), 0);
    sensor().clear_log();
    // Steps past 40 and rows the table does not fill write nothing.
    EXPECT_EQ(sensor_set_zoom_step(41, 0), -1);
    EXPECT_EQ(sensor_drv.zoom_step, 0u);
    EXPECT_EQ(sensor_set_binning(2), -1);
    EXPECT_EQ(sensor_set_binning(41), -1);
    EXPECT_TRUE(sensor().writes().empty());
    ASSERT_EQ(sensor_set_zoom_step(40, 1), 0);
    sensor_mode_cfg cfg{};
    sensor_get_mode_config(&cfg);
    EXPECT_EQ(cfg.video_windows[0].window_width, 960u);
    EXPECT_EQ(cfg.video_windows[0].window_x, 104u);
    EXPECT_EQ(cfg.video_windows[1].window_width, 640u);
    EXPECT_EQ(cfg.video_windows[4].window_width, 1896u);  // mode 4 keeps its last row, step 1
    EXPECT_EQ(cfg.cfg1, 27u);
    EXPECT_EQ(cfg.still_cfg, 1u);
    EXPECT_EQ(cfg.full_height, 1088u);
    // Writing 0x380D refreshes the line length at once.
    sensor_write_reg(0x380d, 0x00);
    sensor_status_t st{};
    sensor_get_status(&st);
    EXPECT_EQ(st.line_length, 0x0900u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("[OV2710] WARNING: Command code 0xFFFF0001 is obsolete"), std::string::npos);
  EXPECT_NE(r.console.find("[OV2710] Unsupported command code 0xFFFF0001"), std::string::npos);
  EXPECT_EQ(r.console.find("Unsupported command code 0x00010001"), std::string::npos);
  EXPECT_NE(r.console.find("Unsupported command code 0x00020001"), std::string::npos);
}

TEST(Ov2710, ResetPulseRestoresThePowerOnRegisters) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    EXPECT_EQ(sensor().reg(0x380c), 0x09u);
    sensor_write_reg(0x4800, 0x55);
    sensor_init(1);
    // The second start pulsed the reset: only what it wrote afterwards remains.
    EXPECT_EQ(sensor().reg(0x4800), 0u);
    EXPECT_EQ(sensor().reg(0x380d), 0x04u);
    EXPECT_EQ(sensor().reg(0x300a), 0x27u);
    gpio_clr(46);
    EXPECT_EQ(sensor().reg(0x380c), 0u);
    EXPECT_EQ(sensor().reg(0x300b), 0x10u);
    EXPECT_FALSE(sensor().streaming());
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(Lens, FixedDescriptionsAndUnsupportedMoves) {
  lens_reset_driver();
  lens_info_t info{};
  info.keep0[0] = 0x5a;
  lens_set_mshutter_time(1234);
  ASSERT_EQ(lens_get_info(&info), 0);
  EXPECT_EQ(info.flags, 2u);
  EXPECT_EQ(info.b3, 0x80u);
  EXPECT_EQ(info.mshutter_time, 1234u);
  EXPECT_EQ(info.keep0[0], 0x5au);
  EXPECT_EQ(info.flags & 0x18u, 0u);
  UB optics[20];
  std::memset(optics, 0xee, sizeof optics);
  ASSERT_EQ(lens_get_focal_length(optics), 0);
  EXPECT_EQ(optics[0] | optics[1] << 8, 500);
  UB pos[25];
  std::memset(pos, 0xee, sizeof pos);
  EXPECT_EQ(lens_move_back(1, 2), -1);
  EXPECT_EQ(lens_move_fwd(1, 2), -1);
  ASSERT_EQ(lens_get_position(pos), 0);
  for (UB b : pos) EXPECT_EQ(b, 0u);
  UH ap[5] = {};
  lens_get_aperture_info(ap);
  EXPECT_EQ(ap[3], 360u);
  EXPECT_EQ(ap[4], 373u);
  int arg = 77;
  EXPECT_EQ(lens_ctrl(3, &arg), 3);
  EXPECT_EQ(arg, 77);
}

// A capture window under 20 x 20 has no end position 20 pixels inside it:
// the start refuses it (-1) before the video input is touched. Mode 23 is a
// valid row whose window slot is zero; mode 0 is given a 10 x 10 and a
// 19-pixel-wide window through the mode configuration.
TEST(Ov2710, AWindowUnderTwentyPixelsSetsNoVideoInput) {
  fwh::Run r = on_board([] {
    struct Case {
      int mode;
      UH width, height;  // 0: the mode's own slot
    };
    for (const Case c : {Case{0, 10, 10}, Case{23, 0, 0}, Case{0, 19, 1080}}) {
      sensor_reset_driver();
      if (c.width != 0) {
        sensor_mode_cfg cfg{};
        ASSERT_EQ(sensor_get_mode_config(&cfg), 0);
        cfg.video_windows[c.mode].window_width = c.width;
        cfg.video_windows[c.mode].window_height = c.height;
        ASSERT_EQ(sensor_set_mode_config(&cfg), 0);
      }
      vin_set_window(0, 4, 1919, 1083);
      vin_set_reg18(1899, 1063);
      const auto reg18 = chip().vin().peek(0x18);
      EXPECT_EQ(sensor_init(c.mode), -1) << "mode " << c.mode << " " << c.width << "x" << c.height;
      UH x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      vin_get_window(&x0, &y0, &x1, &y1);
      EXPECT_EQ((std::array<UH, 4>{x0, y0, x1, y1}), (std::array<UH, 4>{0, 4, 1919, 1083})) << "mode " << c.mode;
      EXPECT_EQ(chip().vin().peek(0x18), reg18) << "mode " << c.mode;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Only calibration configuration 0 (row 34) is filled in this build; rows 35
// and 36 are empty. An empty row is refused (-1) and the still modes 13..15
// keep their rows, and leaving a calibration capture that never began keeps
// them too: a later still start still finds its mode.
TEST(Ov2710, AnEmptyCalibrationRowIsNotTakenForTheStillModes) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    ASSERT_NE(sensor_mode_table[13].valid, 0u);
    for (int n : {1, 2}) {
      EXPECT_EQ(sensor_use_calib_config(n), -1) << n;
      EXPECT_NE(sensor_mode_table[13].valid, 0u) << n;
      EXPECT_EQ(set_sensor_mode(13), 1) << n;
      sensor_use_calib_config(-1);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The gain, shutter and time-code tables, dumped little-endian, against a
// python3 generator of their rules (rows by formula, anchors, order, the
// floor, log2 values, time codes naming the nominal times).
TEST(Ov2710, GainAndShutterTablesAgreeWithTheirGenerator) {
  tsup::require_tool(tsup::python3());
  std::vector<UB> dump;
  auto put16 = [&](UH v) {
    dump.push_back(static_cast<UB>(v));
    dump.push_back(static_cast<UB>(v >> 8));
  };
  for (const sensor_agc_entry& e : sensor_agc_table) {
    put16(e.gain_q8);
    put16(e.agc);
    put16(e.reg_350a);
    put16(e.reg_350b);
  }
  for (const sensor_shutter_entry& e : sensor_shutter_table) {
    put16(e.time_code);
    put16(static_cast<UH>(e.log2t_x1000));
  }
  for (UW t : sensor_shutter_time) {
    put16(static_cast<UH>(t));
    put16(static_cast<UH>(t >> 16));
  }
  const std::string path = tsup::temp_path("ov2710_tables.bin");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(dump.data(), 1, dump.size(), f), dump.size());
  std::fclose(f);
  int st = -1;
  const std::string out = tsup::run(tsup::python3() + " " + OV2710_TABLES_REF + " " + path + " 2>&1", &st);
  std::remove(path.c_str());
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

// The strobe timing records: three, all zero (the driver never writes
// them); past the last or without an output -1.
TEST(Ov2710, StrobeTimingsReadWithinTheirRecords) {
  fwh::Run r = on_board([] {
    struct Case {
      int k;
      bool out;
      int result;
    };
    const Case cases[] = {{0, true, 0}, {SENSOR_STROBE_TIMINGS - 1, true, 0}, {SENSOR_STROBE_TIMINGS, true, -1},
                          {-1, true, -1}, {0x7fffffff, true, -1}, {0, false, -1}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.k);
      sensor_strobe_timing t{0xaa, 0xbb, 0xcccccccc, 0xdddddddd};
      EXPECT_EQ(sensor_get_strobe_timing(c.k, c.out ? &t : nullptr), c.result);
      if (c.result == 0) {
        EXPECT_EQ(t.a, 0u);
        EXPECT_EQ(t.b, 0u);
        EXPECT_EQ(t.c, 0u);
        EXPECT_EQ(t.d, 0u);
      } else {
        EXPECT_EQ(t.a, 0xaau) << "untouched";
        EXPECT_EQ(t.d, 0xddddddddu);
      }
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The zoom table of a mode: modes 0..11 their own, mode 14 a still entry by
// its kind; mode 12, 13, 15 and up, and other kinds keep the table. The
// mode and binning stay.
TEST(Ov2710, ZoomTableSelectionByModeAndStillKind) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    sensor_zoom_set z{};
    ASSERT_EQ(sensor_get_zoom_tables(&z), 0);
    struct Case {
      int mode, kind;
      int entry;  // -1: kept
      int result;
    };
    const Case cases[] = {{0, 0, 0, 0},   {1, 1, 1, 0},   {3, 0, 3, 0},   {11, 0, 10, 0},
                          {14, 1, SENSOR_ZOOM_STILL_FIRST, 0}, {14, 3, SENSOR_ZOOM_STILL_SECOND, 0},
                          {14, 0, -1, 0}, {14, 2, -1, 0}, {12, 1, -1, 0},  {13, 1, -1, 0},
                          {15, 1, -1, 0}, {16, 0, -1, 0}, {18, 0, -1, 0},  {-1, 0, -1, -1}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.mode << "/" << c.kind);
      // Mode 18's table as the one in force: no case selects it.
      sensor_drv.status.window_table = z.table[14];
      sensor_drv.status.mode = 77;
      sensor_drv.status.binning = 9;
      EXPECT_EQ(sensor_select_zoom_table(c.mode, c.kind), c.result);
      const int entry = c.entry < 0 ? 14 : c.entry;
      EXPECT_EQ(sensor_drv.status.window_table, z.table[entry]);
      EXPECT_EQ(sensor_drv.status.mode, 77u);
      EXPECT_EQ(sensor_drv.status.binning, 9u);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Still configuration by shape: the still slot whose shape code is byte 4
// of the record, the later of two matches; no match changes nothing.
TEST(Ov2710, StillConfigurationByShapeCode) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    sensor_mode_cfg cfg{};
    ASSERT_EQ(sensor_get_mode_config(&cfg), 0);
    ASSERT_EQ(cfg.still_cfg, 1u);
    struct Case {
      UB shape0, shape1, want, before, after;
    };
    const Case cases[] = {{1, 2, 2, 0, 1}, {1, 2, 1, 1, 0}, {2, 2, 2, 0, 1}, {1, 2, 3, 1, 1}, {1, 2, 3, 0, 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << int{c.shape0} << int{c.shape1} << int{c.want});
      sensor_drv.mode_cfg.still_windows[0].shape_code = c.shape0;
      sensor_drv.mode_cfg.still_windows[1].shape_code = c.shape1;
      sensor_drv.mode_cfg.still_cfg = c.before;
      UB rec[8] = {0, 0, 0, 0, c.want, 0, 0, 0};
      EXPECT_EQ(sensor_select_still_config_by_shape(rec), 0);
      EXPECT_EQ(sensor_drv.mode_cfg.still_cfg, c.after);
    }
    // Configuration 1 (row 23) copied into the still rows when it matches.
    sensor_mode_table[13] = {};
    UB rec[8] = {0, 0, 0, 0, 2, 0, 0, 0};
    ASSERT_EQ(sensor_select_still_config_by_shape(rec), 0);
    EXPECT_EQ(sensor_mode_table[13].valid, sensor_mode_table[23].valid);
    EXPECT_EQ(sensor_mode_table[13].slot.window_width, 1920u);
    EXPECT_EQ(sensor_select_still_config_by_shape(nullptr), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The calibration window: configuration 0's position (info 4, 0) against
// still configuration 1's window at (0, 4), cut to 16 bits, and its
// capture size.
TEST(Ov2710, CalibrationWindowAgainstTheStillWindow) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    UB flag = 9;
    UH x = 1, y = 1, w = 1, h = 1;
    ASSERT_EQ(sensor_get_calib_window(&flag, &x, &y, &w, &h), 0);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(x, 4u);
    EXPECT_EQ(y, 0xfffcu);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1088u);
    EXPECT_EQ(sensor_get_calib_window(&flag, &x, &y, &w, nullptr), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

std::vector<long> fields(const sensor_mode_row& m) {
  return {m.valid, m.kind, m.info_a, m.info_b, m.info_c, m.info_d, static_cast<long>(m.info_e), static_cast<long>(m.clock_hz),
          static_cast<long>(m.reg_column), m.fps, m.slot.capture_width, m.slot.capture_height, m.slot.window_x,
          m.slot.window_y, m.slot.window_width, m.slot.window_height};
}

// Still and calibration configurations past their rows: -1, the still
// modes' rows and the still configuration as they were.
TEST(Ov2710, StillAndCalibrationIndexesPastTheirRowsChangeNothing) {
  fwh::Run r = on_board([] {
    ASSERT_EQ(sensor_init(0), 0);
    struct Case {
      bool still;
      int index;
    };
    // Still configurations 0..3 (rows 22..25); calibration 0..2 (rows 34..36).
    std::vector<Case> cases = {{true, -1}};
    for (int k = 4; k <= 14; ++k) cases.push_back({true, k});
    for (Case c : {Case{true, 1000}, Case{false, 3}, Case{false, 1000}}) cases.push_back(c);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (c.still ? "still " : "calibration ") << c.index);
      const sensor_mode_row before13 = sensor_mode_table[13], before8 = sensor_mode_table[8];
      const UB still_cfg = sensor_drv.mode_cfg.still_cfg;
      EXPECT_EQ(c.still ? sensor_select_still_config(c.index) : sensor_use_calib_config(c.index), -1);
      EXPECT_EQ(fields(sensor_mode_table[13]), fields(before13));
      EXPECT_EQ(fields(sensor_mode_table[8]), fields(before8));
      EXPECT_EQ(sensor_drv.mode_cfg.still_cfg, still_cfg);
      EXPECT_EQ(sensor_drv.calib_capture, 0u);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// Each video mode started at each zoom step 0..40 streams at its own rate,
// and the video input takes a window centred on the sensor's array whose
// size narrows evenly from the mode's full window to half of it at step 40.
// Modes 4, 5 and 18 fill 2, 1 and 3 rows: past them they keep their last
// row (a source selected while zoomed must not stop the sensor).
TEST(Ov2710, EveryVideoModeStreamsAtItsRateWithACentredWindowAtEveryZoomStep) {
  struct Mode {
    int mode;
    double fps;
    int w0, h0;  // the window at step 0
    int rows;    // the filled rows of its table
  };
  const Mode modes[] = {{0, 30, 1920, 1080, 41}, {1, 60, 1280, 720, 41}, {2, 30, 1920, 1080, 41},
                        {3, 30, 960, 720, 41},   {4, 25, 1920, 1080, 2}, {5, 50, 1280, 720, 1},
                        {6, 25, 1920, 1080, 41}, {7, 25, 960, 720, 41},  {10, 60, 1280, 720, 41},
                        {11, 50, 1280, 720, 41}, {18, 120, 456, 342, 3}};
  std::vector<std::string> bad;
  fwh::Run r = on_board([&] {
    for (const Mode& m : modes) {
      for (int step = 0; step <= 40; ++step) {
        const std::string at = "mode " + std::to_string(m.mode) + " step " + std::to_string(step) + ": ";
        ASSERT_EQ(sensor_set_zoom_step(step, 0), 0);
        if (sensor_init(m.mode) != 0) {
          bad.push_back(at + "refused");
          continue;
        }
        if (!sensor().streaming() || sensor().out_width() == 0) {
          bad.push_back(at + "not streaming");
          continue;
        }
        const double fps = 1e9 / static_cast<double>(sensor().frame_period());
        if (std::fabs(fps - m.fps) > m.fps * 0.005) bad.push_back(at + "at " + std::to_string(fps) + " fps");
        UH x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        vin_get_window(&x0, &y0, &x1, &y1);
        const int ow = static_cast<int>(sensor().out_width()), oh = static_cast<int>(sensor().out_height());
        if (x1 >= ow || y1 >= oh) bad.push_back(at + "window past the sensor output");
        // Centre on the array: the output is centred on its 1920 x 1088.
        const double cx = (1920 - ow) / 2 + (x0 + x1 + 1) / 2.0, cy = (1088 - oh) / 2 + (y0 + y1 + 1) / 2.0;
        if (std::fabs(cx - 960) > 2 || std::fabs(cy - 544) > 2)
          bad.push_back(at + "window centred at " + std::to_string(cx) + "," + std::to_string(cy));
        const int k = std::min(step, m.rows - 1);
        const double w = m.w0 * (80 - k) / 80.0, h = m.h0 * (80 - k) / 80.0;
        if (std::fabs(x1 - x0 + 1 - w) > 3 || std::fabs(y1 - y0 + 1 - h) > 3)
          bad.push_back(at + "window " + std::to_string(x1 - x0 + 1) + "x" + std::to_string(y1 - y0 + 1));
      }
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::string all;
  for (const std::string& b : bad) all += b + "\n";
  EXPECT_TRUE(bad.empty()) << bad.size() << " faults:\n" << all.substr(0, 4000);
}

auto row_fields(const sensor_zoom_row& r) {
  return std::make_tuple(r.zoom_x1000, r.window_width, r.window_height, r.window_x, r.window_y, r.one, r.sensor_x_start,
                         r.sensor_y_start, r.sensor_out_width, r.sensor_out_height, r.hts, r.vts, r.binning, r.six,
                         r.reg_column);
}

// The rows known of the tables, field by field, and the shape of every
// table: 41 steps (2, 1 and 3 filled in modes 4, 5 and 18, zero after),
// zoom 1000 at step 0 rising to 2000 at step 40, each row's output and
// timing those its register column programs (mode 7's column-14 rows with
// the frame twice as long), mode 0 on columns 1, 2, 3 and mode 1 on 4..9 in
// order, mode 7 on 15 then 14, the others on one.
TEST(Ov2710, ZoomTablesHoldTheirKnownRowsAndEveryStep) {
  sensor_zoom_set z{};
  ASSERT_EQ(sensor_get_zoom_tables(&z), 0);
  EXPECT_EQ(z.max_step_a, 40u);
  EXPECT_EQ(z.max_step_b, 40u);
  struct Known {
    int entry, step;
    UH zoom, w, h, x, y, sx, sy, ow, oh, hts, vts;
    UB col;
  };
  const Known known[] = {
      {0, 0, 1000, 1920, 1080, 0, 4, 4, 0, 1920, 1088, 2420, 1104, 1},
      {0, 1, 1013, 1896, 1064, 12, 12, 4, 0, 1920, 1088, 2420, 1104, 1},
      {0, 20, 1333, 1440, 810, 240, 140, 4, 0, 1920, 1088, 2420, 1104, 1},
      {0, 40, 2000, 960, 540, 104, 64, 380, 212, 1168, 666, 3912, 683, 3},
      {1, 0, 1000, 1280, 720, 0, 4, 292, 180, 1280, 728, 1796, 744, 4},
      {1, 40, 2000, 640, 360, 36, 24, 576, 340, 712, 408, 3151, 424, 9},
      {2, 40, 2000, 960, 540, 480, 274, 4, 0, 1920, 1088, 2420, 1104, 1},
      {3, 0, 1000, 960, 720, 160, 4, 292, 180, 1280, 728, 3588, 744, 10},
      {8, 0, 1000, 1920, 1080, 0, 4, 4, 0, 1920, 1088, 2514, 1274, 15},
      {14, 0, 1000, 456, 342, 92, 70, 332, 62, 640, 480, 1344, 496, 11},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(testing::Message() << "entry " << k.entry << " step " << k.step);
    const sensor_zoom_row& r = z.table[k.entry][k.step];
    EXPECT_EQ(r.zoom_x1000, k.zoom);
    EXPECT_EQ(r.window_width, k.w);
    EXPECT_EQ(r.window_height, k.h);
    EXPECT_EQ(r.window_x, k.x);
    EXPECT_EQ(r.window_y, k.y);
    EXPECT_EQ(r.sensor_x_start, k.sx);
    EXPECT_EQ(r.sensor_y_start, k.sy);
    EXPECT_EQ(r.sensor_out_width, k.ow);
    EXPECT_EQ(r.sensor_out_height, k.oh);
    EXPECT_EQ(r.hts, k.hts);
    EXPECT_EQ(r.vts, k.vts);
    EXPECT_EQ(r.reg_column, k.col);
    EXPECT_EQ(r.one, 1);
    EXPECT_EQ(r.six, 6);
    EXPECT_EQ(r.binning, 0);
  }
  // Still entries: the same 1080p walk, apart at step 32.
  EXPECT_EQ(z.table[SENSOR_ZOOM_STILL_SECOND], z.table[2]);
  EXPECT_EQ(z.table[SENSOR_ZOOM_STILL_FIRST][32].window_width, 1150);
  EXPECT_EQ(z.table[SENSOR_ZOOM_STILL_FIRST][32].window_x, 386);
  EXPECT_EQ(z.table[2][32].window_width, 1152);
  EXPECT_EQ(z.table[2][32].window_x, 384);
  for (int s = 0; s <= 40; ++s) {
    if (s != 32) {
      EXPECT_TRUE(row_fields(z.table[SENSOR_ZOOM_STILL_FIRST][s]) == row_fields(z.table[2][s])) << s;
    }
  }

  // What a column programs: output and timing words of the register table.
  const auto word = [](int col, UH reg) {
    for (int i = 0; i + 1 < SENSOR_REG_ROWS; ++i)
      if (sensor_reg_table[i][0] == reg) return (sensor_reg_table[i][col] << 8 | sensor_reg_table[i + 1][col]) & 0xffff;
    return -1;
  };
  struct Shape {
    int entry, filled;
    std::vector<int> columns;  // in the order the zoom takes them
    bool doubled_from_1;       // frame length twice the column's after step 0
  };
  const Shape shapes[] = {{0, 41, {1, 2, 3}, false},         {1, 41, {4, 5, 6, 7, 8, 9}, false},
                          {2, 41, {1}, false},               {3, 41, {10}, false},
                          {4, 41, {4}, false},               {5, 41, {1}, false},
                          {6, 2, {13}, false},               {7, 1, {14}, false},
                          {8, 41, {15}, false},              {9, 41, {15, 14}, true},
                          {10, 41, {14}, false},             {11, 41, {1}, false},
                          {SENSOR_ZOOM_STILL_FIRST, 41, {1}, false}, {14, 3, {11}, false}};
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(testing::Message() << "entry " << sh.entry);
    const sensor_zoom_row* t = z.table[sh.entry];
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].zoom_x1000, 1000);
    if (sh.filled == 41) {
      EXPECT_EQ(t[40].zoom_x1000, 2000);
    }
    std::size_t at = 0;
    for (int s = 0; s <= 40; ++s) {
      SCOPED_TRACE(s);
      const sensor_zoom_row& r = t[s];
      if (s >= sh.filled) {
        EXPECT_TRUE(row_fields(r) == row_fields(sensor_zoom_row{}));
        continue;
      }
      if (s > 0) {
        EXPECT_GE(r.zoom_x1000, t[s - 1].zoom_x1000);
        EXPECT_LT(r.window_width, t[s - 1].window_width);
      }
      while (at < sh.columns.size() && sh.columns[at] != r.reg_column) ++at;
      ASSERT_LT(at, sh.columns.size()) << "column " << int(r.reg_column) << " out of order";
      const int c = r.reg_column;
      EXPECT_EQ(r.sensor_out_width, word(c, 0x3808) & 0xfff);
      EXPECT_EQ(r.sensor_out_height, word(c, 0x380a) & 0xfff);
      EXPECT_EQ(r.hts, word(c, 0x380c));
      EXPECT_EQ(r.vts, word(c, 0x380e) * (sh.doubled_from_1 && s > 0 ? 2 : 1));
      EXPECT_LE(r.window_x + r.window_width, r.sensor_out_width);
      EXPECT_LE(r.window_y + r.window_height, r.sensor_out_height);
    }
    EXPECT_EQ(at + 1, sh.columns.size()) << "every column taken";
  }
}

}  // namespace
