#include "app/loop_space.h"

#include "app/card.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/printk.h"

namespace {
// A drive never reports this much free space; a value at or above it is a
// card fault.
constexpr INT kFreeSpaceLimit = 32480501;
}  // namespace

INT app_get_active_free_space(void) {
  const INT act = app_card_act();
  if (act <= 0 || sys_status.card_format == 0) return 0;
  const auto drive = app_drive_path(static_cast<char>('A' + act - 1), "");
  const INT free_k = AMP_sys_get_free_space(drive.data());
  if (free_k >= kFreeSpaceLimit) {
    printk("freespace=%d,error", free_k);
    AMP_gobj_set_string(4, 17);
    app_status_msg_show(17, 0);
    return 0;
  }
  return free_k < 0 ? 0 : free_k;
}
