// Application start-up: preferences and sys_status at power-on, the power
// key wait, the second phase with clock, media files and recorder set-up,
// the boot application and the mode switch of the mode keys.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "app/app.h"
#include "app/gui_hooks.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/res_table.h"
#include "app/services.h"
#include "app/stamp.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "calib/calib.h"
#include "image/img_access.h"
#include "layouts.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "storage/scardmgr.h"
#include "sys/bootopt.h"
#include "sys/bsp.h"
#include "sys/clk.h"
#include "sys/extdev.h"
#include "sys/hmi.h"
#include "sys/pending_app.h"
#include "sys/printk.h"
#include "sys/rtc.h"
#include "sys/start.h"

namespace {

// Mode-id lists of the recorder configuration and of the TV output.
UB g_mode_ids[11];
// Zero until app_load_mode_tables fills it, like g_mode_ids; readers go through
// app_linein_mode_id, whose bound is taken from the array's size.
UB g_alt_mode_ids[7];
UB g_tv_mode_ids[9];

W pf(pref_field f) { return pref_get(f); }
bool lapp(const char* v) { return bootopt_has("3lapp", v); }
// Modes 1 to 19 count as a working sensor; 0 or 20 and above send the callers to line-in or
// another fallback. app_table.cpp holds its own copy of this test, so a new range has to be
// entered in both.
bool sensor_ok() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }
// Returns just the low word of the system time, so the value wraps; compare two readings by
// unsigned subtraction, not by size.
UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}
// Looks at the flags of the current application alone, while app_find_busy1 and app_find_busy80
// walk the running chain. A current id without a record counts as not busy.
bool busy() {
  const app_info_t* c = app_lookup(app_cur_id);
  return c && (c->flags & (APP_FLAG_BUSY | APP_FLAG_BUSY2));
}

// The line-in choice of the boot application: -1 when none.
INT line_in_choice() {
  // Plugged line-in wins over the boot option. With rec_voice and no line-in, the result is 19
  // when jack 13 is active now or was active at power-on (kept in lcd_backlight_hold), otherwise
  // 18.
  if (sys_status.avin_plugin_flag != 0) return 18;
  if (lapp("rec_voice")) return (bsp_get_jack_state(13) || sys_status.lcd_backlight_hold) ? 19 : 18;
  return -1;
}

// Copies without a bound: the list must be no longer than the array behind out, and a shorter one
// leaves the old tail in place.
void copy_list(UB* out, std::initializer_list<UB> v) {
  for (UB x : v) *out++ = x;
}

// Returns when the start may go on and calls rct_power_off when it may not. It relies on
// pure_dc_in_jack, usb_connect and is_slide_record_button_on being read beforehand, which
// app_sys_init and app_boot_power_check do in that order.
void power_key_wait() {
  const W car = pf(pref_f::car_mode);
  const W quick = pf(pref_f::quick_record);
  const bool dc = sys_status.pure_dc_in_jack != 0;
  if (pf(pref_f::skip_power_key) != 0) return;
  if (car == 0) {
    // With external supply a set quick_record starts without the key, except for the value 1 while
    // usb_connect is 1. So quick 2 with USB 1 passes here, but quick 1 with USB 1 goes on to the
    // key polling.
    if (dc && quick != 0 && !(quick == 1 && sys_status.usb_connect == 1)) return;
    UW start = now_ms();
    int key = bsp_get_power_key(start);
    if (key == 1) return;
    // 50 polls with a delay of 100 give the key about five seconds; supply appearing on jack 6
    // during that time also lets the start continue.
    for (int polls = 0; polls < 50; ++polls) {
      if (bsp_get_jack_state(6)) return;
      // The start time is kept while the key reads 2 and moved to now after another result, so the
      // time handed to bsp_get_power_key spans one unbroken run of 2s.
      if (key != 2) start = now_ms();
      key = bsp_get_power_key(start);
      if (key == 1) return;
      dly_tsk(100);
    }
    printk("power key not held: power off");
    rct_power_off();
    return;
  }
  if (dc || sys_status.is_slide_record_button_on || quick != 0 || sys_status.usb_connect == 1) return;
  int key = 0;
  // Also about five seconds (250 polls of 20), but here each poll passes the present time instead
  // of a kept start.
  for (int polls = 0; polls < 250; ++polls) {
    key = bsp_get_power_key(now_ms());
    if (key == 1) return;
    dly_tsk(20);
  }
  // In car mode a key still reading 2 at the last poll is enough to continue, unlike the branch
  // above, which demands a 1.
  if (key != 2) rct_power_off();
}

