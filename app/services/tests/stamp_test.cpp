// Text stamp: the lines each setting stamps, their texts and places in the
// frame, what reaches the recorder's blend command (read as the recorder
// reads it: mode, count, the areas behind the pointers), redraws only of
// changed lines, and the blend modes switched off again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "app/pref.h"
#include "app/stamp.h"
#include "app/sys_status.h"
#include "svc_fixture.h"
#include "svc_gps.h"
#include "mw/amp_rec.h"
#include "mw/disp_gobj.h"
#include "mw/pending.h"
#include "sys/extdev.h"
#include "sys/gps.h"
#include "sys/rtc.h"
#include "test_support/python.h"

namespace {

// What the renderer and the recorder were handed.
struct Draw {
  int area;
  int object, font, w, h, scaled;
};
struct Sent {
  int mode, count;
  std::vector<stamp_area_t> areas;
};
struct Seen {
  std::vector<Draw> draws;
  std::vector<Sent> sent;
  std::map<int, std::u16string> strings;
  std::map<int, int> width;      // text width the renderer answers per string id
  int fail_object = -1;          // the object whose render fails
  bool fail_fills = false;       // the failing render still writes planes and size
  int oversize = 0;              // added to every rendered width
  int encode_w = 0, encode_h = 0;  // the recorder's encode window, 0: none yet
};
Seen& seen() {
  static Seen s;
  return s;
}

int hook(const mw_pending_call_t* c, int* answer) {
  Seen& s = seen();
  if (std::strcmp(c->who, "graphics") == 0) {
    if (c->cmd == 0xb5000011u) {
      const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
      s.strings[static_cast<int>(u->string_id)] = u->text;
      *answer = 0;
      return 1;
    }
    if (c->cmd == 0xb500001eu) {
      auto it = s.width.find(static_cast<int>(c->p1));
      *answer = it == s.width.end() ? 200 : it->second;
      return 1;
    }
    if (c->cmd == 0xb5000027u) {
      const auto* outer = reinterpret_cast<const VP_INT*>(c->p2);
      const auto* in = reinterpret_cast<const VP_INT*>(outer[0]);
      Draw d{static_cast<int>(c->p1), static_cast<int>(in[0]), static_cast<int>(in[1]), static_cast<int>(in[2]),
             static_cast<int>(in[3]), static_cast<int>(in[4])};
      s.draws.push_back(d);
      if (d.object == s.fail_object && !s.fail_fills) {
        *answer = -1;
        return 1;
      }
      auto* planes = reinterpret_cast<UW*>(outer[1]);
      auto* size = reinterpret_cast<UW*>(outer[2]);
      const UW base = 0xc1000000u + 0x100000u * static_cast<UW>(d.area);
      planes[0] = base;
      planes[1] = base + 0x40000u;
      planes[2] = base + 0x80000u;
      size[0] = (static_cast<UW>(d.w) + 31u) / 32u * 32u + static_cast<UW>(s.oversize);
      size[1] = (static_cast<UW>(d.h) + 31u) / 32u * 32u;
      *answer = d.object == s.fail_object ? -1 : 0;
      return 1;
    }
    *answer = 0;
    return 1;
  }
  if (std::strcmp(c->who, "recorder") == 0 && c->cmd == 0xba00206fu) {
    // The pre-processing record in the DSP command's layout: encode width
    // and height at bytes 12 and 14.
    auto* r = reinterpret_cast<std::uint8_t*>(c->p2);
    if (s.encode_w != 0) {
      r[12] = static_cast<std::uint8_t>(s.encode_w), r[13] = static_cast<std::uint8_t>(s.encode_w >> 8);
      r[14] = static_cast<std::uint8_t>(s.encode_h), r[15] = static_cast<std::uint8_t>(s.encode_h >> 8);
    }
    *answer = 0;
    return 1;
  }
  if (std::strcmp(c->who, "recorder") == 0 && c->cmd == 0xba002059u) {
    const auto* cfg = reinterpret_cast<const stamp_blend_config_t*>(c->p2);
    Sent t{cfg->mode, cfg->count, {}};
    for (int i = 0; i < cfg->count && i < 3; ++i) t.areas.push_back(*cfg->area[i]);
    s.sent.push_back(t);
    *answer = 0;
    return 1;
  }
  return 0;
}

void clear_seen() {
  seen().draws.clear();
  seen().sent.clear();
  seen().strings.clear();
}

std::vector<int> drawn_objects() {
  std::vector<int> v;
  for (const Draw& d : seen().draws) v.push_back(d.object);
  return v;
}

std::u16string wide(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w.push_back(c);
  return w;
}

// A fix the test sets, through a registered "GPS" device.
gps_info_t g_fix{};
int fix_info(void* out) {
  *static_cast<gps_info_t*>(out) = g_fix;
  return 1;
}
void use_fake_gps() {
  gps_dev rec{};
  rec.name[0] = 'G';
  rec.get_info = fix_info;
  gps_dev_register(&rec);
}

void set_clock(int y, int mo, int d, int h, int mi, int s) {
  const sys_tm t = svc::tm_of(y, mo, d, h, mi, s);
  sys_set_time(&t);
}

// 1920x1080 video (mres 1, 60 Hz family), the sensor's font 27.
void defaults() {
  ASSERT_EQ(pref_load(), 0);
  pref_set(pref_f::video_system, 0);
  pref_set(pref_f::mres, 1);
  pref_set(pref_f::stamp, 3);
  pref_set(pref_f::gps_osd, 11);
  pref_set(pref_f::string_logo, 2);
  pref_set(pref_f::gps_power, 0);
  pref_set(pref_f::stamp_speed_off_limit, 60);
  sys_status.mres_pending = 0;
  sys_status.sensor_mode = 1;
  sys_status.gps_speed_ok = 1;
  ASSERT_EQ(ov2710_register(), 0);
  seen().width = {{39, 300}, {43, 450}};
  seen().fail_object = -1;
  seen().fail_fills = false;
  seen().oversize = 0;
  seen().encode_w = seen().encode_h = 0;
  app_stamp_setup_areas();
  clear_seen();
}

fwh::Run in_firmware(const std::function<void()>& body) {
  return svc::in_firmware(
      [&] {
        defaults();
        body();
      },
      hook);
}

using svc::feed;
using svc::rmc;

// The video stamp of a GPS fix from a real RMC sentence, with the logo and
// the date: texts, places, and the areas as the recorder reads them; an
// unchanged second update redraws only the lines that are always drawn; a
// speed at the limit blanks the position; a reset switches the mode off.
TEST(Stamp, GpsSpeedLogoAndDateReachTheRecorder) {
  const std::string slow = rmc("32.34"), fast = rmc("32.4");
  fwh::Run r = in_firmware([&] {
    set_clock(2024, 1, 2, 3, 4, 5);
    feed(slow);
    ASSERT_EQ(app_stamp_update(1), 0);
    ASSERT_EQ(seen().sent.size(), 1u);
    const Sent& s = seen().sent[0];
    EXPECT_EQ(s.mode, 1);
    ASSERT_EQ(s.count, 3);
    EXPECT_EQ(drawn_objects(), (std::vector<int>{32, 37, 29}));
    EXPECT_EQ(seen().strings[43], wide("S:33.85680\xb0 E:151.21530\xb0 059.9Km/h"));
    EXPECT_EQ(seen().strings[39], wide("02/01/2024 03:04:05"));
    // GPS line: class 0 at (50, 1080 - 3 x 27); the renderer's size.
    EXPECT_EQ(s.areas[0].enable, 1);
    EXPECT_EQ(s.areas[0].start_x, 50);
    EXPECT_EQ(s.areas[0].start_y, 999);
    EXPECT_EQ(s.areas[0].width, 480);
    EXPECT_EQ(s.areas[0].pitch, 480);
    EXPECT_EQ(s.areas[0].height, 32);
    EXPECT_EQ(s.areas[0].y_addr, 0xc1000000u);
    EXPECT_EQ(s.areas[0].uv_addr, 0xc1040000u);
    EXPECT_EQ(s.areas[0].alpha_addr, 0xc1080000u);
    // Logo: 302 x 50 unscaled at 1920, class 5.
    EXPECT_EQ(seen().draws[1].font, 0);
    EXPECT_EQ(seen().draws[1].w, 302);
    EXPECT_EQ(s.areas[1].start_x, 1920 - 302 - 50);
    EXPECT_EQ(s.areas[1].start_y, 1080 - 17 * 50 / 6);
    EXPECT_EQ(s.areas[1].y_addr, 0xc1100000u);
    // Date and time: class 1 at (1870 - width, 999), area 2.
    EXPECT_EQ(seen().draws[2].font, 27);
    EXPECT_EQ(seen().draws[2].w, 300);
    EXPECT_EQ(s.areas[2].start_x, 1870 - 300);
    EXPECT_EQ(s.areas[2].start_y, 999);
    EXPECT_EQ(s.areas[2].y_addr, 0xc1200000u);

    clear_seen();
    feed(slow);
    app_stamp_update(1);
    EXPECT_EQ(drawn_objects(), (std::vector<int>{37}));
    ASSERT_EQ(seen().sent.size(), 1u);
    EXPECT_EQ(seen().sent[0].count, 3);
    EXPECT_EQ(seen().sent[0].areas[2].start_x, 1870 - 300);

    clear_seen();
    feed(fast);
    set_clock(2024, 1, 2, 3, 4, 6);
    app_stamp_update(1);
    EXPECT_EQ(drawn_objects(), (std::vector<int>{32, 37, 29}));
    EXPECT_EQ(seen().strings[43], wide("S:--.-----\xb0 E:---.-----\xb0 ---.-Km/h"));
    EXPECT_EQ(seen().strings[39], wide("02/01/2024 03:04:06"));

    clear_seen();
    EXPECT_EQ(app_stamp_reset(), 0);
    ASSERT_EQ(seen().sent.size(), 1u);
    EXPECT_EQ(seen().sent[0].mode, 1);
    EXPECT_EQ(seen().sent[0].count, 0);
    clear_seen();
    EXPECT_EQ(app_stamp_reset(), 0);
    EXPECT_TRUE(seen().sent.empty());
    // After a reset every line is drawn again.
    feed(fast);
    app_stamp_update(1);
    EXPECT_EQ(drawn_objects(), (std::vector<int>{32, 37, 29}));
  });
  EXPECT_NE(r.console.find("tmp_stamp=17"), std::string::npos);
  EXPECT_NE(r.console.find("config_info.mode = 1"), std::string::npos);
}

// Which lines each content value stamps, with the label or logo and with
// the GPS receiver on or off. Objects: 28 date, 30 hours, 31 seconds, 29
// date-time, 32 GPS, 33 P/N or label, 37 logo. "none" is nothing sent; {}
// is a configuration with no areas (stamp off for that mode).
TEST(Stamp, LineRuleOverContentLogoAndGpsPower) {
  struct Case {
    int stamp, gps_osd, sl, gps_power;
    bool sent;
    std::vector<int> objects;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, false, {}},          {0, 0, 3, 0, true, {37, 33}},      {0, 1, 1, 0, true, {28, 33}},
      {0, 1, 2, 0, true, {28}},         {0, 2, 1, 0, true, {30, 31, 33}},  {0, 2, 0, 0, true, {30, 31}},
      {0, 3, 3, 0, true, {29, 37, 33}}, {0, 4, 1, 0, true, {}},            {0, 6, 3, 0, true, {}},
      {0, 7, 1, 0, false, {}},          {0, 18, 1, 0, false, {}},          {0, 8, 2, 0, true, {32, 37}},
      {0, 8, 0, 1, false, {}},          {0, 8, 1, 1, true, {33}},          {0, 11, 3, 0, true, {32, 37, 33}},
      {0, 11, 0, 1, false, {}},         {0, 9, 0, 0, true, {32}},          {0, 9, 3, 0, true, {32}},
      {0, 9, 1, 0, true, {32, 29, 33}}, {0, 16, 2, 0, true, {32, 37, 29}}, {0, 17, 1, 1, true, {29, 33}},
      {0, 17, 2, 1, true, {29, 37}},    {0, 9, 0, 1, true, {29}},          {0, 10, 0, 0, true, {32, 33, 29}},
      {0, 12, 1, 0, true, {}},          {0, 14, 1, 0, true, {32, 33}},     {0, 14, 1, 1, true, {33}},
      {0, 14, 2, 1, false, {}},         {0, 15, 0, 0, true, {33, 29}},     {3, 0, 0, 0, true, {29}},
      {3, 5, 1, 0, true, {29, 33}},     {3, 12, 2, 0, true, {29, 37}},     {3, 8, 0, 0, true, {32}},
      {3, 14, 0, 0, true, {32}},        {3, 11, 2, 0, true, {32, 37, 29}}, {3, 11, 0, 1, true, {29}},
  };
  in_firmware([&cases] {
    use_fake_gps();
    g_fix = gps_info_t{};
    for (const Case& c : cases) {
      pref_set(pref_f::stamp, c.stamp);
      pref_set(pref_f::gps_osd, c.gps_osd);
      pref_set(pref_f::string_logo, c.sl);
      pref_set(pref_f::gps_power, c.gps_power);
      app_stamp_reset();
      clear_seen();
      app_stamp_update(1);
      const std::string what = "stamp " + std::to_string(c.stamp) + " gps_osd " + std::to_string(c.gps_osd) +
                               " string_logo " + std::to_string(c.sl) + " gps_power " + std::to_string(c.gps_power);
      ASSERT_EQ(seen().sent.size(), c.sent ? 1u : 0u) << what;
      if (!c.sent) continue;
      EXPECT_EQ(drawn_objects(), c.objects) << what;
      EXPECT_EQ(seen().sent[0].count, static_cast<int>(c.objects.size())) << what;
    }
    // Stills: the date and time unless the stamp is off, then the logo part.
    struct Still {
      int stamp, sl;
      bool sent;
      std::vector<int> objects;
    };
    for (const Still& c : std::vector<Still>{{3, 0, true, {29}},
                                            {3, 3, true, {29, 37, 33}},
                                            {0, 2, true, {37}},
                                            {0, 0, false, {}}}) {
      pref_set(pref_f::stamp, c.stamp);
      pref_set(pref_f::string_logo, c.sl);
      app_stamp_reset();
      clear_seen();
      app_stamp_update(2);
      ASSERT_EQ(seen().sent.size(), c.sent ? 1u : 0u) << c.stamp << " " << c.sl;
      if (!c.sent) continue;
      EXPECT_EQ(seen().sent[0].mode, 4);
      EXPECT_EQ(drawn_objects(), c.objects) << c.stamp << " " << c.sl;
    }
  });
}

