/*
 * Turns zoom key messages into requests to the image manager and draws the bar from the step it
 * reports. A press sets a held bit in the current application's state word, asks for the steps
 * left in that direction and puts the bar tick on timer 3. The release that leaves neither key
 * held sends the stop command and puts the hide on timer 5. Hiding the bar takes both handlers off
 * their timers. Mode changes use a separate path, which may reset the zoom, waits a bounded time
 * for it to stop and then frees the zoom lock.
 */
#include "app/dzoom.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "app/app.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "kernel/itron.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kZoomInPress = 0xfffe0008u, kZoomOutPress = 0xfffe0009u;
constexpr UW kZoomInRelease = 0xfffea008u, kZoomOutRelease = 0xfffea009u;
constexpr UW kOk = 0xfffe0011u, kZoomProgress = 0x40040006u;
constexpr UW kZoomButtons[2] = {8, 9};
constexpr UB kIn = 0, kOut = 1, kStop = 2;

constexpr UW kZoomApps[3] = {16, 17, 20};
constexpr UW kBackgroundSound = 0x04u;  // state-word bit that keeps the zoom keys off

// The bar: object 290 inside the frame objects 282-289.
constexpr UW kBar = 290, kBarFrame = 287;
constexpr UW kBarObjects[6] = {287, 289, 283, 284, 282, 290};
struct BarGeometry {
  std::int16_t x, base;
  std::uint16_t width, height;
};
// `base` is the y of the bottom edge and `height` the fill at full scale; the drawn box is one bar
// width taller than the fill.
constexpr BarGeometry kLcdBar{295, 172, 6, 100}, kTvBar{370, 344, 12, 200};
constexpr UW kStepScale = 40;

constexpr int kSettleWaits = 15, kSettleWaitMs = 40;
constexpr int kStopPolls = 11, kStopPollMs = 33;

// Direction of the last request, or kStop. Whether a release ends the zoom is decided by the held
// bits, not by this.
UB g_direction = kStop;

bool is_zoom_app(UW id) { return std::find(std::begin(kZoomApps), std::end(kZoomApps), id) != std::end(kZoomApps); }

// The zoom status of the image manager; false when it could not be read.
bool read_status(UB& running, UH& step) {
  // Byte 0 is the running flag and bytes 2 and 3 the step, low byte first. On failure neither
  // output is written.
  std::array<std::uint8_t, 4> st{};
  if (AMP_img_get_dzoom_status(reinterpret_cast<VP_INT>(st.data())) < 0) return false;
  running = st[0];
  step = static_cast<UH>(st[2] | st[3] << 8);
  return true;
}

int send_request(UB direction, UW steps) {
  // {direction, spare, 16-bit speed, 32-bit steps}, little-endian.
  std::array<std::uint8_t, 8> rec{};
  rec[0] = direction;
  rec[2] = 1;
  for (int i = 0; i < 4; ++i) rec[4 + i] = static_cast<std::uint8_t>(steps >> (8 * i));
  return AMP_img_dzoom(reinterpret_cast<VP_INT>(rec.data()));
}

// The top edge moves up as the step grows, so the bottom stays put. Step 20 on the LCD gives a
// fill of 20 * 100 / 40 = 50, top 172 - 50 = 122 and a box 56 high; step 0 still shows a box of 6
// by 6.
void draw_bar(UH step) {
  const BarGeometry& b = sys_status.vout == 0 ? kLcdBar : kTvBar;
  // Past the full scale (a sensor mode with more steps) the bar stays full:
  // it never grows out of its frame.
  const UW height = std::min<UW>(UW{step} * b.height / kStepScale, b.height);
  const std::int16_t x = b.x;
  const std::int16_t top = static_cast<std::int16_t>(b.base - static_cast<std::int16_t>(height));
  const std::uint16_t w = b.width, h = static_cast<std::uint16_t>(height + b.width);
  AMP_gobj_move(kBar, &x, &top);
  AMP_gobj_resize(kBar, &w, &h);
  AMP_gobj_show(kBar);
}

