// The played file's number on the OSD: a short text cut from the file's
// path by the application, the play type and the naming scheme.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "app/app.h"
#include "app/osd_text.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "sys/bootopt.h"

namespace {

// Counted in 16-bit units, terminator included; the byte size is twice this.
constexpr std::size_t kPathUnits = 128;
constexpr UW kFileInfoString = 49;
constexpr UW kBlankString = 48;
// All three objects are given the same string, so one text update serves them all.
constexpr VP_INT kFileInfoObjects[] = {82, 108, 110};
constexpr UW kMusicApp = 28;

bool lapp(const char* v) { return bootopt_has("3lapp", v); }
bool lapp_any(std::initializer_list<const char*> vs) {
  return std::any_of(vs.begin(), vs.end(), [](const char* v) { return lapp(v); });
}

// Shared by file_path and both text functions, so that the path source and the cutting rule are
// chosen for the same applications.
bool is_browser_app(UW id) { return id == 29 || id == 62 || id == 63; }

// The path the text is cut from; false when none can be had.
bool file_path(UW volume_type, std::array<char16_t, kPathUnits>& path) {
  // Cleared first, so a source that writes nothing leaves an empty path, which the final test
  // rejects.
  path.fill(0);
  const auto out = reinterpret_cast<VP_INT>(path.data());
  const int vr = static_cast<int>(volume_type);
  int r = -1;
  const UW app = app_cur_id;
  constexpr std::uint32_t bytes = kPathUnits * sizeof(char16_t);
  // The browser applications and thumb_app_id 33 come before thumb_play_type, in the same order of
  // precedence as in text_dcf.
  if (is_browser_app(app) || sys_status.thumb_app_id == 33) r = AMP_dmf_get_cur_file(vr, path.data(), bytes);
  else if (app == kMusicApp) r = app_audio_cur_file_path(path.data());
  else {
    switch (sys_status.thumb_play_type) {
      case 0: r = AMP_plist_cmd_12(out); break;
      case 4: r = app_audio_cur_file_path(path.data()); break;
      case 6: {
        UW mark = 0;
        // This call is given the length in units, while AMP_dmf_get_cur_file is given it in bytes.
        r = AMP_plist_cmd_1c(out, static_cast<VP_INT>(kPathUnits), reinterpret_cast<VP_INT>(&mark));
        break;
      }
      default: r = AMP_dmf_get_cur_file(vr, path.data(), bytes); break;
    }
  }
  path.back() = 0;  // whatever the source wrote, the path ends inside the buffer
  return r >= 0 && path[0] != 0;
}

// Cuts texts out of one path; every piece outside the path makes the whole
// text empty.
class Cutter {
 public:
  // Keeps a reference to p, so the string must outlive the Cutter. Without a '.', dot_ stays npos;
  // callers test has_dot() before any cut measured from the dot.
  explicit Cutter(const std::u16string& p) : p_(p) {
    dot_ = p_.rfind(u'.');
    slash_ = p_.rfind(u'\\');
  }
  bool has_dot() const { return dot_ != std::u16string::npos; }

  // n units from pos.
  bool at(std::ptrdiff_t pos, std::size_t n, std::string& out) const {
    // The sign is tested before the cast, since a path too short for a cut counted back from the
    // dot gives a negative position.
    if (pos < 0 || static_cast<std::size_t>(pos) + n > p_.size()) return false;
    for (std::size_t i = 0; i < n; ++i) out += narrow(p_[static_cast<std::size_t>(pos) + i]);
    return true;
  }
  // For FILE0001.MOV and n = 4 this gives 0001.
  bool before_dot(std::size_t n, std::string& out) const {
    return at(static_cast<std::ptrdiff_t>(dot_) - static_cast<std::ptrdiff_t>(n), n, out);
  }
  // Directory number, '-', file number: 100-0001 for ...\100MEDIA\FILE0001.MOV.
  bool standard(std::string& out) const {
    // 17 is the 8-unit name, the separator and the 8-unit directory, so the cut starts on the
    // directory's first digit.
    return at(static_cast<std::ptrdiff_t>(dot_) - 17, 3, out) && (out += '-', before_dot(4, out));
  }
  // The holding directory's first 3 units, '-', the name's first n.
  bool named(std::size_t n, std::string& out) const {
    // For A:\DCIM\100MEDIA\FILE0001.MOV and n = 14 the result is 100-FILE0001.MOV. A name shorter
    // than n is taken whole, extension included. A path with no separator, or a directory under 3
    // units, gives no text.
    if (slash_ == std::u16string::npos || slash_ == 0) return false;
    const std::size_t dir = p_.rfind(u'\\', slash_ - 1);
    const std::size_t dir_start = dir == std::u16string::npos ? 0 : dir + 1;
    if (slash_ - dir_start < 3) return false;
    at(static_cast<std::ptrdiff_t>(dir_start), 3, out);
    out += '-';
    const std::size_t name = slash_ + 1;
    return at(static_cast<std::ptrdiff_t>(name), std::min(n, p_.size() - name), out);
  }
  // The 14 units right after the second '_' counted back from the '.'
  // (looked for among the 64 units before it).
  bool after_second_underscore(std::string& out) const {
    int seen = 0;
    const std::size_t lowest = dot_ > 64 ? dot_ - 64 : 0;
    // The decrement inside the test starts the scan at the unit before the dot and still visits
    // lowest without wrapping below 0. X_ABCDEFGHIJKLMN_001.MOV gives ABCDEFGHIJKLMN.
    for (std::size_t i = dot_; i-- > lowest;) {
      if (p_[i] == u'_' && ++seen == 2) return at(static_cast<std::ptrdiff_t>(i) + 1, 14, out);
    }
    return false;
  }

