#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

#include "app/app.h"
#include "app/capture.h"
#include "app/card.h"
#include "app/keys.h"
#include "app/loop_space.h"
#include "app/osd_text.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/res_table.h"
#include "app/rotation.h"
#include "app/services.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "sys/board_start.h"
#include "sys/pending_app.h"
#include "sys/printk.h"

namespace {

using BiasTable = std::array<std::int16_t, 13>;
constexpr BiasTable kBiasNormal{-32, -27, -21, -16, -11, -5, 0, 5, 11, 16, 21, 27, 32};
constexpr BiasTable kBiasAlt{-45, -41, -37, -33, -29, -25, -21, -16, -13, -10, -7, -3, 0};
constexpr BiasTable kBiasWdr{-21, -16, -11, -6, -1, 4, 10, 19, 23, 28, 33, 38, 41};
constexpr W kBiasMax = 12;
constexpr VP_INT kEvText = 618;  // "EV -2.0" .. "EV +2.0"
constexpr VP_INT kEvObject = 14;
constexpr W kCustomWb = 14;

bool image_sensor() { return !(sys_status.sensor_mode >= 100 && sys_status.sensor_mode <= 131); }
W pf(pref_field f, unsigned i = 0) { return pref_get(f, i); }

// A byte setting sent through a value table; a value outside the table sends
// nothing.
template <std::size_t N>
void send_mapped(int (*send)(VP_INT), W value, const std::array<VP_INT, N>& table) {
  if (!image_sensor() || value < 0 || static_cast<std::size_t>(value) >= N) return;
  send(table[static_cast<std::size_t>(value)]);
}

}  // namespace

W app_ae_bias_normal(W index) { return kBiasNormal[index >= 0 && index <= kBiasMax ? index : 6]; }

INT app_set_ae_bias(W index) {
  if (!image_sensor()) return 0;
  const W i = index < 0 ? 0 : index > kBiasMax ? kBiasMax : index;
  pref_set(pref_f::ae_bias, i);
  const W wdr = pf(pref_f::wdr_on);
  printk("app_set_ae_bias=%d,wdr_on=%d", static_cast<int>(i), static_cast<int>(wdr));
  const BiasTable& t = wdr == 1 ? kBiasWdr : sys_status.ae_alt_table == 1 ? kBiasAlt : kBiasNormal;
  AMP_img_cmd_861(t[static_cast<std::size_t>(i)]);
  AMP_gobj_set_string(kEvObject, kEvText + i);
  return 0;
}

INT app_set_wb(void) {
  if (!image_sensor()) return 0;
  if (pf(pref_f::white_balance) == kCustomWb) {
    std::array<std::int16_t, 3> gains{static_cast<std::int16_t>(pf(pref_f::custom_wb_gains, 0)),
                                      static_cast<std::int16_t>(pf(pref_f::custom_wb_gains, 1)),
                                      static_cast<std::int16_t>(pf(pref_f::custom_wb_gains, 2))};
    if (gains[0] == 0 && gains[1] == 0 && gains[2] == 0) {
      AMP_img_cmd_868(reinterpret_cast<VP_INT>(gains.data()));
      for (unsigned k = 0; k < 3; ++k) pref_set(pref_f::custom_wb_gains, gains[k], k);
      pref_save();
    }
    AMP_img_cmd_866(1, reinterpret_cast<VP_INT>(gains.data()));
    return 0;
  }
  const W wb = sys_status.wb_override != 0 ? sys_status.wb_override : pf(pref_f::white_balance);
  printk("app_set_wb white_balance=%d", static_cast<int>(wb));
  AMP_img_cmd_864(wb);
  return 0;
}

INT app_set_eis(void) {
  if (!image_sensor()) return 0;
  const W mres = pf(pref_f::mres);
  if (mres >= 25 && mres <= 27) {
    AMP_img_cmd_8d1(0);
    return 0;
  }
  const W e = pf(pref_f::eis_mode);
  if (e == 0 || e == 1) AMP_img_cmd_8d1(e);
  return 0;
}

