// Nearest-neighbour scaling of OSD planes by whole periods: the ratio of
// the two sizes reduced to its smallest period, each source column (row) of a
// period copied as often as sampling takes it.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "gui/gobj.h"

int gobj_scale_counts(int src, int dst, std::uint8_t* counts, int max, int* period_src, int* period_dst) {
  if (src <= 0 || dst <= 0) return -1;
  const int g = std::gcd(src, dst);
  const int ps = src / g, pd = dst / g;
  if (ps > max || pd / ps > 255) return -1;
  std::fill(counts, counts + ps, 0);
  for (int i = 0; i < pd; ++i) ++counts[static_cast<std::int64_t>(ps) * i / pd];
  *period_src = ps;
  *period_dst = pd;
  return 0;
}

namespace {

// Copies of source column (row) i: one fewer or one more at the end of each
// period when the sizes differ by one per period, else the count table's.
int copies(int i, const std::uint8_t* counts, int ps, int pd) {
  const bool last = i % ps == ps - 1;
  switch (pd - ps) {
    case -1: return last ? 0 : 1;
    case 0: return 1;
    case 1: return last ? 2 : 1;
    default: return counts[i % ps];
  }
}

// One row: n source pixels into at most room destination pixels; the
// number written.
int scale_row(const std::uint8_t* s, int n, std::uint8_t* d, int room, const std::uint8_t* counts, int ps, int pd) {
  if (pd == ps) {
    const int out = std::min(n, room);
    std::memcpy(d, s, static_cast<std::size_t>(out));
    return out;
  }
  int out = 0;
  for (int i = 0; i < n && out < room; ++i)
    for (int k = copies(i, counts, ps, pd); k > 0 && out < room; --k) d[out++] = s[i];
  return out;
}

}  // namespace

int gobj_scale_plane(int sp, const gobj_rect_t* crop, int dp, gobj_rect_t* out) {
  if (sp < 0 || sp >= GOBJ_PLANES || dp < 0 || dp >= GOBJ_PLANES || crop == nullptr) return -1;
  const gobj_plane_t& s = gobj_ctx.plane[sp];
  const gobj_plane_t& d = gobj_ctx.plane[dp];
  if (s.width <= 1 || s.height <= 1 || d.width <= 0 || d.height <= 0) return -1;
  static std::uint8_t cols[GOBJ_MAX_COLS], rows[GOBJ_MAX_ROWS];
  int psw = 0, pdw = 0, psh = 0, pdh = 0;
  if (gobj_scale_counts(s.width, d.width, cols, GOBJ_MAX_COLS, &psw, &pdw) != 0 ||
      gobj_scale_counts(s.height, d.height, rows, GOBJ_MAX_ROWS, &psh, &pdh) != 0)
    return -1;
  // The crop in whole periods, inside the source.
  gobj_rect_t c = *crop;
  const gobj_rect_t sb{0, 0, static_cast<std::uint16_t>(s.width - 1), static_cast<std::uint16_t>(s.height - 1)};
  if (!gobj_rect_overlaps(&c, &sb)) return -1;
  gobj_rect_clip(&c, &sb);
  const int x0 = c.left / psw * psw, y0 = c.top / psh * psh;
  const int x1 = std::min(s.width, (c.right + 1 + psw - 1) / psw * psw);
  const int y1 = std::min(s.height, (c.bottom + 1 + psh - 1) / psh * psh);
  const int dx0 = x0 / psw * pdw, dy0 = y0 / psh * pdh;
  int dy = dy0;
  int last_w = 0;
  for (int y = y0; y < y1 && dy < d.height; ++y) {
    for (int k = copies(y, rows, psh, pdh); k > 0 && dy < d.height; --k, ++dy) {
      last_w = scale_row(s.rows[y] + x0, x1 - x0, d.rows[dy] + dx0, d.width - dx0, cols, psw, pdw);
    }
  }
  if (out != nullptr) {
    *out = {static_cast<std::uint16_t>(dx0), static_cast<std::uint16_t>(dy0),
            static_cast<std::uint16_t>(dx0 + std::max(last_w, 1) - 1), static_cast<std::uint16_t>(std::max(dy, 1) - 1)};
  }
  return 0;
}
