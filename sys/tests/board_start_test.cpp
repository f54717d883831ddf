// Board start: the 25 steps of peripheral_init on the real boot, the clock
// set-up with the video output stopped and running, the USB message table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "dsp/vout.h"
#include "dsp/vout_dev.h"
#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/board_start.h"
#include "sys/bsp.h"
#include "sys/extdev.h"
#include "sys/gps.h"
#include "sys/gsensor.h"
#include "sys/hmi.h"
#include "sys/pending.h"
#include "sys/pwm.h"
#include "sys/spi.h"
#include "sys/task_name.h"

namespace {

int tasks_named(const char* name) {
  int n = 0;
  for (ID id = 1; id <= 96; ++id) n += std::string(task_get_name(id)) == name;
  return n;
}

// One step's mark on the bus: the first line (after the previous step's)
// that holds the text, or the count-th such line.
struct BusMark {
  const char* step;
  const char* text;
  unsigned count;
};

TEST(BoardStart, TheRealBootRunsTheTwentyFiveStepsInOrder) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.trace = sim::kTraceBus;
  fwh::Run r = fwh::boot(
      [] {
        const char* steps[40];
        unsigned n = peripheral_init_steps(steps, 40);
        const std::vector<std::string> want = {
            "board_clock_init", "irq_mgr_init",  "peri_task_init",   "dma_init",     "board_start_hook_early",
            "gpio_init",        "uart_init",     "idc_init",         "pwm_init",     "bsp_ops_init",
            "gpio_i2c_init",    "pwm_pattern_init", "spi_init",      "adc_init",     "ir_init",
            "pwm_init",         "ffmon_init",    "time_init",        "auxdev_init",  "vout_hw_init",
            "lcd_init",         "video_devices", "gps_init",         "lis33de_init", "board_start_hook_late"};
        ASSERT_EQ(n, want.size());
        for (unsigned i = 0; i < n; ++i) EXPECT_EQ(steps[i], want[i]) << "step " << i + 1;

        // The video devices: the panel, the TV encoder and the HDMI
        // transmitter registered.
        EXPECT_STREQ(lcd_dev_get(0)->name, "TOPPOLY_t15p00");
        EXPECT_EQ(tv_call_hook(0), 0) << "the encoder's layer hook";
        EXPECT_EQ(tv_call_hook(1), -1) << "id 1 stays empty";
        EXPECT_STREQ(hdmi_get_dev(0)->name, "VLTA");
        EXPECT_EQ(hdmi_hpd_query_dev(0), 0) << "no sink";

        // The drivers' marks.
        soc::Soc& chip = fwh::board().soc();
        EXPECT_EQ(chip.rct().peek(0x104), 0x68300u) << "clock set-up";
        EXPECT_EQ(chip.rct().peek(0x4c), 0x10002u);
        EXPECT_EQ(chip.rct().peek(0x24), 0x0b031101u);
        EXPECT_EQ(tasks_named("peri_task"), 1);
        EXPECT_EQ(tasks_named("ffmon_task"), 1);
        EXPECT_EQ(tasks_named("logging_daemon_task"), 1) << "the motion log, started by ffmon_init";
        EXPECT_NE(chip.rct().peek(0x3c), 0u) << "SPI clock";
        EXPECT_NE(spi_get_slave_cfg(0, 0), nullptr);
        EXPECT_TRUE(chip.adc().enabled());
        EXPECT_NE(vout_get_channel(0)->inited, 0u);
        // The board operations are registered (jack 15 is always present
        // through them, 0 without) and the board's GPIO set-up configured
        // PWM 1 for the LED, which needs the PWM driver started before it.
        EXPECT_EQ(bsp_get_jack_state(15), 1);
        pwm_cfg_t led{};
        ASSERT_EQ(pwm_get_config(1, &led), 0);
        EXPECT_EQ(led.on, 420u);
        EXPECT_EQ(led.off, 604u);
        EXPECT_EQ(led.period, 1024u);
        // The G-sensor was set up once, by ffmon_init, on the device's
        // checker; the later lis33de_init step leaves an initialised sensor
        // alone.
        board::Lis33de& accel = fwh::board().accel();
        EXPECT_EQ(accel.log(), (std::vector<std::string>{"S 38+ 21+ 40+ P", "S 38+ 20+ 4f+ P", "S 38+ 22+ 04+ P",
                                                          "S 38+ 30+ 7f+ P", "S 38+ 32+ 7f+ P",
                                                          "S 38+ 20+ S 39+ 4f- P"}));
        EXPECT_TRUE(accel.errors().empty());
        EXPECT_EQ(gsensor_initialised(), 1);
        EXPECT_EQ(gsensor_attempts(), 1);
        EXPECT_NE(gps_first_node(), nullptr) << "the GPS receiver's driver probed";
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("gpio config finished!!"), std::string::npos);
  EXPECT_NE(r.console.find("-------lis33de_init OK-------"), std::string::npos);

  // The steps that touch registers, in the order of the list.
  const BusMark marks[] = {
      {"board_clock_init", "write32 rct+0x104 = 0x00068300", 1},
      {"dma_init", "write32 dma+", 1},
      {"gpio_init", "write32 gpio2+", 1},
      {"uart_init", "write8 uart0+0x00c = 0x00000080", 1},  // divisor latch
      {"idc_init", "write32 idc+0x000 = 0x00000001", 1},    // enable
      {"bsp_gpio_init", "write32 gpio2+", 1},               // the board's lines
      {"bsp_gpio_init", "write32 pwm1+", 1},                // the LED's PWM 1
      {"spi_init", "write32 rct+0x03c", 1},                 // SPI clock
      {"adc_init", "write32 pwc+0x014 = 0x00000001", 1},    // ADC enable
      {"ir_init", "write32 ir+", 1},
      {"lis33de_init", "write32 gpio1+", 300},  // six transactions bit-banged on GPIO 49 and 41
      {"time_init", "write32 pwc+0x020", 1},    // RTC configuration
      {"gps_init", "write8 uart0+0x00c = 0x00000080", 1},  // the receiver's rate on UART 0
  };
  std::size_t at = 0;
  for (const BusMark& mk : marks) {
    unsigned seen = 0;
    while (seen < mk.count) {
      std::size_t hit = r.trace.find(mk.text, at);
      ASSERT_NE(hit, std::string::npos) << mk.step << ": " << mk.text << " (" << seen << " of " << mk.count << ")";
      at = hit + 1;
      ++seen;
    }
  }
}

// Writes of the clock controller and reads of the video output, in order,
// from the bus trace.
std::vector<std::string> clock_accesses(const std::string& trace) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < trace.size()) {
    std::size_t end = trace.find('\n', pos);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(pos, end - pos);
    pos = end + 1;
    std::size_t w = line.find("write32 rct+");
    std::size_t rv = line.find("read32 vout+");
    if (w != std::string::npos) out.push_back(line.substr(w + 8));
    else if (rv != std::string::npos) out.push_back("read " + line.substr(rv + 7, 10));
  }
  return out;
}

