/*
 * Formats times, counters, names and levels and sends them to numbered OSD objects. Most texts
 * take one path: a char buffer is widened by put_string, stored under a string id, and that id is
 * then bound to an object. The string must be stored before the binding, because binding again is
 * what gets a shown object redrawn. The audio meter and the progress bar move and resize objects
 * instead, and only the bar keeps state between calls, in g_bar.
 */
#include "app/osd_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "app/gui_layout.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/pending.h"

namespace {

// Writes text into string id of the language's table (or the given table).
void put_string(UW id, const char* text, INT table = -1) {
  // Texts are cut to 63 characters plus the terminator.
  std::array<char16_t, 64> wide{};
  app_str_to_wstr(wide, text);
  // Any negative table means the table of the current language preference.
  AMP_gobj_update_string(table < 0 ? static_cast<VP_INT>(pref_get(pref_f::language)) : table, static_cast<VP_INT>(id),
                         wide.data());
}

INT put_time(UW id, UW seconds) {
  char t[9];
  app_osd_hms(seconds, t);
  put_string(id, t);
  return 0;
}

// Only -1 means unknown; any other value is formatted as an unsigned time.
INT time_or_unknown(UW id, INT seconds) {
  if (seconds != -1) return put_time(id, static_cast<UW>(seconds));
  put_string(id, "unknown");
  return 0;
}

// Passes result through so that callers can nest the store in the argument list: arguments are
// evaluated before the body, so the text is stored before it is bound.
INT bind(UW object, UW string_id, INT result) {
  AMP_gobj_set_string(static_cast<VP_INT>(object), static_cast<VP_INT>(string_id));
  return result;
}

}  // namespace

// Returns the units written without the terminator. A non-empty dst is always terminated, and a
// null src gives an empty string.
std::size_t app_str_to_wstr(std::span<char16_t> dst, const char* src) {
  if (dst.empty()) return 0;
  std::size_t n = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended into 0xFFxx units.
  if (src != nullptr)
    for (; n + 1 < dst.size() && src[n] != '\0'; ++n) dst[n] = static_cast<unsigned char>(src[n]);
  dst[n] = 0;
  return n;
}

// Fills exactly 9 chars, terminator included: 3725 gives 01:02:05.
void app_osd_hms(UW seconds, char out[9]) {
  UW h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  // Two digits hold no more than 99 hours, so longer times stop at 99:59:59.
  if (h > 99) h = 99, m = 59, s = 59;
  const UW v[3] = {h, m, s};
  for (int i = 0; i < 3; ++i) {
    out[3 * i] = static_cast<char>('0' + v[i] / 10);
    out[3 * i + 1] = static_cast<char>('0' + v[i] % 10);
    out[3 * i + 2] = i < 2 ? ':' : '\0';
  }
}

void app_osd_put_text(UW string_id, UW object, const char* text) {
  put_string(string_id, text);
  AMP_gobj_set_string(static_cast<VP_INT>(object), static_cast<VP_INT>(string_id));
}

// Each time text is bound to its object again: a shown object is drawn
// only when told, so a new text alone would stay off the screen until the
// object is next shown.
INT app_osd_set_rec_time(UW seconds) { return bind(19, 18, put_time(18, seconds)); }
// Uses string 20, as app_osd_set_play_duration does, so each of the two overwrites the other's
// text.
INT app_osd_set_remain_time(INT seconds) { return bind(22, 20, time_or_unknown(20, seconds)); }
INT app_osd_set_play_time(UW seconds) { return bind(20, 19, put_time(19, seconds)); }
INT app_osd_set_play_duration(INT seconds) { return bind(21, 20, time_or_unknown(20, seconds)); }

namespace {

constexpr VP_INT kSpeedIcon = 76;
// Per factor 1, 2, 4 ... 64: forward fast, forward slow, backward fast,
// backward slow.
constexpr std::array<std::array<std::uint16_t, 4>, 7> kSpeedBitmaps = {{{331, 331, 332, 332},
                                                                        {325, 340, 346, 334},
                                                                        {327, 342, 348, 336},
                                                                        {329, 344, 350, 338},
                                                                        {324, 339, 345, 333},
                                                                        {326, 341, 347, 335},
                                                                        {328, 343, 349, 337}}};

}  // namespace