// The GPS line for fixes at the edges: the speed limit, hemispheres, no fix,
// values no receiver gives (NaN, out of range), and the speed-only text.
TEST(Stamp, GpsTextAtTheEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int gps_osd, limit, speed_ok;
    UW valid;
    UB south, west;
    double lat, lon, kmh;
    std::string text;
  };
  const std::vector<Case> cases = {
      {11, 60, 1, 8, 1, 0, 33.8568, 151.2153, 59.9, "S:33.85680\xb0 E:151.21530\xb0 059.9Km/h"},
      {11, 60, 1, 8, 1, 0, 33.8568, 151.2153, 60.0, "S:--.-----\xb0 E:---.-----\xb0 ---.-Km/h"},
      {11, 0, 1, 8, 1, 0, 33.8568, 151.2153, 260.0, "S:33.85680\xb0 E:151.21530\xb0 260.0Km/h"},
      {8, 60, 1, 8, 0, 1, 40.7128, 74.006, 10.0, "N:40.71280\xb0 W:074.00600\xb0"},
      {8, 60, 1, 8, 0, 1, 40.7128, 74.006, 75.0, "N:--.-----\xb0 W:---.-----\xb0"},
      {8, 0, 1, 0, 0, 0, 40.7128, 74.006, 10.0, "N:--.-----\xb0 E:---.-----\xb0"},
      {8, 60, 1, 8, 0, 0, nan, 74.006, 10.0, "N:--.-----\xb0 E:---.-----\xb0"},
      {8, 60, 1, 8, 0, 0, 91.0, 74.006, 10.0, "N:--.-----\xb0 E:---.-----\xb0"},
      {8, 60, 1, 8, 0, 0, 10.0, 1e300, 10.0, "N:--.-----\xb0 E:---.-----\xb0"},
      {11, 60, 1, 8, 0, 0, 10.0, 20.0, nan, "N:--.-----\xb0 E:---.-----\xb0 ---.-Km/h"},
      {8, 60, 1, 8, 0, 0, 10.0, 20.0, nan, "N:--.-----\xb0 E:---.-----\xb0"},
      {8, 0, 1, 8, 0, 0, 10.0, 20.0, nan, "N:10.00000\xb0 E:020.00000\xb0"},
      {11, 0, 1, 8, 0, 0, 10.0, 20.0, 1e300, "N:--.-----\xb0 E:---.-----\xb0 ---.-Km/h"},
      {14, 0, 1, 8, 0, 0, 10.0, 20.0, 42.25, "042.2Km/h"},
      {14, 0, 0, 8, 0, 0, 10.0, 20.0, 42.25, "---.-Km/h"},
      {14, 0, 1, 0, 0, 0, 10.0, 20.0, 42.25, "---.-Km/h"},
      {14, 0, 1, 8, 0, 0, 10.0, 20.0, -1.0, "---.-Km/h"},
  };
  in_firmware([&cases] {
    use_fake_gps();
    pref_set(pref_f::stamp, 0);
    pref_set(pref_f::string_logo, 0);
    for (const Case& c : cases) {
      pref_set(pref_f::gps_osd, c.gps_osd);
      pref_set(pref_f::stamp_speed_off_limit, c.limit);
      sys_status.gps_speed_ok = static_cast<UB>(c.speed_ok);
      g_fix = gps_info_t{};
      g_fix.position_flag = c.valid;
      g_fix.lat_hemi = c.south;
      g_fix.lon_hemi = c.west;
      g_fix.lat = c.lat;
      g_fix.lon = c.lon;
      g_fix.speed = c.kmh;
      app_stamp_reset();
      seen().strings.erase(43);
      app_stamp_update(1);
      EXPECT_EQ(seen().strings[43], wide(c.text)) << c.gps_osd << " " << c.lat << " " << c.kmh;
    }
  });
}