// Timer-5 handler: the bar goes 5 s after the last release. Taken off the
// timer when a new press comes, it leaves the bar alone.
INT bar_hide_later(INT event) {
  if (event != APP_TIMER_TICK) return 0;
  app_timer_remove(5, bar_hide_later);
  return app_dzoom_bar_hide(APP_TIMER_TICK);
}

INT key_press(UW msg) {
  // One zoom application with the bit set is enough to ignore the press, even when it is not the
  // current one.
  for (UW id : kZoomApps) {
    const app_info_t* a = app_lookup(id);
    if (a != nullptr && (a->attr & kBackgroundSound) != 0) return 0;
  }
  app_info_t* cur = app_lookup(app_cur_id);
  if (cur == nullptr || !is_zoom_app(app_cur_id)) return 0;
  if (pref_get(pref_f::digital_zoom) != 1 || sys_status.dzoom_lock != 0) return 1;
  UB running = 0;
  UH step = 0;
  // Without the position nothing can be asked of the zoom.
  if (!read_status(running, step)) return 1;
  const bool in = msg == kZoomInPress;
  // Set only after the status was read, so a refused press leaves no held bit behind.
  cur->attr |= in ? APP_DZOOM_HELD_IN : APP_DZOOM_HELD_OUT;
  draw_bar(step);
  g_direction = in ? kIn : kOut;
  const UW max = sys_status.dzoom_max_step;
  // With a maximum of 40 and the step at 10, zoom-in asks for 30 steps and zoom-out for 10. A step
  // above the maximum gives 0, since the unsigned difference would wrap.
  const UW steps = in ? (max > step ? max - step : 0) : step;
  AMP_gobj_set_color(kBar, 4, 4);
  send_request(g_direction, steps);
  sys_status.dzoom_active = 1;
  AMP_gobj_show(kBarFrame);
  app_timer_add(3, app_dzoom_bar_tick);
  // A hide still pending from an earlier release would take the bar away while the key is held.
  app_timer_remove(5, bar_hide_later);
  return 0;
}

INT key_release(UW msg) {
  app_info_t* cur = app_lookup(app_cur_id);
  if (cur == nullptr) return 0;
  const bool in = msg == kZoomInRelease;
  cur->attr &= ~(in ? APP_DZOOM_HELD_IN : APP_DZOOM_HELD_OUT);
  // With the other key still down the zoom runs on, and the stop and the hide wait for that key's
  // release.
  if ((cur->attr & (in ? APP_DZOOM_HELD_OUT : APP_DZOOM_HELD_IN)) != 0) return 0;
  g_direction = kStop;
  AMP_img_cmd_8a4();
  AMP_gobj_set_color(kBar, 0xf, 0xf);
  app_timer_add(5, bar_hide_later);
  return 0;
}

// Polls the running zoom: 0 when it stopped (or cannot be seen), -1 after
// the last poll found it still running.
INT wait_stopped() {
  // Twelve status reads with eleven sleeps between them, so a zoom that keeps running holds the
  // caller for at least 11 * 33 = 363 ms.
  for (int poll = 0;; ++poll) {
    UB running = 0;
    UH step = 0;
    if (sys_status.dzoom_active == 0 || !read_status(running, step) || running == 0) return 0;
    if (poll == kStopPolls) {
      printk("Something wrong in the dzoom stop, abort");
      return -1;
    }
    printk("app_check_dzoom_stop: while loop, dzoom still running");
    dly_tsk(kStopPollMs);
  }
}

bool reset_needed() {
  if (sys_status.webcam_mode == 1) return true;
  if (pref_get(pref_f::mode) != 1) return false;
  const W mres = pref_get(pref_f::mres);
  return (sys_status.sd_layout == 0 && sys_status.out_kind != 0) || mres == 2 || mres == 25 || mres == 26 ||
         mres == 27 || (mres == 7 && pref_get(pref_f::video_system) == 1);
}

}  // namespace

