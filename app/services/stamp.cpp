/*
 * Renders the date, time, GPS, ID, label and logo lines blended into the pictures and hands them
 * to the recorder. app_stamp_update turns the preferences into a content code, gets the line kinds
 * for it from stamp_lines, and has app_stamp_build_area lay out and render each kind into its
 * slot; the finished areas go out in one blend configuration. The areas, the record of what each
 * slot holds and the blend modes in use live in the state object g. app_stamp_reset switches those
 * modes off and forgets the slots, and the area set-up runs it first.
 */
#include "app/stamp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app/osd_text.h"
#include "app/pref.h"
#include "app/res_table.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "sys/extdev.h"
#include "sys/gps.h"
#include "sys/printk.h"
#include "sys/rtc.h"

namespace {

// Counts the terminator, so a line holds at most 112 characters; put cuts longer ones.
constexpr std::size_t kTextMax = 113;
using Text = std::array<char, kTextMax>;

// Besides naming a string entry, this id tells app_stamp_layout to use the fixed logo size instead
// of measuring a text.
constexpr UW kLogoString = 48;
constexpr UW kKindLogo = 11;

// The line kinds that draw something: string entry, GUI object, position
// class, and whether an unchanged text is left as drawn.
struct KindInfo {
  UB kind;
  UH string_id;
  UH object;
  UB pos_class;
  bool cached;
};
// Kinds 7 and 10 share string 45 and object 33, so the text of one replaces the other's;
// stamp_lines does not put both in one set. Kind 2 is drawn each time because its place depends on
// where kind 1 ended. The text of kind 10 does not pass through line_text, so a slot could not
// notice a change in it.
constexpr std::array<KindInfo, 8> kKinds{{
    {0, 38, 28, 2, true},
    {1, 40, 30, 3, true},
    {2, 41, 31, 3, false},
    {3, 39, 29, 1, true},
    {4, 43, 32, 0, true},
    {7, 45, 33, 4, true},
    {10, 45, 33, 9, false},
    {kKindLogo, kLogoString, 37, 5, false},
}};

const KindInfo* kind_info(UW kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return &k;
  // Null makes app_stamp_build_area leave the slot alone and report that no line was drawn.
  return nullptr;
}

// The frame a target's stamp is laid out in and the font size of its lines.
struct Frame {
  std::int32_t w = 0, h = 0, font = 12;
  bool operator==(const Frame&) const = default;
};

// A slot's last drawn line: its text is left as drawn only for the same
// target in the same frame.
struct Slot {
  int kind = -1;  // the kind rendered into this slot's area, -1 none
  Text text{};
  UW target = 0;
  Frame frame{};
};

// The blend configurations hold pointers to the areas next to them, so both stay in this one
// static object rather than on a caller's stack.
struct State {
  std::array<stamp_area_t, 3> area{};
  std::array<Slot, 3> slot{};
  stamp_blend_config_t video{};
  stamp_area_t test_area{};
  stamp_blend_config_t test_cfg{};
  stamp_area_t logo_area{};
  stamp_blend_config_t logo_cfg{};
  std::array<bool, 5> active{};  // blend modes 1-5 sent on
  std::int32_t seconds_x = 0;    // right after the hours-and-minutes area
  Text gps_text{};
};
State g;

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

UW pref_u(pref_field f) { return static_cast<UW>(pref_get(f)); }

// The stamp content after the time stamp switch: with the stamp on, only
// the GPS variants keep their GPS line.
UW effective_content(UW gps_osd, UW stamp) {
  // With the stamp off the preference is the content code itself. With it on, 8 becomes 9, while a
  // code without a case here, such as 1, becomes 3, the full date and time.
  if (stamp == 0) return gps_osd;
  switch (gps_osd) {
    case 8: return 9;
    case 14: return 16;
    case 11: return 17;
    default: return 3;
  }
}

template <typename... A>
void put(Text& t, const char* fmt, A... a) {
  std::snprintf(t.data(), t.size(), fmt, a...);
}

constexpr char kDeg = '\xb0';

// The GPS line of content c. A record without a fix, with values no
// receiver gives, or a speed at or above the limit gives the blank form.
void gps_line(Text& t, UW c, const gps_info_t& gi, UW limit, bool speed_ok) {
  const bool pos = app_gps_position_ok(gi);
  // The speed is judged apart from the position, because some forms below show one without needing
  // the other.
  const bool spd = app_gps_speed_ok(gi);
  const bool alt = std::isfinite(gi.altitude) && std::fabs(gi.altitude) < 100000.0;
  // With a limit set, an unusable speed counts as too fast. The test on spd comes first so that
  // just a checked speed is converted. The fraction is dropped: with a limit of 120, 119.9 becomes
  // 119 and passes, while 120.0 blanks the line.
  const bool over = limit != 0 && (!spd || static_cast<UW>(gi.speed) >= limit);
  const bool blank = !pos || over;
  const char ns = gi.lat_hemi ? 'S' : 'N';
  const char ew = gi.lon_hemi ? 'W' : 'E';
  switch (c) {
    case 5:
      if (alt) put(t, "%05.1f", gi.altitude);
      else put(t, "---.-");
      return;
    case 7:
      if (spd && alt) put(t, "%05.1fKm/h  %05.1f", gi.speed, gi.altitude);
      else put(t, "---.-Km/h  ---.-");
      return;
    case 8: case 9: case 10:
      // The dashes are as wide as the digits they replace, so the line keeps its length when the
      // fix is lost. A latitude of 5.25 prints as 05.25000, eight characters like the blank form.
      // The hemisphere letters come from the record in both forms.
      if (blank) put(t, "%c:--.-----%c %c:---.-----%c", ns, kDeg, ew, kDeg);
      else put(t, "%c:%08.5f%c %c:%09.5f%c", ns, gi.lat, kDeg, ew, gi.lon, kDeg);
      return;
    case 11: case 17:
      if (blank || !spd) put(t, "%c:--.-----%c %c:---.-----%c ---.-Km/h", ns, kDeg, ew, kDeg);
      else put(t, "%c:%08.5f%c %c:%09.5f%c %05.1fKm/h", ns, gi.lat, kDeg, ew, gi.lon, kDeg, gi.speed);
      return;
    case 14: case 16:
      // This form needs the record's fix flag but not valid coordinates, and the speed limit does
      // not blank it.
      if (speed_ok && gi.position_flag != 0 && spd) put(t, "%05.1fKm/h", gi.speed);
      else put(t, "---.-Km/h");
      return;
    default:
      put(t, " ");
      return;
  }
}

// An 8-bit text field of the preference, cut at its length.
void pref_text(char* out, std::size_t cap, pref_field f) {
  // One byte of out is kept for the terminator, so the stored field need not have one of its own.
  const std::size_t n = std::min<std::size_t>(f.count, cap - 1);
  std::memcpy(out, pref_bytes(&pref, f), n);
  out[n] = '\0';
}

// The text of a line kind into t; false when it is left as it is (no GPS
// device) or the kind has no text.
bool line_text(UW kind, Text& t) {
  sys_tm tm{};
  switch (kind) {
    case 0:
      sys_get_time(&tm);
      put(t, "%02d/%02d/%04d", tm.mday, tm.mon + 1, tm.year);
      return true;
    case 1:
      sys_get_time(&tm);
      // The text ends in a colon because the seconds are a line of their own, kind 2, drawn right
      // behind it. This line can then stay as drawn for a whole minute while the two digits
      // change.
      put(t, "%02d:%02d:", tm.hour, tm.min);
      return true;
    case 2:
      sys_get_time(&tm);
      put(t, "%02d", tm.sec);
      return true;
    case 3:
      sys_get_time(&tm);
      put(t, "%02d/%02d/%04d %02d:%02d:%02d", tm.mday, tm.mon + 1, tm.year, tm.hour, tm.min, tm.sec);
      return true;
    case 4: {
      gps_info_t gi{};
      // On -1 the string entry is not rewritten, so app_stamp_build_area draws the line again from
      // the text the entry already has.
      if (gps_dev_get_info(&gi) == -1) return false;
      const UW c = effective_content(pref_u(pref_f::gps_osd), pref_u(pref_f::stamp));
      gps_line(g.gps_text, c, gi, pref_u(pref_f::stamp_speed_off_limit), sys_status.gps_speed_ok == 1);
      t = g.gps_text;
      return true;
    }
    case 7: {
      char pn[17], id[9];
      pref_text(pn, sizeof pn, pref_f::id_text);
      pref_text(id, sizeof id, pref_f::user_id);
      put(t, "%s  %s", pn, id);
      return true;
    }
    default: return false;
  }
}

// Writes a text into its string entry of the current language's table.
void write_string(UW string_id, const char16_t* text) {
  AMP_gobj_update_string(static_cast<VP_INT>(pref_get(pref_f::language)), static_cast<VP_INT>(string_id), text);
}

// The label: 15 UTF-16 characters of the preference.
void write_label(UW string_id) {
  // The array is zeroed and its last element is never written, so a label that fills all 15
  // characters still ends in a zero.
  std::array<char16_t, 16> wide{};
  for (unsigned i = 0; i < 15; ++i) {
    wide[i] = static_cast<char16_t>(pref_get(pref_f::label, i));
    if (wide[i] == 0) break;
  }
  write_string(string_id, wide.data());
}

void resize(UW object, std::int32_t width, std::int32_t height) {
  const std::array<std::uint16_t, 3> ws{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(width),
                                        static_cast<std::uint16_t>(width)};
  const std::array<std::uint16_t, 3> hs{static_cast<std::uint16_t>(height), static_cast<std::uint16_t>(height),
                                        static_cast<std::uint16_t>(height)};
  AMP_gobj_resize(static_cast<VP_INT>(object), ws.data(), hs.data());
}

// Renders object into G-blending area index and fills a with the result at
// (x, y), moved inside the frame; false when nothing usable was rendered.
bool render(UW index, UW object, const stamp_layout_t& l, std::int32_t x, std::int32_t y, stamp_area_t& a) {
  std::array<UW, 3> planes{};
  std::array<UW, 2> size{};
  // The area is cleared before drawing, so after a failed draw enable is 0 and the slot cannot be
  // taken for one that is still drawn.
  a = stamp_area_t{};
  const int r = AMP_gblend_draw(static_cast<VP_INT>(index), static_cast<VP_INT>(object), l.font, l.scaled_w,
                                l.scaled_h, l.scaled, w(planes.data()), w(size.data()));
  // The area stores its size in 16 bits, so a larger one is refused rather than cut.
  if (r < 0 || size[0] == 0 || size[1] == 0 || size[0] > 0xffffu || size[1] > 0xffffu) return false;
  const auto width = static_cast<std::int32_t>(size[0]);
  const auto height = static_cast<std::int32_t>(size[1]);
  // A picture larger than the frame must be refused before the clamps below, whose upper bound
  // would otherwise be negative. With a frame 640 wide and a picture 300 wide, an x of 400 is
  // moved to 340.
  if (width > l.frame_w || height > l.frame_h) return false;
  a.enable = 1;
  a.width = a.pitch = static_cast<std::uint16_t>(width);
  a.height = static_cast<std::uint16_t>(height);
  a.start_x = std::clamp(x, 0, l.frame_w - width);
  a.start_y = std::clamp(y, 0, l.frame_h - height);
  a.y_addr = planes[0];
  a.uv_addr = planes[1];
  a.alpha_addr = planes[2];
  return true;
}

INT send(stamp_blend_config_t& cfg, UB mode) {
  cfg.mode = mode;
  // The mode must be 1 to 5, as it indexes active. It is marked before the result is known, so
  // app_stamp_reset switches it off even if this send failed.
  g.active[mode - 1u] = true;
  return AMP_rec_set_blend_config(&cfg);
}

INT setup_areas(UW attribute) {
  // The blend modes in use are switched off before the areas are set up anew, and the forgotten
  // slots make the next update render all its lines again.
  app_stamp_reset();
  // Nine pairs of attribute and size are sent. Just the first three sizes are not zero, matching
  // the three slots that lines are rendered into.
  constexpr std::array<UW, 9> kSizes{618096, 255671, 199120, 0, 0, 0, 0, 0, 0};
  std::array<UW, 18> table{};
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    table[2 * i] = attribute;
    table[2 * i + 1] = kSizes[i];
  }
  AMP_gobj_cmd_25(static_cast<VP_INT>(kSizes.size()), w(table.data()));
  return 0;
}