// A line whose render failed is not handed to the recorder; an area the
// renderer made wider than the place left for it is moved inside the frame.
TEST(Stamp, FailedRenderIsNotSentAndAreasStayInTheFrame) {
  in_firmware([] {
    use_fake_gps();
    g_fix = gps_info_t{};
    set_clock(2024, 1, 2, 3, 4, 5);
    seen().fail_object = 37;
    app_stamp_update(1);
    ASSERT_EQ(seen().sent.size(), 1u);
    ASSERT_EQ(seen().sent[0].count, 2);
    for (const stamp_area_t& a : seen().sent[0].areas) EXPECT_EQ(a.enable, 1);
    EXPECT_EQ(seen().sent[0].areas[0].y_addr, 0xc1000000u);
    EXPECT_EQ(seen().sent[0].areas[1].y_addr, 0xc1200000u);

    // The logo now renders: it is drawn again rather than taken as unchanged.
    seen().fail_object = -1;
    seen().oversize = 100;
    seen().width[39] = 1700;
    set_clock(2024, 1, 2, 3, 4, 6);
    clear_seen();
    app_stamp_update(1);
    ASSERT_EQ(seen().sent.size(), 1u);
    ASSERT_EQ(seen().sent[0].count, 3);
    for (const stamp_area_t& a : seen().sent[0].areas) {
      EXPECT_GE(a.start_x, 0);
      EXPECT_LE(a.start_x + a.width, 1920);
      EXPECT_LE(a.start_y + a.height, 1080);
    }
    // Wider than the frame: only the unchanged GPS line is left.
    seen().oversize = 2000;
    set_clock(2024, 1, 2, 3, 4, 7);
    clear_seen();
    app_stamp_update(1);
    ASSERT_EQ(seen().sent.size(), 1u);
    ASSERT_EQ(seen().sent[0].count, 1);
    EXPECT_EQ(seen().sent[0].areas[0].y_addr, 0xc1000000u);
  });
}

