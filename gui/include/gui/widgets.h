// UI widgets: settings menus, value selectors, a date-and-time panel, a
// carousel and a focus group over GUI objects of the current layout. They
// run in the Host Control Manager task, take user commands (0xfffeXXXX) and
// only show, hide, move, resize, recolour and re-text objects.
#pragma once

#include <cstdint>

// Key codes as the widgets read them.
constexpr std::uint32_t UI_KEY_UP = 0xfffe0000u;
constexpr std::uint32_t UI_KEY_DOWN = 0xfffe0001u;
constexpr std::uint32_t UI_KEY_LEFT = 0xfffe0002u;
constexpr std::uint32_t UI_KEY_RIGHT = 0xfffe0003u;
constexpr std::uint32_t UI_KEY_UP2 = 0xfffe0008u;
constexpr std::uint32_t UI_KEY_DOWN2 = 0xfffe0009u;
constexpr std::uint32_t UI_KEY_MENU = 0xfffe0010u;
constexpr std::uint32_t UI_KEY_OK = 0xfffe0011u;

constexpr std::uint32_t UI_STATE_CREATED = 1;
constexpr std::uint32_t UI_STATE_SHOWN = 2;

// What the application lends the widgets: its focus animation, its scroll
// bar, its GUI-layout flag and the status flag set when the menu's exit row
// is activated. Null hooks are skipped.
typedef struct ui_app_hooks {
  void (*move_focus)(int row_or_menu);
  void (*scroll_update)(int index, int count);
  std::int32_t layout_flag;
  std::uint8_t* exit_flag;
} ui_app_hooks_t;
extern ui_app_hooks_t ui_app_hooks;

// ------------------------------------------------------------------ base

struct ui_widget;
typedef int (*ui_init_fn)(ui_widget*);
typedef int (*ui_key_fn)(ui_widget*, std::uint32_t key);
typedef int (*ui_set_state_fn)(ui_widget*, std::uint32_t and_mask, std::uint32_t or_mask);
typedef int (*ui_get_state_fn)(ui_widget*);
typedef int (*ui_show_fn)(ui_widget*, int arg);

typedef struct ui_widget {
  std::uint32_t id;
  std::uint32_t state;  // bit 0 created, bit 1 shown
  const void* param;
  ui_init_fn init;
  ui_key_fn on_key;
  ui_set_state_fn set_state;
  ui_get_state_fn get_state;
  ui_show_fn show;
  ui_show_fn hide;
} ui_widget_t;

int ui_widget_init(ui_widget_t* w, std::uint32_t id, const void* param);
// Installs the common state operations and the given ones, runs init and
// marks the widget created (the caller has cleared the record).
int ui_widget_construct(ui_widget_t* w, std::uint32_t id, const void* param, ui_init_fn init, ui_key_fn key,
                        ui_show_fn show, ui_show_fn hide);
int ui_widget_set_state(ui_widget_t* w, std::uint32_t and_mask, std::uint32_t or_mask);
int ui_widget_get_state(ui_widget_t* w);
bool ui_widget_created(const ui_widget_t* w);
bool ui_widget_shown(const ui_widget_t* w);

// ------------------------------------------------------------------ GUI items

typedef struct ui_gobj_item {
  std::int32_t index;
  std::uint32_t state;  // bit 0 created
  std::uint32_t setup_words[6];
  int (*setup)(ui_gobj_item*, const std::uint32_t* words);
  int (*show)(ui_gobj_item*);
  int (*hide)(ui_gobj_item*);
  int (*get_state)(ui_gobj_item*);
  int (*move)(ui_gobj_item*, int x, int y);
  int (*set_string)(ui_gobj_item*, std::uint32_t string_id);
  int (*update_text)(ui_gobj_item*, const char16_t* text);
  int (*set_bitmap)(ui_gobj_item*, std::uint32_t bitmap_id);
  int (*set_color)(ui_gobj_item*, int a, int b);
  int (*resize)(ui_gobj_item*, int w, int h);
} ui_gobj_item_t;

