// The OSD on each output the display sets up: the plane the graphics side
// sizes from the display (divided down to the scaler's limits), what the
// display and the DSP's VOUT data then hold, where a drawn object lands;
// and the HDMI check against the board's sink.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>
#include <string>

#include "dsp/hdmi.h"
#include "dsp/vout.h"
#include "dsp/vout_dsp.h"
#include "fw_harness.h"
#include "gui_board.h"
#include "gui/display.h"
#include "gui/gobj.h"
#include "layouts.h"
#include "mw/disp_gobj.h"
#include "mw/registry.h"
#include "soc/dram.h"
#include "soc/soc.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using guiboard::disp;
using guiboard::gfx;
using guiboard::w;
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

using guiboard::boot;

// The sink fixtures (EDID blobs) the HDMI tests use.
std::string edid_file(const std::string& name) {
  static const std::string dir = [] {
    const std::string d = tsup::temp_path("vout_modes_edid");
    int st = -1;
    tsup::run(tsup::python3() + " " + std::string(LUMORA_TOOLS_DIR) + "/edid_make.py " + d, &st);
    EXPECT_EQ(st, 0);
    return d;
  }();
  return dir + "/" + name + ".bin";
}

void sink_plug(const std::string& name) {
  auto& ddc = fwh::board().soc().idc().ddc();
  ddc.data = tsup::read_file(edid_file(name));
  ASSERT_FALSE(ddc.data.empty()) << name;
  ddc.absent = false;
  fwh::board().soc().hdmi().set_hot_plug(true);
  fwh::board().soc().hdmi().set_sense(true);
}
void sink_unplug() {
  fwh::board().soc().hdmi().set_hot_plug(false);
  fwh::board().soc().hdmi().set_sense(false);
  fwh::board().soc().idc().ddc().absent = true;
}

// Two layouts as the camera has them (the LCD's 320 x 240, TV/HDMI's
// 720 x 480), each with one 8 x 4 bitmap of colour 9 at (10, 10).
struct Layouts {
  static constexpr std::uint8_t kColour = 9;
  std::array<std::uint8_t, 24> box{0x01, 8, 8, 0, 4, 0, 0, 0, 0xff, 0, 0, 0, 8, 0, 0, 0,
                                   7, kColour, 7, kColour, 7, kColour, 7, kColour};
  std::uint8_t* bitmaps[1] = {box.data()};
  std::uint8_t** bitmap_tables[2] = {bitmaps, bitmaps};
  gui_object_t lcd[2] = {{0x0004, 0, 16, 0, 0, 320, 240, 0, 0}, {0x4001, 0, 0, 10, 10, 8, 4, 0, 0}};
  gui_object_t tv[2] = {{0x0004, 0, 24, 0, 0, 720, 480, 0, 0}, {0x4001, 0, 0, 10, 10, 8, 4, 0, 0}};
  gui_object_t* lcd_list[3] = {&lcd[0], &lcd[1], nullptr};
  gui_object_t* tv_list[3] = {&tv[0], &tv[1], nullptr};
  gui_layout_t layouts[2] = {lcd_list, tv_list};

  void install() {
    ASSERT_TRUE(guiboard::install_layouts(2, bitmap_tables, layouts));
  }
};

// Destination columns (rows) that source columns first..last fill when src
// is scaled to dst: the ratio reduced to periods s : d; per period one short
// drops the last source column, one more repeats it, equal copies, any other
// ratio copies column j as often as i * s / d (i < d) falls on it.
std::pair<int, int> scaled_span(int first, int last, int src, int dst) {
  const int g = std::gcd(src, dst), s = src / g, d = dst / g;
  std::vector<int> period;  // source offset of each destination index of a period
  if (d - s == -1 || d - s == 0 || d - s == 1) {
    for (int j = 0; j < std::min(s, d); ++j) period.push_back(j);
    if (d - s == 1) period.push_back(s - 1);
  } else {
    std::vector<int> count(static_cast<std::size_t>(s), 0);
    for (int i = 0; i < d; ++i) ++count[static_cast<std::size_t>(static_cast<long long>(s) * i / d)];
    for (int j = 0; j < s; ++j) period.insert(period.end(), static_cast<std::size_t>(count[static_cast<std::size_t>(j)]), j);
  }
  int lo = -1, hi = -1;
  for (int i = 0; i < dst; ++i) {
    const int from = i / d * s + period[static_cast<std::size_t>(i % d)];
    if (from >= first && from <= last) {
      if (lo < 0) lo = i;
      hi = i;
    }
  }
  return {lo, hi};
}

