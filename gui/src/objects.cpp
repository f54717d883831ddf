// Objects of the current layouts: the range check and drawing by kind.
#include "gui/gobj.h"
#include "sys/printk.h"

int gobj_layout_size(gui_layout_t l) {
  int n = 0;
  while (l != nullptr && l[n] != nullptr) ++n;
  return n;
}

int gobj_set_layout(int v, int n) {
  if (v < 0 || v > 1 || gobj_ctx.layouts == nullptr || n < 0 || n >= gobj_ctx.layout_count) return -1;
  gobj_ctx.cur_layout[v] = n;
  gobj_ctx.layout[v] = gobj_ctx.layouts[n];
  gobj_ctx.object_count[v] = gobj_layout_size(gobj_ctx.layouts[n]);
  gobj_ctx.bmp_current[v] = n < gobj_ctx.bmp_tables ? gobj_ctx.bmp_table[n] : nullptr;
  const gui_object_t *h = gobj_ctx.layouts[n][0];
  if (h != nullptr) {
    gobj_ctx.probe = h->color;
    gobj_load_font_page(v, gobj_subkind(h), static_cast<int>(h->value), h->color);
  }
  return 0;
}

int gobj_draw_object(int v, int index) {
  if (v < 0 || v > 1 || gobj_ctx.layout[v] == nullptr || index < 0 || index >= gobj_ctx.object_count[v]) return -1;
  gui_object_t *o = gobj_ctx.layout[v][index];
  const gui_object_t *h = gobj_ctx.layout[v][0];
  if (o->w == 0 || o->h == 0) return 0;
  const gobj_rect_t lay{0, 0, static_cast<std::uint16_t>(h->w - 1), static_cast<std::uint16_t>(h->h - 1)};
  const int right = o->x + o->w - 1, bottom = o->y + o->h - 1;
  const bool outside = right > lay.right || bottom > lay.bottom;
  const int kind = gobj_kind(o);
  if (outside && kind == GOBJ_KIND_SHAPE && !(gobj_subkind(o) == 1 && (o->draw_mode >> 24) != 3))
    printk(
        "[Fatal Error]: GUI object id %d (%d,%d,%d,%d) is out of layout's "
        "range (0,0,%d,%d)!!",
        index, o->x, o->y, right, bottom, lay.right, lay.bottom);
  switch (kind) {
    case GOBJ_KIND_TEXT: return gobj_draw_text(v, o);
    case GOBJ_KIND_BITMAP: return gobj_draw_bitmap(v, o);
    default: return 0;
  }
}