int zero_size(int) { return 0; }

// Layout of one line by class, target and frame; a sensor that gives no
// font size leaves 12.
TEST(Stamp, LayoutByClassTargetAndFrame) {
  struct Case {
    int mres, vout, target, cls, string_id;
    int x, y, sw, sh, scaled;
  };
  // Text width 200; font 27 at 1920, 1440 and 1280, 12 at 848.
  const std::vector<Case> cases = {
      {1, 0, 1, 0, 43, 50, 999, 200, 27, 0},
      {1, 0, 1, 9, 45, 1920 - 200 - 50, 81 + 9, 200, 27, 0},
      {1, 0, 1, 4, 45, 100, 1080 - 135 - 18, 200, 27, 0},
      {4, 0, 1, 1, 39, 1440 - 150 - 50, 999, 150, 27, 1},
      {4, 2, 3, 1, 39, 1920 - 200 - 50, 999, 200, 27, 0},
      {4, 0, 3, 1, 39, 1440 - 150 - 50, 999, 150, 27, 1},
      {12, 0, 1, 2, 38, 50, 480 - 36 - 4, 200, 12, 0},
      {12, 0, 1, 5, 48, 848 - 141 - 50, 480 - 14 * 23 / 6, 141, 23, 1},
      {7, 0, 1, 5, 48, 1280 - 235 - 50, 720 - 17 * 39 / 6, 235, 39, 1},
  };
  in_firmware([&cases] {
    seen().width.clear();
    for (const Case& c : cases) {
      pref_set(pref_f::mres, c.mres);
      sys_status.vout = static_cast<UB>(c.vout);
      stamp_layout_t l{};
      ASSERT_EQ(app_stamp_layout(static_cast<UW>(c.cls), static_cast<UW>(c.target), &l,
                                 static_cast<UW>(c.string_id), 0),
                0);
      const std::string what = "mres " + std::to_string(c.mres) + " target " + std::to_string(c.target) +
                               " class " + std::to_string(c.cls);
      EXPECT_EQ(l.x, c.x) << what;
      EXPECT_EQ(l.y, c.y) << what;
      EXPECT_EQ(l.scaled_w, c.sw) << what;
      EXPECT_EQ(l.scaled_h, c.sh) << what;
      EXPECT_EQ(l.scaled, c.scaled) << what;
    }
    sys_status.vout = 0;
    // A still: the sensor's still size 0 (1280 x 720), font of id 18 (27);
    // scale (720 / 27) / 27 is below 1.2.
    sys_status.photo_size_index = 0;
    stamp_layout_t l{};
    ASSERT_EQ(app_stamp_layout(0, 2, &l, 43, 0), 0);
    EXPECT_EQ(l.frame_w, 1280);
    EXPECT_EQ(l.frame_h, 720);
    EXPECT_FLOAT_EQ(l.scale, 1.2f);
    EXPECT_EQ(l.scaled_w, 240);
    EXPECT_EQ(l.x, 100);
    EXPECT_EQ(l.y, 720 - 3 * 32);
    // A sensor without a size for the mode: font 12.
    sensor_dev s = *sensor_dev_get();
    s.stamp_size = zero_size;
    sensor_dev_register(&s);
    pref_set(pref_f::mres, 1);
    ASSERT_EQ(app_stamp_layout(0, 1, &l, 43, 0), 0);
    EXPECT_EQ(l.font, 12);
    EXPECT_EQ(l.y, 1080 - 36);
  });
}

