// The widget base record and the GUI item leaves that wrap one object each.
#include <cstdio>
#include <cstring>

#include "gui/widgets.h"
#include "mw/amp.h"

// Hooks the menu code uses to reach the application. Its function pointers and exit_flag are
// tested for null before use, so an application may leave them unset; layout_flag selects the
// column set of the date-and-time labels.
ui_app_hooks_t ui_app_hooks{};

// ------------------------------------------------------------------ base

bool ui_widget_created(const ui_widget_t* w) { return w != nullptr && (w->state & UI_STATE_CREATED) != 0; }
bool ui_widget_shown(const ui_widget_t* w) { return ui_widget_created(w) && (w->state & UI_STATE_SHOWN) != 0; }

// Keeps the bits in and_mask, then sets those in or_mask. Showing passes ~0u with UI_STATE_SHOWN,
// and hiding passes ~UI_STATE_SHOWN with 0, so the created bit survives both.
int ui_widget_set_state(ui_widget_t* w, std::uint32_t and_mask, std::uint32_t or_mask) {
  if (!ui_widget_created(w)) return -1;
  w->state = (w->state & and_mask) | or_mask;
  return 0;
}

int ui_widget_get_state(ui_widget_t* w) {
  if (!ui_widget_created(w)) return -1;
  return static_cast<int>(w->state);
}

namespace {

int base_init(ui_widget_t*) { return -1; }
// Reports the key as used, so a caller that passes keys on stops here.
int base_key(ui_widget_t* w, std::uint32_t) { return ui_widget_created(w) ? 0 : -1; }
int base_show(ui_widget_t* w, int) { return ui_widget_set_state(w, ~0u, UI_STATE_SHOWN); }
int base_hide(ui_widget_t* w, int) { return ui_widget_set_state(w, ~UI_STATE_SHOWN, 0); }

}  // namespace

// Fills in the function table, then runs init, whose result it returns. The id and param are
// stored first because the init functions read their row number and resource from them.
int ui_widget_construct(ui_widget_t* w, std::uint32_t id, const void* param, ui_init_fn init, ui_key_fn key,
                        ui_show_fn show, ui_show_fn hide) {
  w->id = id;
  w->param = param;
  w->init = init;
  w->on_key = key;
  w->set_state = ui_widget_set_state;
  w->get_state = ui_widget_get_state;
  w->show = show;
  w->hide = hide;
  const int r = w->init(w);
  // Assigned after init, so ui_widget_created is still false for this widget while init runs, and
  // state bits set there would be overwritten.
  w->state = UI_STATE_CREATED;
  return r;
}

int ui_widget_init(ui_widget_t* w, std::uint32_t id, const void* param) {
  if (w == nullptr || param == nullptr) return -1;
  *w = ui_widget_t{};
  return ui_widget_construct(w, id, param, base_init, base_key, base_show, base_hide);
}

// ------------------------------------------------------------------ items

namespace {

// Bit 0 of state marks an item that has been through item_build; the wrappers below that reach the
// display call check it first.
bool item_ok(const ui_gobj_item_t* it) { return it != nullptr && (it->state & 1) != 0; }
VP_INT obj(const ui_gobj_item_t* it) { return static_cast<VP_INT>(it->index); }

int item_setup(ui_gobj_item_t* it, const std::uint32_t* words) {
  if (!item_ok(it)) return -1;
  // Copies the words, so the caller's array need not outlive the call; a null pointer keeps the
  // words as they are.
  if (words != nullptr) std::memcpy(it->setup_words, words, sizeof it->setup_words);
  return 0;
}
int item_show(ui_gobj_item_t* it) { return item_ok(it) ? AMP_gobj_show(obj(it)) : -1; }
int item_hide(ui_gobj_item_t* it) { return item_ok(it) ? AMP_gobj_hide(obj(it)) : -1; }
int item_state(ui_gobj_item_t* it) { return it == nullptr ? -1 : static_cast<int>(it->state); }
int item_move(ui_gobj_item_t* it, int x, int y) {
  if (!item_ok(it)) return -1;
  // The display call takes pointers to 16-bit coordinates, so the int arguments are narrowed into
  // locals first.
  const auto sx = static_cast<std::int16_t>(x), sy = static_cast<std::int16_t>(y);
  return AMP_gobj_move(obj(it), &sx, &sy);
}
int item_set_string(ui_gobj_item_t* it, std::uint32_t s) {
  return item_ok(it) ? AMP_gobj_set_string(obj(it), static_cast<VP_INT>(s)) : -1;
}
int item_set_bitmap(ui_gobj_item_t* it, std::uint32_t b) {
  return item_ok(it) ? AMP_gobj_set_bitmap(obj(it), static_cast<VP_INT>(b)) : -1;
}
int item_set_color(ui_gobj_item_t* it, int a, int b) {
  return item_ok(it) ? AMP_gobj_set_color(obj(it), static_cast<VP_INT>(a), static_cast<VP_INT>(b)) : -1;
}
int item_resize(ui_gobj_item_t* it, int w, int h) {
  if (!item_ok(it)) return -1;
  const auto uw = static_cast<std::uint16_t>(w), uh = static_cast<std::uint16_t>(h);
  return AMP_gobj_resize(obj(it), &uw, &uh);
}
int refuse_text(ui_gobj_item_t*, const char16_t*) { return -1; }
int refuse_id(ui_gobj_item_t*, std::uint32_t) { return -1; }

// Clears the record and installs the functions of a plain item, which accepts a string or a bitmap
// but refuses text. The bitmap and label creators then replace the entries that do not suit their
// kind.
void item_build(ui_gobj_item_t* it, int index, const std::uint32_t* setup) {
  *it = ui_gobj_item_t{};
  it->index = index;
  it->setup = item_setup;
  it->show = item_show;
  it->hide = item_hide;
  it->get_state = item_state;
  it->move = item_move;
  it->set_string = item_set_string;
  it->update_text = refuse_text;
  it->set_bitmap = item_set_bitmap;
  it->set_color = item_set_color;
  it->resize = item_resize;
  // Must come before item_setup, which rejects an item whose bit 0 is clear.
  it->state = 1;
  item_setup(it, setup);
}

}  // namespace

int ui_gobj_item_create(ui_gobj_item_t* it, int index, const std::uint32_t* setup) {
  if (it == nullptr) return -1;
  item_build(it, index, setup);
  return 0;
}

int ui_gobj_bitmap_create(ui_gobj_item_t* it, int index, const std::uint32_t* setup) {
  if (it == nullptr) return -1;
  item_build(it, index, setup);
  it->set_string = refuse_id;
  return 0;
}

// ------------------------------------------------------------------ labels

namespace {

// Valid only for an item embedded at the start of a label. label_update, which relies on it, is
// installed by ui_gobj_label_create alone.
ui_gobj_label_t* as_label(ui_gobj_item_t* it) { return reinterpret_cast<ui_gobj_label_t*>(it); }

int table_zero(ui_gobj_label_t*) { return 0; }

// Writes the text into the string table under the label's string_id, not into the object. The
// object has to be given that id again to show it, as label_number does.
int label_update(ui_gobj_item_t* it, const char16_t* text) {
  if (!item_ok(it) || text == nullptr) return -1;
  ui_gobj_label_t* l = as_label(it);
  const int table = l->table_hook != nullptr ? l->table_hook(l) : 0;
  return AMP_gobj_update_string(table, static_cast<VP_INT>(l->string_id), text);
}

// Formats into char, widens each character to char16_t, stores the text under the label's
// string_id and then sets that string on the object.
int label_number(ui_gobj_label_t* l, long value, const char* format) {
  if (l == nullptr || !item_ok(&l->item)) return -1;
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, format, value);
  char16_t text[24];
  // Running to i <= n copies the terminator too, and the 24 limit covers snprintf returning the
  // full length of a result it had to cut.
  for (int i = 0; i <= n && i < 24; ++i) text[i] = static_cast<unsigned char>(digits[i]);
  text[23] = 0;
  if (label_update(&l->item, text) != 0) return -1;
  return item_set_string(&l->item, l->string_id);
}

// Pads to at least two digits without cutting longer numbers: 7 gives 07 and 123 stays 123.
int format2(ui_gobj_label_t* l, long v) { return label_number(l, v, "%02ld"); }
int format4(ui_gobj_label_t* l, long v) { return label_number(l, v, "%04ld"); }

}  // namespace

int ui_gobj_label_create(ui_gobj_label_t* l, int index, std::uint32_t string_id, const std::uint32_t* setup,
                         int language) {
  // A language of zero is refused before the record is touched.
  if (l == nullptr || language == 0) return -1;
  *l = ui_gobj_label_t{};
  item_build(&l->item, index, setup);
  l->item.set_bitmap = refuse_id;
  l->item.update_text = label_update;
  l->string_id = string_id;
  l->table_hook = table_zero;
  l->format2 = format2;
  l->format4 = format4;
  l->language = language;
  return 0;
}
