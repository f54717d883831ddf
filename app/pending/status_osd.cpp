// The OSD display modes, and the placeholder of the status messages and
// indicators (each call recorded).
#include <array>

#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "sys/pending.h"

INT app_osd_auto_hide(UW arg) { pending_note("app_osd_auto_hide", arg); return 0; }
INT app_osd_progress(UW percent) { pending_note("app_osd_progress", percent); return 0; }
INT app_status_msg_show(UW id, UW blink) { pending_note("app_status_msg_show", id, blink); return 0; }
INT app_osd_show_card_status(void) { pending_note("app_osd_show_card_status"); return 0; }
INT app_osd_mic_state_show(UW muted) { pending_note("app_osd_mic_state_show", muted); return 0; }
INT app_osd_scene_icon_refresh(void) { pending_note("app_osd_scene_icon_refresh"); return 0; }
// The LCD OSD's seven layers (bit n = layer n) shown and hidden by each
// display mode; layer 6 is left alone in modes 1 and 2.
namespace {
struct OsdModeLayers {
  UB show;
  UB hide;
};
constexpr std::array<OsdModeLayers, 3> kOsdModes{{{0x7f, 0x00}, {0x2b, 0x14}, {0x29, 0x16}}};
}  // namespace

INT app_osd_apply_display_mode(void) {
  if (sys_status.osd_mode >= kOsdModes.size()) return 0;
  const OsdModeLayers& m = kOsdModes[sys_status.osd_mode];
  for (VP_INT layer = 0; layer < 7; ++layer) {
    if (m.show & (1u << layer)) AMP_gobj_cmd_16(layer);
    else if (m.hide & (1u << layer)) AMP_gobj_cmd_15(layer);
  }
  return 0;
}
INT app_busy_anim_tick(INT event) { pending_note("app_busy_anim_tick", event); return 0; }
