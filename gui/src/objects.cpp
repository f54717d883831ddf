// Objects of the current layouts: the range check and drawing by kind.
#include <algorithm>
#include <cstring>

#include "gui/display.h"
#include "gui/draw.h"
#include "gui/gobj.h"
#include "gui/scaler.h"
#include "mw/registry.h"
#include "sys/printk.h"

// Keeps ordered lists of shown object indices per vout and layer, and repaints changed areas from
// them. A layout is an array of record pointers ended by a null, and record 0 is the header that
// gives its size. Show, hide, layer and layout calls edit the lists and then invalidate, which
// grows a dirty rectangle and remembers the lowest changed layer and slot in gobj_ctx. gobj_flush
// redraws from that position upwards, directly or through a scaling source plane, and then flips
// the double buffer. Listed indices are resolved in the current layout and mirrored by a shown bit
// in the records, so list and bit must change together.
int gobj_layout_size(gui_layout_t l) {
  int n = 0;
  while (l != nullptr && l[n] != nullptr) ++n;
  return n;
}

int gobj_set_layout(int v, int n) {
  if (v < 0 || v > 1 || gobj_ctx.layouts == nullptr || n < 0 || n >= gobj_ctx.layout_count) return -1;
  // The listed indices refer to the old layout until the switch is made.
  gobj_unmark_shown(v);
  gobj_ctx.cur_layout[v] = n;
  gobj_ctx.layout[v] = gobj_ctx.layouts[n];
  gobj_ctx.object_count[v] = gobj_layout_size(gobj_ctx.layouts[n]);
  // Bitmap tables go with layouts by number. A layout beyond the loaded tables has none, and the
  // pointer is cleared so that the previous layout's table is not used.
  gobj_ctx.bmp_current[v] = n < gobj_ctx.bmp_tables ? gobj_ctx.bmp_table[n] : nullptr;
  const gui_object_t* h = gobj_ctx.object_count[v] > 0 ? gobj_ctx.layouts[n][0] : nullptr;
  if (h == nullptr) return -1;
  gobj_ctx.probe = h->color;
  gobj_load_font_page(v, gobj_subkind(h), static_cast<int>(h->value), h->color);
  // This must follow the change of layout and object_count, through which gobj_object finds the
  // records. It sets the shown bits in the new layout's records.
  gobj_mark_shown(v);
  int w = h->w, hh = h->h;
  gobj_vout_plane_size(v, h, &w, &hh);
  const int r = gobj_setup_vout_plane(v, w, hh);
  // The source plane comes after the vout plane, because whether it is needed depends on the vout
  // plane's new size.
  if (r == 0) gobj_setup_source_plane(v);
  return r;
}

// Gives the layout's own size when scaling is off or the output size is unknown. Otherwise it is
// the output size over the divisors: 1920 x 1080 with divisors of 2 and 2 gives a plane of 960 x
// 540.
void gobj_vout_plane_size(int v, const gui_object_t* h, int* w, int* hh) {
  *w = h->w;
  *hh = h->h;
  if (!gobj_ctx.scaler_on) return;
  disp_config_t cfg{};
  if (mw_display_cmd(0xb700001du, v, reinterpret_cast<VP_INT>(&cfg)) != 0) return;
  int W = disp_config_u16(&cfg, DISP_CONFIG_OUT_WIDTH), H = disp_config_u16(&cfg, DISP_CONFIG_OUT_HEIGHT);
  // An output not set up yet: the layout's own size.
  if (W == 0 || H == 0) return;
  std::int32_t size[2] = {0, 0};
  // A positive answer with two positive sizes takes the place of the configured output size.
  // Anything else leaves that size in use.
  if (mw_display_cmd(0xb7000026u, v, reinterpret_cast<VP_INT>(size)) > 0 && size[0] > 0 && size[1] > 0) {
    W = size[0];
    H = size[1];
  }
  int dx = 1, dy = 1;
  gobj_scale_divisors_for(W, H, &dx, &dy);
  *w = W / dx;
  *hh = H / dy;
}

