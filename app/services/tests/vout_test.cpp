// Output detection and switching, read where it arrives: the HDMI check the
// display answers, the layout record the display is configured with
// (0xb700000a: output, mode, kind, sub-kind), the backlight's board
// indicator, the keys posted when nothing can show the applications.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/disp_gobj.h"
#include "svc_fixture.h"
#include "sys/bsp.h"
#include "sys/hmi.h"

namespace {

int g_check_answer = 0;
UW g_caps = 0;
std::vector<std::array<VP_INT, 4>>& configs() {
  static std::vector<std::array<VP_INT, 4>> v;
  return v;
}
int g_checks = 0;
// Window commands as the display reads them: 0x11 or 0x12, the key's window
// id (the key {any kind, id, 0, any extra}), the layer, the rectangle of
// four signed 16-bit x, y, w, h (0x11) and the flag; the layer switches
// (0xc) as {0xc}.
struct Win {
  UW cmd, id, layer;
  std::array<UW, 4> rect;
  UW flag;
  bool operator==(const Win&) const = default;
};
std::vector<Win>& wins() {
  static std::vector<Win> v;
  return v;
}

UW key_id(VP_INT key) {
  const auto* k = reinterpret_cast<const disp_key_t*>(key);
  EXPECT_EQ(k->kind, 0xfe);
  EXPECT_EQ(k->param, 0);
  EXPECT_EQ(k->extra, 0xfe);
  return static_cast<UW>(k->mode);
}

int hook(const mw_pending_call_t* c, int* answer) {
  if (std::strcmp(c->who, "display") != 0) return 0;
  if (c->cmd == 0xb7000011u) {
    const auto* r = reinterpret_cast<const VP_INT*>(c->p1);
    const auto* rect = reinterpret_cast<const std::int16_t*>(r[2]);
    const auto u = [](std::int16_t v) { return static_cast<UW>(v); };
    wins().push_back({0x11, key_id(r[0]), static_cast<UW>(r[1]), {u(rect[0]), u(rect[1]), u(rect[2]), u(rect[3])},
                      static_cast<UW>(r[3])});
  }
  if (c->cmd == 0xb7000012u) {
    const auto* r = reinterpret_cast<const VP_INT*>(c->p1);
    wins().push_back({0x12, key_id(r[0]), static_cast<UW>(r[1]), {}, static_cast<UW>(r[2])});
  }
  if (c->cmd == 0xb700000cu) wins().push_back({0xc, 0, static_cast<UW>(c->p2), {}, 0});
  if (c->cmd == 0xb7000017u) {
    ++g_checks;
    if (c->p1 != 0) *reinterpret_cast<UW*>(c->p1) = g_caps;
    *answer = g_check_answer;
    return 1;
  }
  if (c->cmd == 0xb700000au) {
    const auto* r = reinterpret_cast<const VP_INT*>(c->p2);
    configs().push_back({r[0], r[1], r[2], r[3]});
    // The board has no HDMI sink: the display is answered for one.
    if (r[0] == 2) {
      *answer = 0;
      return 1;
    }
  }
  return 0;
}

fwh::Run in_firmware(const std::function<void()>& body, const std::string& bootopt = "") {
  return svc::in_firmware(
      [&] {
        configs().clear();
        wins().clear();
        g_check_answer = 0;
        g_caps = 0;
        g_checks = 0;
        pref_set(pref_f::tv_type, 0);
        app_vout_init_mode_vars();
        body();
      },
      hook, 120 * sim::kSec, false, bootopt);
}

UW bit(UW mode) { return 1u << mode; }

// HDMI sinks by what they accept, for the recording resolution: the mode
// chosen walking down the chain, and what the display is configured with.
TEST(Vout, HdmiModeWalksDownWhatTheSinkAccepts) {
  struct Case {
    const char* name;
    W mres;
    UW caps;
    UW want_mode;
    std::vector<std::array<VP_INT, 4>> want_configs;
  } cases[] = {
      {"1080p30 without half rate and 1080i: 720p", 2, ~(bit(12) | bit(3)), 1, {{2, 1, 2, 0}}},
      {"1080p60 accepted", 1, ~0u, 0, {{2, 0, 2, 0}}},
      {"1080p60 refused, 1080i accepted: the LCD first", 1, ~bit(0), 3, {{0, 0x26, 0, 0}, {2, 3, 2, 0}}},
      {"720p refused: 480p", 7, bit(2) | bit(5), 2, {{2, 2, 2, 0}}},
      {"only SD: SD as kind 1", 7, bit(5), 5, {{2, 5, 1, 0}}},
      {"nothing: the LCD", 2, 0, 0x26, {{0, 0x26, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwh::Run r = in_firmware([&c] {
      pref_set(pref_f::mres, c.mres);
      sys_status.sensor_mode = 1;
      sys_status.hdmi_plugin_flag = 1;
      sys_status.vout_mode_cur = 0xff;
      g_caps = c.caps;
      EXPECT_EQ(app_vout_change(0), 0);
      EXPECT_EQ(sys_status.vout, 2);
      EXPECT_EQ(sys_status.hdmi_kind, 1);
      EXPECT_EQ(sys_status.hdmi_caps, c.caps);
      EXPECT_EQ(sys_status.vout_mode_cur, c.want_mode);
      EXPECT_EQ(configs(), c.want_configs);
      EXPECT_EQ(app_vout_gui_layout_flag(), c.want_mode == 0x26 ? 1u : 0u);
    });
    if (c.mres == 2 && c.caps != 0) {
      EXPECT_NE(r.console.find("vout_1080p_half to vout_1080i"), std::string::npos) << r.console;
    }
    if (c.caps == 0) {
      EXPECT_NE(r.console.find("HDMI capability does not meet requirement, use LCD"), std::string::npos);
    }
  }
}

// A sink that fails its check counts as unplugged: the output it replaced
// comes back with its plug flag; TV and LCD detection by the flags.
TEST(Vout, DetectionByPlugFlags) {
  in_firmware([] {
    // A TV on the HD-capable jack first, then HDMI that fails its check.
    sys_status.cp_plugin_flag = 1;
    app_vout_detect();
    EXPECT_EQ(sys_status.vout, 1);
    EXPECT_EQ(sys_status.out_kind, 2);
    EXPECT_EQ(sys_status.out_kind2, 1);
    sys_status.cp_plugin_flag = 0;
    sys_status.hdmi_plugin_flag = 1;
    g_check_answer = -1;
    app_vout_detect();
    EXPECT_EQ(sys_status.hdmi_plugin_flag, 0);
    EXPECT_EQ(sys_status.cp_plugin_flag, 1) << "the TV's flag restored";
    EXPECT_EQ(sys_status.vout, 1);
    // An HDMI check answering 1: kind 2 sink.
    sys_status.cp_plugin_flag = 0;
    sys_status.hdmi_plugin_flag = 1;
    g_check_answer = 1;
    app_vout_detect();
    EXPECT_EQ(sys_status.vout, 2);
    EXPECT_EQ(sys_status.hdmi_kind, 2);
    // The plain TV jack, then nothing: the LCD.
    sys_status.hdmi_plugin_flag = 0;
    sys_status.cs_plugin_flag = 1;
    app_vout_detect();
    EXPECT_EQ(sys_status.vout, 1);
    EXPECT_EQ(sys_status.out_kind, 1);
    EXPECT_EQ(sys_status.out_kind2, 0);
    sys_status.cs_plugin_flag = 0;
    app_vout_detect();
    EXPECT_EQ(sys_status.vout, 0);
    EXPECT_EQ(sys_status.lcd_plugin_flag, 1);
    EXPECT_EQ(g_checks, 2);
  });
}

TEST(Vout, ModeVariablesByTvTypeAndTvSelection) {
  in_firmware([] {
    pref_set(pref_f::tv_type, 1);
    app_vout_init_mode_vars();
    EXPECT_EQ(vout_sd, 6u);
    EXPECT_EQ(vout_480p, 4u);
    EXPECT_EQ(vout_1080i, 8u);
    // TV with the SD jack: SD whatever the recording; the HD jack keeps an HD
    // mode but never a full-rate 1080p.
    sys_status.vout = 1;
    sys_status.out_kind2 = 0;
    EXPECT_EQ(app_vout_select_mode(vout_720p), vout_sd);
    EXPECT_EQ(sys_status.out_kind, 1);
    sys_status.out_kind2 = 1;
    EXPECT_EQ(app_vout_select_mode(vout_1080p), vout_1080i);
    EXPECT_EQ(sys_status.out_kind, 2);
    EXPECT_EQ(app_vout_select_mode(vout_sd), vout_sd);
    EXPECT_EQ(sys_status.out_kind, 1);
    sys_status.vout = 0;
    EXPECT_EQ(app_vout_select_mode(vout_720p), vout_lcd);
  });
}

TEST(Vout, RecordingModeAndSdLayout) {
  in_firmware([] {
    struct Case {
      W mres;
      UB sensor_mode;
      UW want;
    } cases[] = {{1, 1, 0},   {2, 2, 12}, {3, 1, 3},   {7, 3, 1},   {9, 13, 2},  {23, 100, 2}, {23, 1, 5},
                 {15, 11, 5}, {1, 11, 5}, {28, 7, 0},  {28, 8, 1},  {28, 5, 5},  {12, 13, 5},  {0, 0, 5}};
    for (const Case& c : cases) {
      pref_set(pref_f::mres, c.mres);
      sys_status.sensor_mode = c.sensor_mode;
      EXPECT_EQ(app_vout_calc_modes(), c.want) << "mres " << c.mres << " sensor " << int(c.sensor_mode);
    }
    struct Layout {
      UB vout, sub_kind;
      W mres;
      UW mode;
      UB want;
    } layouts[] = {{2, 0, 2, 0, 0}, {2, 0, 2, 5, 0}, {2, 0, 9, 5, 1}, {1, 1, 8, 2, 0},
                   {1, 0, 8, 2, 1},  {0, 0, 1, 0x26, 1}, {2, 0, 8, 0x26, 0}};
    for (const Layout& l : layouts) {
      sys_status.vout = l.vout;
      sys_status.out_kind2 = l.sub_kind;
      pref_set(pref_f::mres, l.mres);
      app_vout_update_hd_flag(l.mode);
      EXPECT_EQ(sys_status.sd_layout, l.want) << int(l.vout) << " mres " << l.mres << " mode " << l.mode;
    }
  });
}

// The backlight follows its setting on board indicator 8, not while the
// display is powered down, and never with lcd=off.
TEST(Vout, BacklightAndLcdOff) {
  auto indicator = [] {
    UB v = 0xff;
    bsp_get_indicator(8, &v);
    return v;
  };
  in_firmware([&] {
    EXPECT_EQ(app_lcd_backlight_set(0), 0);
    EXPECT_EQ(indicator(), 0);
    EXPECT_EQ(sys_status.lcd_backlight, 0);
    app_lcd_backlight_set(1);
    EXPECT_EQ(indicator(), 1);
    sys_status.display_power_state = 2;
    app_lcd_backlight_set(0);
    EXPECT_EQ(sys_status.lcd_backlight, 0);
    EXPECT_EQ(indicator(), 1) << "kept while the display is off";
  });
  in_firmware(
      [&] {
        sys_status.lcd_backlight = 1;
        bsp_set_indicator(8, 1);
        app_lcd_backlight_set(0);
        EXPECT_EQ(sys_status.lcd_backlight, 1);
        EXPECT_EQ(indicator(), 1);
      },
      "lcd=off");
}

// With lcd=off and nothing plugged, the applications that need a screen are
// sent away: back to preview, or the set key (twice from the check).
TEST(Vout, NoOutputSendsTheScreenApplicationsAway) {
  struct Case {
    UW app;
    std::vector<UW> from_check;
  } cases[] = {{27, {0xfffe0015u}}, {3, {0xfffe0015u}}, {12, {0xfffe0011u, 0xfffea011u}}, {16, {}}};
  for (const Case& c : cases) {
    in_firmware(
        [&c] {
          app_cur_id = c.app;
          EXPECT_EQ(app_vout_check_no_vout(), c.from_check.empty() ? 0 : 1);
          std::vector<UW> got;
          std::uint32_t m = 0;
          while (hmi_trcv_msg(&m, 0) == E_OK) got.push_back(m);
          EXPECT_EQ(got, c.from_check) << c.app;
          // A plugged output keeps them.
          sys_status.hdmi_plugin_flag = 1;
          EXPECT_EQ(app_vout_check_no_vout(), 0);
          app_cur_id = 0;
        },
        "lcd=off");
  }
  in_firmware([] {
    app_cur_id = 27;
    EXPECT_EQ(app_vout_check_no_vout(), 0) << "only with lcd=off";
    app_cur_id = 0;
  });
}

}  // namespace

// The picture's windows by resolution: ids 2 and 5 get the 480-line
// rectangle and 4 and 6 the 576-line one (window set, layer 1); others are
// removed, four for a sensor mode, the second and fourth for a line-in mode,
// none for a line-in 352 x 240 picture.
TEST(Vout, DisplayWindowsByResolution) {
  using R = std::array<UW, 4>;
  struct Case {
    W mres;
    UW sensor_mode;
    R r480, r576;  // zero: removed
    std::vector<UW> removed;
  } cases[] = {
      {12, 2, {0, 0, 720, 480}, {0, 48, 720, 480}, {}},
      {13, 2, {0, 0, 720, 480}, {0, 48, 720, 480}, {}},
      {14, 2, {40, 0, 640, 480}, {40, 48, 640, 480}, {}},
      {11, 2, {180, 120, 352, 240}, {180, 144, 352, 288}, {}},
      {23, 2, {180, 120, 352, 240}, {180, 144, 352, 288}, {}},
      {15, 2, {200, 120, 320, 240}, {200, 168, 320, 240}, {}},
      {27, 2, {200, 120, 320, 240}, {200, 168, 320, 240}, {}},
      {2, 2, {}, {}, {2, 5, 4, 6}},
      {28, 2, {}, {}, {2, 5, 4, 6}},
      {2, 116, {}, {}, {5, 6}},
      {2, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mres " << c.mres << " sensor mode " << c.sensor_mode);
    in_firmware([&c] {
      pref_set(pref_f::mres, c.mres);
      sys_status.sensor_mode = c.sensor_mode;
      wins().clear();
      EXPECT_EQ(app_vout_setup_windows(), 0);
      std::vector<Win> want;
      if (c.removed.empty() && c.r480[2] != 0) {
        want = {{0x11, 2, 1, c.r480, 0}, {0x11, 5, 1, c.r480, 0}, {0x11, 4, 1, c.r576, 0}, {0x11, 6, 1, c.r576, 0}};
      }
      for (UW id : c.removed) want.push_back({0x12, id, 1, {}, 0});
      EXPECT_EQ(wins(), want);
    });
  }
  // A line-in 352 x 240 picture keeps its windows when they are reset.
  in_firmware([] {
    pref_set(pref_f::mres, 23);
    sys_status.sensor_mode = 116;
    app_vout_apply_window_cfg();
    EXPECT_TRUE(wins().empty());
  });
}

// The 50 Hz system sets the windows with its mode variables, unless the
// preference mode is 2 or 3 or the SD layout is on.
TEST(Vout, FiftyHertzSetsTheWindows) {
  struct Case {
    W tv, mode;
    UB sd_layout;
    bool set;
  } cases[] = {{1, 0, 0, true}, {1, 2, 0, false}, {1, 3, 0, false}, {1, 0, 1, false}, {0, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tv << "/" << c.mode << "/" << int{c.sd_layout});
    in_firmware([&c] {
      pref_set(pref_f::mres, 14);
      pref_set(pref_f::tv_type, c.tv);
      pref_set(pref_f::mode, c.mode);
      sys_status.sd_layout = c.sd_layout;
      wins().clear();
      app_vout_init_mode_vars();
      EXPECT_EQ(wins().size(), c.set ? 4u : 0u);
    });
  }
}

// A resolution change runs with the display layer off and sets the windows
// of the new resolution (removes them for one without a window).
TEST(Vout, ResolutionChangeSetsWindowsWithTheLayerOff) {
  struct Case {
    UW from, to;
    std::vector<Win> want;
  } cases[] = {
      {2, 15,
       {{0xc, 0, 1, {}, 0},
        {0x11, 2, 1, {200, 120, 320, 240}, 0},
        {0x11, 5, 1, {200, 120, 320, 240}, 0},
        {0x11, 4, 1, {200, 168, 320, 240}, 0},
        {0x11, 6, 1, {200, 168, 320, 240}, 0}}},
      {15, 2, {{0xc, 0, 1, {}, 0}, {0x12, 2, 1, {}, 0}, {0x12, 5, 1, {}, 0}, {0x12, 4, 1, {}, 0}, {0x12, 6, 1, {}, 0}}},
      {1, 2, {{0xc, 0, 1, {}, 0}}},  // both HD: no windows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    in_firmware([&c] {
      sys_status.sensor_mode = 2;
      sys_status.vout = 0;
      pref_set(pref_f::mres, static_cast<W>(c.to));
      wins().clear();
      EXPECT_EQ(app_vout_resolution_changed(c.from, c.to), 0);
      EXPECT_EQ(wins(), c.want);
    });
  }
}
