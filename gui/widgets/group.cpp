// The carousel of values with two alternating image slots, the focus group
// that passes keys to one of its children, and the icon widget.
#include "gui/widgets.h"

namespace {

// ------------------------------------------------------------------ carousel

ui_carousel_t* as_car(ui_widget_t* w) { return reinterpret_cast<ui_carousel_t*>(w); }
// The resource record is reached through the untyped base.param, so the cast holds only because
// ui_carousel_create stores exactly this type there. The record is read again on each step and has
// to outlive the carousel.
const ui_carousel_res_t* car_res(const ui_carousel_t* c) { return static_cast<const ui_carousel_res_t*>(c->base.param); }
const ui_carousel_value_t& car_value(const ui_carousel_t* c, int i) { return car_res(c)->values[i]; }

void slot_bitmap(ui_carousel_t* c, int slot, std::uint32_t bitmap) {
  ui_gobj_item_t& s = c->images[slot];
  s.set_bitmap(&s, bitmap);
  s.show(&s);
}

void car_label(ui_carousel_t* c) { c->label.item.set_string(&c->label.item, car_value(c, c->index).string_id); }

int car_show(ui_widget_t* w, int) {
  if (!ui_widget_created(w)) return -1;
  ui_carousel_t* c = as_car(w);
  c->item.show(&c->item);
  c->label.item.show(&c->label.item);
  const int n = c->count, i = c->index;
  // The slot that is not current gets an adjacent value: the next one when slot 0 is current, the
  // previous one when slot 1 is. With five values, index 0 and slot 1, that is (0 - 1 + 5) % 5 =
  // 4.
  const int neighbour = c->slot == 0 ? (i + 1) % n : (i - 1 + n) % n;
  slot_bitmap(c, c->slot, car_value(c, i).normal_bitmap);
  slot_bitmap(c, c->slot ^ 1, car_value(c, neighbour).normal_bitmap);
  slot_bitmap(c, c->slot, car_value(c, i).highlight_bitmap);
  car_label(c);
  return w->set_state(w, ~0u, UI_STATE_SHOWN);
}

int car_hide(ui_widget_t* w, int) {
  if (!ui_widget_created(w)) return -1;
  ui_carousel_t* c = as_car(w);
  c->label.item.hide(&c->label.item);
  c->item.hide(&c->item);
  c->images[0].hide(&c->images[0]);
  c->images[1].hide(&c->images[1]);
  return w->set_state(w, ~UI_STATE_SHOWN, 0);
}

// Moves by alternating the two image slots: the old value goes back to its normal bitmap where it
// is, the slot flips, and the new value appears highlighted in the other one. dir is 1 or -1.
int car_step(ui_carousel_t* c, int dir) {
  if (c == nullptr || !ui_widget_created(&c->base)) return -1;
  // Besides having nowhere to go, a count of zero would make the modulo below divide by zero.
  if (c->count < 2) return 0;
  slot_bitmap(c, c->slot, car_value(c, c->index).normal_bitmap);
  c->slot ^= 1;
  // Adding count first keeps the left operand from going negative: with four values, stepping back
  // from 0 gives (0 - 1 + 4) % 4 = 3.
  c->index = (c->index + dir + c->count) % c->count;
  slot_bitmap(c, c->slot, car_value(c, c->index).highlight_bitmap);
  car_label(c);
  return 0;
}

// Checks the value's own widget before hiding anything, so a value that has no created widget
// leaves the carousel on screen and returns -1.
int car_open(ui_carousel_t* c) {
  ui_widget_t* own = car_value(c, c->index).widget;
  if (!ui_widget_created(own)) return -1;
  car_hide(&c->base, 0);
  return own->show(own, -1);
}

// While the current value's widget is shown it sees the key first. Its 0 means the key is used up
// and 1 means it has finished, which brings the carousel back; another result lets the carousel
// try the key itself.
int car_key(ui_widget_t* w, std::uint32_t key) {
  if (!ui_widget_created(w)) return -1;
  ui_carousel_t* c = as_car(w);
  ui_widget_t* own = car_value(c, c->index).widget;
  if (ui_widget_shown(own)) {
    const int r = own->on_key(own, key);
    if (r == 0) return 0;
    if (r == 1) {
      car_show(w, 0);
      return 0;
    }
  }
  switch (key) {
    case UI_KEY_LEFT: return car_step(c, -1);
    case UI_KEY_RIGHT: return car_step(c, 1);
    case UI_KEY_OK: return car_open(c);
    default: return -1;
  }
}

void car_place(ui_gobj_item_t* it, const ui_obj_res_t& r) {
  if (r.w == 0 && r.h == 0) return;
  it->move(it, r.x, r.y);
  it->resize(it, r.w, r.h);
}

int car_init(ui_widget_t* w) {
  ui_carousel_t* c = as_car(w);
  const ui_carousel_res_t* res = car_res(c);
  // Stepping needs at least two values, and the modulo arithmetic in car_show and car_step relies
  // on a non-zero count.
  if (res->count < 2 || res->count > UI_CAROUSEL_MAX) return -1;
  c->language = static_cast<std::int32_t>(res->language);
  c->count = static_cast<std::int32_t>(res->count);
  c->slot = 0;
  c->index = 0;
  if (ui_gobj_label_create(&c->label, static_cast<int>(res->label.index), res->label.string_id, nullptr, c->language) !=
          0 ||
      ui_gobj_item_create(&c->item, static_cast<int>(res->item.index), nullptr) != 0 ||
      ui_gobj_bitmap_create(&c->images[0], static_cast<int>(res->slot[0].index), nullptr) != 0 ||
      ui_gobj_bitmap_create(&c->images[1], static_cast<int>(res->slot[1].index), nullptr) != 0)
    return -1;
  // The colour word packs two 8-bit arguments, the first in the high byte: 0x0102 is passed as 1
  // and 2.
  c->item.set_color(&c->item, res->item.second >> 8, res->item.second & 0xff);
  c->label.item.set_color(&c->label.item, res->label.second >> 8, res->label.second & 0xff);
  car_place(&c->item, res->item);
  car_place(&c->label.item, res->label);
  car_place(&c->images[0], res->slot[0]);
  car_place(&c->images[1], res->slot[1]);
  return 0;
}

// ------------------------------------------------------------------ focus group

ui_item_widget_t* as_group(ui_widget_t* w) { return reinterpret_cast<ui_item_widget_t*>(w); }

// An index at or beyond count means no child has the focus. The value 0xff stored by create and
// leave is such an index.
ui_widget_t* focused(ui_item_widget_t* g) { return g->focused < g->count ? g->children[g->focused] : nullptr; }

int group_key(ui_widget_t* w, std::uint32_t key) {
  if (!ui_widget_created(w)) return -1;
  ui_item_widget_t* g = as_group(w);
  ui_widget_t* child = focused(g);
  if (child == nullptr) return -1;
  if (!ui_widget_created(child)) return -1;
  // LEFT or MENU that the child did not use drops the focus and hides the child; a child that
  // returns 0 for them stays where it is.
  if (child->on_key(child, key) != 0 && (key == UI_KEY_LEFT || key == UI_KEY_MENU)) ui_item_widget_leave(g);
  // The application may act on the key as well.
  return -1;
}

int group_init(ui_widget_t*) { return 0; }

// ------------------------------------------------------------------ icon

ui_gobj_item_t* icon_item(ui_widget_t* w) { return static_cast<ui_gobj_item_t*>(const_cast<void*>(w->param)); }

// An icon starts out hidden, and a failed hide call makes the creation fail. The item is the
// widget's param, so it must be created before the icon widget and outlive it.
int icon_init(ui_widget_t* w) {
  ui_gobj_item_t* it = icon_item(w);
  return it->hide(it) < 0 ? -1 : 0;
}
int icon_show(ui_widget_t* w, int) {
  if (!ui_widget_created(w)) return -1;
  icon_item(w)->show(icon_item(w));
  return w->set_state(w, ~0u, UI_STATE_SHOWN);
}
int icon_hide(ui_widget_t* w, int) {
  if (!ui_widget_created(w)) return -1;
  icon_item(w)->hide(icon_item(w));
  return w->set_state(w, ~UI_STATE_SHOWN, 0);
}
int icon_key(ui_widget_t*, std::uint32_t) { return -1; }

int group_show(ui_widget_t* w, int) { return ui_widget_set_state(w, ~0u, UI_STATE_SHOWN); }
int group_hide(ui_widget_t* w, int) {
  if (!ui_widget_created(w)) return -1;
  // Leaving first hides the focused child, which would otherwise stay on screen after its group
  // was hidden.
  ui_item_widget_leave(as_group(w));
  return ui_widget_set_state(w, ~UI_STATE_SHOWN, 0);
}

}  // namespace

