#include "app/motion.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "image/img_stat.h"
#include "image/pending_rest.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "mw/util.h"
#include "soc/dram.h"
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

// ------------------------------------------------------------ image tuning

namespace {

constexpr UW kCalibCmdKindAf = 1, kCalibCmdKindIris = 2, kCalibCmdKindShutter = 3;

void put16(UB* p, UW v) {
  p[0] = static_cast<UB>(v);
  p[1] = static_cast<UB>(v >> 8);
}
void put32(UB* p, UW v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// One request to the image side: a zeroed data area of `size` bytes from the
// HEAP pool holding the two u16 parameters (and, when `with_byte`, the low
// byte of the third at byte 4), sent with its descriptor under `kind`. The
// image side's result goes to *result and the first 12 bytes of the area
// (its answer) to answer; false when the pool has no room (nothing sent).
bool tuning_request(UW kind, UW size, const UH* request, bool with_byte, int* result, UB (&answer)[12]) {
  void* area = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &area, MW_MPL_NO_RAW, size) != 0 || area == nullptr) {
    printk("img_tuning_req_%u(): ERR: no memory for the %u-byte data area", static_cast<unsigned>(kind),
           static_cast<unsigned>(size));
    return false;
  }
  auto* a = static_cast<UB*>(area);
  std::memset(a, 0, size);
  put16(a, request[0]);
  put16(a + 2, request[1]);
  if (with_byte) a[4] = static_cast<UB>(request[2]);
  UB desc[IMG_TUNING_DESC_SIZE] = {};
  put16(desc, size);
  put32(desc + 2, dram_addr(area));
  *result = AMP_img_cmd_8a9(static_cast<VP_INT>(kind), reinterpret_cast<VP_INT>(desc));
  std::memcpy(answer, a, sizeof answer);
  mw_mpl_rel(MW_MPL_HEAP, area);
  return true;
}

bool usable(const UH* request, const UB* reply) { return request != nullptr && reply != nullptr; }

// No request could be made: the generic failure, no values.
INT no_request(UB* reply) {
  reply[1] = 1;
  reply[2] = 0;
  return -1;
}

// The auto-focus and iris requests answer alike: done, or an error code;
// `kind_byte_names_unsupported` reads the image side's 2 in the area's
// first byte (a kind its lens does not support) as error 3, else error 1.
INT lens_tuning_request(UW kind, UW area, const UH* request, UB* reply, bool kind_byte_names_unsupported) {
  if (!usable(request, reply)) return -1;
  int r = 0;
  UB answer[12];
  if (!tuning_request(kind, area, request, false, &r, answer)) return no_request(reply);
  if (r == 0) {
    reply[0] = 1;
    reply[1] = 0;
    reply[2] = 0;
    return 0;
  }
  reply[1] = !kind_byte_names_unsupported || answer[0] == 2 ? 3 : 1;
  reply[2] = 0;
  return -1;
}

}  // namespace

INT img_tuning_req_1(const UH* request, UB* reply) {
  return lens_tuning_request(kCalibCmdKindAf, IMG_TUNING_AREA_AF, request, reply, true);
}

INT img_tuning_req_2(const UH* request, UB* reply) {
  return lens_tuning_request(kCalibCmdKindIris, IMG_TUNING_AREA_IRIS, request, reply, false);
}

INT img_tuning_req_3(const UH* request, UB* reply) {
  if (!usable(request, reply)) return -1;
  int r = 0;
  UB answer[12];
  if (!tuning_request(kCalibCmdKindShutter, IMG_TUNING_AREA_MSHUTTER, request, true, &r, answer))
    return no_request(reply);
  switch (r) {
    case 0:
      // One value: the calibrated delay (u16 at byte 4 of the area) as a u32.
      reply[0] = 1;
      reply[1] = 0;
      reply[2] = 1;
      reply[3] = answer[4];
      reply[4] = answer[5];
      reply[5] = 0;
      reply[6] = 0;
      return 0;
    case -1:
      reply[1] = 3;
      reply[2] = 0;
      return -1;
    case -2:
    case -3:
      // Cannot converge (-2) or abnormal lighting (-3): the target and the
      // last measured level, the two u32 at bytes 4 and 8 of the area.
      reply[1] = r == -2 ? 0x12 : 0x13;
      reply[2] = 2;
      std::memcpy(reply + 3, answer + 4, 8);
      return -1;
    default:
      // Another failure carries no result: the record stays as it was.
      return -1;
  }
}
