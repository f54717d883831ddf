// Drawing primitives: fills, outlines, ellipses, arcs and sectors on the
// current plane. Circles and ellipses are traced with integer midpoint
// recurrences on a doubled grid. Whatever a shape's coordinates, no write
// leaves the plane.
#include "gui/draw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernel/itron.h"
#include "sys/printk.h"

namespace {

// Sines of 0 to 90 degrees in 1024ths; entry 30 is 512, one half. gobj_sin_cos_deg derives the
// other quadrants and the cosines from it.
constexpr std::array<std::int16_t, 91> kSine = {
    0,    18,   36,   54,   71,   89,   107,  125,  143,  160,  178,  195,  213,  230,  248,  265,  282,  299,  316,
    333,  350,  367,  384,  400,  416,  433,  449,  465,  481,  496,  512,  527,  543,  558,  573,  587,  602,  616,
    630,  644,  658,  672,  685,  698,  711,  724,  736,  748,  761,  772,  784,  796,  807,  818,  828,  838,  849,
    859,  868,  878,  887,  896,  904,  912,  920,  928,  935,  942,  949,  956,  962,  968,  974,  979,  984,  989,
    994,  998,  1002, 1005, 1008, 1011, 1014, 1016, 1018, 1020, 1021, 1022, 1023, 1024, 1024};

constexpr std::uint32_t kSpanPool = 1;

// Looked up afresh on every call, so a change of cur_plane takes effect with the next span.
gobj_plane_t& cur() { return gobj_ctx.plane[gobj_ctx.cur_plane]; }

// Columns x0..x1 of row y, cut to the plane.
void hspan(int x0, int x1, int y, std::uint8_t c) {
  // The pixel writes of this file end here, which is what keeps them inside the plane. Columns -5
  // to 3 become 0 to 3, and a reversed range draws nothing. The clip rectangle is not consulted,
  // so callers that need it must apply it first.
  gobj_plane_t& p = cur();
  if (y < 0 || y >= p.height || p.rows[y] == nullptr) return;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, p.width - 1);
  if (x0 > x1) return;
  std::memset(p.rows[y] + x0, c, static_cast<std::size_t>(x1 - x0 + 1));
}

void put(int x, int y, std::uint8_t c) { hspan(x, x, y, c); }

bool in_clip(int x, int y) {
  const gobj_rect_t& k = gobj_ctx.clip;
  return x >= k.left && x <= k.right && y >= k.top && y <= k.bottom;
}

// The remainder keeps the sign of a, hence the correction: -90 becomes 270, and 360 becomes 0.
int mod360(int a) {
  a %= 360;
  return a < 0 ? a + 360 : a;
}

// A span table of n rows from kernel pool 1; null when the pool has no room.
gobj_span_t* spans_get(int n) {
  VP blk = nullptr;
  if (n <= 0 || pget_mpl(kSpanPool, static_cast<UINT>(n) * sizeof(gobj_span_t), &blk) != E_OK) return nullptr;
  return static_cast<gobj_span_t*>(blk);
}

void spans_rel(gobj_span_t* s) {
  if (s != nullptr) rel_mpl(kSpanPool, s);
}

// Works on an empty row as well, because that is stored as left = plane width and right = 0: the
// first column inside the plane replaces both.
void widen(gobj_span_t& s, int x) {
  s.left = std::min(s.left, x);
  s.right = std::max(s.right, x);
}

// The two quadrant regions of the ellipse with semi-axes a, b (traced at
// 2a, 2b); fn(dx, dy) per step.
template <typename Fn>
void ellipse_steps(std::int64_t a, std::int64_t b, Fn fn) {
  // d holds X * X * b2 + Y * Y * a2 - 4 * a2 * b2, zero on the curve, and is updated by
  // differences instead of being recomputed. 64 bits are needed: with semi-axes in the tens of
  // thousands the products pass 32 bits.
  const std::int64_t a2 = a * a, b2 = b * b;
  std::int64_t X = 0, Y = 2 * b, d = 0;
  // First region, from the top of the curve, where it is flat enough to step X. For a = b = 2 the
  // reported points are (0, 2), (0, 2) and (1, 2). Halving the doubled grid repeats pixels, so fn
  // has to tolerate duplicates.
  while (X * b2 <= Y * a2) {
    fn(static_cast<int>(X >> 1), static_cast<int>((Y + 1) >> 1));
    d += (2 * X + 1) * b2;
    ++X;
    if (d > 0) {
      d -= (2 * Y - 1) * a2;
      --Y;
    }
  }
  // Second region, started anew at the right-hand end and stepped in Y, since stepping X on the
  // steep part would leave rows out.
  X = 2 * a;
  Y = 0;
  d = 0;
  while (Y * a2 <= X * b2) {
    fn(static_cast<int>(X >> 1), static_cast<int>((Y + 1) >> 1));
    d += (2 * Y + 1) * a2;
    ++Y;
    if (d > 0) {
      d -= (2 * X - 1) * b2;
      --X;
    }
  }
}

