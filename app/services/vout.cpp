/*
 * Chooses which output carries the picture (vout 0 the LCD, 1 a TV, 2 HDMI) and in which display
 * mode, and keeps the picture windows, the OSD layout and the backlight in step with it. A full
 * change detects the output from the plug flags, derives a mode from the recording resolution and
 * the sensor mode, narrows it to what the output takes and configures the display. The steps hand
 * their results on through sys_status, so detection comes before selection. The mode variables
 * must match the TV system before modes are computed or compared, and g_layout remembers the last
 * configuration so that an unchanged request costs nothing.
 */
#include "app/vout.h"

#include <array>
#include <cstdint>

#include "app/app.h"
#include "app/capture.h"
#include "app/gui_hooks.h"
#include "app/hmsg.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "mw/disp_gobj.h"
#include "sys/board_start.h"
#include "sys/bootopt.h"
#include "sys/bsp.h"
#include "sys/extdev.h"
#include "sys/hmi.h"
#include "sys/printk.h"

// Mode numbers for a tv_type other than 1; app_vout_init_mode_vars swaps the whole set, so code
// compares against these variables and not against literal numbers.
UW vout_1080p = 0, vout_1080i = 3, vout_1080p_half = 12, vout_720p = 1, vout_480p = 2, vout_sd = 5;
// The panel's 320 x 240 mode.
UW vout_lcd = 0x26;
UW vout_tv = kVoutNoMode;

