// The display implementation on the simulated board: the LCD set up through
// the display class, the OSD memory placed on the output, the colour table
// and the conversion in the VOUT block, and what the output then shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/sensor.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/mode_api.h"
#include "dsp/ucld.h"
#include "dsp/vout.h"
#include "dsp/vout_dsp.h"
#include "dsp/vout_dev.h"
#include "fw_harness.h"
#include "gui_board.h"
#include "gui/display.h"
#include "gui/gobj.h"
#include "gui/scaler.h"
#include "layouts.h"
#include "mw/amp.h"
#include "mw/disp_gobj.h"
#include "mw/registry.h"
#include "soc/dram.h"
#include "sys/irq.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

constexpr std::uint32_t kVoutBase = 0x60008000u;

using guiboard::disp;
using guiboard::w;

// The panel's 320 x 240 mode on vout 0, video and OSD on.
void lcd_up() {
  VP_INT key[4] = {0, 0x26, 0, 0};
  ASSERT_EQ(disp(0xb700000au, 0, w(key)), 0);
  ASSERT_EQ(disp(0xb700000bu, 0, 3), 0);
}

disp_osd_record_t osd_record(int v = 0) {
  disp_osd_record_t r{};
  EXPECT_EQ(disp(0xb7000029u, v, w(&r)), 0);
  return r;
}

int osd_size(int v, std::int32_t width, std::int32_t height) {
  std::int32_t s[2] = {width, height};
  return disp(0xb7000010u, v, w(s));
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | std::uint32_t{le16(p + 2)} << 16; }
// The OSD address the DSP's VOUT data holds: the physical alias.
std::uint32_t osd_addr() { return le32(vout_dsp_data(0) + VOUT_DSP_OSD1_ADDR) | 0xc0000000u; }

using guiboard::boot;

// The DSP's microcode from a stand-in of the DSP partition holding the
// images tools/ucode_image makes, as the loader reads the flash.
constexpr std::uint32_t kPartStart = 0x00300000;
std::vector<std::uint8_t> g_part;
int part_check(int) { return 0; }
std::uint32_t part_start(int) { return kPartStart; }
int part_read(void* buf, std::uint32_t addr, std::uint32_t len) {
  if (addr < kPartStart || addr - kPartStart > g_part.size()) return -1;
  const std::size_t n = std::min<std::size_t>(len, g_part.size() - (addr - kPartStart));
  std::memcpy(buf, g_part.data() + (addr - kPartStart), n);
  return static_cast<int>(n);
}
int part_scan(int) { return 0; }
const ucld_flash_t kPartFlash{part_check, part_start, part_read, part_scan};

bool load_dsp_partition() {
  const std::string dir = tsup::temp_path("display_ucode");
  int st = -1;
  tsup::run("rm -rf " + dir + " && mkdir -p " + dir + " && " + std::string(UCODE_IMAGE_BIN) + " --out " + dir, &st);
  g_part = tsup::read_file(dir + "/dsp_part.bin");
  return st == 0 && !g_part.empty();
}

