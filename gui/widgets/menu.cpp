// The settings menu: four visible rows over a list of items, each row
// opening a value selector or a date-and-time panel.
#include <algorithm>

#include "gui/widgets.h"
#include "mw/amp.h"

namespace {

void move_focus(int id) {
  if (ui_app_hooks.move_focus != nullptr) ui_app_hooks.move_focus(id);
}

bool up_key(std::uint32_t k) { return k == UI_KEY_UP || k == UI_KEY_UP2; }
bool down_key(std::uint32_t k) { return k == UI_KEY_DOWN || k == UI_KEY_DOWN2; }

// Position and size of an object from its placement; an empty placement is
// left as the layout has it.
void place(ui_gobj_item_t* it, const ui_obj_res_t& r) {
  if (r.w == 0 && r.h == 0) return;
  it->move(it, r.x, r.y);
  it->resize(it, r.w, r.h);
}

// The pair holds two 8-bit colour arguments, the first in the high byte: 0x0203 becomes 2 and 3.
void colour(ui_gobj_item_t* it, std::uint16_t pair) { it->set_color(it, pair >> 8, pair & 0xff); }

// ------------------------------------------------------------------ value selector

constexpr std::uint32_t kStepFiveLabel = 749;

ui_value_selector_t* as_sel(ui_widget_t* w) { return reinterpret_cast<ui_value_selector_t*>(w); }

// The same untyped pointer holds a list's entry array or a range's single record, so kind must be
// checked before choosing this or range().
const ui_list_entry_t* entries(const ui_menu_item_t* it) { return static_cast<const ui_list_entry_t*>(it->entries); }
const ui_range_t* range(const ui_menu_item_t* it) { return static_cast<const ui_range_t*>(it->entries); }

// The widget id doubles as the row number, 0 to 3, and indexes the per-row arrays of the resource.
int sel_row(const ui_value_selector_t* s) { return static_cast<int>(s->base.id); }

// Puts the item's current value into the label without showing it. An item not marked valid is
// skipped, so the label keeps its earlier text.
void sel_show_value(ui_value_selector_t* s) {
  ui_menu_item_t* it = s->item;
  if (it == nullptr || !(it->flags & UI_ITEM_VALID) || it->entries == nullptr) return;
  if (it->kind == UI_ITEM_LIST) {
    if (it->index < it->count) s->value.item.set_string(&s->value.item, entries(it)[it->index].string_id);
  } else if (it->kind == UI_ITEM_RANGE) {
    // The minimum of a range is displayed as its own string instead of a number; with a minimum of
    // 0, the value 0 shows that string and 1 shows 01.
    if (it->value == range(it)->minimum)
      s->value.item.set_string(&s->value.item, range(it)->string_id);
    else
      s->value.format2(&s->value, it->value);
  }
}

void sel_show_label(ui_value_selector_t* s) { s->value.item.show(&s->value.item); }

// The step hangs on the item's label string id: an item carrying this one moves by 5, the rest by
// 1.
int sel_step(const ui_menu_item_t* it) { return it->label == kStepFiveLabel ? 5 : 1; }

// The next (dir 1) or previous (dir -1) enabled entry, wrapping.
void sel_list_step(ui_menu_item_t* it, int dir) {
  const int n = static_cast<int>(it->count);
  if (n <= 0 || it->entries == nullptr) return;
  int i = static_cast<int>(it->index);
  // At most n tries, the last being the entry it started from, so a list with nothing enabled ends
  // the loop unchanged. With four entries, going forward from 3 tries 0 first.
  for (int k = 0; k < n; ++k) {
    i = (i + dir + n) % n;
    if (entries(it)[i].enabled != 0) {
      it->index = static_cast<std::uint32_t>(i);
      it->value = entries(it)[i].value;
      return;
    }
  }
}

// DOWN moves forward through a list but lowers a range. An item that is not valid still returns 0,
// so the key does not go on to move the menu.
int sel_down(ui_value_selector_t* s) {
  ui_menu_item_t* it = s->item;
  if (it == nullptr || !(it->flags & UI_ITEM_VALID)) return 0;
  if (it->kind == UI_ITEM_LIST) {
    sel_list_step(it, 1);
  } else if (it->kind == UI_ITEM_RANGE && it->entries != nullptr) {
    const ui_range_t* r = range(it);
    // Stepped in 64 bits: a range may reach the 32-bit limits.
    const std::int64_t down = std::int64_t{it->value} - sel_step(it);
    // Stops at the minimum before wrapping: with a range of 0 to 60 and a step of 5, 3 goes to 0
    // and the next press goes to 60.
    it->value = it->value == r->minimum ? r->maximum : static_cast<std::int32_t>(std::max<std::int64_t>(down, r->minimum));
  }
  sel_show_value(s);
  sel_show_label(s);
  return 0;
}

int sel_up(ui_value_selector_t* s) {
  ui_menu_item_t* it = s->item;
  if (it == nullptr || !(it->flags & UI_ITEM_VALID)) return 0;
  if (it->kind == UI_ITEM_LIST) {
    sel_list_step(it, -1);
  } else if (it->kind == UI_ITEM_RANGE && it->entries != nullptr) {
    const ui_range_t* r = range(it);
    const std::int64_t up = std::int64_t{it->value} + sel_step(it);
    // Passing the maximum goes straight to the minimum: with a range of 0 to 60 and a step of 5,
    // 58 gives 63 and so becomes 0, while 55 becomes 60.
    it->value = up > r->maximum ? r->minimum : static_cast<std::int32_t>(up);
  }
  sel_show_value(s);
  sel_show_label(s);
  return 0;
}

// Switches the frame and value to their highlighted look. The text is left alone, having been set
// by earlier calls to sel_show_value.
int sel_show(ui_widget_t* w, int) {
  if (!ui_widget_created(w)) return -1;
  ui_value_selector_t* s = as_sel(w);
  const int r = sel_row(s);
  s->frame.set_bitmap(&s->frame, s->res->frame[r].first);
  colour(&s->value.item, s->res->value[r].first);
  s->frame.show(&s->frame);
  s->value.item.show(&s->value.item);
  return w->set_state(w, ~0u, UI_STATE_SHOWN);
}

// Clears the shown state either way, which stops row_key sending keys here. With arg 0 the objects
// leave the screen; with another arg they stay visible in the normal look with the value redrawn.
int sel_hide(ui_widget_t* w, int arg) {
  if (!ui_widget_created(w)) return -1;
  ui_value_selector_t* s = as_sel(w);
  const int r = sel_row(s);
  s->frame.set_bitmap(&s->frame, s->res->frame[r].second);
  colour(&s->value.item, s->res->value[r].second);
  if (arg == 0) {
    s->frame.hide(&s->frame);
    s->value.item.hide(&s->value.item);
  } else {
    sel_show_value(s);
  }
  return w->set_state(w, ~UI_STATE_SHOWN, 0);
}

// Hands the chosen value to the item's setter, closes the editor and moves the focus to the row.
// The result 1 makes row_key redraw the row highlighted.
int sel_commit(ui_value_selector_t* s, std::uint32_t key) {
  ui_menu_item_t* it = s->item;
  const bool has_set = it != nullptr && it->set != nullptr;
  if (has_set && (it->flags & UI_ITEM_VALID)) {
    if (it->kind == UI_ITEM_LIST && it->entries != nullptr && it->index < it->count &&
        entries(it)[it->index].enabled != 0) {
      // A setter that answers -1 has refused the value, and the selector falls back to the first
      // entry.
      if (it->set(key, entries(it)[it->index].value) == -1) {
        it->index = 0;
        it->value = entries(it)[0].value;
        s->value.item.set_string(&s->value.item, entries(it)[0].string_id);
      }
    } else if (it->kind == UI_ITEM_RANGE) {
      it->set(key, it->value);
    }
  }
  sel_hide(&s->base, 1);
  move_focus(sel_row(s));
  return has_set ? 1 : 0;
}

// Binding again reads the item's value back through its getter, which discards the steps made
// since the selector opened.
int sel_cancel(ui_value_selector_t* s) {
  ui_value_selector_bind(s, s->item);
  sel_show_value(s);
  sel_hide(&s->base, 1);
  move_focus(sel_row(s));
  return 1;
}

int sel_key(ui_widget_t* w, std::uint32_t key) {
  if (!ui_widget_created(w)) return -1;
  ui_value_selector_t* s = as_sel(w);
  if (up_key(key)) return sel_up(s);
  if (down_key(key)) return sel_down(s);
  switch (key) {
    case UI_KEY_LEFT: return sel_cancel(s);
    // Reported as used, since row_key would otherwise take RIGHT as a request to open the selector
    // that is already open.
    case UI_KEY_RIGHT: return 0;
    case UI_KEY_OK: return sel_commit(s, key);
    default: return -1;
  }
}

// Reads s->res, which is why ui_value_selector_create sets it before constructing the widget.
int sel_init(ui_widget_t* w) {
  ui_value_selector_t* s = as_sel(w);
  const ui_menu_res_t* res = s->res;
  const int r = sel_row(s);
  if (ui_gobj_item_create(&s->frame, static_cast<int>(res->frame[r].index), nullptr) != 0 ||
      ui_gobj_label_create(&s->value, static_cast<int>(res->value[r].index), res->value[r].string_id, nullptr,
                           static_cast<int>(res->language)) != 0)
    return -1;
  return 0;
}

// ------------------------------------------------------------------ date and time

constexpr int kFirstYear = 2013, kLastYear = 2037;
// Label k uses object 473 + k and string 631 + k, whatever the row. The panels of the different
// rows therefore share the same eight label objects, and binding a panel moves them to its row.
constexpr int kPanelFirstObject = 473;
constexpr std::uint32_t kPanelFirstString = 631;
constexpr int kFieldLabel[5] = {4, 2, 0, 5, 7};  // day, month, year, hour, minute
// The first index is the layout chosen by ui_app_hooks.layout_flag, the second the label number.
// Only x is listed, as y comes from the row.
constexpr int kLabelX[2][8] = {{262, 174, 196, 240, 130, 382, 426, 448}, {137, 89, 101, 125, 65, 191, 215, 227}};

ui_datetime_panel_t* as_panel(ui_widget_t* w) { return reinterpret_cast<ui_datetime_panel_t*>(w); }
int panel_row(const ui_datetime_panel_t* p) { return static_cast<int>(p->base.id); }

// The Gregorian rule: 2000 and 2024 are leap years, 2100 is not.
bool leap(int y) { return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0); }
int month_days(int month, int year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Months count from 0. An unset month of -1 gets 31 days, so ui_dt_adjust can still wrap the day
  // and has no zero divisor.
  if (month < 0 || month > 11) return 31;
  return month == 1 && leap(year) ? 29 : kDays[month];
}

