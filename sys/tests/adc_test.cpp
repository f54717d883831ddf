// ADC driver against the ADC model: one-shot reads, periodic sampling,
// change watches and buffer clients.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/adc.h"
#include "sys/peri_task.h"

namespace {

// Runs the ADC driver on the simulated board: each test sets channel levels in the model, lets
// kernel time pass with dly_tsk and checks what the driver reports. The bodies run as firmware
// code inside a bare harness run with pools, interrupts and tick. Sampling starts only with
// adc_resume, so tests of periodic work call it before they wait.
constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick;

void run(const std::function<void()>& body) {
  // A body that hangs or dies shows up here, with the harness detail as the message.
  fwh::Run r = fwh::run_bare(kServices, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

soc::Adc& model() { return fwh::board().soc().adc(); }

std::vector<std::string> g_events;
void watch_cb(std::uint32_t mask, std::uint32_t c0, std::uint32_t c1, std::uint32_t, std::uint32_t) {
  // Written as "mask:c0,c1", so a test can compare a whole event as one string.
  g_events.push_back(std::to_string(mask) + ":" + std::to_string(c0) + "," + std::to_string(c1));
}

TEST(Adc, OneShotReadsGiveTheLevelsOfEachChannel) {
  run([] {
    ASSERT_EQ(adc_init(), 0);
    // Gives the channels the levels 100, 300, 500 and 700, so a mix-up between channels shows.
    for (int c = 0; c < 4; ++c) model().set_level(c, 100u + 200u * static_cast<unsigned>(c));
    UW all[4] = {};
    ASSERT_EQ(adc_read(all), 0);
    EXPECT_EQ(all[0], 100u);
    EXPECT_EQ(all[3], 700u);
    UW a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(adc_read_all(&a, &b, &c, &d), 0);
    EXPECT_EQ(b, 300u);
    EXPECT_EQ(c, 500u);
    UW one = 0;
    ASSERT_EQ(adc_read_ch2(&one), 0);
    EXPECT_EQ(one, 500u);
    one = 77;
    EXPECT_EQ(adc_read_ch(4, &one), -1);
    EXPECT_EQ(one, 77u);  // a channel above 3 leaves out unchanged
  });
}

TEST(Adc, AConverterThatNeverFinishesIsAFailureNotAHang) {
  run([] {
    ASSERT_EQ(adc_init(), 0);
    writel(ADC_BASE + 0x14, 0);  // the converter loses its enable
    UW v = 55;
    EXPECT_EQ(adc_read_ch0(&v), -1);
    EXPECT_EQ(v, 55u);
    UW stats[ADC_STAT_COUNT] = {};
    adc_resume();
    dly_tsk(100);
    adc_get_stats(stats);
    EXPECT_EQ(stats[ADC_STAT_SAMPLES], 0u);  // the handler gave up on every period
  });
}

TEST(Adc, WatchFiresAtItsThresholdOnly) {
  run([] {
    ASSERT_EQ(peri_task_init(), 0);
    ASSERT_EQ(adc_init(), 0);
    g_events.clear();
    model().set_level(0, 600);
    model().set_level(1, 600);
    adc_resume();
    dly_tsk(100);  // previous samples settle at 600
    adc_watch_t w{watch_cb, {50, 0, 0, 0}};
    ASSERT_EQ(adc_add_watch(&w), 0);
    // A change of 49 from 600 stays below the threshold of 50.
    model().set_level(0, 649);
    model().set_level(1, 0);  // not watched
    dly_tsk(100);
    EXPECT_TRUE(g_events.empty());
    // Back to 600, so that the next step is measured from there and comes to exactly 50.
    model().set_level(0, 600);
    dly_tsk(100);
    model().set_level(0, 650);
    dly_tsk(100);
    ASSERT_EQ(g_events.size(), 1u);
    // Mask 1 is channel 0 alone: channel 1 fell from 600 to 0 but has threshold 0, which means
    // unwatched.
    EXPECT_EQ(g_events[0], "1:650,0");
    EXPECT_EQ(adc_remove_watch(&w), 0);
    EXPECT_EQ(adc_remove_watch(&w), -1);
    model().set_level(0, 100);
    dly_tsk(100);
    EXPECT_EQ(g_events.size(), 1u);
    // Eight slots and no more.
    std::array<adc_watch_t, 9> many{};
    for (auto& m : many) m.callback = watch_cb;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(adc_add_watch(&many[static_cast<std::size_t>(i)]), 0);
    EXPECT_EQ(adc_add_watch(&many[8]), -1);
  });
}

TEST(Adc, PeriodZeroStopsSamplingAndOnlyARunningAdcRestarts) {
  run([] {
    ASSERT_EQ(adc_init(), 0);
    UW s[ADC_STAT_COUNT] = {};
    dly_tsk(100);
    adc_get_stats(s);
    EXPECT_EQ(s[ADC_STAT_SAMPLES], 0u);  // not running before resume
    adc_resume();
    EXPECT_TRUE(model().running());
    dly_tsk(300);
    adc_get_stats(s);
    // 300 ms at the starting period of about 30 ms gives ten samples, with one either way allowed
    // for phase.
    EXPECT_GE(s[ADC_STAT_SAMPLES], 9u);
    EXPECT_LE(s[ADC_STAT_SAMPLES], 11u);
    adc_start_periodic(0);
    EXPECT_FALSE(model().running());
    UW before = 0;
    adc_get_stats(s);
    before = s[ADC_STAT_SAMPLES];
    adc_start_periodic(10);
    dly_tsk(100);
    adc_get_stats(s);
    EXPECT_EQ(s[ADC_STAT_SAMPLES], before);  // suspended: the new period waits
    adc_resume();
    dly_tsk(100);
    adc_get_stats(s);
    EXPECT_GE(s[ADC_STAT_SAMPLES], before + 9);
    EXPECT_EQ(s[ADC_STAT_PERIOD], 10u);
  });
}

TEST(Adc, BufferClientIsWokenAfterItsSamples) {
  run([] {
    ASSERT_EQ(adc_init(), 0);
    static std::array<UH, 4> buf0{};
    static std::array<UH, 16> buf2{};
    adc_client_t client{};
    client.ch[0] = {buf0.data(), 4, 0, 0};
    client.ch[2] = {buf2.data(), 16, 0, 0};
    EXPECT_EQ(adc_register_cb(nullptr), -1);
    ASSERT_EQ(adc_register_cb(&client), 0);
    model().set_level(0, 321);
    model().set_level(2, 12);
    adc_resume();
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    ASSERT_EQ(adc_wait_cb(&client, 10), 0);
    get_tim(&t1);
    // Ten samples at about 30 ms take 300 ms, again with one period of tolerance.
    EXPECT_GE(t1.ltime - t0.ltime, 270u);
    EXPECT_LE(t1.ltime - t0.ltime, 330u);
    EXPECT_EQ(buf0[0], 321);
    // The buffer of 16 holds all ten samples without wrapping, so entry 9 is the last one waited
    // for; the buffer of 4 has wrapped by then.
    EXPECT_EQ(buf2[9], 12);
    EXPECT_EQ(client.ch[0].index, client.ch[0].index % 4);  // wraps within its buffer
    UW s[ADC_STAT_COUNT] = {};
    adc_get_stats(s);
    EXPECT_EQ(s[ADC_STAT_NODES], 1u);
    EXPECT_EQ(s[ADC_STAT_BUFFERS], 1u);
    EXPECT_EQ(adc_unregister_cb(&client), 0);
    EXPECT_EQ(adc_unregister_cb(&client), -1);
    EXPECT_EQ(adc_wait_cb(&client, 10), 0);  // no node: at once
  });
}

}  // namespace
