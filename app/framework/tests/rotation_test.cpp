// Rotation and flips, read where they arrive: the display layer switched
// around an LCD turn, the sensor's flip byte, the image manager's mode-flag
// record (the eight statistics-enable bytes it reads), the thumbnail frames
// the graphics class moves.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "app/app.h"
#include "app/pref.h"
#include "app/rotation.h"
#include "app/sys_status.h"
#include "fw_harness.h"
#include "mw/pending.h"
#include "mw_calls.h"
#include "mw_tap.h"
#include "sys/extdev.h"
#include "test_apps.h"

namespace {

struct Seen {
  const char* who;
  std::uint32_t cmd;
  VP_INT p1, p2;
  std::array<std::uint8_t, 8> rec;
  VP_INT id;  // graphics move and resize: {object, x or w, y or h}
  int a, b;
};
std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}
std::array<std::uint8_t, 8> g_state{};  // what 0xb6000885 reads back

int hook(const mw_pending_call_t* c, int* answer) {
  Seen s{c->who, c->cmd, c->p1, c->p2, {}, 0, 0, 0};
  if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb500000eu) {
    const auto* r = reinterpret_cast<const VP_INT*>(c->p2);
    s.id = r[0];
    s.a = *reinterpret_cast<const std::int16_t*>(r[1]);
    s.b = *reinterpret_cast<const std::int16_t*>(r[2]);
  } else if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb500000fu) {
    const auto* r = reinterpret_cast<const VP_INT*>(c->p2);
    s.id = r[0];
    s.a = *reinterpret_cast<const std::uint16_t*>(r[1]);
    s.b = *reinterpret_cast<const std::uint16_t*>(r[2]);
  }
  if (std::strcmp(c->who, "image") == 0) {
    if (c->cmd == 0xb6000885u) {
      std::memcpy(reinterpret_cast<void*>(c->p1), g_state.data(), g_state.size());
      *answer = 0;
      return 1;
    }
    if (c->cmd == 0xb6000857u) std::memcpy(s.rec.data(), reinterpret_cast<const void*>(c->p1), 8);
  }
  seen().push_back(s);
  return 0;
}

std::vector<Seen> of(const char* who, std::uint32_t cmd) {
  std::vector<Seen> v;
  for (const Seen& s : seen())
    if (std::strcmp(s.who, who) == 0 && s.cmd == cmd) v.push_back(s);
  return v;
}