// Returns a bitmap id, or -1 when there is none. States 1 and 2 have fixed bitmaps and ignore
// speed; only state 0 uses the table.
INT app_osd_play_speed_bitmap(UW direction, UW state, UW speed) {
  if (direction != 1 && direction != 2) return -1;
  if (state == 1) return 330;
  if (state == 2) return direction == 1 ? 351 : 352;
  if (state != 0 || speed == 0) return -1;
  // Speed is in 1/256 steps, so 0x100 is normal. 0x40 is slow with factor 4, which picks row 2,
  // and forward gives 342; 0x200 forward gives 325.
  const bool slow = speed < 0x100;
  const UW factor = slow ? 0x100 / speed : speed / 0x100;
  // The division drops fractions, so 0x180 counts as factor 1. A factor that is not a power of two
  // up to 64, such as 3, finds no row.
  for (std::size_t k = 0; k < kSpeedBitmaps.size(); ++k)
    if (factor == (1u << k)) return kSpeedBitmaps[k][(direction == 1 ? 0 : 2) + (slow ? 1 : 0)];
  return -1;
}

INT app_osd_show_play_speed(UW direction, UW state, UW speed) {
  const INT bitmap = app_osd_play_speed_bitmap(direction, state, speed);
  // With no matching bitmap the icon is left as it was.
  if (bitmap < 0) return -1;
  AMP_gobj_set_bitmap(kSpeedIcon, bitmap);
  AMP_gobj_show(kSpeedIcon);
  AMP_gobj_reset_osd();
  return 0;
}

// Numbers above 99 show as 99; smaller ones keep a leading zero, so 7 gives 07.
INT app_osd_set_two_digits(UW n) {
  n = std::min<UW>(n, 99);
  const char t[3] = {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10), '\0'};
  put_string(21, t);
  return bind(41, 21, 0);
}

INT app_osd_set_counter(UW object, UW current, UW total) {
  // Four digits, a slash, four digits and the terminator fill all 10 bytes, so both numbers are
  // capped at 9999.
  char t[10];
  std::snprintf(t, sizeof t, "%04u/%04u", std::min<UW>(current, 9999), std::min<UW>(total, 9999));
  app_osd_put_text(51, object, t);
  return 0;
}

INT app_osd_show_delete_progress(UW done, UW total) {
  char t[40];
  std::snprintf(t, sizeof t, "Deleting %u of %u", done, total);
  // Goes to table 0 whatever the language preference is.
  put_string(353, t, 0);
  AMP_gobj_set_string(364, 353);
  return 0;
}

INT app_osd_set_list_time(INT marker, UW slot, UW seconds) {
  char t[9];
  if (marker == -1) std::snprintf(t, sizeof t, "---");
  else app_osd_hms(seconds, t);
  // Consecutive slots use consecutive string and object ids, so the caller must keep slot inside
  // the list's range.
  app_osd_put_text(418 + slot, 117 + slot, t);
  AMP_gobj_show(static_cast<VP_INT>(117 + slot));
  return 0;
}

// Keeps up to 14 leading chars and the last 4, with '~' where something was left out.
// ABCDEFGHIJKLMNOPQRST.MOV becomes ABCDEFGHIJKLMN~.MOV, while FILE0001.MOV stays whole. The
// longest result is 19 chars, inside the 24-byte buffer.
INT app_osd_show_short_name(UW slot, const char16_t* path) {
  if (path == nullptr) return -1;
  std::size_t len = 0, sep = 0;
  bool found = false;
  for (; path[len] != 0; ++len)
    if (path[len] == u'\\') sep = len, found = true;
  if (!found) return -1;
  const char16_t* name = path + sep + 1;
  const std::size_t n = len - sep - 1;
  std::array<char, 24> t{};
  std::size_t o = 0, i = 0;
  // The last 4 chars are held back for the tail, so short names are not copied twice.
  for (; n - i > 4 && i < 14; ++i) t[o++] = static_cast<char>(name[i]);
  if (n - i > 4) t[o++] = '~';
  for (std::size_t k = n >= 4 ? n - 4 : 0; k < n; ++k) t[o++] = static_cast<char>(name[k]);
  t[o] = '\0';
  app_osd_put_text(412 + slot, 111 + slot, t.data());
  AMP_gobj_show(static_cast<VP_INT>(111 + slot));
  return 0;
}

