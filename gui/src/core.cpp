// The graphics context, pool-1 blocks, rectangles and the OSD planes.
#include <algorithm>
#include <cstring>

#include "gui/gobj.h"
#include "mw/registry.h"
#include "soc/dram.h"

gobj_ctx_t gobj_ctx;

namespace {
// Request record passed by address; the aligned address for use and the raw one for release are
// read back from it once the command returns 0.
struct mpl_req {
  void* aligned;
  void* raw;
  std::uint32_t size;
};
}  // namespace

// On failure, which includes size 0, the result is null and *raw keeps its old value, so callers
// must not release it then.
void* gobj_mem_get(std::uint32_t size, void** raw) {
  mpl_req req{nullptr, nullptr, size};
  if (size == 0 || AMP_system_cmd(0xb0000011u, 1, reinterpret_cast<VP_INT>(&req)) != 0) return nullptr;
  *raw = req.raw;
  return req.aligned;
}

// Takes the raw pointer that gobj_mem_get stored, not the aligned address it returned. Null does
// nothing.
void gobj_mem_rel(void* raw) {
  if (raw != nullptr) AMP_system_cmd(0xb0000012u, 1, reinterpret_cast<VP_INT>(raw));
}

void gobj_ctx_init(void) {
  gobj_ctx = gobj_ctx_t{};
  gobj_ctx.cur_layout[0] = gobj_ctx.cur_layout[1] = gobj_ctx.cur_layout[2] = -1;
  gobj_ctx.mem_bmp_count = -1;
  gobj_ctx.transparent = 0xff;
  gobj_ctx.cur_area = 0xff;
  gobj_ctx.two_colour = 1;
  gobj_ctx.scaler_on = 1;
  gobj_ctx.deferred = 1;
  gobj_ctx.draw_priority = 90;
  gobj_ctx.gb_max_areas = 9;
  const char16_t dir[] = u"d:\\resource\\";
  // sizeof counts bytes and includes the terminator: 13 characters of two bytes, 26 in all.
  std::memcpy(gobj_ctx.dir, dir, sizeof dir);
  for (auto& per_vout : gobj_ctx.layer)
    for (auto& l : per_vout) {
      l.enabled = 1;
      std::fill(std::begin(l.slot), std::end(l.slot), -1);
    }
  // Must follow the clearing above: rows points into the context itself, and the drawing code
  // reads pixels through it without looking at rows0.
  for (auto& p : gobj_ctx.plane) p.rows = p.rows0.data();
}

// ------------------------------------------------------------------ rectangles

int gobj_rect_width(const gobj_rect_t* r) { return r->right - r->left + 1; }
// Edges are inclusive, so top 5 and bottom 5 make a height of 1.
int gobj_rect_height(const gobj_rect_t* r) { return r->bottom - r->top + 1; }
bool gobj_rect_empty(const gobj_rect_t* r) { return r->right < r->left || r->bottom < r->top; }

int gobj_rect_contains(const gobj_rect_t* o, const gobj_rect_t* i) {
  return i->left >= o->left && i->top >= o->top && i->right <= o->right && i->bottom <= o->bottom;
}
int gobj_rect_has_point(const gobj_rect_t* r, int x, int y) {
  return x >= r->left && x <= r->right && y >= r->top && y <= r->bottom;
}
// Because edges are inclusive, sharing a single column or row already counts as overlap.
int gobj_rect_overlaps(const gobj_rect_t* a, const gobj_rect_t* b) {
  return a->left <= b->right && b->left <= a->right && a->top <= b->bottom && b->top <= a->bottom;
}
// Disjoint rectangles come out inverted, which gobj_rect_empty recognises: columns 10 to 20
// clipped to 30 to 40 become 30 to 20.
int gobj_rect_clip(gobj_rect_t* r, const gobj_rect_t* b) {
  r->left = std::max(r->left, b->left);
  r->top = std::max(r->top, b->top);
  r->right = std::min(r->right, b->right);
  r->bottom = std::min(r->bottom, b->bottom);
  return 0;
}
int gobj_rect_union(gobj_rect_t* acc, const gobj_rect_t* r) {
  // Four zero edges stand for nothing gathered yet. Without this case the minimum would hold left
  // and top at 0 for good.
  if (acc->left == 0 && acc->top == 0 && acc->right == 0 && acc->bottom == 0) {
    *acc = *r;
    return 0;
  }
  acc->left = std::min(acc->left, r->left);
  acc->top = std::min(acc->top, r->top);
  acc->right = std::max(acc->right, r->right);
  acc->bottom = std::max(acc->bottom, r->bottom);
  return 0;
}
// Width and height shrink by 2 * n. The edges are cut to 16 bits, so the caller has to check first
// that the rectangle is larger than that, as gobj_draw_ellipse does.
int gobj_rect_inset(gobj_rect_t* r, int n) {
  r->left = static_cast<std::uint16_t>(r->left + n);
  r->top = static_cast<std::uint16_t>(r->top + n);
  r->right = static_cast<std::uint16_t>(r->right - n);
  r->bottom = static_cast<std::uint16_t>(r->bottom - n);
  return 0;
}

std::uint32_t gobj_wcslen(const char16_t* s) {
  std::uint32_t n = 0;
  while (s != nullptr && s[n] != 0) ++n;
  return n;
}

// n includes the terminator: a source of n or more characters leaves dst without one.
char16_t* gobj_wcsncpy(char16_t* dst, const char16_t* src, int n) {
  for (int i = 0; i < n; ++i) {
    dst[i] = src[i];
    if (src[i] == 0) break;
  }
  return dst;
}

// ------------------------------------------------------------------ planes

void gobj_plane_reset(int p) {
  gobj_plane_t& pl = gobj_ctx.plane[p];
  pl.width = pl.height = pl.size = 0;
  pl.base = 0;
  pl.rows0.fill(nullptr);
  pl.rows1.fill(nullptr);
  pl.cur = 0;
  pl.rows = pl.rows0.data();
}

int gobj_plane_setup(int p, std::uint32_t base, std::uint32_t base1, int width, int height, int stride) {
  if (p < 0 || p >= GOBJ_PLANES) return -1;
  gobj_plane_t& pl = gobj_ctx.plane[p];
  const void* handle = pl.handle;
  const std::int32_t max_size = pl.max_size;
  // A refused plane keeps no rows: the memory they pointed at may be gone.
  gobj_plane_reset(p);
  pl.handle = const_cast<void*>(handle);
  pl.max_size = max_size;
  // Tested after the reset, so a refused plane has size 0 and gobj_plane_fill skips it.
  if (height > GOBJ_MAX_ROWS || width > GOBJ_MAX_COLS || stride < width) return -1;
  if (base == 0 || width <= 0 || height <= 0) return 0;  // no memory: no size
  for (int r = 0; r < height; ++r) {
    // Rows lie stride bytes apart, but just width bytes of each are requested.
    pl.rows0[r] = static_cast<std::uint8_t*>(dram_span(base + static_cast<std::uint32_t>(stride) * r, width));
    if (base1 != 0)
      pl.rows1[r] = static_cast<std::uint8_t*>(dram_span(base1 + static_cast<std::uint32_t>(stride) * r, width));
  }
  pl.base = base;
  pl.width = width;
  pl.height = height;
  pl.size = stride * height;
  // Keeps the largest size seen, so setting up a smaller plane does not lower it.
  pl.max_size = std::max(pl.max_size, pl.size);
  return 0;
}

// Cuts the right and bottom edges to the plane; a rectangle that starts beyond them draws nothing.
void gobj_plane_fill(int p, const gobj_rect_t* r, std::uint8_t index) {
  const gobj_plane_t& pl = gobj_ctx.plane[p];
  if (pl.width <= 0 || pl.height <= 0) return;
  const int left = r->left, top = r->top;
  const int right = std::min<int>(r->right, pl.width - 1), bottom = std::min<int>(r->bottom, pl.height - 1);
  for (int y = top; y <= bottom; ++y)
    if (left <= right) std::memset(pl.rows[y] + left, index, static_cast<std::size_t>(right - left + 1));
}