namespace {

// How the current output was found: 0 none yet, 1 HDMI, 2 TV by cp, 3 TV by
// cs, 4 LCD.
UW g_detect = 0;
// The layout record the display was last configured with.
struct Layout {
  // All ones equals no real output or sub-kind, so the first layout change is never taken for an
  // unchanged one.
  UW sub_kind = 0xffffffffu;
  UW output = 0xffffffffu;
};
Layout g_layout;
UW g_gui_layout_flag = 1;

constexpr UW kHdmiFirstWaitMs = 700;
constexpr UW kBacklightDelayMs = 500;

bool lcd_off_option() { return bootopt_has("lcd", "off") != 0; }

// The capabilities are a bit mask indexed by mode number: with only bit 5 set, mode 5 alone is
// accepted. The range test keeps the shift defined for larger numbers.
bool hdmi_accepts(UW mode) { return mode < 32 && (sys_status.hdmi_caps >> mode) & 1u; }

// The setting is recorded as off even in display power state 2, when the board indicator itself is
// left alone.
void backlight_off_for_external() {
  if (lcd_off_option()) return;
  sys_status.lcd_backlight = 0;
  if (sys_status.display_power_state != 2) bsp_set_indicator(8, 0);
}

int configure(UW output, UW mode, UW kind, UW sub_kind) {
  return AMP_disp_vout_config(static_cast<VP_INT>(output), static_cast<VP_INT>(mode), static_cast<VP_INT>(kind),
                              static_cast<VP_INT>(sub_kind));
}

// The LCD's own flag is not consulted: falling back to the LCD still counts as nothing plugged.
bool nothing_plugged() {
  return !sys_status.cs_plugin_flag && !sys_status.hdmi_plugin_flag && !sys_status.cp_plugin_flag &&
         !sys_status.ext_plugin_flag;
}

// The applications that cannot run without a screen, and what they get.
bool no_vout_check(bool also_alt_set_key) {
  if (!lcd_off_option() || !nothing_plugged()) return false;
  printk("No vout!!!");
  const UW id = app_cur_id;
  switch (id) {
    case 27: case 22: case 21: case 23: case 24: case 56: case 3: case 4:
      printk("app_id=%d, No vout. exit to preview", static_cast<int>(id));
      hmi_send_msg(0xfffe0015u);
      return true;
    case 11: case 12: case 14: case 15:
      printk("app_id=%d, No vout. send set key", static_cast<int>(id));
      hmi_send_msg(0xfffe0011u);
      // Only app_vout_check_no_vout asks for this second key; app_vout_apply_mode sends the first
      // one alone.
      if (also_alt_set_key) hmi_send_msg(0xfffea011u);
      return true;
    default: return false;
  }
}

// The display windows of the picture: four keys (any kind, the window id as
// the mode, any extra): ids 2 and 5 take the 480-line rectangle, 4 and 6 the
// 576-line one.
constexpr std::array<disp_key_t, 4> kWindows{{{DISP_KEY_ANY_KIND, 2, 0, DISP_KEY_ANY_EXTRA},
                                             {DISP_KEY_ANY_KIND, 5, 0, DISP_KEY_ANY_EXTRA},
                                             {DISP_KEY_ANY_KIND, 4, 0, DISP_KEY_ANY_EXTRA},
                                             {DISP_KEY_ANY_KIND, 6, 0, DISP_KEY_ANY_EXTRA}}};
// The display's rectangle: four signed 16-bit values x, y, w, h.
using Rect = std::array<std::int16_t, 4>;
struct WindowRow {
  Rect r480, r576;
};

// The display takes a key by address; the table has static storage, so the pointer stays valid
// after the call.
VP_INT window_key(std::size_t i) { return reinterpret_cast<VP_INT>(&kWindows[i]); }

// The rectangles of the resolutions shown in a window; null for the others.
const WindowRow* window_row(UW mres) {
  // Static, because callers receive pointers to these rows. The y offsets centre the picture in
  // 480 or 576 lines: 240 lines start at (480 - 240) / 2 = 120 or (576 - 240) / 2 = 168.
  static constexpr WindowRow kFull{{0, 0, 720, 480}, {0, 48, 720, 480}};
  static constexpr WindowRow k640{{40, 0, 640, 480}, {40, 48, 640, 480}};
  static constexpr WindowRow kCif{{180, 120, 352, 240}, {180, 144, 352, 288}};
  static constexpr WindowRow kQvga{{200, 120, 320, 240}, {200, 168, 320, 240}};
  switch (mres) {
    case 12: case 13: return &kFull;
    case 14: return &k640;
    case 11: case 23: return &kCif;
    case 15: case 25: case 26: case 27: return &kQvga;
    default: return nullptr;
  }
}

// Each resolution's picture class: 8 1920 wide, 7 1440, 6 720-line, 5
// 848x480, 4 720x480, 3 640x480, 2 352 wide, 1 320x240; above 5 is HD.
constexpr std::array<UB, 28> kPictureClass{0, 8, 8, 8, 7, 7, 7, 6, 6, 4, 4, 2, 5, 5,
                                           3, 1, 8, 8, 7, 7, 6, 4, 4, 2, 2, 1, 1, 1};
// Numbers past the table fall into class 0, below every real class: a change from 2 to 28 goes
// from 8 to 0 and is handled as a step down.
UW picture_class(UW mres) { return mres < kPictureClass.size() ? kPictureClass[mres] : 0; }

}  // namespace

// Goes through all four windows whatever the resolution or sensor mode, unlike the removal in
// app_vout_apply_window_cfg.
void app_vout_windows_osd_remove(void) {
  for (std::size_t i = 0; i < kWindows.size(); ++i) AMP_disp_cmd_25(window_key(i));
}

INT app_vout_setup_windows(void) {
  const W mres = pref_get(pref_f::mres);
  const WindowRow* row = window_row(static_cast<UW>(mres));
  // A resolution without rectangles must not keep those of the previous one, so it takes the
  // removal path.
  if (row == nullptr) return app_vout_apply_window_cfg();
  for (std::size_t i = 0; i < kWindows.size(); ++i) {
    // The display evens the caller's rectangle in place: each gets a copy.
    Rect r = i < 2 ? row->r480 : row->r576;
    AMP_disp_cmd_11_1_0(window_key(i), 0, reinterpret_cast<VP_INT>(r.data()));
  }
  return 0;
}