// Up to three line kinds in slot order.
struct Lines {
  // The position in kind is the slot number, and so the blend area the line is rendered into. A
  // fourth line is dropped by add.
  std::array<UB, 3> kind{};
  UB n = 0;
  Lines& add(UB k) {
    if (n < kind.size()) kind[n++] = k;
    return *this;
  }
  Lines& logo_part(UW sl) {
    if (sl == 1) add(10);
    else if (sl == 2) add(kKindLogo);
    else if (sl == 3) add(kKindLogo).add(10);
    return *this;
  }
};

// The lines of a target; none when nothing is to be sent.
std::optional<Lines> stamp_lines(UW target, UW c, bool gp, UW sl, UW stamp) {
  // An empty set and nullopt differ: the empty set is still sent, as a configuration with count 0,
  // while nullopt makes app_stamp_update return without sending.
  Lines l;
  if (target == 2) {
    // Target 2, the still picture, looks at the stamp switch and the logo choice and takes no GPS
    // line.
    if (stamp != 0) return l.add(3).logo_part(sl);
    if (sl < 1 || sl > 3) return std::nullopt;
    return l.logo_part(sl);
  }
  switch (c) {
    case 0:
      if (sl == 0) return std::nullopt;
      return l.logo_part(sl);
    case 1:
      l.add(0);
      if (sl == 1) l.add(10);
      return l;
    case 2:
      // Kind 1 must come before kind 2, since building it sets the x at which the seconds start.
      l.add(1).add(2);
      if (sl == 1) l.add(10);
      return l;
    case 3: return l.add(3).logo_part(sl);
    case 4: case 5: case 6: return l;
    case 8: case 11:
      if (c == 11) printk("gps_power=%d,string_logo=%d", gp ? 0 : 1, static_cast<int>(sl));
      if (gp) return l.add(4).logo_part(sl);
      if (sl == 0) return std::nullopt;
      return l.logo_part(sl);
    case 9: case 16: case 17:
      if (gp) l.add(4);
      if (sl == 1) return l.add(3).add(10);
      if (sl == 2) return gp ? l.add(kKindLogo).add(3) : l.add(3).add(kKindLogo);
      return gp ? l : l.add(3);
    case 10: return l.add(4).add(7).add(3);
    case 12: case 13: return l.add(8);
    case 14:
      if (gp) {
        l.add(4);
        if (sl == 1) l.add(10);
        return l;
      }
      if (sl == 1) return l.add(10);
      return std::nullopt;
    case 15: return l.add(7).add(3);
    default: return std::nullopt;
  }
}

}  // namespace

