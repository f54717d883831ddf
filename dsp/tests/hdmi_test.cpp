// The HDMI transmitter, output and CEC on the board's sink model: hot plug
// with debouncing, EDID over DDC, mode set-up from the sink's timings,
// InfoFrames and audio clock regeneration in the transmitter's registers,
// and the CEC address claim and answers on the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "dsp/hdmi.h"
#include "dsp/vout.h"
#include "board/board.h"
#include "board/outputs.h"
#include "dsp_util.h"
#include "soc/soc.h"
#include "sys/clk.h"
#include "sys/idc.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using dsptest::log;
using dsptest::run_plain;

const std::string kEdidMake = std::string(DSP_TEST_DIR) + "/../../tools/edid_make.py";

// The static lambda runs the generator script once per process, and later calls only read from its
// directory. A name without a file gives an empty vector, as the open is not checked here.
std::vector<std::uint8_t> edid_blob(const std::string& name) {
  static const std::string dir = [] {
    std::string d = tsup::temp_path("hdmi_fixtures");
    int st = -1;
    tsup::run(tsup::python3() + " " + kEdidMake + " " + d, &st);
    EXPECT_EQ(st, 0);
    return d;
  }();
  std::ifstream in(dir + "/" + name + ".bin", std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

soc::HdmiTx& tx() { return soc::current().hdmi(); }
std::uint32_t txreg(std::uint32_t off) { return tx().peek(off); }
std::uint32_t voutreg(std::uint32_t off) { return soc::current().vout().peek(off); }

// The EDID bytes are replaced and the DDC made to answer before the hot plug line rises, so a
// driver that reacts to the line finds the new sink's data. With `sense` false the cable is in but
// the receiver does not show.
void sink_plug(const std::string& name, bool sense = true) {
  auto& ddc = soc::current().idc().ddc();
  ddc.data = edid_blob(name);
  ddc.absent = false;
  tx().set_hot_plug(true);
  tx().set_sense(sense);
}
// Leaves the old bytes in the DDC model: `absent` is what hides them, and the next sink_plug
// replaces them before clearing it.
void sink_unplug() {
  tx().set_hot_plug(false);
  tx().set_sense(false);
  soc::current().idc().ddc().absent = true;
}

// Reports in order of arrival, with the simulated time of each. It lives outside the tests because
// the listener is a plain function that carries no context; start_hdmi empties it.
std::vector<std::pair<sim::Time, int>> g_reports;
void record_report(int plugged) { g_reports.emplace_back(sim::now(), plugged); }

// Driver start as the board start runs it.
void start_hdmi() {
  // The ASSERTs in this helper return from the helper alone: after a failed reset or registration
  // the calling test goes on without the listener.
  idc_init();
  vout_hw_init();
  ASSERT_EQ(vout_hw_reset(0), 0);
  ASSERT_EQ(hdmi_device_register(), 0);
  g_reports.clear();
  hdmi_add_listener(0, record_report);
}

// Plugs a sink, waits for the report, runs the plug handler.
int plug_and_handle(const std::string& name) {
  sink_plug(name);
  // The wait below ends on a new report of either kind. A caller that has just unplugged must
  // therefore sleep until the unplug is reported, or that report would be taken for the plug-in.
  const std::size_t before = g_reports.size();
  // Up to 200 x 10 ms = 2 s, about twice the 900 to 960 ms that the debouncing of a plug-in takes.
  for (int i = 0; i < 200 && g_reports.size() == before; ++i) dly_tsk(10);
  EXPECT_GT(g_reports.size(), before) << "plug-in reported";
  return hdmi_plug(0);
}

TEST(HdmiHotPlug, SteadyPeriodsBeforeAReportAndBouncesNeverReported) {
  auto r = run_plain([] {
    EXPECT_EQ(hdmi_hpd_init(), 0) << "detection started";
    start_hdmi();
    EXPECT_EQ(hdmi_hpd_init(), 0) << "a second start answers 0 too";
    const sim::Time t0 = sim::now();
    sink_plug("tv1080");
    dly_tsk(2000);
    // Two seconds are room for two debounce times, so the count of one also shows that a steady
    // line is not reported again.
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].second, 1);
    // Thirty periods of 30 ms are 900 ms; the upper bound of 960 ms leaves two periods for the
    // phase between the plug and the sampling.
    const sim::Time took = g_reports[0].first - t0;
    EXPECT_GE(took, 30 * 30 * sim::kMs) << "30 steady periods";
    EXPECT_LE(took, 32 * 30 * sim::kMs);
    const sim::Time t1 = sim::now();
    sink_unplug();
    dly_tsk(500);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[1].second, 0);
    // An unplug has no 30-period wait: the bound is 60 ms, against at least 900 ms for a plug-in.
    EXPECT_LE(g_reports[1].first - t1, 2 * 30 * sim::kMs) << "one period after it settles";

    // A line that bounces every 100 ms is never reported.
    for (int i = 0; i < 30; ++i) {
      // Thirty steps make 3 s of bouncing, far more than the debounce time in total, but a high
      // phase lasts 100 ms, little more than three periods, so the count of steady periods has to
      // start again. The last step, i = 29, leaves both lines low.
      tx().set_hot_plug(i % 2 == 0);
      tx().set_sense(i % 2 == 0);
      dly_tsk(100);
    }
    sink_unplug();
    dly_tsk(200);
    EXPECT_EQ(g_reports.size(), 2u);

    // Hot plug without receiver sense: nothing until sense comes.
    sink_plug("tv1080", false);
    dly_tsk(2000);
    EXPECT_EQ(g_reports.size(), 2u);
    const sim::Time t2 = sim::now();
    tx().set_sense(true);
    dly_tsk(1500);
    ASSERT_EQ(g_reports.size(), 3u);
    // Timed from the rise of sense at t2, so the two seconds with hot plug alone count for nothing
    // towards the 30 periods.
    EXPECT_GE(g_reports[2].first - t2, 30 * 30 * sim::kMs);
  });
  EXPECT_TRUE(r.body_finished);
}

// One sink and what its plug-in must leave behind: `result` from hdmi_plug, `error` and `cable`
// from the edid_info, `caps` from hdmi_caps. `corrupt_plain` sets the DDC model's switch of that
// name for the case.
struct PlugCase {
  const char* fixture;
  bool corrupt_plain;
  int result;
  int error;
  int cable;
  std::uint32_t caps;
};