// BT.601 video range to RGB, as a TV shows it.
std::vector<int> rgb_of(int y, int cb, int cr) {
  const double Y = 1.164 * (y - 16), b = cb - 128, r = cr - 128;
  auto clip = [](double v) { return static_cast<int>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
  return {clip(Y + 1.596 * r), clip(Y - 0.392 * b - 0.813 * r), clip(Y + 2.018 * b)};
}

// The panel set up through the display class with the DSP booted in encode
// mode and its video input at the panel's 320 x 240: the output shows the
// sensor's picture (here the board's own moving pattern) with a box of the
// OSD over it in the colour the palette gives, the picture everywhere else.
TEST(DisplayBoard, LcdSetUpPlacesTheOsdOverThePictureInItsClutColours) {
  tsup::require_tool(tsup::python3());
  ASSERT_TRUE(load_dsp_partition());
  boot([] {
    ucld_set_flash(&kPartFlash);
    ASSERT_EQ(ucld_init(), 0);
    ASSERT_EQ(dsp_boot(0), 0);
    dsp_video_preproc_param_t pre{};
    pre.frame_rate = 0;  // 29.97
    pre.vidcap_w = pre.main_w = pre.encode_w = 320;
    pre.vidcap_h = pre.main_h = pre.encode_h = 240;
    ASSERT_EQ(set_video_preproc(&pre), 0);
    lcd_up();
    // The background of a newly set up output.
    EXPECT_EQ(vout_get_channel(0)->bg[2], 0x10);
    EXPECT_EQ(vout_get_channel(0)->bg[1], 0x80);
    EXPECT_EQ(vout_get_channel(0)->bg[0], 0x80);
    ASSERT_EQ(disp(0xb700000du, w(gui_palette_rgb), w(gui_palette_blend)), 0);
    ASSERT_EQ(osd_size(0, 320, 240), 0);
    const disp_osd_record_t o = osd_record();
    EXPECT_EQ(o.pitch, 1024);
    ASSERT_NE(o.addr0, 0u);
    auto* px = static_cast<std::uint8_t*>(dram_ptr(o.addr0));
    // Clear to the palette's transparent entry, then a 40 x 20 box of colour
    // 9 at (100, 50).
    ASSERT_EQ(disp(0xb700000eu, 0, 0xff), 0);
    for (int y = 50; y < 70; ++y) std::memset(px + y * o.pitch + 100, 9, 40);

    // The colour table against an RGB -> YCbCr reference.
    soc::Vout& hw = fwh::board().soc().vout();
    std::string dump = tsup::temp_path("d1_clut.txt");
    {
      FILE* f = std::fopen(dump.c_str(), "w");
      for (int i = 0; i < 256; ++i)
        std::fprintf(f, "%d %d %d %d %u\n", gui_palette_rgb[3 * i], gui_palette_rgb[3 * i + 1],
                     gui_palette_rgb[3 * i + 2], gui_palette_blend[i], hw.peek(0x800u + 4u * i));
      std::fclose(f);
    }
    std::string bad = tsup::run(tsup::python3() + " -c \"\n"
                                "import sys\n"
                                "c=lambda v,a,b: max(a,min(b,v))\n"
                                "for n,l in enumerate(open('" + dump + "')):\n"
                                "  r,g,b,a,e=map(int,l.split())\n"
                                "  y=0.299*r+0.587*g+0.114*b\n"
                                "  want=(min(a,15),c(int(y),16,235),c(int(0.565*(b-y)+128),16,240),c(int(0.713*(r-y)+128),16,240))\n"
                                "  got=(e>>28,(e>>16)&255,(e>>8)&255,e&255)\n"
                                "  if want[0]!=got[0] or max(abs(p-q) for p,q in zip(want[1:],got[1:]))>1: print(n,want,got)\n"
                                "\"");
    EXPECT_EQ(bad, "");

    tslp_tsk(100);  // a few frames commit the VOUT data
    soc::Vout::Image img = hw.compose();
    ASSERT_EQ(img.width, 320);
    ASSERT_EQ(img.height, 240);
    auto at = [&](int x, int y) {
      const std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * img.width + x) * 3];
      return std::vector<int>{p[0], p[1], p[2]};
    };
    // Colour 9 as its look-up-table entry shows it, opaque, over the box.
    const std::uint32_t e = hw.peek(0x800u + 4u * 9u);
    ASSERT_EQ(e >> 28, 15u);
    const std::vector<int> nine = rgb_of((e >> 16) & 0xff, (e >> 8) & 0xff, e & 0xff);
    for (int y = 50; y < 70; ++y)
      for (int x = 100; x < 140; ++x) {
        const std::vector<int> got = at(x, y);
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(got[static_cast<std::size_t>(k)], nine[static_cast<std::size_t>(k)], 2)
            << x << "," << y;
      }
    // Everywhere else the sensor's picture of one frame, whole: the frame
    // whose pattern the first row shows, then every pixel against it.
    std::vector<std::uint8_t> Y(320 * 240), U(160 * 120), V(160 * 120);
    auto shows_frame = [&](std::uint32_t f, bool whole) {
      board::sensor_picture(f, 320, 240, Y.data(), U.data(), V.data());
      for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
          if (x >= 100 && x < 140 && y >= 50 && y < 70) continue;
          if (!whole && (y != 120 || x % 16 != 0)) continue;
          const std::vector<int> want = rgb_of(Y[static_cast<std::size_t>(y * 320 + x)],
                                               U[static_cast<std::size_t>(y / 2 * 160 + x / 2)],
                                               V[static_cast<std::size_t>(y / 2 * 160 + x / 2)]);
          const std::vector<int> got = at(x, y);
          for (int k = 0; k < 3; ++k)
            if (std::abs(got[static_cast<std::size_t>(k)] - want[static_cast<std::size_t>(k)]) > 2) return false;
        }
      return true;
    };
    std::uint32_t frame = 0;
    while (frame < 2000 && !shows_frame(frame, false)) ++frame;
    ASSERT_LT(frame, 2000u) << "no frame of the sensor's picture under the OSD";
    EXPECT_TRUE(shows_frame(frame, true)) << "frame " << frame;
  });
}

// OSD placement on outputs of other sizes: the zoom, the offsets and the
// rows the DSP steps over, as the driver and the DSP's VOUT data receive them.
TEST(DisplayBoard, OsdPlacementByOutputSize) {
  boot([] {
    lcd_up();
    struct Case {
      std::uint16_t out_w, out_h;
      std::int32_t osd_w, osd_h;
      int hz, vz, x, y, shown_w, shown_h, start, stride;
    } cases[] = {
        {1920, 1080, 720, 480, 2, 2, 240, 60, 720, 480, 0, 1024},
        {320, 240, 320, 240, 1, 1, 0, 0, 320, 240, 0, 1024},
        {1280, 720, 720, 480, 1, 1, 280, 120, 1024, 480, 0, 1024},
        // Wider and taller than the output: the middle shows, every 4th row.
        {320, 240, 1920, 1080, 1, 1, 0, 0, 320, 240, 800 + 60 * 4 * 1920, 4 * 1920},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.osd_w) + "x" + std::to_string(c.osd_h) + " on " + std::to_string(c.out_w));
      vout_config cfg = *vout_get_config(0);
      cfg.width = c.out_w;
      cfg.height = cfg.field_height = c.out_h;
      cfg.repeat = 1;
      vout_set_config(0, &cfg);
      static int param = 3;
      ASSERT_EQ(disp(0xb7000015u, 0, param++), 0);  // the vout takes the driver's size again
      ASSERT_EQ(osd_size(0, c.osd_w, c.osd_h), 0);
      const disp_osd_record_t o = osd_record();
      EXPECT_EQ(o.hzoom, c.hz);
      EXPECT_EQ(o.vzoom, c.vz);
      EXPECT_EQ(o.start_offset, c.start);
      const vout_channel* ch = vout_get_channel(0);
      const std::uint32_t rx = (ch->region_start >> 16) & 0xfffu, ry = ch->region_start & 0x7ffu;
      EXPECT_EQ(((ch->osd1_start >> 16) & 0xfffu) - rx, static_cast<std::uint32_t>(c.x));
      EXPECT_EQ((ch->osd1_start & 0x7ffu) - ry, static_cast<std::uint32_t>(c.y));
      const std::uint8_t* d = vout_dsp_data(0);
      EXPECT_EQ((le32(d + VOUT_DSP_OSD1_ADDR) | 0xc0000000u), o.addr0 + static_cast<std::uint32_t>(c.start));
      EXPECT_EQ(le16(d + VOUT_DSP_OSD1_WIDTH), c.shown_w);
      EXPECT_EQ(le16(d + VOUT_DSP_OSD1_HEIGHT), c.shown_h);
      EXPECT_EQ(le16(d + VOUT_DSP_OSD1_PITCH), c.stride);
    }
  });
}