// Removes windows by sensor mode: all four for 1 to 19, only ids 5 and 6 for 100 to 131.
// Resolution 23 keeps its windows in the second range, and any other sensor mode, such as 0,
// changes nothing.
INT app_vout_apply_window_cfg(void) {
  const UW sm = sys_status.sensor_mode;
  if (sm >= 1 && sm <= 19) {
    for (std::size_t i = 0; i < kWindows.size(); ++i) AMP_disp_cmd_12_1_0(window_key(i));
  } else if (sm >= 100 && sm <= 131 && pref_get(pref_f::mres) != 23) {
    AMP_disp_cmd_12_1_0(window_key(1));
    AMP_disp_cmd_12_1_0(window_key(3));
  }
  return 0;
}

// The order depends on the direction. A step down (2 to 15, class 8 to 1) sets windows and output
// before the sensor; a step up or within a class below HD does the sensor first. All of it happens
// between switching the layer off and on.
INT app_vout_resolution_changed(UW old_mres, UW new_mres) {
  const UW from = picture_class(old_mres), to = picture_class(new_mres);
  const auto sensor_and_scene = [] {
    app_apply_sensor_mode();
    if (pref_get(pref_f::scene) == 1) app_set_ae();
  };
  app_disp_layer_off();
  if (from > 5 && to > 5) {
    // The detour through 480p makes the stored mode differ from the final one. From 2 to 5 both
    // resolutions want vout_1080p_half, and on a sink accepting it the later call would otherwise
    // return early without reconfiguring.
    app_vout_change_gui_layout(vout_480p);
    sensor_and_scene();
    app_vout_change_apply();
  } else if (to < from) {
    app_vout_setup_windows();
    app_vout_change_apply();
    sensor_and_scene();
  } else {
    sensor_and_scene();
    app_vout_setup_windows();
    app_vout_change_apply();
  }
  // Class 7 has no rectangles, so this repeat call ends in the removal path.
  if (sys_status.disp_variant == 6 && to == 7) app_vout_setup_windows();
  app_disp_layer_on();
  return 0;
}

// The layouts the recorders give no digital zoom: the four HD display modes,
// where the preview is the recording's whole picture; the LCD and the SD
// and 480p modes keep it.
void app_vout_layout_ids(UB out[4]) {
  // Read at call time: 0, 3, 12, 1, or 9, 8, 11, 7 with tv_type 1. A caller that keeps the result
  // must ask again after the TV system changes.
  const std::array<UW, 4> hd{vout_1080p, vout_1080i, vout_1080p_half, vout_720p};
  for (std::size_t i = 0; i < hd.size(); ++i) out[i] = static_cast<UB>(hd[i]);
}

INT app_vout_init_mode_vars(void) {
  const bool pal = pref_get(pref_f::tv_type) == 1;
  vout_1080p = pal ? 9 : 0;
  vout_1080i = pal ? 8 : 3;
  vout_1080p_half = pal ? 11 : 12;
  vout_720p = pal ? 7 : 1;
  vout_480p = pal ? 4 : 2;
  vout_sd = pal ? 6 : 5;
  const W mode = pref_get(pref_f::mode);
  if (pal && mode != 2 && mode != 3 && sys_status.sd_layout != 1) app_vout_setup_windows();
  return 0;
}

