// What the players ask of the recorder configuration: whether this core can
// decode a file, and the output mode a picture width plays on.
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace {

// Cores up to 180 MHz decode neither 1080-line pictures nor 720p above 30
// frames a second.
constexpr UW kFullHdDecodeHz = 180000000u;

bool slow_core() { return get_core_freq() <= kFullHdDecodeHz; }

}  // namespace

INT app_check_play_capability(const media_info* info) {
  if (info == nullptr) return -1;
  // Every reason is printed: no test stops the others.
  bool refused = false;
  if (sys_status.cavlc_mode == 0 && info->cavlc == 0) {
    printk("Not support CAVLC. Cannot playback it");
    refused = true;
  }
  if (slow_core()) {
    if (info->width == 1440 || info->width == 1920) {
      printk("The QX5/QX5s/QX5m core frequency under 135MHz does not support 1080p/i decode");
      refused = true;
    }
    if (info->width == 1280 && info->frame_rate > 30.0) {
      printk("The QX5/QX5s/QX5m core frequency under 135MHz does not support 720p60 decode");
      refused = true;
    }
  }
  return refused ? -1 : 0;
}

UW app_play_decode_param(UW width, UW mode, UW frame_rate) {
  switch (width) {
    case 848: return !slow_core() || mode != 1 ? vout_720p : vout_480p;
    case 320: case 352: case 640: case 720: return mode == 1 ? vout_480p : vout_sd;
    case 1280: return vout_720p;
    case 1440: case 1920:
      if (mode != 1) return vout_1080i;
      return frame_rate >= 31 ? vout_1080p : vout_1080p_half;
    default: return sys_status.play_vout_default;
  }
}

INT app_rec_apply_time_lapse(void) {
  if (pref_get(pref_f::time_lapse) == 0) AMP_rec_cmd_2021(0);
  return 0;
}