TEST(BoardStart, ClockSetUpLeavesAStoppedVideoOutputAlone) {
  fwh::Options o;
  o.trace = sim::kTraceBus;
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick, [] { EXPECT_EQ(board_clock_init(), 0); }, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::vector<std::string> got = clock_accesses(r.trace);
  while (!got.empty() && got.front() != "rct+0x104 = 0x00068300") got.erase(got.begin());
  const std::vector<std::string> want = {
      "rct+0x104 = 0x00068300", "rct+0x120 = 0x00068300", "rct+0x134 = 0x00068300", "rct+0x12c = 0x00069300",
      "rct+0x100 = 0x3f710000", "rct+0x11c = 0x3f710000", "rct+0x130 = 0x3f770000", "rct+0x124 = 0x3f770000",
      "read vout+0x400",        "rct+0x04c = 0x00010003", "rct+0x04c = 0x00010002", "rct+0x030 = 0x00010003",
      "rct+0x030 = 0x00010002", "rct+0x024 = 0x0b031100", "rct+0x024 = 0x0b031101"};
  ASSERT_GE(got.size(), want.size() + 3);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // The low halves of 0x0c and 0x1cc become 1 (the upper halves kept), then 0x1c8 = 0.
  EXPECT_EQ(got[want.size()].substr(0, 14), "rct+0x00c = 0x");
  EXPECT_EQ(got[want.size()].substr(18), "0001");
  EXPECT_EQ(got[want.size() + 1].substr(0, 9), "rct+0x1cc");
  EXPECT_EQ(got[want.size() + 1].substr(18), "0001");
  EXPECT_EQ(got[want.size() + 2], "rct+0x1c8 = 0x00000000");
  for (const std::string& s : got) EXPECT_EQ(s.find("rct+0x014"), std::string::npos) << "video PLL untouched";
}

