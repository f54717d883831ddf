// The settings files on the card: the menu files d:\sys\mvideo.ini,
// mphoto.ini, msetup.ini and mefffect.ini, which decide the items the
// desktop's pages offer and which of their choices are enabled, and
// D:\sys\default.ini, which the DEFAULT SETTING item applies to the
// preference record.
#pragma once

#include <cstddef>

#include "app/pref.h"
#include "gui/widgets.h"
#include "kernel/itron.h"

// One key of a menu file: the characters compared (the key's length), the
// integers read after it, the item in the page's full list it decides (by
// its index there; -1 for a key read and ignored) and the sums S of a line
// for which the line's enabled flags apply.
typedef struct menu_file_key {
  const char* key;
  UB compare_len;
  UB values;
  INT item;
  UB s_min, s_max;
} menu_file_key_t;

// A page the menu files shape: its list (rebuilt from the shown items), its
// capacity and its full default list in table order.
typedef struct menu_file_page {
  const char16_t* path;
  const menu_file_key_t* keys;
  UW key_count;
  ui_menu_list_t* list;
  UW capacity;
  ui_menu_item_t* const* full;
  UW full_count;
} menu_file_page_t;

// The four pages in file order: video, photo, setup, effect.
#define MENU_FILE_PAGES 4u

// The page lists the desktop shows; their items are bound by the owner of
// the setup items (desktop_bind_page) before the desktop first starts.
extern ui_menu_list_t desktop_page_list[MENU_FILE_PAGES];
// Binds the full list of a page (in the order of its file's key table); -1
// for a page past the four or a list longer than the page's capacity.
INT desktop_bind_page(UW page, ui_menu_item_t* const* items, UW count);
// The page records the loader works on (tests).
const menu_file_page_t* desktop_menu_file_page(UW page);

// A whole settings file read into a pool block of size + 1 bytes, the data
// followed by its terminator; the bytes read, -1 for a missing or empty file
// (nothing to free then), or the negative read result. Free with
// app_pool_free.
INT settings_file_read(const char16_t* path, char** out);

// Applies the text of one menu file to its page; 0.
INT menu_file_apply(const char* text, const menu_file_page_t* page);
// Reads the four menu files and applies those present; 0.
INT load_desktop_setting(void);

// Applies D:\sys\default.ini to the record: 0 when done, -1 for a missing
// or empty file, or the negative read result.
INT app_load_default_ini(pref_record_t* r);
// The same from a text (tests and the loader).
INT app_default_ini_apply(const char* text, pref_record_t* r);

// DEFAULT SETTING's YES: the settings file applied (the device ID and P/N
// kept), `default_reset` 0 when it was, 1 when not (the whole record then
// goes back to its defaults at the next start), the record saved and
// 0xfffe0f15 posted. The loader's result, printed after `label` (the
// setup item prints it bare, the menu's item after "default_set:").
INT app_default_setting_apply(const char* label);
