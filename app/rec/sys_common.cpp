// What the system applications share: leaving to the parent or the boot
// application, the card removed during a file operation, and the plug
// handling of the firmware update and the movie recovery.
#include "app/card.h"
#include "app/hcm.h"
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

namespace {

// The plug word the framework kept while a plug could not be handled: what
// it stands for once the device is gone.
UW replayed_plug(UB kept) {
  switch (kept) {
    case 1: return 0x00120001u;
    case 2: return 0x00120013u;
    case 3: return 0x0012000fu;
    default: return 0;
  }
}

INT plug_event(UW msg, bool audio_input) {
  switch (msg) {
    case 0x0012000au:
    case 0x0012000cu:
    case 0x0012000eu:
      AMP_disp_cmd_19(0);
      [[fallthrough]];
    case 0x0012000bu:
    case 0x0012000du:
    case 0x0012000fu:
      app_vout_change(0);
      app_audio_route_update();
      return 0;
    case 0x00120010u: app_request(45); return 0;
    case 0x00120011u:
    case 0x00120014u: {
      const UW m = replayed_plug(sys_status.pending_plug);
      sys_status.pending_plug = 0;
      const app_info_t* cur = app_lookup(app_cur_id);
      if (m != 0 && cur != nullptr && cur->on_message != nullptr) cur->on_message(m);
      return 0;
    }
    case 0x00120012u:
    case 0x00120013u: app_audio_route_update(); return 0;
    case 0x00120019u:
    case 0x0012001au:
      if (!audio_input) return -1;
      app_set_audio_in_channel();
      return 0;
    default: return -1;
  }
}

}  // namespace

INT firmfl_plug_event(UW msg) { return plug_event(msg, false); }
INT mvrecover_plug_event(UW msg) { return plug_event(msg, true); }
