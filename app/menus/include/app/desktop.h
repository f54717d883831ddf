// The desktop (56): a settings overlay over a camera application that shows
// the setup items of its pages through the menu widgets. The normal desktop
// offers the video and the setup page on a page list; a shortcut opens one
// page directly. The card's menu files shape the pages once per power-on.
#pragma once

#include "app/app.h"
#include "gui/widgets.h"
#include "kernel/itron.h"

#define APP_ID_DESKTOP 56u

// Flag bits of the desktop's record.
#define DESKTOP_FLAG_FILES 0x02u
#define DESKTOP_FLAG_POPUP 0x40u
#define DESKTOP_FLAG_FORMATTING 0x80u

extern app_info_t app_desktop;

INT desktop_normal_init(void);
INT desktop_app_stop(void);
INT desktop_app_on_message(UW msg);

// The next start opens the page of `menu_index` (1 photo, 2 video, 3 setup,
// 4 effect) by itself; 0 the normal desktop.
void desktop_shortcut_set(UW desktop_id, UW menu_index);

// What the tests read: the page shown (its list), the item selected, the
// item index kept for the next start.
typedef struct desktop_view {
  const ui_menu_list_t* list;  // nullptr: the page list is up, or nothing
  INT index;
  INT kept_index;
} desktop_view_t;
desktop_view_t desktop_view(void);
// Power-on state: the menu files not read, no shortcut, no kept index.
void desktop_reset(void);