// Priority is HDMI, then cp, then cs or an external device of kind 3, then the LCD. A failed HDMI
// check falls through to the later tests in the same call, so a restored plug flag takes effect at
// once.
INT app_vout_detect(void) {
  if (sys_status.hdmi_plugin_flag == 1) {
    // Only the first detection after start waits before asking the sink.
    if (g_detect == 0) dly_tsk(kHdmiFirstWaitMs);
    UW caps = 0;
    const int r = AMP_disp_hdmi_check(reinterpret_cast<VP_INT>(&caps));
    sys_status.hdmi_caps = caps;
    // Any answer other than 0, 1 or -1 still counts as a present sink but leaves hdmi_kind as it
    // was.
    if (r == 0) sys_status.hdmi_kind = 1;
    else if (r == 1) sys_status.hdmi_kind = 2;
    if (r == -1) {
      // The sink is gone: back to the output it replaced.
      sys_status.hdmi_plugin_flag = 0;
      if (g_detect == 2) sys_status.cp_plugin_flag = 1;
      else if (g_detect == 3) sys_status.cs_plugin_flag = 1;
      else if (g_detect == 4) sys_status.lcd_plugin_flag = 1;
    } else if (sys_status.hdmi_plugin_flag == 1) {
      sys_status.vout = 2;
      sys_status.out_kind = 2;
      sys_status.out_kind2 = 0;
      g_detect = 1;
      backlight_off_for_external();
      return 0;
    }
  }
  if (sys_status.cp_plugin_flag == 1) {
    sys_status.vout = 1;
    sys_status.out_kind = 2;
    sys_status.out_kind2 = 1;
    g_detect = 2;
    backlight_off_for_external();
  } else if (sys_status.cs_plugin_flag == 1 || (sys_status.ext_plugin_flag == 1 && sys_status.ext_plugin_kind == 3)) {
    sys_status.vout = 1;
    sys_status.out_kind = 1;
    sys_status.out_kind2 = 0;
    g_detect = 3;
    backlight_off_for_external();
  } else {
    sys_status.vout = 0;
    sys_status.out_kind = static_cast<UB>(kVoutLcdKind);
    sys_status.out_kind2 = 0;
    g_detect = 4;
    sys_status.lcd_plugin_flag = 1;
    if (sys_status.lcd_backlight_hold == 1) backlight_off_for_external();
  }
  return 0;
}

// Sensor modes 11 and 12 override the resolution. Resolutions the table does not settle, such as
// 24 and 28, are decided by the sensor mode: 28 gives vout_1080p with sensor mode 7 and vout_720p
// with 8.
UW app_vout_calc_modes(void) {
  const UW sm = sys_status.sensor_mode;
  if (sm == 11 || sm == 12) return vout_sd;
  switch (static_cast<UW>(pref_get(pref_f::mres))) {
    case 1: case 4: case 16: return vout_1080p;
    case 2: case 5: return vout_1080p_half;
    case 3: case 6: case 18: return vout_1080i;
    case 7: case 8: return vout_720p;
    case 9: case 20: case 21: return vout_480p;
    case 23: return sm == 100 || sm == 116 ? vout_480p : vout_sd;
    case 0: case 10: case 11: case 12: case 13: case 14: case 15: case 17: case 19: case 22: case 25: case 26:
    case 27:
      return vout_sd;
    default: break;
  }
  switch (sm) {
    case 1: case 2: case 6: case 7: return vout_1080p;
    case 3: case 4: case 8: return vout_720p;
    default: return vout_sd;
  }
}

// Besides returning the narrowed mode, this sets out_kind for TV and HDMI (2 for HD and 480p, 1
// for SD), which the display configuration then uses. It relies on vout and out_kind2 from
// detection.
UW app_vout_select_mode(UW m) {
  switch (sys_status.vout) {
    case 0: return vout_lcd;
    case 1:
      if (m == vout_1080p || m == vout_1080p_half) m = vout_1080i;
      if (sys_status.out_kind2 == 1 && m != vout_sd) {
        sys_status.out_kind = 2;
        return m;
      }
      sys_status.out_kind = 1;
      return sys_status.out_kind2 == 0 ? vout_sd : m;
    case 2:
      // Each refusal drops to the next test, so one pass walks the whole chain. With bits 2 and 5
      // set, a request for mode 1 fails at 720p and stops at 480p, mode 2. Full-rate 1080p drops
      // to 1080i, not to the half rate.
      if (m == vout_1080p && !hdmi_accepts(m)) m = vout_1080i;
      if (m == vout_1080p_half && !hdmi_accepts(m)) {
        printk("vout_1080p_half to vout_1080i");
        m = vout_1080i;
      }
      if (m == vout_1080i && !hdmi_accepts(m)) m = vout_720p;
      if (m == vout_720p && !hdmi_accepts(m)) m = vout_480p;
      if (m == vout_480p && !hdmi_accepts(m)) m = vout_sd;
      if (m != vout_sd) {
        sys_status.out_kind = 2;
        return m;
      }
      if (!hdmi_accepts(m)) {
        printk("HDMI capability does not meet requirement, use LCD");
        return vout_lcd;
      }
      sys_status.out_kind = 1;
      return m;
    default: return m;
  }
}

// Callers pass the mode before narrowing, so a 1080p recording clears sd_layout even on the LCD.
// For the low modes the resolution decides: on HDMI in mode 5, resolution 2 gives 0 and resolution
// 9 gives 1.
INT app_vout_update_hd_flag(UW m) {
  if (m != vout_lcd && m != vout_sd && m != vout_480p && m != vout_tv) {
    sys_status.sd_layout = 0;
    return 0;
  }
  const W mres = pref_get(pref_f::mres);
  const bool hd_out = sys_status.vout == 2 || (sys_status.vout == 1 && sys_status.out_kind2 == 1);
  sys_status.sd_layout = hd_out && mres >= 1 && mres <= 8 ? 0 : 1;
  return 0;
}

// A first flag of 3 defers to the second one. Flags {3, 1, 0} with an external output give 0x10000
// + 2 = 0x10002.
INT app_vout_apply_pref_flags(void) {
  const UB first = sys_status.vout_pref_flags[0];
  const UB chosen = first == 3 ? sys_status.vout_pref_flags[1] : first;
  UW flags = chosen != 0 ? 0x10000u : 0u;
  if (sys_status.vout_pref_flags[2] == 1) flags += 1;
  else if (sys_status.vout != 0) flags += 2;
  return mw_display_cmd(0xb700002cu, 0, static_cast<VP_INT>(flags));
}

INT app_vout_change_gui_layout(UW m) {
  // The request is compared with the mode chosen last time, after narrowing. A 1080p request on
  // the LCD therefore never matches the stored 0x26 and configures again.
  if (m == sys_status.vout_mode_cur && g_layout.sub_kind == sys_status.out_kind2 && g_layout.output == sys_status.vout)
    return 0;
  sys_status.vout_mode_req = static_cast<UB>(m);
  m = app_vout_select_mode(m);
  sys_status.vout_mode_cur = static_cast<UB>(m);
  int r = 0;
  const bool external = sys_status.vout != 0;
  if (external && (m == vout_tv || m == vout_lcd)) {
    // Output 0 is recorded while vout stays external, so the next call cannot match and tries the
    // external output again.
    g_layout = {0, 0};
    r = configure(0, m, kVoutLcdKind, 0);
  } else {
    g_layout = {sys_status.out_kind2, sys_status.vout};
    if (!app_find_busy1()) AMP_img_cmd_8a4();
    if (sys_status.vout == 0xff) return 0;
    if (sys_status.vout == 2 && m == vout_1080i) {
      // 1080i over HDMI passes through the LCD mode first; only the result of the second
      // configuration is kept.
      configure(0, vout_lcd, kVoutLcdKind, 0);
      r = configure(2, m, sys_status.out_kind, 0);
    } else {
      r = configure(sys_status.vout, m, sys_status.vout == 0 ? kVoutLcdKind : sys_status.out_kind,
                    sys_status.out_kind2);
    }
  }
  app_vout_apply_pref_flags();
  // A failed configuration returns before the layout flag changes, so the GUI keeps its previous
  // layout.
  if (r < 0) return r;
  const bool lcd = sys_status.vout == 0 || m == vout_lcd;
  if (lcd) {
    lcd_set_rotate(0, static_cast<int>(pref_get(pref_f::rotation)));
    lcd_set_brightness(0, sys_status.lcd_brightness_cur[0]);
    lcd_set_param2(0, sys_status.lcd_brightness_cur[1]);
    lcd_set_param3(0, sys_status.lcd_brightness_cur[2]);
  }
  printk("Change Vout0 GUI layout");
  g_gui_layout_flag = lcd ? 1 : 0;
  app_vout_show_gui_layout();
  return r;
}

INT app_vout_show_gui_layout(void) {
  app_gui_set_widget_layout_flag(g_gui_layout_flag);
  // The OSD of vout 0 shows the LCD's layout (0) or the TV's (1).
  return AMP_gobj_cmd_b(g_gui_layout_flag != 0 ? 0 : 1) < 0 ? -1 : 0;
}

UW app_vout_get_mode_id(void) { return app_vout_calc_modes(); }

UW app_vout_gui_layout_flag(void) { return g_gui_layout_flag; }

INT app_vout_check_no_vout(void) { return no_vout_check(true) ? 1 : 0; }

// sd_layout is settled before the display is configured. A result of 1 means that an application
// was sent a key for lack of a screen; it is not an error.
INT app_vout_apply_mode(UW m) {
  AMP_img_cmd_8a4();
  app_vout_update_hd_flag(m);
  app_vout_change_gui_layout(m);
  return no_vout_check(false) ? 1 : 0;
}

INT app_vout_change(UW flag) {
  app_vout_detect();
  UW m = app_vout_calc_modes();
  // Called for its effect on out_kind, not for the mode. Detection has just set 2 for HDMI; on an
  // SD-only sink with an unchanged mode the layout change returns early, and this call alone puts
  // it back to 1.
  UW sel = app_vout_select_mode(m);
  if (flag == 1) sel = app_vout_select_mode(sel);
  (void)sel;
  return app_vout_apply_mode(m);
}

INT app_vout_post_change(UW plugged) { return hmi_send_msg(plugged == 1 ? 0x0012000au : 0x0012000bu); }

// A sink plugged or pulled after power-on reaches the framework as the plug
// messages, which re-detect the output.
INT app_vout_register_cb(void) { return bsp_vout_jack_register(app_vout_post_change) < 0 ? -1 : 0; }

// With vout 0xff the layer stays off and the call still reports success.
INT app_disp_layer_on(void) { return sys_status.vout == 0xff ? 0 : AMP_disp_enable_layer(1); }
INT app_disp_layer_off(void) { return AMP_disp_cmd_c(1); }

INT app_lcd_backlight_set(UW on) {
  if (lcd_off_option()) return 0;
  sys_status.lcd_backlight = on ? 1 : 0;
  if (sys_status.display_power_state != 2) bsp_set_indicator(8, sys_status.lcd_backlight);
  return 0;
}

// Blocks the calling task for 500 ms before lighting the panel; an external output or a held
// backlight returns at once.
INT app_lcd_backlight_on_delayed(void) {
  if (sys_status.vout != 0 || sys_status.lcd_backlight_hold != 0) return 0;
  dly_tsk(kBacklightDelayMs);
  return app_lcd_backlight_set(1);
}

INT app_lcd_indicator_refresh(UW id, UW state) {
  bsp_set_indicator(static_cast<int>(id), static_cast<int>(state));
  return 0;
}

INT app_vout_setup(void) {
  app_vout_init_mode_vars();
  app_vout_detect();
  return app_vout_change_gui_layout(app_vout_calc_modes());
}

// The two sets of mode numbers share no value, so after a switch of TV system the stored mode
// cannot equal the new one and the display is configured again.
INT app_vout_tv_reload(void) {
  app_vout_init_mode_vars();
  return app_vout_change_gui_layout(app_vout_calc_modes());
}

// The change without detection or the no-screen check, for when the recording changes but the
// output stays. The selection is again called for out_kind, and the layout change narrows the mode
// itself.
INT app_vout_change_apply(void) {
  const UW m = app_vout_calc_modes();
  app_vout_select_mode(m);
  app_vout_update_hd_flag(m);
  return app_vout_change_gui_layout(m);
}