bool app_gps_position_ok(const gps_info_t& gi) {
  // Latitude and longitude are magnitudes, with the hemisphere in flags of its own, so a negative
  // value is refused like one out of range.
  return gi.position_flag != 0 && std::isfinite(gi.lat) && gi.lat >= 0.0 && gi.lat <= 90.0 && std::isfinite(gi.lon) &&
         gi.lon >= 0.0 && gi.lon <= 180.0;
}

// The upper bound also keeps the speed within what gps_line can convert to a whole number for its
// limit test.
bool app_gps_speed_ok(const gps_info_t& gi) { return std::isfinite(gi.speed) && gi.speed >= 0.0 && gi.speed < 1000.0; }

namespace {

std::optional<Frame> stamp_frame(UW target) {
  Frame f;
  // A resolution change still pending takes precedence over the stored preference.
  const UW res = sys_status.mres_pending ? sys_status.mres_pending : pref_u(pref_f::mres);
  if (target == 2) {
    const UW* table = sensor_dev_op4();
    if (table == nullptr) return std::nullopt;
    // The sensor's four still sizes; a stored size id out of that range
    // (a preference from another firmware) takes the first.
    const UW row = sys_status.photo_size_index < 4 ? sys_status.photo_size_index : 0;
    // Each record has five words, of which words 1 and 2 are width and height. Row 2 starts at
    // word 10, so its size is in words 11 and 12.
    const UW* e = table + 5u * row;
    f.w = static_cast<std::int32_t>(e[1]);
    f.h = static_cast<std::int32_t>(e[2]);
  } else {
    // The recorder checks every area against the encode window it runs,
    // which follows the sensor mode and can differ from the resolution's
    // nominal size (720 x 480 read out at 640 x 480): lay out in that
    // window while it has one.
    std::uint16_t ew = 0, eh = 0;
    if (AMP_rec_get_encode_size(&ew, &eh) == 0) {
      f.w = ew;
      f.h = eh;
    } else {
      const INT code = app_res_frame_code(pref_u(pref_f::video_system), res);
      amp_encode_config_t cfg{};
      if (code < 0 || AMP_rec_select_encode_config(code, &cfg) != 0) return std::nullopt;
      f.w = cfg.width;
      f.h = cfg.height;
    }
    // Target 3 gets a width of 1920 in two cases: a 1440-wide frame while vout is 2, or out_kind
    // and out_kind2 both 1 at whatever width. The layout then places the lines for 1920 and does
    // not apply its narrowing for 1440.
    if (target == 3 && ((f.w == 1440 && sys_status.vout == 2) || (sys_status.out_kind == 1 && sys_status.out_kind2 == 1)))
      f.w = 1920;
  }
  if (f.w <= 0 || f.h <= 0) return std::nullopt;
  if (sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19)
    f.font = sensor_dev_op6_level(target == 2 ? 18 : static_cast<int>(res));
  // Line-in modes keep the default of 12. The size must also not be 0, because app_stamp_layout
  // divides by it.
  if (f.font < 1) f.font = 12;
  return f;
}

}  // namespace

