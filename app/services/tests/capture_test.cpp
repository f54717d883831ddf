// Image and capture settings as the image manager receives them (its command
// entry, before it posts them to its task): the exposure-bias target in 1/16
// EV, white balance and custom gains, stabilisation, bracketing record and
// the byte settings; the EV text bound to GUI object 14.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/capture.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "mw/disp_gobj.h"
#include "svc_fixture.h"
#include "sys/extdev.h"
#include "sys/pending_app.h"

namespace {

struct Seen {
  const char* who;
  std::uint32_t cmd;
  VP_INT p1, p2;
  std::array<std::int8_t, 6> rec;
};
std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}
std::array<std::int16_t, 3> g_current_gains{300, 256, 410};
// The AE record the image manager answers (byte i = 0x40 + i) and the ones
// it was sent.
using AeRec = std::array<std::uint8_t, 24>;
std::vector<AeRec>& ae_sent() {
  static std::vector<AeRec> v;
  return v;
}

// The widths and heights of the encoder configurations the recorder got.
std::vector<std::pair<UW, UW>>& still_sizes() {
  static std::vector<std::pair<UW, UW>> v;
  return v;
}

// The last text of string 388 (the photo size).
std::u16string& size_text() {
  static std::u16string t;
  return t;
}

int hook(const mw_pending_call_t* c, int* answer) {
  if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb5000011u) {
    const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
    if (u->string_id == 388) size_text() = u->text;
  }
  if (std::strcmp(c->who, "recorder") == 0 && c->cmd == 0xba00200au) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(c->p2);
    const auto le = [b](int at) { return static_cast<UW>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24); };
    still_sizes().emplace_back(le(4), le(8));
    return 0;
  }
  const bool img = std::strcmp(c->who, "image") == 0;
  if (!img && std::strcmp(c->who, "graphics") != 0) return 0;
  Seen s{img ? "image" : "graphics", c->cmd, c->p1, c->p2, {}};
  if (c->cmd == 0xb6000847u) std::memcpy(s.rec.data(), reinterpret_cast<const void*>(c->p1), 6);
  if (c->cmd == 0xb6000866u) std::memcpy(s.rec.data(), reinterpret_cast<const void*>(c->p2), 6);
  if (c->cmd == 0xb6000879u) std::memcpy(s.rec.data(), reinterpret_cast<const void*>(c->p1), 6);
  if (c->cmd == 0xb6000859u) {
    AeRec r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(0x40 + i);
    std::memcpy(reinterpret_cast<void*>(c->p1), r.data(), r.size());
    *answer = 0;
    seen().push_back(s);
    return 1;
  }
  if (c->cmd == 0xb6000858u) {
    AeRec r{};
    std::memcpy(r.data(), reinterpret_cast<const void*>(c->p1), r.size());
    ae_sent().push_back(r);
  }
  if (c->cmd == 0xb6000868u) {
    std::memcpy(reinterpret_cast<void*>(c->p1), g_current_gains.data(), 6);
    *answer = 0;
    seen().push_back(s);
    return 1;
  }
  seen().push_back(s);
  return 0;
}

std::vector<Seen> of(std::uint32_t cmd) { return svc::of_cmd(seen(), cmd); }

void in_firmware(const std::function<void()>& body) {
  svc::in_firmware_after(
      [] {
        seen().clear();
        ae_sent().clear();
        sys_status.sensor_mode = 2;
      },
      body, hook);
}

TEST(CaptureSettings, ExposureBiasByTableAndClamp) {
  struct Case {
    W index;
    UB wdr, alt;
    W stored;
    VP_INT target;
  } cases[] = {{6, 0, 0, 6, 0},    {12, 0, 0, 12, 32},  {0, 0, 0, 0, -32}, {1, 0, 1, 1, -41}, {12, 0, 1, 12, 0},
               {12, 1, 1, 12, 41}, {5, 1, 0, 5, 4},     {13, 0, 0, 12, 32}, {-1, 0, 0, 0, -32}, {99, 1, 0, 12, 41}};
  for (const Case& c : cases) {
    in_firmware([&c] {
      pref_set(pref_f::wdr_on, c.wdr);
      sys_status.ae_alt_table = c.alt;
      EXPECT_EQ(app_set_ae_bias(c.index), 0);
      EXPECT_EQ(pref_get(pref_f::ae_bias), c.stored) << c.index;
      const auto t = of(0xb6000861u);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(static_cast<std::int16_t>(t[0].p1), c.target) << c.index;
      const auto text = of(0xb5000010u);
      ASSERT_EQ(text.size(), 1u);
      EXPECT_EQ(text[0].p1, 14);
      EXPECT_EQ(text[0].p2, 618 + c.stored);
    });
  }
}