// A running recorder encodes the window its sensor mode reads out, which
// can differ from the resolution's nominal size: 720 x 480 (mres 10) read
// out at 640 x 480. Lines are laid out in the window the recorder reports,
// so that it does not refuse them; with none reported, the nominal size.
TEST(Stamp, LayoutFollowsTheRecordersEncodeWindow) {
  struct Case {
    int encode_w, encode_h;
    int frame_w, frame_h, x, sw, scaled;
  };
  // Text width 200 at font 12 (mres 10), class 1.
  const std::vector<Case> cases = {
      {0, 0, 720, 480, 720 - 200 - 50, 200, 0},
      {640, 480, 640, 480, 640 - 150 - 50, 150, 1},
      {1920, 1088, 1920, 1088, 1920 - 200 - 50, 200, 0},
  };
  in_firmware([&cases] {
    seen().width.clear();
    pref_set(pref_f::mres, 10);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.encode_w);
      seen().encode_w = c.encode_w;
      seen().encode_h = c.encode_h;
      stamp_layout_t l{};
      ASSERT_EQ(app_stamp_layout(1, 1, &l, 39, 0), 0);
      EXPECT_EQ(l.frame_w, c.frame_w);
      EXPECT_EQ(l.frame_h, c.frame_h);
      EXPECT_EQ(l.x, c.x);
      EXPECT_EQ(l.y, c.frame_h - 3 * 12);
      EXPECT_EQ(l.scaled_w, c.sw);
      EXPECT_EQ(l.scaled, c.scaled);
    }
    // The whole update: the date line lies inside the 640 window.
    seen().encode_w = 640;
    seen().encode_h = 480;
    pref_set(pref_f::gps_power, 1);
    pref_set(pref_f::string_logo, 0);
    clear_seen();
    ASSERT_EQ(app_stamp_update(1), 0);
    ASSERT_EQ(seen().sent.size(), 1u);
    ASSERT_EQ(seen().sent[0].count, 1);
    const stamp_area_t& a = seen().sent[0].areas[0];
    EXPECT_LE(a.start_x + a.width, 640);
    EXPECT_LE(a.start_y + a.height, 480);
  });
}

}  // namespace

