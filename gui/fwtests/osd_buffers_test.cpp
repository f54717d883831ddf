// The graphics class and the display together on the board: the OSD drawn
// into one or two buffers, the buffer the output shows, the flush's question
// about which vouts are on.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/vout.h"
#include "dsp/vout_dsp.h"
#include "fw_harness.h"
#include "gui_board.h"
#include "gui/display.h"
#include "gui/gobj.h"
#include "layouts.h"
#include "mw/registry.h"
#include "soc/dram.h"

namespace {

using guiboard::disp;
using guiboard::gfx;
using guiboard::w;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}
// The OSD address the DSP's VOUT data holds, as a DRAM address.
std::uint32_t shown_addr() { return le32(vout_dsp_data(0) + VOUT_DSP_OSD1_ADDR) | 0xc0000000u; }

disp_osd_record_t osd_record() {
  disp_osd_record_t r{};
  EXPECT_EQ(disp(0xb7000029u, 0, w(&r)), 0);
  return r;
}

// The panel's 320 x 240 mode on vout 0, video and OSD on, the camera's palette.
void lcd_up() {
  VP_INT key[4] = {0, 0x26, 0, 0};
  ASSERT_EQ(disp(0xb700000au, 0, w(key)), 0);
  ASSERT_EQ(disp(0xb700000bu, 0, 3), 0);
  ASSERT_EQ(disp(0xb700000du, w(gui_palette_rgb), w(gui_palette_blend)), 0);
}

// A 320 x 240 layout of two bitmap objects (8 x 4, one colour each) handed
// over in memory, drawn on the next flush command.
struct Osd {
  static constexpr std::uint8_t kFirst = 9, kSecond = 12;
  std::array<std::uint8_t, 24> first = solid(kFirst), second = solid(kSecond);
  std::uint8_t* bitmaps[2] = {first.data(), second.data()};
  std::uint8_t** bitmap_tables[1] = {bitmaps};
  gui_object_t objs[3] = {
      {0x0004, 0, 16, 0, 0, 320, 240, 0, 0},
      {0x4001, 0, 0, 10, 10, 8, 4, 0, 0},
      {0x4001, 0, 1, 100, 50, 8, 4, 0, 0},
  };
  gui_object_t* list[4] = {&objs[0], &objs[1], &objs[2], nullptr};
  gui_layout_t layouts[1] = {list};

  // RLE rows: a repeat of 8 pixels of colour each.
  static std::array<std::uint8_t, 24> solid(std::uint8_t colour) {
    std::array<std::uint8_t, 24> b{0x01, 8, 8, 0, 4, 0, 0, 0, 0xff, 0, 0, 0, 8, 0, 0, 0};
    for (int r = 0; r < 4; ++r) {
      b[static_cast<std::size_t>(16 + 2 * r)] = 7;
      b[static_cast<std::size_t>(17 + 2 * r)] = colour;
    }
    return b;
  }
  void install() {
    ASSERT_TRUE(guiboard::install_layouts(1, bitmap_tables, layouts));
    ASSERT_TRUE(gobj_plane_ready(0));
  }
  static void show(int index) {
    ASSERT_EQ(gfx(0xb500000cu, 0, index), 0);
    ASSERT_EQ(gfx(0xb5000019u, 0, 0), 0);
  }
};

// Pixel (x, y) of the OSD buffer at addr (pitch 1024).
std::uint8_t at(std::uint32_t addr, int x, int y) {
  return static_cast<const std::uint8_t*>(dram_ptr(addr))[y * 1024 + x];
}

using guiboard::boot;

// Double buffering chosen before the OSD is sized: the graphics side draws
// into the second buffer the display placed (right after the first, also
// when an earlier, larger size left a bigger allocation), each flush shows
// what was drawn and both buffers end up with the same picture.
TEST(OsdBuffers, DoubleBufferedOsdShowsEachFlushInTheBufferTheDisplayPlaced) {
  boot([] {
    ASSERT_TRUE(guiboard::bind_vout_dsp_data());
    ASSERT_EQ(gfx(0xb500001du, 1, 0), 0);  // no output yet: accepted
    std::uint32_t on = 0;
    ASSERT_EQ(disp(0xb7000005u, 0xb7008001u, w(&on)), 0);
    ASSERT_EQ(on, 1u);
    lcd_up();
    std::int32_t big[2] = {720, 480};
    ASSERT_EQ(disp(0xb7000010u, 0, w(big)), 0);
    static Osd osd;
    osd.install();
    const disp_osd_record_t r = osd_record();
    ASSERT_EQ(r.width, 320);
    ASSERT_EQ(r.pitch, 1024);
    EXPECT_EQ(r.addr1, r.addr0 + 240u * 1024u);
    const gobj_plane_t& p = gobj_ctx.plane[0];
    ASSERT_NE(p.rows1[0], nullptr);
    EXPECT_EQ(p.rows0[0], dram_ptr(r.addr0));
    EXPECT_EQ(p.rows1[0], dram_ptr(r.addr1));
    EXPECT_EQ(p.rows1[239], static_cast<std::uint8_t*>(dram_ptr(r.addr1)) + 239 * 1024);
    // Drawing goes to the buffer not shown.
    ASSERT_EQ(r.shown, 1);
    EXPECT_EQ(p.rows, p.rows1.data());

    Osd::show(1);
    disp_osd_record_t now = osd_record();
    ASSERT_EQ(now.shown, 2);
    EXPECT_EQ(shown_addr(), now.addr1 + static_cast<std::uint32_t>(now.start_offset));
    EXPECT_EQ(at(now.addr1, 10, 10), Osd::kFirst);
    EXPECT_EQ(at(now.addr1, 17, 13), Osd::kFirst);
    EXPECT_EQ(at(now.addr0, 12, 11), Osd::kFirst) << "copied into the next drawing buffer";
    EXPECT_EQ(p.rows, p.rows0.data());

    Osd::show(2);
    now = osd_record();
    ASSERT_EQ(now.shown, 1);
    EXPECT_EQ(shown_addr(), now.addr0 + static_cast<std::uint32_t>(now.start_offset));
    for (std::uint32_t b : {now.addr0, now.addr1}) {
      EXPECT_EQ(at(b, 12, 11), Osd::kFirst);
      EXPECT_EQ(at(b, 101, 51), Osd::kSecond);
      EXPECT_EQ(at(b, 50, 30), 0) << "clear elsewhere";
    }
    // The output shows both objects in their palette colours.
    tslp_tsk(100);
    soc::Vout::Image img = fwh::board().soc().vout().compose();
    ASSERT_EQ(img.width, 320);
    auto lit = [&](int x, int y) {
      const std::uint8_t* q = &img.rgb[(static_cast<std::size_t>(y) * img.width + x) * 3];
      return q[0] + q[1] + q[2];
    };
    EXPECT_GT(lit(12, 11), 60);
    EXPECT_GT(lit(101, 51), 60);
    EXPECT_LE(lit(50, 30), 6);
    ASSERT_EQ(gfx(0xb500001du, 0, 0), 0);
  });
}