int gobj_setup_source_plane(int v) {
  if ((v != 0 && v != 1) || !gobj_ctx.scaler_on || gobj_ctx.layout[v] == nullptr) return 0;
  const gui_object_t* h = gobj_ctx.layout[v][0];
  const gobj_plane_t& p = gobj_ctx.plane[v];
  const gobj_plane_t& src = gobj_ctx.plane[v + 2];
  // The layout is drawn at its own size into the scaling source plane when
  // the vout shows it scaled or turned. Pool 1 is tight while recording:
  // the plane takes memory only from then on.
  const bool needed = gobj_ctx.angle[v] != 0 || p.width != h->w || p.height != h->h;
  // A plane that already has memory is set up again even when scaling is not needed. layout_rect
  // takes its bounds from this plane while it has a size, so the size has to follow the layout.
  if (!needed && src.base == 0) return 0;
  return gobj_setup_scaler_plane(v + 2, 0, h->w, h->h);
}

int gobj_setup_vout_plane(int v, int w, int h) {
  if (v < 0 || v > 1) return -1;
  if (w <= 0 || h <= 0) return 0;  // no size: nothing placed
  struct {
    std::int32_t w, h;
  } size{w, h};
  std::uint32_t base = 0;
  if (mw_display_cmd(0xb7000010u, v, reinterpret_cast<VP_INT>(&size)) < 0 ||
      mw_display_cmd(0xb700002au, v, reinterpret_cast<VP_INT>(&base)) < 0 || base == 0) {
    // Failing to get display memory is not an error for the caller: the plane is reset and the
    // layout switch still succeeds.
    gobj_plane_reset(v);
    return 0;
  }
  // Widths up to 1024 get a stride of 1024, and larger ones are rounded up to a multiple of 32:
  // 720 gives 1024, 1280 stays 1280 and 1290 gives 1312.
  const int stride = w < 1024 ? (w + 1023) / 1024 * 1024 : (w + 31) / 32 * 32;
  // The second buffer is the display's: drawn into only when the display
  // holds one for this very plane (it may have sized single before double
  // buffering was turned on).
  std::uint32_t base1 = 0;
  disp_osd_record_t osd{};
  // The record must match this plane in address, stride and size and have room for two buffers.
  // Otherwise base1 stays 0 and the plane is set up with a single buffer. The product is taken in
  // 64 bits so that it cannot overflow.
  if (gobj_ctx.double_buffer && mw_display_cmd(0xb7000029u, v, reinterpret_cast<VP_INT>(&osd)) == 0 &&
      osd.addr0 == base && osd.addr1 != 0 && osd.pitch == stride && osd.width == w && osd.height == h &&
      static_cast<std::int64_t>(osd.size) >= 2 * static_cast<std::int64_t>(h) * stride)
    base1 = osd.addr1;
  if (gobj_plane_setup(v, base, base1, w, h, stride) != 0) return -1;
  gobj_plane_t& p = gobj_ctx.plane[v];
  if (base1 != 0) {
    // Draw into the buffer not shown; the shown one starts clear.
    p.cur = osd.shown == 2 ? 0 : 1;
    p.rows = p.cur == 1 ? p.rows1.data() : p.rows0.data();
    const auto& shown = p.cur == 1 ? p.rows0 : p.rows1;
    for (int y = 0; y < h; ++y)
      if (shown[y] != nullptr) std::memset(shown[y], gobj_ctx.clear_color & 0xff, static_cast<std::size_t>(w));
  }
  return 0;
}

int gobj_draw_object(int v, int index) {
  if (v < 0 || v > 1 || gobj_ctx.layout[v] == nullptr || index < 0 || index >= gobj_ctx.object_count[v]) return -1;
  gui_object_t* o = gobj_ctx.layout[v][index];
  const gui_object_t* h = gobj_ctx.layout[v][0];
  // An object without area has no last pixel, and the inclusive edges computed below need at least
  // one.
  if (o->w == 0 || o->h == 0) return 0;
  const gobj_rect_t lay{0, 0, static_cast<std::uint16_t>(h->w - 1), static_cast<std::uint16_t>(h->h - 1)};
  const int right = o->x + o->w - 1, bottom = o->y + o->h - 1;
  const bool outside = right > lay.right || bottom > lay.bottom;
  const int kind = gobj_kind(o);
  // An object outside the layout is reported and still drawn. The message is for shapes, and for
  // subkind 1 it appears when the top byte of draw_mode is 3.
  if (outside && kind == GOBJ_KIND_SHAPE && !(gobj_subkind(o) == 1 && (o->draw_mode >> 24) != 3))
    printk(
        "[Fatal Error]: GUI object id %d (%d,%d,%d,%d) is out of layout's "
        "range (0,0,%d,%d)!!",
        index, o->x, o->y, right, bottom, lay.right, lay.bottom);
  const auto draw = [&] {
    switch (kind) {
      case GOBJ_KIND_TEXT: return gobj_draw_text(v, o);
      case GOBJ_KIND_BITMAP: return gobj_draw_bitmap(v, o);
      case GOBJ_KIND_SHAPE: return gobj_draw_shape(o);
      default: return 0;
    }
  };
  const gobj_plane_t& stamp = gobj_ctx.plane[GOBJ_STAMP_PLANE];
  // Without stamp memory the object is drawn in place, unscaled.
  if (gobj_stamp_mode(o) == 0 || stamp.width <= 0 || stamp.height <= 0) return draw();
  // The plane and the clip are shared state, and the redraw loop goes on to other objects after
  // this one. Without the restore those would be tested against the stamp plane's clip and drawn
  // into it.
  const std::int32_t saved_plane = gobj_ctx.cur_plane;
  const gobj_rect_t saved_clip = gobj_ctx.clip;
  gobj_ctx.cur_plane = GOBJ_STAMP_PLANE;
  gobj_ctx.clip = {0, 0, static_cast<std::uint16_t>(stamp.width - 1), static_cast<std::uint16_t>(stamp.height - 1)};
  const int r = draw();
  gobj_ctx.cur_plane = saved_plane;
  gobj_ctx.clip = saved_clip;
  return r;
}

