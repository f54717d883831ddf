// Routines the pipelines share: fitting a picture into an output window,
// the DSP's colour matrix, the media kind of a path and the format that
// accepts a file.
#include <cmath>
#include <cstring>

#include "dsp/cmd.h"
#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/player.h"
#include "mw/registry.h"

namespace {

// Aspect values are height over width in 16.16 fixed point: 0xc000 / 0x10000 is 3/4 and 0x9000 /
// 0x10000 is 9/16. The Rot pair holds the inverses, 0x15555 for 4/3 and 0x1c71c for 16/9.
constexpr std::uint32_t k43 = 0xc000, k169 = 0x9000, kSquare = 0x10000;
constexpr std::uint32_t k43Rot = 0x15555, k169Rot = 0x1c71c;

// An aspect code without a case here takes its ratio from the picture's size, with the sides
// swapped when rotated. A zero side answers 0, which the caller treats as unknown.
std::uint32_t src_value(const plyr_aspect_rec& r, bool rotated) {
  switch (r.src_aspect) {
    case 1: return rotated ? k43Rot : k43;
    case 2: return rotated ? k169Rot : k169;
    case 4: return kSquare;
    default:
      if (r.src_w == 0 || (rotated ? r.src_w : r.src_h) == 0 || (rotated ? r.src_h : r.src_w) == 0) return 0;
      return rotated ? (static_cast<std::uint32_t>(r.src_w) << 16) / r.src_h
                     : (static_cast<std::uint32_t>(r.src_h) << 16) / r.src_w;
  }
}

// Window code 0 answers the picture's own ratio, so the two compare equal and the picture fills
// the window.
std::uint32_t win_value(const plyr_aspect_rec& r, std::uint32_t s, int alternate) {
  switch (r.win_aspect) {
    case 0: return s;
    case 1: return alternate ? k43Rot : k43;
    case 2: return alternate ? k169Rot : k169;
    case 4: return kSquare;
    default:
      if (r.win_w == 0) return 0;
      return (static_cast<std::uint32_t>(r.win_h) << 16) / r.win_w;
  }
}

// To the nearest multiple of 16, with 8 going up: 1079 gives 1072, 1080 gives 1088.
std::uint32_t round16(std::uint32_t v) { return (v & 15u) > 7 ? (v | 15u) + 1 : v & ~15u; }
std::uint32_t up_to(std::uint32_t v, std::uint32_t m) { return (v + m - 1) / m * m; }
std::uint16_t u16(std::uint32_t v) { return static_cast<std::uint16_t>(v); }
// Worked out in double because size * num can pass 32 bits. den must not be 0; plyr_fit_aspect
// sorts out zero ratios before it scales.
std::uint32_t scaled(std::uint32_t size, std::uint32_t num, std::uint32_t den) {
  return static_cast<std::uint32_t>(std::trunc(static_cast<double>(size) * num / den));
}

// The path's letters are folded to upper case but the entry's are not, so table entries must be
// upper case. The comparison ends with the shorter of the two strings.
bool ext_matches(const char16_t* ext, const char* entry) {
  for (;; ++ext, ++entry) {
    if (*ext == 0 || *entry == 0) return true;
    char16_t a = *ext;
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
    if (a != static_cast<char16_t>(*entry)) return false;
  }
}

}  // namespace

// Compares the two height/width ratios. A 4:3 picture (s = 0xc000) in a 1920x1080 16:9 window (w =
// 0x9000) keeps the height and gets 1920 * 0x9000 / 0xc000 = 1440 columns at x = 240.
int plyr_fit_aspect(plyr_aspect_rec* rec, std::uint32_t rotation, int alternate, int fill, std::uint32_t* zoom) {
  plyr_aspect_rec& r = *rec;
  const bool rotated = rotation == 0x1000 || rotation == 0x2000;
  std::uint32_t s = src_value(r, rotated);
  const std::uint32_t w = win_value(r, s, alternate);
  // With no source aspect the window's ratio stands in, which leads to the full-window case below.
  if (r.src_aspect == 0) s = w;
  const bool aligned = rotation != 0 || alternate != 0;
  std::uint32_t z = 0x100;
  // A size or aspect of 0 tells nothing about the picture: it fills the
  // window unscaled rather than dividing by it.
  if (w == s || s == 0 || w == 0) {
    r.res_w = u16(aligned ? round16(r.win_w) : r.win_w);
    r.res_h = u16(aligned ? round16(r.win_h) : r.win_h);
    r.res_x = r.res_y = 0;
  } else if (w > s) {
    // Filling keeps the window's height and lets the width overflow. For a 16:9 picture in a 4:3
    // window the fast core keeps the window size and reports zoom (0xc000 << 8) / 0x9000 = 0x155;
    // otherwise a 720 wide window gets a 960 wide result.
    if (fill && r.mode == 0) {
      r.res_x = r.res_y = 0;
      if (get_core_freq() > 180000000u) {
        r.res_w = r.win_w;
        r.res_h = r.win_h;
        z = (w << 8) / s;
      } else {
        const std::uint32_t rw = scaled(r.win_w, w, s);
        r.res_w = u16(aligned ? round16(rw) : up_to(rw, 16));
        r.res_h = u16(aligned ? round16(r.win_h) : r.win_h);
      }
    } else {
      const std::uint32_t rh = scaled(r.win_h, s, w);
      r.res_w = u16(aligned ? round16(r.win_w) : r.win_w);
      r.res_h = u16(aligned ? round16(rh) : up_to(rh, 2));
      r.res_x = 0;
      // Signed, because rounding may exceed the window: 248 lines in a window of 250 round to 256,
      // and the offset -3 is stored as 0xfffd.
      r.res_y = u16(static_cast<std::uint32_t>((static_cast<int>(r.win_h) - static_cast<int>(r.res_h)) / 2));
    }
  } else {
    const std::uint32_t rw = scaled(r.win_w, w, s);
    r.res_w = u16(aligned ? round16(rw) : up_to(rw, 4));
    r.res_h = u16(aligned ? round16(r.win_h) : r.win_h);
    r.res_x = u16(static_cast<std::uint32_t>((static_cast<int>(r.win_w) - static_cast<int>(r.res_w)) / 2));
    r.res_y = 0;
  }
  if (zoom) *zoom = z;
  return 0;
}

