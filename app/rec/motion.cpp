#include "app/motion.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "image/img_stat.h"
#include "image/pending_rest.h"
#include "mw/amp.h"
#include "sys/hmi.h"
#include "sys/printk.h"

motion_state_t motion_state;

namespace {

constexpr UW kTimer = 4;
constexpr UW kIcon = 12;
constexpr UH kSensorThreshold = 200, kLineinThreshold = 4, kLineinAltThreshold = 14;
constexpr UW kReportEvery = 3;

UW g_changed_ticks = 0;
UW g_linein_divider = 0;

bool line_input() { return sys_status.sensor_mode >= 100 && sys_status.sensor_mode <= 131; }

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<UW>(t.ltime);
}

// The 96 tile values of this tick; false when there are none to compare
// (no read this tick, a failed read, or a grid of another size).
bool read_tiles(std::array<UH, IMG_MAX_TILES>& tiles) {
  UH rows = 0, cols = 0;
  int r = 0;
  if (line_input()) {
    if (++g_linein_divider % 2 != 0) return false;
    r = img_get_linein_tile_stat(&rows, &cols, tiles.data());
  } else {
    r = img_get_tile_stat(0, &rows, &cols, tiles.data());
  }
  return r == 0 && UW{rows} * cols == MOTION_TILES;
}

bool any_changed(const std::array<UH, IMG_MAX_TILES>& tiles) {
  const int th = motion_state.threshold;
  for (UW i = 0; i < MOTION_TILES; ++i) {
    const int prev = motion_state.previous[i];
    if (prev > th && std::abs(tiles[i] - prev) > th) return true;
  }
  return false;
}

void still_tick() {
  const UW now = now_ms();
  if (motion_state.first_still != 0) {
    motion_state.still_start = now;
    motion_state.first_still = 0;
    return;
  }
  if (motion_state.still_reported != 0 || now - motion_state.still_start <= motion_state.still_timeout) return;
  motion_state.still_start = now;
  hmi_send_msg(HMSG_MOTION_STILL);
  printk("### still detected event report");
  // While an event recording waits for its end the still is reported again
  // after the next timeout.
  if (sys_status.event_wait != 1) motion_state.still_reported = 1;
}

void changed_tick() {
  if (++g_changed_ticks < kReportEvery) return;
  g_changed_ticks = 0;
  motion_state.first_still = 1;
  printk("motion detect report");
  hmi_send_msg(HMSG_MOTION_START);
  motion_state.still_reported = 0;
}

}  // namespace

INT motion_detect_on(void) {
  printk_color(1, "motion detect on");
  motion_state = motion_state_t{};
  g_changed_ticks = 0;
  g_linein_divider = 0;
  motion_state.threshold = !line_input()                             ? kSensorThreshold
                           : pref_get(pref_f::alt_mode_table) == 1 ? kLineinAltThreshold
                                                                   : kLineinThreshold;
  motion_state.still_timeout = static_cast<UW>(pref_get(pref_f::motion_detect)) * MOTION_STILL_MS_PER_STEP;
  motion_state.still_reported = 0;
  motion_state.first_still = 1;
  AMP_gobj_show(kIcon);
  motion_state.active = 1;
  return 0;
}

INT motion_detect_off(void) {
  printk("motion detect off");
  AMP_gobj_hide(kIcon);
  motion_state.active = 0;
  return 0;
}

INT motion_detect_enable(UW on) {
  if (on == 1 && pref_get(pref_f::motion_detect) != 0) {
    motion_detect_on();
    app_timer_add(kTimer, motion_detect_tick);
    return 0;
  }
  motion_detect_off();
  app_timer_remove(kTimer, motion_detect_tick);
  return 0;
}

INT motion_detect_tick(INT event) {
  if (pref_get(pref_f::motion_detect) == 0) {
    // The setting was switched off: taking the handler away ends detection.
    if (event == APP_TIMER_REMOVED && motion_state.active != 0) motion_detect_off();
    return 0;
  }
  if (event != APP_TIMER_TICK || motion_state.active == 0) return 0;
  std::array<UH, IMG_MAX_TILES> tiles{};
  if (!read_tiles(tiles)) return 0;
  if (any_changed(tiles)) changed_tick();
  else still_tick();
  std::copy_n(tiles.begin(), MOTION_TILES, motion_state.previous);
  return 0;
}

INT motion_detect_set_threshold(const UB* value) {
  if (value == nullptr) return -1;
  motion_state.threshold = *value;
  printk("test_sense val = %d", *value);
  return 0;
}