// The top byte of draw_mode selects the mode. 2 holds in all settings, while 1 needs both the
// scaler and double buffering: 0x01000000 with double buffering off gives 0, and the object is
// drawn in place.
int gobj_stamp_mode(const gui_object_t* o) {
  const std::uint32_t m = o->draw_mode >> 24;
  if (m == 2) return 2;
  return m == 1 && gobj_ctx.scaler_on && gobj_ctx.double_buffer ? 1 : 0;
}

int gobj_draw_plane(int v) {
  if (v != 0 && v != 1) return v;
  const gobj_plane_t& p = gobj_ctx.plane[v];
  const gobj_plane_t& src = gobj_ctx.plane[v + 2];
  const gui_object_t* h = gobj_ctx.layout[v] != nullptr ? gobj_ctx.layout[v][0] : nullptr;
  // This is the condition under which gobj_setup_source_plane calls for a source plane. The two
  // must stay alike, or a scaled layout would find no plane to be drawn into.
  const bool scaled = gobj_ctx.scaler_on && h != nullptr &&
                      (gobj_ctx.angle[v] != 0 || p.width != h->w || p.height != h->h);
  // A source plane without memory cannot be drawn into: draw directly.
  return scaled && src.width > 0 && src.height > 0 ? v + 2 : v;
}

// ------------------------------------------------------------------ layer lists

namespace {

// Gives 4 for vout 0 and 8 for vout 1. The redraw and move commands in the graphics implementation
// test the same bits by number.
std::uint32_t shown_bit(int v) { return 4u << v; }
bool vout_ok(int v) { return v == 0 || v == 1; }

// Edges are inclusive: x 10 with width 20 ends at 29. A width of 0 at x 0 would wrap to 65535, so
// callers leave out objects without area first.
gobj_rect_t object_rect(const gui_object_t* o) {
  return {o->x, o->y, static_cast<std::uint16_t>(o->x + o->w - 1), static_cast<std::uint16_t>(o->y + o->h - 1)};
}

bool rect_zero(const gobj_rect_t& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }

// Needs a plane that has a size, since a width of 0 would wrap to a right edge of 65535.
gobj_rect_t plane_rect(int p) {
  const gobj_plane_t& pl = gobj_ctx.plane[p];
  return {0, 0, static_cast<std::uint16_t>(pl.width - 1), static_cast<std::uint16_t>(pl.height - 1)};
}

// The plane a vout's layout is drawn into, in layout pixels: the scaling
// source plane while it has a size, else the vout's own.
gobj_rect_t layout_rect(int v) {
  const gobj_plane_t& src = gobj_ctx.plane[v + 2];
  return plane_rect(gobj_ctx.scaler_on && src.width > 0 && src.height > 0 ? v + 2 : v);
}

// Visits every listed object index of vout v's layers.
template <typename Fn>
void each_listed(int v, Fn fn) {
  // Holes, marked by -1, are skipped. The callback may turn its entry into a hole, as
  // gobj_mark_shown does, but must not compact the list, which would shift entries past the
  // running index.
  for (auto& l : gobj_ctx.layer[v])
    for (int k = 0; k < l.count; ++k)
      if (l.slot[k] >= 0) fn(l, k);
}

}  // namespace