INT app_stamp_layout(UW pos_class, UW target, stamp_layout_t* out, UW string_id, UW) {
  if (out == nullptr) return -1;
  const std::optional<Frame> f = stamp_frame(target);
  // Every failure returns before out is written, so the caller's layout keeps its old values.
  if (!f) return -1;
  stamp_layout_t l{};
  l.scale = 1.0f;
  const std::int32_t W = f->w, H = f->h, s = f->font;
  if (target == 2) {
    // Still pictures enlarge the text with their height. For a height of 1728 and a font of 32,
    // 1728 / 27 = 64 gives a scale of 2.0; anything below 1.2 is raised to 1.2.
    l.scale = static_cast<float>(H / 27) / static_cast<float>(s);
    if (l.scale < 1.2f) l.scale = 1.2f;
  }
  const bool logo = string_id == kLogoString;
  std::int32_t width = 0, height = 0;
  if (logo) {
    width = 302;
    height = 50;
    l.font = 0;
  } else {
    width = AMP_gobj_cmd_1e_ex(static_cast<VP_INT>(string_id), s);
    if (width < 0) return -1;
    height = s;
    l.font = s;
  }
  l.obj_w = width + 6;
  l.obj_h = height;
  auto times = [](std::int32_t v, float f) { return static_cast<std::int32_t>(static_cast<float>(v) * f); };
  const bool video = target != 2;
  // Frames 640 or 1440 wide get lines at three quarters of their width and full height, so 200
  // becomes 150. As the first test it also covers the logo and still pictures of these widths,
  // whose own scales then do not apply.
  if (W == 640 || W == 1440) {
    l.scaled_w = times(width, 0.75f);
    l.scaled_h = height;
    l.scaled = 1;
  } else if (logo && (W == 848 || W == 1280)) {
    if (!video) {
      l.scaled_w = 290;
      l.scaled_h = times(height, 0.66f);
    } else {
      // On an 848-wide video the 302 x 50 logo becomes 141 x 23, fractions dropped.
      const float f = W == 848 ? 0.47f : 0.78f;
      l.scaled_w = times(width, f);
      l.scaled_h = times(height, f);
    }
    l.scaled = 1;
  } else if (!video) {
    l.scaled_w = times(width, l.scale);
    l.scaled_h = times(height, l.scale);
    l.scaled = 1;
  } else {
    l.scaled_w = width;
    l.scaled_h = height;
  }
  // The places below are counted in scaled line heights, so the scaling has to be settled first.
  const std::int32_t w2 = l.scaled_w, h = l.scaled_h;
  const bool small = video && (W == 640 || W == 848);
  const bool big = !video && W >= 2592;
  const std::int32_t right = W - w2 - 50;
  const std::int32_t left = small ? 50 : 100;
  switch (pos_class) {
    case 0:
      l.x = video ? 50 : 100;
      l.y = H - (big ? 4 : 3) * h;
      break;
    case 1:
      l.x = right;
      l.y = H - (big ? 4 : 3) * h;
      break;
    case 2: case 3:
      l.x = pos_class == 2 ? left : right;
      // The bottom lines stack in steps of one and a third line heights. With H = 1080, h = 40 and
      // a normal video frame, class 0 lies at 960, classes 2 and 3 at 1080 - 160 - 13 = 907 and
      // class 4 at 1080 - 200 - 26 = 854.
      l.y = H - ((small ? 3 : 4) + (big ? 1 : 0)) * h - h / 3;
      break;
    case 4:
      l.x = left;
      l.y = H - ((small ? 4 : 5) + (big ? 1 : 0)) * h - 2 * h / 3;
      break;
    case 5:
      l.x = right;
      if (video) l.y = H - (small ? 14 : 17) * h / 6;
      else l.y = H - (W == 1280 ? 20 : 15) * h / 6;
      break;
    case 9:
      l.x = right;
      // This class is measured from the top of the frame, unlike the others.
      l.y = (big ? 4 : 3) * h + h / 3;
      break;
    default:
      l.x = right;
      l.y = H - 3 * h;
      break;
  }
  l.frame_w = W;
  l.frame_h = H;
  *out = l;
  return 0;
}