TEST(DisplayBoard, OsdPitchAndTheBuffersOfClearAndFlip) {
  boot([] {
    lcd_up();
    struct {
      std::int32_t width, pitch;
    } pitches[] = {{720, 1024}, {1, 1024}, {1023, 1024}, {1024, 1024}, {1025, 1056}, {1920, 1920}};
    for (auto p : pitches) {
      ASSERT_EQ(osd_size(0, p.width, 8), 0);
      EXPECT_EQ(osd_record().pitch, p.pitch) << p.width;
    }
    // Single buffer: a flip changes nothing.
    const disp_osd_record_t before = osd_record();
    EXPECT_EQ(disp(0xb700000fu, 0, 0), -1);
    EXPECT_EQ(osd_record().shown, before.shown);
    EXPECT_EQ(osd_addr(), before.addr0 + static_cast<std::uint32_t>(before.start_offset));

    // Double buffering: a clear fills the buffer not shown, the next flip
    // shows it and clears the other.
    ASSERT_EQ(disp(0xb7000004u, 0xb7008001u, 1), 0);
    ASSERT_EQ(osd_size(0, 720, 480), 0);
    disp_osd_record_t o = osd_record();
    ASSERT_EQ(o.shown, 1);
    ASSERT_EQ(o.addr1, o.addr0 + 480u * 1024u);
    auto* first = static_cast<std::uint8_t*>(dram_ptr(o.addr0));
    auto* second = static_cast<std::uint8_t*>(dram_ptr(o.addr1));
    std::memset(first, 0x33, 480 * 1024);
    ASSERT_EQ(disp(0xb700000eu, 0, 0x17), 0);
    EXPECT_EQ(second[0], 0x17);
    EXPECT_EQ(second[480 * 1024 - 1], 0x17);
    EXPECT_EQ(first[0], 0x33) << "the shown buffer waits for the flip";
    ASSERT_EQ(disp(0xb700000fu, 0, 0), 0);
    EXPECT_EQ(osd_record().shown, 2);
    // 720 columns on the 320 of the panel: the middle shows.
    ASSERT_EQ(o.start_offset, 200);
    EXPECT_EQ(osd_addr(), o.addr1 + 200);
    EXPECT_EQ(first[0], 0x17);
    EXPECT_EQ(first[480 * 1024 - 1], 0x17);
    ASSERT_EQ(disp(0xb700000fu, 0, 0), 0);
    EXPECT_EQ(osd_record().shown, 1);
    EXPECT_EQ(osd_addr(), o.addr0 + 200);
    disp(0xb7000004u, 0xb7008001u, 0);
  });
}