bool gobj_plane_ready(int v) { return vout_ok(v) && gobj_ctx.plane[v].width > 0 && gobj_ctx.plane[v].height > 0; }

gui_object_t* gobj_object(int v, int index) {
  // A hole's index of -1 gives null here, so the drawing and hit test loops can pass slot values
  // in without checking them first.
  if (!vout_ok(v) || gobj_ctx.layout[v] == nullptr || index < 0 || index >= gobj_ctx.object_count[v]) return nullptr;
  return gobj_ctx.layout[v][index];
}

int gobj_list_add(int v, int layer, int index) {
  if (!gobj_plane_ready(v)) return 0;
  gui_object_t* o = gobj_object(v, index);
  // An object that already has its shown bit is refused, which keeps an index from being listed
  // twice.
  if (o == nullptr || layer < 0 || layer >= GOBJ_LAYERS || (o->flags & shown_bit(v))) return -1;
  gobj_layer_t& l = gobj_ctx.layer[v][layer];
  // count includes the holes left by removals, so a full list may still have room once it is
  // compacted.
  if (l.count >= GOBJ_SLOTS) {
    // Full (redraws deferred since the last compaction): make room or refuse.
    gobj_compact_levels(v);
    if (l.count >= GOBJ_SLOTS) return -1;
  }
  o->flags |= shown_bit(v);
  // New entries go to the end of the layer, and drawing follows slot order, so the latest one
  // shown lies on top within its layer.
  const int slot = l.count;
  l.slot[slot] = index;
  ++l.count;
  ++l.live;
  if (l.count == GOBJ_SLOTS - 1 && !gobj_ctx.deferred) gobj_compact_levels(v);
  return slot;
}

int gobj_find_slot(int v, int layer, int index) {
  if (!vout_ok(v) || layer < 0 || layer >= GOBJ_LAYERS) return -1;
  const gobj_layer_t& l = gobj_ctx.layer[v][layer];
  for (int k = 0; k < l.count; ++k)
    if (l.slot[k] == index) return k;
  return -1;
}

int gobj_list_remove(int v, int layer, int index) {
  if (!gobj_plane_ready(v)) return 0;
  gui_object_t* o = gobj_object(v, index);
  if (o == nullptr || !(o->flags & shown_bit(v))) return -1;
  const int slot = gobj_find_slot(v, layer, index);
  // The bit is cleared even if the index turns out not to be listed, so a stale bit does not
  // outlive the call.
  o->flags &= ~shown_bit(v);
  if (slot < 0) return -1;
  gobj_layer_t& l = gobj_ctx.layer[v][layer];
  // The entry becomes a hole and the rest stay where they are, because gobj_ctx.low_slot may hold
  // a slot number until the next flush.
  l.slot[slot] = -1;
  --l.live;
  ++l.holes;
  if (l.holes > GOBJ_SLOTS && !gobj_ctx.deferred) gobj_compact_levels(v);
  return slot;
}

int gobj_list_clear(int v) {
  if (!vout_ok(v)) return 0;
  // The bits go first, since the listed indices are needed to find the records.
  each_listed(v, [v](gobj_layer_t& l, int k) {
    if (gui_object_t* o = gobj_object(v, l.slot[k])) o->flags &= ~shown_bit(v);
  });
  for (auto& l : gobj_ctx.layer[v]) {
    std::fill(std::begin(l.slot), std::end(l.slot), -1);
    l.count = l.holes = l.live = 0;
  }
  return 0;
}

int gobj_compact_levels(int v) {
  if (!vout_ok(v)) return 0;
  // Moves the used entries down in their order: 5, -1, 7, -1, 9 becomes 5, 7, 9 with a count of 3.
  // Slot numbers change, so one obtained earlier may no longer fit. live stays as it was, because
  // it does not count holes.
  for (auto& l : gobj_ctx.layer[v]) {
    int kept = 0;
    for (int k = 0; k < l.count; ++k)
      if (l.slot[k] >= 0) l.slot[kept++] = l.slot[k];
    for (int k = kept; k < GOBJ_SLOTS; ++k) l.slot[k] = -1;
    l.count = kept;
    l.holes = 0;
  }
  return 0;
}

int gobj_unmark_shown(int v) {
  if (!vout_ok(v)) return 0;
  // The lists themselves are kept, so that gobj_mark_shown can carry the same indices over to the
  // next layout.
  each_listed(v, [v](gobj_layer_t& l, int k) {
    if (gui_object_t* o = gobj_object(v, l.slot[k])) o->flags &= ~shown_bit(v);
  });
  return 0;
}

