// Monitor class and monitors: registration, storage warnings and estimate,
// PCBR factor, VOUT threshold, VDSP frame checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "mw/monitor.h"
#include "mw/stream.h"
#include "mw_fixture.h"

namespace {

// Adds to the common fixture the message callback that puts monitor messages into the fakes' HMI
// queue, and a run() without the fake heap. The tests register a monitor with reg(), set its
// parameters with set(), then enable and start it and let virtual time pass.
class Monitor : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_set_msg_callback(mwtest::record_msg);
  }
  static void run(std::function<void()> body) { MwTest::run(std::move(body), false); }
  // Returns the id the command wrote, not its status. The preset -5 is neither a valid id nor the
  // -1 of a failed init, so it shows up if nothing was written.
  static int reg(const mw_monitor_ops* ops) {
    std::int32_t id = -5;
    mw_monitor_cmd(MW_MON_REGISTER, reinterpret_cast<VP_INT>(ops), reinterpret_cast<VP_INT>(&id));
    return id;
  }
  // The parameter record lives on this stack frame, so the command has to finish with it before
  // returning.
  static int set(int id, std::uint32_t code, VP_INT v) {
    mw_mon_param_t p{code, v};
    return mw_monitor_cmd(MW_MON_SET_PARAM, id, reinterpret_cast<VP_INT>(&p));
  }
};

int ok_init() { return 0; }
int bad_init() { return -1; }
int nop2(std::uint32_t, VP_INT) { return 0; }
int nopg(std::uint32_t, VP_INT*) { return 0; }
int nop0() { return 0; }
// kOk and kBad differ only in what init answers, so a different outcome comes from init alone.
const mw_monitor_ops kOk{ok_init, nop2, nopg, nop0, nop0, nop2};
const mw_monitor_ops kBad{bad_init, nop2, nopg, nop0, nop0, nop2};

// A failed init yields id -1 and uses up no slot, so the good ones still start at 0. When the
// table is full the id word is left as it was (77). Valid ids are 0 to 10, and the two enables
// probe just outside both ends.
TEST_F(Monitor, ClassRegistersElevenAndRefusesTheTwelfth) {
  EXPECT_EQ(reg(&kBad), -1);
  EXPECT_EQ(mw_registry.monitor_count, 0);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(reg(&kOk), i);
  std::int32_t id = 77;
  EXPECT_EQ(mw_monitor_cmd(MW_MON_REGISTER, reinterpret_cast<VP_INT>(&kOk), reinterpret_cast<VP_INT>(&id)), -1);
  EXPECT_EQ(id, 77);
  EXPECT_TRUE(fake::logged("Too many MW monitor implementation were registered."));
  EXPECT_EQ(mw_monitor_cmd(MW_MON_ENABLE, 11, 0), -1);
  EXPECT_EQ(mw_monitor_cmd(MW_MON_ENABLE, -1, 0), -1);
}

// A plain n gives 1/n seconds: 2 gives 0.5. With the top bit set, 0x19 (25) gives 0.02, half of
// 1/25. In the threshold, 360360 ticks over 120 interrupts are 3003 each, and 50 percent of that
// is 1501.5, cut to 1501.
TEST_F(Monitor, PureRules) {
  EXPECT_NEAR(mw_mon_frame_seconds(0, false), 1001.0 / 30000, 1e-12);
  EXPECT_NEAR(mw_mon_frame_seconds(2, false), 0.5, 1e-12);
  EXPECT_NEAR(mw_mon_frame_seconds(2, true), 1001.0 / 120000, 1e-12);
  EXPECT_NEAR(mw_mon_frame_seconds(static_cast<std::int32_t>(0x80000019u), false), 0.02, 1e-12);
  // 29.97 playback: 120 frames of 3003 ticks per event, half a frame.
  EXPECT_EQ(mw_mon_vout_threshold(120 * 3003, 50, 120), 1501);
  // The factor is 256 less 256 * excess / tolerance: 31232 of 62464 is half, so 256 - 128 = 128,
  // and the same amount below gives 384. An excess of 70000 would go negative and stops at 100;
  // -200000 would pass 1000 and stops at 512. A zero tolerance gives the neutral 256 instead of
  // dividing.
  struct {
    std::int32_t excess;
    std::uint32_t tol;
    int factor;
  } cases[] = {{0, 62464, 256}, {31232, 62464, 128}, {70000, 62464, 100}, {-31232, 62464, 384},
               {-200000, 62464, 512}, {5000, 0, 256}};
  for (const auto& c : cases) EXPECT_EQ(mw_mon_pcbr_factor(c.excess, c.tol), c.factor) << c.excess;
}