// Custom white balance with all gains 0 reads the current gains once, keeps
// them and uses them from then on; other values send the override first.
TEST(CaptureSettings, WhiteBalance) {
  in_firmware([] {
    pref_set(pref_f::white_balance, 14);
    for (unsigned k = 0; k < 3; ++k) pref_set(pref_f::custom_wb_gains, 0, k);
    app_set_wb();
    app_set_wb();
    EXPECT_EQ(of(0xb6000868u).size(), 1u) << "read once";
    for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(pref_get(pref_f::custom_wb_gains, k), g_current_gains[k]);
    const auto sent = of(0xb6000866u);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].p1, 1);
    std::array<std::int16_t, 3> got{};
    std::memcpy(got.data(), sent[1].rec.data(), 6);
    EXPECT_EQ(got, g_current_gains);

    seen().clear();
    pref_set(pref_f::white_balance, 3);
    sys_status.wb_override = 5;
    app_set_wb();
    sys_status.wb_override = 0;
    app_set_wb();
    const auto wb = of(0xb6000864u);
    ASSERT_EQ(wb.size(), 2u);
    EXPECT_EQ(wb[0].p1, 5);
    EXPECT_EQ(wb[1].p1, 3);
  });
}

TEST(CaptureSettings, StabilisationBracketingAndByteSettings) {
  in_firmware([] {
    struct Eis {
      W mres, eis;
      int sent;  // -1: nothing
    } eis[] = {{26, 1, 0}, {25, 1, 0}, {27, 0, 0}, {2, 1, 1}, {2, 0, 0}, {2, 2, -1}};
    for (const Eis& e : eis) {
      seen().clear();
      pref_set(pref_f::mres, e.mres);
      pref_set(pref_f::eis_mode, e.eis);
      app_set_eis();
      const auto s = of(0xb60008d1u);
      if (e.sent < 0) {
        EXPECT_TRUE(s.empty()) << e.eis;
      } else {
        ASSERT_EQ(s.size(), 1u) << e.mres;
        EXPECT_EQ(s[0].p1, e.sent) << e.mres;
      }
    }
    struct Br {
      W value;
      std::array<std::int8_t, 6> rec;
    } br[] = {{0, {0, 0, 0, 0, 0, 0}}, {1, {3, 32, 0, -32, 0, 0}}, {2, {5, 64, 32, 0, -32, -64}}};
    for (const Br& b : br) {
      seen().clear();
      pref_set(pref_f::bracketing, b.value);
      app_set_bracketing();
      const auto s = of(0xb6000847u);
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].rec, b.rec) << b.value;
    }
    struct Byte {
      pref_field f;
      INT (*set)(void);
      std::uint32_t cmd;
      std::vector<VP_INT> by_value;
    } bytes[] = {{pref_f::sharpness, app_set_sharpness, 0xb600082au, {3, 5, 1}},
                 {pref_f::contrast, app_set_contrast, 0xb6000830u, {64, 88, 44}},
                 {pref_f::img_option_a, app_set_img_option_a, 0xb6000831u, {64, 68, 54}},
                 {pref_f::img_option_b, app_set_img_option_b, 0xb6000832u, {0, 5, 1}}};
    for (const Byte& b : bytes) {
      for (W v = 0; v <= 3; ++v) {
        seen().clear();
        pref_set(b.f, v);
        b.set();
        const auto s = of(b.cmd);
        if (v == 3) {
          EXPECT_TRUE(s.empty()) << std::hex << b.cmd << " past the table";
        } else {
          ASSERT_EQ(s.size(), 1u);
          EXPECT_EQ(s[0].p1, b.by_value[static_cast<std::size_t>(v)]) << std::hex << b.cmd;
        }
      }
    }
    // A line-in source leaves the image pipeline alone.
    seen().clear();
    sys_status.sensor_mode = 116;
    app_set_ae_bias(3);
    app_set_wb();
    app_set_eis();
    app_set_bracketing();
    app_set_sharpness();
    app_set_effect();
    EXPECT_TRUE(seen().empty());
  });
}

