// G-sensor: the LIS33DE's set-up on the device's protocol checker, readings
// with the board offsets, the retry limit, the level monitor's timing, and
// the motion data log on a card, read back by python3 struct.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../../storage/src/ff_switch.h"
#include "board/board.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/bsp.h"
#include "sys/gsensor.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;
using Log = std::vector<std::string>;

board::Lis33de& dev() { return fwh::board().accel(); }

TEST(GSensor, InitWritesItsRegistersInOrderWithoutProtocolErrors) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    gpio_i2c_init();
    lis33de_init();
    EXPECT_EQ(dev().log(), (Log{"S 38+ 21+ 40+ P", "S 38+ 20+ 4f+ P", "S 38+ 22+ 04+ P", "S 38+ 30+ 7f+ P",
                                "S 38+ 32+ 7f+ P", "S 38+ 20+ S 39+ 4f- P"}));
    EXPECT_TRUE(dev().errors().empty()) << dev().errors().front();
    EXPECT_EQ(gsensor_initialised(), 1);
    dev().clear();
    lis33de_init();  // once initialised, nothing more
    EXPECT_TRUE(dev().log().empty());
    // Control register 3 = 0x04: INT1 is data ready, cleared by reading z.
    dly_tsk(20);
    EXPECT_TRUE(dev().int1());
    int x = 0, y = 0, z = 0;
    gsensor_read(&x, &y, &z);
    EXPECT_FALSE(dev().int1());
    fwh::drain_log();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("-------lis33de_init OK-------"), std::string::npos);
}

TEST(GSensor, ReadingsLessTheBoardOffsetsAreNotWrapped) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    gpio_i2c_init();
    struct Case {
      int raw[3];
      int want[3];
    };
    const Case cases[] = {
        {{0x10, 20, 40}, {-18, 0, 0}},
        {{-112, -128, 127}, {-146, -148, 87}},  // raw 0x90: -146, not wrapped to +110
        {{127, 0, 0}, {93, -20, -40}},
    };
    for (const Case& c : cases) {
      dev().set_axes(c.raw[0], c.raw[1], c.raw[2]);
      int v[3] = {};
      ASSERT_EQ(gsensor_read(&v[0], &v[1], &v[2]), 0);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.want[i]) << c.raw[0] << " axis " << i;
      int raw[3] = {};
      ASSERT_EQ(gsensor_read_raw(&raw[0], &raw[1], &raw[2]), 0);
      EXPECT_EQ(raw[0], c.raw[0]);
    }
    // A scripted shock: the axes for 200 ms, then back.
    dev().set_axes(34, 20, 40);
    std::string err;
    board::Script& s = fwh::board().script();
    ASSERT_TRUE(s.parse("2s accel shock 100 -90 64 200ms\n", &err)) << err;
    s.start();
    dly_tsk(2100 - static_cast<RELTIM>(sim::now() / sim::kMs));
    int v[3] = {};
    ASSERT_EQ(gsensor_read(&v[0], &v[1], &v[2]), 0);
    EXPECT_EQ(v[0], 66);
    EXPECT_EQ(v[1], -110);
    EXPECT_EQ(v[2], 24);
    dly_tsk(200);
    ASSERT_EQ(gsensor_read(&v[0], &v[1], &v[2]), 0);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(GSensor, ASilentDeviceIsTriedTenTimes) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    gpio_i2c_init();
    dev().set_silent(true);
    for (int i = 0; i < 12; ++i) {
      int x = 5, y = 5, z = 5;
      EXPECT_EQ(gsensor_read(&x, &y, &z), 1);
      EXPECT_EQ(x | y | z, 0);
    }
    EXPECT_EQ(gsensor_attempts(), 10);
    EXPECT_EQ(dev().log().size(), 10u * 6u);  // each attempt still ends its transfers
    fwh::drain_log();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("control_reg1_setting wrong=0xff,try_count=10"), std::string::npos);
  EXPECT_EQ(r.console.find("try_count=11"), std::string::npos);
}

struct Seen {
  std::uint32_t ms;
  VP cb;
  VP_INT event;
};

void cb_a(int) {}
void cb_b(int) {}

// Runs the level monitor with a threshold; the pairs it posts, with their
// arrival times, over the given time.
std::vector<Seen> monitor_run(float threshold, UW min_below, UW min_above, RELTIM ms, triax_monitor_t* m) {
  *m = triax_monitor_t{};
  m->threshold = threshold;
  m->period_ms = 20;
  m->min_below_ms = min_below;
  m->min_above_ms = min_above;
  m->callback[0] = cb_a;
  m->callback[5] = cb_b;
  T_CDTQ cd{TA_TFIFO, 64, nullptr};
  m->dtq = acre_dtq(&cd);
  T_CCYC cc{TA_HLNG | TA_STA, reinterpret_cast<VP_INT>(m), triax_level_monitor, 20, 5};
  SYSTIM t0{};
  get_tim(&t0);
  m->cyc = acre_cyc(&cc);
  std::vector<Seen> seen;
  for (;;) {
    VP_INT a = 0, b = 0;
    SYSTIM t{};
    get_tim(&t);
    RELTIM left = ms - (t.ltime - t0.ltime);
    if (t.ltime - t0.ltime >= ms || trcv_dtq(m->dtq, &a, static_cast<TMO>(left)) != E_OK) break;
    get_tim(&t);
    EXPECT_EQ(rcv_dtq(m->dtq, &b), E_OK);
    seen.push_back({t.ltime - t0.ltime, reinterpret_cast<VP>(a), b});
  }
  del_cyc(m->cyc);
  return seen;
}

