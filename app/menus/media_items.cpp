// The media page's items: video, photo and image settings. Each turns an
// index of its list into a preference value and applies it at once; the
// menu draws the texts and saves the record when it is left.
#include <algorithm>
#include <array>
#include <span>

#include "app/app.h"
#include "app/audio.h"
#include "app/capture.h"
#include "app/hcm.h"
#include "app/loop_space.h"
#include "app/menus.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/rotation.h"
#include "app/services.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "sys/bsp.h"
#include "sys/gps.h"
#include "sys/pending_app.h"
#include "sys/printk.h"

namespace {

// Shorthand for reading a preference. Every getter and setter below goes through the record, so
// nothing in this part keeps its own copy of a setting.
W pf(pref_field f) { return pref_get(f); }

// One choice of a list. Its position in the table is the menu index, `value` is what the
// preference stores and `string` is the text shown. Reordering a table changes the display order
// only, while changing a `value` changes the meaning of records already saved.
struct Entry {
  W value;
  UW string;
};

// Index of the first entry holding v; `none` when no entry does.
template <std::size_t N>
UW search(const std::array<Entry, N>& t, W v, UW none = 0) {
  for (std::size_t i = 0; i < N; ++i)
    if (t[i].value == v) return static_cast<UW>(i);
  return none;
}
// The text of an index. An index past the table takes entry 0, so a getter built on this returns a
// string of its own table for whatever index it is given.
template <std::size_t N>
UW text_of(const std::array<Entry, N>& t, UW i) {
  return t[i < N ? i : 0].string;
}
// The same fold to entry 0 for the stored value. A setter using it must fold `it->cur` the same
// way, or the committed index would disagree with the preference.
template <std::size_t N>
W value_of(const std::array<Entry, N>& t, UW i) {
  return t[i < N ? i : 0].value;
}

// The step functions return how far the index moves. The direction argument is ignored because the
// distance is the same both ways.
UW step1(UW) { return 1; }
UW step5(UW) { return 5; }

// Modes 1 to 19 count as sensor input. Any other mode takes the line-in branch of the resolution
// item, with its own index and a shorter apply sequence.
bool sensor_input() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }

// ---- RESOLUTION: the sensor's menu table (string id, resolution id)
UW res_count() { return std::min<UW>(app_res_menu.video_count, 16); }

// The index comes from `sys_status`, not from a search of the table. For line-in, a negative value
// marks a resolution that was not recognised: it is logged and row 0 is shown instead.
UW resolution_init() {
  if (sensor_input()) return sys_status.mres_check;
  if (static_cast<W>(sys_status.mres_check_linein) < 0) printk("YUV encode resolution is wrong!!");
  const W i = static_cast<W>(sys_status.mres_check_linein);
  printk("media_mres_init,rval=%d", static_cast<int>(i));
  return i < 0 ? 0 : static_cast<UW>(i);
}
// Returns string 0 when the menu table is empty, which also keeps the fallback to row 0 from
// reading an entry that does not exist.
UW resolution_get(UW i) {
  const UW n = res_count();
  if (n == 0) return 0;
  return app_res_menu.video[i < n ? i : 0].string_id;
}
// Stores the chosen mode, then applies it now, defers it or only tells the video output, depending
// on the input and on whether the camera is busy. An empty table or an unchanged choice returns
// early and leaves `it->cur` alone.
INT resolution_set(menu_item_t* it, UW i) {
  const UW n = res_count();
  if (n == 0) return 0;
  if (i >= n) i = 0;
  // Read before the preference is overwritten: the old mode is needed for the comparison, for
  // `mres_pending` and for the video output call.
  const UW old = static_cast<UW>(pf(pref_f::mres)) & 0xffu;
  const UW id = app_res_menu.video[i].mode;
  pref_set(pref_f::mres, static_cast<W>(id));
  printk("sel=%d,sys_status.pref->mres=%d", static_cast<int>(i), static_cast<int>(id));
  // The video system follows the parity of the row: row 4 gives 0, row 5 gives 1. The order of the
  // resolution table therefore carries meaning, and inserting a single row would flip every row
  // after it.
  const W family = (i & 1u) ? 1 : 0;
  // Both mode and video system must match for the choice to count as unchanged, since the same
  // mode id on a row of the other parity is a real change. An unchanged choice also cancels a
  // pending switch.
  if (id == old && pf(pref_f::video_system) == family) {
    sys_status.mres_pending = 0;
    return 0;
  }
  pref_set(pref_f::video_system, family);
  if (sensor_input()) {
    // While busy in mode 1 the sensor is not touched. The preference already holds the new mode,
    // and `mres_pending` keeps the old one as the mark of an outstanding switch. The common steps
    // at the end still run.
    if (app_find_busy1() != 0 && pf(pref_f::mode) == 1) {
      sys_status.mres_pending = static_cast<UB>(old);
    } else {
      // The display layer is off for the whole switch and comes back only after the sensor and the
      // output have changed. The mode tables are loaded before the sensor mode is updated, and the
      // HD flag is derived from the output mode just selected.
      app_disp_layer_off();
      app_load_mode_tables();
      printk("### mres_set");
      app_update_sensor_mode();
      const UW m = app_vout_select_mode(app_vout_calc_modes());
      app_vout_update_hd_flag(m);
      app_check_dzoom_stop();
      app_vout_resolution_changed(old, id);
      AMP_disp_cmd_09(2);
      app_disp_layer_on();
      app_set_eis();
      // The new size's bitrate and recordable time.
      app_rc_qmode_selector();
      app_osd_show_video_res();
      app_calc_record_time();
    }
  } else {
    // With no sensor mode to change, the video output is the only part told about the new size.
    app_vout_resolution_changed(old, id);
  }
  // Reached by the applied, deferred and line-in cases alike, after the new mode is in the record.
  app_loop_rec_reserve_check();
  it->cur = i;
  if (pf(pref_f::flicker) == 0) AMP_img_cmd_887(1);
  return 0;
}