// The scene reaches the image manager inside the AE record it answered:
// flicker (byte 0), AE parameter (1), metering (2), the metering flag sent as
// 1 - value (3), the frame rate for the night scene (20) and ISO (21); the
// limits between stay as read. The icon by scene, night keep and application.
TEST(CaptureSettings, SceneAeRecord) {
  struct Case {
    UW app;
    W scene, auto_night, keep, capture_scene;
    UB detected;
    W video_system, mres;
    UB meter_flag;
    UB param, rate;  // rate 0x54: as read
    VP_INT bitmap;
    bool shown;
    UB wb_override;
    W scene_after;
  } cases[] = {
      {17, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0x54, 0x11c, true, 0, 0},
      {17, 2, 0, 0, 0, 0, 0, 2, 1, 2, 0x54, 0xbc, true, 0, 2},
      {16, 9, 0, 0, 0, 0, 0, 2, 7, 13, 0x54, 0xc0, true, 0, 9},
      {17, 1, 0, 0, 0, 0, 0, 1, 0, 0, 30, 0xb8, true, 0, 1},   // 29.97: 30
      {17, 1, 0, 0, 0, 0, 0, 0, 0, 0, 60, 0xb8, true, 0, 1},   // 60
      {17, 1, 0, 0, 0, 0, 1, 2, 0, 0, 25, 0xb8, true, 0, 1},   // 25
      {17, 4, 0, 12, 0, 0, 0, 2, 0, 0, 0x54, 0xb6, true, 5, 4}, // kept night scene: auto with its white balance
      {17, 4, 0, 13, 0, 0, 0, 2, 0, 0, 0x54, 0xba, true, 5, 4},
      {16, 3, 0, 11, 0, 0, 0, 2, 0, 3, 0x54, 0xbf, true, 0, 3},
      {17, 3, 1, 0, 0, 1, 0, 1, 0, 0, 30, 0xb8, true, 0, 1},   // night trigger: scene 1
      {17, 3, 1, 0, 0, 0, 0, 2, 0, 0, 0x54, 0x11c, true, 0, 0}, // no trigger: scene 0
      {20, 0, 0, 0, 8, 0, 0, 2, 0, 8, 0x54, 0xbd, true, 0, 0}, // photo capturer: capture scene
      {0, 5, 0, 12, 0, 0, 0, 2, 0, 0, 0x54, 0x11c, false, 5, 5},
      {17, 23, 0, 0, 0, 0, 0, 2, 0, 0, 0x54, 0x11c, true, 0, 23}, // off the table: automatic
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "app " << c.app << " scene " << c.scene << " keep " << c.keep);
    in_firmware([&c] {
      const UW app = app_cur_id;
      app_cur_id = c.app;
      pref_set(pref_f::scene, c.scene);
      pref_set(pref_f::night_auto_scene, c.auto_night);
      pref_set(pref_f::night_keep_scene, c.keep);
      pref_set(pref_f::capture_scene, c.capture_scene);
      pref_set(pref_f::video_system, c.video_system);
      pref_set(pref_f::mres, c.mres);
      pref_set(pref_f::flicker, 2);
      pref_set(pref_f::meter_mode, 1);
      pref_set(pref_f::iso, 6);
      sys_status.night_detected = c.detected;
      sys_status.ae_metering_flag = c.meter_flag;
      EXPECT_EQ(app_set_ae(), 0);
      app_cur_id = app;
      ASSERT_EQ(of(0xb6000859u).size(), 1u);
      ASSERT_EQ(ae_sent().size(), 1u);
      AeRec want{};
      for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(0x40 + i);
      want[0] = 2;
      want[1] = c.param;
      want[2] = 1;
      want[3] = c.meter_flag <= 1 ? static_cast<std::uint8_t>(1 - c.meter_flag) : 0;
      want[20] = c.rate;
      want[21] = 6;
      EXPECT_EQ(ae_sent()[0], want);
      VP_INT bitmap = -1;
      for (const Seen& x : of(0xb5000012u))
        if (x.p1 == 0x210) bitmap = x.p2;
      EXPECT_EQ(bitmap, c.bitmap);
      bool shown = false;
      for (const Seen& x : seen())
        if (std::strcmp(x.who, "graphics") == 0 && x.cmd == 0xb500000cu && x.p2 == 0x210) shown = true;
      EXPECT_EQ(shown, c.shown);
      EXPECT_EQ(sys_status.wb_override, c.wb_override);
      EXPECT_EQ(pref_get(pref_f::scene), c.scene_after);
    });
  }
}