// Replaces the whole record of drive D. The shift drops half a unit for an odd kb, so pass even
// values to get exactly kb free.
void set_free_kb(std::uint32_t kb) {
  ff_dev_info_t d{};
  d.bytes_per_sector = 512;
  d.sectors_per_cluster = 2;
  d.free_clusters = kb;  // ((kb * 512) >> 10) * 2 = kb
  d.total_clusters = 4 * kb;
  fake::s().devs['D'] = d;
}

TEST_F(Monitor, StorageWarnsOnceOrEveryPeriod) {
  run([] {
    std::uint32_t root = 3;
    AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&root), 0);
    set_free_kb(10000);
    // 2560 KB not yet saved leave 10000 - 2560 = 7440 KB, below the reserve of 8000 in args. The
    // free space alone would not trigger the warning.
    fake::s().unsaved = 2560 * 1024;
    int id = reg(&mw_mon_storage);
    ASSERT_EQ(id, 0);
    mw_monitor_cmd(MW_MON_ENABLE, id, 0);
    VP_INT args[3] = {8000, 5, -1};
    mw_monitor_cmd(MW_MON_START, id, reinterpret_cast<VP_INT>(args));
    // Checks come once a second. Stopping at 3.5 s keeps the count clear of a check falling on the
    // same tick: several checks have run, yet only one message went out.
    dly_tsk(3500);
    EXPECT_EQ(fake::count_calls("recorder", 0xba000086u), 1);
    EXPECT_TRUE(fake::logged("STORAGE_MON: The memory space is running out!"));
    EXPECT_TRUE(fake::logged("Freespace: 10000, Reservspace: 8000, Asyncunsaved: 0, Unsaved: 2560"));
    set(id, 0xb1008016u, 1);
    // With the parameter at 1 each check warns, so three more seconds bring the count from 1 to 4.
    dly_tsk(3000);
    EXPECT_EQ(fake::count_calls("recorder", 0xba000086u), 4);
    // Stopped: no more checks.
    mw_monitor_cmd(MW_MON_STOP, id, 0);
    dly_tsk(3000);
    EXPECT_EQ(fake::count_calls("recorder", 0xba000086u), 4);
  });
}

TEST_F(Monitor, StorageEstimatesSecondsLeft) {
  run([] {
    std::uint32_t root = 3;
    AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&root), 0);
    set_free_kb(20000);
    int id = reg(&mw_mon_storage);
    mw_monitor_cmd(MW_MON_ENABLE, id, 0);
    VP_INT args[3] = {10000, 0, -1};
    mw_monitor_cmd(MW_MON_START, id, reinterpret_cast<VP_INT>(args));
    dly_tsk(9500);  // ten periods counted at 20000 KB
    set_free_kb(19000);
    // The next check sees 1000 KB gone over ten periods, which is 100 KB per second. 19000 - 10000
    // = 9000 KB remain above the reserve, hence 90 seconds. A rate taken from the last period
    // alone would give 9.
    dly_tsk(1000);
    VP_INT est = 0;
    mw_mon_param_t p{0xb100800eu, reinterpret_cast<VP_INT>(&est)};
    EXPECT_EQ(mw_monitor_cmd(MW_MON_GET_PARAM, id, reinterpret_cast<VP_INT>(&p)), 0);
    EXPECT_EQ(est, 90);
  });
}

// Stands for the stream's write position in bytes; the test moves it by hand between monitor
// cycles.
std::int64_t g_pos = 0;
std::int64_t fake_getpos(STREAM_CONTEXT*) { return g_pos; }