INT app_set_bracketing(void) {
  if (!image_sensor()) return 0;
  // {shots, offsets in 1/16 EV...}, six signed bytes.
  std::array<std::int8_t, 6> rec{};
  switch (pf(pref_f::bracketing)) {
    case 1: rec = {3, 32, 0, -32, 0, 0}; break;
    case 2: rec = {5, 64, 32, 0, -32, -64}; break;
    default: break;
  }
  AMP_img_cmd_847(reinterpret_cast<VP_INT>(rec.data()));
  return 0;
}

INT app_set_sharpness(void) {
  send_mapped(AMP_img_cmd_82a, pf(pref_f::sharpness), std::array<VP_INT, 3>{3, 5, 1});
  return 0;
}
INT app_set_contrast(void) {
  send_mapped(AMP_img_cmd_830, pf(pref_f::contrast), std::array<VP_INT, 3>{64, 88, 44});
  return 0;
}
INT app_set_effect(void) {
  if (image_sensor()) AMP_img_cmd_833(pf(pref_f::effect));
  return 0;
}
INT app_set_img_option_a(void) {
  send_mapped(AMP_img_cmd_831, pf(pref_f::img_option_a), std::array<VP_INT, 3>{64, 68, 54});
  return 0;
}
INT app_set_img_option_b(void) {
  send_mapped(AMP_img_cmd_832, pf(pref_f::img_option_b), std::array<VP_INT, 3>{0, 5, 1});
  return 0;
}

namespace {

constexpr VP_INT kWbText = 226;  // ROM strings of the white-balance values
constexpr VP_INT kWbObject = 15;
constexpr std::array<W, 7> kWbSteps{0, 1, 2, 3, 5, 6, 9};

// One tick of the hide timer hides the object and ends the handler.
INT ev_hide_tick(INT event) {
  if (event == APP_TIMER_REMOVED) return 0;
  AMP_gobj_hide(kEvObject);
  app_timer_remove(7, ev_hide_tick);
  return 0;
}
INT wb_hide_tick(INT event) {
  if (event == APP_TIMER_REMOVED) return 0;
  AMP_gobj_hide(kWbObject);
  app_timer_remove(5, wb_hide_tick);
  return 0;
}

void restart(UW timer, app_timer_handler_t h) {
  app_timer_remove(timer, h);
  app_timer_add(timer, h);
}

}  // namespace

INT app_ae_bias_step(UW up) {
  W b = pf(pref_f::ae_bias);
  if (b > kBiasMax) b = kBiasMax;
  b = up ? std::min<W>(b + 1, kBiasMax) : std::max<W>(b - 1, 0);
  app_set_ae_bias(b);
  AMP_gobj_show(kEvObject);
  if (sys_status.ev_osd_hold == 0) restart(7, ev_hide_tick);
  return 0;
}

INT app_wb_step(UW next) {
  const W wb = pf(pref_f::white_balance);
  const auto* at = std::find(kWbSteps.begin(), kWbSteps.end(), wb);
  W to;
  if (at == kWbSteps.end()) to = next ? kWbSteps.front() : kWbSteps.back();
  else if (next) to = at + 1 == kWbSteps.end() ? kWbSteps.front() : at[1];
  else to = at == kWbSteps.begin() ? kWbSteps.back() : at[-1];
  pref_set(pref_f::white_balance, to);
  app_set_wb();
  AMP_gobj_set_string(kWbObject, kWbText + to);
  AMP_gobj_show(kWbObject);
  restart(5, wb_hide_tick);
  return 0;
}