int ui_carousel_create(ui_carousel_t* c, const ui_carousel_res_t* res) {
  if (c == nullptr || res == nullptr) return -1;
  *c = ui_carousel_t{};
  return ui_widget_construct(&c->base, res->id, res, car_init, car_key, car_show, car_hide);
}

int ui_carousel_next(ui_carousel_t* c) { return car_step(c, 1); }
int ui_carousel_previous(ui_carousel_t* c) { return car_step(c, -1); }

int ui_item_widget_create(ui_item_widget_t* g, std::uint32_t owner) {
  if (g == nullptr) return -1;
  *g = ui_item_widget_t{};
  // Zero is a valid child index, so "no focus" needs its own value; a cleared record would focus
  // the first child added.
  g->focused = 0xff;
  // The group's resource is itself: it has no objects of its own.
  return ui_widget_construct(&g->base, owner, g, group_init, group_key, group_show, group_hide);
}

// Stores the pointer without taking ownership, so the child must live as long as the group.
// Children added here are not shown until ui_item_widget_focus picks them by id.
int ui_item_widget_add(ui_item_widget_t* g, ui_widget_t* child) {
  if (g == nullptr || !ui_widget_created(&g->base) || child == nullptr || g->count >= UI_GROUP_MAX) return -1;
  g->children[g->count++] = child;
  return 0;
}

// Looks the child up by id, hides the previously focused one and shows the new one. An unknown id
// returns -1 and leaves the present focus alone; an id of -1 means leave. If two children share an
// id, the first created one wins.
int ui_item_widget_focus(ui_item_widget_t* g, int id) {
  if (g == nullptr || !ui_widget_created(&g->base)) return -1;
  if (id == -1) return ui_item_widget_leave(g);
  for (int k = 0; k < g->count; ++k) {
    ui_widget_t* c = g->children[k];
    if (!ui_widget_created(c) || c->id != static_cast<std::uint32_t>(id)) continue;
    ui_widget_t* old = focused(g);
    // Focusing the same child again skips the hide, so it is simply shown once more.
    if (old != nullptr && old != c && ui_widget_created(old)) old->hide(old, 0);
    g->focused = static_cast<std::uint8_t>(k);
    return c->show(c, -1);
  }
  return -1;
}

// Succeeds with nothing focused too, so group_hide can call it without checking.
int ui_item_widget_leave(ui_item_widget_t* g) {
  if (g == nullptr || !ui_widget_created(&g->base)) return -1;
  ui_widget_t* c = focused(g);
  if (c != nullptr && ui_widget_created(c)) c->hide(c, 0);
  g->focused = 0xff;
  return 0;
}

int ui_icon_widget_create(ui_widget_t* w, std::uint32_t id, ui_gobj_item_t* item) {
  if (w == nullptr || item == nullptr) return -1;
  *w = ui_widget_t{};
  return ui_widget_construct(w, id, item, icon_init, icon_key, icon_show, icon_hide);
}