// The OSD sizes set at start, one per output mode of any device, each the
// mode's own picture size: an OSD larger than its output would show only
// its middle (the edges and the top rows of the layout lost). Modes
// without an entry take their output's size.
struct OsdSize {
  disp_key_t key;
  std::int32_t width, height;
};
// Kind and extra are wildcards, so a row is chosen by its mode number. Keep the array length equal
// to the rows: a missing row would be zero-filled and still be sent by app_osd_sizes_restore.
constexpr OsdSize kOsdSizes[6] = {
    {{DISP_KEY_ANY_KIND, 1, 0, DISP_KEY_ANY_EXTRA}, 1280, 720},   // 720p
    {{DISP_KEY_ANY_KIND, 2, 0, DISP_KEY_ANY_EXTRA}, 720, 480},    // 480p
    {{DISP_KEY_ANY_KIND, 3, 0, DISP_KEY_ANY_EXTRA}, 1920, 1080},  // 1080i
    {{DISP_KEY_ANY_KIND, 4, 0, DISP_KEY_ANY_EXTRA}, 720, 576},    // 576p
    {{DISP_KEY_ANY_KIND, 5, 0, DISP_KEY_ANY_EXTRA}, 720, 480},    // 480i
    {{DISP_KEY_ANY_KIND, 6, 0, DISP_KEY_ANY_EXTRA}, 720, 576},    // 576i
};

}  // namespace

void app_osd_sizes_restore(void) {
  for (const OsdSize& o : kOsdSizes) AMP_disp_cmd_24(&o.key, o.width, o.height);
}

namespace {

// The RESOLUTION menu's index of a resolution id in the sensor's list. The
// entries come in pairs by frame family (even index 30/60, odd 25/50); an id
// listed once is at that entry in either family; an unknown id gives 0.
UW sensor_menu_index(UW mres, UW family) {
  // The count is cut to the array's size, so a count larger than the table cannot lead the loop
  // past its end.
  const UW n = app_res_menu.video_count < std::size(app_res_menu.video) ? app_res_menu.video_count
                                                                        : static_cast<UW>(std::size(app_res_menu.video));
  // n stands for "not found yet", since no valid index reaches it.
  UW first = n;
  for (UW i = 0; i < n; ++i) {
    if (app_res_menu.video[i].mode != mres) continue;
    // Example: with ids 7, 7, 9 and family 1, id 7 skips index 0 and returns 1; id 9 sits only at
    // index 2, the wrong parity, and is returned at the end through first.
    if ((i & 1u) == family) return i;
    if (first == n) first = i;
  }
  return first == n ? 0 : first;
}

// Sets or clears bit 0x80 of the DMF configuration word. The word is the
// first field of the configuration record, which goes both ways by pointer.
INT dmf_config_bit(bool on) {
  // Reads the whole record, changes one bit and writes it back, so the other settings survive. If
  // the read fails nothing is written.
  dcf_config_t cfg{};
  INT r = mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<VP_INT>(&cfg));
  if (r < 0) {
    printk("Fail to MW_DMF_GET_CONFIG (%d)\n", static_cast<int>(r));
    return -1;
  }
  // Example: flags 0x05 become 0x85 when set, and 0x85 becomes 0x05 when cleared.
  cfg.flags = on ? (cfg.flags | 0x80u) : (cfg.flags & ~0x80u);
  r = mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<VP_INT>(&cfg));
  if (r < 0) {
    printk("Fail to MW_DMF_SET_CONFIG (%d)\n", static_cast<int>(r));
    return -1;
  }
  return 0;
}

}  // namespace

void app_card_event_cb(INT slot, INT event) {
  // Only packs the event into a message, so the card work happens where messages are handled and
  // not in the card manager's callback. Both values are cut to 8 bits: event -1 travels as 0xff.
  hmi_send_msg(hmsg_card(static_cast<unsigned>(slot) & 0xff, static_cast<unsigned>(event) & 0xff));
}

