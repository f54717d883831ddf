// What the applications lend the UI widgets: the focus marker's animation,
// the menu's scroll mark and the GUI-layout flag by which the date-and-time
// panel places its labels.
#pragma once

#include "kernel/itron.h"

// Focus animation of objects 408-412 for a row or menu index: on the LCD
// layout the five frames first move onto row (index mod 4); each is shown,
// the OSD refreshed and hidden; then 412 down to 408 shown one by one, each
// with a refresh; finally all five hidden.
void app_gui_move_focus_objs(INT index);
// The menu's position (entry index of count): stores the index and moves
// the scroll mark (object 18) to its place on the bar, then shows it.
void app_menu_scroll_update(INT index, INT count);
// The last index app_menu_scroll_update stored.
INT app_menu_scroll_index(void);
// Installs both hooks and the current GUI-layout flag for the widgets.
void app_gui_install_widget_hooks(void);
// Hands a new GUI-layout flag (1 the LCD's layout, 0 the TV's) to the widgets.
void app_gui_set_widget_layout_flag(UW flag);