int ui_gobj_item_create(ui_gobj_item_t* item, int index, const std::uint32_t* setup);
int ui_gobj_bitmap_create(ui_gobj_item_t* item, int index, const std::uint32_t* setup);

typedef struct ui_gobj_label {
  ui_gobj_item_t item;
  std::uint32_t string_id;
  int (*table_hook)(ui_gobj_label*);
  int (*format2)(ui_gobj_label*, long value);
  int (*format4)(ui_gobj_label*, long value);
  std::int32_t language;
} ui_gobj_label_t;

int ui_gobj_label_create(ui_gobj_label_t* label, int index, std::uint32_t string_id, const std::uint32_t* setup,
                         int language);

// ------------------------------------------------------------------ resources

// Placement of one GUI object in a widget resource.
typedef struct ui_obj_res {
  std::uint32_t index;
  std::uint32_t string_id;
  std::uint16_t first, second;
  std::uint16_t x, y, w, h;
} ui_obj_res_t;

typedef struct ui_dt_state {
  std::int32_t second, minute, hour, day, month, year;  // day 1-31, month 0-11
} ui_dt_state_t;

constexpr std::uint32_t UI_ITEM_LIST = 1;
constexpr std::uint32_t UI_ITEM_RANGE = 2;
constexpr std::uint32_t UI_ITEM_DATETIME = 3;
constexpr std::uint32_t UI_ITEM_VALID = 1;

typedef struct ui_list_entry {
  std::int32_t value;
  std::uint32_t string_id;
  std::uint32_t enabled;
} ui_list_entry_t;

typedef struct ui_range {
  std::int32_t minimum;
  std::uint32_t string_id;  // shown at the minimum
  std::uint32_t unused;
  std::int32_t maximum;
} ui_range_t;

// get(out, 0, 0): the current value (std::int32_t*) or date (ui_dt_state_t*).
// set(key, value): the new value, or the address of a ui_dt_state_t; -1 refuses.
typedef struct ui_menu_item {
  std::uint32_t label;
  std::uint32_t flags;  // bit 0 value valid
  std::uint32_t kind;
  std::int32_t value;
  std::uint32_t index;
  std::uint32_t count;
  const void* entries;  // ui_list_entry_t[count] or one ui_range_t
  int (*get)(void* out, int, int);
  int (*set)(std::uint32_t key, std::intptr_t value);
} ui_menu_item_t;

constexpr int UI_MENU_MAX_ITEMS = 30;

typedef struct ui_menu_list {
  std::uint32_t title_string;
  std::uint32_t bitmap;
  std::uint32_t count;
  ui_menu_item_t* items[UI_MENU_MAX_ITEMS];
} ui_menu_list_t;

typedef struct ui_menu_res {
  std::uint32_t menu_id;
  std::uint32_t language;
  ui_obj_res_t title, text, third;
  ui_obj_res_t bar[4];    // first/second: highlight/normal bitmaps
  ui_obj_res_t label[4];  // highlight/normal colour pairs
  ui_obj_res_t frame[4];  // highlight/normal frame bitmaps
  ui_obj_res_t value[4];  // highlight/normal colour pairs
} ui_menu_res_t;

// ------------------------------------------------------------------ children

typedef struct ui_value_selector {
  ui_widget_t base;
  const ui_menu_res_t* res;
  ui_menu_item_t* item;
  ui_gobj_item_t frame;
  ui_gobj_label_t value;
} ui_value_selector_t;

int ui_value_selector_create(ui_value_selector_t* s, int row, const ui_menu_res_t* res);
int ui_value_selector_bind(ui_value_selector_t* s, ui_menu_item_t* item);

// Changed fields of one adjustment: count 0-2, then {field, value} pairs.
typedef struct ui_dt_change {
  std::int32_t count;
  std::int32_t field[2];
  std::int32_t value[2];
} ui_dt_change_t;

