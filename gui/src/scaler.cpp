// Nearest-neighbour scaling of OSD planes by whole periods: the ratio of
// the two sizes reduced to its smallest period, each source column (row) of a
// period copied as often as sampling takes it.
#include "gui/scaler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "gui/display.h"
#include "gui/gobj.h"
#include "kernel/itron.h"
#include "mw/registry.h"
#include "soc/dram.h"
#include "sys/printk.h"

// Scales planes of one-byte pixels with count tables that say how often a source column or row is
// copied. gobj_scale_plane and an unturned scale_to_vout go through ratio_scale, which works in
// whole periods; turned output and stamps go through given_scale, which uses the tables in g_given
// and hands pixels out singly. gobj_flush_scaled feeds a changed rectangle to gobj_scale_rect,
// which picks the path and runs it at the drawing priority. The turned path reads the angle and
// offsets in gobj_ctx, so the offsets have to match the angle and the plane size before it runs.
int gobj_scale_counts(int src, int dst, std::uint8_t* counts, int max, int* period_src, int* period_dst) {
  if (src <= 0 || dst <= 0) return -1;
  const int g = std::gcd(src, dst);
  const int ps = src / g, pd = dst / g;
  // The table holds one entry per column of a period, so the reduced source size, not the full
  // one, has to fit max: 720 to 480 needs 3 entries.
  if (ps > max || pd / ps > 255) return -1;
  std::fill(counts, counts + ps, 0);
  // Destination pixel i samples source ps * i / pd, rounded down, and the counts record how often
  // each source is hit. For 3 to 2 the samples are 0 and 1, giving {1, 1, 0}; the product is taken
  // in 64 bits so that it cannot overflow.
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
    // The extra copy goes to the last column here, whereas the table would give it to the first: 2
    // to 3 yields 1, 2 instead of {2, 1}. The period still fills pd pixels.
    case 1: return last ? 2 : 1;
    default: return counts[i % ps];
  }
}