// Each output the display sets up: the vout plane is the display's size
// divided down to the scaler's 1280 x 720 (the layout drawn at its own size
// in the scaling plane and scaled in), the display places that plane, the
// DSP's VOUT data describes it, and the object lands where nearest-neighbour
// sampling of the layout puts it.
TEST(VoutModes, PlaneSizedFromTheOutputThroughTheScalerDivisors) {
  tsup::require_tool(tsup::python3());
  boot([] {
    ASSERT_EQ(gobj_ctx.param[8], 1280u) << "scaler width limit on a 128 MB board";
    ASSERT_EQ(gobj_ctx.param[9], 720u);
    sink_plug("tv1080");
    std::uint32_t caps = 0;
    ASSERT_EQ(disp(0xb7000017u, w(&caps), 0), 0) << "the sink's EDID read before its modes are set up";
    static Layouts l;
    ASSERT_EQ(disp(0xb700000du, w(gui_palette_rgb), w(gui_palette_blend)), 0);
    struct Case {
      const char* name;
      VP_INT kind, mode;
      int layout;
      std::int32_t osd_w, osd_h;  // an OSD size entry for the key, 0 none
      int plane_w, plane_h;       // the vout plane
      bool source;                // drawn through the scaling plane
      int hz, vz, pitch;          // the display's placement
      int dsp_w, dsp_h;           // the DSP's OSD record
    } cases[] = {
        {"LCD 320x240", 0, 0x26, 0, 0, 0, 320, 240, false, 1, 1, 1024, 320, 240},
        {"LCD 360x240", 0, 0x24, 0, 0, 0, 360, 240, true, 1, 1, 1024, 360, 240},
        {"TV 480i", 1, 5, 1, 0, 0, 720, 480, false, 1, 1, 1024, 720, 480},
        {"HDMI 480p", 2, 2, 1, 0, 0, 720, 480, false, 1, 1, 1024, 720, 480},
        {"HDMI 720p", 2, 1, 1, 0, 0, 1280, 720, true, 1, 1, 1280, 1280, 720},
        {"HDMI 1080i", 2, 3, 1, 0, 0, 960, 540, true, 2, 2, 1024, 960, 540},
        {"HDMI 720p, 1920x1080 OSD", 2, 1, 1, 1920, 1080, 960, 540, true, 1, 1, 1024, 1024, 540},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      disp_key_t key{static_cast<std::int32_t>(c.kind), static_cast<std::int32_t>(c.mode), 0, 0};
      if (c.osd_w != 0) {
        disp_osd_size_t sz{&key, c.osd_w, c.osd_h};
        ASSERT_EQ(disp(0xb7000024u, 0, w(&sz)), 0);
      }
      VP_INT rec[4] = {c.kind, c.mode, 0, 0};
      ASSERT_EQ(disp(0xb700000au, 0, w(rec)), 0);
      disp(0xb700000bu, 0, 3);
      if (gobj_ctx.layouts == nullptr) l.install();
      ASSERT_EQ(gfx(0xb500000bu, 0, c.layout), 0);
      ASSERT_EQ(gfx(0xb500000cu, 0, 1), 0);
      ASSERT_EQ(gfx(0xb5000019u, 0, 0), 0);

      const gobj_plane_t& p = gobj_ctx.plane[0];
      EXPECT_EQ(p.width, c.plane_w);
      EXPECT_EQ(p.height, c.plane_h);
      const gui_object_t* h = gobj_ctx.layout[0][0];
      if (c.source) {
        EXPECT_EQ(gobj_ctx.plane[2].width, h->w) << "the layout is drawn at its own size";
        EXPECT_EQ(gobj_ctx.plane[2].height, h->h);
      }
      disp_osd_record_t o{};
      ASSERT_EQ(disp(0xb7000029u, 0, w(&o)), 0);
      EXPECT_EQ(o.width, c.plane_w);
      EXPECT_EQ(o.height, c.plane_h);
      EXPECT_EQ(o.pitch, c.pitch);
      EXPECT_EQ(o.hzoom, c.hz);
      EXPECT_EQ(o.vzoom, c.vz);
      EXPECT_EQ(p.base, o.addr0) << "the plane is the display's buffer";
      tslp_tsk(100);  // the VOUT interrupts commit the DSP's data
      const std::uint8_t* d = vout_dsp_data(0);
      EXPECT_EQ(le16(d + VOUT_DSP_OSD1_WIDTH), c.dsp_w);
      EXPECT_EQ(le16(d + VOUT_DSP_OSD1_HEIGHT), c.dsp_h);
      EXPECT_EQ(le16(d + VOUT_DSP_OSD1_PITCH), c.pitch);

      // The 8 x 4 box at (10, 10) of the layout, where sampling puts it.
      const auto [x0, x1] = scaled_span(10, 17, h->w, c.plane_w);
      const auto [y0, y1] = scaled_span(10, 13, h->h, c.plane_h);
      const auto px = [&](int x, int y) { return p.rows[y][x]; };
      EXPECT_EQ(px(x0, y0), Layouts::kColour);
      EXPECT_EQ(px(x1, y1), Layouts::kColour);
      EXPECT_NE(px(x0 - 1, y0), Layouts::kColour);
      EXPECT_NE(px(x1 + 1, y1), Layouts::kColour);
      EXPECT_NE(px(x0, y0 - 1), Layouts::kColour);
      EXPECT_NE(px(x1, y1 + 1), Layouts::kColour);
      ASSERT_EQ(gfx(0xb500000du, 0, 1), 0);
      ASSERT_EQ(gfx(0xb5000019u, 0, 0), 0);
      if (c.osd_w != 0) {
        ASSERT_EQ(disp(0xb7000025u, 0, w(&key)), 0);
      }
    }
  });
}