TEST_F(Monitor, PcbrScalesTheEncoderFromTheThirdCycle) {
  run([] {
    // Static, so the table outlives the body for the monitor task that calls through it. Entries
    // other than getpos stay null.
    static mw_stream_ops ops{};
    ops.getpos = fake_getpos;
    g_pos = 0;
    int id = reg(&mw_mon_pcbr);
    set(id, 0xb1008011u, 8000000);
    mw_monitor_cmd(MW_MON_ENABLE, id, 0);
    VP_INT args[2] = {reinterpret_cast<VP_INT>(&ops), 0};
    mw_monitor_cmd(MW_MON_START, id, reinterpret_cast<VP_INT>(args));
    // Exactly the allowance per period: nothing is sent.
    for (int i = 1; i <= 3; ++i) {
      dly_tsk(10000);
      g_pos += 10000 * 1024;
    }
    EXPECT_TRUE(fake::s().bitrate_factors.empty());
    // Half the tolerance too much: 128.
    g_pos += 31232 * 1024;
    dly_tsk(10000);
    ASSERT_FALSE(fake::s().bitrate_factors.empty());
    // Same rule as in PureRules: an excess of 31232 against a tolerance of 62464 gives 128. back()
    // looks at the latest factor sent.
    EXPECT_EQ(fake::s().bitrate_factors.back(), 128);
  });
}

// Counts by event number, which must stay below 8; the test clears the counts first because they
// are global.
int g_events[8];
void count_event(int e) { ++g_events[e]; }

TEST_F(Monitor, VdspAcceptsOneLateFrameAndReportsDroppedFrames) {
  run([] {
    for (int& e : g_events) e = 0;
    // The encoder's time stamp reads as 0 outside its own mode, so the mode must be set for the
    // stamps below to count.
    dsp_pending().mode = ENCODE_MODE;
    mw_sys_flags_init();
    int id = reg(&mw_mon_vdsp);
    set(id, 0xb1008001u, 0);
    static mw_mon_cb_t cb{count_event, 1};
    mw_monitor_cmd(MW_MON_ADD_CB, id, reinterpret_cast<VP_INT>(&cb));
    mw_monitor_cmd(MW_MON_ENABLE, id, 0);
    mw_monitor_cmd(MW_MON_START, id, 0);
    // One frame is 410009.6 ticks. The sum is kept as a double and rounded only for each stamp, so
    // the fraction does not build up.
    const double d = 1001.0 / 30000 * 12288000;
    // The stamp must be in place before the flag wakes the monitor, which reads it then. The two
    // delays add up to 34 ms, about one frame period.
    auto frame = [](double stamp) {
      dsp_pending().encode_pts = static_cast<std::uint32_t>(std::llround(stamp));
      dly_tsk(1);
      set_flg(mw_registry.vdsp_irq_flag, 1);
      dly_tsk(33);
    };
    double s = 1000;
    frame(s);
    frame(s += d);
    // The gap is 820011 ticks, just under the 820019 of two full frames.
    frame(s += 2 * d - 8);  // one frame late: within 200 percent
    EXPECT_EQ(g_events[2], 0);
    frame(s += 3 * d);  // two frames lost
    EXPECT_EQ(g_events[2], 1);
    EXPECT_TRUE(fake::logged("VLTA_FRMON_VDSP: Dropped 1 frame(s)"));
    // A normal gap after the loss adds no event, so a stamp is judged against the one before it
    // and an old loss is not reported again.
    frame(s += d);
    EXPECT_EQ(g_events[2], 1);
    // No encoder frame within the period.
    dly_tsk(1100);
    EXPECT_GE(g_events[4], 1);
    EXPECT_TRUE(fake::logged("VLTA_FRMON_VDSP: lost VDSP more than 1000"));
  });
}

// Answers 1 to the one query and 0 to the rest. The table has no init, so the test writes it
// straight into the registry instead of registering it.
int display_names_irq27(std::uint32_t cmd, VP_INT, VP_INT) { return cmd == 0xb7000008u ? 1 : 0; }
const mw_display_ops kDisplayIrq27{nullptr, nullptr, nullptr, nullptr, nullptr, display_names_irq27, nullptr};