INT app_set_img_option_c(void) {
  // The image manager copies a 14-byte pipeline record; the option sets its
  // first three bytes.
  using Head = std::array<std::uint8_t, 3>;
  static constexpr std::array<Head, 4> kHeads{{{7, 0, 0}, {7, 1, 1}, {7, 3, 3}, {4, 1, 1}}};
  const W opt = pf(pref_f::img_mode_opt);
  if (!image_sensor()) return 0;
  if (opt >= 0 && static_cast<std::size_t>(opt) < kHeads.size()) {
    std::array<std::uint8_t, 14> rec{};
    const Head& h = kHeads[static_cast<std::size_t>(opt)];
    std::copy(h.begin(), h.end(), rec.begin());
    AMP_img_cmd_879(reinterpret_cast<VP_INT>(rec.data()));
  }
  app_img_apply_mode_flags();
  return 0;
}

// ------------------------------------------------------------------ scene and AE

namespace {

// The image manager's 24-byte AE control record: bytes a-d, four u16 limits
// L, four u16 limits M, bytes e-g and a pad byte. The scene's fields are
// written into the record read back, so the limits stay as they are.
constexpr std::size_t kAeRecordSize = 24;
constexpr std::size_t kAeFlicker = 0;    // a
constexpr std::size_t kAeParam = 1;      // b
constexpr std::size_t kAeMetering = 2;   // c
constexpr std::size_t kAeMeterFlag = 3;  // d
constexpr std::size_t kAeFrameRate = 20; // e
constexpr std::size_t kAeIso = 21;       // f
using AeRecord = std::array<std::uint8_t, kAeRecordSize>;

constexpr std::array<UB, 10> kSceneParam{0, 0, 2, 3, 4, 5, 6, 7, 8, 13};
constexpr std::array<VP_INT, 10> kSceneBitmap{0x11c, 0xb8, 0xbc, 0xb7, 0xb9, 0xbe, 0xbb, 0x11c, 0xbd, 0xc0};
constexpr VP_INT kSceneObject = 0x210;

AeRecord read_ae_record() {
  AeRecord r{};
  AMP_img_cmd_859(reinterpret_cast<VP_INT>(r.data()));
  return r;
}

// Flicker, metering, the metering flag (1 - value for 0 and 1, else 0) and
// ISO from the settings, then the record to the image manager.
void send_ae_record(AeRecord& r) {
  const UB flag = sys_status.ae_metering_flag;
  r[kAeFlicker] = static_cast<std::uint8_t>(pf(pref_f::flicker));
  r[kAeMetering] = static_cast<std::uint8_t>(pf(pref_f::meter_mode));
  r[kAeMeterFlag] = flag <= 1 ? static_cast<std::uint8_t>(1 - flag) : 0;
  r[kAeIso] = static_cast<std::uint8_t>(pf(pref_f::iso));
  AMP_img_cmd_858(reinterpret_cast<VP_INT>(r.data()));
}

// The scene the recorders use: a kept night scene (12, 13) is the automatic
// scene with its white balance; the night trigger switches scene 1 on and
// off while automatic night scenes are on.
UW scene_in_use() {
  if (app_cur_id == 20) return static_cast<UW>(pf(pref_f::capture_scene));
  const W keep = pf(pref_f::night_keep_scene);
  if (pf(pref_f::night_auto_scene) == 0 || keep != 0) {
    if (keep == 12 || keep == 13) {
      sys_status.wb_override = 5;
      return 0;
    }
    sys_status.wb_override = 0;
    return static_cast<UW>(pf(pref_f::scene));
  }
  pref_set(pref_f::scene, sys_status.night_detected == 1 ? 1 : 0);
  sys_status.wb_override = 0;
  return static_cast<UW>(pf(pref_f::scene));
}

}  // namespace

VP_INT app_scene_bitmap(UW scene, UW kept) {
  VP_INT bitmap = kSceneBitmap[scene < kSceneBitmap.size() ? scene : 0];
  if (app_cur_id == 16 || app_cur_id == 17) {
    switch (kept) {
      case 12: bitmap = 0xb6; break;
      case 13: bitmap = 0xba; break;
      case 11: bitmap = 0xbf; break;
      default: break;
    }
  }
  return bitmap;
}