// One row: n source pixels into at most room destination pixels; the
// number written.
int scale_row(const std::uint8_t* s, int n, std::uint8_t* d, int room, const std::uint8_t* counts, int ps, int pd) {
  // The two periods are coprime, so equal ones are both 1 and the row is a plain copy.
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

namespace {

// The crop of plane sp, aligned to whole periods, scaled to a destination of
// dst_w x dst_h whose rows are drows (only rows and columns below lim_w x
// lim_h are written).
int ratio_scale(int sp, const gobj_rect_t* crop, std::uint8_t* const* drows, int dst_w, int dst_h, int lim_w,
                int lim_h, gobj_rect_t* out) {
  const gobj_plane_t& s = gobj_ctx.plane[sp];
  if (s.width <= 1 || s.height <= 1 || dst_w <= 0 || dst_h <= 0 || lim_w <= 0 || lim_h <= 0) return -1;
  // Static tables: they are refilled by each call that gets this far, so nothing in them may be
  // relied on after the next one.
  static std::uint8_t cols[GOBJ_MAX_COLS], rows[GOBJ_MAX_ROWS];
  int psw = 0, pdw = 0, psh = 0, pdh = 0;
  if (gobj_scale_counts(s.width, dst_w, cols, GOBJ_MAX_COLS, &psw, &pdw) != 0 ||
      gobj_scale_counts(s.height, dst_h, rows, GOBJ_MAX_ROWS, &psh, &pdh) != 0)
    return -1;
  lim_w = std::min(lim_w, dst_w);
  lim_h = std::min(lim_h, dst_h);
  // The crop in whole periods, inside the source.
  gobj_rect_t c = *crop;
  const gobj_rect_t sb{0, 0, static_cast<std::uint16_t>(s.width - 1), static_cast<std::uint16_t>(s.height - 1)};
  // Rectangles have inclusive right and bottom edges. A crop wholly outside the source is an
  // error, not an empty success.
  if (!gobj_rect_overlaps(&c, &sb)) return -1;
  gobj_rect_clip(&c, &sb);
  // Starting on a period boundary makes the destination start exact and lets scale_row index the
  // table from 0. With 720 to 480 (3 to 2) a crop of columns 100 to 199 grows to 99 to 200 and
  // lands at 66 to 133.
  const int x0 = c.left / psw * psw, y0 = c.top / psh * psh;
  // x1 and y1 are exclusive and rounded up to a whole period. The source size is itself a multiple
  // of the period, so the minimum does not cut one apart.
  const int x1 = std::min(s.width, (c.right + 1 + psw - 1) / psw * psw);
  const int y1 = std::min(s.height, (c.bottom + 1 + psh - 1) / psh * psh);
  const int dx0 = x0 / psw * pdw, dy0 = y0 / psh * pdh;
  // Past this test lim_w - dx0 is positive, which the room argument of scale_row needs.
  if (dx0 >= lim_w || dy0 >= lim_h) return -1;
  const auto* srows = s.rows0.data();
  int dy = dy0;
  int last_w = 0;
  for (int y = y0; y < y1 && dy < lim_h; ++y) {
    // A count of 0 drops the source row without using up a destination row.
    const int n = copies(y, rows, psh, pdh);
    if (n <= 0) continue;
    last_w = scale_row(srows[y] + x0, x1 - x0, drows[dy] + dx0, lim_w - dx0, cols, psw, pdw);
    ++dy;
    // Repeats are copies of the destination row just written.
    for (int k = 1; k < n && dy < lim_h; ++k, ++dy)
      std::memcpy(drows[dy] + dx0, drows[dy - 1] + dx0, static_cast<std::size_t>(last_w));
  }
  // dy has moved one past the last row written, hence the minus 1 for the inclusive edge. The
  // maxima keep the result from wrapping below zero when nothing was written.
  if (out != nullptr) {
    *out = {static_cast<std::uint16_t>(dx0), static_cast<std::uint16_t>(dy0),
            static_cast<std::uint16_t>(dx0 + std::max(last_w, 1) - 1), static_cast<std::uint16_t>(std::max(dy, 1) - 1)};
  }
  return 0;
}

}  // namespace

int gobj_scale_plane(int sp, const gobj_rect_t* crop, int dp, gobj_rect_t* out) {
  if (sp < 0 || sp >= GOBJ_PLANES || dp < 0 || dp >= GOBJ_PLANES || crop == nullptr) return -1;
  const gobj_plane_t& d = gobj_ctx.plane[dp];
  if (d.width <= 0 || d.height <= 0) return -1;
  // The whole source plane maps to the whole destination plane; the crop only limits which part is
  // rewritten. Writing goes through d.rows, the row table currently selected for that plane.
  return ratio_scale(sp, crop, d.rows, d.width, d.height, d.width, d.height, out);
}

// ------------------------------------------------------------------ given sizes, rotation

int gobj_given_counts(int src, int dst, int margin, std::uint16_t* counts) {
  // Rejecting 2 * margin >= src leaves at least one column taking part, so the step hi - lo used
  // below is never zero.
  if (src <= 0 || dst <= 0 || counts == nullptr || margin < 0 || 2 * margin >= src) return -1;
  const int lo = margin, hi = src - margin;  // columns lo..hi-1 take part
  // Margin columns get 0 copies and the others start at 1; the difference d is then worked off by
  // the spread calls.
  for (int i = 0; i < src; ++i) counts[i] = i >= lo && i < hi ? 1 : 0;
  int d = dst - src;
  if (d == 0) return 0;
  const int sign = d > 0 ? 1 : -1;
  // One copy more (or less) on every n-th column counted from the margin.
  const auto spread = [&](int every) {
    for (int i = lo + every - 1; i < hi; i += every) {
      if (sign > 0) {
        if (counts[i] < 0xffff) ++counts[i];
        continue;
      }
      // A column already dropped by an earlier round cannot go below 0, so the copy is taken from
      // the next column that still has one.
      int j = i;
      while (j < hi && counts[j] == 0) ++j;
      if (j < hi) --counts[j];
    }
  };
  // Whole copies of every column first, so that the terms below stay under
  // the source size.
  for (; d >= hi - lo; d -= hi - lo) spread(1);
  // While the remainder does not divide src, take the largest halving of src below it and try
  // again. From 100 to 130, d is 30: k becomes 4, 25 columns gain a copy and d falls to 5, which
  // divides 100.
  for (int guard = 0; d != 0 && src % std::abs(d) != 0 && guard < 64; ++guard) {
    int k = 1;
    while (src / k >= std::abs(d)) k *= 2;
    spread(k);
    d -= sign * (src / k);
  }
  // The remainder now spreads evenly: with src 100 and d 5 it is every 20th column. From 100 to
  // 250 one whole round leaves 50, so every second column gets a third copy.
  if (d != 0) spread(std::max(src / std::abs(d), 1));
  return 0;
}

namespace {

bool scaler_plane(int p) { return p >= 2 && p <= 4; }

std::uint32_t pool1_free() { return static_cast<std::uint32_t>(AMP_system_cmd(0xb0000013u, 1, 0)); }

}  // namespace

int gobj_setup_scaler_plane(int p, int dbl, int w, int h) {
  if (!scaler_plane(p) || w <= 0 || h <= 0) return -1;
  // With the scaler off there is nothing to set up, and that counts as success.
  if (!gobj_ctx.scaler_on) return 0;
  // Larger planes would not fit the fixed column and row tables used by the scaling functions.
  if (w > GOBJ_MAX_COLS || h > GOBJ_MAX_ROWS) return -1;
  gobj_plane_t& pl = gobj_ctx.plane[p];
  const std::int64_t size64 = static_cast<std::int64_t>(w) * h * (dbl ? 2 : 1);
  const auto size = static_cast<std::int32_t>(size64);
  // Size includes the doubling, so a switch between one and two buffers does not pass as unchanged
  // even when width and height are the same.
  if (pl.width == w && pl.height == h && pl.size == size && pl.base != 0) return 0;
  std::uint32_t base = pl.base;
  // The buffer only grows. A doubled 720 x 576 plane takes 829440 bytes, and a later doubled 720 x
  // 480 one (691200) reuses it.
  if (pl.handle == nullptr || size > pl.max_size) {
    // The old block goes back before the new one is requested, so its memory can serve the
    // request. The handle and max_size are cleared at once so that a failed allocation leaves no
    // stale pointer.
    gobj_mem_rel(pl.handle);
    pl.handle = nullptr;
    pl.max_size = 0;
    void* raw = nullptr;
    void* buf = gobj_mem_get(static_cast<std::uint32_t>(size), &raw);
    if (buf == nullptr) {
      gobj_plane_reset(p);
      return -1;
    }
    // The raw pointer is what gobj_mem_rel takes later; the plane itself is addressed through buf.
    pl.handle = raw;
    pl.max_size = size;
    base = dram_addr(buf);
  }
  if (p == 2 || p == 3) printk("@@@@@@ (VOUT-%d SW. Scalar) Remain HEAP_MPLID: %d @@@@@@", p - 2, pool1_free());
  // The second buffer lies directly behind the first in the same allocation.
  const std::uint32_t base1 = dbl ? base + static_cast<std::uint32_t>(w * h) : 0;
  // max_size describes the allocation, not the current picture, so it is carried across
  // gobj_plane_setup; otherwise a shrunken plane could lose track of the room it owns.
  const std::int32_t kept = pl.max_size;
  if (gobj_plane_setup(p, base, base1, w, h, w) != 0) return -1;
  pl.max_size = std::max(kept, size);
  pl.size = size;
  if (dbl) {
    // With two buffers, drawing starts in the second one.
    pl.cur = 1;
    pl.rows = pl.rows1.data();
  }
  return 0;
}

// Finds the smallest whole divisors that bring w and h down to the limits in param[8] and
// param[9]. The width limit is first rounded up, to 1024 or, from there on, to a multiple of 32:
// 720 becomes 1024 and 1030 becomes 1056. A width of 1920 against 1024 therefore gives 2.
void gobj_scale_divisors_for(int w, int h, int* dx, int* dy) {
  const auto limit = [](std::uint32_t v) { return v < 1024 ? (v + 1023) / 1024 * 1024 : (v + 31) / 32 * 32; };
  const int W = static_cast<int>(std::max<std::uint32_t>(limit(gobj_ctx.param[8]), 1));
  const int H = static_cast<int>(std::max<std::uint32_t>(gobj_ctx.param[9], 1));
  int x = 1, y = 1;
  while (w / x > W) ++x;
  while (h / y > H) ++y;
  // An odd vertical divisor above 1 is raised to the next even one, so 3 becomes 4.
  if (y > 1 && y % 2 != 0) ++y;
  if (dx != nullptr) *dx = x;
  if (dy != nullptr) *dy = y;
}

void gobj_scale_divisors(int* dx, int* dy) {
  // The first object of layout 0 supplies the size; without it the size is 0 x 0 and both divisors
  // come out as 1.
  const gui_object_t* h = gobj_ctx.layout[0] != nullptr ? gobj_ctx.layout[0][0] : nullptr;
  gobj_scale_divisors_for(h != nullptr ? h->w : 0, h != nullptr ? h->h : 0, dx, dy);
}

namespace {

// Offsets are stored as edge sizes, one more than the last coordinate, and 0 means none. At 180
// degrees on a 720 wide plane the offset 720 becomes 719, so x = 0 lands on 719 and x = 719 on 0.
int shift(int offset) { return offset == 0 ? 0 : offset - 1; }

}  // namespace

// Turns a point about the origin, so results may be negative until the caller adds the shifted
// offsets. An unknown angle or vout returns -1 and hands the point back unturned.
int gobj_rotate_point(int x, int y, int* ox, int* oy, int v) {
  int rx = x, ry = y, r = 0;
  switch (v == 0 || v == 1 ? gobj_ctx.angle[v] : -1) {
    case 0: break;
    case 90: rx = -y, ry = x; break;
    case 180: rx = -x, ry = -y; break;
    case 270: rx = y, ry = -x; break;
    default: r = -1; break;
  }
  if (ox != nullptr) *ox = rx;
  if (oy != nullptr) *oy = ry;
  return r;
}

int gobj_rotate_rect(const gobj_rect_t* in, gobj_rect_t* out, int v) {
  if (in == nullptr || out == nullptr || (v != 0 && v != 1)) return -1;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // The bitwise or evaluates both calls, so both corners are set even if the first one fails.
  const int r = gobj_rotate_point(in->left, in->top, &x0, &y0, v) | gobj_rotate_point(in->right, in->bottom, &x1, &y1, v);
  const int sx = shift(gobj_ctx.rot_x[v]), sy = shift(gobj_ctx.rot_y[v]);
  x0 = std::max(x0 + sx, 0);
  x1 = std::max(x1 + sx, 0);
  y0 = std::max(y0 + sy, 0);
  y1 = std::max(y1 + sy, 0);
  // Turning can exchange the corners, so the result is sorted again with min and max after
  // clamping to the 16-bit range.
  const auto u16 = [](int a) { return static_cast<std::uint16_t>(std::min(a, 0xffff)); };
  *out = {u16(std::min(x0, x1)), u16(std::min(y0, y1)), u16(std::max(x0, x1)), u16(std::max(y0, y1))};
  return r;
}

std::uint8_t* gobj_rotated_pixel(int x, int y, int v, int b) {
  if (v != 0 && v != 1) return nullptr;
  int rx = 0, ry = 0;
  if (gobj_rotate_point(x, y, &rx, &ry, v) != 0) return nullptr;
  const gobj_plane_t& pl = gobj_ctx.plane[v];
  if (pl.width <= 0 || pl.height <= 0) return nullptr;
  // Points outside the plane are pulled to its edge instead of being refused, so the returned
  // pointer stays within the row.
  rx = std::clamp(rx + shift(gobj_ctx.rot_x[v]), 0, pl.width - 1);
  ry = std::clamp(ry + shift(gobj_ctx.rot_y[v]), 0, pl.height - 1);
  std::uint8_t* row = (b == 1 ? pl.rows1 : pl.rows0)[static_cast<std::size_t>(ry)];
  return row == nullptr ? nullptr : row + rx;
}

void gobj_rotation_offsets(int v) {
  // Anchor 10 leaves rot_x and rot_y as they were set elsewhere.
  if ((v != 0 && v != 1) || gobj_ctx.anchor[v] == 10) return;
  disp_config_t cfg{};
  disp_osd_record_t osd{};
  mw_display_cmd(0xb700001du, v, reinterpret_cast<VP_INT>(&cfg));
  mw_display_cmd(0xb7000029u, v, reinterpret_cast<VP_INT>(&osd));
  const int hz = osd.hzoom > 0 ? osd.hzoom : 1, vz = osd.vzoom > 0 ? osd.vzoom : 1;
  // A quarter turn puts the layout's height along the plane's width, so the output height gives
  // the turned width.
  const int wd = disp_config_u16(&cfg, DISP_CONFIG_OUT_HEIGHT) / hz;
  const int hd = disp_config_u16(&cfg, DISP_CONFIG_OUT_WIDTH) / vz;
  const int wp = gobj_ctx.plane[v].width, hp = gobj_ctx.plane[v].height;
  const int a = gobj_ctx.anchor[v];
  int& x = gobj_ctx.rot_x[v];
  int& y = gobj_ctx.rot_y[v];
  switch (gobj_ctx.angle[v]) {
    case 0: x = y = 0; return;
    case 180: x = wp, y = hp; return;
    case 90:
    case 270: {
      if (a < 1 || a > 9) return;
      // Anchors 1 to 9 run down the columns: 1 to 3 are the left column from top to bottom, 5 is
      // the centre.
      const int col = (a - 1) / 3, row = (a - 1) % 3;
      if (gobj_ctx.angle[v] == 90) {
        // At 90 degrees x is the right edge of the turned picture, since y counts leftwards from
        // it. With wp 720 and wd 576 the centre value is 648, so the picture covers columns 72 to
        // 647.
        const int xs[3] = {wd, (wd + wp) / 2, wp}, ys[3] = {0, (hp - hd) / 2, hp - hd};
        x = xs[col];
        y = ys[row];
      } else {
        // At 270 degrees the roles change: y is the bottom edge, since x counts upwards from it.
        const int xs[3] = {0, (wp - wd) / 2, wp - wd}, ys[3] = {hd, hd - (hd - hp) / 2, hp};
        x = xs[col];
        y = ys[row];
      }
      return;
    }
    default: return;
  }
}

namespace {

// The buffer of vout plane t the scaler writes: the second when double
// buffering is on and the display shows the first.
int vout_buffer(int t) {
  if (!gobj_ctx.double_buffer || gobj_ctx.plane[t].rows1[0] == nullptr) return 0;
  disp_osd_record_t osd{};
  // If the display cannot be asked, the first buffer is used.
  if (mw_display_cmd(0xb7000029u, t, reinterpret_cast<VP_INT>(&osd)) < 0) return 0;
  return osd.shown == 1 ? 1 : 0;
}

// Destination start of every source column (row) i: the copies before it.
void starts(const std::uint16_t* counts, int n, std::int32_t* at) {
  std::int32_t sum = 0;
  for (int i = 0; i < n; ++i) {
    // Counts {1, 2, 0, 1} give starts {0, 1, 3, 3}; a dropped column shares the start of the one
    // after it.
    at[i] = sum;
    sum += counts[i];
  }
}

// Count and start tables for given_scale. They stay valid until its next call, and scale_to_vout
// reads the starts from them afterwards.
struct Given {
  std::uint16_t cols[GOBJ_MAX_COLS], rows[GOBJ_MAX_ROWS];
  std::int32_t col_at[GOBJ_MAX_COLS], row_at[GOBJ_MAX_ROWS];
};
Given g_given;

// Pixels of the crop (sx, sy, sw, sh) of plane sp, spread by the tables of
// src_w x src_h -> dst_w x dst_h whose source starts at plane column tx and
// row ty, handed to put(x, y, pixel) one by one; the transparent colour is
// not written. The extent written is returned in *ext_w, *ext_h.
template <typename Put>
int given_scale(int sp, int sx, int sy, int sw, int sh, int tx, int ty, int src_w, int src_h, int dst_w, int dst_h,
                int* ext_w, int* ext_h, Put put) {
  const gobj_plane_t& s = gobj_ctx.plane[sp];
  if (src_w > GOBJ_MAX_COLS || src_h > GOBJ_MAX_ROWS ||
      gobj_given_counts(src_w, dst_w, 0, g_given.cols) != 0 || gobj_given_counts(src_h, dst_h, 0, g_given.rows) != 0)
    return -1;
  starts(g_given.cols, src_w, g_given.col_at);
  starts(g_given.rows, src_h, g_given.row_at);
  // The crop is cut to the plane and to the range the tables cover, so x - tx and y - ty are valid
  // indexes.
  const int x0 = std::max({sx, tx, 0}), y0 = std::max({sy, ty, 0});
  const int x1 = std::min({sx + sw, s.width, tx + src_w}), y1 = std::min({sy + sh, s.height, ty + src_h});
  int mw = 0, mh = 0;
  const std::uint8_t t = gobj_ctx.transparent;
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* src = s.rows0[static_cast<std::size_t>(y)];
    if (src == nullptr) continue;
    const int ry = y - ty;
    for (int dy = g_given.row_at[ry], ey = dy + g_given.rows[ry]; dy < ey && dy < dst_h; ++dy) {
      for (int x = x0; x < x1; ++x) {
        const std::uint8_t px = src[x];
        const int rx = x - tx;
        for (int dx = g_given.col_at[rx], ex = dx + g_given.cols[rx]; dx < ex && dx < dst_w; ++dx) {
          if (px != t) put(dx, dy, px);
          // The extent also grows over transparent pixels, and it is measured from the table
          // origin, not from the start of the crop.
          mw = std::max(mw, dx + 1);
        }
      }
      mh = std::max(mh, dy + 1);
    }
  }
  *ext_w = mw;
  *ext_h = mh;
  return 0;
}

// Runs fn at the drawing priority, the caller's priority restored after.
template <typename Fn>
int at_draw_priority(Fn fn) {
  PRI old = 0;
  const bool have = get_pri(TSK_SELF, &old) == E_OK;
  // Without a known old priority nothing could be restored, so the priority is then left alone.
  if (have && gobj_ctx.draw_priority > 0) chg_pri(TSK_SELF, gobj_ctx.draw_priority);
  const int r = fn();
  if (have && gobj_ctx.draw_priority > 0) chg_pri(TSK_SELF, old);
  return r;
}

// Scales a piece of plane sp to vout t and returns the rectangle covered, in plane coordinates,
// through dx, dy, dw and dh, which are outputs only. Angle 0 uses ratio_scale; other angles, 180
// included, go pixel by pixel through gobj_rotated_pixel.
int scale_to_vout(int sp, int t, int sx, int sy, int sw, int sh, int* dx, int* dy, int* dw, int* dh) {
  if (t != 0 && t != 1) return -1;
  const gobj_plane_t& tp = gobj_ctx.plane[t];
  if (tp.width <= 0 || tp.height <= 0 || gobj_ctx.layout[t] == nullptr) return -1;
  const gui_object_t* hdr = gobj_ctx.layout[t][0];
  if (hdr == nullptr) return -1;
  std::int32_t size[2] = {0, 0};
  disp_osd_record_t osd{};
  const int got = mw_display_cmd(0xb7000026u, t, reinterpret_cast<VP_INT>(size));
  mw_display_cmd(0xb7000029u, t, reinterpret_cast<VP_INT>(&osd));
  const int hz = osd.hzoom > 0 ? osd.hzoom : 1, vz = osd.vzoom > 0 ? osd.vzoom : 1;
  const int angle = gobj_ctx.angle[t];
  const bool turned = angle == 90 || angle == 270;
  int W = 0, H = 0;
  if (got > 0 && size[0] > 0 && size[1] > 0) {
    // W and H are the size before turning. A 720 x 576 display without zoom gives 576 x 720 for a
    // quarter turn.
    W = turned ? size[1] / vz : size[0] / hz;
    H = turned ? size[0] / hz : size[1] / vz;
  } else {
    // No size from the display: the plane's, exchanged when turned.
    W = turned ? tp.height : tp.width;
    H = turned ? tp.width : tp.height;
  }
  if (angle == 0) {
    // An OSD size larger than the plane it was divided down into (a size
    // entry for another output) still lands the whole layout in the plane.
    W = std::min(W, tp.width);
    H = std::min(H, tp.height);
  }
  if (W <= 0 || H <= 0) return -1;
  const int b = vout_buffer(t);
  gobj_rect_t r{};
  if (angle == 0) {
    const gobj_rect_t crop{static_cast<std::uint16_t>(sx), static_cast<std::uint16_t>(sy),
                           static_cast<std::uint16_t>(sx + sw - 1), static_cast<std::uint16_t>(sy + sh - 1)};
    const auto& rows = b == 1 ? tp.rows1 : tp.rows0;
    if (ratio_scale(sp, &crop, rows.data(), W, H, tp.width, tp.height, &r) != 0) return -1;
  } else {
    // Turned: the layout's size spread over the display's, pixel by pixel.
    int ew = 0, eh = 0;
    std::int32_t first_x = 0, first_y = 0;
    const int res = given_scale(sp, sx, sy, sw, sh, 0, 0, hdr->w, hdr->h, W, H, &ew, &eh, [&](int x, int y, std::uint8_t px) {
      std::uint8_t* d = gobj_rotated_pixel(x, y, t, b);
      if (d != nullptr) *d = px;
    });
    if (res != 0) return -1;
    // These starts come from the tables given_scale has just filled, so this must precede any
    // further call of it.
    first_x = sx >= 0 && sx < hdr->w ? g_given.col_at[sx] : 0;
    first_y = sy >= 0 && sy < hdr->h ? g_given.row_at[sy] : 0;
    const gobj_rect_t plain{static_cast<std::uint16_t>(first_x), static_cast<std::uint16_t>(first_y),
                            static_cast<std::uint16_t>(std::max(ew - 1, first_x)),
                            static_cast<std::uint16_t>(std::max(eh - 1, first_y))};
    // The extent is turned by the same angle and offsets as the pixels, so the reported rectangle
    // follows what was drawn.
    gobj_rotate_rect(&plain, &r, t);
  }
  *dx = r.left;
  *dy = r.top;
  *dw = r.right - r.left + 1;
  *dh = r.bottom - r.top + 1;
  return 0;
}

// Unlike scale_to_vout, this reads the target position and size from dx, dy, dw and dh and leaves
// them unchanged. The table origin is the stamp's own corner, so the stamp alone is stretched to
// that size.
int scale_stamp(int sp, int tp, int sx, int sy, int sw, int sh, int* dx, int* dy, int* dw, int* dh) {
  if (tp < 0 || tp >= GOBJ_PLANES || *dw <= 0 || *dh <= 0) return -1;
  const gobj_plane_t& d = gobj_ctx.plane[tp];
  if (d.width <= 0 || d.height <= 0) return -1;
  const int ox = *dx, oy = *dy;
  int ew = 0, eh = 0;
  const int res = given_scale(sp, sx, sy, sw, sh, sx, sy, sw, sh, *dw, *dh, &ew, &eh,
                              [&](int x, int y, std::uint8_t px) {
                                const int X = ox + x, Y = oy + y;
                                // A stamp may hang over the plane's edge; the parts outside are
                                // dropped.
                                if (X < 0 || Y < 0 || X >= d.width || Y >= d.height) return;
                                // Into the buffer being drawn.
                                std::uint8_t* row = d.rows[static_cast<std::size_t>(Y)];
                                if (row != nullptr) row[X] = px;
                              });
  return res;
}

}  // namespace