// The circle of radius r on the doubled grid: fn(X, Y) per step.
template <typename Fn>
void circle_steps(int r, Fn fn) {
  // Traces one octant, from X = 0 until X passes Y; octant_points supplies the other seven. For r
  // = 2 the steps are (0, 4), (1, 4), (2, 3) and (3, 3), on a grid twice as fine as the pixels.
  // Radius 0 gives just the centre.
  int X = 0, Y = 2 * r, d = -2 * r;
  while (X <= Y) {
    fn(X, Y);
    d += 2 * X + 1;
    ++X;
    if (d >= 0) {
      d -= 2 * Y - 1;
      --Y;
    }
  }
}

// States as gobj_arc_octants sets them: 0 nothing, 1 from the start limit on, 2 the whole octant,
// 3 up to the end limit, 4 between both limits, 5 all but the gap between them, for an arc that
// leaves an octant and comes back into it.
bool octant_pass(std::uint8_t state, int c, int lo, int hi) {
  switch (state) {
    case 2: return true;
    case 1: return c >= lo;
    case 3: return c <= hi;
    case 4: return lo <= c && c <= hi;
    case 5: return c <= hi || c >= lo;
    default: return false;
  }
}

// End-point limits of an arc: start and end on screen, rows mirrored about cy.
struct Limits {
  int xs, ys, xe, ye;
};

// The eight symmetric points of (px, py) that pass their octant tests.
template <typename Fn>
void octant_points(int cx, int cy, int px, int py, const std::uint8_t st[8], const Limits& l, Fn fn) {
  // c is a coordinate signed so that it grows with the angle inside its octant. That lets
  // octant_pass use the same comparisons everywhere, with lo from the arc's start and hi from its
  // end.
  struct P {
    int x, y, c, lo, hi;
  };
  // The order is that of the angles, counter-clockwise from the right in steps of 45 degrees, and
  // must match the indices of st. In octant 1, for example, x falls as the angle rises, so the
  // column and its limits are negated.
  const P pts[8] = {
      {cx + py, cy - px, cy + px, l.ys, l.ye},           {cx + px, cy - py, -(cx + px), -l.xs, -l.xe},
      {cx - px, cy - py, -(cx - px), -l.xs, -l.xe},      {cx - py, cy - px, -(cy + px), -l.ys, -l.ye},
      {cx - py, cy + px, -(cy - px), -l.ys, -l.ye},      {cx - px, cy + py, cx - px, l.xs, l.xe},
      {cx + px, cy + py, cx + px, l.xs, l.xe},           {cx + py, cy + px, cy - px, l.ys, l.ye},
  };
  for (int o = 0; o < 8; ++o)
    if (octant_pass(st[o], pts[o].c, pts[o].lo, pts[o].hi)) fn(pts[o].x, pts[o].y);
}

}  // namespace

// Cut to the plane but not to the clip rectangle, unlike gobj_fill_rect. With rows at 0 nothing is
// drawn.
void gobj_fill_rows(int x0, int x1, int y, int rows, std::uint8_t colour) {
  for (int k = 0; k < rows; ++k) hspan(x0, x1, y + k, colour);
}

void gobj_fill_columns(int y0, int y1, int x, int width, std::uint8_t colour) {
  for (int y = y0; y <= y1; ++y) hspan(x, x + width - 1, y, colour);
}

// Takes the ends in either order and cuts to the clip rectangle before hspan cuts to the plane.
void gobj_fill_rect(int x0, int x1, int y0, int y1, std::uint8_t colour) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  const gobj_rect_t& k = gobj_ctx.clip;
  if (x1 < k.left || x0 > k.right || y1 < k.top || y0 > k.bottom) return;
  x0 = std::max<int>(x0, k.left);
  x1 = std::min<int>(x1, k.right);
  y0 = std::max<int>(y0, k.top);
  y1 = std::min<int>(y1, k.bottom);
  for (int y = y0; y <= y1; ++y) hspan(x0, x1, y, colour);
}