// Window and OSD-size tables by key, listeners, layer masks, refusals.
TEST(DisplayBoard, TablesListenersAndRefusals) {
  boot([] {
    // A device that cannot be set up: with nothing before it the vout stays
    // without a device; after the panel the panel is set up again.
    // A listener told the change begins is told it ends, in both phases,
    // also when the vout is left without a device.
    static int told[2] = {};
    static disp_listener_t watcher{};
    watcher.mode_before = [](int) { return ++told[0]; };
    watcher.want2 = 1;
    watcher.mode_after = [](int) { return ++told[1]; };
    watcher.want3 = 1;
    watcher.phase = 1;
    ASSERT_EQ(disp(0xb700001bu, w(&watcher), 0), 0);
    VP_INT tv[4] = {3, 5, 0, 0};  // the third device kind: none is registered
    EXPECT_EQ(disp(0xb700000au, 0, w(tv)), -1);
    EXPECT_EQ(disp(0xb7000027u, 0, 0), 0);
    fwh::drain_log();
    EXPECT_NE(fwh::console().find("Fatal error: Config device fail"), std::string::npos);
    EXPECT_EQ(told[0], 1);
    EXPECT_EQ(told[1], 1) << "the after-change notice of phase 1 comes on the fatal path too";
    ASSERT_EQ(disp(0xb700001cu, w(&watcher), 0), 0);
    lcd_up();
    const std::size_t seen = fwh::console().size();
    EXPECT_EQ(disp(0xb700000au, 0, w(tv)), -1);
    fwh::drain_log();
    EXPECT_NE(fwh::console().find("Config new VOUT device fail.", seen), std::string::npos);
    EXPECT_EQ(fwh::console().find("Fatal error", seen), std::string::npos) << fwh::console().substr(seen);
    EXPECT_EQ(disp(0xb7000027u, 0, 0), 1);
    disp_config_t panel{};
    ASSERT_EQ(disp(0xb700001du, 0, w(&panel)), 0);
    EXPECT_EQ(panel.b[DISP_CONFIG_KIND], 0);
    EXPECT_EQ(disp_config_u16(&panel, DISP_CONFIG_MODE), 0x26);
    disp_key_t lcd{0, 0x26, 0, 0}, other{1, 5, 0, 0};
    disp_rect_t r{11, 10, 101, 50};
    disp_window_req_t req{&lcd, 0, &r, 0};
    ASSERT_EQ(disp(0xb7000011u, w(&req), 0), 0);
    EXPECT_EQ(r.x, 12) << "x rounded up to even in the caller's rectangle";
    EXPECT_EQ(r.w, 104) << "width rounded up to a multiple of 4";
    disp_config_t cfg{};
    ASSERT_EQ(disp(0xb700001du, 0, w(&cfg)), 0);
    EXPECT_EQ(disp_config_u16(&cfg, DISP_CONFIG_LAYER_WINDOW), 12) << "vout 0's window replaced at once";
    EXPECT_EQ(disp_config_u16(&cfg, DISP_CONFIG_LAYER_WINDOW + 4), 104);
    EXPECT_EQ(disp_config_u16(&cfg, DISP_CONFIG_VIDEO_WINDOW), 104);
    EXPECT_EQ(disp_config_u16(&cfg, DISP_CONFIG_OUT_WIDTH), 320);
    EXPECT_EQ(cfg.b[DISP_CONFIG_SCAN], 2);
    // 31 more keys fill the table; the 33rd is refused.
    std::vector<disp_key_t> keys(32);
    for (int i = 0; i < 32; ++i) {
      keys[static_cast<std::size_t>(i)] = disp_key_t{1, i + 1, 0, 0};
      disp_rect_t rr{0, 0, 8, 8};
      disp_window_req_t q{&keys[static_cast<std::size_t>(i)], 0, &rr, 0};
      EXPECT_EQ(disp(0xb7000011u, w(&q), 0), i < 31 ? 0 : -1) << i;
    }
    disp_window_rm_t rm{&lcd, 0, 0};
    ASSERT_EQ(disp(0xb7000012u, w(&rm), 0), 0);
    ASSERT_EQ(disp(0xb700001du, 0, w(&cfg)), 0);
    EXPECT_EQ(disp_config_u16(&cfg, DISP_CONFIG_LAYER_WINDOW + 4), 320) << "back to the full output";

    // OSD sizes by key: 0x26 says its size, another key does not.
    disp_osd_size_t sz{&lcd, 718, 480};
    ASSERT_EQ(disp(0xb7000024u, 0, w(&sz)), 0);
    disp_osd_size_t sz2{&other, 100, 100};
    ASSERT_EQ(disp(0xb7000024u, 0, w(&sz2)), 0);
    std::int32_t got[2] = {};
    EXPECT_EQ(disp(0xb7000026u, 0, w(got)), 1);
    EXPECT_EQ(got[0], 720);
    EXPECT_EQ(got[1], 480);
    ASSERT_EQ(disp(0xb7000025u, 0, w(&lcd)), 0);
    EXPECT_EQ(disp(0xb7000026u, 0, w(got)), 0);
    EXPECT_EQ(got[0], 320);

    // Listeners: ten slots, the recorder's and the player's taken at start,
    // so eight more fit; the next refused, a repeat refused.
    static int before_calls = 0;
    std::vector<disp_listener_t> ls(11);
    for (auto& l : ls) {
      l = disp_listener_t{};
      l.mode_before = [](int) { return ++before_calls; };
      l.want2 = 1;
    }
    for (int i = 0; i < 11; ++i) EXPECT_EQ(disp(0xb700001bu, w(&ls[static_cast<std::size_t>(i)]), 0), i < 8 ? 0 : -1);
    EXPECT_EQ(disp(0xb700001bu, w(&ls[0]), 0), -1);
    // The same key with another parameter: the parameter changes, result 1.
    VP_INT key[4] = {0, 0x26, 2, 0};
    EXPECT_EQ(disp(0xb700000au, 0, w(key)), 1);
    ASSERT_EQ(disp(0xb700001du, 0, w(&cfg)), 0);
    EXPECT_EQ(cfg.b[DISP_CONFIG_PARAM], 2);
    EXPECT_EQ(before_calls, 8) << "each listener told once before the change";
    for (auto& l : ls) disp(0xb700001cu, w(&l), 0);
    EXPECT_EQ(disp(0xb700001cu, w(&ls[0]), 0), -1);

    // Layer masks and vouts the class does not have.
    struct {
      std::uint32_t cmd;
      VP_INT p1, p2;
      int result;
      const char* message;
    } refusals[] = {
        {0xb700000bu, 0, 0x10, -1, "Enable display layer : does not support layer 16"},
        {0xb700000bu, 0, 0, -1, "Enable display layer : no parameter"},
        {0xb700000cu, 0, 0x20, -1, "Disable display layer : does not support layer 32"},
        {0xb7000008u, 0, 4, -1, "d1_check_vout_state: unsupport layer"},
        {0xb700000bu, 2, 1, -1, nullptr},
        {0xb7000010u, 2, 0, -1, nullptr},
        {0xb7000010u, 0, 0, -1, nullptr},
        {0xb7000029u, 0, 0, -1, nullptr},
        {0xb7000006u, 0, 0, 0, nullptr},
        {0xb7000007u, 0, 0, -1, nullptr},
        {0xb700002eu, 0, 0, -1, nullptr},
    };
    for (const auto& c : refusals) {
      EXPECT_EQ(disp(c.cmd, c.p1, c.p2), c.result) << std::hex << c.cmd;
      if (c.message != nullptr) {
        fwh::drain_log();
        EXPECT_NE(fwh::console().find(c.message), std::string::npos) << c.message;
      }
    }
    EXPECT_EQ(disp(0xb7000008u, 0, 1), 1);
    EXPECT_EQ(disp(0xb7000008u, 0, 2), 1);
  });
}