int gobj_mark_shown(int v) {
  if (!vout_ok(v)) return 0;
  // Indices the current layout lacks leave the lists.
  each_listed(v, [v](gobj_layer_t& l, int k) {
    if (gui_object_t* o = gobj_object(v, l.slot[k])) {
      o->flags |= shown_bit(v);
    } else {
      l.slot[k] = -1;
      --l.live;
      ++l.holes;
    }
  });
  return 0;
}

// Writes the listed indices into one of six sets, numbered 0 to 5, in layer and slot order, so
// that a restore repeats the drawing order. One limit covers all layers together, and further
// entries are dropped.
int gobj_save_shown(int v, int set) {
  if (set < 0 || set >= 6 || !vout_ok(v)) return -1;
  int n = 0;
  each_listed(v, [v, set, &n](gobj_layer_t& l, int k) {
    if (n >= GOBJ_SLOTS) return;  // a set holds 128
    gobj_ctx.saved[set][n++] = l.slot[k];
    if (gui_object_t* o = gobj_object(v, l.slot[k])) o->flags |= 8u << v;
  });
  // The -1 ends the set for gobj_restore_shown. After a full set it stands at position GOBJ_SLOTS,
  // so a set needs one entry more than that.
  gobj_ctx.saved[set][n] = -1;
  return 0;
}

int gobj_restore_shown(int v, int set) {
  if (set < 0 || set >= 6 || !vout_ok(v)) return -1;
  // The lists are emptied first, so that the saved objects are appended afresh in their saved
  // order.
  gobj_vout_clear(v);
  for (int n = 0; n < GOBJ_SLOTS && gobj_ctx.saved[set][n] >= 0; ++n) gobj_obj_show(v, gobj_ctx.saved[set][n]);
  return 0;
}

// ------------------------------------------------------------------ invalidation

int gobj_effective_vout(int v) { return v == 1 ? 1 : (gobj_ctx.selector == 1 ? 1 : 0); }

int gobj_invalidate(int v, const gobj_rect_t* rect, int layer, int slot, int count) {
  if (!gobj_plane_ready(v)) return 0;
  gobj_rect_t r = *rect;
  // Changes are counted in layout pixels while the scaler has a source plane.
  const gobj_rect_t pr = layout_rect(v);
  if (!gobj_rect_overlaps(&r, &pr)) return 0;
  gobj_rect_clip(&r, &pr);
  // A dirty rectangle alone does not start a redraw: gobj_flush also wants a count above 0 for the
  // vout.
  if (count) ++gobj_ctx.pending[v];
  gobj_ctx.clip = r;
  gobj_rect_union(&gobj_ctx.dirty[v], &r);
  // Keeps the lowest changed position, layer before slot. With (2, 5) held, a change at (1, 9)
  // replaces it and one at (2, 7) does not. What lies above may overlap the change and has to be
  // drawn again.
  if (layer < gobj_ctx.low_layer[v] || (layer == gobj_ctx.low_layer[v] && slot < gobj_ctx.low_slot[v])) {
    gobj_ctx.low_layer[v] = layer;
    gobj_ctx.low_slot[v] = slot;
  }
  if (!gobj_ctx.deferred) gobj_flush();
  return 0;
}

namespace {

// Sends a rectangle of vout v through the selector: the named vout counts
// the change, the other grows its rectangle (or its mirror) uncounted.
int invalidate_selected(int v, int layer, int slot, gobj_rect_t (*rect_of)(int vout, int index, bool* ok), int index) {
  bool ok[2] = {false, false};
  gobj_rect_t r[2] = {rect_of(0, index, &ok[0]), rect_of(1, index, &ok[1])};
  switch (gobj_ctx.selector) {
    case -1:
      // Both vouts keep their own dirty rectangle under this selector, and the named one goes
      // first.
      for (int t : {v, 1 - v})
        if (ok[t]) gobj_invalidate(t, &r[t], layer, slot, t == v);
      return 0;
    case 0:
    case 1: {
      const int t = gobj_ctx.selector, o = 1 - t;
      if (ok[t]) gobj_invalidate(t, &r[t], layer, slot, t == v);
      // The other vout repeats the selected one's list, so its area goes into mirror, which redraw
      // uses when list vout and target differ.
      if (ok[o] && gobj_plane_ready(o)) gobj_rect_union(&gobj_ctx.mirror[o], &r[o]);
      return 0;
    }
    default: return 0;
  }
}

gobj_rect_t rect_of_object(int v, int index, bool* ok) {
  const gui_object_t* o = gobj_object(v, index);
  *ok = o != nullptr && o->w != 0 && o->h != 0 && gobj_plane_ready(v);
  return *ok ? object_rect(o) : gobj_rect_t{};
}

// Uses the header record as the rectangle of the whole layout. The unused index lets the function
// share its pointer type with rect_of_object.
gobj_rect_t rect_of_layout(int v, int, bool* ok) {
  const gui_object_t* h = gobj_object(v, 0);
  *ok = h != nullptr && h->w != 0 && h->h != 0 && gobj_plane_ready(v);
  return *ok ? object_rect(h) : gobj_rect_t{};
}

}  // namespace

