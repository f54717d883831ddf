/*
 * Turns the picture on the LCD and at the sensor, switches the image mode flags and lays out the
 * thumbnail frames. The two flip helpers compare the wanted value with the one last applied in
 * sys_status, so a repeat doesn't blank the display. app_rotate_video_osd works out both values
 * from the G-sensor's flip or the rotation settings and calls the helpers. A new sensor flip also
 * applies the sensor mode and the mode flags again.
 */
#include "app/rotation.h"

#include <array>
#include <cstdint>

#include "app/app.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "sys/extdev.h"
#include "sys/printk.h"

namespace {

constexpr UW kNoRotateAttr = 0x40800u;
constexpr UW kSensorSettleMs = 150;
constexpr UB kNone = 0xff;

bool sensor_mode_in_use() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }

// The LCD flip, the layer enabled again either unless there is no output
// (reenable_checked) or always.
void lcd_flip(UW value, bool reenable_checked) {
  // With vout non-zero the panel is left alone, and the mark becomes a value that neither flip 0
  // nor 1 equals, so the flip is written again once vout is back to 0.
  if (sys_status.vout != 0) {
    sys_status.lcd_flip_applied = kNone;
    return;
  }
  if (value == sys_status.lcd_flip_applied) return;
  sys_status.lcd_flip_applied = static_cast<UB>(value);
  AMP_disp_cmd_c(1);
  lcd_set_rotate(0, static_cast<int>(value));
  if (!reenable_checked || sys_status.vout != 0xff) AMP_disp_enable_layer(1);
}

void sensor_flip(UW value, bool reenable_checked) {
  // Without a sensor mode in use the value isn't noted either, so the same request still works
  // later.
  if (!sensor_mode_in_use() || value == sys_status.sensor_flip_applied) return;
  sys_status.sensor_flip_applied = static_cast<UB>(value);
  AMP_disp_cmd_c(1);
  sensor_dev_op7(static_cast<int>(value));
  VP_INT param = 0;
  AMP_rec_get_param_8014(&param);
  // The sensor mode and flags follow the flip, then comes the wait, and only then is the layer
  // shown again, which keeps the change out of sight.
  app_apply_sensor_mode();
  app_img_apply_mode_flags();
  dly_tsk(kSensorSettleMs);
  if (!reenable_checked || sys_status.vout != 0xff) AMP_disp_enable_layer(1);
}

// The image manager reads eight bytes of statistics enables; the mode flags
// are the first four.
INT write_mode_flags(std::array<std::uint8_t, 4> flags) {
  if (!sensor_mode_in_use() || pref_get(pref_f::mode) == 4) return 0;
  std::array<std::uint8_t, 8> rec{};
  // Called before the flags go in, so that bytes 4 to 7 are passed on as this call left them.
  AMP_img_cmd_885(reinterpret_cast<VP_INT>(rec.data()));
  for (std::size_t i = 0; i < flags.size(); ++i) rec[i] = flags[i];
  AMP_img_cmd_857(reinterpret_cast<VP_INT>(rec.data()));
  return 0;
}

struct Rect {
  std::uint16_t x, y, w, h;
};
using Row = std::array<Rect, 6>;
constexpr Row kRow2{{{37, 82, 179, 152}, {227, 82, 179, 152}, {417, 82, 179, 152},
                     {37, 250, 179, 152}, {227, 250, 179, 152}, {417, 250, 179, 152}}};
constexpr Row kRow4{{{46, 83, 176, 132}, {232, 83, 176, 132}, {419, 83, 176, 132},
                     {46, 249, 176, 132}, {232, 249, 176, 132}, {419, 249, 176, 132}}};
constexpr Row kRow6{{{28, 85, 176, 136}, {223, 85, 176, 136}, {418, 85, 176, 136},
                     {28, 258, 176, 136}, {223, 258, 176, 136}, {418, 258, 176, 136}}};

}  // namespace

INT app_lcd_flip_apply(UW value) {
  lcd_flip(value, true);
  return 0;
}

INT app_sensor_flip_apply(UW value) {
  sensor_flip(value, true);
  return 0;
}

INT app_rotate_video_osd(UW flip) {
  printk("app_rotate_video_osd=%d,id=%d", static_cast<int>(flip), static_cast<int>(app_cur_id));
  const app_info_t* cur = app_lookup(app_cur_id);
  if (cur != nullptr && (cur->attr & kNoRotateAttr) != 0) {
    printk("app_rotate_video_osd, busy rec to preview.....");
    return 0;
  }
  UW sensor = flip;
  if (pref_get(pref_f::gsensor_rotate_off) == 0) {
    if (sys_status.gsensor_rotated == 0) {
      lcd_flip(static_cast<UW>(pref_get(pref_f::rotation)), false);
      return 0;
    }
    // gsensor_rotated stays 1 here, so a later call can still carry out the turn.
    if (sys_status.rec_state == 2 || sys_status.rec_state == 3) {
      printk("app_rotate_video_osd failed,recording...");
      return 0;
    }
    // The G-sensor's angle: 0 upright, 2 (flip 1) upside down.
    const bool upright = flip == 0;
    // The two flips are opposites: flip 0 gives sensor 1 and rotation 0, flip 1 gives sensor 0 and
    // rotation 1.
    sensor = upright ? 1 : 0;
    pref_set(pref_f::rotation, upright ? 0 : 1);
  } else {
    // With the G-sensor switched off, rotation is the inverse of rotation_lock, so a lock of 1
    // gives 0. The sensor takes flip itself.
    pref_set(pref_f::rotation, pref_get(pref_f::rotation_lock) == 0 ? 1 : 0);
  }
  lcd_flip(static_cast<UW>(pref_get(pref_f::rotation)), false);
  sensor_flip(sensor, false);
  sys_status.gsensor_rotated = 0;
  printk("app_rotate_video_osd done");
  return 0;
}

INT app_img_apply_mode_flags(void) {
  return write_mode_flags({1, static_cast<std::uint8_t>(pref_get(pref_f::white_balance) != 14 ? 1 : 0),
                           static_cast<std::uint8_t>(pref_get(pref_f::img_mode_opt) != 0 ? 1 : 0), 1});
}

INT app_img_clear_mode_flags(void) { return write_mode_flags({0, 0, 0, 0}); }

INT app_thumb_gui_place_frames(void) {
  if (sys_status.vout == 0) return 0;
  const Row* row = nullptr;
  switch (sys_status.vout_mode_cur) {
    case 1: case 7: row = &kRow6; break;
    case 2: case 5: row = &kRow2; break;
    case 4: case 6: row = &kRow4; break;
    default: return 0;
  }
  for (std::size_t i = 0; i < row->size(); ++i) {
    const Rect& r = (*row)[i];
    // Frames are objects 0x5d to 0x62, each with a second object from 0x7b on. For i = 3 in kRow2,
    // 0x60 goes to (37, 250) and 0x7e to (57, 290).
    const VP_INT id = static_cast<VP_INT>(0x5d + i);
    const std::int16_t x = static_cast<std::int16_t>(r.x), y = static_cast<std::int16_t>(r.y);
    const std::int16_t lx = static_cast<std::int16_t>(r.x + 20), ly = static_cast<std::int16_t>(r.y + 40);
    AMP_gobj_move(id, &x, &y);
    AMP_gobj_move(static_cast<VP_INT>(0x7b + i), &lx, &ly);
    AMP_gobj_resize(id, &r.w, &r.h);
  }
  return 0;
}
