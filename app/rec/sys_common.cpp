// What the system applications share: leaving to the parent or the boot
// application, the card removed during a file operation, and the plug
// handling of the firmware update and the movie recovery.
#include "app/card.h"
#include "app/hcm.h"
#include "app/plug_event.h"
#include "app/services.h"
#include "app/sys_apps.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/printk.h"

void app_back_to_parent(const app_info_t* a) {
  if (a->parent != APP_ID_ROOT) {
    app_request(a->parent);
    return;
  }
  const INT id = app_select_boot_app();
  if (id >= 0) app_request(static_cast<UW>(id));
}

void app_card_removed_during_io(void) {
  printk("Illegal operation: Remove card during IO/busy");
  UB act = 0;
  app_card_pick_preferred(&act);
  if (act != 0) {
    // A card is still in its slot: its insertion runs again.
    sys_status.card_act = 0xff;
    hmi_send_msg(0x00010001u | static_cast<UW>(act - 1) << 8);
  } else {
    app_osd_show_card_status();
  }
}

INT firmfl_plug_event(UW msg) { return app_plug_event(msg); }
INT mvrecover_plug_event(UW msg) { return app_plug_event(msg, APP_PLUG_AUDIO_IN); }