int gobj_invalidate_object(int v, int index, int layer, int slot) {
  bool ok = false;
  rect_of_object(v, index, &ok);
  // If the named vout lacks the object or a plane, nothing is sent on, not even to the other vout.
  if (!ok) return 0;
  return invalidate_selected(v, layer, slot, rect_of_object, index);
}

int gobj_invalidate_layout(int v, int layer, int slot) {
  return invalidate_selected(v, layer, slot, rect_of_layout, 0);
}

// ------------------------------------------------------------------ redraw

int gobj_redraw_from(int first_layer, int first_slot, int s, int t) {
  if (!vout_ok(s) || !vout_ok(t)) return -1;
  for (int L = std::max(first_layer, 0); L < GOBJ_LAYERS; ++L) {
    const gobj_layer_t& l = gobj_ctx.layer[s][L];
    if (!l.enabled) continue;
    // The first layer starts at the first changed slot and later layers at 0. From (2, 5), layer 2
    // begins at slot 5 and layer 3 at slot 0.
    for (int k = L == first_layer ? std::max(first_slot, 0) : 0; k < l.count; ++k) {
      // Indices come from the lists of s and records from the layout of t, so one list can drive
      // both vouts, each with its own layout.
      const gui_object_t* o = gobj_object(t, l.slot[k]);
      if (o == nullptr || o->w == 0 || o->h == 0) continue;
      const gobj_rect_t r = object_rect(o);
      if (gobj_rect_overlaps(&r, &gobj_ctx.clip)) gobj_draw_object(t, l.slot[k]);
    }
  }
  return 0;
}

namespace {

// Redraws list vout s into plane dp (t's own plane, or its scaling source
// plane t + 2).
void redraw(int s, int t, int dp) {
  gobj_rect_t r = s == t ? gobj_ctx.dirty[t] : gobj_ctx.mirror[t];
  if (rect_zero(r)) return;
  const gobj_rect_t pr = plane_rect(dp);
  if (!gobj_rect_overlaps(&r, &pr)) return;
  gobj_rect_clip(&r, &pr);
  gobj_ctx.clip = r;
  const std::int32_t saved_plane = gobj_ctx.cur_plane;
  gobj_ctx.cur_plane = dp;
  // The background is filled when the lowest change is the very bottom. A newly shown object
  // higher up is simply drawn over the picture, while hiding passes position 0, 0 and so has the
  // background restored under it.
  if (gobj_ctx.low_layer[s] == 0 && gobj_ctx.low_slot[s] == 0)
    gobj_plane_fill(dp, &r, static_cast<std::uint8_t>(gobj_ctx.clear_color));
  gobj_redraw_from(gobj_ctx.low_layer[s], gobj_ctx.low_slot[s], s, t);
  // Compaction waits until after drawing, because the start position refers to the old slot
  // numbers.
  gobj_compact_levels(s);
  gobj_ctx.cur_plane = saved_plane;
  if (dp == t) gobj_ctx.flushed[t] = r;
}

void flip_double_buffer() {
  gobj_plane_t& p = gobj_ctx.plane[0];
  // A plane set up before double buffering has no second buffer: nothing
  // to flip to.
  if (p.rows1[0] == nullptr) return;
  // If the display refuses the flip, cur and rows stay, and drawing goes on in the same buffer.
  if (mw_display_cmd(0xb700000fu, 0, 0) != 0) return;
  p.cur ^= 1;
  AMP_system_cmd(0xb0000022u, 2, 50);
  p.rows = p.cur == 1 ? p.rows1.data() : p.rows0.data();
  gobj_rect_t r = gobj_ctx.flushed[0];
  const gobj_rect_t pr = plane_rect(0);
  gobj_rect_clip(&r, &pr);
  if (gobj_rect_width(&r) <= 1 || gobj_rect_empty(&r)) return;
  // The buffer now shown holds the newest picture: the new drawing buffer takes it.
  const auto& shown = p.cur == 1 ? p.rows0 : p.rows1;
  // The copied columns are widened to groups of four and held within the plane: 10 to 21 becomes 8
  // to 23, or 16 bytes. Without the copy, the next partial redraw would start from an older
  // picture.
  const int left = r.left & ~3, right = std::min<int>(r.right | 3, p.width - 1);
  for (int y = r.top; y <= r.bottom; ++y)
    if (shown[y] != nullptr && p.rows[y] != nullptr)
      std::memcpy(p.rows[y] + left, shown[y] + left, static_cast<std::size_t>(right - left + 1));
}

}  // namespace