// Returns 1 when the slot's area holds a line ready to send, whether drawn now or left from
// before, and 0 when it holds none.
INT app_stamp_build_area(UW kind, UW target, UW slot) {
  const KindInfo* k = kind_info(kind);
  if (k == nullptr || slot >= g.area.size()) return 0;
  Slot& s = g.slot[slot];
  stamp_area_t& a = g.area[slot];
  g.video.area[slot] = &a;
  Text text{};
  const bool has_text = line_text(kind, text);
  const std::optional<Frame> frame = stamp_frame(target);
  if (k->cached && has_text && frame && s.kind == static_cast<int>(kind) && a.enable && text == s.text &&
      s.target == target && s.frame == *frame)
    return 1;
  // The slot is marked empty until the new line is complete, so a failure further down cannot
  // leave an old record that matches next time.
  s.kind = -1;
  if (has_text) {
    std::array<char16_t, kTextMax + 1> wide{};
    app_str_to_wstr(wide, text.data());
    // The text must be in its string entry before app_stamp_layout runs, which takes the width
    // from that entry.
    write_string(k->string_id, wide.data());
  } else if (kind == 10) {
    write_label(k->string_id);
  }
  if (kind != kKindLogo) {
    AMP_gobj_set_color(k->object, 0xed, 7);
    AMP_gobj_set_string(k->object, k->string_id);
  }
  stamp_layout_t l{};
  if (app_stamp_layout(k->pos_class, target, &l, k->string_id, 0) != 0) {
    a = stamp_area_t{};
    return 0;
  }
  resize(k->object, l.obj_w, l.obj_h);
  std::int32_t x = l.x;
  if (kind == 1 && x > 80) x -= 80;
  if (kind == 2) x = g.seconds_x;
  if (!render(slot, k->object, l, x, l.y, a)) return 0;
  // Uses the clamped start, so the seconds follow the line to where it was really put.
  if (kind == 1) g.seconds_x = a.start_x + l.scaled_w;
  s.kind = static_cast<int>(kind);
  s.text = text;
  s.target = target;
  s.frame = frame.value_or(Frame{});
  return 1;
}