INT app_boot_power_check(void) {
  // Sampled before the key wait, which can last seconds, so the rotation set further down follows
  // the jack's level at power-on.
  const int jack16 = bsp_get_jack_state(16);
  app_log_time("@@@start check power key ");
  app_usb_detect();
  printk("ys_status.pref->car_mode=%d,sys_status.pure_dc_in_jack=%d,sys_status.usb_connect=%d",
         static_cast<int>(pf(pref_f::car_mode)), sys_status.pure_dc_in_jack, sys_status.usb_connect);
  // Must be read before power_key_wait, whose car-mode branch starts without the key when this is
  // set.
  sys_status.is_slide_record_button_on = static_cast<UB>(bsp_get_jack_state(14));
  sys_status.car_mode_off = pf(pref_f::car_mode) != 1;
  power_key_wait();
  sys_status.bootup_2_rec_request = static_cast<UB>(pf(pref_f::quick_record));
  // Cleared once the wait has used it, so the skip serves a single start.
  pref_set(pref_f::skip_power_key, 0);
  // Inverted on purpose of the call's argument: a rec_led preference of 0 passes 1, a non-zero one
  // passes 0.
  bsp_set_indicator(1, pf(pref_f::rec_led) == 0 ? 1 : 0);
  app_set_indicator_service(5, static_cast<UW>(pf(pref_f::led_setting_5)));
  app_set_indicator_service(7, static_cast<UW>(pf(pref_f::led_setting_7)));
  app_set_indicator(0);
  sys_status.lcd_backlight_hold = static_cast<UB>(bsp_get_jack_state(13));
  // Three cases: with gsensor_rotate_off at 0 the jack decides (1 gives state 2 and rotation 1,
  // otherwise 0 and 0); with it set, rotation_lock decides, and there state 0 goes with rotation 1
  // and state 2 with rotation 0.
  if (pf(pref_f::gsensor_rotate_off) == 0) {
    sys_status.rotate_state = jack16 == 1 ? 2 : 0;
    pref_set(pref_f::rotation, jack16 == 1 ? 1 : 0);
  } else if (pf(pref_f::rotation_lock) == 0) {
    sys_status.rotate_state = 0;
    pref_set(pref_f::rotation, 1);
  } else {
    sys_status.rotate_state = 2;
    pref_set(pref_f::rotation, 0);
  }
  sys_status.gsensor_rotated = 0;
  sys_status.osd_hide_countdown = static_cast<B>(pf(pref_f::osd_auto_hide));
  pref_set(pref_f::scene, pf(pref_f::night_keep_scene));
  sys_status.adc_mute = static_cast<UB>(pf(pref_f::mic_mute_saved));
  AMP_rec_cmd_2097(pf(pref_f::gsensor_level) != 0 ? 1 : 0);
  const W gps = pf(pref_f::gps_power);
  // The preference is turned round: 0 sends 1, while 1 and higher values send 0.
  AMP_rec_cmd_2096(gps > 1 ? 0 : 1 - gps);
  return 0;
}

// Loads the preferences first, since nearly every later step reads them. Then it resets the run
// state, reads supply and jacks, passes the power key check, and derives output, audio, LCD and
// sensor settings. Boot options are applied near the end and override what was loaded.
INT app_sys_init(void) {
  pref_load();
  pref_set(pref_f::mode, 0);
  sys_status.vout_mode_req = static_cast<UB>(pf(pref_f::video_system));
  sys_status.tv_type_cur = static_cast<UB>(pf(pref_f::tv_type));
  sys_status.lcd_backlight = 0;
  sys_status.dc_watch_armed = 0;
  sys_status.indicator_cur = 0x35;
  sys_status.indicator_saved = 0x35;
  sys_status.pre_record_restart = 1;
  sys_status.bg_sound_restart = 1;
  sys_status.card_error = 0;
  sys_status.emergency_mode_change = 0;
  sys_status.locked_files_number = 0;
  sys_status.locked_limit_msg_sent = 1;
  sys_status.too_many_files_resume_valid = 0;
  sys_status.pref_dirty = 1;
  sys_status.popup_ctx = 0;
  sys_status.password_state = 0xff;
  sys_status.vout_pref_flags[1] = 3;
  sys_status.vout_pref_flags[2] = 2;

  // The supply has to be known before app_boot_power_check, because power_key_wait decides by it
  // whether the key is needed.
  sys_status.pure_dc_in_jack = static_cast<UB>(bsp_get_jack_state(6));
  sys_status.line_control_jack = static_cast<UB>(bsp_get_jack_state(17));
  sys_status.jack18_flag = static_cast<UB>(bsp_get_jack_state(18));
  if (sys_status.pure_dc_in_jack) {
    pref_set(pref_f::dc_power, 1);
    pref_set(pref_f::battery_level, 4);
  } else {
    pref_set(pref_f::dc_power, 0);
  }
  app_boot_power_check();

  // Fills the mode lists from the loaded video_system; this has to come before
  // app_update_sensor_mode below.
  app_load_mode_tables();

  sys_status.avin_plugin_flag = static_cast<UB>(bsp_get_jack_state(5));
  sys_status.sensor_jack = static_cast<UB>(bsp_get_jack_state(15));
  // With neither sensor nor line-in attached, the resolution returns to mres_alt, where
  // app_switch_mode puts the movie size before going to line-in.
  if (!sys_status.sensor_jack && !sys_status.avin_plugin_flag && !bootopt_has("project", "pvr"))
    pref_set(pref_f::mres, pf(pref_f::mres_alt));

  sys_status.hdmi_plugin_flag = static_cast<UB>(bsp_get_jack_state(4));
  sys_status.cp_plugin_flag = static_cast<UB>(bsp_get_jack_state(3));
  sys_status.cs_plugin_flag = static_cast<UB>(bsp_get_jack_state(1));
  printk("hdmi_plugin_flag=%d,cp_plugin_flag=%d,cs_plugin_flag=%d", sys_status.hdmi_plugin_flag,
         sys_status.cp_plugin_flag, sys_status.cs_plugin_flag);
  // HDMI takes precedence: 2 for HDMI, 1 when either cp or cs is plugged, 0 for the LCD.
  sys_status.vout = sys_status.hdmi_plugin_flag ? 2 : (sys_status.cp_plugin_flag || sys_status.cs_plugin_flag) ? 1 : 0;
  sys_status.osd_mode = 0;
  // An output is always chosen here (the LCD at least): video and OSD on.
  AMP_disp_enable_layer(3);

  sys_status.jack10_flag = static_cast<UB>(bsp_get_jack_state(10));
  // The codec's two start-up settings: the microphone's input volume (0x10)
  // and the output level (0x60), each sent as one value.
  app_set_ain_volume(static_cast<UW>(pf(pref_f::mic_volume)) | 0x10);
  app_set_ain_volume(static_cast<UW>(pf(pref_f::audio_out_level)) | 0x60);
  sys_status.aux_plugin_flag = 0;
  sys_status.dac_mute = static_cast<UB>(bsp_get_jack_state(19));
  app_audio_route_update();

  // Slot 0 is announced directly because the callback is registered only afterwards; later events
  // arrive as messages through app_card_event_cb.
  app_card_notify_insert(0);
  scardmgr_register_callback(app_card_event_cb);

  if (pf(pref_f::tv_type) == 0) copy_list(g_tv_mode_ids, {0, 3, 12, 1, 2, 5, 38, 38, 1});
  else copy_list(g_tv_mode_ids, {9, 8, 11, 7, 4, 6, 38, 38, 1});
  // A stored 0 counts as unset and is replaced by the default, so none of the three levels can
  // stay 0 across a start.
  if (pf(pref_f::lcd_brightness) == 0) pref_set(pref_f::lcd_brightness, 63);
  if (pf(pref_f::lcd_level_2) == 0) pref_set(pref_f::lcd_level_2, 63);
  if (pf(pref_f::lcd_level_3) == 0) pref_set(pref_f::lcd_level_3, 125);
  sys_status.lcd_brightness_cur[0] = static_cast<UB>(pf(pref_f::lcd_brightness));
  sys_status.lcd_brightness_cur[1] = static_cast<UB>(pf(pref_f::lcd_level_2));
  sys_status.lcd_brightness_cur[2] = static_cast<UB>(pf(pref_f::lcd_level_3));

  pref_set(pref_f::img_mode_opt, 0);
  // The reference record is two little-endian words (8 bytes on any board);
  // the value kept is the low 16 bits of the first.
  UB ref[AMP_IMG_MODE_REF_SIZE] = {};
  AMP_img_cmd_8a2(reinterpret_cast<VP_INT>(ref));
  // Joined byte by byte, so the result doesn't depend on the processor's byte order: bytes 0x34,
  // 0x12 give 0x1234.
  sys_status.img_8a2_value = static_cast<UH>(ref[0] | ref[1] << 8);

  const UW freq = get_core_freq();
  // Two separate thresholds: a 200 MHz core is not fast_core but does get cavlc_mode 1 below; at
  // 243 MHz both are set.
  sys_status.fast_core = freq >= 243000000u;
  sys_status.cavlc_mode = 0;
  AMP_rec_cmd_2007(1);
  if (freq > 162000000u) sys_status.cavlc_mode = 1;

  sensor_dev_init_modes();
  const W photo = pf(pref_f::photo_size);
  // The preference counts from 1 and the index from 0: 3 becomes 2, and both 0 and 1 become 0.
  sys_status.photo_size_index = photo > 0 ? static_cast<UW>(photo - 1) : 0;
  // Turns the stored resolution id into a menu position of the right frame family; video_system 1
  // selects the odd entries.
  sys_status.mres_check =
      sensor_menu_index(static_cast<UW>(pf(pref_f::mres)), pf(pref_f::video_system) == 1 ? 1u : 0u);
  printk("mres_check=%d", static_cast<int>(sys_status.mres_check));
  app_update_sensor_mode();

  pref_set(pref_f::eis_mode, 0);
  pref_set(pref_f::digital_zoom, 1);

  if (lapp("dv_type")) {
    pref_set(pref_f::dsc_type, 0);
    printk("DemoApp set to DV type");
  } else if (lapp("dsc_type")) {
    pref_set(pref_f::dsc_type, 1);
    printk("DemoApp set to DSC type");
  } else {
    pref_set(pref_f::dsc_type, 1);
  }
  // The default is written before the options are tested, so a value loaded from an earlier start
  // with other boot options doesn't linger.
  pref_set(pref_f::file_system, 0);
  if (lapp("avchd")) {
    pref_set(pref_f::file_system, 1);
    pref_set(pref_f::fs_option, 0);
    printk("DemoApp file system set to AVCHD");
  } else if (lapp("dcf")) {
    printk("DemoApp file system set to DCF");
  }
  pref_set(pref_f::gop_mode, 1);
  // adv_gop is tested first and wins if both options are present.
  if (lapp("adv_gop")) pref_set(pref_f::gop_mode, 0);
  else if (lapp("sim_gop")) pref_set(pref_f::gop_mode, 1);
  sys_status.gop_custom = 0;
  if (lapp("adv_menu_off")) sys_status.gop_custom = 0;
  else if (lapp("adv_menu_on")) sys_status.gop_custom = 1;
  pref_set(pref_f::mode_by_menu, 0);
  if (bootopt_has("mode", "image")) {
    pref_set(pref_f::mode_by_menu, 1);
    printk("Switch mode by menu");
  }
  pref_set(pref_f::sound_rec_with_preview, lapp("audpower") ? 1 : 0);
  pref_set(pref_f::usb_all_folders, 0);
  if (bootopt_has("folder", "all")) {
    pref_set(pref_f::usb_all_folders, 1);
    printk("USB image will show all folders");
  } else if (bootopt_has("folder", "single")) {
    sys_status.gop_custom = 0;
  }

  sys_status.overwritable_need_to_update = 1;
  sys_status.dmf_video_last_protect_index = 0;
  sys_status.usb_host_skip = 0;
  sys_status.auto_off_count = static_cast<UH>(pf(pref_f::auto_off));
  sys_status.lcd_off_countdown = static_cast<H>(pf(pref_f::lcd_off));
  sys_status.gps_speed_ok = static_cast<UB>(bsp_get_jack_state(20));
  return 0;
}

// Runs the first phase and ends by requesting the first application. Order matters: app_sys_init
// loads the preferences used for volume, language and flicker, the outputs come up before the OSD
// resources, and app_request comes last because it may run an application's start hook before it
// returns.
INT app_start(void) {
  // The GPS record is registered by the board's start.
  sensor_dev_board_init();
  linein_board_init();
  app_sys_init();
  app_set_speaker_volume(static_cast<UW>(pf(pref_f::volume)));
  app_vout_setup();
  app_vout_register_cb();

  // The OSD: fonts, strings and bitmaps from the ROM, the palette, the two
  // layouts, then the language's string table and the stamp's blend pool.
  static const struct {
    // Static, so the address given to the graphics command stays valid after this function
    // returns.
    std::uint32_t flags;
    std::int32_t source;
    void* tables;
  } resources{0x7000, 4, nullptr};
  mw_graphics_cmd(0xb5000007u, reinterpret_cast<VP_INT>(&resources), 0);
  AMP_disp_cmd_d(reinterpret_cast<VP_INT>(gui_palette_rgb), reinterpret_cast<VP_INT>(gui_palette_blend));
  AMP_gobj_cmd_8(GUI_LAYOUT_COUNT, reinterpret_cast<VP_INT>(gui_layouts));
  app_gui_install_widget_hooks();
  // The outputs were set up before any layout existed, so their layout
  // switch was refused: show the layout of the output now running.
  app_vout_show_gui_layout();
  // The language preference is also the table number that app_osd_init_version_strings later
  // writes its texts into.
  AMP_gobj_load_strtable(static_cast<VP_INT>(pf(pref_f::language)));
  printk("AMP_gblend_set_max_size gblend_max_size");
  AMP_gobj_cmd_26(0x11ebb7);
  app_osd_sizes_restore();

  sys_status.thumb_app_id = 27;
  if (lapp("advthm")) {
    // These boot options name layouts without a DCIM root, for which the default thumbnail
    // application 27 is kept even when advthm is given.
    if (lapp("avchd") || lapp("dcf_type1") || lapp("dcf_type3")) {
      printk("Current file system doesn't have DCIM root");
      printk("Turn off advanced thumbnail mode");
    } else {
      sys_status.thumb_app_id = 33;
    }
  }

  // The image state comes as the manager's 22-byte lens information A.
  UB state[IMG_LENS_INFO_A_SIZE] = {};
  AMP_img_cmd_895(reinterpret_cast<VP_INT>(state));
  app_calib_startup();
  // The sensor's zoom tables end at step 40: the top of the digital zoom.
  sys_status.dzoom_max_step = 40;
  // The image manager offers the digital zoom to the previews.
  sys_status.zoom_allowed = 1;
  if (pf(pref_f::flicker) == 0) AMP_img_cmd_887(1);
  app_img_cmd_827_set(0);
  app_timer_init();

  // The root must be current before the first request, as app_request gives up when the current id
  // has no record.
  app_cur_id = 0;
  // The direct way into a recorder needs quick_record 1 and a usb_connect of 0 or 2; in other
  // cases application 1, the splash, comes first.
  if (pf(pref_f::quick_record) == 1 && (sys_status.usb_connect == 0 || sys_status.usb_connect == 2)) {
    const INT id = app_select_boot_app();
    // No application fits: the root stays current.
    if (id >= 0) app_request(static_cast<UW>(id));
  } else {
    app_request(1);
  }
  return 0;
}

// Second phase: clock, picture setup, then the file system with its naming, and last the buttons
// and OSD texts. It expects app_start to have run, since it uses the preferences and the loaded
// string table.
INT app_init(void) {
  sys_tm tm{};
  sys_get_time(&tm);
  // A clock outside 2013 to 2050 is taken as unset and put to the start of 2013. The year is a
  // full number here, not an offset from 1900.
  if (tm.year < 2013 || tm.year > 2050) {
    tm.year = 2013;
    tm.mon = 0;
    tm.mday = 1;
    tm.hour = 0;
    tm.min = 0;
    sys_set_time(&tm);
    printk("reset max time\n");
  }
  AMP_index_setup(5);
  const UW pic[5] = {3, 2, 0, 0, 1};
  app_picture_setup(pic);
  app_picture_setup(pic);
  app_picture_set_invalid(reinterpret_cast<const UH*>(u"Z:\\invalid.jpg"));
  app_picture_set_logo(reinterpret_cast<const UH*>(u"Z:\\logo.jpg"));

  sys_status.player_state = 0;
  if (sensor_ok() && pf(pref_f::mode) != 3 && sys_status.rec_state != 0) app_flashlight_set();
  pref_set(pref_f::boot_clear_flag2, 0);
  // Kept as a copy of the preference that app_sys_init set from the avchd boot option; the branch
  // below follows it.
  sys_status.file_system = static_cast<UB>(pf(pref_f::file_system));

  if (sys_status.file_system == 1) {
    // Movies in the AVCHD tree (side files NNNNN_VLTAA.*), photos in DCF
    // beside it; the creation option is the frame-rate family.
    const avchd_create_cfg_t movies{u"BDMV", u"VLTAA", static_cast<std::uint8_t>(pf(pref_f::video_system) != 0)};
    const dcf_cfg0_t photos{nullptr, u"DCIM", u"MEDIA", u"VLTA"};
    AMP_plist_setup(1, 0, 0, 0, 4);
    AMP_config_dmf(1, 2, reinterpret_cast<VP_INT>(&movies));
    AMP_dmf_set_internal_storage(2, 0);
    AMP_dmf_set_maker_code(2, 0);
    AMP_dmf_set_maker_id(2, 0);
    AMP_config_dmf(0, 0, reinterpret_cast<VP_INT>(&photos));
    app_apply_avchd_option();
  } else {
    struct Naming {
      const char* value;
      INT (*set)(void);
    };
    static constexpr Naming kNamings[] = {
        {"dcf_type1", app_dmf_config_type1}, {"dcf_type2", app_dmf_config_type2}, {"dcf_type3", app_dmf_config_type3},
        {"dcf_type4", app_dmf_config_type4}, {"dcf_type5", app_dmf_config_type5}, {"dcf_type6", app_dmf_config_type6},
        {"dcf_type7", app_dmf_config_type7}, {"dcf_type8", app_dmf_config_type8}, {"dcf_type9", app_dmf_config_type9},
        {"dcf_cardv", app_dmf_config_cardv}};
    // Type 2 applies when no option matches. The loop stops at the first hit, so the table's order
    // decides if several are given.
    INT (*naming)(void) = app_dmf_config_type2;
    for (const Naming& n : kNamings) {
      if (lapp(n.value)) {
        naming = n.set;
        break;
      }
    }
    naming();
    // Text playlists (MISC/pPistNNNN.pls) beside the DCF tree; their table
    // is built at once (and again at every root change).
    AMP_plist_setup(0, reinterpret_cast<VP_INT>(u"MISC"), reinterpret_cast<VP_INT>(u"pPist"),
                    reinterpret_cast<VP_INT>(u"pls"), 4);
    mw_playlist_cmd(0xbd000011u, 0, 0);
    app_apply_container_option();
    // Only the bit: the stored last file indexes stay as loaded.
    if (pf(pref_f::dmf_cfg_flag) == 1) dmf_config_bit(true);
  }
  app_button_setup();
  app_osd_init_version_strings();
  app_stamp_setup_areas();
  return 0;
}

// Writes the bit to match the preference either way. The current ids are saved only when the bit
// is on and was written, so a failed command leaves the stored indexes untouched.
INT app_dmf_apply_config(void) {
  const bool on = pf(pref_f::dmf_cfg_flag) == 1;
  if (dmf_config_bit(on) != 0) return -1;
  if (on) app_dmf_save_cur_ids();
  return 0;
}

void app_dmf_save_cur_ids(void) {
  // The file manager numbers its kinds 2 for video, 0 for photo and 1 for sound, which is not the
  // order of the preferences.
  pref_set(pref_f::dmf_video_last_index, AMP_dmf_get_cur_id(2));
  pref_set(pref_f::dmf_photo_last_index, AMP_dmf_get_cur_id(0));
  pref_set(pref_f::dmf_sound_last_index, AMP_dmf_get_cur_id(1));
}

// High byte before the dot, low byte after it with at least two digits: 0x0105 gives "1.05". The
// longest text is "255.255", so out needs room for 8 characters with the terminator.
void app_pref_version_text(char* out) {
  const W v = pf(pref_f::version);
  std::sprintf(out, "%d.%02d", static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff));
}

void app_osd_init_version_strings(void) {
  // "UNKNOWN" padded with blanks to 23 characters.
  char16_t unknown[24];
  const char* u = "UNKNOWN";
  for (int i = 0; i < 23; ++i) unknown[i] = i < 7 ? static_cast<char16_t>(u[i]) : u' ';
  unknown[23] = 0;
  // The texts go into the table of the language in force at this moment, so that table must
  // already be loaded.
  const VP_INT table = static_cast<VP_INT>(pf(pref_f::language));
  AMP_gobj_update_string(table, 0x10f, unknown);
  AMP_gobj_update_string(table, 0x110, unknown);
  char16_t ver[64] = {u' '};
  const char* text = verinfo_get_text("lumora");
  int n = 1;
  // Starts at 1 to keep the leading blank. At most 62 characters are copied, which leaves ver[63]
  // for the terminator; a null or empty text gives just the blank.
  for (; text && *text && n < 63; ++text) ver[n++] = static_cast<char16_t>(*text);
  ver[n] = 0;
  AMP_gobj_update_string(table, 0x131, ver);
}

// Rebuilds the lists after video_system or alt_mode_table may have changed;
// app_handle_pending_requests calls it again before a new resolution is applied. Both variants of
// a list share their positions, so an index keeps its meaning: index 0 is 1 in one family and 6 in
// the other.
void app_load_mode_tables(void) {
  if (pf(pref_f::video_system) == 0) copy_list(g_mode_ids, {1, 2, 3, 4, 13, 5, 11, 38, 1, 14, 38});
  else copy_list(g_mode_ids, {6, 7, 8, 9, 14, 10, 12, 38, 1, 14, 38});
  // The sensor reports, for each movie size, the mode of its family's list
  // that the size needs.
  for (UW i = 0; i < std::size(rec_size_settings); ++i) rec_size_settings[i] = app_res_sensor_mode_id(i);
  // Each id in the first variant is 16 above its counterpart in the second, for example 121 and
  // 105.
  if (pf(pref_f::alt_mode_table) == 1) copy_list(g_alt_mode_ids, {121, 116, 117, 118, 119, 120, 131});
  else copy_list(g_alt_mode_ids, {105, 100, 101, 102, 103, 104, 115});
}

// An index past the list gives 0 instead of reading beyond it.
UB app_sensor_mode_id(UW index) { return index < std::size(g_mode_ids) ? g_mode_ids[index] : 0; }
UB app_res_sensor_mode_id(UW mres) {
  // A negative rank means the size has no place in the list and gives 0; it must be tested before
  // the cast, which would turn it into a huge index.
  const INT rank = app_res_sensor_rank(mres);
  return rank >= 0 ? app_sensor_mode_id(static_cast<UW>(rank)) : 0;
}
UB app_linein_mode_id(UW index) { return index < std::size(g_alt_mode_ids) ? g_alt_mode_ids[index] : 0; }

// Picks an application id without switching to it; -1 means that none fits. An attached USB host
// with usb_mode below 4 decides first, otherwise the device type and mode do. Example: no USB,
// dsc_type 1 and mode 0 give 16 with a working sensor, or line_in_choice without one.
INT app_select_boot_app(void) {
  INT id = -1;
  const W mode = pf(pref_f::mode);
  const W usb_mode = pf(pref_f::usb_mode);
  if (sys_status.usb_connect == 1 && usb_mode < 4) {
    switch (usb_mode) {
      case 0: id = 37; break;
      case 1: id = mode == 3 ? 39 : 37; break;
      case 2: id = 36; break;
      default: id = mode != 3 ? 44 : 37; break;
    }
  } else {
    switch (pf(pref_f::dsc_type)) {
      case 0:
        if (mode <= 2) id = sensor_ok() ? 17 : line_in_choice();
        else if (mode == 3) id = static_cast<INT>(sys_status.thumb_app_id);
        else if (mode == 4) id = 38;
        break;
      case 1:
        if (mode == 2) id = sensor_ok() ? 20 : line_in_choice();
        else if (mode == 3) id = static_cast<INT>(sys_status.thumb_app_id);
        else if (mode == 4) id = 38;
        else id = sensor_ok() ? 16 : line_in_choice();
        break;
      default:
        break;
    }
  }
  printk("---> bootup to app: %d", static_cast<int>(id));
  return id;
}