INT app_osd_show_zoom_ratio(UW percent) {
  char t[8];
  if (percent > 100) {
    // One decimal, rounded down: 150 gives x1.5. From 1000 percent on it stays at x9.9.
    const UW u = std::min<UW>(percent / 100, 9);
    std::snprintf(t, sizeof t, "x%u.%u", u, percent >= 1000 ? 9 : percent % 100 / 10);
  } else {
    std::snprintf(t, sizeof t, "%s", percent == 100 ? " " : "");
  }
  app_osd_put_text(52, 78, t);
  // At 100 percent or less only the text changes; the object is neither shown nor hidden here.
  if (percent > 100) AMP_gobj_show(78);
  return 0;
}

// Objects 19 and 22 replace each other: showing one time hides the other.
INT app_osd_show_rec_time(void) {
  AMP_gobj_hide(22);
  AMP_gobj_show(19);
  return 0;
}
INT app_osd_show_remain_time(void) {
  AMP_gobj_hide(19);
  AMP_gobj_show(22);
  return 0;
}
INT app_osd_hide_rec_time(void) {
  AMP_gobj_hide(19);
  return 0;
}

// ---------------------------------------------------------------- audio meter

namespace {

constexpr int kMeterPairs = 6;
constexpr int kMeterFloorDb = -60;
// Bar x per channel on outputs 0, 1 and 2.
constexpr std::int16_t kMeterX[kMeterPairs][3] = {{855, 329, 855}, {875, 336, 875}, {835, 322, 835},
                                                  {895, 343, 895}, {815, 315, 815}, {915, 350, 915}};
// Bars grow upwards from these lines, so a bar's y is the bottom minus its height.
constexpr std::int16_t kMeterBottom[3] = {460, 235, 460};
constexpr std::uint16_t kMeterWidth[3] = {15, 5, 15};

VP_INT meter_bar(int i) { return static_cast<VP_INT>(61 + i); }
VP_INT meter_mark(int i) { return static_cast<VP_INT>(67 + i); }

}  // namespace

INT app_osd_show_obj_pairs(UW n) {
  // The limit is applied before the cast, so a huge n cannot turn into a negative count.
  const int count = static_cast<int>(std::min<UW>(n, kMeterPairs));
  for (int i = 0; i < count; ++i) {
    AMP_gobj_show(meter_mark(i));
    AMP_gobj_show(meter_bar(i));
  }
  return 0;
}

INT app_osd_hide_obj_pairs(void) {
  // Hides all six pairs, since the number shown earlier is not kept.
  for (int i = 0; i < kMeterPairs; ++i) {
    AMP_gobj_hide(meter_mark(i));
    AMP_gobj_hide(meter_bar(i));
  }
  return 0;
}

// Moves and resizes the bars only; the marks stay in place and visibility is left to the show and
// hide functions.
INT app_osd_place_obj_pairs(const int* levels, UW n) {
  if (levels == nullptr) return -1;
  const int count = static_cast<int>(std::min<UW>(n, kMeterPairs));
  for (int i = 0; i < count; ++i) {
    // A level outside the meter's range draws as its nearest end.
    const int above_floor = std::clamp(levels[i], kMeterFloorDb, 0) - kMeterFloorDb;
    // Two pixels per dB on output 0, one on output 1 and no height on output 2. A level of -20 is
    // 40 above the floor: heights 80 and 40, tops at 380 and 195.
    const std::uint16_t h[3] = {static_cast<std::uint16_t>(2 * above_floor), static_cast<std::uint16_t>(above_floor),
                                0};
    std::int16_t y[3];
    for (int o = 0; o < 3; ++o) y[o] = static_cast<std::int16_t>(kMeterBottom[o] - h[o]);
    AMP_gobj_move(meter_bar(i), kMeterX[i], y);
    AMP_gobj_resize(meter_bar(i), kMeterWidth, h);
  }
  return 0;
}

