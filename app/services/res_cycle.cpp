// Resolution keys of the recorders: the sensor's list of offered
// resolutions holds each one for both frame families (even entries 30/60,
// odd 25/50), so an entry's index gives its family.
#include "app/res_cycle.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "app/app.h"
#include "app/dzoom.h"
#include "app/loop_space.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "sys/pending_app.h"
#include "sys/printk.h"

namespace {

constexpr UW kMaxOffered = 9;

// Picture class of each resolution id 0-27 (8 = 1920 wide ... 1 = 320x240);
// classes above 5 are HD.
constexpr std::array<UB, 28> kPictureClass = {0, 8, 8, 8, 7, 7, 7, 6, 6, 4, 4, 2, 5, 5,
                                              3, 1, 8, 8, 7, 7, 6, 4, 4, 2, 2, 1, 1, 1};
constexpr UB kHdAbove = 5;

UB picture_class(UW id) { return id < kPictureClass.size() ? kPictureClass[id] : 0; }

UW offered_count() {
  return std::min<UW>({app_res_menu.video_count, kMaxOffered, static_cast<UW>(std::size(app_res_menu.video))});
}

// The index of the current resolution in the offered list, or n when it is
// not listed.
UW current_index(UW n) {
  const UW mres = static_cast<UW>(pref_get(pref_f::mres));
  for (UW i = 0; i < n; ++i) {
    if (app_res_menu.video[i].mode != mres) continue;
    // The second family's entry follows the first.
    if (pref_get(pref_f::video_system) == 1 && i + 1 < n) return i + 1;
    return i;
  }
  return n;
}

void windows() { app_set_preview_window(0); }

void mode_and_layout() {
  const UW m = app_vout_select_mode(app_vout_calc_modes());
  app_vout_update_hd_flag(m);
  app_vout_change_gui_layout(m);
}

void sensor_and_scene() {
  app_apply_sensor_mode();
  app_set_ae();
}

// Stores the resolution and its family and applies it to the sensor, the
// display and the recorder's rate control.
void apply(UW old, UW id, UW family, bool save_as_saved) {
  pref_set(pref_f::video_system, family);
  pref_set(pref_f::mres, id);
  if (save_as_saved) pref_set(pref_f::mres_alt, id);
  app_start_hook_noop();
  app_update_sensor_mode();
  app_check_dzoom_stop();
  app_vout_resolution_changed(old, id);
  app_disp_layer_off();
  AMP_disp_cmd_09(2);
  app_disp_layer_on();
  app_rc_qmode_selector();
  app_osd_show_video_res();
  AMP_gobj_show(0x35);
  app_calc_record_time();
  pref_save();
  if (pref_get(pref_f::flicker) == 0) AMP_img_cmd_887(1);
}

bool g_listed = false;

}  // namespace

INT app_next_video_resolution(void) {
  const UW n = offered_count();
  if (n == 0) return -1;
  if (!g_listed) {
    g_listed = true;
    for (UW i = 0; i < n; ++i)
      printk("app_resolution_table[%d]=%d", static_cast<int>(i), static_cast<int>(app_res_menu.video[i].mode));
  }
  const UW cur = current_index(n);
  // An unlisted resolution starts the list again.
  const UW next = cur >= n ? 0 : (cur + 1) % n;
  apply(static_cast<UW>(pref_get(pref_f::mres)), app_res_menu.video[next].mode, next & 1u, true);
  return 0;
}

INT app_step_video_resolution(INT dir) {
  const UW n = offered_count();
  if (n == 0) return -1;
  const UW old = static_cast<UW>(pref_get(pref_f::mres));
  const UW cur = current_index(n);
  const bool past_end = cur >= n || (dir > 0 ? cur + 1 >= n : cur == 0);
  if (past_end) {
    apply(old, static_cast<UW>(pref_get(pref_f::mres_alt)), static_cast<UW>(pref_get(pref_f::video_system)), false);
    return 0;
  }
  const UW next = dir > 0 ? cur + 1 : cur - 1;
  apply(old, app_res_menu.video[next].mode, next & 1u, false);
  return 0;
}

INT app_vout_resolution_changed(UW old, UW new_id) {
  const UB from = picture_class(old);
  const UB to = picture_class(new_id);
  AMP_disp_cmd_c(1);
  if (from > kHdAbove && to > kHdAbove) {
    app_vout_change_gui_layout(vout_480p);
    app_apply_sensor_mode();
    if (pref_get(pref_f::scene) == 1) app_set_ae();
    mode_and_layout();
  } else if (to < from) {
    windows();
    mode_and_layout();
    sensor_and_scene();
  } else {
    sensor_and_scene();
    windows();
    mode_and_layout();
  }
  if (sys_status.disp_variant == 6 && to == 7) windows();
  app_disp_layer_on();
  return 0;
}
