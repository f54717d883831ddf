// The video-output channel driver on the block model: reset, stop at a
// frame boundary, deferred writes, and the register groups.
#include <gtest/gtest.h>

#include <cstring>

#include "dsp/vout.h"
#include "dsp_util.h"
#include "soc/soc.h"

namespace {

using dsptest::log;
using dsptest::run_plain;
using dsptest::start_vout0;

constexpr std::uint32_t kBase = VOUT_REG_BASE0;

soc::Vout& model() { return soc::current().vout(); }

// Writes the model saw since the mark, as {offset, value}.
std::vector<std::pair<std::uint32_t, std::uint32_t>> writes_since(std::size_t mark) {
  // Entries are copied out, so writes made after the call do not change the result. A mark equal
  // to the trace's size gives an empty list.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto& t = model().trace();
  for (std::size_t i = mark; i < t.size(); ++i) out.emplace_back(t[i].offset, t[i].value);
  return out;
}

TEST(VoutHw, ResetSequenceAndItsFailure) {
  auto r = run_plain([] {
    EXPECT_EQ(vout_hw_reset(0), -1) << "not inited";
    vout_hw_init();
    // Taken after vout_hw_init, so that only the writes of the reset itself are counted.
    std::size_t mark = model().trace().size();
    ASSERT_EQ(vout_hw_reset(0), 0);
    auto w = writes_since(mark);
    // ASSERT rather than EXPECT, because the next lines index w[0] to w[2]. A failed ASSERT leaves
    // only the lambda, not the whole test.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], std::make_pair(VOUT_CTRL, 0x80000000u));
    EXPECT_EQ(w[1], std::make_pair(VOUT_CTRL, 0x40000010u)) << "bit 4 set after the poll";
    EXPECT_EQ(w[2], std::make_pair(VOUT_BG_COLOR, 0x108080u)) << "black background";
    const vout_channel* c = vout_get_channel(0);
    // The shadow lacks bit 4, which the register holds at this point: 0x40000010 was written,
    // 0x40000000 is remembered.
    EXPECT_EQ(c->ctrl, 0x40000000u);
    EXPECT_EQ(c->blend, 0xff000000u);
    EXPECT_EQ(c->deferred, 0u);

    // A colour other than the black default, so that a reset which touched the shadows would show.
    // The first argument lands in bg[2].
    vout_set_bg_color(0, 200, 1, 2);
    sim::world().faults().arm("vout.reset");
    EXPECT_EQ(vout_hw_reset(0), -1);
    EXPECT_NE(readl(kBase + VOUT_CTRL) & 0x10u, 0u);
    EXPECT_EQ(c->bg[2], 200) << "shadows unchanged by a failed reset";
    EXPECT_NE(log().find("VOUT0 init failed"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutHw, StopWithoutWaitEntersDeferredModeAndFlushReplaysInOrder) {
  auto r = run_plain([] {
    ASSERT_EQ(start_vout0(), 0);
    ASSERT_EQ(vout_hw_disable(0, 0), 0);
    EXPECT_EQ(readl(kBase + VOUT_CTRL) & 0xc0000000u, 0u) << "stopped at once";
    EXPECT_EQ(vout_get_channel(0)->deferred, 1u);
    // Marked after the stop, whose own register writes must not be mixed up with the held-back
    // ones.
    std::size_t mark = model().trace().size();
    vout_set_bg_color(0, 5, 0x11, 0x22);
    vout_set_active_window(0, 100, 50, 10, 20);
    EXPECT_TRUE(writes_since(mark).empty()) << "held back";
    // One write for the background and two for the window, its start and its end.
    EXPECT_EQ(vout_deferred_count(), 3);
    vout_flush_deferred();
    auto w = writes_since(mark);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], std::make_pair(VOUT_BG_COLOR, 0x0a1122u)) << "Y 5 is written as 10";
    // The start goes in as given and the end is inclusive: 10 + 100 - 1 = 109 across and 20 + 50 -
    // 1 = 69 down.
    EXPECT_EQ(w[1], std::make_pair(VOUT_WIN_START, (10u << 16) | 20u));
    EXPECT_EQ(w[2], std::make_pair(VOUT_WIN_END, (109u << 16) | 69u));
    EXPECT_EQ(vout_deferred_count(), 0);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutHw, FullDeferredListWritesDirectly) {
  auto r = run_plain([] {
    ASSERT_EQ(start_vout0(), 0);
    vout_hw_disable(0, 0);
    std::size_t mark = model().trace().size();
    // One write more than the list holds, each with its own offset and value, so that the replay
    // check below notices a lost, swapped or merged entry.
    for (std::uint32_t i = 0; i < VOUT_DEFERRED_MAX + 1; ++i) vout_write_reg(0, 0x800 + 4 * i, i);
    auto w = writes_since(mark);
    ASSERT_EQ(w.size(), 1u) << "only the write past the list's end";
    // The write that finds the list full reaches the register at once, ahead of the older ones
    // still queued, so the order of calls is not kept in this case.
    EXPECT_EQ(w[0], std::make_pair(0x800u + 4 * VOUT_DEFERRED_MAX, std::uint32_t{VOUT_DEFERRED_MAX}));
    EXPECT_NE(log().find("deferred list full"), std::string::npos);
    vout_flush_deferred();
    // The direct write sits at index mark, so the replayed ones start one later.
    w = writes_since(mark + 1);
    ASSERT_EQ(w.size(), std::size_t{VOUT_DEFERRED_MAX});
    for (std::uint32_t i = 0; i < VOUT_DEFERRED_MAX; ++i) EXPECT_EQ(w[i], std::make_pair(0x800 + 4 * i, i));
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutHw, StopWaitsForTheFifthFieldInterrupt) {
  auto r = run_plain([] {
    ASSERT_EQ(start_vout0(), 0);
    dly_tsk(100);
    std::uint64_t frames = model().frames();
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    ASSERT_EQ(vout_hw_disable(0, 1), 0);
    get_tim(&t1);
    EXPECT_EQ(readl(kBase + VOUT_CTRL) & 0xc0000000u, 0u);
    EXPECT_EQ(model().frames() - frames, 5u) << "stopped at the fifth frame interrupt";
    // The request falls somewhere inside a frame, so five interrupts take between four and five
    // frame times. The bounds fit a frame of about 33 ms: 4 x 33.3 = 133 and 5 x 33.3 = 167.
    EXPECT_GE(t1.ltime - t0.ltime, 133u);
    EXPECT_LE(t1.ltime - t0.ltime, 170u);
    EXPECT_EQ(vout_get_channel(0)->deferred, 1u);
    EXPECT_NE(log().find("fid 1, vout 0x43000000"), std::string::npos);
    dly_tsk(100);
    EXPECT_EQ(model().frames() - frames, 5u) << "no interrupts after the stop";
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutHw, InterlacedStopCountsFirstFieldsOnly) {
  auto r = run_plain([] {
    ASSERT_EQ(start_vout0(858, 263, 27000000), 0);
    vout_set_frame_size(0, 858, 263, 262);
    // Built from the shadow, so that the bits already set by the start stay on and only bit 21 is
    // added.
    vout_set_ctrl(0, vout_get_channel(0)->ctrl | 1u << 21);  // interlaced timing
    dly_tsk(50);
    std::uint64_t frames = model().frames(), fields = model().fields();
    ASSERT_EQ(vout_hw_disable(0, 1), 0);
    EXPECT_EQ(readl(kBase + VOUT_CTRL) & 0xc0000000u, 0u);
    EXPECT_EQ(model().frames() - frames, 5u);
    // Five first fields with the four second fields between them make nine. A request made during
    // a first field lets one more second field pass before the count begins, which makes ten.
    EXPECT_GE(model().fields() - fields, 9u) << "second fields pass uncounted";
    EXPECT_LE(model().fields() - fields, 10u);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutHw, StopWithoutInterruptsEndsAfterOneSecondStillEnabled) {
  auto r = run_plain([] {
    vout_hw_init();
    ASSERT_EQ(vout_hw_reset(0), 0);
    vout_set_ctrl(0, (1u << 24) | (1u << 25));  // no frame size: no interrupts
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    vout_hw_disable(0, 1);
    get_tim(&t1);
    // With no frame interrupt to count, the time limit alone ends the wait.
    EXPECT_EQ(t1.ltime - t0.ltime, 1000u);
    EXPECT_NE(readl(kBase + VOUT_CTRL) & (1u << 30), 0u);
    // Deferred mode is entered even though bit 30 is still set, so later writes are queued while
    // the channel is still enabled.
    EXPECT_EQ(vout_get_channel(0)->deferred, 1u);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutHw, SelectorsOutsideTheListChangeNothing) {
  auto r = run_plain([] {
    ASSERT_EQ(start_vout0(), 0);
    std::size_t mark = model().trace().size();
    EXPECT_EQ(vout_set_flip(0, 3), -1);
    EXPECT_EQ(vout_set_sync(0, 3, 1, 2), -1);
    vout_test_pattern p{2, 1, 2, {1, 2, 3, 4}};
    EXPECT_EQ(vout_set_test_pattern(0, &p), -1);
    vout_set_osd_window(0, 3, 10, 10, 0, 0, 0, 1, 1);
    EXPECT_EQ(vout_load_csc_preset(0, 1, 2, 0), -1) << "target 1 has two matrices";
    // Index 256 is one past the last entry, and the null colour pointers mean the call has to fail
    // without reading them.
    EXPECT_EQ(vout_set_clut_entry(0, 256, nullptr, nullptr), -1);
    EXPECT_TRUE(writes_since(mark).empty());
    std::string l = log();
    for (const char* m : {"unsupport mode!", "Unknown mode: 3", "The selected pattern does not exist"})
      EXPECT_NE(l.find(m), std::string::npos) << m;
    EXPECT_EQ(vout_write_reg(2, 0x428, 0), -1) << "channel 2";
    // Channel 1 has a record but no register block: nothing is touched.
    mark = model().trace().size();
    EXPECT_EQ(vout_set_bg_color(1, 20, 30, 40), -1);
    EXPECT_EQ(vout_hw_disable(1, 1), -1);
    // The setter returns 0 for channel 1 although no write follows, so its result says nothing
    // about the register. vout_set_bg_color does report the failure.
    EXPECT_EQ(vout_set_flip(1, 1), 0);
    EXPECT_TRUE(writes_since(mark).empty());
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutHw, RegisterGroups) {
  auto r = run_plain([] {
    ASSERT_EQ(start_vout0(), 0);
    struct Case {
      const char* name;
      std::function<void()> call;
      std::uint32_t offset, value;
    };
    // Rows run in order on one channel and build on each other, so moving one can change the
    // values expected later. A row with an empty call checks a second register written by the row
    // before it. Sizes are stored less one: 858 becomes 857 and the second field's 262 becomes
    // 261.
    const Case cases[] = {
        {"flip", [] { vout_set_flip(0, 2); }, VOUT_FORMAT, 1u << 11},
        {"frame size", [] { vout_set_frame_size(0, 858, 263, 262); }, VOUT_FRAME_SIZE, (857u << 16) | 262u},
        {"field 2", [] {}, VOUT_FIELD2_HEIGHT, 261u},
        {"sync 0", [] { vout_set_sync(0, 0, 0x123, 0x456); }, VOUT_SYNC0, 0x04560123u},
        {"sync 1", [] { vout_set_sync(0, 1, 0x7123, 0x1456); }, VOUT_SYNC1, 0x14567123u},
        {"blend", [] { vout_set_blend_color(0, 1, 2, 3, 4); }, VOUT_BLEND, 0x01020304u},
        {"clock", [] { vout_set_clock_select(0, 3); }, VOUT_CLOCK_SELECT, 2u},
        {"bits 15-16", [] { vout_set_ctrl_bits15_16(0, 1); }, VOUT_CTRL, 0x43018000u},
        {"bit 4 off", [] { vout_set_ctrl_bit4(0, 0); }, VOUT_CTRL, 0x43018010u},
        {"osd field", [] { vout_set_osd_field(0, 2, 5); }, VOUT_OSD1_CTRL, 0x500u},
        {"tve", [] { vout_set_tve_regs(0, 1, 7, 8, 9); }, VOUT_TVE, 0x80000007u},
        {"pattern", [] {
           // The expected value still holds bit 11 from the flip row at the top, which shows that
           // the pattern setter keeps the other bits of VOUT_FORMAT.
           vout_test_pattern p{3, 1, 1, {1, 2, 3, 4}};
           vout_set_test_pattern(0, &p);
         }, VOUT_FORMAT, (1u << 11) | (2u << 19) | (1u << 27) | (1u << 26)},
        {"pattern param", [] {}, VOUT_PATTERN1 + 12, 4u},
        {"digital", [] { vout_set_digital_format(0, 1, 5, 3, 2, 0); }, VOUT_FORMAT,
         (1u << 12) | (1u << 26) | (1u << 9) | (1u << 8) | (3u << 4) | 2u | (2u << 19) | (1u << 27) * 0},
        {"csc identity", [] { vout_load_csc_preset(0, 2, 0, 1); }, VOUT_CSC_B, 0x400u},
        {"csc clamp", [] {}, VOUT_CSC_B + 0x18, 0xff0000u},
        {"csc 10-bit clamp", [] { vout_load_csc_preset(0, 2, 0, 11); }, VOUT_CSC_B + 0x18, 0x3c00040u},
    };
    for (const auto& c : cases) {
      c.call();
      EXPECT_EQ(readl(kBase + c.offset), c.value) << c.name;
    }
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutHw, OsdWindowWithRepetitionAndInterlacedZoom) {
  auto r = run_plain([] {
    ASSERT_EQ(start_vout0(), 0);
    vout_config cfg{};
    cfg.width = 720;
    cfg.height = 480;
    cfg.field_height = 240;
    cfg.repeat = 2;
    vout_set_config(0, &cfg);
    // The region is 1539 - 100 + 1 = 1440 wide, twice the configured 720, to match the repeat
    // factor of 2.
    vout_set_active_region(0, 100, 1539, 20, 259);
    vout_set_osd_window(0, 2, 320, 240, 0, 10, 4, 2, 2);
    // Horizontal offsets are multiplied by the repeat factor and vertical ones are not: 100 + 10 x
    // 2 = 120 and 20 + 4 = 24.
    EXPECT_EQ(readl(kBase + VOUT_OSD1_START), (120u << 16) | 24u);
    // Width 320 x zoom 2 x repeat 2 = 1280 ends at 120 + 1280 - 1 = 1399. Height 240 x zoom 2 =
    // 480 ends at 24 + 480 - 1 = 503.
    EXPECT_EQ(readl(kBase + VOUT_OSD1_END), (1399u << 16) | 503u);
    EXPECT_EQ(readl(kBase + VOUT_OSD1_CTRL), 0x01u) << "even vertical zoom halved";
    vout_set_osd_zoom(0, 2, 1, 1);
    // The start is kept from the earlier call and only the end moves: 120 + 320 x 2 - 1 = 759 and
    // 24 + 240 - 1 = 263.
    EXPECT_EQ(readl(kBase + VOUT_OSD1_END), (759u << 16) | 263u);
    EXPECT_EQ(readl(kBase + VOUT_OSD1_CTRL), 0u);
    vout_set_osd_rect(0, 4, 16, 8, 1, 2);
    // Unlike the window above, the rectangle ignores the repeat factor: 100 + 1 = 101, and 101 +
    // 16 - 1 = 116 for the end.
    EXPECT_EQ(readl(kBase + VOUT_OSD2_START), (101u << 16) | 22u);
    EXPECT_EQ(readl(kBase + VOUT_OSD2_END), (116u << 16) | 29u);
    vout_set_interlace_bits(0, 0xf);
    EXPECT_NE(readl(kBase + VOUT_WIN_START) & (1u << 15), 0u);
    EXPECT_NE(readl(kBase + VOUT_OSD2_CTRL) & (1u << 12), 0u);
    EXPECT_NE(readl(kBase + VOUT_LAYER3) & (1u << 15), 0u);
    vout_set_layer3_format(0, 0xa, 0x5);
    // Bit 15 comes from the interlace call before, so the format setter must leave it alone.
    EXPECT_EQ(readl(kBase + VOUT_LAYER3), 0xa0000000u | (0x5u << 11) | (1u << 15));
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(VoutHw, LookUpTableAndCursorColours) {
  auto r = run_plain([] {
    ASSERT_EQ(start_vout0(), 0);
    const std::uint8_t white[3] = {255, 255, 255}, red[3] = {255, 0, 0};
    // The alpha nibble fills the upper half of the top byte, followed by Y, Cb and Cr. White gives
    // Y 235 (0xeb), not 255. Red gives Y 0.299 x 255 = 76 (0x4c), and its Cr stops at 240 (0xf0).
    EXPECT_EQ(vout_rgb_to_entry(white, 0xf, 0), 0xf0eb8080u);
    EXPECT_EQ(vout_rgb_to_entry(red, 0x1, 0), 0x104c55f0u);
    EXPECT_EQ(vout_rgb_to_entry(red, 0x2, 1), 0x20ff0000u) << "raw bytes as Y, Cb, Cr";
    std::uint8_t rgb[256 * 3] = {}, alpha[256] = {};
    std::memcpy(rgb + 3 * 7, red, 3);
    alpha[7] = 1;
    EXPECT_EQ(vout_load_clut(0, rgb, alpha), 0);
    // Entry 7 lies at 7 x 4 = 28, and alpha 1 becomes 0x10 in the top byte.
    EXPECT_EQ(readl(kBase + VOUT_CLUT + 28), 0x104c55f0u);
    EXPECT_EQ(readl(kBase + VOUT_CLUT), 0x108080u) << "black";
    // A look-up table that never frees ends the load with a message.
    sim::world().faults().arm("vout.lut_busy", 0, 100000);
    EXPECT_EQ(vout_set_clut_entry(0, 7, rgb, alpha), -1);
    EXPECT_NE(log().find("look-up table busy"), std::string::npos);
    sim::world().faults().disarm("vout.lut_busy");
    std::uint8_t px[256] = {};
    px[0] = 3;
    px[7] = 1;
    px[8] = 2;
    vout_load_cursor_bitmap(0, px);
    // Eight pixels share a word at two bits each, the first one highest: 3 << 14 plus 1 for pixel
    // 7 gives 0xc001. Pixel 8 opens the next word as 2 << 14 = 0x8000.
    EXPECT_EQ(readl(kBase + VOUT_CURSOR), 0xc001u);
    EXPECT_EQ(readl(kBase + VOUT_CURSOR + 4), 0x8000u);
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace
