// Video output detection and switching: which output shows the picture (LCD,
// TV, HDMI), the display mode it gets for the recording resolution (walking
// down what an HDMI sink accepts), the display and GUI layout, the LCD
// backlight, and the applications sent away when nothing can show them.
#pragma once

#include "kernel/itron.h"

// Display mode ids by the TV system (app_vout_init_mode_vars); vout_lcd and
// vout_tv are the LCD panel's mode and the further SD-group mode (none on
// this board: kVoutNoMode).
extern UW vout_1080p, vout_1080i, vout_1080p_half, vout_720p, vout_480p, vout_sd, vout_lcd, vout_tv;
inline constexpr UW kVoutNoMode = 0xff;
// The LCD panel's device kind for the display configuration.
inline constexpr UW kVoutLcdKind = 0;

// The mode variables by `tv_type`; the 50 Hz system also sets the windows
// (not for preference mode 2 or 3, nor with the SD layout).
INT app_vout_init_mode_vars(void);
// The output layouts without digital zoom in the recorders (compared with
// vout_mode_cur): the HD modes vout_1080p, vout_1080i, vout_1080p_half and
// vout_720p of the current TV system.
void app_vout_layout_ids(UB out[4]);
// The picture's display windows for `mres` (0xb7000011, layer 1): the first
// two take the 480-line rectangle, the last two the 576-line one; other
// resolutions reset them as app_vout_apply_window_cfg. 0.
INT app_vout_setup_windows(void);
// Removes the four windows (0xb7000012) for sensor modes 1-19; for line-in
// modes the second and fourth, none at `mres` 23. 0.
INT app_vout_apply_window_cfg(void);
// The OSD sizes of the four display windows dropped (0xb7000025), as the
// USB applications do while nothing is shown on them.
void app_vout_windows_osd_remove(void);
// After a resolution change: layer off, the sensor mode (and the scene when
// it is 1), the windows and the output layout in the order the picture
// classes need, layer on again. 0.
INT app_vout_resolution_changed(UW old_mres, UW new_mres);
// `vout` (0 LCD, 1 TV, 2 HDMI) and the output kind and sub-kind from the plug
// flags; an HDMI sink that fails its check counts as unplugged.
INT app_vout_detect(void);
// The display mode for the current recording resolution.
UW app_vout_calc_modes(void);
// The mode to use on the active output (sets the output kind).
UW app_vout_select_mode(UW m);
// `sd_layout` for mode m.
INT app_vout_update_hd_flag(UW m);
// Configures the display and GUI layout for mode m (nothing when unchanged):
// 0 or the display's result.
INT app_vout_change_gui_layout(UW m);
// Selects on vout 0's OSD the layout of the output set up last (0 the LCD's,
// 1 the TV's) and hands the flag to the widgets: 0, or -1 while no layouts
// are installed.
INT app_vout_show_gui_layout(void);
// The output mode id an application's layout starts from: the recording's
// mode (the layout change selects it for the active output).
UW app_vout_get_mode_id(void);
INT app_vout_apply_pref_flags(void);
// After a plug change: detect, the recording's mode, select (twice with flag
// 1), apply; 0 or 1 as app_vout_apply_mode.
INT app_vout_change(UW flag);
// Digital zoom check, SD layout flag, GUI layout, the no-output check: 1 when
// the applications were told to leave for want of an output, else 0.
INT app_vout_apply_mode(UW m);
// With the boot option lcd=off and nothing plugged: tells the applications
// that need a screen to leave; 1 when it did.
INT app_vout_check_no_vout(void);
INT app_vout_post_change(UW plugged);
// Registers app_vout_post_change with the board's jack notifier.
INT app_vout_register_cb(void);
INT app_disp_layer_on(void);
INT app_disp_layer_off(void);
// The backlight (board indicator 8) unless lcd=off; kept off while the
// display is powered down.
INT app_lcd_backlight_set(UW on);
INT app_lcd_backlight_on_delayed(void);
INT app_lcd_indicator_refresh(UW id, UW state);
// 1 while the LCD is the output: the GUI objects use the LCD layout.
UW app_vout_gui_layout_flag(void);

// Start-up: mode variables, detection and the layout of the recording's mode.
INT app_vout_setup(void);
// A TV-type change: mode variables again and the layout.
INT app_vout_tv_reload(void);
// An application switch with a pending output change: the recording's mode,
// selection, SD layout flag and GUI layout.
INT app_vout_change_apply(void);
