// The status message the applications last showed, read where the status
// service keeps it. A test clears it before the step it watches.
#pragma once

#include <cstdint>

#include "app/sys_status.h"

inline constexpr UW kNoStatusMsg = 0xffffffffu;

inline void status_msg_clear() {
  sys_status.status_msg_id = kNoStatusMsg;
  sys_status.status_blink_mode = 0xff;
}

// 0 with the id and blink mode, or -1 when none was shown since the clear.
inline int status_msg_last(std::intptr_t* id, std::intptr_t* blink) {
  if (sys_status.status_msg_id == kNoStatusMsg) return -1;
  *id = static_cast<std::intptr_t>(sys_status.status_msg_id);
  *blink = static_cast<std::intptr_t>(sys_status.status_blink_mode);
  return 0;
}