// The AE record re-sent keeps the scene's parameter and frame rate as the
// image manager holds them; a line-in source sends nothing.
TEST(CaptureSettings, AeRecordResent) {
  in_firmware([] {
    pref_set(pref_f::flicker, 1);
    pref_set(pref_f::meter_mode, 2);
    pref_set(pref_f::iso, 3);
    sys_status.ae_metering_flag = 5;
    EXPECT_EQ(app_apply_ae_record(), 0);
    ASSERT_EQ(ae_sent().size(), 1u);
    AeRec want{};
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(0x40 + i);
    want[0] = 1;
    want[2] = 2;
    want[3] = 0;
    want[21] = 3;
    EXPECT_EQ(ae_sent()[0], want);
    seen().clear();
    sys_status.sensor_mode = 100;
    app_apply_ae_record();
    app_set_ae();
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(ae_sent().size(), 1u);
  });
}

// The resolution key walks the sensor's offered list: each resolution in
// the 60 Hz family, then the 50 Hz one, the single 120 fps entry in the
// 60 Hz family, then round again; a resolution not offered starts the list.
// With automatic flicker the image manager is asked to scan again.
TEST(CaptureSettings, ResolutionKeyCycle) {
  struct Step {
    W video_system, mres;
  };
  in_firmware([] {
    sensor_dev_board_init();
    ASSERT_EQ(sensor_dev_init_modes(), 0);
    ASSERT_EQ(app_res_menu.video_count, 9u);
    pref_set(pref_f::video_system, 0);
    pref_set(pref_f::mres, 2);
    pref_set(pref_f::flicker, 0);
    const Step want[] = {{1, 2}, {0, 7}, {1, 7}, {0, 8}, {1, 8}, {0, 12}, {1, 12}, {0, 25}, {0, 2}, {1, 2}};
    for (const Step& w : want) {
      seen().clear();
      EXPECT_EQ(app_next_video_resolution(), 0);
      EXPECT_EQ(pref_get(pref_f::video_system), w.video_system);
      EXPECT_EQ(pref_get(pref_f::mres), w.mres);
      EXPECT_EQ(pref_get(pref_f::mres_alt), w.mres);
      const auto scan = of(0xb6000887u);
      ASSERT_EQ(scan.size(), 1u);
      EXPECT_EQ(scan[0].p1, 1);
    }
    // The single entry in the 50 Hz family goes on to the first entry, not
    // past it; a resolution not offered starts the list; a fixed flicker
    // asks for no scan.
    pref_set(pref_f::video_system, 1);
    pref_set(pref_f::mres, 25);
    pref_set(pref_f::flicker, 2);
    seen().clear();
    app_next_video_resolution();
    EXPECT_EQ(pref_get(pref_f::mres), 2);
    EXPECT_EQ(pref_get(pref_f::video_system), 0);
    EXPECT_TRUE(of(0xb6000887u).empty());
    pref_set(pref_f::mres, 14);
    app_next_video_resolution();
    EXPECT_EQ(pref_get(pref_f::mres), 2);
    EXPECT_EQ(pref_get(pref_f::video_system), 0);
    fwh::drain_log();
    const std::string& log = fwh::console();
    EXPECT_NE(log.find("app_resolution_table[8]=25\r\n"), std::string::npos);
    EXPECT_EQ(log.find("app_resolution_table[0]=2"), log.rfind("app_resolution_table[0]=2")) << "printed once";
  });
}

// The photo size key: the next offered size, wrapping; its index and the
// size text follow.
TEST(CaptureSettings, PhotoSizeKeyCycle) {
  in_firmware([] {
    sensor_dev_board_init();
    ASSERT_EQ(sensor_dev_init_modes(), 0);
    struct Step {
      W from, to;
      UW width, height;
      const char16_t* text;
    } steps[] = {{1, 2, 1920, 1080, u"2M"}, {2, 3, 2304, 1296, u"3M"}, {3, 4, 2560, 1440, u"3.5M"},
                 {4, 1, 1280, 720, u"0.9M"}, {9, 1, 1280, 720, u"0.9M"}};
    for (const Step& st : steps) {
      SCOPED_TRACE(st.from);
      pref_set(pref_f::photo_size, st.from);
      still_sizes().clear();
      size_text().clear();
      EXPECT_EQ(app_next_photo_size(), 0);
      EXPECT_EQ(pref_get(pref_f::photo_size), st.to);
      EXPECT_EQ(sys_status.photo_size_index, static_cast<UW>(st.to - 1));
      EXPECT_EQ(still_sizes(), (std::vector<std::pair<UW, UW>>{{st.width, st.height}}));
      EXPECT_EQ(size_text(), std::u16string(st.text));
    }
  });
}