// Mode 0 scales to a vout and fills in the target rectangle; mode 1 places a stamp into the
// rectangle given. Each path checks tp itself, since their valid ranges differ.
int gobj_scale_rect(int sp, int tp, int mode, int sx, int sy, int* dx, int* dy, int sw, int sh, int* dw, int* dh) {
  if (sp < 0 || sp >= GOBJ_PLANES || dx == nullptr || dy == nullptr || dw == nullptr || dh == nullptr ||
      (mode != 0 && mode != 1) || sw <= 0 || sh <= 0)
    return -1;
  const gobj_plane_t& s = gobj_ctx.plane[sp];
  if (s.width <= 1 || s.height <= 1) return -1;
  return at_draw_priority([&] {
    return mode == 0 ? scale_to_vout(sp, tp, sx, sy, sw, sh, dx, dy, dw, dh)
                     : scale_stamp(sp, tp, sx, sy, sw, sh, dx, dy, dw, dh);
  });
}

int gobj_flush_scaled(int s, int p, int t) {
  if ((s != 0 && s != 1) || (p != 2 && p != 3) || (t != 0 && t != 1)) return -1;
  if (mw_display_cmd(0xb7000008u, t, 0x10) <= 0) return 0;
  // A source vout equal to the target uses its own dirty rectangle, otherwise the mirror rectangle
  // of the target applies.
  const gobj_rect_t r = s == t ? gobj_ctx.dirty[t] : gobj_ctx.mirror[t];
  if (gobj_rect_empty(&r)) return 0;
  int dx = 0, dy = 0, dw = 0, dh = 0;
  if (gobj_scale_rect(p, t, 0, r.left, r.top, &dx, &dy, r.right - r.left + 1, r.bottom - r.top + 1, &dw, &dh) != 0)
    return -1;
  // Records the area covered on the target plane, again with inclusive edges.
  gobj_ctx.flushed[t] = {static_cast<std::uint16_t>(dx), static_cast<std::uint16_t>(dy),
                         static_cast<std::uint16_t>(dx + dw - 1), static_cast<std::uint16_t>(dy + dh - 1)};
  return 0;
}
