// Board operations: LEDs checked on the board's --outputs timeline by
// python3, jacks, power key, the operations record, OSD colours, and the
// bit-banged I2C bus against the LIS33DE device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board/outputs.h"
#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/bsp.h"
#include "sys/gpio.h"
#include "sys/hmi.h"
#include "sys/pwm.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kHmi;

struct Interval {
  long long start, end;
};

// On-intervals of one output, read from the outputs file by python3.
std::vector<Interval> timeline(const std::string& file, const std::string& what, int* end_state) {
  tsup::require_tool(tsup::python3());
  int status = 0;
  std::string out = tsup::run(tsup::python3() + " " + std::string(SYS_TEST_DIR) + "/led_timeline.py " + file + " " + what, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<Interval> v;
  std::istringstream in(out);
  std::string a;
  long long b = 0;
  while (in >> a) {
    if (a == "end") {
      in >> *end_state;
      break;
    }
    in >> b;
    v.push_back({std::stoll(a), b});
  }
  return v;
}

void start_board() {
  pwm_init();
  ASSERT_EQ(bsp_ops_init(), 0);
  ASSERT_EQ(bsp_gpio_init(), 0);
  ASSERT_EQ(bsp_indicator_start(), 0);
}

TEST(Indicators, SystemStatesBlinkTheLedsOnTheOutputTimeline) {
  std::string file = tsup::temp_path("outputs.txt");
  fwh::Run r = fwh::run_bare(kServices, [&] {
    board::Outputs out(fwh::board().soc(), file);
    ASSERT_TRUE(out.ok());
    start_board();
    dly_tsk(250);
    bsp_set_system_indicator(51);  // LED 5: PWM 1, 400/100 five times
    bsp_set_system_indicator(49);  // LED 32: GPIO 72, 300/300 for ever
    dly_tsk(4000);
    UB v = 0;
    // Blinking for ever: its on/off state, which GPIO 72 shows (low when on).
    bool seen[2] = {false, false};
    for (int t = 0; t < 6; ++t) {
      bsp_get_indicator(32, &v);
      EXPECT_EQ(v, fwh::board().soc().gpio(2).level(72 - 64) ? IND_OFF : IND_ON) << t;
      if (v <= IND_ON) seen[v] = true;
      dly_tsk(110);
    }
    EXPECT_TRUE(seen[IND_OFF] && seen[IND_ON]) << "both phases within 660 ms";
    bsp_get_indicator(5, &v);
    EXPECT_EQ(v, IND_OFF);  // the count ran out
    out.flush();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  int end = -1;
  std::vector<Interval> pwm = timeline(file, "pwm 1", &end);
  ASSERT_EQ(pwm.size(), 5u);
  EXPECT_EQ(end, 0);
  for (std::size_t i = 0; i < pwm.size(); ++i) {
    long long on = pwm[i].end - pwm[i].start;
    // The first pulse starts between two polls; the poll then sets the pace.
    if (i == 0) {
      EXPECT_TRUE(on >= 400000 && on < 500000) << on;
    } else {
      EXPECT_NEAR(on, 400000, 1000) << i;
    }
    if (i + 1 < pwm.size()) {
      EXPECT_NEAR(pwm[i + 1].start - pwm[i].end, 100000, 1000) << i;
    }
  }
  std::vector<Interval> led;
  for (const Interval& i : timeline(file, "gpio 72 1", &end))
    if (i.end != i.start) led.push_back(i);  // the set-up's latch before its level
  ASSERT_GE(led.size(), 6u);
  for (std::size_t i = 1; i + 1 < led.size(); ++i) {
    EXPECT_NEAR(led[i].end - led[i].start, 300000, 1000) << i;
    EXPECT_NEAR(led[i + 1].start - led[i].end, 300000, 1000) << i;
  }
  // board_gpio_setup wrote its outputs with their levels first.
  std::string text = tsup::read_text(file);
  EXPECT_NE(text.find(" gpio 73 1\n"), std::string::npos);
  EXPECT_NE(text.find(" gpio 4 0\n"), std::string::npos);
  if (!HasFailure()) std::remove(file.c_str());
}

TEST(Indicators, JackChangePostsOneMessageAfterTwoPolls) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    soc::Soc& soc = fwh::board().soc();
    soc.set_gpio_input(47, false);  // no car power at the start
    start_board();
    dly_tsk(350);
    soc.set_gpio_input(47, true);  // held for one poll only
    dly_tsk(100);
    soc.set_gpio_input(47, false);
    dly_tsk(400);
    std::uint32_t code = 0;
    EXPECT_EQ(hmi_trcv_msg(&code, 0), E_TMOUT);
    soc.set_gpio_input(47, true);
    dly_tsk(500);
    ASSERT_EQ(hmi_trcv_msg(&code, 0), E_OK);
    EXPECT_EQ(code, 0x00120004u);
    EXPECT_EQ(hmi_trcv_msg(&code, 0), E_TMOUT);
    bsp_set_jack_msg(47, 0x00990010u);
    soc.set_gpio_input(47, false);
    dly_tsk(500);
    ASSERT_EQ(hmi_trcv_msg(&code, 0), E_OK);
    EXPECT_EQ(code, 0x00990011u);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(Indicators, JacksPowerKeyAndIndicatorQueries) {
  fwh::Run r = fwh::run_bare(kServices | fwh::kBootopt, [] {
    soc::Soc& soc = fwh::board().soc();
    // Nothing registered: the documented answers.
    EXPECT_EQ(bsp_gpio_init(), -1);
    EXPECT_EQ(bsp_get_power_key(0), -1);
    EXPECT_EQ(bsp_get_jack_state(6), 0);
    UB v = 0;
    bsp_get_indicator(0, &v);
    EXPECT_EQ(v, 0xffu);
    EXPECT_EQ(bsp_ops_register(nullptr), -1);
    start_board();
    soc.set_gpio_input(69, true);
    soc.set_gpio_input(70, false);
    EXPECT_EQ(bsp_get_jack_state(16), 2);
    EXPECT_EQ(bsp_get_jack_state(15), 1);
    EXPECT_EQ(bsp_get_jack_state(4), 0);  // no video device query yet
    EXPECT_EQ(bsp_get_jack_state(2), 0);
    // Jack 23 reads the card detect, then gives GPIO 67 back to the card host.
    soc.set_gpio_input(67, false);
    EXPECT_EQ(bsp_get_jack_state(23), 1);
    int hw = 0, level = 0;
    gpio_get_state(67, &hw, &level);
    EXPECT_EQ(hw, 1);
    // Power key: confirmed inside the first second, unconfirmed after it.
    soc.set_gpio_input(38, true);
    SYSTIM t{};
    get_tim(&t);
    EXPECT_EQ(bsp_get_power_key(t.ltime), 2);
    EXPECT_EQ(bsp_get_power_key(t.ltime - 5000), 1);
    EXPECT_EQ(bsp_get_jack_state(22), 0);
    soc.set_gpio_input(38, false);
    EXPECT_EQ(bsp_get_power_key(t.ltime), 0);
    // State 0: LED 0 on; its query answers the mode.
    bsp_set_system_indicator(0);
    bsp_get_indicator(0, &v);
    EXPECT_EQ(v, IND_ON);
    dly_tsk(200);
    EXPECT_FALSE(soc.gpio(1).level(40 - 32));  // LED 0 lights with its line low
    fwh::drain_log();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("There is no this Jack :2."), std::string::npos);
  EXPECT_NE(r.console.find("gpio config finished!!"), std::string::npos);
}

// Switching LEDs off in every system state and back, in several orders:
// each LED gets back its own patterns. State 3 lights LED 0 (GPIO 40),
// state 14 LED 1 (GPIO 73); both lines are low when lit.
struct OffOnCase {
  const char* name;
  std::vector<std::pair<int, int>> calls;  // (indicator id, state)
  bool led0_lit, led1_lit;
};

TEST(Indicators, ChangeIndicatorStateRestoresEachLedsOwnPatterns) {
  const OffOnCase cases[] = {
      {"one LED off twice, then on", {{0, 0}, {0, 0}, {0, 1}}, true, true},
      {"two off, back in order", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, true, true},
      {"two off, back in reverse", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true, true},
      {"two off, only the second back", {{0, 0}, {1, 0}, {1, 1}}, false, true},
      {"both off", {{1, 0}, {0, 0}}, false, false},
      {"on without off", {{0, 1}, {1, 1}}, true, true},
      {"off, on, off again, on", {{1, 0}, {1, 1}, {1, 0}, {1, 1}}, true, true},
  };
  for (const OffOnCase& c : cases) {
    fwh::Run r = fwh::run_bare(kServices, [&c] {
      soc::Soc& soc = fwh::board().soc();
      start_board();
      for (auto [id, state] : c.calls) bsp_change_indicator_state(id, state);
      bsp_set_system_indicator(3);
      dly_tsk(200);
      EXPECT_EQ(!soc.gpio(1).level(40 - 32), c.led0_lit) << c.name << ": LED 0 in state 3";
      bsp_set_system_indicator(14);
      dly_tsk(200);
      EXPECT_EQ(!soc.gpio(2).level(73 - 64), c.led1_lit) << c.name << ": LED 1 in state 14";
    });
    EXPECT_TRUE(r.body_finished) << c.name << ": " << r.detail;
  }
}

TEST(Indicators, OsdColoursFollowBt601WithinOne) {
  UB white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
  EXPECT_EQ(osd_rgb_to_ycbcr(white, 15, 0), 0xf0000000u | 235u << 16 | 128u << 8 | 128u);
  EXPECT_EQ(osd_rgb_to_ycbcr(black, 0, 0), 16u << 16 | 128u << 8 | 128u);
  UB raw[3] = {1, 2, 3};
  EXPECT_EQ(osd_rgb_to_ycbcr(raw, 2, 1), 0x20010203u);
  tsup::require_tool(tsup::python3());
  int status = 0;
  std::string out = tsup::run(
      tsup::python3() + " -c \"\nc=lambda v,a,b:min(max(v,a),b)\nfor r in range(0,256,17):\n for g in range(0,256,17):\n  for b in range(0,256,17):\n"
      "   y=.299*r+.587*g+.114*b\n   print(r,g,b,c(y,16,235),c(128+.565*(b-y),16,240),c(128+.713*(r-y),16,240))\n\"",
      &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream in(out);
  int n = 0;
  for (int r, g, b; in >> r >> g >> b;) {
    double y, cb, cr;
    in >> y >> cb >> cr;
    UB rgb[3] = {static_cast<UB>(r), static_cast<UB>(g), static_cast<UB>(b)};
    UW v = osd_rgb_to_ycbcr(rgb, 0, 0);
    EXPECT_LE(std::fabs(((v >> 16) & 0xff) - y), 1.0) << r << " " << g << " " << b;
    EXPECT_LE(std::fabs(((v >> 8) & 0xff) - cb), 1.0) << r << " " << g << " " << b;
    EXPECT_LE(std::fabs((v & 0xff) - cr), 1.0) << r << " " << g << " " << b;
    ++n;
  }
  EXPECT_EQ(n, 16 * 16 * 16);
}

TEST(SoftI2c, RegistersOfTheAccelerometerAndAMissingAck) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    board::Lis33de& dev = fwh::board().accel();
    gpio_i2c_init();
    UH w[2] = {0x47, 0x12};
    ASSERT_EQ(gpio_i2c_write(2, 0x38, 0xa0, w, 2), 0);  // auto-increment: 0x20, 0x21
    EXPECT_EQ(dev.reg(0x20), 0x47u);
    EXPECT_EQ(dev.reg(0x21), 0x12u);
    UH back[2] = {};
    ASSERT_EQ(gpio_i2c_read(2, 0x39, 0xa0, back, 2), 0);
    EXPECT_EQ(back[0], 0x47u);
    EXPECT_EQ(back[1], 0x12u);
    UH who = 0;
    ASSERT_EQ(gpio_i2c_read(2, 0x38, 0x0f, &who, 1), 0);
    EXPECT_EQ(who, 0x3bu);
    EXPECT_EQ(dev.log(), (std::vector<std::string>{"S 38+ a0+ 47+ 12+ P", "S 38+ a0+ S 39+ 47+ 12- P",
                                                   "S 38+ 0f+ S 39+ 3b- P"}));
    EXPECT_TRUE(dev.errors().empty()) << dev.errors().front();
    // Modes 0 and 1 touch nothing.
    dev.clear();
    EXPECT_EQ(gpio_i2c_write(1, 0x38, 0x20, w, 1), -1);
    EXPECT_TRUE(dev.log().empty());
    // A silent device: the message, the transfer to its STOP, and -1.
    dev.set_silent(true);
    EXPECT_EQ(gpio_i2c_write(2, 0x38, 0x20, w, 1), -1);
    EXPECT_EQ(gpio_i2c_read(2, 0x39, 0x20, back, 1), -1);
    EXPECT_EQ(dev.log().size(), 2u);
    EXPECT_EQ(dev.log()[0].back(), 'P');
    fwh::drain_log();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("<idc_sw_write_idc2>Addr = 0x38,ACK is Fail!"), std::string::npos);
  EXPECT_NE(r.console.find("<idc_sw_read_idc2> Read addr 0x38  Fail!"), std::string::npos);
}

}  // namespace