// ---- scenes
constexpr std::array<Entry, 6> kRecScene = {{{0, 215}, {1, 216}, {11, 230}, {12, 231}, {13, 233}, {6, 221}}};
// Listed in display order, not by value: index 1 stores 5 and index 5 stores 1. Always convert
// through the table, never use the index as the scene value.
constexpr std::array<Entry, 9> kCaptureScene = {
    {{0, 215}, {5, 220}, {4, 219}, {3, 218}, {2, 217}, {1, 216}, {8, 223}, {9, 239}, {6, 221}}};

// 99 serves as "not found" because it is larger than any index of the table. It separates an
// unknown scene, which is logged, from a genuine match at index 0; both show row 0.
UW rec_scene_init() {
  const W v = pf(pref_f::scene) & 0xff;
  const UW i = search(kRecScene, v, 99);
  if (i == 99) printk("scene_init=%d", static_cast<int>(v));
  return i == 99 ? 0 : i;
}
UW rec_scene_get(UW i) {
  printk("scene_get no=%d,string_id=%d", static_cast<int>(i), static_cast<int>(text_of(kRecScene, i)));
  return text_of(kRecScene, i);
}
// Writes the scene to `night_keep_scene` as well, so the two fields agree after a choice made
// here. The photo scene's setter has no such second field.
INT rec_scene_set(menu_item_t* it, UW i) {
  const W v = value_of(kRecScene, i) & 0xff;
  pref_set(pref_f::night_keep_scene, v);
  pref_set(pref_f::scene, v);
  printk("scene=%d", static_cast<int>(v));
  // `app_set_ae` takes no argument, so the preference has to be written before the call.
  app_set_ae();
  it->cur = i < kRecScene.size() ? i : 0;
  return 0;
}
// Same search as the recording scene, on the photo table and field. The log text is identical, so
// the two cannot be told apart by it.
UW capture_scene_init() {
  const W v = pf(pref_f::capture_scene) & 0xff;
  const UW i = search(kCaptureScene, v, 99);
  if (i == 99) printk("scene_init=%d", static_cast<int>(v));
  return i == 99 ? 0 : i;
}
UW capture_scene_get(UW i) {
  printk("scene_get no=%d,string_id=%d", static_cast<int>(i), static_cast<int>(text_of(kCaptureScene, i)));
  return text_of(kCaptureScene, i);
}
INT capture_scene_set(menu_item_t* it, UW i) {
  const W v = value_of(kCaptureScene, i) & 0xff;
  pref_set(pref_f::capture_scene, v);
  printk("scene=%d", static_cast<int>(v));
  app_set_ae();
  it->cur = i < kCaptureScene.size() ? i : 0;
  return 0;
}