INT app_set_ae(void) {
  if (!image_sensor()) return 0;
  AeRecord r = read_ae_record();
  UW s = scene_in_use();
  printk("--------------------app_set_ae=%d--------------------", static_cast<int>(s));
  if (s >= kSceneParam.size()) s = 0;  // a stored scene off the table is the automatic one
  if (s == 1) {
    const INT code = app_res_rate_code(static_cast<UW>(pf(pref_f::video_system)), static_cast<UW>(pf(pref_f::mres)));
    r[kAeFrameRate] = static_cast<std::uint8_t>(code == 2 || code > 3 ? code : 30);
  }
  const UW app = app_cur_id;
  AMP_gobj_set_bitmap(kSceneObject, app_scene_bitmap(s, static_cast<UW>(pf(pref_f::night_keep_scene))));
  if (app == 16 || app == 17 || app == 20) AMP_gobj_show(kSceneObject);
  r[kAeParam] = kSceneParam[s];
  send_ae_record(r);
  return 0;
}

INT app_apply_ae_record(void) {
  if (!image_sensor()) return 0;
  AeRecord r = read_ae_record();
  send_ae_record(r);
  return 0;
}

INT app_apply_image_settings(void) {
  if (sys_status.sensor_mode < 1 || sys_status.sensor_mode > 19 || pf(pref_f::mode) == 4) return 0;
  app_set_ae();
  app_set_wb();
  app_set_effect();
  app_set_contrast();
  app_set_sharpness();
  app_set_bracketing();
  app_set_eis();
  app_set_ae_bias(pf(pref_f::ae_bias));
  return 0;
}

INT app_osd_show_photo_size(void) {
  static constexpr std::array<const char*, 6> kSizes{"UNKOWN", "0.9M", "2M", "3M", "3.5M", "16M"};
  const W id = pf(pref_f::photo_size);
  const char* text = id >= 1 && id <= 5 ? kSizes[static_cast<std::size_t>(id)] : id >= 6 && id <= 19 ? "UNSET" : kSizes[0];
  std::array<char16_t, 8> wide{};
  app_str_to_wstr(wide, text);
  AMP_gobj_update_string(static_cast<VP_INT>(pf(pref_f::language)), 388, wide.data());
  return 0;
}

INT app_get_capture_number(void) {
  static constexpr std::array<INT, 7> kShots{1, 2, 3, 4, 5, 10, 20};
  const W c = pf(pref_f::continuous);
  const INT n = c >= 0 && static_cast<std::size_t>(c) < kShots.size() ? kShots[static_cast<std::size_t>(c)] : 1;
  printk("Set capture number %d", static_cast<int>(n));
  return n;
}

// ------------------------------------------------------------------ photo count

namespace {

constexpr UW kPhotoReserveK = 12288;  // kept free for the file system and the clip index
constexpr int kAllKinds = 3;
constexpr VP_INT kCountString = 180;
constexpr VP_INT kCountObject = 23;

// The estimated size in K of one photo of the current source: a compressed
// sensor still, or a line-in frame; 0 when the source has no size.
UW photo_estimate() {
  std::array<UW, 5> rec{};
  if (app_source_mode_record(rec.data()) != 0) return 0;
  const std::uint64_t pixels = static_cast<std::uint64_t>(rec[1]) * rec[2];
  const std::uint64_t k = image_sensor() ? pixels * 2 / 7000 : pixels / 6000;
  return k > 0xffffu ? 0xffffu : static_cast<UW>(k);
}

// File numbers the DMF still has: its directories times files per
// directory, less the files there are; -1 when it gives no configuration.
std::int64_t dmf_free_numbers() {
  dcf_config_t cfg{};
  const int r = mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<VP_INT>(&cfg));
  if (r < 0) {
    printk("app_set_photo_quality_control(): Failed to MW_DMF_GET_CONFIG (%d)\n", r);
    return -1;
  }
  const std::int64_t dirs = cfg.max_dir_num >= cfg.min_dir_num ? cfg.max_dir_num - cfg.min_dir_num + 1 : 0;
  const int files = AMP_dmf_cmd_1d(kAllKinds);
  const std::int64_t left = dirs * cfg.max_file_num - (files > 0 ? files : 0);
  return left > 0 ? left : 0;
}