TEST(BoardStart, ClockSetUpTakesOverARunningVideoOutput) {
  fwh::Options o;
  o.trace = sim::kTraceBus;
  fwh::Run r = fwh::run_bare(
      fwh::kPools | fwh::kIrq | fwh::kTick,
      [] {
        writel(0x60008400u, 0x80000000u);  // the boot loader reset and started it
        dly_tsk(1);
        EXPECT_EQ(board_clock_init(), 0);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::vector<std::string> got = clock_accesses(r.trace);
  const std::vector<std::string> want = {"read vout+0x400",        "rct+0x01c = 0x00010002", "rct+0x01c = 0x00010004",
                                         "rct+0x014 = 0x0a130104", "rct+0x014 = 0x0a130105", "rct+0x0a0 = 0x00010002",
                                         "rct+0x0a0 = 0x00010001", "read vout+0x800",        "rct+0x04c = 0x00010003"};
  std::size_t at = 0;
  while (at < got.size() && got[at] != want[0]) ++at;
  ASSERT_LT(at + want.size(), got.size()) << testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[at + i], want[i]) << i;
}

TEST(BoardStart, UsbEventsPostTheirMessagesAndTheDataQueueReader) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kHmi, [] {
    const std::uint32_t codes[] = {0x00030003u, 0x00030004u, 0x00092005u, 0x00092004u, 0x00030001u, 0x00030000u,
                                   0x00092000u, 0x00092001u, 0x00092002u, 0x00092003u, 0x00030002u};
    for (int n = 0; n < USB_HMI_MSG_ENTRIES; ++n) {
      usb_hmi_msg_table[n]();
      std::uint32_t got = 0;
      ASSERT_EQ(hmi_rcv_msg(&got), E_OK);
      EXPECT_EQ(got, codes[n]) << "event " << n;
    }
    T_CDTQ cd{TA_TFIFO, 4, nullptr};
    ER_ID q = acre_dtq(&cd);
    ASSERT_GT(q, 0);
    psnd_dtq(q, 77);
    VP_INT out = 0, work = 0;
    EXPECT_EQ(dtq_rcv_msg(q, &out, &work), 0);
    EXPECT_EQ(out, 77);
    EXPECT_EQ(work, 77);
    del_dtq(q);
    EXPECT_EQ(dtq_rcv_msg(q, &out, &work), -1);
    EXPECT_EQ(bsp_flashlight_ctrl(1), 1);
    EXPECT_EQ(bsp_hook_zero(), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// The applications' way to the receiver: the "GPS" device the boot registers.
TEST(BoardStart, TheGpsDeviceStartsTheReceiverAndGivesTheFix) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  fwh::Run r = fwh::boot(
      [] {
        const gps_dev* d = gps_dev_get();
        ASSERT_NE(d, nullptr);
        const UH want[4] = {'G', 'P', 'S', 0};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(d->name[i], want[i]) << i;
        EXPECT_EQ(gps_dev_state(), 0);
        ASSERT_GE(gps_dev_ctrl(1), 0);
        EXPECT_EQ(gps_dev_state(), 1);
        EXPECT_EQ(tasks_named("GPS dx591 task"), 1);
        // 48 07.038 N, 011 31.000 E, 22.4 knots, track 84.4, 1994-03-23 12:35:19.
        unsigned t = static_cast<unsigned>(sim::now() / sim::kMs) + 50;
        std::string err;
        board::Script& sc = fwh::board().script();
        ASSERT_TRUE(sc.parse(std::to_string(t) +
                                 "ms gps \"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\"\n",
                             &err))
            << err;
        sc.start();
        dly_tsk(250);
        gps_info_t i{};
        EXPECT_EQ(gps_dev_get_info(&i), 1);
        EXPECT_EQ(i.position_flag, 8u);
        EXPECT_NEAR(i.lat, 48 + 7.038 / 60, 1e-9);
        EXPECT_NEAR(i.lon, 11 + 31.0 / 60, 1e-9);
        EXPECT_EQ(i.lat_hemi, 0);
        EXPECT_EQ(i.hour, 12);
        EXPECT_EQ(i.minute, 35);
        EXPECT_EQ(i.second, 19);
        ASSERT_GE(gps_dev_ctrl(0), 0);
        EXPECT_EQ(gps_dev_state(), 0);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

namespace {

// Jack 4 is the HDMI output: after the real boot it follows the hot-plug
// line of the registered HDMI device.
TEST(BoardStartAudit, HdmiJackFollowsTheHotPlugLine) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  fwh::Run r = fwh::boot(
      [] {
        soc::HdmiTx& tx = fwh::board().soc().hdmi();
        EXPECT_EQ(bsp_get_jack_state(4), 0) << "no sink";
        tx.set_hot_plug(true);
        EXPECT_EQ(hdmi_hpd_query_dev(0), 1);
        EXPECT_EQ(bsp_get_jack_state(4), 1) << "a sink on the line";
        tx.set_hot_plug(false);
        EXPECT_EQ(bsp_get_jack_state(4), 0);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