// t packs two line widths: the high half for the top and bottom bars, the low half for the side
// bars. 0x00020005 gives bars of 2 rows and 5 columns, and plain 5 gives 5 for both. A low half of
// 0 means no outline. On success r is shrunk to the interior left inside the bars.
int gobj_draw_rect(gobj_rect_t* r, const gobj_style_t* s, std::uint32_t t) {
  if (r == nullptr || s == nullptr) return -1;
  int h = static_cast<int>(t >> 16), v = static_cast<int>(t & 0xffff);
  if (h == 0) h = v;
  int left = r->left, top = r->top, right = r->right, bottom = r->bottom;
  if (v != 0) {
    // Both size checks come before the first fill, so a refused rectangle leaves the plane and r
    // untouched.
    if (top + h - 1 >= bottom) {
      printk("ERR: Horizontal line width is too large to draw a too small rectangle.");
      printk("ERR: Rectangle info: (top,bottom,width) = (%d,%d,%d)", top, bottom, h);
      return -1;
    }
    if (left + v - 1 >= right) {
      printk("ERR: Vertical line width is too large to draw a too small rectangle.");
      printk("ERR: Rectangle info: (left,right,width) = (%d,%d,%d)", left, right, v);
      return -1;
    }
    gobj_fill_rect(left, right, top, top + h - 1, s->first);
    // Moving top and bottom inwards first keeps the side bars off the rows already painted.
    top += h;
    gobj_fill_rect(left, right, bottom - h + 1, bottom, s->first);
    bottom -= h;
    gobj_fill_rect(left, left + v - 1, top, bottom, s->first);
    left += v;
    gobj_fill_rect(right - v + 1, right, top, bottom, s->first);
    right -= v;
  }
  r->left = static_cast<std::uint16_t>(left);
  r->top = static_cast<std::uint16_t>(top);
  r->right = static_cast<std::uint16_t>(right);
  r->bottom = static_cast<std::uint16_t>(bottom);
  // gobj_fill_rect swaps reversed ends, so an interior used up by the bars must be caught here or
  // it would be painted over them.
  if ((s->fill & GOBJ_STYLE_FILL) && left <= right && top <= bottom) gobj_fill_rect(left, right, top, bottom, s->second);
  return 0;
}

// R is the radius inside the outline, so the corner centres sit R + lw in from the edges. A
// rectangle too small to keep those centres apart draws nothing and still returns 0.
int gobj_draw_round_rect(const gobj_rect_t* r, const gobj_style_t* s, int lw, int R) {
  if (r == nullptr || s == nullptr || lw < 0 || R < 0) return -1;
  const int left = r->left, top = r->top, right = r->right, bottom = r->bottom;
  const int l = left + R + lw, t = top + R + lw, rr = right - R - lw, b = bottom - R - lw;
  if (!(l < rr && t < b)) return 0;
  // Angles run counter-clockwise from the right, so 0 to 90 is the top right corner. With a
  // filling style these calls also paint the corner sectors.
  gobj_draw_arc(rr, t, R, 0, 90, s, lw);
  gobj_draw_arc(l, t, R, 90, 180, s, lw);
  gobj_draw_arc(l, b, R, 180, 270, s, lw);
  gobj_draw_arc(rr, b, R, 270, 360, s, lw);
  gobj_fill_rows(l, rr, top, lw, s->first);
  gobj_fill_rows(l, rr, bottom - lw, lw, s->first);
  gobj_fill_columns(t, b, left, lw, s->first);
  gobj_fill_columns(t, b, right - lw, lw, s->first);
  // The fill stops short of the bottom and right bars so that it never
  // covers the outline.
  if (s->fill & GOBJ_STYLE_FILL) {
    // Three rectangles form a cross between the corners: left strip, full-height middle and right
    // strip.
    gobj_fill_rect(left + lw, l, t, b, s->second);
    gobj_fill_rect(l, rr, top + lw, bottom - lw - 1, s->second);
    gobj_fill_rect(rr, right - lw - 1, t, b, s->second);
  }
  return 0;
}

// spans needs one entry per row of the rectangle; entry 0 is its top row.
void gobj_ellipse_spans(const gobj_rect_t* r, gobj_span_t* spans) {
  const int top = r->top, bottom = r->bottom, h = bottom - top + 1;
  const int empty_left = cur().width;
  // Left beyond right marks a row as empty. Rows the trace never reaches keep this mark, and so
  // does the whole table when a semi-axis is 1 or less.
  for (int i = 0; i < h; ++i) spans[i] = {empty_left, 0};
  const int a = (r->right - r->left) >> 1, b = (h - 1) >> 1;
  if (a <= 1 || b <= 1) return;
  const int cx = (r->left + r->right) >> 1, cy = (top + bottom) >> 1;
  // Centre and semi-axes are rounded down, so an even height leaves its last row empty: rows 0 to
  // 9 give centre 4 and semi-axis 4, which reaches rows 0 to 8.
  ellipse_steps(a, b, [&](int dx, int dy) {
    for (int row : {cy - dy, cy + dy})
      if (row >= top && row <= bottom) {
        widen(spans[row - top], cx - dx);
        widen(spans[row - top], cx + dx);
      }
  });
}

namespace {

// False when no pixel of the ring with semi-axes a, b about (cx, cy) can lie
// in the rectangle: it is wholly outside the ring's outer edge or wholly
// inside its inner edge. Spares tracing rings that draw nothing.
bool ring_meets(int cx, int cy, int a, int b, int l, int t, int r, int bt) {
  // The ellipse equation scaled to its semi-axes: below 1 is inside, above 1 outside.
  const auto f = [&](double x, double y, double ea, double eb) {
    const double u = (x - cx) / ea, v = (y - cy) / eb;
    return u * u + v * v;
  };
  // Clamping the centre into the rectangle gives the point with the smallest f, because x and y
  // contribute separately. If even that lies outside the ring, grown by a pixel for rounding,
  // nothing can be drawn.
  const double nx = std::clamp(cx, l, r), ny = std::clamp(cy, t, bt);
  if (f(nx, ny, a + 1.0, b + 1.0) > 1.0) return false;
  // Semi-axes of 1 would make the shrunken ellipse divide by zero. The largest f lies at a corner,
  // so testing the four corners is enough.
  if (a > 1 && b > 1) {
    double far = 0;
    for (int x : {l, r})
      for (int y : {t, bt}) far = std::max(far, f(x, y, a - 1.0, b - 1.0));
    if (far < 1.0) return false;
  }
  return true;
}

}  // namespace

// Draws width nested rings from the rectangle's edge inwards, each with both semi-axes one less
// than the last, and stops early once one of them reaches 0.
void gobj_ellipse_outline_clipped(const gobj_rect_t* r, std::uint8_t colour, int width) {
  int a = (r->right - r->left) >> 1, b = (r->bottom - r->top) >> 1;
  if (a <= 1 || b <= 1) return;
  const int cx = (r->left + r->right) >> 1, cy = (r->top + r->bottom) >> 1;
  // Where pixels can land: the clip rectangle within the plane.
  const gobj_rect_t& k = gobj_ctx.clip;
  const int l = k.left, t = k.top, rr = std::min<int>(k.right, cur().width - 1),
            bt = std::min<int>(k.bottom, cur().height - 1);
  // Also guards ring_meets, whose std::clamp calls require ordered bounds.
  if (l > rr || t > bt) return;
  for (int n = 1; n <= width && a > 0 && b > 0; ++n, --a, --b) {
    if (!ring_meets(cx, cy, a, b, l, t, rr, bt)) continue;
    ellipse_steps(a, b, [&](int dx, int dy) {
      for (int y : {cy - dy, cy + dy})
        for (int x : {cx - dx, cx + dx})
          if (in_clip(x, y)) put(x, y, colour);
    });
  }
}

int gobj_draw_ellipse(const gobj_rect_t* rect, const gobj_style_t* s, int width) {
  if (rect == nullptr || s == nullptr) return -1;
  gobj_rect_t r = *rect;
  if (width > 0) {
    gobj_ellipse_outline_clipped(&r, s->first, width);
    // Nothing is left to fill when the outline takes up the width or height: 20 columns with width
    // 10 end here. It must precede the inset, whose 16-bit edges would otherwise cross.
    if (r.right - r.left + 1 <= 2 * width || r.bottom - r.top + 1 <= 2 * width) return 0;
    gobj_rect_inset(&r, width);
  }
  if (!(s->fill & GOBJ_STYLE_FILL)) return 0;
  const int h = r.bottom - r.top + 1;
  gobj_span_t* spans = spans_get(h);
  // The outline is already on the plane when the span table cannot be had and -1 is returned.
  if (spans == nullptr) return -1;
  gobj_ellipse_spans(&r, spans);
  // With scaler_on set the fill is bounded by its own rectangle instead of the clip rectangle;
  // hspan still cuts it to the plane.
  const int lo = gobj_ctx.scaler_on ? r.left : gobj_ctx.clip.left;
  const int hi = gobj_ctx.scaler_on ? r.right : gobj_ctx.clip.right;
  for (int i = 0; i < h; ++i) {
    const int x0 = std::max(spans[i].left, lo), x1 = std::min(spans[i].right, hi);
    if (x0 <= x1) hspan(x0, x1, r.top + i, s->second);
  }
  spans_rel(spans);
  return 0;
}

// Results are in 1024ths, for any angle, and a null output is skipped. 120 degrees is quadrant 1
// with n = 30: the sine is entry 60, 887, and the cosine is minus entry 30, -512.
void gobj_sin_cos_deg(int angle, int* sine, int* cosine) {
  const int a = mod360(angle);
  const int n = a % 90;
  int sn = 0, cs = 0;
  switch (a / 90) {
    case 0: sn = kSine[n], cs = kSine[90 - n]; break;
    case 1: sn = kSine[90 - n], cs = -kSine[n]; break;
    case 2: sn = -kSine[n], cs = -kSine[90 - n]; break;
    default: sn = -kSine[90 - n], cs = kSine[n]; break;
  }
  if (sine != nullptr) *sine = sn;
  if (cosine != nullptr) *cosine = cs;
}

// Sorts the 45-degree octants for octant_pass. From 30 to 100 degrees, octant 0 gets state 1,
// octant 1 state 2 and octant 2 state 3. From 40 to 10 the arc runs the long way round: octant 0
// gets 5, the others 2. Equal angles, and so 0 to 360, select a single direction and not a full
// circle.
void gobj_arc_octants(int s, int e, std::uint8_t st[8]) {
  s = mod360(s);
  e = mod360(e);
  const int os = s / 45, oe = e / 45;
  if (os == oe) {
    const bool gap = e < s;
    for (int o = 0; o < 8; ++o) st[o] = gap ? 2 : 0;
    st[os] = gap ? 5 : 4;
    return;
  }
  for (int o = 0; o < 8; ++o) st[o] = 0;
  // Wraps past octant 7, so an arc across 0 degrees needs no special case: 350 to 20 has no whole
  // octant between 7 and 0.
  for (int o = (os + 1) % 8; o != oe; o = (o + 1) % 8) st[o] = 2;
  st[os] = 1;
  st[oe] = 3;
}

namespace {

// The sine is added although rows grow downwards, which gives the mirrored rows that octant_points
// compares with. For radius 100 at 30 degrees the end lies at cx + 86 and cy + 50, fractions
// dropped after the multiplication.
Limits arc_limits(int cx, int cy, int r, int s, int e) {
  int ss = 0, cs = 0, se = 0, ce = 0;
  gobj_sin_cos_deg(s, &ss, &cs);
  gobj_sin_cos_deg(e, &se, &ce);
  return {cx + r * cs / 1024, cy + r * ss / 1024, cx + r * ce / 1024, cy + r * se / 1024};
}

}  // namespace

namespace {

// Radii between which a circle about (cx, cy) can have points on the
// current plane (a pixel of margin either side); rings outside them draw
// nothing and are not traced.
struct Reach {
  int near, far;
};
Reach reach(int cx, int cy) {
  const gobj_plane_t& p = cur();
  const double w = std::max(p.width - 1, 0), h = std::max(p.height - 1, 0);
  // Distance to the nearest plane point; it is zero when the centre lies on the plane.
  const double nx = std::clamp<double>(cx, 0, w) - cx, ny = std::clamp<double>(cy, 0, h) - cy;
  double far = 0;
  for (double x : {0.0, w})
    for (double y : {0.0, h}) far = std::max(far, std::hypot(x - cx, y - cy));
  // Caps both radii so that the conversion to int and the doubled grid stay in range for a far-off
  // centre.
  const double lim = 1 << 20;
  return {static_cast<int>(std::min(std::max(std::hypot(nx, ny) - 2, 0.0), lim)),
          static_cast<int>(std::min(far + 2, lim))};
}

}  // namespace

// The rings grow outwards from r, up to r + width - 1.
void gobj_arc_outline(int cx, int cy, int r, int s, int e, std::uint8_t colour, int width) {
  std::uint8_t st[8];
  gobj_arc_octants(s, e, st);
  const Reach on = reach(cx, cy);
  // Added in 64 bits because r + width could overflow an int before the plane's reach cuts it
  // down.
  const int last = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(r) + width - 1, on.far));
  const int first = std::max({r, 0, on.near});
  if (first > last) return;
  // One set of limits, taken at radius r, serves all the rings, so the ends of a wide arc are cut
  // along a row or column and not along the radius.
  const Limits l = arc_limits(cx, cy, r, s, e);
  for (int rho = first; rho <= last; ++rho)
    circle_steps(rho, [&](int X, int Y) {
      octant_points(cx, cy, X >> 1, Y >> 1, st, l, [&](int x, int y) { put(x, y, colour); });
    });
}

namespace {

// (x, y) moved onto the traced circle of radius r about (cx, cy).
void onto_circle(int cx, int cy, int r, int& x, int& y) {
  // The end point computed from the sine table can miss the traced circle by a pixel. The smaller
  // offset is kept and the larger one replaced by the trace's value, with its sign preserved, so
  // that radii and arc meet. Without a matching step the point stays as it was.
  int ox = x - cx, oy = y - cy;
  const bool x_small = std::abs(ox) <= std::abs(oy);
  const int small = x_small ? std::abs(ox) : std::abs(oy);
  int found = -1;
  circle_steps(r, [&](int X, int Y) {
    if (found < 0 && (X & 1) == 0 && X / 2 == small) found = Y / 2;
  });
  if (found < 0) return;
  if (x_small)
    oy = oy < 0 ? -found : found;
  else
    ox = ox < 0 ? -found : found;
  x = cx + ox;
  y = cy + oy;
}

// Collects the outline of a sector as one span per plane row, with top and bottom bounding the
// rows touched.
struct SectorPass {
  gobj_span_t* spans;
  int width, height, top, bottom;
  // Rows off the plane are dropped, as the table has no entry for them; columns are kept as they
  // are and cut when the spans are drawn.
  void mark(int x, int y) {
    if (y < 0 || y >= height) return;
    widen(spans[y], x);
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  }
  // The radius from (x0, y0) to (x1, y1) into the spans.
  void radius(int x0, int y0, int x1, int y1) {
    // Ordering the ends by x lets x step upwards in both branches, with sy carrying the direction
    // of y.
    if (x1 < x0) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    const int dx = x1 - x0, dy = std::abs(y1 - y0), sy = y1 >= y0 ? 1 : -1;
    if (dx > dy) {
      // err gathers the slope and y moves once half a column's worth is reached: from (0, 0) to
      // (4, 2) the rows are 0, 1, 1, 2, 2.
      int err = 0, y = y0;
      for (int x = x0; x <= x1; ++x) {
        mark(x, y);
        err += dy;
        if (2 * err >= dx) {
          err -= dx;
          y += sy;
        }
      }
    } else {
      // Steep case, one mark per row. The row y1 itself is left out, and a radius of zero length
      // marks nothing.
      int err = 0, x = x0;
      for (int y = y0; y != y1; y += sy) {
        mark(x, y);
        err += dx;
        if (err >= dy) {
          err -= dy;
          ++x;
        }
      }
    }
  }
};

// Paints a sector of at most 180 degrees by tracing its arc and both radii into the spans and then
// filling row by row. One span per row suffices because such a sector has no row in two pieces.
void sector_pass(SectorPass& p, int cx, int cy, int r, int s, int e, std::uint8_t colour) {
  // Cleared here because gobj_sector_fill uses the same table for two passes. The reversed top and
  // bottom make the fill loop run zero times if no row is marked.
  for (int i = 0; i < p.height; ++i) p.spans[i] = {p.width, 0};
  p.top = p.height;
  p.bottom = -1;
  std::uint8_t st[8];
  gobj_arc_octants(s, e, st);
  int ss = 0, cs = 0, se = 0, ce = 0;
  gobj_sin_cos_deg(s, &ss, &cs);
  gobj_sin_cos_deg(e, &se, &ce);
  // The sine is subtracted here, as these are real screen points used to draw the radii.
  int xs = cx + r * cs / 1024, ys = cy - r * ss / 1024;
  int xe = cx + r * ce / 1024, ye = cy - r * se / 1024;
  onto_circle(cx, cy, r, xs, ys);
  onto_circle(cx, cy, r, xe, ye);
  // Mirrors the rows back about cy for octant_points: with cy = 100, a ys of 80 becomes 120.
  const Limits l{xs, 2 * cy - ys, xe, 2 * cy - ye};
  circle_steps(r, [&](int X, int Y) {
    // Just the even steps fall on whole pixels, and onto_circle searches the same ones, so the
    // arc's limits match points that occur.
    if (X & 1) return;
    octant_points(cx, cy, X >> 1, Y >> 1, st, l, [&](int x, int y) { p.mark(x, y); });
  });
  p.radius(cx, cy, xs, ys);
  p.radius(cx, cy, xe, ye);
  const int y0 = std::max(p.top, 0), y1 = std::min(p.bottom, p.height - 1);
  for (int y = y0; y <= y1; ++y) {
    gobj_span_t sp = p.spans[y];
    // A row with a single marked column takes the average of its neighbours: 10 to 20 above and 14
    // to 24 below give 12 to 22. Leaving out the top and bottom rows keeps y - 1 and y + 1 inside
    // the table. sp is a copy, so the result does not feed into the next row.
    if (sp.left == sp.right && y != p.top && y != p.bottom) {
      const gobj_span_t& up = p.spans[y - 1];
      const gobj_span_t& dn = p.spans[y + 1];
      if (up.left <= up.right && dn.left <= dn.right) sp = {(up.left + dn.left) / 2, (up.right + dn.right) / 2};
    }
    sp.left = std::max(sp.left, 0);
    sp.right = std::min(sp.right, p.width - 1);
    if (sp.left <= sp.right) hspan(sp.left, sp.right, y, colour);
  }
}

}  // namespace

int gobj_sector_fill(int cx, int cy, int r, int s, int e, std::uint8_t colour) {
  s = mod360(s);
  e = mod360(e);
  // A negative difference means the sector crosses 0 degrees: 270 to 90 is a sweep of 180.
  int sweep = e - s;
  if (sweep < 0) sweep += 360;
  const gobj_plane_t& pl = cur();
  if (pl.width <= 0 || pl.height <= 0) return 0;
  // Past the plane's farthest corner a larger radius covers nothing more.
  r = std::clamp(r, 1, std::max(reach(cx, cy).far, 1));
  // The table covers the plane's height rather than the sector's, since the spans are indexed by
  // plane row.
  SectorPass p{spans_get(pl.height), pl.width, pl.height, 0, 0};
  if (p.spans == nullptr) return -1;
  // A wider sector can have rows in two pieces, which one span cannot hold, so it is painted in
  // two passes. From 200 to 100 the sweep is 260 and m is 20: first 200 to 20, then 20 to 100.
  if (sweep > 180) {
    int m = s + 180;
    if (m > 359) m = s - 180;
    sector_pass(p, cx, cy, r, s, m, colour);
    sector_pass(p, cx, cy, r, m, e, colour);
  } else {
    sector_pass(p, cx, cy, r, s, e, colour);
  }
  spans_rel(p.spans);
  return 0;
}

// The outline lies from r outwards and the sector reaches up to r. A width of 0 or less skips the
// outline. -1 means a null style or no room for the span table.
int gobj_draw_arc(int cx, int cy, int r, int s, int e, const gobj_style_t* style, int width) {
  if (style == nullptr) return -1;
  s = mod360(s);
  e = mod360(e);
  // A radius too small for the line width is replaced by 1: r = 3 with width 6 gives 0 and so
  // becomes 1.
  if (r - width / 2 < 1) r = 1;
  if (width > 0) gobj_arc_outline(cx, cy, r, s, e, style->first, width);
  if (style->fill & GOBJ_STYLE_FILL) return gobj_sector_fill(cx, cy, r, s, e, style->second);
  return 0;
}