INT app_stamp_update(UW target) {
  if (target < 1 || target > 3) return 0;
  const UW sl = pref_u(pref_f::string_logo);
  const UW stamp = pref_u(pref_f::stamp);
  const UW c = effective_content(pref_u(pref_f::gps_osd), stamp);
  printk("tmp_stamp=%d", static_cast<int>(c));
  const std::optional<Lines> lines = stamp_lines(target, c, pref_u(pref_f::gps_power) == 0, sl, stamp);
  if (!lines) {
    // The shared configuration is emptied here but not sent.
    if (target == 2) g.video.count = 0;
    return 0;
  }
  // Only areas that hold a rendered line go to the recorder, in slot order.
  stamp_blend_config_t& cfg = g.video;
  // A slot that failed is skipped and the later ones move up, so the recorder gets count valid
  // pointers followed by nulls.
  std::array<stamp_area_t*, 3> sent{};
  UB n = 0;
  for (UB i = 0; i < lines->n; ++i)
    if (app_stamp_build_area(lines->kind[i], target, i) == 1) sent[n++] = &g.area[i];
  cfg.count = n;
  for (std::size_t i = 0; i < sent.size(); ++i) cfg.area[i] = sent[i];
  send(cfg, target == 1 ? 1 : 4);
  return 0;
}