TEST(CaptureSettings, CaptureNumber) {
  in_firmware([] {
    const INT want[] = {1, 2, 3, 4, 5, 10, 20, 1, 1};
    for (W c = 0; c < 9; ++c) {
      pref_set(pref_f::continuous, c);
      EXPECT_EQ(app_get_capture_number(), want[c]) << c;
    }
  });
}

// The flash light by its setting: on and auto reach the image manager
// (0xb60008a1 with the mode) with their icon and the flash handler on
// timer 3, unless several pictures are taken per press; anything else
// switches it off and stores off.
TEST(CaptureSettings, FlashLight) {
  struct Case {
    W mode, continuous, bracketing;
    std::vector<VP_INT> sent;  // 0xb60008a1 values
    VP_INT bitmap;
    bool handler;
    W stored;
    const char* line;
  };
  const std::vector<Case> cases = {
      {2, 0, 0, {2}, 0x86, true, 2, "Flashlight mode is ON"},
      {1, 0, 0, {1}, 0x87, true, 1, "Flashlight mode is AUTO"},
      {2, 1, 0, {}, 0x88, false, 2, "Flashlight mode is OFF"},
      {1, 0, 2, {}, 0x88, false, 1, "Flashlight mode is OFF"},
      {0, 0, 0, {0}, 0x88, false, 0, "Flashlight mode is OFF"},
      {5, 0, 0, {0}, 0x88, false, 0, "Flashlight mode is OFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.continuous) + "/" + std::to_string(c.bracketing));
    fwh::Run r{};
    in_firmware([&] {
      app_timer_init();
      pref_set(pref_f::flash_light, c.mode);
      pref_set(pref_f::continuous, c.continuous);
      pref_set(pref_f::bracketing, c.bracketing);
      EXPECT_EQ(app_flashlight_set(), 0);
      std::vector<VP_INT> sent;
      for (const Seen& x : of(0xb60008a1u)) sent.push_back(x.p1);
      EXPECT_EQ(sent, c.sent);
      VP_INT bitmap = -1;
      for (const Seen& x : of(0xb5000012u))
        if (x.p1 == 0x2c) bitmap = x.p2;
      EXPECT_EQ(bitmap, c.bitmap);
      const auto& hs = app_timers[3].handlers;
      EXPECT_EQ(std::find(std::begin(hs), std::end(hs), app_flash_ready_tick) != std::end(hs), c.handler);
      EXPECT_EQ(pref_get(pref_f::flash_light), c.stored);
      fwh::drain_log();
      EXPECT_NE(fwh::console().find(std::string(c.line) + "\r\n"), std::string::npos);
    });
  }
}

// The menu keys' steps: exposure bias within 0-12 (a stored value above
// 12 counts as 12), white balance through its list with wrap-around; each
// shows its object, and the timer's tick hides it again.
TEST(CaptureSettings, BiasAndWhiteBalanceSteps) {
  struct Bias {
    W from;
    UW up;
    W to;
  } bias[] = {{6, 1, 7}, {12, 1, 12}, {0, 0, 0}, {1, 0, 0}, {20, 1, 12}, {20, 0, 11}};
  struct Wb {
    W from;
    UW next;
    W to;
  } wb[] = {{0, 1, 1}, {3, 1, 5}, {6, 1, 9}, {9, 1, 0}, {0, 0, 9}, {5, 0, 3}, {4, 1, 0}, {4, 0, 9}, {14, 1, 0}};
  in_firmware([&] {
    for (const Bias& b : bias) {
      SCOPED_TRACE(b.from);
      seen().clear();
      pref_set(pref_f::ae_bias, b.from);
      app_ae_bias_step(b.up);
      EXPECT_EQ(pref_get(pref_f::ae_bias), b.to);
      const auto shown = of(0xb500000cu);
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].p2, 14);
    }
    for (const Wb& w : wb) {
      SCOPED_TRACE(w.from);
      seen().clear();
      pref_set(pref_f::white_balance, w.from);
      app_wb_step(w.next);
      EXPECT_EQ(pref_get(pref_f::white_balance), w.to);
      const auto wbs = of(0xb6000864u);
      ASSERT_EQ(wbs.size(), 1u);
      EXPECT_EQ(wbs[0].p1, w.to);
      const auto text = of(0xb5000010u);
      ASSERT_EQ(text.size(), 1u);
      EXPECT_EQ(text[0].p1, 15);
      EXPECT_EQ(text[0].p2, 226 + w.to);
    }
    // One tick of each timer hides its object and ends its handler; with the
    // EV text held the bias step arms nothing.
    seen().clear();
    app_timer_tick(7);
    app_timer_tick(5);
    const auto hidden = of(0xb500000du);
    ASSERT_EQ(hidden.size(), 2u);
    EXPECT_EQ(hidden[0].p2, 14);
    EXPECT_EQ(hidden[1].p2, 15);
    seen().clear();
    app_timer_tick(7);
    app_timer_tick(5);
    EXPECT_TRUE(of(0xb500000du).empty()) << "the handlers ended";
    sys_status.ev_osd_hold = 1;
    app_ae_bias_step(1);
    seen().clear();
    app_timer_tick(7);
    EXPECT_TRUE(of(0xb500000du).empty()) << "held";
    sys_status.ev_osd_hold = 0;
  });
}