std::int32_t field_value(const ui_dt_state_t& st, int f) {
  switch (f) {
    case 0: return st.day;
    // The month is stored from 0 and displayed from 1, so a stored 11 appears as 12.
    case 1: return st.month + 1;
    case 2: return st.year;
    case 3: return st.hour;
    default: return st.minute;
  }
}

void panel_write(ui_datetime_panel_t* p, int f, long v) {
  ui_gobj_label_t& l = p->labels[kFieldLabel[f]];
  if (f == 2)
    l.format4(&l, v);
  else
    l.format2(&l, v);
}

// Reads the date and time again through the item's getter and rewrites the five fields, so edits
// not yet confirmed are lost.
void panel_refresh(ui_datetime_panel_t* p) {
  if (p->item != nullptr && p->item->get != nullptr) p->item->get(&p->dt, 0, 0);
  for (int f = 0; f < 5; ++f) panel_write(p, f, field_value(p->dt, f));
}

void panel_labels(ui_datetime_panel_t* p, bool show) {
  for (auto& l : p->labels) show ? l.item.show(&l.item) : l.item.hide(&l.item);
}

// Also shows the label, to make the new colour appear. Code that wants the field gone must hide it
// after this call.
void panel_field_colour(ui_datetime_panel_t* p, int f, bool highlight) {
  const ui_obj_res_t& v = p->res->value[panel_row(p)];
  ui_gobj_label_t& l = p->labels[kFieldLabel[f]];
  colour(&l.item, highlight ? v.first : v.second);
  l.item.show(&l.item);
}

