// The VOUT DSP record and its reset handshake, with the channel's frame
// interrupt running the per-interrupt step as the IAV VOUT handler does.
#include <gtest/gtest.h>

#include <cstring>

#include "dsp/vout.h"
#include "dsp/vout_dsp.h"
#include "dsp/transport.h"
#include "dsp_util.h"
#include "iav_util.h"
#include "soc/soc.h"
#include "sys/irq.h"
#include "sys/memmap.h"

namespace {

using dsptest::log;
using dsptest::run_plain;
using dsptest::start_vout0;
using iav::get16;
using iav::get32;

// Counts the interrupts taken since bind_and_run cleared it. The tests poll it with dly_tsk(1) to
// line themselves up with frames.
int g_irqs = 0;
// Acknowledges and counts the interrupt, then runs the per-interrupt step only if channel 0 has a
// bound area, so interrupts with nothing bound are still counted.
void vout_isr(void*) {
  irq_ack(1, 1);
  ++g_irqs;
  if (vout_dsp_is_bound(0)) vout_isr_check_reset(0);
}

// Channel 0 running with its frame interrupt, the DSP area bound with a
// default picture; answers the area.
std::uint8_t* bind_and_run(bool run_output = true) {
  // Cleared before the output starts, so a test can read the count as the number of interrupts
  // since its own start.
  g_irqs = 0;
  vout_flags_init();
  if (run_output) {
    EXPECT_EQ(start_vout0(), 0);
  }
  void* aligned = nullptr;
  void* raw = nullptr;
  EXPECT_EQ(get_align_buf(&aligned, &raw, VOUT_DSP_DATA_SIZE, 32, 1), 0);
  auto* area = static_cast<std::uint8_t*>(aligned);
  // Bytes not filled in below start as zero. The first test relies on this when it expects a zero
  // width in the area before the commit.
  std::memset(area, 0, VOUT_DSP_DATA_SIZE);
  iav::put32(area + VOUT_DSP_DEFAULT_Y, 0x07efa000u);
  iav::put32(area + VOUT_DSP_DEFAULT_UV, 0x07efd000u);
  iav::put16(area + VOUT_DSP_DEFAULT_PITCH, 0x780);
  iav::put16(area + VOUT_DSP_DEFAULT_HEIGHT, 6);
  vout_dsp_set_default_image(area, 0);
  irq_set_trigger(1, IRQ_RISING_EDGE);
  irq_request(1, IRQF_SHARED, vout_isr, nullptr);
  // Enabled last, once the area is bound, so the first counted interrupt already runs the reset
  // step.
  irq_enable(1, vout_isr);
  return area;
}

TEST(VoutDsp, SettersChangeTheRamCopyOnly) {
  auto r = run_plain([] {
    std::uint8_t* area = bind_and_run(false);
    const std::uint8_t* d = vout_dsp_data(0);
    EXPECT_EQ(get32(d + VOUT_DSP_DEFAULT_Y), 0x07efa000u);
    EXPECT_EQ(get16(d + VOUT_DSP_DEFAULT_PITCH), 0x780);
    // The height 240 is stored doubled as 480, and the pitch is 720 rounded up to a multiple of
    // 32, which is 23 * 32 = 736. The default picture height stays 6.
    vout_dsp_set_size(720, 240, 1, 0, 0, 77);
    EXPECT_EQ(get16(d + VOUT_DSP_WIDTH), 720);
    EXPECT_EQ(get16(d + VOUT_DSP_HEIGHT), 480);
    EXPECT_EQ(get16(d + VOUT_DSP_DEFAULT_PITCH), 736);
    EXPECT_EQ(get16(d + VOUT_DSP_DEFAULT_HEIGHT), 6);
    EXPECT_EQ(get16(d + VOUT_DSP_EXTRA), 77);
    // Here the fourth argument, 2, halves values: the width 1920 becomes 960 and the default
    // height 6 becomes 3.
    vout_dsp_set_size(1920, 1080, 0, 2, 1, 0);  // channel 1 works on slot 0
    EXPECT_EQ(get16(d + VOUT_DSP_WIDTH), 960);
    EXPECT_EQ(get16(d + VOUT_DSP_DEFAULT_HEIGHT), 3);

    vout_dsp_osd osd{0x01000000u, 320, 240, 336, 1, 0};
    vout_dsp_set_osd(1, &osd);
    EXPECT_EQ(get32(d + VOUT_DSP_OSD2_ADDR), 0x01000000u);
    EXPECT_EQ(get16(d + VOUT_DSP_OSD2_PITCH), 336);
    EXPECT_EQ(d[VOUT_DSP_OSD_PROGRESSIVE], 1);
    // A snapshot of the whole record shows that the two calls for channel 2 leave every byte
    // alone, not just the fields they name.
    std::uint8_t before[VOUT_DSP_DATA_SIZE];
    std::memcpy(before, d, sizeof before);
    vout_dsp_set_osd_addr(2, 0x1234, 0);
    vout_dsp_set_size(1, 1, 0, 0, 2, 0);  // channel 2 is refused
    EXPECT_EQ(std::memcmp(before, d, sizeof before), 0);
    vout_dsp_mode m{3, 30, 1920, 1080, 0, 0, 0};
    vout_dsp_set_mode(&m);
    vout_dsp_set_flip(2, 0);
    vout_dsp_set_audio_clk(4, 5);
    EXPECT_EQ(d[VOUT_DSP_FORMAT], 3);
    EXPECT_EQ(d[VOUT_DSP_FLIP], 2);
    EXPECT_EQ(d[VOUT_DSP_AUDIO_OUTPUT], 5);
    EXPECT_EQ(get16(area + VOUT_DSP_WIDTH), 0) << "not committed yet";
    vout_dsp_commit(0);
    EXPECT_EQ(std::memcmp(area, d, VOUT_DSP_DATA_SIZE), 0);
    // Id 1 is accepted but rewritten to 0, the slot both channels share, while id 2 is refused
    // with -1.
    int id = 1;
    EXPECT_EQ(vout_check_id(&id), 0);
    EXPECT_EQ(id, 0);
    id = 2;
    EXPECT_EQ(vout_check_id(&id), -1);
    std::string name = "iav", op = "vout1_info";
    char* argv[] = {name.data(), op.data()};
    EXPECT_EQ(iav_cmd(2, argv), 0) << "the shell's dump of channel 1 shows slot 0";
    std::string l = log();
    for (const char* s : {"VOUT1 dsp data: ", "format \t\t\t= 3", "OSD2_addr \t\t= 0x1000000",
                          "OSD_progressive \t= 1"})
      EXPECT_NE(l.find(s), std::string::npos) << s;
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutDsp, InterruptCommitsAndSetsPolarity) {
  auto r = run_plain([] {
    std::uint8_t* area = bind_and_run();
    // No commit follows, so the new format can reach the area only through the interrupt step.
    vout_dsp_set_format(7, 30, 0);
    while (g_irqs < 1) dly_tsk(1);
    EXPECT_EQ(area[VOUT_DSP_FORMAT], 7);
    EXPECT_EQ(area[VOUT_DSP_POLARITY], 0) << "progressive: the first field";
    // The channel counts as enabled from the second interrupt on, so this check must run before
    // that one arrives.
    EXPECT_EQ(vout_dsp_enabled(0), 0) << "one interrupt";
    while (g_irqs < 2) dly_tsk(1);
    EXPECT_EQ(vout_dsp_enabled(0), 1);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutDsp, ResetAndRestartHandshake) {
  auto r = run_plain([] {
    bind_and_run();
    EXPECT_EQ(vout_reset_wait(0), -1) << "before two interrupts: at once";
    EXPECT_EQ(g_irqs, 0);
    while (g_irqs < 2) dly_tsk(1);
    int before = g_irqs;
    // The two interrupts waited for above are a precondition, since an earlier call fails at once.
    // The wait ends in state 2, and the restart brings the state back to 0.
    ASSERT_EQ(vout_reset_wait(0), 0);
    EXPECT_GE(g_irqs - before, 2);
    EXPECT_LE(g_irqs - before, 3);
    EXPECT_EQ(vout_dsp_reset_state(0), 2);
    EXPECT_EQ(vout_dsp_data(0)[VOUT_DSP_RESET], 1);
    before = g_irqs;
    ASSERT_EQ(vout_restart_wait(0), 0);
    EXPECT_GE(g_irqs - before, 2);
    EXPECT_LE(g_irqs - before, 3);
    EXPECT_EQ(vout_dsp_reset_state(0), 0);
    std::string l = log();
    for (const char* s : {"wait for VOUT reset", "VOUT0 reset, 0", "wait for VOUT restart", "VOUT0 restart, 0"})
      EXPECT_NE(l.find(s), std::string::npos) << s;
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutDsp, WaitsTimeOutWithoutInterrupts) {
  auto r = run_plain([] {
    // Without these two interrupts both waits could fail at once, and the elapsed time below would
    // not show a timeout.
    bind_and_run();
    while (g_irqs < 2) dly_tsk(1);
    vout_hw_disable(0, 0);  // the output stops: no more interrupts
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(vout_reset_wait(0), -1);
    EXPECT_EQ(vout_restart_wait(0), -1);
    get_tim(&t1);
    // Two timeouts in a row take 2000 to 2099 in total, so about 1000 each. The calls return -1,
    // while the log carries -50.
    EXPECT_GE(t1.ltime - t0.ltime, 2000u);
    EXPECT_LT(t1.ltime - t0.ltime, 2100u);
    EXPECT_EQ(vout_dsp_data(0)[VOUT_DSP_RESET], 0) << "the restart's value stays";
    std::string l = log();
    EXPECT_NE(l.find("VOUT0 reset, -50"), std::string::npos);
    EXPECT_NE(l.find("VOUT0 restart, -50"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutDsp, InterruptReplaysDeferredWritesInOrder) {
  auto r = run_plain([] {
    bind_and_run();
    while (g_irqs < 2) dly_tsk(1);
    // Deferred mode with the output running (as a stop whose frame boundary
    // never came leaves it): writes wait for the next interrupt step.
    irq_disable(1, vout_isr);
    vout_hw_disable(0, 0);
    vout_hw_reset(0);
    vout_set_frame_size(0, 2200, 1125, 1125);
    vout_set_ctrl(0, (1u << 24) | (1u << 25));
    // Set after the size and control writes, so that queueing is in force for the writes tested
    // below.
    vout_get_channel(0)->deferred = 1;
    irq_enable(1, vout_isr);
    // Waiting for a fresh interrupt leaves most of a frame for the three calls, so they are queued
    // and checked before the next step replays them.
    int seen = g_irqs;
    while (g_irqs == seen) dly_tsk(1);
    std::size_t mark = soc::current().vout().trace().size();
    vout_set_bg_color(0, 100, 0x20, 0x30);
    vout_set_active_window(0, 64, 32, 1, 2);
    vout_set_bg_color(0, 50, 0x40, 0x50);
    // Three calls make four writes, because the window needs both a start and an end register. The
    // trace must not grow yet.
    EXPECT_EQ(vout_deferred_count(), 4);
    EXPECT_EQ(soc::current().vout().trace().size(), mark);
    seen = g_irqs;
    while (g_irqs == seen) dly_tsk(1);
    EXPECT_EQ(vout_deferred_count(), 0);
    const auto& t = soc::current().vout().trace();
    // A fatal check, because the loop below indexes four entries past the mark.
    ASSERT_EQ(t.size(), mark + 4);
    const std::uint32_t offsets[] = {VOUT_BG_COLOR, VOUT_WIN_START, VOUT_WIN_END, VOUT_BG_COLOR};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(t[mark + i].offset, offsets[i]) << i;
      EXPECT_EQ(t[mark + i].at, t[mark].at) << "all at one interrupt";
    }
    // The second colour is 50, 0x40, 0x50, and 50 is 0x32, giving 0x324050. Replay in the wrong
    // order would leave the first colour, 0x642030.
    EXPECT_EQ(readl(VOUT_REG_BASE0 + VOUT_BG_COLOR), 0x324050u) << "the later colour wins";
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace
