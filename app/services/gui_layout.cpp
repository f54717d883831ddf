/*
 * Finds an object's record in the layout table of the current output and reads or edits it in
 * place, so later reads through the same table see the adjustment.
 */
#include "app/gui_layout.h"

#include "app/vout.h"
#include "gui/gobj.h"
#include "layouts.h"

namespace {

// The record of an object in the table the GUI-layout flag selects; null
// past the table's end (its null pointer bounds it).
gui_object_t* record(UW object) {
  const gui_layout_t table = gui_layouts[app_vout_gui_layout_flag() == 1 ? 0 : 1];
  // The table carries no length, so each entry up to the object is tested first; indexing a large
  // id directly could read past the terminator.
  for (UW i = 0; i <= object; ++i)
    if (table[i] == nullptr) return nullptr;
  return table[object];
}

}  // namespace

INT gui_layout_get_pos(UW object, std::int16_t* x, std::int16_t* y) {
  const gui_object_t* o = record(object);
  if (o == nullptr || x == nullptr || y == nullptr) return -1;
  *x = static_cast<std::int16_t>(o->x);
  *y = static_cast<std::int16_t>(o->y);
  return 0;
}

INT gui_layout_get_size(UW object, std::uint16_t* w, std::uint16_t* h) {
  const gui_object_t* o = record(object);
  if (o == nullptr || w == nullptr || h == nullptr) return -1;
  *w = o->w;
  *h = o->h;
  return 0;
}

INT gui_layout_adjust(UW object, UW mask, UH a, UW b, INT dx, INT dy, INT dw, INT dh) {
  gui_object_t* o = record(object);
  if (o == nullptr) return -1;
  // Sums wrap at 16 bits: x = 2 with dx = -5 stores 65533, which gui_layout_get_pos hands back as
  // -3.
  const auto add = [](std::uint16_t& v, INT d) { v = static_cast<std::uint16_t>(v + d); };
  if (mask & GUI_ADJ_VALUE16) o->color = a;
  if (mask & GUI_ADJ_VALUE32) o->value = b;
  if (mask & GUI_ADJ_X) add(o->x, dx);
  if (mask & GUI_ADJ_Y) add(o->y, dy);
  if (mask & GUI_ADJ_W) add(o->w, dw);
  if (mask & GUI_ADJ_H) add(o->h, dh);
  return 0;
}