// ---------------------------------------------------------------- progress bar

namespace {

constexpr VP_INT kBarFrame[4] = {428, 429, 430, 431};
constexpr UW kBarTrack = 431;  // the frame part whose size gives the bar
constexpr VP_INT kBarFill = 432;
constexpr int kBarMargin = 6;
constexpr std::uint16_t kBarMinFill[3] = {12, 6, 6};

struct ProgressBar {
  bool measured = false;  // the bar's geometry read since the output changed or it was hidden
  UB vout = 0;           // the output it was read for
  std::uint16_t length = 0;
  std::uint16_t height = 0;
  std::int16_t x = 0, y = 0;
};
ProgressBar g_bar;

void bar_hide() {
  for (VP_INT id : kBarFrame) AMP_gobj_hide(id);
  AMP_gobj_hide(kBarFill);
  // Forces the next show to read the geometry again.
  g_bar.measured = false;
}

// Reads the track's geometry on the current output; false when it cannot
// hold a bar.
bool bar_measure() {
  if (g_bar.measured && g_bar.vout == sys_status.vout) return g_bar.length > 0;
  // Reset before reading, so that a failed read leaves neither an old length nor the measured
  // flag.
  g_bar = ProgressBar{};
  g_bar.vout = sys_status.vout;
  std::uint16_t w = 0, h = 0;
  std::int16_t x = 0, y = 0;
  // A geometry that could not be read is read again on the next call.
  if (gui_layout_get_size(kBarTrack, &w, &h) != 0 || gui_layout_get_pos(kBarTrack, &x, &y) != 0) return false;
  // Set before the width test, so a track too narrow for a bar is remembered with length 0 and is
  // not read again on every call.
  g_bar.measured = true;
  if (w <= kBarMargin) return false;
  g_bar.length = static_cast<std::uint16_t>(w - kBarMargin);
  g_bar.height = h;
  g_bar.x = x;
  g_bar.y = y;
  // The one measured position goes into the slots of all three outputs; a change of output
  // triggers a new measurement.
  const std::int16_t xs[3] = {x, x, x}, ys[3] = {y, y, y};
  const std::uint16_t ws[3] = {kBarMargin, kBarMargin, kBarMargin}, hs[3] = {h, h, h};
  AMP_gobj_move(kBarFill, xs, ys);
  AMP_gobj_resize(kBarFill, ws, hs);
  return true;
}

}  // namespace

INT app_osd_progress_bar(UW /*mode*/, UW percent, UW show) {
  if (!show) {
    bar_hide();
    return 0;
  }
  // A bar that cannot be measured is skipped, and the call still returns 0.
  if (!bar_measure()) return 0;
  const UW p = std::min<UW>(percent, 100);
  const std::uint16_t min_fill = kBarMinFill[std::min<UB>(g_bar.vout, 2)];
  // The minimum is applied before the maximum, so the fill never exceeds the track. With length
  // 200 on output 0, 3% gives 6, raised to 12, and 50% gives 100; with length 8 the minimum is cut
  // to 8.
  const auto fill = static_cast<std::uint16_t>(
      std::min<UW>(std::max<UW>(UW{g_bar.length} * p / 100, min_fill), g_bar.length));
  const std::uint16_t ws[3] = {fill, fill, fill}, hs[3] = {g_bar.height, g_bar.height, g_bar.height};
  AMP_gobj_resize(kBarFill, ws, hs);
  for (VP_INT id : kBarFrame) AMP_gobj_show(id);
  AMP_gobj_show(kBarFill);
  return 0;
}

// Reaching 100 hides the bar, so a full bar is not drawn through this call.
INT app_osd_progress(UW percent) {
  if (percent >= 100) return app_osd_progress_bar(0, percent, 0);
  return app_osd_progress_bar(0, percent, 1);
}
