// The Reboot application (57): a notice on the screen, and the system
// restarts on the user's OK (after a firmware update, for one).
#include "app/apps.h"
#include "app/hmsg.h"
#include "app/services.h"
#include "app/sys_apps.h"
#include "mw/amp.h"
#include "mw/amp_usb.h"
#include "sys/printk.h"

namespace {

constexpr UW kStartedOnce = 0x02;
constexpr UW kActivation = 0x105;  // ready, active, busy
constexpr UW kNoticeObjects[] = {3, 433};

}  // namespace

app_info_t app_reboot = {57, 1, 0, 0, 0, 0, 0, reboot_app_on_message, app_request, reboot_app_start,
                         reboot_app_stop};

INT reboot_app_start(void) {
  app_reboot.flags |= kStartedOnce;
  // Not ready: its first activation since it was last stopped.
  if (app_reboot.flags & APP_FLAG_READY) return 0;
  app_reboot.flags |= kActivation;
  printk("AMP_gobj_hide_all()");
  AMP_gobj_hide_all();
  AMP_gobj_cmd_1a(16);
  for (UW object : kNoticeObjects) AMP_gobj_show(static_cast<VP_INT>(object));
  return 0;
}

INT reboot_app_on_message(UW msg) {
  if (!(app_reboot.flags & APP_FLAG_STARTED)) {
    printk("Reboot handles message for other application!");
    return -1;
  }
  if (msg != HMSG_USER_OK || !(app_reboot.flags & APP_FLAG_READY)) return 0;
  app_reboot.flags &= ~(APP_FLAG_READY | APP_FLAG_BUSY);
  printk("=========================");
  printk("======= Reboot System =======");
  printk("=========================");
  app_lcd_backlight_set(0);
  // Syncs the drives and resets the board: it does not come back.
  AMP_sys_cmd_33();
  return 0;
}

INT reboot_app_stop(void) { return 0; }