 private:
  // Units from 0x100 up do not fit one char and become '?', so one unit always gives one char.
  static char narrow(char16_t c) { return c < 0x100 ? static_cast<char>(c) : '?'; }
  const std::u16string& p_;
  std::size_t dot_ = std::u16string::npos;
  std::size_t slash_ = std::u16string::npos;
};

// The lengths count units of the file name only; named() puts 4 more chars in front. Layouts not
// tested here get 14.
std::size_t named_length() {
  if (lapp("dcf_type7")) return 15;
  if (lapp("dcf_type6") || lapp("dcf_type8")) return 16;
  if (lapp("dcf_type9")) return 22;
  return 14;
}

bool text_dcf(const Cutter& c, std::string& out) {
  const UW app = app_cur_id;
  // The music application and play type 4 cut at fixed offsets from the start of the path, so
  // these cuts depend on the form of the path's leading part.
  if (app == kMusicApp) return c.at(10, 10, out);
  if (is_browser_app(app)) {
    if (lapp_any({"dcf_cardv", "dcf_type4", "dcf_type5", "dcf_type6", "dcf_type7", "dcf_type8", "dcf_type9"}))
      return c.named(named_length(), out);
    return c.standard(out);
  }
  if (sys_status.thumb_app_id == 33) return c.standard(out);
  switch (sys_status.thumb_play_type) {
    case 0: return c.before_dot(4, out);
    // Differs from the browser branch for dcf_type6 and dcf_type8: there they use the directory
    // and name, here the part after the second underscore.
    case 1: case 2: case 3: case 5: case 6:
      if (lapp_any({"dcf_cardv", "dcf_type4", "dcf_type5", "dcf_type7", "dcf_type9"}))
        return c.named(named_length(), out);
      if (lapp("dcf_type6") || lapp("dcf_type8")) return c.after_second_underscore(out);
      return c.standard(out);
    case 4: return c.at(9, 9, out);
    default: return false;
  }
}

// Follows the same order of choices as text_dcf but ignores the 3lapp options. Most numbers here
// are the five units before the dot.
bool text_avchd(const Cutter& c, std::string& out) {
  const UW app = app_cur_id;
  if (app == kMusicApp) return c.at(10, 10, out);
  if (is_browser_app(app)) return c.before_dot(5, out);
  switch (sys_status.thumb_play_type) {
    case 0: return c.before_dot(4, out);
    case 1: case 3: case 5: case 6: return c.before_dot(5, out);
    case 2: return c.standard(out);
    case 4: return c.at(9, 9, out);
    default: return false;
  }
}

}  // namespace

// Returns -1 only for a missing buffer, a null path or a path without a '.'. A cut that fails, an
// unhandled file_system value or a text too long for out still returns 0 with out empty.
INT app_osd_file_number_text(const char16_t* path, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  if (path == nullptr) return -1;
  const std::u16string p(path);
  const Cutter cut(p);
  if (!cut.has_dot()) return -1;
  std::string text;
  bool ok = false;
  if (sys_status.file_system == 0) ok = text_dcf(cut, text);
  else if (sys_status.file_system == 1) ok = text_avchd(cut, text);
  // The strict comparison leaves room for the terminator; a text that does not fit is dropped
  // whole, not shortened.
  if (ok && text.size() < size) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return 0;
}

INT app_osd_show_file_info(UW volume_type) {
  std::array<char16_t, kPathUnits> path{};
  std::array<char, 64> text{};
  if (!file_path(volume_type, path) || app_osd_file_number_text(path.data(), text.data(), text.size()) != 0) {
    // Without a usable path the objects are switched to the blank string, so the previous file's
    // number does not stay bound to them.
    for (VP_INT o : kFileInfoObjects) AMP_gobj_set_string(o, kBlankString);
    return -1;
  }
  app_osd_put_text(kFileInfoString, static_cast<UW>(kFileInfoObjects[0]), text.data());
  // Runs after the text is stored, so each object is bound again once the new text is in place.
  for (VP_INT o : kFileInfoObjects) AMP_gobj_set_string(o, kFileInfoString);
  return 0;
}