fwh::Run in_firmware(const std::function<void()>& body) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [&] {
        pref_load();
        testapps::Installed apps;
        sensor_dev_board_init();
        seen().clear();
        g_state.fill(0xa5);
        mw_pending_set_hook(hook);
        mwtap::ClassTap<mwtap::Slot::display>::install(hook);
        mwtap::ClassTap<mwtap::Slot::graphics>::install(hook);
        mwtap::ClassTap<mwtap::Slot::image>::install(hook);
        app_switch_to(17);
        sys_status.sensor_mode = 2;
        sys_status.vout = 0;
        sys_status.lcd_flip_applied = 0xff;
        sys_status.sensor_flip_applied = 0xff;
        body();
        mwtap::ClassTap<mwtap::Slot::image>::remove();
        mwtap::ClassTap<mwtap::Slot::graphics>::remove();
        mwtap::ClassTap<mwtap::Slot::display>::remove();
        mw_pending_set_hook(nullptr);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

unsigned layer_offs() { return static_cast<unsigned>(of("display", 0xb700000cu).size()); }

// Rotation off the G-sensor: the sensor takes the flip asked for, the LCD
// the locked orientation; a second call with the same orientation
// reprograms nothing.
TEST(Rotation, SameOrientationTwiceReprogramsNothing) {
  in_firmware([] {
    pref_set(pref_f::gsensor_rotate_off, 1);
    pref_set(pref_f::rotation_lock, 0);
    EXPECT_EQ(app_rotate_video_osd(1), 0);
    EXPECT_EQ(pref_get(pref_f::rotation), 1);
    EXPECT_EQ(sys_status.lcd_flip_applied, 1);
    EXPECT_EQ(ov2710_get_byte_setting(), 1);
    EXPECT_EQ(layer_offs(), 2u) << "once for the LCD, once for the sensor";
    EXPECT_EQ(of("image", 0xb6000857u).size(), 1u);
    seen().clear();
    EXPECT_EQ(app_rotate_video_osd(1), 0);
    EXPECT_EQ(layer_offs(), 0u);
    EXPECT_TRUE(of("image", 0xb6000857u).empty());
  });
}

// With an external output the LCD is left alone (and reapplied once it is
// back), the sensor still follows.
TEST(Rotation, ExternalOutputLeavesTheLcdButFlipsTheSensor) {
  in_firmware([] {
    pref_set(pref_f::gsensor_rotate_off, 1);
    pref_set(pref_f::rotation_lock, 1);
    sys_status.vout = 2;
    app_rotate_video_osd(1);
    EXPECT_EQ(sys_status.lcd_flip_applied, 0xff);
    EXPECT_EQ(ov2710_get_byte_setting(), 1);
    EXPECT_EQ(layer_offs(), 1u);
    sys_status.vout = 0;
    seen().clear();
    app_lcd_flip_apply(0);
    EXPECT_EQ(sys_status.lcd_flip_applied, 0);
    EXPECT_EQ(layer_offs(), 1u);
  });
}

// Applications whose attributes forbid it never rotate; a pending G-sensor
// change waits while recording.
TEST(Rotation, RefusedByAttributesAndWhileRecording) {
  for (UW attr : {0x800u, 0x40000u}) {
    fwh::Run r = in_firmware([attr] {
      testapps::rec(17).attr |= attr;
      pref_set(pref_f::gsensor_rotate_off, 1);
      app_rotate_video_osd(1);
      EXPECT_EQ(sys_status.lcd_flip_applied, 0xff);
      EXPECT_EQ(layer_offs(), 0u);
      testapps::rec(17).attr &= ~attr;
    });
    EXPECT_NE(r.console.find("app_rotate_video_osd, busy rec to preview....."), std::string::npos);
  }
  fwh::Run r = in_firmware([] {
    pref_set(pref_f::gsensor_rotate_off, 0);
    sys_status.gsensor_rotated = 1;
    sys_status.rec_state = 3;
    app_rotate_video_osd(1);
    EXPECT_EQ(sys_status.gsensor_rotated, 1) << "kept for later";
    EXPECT_EQ(layer_offs(), 0u);
    sys_status.rec_state = 1;
    app_rotate_video_osd(1);
    EXPECT_EQ(sys_status.gsensor_rotated, 0);
    EXPECT_EQ(pref_get(pref_f::rotation), 1);
    EXPECT_EQ(ov2710_get_byte_setting(), 0) << "upside down: sensor flip 0";
  });
  EXPECT_NE(r.console.find("app_rotate_video_osd failed,recording..."), std::string::npos);
}

// A debounced G-sensor change by angle: upright (0) gives sensor flip 1 and
// rotation 0, upside down (2) flip 0 and rotation 1. Without a pending
// change only the LCD follows the preference; the sensor is not touched.
TEST(Rotation, GsensorAngleSetsSensorFlipAndRotation) {
  struct Case {
    UW flip;  // the caller's argument: 1 for angle 2, 0 for angle 0
    UB pending;
    W rotation_before;
    W rotation;
    int sensor_byte;  // -1: the sensor untouched
  };
  for (const Case c : {Case{0, 1, 1, 0, 1}, Case{1, 1, 0, 1, 0}, Case{0, 0, 1, 1, -1}, Case{1, 0, 0, 0, -1}}) {
    SCOPED_TRACE(testing::Message() << "flip " << c.flip << " pending " << int(c.pending));
    in_firmware([c] {
      pref_set(pref_f::gsensor_rotate_off, 0);
      pref_set(pref_f::rotation, c.rotation_before);
      sys_status.gsensor_rotated = c.pending;
      sys_status.rec_state = 1;
      sensor_dev_op7(0x55);
      app_rotate_video_osd(c.flip);
      EXPECT_EQ(pref_get(pref_f::rotation), c.rotation);
      EXPECT_EQ(sys_status.lcd_flip_applied, c.rotation);
      EXPECT_EQ(ov2710_get_byte_setting(), c.sensor_byte < 0 ? 0x55 : c.sensor_byte);
      EXPECT_EQ(sys_status.gsensor_rotated, 0);
    });
  }
}

// The mode flags go to the image manager as the eight bytes it reads: the
// four flags, then what it answered for the rest.
TEST(Rotation, ImageModeFlagsRecord) {
  struct Case {
    W wb, opt, mode;
    UB sensor_mode;
    bool apply;
    std::array<std::uint8_t, 4> want;
  } cases[] = {
      {0, 0, 0, 2, true, {1, 1, 0, 1}},  {14, 1, 0, 2, true, {1, 0, 1, 1}}, {3, 2, 1, 2, false, {0, 0, 0, 0}},
      {3, 2, 4, 2, true, {}},            {3, 2, 0, 100, true, {}},
  };
  for (const Case& c : cases) {
    in_firmware([&c] {
      pref_set(pref_f::white_balance, c.wb);
      pref_set(pref_f::img_mode_opt, c.opt);
      pref_set(pref_f::mode, c.mode);
      sys_status.sensor_mode = c.sensor_mode;
      EXPECT_EQ(c.apply ? app_img_apply_mode_flags() : app_img_clear_mode_flags(), 0);
      const auto w = of("image", 0xb6000857u);
      if (c.mode == 4 || c.sensor_mode >= 100) {
        EXPECT_TRUE(w.empty());
        return;
      }
      ASSERT_EQ(w.size(), 1u);
      const std::array<std::uint8_t, 8> want{c.want[0], c.want[1], c.want[2], c.want[3], 0xa5, 0xa5, 0xa5, 0xa5};
      EXPECT_EQ(w[0].rec, want);
    });
  }
}

// Thumbnail frames on an external output: objects 0x5d-0x62 moved and sized
// to the row of the output mode, their labels 0x7b-0x80 20 right, 40 down.
TEST(Rotation, ThumbnailFramesByOutputMode) {
  in_firmware([] {
    sys_status.vout = 2;
    sys_status.vout_mode_cur = 7;
    EXPECT_EQ(app_thumb_gui_place_frames(), 0);
    const auto moves = of("graphics", 0xb500000eu);
    const auto sizes = of("graphics", 0xb500000fu);
    ASSERT_EQ(moves.size(), 12u);
    ASSERT_EQ(sizes.size(), 6u);
    // Row 6: the first and the last frame.
    EXPECT_EQ(moves[0].id, 0x5d);
    EXPECT_EQ(moves[0].a, 28);
    EXPECT_EQ(moves[0].b, 85);
    EXPECT_EQ(moves[1].id, 0x7b);
    EXPECT_EQ(moves[1].a, 48);
    EXPECT_EQ(moves[1].b, 125);
    EXPECT_EQ(sizes[0].id, 0x5d);
    EXPECT_EQ(sizes[0].a, 176);
    EXPECT_EQ(sizes[0].b, 136);
    EXPECT_EQ(moves[10].id, 0x62);
    EXPECT_EQ(moves[10].a, 418);
    EXPECT_EQ(moves[10].b, 258);
    EXPECT_EQ(moves[11].id, 0x80);
    EXPECT_EQ(sizes[5].id, 0x62);
    seen().clear();
    sys_status.vout = 0;
    app_thumb_gui_place_frames();
    sys_status.vout = 2;
    sys_status.vout_mode_cur = 3;
    app_thumb_gui_place_frames();
    EXPECT_TRUE(seen().empty()) << "LCD and modes without a row place nothing";
  });
}

}  // namespace