// A listener already held in a later slot is not taken again into a slot
// freed before it: each event reaches it once.
TEST(DisplayBoard, ListenerHeldPastAFreedSlotIsNotAddedTwice) {
  boot([] {
    lcd_up();
    static int calls_a = 0, calls_b = 0;
    static disp_listener_t a{}, b{};
    a.mode_before = [](int) { return ++calls_a; };
    b.mode_before = [](int) { return ++calls_b; };
    a.want2 = b.want2 = 1;
    ASSERT_EQ(disp(0xb700001bu, w(&a), 0), 0);
    ASSERT_EQ(disp(0xb700001bu, w(&b), 0), 0);
    ASSERT_EQ(disp(0xb700001cu, w(&a), 0), 0);
    EXPECT_EQ(disp(0xb700001bu, w(&b), 0), -1);
    VP_INT key[4] = {0, 0x26, 2, 0};
    EXPECT_EQ(disp(0xb700000au, 0, w(key)), 1);
    EXPECT_EQ(calls_b, 1);
    EXPECT_EQ(calls_a, 0);
    ASSERT_EQ(disp(0xb700001cu, w(&b), 0), 0);
    EXPECT_EQ(disp(0xb700001cu, w(&b), 0), -1) << "held once, removed once";
  });
}

// The colour table keeps four bits of blend: values above 15 are opaque,
// not their low bits.
TEST(DisplayBoard, BlendAboveFifteenLoadsAsOpaque) {
  boot([] {
    lcd_up();
    std::vector<std::uint8_t> rgb(768, 0x80), blend(256, 0);
    struct {
      int index;
      std::uint8_t blend;
      std::uint32_t alpha;
    } cases[] = {{0, 0, 0}, {1, 7, 7}, {2, 15, 15}, {3, 16, 15}, {4, 0x20, 15}, {5, 0xff, 15}};
    for (auto c : cases) blend[static_cast<std::size_t>(c.index)] = c.blend;
    ASSERT_EQ(disp(0xb700000du, w(rgb.data()), w(blend.data())), 0);
    for (auto c : cases)
      EXPECT_EQ(fwh::board().soc().vout().peek(0x800u + 4u * static_cast<std::uint32_t>(c.index)) >> 28, c.alpha)
          << int{c.blend};
    EXPECT_EQ(osd_record().rgb, rgb.data());
  });
}

// The LCD's conversion records, decoded from the VOUT block by an
// independent reader: 13-bit signed coefficients with 10 fraction bits.
TEST(DisplayBoard, LcdColourConversionRecords) {
  tsup::require_tool(tsup::python3());
  boot([] {
    lcd_up();
    struct {
      std::uint32_t modes;
      const char* coefficients;  // G row, B row, R row: Y, Cb, Cr
    } cases[] = {
        {0x00000001u, "1.164 -0.392 -0.813 1.164 2.018 -0.001 1.164 -0.002 1.596"},
        {0x00010001u, "1.000 -0.337 -0.698 1.000 1.731 0.000 1.000 0.000 1.370"},
        {0x00010000u, "0.859 -0.289 -0.699 0.859 1.488 0.000 0.859 0.000 1.178"},
    };
    for (const auto& c : cases) {
      ASSERT_EQ(disp(0xb700002cu, 0, c.modes), 0);
      std::string words;
      for (std::uint32_t i = 0; i < 9; ++i) {
        // The converter's words as the block holds them (target 0).
        words += std::to_string(fwh::board().soc().vout().peek(VOUT_CSC_A + 4u * i)) + " ";
      }
      std::string out = tsup::run(tsup::python3() + " -c \"\n"
                                  "w=[int(x) for x in '" + words + "'.split()]\n"
                                  "h=[]\n"
                                  "for x in w[:5]: h+=[x&0xffff, x>>16]\n"
                                  "s=lambda v,b: (v&((1<<b)-1))-((v>>(b-1))&1)*(1<<b)\n"
                                  "print(' '.join('%.3f'%(s(v,13)/1024) for v in h[:9]))\n"
                                  "\"");
      EXPECT_EQ(out, std::string(c.coefficients) + "\n") << std::hex << c.modes;
    }
  });
}



// The LCD set up with the camera's palette, its output committed by the
// DSP's VOUT data at each frame.
void lcd_with_palette() {
  ASSERT_TRUE(guiboard::bind_vout_dsp_data());
  lcd_up();
  ASSERT_EQ(disp(0xb700000du, w(gui_palette_rgb), w(gui_palette_blend)), 0);
}

// Colour index c as the output shows it: its look-up-table entry through
// BT.601 video range.
std::vector<int> clut_rgb(int c) {
  const std::uint32_t e = fwh::board().soc().vout().peek(0x800u + 4u * static_cast<std::uint32_t>(c));
  const double Y = 1.164 * (static_cast<int>((e >> 16) & 0xff) - 16), cb = static_cast<int>((e >> 8) & 0xff) - 128,
               cr = static_cast<int>(e & 0xff) - 128;
  auto clip = [](double v) { return static_cast<int>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
  return {clip(Y + 1.596 * cr), clip(Y - 0.392 * cb - 0.813 * cr), clip(Y + 2.018 * cb)};
}

// Pixel (x, y) of the output shows rgb (within 2), or with an empty rgb the
// black background.
void expect_pixel(const soc::Vout::Image& img, int x, int y, const std::vector<int>& rgb) {
  const std::uint8_t* q = &img.rgb[(static_cast<std::size_t>(y) * img.width + x) * 3];
  if (rgb.empty()) {
    EXPECT_LE(q[0] + q[1] + q[2], 6) << x << "," << y << " shows the black background";
    return;
  }
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[k], rgb[static_cast<std::size_t>(k)], 2) << x << "," << y;
}