// A photo's stamp, then the video's within the same second: the date line
// is the same text, but the video's areas must be laid out in the video
// frame, not taken over from the photo's larger frame.
TEST(Stamp, VideoAreasAfterAPhotoStampLieInTheVideoFrame) {
  in_firmware([] {
    pref_set(pref_f::gps_osd, 0);
    set_clock(2024, 1, 2, 3, 4, 5);
    sys_status.photo_size_index = 3;  // 2560x1440
    app_stamp_update(2);
    ASSERT_FALSE(seen().sent.empty());
    clear_seen();
    app_stamp_update(1);
    ASSERT_EQ(seen().sent.size(), 1u);
    for (const stamp_area_t& a : seen().sent[0].areas) {
      EXPECT_LE(a.start_x + a.width, 1920) << a.start_x << "," << a.start_y;
      EXPECT_LE(a.start_y + a.height, 1080) << a.start_x << "," << a.start_y;
    }
    // The video window shrinks without a reset: the same texts are laid
    // out again in it.
    seen().encode_w = 640;
    seen().encode_h = 480;
    clear_seen();
    app_stamp_update(1);
    ASSERT_EQ(seen().sent.size(), 1u);
    ASSERT_FALSE(seen().sent[0].areas.empty());
    for (const stamp_area_t& a : seen().sent[0].areas) {
      EXPECT_LE(a.start_x + a.width, 640) << a.start_x << "," << a.start_y;
      EXPECT_LE(a.start_y + a.height, 480) << a.start_x << "," << a.start_y;
    }
  });
}