// Redraws just the fields ui_dt_adjust reports, which can be two: changing the month or year may
// also pull the day back.
int panel_adjust(ui_datetime_panel_t* p, int delta) {
  const ui_dt_change_t c = ui_dt_adjust(p->field, &p->dt, delta);
  for (int k = 0; k < c.count; ++k) {
    panel_write(p, c.field[k], c.value[k]);
    ui_gobj_label_t& l = p->labels[kFieldLabel[c.field[k]]];
    l.item.show(&l.item);
  }
  return 0;
}

int panel_show(ui_widget_t* w, int arg) {
  if (!ui_widget_created(w)) return -1;
  ui_datetime_panel_t* p = as_panel(w);
  const ui_obj_res_t& fr = p->res->frame[panel_row(p)];
  p->title.set_bitmap(&p->title, fr.first);
  panel_field_colour(p, p->field, true);
  panel_refresh(p);
  // row_show passes 2 for a panel that is already open, so its title and labels need no further
  // show; row_activate passes -1 and brings them up.
  if (arg != 2) {
    p->title.show(&p->title);
    panel_labels(p, true);
  }
  return w->set_state(w, ~0u, UI_STATE_SHOWN);
}

int panel_hide(ui_widget_t* w, int arg) {
  if (!ui_widget_created(w)) return -1;
  ui_datetime_panel_t* p = as_panel(w);
  const ui_obj_res_t& fr = p->res->frame[panel_row(p)];
  p->title.set_bitmap(&p->title, fr.second);
  // Has to come before field is reset below, or the wrong label would lose its highlight, and
  // before the labels are hidden, since it shows the one it recolours.
  panel_field_colour(p, p->field, false);
  if (arg == 0) {
    panel_labels(p, false);
    p->title.hide(&p->title);
  } else {
    panel_refresh(p);
    panel_labels(p, true);
  }
  p->field = 0;
  return w->set_state(w, ~UI_STATE_SHOWN, 0);
}