typedef struct ui_datetime_panel {
  ui_widget_t base;
  std::int32_t field;  // 0 day, 1 month, 2 year, 3 hour, 4 minute
  ui_gobj_item_t title;
  ui_gobj_label_t labels[8];
  ui_dt_state_t dt;
  const ui_menu_res_t* res;
  ui_menu_item_t* item;
} ui_datetime_panel_t;

int ui_datetime_panel_create(ui_datetime_panel_t* p, int row, const ui_menu_res_t* res);
int ui_datetime_panel_bind(ui_datetime_panel_t* p, ui_menu_item_t* item);
// The adjustment of field f by delta on st (a stored -1 is left alone).
ui_dt_change_t ui_dt_adjust(int field, ui_dt_state_t* st, int delta);

typedef struct ui_menu_row {
  ui_widget_t base;  // id: row index
  ui_gobj_item_t bar;
  ui_gobj_label_t label;
  ui_value_selector_t selector;
  ui_datetime_panel_t panel;
  ui_widget_t* child;
  ui_menu_item_t* item;
} ui_menu_row_t;

typedef struct ui_menu_widget {
  ui_widget_t base;
  const ui_menu_list_t* list;
  std::int32_t language;
  std::int32_t count;
  std::int32_t row;    // highlighted row 0-3
  std::int32_t index;  // current item
  ui_gobj_item_t title;
  ui_gobj_label_t text;
  ui_gobj_item_t third;
  ui_menu_row_t rows[4];
} ui_menu_widget_t;

int ui_menu_widget_create(ui_menu_widget_t* m, const ui_menu_res_t* res, const ui_menu_list_t* list);
int ui_menu_next(ui_menu_widget_t* m);
int ui_menu_previous(ui_menu_widget_t* m);
int ui_menu_close(ui_menu_widget_t* m);
// Adds one to the item count (at most 30); -1 for a null marker or a full menu.
int ui_menu_count_increment(ui_menu_widget_t* m, const void* marker);

// ------------------------------------------------------------------ carousel

typedef struct ui_carousel_value {
  std::uint32_t string_id;
  std::uint32_t highlight_bitmap;
  std::uint32_t normal_bitmap;
  ui_widget_t* widget;
  std::uint32_t unused;
} ui_carousel_value_t;

constexpr int UI_CAROUSEL_MAX = 16;

typedef struct ui_carousel_res {
  std::uint32_t id;
  std::uint32_t language;
  ui_obj_res_t item, label, slot[2];
  std::uint32_t count;
  std::uint32_t unused;
  ui_carousel_value_t values[UI_CAROUSEL_MAX];
} ui_carousel_res_t;

typedef struct ui_carousel {
  ui_widget_t base;
  std::int32_t language;
  std::int32_t count;
  std::int32_t slot;
  std::int32_t index;
  ui_gobj_label_t label;
  ui_gobj_item_t item;
  ui_gobj_item_t images[2];
} ui_carousel_t;

int ui_carousel_create(ui_carousel_t* c, const ui_carousel_res_t* res);
int ui_carousel_next(ui_carousel_t* c);
int ui_carousel_previous(ui_carousel_t* c);

// ------------------------------------------------------------------ focus group

constexpr int UI_GROUP_MAX = 6;

typedef struct ui_item_widget {
  ui_widget_t base;
  std::uint8_t count;
  std::uint8_t focused;  // 0xff none
  ui_widget_t* children[UI_GROUP_MAX];
} ui_item_widget_t;

int ui_item_widget_create(ui_item_widget_t* g, std::uint32_t owner);
int ui_item_widget_add(ui_item_widget_t* g, ui_widget_t* child);
// The created child with that id gets the focus; -1 for none.
int ui_item_widget_focus(ui_item_widget_t* g, int child_id);
int ui_item_widget_leave(ui_item_widget_t* g);

// ------------------------------------------------------------------ icon

int ui_icon_widget_create(ui_widget_t* w, std::uint32_t id, ui_gobj_item_t* item);