void app_open_playback(void) {
  if (busy()) return;
  // Remembers where playback was opened from: 2 for the photo application, 3 for others.
  // app_switch_mode reads it to return to 20 after a 2.
  sys_status.thumb_play_type = app_cur_id == 20 ? 2 : 3;
  app_request(sys_status.thumb_app_id);
}

// Chooses the next application from device type, mode, recorder state and inputs, and leaves the
// switching to app_request, which may defer it. usb_disconnect_repost is raised for the whole
// call, so an early return added here would leave it set.
void app_switch_mode(void) {
  sys_status.usb_disconnect_repost = 1;
  const UW cur = app_cur_id;
  const W mode = pf(pref_f::mode);
  printk("curapp->id=%d,sys_status.pref->mode=%d", static_cast<int>(cur), static_cast<int>(mode));
  const UB rs = sys_status.rec_state;
  if (pf(pref_f::dsc_type) == 1) {
    switch (mode) {
      case 1:
        if (rs <= 1) app_request(sensor_ok() ? 20 : 16);
        break;
      case 2:
        // Mode 2 goes from the photo application to the menu (3) and from elsewhere to recorder
        // 16.
        if (!busy()) app_request(cur == 20 ? 3 : 16);
        break;
      case 3:
        if (cur != 14 && !busy()) {
          // Leaves playback the way it was entered: type 2 returns to the photo application, other
          // types to the recorder with the type put back to 3.
          if (sys_status.thumb_play_type == 2) {
            app_request(20);
          } else {
            sys_status.thumb_play_type = 3;
            app_request(16);
          }
        }
        break;
      case 6:
        if (rs <= 1) {
          sys_status.thumb_play_type = lapp("rec_voice") ? 1 : 3;
          app_request(sys_status.thumb_app_id);
        }
        break;
      default:
        if (sys_status.avin_plugin_flag) {
          app_request(18);
        } else if (app_osd_show_card_status() != 0) {
          sys_status.thumb_play_type = 3;
          app_request(sys_status.thumb_app_id);
        } else {
          app_request(56);
        }
        break;
    }
  } else if (pf(pref_f::dsc_type) == 0) {
    switch (mode) {
      case 1:
        if (busy()) {
          printk_color(1, "reject switch mode while busy");
        } else if (cur == 56) {
          if (sys_status.sensor_jack == 1) {
            sys_status.thumb_play_type = 3;
            app_request(17);
          } else if (sys_status.avin_plugin_flag) {
            app_request(18);
          } else {
            sys_status.thumb_play_type = 3;
            app_request(sys_status.thumb_app_id);
          }
        } else if (sensor_ok() && sys_status.avin_plugin_flag) {
          // The movie size is saved before line-in takes over; app_sys_init restores it from
          // mres_alt at a start without either input.
          pref_set(pref_f::mres_alt, pf(pref_f::mres));
          app_request(18);
        } else {
          sys_status.thumb_play_type = 3;
          app_request(sys_status.thumb_app_id);
        }
        break;
      case 3:
        if (cur == 14 || cur == 23 || busy()) break;
        if (cur == 56) {
          sys_status.thumb_play_type = 3;
          app_request(17);
        } else if (sys_status.thumb_play_type != 3) {
          app_request(56);
        } else {
          // With play type 3 there is no switch: the current application gets a message and
          // handles the key itself.
          app_info_t* c = app_lookup(cur);
          if (c && c->on_message) c->on_message(HMSG_USER_PLAY_KIND_1);
        }
        break;
      default:
        if (sys_status.sensor_jack == 1) {
          sys_status.thumb_play_type = 3;
          app_request(17);
        } else if (!sys_status.avin_plugin_flag) {
          sys_status.thumb_play_type = 3;
          app_request(sys_status.thumb_app_id);
        } else {
          app_request(18);
        }
        break;
    }
  }
  sys_status.usb_disconnect_repost = 0;
}

// The command reports through the request record, so its field order is part of the interface. A
// non-zero result gives null; otherwise the caller owns the block and returns it with
// app_pool_free.
void* app_pool_get(UW size) {
  struct {
    void* aligned;
    void* raw;
    std::uint32_t size;
  } req{nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)), size};
  if (AMP_system_cmd(0xb0000011u, 1, reinterpret_cast<VP_INT>(&req)) != 0) return nullptr;
  // Only the aligned address is handed out, and it is also the one app_pool_free passes back.
  return req.aligned;
}

// Takes the address of the caller's pointer and clears it before freeing, so a second call through
// the same variable does nothing. *block may be null, but block itself may not.
void app_pool_free(void** block) {
  void* p = *block;
  *block = nullptr;
  if (p != nullptr) AMP_system_cmd(0xb0000012u, 1, reinterpret_cast<VP_INT>(p));
}