// Negative values become two's complement in the field's own width: 13 bits for coefficients (-1
// gives 0x1fff), 12 bits for the first offset (-16 gives 0x7f0) and 10 for the other two (-16
// gives 0x1f0). Nothing is clamped, so the input must already fit.
void plyr_csc_fields(const plyr_csc_rec* m, std::uint16_t out[12]) {
  for (int i = 0; i < 9; ++i) {
    const std::int32_t c = m->coef[i];
    out[i] = static_cast<std::uint16_t>(c < 0 ? c + 0x2000 : c);
  }
  const std::int32_t bias[3] = {0x800, 0x200, 0x200};
  for (int i = 0; i < 3; ++i) {
    const std::int32_t o = m->offset[i];
    out[9 + i] = static_cast<std::uint16_t>(o < 0 ? o + bias[i] : o);
  }
}

int plyr_set_csc(const plyr_csc_rec* m) {
  std::uint16_t fields[12];
  plyr_csc_fields(m, fields);
  dsp_cmd_rgb_to_yuv_setup(fields);
  return 0;
}

// Looks at what follows the last dot; the first table entry that matches decides. No path, no dot
// or no match gives 0.
int plyr_media_kind(const char16_t* path) {
  if (path == nullptr) return 0;
  const char16_t* dot = nullptr;
  for (const char16_t* p = path; *p; ++p)
    if (*p == u'.') dot = p;
  if (dot == nullptr) return 0;
  struct Entry {
    const char* ext;
    int kind;
  };
  static constexpr Entry kTable[] = {{"MP4", 1}, {"MOV", 1}, {"AVI", 1}, {"TS", 1},  {"M2TS", 1}, {"JPG", 2},
                                     {"AAC", 3}, {"AC3", 3}, {"PCM", 3}, {"MP3", 3}, {"WAV", 3},  {"PLS", 4},
                                     {"MTS", 1}, {"MPL", 4}};
  for (const Entry& e : kTable)
    if (ext_matches(dot + 1, e.ext)) return e.kind;
  return 0;
}

// The accepted implementation stays acquired, so the caller must release it with
// MW_FMT_RELEASE_IMPL. A probe answer of 0 means the format takes the file.
int plyr_find_format(const char16_t* file, int n, const std::int32_t* ids, const mw_format_ops** out) {
  for (int i = 0; i < n; ++i) {
    if (ids[i] == 0) continue;
    const mw_format_ops* ops = nullptr;
    if (mw_format_cmd(MW_FMT_GET_IMPL, ids[i], reinterpret_cast<VP_INT>(&ops)) != 0 || ops == nullptr) continue;
    if (ops->func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(file)) == 0) {
      *out = ops;
      return 1;
    }
    // A refused implementation is given back before the next one is tried.
    mw_format_cmd(MW_FMT_RELEASE_IMPL, reinterpret_cast<VP_INT>(&ops), 0);
  }
  *out = nullptr;
  return 0;
}

// Same search over ready tables, with nothing acquired and so nothing to release.
int plyr_find_format_ops(const char16_t* file, int n, const mw_format_ops* const* tables,
                         const mw_format_ops** out) {
  for (int i = 0; i < n; ++i) {
    if (tables[i] == nullptr) continue;
    if (tables[i]->func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(file)) == 0) {
      *out = tables[i];
      return 1;
    }
  }
  *out = nullptr;
  return 0;
}