// ---- QUALITY
constexpr std::array<UW, 3> kHml = {568, 569, 570};
// Also reshapes the item. With manual rate control the list shrinks to one row and both indices go
// to 0, so the cursor has nothing to move to; without it the count is put back to 3. It must run
// again whenever `rc_manual` changes.
UW quality_init() {
  if (pf(pref_f::rc_manual) == 0) {
    media_quality.count = 3;
    return static_cast<UW>(pf(pref_f::video_quality));
  }
  media_quality.count = 1;
  media_quality.cur = media_quality.shown = 0;
  return 0;
}
// With manual rate control the single row shows string 178 in place of the three quality names.
UW quality_get(UW i) {
  if (pf(pref_f::rc_manual) != 0) return 178;
  return i < 3 ? kHml[i] : kHml[0];
}
INT quality_set(menu_item_t* it, UW i) {
  // A bad index is refused here with nothing changed, where most setters fold it to 0. Under
  // manual rate control a stored quality is kept for later.
  if (pf(pref_f::rc_manual) != 0 || i > 2) return 0;
  pref_set(pref_f::video_quality, static_cast<W>(i));
  // The rate is chosen again from the new quality before the loop recording reserve is checked.
  app_rc_qmode_selector();
  app_loop_rec_reserve_check();
  it->cur = i;
  return 0;
}

// ---- ANTI-GLARE
constexpr std::array<Entry, 2> kAntiGlare = {{{0, 593}, {2, 595}}};
UW anti_glare_init() {
  const W v = pf(pref_f::meter_mode);
  const UW i = search(kAntiGlare, v, 99);
  if (i != 99) return i;
  printk("meter_init=%d", static_cast<int>(v));
  return static_cast<UW>(v);
}
UW anti_glare_get(UW i) {
  printk("meter_get no=%d,string_id=%d", static_cast<int>(i), static_cast<int>(text_of(kAntiGlare, i)));
  return text_of(kAntiGlare, i);
}
// Index 1 stores 2, not 1, so the value comes from the table. The metering change is applied by
// `app_set_ae` once it is stored.
INT anti_glare_set(menu_item_t* it, UW i) {
  const W v = value_of(kAntiGlare, i);
  pref_set(pref_f::meter_mode, v);
  printk("meter_mode=%d", static_cast<int>(v));
  app_set_ae();
  it->cur = i < kAntiGlare.size() ? i : 0;
  return 0;
}

// ---- SPLIT MODE and RECORD LOOP
constexpr std::array<Entry, 8> kSplit = {
    {{0, 593}, {1, 577}, {3, 579}, {5, 580}, {10, 581}, {15, 583}, {30, 584}, {45, 585}}};
// Values 1, 3, 5 and 10 share their strings with the split list, but 0 has a different text here:
// 61 instead of 593.
constexpr std::array<Entry, 5> kLoop = {{{0, 61}, {1, 577}, {3, 579}, {5, 580}, {10, 581}}};

UW split_init() {
  // Every entry of this page is enabled: the first match, else the last.
  const UW i = search(kSplit, pf(pref_f::split_time), 99);
  return i == 99 ? static_cast<UW>(kSplit.size() - 1) : i;
}
UW split_get(UW i) { return text_of(kSplit, i); }
INT split_set(menu_item_t* it, UW i) {
  if (i >= kSplit.size()) i = 0;
  const W v = kSplit[i].value;
  // Must come before the store, because it compares with the old split time. With `split_select`
  // 1, going from 3 to 5 raises the update flag, while going from 5 to 3 does not.
  if (pf(pref_f::split_select) == 1 && v > pf(pref_f::split_time)) sys_status.overwritable_need_to_update = 1;
  pref_set(pref_f::split_time, v);
  it->cur = i;
  return 0;
}
// A stored value missing from the table shows as index 0.
UW loop_init() { return search(kLoop, pf(pref_f::rec_overwrite)); }
UW loop_get(UW i) { return text_of(kLoop, i); }
INT loop_set(menu_item_t* it, UW i) {
  if (i >= kLoop.size()) i = 0;
  pref_set(pref_f::rec_overwrite, kLoop[i].value);
  it->cur = i;
  return 0;
}

