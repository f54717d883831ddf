/*
 * Turns the card's free space and the current bitrate into recordable seconds, then uses them to
 * choose, cap or refuse a loop clip length. app_loop_record_seconds does the conversion for the
 * others. The bitrate comes from app_rc_qmode_selector, which both app_calc functions run before
 * they convert. app_calc_total_record_time leaves its result in total_recording_times, and
 * app_limit_split_time reads it from there, so the total must be up to date before a length is
 * capped.
 */
#include "app/loop_space.h"
#include "app/menus.h"

#include <array>
#include <cstdint>

#include "app/card.h"
#include "app/osd_text.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/printk.h"

namespace {
// A drive never reports this much free space; a value at or above it is a
// card fault.
constexpr INT kFreeSpaceLimit = 32480501;
constexpr INT kMinFreeK = 12288;
constexpr UW kNearlyExhausted = 9990;
// Fallback rates (kbit/s) by video quality while the bitrate is unknown.
constexpr std::array<float, 3> kFallbackRate{7000.0f, 6000.0f, 5000.0f};
// Split length caps: (total seconds at least, minutes).
struct Cap {
  UW seconds;
  UB minutes;
};
// Longest first, because app_limit_split_time stops at the first row the time reaches. Each
// threshold is three clips of its length: 900 s is 3 x 5 minutes.
constexpr std::array<Cap, 9> kSplitCaps{{{10800, 60}, {5400, 30}, {3600, 20}, {2700, 15}, {1800, 10}, {900, 5},
                                         {540, 3}, {360, 2}, {180, 1}}};

UW pref_u(pref_field f) { return static_cast<UW>(pref_get(f)); }

// Loop clip length in minutes.
UW loop_minutes() {
  // Unless split_select is 1, rec_overwrite itself holds the minutes.
  return pref_u(pref_f::split_select) == 1 ? pref_u(pref_f::split_time) : pref_u(pref_f::rec_overwrite);
}

// Three clips of m minutes need m * 180 seconds, so 5 minutes need 900. Unknown space counts as
// fitting.
bool three_fit() {
  const UW space = sys_status.writable_space;
  return !app_space_known(space) || static_cast<std::uint64_t>(loop_minutes()) * 180 <= app_loop_record_seconds(space);
}

// Stops at 0, since an unsigned s below 5 would wrap to a huge time.
UW less_five(UW s) { return s < 5 ? 0 : s - 5; }

}  // namespace

INT app_get_active_free_space(void) {
  const INT act = app_card_act();
  if (act <= 0 || sys_status.card_format == 0) return 0;
  const auto drive = app_drive_path(static_cast<char>('A' + act - 1), "");
  const INT free_k = AMP_sys_get_free_space(drive.data());
  if (free_k >= kFreeSpaceLimit) {
    printk("freespace=%d,error", free_k);
    AMP_gobj_set_string(4, 17);
    app_status_msg_show(17, 0);
    return 0;
  }
  // Negative answers become 0 here because app_calc_record_time casts the result to unsigned.
  return free_k < 0 ? 0 : free_k;
}

UW app_loop_record_seconds(UW space_k) {
  const std::uint64_t bits = static_cast<std::uint64_t>(space_k) * 8;
  // Both sides are in kilobits, with 10% added to the rate: 1050000 K at 12 Mbit/s gives 8400000 /
  // 13200 = 636 s.
  if (sys_status.rec_bitrate != 0) return static_cast<UW>(bits / (sys_status.rec_bitrate * 1100u));
  const UW q = pref_u(pref_f::video_quality);
  // With no whole-megabit rate the quality picks the divisor, and a quality above 2 uses the last
  // entry. The same 1050000 K at quality 0 gives 8400000 / 7000 = 1200 s.
  return static_cast<UW>(static_cast<float>(bits) / kFallbackRate[q < 3 ? q : 2]);
}

UW app_calc_total_record_time(void) {
  app_rc_qmode_selector();
  if (sys_status.rec_bitrate == 0) app_rc_qmode_selector();
  const UW space = sys_status.writable_space;
  const UW t = app_space_known(space) ? less_five(app_loop_record_seconds(space)) : 0;
  sys_status.total_recording_times = t;
  printk("total recording time in seconds=%d", static_cast<int>(t));
  return t;
}

INT app_calc_record_time(void) {
  app_rc_qmode_selector();
  if (sys_status.rec_bitrate == 0) app_rc_qmode_selector();
  UW t = less_five(app_loop_record_seconds(static_cast<UW>(app_get_active_free_space())));
  if (app_get_active_free_space() < kMinFreeK) t = 0;
  sys_status.rec_time_left = t;
  app_osd_set_remain_time(static_cast<INT>(t));
  return 0;
}

INT app_loop_rec_reserve_check(void) {
  const UW t = app_calc_total_record_time();
  if (sys_status.overwritable_need_to_update == 1) return 0;
  // Picks the longest length offered for the time: 4000 s is below 5400 but not below 2700, so 15
  // minutes.
  const INT l = t > 10800 ? 60 : t >= 5400 ? 30 : t >= 2700 ? 15 : t >= 900 ? 5 : t >= 360 ? 2 : t >= 180 ? 1 : 0;
  if (menu_loop_length_check(l) == 0) printk("NO engouh space for loop recording!!!!!!!!!");
  return l;
}

// Writes *len only when value exceeds the cap, so the caller must preset it. With 1000 s and value
// 10 the 900 s row matches and *len becomes 5; below 180 s no row matches and *len stays.
INT app_limit_split_time(UB* len, UW value) {
  const UW t = sys_status.total_recording_times;
  printk("Before check cur_split_time=%d,total_recording_times=%d", static_cast<int>(value), static_cast<int>(t));
  if (len == nullptr) return -1;
  for (const Cap& c : kSplitCaps) {
    if (t < c.seconds) continue;
    if (value > c.minutes) *len = c.minutes;
    break;
  }
  printk("after check cur_split_time=%d", static_cast<int>(*len));
  return 0;
}

// Answers 0 for less than two clips, 1 for less than three, 2 when three fit. For 5-minute clips
// the limits are 600 and 900 s. A high protect index overrides all of these with 3.
INT app_min_overwrite_time_check(void) {
  INT r = 2;
  // Undetermined space is no measure: the clips are taken to fit.
  const bool known = app_space_known(sys_status.writable_space);
  const UW s = known ? app_loop_record_seconds(sys_status.writable_space) : 0;
  const std::uint64_t l = loop_minutes();
  if (known && sys_status.rec_bitrate != 0) {
    if (s < l * 120) r = 0;
    else if (s < l * 180) r = 1;
  }
  if (sys_status.dmf_video_last_protect_index >= kNearlyExhausted) r = 3;
  printk("app_min_overwrite_time_check,writeable_time in seconds=%d,in mins=%d,result= %d,dmf_video_last_protect_index=%d",
         static_cast<int>(s), static_cast<int>(s / 60), static_cast<int>(r),
         static_cast<int>(sys_status.dmf_video_last_protect_index));
  return r;
}

bool app_three_loop_clips_fit(void) { return three_fit(); }

// Also answers 1 when the check is off, the bitrate is 0 or an update is pending, so 1 does not
// prove that space was measured.
INT app_overwrite_space_check(void) {
  if (sys_status.overwrite_check_on != 1 || sys_status.rec_bitrate == 0 || sys_status.overwritable_need_to_update != 0)
    return 1;
  const bool ok = three_fit();
  printk("%s", ok ? "overwrite_space OK!" : "overwrite_space not enough!!");
  return ok ? 1 : 0;
}