int panel_confirm(ui_datetime_panel_t* p) {
  const bool has_set = p->item != nullptr && p->item->set != nullptr;
  // The setter receives the address of the panel's date and time as an integer, where the value
  // selector passes the value itself. It has to cast it back to a ui_dt_state_t pointer.
  if (has_set) p->item->set(p->item->label, reinterpret_cast<std::intptr_t>(&p->dt));
  panel_hide(&p->base, 0);
  move_focus(panel_row(p));
  return has_set ? 1 : 0;
}

// On the first field it returns -1 after removing the highlight. row_key then handles LEFT itself,
// and row_enter closes the panel and restores the row.
int panel_prev_field(ui_datetime_panel_t* p) {
  panel_field_colour(p, p->field, false);
  if (p->field == 0) return -1;
  --p->field;
  panel_field_colour(p, p->field, true);
  return 0;
}

int panel_next_field(ui_datetime_panel_t* p) {
  panel_field_colour(p, p->field, false);
  // Wraps from minute to day when RIGHT is pressed; OK does not get this far on the minute,
  // because panel_key confirms there.
  p->field = (p->field + 1) % 5;
  panel_field_colour(p, p->field, true);
  return 0;
}

int panel_key(ui_widget_t* w, std::uint32_t key) {
  // Asks for shown, not merely created, so a closed panel cannot have its date changed by a key.
  if (!ui_widget_shown(w)) return -1;
  ui_datetime_panel_t* p = as_panel(w);
  if (up_key(key)) return panel_adjust(p, 1);
  if (down_key(key)) return panel_adjust(p, -1);
  switch (key) {
    case UI_KEY_LEFT: return panel_prev_field(p);
    case UI_KEY_RIGHT: return panel_next_field(p);
    case UI_KEY_OK: return p->field == 4 ? panel_confirm(p) : panel_next_field(p);
    default: return -1;
  }
}

int panel_init(ui_widget_t* w) {
  ui_datetime_panel_t* p = as_panel(w);
  const int r = panel_row(p);
  if (ui_gobj_item_create(&p->title, static_cast<int>(p->res->frame[r].index), nullptr) != 0) return -1;
  for (int k = 0; k < 8; ++k)
    if (ui_gobj_label_create(&p->labels[k], kPanelFirstObject + k, kPanelFirstString + static_cast<std::uint32_t>(k),
                             nullptr, static_cast<int>(p->res->language)) != 0)
      return -1;
  return 0;
}

// ------------------------------------------------------------------ rows

ui_menu_row_t* as_row(ui_widget_t* w) { return reinterpret_cast<ui_menu_row_t*>(w); }

const ui_menu_res_t* row_res(const ui_menu_row_t* r) { return static_cast<const ui_menu_res_t*>(r->base.param); }

// Without the highlight the bar disappears but the label stays, in its normal colours. This is
// what makes a hidden row still readable in the menu.
void row_highlight(ui_menu_row_t* r, bool on) {
  const ui_menu_res_t* res = row_res(r);
  const int k = static_cast<int>(r->base.id);
  r->bar.set_bitmap(&r->bar, on ? res->bar[k].first : res->bar[k].second);
  colour(&r->label.item, on ? res->label[k].first : res->label[k].second);
  if (on) {
    r->bar.show(&r->bar);
    r->label.item.set_string(&r->label.item, r->label.string_id);  // redraws it
  } else {
    r->bar.hide(&r->bar);
    r->label.item.show(&r->label.item);
  }
}

// Takes the whole row off the screen, which the row's hide function does not do. The menu uses it
// when changing pages, and row_activate to make room for the editor.
void row_hide_parts(ui_menu_row_t* r) {
  r->bar.hide(&r->bar);
  r->label.item.hide(&r->label.item);
}

int row_show(ui_widget_t* w, int) {
  if (!ui_widget_created(w)) return -1;
  ui_menu_row_t* r = as_row(w);
  // The 2 tells a date-and-time panel that it is already on screen; the value selector ignores the
  // argument.
  if (ui_widget_shown(r->child)) r->child->show(r->child, 2);
  row_highlight(r, true);
  return w->set_state(w, ~0u, UI_STATE_SHOWN);
}

// Closes an open editor and removes the highlight, leaving the label visible. menu_fill_row relies
// on this to display a row it has just bound.
int row_hide(ui_widget_t* w, int) {
  if (!ui_widget_created(w)) return -1;
  ui_menu_row_t* r = as_row(w);
  if (ui_widget_shown(r->child)) r->child->hide(r->child, 0);
  row_highlight(r, false);
  return w->set_state(w, ~UI_STATE_SHOWN, 0);
}