INT app_dzoom_allowed(void) {
  if (app_cur_id != 16 && app_cur_id != 17) return 0;
  std::array<UB, 4> layouts{};
  app_vout_layout_ids(layouts.data());
  // An output mode among the four listed layouts refuses the zoom whatever the resolution.
  if (std::find(layouts.begin(), layouts.end(), sys_status.vout_mode_cur) != layouts.end()) return -1;
  const W mres = pref_get(pref_f::mres);
  if (mres == 1 || mres == 2 || (mres == 7 && pref_get(pref_f::video_system) == 1)) return -1;
  return 0;
}

INT app_dzoom_key(UW msg) {
  if (app_dzoom_allowed() != 0) return -1;
  switch (msg) {
    case kZoomInPress:
    case kZoomOutPress: return key_press(msg);
    case kZoomInRelease:
    case kZoomOutRelease: return key_release(msg);
    case kOk:
      // The bar goes at once; the key stays the application's.
      app_dzoom_bar_hide(APP_TIMER_TICK);
      return -1;
    case kZoomProgress: app_dzoom_bar_redraw(); return 0;
    default: return -1;
  }
}

INT app_dzoom_bar_redraw(void) {
  UB running = 0;
  UH step = 0;
  if (!read_status(running, step)) return -1;
  draw_bar(step);
  return 0;
}

INT app_dzoom_bar_tick(INT event) {
  if (event != APP_TIMER_TICK || !is_zoom_app(app_cur_id)) return 0;
  UB running = 0;
  UH step = 0;
  if (!read_status(running, step)) return 0;
  printk("@@curr_step=%d,dzm.direction=%d,curapp->id=%d", step, g_direction, static_cast<int>(app_cur_id));
  draw_bar(step);
  return 0;
}

INT app_dzoom_bar_show(void) { return AMP_gobj_show(kBarFrame); }

INT app_dzoom_bar_hide(INT) {
  // Waits at most 15 * 40 = 600 ms in the calling task, then hides the bar even if the zoom has
  // not settled.
  for (int i = 0; i < kSettleWaits && sys_status.dzoom_settled == 0; ++i) dly_tsk(kSettleWaitMs);
  for (UW id : kZoomApps) {
    app_info_t* a = app_lookup(id);
    if (a == nullptr || (a->attr & APP_DZOOM_PANEL) == 0) continue;
    a->attr &= ~APP_DZOOM_PANEL;
    a->flags &= ~APP_FLAG_FILE_OP;
    for (UW obj : kBarObjects) AMP_gobj_hide(static_cast<VP_INT>(obj));
  }
  app_timer_remove(5, bar_hide_later);
  // The result is that of the timer-3 removal and does not tell whether an object was hidden.
  return app_timer_remove(3, app_dzoom_bar_tick);
}

INT app_dzoom_keys_lock(void) {
  for (UW b : kZoomButtons) app_button_set_table(APP_BTN_P_ENABLED | b, 0);
  // Posted as a message, so it takes effect only when that message is handled.
  hmi_send_msg(kZoomInRelease);
  return 0;
}

INT app_dzoom_keys_unlock(void) {
  for (UW b : kZoomButtons) app_button_set_table(APP_BTN_P_ENABLED | b, 1);
  return 0;
}

INT app_dzoom_wait_stopped(void) { return wait_stopped(); }

INT app_check_dzoom_stop(void) {
  // Without an active zoom nothing is read or sent, and the lock keeps its value.
  if (sys_status.dzoom_active == 0) return 0;
  UB running = 0;
  UH step = 0;
  if (read_status(running, step) && step != 0 && reset_needed()) {
    AMP_img_cmd_8a6();
    app_dzoom_bar_hide(APP_TIMER_TICK);
  }
  // The result is dropped on purpose of the next line: the lock is cleared even when the wait gave
  // up.
  wait_stopped();
  sys_status.dzoom_lock = 0;
  return 0;
}
