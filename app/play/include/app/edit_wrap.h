// The application side of the movie editor: the editor instances by the
// index the applications use (0 ISO, 1 AVCHD, 2 TS mark, 3 AVCHD playlist,
// 4 EXIF rotation, 5 AVI) and the commands they send to them.
#pragma once

#include "kernel/itron.h"

// Each answers the editor's result, or -1 with "ERROR: do not support this
// editting !!!" for index 4 or above 5.
INT app_edit_cmd_25(UW index);  // merge
INT app_edit_cmd_23(UW index);  // crop
INT app_edit_cmd_29(UW index);  // partial delete
INT app_edit_set_param(UW index, UW ms);   // point A
INT app_edit_set_param2(UW index, UW ms);  // point B
INT app_edit_cmd(UW index, UW command, VP_INT arg = 0);
INT app_edit_get_state_15(UW index);  // the merge check
// Also reaches instance 4; refuses only above 5.
INT app_edit_get_state_12(UW index);  // the edit list cleaned
// On the rotation editor: the movie added, its orientation set, the list
// cleaned; the last step's result.
INT app_edit_rotate(const char16_t* movie, UW orientation);