// The HDMI check asks the device up to the set number of times: an HDMI
// sink ends it with 0, a sink without HDMI (DVI) with 1, no sink stops the
// device after each try and ends with -1. A sink checked again while still
// plugged is still HDMI, and the mask of a sink since unplugged is no sink.
TEST(VoutModes, HdmiCheckTellsHdmiDviAndNoSink) {
  tsup::require_tool(tsup::python3());
  boot([] {
    struct Step {
      const char* what;
      const char* sink;  // plugged before the check; "" unplugged, nullptr unchanged
      int tries;
      int result;
      std::uint32_t caps;
      int checks;  // "HDMI check %d times" lines printed
    } steps[] = {
        {"no sink", "", 5, -1, 0, 5},
        {"no sink, two tries", nullptr, 2, -1, 0, 2},
        {"HDMI sink", "tv1080", 5, 0, 0x1fbf, 1},
        {"the same sink again", nullptr, 5, 0, 0x1fbf, 1},
        {"unplugged since", "", 3, -1, 0, 3},
        {"DVI sink", "dvi", 5, 1, 0x16, 1},
        {"DVI sink unplugged", "", 1, -1, 0, 1},
        {"HDMI sink after DVI", "tv1080", 5, 0, 0x1fbf, 1},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.sink != nullptr && *s.sink == 0) sink_unplug();
      if (s.sink != nullptr && *s.sink != 0) sink_plug(s.sink);
      ASSERT_EQ(disp(0xb7000004u, 0xb7008004u, s.tries), 0);
      fwh::drain_log();
      const std::size_t mark = fwh::console().size();
      std::uint32_t caps = 0xdeadbeefu;
      EXPECT_EQ(disp(0xb7000017u, w(&caps), 0), s.result);
      EXPECT_EQ(caps, s.caps);
      fwh::drain_log();
      const std::string said = fwh::console().substr(mark);
      const std::string last = "HDMI check " + std::to_string(s.checks) + " times";
      const std::string next = "HDMI check " + std::to_string(s.checks + 1) + " times";
      EXPECT_NE(said.find(last), std::string::npos) << said;
      EXPECT_EQ(said.find(next), std::string::npos) << said;
    }
    EXPECT_EQ(disp(0xb7000017u, 0, 0), -1) << "no out pointer";
  });
}