TEST(HdmiPlug, EdidJudgedAndTheCapabilityMaskPerFixture) {
  auto r = run_plain([] {
    start_hdmi();
    // The DDC prescaler for 100 kHz from half the core clock.
    const UW core = get_core_freq();
    // The prescaler is split over two registers, the low byte at 0x10 and the high byte at 0x14;
    // the shift binds tighter than the OR.
    const std::uint32_t pre = soc::current().ddc_regs().read(0x10, 4) | soc::current().ddc_regs().read(0x14, 4) << 8;
    // 400000 is four times 100 kHz, and adding half of it rounds to the nearest value. At 216 MHz:
    // (108000000 + 200000) / 400000 = 270.
    EXPECT_EQ(pre, (core / 2 + 200000) / 400000);
    if (core == 216000000u) {
      EXPECT_EQ(pre, 270u);
    }
    // The mask has a bit per mode number as vout_setup_hdmi_mode takes it. 0x14 is bits 2 and 4,
    // 480P and 576P; 0x16 adds bit 1, 720P. 0x1fbf lacks bit 6, and mode 6 is the one the mode
    // test below sees refused with -2 for this sink. Bits 0, 9 and 10 are set in it although those
    // modes are refused with -1.
    const PlugCase cases[] = {
        {"tv1080", false, 0, 0, 3, 0x1fbf},
        {"tv1080", true, 0, 0, 3, 0x1fbf},  // plain reads corrupt: taken through the segment pointer
        {"dvi", false, -1, EDID_NO_861, 4, 0x16},
        {"novsdb", false, -1, EDID_NO_HDMI, 4, 0x4},
        {"broken_checksum", false, -1, EDID_CHECKSUM, 0x10, 0x14},
    };
    for (const PlugCase& c : cases) {
      SCOPED_TRACE(std::string(c.fixture) + (c.corrupt_plain ? " corrupt plain" : ""));
      hdmi_dev_shutdown(0);
      sink_unplug();
      // Longer than the 60 ms an unplug may take to be reported, so plug_and_handle counts that
      // report as old.
      dly_tsk(200);
      // Set before the plug, since the EDID is fetched during the plug handling, and cleared at
      // the end of the pass for the next fixture.
      soc::current().idc().ddc().corrupt_plain = c.corrupt_plain;
      EXPECT_EQ(plug_and_handle(c.fixture), c.result);
      const edid_info* e = hdmi_edid();
      EXPECT_EQ(e->error, c.error);
      EXPECT_EQ(e->cable_status, c.cable);
      EXPECT_EQ(hdmi_caps(), c.caps);
      soc::current().idc().ddc().corrupt_plain = false;
    }
    // The DVI sink got 480P and 576P timings added.
    EXPECT_NE(log().find("Force set video format = 0x00000014"), std::string::npos);
    EXPECT_NE(log().find("No 861B extension"), std::string::npos);

    // The transmitter clock that never comes on ends the plug handling.
    hdmi_dev_shutdown(0);
    // Armed after the loop so that the plugs above run with a working clock.
    sim::world().faults().arm("hdmi.clock", 0, 1000);
    EXPECT_EQ(hdmi_plug(0), -1);
    // The sink with the broken checksum is still plugged in, and its EDID alone makes hdmi_plug
    // answer -1. It is this log line that ties the result to the clock.
    EXPECT_NE(log().find("HDMI clock isn't ON after enable it."), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(HdmiMode, TimingsFromTheSinkPacketsAndAudioClock) {
  auto r = run_plain([] {
    start_hdmi();
    ASSERT_EQ(plug_and_handle("tv1080"), 0);
    // Mode 1 is 720P; the last argument is the aspect, 2 for 16:9 and 1 for 4:3.
    ASSERT_EQ(vout_setup_hdmi_mode(0, 1, 2), 0);
    // 720P from the sink's 720p timing: active region, syncs.
    EXPECT_EQ(voutreg(VOUT_REGION_START), (260u << 16) | 25u);
    // Positions count from the start of sync: 40 sync + 220 back porch = 260, and 260 + 1280 - 1 =
    // 1539. Down the picture 5 + 20 = 25, and 25 + 720 - 1 = 744. Both ends are inclusive.
    EXPECT_EQ(voutreg(VOUT_REGION_END), (1539u << 16) | 744u);
    // Vertical sync is measured in pixels: 5 lines of 1650 are 8250. The mask leaves bits 15 and
    // 31 out of the comparison.
    EXPECT_EQ(voutreg(VOUT_SYNC1) & 0x7fff7fffu, 8250u << 16);
    // The second pair is the first moved by half a line: 1650 / 2 = 825, and 8250 + 825 = 9075.
    EXPECT_EQ(voutreg(VOUT_SYNC2) & 0x7fff7fffu, (9075u << 16) | 825u);
    // The transmitter's timing of row 2.
    EXPECT_EQ(txreg(0x290), (5u << 12) | (5u << 6) | 20u);
    // Front porch, sync and back porch in ten-bit steps: 110 + 40 + 220 = 370 blank pixels, which
    // with 1280 active ones make the 1650 of the line.
    EXPECT_EQ(txreg(0x294), (110u << 20) | (40u << 10) | 220u);
    EXPECT_EQ(txreg(0x298), 720u);
    EXPECT_EQ(txreg(0x29c), 1280u);
    EXPECT_EQ(txreg(0x2a0), 0u) << "positive syncs";
    EXPECT_EQ(txreg(0x008) & 3u, 3u) << "HDMI mode, enabled";
    EXPECT_EQ(txreg(0x600) & 0x21u, 0x21u) << "TMDS on";
    EXPECT_TRUE(tx().active());
    // AVI packet: header, VIC 4, BT.709 16:9.
    EXPECT_EQ(txreg(0x1a4), 0x0d0282u);
    // The packet bytes lie lowest first, four to a word, with the checksum PB0 at the bottom of
    // 0x1a8. PB1 is thus bits 8 to 15 here, and PB4 opens the next word, 0x1ac.
    EXPECT_EQ(txreg(0x1a8) >> 8 & 0xffu, 0x11u) << "PB1 RGB";
    // The top two bits, 10, are BT.709 and the next two, 10, are 16:9. The 4:3 BT.601 mode in
    // ThreeDSideBySideReachesTheVendorPacket gives 01 01 in the same places, 0x58.
    EXPECT_EQ(txreg(0x1a8) >> 16 & 0xffu, 0xa8u) << "PB2";
    EXPECT_EQ(txreg(0x1ac) & 0xffu, 4u) << "PB4 VIC";
    // Audio at 48 kHz on 74.176 MHz: N, CTS, lane 0, the channel status.
    EXPECT_EQ(txreg(0x10c), 11648u);
    // CTS = TMDS clock x N / (128 x sample rate): 74175824 x 11648 / 6144000 = 140625. With the N
    // of 6144 used at 27 MHz it would be 74175.824, not a whole number, hence the larger N for
    // this clock.
    EXPECT_EQ(txreg(0x108), 140625u);
    EXPECT_EQ(txreg(0x110), 1u);
    // The sample rate's code sits in bits 24 and up: 2 for 48 kHz. The table in
    // AllocationsLanesAndRates has 0 for 44.1 kHz and 3 for 32 kHz.
    EXPECT_EQ(txreg(0x114), 0x2000000u);
    EXPECT_EQ(txreg(0x1ec), 0x0a0184u) << "audio InfoFrame header";
    EXPECT_EQ(txreg(0x210), 0x050181u) << "vendor-specific without 3D";
    // AVI, audio and vendor-specific every frame; source product off.
    const std::uint32_t pc = txreg(0x130);
    // Two bits for each packet: 2 repeats it every frame, 0 keeps it off. Bits 10 and 11 are the
    // audio packet's, which the DVI test looks at by themselves.
    EXPECT_EQ(pc >> 6 & 3u, 2u);
    EXPECT_EQ(pc >> 10 & 3u, 2u);
    EXPECT_EQ(pc >> 12 & 3u, 2u);
    EXPECT_EQ(pc >> 8 & 3u, 0u);
    EXPECT_EQ(txreg(0x134), 0x10u) << "AV mute cleared";

    // 480P: VIC 3 with aspect 2, 2 with aspect 1.
    ASSERT_EQ(vout_setup_hdmi_mode(0, 2, 2), 0);
    EXPECT_EQ(txreg(0x1ac) & 0xffu, 3u);
    ASSERT_EQ(vout_setup_hdmi_mode(0, 2, 1), 0);
    EXPECT_EQ(txreg(0x1ac) & 0xffu, 2u);
    EXPECT_EQ(txreg(0x10c), 6144u) << "27 MHz row";
    // 480I: pixels doubled, repeat 2.
    ASSERT_EQ(vout_setup_hdmi_mode(0, 5, 1), 0);
    // The line length is stored less one and in doubled pixels: 2 x 858 - 1 = 1715. The region
    // start of 238 below is likewise 2 x 119.
    EXPECT_EQ(voutreg(VOUT_FRAME_SIZE), (1715u << 16) | 262u);
    EXPECT_EQ(voutreg(VOUT_REGION_START), (238u << 16) | 18u);
    EXPECT_EQ(vout_get_config(0)->repeat, 2);
    EXPECT_EQ(txreg(0x298), 240u) << "half the lines of the interlaced row";
    // Refused whatever the mask says.
    for (int m : {0, 9, 10, 13}) EXPECT_EQ(vout_setup_hdmi_mode(0, m, 2), -1) << m;
    // No sink timing: -2.
    EXPECT_EQ(vout_setup_hdmi_mode(0, 6, 1), -2) << "no 576i in tv1080";
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(HdmiMode, DviSinkGetsNoPackets) {
  auto r = run_plain([] {
    start_hdmi();
    // The -1 says that the sink is not HDMI, not that it is unusable: its timings are kept, and
    // mode 2, the one bit of its mask 0x4, can still be set up.
    EXPECT_EQ(plug_and_handle("novsdb"), -1);
    ASSERT_EQ(vout_setup_hdmi_mode(0, 2, 1), 0);
    EXPECT_NE(log().find("DVI mode = 480p (0x02)"), std::string::npos);
    EXPECT_EQ(txreg(0x008) & 1u, 0u) << "DVI";
    EXPECT_EQ(txreg(0x130) & (3u << 6 | 3u << 10 | 3u << 12), 0u) << "no packets";
    // The return value does not show the refusal, as 0 comes back here too. The audio bits of the
    // packet control register, still zero, do.
    EXPECT_EQ(hdmi_set_audio(0, 0, 48000), 0) << "-1 or 0 from the dispatcher";
    EXPECT_EQ(txreg(0x130) & (3u << 10), 0u) << "audio refused for a DVI sink";
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(HdmiAudio, AllocationsLanesAndRates) {
  auto r = run_plain([] {
    start_hdmi();
    ASSERT_EQ(plug_and_handle("tv1080"), 0);
    ASSERT_EQ(vout_setup_hdmi_mode(0, 1, 2), 0);
    struct Case {
      // `lanes`, `layout`, `n`, `cts` and `cs` are whole registers; `pb1` and `pb4` are bytes of
      // the audio InfoFrame, the channel count less one and the allocation.
      int alloc, rate;
      std::uint32_t lanes, layout, n, cts, cs;
      std::uint32_t pb1, pb4;
    };
    // The rows run on one mode set-up, so each must also undo the one before: 0x20 after 0x13
    // takes the lanes from 7 to 0. Allocation 0x13 has 6 channels, so PB1 is 5 and three lanes are
    // on. At 96 kHz N doubles to 23296, which leaves CTS at 140625, while the channel status stays
    // that of 48 kHz. At 32 kHz CTS comes to just under 210937.5 and the register holds 210937.
    const Case cases[] = {
        {0x13, 48000, 7, 1, 11648, 140625, 0x2000000, 5, 0x13},
        {0x20, 48000, 0, 0, 11648, 140625, 0x2000000, 1, 0},
        {0x03, 44100, 3, 1, 17836, 234375, 0, 3, 0x03},
        {0x00, 96000, 1, 0, 23296, 140625, 0x2000000, 1, 0},
        {0x00, 32000, 1, 0, 11648, 210937, 0x3000000, 1, 0},
    };
    for (const Case& c : cases) {
      // Packs both inputs into one number for the trace: allocation 0x13 at 48 kHz reads 19048000.
      SCOPED_TRACE(c.alloc * 1000000 + c.rate);
      ASSERT_EQ(hdmi_set_audio(0, c.alloc, c.rate), 0);
      EXPECT_EQ(txreg(0x110), c.lanes);
      EXPECT_EQ(txreg(0x12c), c.layout);
      EXPECT_EQ(txreg(0x10c), c.n);
      EXPECT_EQ(txreg(0x108), c.cts);
      EXPECT_EQ(txreg(0x114), c.cs);
      EXPECT_EQ(txreg(0x1f0) >> 8 & 0xffu, c.pb1);
      EXPECT_EQ(txreg(0x1f4) & 0xffu, c.pb4);
    }
    EXPECT_NE(log().find("QX6 support 32kHz, 44.1kHz, 48kHz sample freq only !"), std::string::npos);
    EXPECT_NE(log().find("No audio channel count, disable all I2S chans"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished);
}

// ---------------------------------------------------------------- CEC

std::vector<std::vector<std::uint8_t>> frames() {
  // Holds what the transmitter sent since the last clear_cec_log, so tests clear the log just
  // before the step they judge. Frames from cec_peer_send do not appear in it.
  std::vector<std::vector<std::uint8_t>> v;
  for (const auto& f : tx().cec_log()) v.push_back(f.bytes);
  return v;
}
using Bytes = std::vector<std::uint8_t>;

TEST(HdmiCec, AddressClaimByOccupiedSet) {
  auto r = run_plain([] {
    start_hdmi();
    struct Case {
      // The addresses that acknowledge a poll on the bus model and so count as taken.
      std::set<int> occupied;
      int addr;
      std::vector<Bytes> sent;
    };
    // A poll is one byte with the candidate as both initiator and destination: 0x11, 0x22, 0x99.
    // The first one not acknowledged is kept and announced by a broadcast of the physical address,
    // 10 00 for 1.0.0.0. With 1, 2 and 9 all taken the address stays 0xf and nothing is announced.
    const Case cases[] = {
        {{}, 1, {{0x11}, {0x1f, 0x84, 0x10, 0x00, 0x01}}},
        {{1}, 2, {{0x11}, {0x22}, {0x2f, 0x84, 0x10, 0x00, 0x01}}},
        {{1, 2}, 9, {{0x11}, {0x22}, {0x99}, {0x9f, 0x84, 0x10, 0x00, 0x01}}},
        {{1, 2, 9}, 0xf, {{0x11}, {0x22}, {0x99}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.addr);
      hdmi_dev_shutdown(0);
      sink_unplug();
      dly_tsk(300);
      tx().clear_cec_log();
      tx().cec_occupy(c.occupied);
      // Each case starts from address 1 (the last taken is tried first).
      cec_set_logical_addr(0xf);
      ASSERT_EQ(plug_and_handle("tv1080"), 0);
      dly_tsk(1500);
      EXPECT_EQ(cec_get_logical_addr(), c.addr);
      EXPECT_EQ(frames(), c.sent);
      if (c.addr != 0xf) {
        hdmi_dev_shutdown(0);  // the display's answer to the unplug
        sink_unplug();
        dly_tsk(300);
        // Replug: the last address goes first.
        tx().clear_cec_log();
        // With the bus empty, the first poll decides. It must be for the address held before the
        // unplug, not for candidate 1.
        tx().cec_occupy({});
        ASSERT_EQ(plug_and_handle("tv1080"), 0);
        dly_tsk(1500);
        ASSERT_FALSE(frames().empty());
        EXPECT_EQ(frames()[0], (Bytes{static_cast<std::uint8_t>(c.addr << 4 | c.addr)}));
        EXPECT_EQ(cec_get_logical_addr(), c.addr);
        // Back to the first candidate for the next case.
        hdmi_dev_shutdown(0);  // the display's answer to the unplug
        sink_unplug();
        dly_tsk(300);
        tx().clear_cec_log();
        // An address of 2 or 9 from this pass is now acknowledged when it is tried first, which
        // drives the claim back to 1. If the pass ended on 1, that is free and is taken at once.
        tx().cec_occupy({2, 9});
        ASSERT_EQ(plug_and_handle("tv1080"), 0);
        dly_tsk(1500);
        EXPECT_EQ(cec_get_logical_addr(), 1);
      }
    }
    // A directed frame with every address taken is not answered.
    tx().clear_cec_log();
    // Header 0x0f goes from address 0 to 15, which is both the unregistered address the last case
    // ended with and the broadcast address.
    tx().cec_peer_send({0x0f, 0x8f});
    dly_tsk(500);
    EXPECT_TRUE(frames().empty());
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(HdmiMode, SinkTimingsThatDoNotFitTheirBlankingAreRefused) {
  auto r = run_plain([] {
    // No start_hdmi here: vout_apply_dtd_timing is handed an edid_info built by the test, so
    // neither a sink nor the transmitter is needed.
    vout_hw_init();
    ASSERT_EQ(vout_hw_reset(0), 0);
    struct Case {
      std::uint16_t h_blank, h_off, h_sync, v_blank, v_off, v_sync;
      int result;
    };
    // The rule is sync offset + sync width <= blanking, in each direction. 110 + 260 = 370 just
    // fits, 110 + 261 = 371 does not, and 25 + 6 = 31 lines exceed 30. The row of zeros passes, as
    // 0 + 0 does not exceed 0.
    const Case cases[] = {
        {370, 110, 40, 30, 5, 5, 0},    // 720p
        {370, 110, 260, 30, 5, 5, 0},   // sync up to the blanking's end
        {370, 110, 261, 30, 5, 5, -2},  // one past
        {370, 110, 40, 30, 25, 6, -2},
        {0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
      edid_info e{};
      // Slot 3 matches the index passed in the call below; the other slots stay zero.
      edid_dtd& d = e.dtd[3];
      d.h_active = 1280;
      d.v_active = 720;
      d.h_blank = c.h_blank;
      d.h_sync_offset = c.h_off;
      d.h_sync_width = c.h_sync;
      d.v_blank = c.v_blank;
      d.v_sync_offset = c.v_off;
      d.v_sync_width = c.v_sync;
      // Read afresh in each pass, because an accepted row before it may have changed the register.
      const std::uint32_t before = voutreg(VOUT_REGION_START);
      EXPECT_EQ(vout_apply_dtd_timing(0, &e, 3, 1650, 1), c.result) << c.h_sync << " " << c.v_off;
      if (c.result != 0) {
        EXPECT_EQ(voutreg(VOUT_REGION_START), before) << "nothing programmed";
      }
    }
    edid_info e{};
    // The table has 32 slots, so 32 is one past the end. A bad argument answers -1, where a timing
    // that does not fit answers -2.
    EXPECT_EQ(vout_apply_dtd_timing(0, &e, 32, 1650, 1), -1);
    EXPECT_EQ(vout_apply_dtd_timing(0, &e, -1, 1650, 1), -1);
    EXPECT_EQ(vout_apply_dtd_timing(0, &e, 0, 1650, 0), -1);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(HdmiCec, FourListenersAtMost) {
  auto r = run_plain([] {
    // Static so that the lambdas can count without a capture: one with a capture would not convert
    // to the function pointer cec_listener_t.
    static int calls = 0;
    // Five separate lambdas with the same body give five different pointers, which
    // cec_remove_listener needs to tell the entries apart.
    cec_listener_t fns[5] = {[](const cec_msg*) { ++calls; }, [](const cec_msg*) { ++calls; },
                             [](const cec_msg*) { ++calls; }, [](const cec_msg*) { ++calls; },
                             [](const cec_msg*) { ++calls; }};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cec_add_listener(fns[i]), 0) << i;
    EXPECT_EQ(cec_add_listener(fns[4]), -1) << "a fifth";
    EXPECT_EQ(cec_add_listener(nullptr), -1);
    // Takes an entry out of the middle, so the add that follows has to find the gap and not just
    // append.
    EXPECT_EQ(cec_remove_listener(fns[2]), 0);
    EXPECT_EQ(cec_add_listener(fns[4]), 0) << "the freed entry";
    EXPECT_EQ(cec_remove_listener(nullptr), -1);
    // The task calls each with the received message.
    start_hdmi();
    ASSERT_EQ(plug_and_handle("tv1080"), 0);
    dly_tsk(1500);
    tx().cec_peer_send({0x01, 0x8f});
    dly_tsk(800);
    // One frame and four entries: 0, 1, 3 and the late 4, called once each.
    EXPECT_EQ(calls, 4);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(HdmiCec, PhysicalAddressZeroClaimsNothing) {
  auto r = run_plain([] {
    start_hdmi();
    tx().clear_cec_log();
    // The plug handling itself succeeds: only the claim is left out. The wait after it is the one
    // in which the other tests see their claim finished.
    ASSERT_EQ(plug_and_handle("addr0"), 0);
    dly_tsk(1500);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(cec_get_logical_addr(), 0xf);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(HdmiCec, AnswersAndStateFollowTheTv) {
  auto r = run_plain([] {
    start_hdmi();
    ASSERT_EQ(plug_and_handle("tv1080"), 0);
    dly_tsk(1500);
    ASSERT_EQ(cec_get_logical_addr(), 1);
    struct Case {
      const char* what;
      Bytes in;
      std::vector<Bytes> out;
      int deck;  // -1 not checked
    };
    // The rows share one deck state, so their order matters: play forward moves it to 0x11, deck
    // stop back to 0x1a, and only then is the other play mode met while stopped. Header 0x01 is
    // the TV, address 0, writing to address 1, and an answer starts with 0x10. The physical
    // address is the exception: asked directly, it is answered by broadcast, 0x1f.
    const Case cases[] = {
        {"OSD name", {0x01, 0x46}, {{0x10, 0x47, 'V', 'l', 't', 'a', ' ', 'C', 'a', 'm'}}, -1},
        {"power status", {0x01, 0x8f}, {{0x10, 0x90, 0x00}}, -1},
        {"deck status off", {0x01, 0x1a, 0x02}, {}, -1},
        {"deck status on", {0x01, 0x1a, 0x01}, {{0x10, 0x1b, 0x1a}}, -1},
        {"play forward while stopped", {0x01, 0x41, 0x24}, {}, 0x11},
        {"deck stop", {0x01, 0x42, 0x03}, {}, 0x1a},
        {"play other mode while stopped", {0x01, 0x41, 0x25}, {{0x10, 0x04}}, 0x14},
        {"frame for address 4", {0x04, 0x8f}, {}, -1},
        {"unknown opcode", {0x01, 0x77}, {}, -1},
        {"short", {0x01, 0x41}, {}, -1},
        {"directed-only broadcast", {0x0f, 0x8f}, {}, -1},
        {"abort", {0x01, 0xff}, {{0x10, 0x00, 0x00, 0x00}}, -1},
        {"give physical address", {0x01, 0x83}, {{0x1f, 0x84, 0x10, 0x00, 0x01}}, -1},
        {"record on", {0x01, 0x09, 0x01}, {{0x10, 0x0a, 0x01}}, 0x12},
    };
    for (const Case& c : cases) {
      tx().clear_cec_log();
      tx().cec_peer_send(c.in);
      dly_tsk(800);
      EXPECT_EQ(frames(), c.out) << c.what;
      if (c.deck >= 0) {
        EXPECT_EQ(cec_deck_info(), c.deck) << c.what;
      }
    }
    EXPECT_NE(cec_status() & 4u, 0u) << "recording";
    // A new address, then Record Off: recording stays.
    cec_set_logical_addr(2);
    // Sent to address 2, the one just set. In PowerAndDeckStatesAcrossMessages the same opcode
    // without a change of address does end the recording.
    tx().cec_peer_send({0x02, 0x0b});
    dly_tsk(800);
    EXPECT_NE(cec_status() & 4u, 0u);
    // Sending: an unlisted opcode sends nothing.
    tx().clear_cec_log();
    cec_msg m{};
    m.dest = 0;
    m.opcode = 0x77;
    EXPECT_EQ(cec_send(nullptr, &m), -1);
    m.opcode = 0x04;
    EXPECT_EQ(cec_send(nullptr, &m), 0);
    // The log was cleared before both sends, so a single frame also proves that 0x77 put nothing
    // on the line. The initiator is 2, the address set above.
    EXPECT_EQ(frames(), (std::vector<Bytes>{{0x20, 0x04}}));
    // A directed frame nobody takes ends with the error; a busy line past
    // the polls is never started.
    m.dest = 5;
    // Address 5 has no device on the model, so the frame goes out without an acknowledge: -1. The
    // busy line below is told apart from it by -2.
    EXPECT_EQ(cec_send(nullptr, &m), -1);
    tx().cec_busy(3 * sim::kSec);
    m.dest = 0;
    EXPECT_EQ(cec_send(nullptr, &m), -2);
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace

namespace {

// The board's sink end to end: EDID from a file, the lines the sink
// writes, read back by the CEA-861 and CEC reader.
TEST(HdmiBoardSink, OutputsReadByTheCheckerAfterPlugModeAndClaim) {
  const std::string out = tsup::temp_path("hdmi_outputs.txt");
  // Only a path at this point: the file exists once edid_blob has run the generator inside the
  // body, which is why its result is dropped there.
  const std::string edid = tsup::temp_path("hdmi_fixtures") + "/tv1080.bin";
  auto r = run_plain([&] {
    edid_blob("tv1080");  // makes the fixtures
    board::Outputs outputs(soc::current(), out);
    ASSERT_TRUE(outputs.ok());
    board::HdmiSink& sink = fwh::board().hdmi_sink();
    sink.set_outputs(outputs.file());
    start_hdmi();
    std::string err;
    ASSERT_TRUE(sink.plug(edid, &err)) << err;
    // start_hdmi emptied the list, so the first entry is the plug-in. The sink is plugged from a
    // file here, not by sink_plug, so plug_and_handle cannot be used.
    for (int i = 0; i < 200 && g_reports.empty(); ++i) dly_tsk(10);
    ASSERT_EQ(hdmi_plug(0), 0);
    ASSERT_EQ(vout_setup_hdmi_mode(0, 1, 2), 0);
    vout_set_ctrl(0, (1u << 24) | (1u << 25));  // the display starts the output
    dly_tsk(1500);
    tx().cec_peer_send({0x01, 0x8f});
    dly_tsk(800);
    sink.unplug();
    hdmi_dev_shutdown(0);  // the display's answer: TMDS off
    dly_tsk(100);
    // `outputs` ends with this body while the board's sink is only referenced, so the sink must
    // let go of the file first. It comes after the shutdown so that the TMDS off line is still
    // written, and the flush makes the lines readable below.
    sink.set_outputs(nullptr);
    outputs.flush();
    std::vector<std::uint8_t> bad;
    // The text just written serves as a bad EDID file.
    EXPECT_FALSE(board::HdmiSink::read_edid(out, &bad, &err)) << "not whole blocks";
  });
  EXPECT_TRUE(r.body_finished);
  int st = -1;
  const std::string got =
      tsup::run(tsup::python3() + " " + std::string(DSP_TEST_DIR) + "/tools/hdmi_check.py " + out, &st);
  ASSERT_EQ(st, 0) << got;
  for (const char* want : {"avi rgb 16:9 709 vic 4", "audio channels 2 alloc 0x00", "vsi format 0",
                           "vout 1650x750 74175824 59.94", "audio-clock fs 48000 n 11648 cts 140625",
                           "cec 1>1 poll nack", "cec 1>f report-physical-address ack",
                           "cec 1>0 report-power-status ack"})
    EXPECT_NE(got.find(want), std::string::npos) << want << " in\n" << got;
  std::ifstream in(out);
  // The checker has judged the contents; this looks for the sink's raw lines, among them the TMDS
  // off that the shutdown causes.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* want : {"hdmi tmds on", "hdmi mode hdmi", "hdmi audio 11648 140625 1", "hdmi tmds off"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

}  // namespace

namespace {

// The receive checks on frames placed straight in the receive words: the
// board's bus drops frames for other addresses before they get there.
TEST(HdmiCecAudit, ReceiveChecksOnTheReceiveWords) {
  auto r = run_plain([] {
    start_hdmi();
    cec_set_logical_addr(1);
    // Lays a frame out as the receiver would: four words from 0x534, first byte on top, zeros
    // after the end. {0x04, 0x8f} becomes 0x048f0000. It takes 1 to 16 bytes: an empty frame would
    // make the length below wrap.
    auto put = [](const std::vector<std::uint8_t>& f) {
      for (std::uint32_t w = 0; w < 4; ++w) {
        std::uint32_t v = 0;
        for (std::uint32_t b = 0; b < 4; ++b) {
          const std::size_t i = 4 * w + b;
          v |= std::uint32_t{i < f.size() ? f[i] : std::uint8_t{0}} << (24 - 8 * b);
        }
        tx().write(0x534 + 4 * w, v, 4);
      }
      const std::uint32_t c = tx().peek(0x500);
      // The length less one goes into the four bits from 22 up, so 16 bytes are stored as 15; the
      // register's other bits are written back as they were.
      tx().write(0x500, (c & ~(0xfu << 22)) | static_cast<std::uint32_t>(f.size() - 1) << 22, 4);
    };
    struct Case {
      const char* what;
      std::vector<std::uint8_t> frame;
      int result;
    };
    // Each refusal has its own code: -4 for another address, -1 for a header alone, -2 for an
    // unlisted opcode, -3 for missing operands (0x84 needs three and gets two) and -6 for the
    // wrong way of addressing. Opcode 0x36 is accepted both ways.
    const Case cases[] = {
        {"for address 4", {0x04, 0x8f}, -4},
        {"poll only", {0x01}, -1},
        {"unknown opcode", {0x01, 0x77}, -2},
        {"operands short", {0x01, 0x84, 0x10, 0x00}, -3},
        {"directed-only broadcast", {0x0f, 0x8f}, -6},
        {"broadcast-only directed", {0x01, 0x84, 0x10, 0x00, 0x04}, -6},
        {"either, directed", {0x01, 0x36}, 0},
        {"either, broadcast", {0x0f, 0x36}, 0},
        {"sixteen bytes", {0x41, 0x64, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'}, 0},
    };
    for (const Case& c : cases) {
      put(c.frame);
      cec_msg m{};
      EXPECT_EQ(cec_receive(nullptr, &m), c.result) << c.what;
      if (c.result == 0) {
        EXPECT_EQ(m.opcode, c.frame[1]) << c.what;
        // On receipt `dest` holds the sender, so a reply built on the same message goes back to
        // it: 0x41 gives 4.
        EXPECT_EQ(m.dest, c.frame[0] >> 4) << "the initiator: " << c.what;
        EXPECT_EQ(m.length, c.frame.size() - 2) << c.what;
        for (std::size_t i = 2; i < c.frame.size(); ++i) EXPECT_EQ(m.operand[i - 2], c.frame[i]) << c.what << i;
      }
    }
  });
  EXPECT_TRUE(r.body_finished);
}

// Standby, power status, play from standby, active source, an unregistered
// initiator, a digital-service record request, a long send.
TEST(HdmiCecAudit, PowerAndDeckStatesAcrossMessages) {
  auto r = run_plain([] {
    start_hdmi();
    ASSERT_EQ(plug_and_handle("tv1080"), 0);
    dly_tsk(1500);
    ASSERT_EQ(cec_get_logical_addr(), 1);
    struct Case {
      const char* what;
      Bytes in;
      std::vector<Bytes> out;
      int deck;    // -1 not checked
      int status;  // -1 not checked
    };
    // The rows form one story and cannot be reordered. Standby gives status 0x01, and the power
    // answer is then 1. The frames from 0xf1 get no answer and leave deck and status alone. Play
    // wakes it to 0x0a, the TV's active source brings it to 0x02, recording adds bit 2 for 0x06,
    // and record off takes it away again.
    const Case cases[] = {
        {"standby broadcast", {0x0f, 0x36}, {}, 0x1f, 0x01},
        {"power status in standby", {0x01, 0x8f}, {{0x10, 0x90, 0x01}}, -1, -1},
        {"unregistered asks the name", {0xf1, 0x46}, {}, -1, -1},
        {"unregistered play", {0xf1, 0x41, 0x25}, {}, 0x1f, 0x01},
        {"play from standby", {0x01, 0x41, 0x24}, {}, 0x11, 0x0a},
        {"active source of the TV", {0x0f, 0x82, 0x00, 0x00}, {}, 0x1a, 0x02},
        {"request active source", {0x0f, 0x85}, {{0x1f, 0x82, 0x10, 0x00}}, 0x1a, 0x02},
        {"record on, digital service",
         {0x01, 0x09, 0x02, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04},
         {{0x10, 0x0a, 0x02}},
         0x12,
         0x06},
        {"record off", {0x01, 0x0b}, {}, 0x1a, 0x02},
        {"deck control eject", {0x01, 0x42, 0x04}, {}, 0x19, 0x0a},
    };
    for (const Case& c : cases) {
      tx().clear_cec_log();
      tx().cec_peer_send(c.in);
      dly_tsk(800);
      EXPECT_EQ(frames(), c.out) << c.what;
      if (c.deck >= 0) {
        EXPECT_EQ(cec_deck_info(), c.deck) << c.what;
      }
      if (c.status >= 0) {
        EXPECT_EQ(cec_status(), c.status) << c.what;
      }
    }
    // A send with the longest operand list of the table.
    tx().clear_cec_log();
    // `length` stays 0 and yet 14 bytes go out, header, opcode and 12 operands: the count comes
    // from the opcode's table entry. The last byte is 'A' + 11 = 'L'.
    cec_msg m{};
    m.dest = 0;
    m.opcode = 0x64;
    for (int i = 0; i < 12; ++i) m.operand[i] = static_cast<std::uint8_t>('A' + i);
    EXPECT_EQ(cec_send(nullptr, &m), 0);
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames()[0].size(), 14u);
    EXPECT_EQ(frames()[0][13], 'L');
  });
  EXPECT_TRUE(r.body_finished);
}

// The claim moves on when a poll could not go out (line busy through all
// polls) and takes only a candidate nobody acknowledged.
TEST(HdmiCecAudit, ClaimMovesOnAfterAPollThatNeverWentOut) {
  auto r = run_plain([] {
    start_hdmi();
    sink_plug("tv1080");
    // plug_and_handle is not used because the log must be cleared and the line made busy between
    // the report and hdmi_plug.
    for (int i = 0; i < 200 && g_reports.empty(); ++i) dly_tsk(10);
    tx().clear_cec_log();
    // The claim starts when the plug handling ends (under 0.4 s); the first
    // candidate's 125 polls (0.5 s) all find the line busy.
    tx().cec_busy(1000 * sim::kMs);
    const sim::Time t0 = sim::now();
    ASSERT_EQ(hdmi_plug(0), 0);
    // Guards the test's own timing. With the plug handling under 500 ms, more than 500 ms of the
    // busy second are left, enough to use up all polls of candidate 1. The line is free again
    // before those of candidate 2 run out.
    ASSERT_LT(sim::now() - t0, 500 * sim::kMs);
    dly_tsk(2500);
    EXPECT_EQ(cec_get_logical_addr(), 2);
    ASSERT_FALSE(frames().empty());
    // The first frame on the line is already the poll for 2: nothing was sent for candidate 1, and
    // it was not taken for free.
    EXPECT_EQ(frames()[0], (Bytes{0x22}));
  });
  EXPECT_TRUE(r.body_finished);
}

// A DVI sink never signals an EDID to the CEC task; an HDMI sink plugged
// after it is still claimed and answered.
TEST(HdmiCecAudit, HdmiSinkAfterADviSinkIsClaimed) {
  auto r = run_plain([] {
    start_hdmi();
    EXPECT_EQ(plug_and_handle("novsdb"), -1);
    dly_tsk(1500);
    EXPECT_EQ(cec_get_logical_addr(), 0xf);
    hdmi_dev_shutdown(0);
    sink_unplug();
    // Lets the unplug report arrive before plug_and_handle notes the count.
    dly_tsk(300);
    tx().clear_cec_log();
    ASSERT_EQ(plug_and_handle("tv1080"), 0);
    dly_tsk(1500);
    EXPECT_EQ(cec_get_logical_addr(), 1);
    tx().clear_cec_log();
    tx().cec_peer_send({0x01, 0x8f});
    dly_tsk(800);
    // The answer shows that the CEC task still receives and sends after the sink it had no claim
    // for.
    EXPECT_EQ(frames(), (std::vector<Bytes>{{0x10, 0x90, 0x00}}));
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace

namespace {

// 3D asked with bit 15: the sink's side-by-side for the mode's code goes
// into the vendor-specific packet; without it the packet has no 3D.
TEST(HdmiModeAudit, ThreeDSideBySideReachesTheVendorPacket) {
  auto r = run_plain([] {
    start_hdmi();
    ASSERT_EQ(plug_and_handle("tv1080"), 0);
    // Bit 8 of the low half is the side-by-side layout. The same 8 comes back as the upper half of
    // PB5 in the packet, 0x80.
    EXPECT_EQ(hdmi_3d_modes(0, 1, 2) & 0xffff, 0x0141);
    ASSERT_EQ(vout_setup_hdmi_mode(0, 1 | 0x8000, 2), 0);
    // The 3D flag is taken off before the mode is stored, so readers of the configuration see the
    // plain number.
    EXPECT_EQ(vout_get_config(0)->mode, 1);
    EXPECT_EQ(txreg(0x210), 0x070181u) << "vendor-specific, length 7";
    EXPECT_EQ(txreg(0x214) >> 8, 0x000c03u) << "OUI";
    EXPECT_EQ(txreg(0x218) & 0xffffu, 0x8040u) << "PB4 3D present, PB5 side-by-side";
    ASSERT_EQ(vout_setup_hdmi_mode(0, 1, 2), 0);
    EXPECT_EQ(txreg(0x210), 0x050181u) << "no 3D";
    // The same mode without bit 15 has to clear the 3D bytes: PB4 goes from 0x40 back to 0 and the
    // length from 7 to 5.
    EXPECT_EQ(txreg(0x218) & 0xffu, 0u);
    // 576P with aspect 1: VIC 17, BT.601 4:3.
    ASSERT_EQ(vout_setup_hdmi_mode(0, 4, 1), 0);
    EXPECT_EQ(txreg(0x1ac) & 0xffu, 17u);
    EXPECT_EQ(txreg(0x1a8) >> 16 & 0xffu, 0x58u);
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace

namespace {

// The reader refuses what a sink would not take.
TEST(HdmiBoardSink, CheckerRefusesBadClocksRatesAndFrames) {
  // `lines` is text as the board writes it, a number in front and then the event. A vout line has
  // the total size, the pixel clock and the rate, which must agree: 74175824 / (1650 x 750) =
  // 59.94, so 60.00 is refused.
  struct Case {
    const char* what;
    // An audio line has N, CTS and the lanes, judged against the clock in force once the lines
    // settle: it may come before the vout line, but must be renewed after a change of clock. While
    // TMDS is off an old pair does no harm; it counts again when TMDS comes on. N 1024 with CTS
    // 4500 has the right ratio for 27 MHz and 48 kHz, so it is the range of N that fails there.
    const char* lines;
    bool ok;
  };
  // The packets of the refused rows carry correct checksums, so it is the named point that fails
  // them. For the reserved bit of the AVI packet: 82 + 02 + 0d + 33 + 90 + a8 + 04 = 200 hex,
  // whose low byte is 0. Anyone who changes a packet byte must adjust the fourth one, the
  // checksum, to match.
  const Case cases[] = {
      {"720p at 59.94 with 48 kHz", "1 vout run 1650x750 74175824 59.94\n2 hdmi audio 11648 140625 1\n", true},
      {"audio before the clock", "1 hdmi audio 6144 27000 1\n2 vout run 858x525 27000000 59.94\n", true},
      {"CTS two off", "1 vout run 1650x750 74175824 59.94\n2 hdmi audio 11648 140627 1\n", false},
      {"N out of range", "1 vout run 858x525 27000000 59.94\n2 hdmi audio 1024 4500 1\n", false},
      {"no clock at all", "1 hdmi audio 6144 27000 1\n", false},
      {"rate not the clock's", "1 vout run 1650x750 74175824 60.00\n", false},
      {"AVI code at the wrong rate",
       "1 vout run 1980x750 74250000 50.00\n2 hdmi packet 82 82020db310a80004000000000000000000\n", false},
      {"AVI code at its rate",
       "1 vout run 1650x750 74175824 59.94\n2 hdmi packet 82 82020db310a80004000000000000000000\n", true},
      {"give power status", "1 cec 108f ack\n", true},
      {"unknown opcode", "1 cec 1077 ack\n", false},
      {"power status broadcast", "1 cec 1f9000 ack\n", false},
      {"power status without operand", "1 cec 1090 ack\n", false},
      {"N/CTS left from the last mode",
       "1 vout run 1650x750 74175824 59.94\n2 hdmi audio 11648 140625 1\n3 vout run 858x525 27000000 59.94\n", false},
      {"AVI reserved bit set", "1 vout run 1650x750 74175824 59.94\n2 hdmi packet 82 82020d3390a80004000000000000000000\n",
       false},
      {"initiate ARC from the audio system", "1 cec 50c0 ack\n", true},
      {"new N/CTS after the mode change",
       "1 vout run 1650x750 74175824 59.94\n2 hdmi audio 11648 140625 1\n3 vout run 858x525 27000000 59.94\n"
       "4 hdmi audio 6144 27000 1\n",
       true},
      {"stale N/CTS over two mode changes",
       "1 vout run 858x525 27000000 59.94\n2 hdmi audio 6144 27000 1\n3 vout run 1650x750 74175824 59.94\n"
       "4 vout run 858x525 27000000 59.94\n",
       false},
      {"AVI code 128", "1 vout run 1650x750 74175824 59.94\n2 hdmi packet 82 82020d3310a80084000000000000000000\n",
       false},
      {"audio infoframe", "1 hdmi packet 84 84010a7001000000000000000000\n", true},
      {"audio infoframe reserved bit", "1 hdmi packet 84 84010a5001200000000000000000\n", false},
      {"ARC with an operand", "1 cec 50c001 ack\n", false},
      {"terminate ARC", "1 cec 05c5 ack\n", true},
      {"CDC broadcast", "1 cec 5ff8100001 ack\n", true},
      {"CDC directed", "1 cec 50f8100001 ack\n", false},
      {"N/CTS left set while TMDS is off and another output runs",
       "1 vout run 1650x750 74175824 59.94\n2 hdmi tmds on\n3 hdmi audio 11648 140625 1\n"
       "4 vout run 858x525 26973027 59.88\n5 hdmi tmds off\n",
       true},
      {"N/CTS left from before TMDS went off, on again at another clock",
       "1 vout run 1650x750 74175824 59.94\n2 hdmi tmds on\n3 hdmi audio 11648 140625 1\n4 hdmi tmds off\n"
       "5 vout run 858x525 27000000 59.94\n6 hdmi tmds on\n",
       false},
      {"new N/CTS once TMDS is on again",
       "1 vout run 1650x750 74175824 59.94\n2 hdmi tmds on\n3 hdmi audio 11648 140625 1\n4 hdmi tmds off\n"
       "5 vout run 858x525 27000000 59.94\n6 hdmi tmds on\n7 hdmi audio 6144 27000 1\n",
       true},
  };
  for (const Case& c : cases) {
    const std::string path = tsup::temp_path("hdmi_check_case.txt");
    {
      // The inner block closes the stream, and so writes the text out, before the checker opens
      // the file. Opening it also empties it of the case before.
      std::ofstream o(path);
      o << c.lines;
    }
    int st = -1;
    const std::string got =
        tsup::run(tsup::python3() + " " + std::string(DSP_TEST_DIR) + "/tools/hdmi_check.py " + path, &st);
    // Compares verdicts, so a row fails both when good lines are refused and when bad ones pass.
    EXPECT_EQ(st == 0, c.ok) << c.what << "\n" << got;
  }
}

}  // namespace