// Free K of drive 'A' + drive; 0 for no such drive.
std::int64_t drive_free_k(int drive) {
  if (drive < 0 || drive >= 26) return 0;
  const auto root = app_drive_path(static_cast<char>('A' + drive), "");
  return std::max<INT>(AMP_sys_get_free_space(root.data()), 0);
}

// Counts the photos of size estimate that fit on drive 'A' + drive: stored
// as the photos-by-space and remaining-photo counts; the remaining count.
UW count_photos(int drive, UW estimate) {
  UW by_space = 0;
  UW left = 0;
  if (estimate != 0) {
    const std::int64_t free_k = drive_free_k(drive);
    if (free_k > kPhotoReserveK) {
      by_space = (static_cast<UW>(free_k) - kPhotoReserveK) / estimate;
      left = by_space;
      const std::int64_t numbers = dmf_free_numbers();
      if (numbers >= 0 && numbers < left) left = static_cast<UW>(numbers);
    }
  }
  pref_set(pref_f::photo_by_space, static_cast<W>(by_space));
  pref_set(pref_f::photo_remaining, static_cast<W>(left));
  return left;
}

}  // namespace

INT app_set_photo_quality_control(void) {
  const UW estimate = photo_estimate();
  if (pf(pref_f::photo_quality) == 3 && estimate == static_cast<UW>(pf(pref_f::photo_size_k))) return 0;
  pref_set(pref_f::photo_size_k, static_cast<W>(estimate));
  count_photos(app_card_act() - 1, estimate);
  return 0;
}

INT app_calc_remaining_photos(INT index) {
  return static_cast<INT>(count_photos(index, static_cast<UW>(pf(pref_f::photo_size_k))));
}

INT app_set_capture_quality(void) {
  static constexpr std::array<VP_INT, 3> kQuality{95, 90, 80};
  const W q = pf(pref_f::photo_quality);
  if (q >= 0 && q < 3) {
    AMP_rec_cmd_2012(kQuality[static_cast<std::size_t>(q)]);
    return 0;
  }
  if (q != 3) return 0;
  // Size-controlled: the space above the photos already counted and the
  // reserve is shared by the pictures of one press.
  const W bracketing = pf(pref_f::bracketing);
  const std::int64_t n = bracketing == 0 ? app_get_capture_number() : bracketing == 1 ? 3 : bracketing == 2 ? 5 : 1;
  const std::int64_t estimate = static_cast<UW>(pf(pref_f::photo_size_k));
  const std::int64_t by_space = static_cast<UW>(pf(pref_f::photo_by_space));
  const std::int64_t free_k = drive_free_k(app_card_act() - 1);
  const std::int64_t budget = (free_k - by_space * estimate - kPhotoReserveK) / n + estimate;
  std::array<UW, 5> rec{};
  const bool sized = app_source_mode_record(rec.data()) == 0 && rec[1] != 0 && rec[2] != 0;
  if (budget < 1 || !sized) {
    AMP_rec_cmd_2012(50);
  } else {
    const std::int64_t target = budget * 8192 / rec[1] * 4096 / rec[2];
    AMP_rec_cmd_200f(static_cast<VP_INT>(std::min<std::int64_t>(target, 0x7fffffff)));
    AMP_rec_cmd_2012(255);
  }
  const auto less_n = [n](pref_field f) {
    const std::int64_t v = static_cast<UW>(pf(f));
    pref_set(f, static_cast<W>(v > n ? v - n : 0));
  };
  less_n(pref_f::photo_remaining);
  less_n(pref_f::photo_by_space);
  return 0;
}