// The output clock mode sets the output up again on the other clock (control
// bit 20), telling listeners before (event 4) and after (event 5, phases 0
// and 1); an unchanged mode does nothing unless forced; the output runs
// after each change. Modes other than 1 and 2 and a vout without a device are
// refused. The VOUT 0 recovery of a running output ends at its first step.
TEST(VoutModes, OutputClockModeSetsTheOutputUpAgainOnTheOtherClock) {
  boot([] {
    // The DSP's VOUT data where its boot would bind it: each VOUT interrupt
    // then commits it and answers the reset and restart waits.
    ASSERT_TRUE(guiboard::bind_vout_dsp_data());
    VP_INT panel[4] = {0, 0x26, 0, 0};
    ASSERT_EQ(disp(0xb700000au, 0, w(panel)), 0);
    ASSERT_EQ(disp(0xb700000bu, 0, 3), 0);
    tslp_tsk(100);  // the VOUT interrupts take the handshake up
    static int before = 0, after0 = 0, after1 = 0;
    static disp_listener_t l0{}, l1{};
    l0.mode_before = [](int) { return ++before; };
    l0.want4 = 1;
    l0.mode_after = [](int) { return ++after0; };
    l0.want5 = 1;
    l0.phase = 0;
    l1.mode_after = [](int) { return ++after1; };
    l1.want5 = 1;
    l1.phase = 1;
    ASSERT_EQ(disp(0xb700001bu, w(&l0), 0), 0);
    ASSERT_EQ(disp(0xb700001bu, w(&l1), 0), 0);
    struct {
      VP_INT mode, force;
      int result;
      std::uint32_t stored, bit20;
      int events;  // each of event 4, event 5 phase 0, event 5 phase 1
    } cases[] = {
        {2, 0, 0, 2, 1, 1},  // the second clock
        {2, 0, 0, 2, 1, 0},  // unchanged
        {2, 1, 0, 2, 1, 1},  // forced on the same clock
        {1, 0, 0, 1, 0, 1},  // back on the first
        {3, 0, -1, 1, 0, 0},
        {0, 1, -1, 1, 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " force " + std::to_string(c.force));
      before = after0 = after1 = 0;
      VP_INT rec[2] = {c.mode, c.force};
      EXPECT_EQ(disp(0xb7000022u, 0, w(rec)), c.result);
      disp_config_t cfg{};
      ASSERT_EQ(disp(0xb700001du, 0, w(&cfg)), 0);
      EXPECT_EQ(cfg.b[316], c.stored);
      EXPECT_EQ((vout_get_ctrl_shadow(0) >> 20) & 1u, c.bit20);
      EXPECT_EQ(before, c.events);
      EXPECT_EQ(after0, c.events);
      EXPECT_EQ(after1, c.events);
      EXPECT_EQ(disp(0xb7000027u, 0, 0), 1) << "the panel is still set up";
      const std::uint32_t seen = vout_isr_count(0);
      tslp_tsk(200);
      EXPECT_GE(vout_isr_count(0) - seen, 2u) << "the output runs";
    }
    EXPECT_EQ(disp(0xb7000028u, 0, 0), 0) << "a running output needs no more than the first step";
    VP_INT two[2] = {2, 0};
    EXPECT_EQ(disp(0xb7000022u, 1, w(two)), -1) << "vout 1 has no device";
    EXPECT_EQ(disp(0xb7000022u, 0, 0), -1) << "no record";
    disp(0xb700001cu, w(&l0), 0);
    disp(0xb700001cu, w(&l1), 0);
  });
}

}  // namespace