TEST(GSensor, LevelMonitorPostsOncePerCallbackAfterTheMinimumTime) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    static triax_monitor_t m;
    // Threshold 60 over the constant 34: below; 100 ms at 20 ms is the sixth sample (5 ms phase).
    std::vector<Seen> s = monitor_run(60.0f, 100, 100, 1000, &m);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].ms, 105u);
    EXPECT_EQ(s[0].cb, reinterpret_cast<VP>(cb_a));
    EXPECT_EQ(s[0].event, TRIAX_BELOW);
    EXPECT_EQ(s[1].cb, reinterpret_cast<VP>(cb_b));
    EXPECT_EQ(m.state, static_cast<UW>(TRIAX_BELOW));
    EXPECT_EQ(m.history_index, 50u);  // one sample each 20 ms
    EXPECT_FLOAT_EQ(m.history[0], 34.0f);
    // Threshold 1.0: above after its minimum time, then nothing more.
    s = monitor_run(1.0f, 100, 200, 1000, &m);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].event, TRIAX_ABOVE);
    EXPECT_EQ(s[0].ms, 205u);  // 11 x 20 > 200
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(GSensor, LogPutOutsideLoggingStoresNothing) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    ASSERT_EQ(gsensor_log_init(), 0);
    EXPECT_EQ(gsensor_log_put(0x12345678u), -1);
    EXPECT_EQ(gsensor_log_enabled(), 0);
    gsensor_log_set_enable(1);  // no file open: stays off
    EXPECT_EQ(gsensor_log_enabled(), 0);
    EXPECT_EQ(gsensor_log_status(), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Records of "ffmdl.dat" as python3 struct reads them off the card.
std::vector<std::vector<long>> parse_log(const std::string& img, std::string* header) {
  std::string copy = tsup::temp_path("ffmdl.dat");
  std::remove(copy.c_str());
  int st = 0;
  std::string out = tsup::mtools("mcopy -n ::FFMDL.DAT " + copy, img, &st);
  EXPECT_EQ(st, 0) << out;
  out = tsup::run(tsup::python3() + " " + std::string(SYS_TEST_DIR) + "/gsensor_parse.py " + copy, &st);
  EXPECT_EQ(st, 0) << out;
  std::istringstream in(out);
  std::getline(in, *header);
  std::vector<std::vector<long>> recs;
  for (long ms, tag, x, y, z; in >> ms >> tag >> x >> y >> z;) recs.push_back({ms, tag, x, y, z});
  std::remove(copy.c_str());
  return recs;
}

TEST(GSensorCard, MotionLogKeepsItsBanksInOrderAndCountsOverruns) {
  for (const char* tool : {"mkfs.fat", "mcopy"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
  const std::string img = tsup::fat_image("gsensor.img", 64, 32, "GSENSOR");
  UW overruns = 0;
  fwh::Options opt;
  opt.body_pri = 10;  // above the writer: it runs only when the body waits
  // The applications take the card and print their start on the console;
  // the print daemon sits above the writer and would hold it off.
  opt.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img)) << "drive D never became ready";
        ASSERT_EQ(pf_chdir("D:\\"), 0);
        ASSERT_EQ(gsensor_log_init(), 0);
        ASSERT_EQ(gsensor_log_open(), 0);
        // 600 records while the writer cannot run: two banks of 256 fill
        // and wait, the other 88 are dropped and counted.
        int completed = 0;
        for (UW i = 0; i < 600; ++i)
          if (gsensor_log_put(i << 8 | (i & 0xff)) == 1) ++completed;
        EXPECT_EQ(completed, 2);
        EXPECT_EQ(gsensor_log_overruns(), 88u);
        // The writer runs once nothing above it is ready: the start-up text
        // is on the console, then it takes the first bank.
        ASSERT_TRUE(fwh::drain_log());
        dly_tsk(30);
        for (UW i = 600; i < 610; ++i) EXPECT_EQ(gsensor_log_put(i << 8 | (i & 0xff)), 0);
        overruns = gsensor_log_overruns();
        ASSERT_EQ(gsensor_log_close(), 0);
      },
      opt);
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::string header;
  std::vector<std::vector<long>> recs = parse_log(img, &header);
  EXPECT_EQ(header, "header 0 0 0 0");
  ASSERT_EQ(overruns, 88u);
  ASSERT_EQ(recs.size(), 522u);  // both full banks in order, then the part of the third
  EXPECT_EQ(recs[521][2] << 16 | recs[521][3] << 8 | recs[521][4], 609 << 8 | (609 & 0xff));
  for (std::size_t i = 1; i < recs.size(); ++i) {
    EXPECT_GE(recs[i][0], recs[i - 1][0]);
    long v = recs[i][2] << 16 | recs[i][3] << 8 | recs[i][4];
    long prev = recs[i - 1][2] << 16 | recs[i - 1][3] << 8 | recs[i - 1][4];
    EXPECT_GT(v, prev) << i;  // in the order they were put
  }
  std::remove(img.c_str());
}

}  // namespace