// Objects without width or height, and unknown subkinds, draw nothing and return 0.
int gobj_draw_shape(const gui_object_t* o) {
  if (o == nullptr || o->w == 0 || o->h == 0) return 0;
  const int x0 = o->x, y0 = o->y, x1 = o->x + o->w - 1, y1 = o->y + o->h - 1;
  // Line widths are 16-bit; the rectangle's value holds two of them.
  const int lw = static_cast<int>(std::min<std::uint32_t>(o->value, 0xffff));
  const int mode = static_cast<int>((o->flags >> 4) & 0xf);
  const auto lo = static_cast<std::uint8_t>(o->color & 0xff), hi = static_cast<std::uint8_t>(o->color >> 8);
  // With colour 0x1f05, mode 1 uses 0x05 for outline and fill, mode 2 draws just an outline in
  // 0x1f, and other modes outline in 0x1f and fill with 0x05.
  const gobj_style_t st{mode == 1 ? lo : hi, lo, 0, static_cast<std::uint8_t>(mode == 2 ? 0 : GOBJ_STYLE_FILL)};
  // Radius of the rounded ends inside the bars. Rows 0 to 40 with lw = 3 give 17, which puts the
  // centre row cyc at 20.
  const int q = ((y1 - y0) - 2 * lw) / 2;
  const auto box = [](int l, int t, int r, int b) {
    return gobj_rect_t{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(r),
                       static_cast<std::uint16_t>(b)};
  };
  // The middle of a capsule: fill only, above the bottom bar and beside the
  // edge bar, which it would otherwise cover.
  const auto middle = [&](int l, int t, int r, int b) {
    if (l > r || t > b) return;
    gobj_rect_t m = box(l, t, r, b);
    // Line width 0 makes this a plain fill, and the style's fill flag still decides whether it is
    // painted.
    gobj_draw_rect(&m, &st, 0);
  };
  const int cyc = y0 + lw + q;
  switch (gobj_subkind(o)) {
    case 1: {
      gobj_rect_t b = box(x0, y0, x1, y1);
      // Passes the whole value, not lw, because gobj_draw_rect unpacks two widths from it.
      return gobj_draw_rect(&b, &st, o->value);
    }
    case 2:
      gobj_draw_arc(x0 + q + lw, cyc, q, 90, 270, &st, lw);
      // 270 to 90 runs through 0 degrees and so forms the right-hand half.
      gobj_draw_arc(x1 - q - lw, cyc, q, 270, 90, &st, lw);
      gobj_fill_rows(x0 + q, x1 - q, y0, lw, st.first);
      gobj_fill_rows(x0 + q, x1 - q, y1 - lw, lw, st.first);
      middle(x0 + q, y0 + lw, x1 - q, y1 - lw - 1);
      return 0;
    case 3:
      // Round on the left with a straight bar on the right; case 4 is its mirror image.
      gobj_draw_arc(x0 + q + lw, cyc, q, 90, 270, &st, lw);
      gobj_fill_rows(x0 + q, x1, y0, lw, st.first);
      gobj_fill_rows(x0 + q, x1, y1 - lw, lw, st.first);
      gobj_fill_columns(y0 + lw, y1 - lw, x1 - lw, lw, st.first);
      middle(x0 + q, y0 + lw, x1 - lw - 1, y1 - lw - 1);
      return 0;
    case 4:
      gobj_draw_arc(x1 - q - lw, cyc, q, 270, 90, &st, lw);
      gobj_fill_rows(x0, x1 - q, y0, lw, st.first);
      gobj_fill_rows(x0, x1 - q, y1 - lw, lw, st.first);
      gobj_fill_columns(y0 + lw, y1 - lw, x0, lw, st.first);
      middle(x0 + lw, y0 + lw, x1 - q, y1 - lw - 1);
      return 0;
    case 5: {
      const gobj_rect_t b = box(x0, y0, x1, y1);
      return gobj_draw_ellipse(&b, &st, lw);
    }
    case 6: {
      // The top byte of draw_mode must be 3 for the low 24 bits to be read as the corner radius; a
      // radius of 0 draws nothing.
      if ((o->draw_mode >> 24) != 3 || (o->draw_mode & 0xffffff) == 0) return 0;
      const gobj_rect_t b = box(x0, y0, x1, y1);
      return gobj_draw_round_rect(&b, &st, lw, static_cast<int>(o->draw_mode & 0xffffff));
    }
    case 7:
      // With a top byte of 4 the rest holds two 12-bit angles, start then end: 0x0405a0b4 fills
      // from 90 to 180 degrees. The radius comes from the height alone, and no outline is drawn.
      if ((o->draw_mode >> 24) != 4 || q <= 0) return 0;
      return gobj_sector_fill((x0 + x1) / 2, (y0 + y1) / 2, q, static_cast<int>((o->draw_mode >> 12) & 0xfff),
                              static_cast<int>(o->draw_mode & 0xfff), st.second);
    default: return 0;
  }
}