// Double buffering turned on when the OSD already has one buffer: the
// display has nothing to flip to and the graphics side keeps drawing into
// the one buffer, which the output shows.
TEST(OsdBuffers, DoubleBufferingOverASingleBufferKeepsDrawingWhereTheOutputLooks) {
  boot([] {
    lcd_up();
    static Osd osd;
    osd.install();
    ASSERT_EQ(osd_record().addr1, 0u);
    // The graphics side refuses while the output is on; the stored state is
    // set all the same by 0xb500001c and the display's parameter.
    EXPECT_EQ(gfx(0xb500001du, 1, 0), -1);
    ASSERT_EQ(gfx(0xb500001cu, 0, 0), 0);
    std::uint32_t on = 0;
    ASSERT_EQ(disp(0xb7000005u, 0xb7008001u, w(&on)), 0);
    ASSERT_EQ(on, 1u);
    const disp_osd_record_t r = osd_record();
    Osd::show(1);
    Osd::show(2);
    EXPECT_EQ(disp(0xb700000fu, 0, 0), -1) << "no second buffer";
    EXPECT_EQ(disp(0xb700000fu, 0, 0), -1);
    EXPECT_EQ(shown_addr(), r.addr0 + static_cast<std::uint32_t>(r.start_offset));
    EXPECT_EQ(at(r.addr0, 12, 11), Osd::kFirst);
    EXPECT_EQ(at(r.addr0, 101, 51), Osd::kSecond);
    ASSERT_EQ(disp(0xb700000eu, 0, 0), 0);  // a clear fills the one buffer
    EXPECT_EQ(at(r.addr0, 12, 11), 0);
    // The next sizing makes the second buffer; the graphics side takes it.
    std::int32_t size[2] = {320, 240};
    ASSERT_EQ(disp(0xb7000010u, 0, w(size)), 0);
    const disp_osd_record_t d = osd_record();
    ASSERT_NE(d.addr1, 0u);
    EXPECT_EQ(d.addr1, d.addr0 + 240u * 1024u);
    ASSERT_EQ(gfx(0xb500000bu, 0, 0), 0);
    EXPECT_EQ(gobj_ctx.plane[0].rows1[0], dram_ptr(d.addr1));
    ASSERT_EQ(gfx(0xb5000019u, 0, 0), 0);
    const disp_osd_record_t after = osd_record();
    const std::uint32_t shown = after.shown == 1 ? after.addr0 : after.addr1;
    EXPECT_EQ(shown_addr(), shown + static_cast<std::uint32_t>(after.start_offset));
    EXPECT_EQ(at(shown, 12, 11), Osd::kFirst);
    EXPECT_EQ(at(shown, 101, 51), Osd::kSecond);
    ASSERT_EQ(gfx(0xb500001du, 0, 0), 0);
  });
}

// The flush asks the display whether each vout is on: a vout that has just
// come on gets its whole OSD drawn, not only what changed since.
TEST(OsdBuffers, VoutComingOnIsDrawnWhole) {
  boot([] {
    static Osd osd;
    osd.install();  // no output yet
    Osd::show(1);
    const disp_osd_record_t r = osd_record();
    ASSERT_EQ(at(r.addr0, 12, 11), Osd::kFirst);
    // The output comes up over memory that was cleared meanwhile.
    lcd_up();
    ASSERT_EQ(disp(0xb700000eu, 0, 0), 0);
    ASSERT_EQ(at(r.addr0, 12, 11), 0);
    ASSERT_EQ(gfx(0xb5000019u, 0, 0), 0);
    EXPECT_EQ(at(r.addr0, 12, 11), Osd::kFirst);
    // Only once: on from then on, a flush with nothing changed draws nothing.
    ASSERT_EQ(disp(0xb700000eu, 0, 0), 0);
    ASSERT_EQ(gfx(0xb5000019u, 0, 0), 0);
    EXPECT_EQ(at(r.addr0, 12, 11), 0);
  });
}

}  // namespace