// Attaches an item and picks the editor that fits its kind. Other kinds leave child null, so
// row_activate returns -1 for them unless they carry the exit label. A null item is refused and
// the old binding stays.
int row_bind(ui_menu_row_t* r, ui_menu_item_t* item) {
  if (!ui_widget_created(&r->base) || item == nullptr) return -1;
  r->item = item;
  r->child = nullptr;
  // Kept in the label because row_highlight sends this id again to redraw the text.
  r->label.string_id = item->label;
  r->label.item.set_string(&r->label.item, item->label);
  if ((item->kind == UI_ITEM_LIST || item->kind == UI_ITEM_RANGE) && ui_widget_created(&r->selector.base)) {
    r->child = &r->selector.base;
    ui_value_selector_bind(&r->selector, item);
  } else if (item->kind == UI_ITEM_DATETIME && ui_widget_created(&r->panel.base)) {
    r->child = &r->panel.base;
    ui_datetime_panel_bind(&r->panel, item);
  }
  return 0;
}

constexpr std::uint32_t kExitLabel = 276;
constexpr std::uint32_t kExitCommand = 0xfffe000fu;

int row_activate(ui_menu_row_t* r) {
  // The exit item is recognised by its label alone and needs no editor: it sends the message,
  // raises the application's flag if there is one, and counts the key as used.
  if (r->item != nullptr && r->item->label == kExitLabel) {
    hmi_send_msg(kExitCommand);
    if (ui_app_hooks.exit_flag != nullptr) *ui_app_hooks.exit_flag = 1;
    return 0;
  }
  if (r->child == nullptr) return -1;
  row_hide_parts(r);
  move_focus(static_cast<int>(r->base.id));
  r->child->show(r->child, -1);
  row_hide_parts(r);
  return 0;
}

// Handles LEFT on the row. An open editor is bound again to drop its edits and then closed, with 0
// returned. With none open the result is -1, which lets menu_key go on to close the menu.
int row_enter(ui_menu_row_t* r) {
  int result = -1;
  if (ui_widget_shown(r->child)) {
    if (r->child == &r->selector.base)
      ui_value_selector_bind(&r->selector, r->item);
    else
      ui_datetime_panel_bind(&r->panel, r->item);
    r->child->hide(r->child, 0);
    move_focus(static_cast<int>(r->base.id));
    result = 0;
  }
  row_show(&r->base, 1);
  return result;
}

// An open editor gets the key first: 0 ends the handling, 1 means it has closed and the row is
// drawn highlighted again. Otherwise LEFT goes back and RIGHT or OK opens the item.
int row_key(ui_widget_t* w, std::uint32_t key) {
  if (!ui_widget_created(w)) return -1;
  ui_menu_row_t* r = as_row(w);
  if (ui_widget_shown(r->child)) {
    const int c = r->child->on_key(r->child, key);
    if (c == 0) return 0;
    if (c == 1) {
      row_show(w, 1);
      return 0;
    }
  }
  switch (key) {
    case UI_KEY_LEFT: return row_enter(r);
    case UI_KEY_RIGHT:
    case UI_KEY_OK: return row_activate(r);
    default: return -1;
  }
}

int row_init(ui_widget_t* w) {
  ui_menu_row_t* r = as_row(w);
  const ui_menu_res_t* res = row_res(r);
  const int k = static_cast<int>(r->base.id);
  // Both editors are built for each row, whatever item it will hold, because paging through the
  // list can later bind an item of another kind to the same row.
  if (ui_gobj_bitmap_create(&r->bar, static_cast<int>(res->bar[k].index), nullptr) != 0 ||
      ui_gobj_label_create(&r->label, static_cast<int>(res->label[k].index), res->label[k].string_id, nullptr,
                           static_cast<int>(res->language)) != 0 ||
      ui_value_selector_create(&r->selector, k, res) != 0 || ui_datetime_panel_create(&r->panel, k, res) != 0)
    return -1;
  place(&r->bar, res->bar[k]);
  place(&r->label.item, res->label[k]);
  return 0;
}

int row_create(ui_menu_row_t* r, int k, const ui_menu_res_t* res) {
  // The range check guards the per-row resource arrays, which row_init and the editors index with
  // k.
  if (r == nullptr || res == nullptr || k < 0 || k > 3) return -1;
  *r = ui_menu_row_t{};
  return ui_widget_construct(&r->base, static_cast<std::uint32_t>(k), res, row_init, row_key, row_show, row_hide);
}

// ------------------------------------------------------------------ menu

ui_menu_widget_t* as_menu(ui_widget_t* w) { return reinterpret_cast<ui_menu_widget_t*>(w); }
const ui_menu_res_t* menu_res(const ui_menu_widget_t* m) { return static_cast<const ui_menu_res_t*>(m->base.param); }

// Returns null outside the list, which row_bind refuses.
ui_menu_item_t* menu_item(const ui_menu_widget_t* m, int i) {
  return i >= 0 && i < m->count && i < UI_MENU_MAX_ITEMS ? m->list->items[i] : nullptr;
}

// Binds item i into row k and shows it un-highlighted; -2 for a row that
// was never built.
int menu_fill_row(ui_menu_widget_t* m, int k, int i) {
  ui_menu_row_t& row = m->rows[k];
  if (!ui_widget_created(&row.base)) return -2;
  row_bind(&row, menu_item(m, i));
  return row.base.hide(&row.base, 0);
}