// The scaler and the rotation read the real display's records: a 640 x 480
// layout drawn into scaling plane 2 lands halved in the LCD's 320 x 240 OSD;
// turned by 90 degrees about anchor 5 a box of it shows on the output (the
// board's "vout snap" image) at its turned place.
TEST(DisplayBoard, ScaledAndRotatedOsdOnTheLcd) {
  tsup::require_tool(tsup::python3());
  boot([] {
    ASSERT_NO_FATAL_FAILURE(lcd_with_palette());
    gui_object_t header{0x0004, '?', 16, 0, 0, 640, 480, 0, 0};
    gui_object_t* layout[2] = {&header, nullptr};
    const std::int32_t saved_angle = gobj_ctx.angle[0], saved_anchor = gobj_ctx.anchor[0];
    gobj_ctx.layout[0] = layout;
    ASSERT_EQ(gobj_setup_vout_plane(0, 320, 240), 0);
    ASSERT_TRUE(gobj_plane_ready(0));
    ASSERT_EQ(gobj_setup_scaler_plane(2, 0, 640, 480), 0);
    const gobj_plane_t& src = gobj_ctx.plane[2];
    const gobj_plane_t& dst = gobj_ctx.plane[0];
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) src.rows0[y][x] = static_cast<std::uint8_t>((x / 2 + 3 * (y / 2)) % 254);
    int dx = -1, dy = -1, dw = 0, dh = 0;
    ASSERT_EQ(gobj_scale_rect(2, 0, 0, 0, 0, &dx, &dy, 640, 480, &dw, &dh), 0);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
    EXPECT_EQ(dw, 320);
    EXPECT_EQ(dh, 240);
    for (int y = 0; y < 240; y += 7)
      for (int x = 0; x < 320; x += 5)
        ASSERT_EQ(dst.rows0[y][x], static_cast<std::uint8_t>((x + 3 * y) % 254)) << x << "," << y;
    // 90 degrees, anchor 5: offsets from the output size (320 x 240, zoom 1).
    gobj_ctx.angle[0] = 90;
    gobj_ctx.anchor[0] = 5;
    gobj_rotation_offsets(0);
    EXPECT_EQ(gobj_ctx.rot_x[0], (240 + 320) / 2);
    EXPECT_EQ(gobj_ctx.rot_y[0], (240 - 320) / 2);

    // An 80 x 60 box of colour 9 at (240, 96) in an otherwise transparent
    // layout, over a cleared OSD. The layout is spread over the turned
    // output (240 x 320: x by 3/8, y by 2/3) to columns 90-119 and rows
    // 64-103, then turned: x = 279 - row, y = column - 41, so the box
    // shows at 176-215 x 49-78. Unturned it would stand at 120-159 x 48-77.
    for (int y = 0; y < 480; ++y) std::memset(src.rows0[y], gobj_ctx.transparent, 640);
    for (int y = 96; y < 156; ++y) std::memset(src.rows0[y] + 240, 9, 80);
    for (int y = 0; y < 240; ++y) std::memset(dst.rows0[y], 0xff, 320);
    ASSERT_EQ(gobj_scale_rect(2, 0, 0, 0, 0, &dx, &dy, 640, 480, &dw, &dh), 0);
    gobj_ctx.angle[0] = saved_angle;
    gobj_ctx.anchor[0] = saved_anchor;
    gobj_ctx.layout[0] = nullptr;
    tslp_tsk(100);  // a few frames commit the VOUT data

    const std::string png = tsup::temp_path("d1_turned_box.png");
    std::string err;
    ASSERT_TRUE(fwh::board().soc().vout().snap_png(png, &err)) << err;
    const std::vector<int> nine = clut_rgb(9);
    // The image read back independently: the size, the box of pixels in
    // colour 9 (within 2), how many there are, and the brightest pixel
    // outside it.
    const std::string out = tsup::run(
        tsup::python3() + " -c \"\n"
        "from PIL import Image\n"
        "im=Image.open('" + png + "').convert('RGB'); w,h=im.size; px=im.load()\n"
        "c=(" + std::to_string(nine[0]) + "," + std::to_string(nine[1]) + "," + std::to_string(nine[2]) + ")\n"
        "box=[(x,y) for y in range(h) for x in range(w) if max(abs(a-b) for a,b in zip(px[x,y],c))<=2]\n"
        "xs=[p[0] for p in box]; ys=[p[1] for p in box]; inbox=set(box)\n"
        "rest=max(sum(px[x,y]) for y in range(h) for x in range(w) if (x,y) not in inbox)\n"
        "print(w,h,min(xs),max(xs),min(ys),max(ys),len(box),rest)\n"
        "\"");
    int w = 0, h = 0, x0 = 0, x1 = 0, y0 = 0, y1 = 0, n = 0, rest = -1;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %d %d %d %d %d %d", &w, &h, &x0, &x1, &y0, &y1, &n, &rest), 8) << out;
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_NEAR(x0, 176, 1);
    EXPECT_NEAR(x1, 215, 1);
    EXPECT_NEAR(y0, 49, 1);
    EXPECT_NEAR(y1, 78, 1);
    EXPECT_EQ(n, (x1 - x0 + 1) * (y1 - y0 + 1)) << "a solid box";
    EXPECT_LE(rest, 6) << "the black background everywhere else";
  });
}

}  // namespace