// The fixed logo area: off without its flag; at (55, 20) 128x64 in a
// 1920x1080 video; moved inside a video window too small for that place.
TEST(Stamp, LogoAreaLiesInTheVideoFrame) {
  in_firmware([] {
    sys_status.stamp_logo = 0;
    EXPECT_EQ(app_stamp_draw_logo(), -1);
    EXPECT_TRUE(seen().sent.empty());
    sys_status.stamp_logo = 1;
    struct Case {
      int encode_w, encode_h, x, y;
    };
    for (const Case c : {Case{0, 0, 55, 20}, Case{160, 120, 160 - 128, 20}, Case{176, 72, 176 - 128, 72 - 64}}) {
      SCOPED_TRACE(c.encode_w);
      seen().encode_w = c.encode_w;
      seen().encode_h = c.encode_h;
      clear_seen();
      ASSERT_EQ(app_stamp_draw_logo(), 0);
      ASSERT_EQ(seen().draws.size(), 1u);
      EXPECT_EQ(seen().draws[0].object, 37);
      EXPECT_EQ(seen().draws[0].area, 1);
      ASSERT_EQ(seen().sent.size(), 1u);
      EXPECT_EQ(seen().sent[0].mode, 1);
      ASSERT_EQ(seen().sent[0].count, 1);
      const stamp_area_t& a = seen().sent[0].areas[0];
      EXPECT_EQ(a.width, 128);
      EXPECT_EQ(a.height, 64);
      EXPECT_EQ(a.start_x, c.x);
      EXPECT_EQ(a.start_y, c.y);
    }
    sys_status.stamp_logo = 0;
  });
}

