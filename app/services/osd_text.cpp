#include "app/osd_text.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "app/pref.h"
#include "mw/amp.h"

namespace {

// Writes text into string id of the language's table (or the given table).
void put_string(UW id, const char* text, INT table = -1) {
  std::array<char16_t, 64> wide{};
  app_str_to_wstr(wide, text);
  AMP_gobj_update_string(table < 0 ? static_cast<VP_INT>(pref_get(pref_f::language)) : table, static_cast<VP_INT>(id),
                         wide.data());
}

INT put_time(UW id, UW seconds) {
  char t[9];
  app_osd_hms(seconds, t);
  put_string(id, t);
  return 0;
}

INT time_or_unknown(UW id, INT seconds) {
  if (seconds != -1) return put_time(id, static_cast<UW>(seconds));
  put_string(id, "unknown");
  return 0;
}

}  // namespace

std::size_t app_str_to_wstr(std::span<char16_t> dst, const char* src) {
  if (dst.empty()) return 0;
  std::size_t n = 0;
  if (src != nullptr)
    for (; n + 1 < dst.size() && src[n] != '\0'; ++n) dst[n] = static_cast<unsigned char>(src[n]);
  dst[n] = 0;
  return n;
}

void app_osd_hms(UW seconds, char out[9]) {
  UW h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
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

INT app_osd_set_rec_time(UW seconds) { return put_time(18, seconds); }
INT app_osd_set_remain_time(INT seconds) { return time_or_unknown(20, seconds); }
INT app_osd_set_play_time(UW seconds) { return put_time(19, seconds); }
INT app_osd_set_play_duration(INT seconds) { return time_or_unknown(20, seconds); }

INT app_osd_set_two_digits(UW n) {
  n = std::min<UW>(n, 99);
  const char t[3] = {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10), '\0'};
  put_string(21, t);
  return 0;
}

INT app_osd_set_counter(UW object, UW current, UW total) {
  char t[10];
  std::snprintf(t, sizeof t, "%04u/%04u", std::min<UW>(current, 9999), std::min<UW>(total, 9999));
  app_osd_put_text(51, object, t);
  return 0;
}

INT app_osd_show_delete_progress(UW done, UW total) {
  char t[40];
  std::snprintf(t, sizeof t, "Deleting %u of %u", done, total);
  put_string(353, t, 0);
  AMP_gobj_set_string(364, 353);
  return 0;
}

INT app_osd_set_list_time(INT marker, UW slot, UW seconds) {
  char t[9];
  if (marker == -1) std::snprintf(t, sizeof t, "---");
  else app_osd_hms(seconds, t);
  app_osd_put_text(418 + slot, 117 + slot, t);
  AMP_gobj_show(static_cast<VP_INT>(117 + slot));
  return 0;
}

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
    const UW u = std::min<UW>(percent / 100, 9);
    std::snprintf(t, sizeof t, "x%u.%u", u, percent >= 1000 ? 9 : percent % 100 / 10);
  } else {
    std::snprintf(t, sizeof t, "%s", percent == 100 ? " " : "");
  }
  app_osd_put_text(52, 78, t);
  if (percent > 100) AMP_gobj_show(78);
  return 0;
}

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