// Image option C by `img_mode_opt`, then the mode flags; the whole set in
// its order; nothing of it for a line-in source or in mode 4.
TEST(CaptureSettings, OptionCAndTheWholeSet) {
  in_firmware([] {
    for (W opt : {0, 1, 2, 3, 4}) {
      SCOPED_TRACE(opt);
      seen().clear();
      pref_set(pref_f::img_mode_opt, opt);
      app_set_img_option_c();
      const auto c = of(0xb6000879u);
      ASSERT_EQ(c.size(), opt <= 3 ? 1u : 0u);
      static constexpr std::array<std::array<std::int8_t, 6>, 4> kRecs{
          {{7, 0, 0, 0, 0, 0}, {7, 1, 1, 0, 0, 0}, {7, 3, 3, 0, 0, 0}, {4, 1, 1, 0, 0, 0}}};
      if (opt <= 3) {
        EXPECT_EQ(c[0].rec, kRecs[static_cast<std::size_t>(opt)]);
      }
      EXPECT_EQ(of(0xb6000857u).size(), 1u) << "the mode flags follow";
    }
    seen().clear();
    app_apply_image_settings();
    std::vector<std::uint32_t> img;
    for (const Seen& x : seen())
      if (std::strcmp(x.who, "image") == 0) img.push_back(x.cmd);
    // White balance, effect, contrast, sharpness, bracketing, stabilisation,
    // bias (the scene's AE record is still the placeholder's).
    const std::vector<std::uint32_t> order{0xb6000864u, 0xb6000833u, 0xb6000830u, 0xb600082au,
                                           0xb6000847u, 0xb60008d1u, 0xb6000861u};
    std::vector<std::uint32_t> got;
    for (std::uint32_t c : img)
      if (std::find(order.begin(), order.end(), c) != order.end()) got.push_back(c);
    EXPECT_EQ(got, order);
    for (auto [mode, sensor] : {std::pair<W, UB>{4, 2}, std::pair<W, UB>{1, 100}}) {
      seen().clear();
      pref_set(pref_f::mode, mode);
      sys_status.sensor_mode = sensor;
      app_apply_image_settings();
      app_set_img_option_c();
      EXPECT_TRUE(of(0xb6000864u).empty());
      EXPECT_TRUE(of(0xb6000879u).empty());
    }
  });
}

std::u16string g_388;
int size_text_hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb5000011u) {
    const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
    if (u->string_id == 388) g_388 = u->text;
  }
  return 0;
}

TEST(CaptureSettings, PhotoSizeText) {
  const std::pair<W, std::u16string> cases[] = {{1, u"0.9M"}, {2, u"2M"},     {3, u"3M"},     {4, u"3.5M"},  {5, u"16M"},
                                                {6, u"UNSET"}, {19, u"UNSET"}, {20, u"UNKOWN"}, {0, u"UNKOWN"}, {-1, u"UNKOWN"}};
  svc::in_firmware(
      [&] {
        for (const auto& [id, text] : cases) {
          SCOPED_TRACE(id);
          g_388.clear();
          pref_set(pref_f::photo_size, id);
          EXPECT_EQ(app_osd_show_photo_size(), 0);
          EXPECT_EQ(g_388, text);
        }
      },
      size_text_hook);
}

}  // namespace