// ---- VIDEO ROTATION
constexpr std::array<Entry, 3> kRotation = {{{0, 60}, {1, 61}, {2, 215}}};
UW rotation_init() {
  printk("media_sensor_upsidedown_init,num=%d,mirror=%d", static_cast<int>(media_video_rotation.count),
         static_cast<int>(pf(pref_f::rotation_lock)));
  return search(kRotation, pf(pref_f::rotation_lock));
}
UW rotation_get(UW i) { return text_of(kRotation, i); }
// Choices 0 and 1 fix the orientation and switch off rotation by the g-sensor; choice 2 hands it
// back to the g-sensor.
INT rotation_set(menu_item_t* it, UW i) {
  if (i >= kRotation.size()) i = 0;
  const W v = kRotation[i].value;
  pref_set(pref_f::rotation_lock, v);
  if (v == 0 || v == 1) {
    pref_set(pref_f::gsensor_rotate_off, 1);
    // `rotation` is the inverse of the lock value: lock 0 stores 1, lock 1 stores 0. The flip call
    // below reads the field back, so it has to be stored first.
    pref_set(pref_f::rotation, v == 0 ? 1 : 0);
    app_lcd_flip_apply(static_cast<UW>(pf(pref_f::rotation)));
    if (pf(pref_f::flicker) == 0) AMP_img_cmd_887(1);
    // Lock 1 gives state 2 and lock 0 gives state 0, so the state does not equal either
    // preference.
    sys_status.rotate_state = pf(pref_f::rotation_lock) != 0 ? 2 : 0;
  } else {
    pref_set(pref_f::gsensor_rotate_off, 0);
    // Set before the check is called. `rotation` is not written in this branch.
    sys_status.gsensor_rotated = 1;
    app_check_rotate_jack();
  }
  it->cur = i;
  return 0;
}

// ---- PHOTO SIZE: the sensor's still-size table
UW photo_size_count() { return std::min<UW>(app_res_menu.photo_count, 4); }
// Reads the cached index rather than searching for the stored mode, so code that changes the photo
// size must keep `photo_size_index` in step, as the setter does.
UW photo_size_init() { return sys_status.photo_size_index; }
UW photo_size_get(UW i) {
  static constexpr std::array<UW, 4> kText = {388, 389, 390, 391};
  return kText[i < 4 ? i : 0];
}
// The preference receives the mode from the sensor's table, not the index. At most four sizes are
// used, matching the four texts.
INT photo_size_set(menu_item_t* it, UW i) {
  if (i >= photo_size_count()) i = 0;
  pref_set(pref_f::photo_size, static_cast<W>(app_res_menu.photo[i].mode));
  sys_status.photo_size_index = i;
  it->cur = i;
  app_set_preview_window(0);
  return 0;
}

// ---- SELF CAPTURE and INTERVAL CAP exclude each other
constexpr std::array<Entry, 6> kSelf = {{{0, 593}, {5, 573}, {10, 574}, {20, 582}, {30, 575}, {60, 576}}};
constexpr std::array<Entry, 7> kInterval = {{{0, 593}, {1, 586}, {2, 571}, {5, 573}, {10, 574}, {30, 575}, {60, 576}}};
UW self_init() { return search(kSelf, pf(pref_f::self_timer)); }
UW self_get(UW i) {
  printk("ph_self_get=%d", static_cast<int>(i));
  return text_of(kSelf, i);
}
// Choosing a delay switches interval capture off; choosing 0 leaves the interval setting as it is.
INT self_set(menu_item_t* it, UW i) {
  if (i >= kSelf.size()) i = 0;
  const W v = kSelf[i].value;
  pref_set(pref_f::self_timer, v);
  if (v != 0) {
    pref_set(pref_f::interval_time_cap, 0);
    // The other item's indices are reset along with its preference, otherwise its row would go on
    // showing the interval that was just cleared.
    media_interval_cap.cur = media_interval_cap.shown = 0;
  }
  it->cur = i;
  return 0;
}
UW interval_init() { return search(kInterval, pf(pref_f::interval_time_cap)); }
UW interval_get(UW i) {
  printk("ph_interval_get=%d", static_cast<int>(i));
  return text_of(kInterval, i);
}
// The mirror of the self timer: a non-zero interval clears the timer and its item's indices, so at
// most one of the two is non-zero after either setter.
INT interval_set(menu_item_t* it, UW i) {
  if (i >= kInterval.size()) i = 0;
  const W v = kInterval[i].value;
  pref_set(pref_f::interval_time_cap, v);
  if (v != 0) {
    pref_set(pref_f::self_timer, 0);
    media_self_capture.cur = media_self_capture.shown = 0;
  }
  printk("interval_time_cap=%d,self_timer=%d", static_cast<int>(v), static_cast<int>(pf(pref_f::self_timer)));
  it->cur = i;
  return 0;
}

