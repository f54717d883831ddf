// The menu tests run in the firmware booted without applications: the menu
// (3) and its pages in the application table over a recording parent that
// records what reaches it, the OSD read back as the graphics class gets it,
// the sensor's own mode tables loaded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "app/menus.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "sys/extdev.h"
#include "ui_fixture.h"

namespace menu_test {

inline std::vector<UW>& parent_got() {
  static std::vector<UW> v;
  return v;
}
inline INT parent_on_message(UW msg) {
  parent_got().push_back(msg);
  return 0;
}
inline INT parent_start() { return 0; }
inline INT parent_stop() { return 0; }

// The photo application's slot holds a parent that records its messages; the
// menu is opened on it through the framework's request.
struct Menu {
  app_info_t parent{20, 1, 0, 0, 0, APP_FLAG_STARTED | APP_FLAG_READY, 0, parent_on_message, app_request,
                    parent_start, parent_stop};
  ui::TableGuard table{{&parent, &app_menu}, 20};
  explicit Menu(bool open = true) {
    parent_got().clear();
    app_root.child = 20;
    parent.parent = 0;
    sensor_dev_board_init();
    sensor_dev_init_modes();
    for (menu_page_t& p : menu_pages) p.prepared = 0;
    menu_state = menu_state_t{};
    menu_popup_word = 0;
    app_menu.flags = 0;
    sys_status.menu_page = 0;
    sys_status.sensor_mode = 1;
    sys_status.sensor_jack = 1;
    if (open) app_request(3);
  }
  ~Menu() {
    if (app_cur_id != 20) app_request(20);
    popup_hide_all();
    app_root.child = 0;
  }
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;
};

// One command to the current application, as the main loop hands it over
// (remapped for the current application first).
inline INT key(UW cmd) {
  const UW m = app_remap_user_cmd(app_cur_id, cmd);
  app_info_t* a = app_lookup(app_cur_id);
  return a && a->on_message ? a->on_message(m) : -1;
}
inline void keys(UW cmd, int n) {
  for (int i = 0; i < n; ++i) key(cmd);
}

inline std::string text_of_string(long id) {
  auto t = ui::osd().text.find(id);
  if (t == ui::osd().text.end()) return "";
  return std::string(t->second.begin(), t->second.end());
}
// The string id bound to a GUI object (-1 none).
inline long string_of(long obj) {
  auto it = ui::osd().string_of.find(obj);
  return it == ui::osd().string_of.end() ? -1 : it->second;
}

constexpr UW kUp = 0xfffe0000u, kDown = 0xfffe0001u, kLeft = 0xfffe0002u, kRight = 0xfffe0003u,
             kOk = 0xfffe0011u, kMode = 0xfffe000fu, kMenuKey = 0xfffe0010u;

// The value object and colour of the row the cursor is on.
inline long value_obj() { return 0xdd + static_cast<long>(menu_pages[sys_status.menu_page & 1u].row); }

}  // namespace menu_test