// Waits that fail at once (no DSP mode yet; the display naming the second
// video-output interrupt) leave each frame-rate monitor asleep for a frame
// period, so the less urgent tasks still run.
TEST_F(Monitor, FrameRateMonitorsSleepAfterAFailedWait) {
  run([] {
    mw_registry.display = &kDisplayIrq27;
    dsp_pending().mode = UNKNOWN_MODE;
    mw_sys_flags_init();
    const mw_monitor_ops* const monitors[] = {&mw_mon_vdsp, &mw_mon_avsync, &mw_mon_vout};
    for (const auto* m : monitors) {
      int id = reg(m);
      ASSERT_GE(id, 0);
      if (m == &mw_mon_vout) {
        set(id, 0xb100800fu, 0);
        set(id, 0xb1008007u, 1);
      }
      mw_monitor_cmd(MW_MON_ENABLE, id, 0);
      mw_monitor_cmd(MW_MON_START, id, 0);
    }
    dly_tsk(1000);
    auto count = [](const char* text) {
      return std::count_if(fake::s().log.begin(), fake::s().log.end(),
                           [text](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // A 29.97 frame period is 33 ms: about thirty failed waits in a second.
    for (const char* lost : {"VLTA_FRMON_VDSP: lost VDSP", "VLTA_FRMON_AVSYNC: lost VDSP", "VLTA_FRMON_VOUT: lost VOUT"}) {
      // The wide bounds allow for start-up and rounding. A monitor that spun would log far more,
      // and one whose task had ended far less.
      EXPECT_GE(count(lost), 20) << lost;
      EXPECT_LE(count(lost), 40) << lost;
    }
    // In playback the VOUT monitor counts the video-output interrupts even
    // when the display names the second one.
    dsp_pending().mode = DECODE_MODE;
    // Lets waits begun in the old mode run out before the log is cleared, so that their messages
    // are not counted against playback.
    dly_tsk(100);
    fake::s().log.clear();
    for (int i = 0; i < 30; ++i) {
      set_flg(mw_registry.vout_irq_flag, 1);
      dly_tsk(33);
    }
    EXPECT_FALSE(fake::logged("VLTA_FRMON_VOUT: lost VOUT"));
  });
}

// A monitor given a degenerate setting (no interrupts per event, a period of
// 0) still blocks in every cycle: a task below it gets the CPU.
TEST_F(Monitor, DegenerateSettingsLetLowerTasksRun) {
  struct Case {
    const char* name;
    const mw_monitor_ops* ops;
    std::uint32_t code;
    VP_INT value;
    int set_answer;
  };
  const Case cases[] = {
      {"vout 0 interrupts", &mw_mon_vout, 0xb1008007u, 0, -1},
      {"vout 0x80000000 interrupts", &mw_mon_vout, 0xb1008007u, static_cast<VP_INT>(0x80000000u), -1},
      {"vout -1 interrupts", &mw_mon_vout, 0xb1008007u, -1, -1},
      {"storage period 0", &mw_mon_storage, 0xb1008006u, 0, 0},
      {"pcbr period 0", &mw_mon_pcbr, 0xb1008006u, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case needs an empty registry and fresh fakes, since gtest calls SetUp only once for the
    // whole loop.
    SetUp();
    run([&c] {
      dsp_pending().mode = DECODE_MODE;
      mw_sys_flags_init();
      std::uint32_t root = 3;
      AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&root), 0);
      set_free_kb(10000);
      int id = reg(c.ops);
      ASSERT_GE(id, 0) << c.name;
      set(id, 0xb100800fu, 0);
      // The VOUT monitor refuses such interrupt counts, while a period of 0 is accepted and has to
      // be survived by the running monitor.
      EXPECT_EQ(set(id, c.code, c.value), c.set_answer) << c.name;
      // For the PCBR monitor the first word is the stream table, so it starts here with a null
      // one.
      VP_INT args[3] = {0, 0, -1};
      mw_monitor_cmd(MW_MON_ENABLE, id, 0);
      mw_monitor_cmd(MW_MON_START, id, reinterpret_cast<VP_INT>(args));
      bool ran = false;
      // Runs only if the monitor blocks. The flag is captured by reference and stays alive through
      // the delay below.
      kt::spawn(120, [&ran] { ran = true; });
      dly_tsk(100);
      EXPECT_TRUE(ran) << c.name;
      mw_monitor_cmd(MW_MON_DISABLE, id, 0);
    });
  }
}

}  // namespace