// ---- list items that store a searched value and apply one service
constexpr std::array<Entry, 5> kContinue = {{{0, 593}, {2, 394}, {4, 395}, {5, 396}, {6, 397}}};
// The stored values have gaps: index 2 stores 4 and index 4 stores 9. The same holds for the burst
// and ISO tables around it.
constexpr std::array<Entry, 5> kWb = {{{0, 226}, {1, 227}, {4, 230}, {5, 231}, {9, 235}}};
constexpr std::array<Entry, 6> kIso = {{{0, 610}, {2, 611}, {3, 612}, {4, 613}, {5, 614}, {6, 615}}};
constexpr std::array<Entry, 2> kMotion = {{{0, 593}, {1, 595}}};

UW continue_init() { return search(kContinue, pf(pref_f::continuous)); }
UW continue_get(UW i) { return text_of(kContinue, i); }
// Only stores the value; unlike white balance and ISO there is no service to call.
INT continue_set(menu_item_t* it, UW i) {
  if (i >= kContinue.size()) i = 0;
  pref_set(pref_f::continuous, kContinue[i].value);
  it->cur = i;
  return 0;
}
UW wb_init() { return search(kWb, pf(pref_f::white_balance)); }
UW wb_get(UW i) { return text_of(kWb, i); }
INT wb_set(menu_item_t* it, UW i) {
  if (i >= kWb.size()) i = 0;
  pref_set(pref_f::white_balance, kWb[i].value);
  app_set_wb();
  it->cur = i;
  return 0;
}
UW iso_init() { return search(kIso, pf(pref_f::iso)); }
UW iso_get(UW i) { return text_of(kIso, i); }
INT iso_set(menu_item_t* it, UW i) {
  if (i >= kIso.size()) i = 0;
  pref_set(pref_f::iso, kIso[i].value);
  app_set_ae();
  it->cur = i;
  return 0;
}
UW motion_init() { return search(kMotion, pf(pref_f::motion_detect)); }
UW motion_get(UW i) { return text_of(kMotion, i); }
INT motion_set(menu_item_t* it, UW i) {
  if (i >= kMotion.size()) i = 0;
  pref_set(pref_f::motion_detect, kMotion[i].value);
  it->cur = i;
  return 0;
}

// ---- direct items: the field holds the index
constexpr std::array<UW, 6> kEffectText = {593, 242, 243, 244, 245, 246};
constexpr std::array<UW, 3> kToneText = {603, 604, 605};

// The text of a direct index; an index out of the item's range shows nothing.
template <std::size_t N>
UW direct_text(const std::array<UW, N>& t, UW i) {
  return i < N ? t[i] : 0;
}

// The field is the index itself and is returned unchecked. An out-of-range value is caught in the
// getter, which then gives string 0.
UW effect_init() {
  printk("de_init");
  return static_cast<UW>(pf(pref_f::effect));
}
UW effect_get(UW i) {
  printk("de_get");
  return direct_text(kEffectText, i);
}
INT effect_set(menu_item_t* it, UW i) {
  if (i >= kEffectText.size()) i = 0;
  pref_set(pref_f::effect, static_cast<W>(i));
  printk("de_set=%d", static_cast<int>(i));
  app_set_effect();
  it->cur = i;
  return 0;
}
UW contrast_init() { return static_cast<UW>(pf(pref_f::contrast)); }
UW sharpness_init() { return static_cast<UW>(pf(pref_f::sharpness)); }
// Shared by contrast and sharpness, which use the same three texts.
UW tone_get(UW i) { return direct_text(kToneText, i); }
INT contrast_set(menu_item_t* it, UW i) {
  if (i > 2) i = 0;
  pref_set(pref_f::contrast, static_cast<W>(i));
  app_set_contrast();
  it->cur = i;
  return 0;
}
INT sharpness_set(menu_item_t* it, UW i) {
  if (i > 2) i = 0;
  pref_set(pref_f::sharpness, static_cast<W>(i));
  app_set_sharpness();
  it->cur = i;
  return 0;
}