int menu_unhighlight(ui_menu_widget_t* m, int k) {
  ui_menu_row_t& row = m->rows[k];
  if (!ui_widget_created(&row.base)) return -2;
  return row.base.hide(&row.base, 0);
}

int menu_highlight(ui_menu_widget_t* m, int k) {
  ui_menu_row_t& row = m->rows[k];
  if (!ui_widget_created(&row.base)) return -2;
  return row.base.show(&row.base, 1);
}

void scroll(const ui_menu_widget_t* m) {
  if (ui_app_hooks.scroll_update != nullptr) ui_app_hooks.scroll_update(m->index, m->count);
}

// Opens the menu at item start, or at the first item when start is out of range, and keeps row
// equal to index % 4 from then on.
int menu_show(ui_widget_t* w, int start) {
  if (!ui_widget_created(w)) return -1;
  ui_menu_widget_t* m = as_menu(w);
  const int n = m->count;
  m->title.show(&m->title);
  m->text.item.set_string(&m->text.item, m->list->title_string);
  m->text.item.show(&m->text.item);
  m->third.set_bitmap(&m->third, m->list->bitmap);
  m->third.show(&m->third);
  // Cleared before filling, because a short last page would leave old rows visible below it.
  for (auto& r : m->rows)
    if (ui_widget_created(&r.base)) row_hide_parts(&r);
  const int s = start >= 0 && start < n ? start : 0;
  m->index = s;
  m->row = s % 4;
  const int page = s / 4 * 4;
  // With ten items and start 9, page is 8 and two rows are filled, with row 1 highlighted; with
  // start 6, page is 4 and all four are filled.
  const int rows = std::min(4, n - page);
  for (int k = 0; k < rows; ++k)
    if (menu_fill_row(m, k, page + k) == -2) return -2;
  if (n > 0) menu_highlight(m, m->row);
  return w->set_state(w, ~0u, UI_STATE_SHOWN);
}

int menu_hide(ui_widget_t* w, int) {
  if (!ui_widget_created(w)) return -1;
  ui_menu_widget_t* m = as_menu(w);
  // Goes through the row's own hide so that an open editor closes with it, and must run before row
  // is reset. The label this leaves visible is removed by the loop below.
  if (ui_widget_created(&m->rows[m->row].base)) m->rows[m->row].base.hide(&m->rows[m->row].base, 0);
  m->title.hide(&m->title);
  m->text.item.hide(&m->text.item);
  m->third.hide(&m->third);
  for (auto& r : m->rows)
    if (ui_widget_created(&r.base)) row_hide_parts(&r);
  m->row = 0;
  m->index = 0;
  return w->set_state(w, ~UI_STATE_SHOWN, 0);
}

constexpr int kMenuBackground = 18;

// The highlighted row sees each key first, so while an editor is open UP and DOWN change its
// value. The menu moves or closes only on keys the row did not use.
int menu_key(ui_widget_t* w, std::uint32_t key) {
  if (!ui_widget_created(w)) return -1;
  ui_menu_widget_t* m = as_menu(w);
  ui_menu_row_t& row = m->rows[m->row];
  if (ui_widget_created(&row.base)) {
    const int c = row.base.on_key(&row.base, key);
    if (c == 0) return 0;
    if (c == 1) {
      row.base.show(&row.base, 1);
      return 0;
    }
  }
  if (up_key(key)) return ui_menu_previous(m);
  if (down_key(key)) return ui_menu_next(m);
  if (key == UI_KEY_LEFT || key == UI_KEY_MENU) return ui_menu_close(m);
  return -1;
}