int gobj_flush(void) {
  // State 2 asks for a redraw and 3 for none. Both are settled before any drawing, because the
  // second loop updates prev_angle, which the states depend on.
  int state[2];
  for (int v = 0; v < 2; ++v) {
    const int o = 1 - v;
    if (!gobj_plane_ready(v)) {
      state[v] = 3;
    } else if (rect_zero(gobj_ctx.dirty[v])) {
      // A vout with no change of its own is still redrawn when the selector names the other one
      // and that one has changed.
      if (gobj_ctx.selector == o && !rect_zero(gobj_ctx.dirty[o])) {
        state[v] = 2;
      } else {
        // The vout's enabled state, asked only when nothing else is to
        // be drawn: a vout that has just come on is drawn whole.
        state[v] = 3;
        const int now = mw_display_cmd(0xb7000008u, v, 0x10);
        // A vout counts as just come on when the answer turns positive after a stored value of 0
        // or less. Starting at layer 0, slot 0 makes the redraw fill the background too.
        if (now > 0 && gobj_ctx.activity[v] <= 0) {
          gobj_ctx.dirty[v] = layout_rect(v);
          gobj_ctx.low_layer[v] = gobj_ctx.low_slot[v] = 0;
          state[v] = 2;
        }
        gobj_ctx.activity[v] = now;
      }
    } else {
      // A rotation invalidates both layouts, and this test spares the vout that did not turn from
      // being redrawn for it.
      const bool other_turned =
          gobj_ctx.angle[o] != gobj_ctx.prev_angle[o] && gobj_ctx.angle[v] == gobj_ctx.prev_angle[v];
      state[v] = gobj_ctx.pending[v] != 0 && !other_turned ? 2 : 3;
    }
  }
  for (int t = 0; t < 2; ++t) {
    // s is the vout whose lists are drawn on t. A selector of -1 gives each vout its own lists, 0
    // shows the lists of vout 0 on both, and 1 those of vout 1.
    const int s = t == 0 ? (gobj_ctx.selector == 1 ? 1 : 0) : (gobj_ctx.selector == -1 || gobj_ctx.selector == 1);
    const bool turned = gobj_ctx.angle[t] != gobj_ctx.prev_angle[t];
    if (turned) gobj_ctx.prev_angle[t] = gobj_ctx.angle[t];
    const int dp = gobj_plane_ready(t) ? gobj_draw_plane(t) : t;
    // A vout that has just been turned to an angle other than 0 goes through the source plane even
    // when its state asks for no redraw.
    if (dp != t && (state[t] == 2 || (turned && gobj_ctx.angle[t] != 0))) {
      // Drawn at the layout's size, then scaled (and turned) into place.
      redraw(s, t, dp);
      gobj_flush_scaled(s, dp, t);
    } else if (state[t] == 2) {
      redraw(s, t, t);
    }
  }
  if (gobj_ctx.double_buffer && !(state[0] == 3 && state[1] == 3) && gobj_plane_ready(0)) flip_double_buffer();
  for (int v = 0; v < 2; ++v) {
    gobj_ctx.pending[v] = 0;
    gobj_ctx.dirty[v] = gobj_ctx.mirror[v] = gobj_ctx.flushed[v] = gobj_rect_t{};
    gobj_ctx.low_layer[v] = GOBJ_LAYERS;
    gobj_ctx.low_slot[v] = GOBJ_SLOTS;
  }
  return 0;
}

// ------------------------------------------------------------------ per-vout operations