// ---- AE BIAS: shows the bias in force; confirming opens its page
UW ae_bias_init() { return 0; }
// Ignores the index and reads the preference each time, so the row follows a change made
// elsewhere. The bias is limited to 0-12 and maps to strings 618-630: a stored 6 shows 624.
UW ae_bias_get(UW) {
  const W b = std::clamp<W>(pf(pref_f::ae_bias), 0, 12);
  return 618 + static_cast<UW>(b);
}
// Nothing to commit: the item has a single row, and its value is not chosen in this list.
INT ae_bias_set(menu_item_t*, UW) { return 0; }

// ---- GSENSOR SENSITIVITY, GPS SWITCH
UW gsensor_init() { return static_cast<UW>(pf(pref_f::gsensor_level)); }
// Levels 1 to 6 return no string because the menu draws them as numbers. Level 0, or anything
// above 6, shows string 593.
UW gsensor_get(UW i) { return i == 0 || i > 6 ? 593 : 0; }
INT gsensor_set(menu_item_t* it, UW i) {
  if (i > 6) i = 0;
  pref_set(pref_f::gsensor_level, static_cast<W>(i));
  // The recorder is told only on or off; the level itself stays in the preference.
  AMP_rec_cmd_2097(i != 0 ? 1 : 0);
  it->cur = i;
  return 0;
}
UW gps_init() { return static_cast<UW>(pf(pref_f::gps_power)); }
// The field runs opposite to the other switches: 0 means on and shows 595, the text motion
// detection uses for its value 1.
UW gps_get(UW i) { return i == 1 ? 593 : i == 0 ? 595 : 0; }
INT gps_set(menu_item_t* it, UW i) {
  if (i > 1) i = 0;
  // Committed before the early return, so confirming the value already in force still updates the
  // item without sending the commands again.
  it->cur = i;
  if (static_cast<W>(i) == pf(pref_f::gps_power)) return 0;
  pref_set(pref_f::gps_power, static_cast<W>(i));
  if (i == 0) {
    AMP_rec_cmd_2096(1);
    bsp_set_indicator(0x1f, 1);
  } else {
    // Switching off drops the time sync mark and clears both indicators. Switching on sets only
    // 0x1f.
    sys_status.gps_time_synced = 0;
    AMP_rec_cmd_2096(0);
    bsp_set_indicator(0x1f, 0);
    bsp_set_indicator(0x20, 0);
  }
  return 0;
}

// ---- TIME ZONE: "-12".."-01" (24..13), "00" (0), "+01".."+12" (1..12)
W zone_value(UW i) { return i < 12 ? static_cast<W>(24 - i) : static_cast<W>(i - 12); }
// The string ids run up on the minus side and down on the plus side. Index 0 ("-12") gives 700, 11
// ("-01") gives 711, 12 ("00") gives 699, 13 ("+01") gives 698 and 24 ("+12") gives 687.
UW zone_text(UW i) { return i < 12 ? 700 + i : i == 12 ? 699 : 698 - (i - 13); }
// Inverts `zone_value` by trying all 25 indices: a stored 24 gives index 0, a stored 0 gives 12
// and a stored 12 gives 24. A value outside 0-24 shows index 0.
UW zone_init() {
  const W v = pf(pref_f::time_zone);
  for (UW i = 0; i < 25; ++i)
    if (zone_value(i) == v) return i;
  return 0;
}
UW zone_get(UW i) {
  if (i >= 25) i = 0;
  printk("media_time_zone_get=%d", static_cast<int>(i));
  return zone_text(i);
}
INT zone_set(menu_item_t* it, UW i) {
  if (i >= 25) i = 0;
  pref_set(pref_f::time_zone, zone_value(i));
  // The clock has to be matched to GPS again under the new offset, so the sync mark is dropped on
  // every confirmation, even of the same zone.
  sys_status.gps_time_synced = 0;
  it->cur = i;
  return 0;
}

// ---- STAMP SPEED OFF: km/h 19-170 in steps of 5
UW speed_init() { return static_cast<UW>(pf(pref_f::stamp_speed_off_limit)); }
// No string: the menu draws the speed as a number.
UW speed_get(UW) { return 0; }
// The index is the speed itself. The item's limits of 19 and 170 bound it, and both fit the 8-bit
// argument passed on.
INT speed_set(menu_item_t* it, UW i) {
  pref_set(pref_f::stamp_speed_off_limit, static_cast<W>(i));
  gps_set_speed_off_limit(static_cast<UB>(i));
  it->cur = i;
  return 0;
}