INT app_stamp_reset(void) {
  // Returns the result of the last mode switched off, or 0 when none was active.
  INT result = 0;
  for (std::size_t i = 0; i < g.active.size(); ++i) {
    if (!g.active[i]) continue;
    stamp_blend_config_t off{};
    off.mode = static_cast<std::uint8_t>(i + 1);
    result = AMP_rec_set_blend_config(&off);
    printk("config_info.mode = %d", static_cast<int>(i + 1));
    g.active[i] = false;
  }
  g.area = {};
  g.slot = {};
  g.video = stamp_blend_config_t{};
  g.seconds_x = 0;
  put(g.gps_text, "N:00%c000%c000.00%c W:000%c000%c000.00%c", '\xb0', '\xb4', '\x22', '\xb0', '\xb4', '\x22');
  return result;
}

INT app_stamp_setup_areas(void) { return setup_areas(0x0000ff00u); }
INT app_stamp_setup_areas_alt(void) { return setup_areas(0x0100ff00u); }

INT app_stamp_draw(UW target) {
  if (sys_status.stamp_debug_msg == 0) return -1;
  constexpr UW kString = 42, kObject = 35;
  const UW index = sys_status.stamp_logo == 1 ? 1 : 0;
  std::array<char16_t, 31> wide{};
  app_str_to_wstr(wide, "WWWWWGGGGGWWWWWGGGGGWWWWWGGGGG");
  write_string(kString, wide.data());
  AMP_gobj_set_color(kObject, 0xed, 7);
  AMP_gobj_set_string(kObject, kString);
  stamp_layout_t l{};
  if (app_stamp_layout(0, target, &l, kString, 0) != 0) return 0;
  // Taking off the 6 that app_stamp_layout added gives the measured text width again.
  printk("STR_OSD_BLEND_MSG = %d", static_cast<int>(l.obj_w - 6));
  resize(kObject, l.obj_w, l.obj_h);
  // One font height above the line position, scaled as the line is.
  const std::int32_t y = l.y - static_cast<std::int32_t>(static_cast<float>(l.font) * l.scale);
  if (!render(index, kObject, l, l.x, y, g.test_area)) return 0;
  g.test_cfg = stamp_blend_config_t{};
  g.test_cfg.count = 1;
  g.test_cfg.area[0] = &g.test_area;
  send(g.test_cfg, 1);
  return 0;
}

INT app_stamp_draw_logo(void) {
  if (sys_status.stamp_logo == 0) return -1;
  constexpr UW kObject = 37;
  // The area goes into the video stream: it must lie in the video frame.
  const std::optional<Frame> f = stamp_frame(1);
  if (!f) return 0;
  // Object 37 also draws the logo line of the stamp. Each user sets the size just before
  // rendering, so neither depends on what the other left.
  resize(kObject, 128, 64);
  stamp_layout_t l{};
  l.scaled_w = 128;
  l.scaled_h = 64;
  l.scaled = 1;
  l.frame_w = f->w;
  l.frame_h = f->h;
  if (!render(1, kObject, l, 55, 20, g.logo_area)) return 0;
  g.logo_cfg = stamp_blend_config_t{};
  g.logo_cfg.count = 1;
  g.logo_cfg.area[0] = &g.logo_area;
  send(g.logo_cfg, 1);
  return 0;
}