int gobj_obj_show(int v, int index) {
  if (!gobj_plane_ready(v)) return 0;
  gui_object_t* o = gobj_object(v, index);
  if (o == nullptr) return -1;
  const int L = gobj_layer_of(o);
  if (L >= GOBJ_LAYERS) return -1;
  // An object already listed keeps its slot and its place in the drawing order, so showing it
  // again just repaints it.
  int slot = (o->flags & shown_bit(v)) ? gobj_find_slot(v, L, index) : -1;
  if (slot < 0) {
    // Not listed (a bit left over from before the lists were emptied): list it.
    o->flags &= ~shown_bit(v);
    slot = gobj_list_add(v, L, index);
  }
  if (slot < 0) return -1;
  // In a disabled layer the object is listed but not painted. gobj_layer_enable invalidates the
  // layout from that layer on and brings it out later.
  if (gobj_ctx.layer[v][L].enabled) gobj_invalidate_object(v, index, L, slot);
  return 0;
}

int gobj_obj_hide(int v, int index) {
  if (!gobj_plane_ready(v)) return 0;
  gui_object_t* o = gobj_object(v, index);
  if (o == nullptr) return -1;
  if (!(o->flags & shown_bit(v))) return 0;
  gobj_list_remove(v, gobj_layer_of(o), index);
  gobj_invalidate_object(v, index, 0, 0);
  // Hiding can also release a bitmap loaded from the pack or ROM when the object's options are 3.
  // Moves and resizes hide the object first, so they can pass through here as well.
  if (gobj_options(o) == 3 && !(o->flags & (8u << v)) && gobj_kind(o) == GOBJ_KIND_BITMAP &&
      (gobj_subkind(o) == GOBJ_SRC_DIR || gobj_subkind(o) == GOBJ_SRC_ROM))
    gobj_unload_one_bmp(v, static_cast<int>(o->value));
  return 0;
}

int gobj_vout_clear(int v) {
  if (!gobj_plane_ready(v)) return 0;
  gobj_list_clear(v);
  gobj_invalidate_layout(v, 0, 0);
  return 0;
}

int gobj_layer_disable(int v, int layer) {
  if (!vout_ok(v) || layer < 0 || layer >= GOBJ_LAYERS || !gobj_ctx.layer[v][layer].enabled) return -1;
  gobj_ctx.layer[v][layer].enabled = 0;
  gobj_invalidate_layout(v, 0, 0);
  return 0;
}

int gobj_layer_enable(int v, int layer) {
  if (!vout_ok(v) || layer < 0 || layer >= GOBJ_LAYERS || gobj_ctx.layer[v][layer].enabled) return -1;
  gobj_ctx.layer[v][layer].enabled = 1;
  // Starting at the enabled layer is enough, since what lies below it has not changed. Disabling
  // starts at 0, 0 because the area under the layer has to reappear.
  gobj_invalidate_layout(v, layer, 0);
  return 0;
}

int gobj_layer_clear(int v, int layer) {
  if (!vout_ok(v) || layer < 0 || layer >= GOBJ_LAYERS) return -1;
  gobj_layer_t& l = gobj_ctx.layer[v][layer];
  // Each entry leaves through gobj_list_remove so that its record loses the shown bit. Resetting
  // the counts alone would leave the bits behind.
  for (int k = l.count - 1; k >= 0; --k)
    if (l.slot[k] >= 0) gobj_list_remove(v, layer, l.slot[k]);
  // Clearing also switches the layer back on, whatever its state was before.
  l.enabled = 1;
  l.count = l.holes = l.live = 0;
  std::fill(std::begin(l.slot), std::end(l.slot), -1);
  gobj_invalidate_layout(v, 0, 0);
  return 0;
}

int gobj_hit_test(int v, int x, int y) {
  if (!gobj_plane_ready(v)) return 0;
  // Layers and slots are searched in the reverse of the drawing order, so of overlapping objects
  // the topmost one is found. Disabled layers are passed over, and -1 means that no object covers
  // the point.
  for (int L = GOBJ_LAYERS - 1; L >= 0; --L) {
    const gobj_layer_t& l = gobj_ctx.layer[v][L];
    if (!l.enabled) continue;
    for (int k = l.count - 1; k >= 0; --k) {
      const gui_object_t* o = gobj_object(v, l.slot[k]);
      if (o == nullptr || o->w == 0 || o->h == 0) continue;
      const gobj_rect_t r = object_rect(o);
      if (gobj_rect_has_point(&r, x, y)) return l.slot[k];
    }
  }
  return -1;
}