// A photo size index past the sensor's four still sizes (a stored
// preference from elsewhere) lays the photo stamp out in the first size
// (1280x720), not in memory past the table.
TEST(Stamp, PhotoSizeIndexPastTheTableTakesTheFirstSize) {
  in_firmware([] {
    for (const UW index : {4u, 14u, 0xffffffffu}) {
      SCOPED_TRACE(index);
      sys_status.photo_size_index = index;
      stamp_layout_t l{};
      ASSERT_EQ(app_stamp_layout(1, 2, &l, 39, 0), 0);
      EXPECT_EQ(l.frame_w, 1280);
      EXPECT_EQ(l.frame_h, 720);
    }
    sys_status.photo_size_index = 0;
  });
}

namespace {

// A render that answers a failure after writing planes and a size is not
// sent either: its answer counts, not what it left in the size.
TEST(Stamp, AFailedRenderThatWroteASizeIsNotSent) {
  in_firmware([] {
    use_fake_gps();
    g_fix = gps_info_t{};
    set_clock(2024, 1, 2, 3, 4, 5);
    seen().fail_object = 37;
    seen().fail_fills = true;
    app_stamp_update(1);
    ASSERT_EQ(seen().sent.size(), 1u);
    ASSERT_EQ(seen().sent[0].count, 2);
    EXPECT_EQ(seen().sent[0].areas[0].y_addr, 0xc1000000u);
    EXPECT_EQ(seen().sent[0].areas[1].y_addr, 0xc1200000u);
  });
}

}  // namespace