namespace {

std::uint32_t config_word(int v, int offset) {
  disp_config_t c{};
  EXPECT_EQ(disp(0xb700001du, v, w(&c)), 0);
  return le32(c.b + offset);
}

// The rate each key hands its device: the parameter when it is 1 or 2, else
// the mode's entry of the rate table, 0 for a mode past the table.
std::vector<std::pair<std::intptr_t, std::intptr_t>> g_v3_calls;
int v3_config(vout3_dev*, std::intptr_t mode, std::intptr_t rate) {
  g_v3_calls.emplace_back(mode, rate);
  return -1;  // the device cannot be set up: nothing else runs
}

TEST(DisplayBoard, DeviceRateByParameterAndModeTable) {
  boot([] {
    static vout3_dev dev{};
    dev.op[0] = v3_config;
    ASSERT_EQ(vout3_dev_register(0, &dev), 0);
    const struct {
      VP_INT mode, param;
      std::intptr_t rate;
    } cases[] = {{0, 0, 2}, {4, 0, 2}, {5, 0, 1}, {7, 0, 1}, {8, 0, 0}, {0x26, 7, 0}, {8, 1, 1}, {5, 2, 2}};
    for (const auto& c : cases) {
      g_v3_calls.clear();
      VP_INT key[4] = {3, c.mode, c.param, 0};
      EXPECT_EQ(disp(0xb700000au, 0, w(key)), -1);
      ASSERT_FALSE(g_v3_calls.empty()) << c.mode;
      EXPECT_EQ(g_v3_calls.front().first, c.mode);
      EXPECT_EQ(g_v3_calls.front().second, c.rate) << "mode " << c.mode << " parameter " << c.param;
    }
    vout3_dev_unregister(0);
  });
}

// 3D modes: input or output above 1 is refused with its message and
// nothing is stored; over 32 multi-window rectangles are refused, 32 taken.
TEST(DisplayBoard, IllegalThreeDModesAndTooManyRectanglesAreRefused) {
  boot([] {
    lcd_up();
    constexpr int kIn3d = 328, kOut3d = 332, kFlag3d = 336, kMultiCount = 312;
    VP_INT ok[2] = {0, 1};
    EXPECT_EQ(disp(0xb700002du, 0, w(ok)), 1);
    EXPECT_EQ(config_word(0, kFlag3d), 1u);
    const struct {
      VP_INT in, out;
      const char* message;
    } bad[] = {{2, 0, "d1_set_3d_mode: illegal input mode 2"},
               {0, 2, "d1_set_3d_mode: illegal output mode 2"},
               {-1, 1, "d1_set_3d_mode: illegal input mode -1"}};
    for (const auto& c : bad) {
      VP_INT m[2] = {c.in, c.out};
      EXPECT_EQ(disp(0xb700002du, 0, w(m)), -1) << c.message;
      fwh::drain_log();
      EXPECT_NE(fwh::console().find(c.message), std::string::npos) << c.message;
      EXPECT_EQ(config_word(0, kIn3d), 0u);
      EXPECT_EQ(config_word(0, kOut3d), 1u);
      EXPECT_EQ(config_word(0, kFlag3d), 1u);
    }
    EXPECT_EQ(disp(0xb700002du, 2, w(ok)), -1);  // no vout 2
    EXPECT_EQ(disp(0xb700002du, 0, 0), -1);      // no record

    disp_key_t lcd{0, 0x26, 0, 0};
    std::vector<disp_rect_t> rects(33, disp_rect_t{0, 0, 16, 16});
    disp_multi_req_t many{&lcd, 33, rects.data()};
    EXPECT_EQ(disp(0xb7000013u, w(&many), 0), -1);
    EXPECT_EQ(config_word(0, kMultiCount), 6u) << "the 3 x 2 grid stays";
    disp_multi_req_t full{&lcd, 32, rects.data()};
    EXPECT_EQ(disp(0xb7000013u, w(&full), 0), 0);
    EXPECT_EQ(config_word(0, kMultiCount), 32u);
    disp_multi_req_t none{&lcd, 4, nullptr};
    EXPECT_EQ(disp(0xb7000013u, w(&none), 0), -1);
  });
}

}  // namespace

namespace {

// The camera's own layouts on the LCD: object 290, the zoom and volume bar,
// is a filled rectangle in its colour pair's fill colour, not a text; moved
// and resized as the volume bar is, the output shows exactly the new box.
TEST(DisplayBoard, ZoomAndVolumeBarIsAFilledBarOnTheOutput) {
  boot([] {
    ASSERT_NO_FATAL_FAILURE(lcd_with_palette());
    // A shape needs no resources: only the layouts are installed.
    ASSERT_EQ(guiboard::gfx(0xb5000008u, GUI_LAYOUT_COUNT, w(gui_layouts)), 0);
    ASSERT_TRUE(gobj_plane_ready(0));
    const gui_object_t* bar = gobj_object(0, 290);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(gobj_kind(bar), GOBJ_KIND_SHAPE);
    const std::uint8_t fill = bar->color & 0xff;
    ASSERT_EQ(guiboard::gfx(0xb500000cu, 0, 290), 0);
    ASSERT_EQ(guiboard::gfx(0xb5000019u, 0, 0), 0);
    // Level 1 of 3 on the LCD: top 72 + 2 x 100 / 3 = 138, down to 178.
    const std::int16_t x = 295, top = 138;
    const std::uint16_t bw = 6, bh = 178 - 138;
    ASSERT_EQ(AMP_gobj_move(290, &x, &top), 0);
    ASSERT_EQ(AMP_gobj_resize(290, &bw, &bh), 0);
    ASSERT_EQ(guiboard::gfx(0xb5000019u, 0, 0), 0);
    const gobj_plane_t& p = gobj_ctx.plane[0];
    int inside = 0, outside = 0;
    for (int yy = 0; yy < 240; ++yy)
      for (int xx = 0; xx < 320; ++xx) {
        const bool in = xx >= 295 && xx < 301 && yy >= 138 && yy < 178;
        (in ? inside : outside) += p.rows[yy][xx] == fill;
      }
    EXPECT_EQ(inside, 6 * 40);
    EXPECT_EQ(outside, 0);

    tslp_tsk(100);  // a few frames commit the VOUT data
    soc::Vout::Image img = fwh::board().soc().vout().compose();
    ASSERT_EQ(img.width, 320);
    const std::vector<int> bar_rgb = clut_rgb(fill);
    for (auto [px, py] : {std::pair{295, 138}, {300, 177}, {297, 160}}) expect_pixel(img, px, py, bar_rgb);
    for (auto [px, py] : {std::pair{294, 160}, {301, 160}, {297, 137}, {297, 178}}) expect_pixel(img, px, py, {});
  });
}

}  // namespace