// ---- EDIT and PROTECT: the road to the edit play bar and the protect
// browser (applications 31 and 30).
constexpr std::array<UW, 4> kEditText = {444, 445, 446, 447};
UW edit_init() { return sys_status.edit_action < 4 ? sys_status.edit_action : 0; }
UW edit_get(UW i) { return kEditText[i < 4 ? i : 0]; }
INT edit_set(menu_item_t* it, UW i) {
  if (i > 3) i = 0;
  // Stored before application 31 is requested, so the chosen action is already in `sys_status`
  // when that application starts.
  sys_status.edit_action = static_cast<UB>(i);
  it->cur = i;
  app_request(31);
  return 0;
}
UW protect_init() { return 0; }
UW protect_get(UW) { return 430; }
// Has no value to keep; confirming it only requests application 30.
INT protect_set(menu_item_t* it, UW) {
  it->cur = 0;
  app_request(30);
  return 0;
}

// Builds the common item: no icons, smallest index 0, not greyed, steps of one. `cur` and `shown`
// start at 0, so an item's `init` must supply the real index before it is drawn. The initialiser
// is positional and has to follow the field order of `menu_item_t`.
constexpr menu_item_t item(UW title, UW count, UW (*init)(), UW (*get)(UW), INT (*set)(menu_item_t*, UW),
                           UW rule = 0) {
  return menu_item_t{rule, {0, 0, 0}, title, 0, count, 0, 0, 0, 0, init, get, set, step1};
}

}  // namespace

// The number of rows in use comes from `app_res_menu` at run time; an index past it is folded to
// the first row by the getter and setter.
menu_item_t media_resolution = item(156, 9, resolution_init, resolution_get, resolution_set);
menu_item_t media_rec_scene = item(212, 6, rec_scene_init, rec_scene_get, rec_scene_set);
// The count given here is only the starting value, since `quality_init` rewrites it between 1 and
// 3.
menu_item_t media_quality = item(384, 3, quality_init, quality_get, quality_set);
menu_item_t media_anti_glare = item(761, 2, anti_glare_init, anti_glare_get, anti_glare_set);
menu_item_t media_split_mode = item(675, 8, split_init, split_get, split_set);
menu_item_t media_record_loop = item(667, 5, loop_init, loop_get, loop_set);
menu_item_t media_video_rotation = item(662, 3, rotation_init, rotation_get, rotation_set);
menu_item_t media_photo_size = item(385, 4, photo_size_init, photo_size_get, photo_size_set);
menu_item_t media_capture_scene = item(213, 9, capture_scene_init, capture_scene_get, capture_scene_set);
menu_item_t media_self_capture = item(22, 6, self_init, self_get, self_set);
menu_item_t media_interval_cap = item(23, 7, interval_init, interval_get, interval_set);
menu_item_t media_continue_cap = item(386, 5, continue_init, continue_get, continue_set);
menu_item_t media_white_balance = item(225, 5, wb_init, wb_get, wb_set);
menu_item_t media_digital_effect = item(241, 6, effect_init, effect_get, effect_set);
menu_item_t media_ae_iso = item(609, 6, iso_init, iso_get, iso_set);
// The only item here with a confirmation rule other than 0.
menu_item_t media_ae_bias = item(276, 1, ae_bias_init, ae_bias_get, ae_bias_set, 4);
menu_item_t media_contrast = item(602, 3, contrast_init, tone_get, contrast_set);
menu_item_t media_sharpness = item(606, 3, sharpness_init, tone_get, sharpness_set);
menu_item_t media_motion_detect = item(670, 2, motion_init, motion_get, motion_set);
menu_item_t media_gsensor = item(682, 7, gsensor_init, gsensor_get, gsensor_set);
menu_item_t media_gps_switch = item(748, 2, gps_init, gps_get, gps_set);
// 25 rows: twelve negative offsets, zero and twelve positive ones.
menu_item_t media_time_zone = item(686, 25, zone_init, zone_get, zone_set);
// Written out in full because the helper fixes the smallest index at 0 and the step at one. 171 is
// one past the top speed of 170.
menu_item_t media_stamp_speed_off =
    menu_item_t{0, {0, 0, 0}, 749, 19, 171, 0, 0, 0, 0, speed_init, speed_get, speed_set, step5};
menu_item_t media_edit = item(443, 4, edit_init, edit_get, edit_set);
menu_item_t media_protect = item(429, 1, protect_init, protect_get, protect_set);

// Accepts every length; the argument is not looked at.
INT menu_loop_length_check(INT) { return 1; }
