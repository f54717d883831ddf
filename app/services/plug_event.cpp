// One plug-event handler for the applications that own no preview: each
// output change re-runs the output and the audio route, the external
// device's removal replays the plug kept while it could not be handled.
#include "app/plug_event.h"

#include "app/app.h"
#include "app/audio.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"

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

void output_change() {
  app_vout_change(0);
  app_audio_route_update();
}

}  // namespace

INT app_plug_event(UW msg, UW extras) {
  switch (msg) {
    case 0x0012000au:
    case 0x0012000cu:
    case 0x0012000eu:
      AMP_disp_cmd_19(0);
      [[fallthrough]];
    case 0x0012000bu:
    case 0x0012000du:
    case 0x0012000fu: output_change(); return 0;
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
    case 0x00120000u:
    case 0x00120001u:
    case 0x0012001bu:
    case 0x0012001cu:
      if (!(extras & APP_PLUG_MSC)) return -1;
      app_set_audio_in_channel();
      output_change();
      app_void_hook("REC");  // the board's recorder parameters for the new input
      return 0;
    case 0x00120019u:
    case 0x0012001au:
      if (!(extras & (APP_PLUG_AUDIO_IN | APP_PLUG_MSC))) return -1;
      app_set_audio_in_channel();
      if (extras & APP_PLUG_MSC) {
        output_change();
        app_void_hook("REC");
      }
      return 0;
    default: return -1;
  }
}