int menu_init(ui_widget_t* w) {
  ui_menu_widget_t* m = as_menu(w);
  const ui_menu_res_t* res = menu_res(m);
  // The widget is constructed with id 0 and takes its real id from the resource here.
  m->base.id = res->menu_id;
  m->language = static_cast<std::int32_t>(res->language);
  // Limits the count to the size the item array is indexed to, even if the list claims more. It
  // needs m->list, which ui_menu_widget_create sets before constructing.
  m->count = static_cast<std::int32_t>(std::min<std::uint32_t>(m->list->count, UI_MENU_MAX_ITEMS));
  m->row = 0;
  m->index = 0;
  if (ui_gobj_item_create(&m->title, static_cast<int>(res->title.index), nullptr) != 0 ||
      ui_gobj_label_create(&m->text, static_cast<int>(res->text.index), res->text.string_id, nullptr,
                           m->language) != 0 ||
      ui_gobj_item_create(&m->third, static_cast<int>(res->third.index), nullptr) != 0)
    return -1;
  place(&m->title, res->title);
  place(&m->text.item, res->text);
  colour(&m->text.item, res->text.second);
  place(&m->third, res->third);
  // A list with fewer than four items gets only that many rows; the others stay uncreated, which
  // the row helpers report as -2.
  for (int k = 0; k < std::min(m->count, 4); ++k)
    if (row_create(&m->rows[k], k, res) != 0) return -1;
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ public

int ui_value_selector_create(ui_value_selector_t* s, int row, const ui_menu_res_t* res) {
  if (s == nullptr || res == nullptr || row < 0 || row > 3) return -1;
  *s = ui_value_selector_t{};
  s->res = res;
  return ui_widget_construct(&s->base, static_cast<std::uint32_t>(row), res, sel_init, sel_key, sel_show, sel_hide);
}

// Attaches an item and reads its present value. The item becomes valid only if that value is among
// its entries or inside its range, and an item that is not valid is neither displayed nor stepped
// nor passed to its setter.
int ui_value_selector_bind(ui_value_selector_t* s, ui_menu_item_t* it) {
  if (!ui_widget_created(s == nullptr ? nullptr : &s->base) || it == nullptr) return -1;
  s->item = it;
  if (it->get == nullptr) {
    it->flags &= ~UI_ITEM_VALID;
    return 0;
  }
  std::int32_t v = 0;
  it->get(&v, 0, 0);
  it->value = v;
  it->flags &= ~UI_ITEM_VALID;
  if (it->entries == nullptr) return 0;
  if (it->kind == UI_ITEM_LIST) {
    for (std::uint32_t i = 0; i < it->count; ++i)
      if (entries(it)[i].value == v) {
        // The first matching entry wins when values repeat. With no match the index keeps what it
        // held before.
        it->index = i;
        it->flags |= UI_ITEM_VALID;
        break;
      }
  } else if (it->kind == UI_ITEM_RANGE) {
    if (range(it)->minimum <= v && v <= range(it)->maximum) it->flags |= UI_ITEM_VALID;
  }
  return 0;
}

// Changes one field by delta, wrapping within its limits, and returns the fields that now read
// differently, with values ready to display. A field of -1 is unset and stays so.
ui_dt_change_t ui_dt_adjust(int field, ui_dt_state_t* st, int delta) {
  ui_dt_change_t c{};
  if (st == nullptr) return c;
  // An edited time starts at a whole minute, whichever field was changed.
  st->second = 0;
  const auto changed = [&c](int f, std::int32_t v) {
    c.field[c.count] = f;
    c.value[c.count] = v;
    ++c.count;
  };
  switch (field) {
    case 0:
      if (st->day != -1) {
        const int days = month_days(st->month, st->year);
        // Works from 0 and adds 1 back: in a 31-day month, 31 plus 1 gives (31 - 1 + 1 + 31) % 31
        // + 1 = 1, and 1 minus 1 gives 31. The second modulo handles a delta more negative than
        // one month's length.
        st->day = ((st->day - 1 + delta + days) % days + days) % days + 1;
        changed(0, st->day);
      }
      break;
    case 1:
      if (st->month != -1) {
        st->month = ((st->month + delta + 12) % 12 + 12) % 12;
        changed(1, st->month + 1);
        const int days = month_days(st->month, st->year);
        // Moving from 31 January to February pulls the day back to 28, or 29 in a leap year, and
        // reports it as a second change. An unset day of -1 cannot pass this test.
        if (st->day > days) {
          st->day = days;
          changed(0, st->day);
        }
      }
      break;
    case 2:
      if (st->year != -1) {
        st->year = ((st->year + delta + 9999) % 9999 + 9999) % 9999;
        // The clock holds nothing past 2038-01-19: the last whole year is 2037.
        if (st->year < kFirstYear) st->year = kLastYear;
        // Together with the test above this makes the range circular: 2037 plus 1 becomes 2013,
        // and 2013 minus 1 becomes 2037.
        if (st->year > kLastYear) st->year = kFirstYear;
        changed(2, st->year);
        const int days = month_days(st->month, st->year);  // 29 February of a leap year
        if (st->day > days) {
          st->day = days;
          changed(0, st->day);
        }
      }
      break;
    case 3:
      if (st->hour != -1) {
        st->hour = ((st->hour + delta + 24) % 24 + 24) % 24;
        changed(3, st->hour);
      }
      break;
    case 4:
      if (st->minute != -1) {
        st->minute = ((st->minute + delta + 60) % 60 + 60) % 60;
        changed(4, st->minute);
      }
      break;
    default: break;
  }
  return c;
}

// The row becomes the widget id, and res is stored before construction because panel_init reads
// its object numbers from it.
int ui_datetime_panel_create(ui_datetime_panel_t* p, int row, const ui_menu_res_t* res) {
  if (p == nullptr || res == nullptr || row < 0 || row > 3) return -1;
  *p = ui_datetime_panel_t{};
  p->res = res;
  return ui_widget_construct(&p->base, static_cast<std::uint32_t>(row), res, panel_init, panel_key, panel_show,
                             panel_hide);
}

// Attaches an item, loads its date and time and puts the shared labels on this panel's row. The
// getter writes a whole ui_dt_state_t here, but a 32-bit integer for the value selector, so an
// item's kind must match its getter.
int ui_datetime_panel_bind(ui_datetime_panel_t* p, ui_menu_item_t* it) {
  if (p == nullptr || !ui_widget_created(&p->base) || it == nullptr) return -1;
  p->item = it;
  if (it->get == nullptr) {
    it->flags &= ~UI_ITEM_VALID;
    return 0;
  }
  it->get(&p->dt, 0, 0);
  const int flag = ui_app_hooks.layout_flag == 1 ? 1 : 0;
  const int y = p->res->value[panel_row(p)].y;
  for (int k = 0; k < 8; ++k) p->labels[k].item.move(&p->labels[k].item, kLabelX[flag][k], y);
  it->flags |= UI_ITEM_VALID;
  return 0;
}

int ui_menu_widget_create(ui_menu_widget_t* m, const ui_menu_res_t* res, const ui_menu_list_t* list) {
  if (m == nullptr || res == nullptr || list == nullptr) return -1;
  *m = ui_menu_widget_t{};
  m->list = list;
  return ui_widget_construct(&m->base, 0, res, menu_init, menu_key, menu_show, menu_hide);
}

// Raises the count by one up to 30. The marker is only tested for null, and nothing is redrawn or
// bound until the menu is next shown or moved.
int ui_menu_count_increment(ui_menu_widget_t* m, const void* marker) {
  if (m == nullptr || !ui_widget_created(&m->base) || marker == nullptr || m->count > 29) return -1;
  ++m->count;
  return 0;
}

// Moves down one item, wrapping from the last to the first. Inside a page only the highlight
// moves; crossing to another page hides the old rows and binds the new ones.
int ui_menu_next(ui_menu_widget_t* m) {
  if (m == nullptr || !ui_widget_created(&m->base) || m->count <= 0) return -1;
  const int n = m->count;
  // References into the menu, so the changes below update its row and index directly.
  int& r = m->row;
  int& i = m->index;
  if (r != 3 && i != n - 1) {
    if (menu_unhighlight(m, r) == -2) return -2;
    ++r;
    ++i;
  } else {
    const int next = i + 1 >= n ? 0 : i + 1;
    if (menu_unhighlight(m, r) == -2) return -2;
    // A list that fits on one page wraps without rebinding. With six items, going on from index 5
    // gives next 0 on another page: rows 0 and 1 are hidden, then rows 0 to 3 get items 0 to 3.
    if (next / 4 != i / 4) {
      for (int k = 0; k <= r; ++k) row_hide_parts(&m->rows[k]);
      for (int k = 0; k < 4 && next + k < n; ++k)
        if (menu_fill_row(m, k, next + k) == -2) return -2;
    }
    r = 0;
    i = next;
  }
  if (menu_highlight(m, r) == -2) return -2;
  scroll(m);
  return 0;
}

// Moves up one item, wrapping from the first to the last, and rebinds the rows only when the page
// changes.
int ui_menu_previous(ui_menu_widget_t* m) {
  if (m == nullptr || !ui_widget_created(&m->base) || m->count <= 0) return -1;
  const int n = m->count;
  int& r = m->row;
  int& i = m->index;
  if (r != 0 && i != 0) {
    if (menu_unhighlight(m, r) == -2) return -2;
    --r;
    --i;
  } else {
    const int prev = i == 0 ? n - 1 : i - 1;
    if (menu_unhighlight(m, r) == -2) return -2;
    if (prev / 4 != i / 4) {
      // Here i is the first item of its page, so i + k < n visits just the rows that page uses. It
      // must run before i is changed.
      for (int k = 0; k < 4 && i + k < n; ++k) row_hide_parts(&m->rows[k]);
      i = prev;
      r = prev % 4;
      // Fills upward from the new last row: with ten items, going back from 0 gives prev 9 and r
      // 1, so row 1 gets item 9 and row 0 gets item 8.
      for (int u = 0; u <= r; ++u)
        if (menu_fill_row(m, r - u, prev - u) == -2) return -2;
    } else {
      i = prev;
      r = prev % 4;
    }
  }
  if (menu_highlight(m, r) == -2) return -2;
  scroll(m);
  return 0;
}

// Returns 1 if the menu was showing and 0 if it was already hidden; menu_key passes this on to its
// caller.
int ui_menu_close(ui_menu_widget_t* m) {
  if (m == nullptr || !ui_widget_created(&m->base)) return -1;
  int result = 0;
  if (ui_widget_shown(&m->base)) {
    m->base.hide(&m->base, 0);
    result = 1;
  }
  // The background is not one of the menu's own items, so menu_hide leaves it alone and it is
  // hidden here by number, even when the menu was not showing.
  AMP_gobj_hide(kMenuBackground);
  return result;
}