namespace {

std::int64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return (static_cast<std::int64_t>(t.utime) << 32) | t.ltime;
}

// An output whose frame interrupt has stopped (masked at the controller):
// switching the whole output off still ends, each of its two long frame
// waits giving up after 1000 ms (virtual time), and the output is off.
TEST(DisplayBoard, SwitchingOffAnOutputWithoutFrameInterruptsEndsAfterTheLongWaits) {
  boot([] {
    lcd_up();
    // The DSP up (the frame waits are skipped while its mode is unknown),
    // the output's frame interrupt masked.
    const int saved_mode = iav_get_dsp_op_mode();
    iav_set_dsp_op_mode(ENCODE_MODE);
    const UW vout_line = 1u << 1;
    const bool was_enabled = (vic_get_enable() & vout_line) != 0;
    vic_disable_mask(vout_line);
    const std::int64_t t0 = now_ms();
    EXPECT_EQ(disp(0xb700000cu, 0, 0x10), 0);
    const std::int64_t spent = now_ms() - t0;
    if (was_enabled) vic_enable_mask(vout_line);
    iav_set_dsp_op_mode(saved_mode);
    EXPECT_GE(spent, 2000);
    EXPECT_LT(spent, 2500);
    EXPECT_EQ(disp(0xb7000008u, 0, 0x10), 0);  // the output is off
  });
}

}  // namespace

namespace {

// The OSD turned by 90 degrees about anchor 5 on the LCD: the layout's box
// is drawn through the scaling plane onto its turned place, and the output
// shows it there in its colour table colour; where it stood before the turn
// shows the background.
TEST(DisplayBoard, OsdTurnedNinetyDegreesShowsTheBoxAtItsTurnedPlace) {
  boot([] {
    ASSERT_NO_FATAL_FAILURE(lcd_with_palette());
    static std::uint8_t* bitmaps[1] = {nullptr};
    static std::uint8_t** bitmap_tables[1] = {bitmaps};
    static gui_object_t objs[2] = {
        {0x0004, '?', 16, 0, 0, 320, 240, 0, 0},
        {0x8101, 0x0909, 0, 100, 50, 40, 20, 0, 0},  // a filled box in colour 9
    };
    static gui_object_t* list[3] = {&objs[0], &objs[1], nullptr};
    static gui_layout_t layouts[1] = {list};
    ASSERT_TRUE(guiboard::install_layouts(1, bitmap_tables, layouts));
    ASSERT_EQ(guiboard::gfx(0xb500000cu, 0, 1), 0);
    ASSERT_EQ(guiboard::gfx(0xb5000019u, 0, 0), 0);

    soc::Vout& hw = fwh::board().soc().vout();
    const std::vector<int> nine = clut_rgb(9);
    auto expect_at = [&](const soc::Vout::Image& img, int x, int y, bool box) {
      expect_pixel(img, x, y, box ? nine : std::vector<int>{});
    };
    tslp_tsk(100);
    soc::Vout::Image before = hw.compose();
    ASSERT_EQ(before.width, 320);
    expect_at(before, 100, 50, true);
    expect_at(before, 139, 69, true);
    expect_at(before, 220, 80, false);

    struct {
      std::int32_t angle, mode, a, b;
    } turn{90, 5, 0, 0};
    ASSERT_EQ(guiboard::gfx(0xb5000023u, 0, w(&turn)), 0);
    ASSERT_EQ(guiboard::gfx(0xb5000019u, 0, 0), 0);
    tslp_tsk(100);
    soc::Vout::Image after = hw.compose();
    ASSERT_EQ(after.width, 320);
    // The turned output is 240 x 320 (height and width exchanged): the
    // layout is stretched to it (x by 3/4, y by 4/3) and turned, so its
    // centre (120, 60) lands near (279 - 80, 90 - 40) = (199, 50) and the
    // 40 x 20 box covers about 27 columns (187-213) and 30 rows (34-63).
    const gobj_plane_t& p = gobj_ctx.plane[0];
    int x0 = 9999, y0 = 9999, x1 = -1, y1 = -1, n = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        if (p.rows[y][x] == 9) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
          ++n;
        }
    EXPECT_NEAR(x0, 187, 1);
    EXPECT_NEAR(x1, 213, 1);
    EXPECT_NEAR(y0, 34, 1);
    EXPECT_NEAR(y1, 64, 1);
    EXPECT_EQ(n, (x1 - x0 + 1) * (y1 - y0 + 1)) << "a solid box";
    for (int y = 38; y <= 60; y += 2)
      for (int x = 190; x <= 210; x += 2) expect_at(after, x, y, true);
    for (auto [x, y] : {std::pair{183, 50}, {218, 50}, {200, 29}, {200, 69}, {120, 60}, {100, 50}, {139, 69}})
      expect_at(after, x, y, false);
  });
}

// The middleware's window removal (AMP_disp_cmd_12_1_0, as the output set-up
// of a PAL camera sends it) is a record of three words {key, layer, flag}:
// read as a four-word request its flag would come from past the record.
TEST(DisplayBoard, TheWrappersWindowRemovalIsReadAsTheThreeWordsSent) {
  boot([] {
    lcd_up();
    disp_key_t lcd{0, 0x26, 0, 0};
    disp_rect_t r{12, 10, 100, 50};
    disp_window_req_t req{&lcd, 1, &r, 0};
    ASSERT_EQ(disp(0xb7000011u, w(&req), 0), 0);
    EXPECT_EQ(AMP_disp_cmd_12_1_0(w(&lcd)), 0);
    EXPECT_EQ(AMP_disp_cmd_12(w(&lcd)), 0);
  });
}

}  // namespace