INT app_osd_show_photo_count(UW* count) {
  const UW n = static_cast<UW>(pf(pref_f::photo_remaining));
  if (count != nullptr) *count = n;
  char text[16];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(n));
  std::array<char16_t, 16> wide{};
  app_str_to_wstr(wide, text);
  AMP_gobj_update_string(static_cast<VP_INT>(pf(pref_f::language)), kCountString, wide.data());
  if (app_cur_id == 17 || app_cur_id == 18 || app_cur_id == 20) {
    AMP_gobj_set_string(kCountObject, kCountString);
    const app_info_t* a = app_lookup(app_cur_id);
    if (a != nullptr && (a->flags & APP_FLAG_READY)) AMP_gobj_show(kCountObject);
  }
  return 0;
}

// ------------------------------------------------------------------ resolution and photo size keys

namespace {

constexpr UW kMaxOfferedResolutions = 9;
constexpr VP_INT kResIconObject = 0x35;

// The resolutions offered (the sensor's list, each resolution once per
// frame family: even entries 60 Hz, odd 50 Hz); printed once.
std::span<const app_menu_pair> offered_resolutions() {
  const UW n = std::min<UW>({app_res_menu.video_count, kMaxOfferedResolutions,
                             static_cast<UW>(std::size(app_res_menu.video))});
  static bool printed = false;
  if (!printed && n != 0) {
    for (UW i = 0; i < n; ++i)
      printk("app_resolution_table[%d]=%d", static_cast<int>(i), static_cast<int>(app_res_menu.video[i].mode));
    printed = true;
  }
  return {app_res_menu.video, n};
}

// The index of the first entry holding mode; the list's size for none.
std::size_t index_of_mode(std::span<const app_menu_pair> list, UW mode) {
  std::size_t i = 0;
  while (i < list.size() && list[i].mode != mode) ++i;
  return i;
}

std::span<const app_menu_pair> offered_photo_sizes() {
  const UW n = std::min<UW>(app_res_menu.photo_count, static_cast<UW>(std::size(app_res_menu.photo)));
  return {app_res_menu.photo, n};
}

}  // namespace

namespace {

// Stores the resolution with its frame family (and as the saved one when
// asked) and applies it to the sensor, the display, the rate control and
// the recordable time.
void apply_video_resolution(UW old, UW mres, UW family, bool as_saved) {
  pref_set(pref_f::video_system, static_cast<W>(family));
  pref_set(pref_f::mres, static_cast<W>(mres));
  if (as_saved) pref_set(pref_f::mres_alt, static_cast<W>(mres));
  app_start_hook_noop();  // the framework's resolution hook
  app_update_sensor_mode();
  app_check_dzoom_stop();
  app_vout_resolution_changed(old, mres);
  app_disp_layer_off();
  AMP_disp_cmd_09(2);
  app_disp_layer_on();
  app_rc_qmode_selector();
  app_osd_show_video_res();
  AMP_gobj_show(kResIconObject);
  app_calc_record_time();
  pref_save();
  if (pf(pref_f::flicker) == 0) AMP_img_cmd_887(1);
}

// The index of the current resolution's entry (its second family's entry
// when that family is selected); the list's size when it is not offered.
std::size_t current_resolution_index(std::span<const app_menu_pair> list) {
  const UW mres = static_cast<UW>(pf(pref_f::mres));
  std::size_t i = index_of_mode(list, mres);
  // The 50 Hz entry of a pair follows the 60 Hz one; a resolution offered
  // once has no second entry to skip.
  if (i < list.size() && pf(pref_f::video_system) == 1 && i + 1 < list.size() && list[i + 1].mode == mres) ++i;
  return i;
}

}  // namespace

INT app_next_video_resolution(void) {
  const auto list = offered_resolutions();
  if (list.empty()) return 0;
  const std::size_t i = current_resolution_index(list);
  // A resolution not offered starts the list again.
  const std::size_t next = i < list.size() ? (i + 1) % list.size() : 0;
  apply_video_resolution(static_cast<UW>(pf(pref_f::mres)), list[next].mode, static_cast<UW>(next & 1u), true);
  return 0;
}

INT app_step_video_resolution(INT dir) {
  const auto list = offered_resolutions();
  if (list.empty()) return -1;
  const UW old = static_cast<UW>(pf(pref_f::mres));
  const std::size_t i = current_resolution_index(list);
  const bool past_end = i >= list.size() || (dir > 0 ? i + 1 >= list.size() : i == 0);
  if (past_end) {
    // Past either end the saved resolution is taken again.
    apply_video_resolution(old, static_cast<UW>(pf(pref_f::mres_alt)), static_cast<UW>(pf(pref_f::video_system)),
                           false);
    return 0;
  }
  const std::size_t next = dir > 0 ? i + 1 : i - 1;
  apply_video_resolution(old, list[next].mode, static_cast<UW>(next & 1u), false);
  return 0;
}

INT app_next_photo_size(void) { return app_step_photo_size(1); }

INT app_step_photo_size(INT dir) {
  const auto list = offered_photo_sizes();
  if (list.empty()) return 0;
  const std::size_t i = index_of_mode(list, static_cast<UW>(pf(pref_f::photo_size)));
  printk("index=%d", i < list.size() ? static_cast<int>(i) : -1);
  std::size_t next = 0;
  if (i < list.size()) next = dir < 0 ? (i + list.size() - 1) % list.size() : (i + 1) % list.size();
  const UW id = list[next].mode;
  pref_set(pref_f::photo_size, static_cast<W>(id));
  sys_status.photo_size_index = id > 0 ? id - 1 : 0;
  app_send_source_mode_record();
  app_set_photo_quality_control();
  app_osd_show_photo_count(nullptr);
  app_osd_show_photo_size();
  return 0;
}

// ------------------------------------------------------------------ flash light

namespace {
constexpr VP_INT kFlashIcon = 0x2c;
constexpr VP_INT kFlashOnBitmap = 0x86, kFlashAutoBitmap = 0x87, kFlashOffBitmap = 0x88;
}  // namespace

INT app_flash_ready_tick(INT event) {
  if (event == APP_TIMER_TICK) bsp_hook_zero();  // the board has no flash-ready line
  return 0;
}

INT app_flashlight_set(void) {
  const W mode = pf(pref_f::flash_light);
  const bool wanted = mode == 1 || mode == 2;
  // Several pictures per press leave no time to recharge the flash.
  if (wanted && (pf(pref_f::continuous) != 0 || pf(pref_f::bracketing) != 0)) {
    AMP_gobj_set_bitmap(kFlashIcon, kFlashOffBitmap);
    printk("Flashlight mode is OFF");
    return 0;
  }
  if (wanted) {
    bsp_flashlight_ctrl(1);
    AMP_img_cmd_8a1(static_cast<VP_INT>(mode));
    app_timer_add(3, app_flash_ready_tick);
    AMP_gobj_set_bitmap(kFlashIcon, mode == 2 ? kFlashOnBitmap : kFlashAutoBitmap);
    printk(mode == 2 ? "Flashlight mode is ON" : "Flashlight mode is AUTO");
    return 0;
  }
  AMP_img_cmd_8a1(0);
  bsp_flashlight_ctrl(0);
  app_timer_remove(3, app_flash_ready_tick);
  AMP_gobj_set_bitmap(kFlashIcon, kFlashOffBitmap);
  printk("Flashlight mode is OFF");
  pref_set(pref_f::flash_light, 0);
  return 0;
}
